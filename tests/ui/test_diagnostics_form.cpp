/*
 * Tests the diagnostics form, which gives each log category its own tab, in the order categories
 * first appear, and lists tracked users with their online status. Each test gets a new form from
 * init(), and cleanup() removes it and empties the graph, so no tab, row or item carries over
 * between tests or data rows. The tests log through ::Log and read the result back from the tab
 * widget and tree found by object name. The tracked-user tests change only user items and their
 * is_tracked and is_online links, so the form must follow those changes by itself.
 */
#include <QRegularExpression>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include "core/Data.h"
#include "core/Log.h"
#include "net/ServerSchema.h"
#include "presentation/LogLinesModel.h"
#include "ui/DiagnosticsForm.h"
#include "ui/LogPane.h"

class TestDiagnosticsForm : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void tabsAppearInOrderOfFirstUse();
    void linesAreIndentedByLevel_data();
    void linesAreIndentedByLevel();
    void panesAreBounded();
    void panesSurviveAnEmptiedGraph();
    void logWithoutFormIsHarmless();
    void trackedUsersFollowTheGraph_data();
    void trackedUsersFollowTheGraph();
    void removedUserLosesItsRow();

private:
    // Both lookups go by object name and give null if the form has no such child, so the tests
    // depend on the form naming its widgets "logTabs" and "trackedUsers".
    QTabWidget* LogTabs() const { return m_form->findChild<QTabWidget*>(QStringLiteral("logTabs")); }
    QTreeWidget* Tracked() const { return m_form->findChild<QTreeWidget*>(QStringLiteral("trackedUsers")); }
    // A tab that is not a LogPane gives an empty list; a pane with no text still splits into one
    // empty string.
    QStringList PaneLines(int tab) const
    {
        auto* pane = qobject_cast<LogPane*>(LogTabs()->widget(tab));
        return pane ? pane->Lines()->Text().split(QLatin1Char('\n')) : QStringList();
    }
    // Each row becomes "<name>:<status>" from its first two columns, the same shape the
    // trackedUsersFollowTheGraph data table uses.
    QStringList Rows() const
    {
        QStringList rows;
        for (int i = 0; i < Tracked()->topLevelItemCount(); ++i)
            rows << Tracked()->topLevelItem(i)->text(0) + QLatin1Char(':') + Tracked()->topLevelItem(i)->text(1);
        return rows;
    }

    // Becomes HOME for the whole run, so settings and data files go to a temporary folder that is
    // deleted with the test object.
    QTemporaryDir m_home;
    DiagnosticsForm* m_form = nullptr;
};

void TestDiagnosticsForm::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_home.isValid());
    qputenv("HOME", m_home.path().toLocal8Bit());
    // Runs once for all tests; only the form and the graph items are renewed per test.
    ServerSchema::Create();
}

void TestDiagnosticsForm::init()
{
    m_form = new DiagnosticsForm;
    m_form->Init();
}

void TestDiagnosticsForm::cleanup()
{
    // Deleting null is a no-op, so this also works after logWithoutFormIsHarmless has already
    // deleted the form.
    delete m_form;
    m_form = nullptr;
    d.RemoveAllItems();
}

void TestDiagnosticsForm::tabsAppearInOrderOfFirstUse()
{
    ::Log(QStringLiteral("server"), 1, QStringLiteral("first"));
    ::Log(QStringLiteral("Peer Messenger"), 1, QStringLiteral("second"));
    ::Log(QStringLiteral("server"), 2, QStringLiteral("third"));
    ::Log(QStringLiteral("Search & Filters"), 1, QStringLiteral("fourth"));

    // Four calls but three tabs: the second "server" call reuses the tab made by the first.
    QCOMPARE(LogTabs()->count(), 3);
    QCOMPARE(LogTabs()->tabText(0), QStringLiteral("server"));
    QCOMPARE(LogTabs()->tabText(1), QStringLiteral("Peer Messenger"));
    // Qt reads a single & in tab text as a mnemonic marker, so the form must double it for the
    // category name to show unchanged.
    QCOMPARE(LogTabs()->tabText(2), QStringLiteral("Search && Filters"));
    const QStringList server = PaneLines(0);
    QCOMPARE(server.size(), 2);
    QVERIFY(server[0].endsWith(QLatin1String("] first")));
    // Level 2 adds three spaces after the "] " that closes the timestamp, which gives four spaces
    // in all.
    QVERIFY(server[1].endsWith(QLatin1String("]    third")));
    QCOMPARE(PaneLines(1).size(), 1);
    QVERIFY(PaneLines(1)[0].endsWith(QLatin1String("] second")));
    QVERIFY(PaneLines(2)[0].endsWith(QLatin1String("] fourth")));
    // Panes must be read-only.
    QCOMPARE(qobject_cast<LogPane*>(LogTabs()->widget(0))->editTriggers(), QAbstractItemView::NoEditTriggers);
}

void TestDiagnosticsForm::linesAreIndentedByLevel_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("indent");
    // The indent is three spaces for each level above 1: level 1 gets none, level 3 gets six.
    QTest::newRow("event") << 1 << "";
    QTest::newRow("detail") << 2 << "   ";
    QTest::newRow("finer detail") << 3 << "      ";
}

void TestDiagnosticsForm::linesAreIndentedByLevel()
{
    QFETCH(int, level);
    QFETCH(QString, indent);
    // The timestamp keeps whole seconds only, so the window starts one second early to allow for
    // the cut.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    ::Log(QStringLiteral("Transfer Queue"), level, QStringLiteral("Requeueing downloads from user bob"));
    // Each data row gets a new form, so this row's category is always on tab 0.
    const QStringList lines = PaneLines(0);
    QCOMPARE(lines.size(), 1);
    // Group 1 is the bracketed timestamp and group 2 is everything after the single space that
    // follows it, indent included.
    static const QRegularExpression shape(QStringLiteral("^\\[([^\\]]+)\\] (.*)$"));
    const QRegularExpressionMatch m = shape.match(lines[0]);
    QVERIFY2(m.hasMatch(), qPrintable(lines[0]));
    QCOMPARE(m.captured(2), indent + QStringLiteral("Requeueing downloads from user bob"));
    // The timestamp must be in Qt::TextDate form, or this parse gives an invalid date.
    const QDateTime when = QDateTime::fromString(m.captured(1), Qt::TextDate);
    QVERIFY2(when.isValid(), qPrintable(m.captured(1)));
    QVERIFY(when >= before && when <= QDateTime::currentDateTime().addSecs(1));
}

void TestDiagnosticsForm::panesAreBounded()
{
    ::Log(QStringLiteral("server"), 1, QStringLiteral("x"));
    auto* pane = qobject_cast<LogPane*>(LogTabs()->widget(0));
    QCOMPARE(pane->Lines()->MaxLines(), DiagnosticsForm::kMaxLinesPerPane);
    for (int n = 0; n < DiagnosticsForm::kMaxLinesPerPane + 10; ++n)
        m_form->Log(QStringLiteral("server"), 1, QString::number(n), ItemPtr());
    QCOMPARE(pane->Lines()->rowCount(), DiagnosticsForm::kMaxLinesPerPane);
    // With limit N the pane got N + 11 lines ("x" then 0 to N + 9); dropping the oldest 11 leaves
    // "10" first and N + 9 last.
    QVERIFY(pane->Lines()->Line(0).endsWith(QLatin1String("] 10")));
    QVERIFY(pane->Lines()->Text().endsWith(QString::number(DiagnosticsForm::kMaxLinesPerPane + 9)));
}

void TestDiagnosticsForm::panesSurviveAnEmptiedGraph()
{
    // A failed load empties the graph, links of the panes included.
    ::Log(QStringLiteral("Configuration Data"), 1, QStringLiteral("Loading configuration data from x"));
    // Removes the category's log item along with everything else while its tab stays open.
    d.RemoveAllItems();
    ::Log(QStringLiteral("Configuration Data"), 1, QStringLiteral("Failure to load configuration data."));
    QCOMPARE(LogTabs()->count(), 1);
    QCOMPARE(PaneLines(0).size(), 2);
    // Logging again must link a new log item for the category to the existing pane.
    QVERIFY(ItemPtr(d.GetType("log")->HasItem(Value("Configuration Data")))["log_widget"]);
}

void TestDiagnosticsForm::logWithoutFormIsHarmless()
{
    ::Log(QStringLiteral("server"), 1, QStringLiteral("before"));
    delete m_form;
    // Reset so cleanup does not delete the form a second time.
    m_form = nullptr;
    // Deleting the form must remove every log_widget item, so a later ::Log has no pane to write
    // to and must not crash.
    QCOMPARE(d.GetType("log_widget")->ItemCount(), std::size_t(0));
    ::Log(QStringLiteral("server"), 1, QStringLiteral("after"));
}

// Each step is "<user> <flag> on|off"; rows are "<user>:<status>".
void TestDiagnosticsForm::trackedUsersFollowTheGraph_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("rows");
    QTest::newRow("tracked while offline") << QStringList{"alice is_tracked on"} << QStringList{"alice:Offline"};
    QTest::newRow("tracked while online")
        << QStringList{"alice is_online on", "alice is_tracked on"} << QStringList{"alice:Online"};
    QTest::newRow("comes online, goes offline")
        << QStringList{"alice is_tracked on", "alice is_online on"} << QStringList{"alice:Online"};
    QTest::newRow("goes offline") << QStringList{"alice is_tracked on", "alice is_online on", "alice is_online off"}
                                  << QStringList{"alice:Offline"};
    // Untracking removes the row even while the user is online.
    QTest::newRow("untracked") << QStringList{"alice is_online on", "alice is_tracked on", "alice is_tracked off"}
                               << QStringList{};
    QTest::newRow("untracked users are not listed")
        << QStringList{"bob is_online on", "bob is_online off"} << QStringList{};
    // Alice is untracked before she comes online, so only Bob's row remains.
    QTest::newRow("two users") << QStringList{"alice is_tracked on", "bob is_tracked on", "bob is_online on",
                                              "alice is_tracked off", "alice is_online on"}
                               << QStringList{"bob:Online"};
    // Tracking again after she came online must read her current status, not the status she had
    // when she was untracked.
    QTest::newRow("tracked again") << QStringList{"alice is_tracked on", "alice is_tracked off", "alice is_online on",
                                                  "alice is_tracked on"}
                                   << QStringList{"alice:Online"};
}

void TestDiagnosticsForm::trackedUsersFollowTheGraph()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, rows);
    for (const QString& step : steps) {
        const QStringList parts = step.split(QLatin1Char(' '));
        ItemPtr user = d.GetType("user")->GetItem(Value(parts[0]));
        // Kept in a named QByteArray so constData() stays valid for the call that follows.
        const QByteArray flag = parts[1].toLatin1();
        if (parts[2] == QLatin1String("on"))
            user.NewItem(flag.constData());
        else
            user.Disconnect(flag.constData());
    }
    QCOMPARE(Rows(), rows);
    // There is one track_user_node per listed row, so untracking must remove the node as well as
    // the row.
    QCOMPARE(d.GetType("track_user_node")->ItemCount(), std::size_t(rows.size()));
    QCOMPARE(Tracked()->headerItem()->text(0), QStringLiteral("User"));
    QCOMPARE(Tracked()->columnWidth(0), 300);
    QCOMPARE(Tracked()->columnWidth(1), 100);
}

void TestDiagnosticsForm::removedUserLosesItsRow()
{
    ItemPtr alice = d.GetType("user")->GetItem(Value("alice"));
    alice.NewItem("is_tracked");
    alice.NewItem("is_online");
    QCOMPARE(Rows(), QStringList{QStringLiteral("alice:Online")});
    // Removing the user item outright, without untracking, must also drop its row and its node.
    alice.Remove();
    QCOMPARE(Rows(), QStringList{});
    QCOMPARE(d.GetType("track_user_node")->ItemCount(), std::size_t(0));
}

QTEST_MAIN(TestDiagnosticsForm)
#include "test_diagnostics_form.moc"
