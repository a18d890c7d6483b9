/*
 * Checks ChatFormat's text and HTML builders, ChatActivity's start and end notices and
 * ChatPaneBuffer's trimming against fixed inputs. Every time-based expectation uses the one moment
 * kWhen and the colours in kColors, so the expected strings spell those values out. The
 * ChatActivity and ChatPaneBuffer tests drive one object through a sequence of calls, and each
 * expectation there depends on the calls before it.
 */
#include <QtTest>

#include "presentation/ChatActivity.h"
#include "presentation/ChatFormat.h"
#include "presentation/ChatPaneBuffer.h"

using namespace ChatFormat;

class TestChatFormat : public QObject {
    Q_OBJECT
private slots:
    void lineHtmlPerMode_data();
    void lineHtmlPerMode();
    void statusLine();
    void actionLine_data();
    void actionLine();
    void logLines();
    void announcementIsCut_data();
    void announcementIsCut();
    void activityStartsAndEnds_data();
    void activityStartsAndEnds();
    void paneKeepsWithinItsLimit();
    void paneCutsAtTheLineHoldingTheDropPoint_data();
    void paneCutsAtTheLineHoldingTheDropPoint();
};

namespace {
// A fixed moment, printed in long form as "Dec 13 5:07:09 pm" and in short form as "17:07:09".
const QDateTime kWhen(QDate(2026, 12, 13), QTime(17, 7, 9));
// The rows show the first colour painting the user name and the second the timestamp.
const Colors kColors{QStringLiteral("#0033ff"), QStringLiteral("#0066ff"), QStringLiteral("#339933")};
}  // namespace

void TestChatFormat::lineHtmlPerMode_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("html");
    QTest::newRow("no_timestamps") << "no_timestamps"
                                   << "bob"
                                   << "hi"
                                   << R"([<font color="#0033ff">bob</font>] hi)";
    QTest::newRow("activity_based") << "activity_based"
                                    << "bob"
                                    << "hi"
                                    << R"([<font color="#0033ff">bob</font>] hi)";
    QTest::newRow("per_message_long")
        << "per_message_long"
        << "bob"
        << "hi"
        << R"([<font color="#0066ff">Dec 13 5:07:09 pm</font>][<font color="#0033ff">bob</font>] hi)";
    QTest::newRow("per_message_short")
        << "per_message_short"
        << "bob"
        << "hi"
        << R"([<font color="#0066ff">17:07:09</font>][<font color="#0033ff">bob</font>] hi)";
    // An empty or unknown setting falls back to the activity-based mode, which, like
    // no_timestamps, puts no stamp on the line itself.
    QTest::newRow("unknown setting is activity based") << ""
                                                       << "bob"
                                                       << "hi"
                                                       << R"([<font color="#0033ff">bob</font>] hi)";
    // Name and text are HTML-escaped and the URL is turned into a link. The "&" in the query
    // therefore shows as "&amp;" both in the href and in the visible link text.
    QTest::newRow("name and text escaped, link converted")
        << "no_timestamps"
        << "<b>"
        << "a<i> & http://x.org/?a=1&b=2"
        << R"([<font color="#0033ff">&lt;b&gt;</font>] a&lt;i&gt; &amp; <a href="http://x.org/?a=1&amp;b=2">http://x.org/?a=1&amp;b=2</a>)";
}

void TestChatFormat::lineHtmlPerMode()
{
    QFETCH(QString, setting);
    QFETCH(QString, user);
    QFETCH(QString, text);
    QFETCH(QString, html);
    QCOMPARE(ChatLineHtml(TimestampModeFromSetting(setting), kWhen, user, text, kColors), html);
}

void TestChatFormat::statusLine()
{
    // A status line is escaped and coloured whole, after a plain "* ".
    QCOMPARE(StatusLineHtml(QStringLiteral("bob <is> away."), QStringLiteral("#339933")),
             QStringLiteral(R"(* <font color="#339933">bob &lt;is&gt; away.</font>)"));
    // Chat start and end use the long 12-hour stamp; disconnect and reconnect use the 24-hour one.
    QCOMPARE(ChatStartedText(kWhen), QStringLiteral("Chat started Dec 13 5:07:09 pm"));
    QCOMPARE(ChatEndedText(kWhen), QStringLiteral("Chat ended Dec 13 5:07:09 pm"));
    QCOMPARE(DisconnectedText(kWhen), QStringLiteral("Disconnected at 17:07:09."));
    QCOMPARE(ReconnectedText(kWhen), QStringLiteral("Reconnected at 17:07:09."));
    QCOMPARE(AvailabilityText(QStringLiteral("bob"), false), QStringLiteral("bob is available."));
    QCOMPARE(AvailabilityText(QStringLiteral("bob"), true), QStringLiteral("bob is away."));
}

void TestChatFormat::actionLine_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("action");  // empty: an ordinary line
    QTest::newRow("waves") << "/me waves"
                           << "bob waves";
    QTest::newRow("remainder trimmed") << "/me   waves  "
                                       << "bob waves";
    QTest::newRow("percent signs kept") << "/me is %1 sure"
                                        << "bob is %1 sure";
    // Only a lowercase "/me" followed by a blank makes an action; anything else yields no action,
    // which shows here as an empty string.
    QTest::newRow("capital is ordinary") << "/Me waves"
                                         << "";
    QTest::newRow("no blank is ordinary") << "/mewaves"
                                          << "";
}

void TestChatFormat::actionLine()
{
    QFETCH(QString, text);
    QFETCH(QString, action);
    // The input is trimmed before ActionText, so trailing blanks never reach it. A nullopt result
    // maps to an empty string, which matches the ordinary rows.
    const std::optional<QString> got = ActionText(QStringLiteral("bob"), text.trimmed());
    QCOMPARE(got.value_or(QString()), action);
}

void TestChatFormat::logLines()
{
    // Log lines are plain text with the long stamp. The "%1" comes through untouched, so the text
    // is never fed to a QString::arg call.
    QCOMPARE(LogLine(kWhen, QStringLiteral("bob"), QStringLiteral("hi %1")),
             QStringLiteral("[Dec 13 5:07:09 pm][bob] hi %1"));
    QCOMPARE(ActionLogLine(kWhen, QStringLiteral("bob waves")), QStringLiteral("[Dec 13 5:07:09 pm] * bob waves"));
}

void TestChatFormat::announcementIsCut_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("shown");
    QTest::addColumn<bool>("ellipsis");
    // At most 100 characters are shown; 101 characters already get " ..." appended, exactly 100 do
    // not.
    QTest::newRow("150 characters") << 150 << 100 << true;
    QTest::newRow("101 characters") << 101 << 100 << true;
    QTest::newRow("exactly 100") << 100 << 100 << false;
    QTest::newRow("short") << 5 << 5 << false;
}

void TestChatFormat::announcementIsCut()
{
    QFETCH(int, length);
    QFETCH(int, shown);
    QFETCH(bool, ellipsis);
    QString text;
    // The text cycles a..z, so a cut at the wrong length changes the compared prefix.
    for (int i = 0; i < length; ++i)
        text += QChar(u'a' + i % 26);
    const QString expected =
        QStringLiteral("[bob] ") + text.left(shown) + (ellipsis ? QStringLiteral(" ...") : QString());
    QCOMPARE(Announcement(QStringLiteral("bob"), text), expected);
}

void TestChatFormat::activityStartsAndEnds_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<bool>("shown");
    QTest::newRow("activity_based") << "activity_based" << true;
    QTest::newRow("no_timestamps") << "no_timestamps" << false;
    QTest::newRow("per_message_long") << "per_message_long" << false;
}

void TestChatFormat::activityStartsAndEnds()
{
    QFETCH(QString, setting);
    QFETCH(bool, shown);
    const TimestampMode mode = TimestampModeFromSetting(setting);
    // Only activity_based mode yields notices; every other mode expects an empty string at each
    // step.
    const auto expect = [&](const QString& text) { return shown ? text : QString(); };
    ChatActivity chat;
    // Before any line there is no chat to end, so Check says nothing.
    QCOMPARE(chat.Check(kWhen, mode), QString());
    QCOMPARE(chat.OnLine(kWhen, mode), expect(QStringLiteral("Chat started Dec 13 5:07:09 pm")));
    const QDateTime later = kWhen.addSecs(60);
    // A second line inside a running chat gives no notice but restarts the inactivity count from
    // this later time.
    QCOMPARE(chat.OnLine(later, mode), QString());
    QCOMPARE(chat.Check(later.addMSecs(kInactivityMs - 1), mode), QString());
    // The end notice comes exactly kInactivityMs after the last line, and one millisecond earlier
    // gives nothing. It is stamped with the last line's time, 5:08:09, not with the time of the
    // check.
    QCOMPARE(chat.Check(later.addMSecs(kInactivityMs), mode), expect(QStringLiteral("Chat ended Dec 13 5:08:09 pm")));
    // Once a chat has ended, further checks stay silent until a new line arrives.
    QCOMPARE(chat.Check(later.addMSecs(2 * kInactivityMs), mode), QString());
    // The next line starts a new chat.
    QCOMPARE(chat.OnLine(later.addSecs(3600), mode), expect(QStringLiteral("Chat started Dec 13 6:08:09 pm")));
}

void TestChatFormat::paneKeepsWithinItsLimit()
{
    ChatPaneBuffer pane;
    // 99 characters plus the separating newline make each line count as 100 characters toward
    // Length.
    const QString line(99, QLatin1Char('x'));  // 100 characters with its "\n"
    int kept = 0;
    int trims = 0;
    for (int i = 0; i < 10000; ++i) {
        const int dropped = pane.Append(line);
        if (dropped > 0)
            ++trims;
        // `kept` tracks the expected line count: each append adds one line and removes whatever it
        // dropped.
        kept = kept - dropped + 1;
        QCOMPARE(pane.LineCount(), kept);
        // Between trims the pane may run past kLimit, but by no more than one of these
        // 100-character lines.
        QVERIFY(pane.Length() <= ChatPaneBuffer::kLimit + 100);
    }
    QVERIFY(trims > 0);
    // A trim drops the first 50000 characters and the line they end in.
    pane.Clear();
    for (int i = 0; i < 2501; ++i)
        QCOMPARE(pane.Append(line), 0);
    QCOMPARE(pane.Length(), 2501 * 100 - 1);
    QCOMPARE(pane.Append(line), 501);
}

void TestChatFormat::paneCutsAtTheLineHoldingTheDropPoint_data()
{
    // One long line fills the pane past its limit; the lines before it decide
    // where the 50000th character falls.
    QTest::addColumn<QList<int>>("lengths");
    QTest::addColumn<int>("dropped");
    QTest::newRow("newline just before the cut") << QList<int>{49999, 300000} << 2;
    QTest::newRow("newline on the cut") << QList<int>{50000, 300000} << 1;
    QTest::newRow("cut inside the first line") << QList<int>{60000, 300000} << 1;
    QTest::newRow("one huge line") << QList<int>{300000} << 1;
}

void TestChatFormat::paneCutsAtTheLineHoldingTheDropPoint()
{
    QFETCH(QList<int>, lengths);
    QFETCH(int, dropped);
    ChatPaneBuffer pane;
    for (int n : lengths)
        QCOMPARE(pane.Append(QString(n, QLatin1Char('x'))), 0);
    QCOMPARE(pane.Append(QStringLiteral("new")), dropped);
    // Remaining lines are the original ones minus those dropped, plus the new one.
    QCOMPARE(pane.LineCount(), int(lengths.size()) - dropped + 1);
}

QTEST_GUILESS_MAIN(TestChatFormat)
#include "test_chat_format.moc"
