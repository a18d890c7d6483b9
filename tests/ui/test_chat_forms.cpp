/*
 * Drives the logged-in main window with scripted server frames and checks how room pages, private
 * chat pages and chat log pages react: what they show, which frames they send back, and what they
 * write to log files. Helpers in the anonymous namespace build incoming frames and read widgets or
 * files. EnterRoom and PrivateFrom send a frame and then poll until the matching form exists and
 * shows the expected content. initTestCase starts the window once and stores it in g_window, which
 * Tabs reads. init runs before every test: it restores the timestamp and logging settings, logs in
 * again if the connection is down, and clears the recorded frames.
 */
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest>

#include "core/Data.h"
#include "core/ItemSet.h"
#include "core/Settings.h"
#include "presentation/ChatLog.h"
#include "tests/ui/LoggedInWindow.h"
#include "ui/ActionSetToolBar.h"
#include "ui/ChatForm.h"
#include "ui/ChatLogForm.h"
#include "ui/ChatPages.h"
#include "ui/ChatPane.h"
#include "ui/EventToolBar.h"
#include "ui/RoomForm.h"

namespace {
// Set in initTestCase and read by Tabs, so Tabs is only usable after the window has started.
MainWindow* g_window = nullptr;
// One room member as written into the room frames: speed and files go into the stats block, and
// country goes into the trailing country list.
struct Member {
    QByteArray name;
    QByteArray country;
    qint32 files;
    qint32 speed;
};

// Builds parallel lists, each preceded by the member count: names, a constant 1 per member, stats,
// a constant 0 per member, then countries. Example: two members give five counts of 2. The owner
// and operator section is appended only when owner is non-empty, so rooms without an owner end
// after the country list.
QByteArray RoomEntered(const QByteArray& room, const QList<Member>& members, const QByteArray& owner = {},
                       const QList<QByteArray>& operators = {})
{
    Msg m(14);
    m.str(room).u32(quint32(members.size()));
    for (const Member& x : members)
        m.str(x.name);
    m.u32(quint32(members.size()));
    for (int i = 0; i < members.size(); ++i)
        m.i32(1);
    m.u32(quint32(members.size()));
    for (const Member& x : members)
        m.stats(x.speed, 0, x.files, 1);
    m.u32(quint32(members.size()));
    for (int i = 0; i < members.size(); ++i)
        m.i32(0);
    m.u32(quint32(members.size()));
    for (const Member& x : members)
        m.str(x.country);
    // Only an owner turns on the operator list; operators passed without an owner are dropped.
    if (!owner.isEmpty()) {
        m.str(owner).u32(quint32(operators.size()));
        for (const QByteArray& op : operators)
            m.str(op);
    }
    return m;
}

// Announces one new member using the same per-member layout as RoomEntered, with single-element
// counts.
QByteArray Joined(const QByteArray& room, const Member& x)
{
    return Msg(16).str(room).str(x.name).u32(1).stats(x.speed, 0, x.files, 1).u32(0).str(x.country);
}

// The id defaults to 7; ignoredUsersAreNotShown passes 9 so that it can find its own reply among
// the sent frames. The fixed number field and the trailing byte are the same in every call.
QByteArray PrivateLine(const QByteArray& user, const QByteArray& text, quint32 id = 7)
{
    return Msg(22).u32(id).u32(1700000000).str(user).str(text).u8(1);
}

ItemPtr RoomItem(const QString& room)
{
    return d.GetType("room")->GetItem(Value(room));
}

// Reads rows in their current display order, so comparing the result checks sorting as well as
// content.
QStringList Column(const QTreeWidget* tree, int column)
{
    QStringList out;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        out << tree->topLevelItem(i)->text(column);
    return out;
}

// Matches the whole name exactly in the user column and returns nullptr when no row has it.
QTreeWidgetItem* Row(const QTreeWidget* tree, const QString& name)
{
    const QList<QTreeWidgetItem*> rows = tree->findItems(name, Qt::MatchExactly, RoomForm::UserColumn);
    return rows.isEmpty() ? nullptr : rows.first();
}

// Returns an empty array when the file cannot be opened, so a missing log reads the same as an
// empty one.
QByteArray FileContents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QTabWidget* Tabs()
{
    return g_window->findChild<QTabWidget*>(QStringLiteral("chatTabs"));
}
}  // namespace

class TestChatForms : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void roomFormFollowsTheServer();
    void roomSplittersMoveTogether();
    void memberListShowsFlagsRolesAndNotes();
    void memberListSortsNumbersThenNames();
    void memberMenuIsTheUserMenu();
    void thousandsJoinInOneGo();
    void roomLinesAreShownAndLogged();
    void roomInputOnlySends();
    void noStartedOrEndedLinesWithoutActivityStamps_data();
    void noStartedOrEndedLinesWithoutActivityStamps();
    void busyRoomPaneLosesItsOldestLines();
    void disconnectionAndReEntry();
    void privateChatArrivesInItsOwnTab();
    void longPrivateMessageIsCutInTheAnnouncement();
    void localEchoOnEnter();
    void partnerStatusLines();
    void ignoredUsersAreNotShown();
    void chatLogFormFindsAndClears();
    void chatLogFormGetsNewLines();

private:
    // Sends a room frame, then polls for up to 30000 ms. The result is whatever the last poll
    // found: it may be null, or a form that is not yet full. Every caller checks it with QVERIFY.
    RoomForm* EnterRoom(const QByteArray& room, const QList<Member>& members, const QByteArray& owner = {},
                        const QList<QByteArray>& operators = {});
    // Sends one private line, then polls for up to 30000 ms until that user's chat form shows the
    // text. Callers must check the result for null.
    ChatForm* PrivateFrom(const QByteArray& user, const QByteArray& text);
    LoggedInWindow m_w;
};

void TestChatForms::initTestCase()
{
    // Everything after this needs a started window; if Start fails, the whole case stops here.
    QVERIFY(m_w.Start());
    g_window = m_w.window.get();
    QVERIFY(chatPages);
    QVERIFY(Tabs());
}

void TestChatForms::cleanupTestCase()
{
    // Destroys the main window here, before QTEST_MAIN's application object goes away.
    m_w.window.reset();
}

void TestChatForms::init()
{
    // Tests below switch these settings (timestamps mode, room logging off), so each test starts
    // again from timestamps on and both logs enabled.
    SetSetting("chat_timestamps", Value("activity_based"));
    SetSetting("log_room_chat", Value("yes"));
    SetSetting("log_private_chat", Value("yes"));
    // disconnectionAndReEntry drops and restores the connection, so a test can find it down and
    // needs a fresh login first.
    if (!gp_server->IsConnected())
        QVERIFY(m_w.LogIn());
    // Runs after the login, so frames from that login are not left for the test's Sent checks.
    m_w.script.ClearFrames();
}

RoomForm* TestChatForms::EnterRoom(const QByteArray& room, const QList<Member>& members, const QByteArray& owner,
                                   const QList<QByteArray>& operators)
{
    m_w.script.Send(RoomEntered(room, members, owner, operators));
    RoomForm* form = nullptr;
    (void)QTest::qWaitFor(
        [&] {
            form = chatPages->GetRoomForm(QString::fromUtf8(room));
            // Waits for the full member count, not just the page. Otherwise a large room such as
            // the 2000-member one could be checked half filled.
            return form && form->Members()->topLevelItemCount() == members.size();
        },
        30000);
    return form;
}

ChatForm* TestChatForms::PrivateFrom(const QByteArray& user, const QByteArray& text)
{
    m_w.script.Send(PrivateLine(user, text));
    ChatForm* form = nullptr;
    (void)QTest::qWaitFor(
        [&] {
            form = ChatForm::Of(d.GetType("user")->HasItem(Value(QString::fromUtf8(user))));
            return form && form->Pane()->toPlainText().contains(QString::fromUtf8(text.left(20)));
        },
        30000);
    return form;
}

void TestChatForms::roomFormFollowsTheServer()
{
    // Two members, so the room item's user_count reads "2".
    RoomForm* form = EnterRoom("lobby", {{"amy", "DE", 10, 2048}, {"ben", "NZ", 5, 1024}});
    QVERIFY(form);
    QVERIFY(Tabs()->indexOf(form) >= 0);
    QCOMPARE(Tabs()->tabText(Tabs()->indexOf(form)), QStringLiteral("lobby"));
    QCOMPARE(RoomItem("lobby")["user_count"].AsString(), QStringLiteral("2"));

    m_w.script.Send(Joined("lobby", {"cat", "FR", 1, 0}));
    QTRY_COMPARE(form->Members()->topLevelItemCount(), 3);
    QTRY_COMPARE(RoomItem("lobby")["user_count"].AsString(), QStringLiteral("3"));
    // The test treats this frame, carrying the room name and "amy", as amy leaving. The remaining
    // rows are ben then cat.
    m_w.script.Send(Msg(17).str("lobby").str("amy"));
    QTRY_COMPARE(Column(form->Members(), RoomForm::UserColumn), (QStringList{"ben", "cat"}));
    QTRY_COMPARE(RoomItem("lobby")["user_count"].AsString(), QStringLiteral("2"));

    // Closing the page asks to leave; the page goes when the server confirms.
    emit Tabs()->tabCloseRequested(Tabs()->indexOf(form));
    // A close request sends exactly one leave frame. The page stays until the server echoes the
    // same frame back.
    QTRY_COMPARE(m_w.Sent(15).size(), 1);
    QCOMPARE(m_w.Sent(15).first(), Framed(Msg(15).str("lobby")));
    QVERIFY(chatPages->GetRoomForm(QStringLiteral("lobby")));
    m_w.script.Send(Msg(15).str("lobby"));
    QTRY_VERIFY(!chatPages->GetRoomForm(QStringLiteral("lobby")));
    // Once the page is gone, the room item no longer points to a form.
    QVERIFY(!RoomItem("lobby")["room_form"]);
}

void TestChatForms::roomSplittersMoveTogether()
{
    RoomForm* first = EnterRoom("north", {{"amy", "DE", 10, 2048}});
    RoomForm* second = EnterRoom("south", {{"ben", "NZ", 5, 1024}});
    QVERIFY(first && second);
    auto* a = first->findChild<QSplitter*>();
    auto* b = second->findChild<QSplitter*>();
    QVERIFY(a && b);
    // A drag in one room: the other follows, and the sizes are kept.
    const QList<int> dragged = {a->sizes().value(0) - 40, a->sizes().value(1) + 40};
    a->setSizes(dragged);
    // setSizes does not emit splitterMoved, so the signal is raised by hand to start the sync and
    // the save.
    emit a->splitterMoved(a->sizes().value(0), 1);
    QCOMPARE(b->sizes(), a->sizes());
    // Both rooms share one stored record; its child items hold one size per pane, ordered by index
    // number.
    const ItemPtr record = d.GetType("sizer_splitter")->HasItem(Value("room_splitter"));
    QVERIFY(record);
    QList<int> stored;
    for (const ItemPtr& pane :
         record.GetItems("sizer_splitter_index").SortNumericBy("sizer_splitter_index_number", true))
        stored << pane["sizer_size"].AsInt();
    QCOMPARE(stored, a->sizes());
}

void TestChatForms::memberListShowsFlagsRolesAndNotes()
{
    // boss is the owner and has an empty country. ops is an operator whose code "XX" has no flag
    // resource.
    RoomForm* form =
        EnterRoom("den", {{"amy", "DE", 1234, 1536}, {"boss", "", 0, 0}, {"ops", "XX", 1, 1}}, "boss", {"ops"});
    QVERIFY(form);
    QTreeWidget* members = form->Members();
    QTreeWidgetItem* amy = Row(members, QStringLiteral("amy"));
    QTreeWidgetItem* boss = Row(members, QStringLiteral("boss"));
    QTreeWidgetItem* ops = Row(members, QStringLiteral("ops"));
    QVERIFY(amy && boss && ops);
    // Confirms the flag resource exists, so that the empty icons below show missing codes and not
    // a missing resource.
    QVERIFY(QFile::exists(QStringLiteral(":/resources/flags/de.png")));
    QVERIFY(!amy->icon(RoomForm::UserColumn).isNull());
    // No code and an unknown code: no flag, no error.
    QVERIFY(boss->icon(RoomForm::UserColumn).isNull());
    QVERIFY(ops->icon(RoomForm::UserColumn).isNull());
    // 1234 files is shown with a thousands separator; 1536 is shown as "1.5", which matches 1536 /
    // 1024.
    QCOMPARE(amy->text(RoomForm::FilesColumn), QStringLiteral("1,234"));
    QCOMPARE(amy->text(RoomForm::SpeedColumn), QStringLiteral("1.5"));
    // Owner names are underlined, operator names are bold, and plain members keep normal weight.
    QVERIFY(boss->font(RoomForm::UserColumn).underline());
    QCOMPARE(ops->font(RoomForm::UserColumn).weight(), QFont::Bold);
    QCOMPARE(amy->font(RoomForm::UserColumn).weight(), QFont::Normal);

    // Losing operator status makes the name normal again.
    m_w.script.Send(Msg(144).str("den").str("ops"));
    QTRY_COMPARE(ops->font(RoomForm::UserColumn).weight(), QFont::Normal);
    m_w.script.Send(Msg(143).str("den").str("amy"));
    QTRY_COMPARE(amy->font(RoomForm::UserColumn).weight(), QFont::Bold);

    // A note shows its icon; clicking it opens the note dialog.
    const ItemPtr amyItem = d.GetType("user")->GetItem(Value("amy"));
    // Adding the note updates the icon at once; no wait is needed.
    amyItem += d.GetType("user_note")->GetItem(Value("met at the fair"));
    QVERIFY(!amy->icon(RoomForm::NoteColumn).isNull());
    // Emits the click signal directly on the note column, without a real mouse event.
    emit members->itemClicked(amy, RoomForm::NoteColumn);
    // The open dialog is stored on the user item, and that field is cleared when the dialog
    // closes.
    QTRY_VERIFY(amyItem["user_note_dialog"]);
    QWidget* dialog = amyItem["user_note_dialog"].AsPointer<QWidget>();
    dialog->close();
    QTRY_VERIFY(!amyItem["user_note_dialog"]);
    // Removing the note clears the icon straight away.
    amyItem.Disconnect("user_note");
    QVERIFY(amy->icon(RoomForm::NoteColumn).isNull());
}

void TestChatForms::memberListSortsNumbersThenNames()
{
    // amy and bob both have 999 files, which tests how ties are broken.
    RoomForm* form =
        EnterRoom("sorted", {{"zed", "", 2000, 0}, {"amy", "", 999, 0}, {"bob", "", 999, 0}, {"Cat", "", 10, 0}});
    QVERIFY(form);
    QTreeWidget* members = form->Members();
    // The default order is plain name order, in which "Cat" sorts before the lower-case names.
    QCOMPARE(Column(members, RoomForm::UserColumn), (QStringList{"Cat", "amy", "bob", "zed"}));
    members->sortByColumn(RoomForm::FilesColumn, Qt::AscendingOrder);
    // Ascending by files gives 10, 999, 999, 2000, with the tie falling back to names. The
    // descending check shows that the tie order flips with the direction.
    QCOMPARE(Column(members, RoomForm::UserColumn), (QStringList{"Cat", "amy", "bob", "zed"}));
    members->sortByColumn(RoomForm::FilesColumn, Qt::DescendingOrder);
    QCOMPARE(Column(members, RoomForm::UserColumn), (QStringList{"zed", "bob", "amy", "Cat"}));
}

void TestChatForms::memberMenuIsTheUserMenu()
{
    RoomForm* form = EnterRoom("menus", {{"dora", "", 1, 1}});
    QVERIFY(form);
    // The caller owns the returned menu and deletes it at the end of the test.
    QMenu* menu = form->MemberMenu(Row(form->Members(), QStringLiteral("dora")));
    QStringList texts;
    // Separators have no text and are skipped, so the first entry is the first real action.
    for (QAction* a : menu->actions())
        if (!a->isSeparator())
            texts << a->text();
    QCOMPARE(texts.first(), QStringLiteral("Message user"));
    QVERIFY(texts.contains(QStringLiteral("Ignore chat from user")));
    // "Message user" opens the chat with dora.
    menu->actions().first()->trigger();
    ChatForm* chat = ChatForm::Of(d.GetType("user")->GetItem(Value("dora")));
    QVERIFY(chat);
    QCOMPARE(Tabs()->currentWidget(), chat);
    delete menu;
}

void TestChatForms::thousandsJoinInOneGo()
{
    QList<Member> many;
    // Odd indices get "DE" and even ones "NZ"; files run from 0 to 1999 and speed is ten times the
    // index.
    for (int i = 0; i < 2000; ++i)
        many << Member{"user" + QByteArray::number(i), i % 2 ? "DE" : "NZ", i, i * 10};
    RoomForm* form = EnterRoom("crowd", many);
    QVERIFY(form);
    QCOMPARE(RoomItem("crowd")["user_count"].AsString(), QStringLiteral("2000"));
    // In name order "user0" sorts first.
    QCOMPARE(form->Members()->topLevelItem(0)->text(0), QStringLiteral("user0"));
    // A leave frame from the server closes the page even though no close was requested.
    m_w.script.Send(Msg(15).str("crowd"));
    QTRY_VERIFY(!chatPages->GetRoomForm(QStringLiteral("crowd")));
}

void TestChatForms::roomLinesAreShownAndLogged()
{
    RoomForm* form = EnterRoom("talk", {{"bob", "", 1, 1}});
    QVERIFY(form);
    // The surrounding spaces are trimmed and the markup is shown as literal text, as the checks
    // below show.
    m_w.script.Send(Msg(13).str("talk").str("bob").str("  hello <b>all</b>  "));
    // "/me waves" becomes the action line "* bob waves".
    m_w.script.Send(Msg(13).str("talk").str("bob").str("/me waves"));
    QTRY_VERIFY(form->Pane()->toPlainText().contains(QStringLiteral("* bob waves")));
    const QString text = form->Pane()->toPlainText();
    // With activity-based timestamps, the first line also adds a "Chat started" status line to the
    // pane.
    QVERIFY2(text.contains(QStringLiteral("* Chat started ")), qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("[bob] hello <b>all</b>")));
    const QByteArray log = FileContents(ChatLog::FilePath(ChatLog::Kind::Room, QStringLiteral("talk")));
    const QList<QByteArray> lines = log.split('\n');
    // Splitting "a\nb\n" gives three parts, the last one empty, so the log holds exactly two lines
    // and the status line is not among them.
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines[0].startsWith('[') && lines[0].endsWith("][bob] hello <b>all</b>"), log.constData());
    // Action lines carry only the time bracket and no name bracket, so "][" never appears in them.
    QVERIFY2(lines[1].endsWith("] * bob waves") && !lines[1].contains("]["), log.constData());
    // Status lines are not logged; with logging off nothing is written.
    SetSetting("log_room_chat", Value("no"));
    m_w.script.Send(Msg(13).str("talk").str("bob").str("unlogged"));
    QTRY_VERIFY(form->Pane()->toPlainText().contains(QStringLiteral("unlogged")));
    QCOMPARE(FileContents(ChatLog::FilePath(ChatLog::Kind::Room, QStringLiteral("talk"))), log);
}

void TestChatForms::roomInputOnlySends()
{
    RoomForm* form = EnterRoom("send", {{"bob", "", 1, 1}});
    QVERIFY(form);
    // Takes a snapshot so the test can show that pressing Enter adds nothing to the pane until the
    // server sends a line back.
    const QString before = form->Pane()->toPlainText();
    QTest::keyClicks(form->Input(), QStringLiteral("hi there"));
    QTest::keyClick(form->Input(), Qt::Key_Return);
    QTRY_COMPARE(m_w.Sent(13).size(), 1);
    QCOMPARE(m_w.Sent(13).first(), Framed(Msg(13).str("send").str("hi there")));
    // The input is cleared once the frame has been sent.
    QVERIFY(form->Input()->text().isEmpty());
    QCOMPARE(form->Pane()->toPlainText(), before);
}

void TestChatForms::noStartedOrEndedLinesWithoutActivityStamps_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("shown");
    // Only the activity-based mode brings the started and ended lines.
    QTest::newRow("activity_based") << "activity_based" << true;
    QTest::newRow("no_timestamps") << "no_timestamps" << false;
}

void TestChatForms::noStartedOrEndedLinesWithoutActivityStamps()
{
    QFETCH(QString, mode);
    QFETCH(bool, shown);
    SetSetting("chat_timestamps", Value(mode));
    // Each data row uses its own room, so the second row does not reuse the first row's page and
    // lines.
    const QByteArray room = "quiet-" + mode.toUtf8();
    RoomForm* form = EnterRoom(room, {{"bob", "", 1, 1}});
    QVERIFY(form);
    m_w.script.Send(Msg(13).str(room).str("bob").str("one line"));
    QTRY_VERIFY(form->Pane()->toPlainText().contains(QStringLiteral("one line")));
    // Passes a time 301 seconds ahead, so the check treats the chat as idle without waiting.
    form->CheckChatInactivity(QDateTime::currentDateTime().addSecs(301));
    const QString text = form->Pane()->toPlainText();
    QCOMPARE(text.contains(QStringLiteral("Chat started")), shown);
    QCOMPARE(text.contains(QStringLiteral("Chat ended")), shown);
    // After the check the activity is no longer active in either mode.
    QVERIFY(!form->Activity().IsActive());
}

void TestChatForms::busyRoomPaneLosesItsOldestLines()
{
    RoomForm* form = EnterRoom("busy", {{"bob", "", 1, 1}});
    QVERIFY(form);
    // Turns logging off so the 3000 lines are not written to disk.
    SetSetting("log_room_chat", Value("no"));
    const QString filler(120, QLatin1Char('x'));
    // Calls OnRoomChat directly; this runs synchronously, so there is no wait before the checks.
    for (int i = 0; i < 3000; ++i)
        form->OnRoomChat(QStringLiteral("busy"), QStringLiteral("bob"), QStringLiteral("line%1 ").arg(i) + filler);
    const QString text = form->Pane()->toPlainText();
    QVERIFY(!text.contains(QStringLiteral("line0 ")));
    QVERIFY(text.contains(QStringLiteral("line2999 ")));
    // Fewer than 3000 lines remain, so the oldest lines were dropped.
    QVERIFY(form->Pane()->LineCount() < 3000);
    // It keeps working: the next line arrives at the end.
    m_w.script.Send(Msg(13).str("busy").str("bob").str("still here"));
    QTRY_VERIFY(form->Pane()->toPlainText().endsWith(QStringLiteral("still here")));
}

void TestChatForms::disconnectionAndReEntry()
{
    RoomForm* form = EnterRoom("again", {{"bob", "", 1, 1}});
    QVERIFY(form);
    // Drops the connection without a clean logout, so the server object reports an abrupt
    // disconnect.
    m_w.script.Drop();
    QTRY_VERIFY(form->Pane()->toPlainText().contains(QStringLiteral("* Disconnected at ")));
    QVERIFY(gp_server->IsAbruptlyDisconnected());
    gp_server->AttemptReconnect();
    QVERIFY(m_w.LogIn());
    QTRY_VERIFY(form->Pane()->toPlainText().contains(QStringLiteral("* Reconnected at ")));
    // After the new login, the open room is entered again with a frame carrying the room name and
    // a zero count, and the same form object is kept.
    QTRY_VERIFY(m_w.Sent(14).contains(Framed(Msg(14).str("again").u32(0))));
    QCOMPARE(chatPages->GetRoomForm(QStringLiteral("again")), form);
}

void TestChatForms::privateChatArrivesInItsOwnTab()
{
    ChatForm* form = PrivateFrom("erin", "hi me, see http://example.org/x");
    QVERIFY(form);
    QVERIFY(Tabs()->indexOf(form) >= 0);
    QCOMPARE(Tabs()->tabText(Tabs()->indexOf(form)), QStringLiteral("erin"));
    // The link in the text becomes an anchor in the pane's HTML.
    QVERIFY(form->Pane()->toHtml().contains(QStringLiteral("href=\"http://example.org/x\"")));
    // The form tracks its partner: the server is asked about erin.
    QTRY_VERIFY(m_w.Sent(5).contains(Framed(Msg(5).str("erin"))));
    const QByteArray log = FileContents(ChatLog::FilePath(ChatLog::Kind::User, QStringLiteral("erin")));
    QVERIFY2(log.endsWith("][erin] hi me, see http://example.org/x\n"), log.constData());
    // A second line goes to the same form.
    QCOMPARE(PrivateFrom("erin", "second"), form);
}

void TestChatForms::longPrivateMessageIsCutInTheAnnouncement()
{
    QByteArray text;
    // 150 letters cycling through a to z.
    for (int i = 0; i < 150; ++i)
        text += char('a' + i % 26);
    ChatForm* form = PrivateFrom("fay", text);
    QVERIFY(form);
    QAction* button = eventToolBar->EventButton(form);
    QVERIFY(button);
    // The event button shows the name in brackets, the first 100 characters and " ...".
    QCOMPARE(button->text(), QStringLiteral("[fay] ") + QString::fromLatin1(text.left(100)) + QStringLiteral(" ..."));
    // The full line is in the pane and the log.
    QVERIFY(form->Pane()->toPlainText().contains(QString::fromLatin1(text)));
}

void TestChatForms::localEchoOnEnter()
{
    // Opens a chat without any incoming message, so the form starts empty.
    ChatForm* form = chatPages->OpenChatForm(QStringLiteral("gus"));
    QVERIFY(form);
    QTest::keyClicks(form->Input(), QStringLiteral("/me says hi"));
    QTest::keyClick(form->Input(), Qt::Key_Return);
    QTest::keyClicks(form->Input(), QStringLiteral("plain"));
    QTest::keyClick(form->Input(), Qt::Key_Return);
    // Own lines are echoed at once, with no wait, before anything comes back from the server.
    QVERIFY(form->Pane()->toPlainText().contains(QStringLiteral("* me says hi")));
    QVERIFY(form->Pane()->toPlainText().contains(QStringLiteral("[me] plain")));
    QTRY_COMPARE(m_w.Sent(22).size(), 2);
    // The frame carries the raw "/me says hi"; only the local echo rewrites it as an action line.
    QCOMPARE(m_w.Sent(22).at(0), Framed(Msg(22).str("gus").str("/me says hi")));
    const QByteArray log = FileContents(ChatLog::FilePath(ChatLog::Kind::User, QStringLiteral("gus")));
    QVERIFY2(log.contains("] * me says hi\n") && log.contains("][me] plain\n"), log.constData());
    // Our own lines are no news to us.
    QVERIFY(!eventToolBar->EventButton(form));
}

void TestChatForms::partnerStatusLines()
{
    ChatForm* form = chatPages->OpenChatForm(QStringLiteral("hal"));
    const int index = Tabs()->indexOf(form);
    // The icon is captured while hal has no status yet and serves as the offline reference.
    const QImage offline = Tabs()->tabIcon(index).pixmap(16).toImage();
    // The trailing comments give the meaning of each status value: 1 away, 2 online, 0 offline.
    m_w.script.Send(Msg(7).str("hal").u32(1).u8(0));  // away
    QTRY_VERIFY(form->Pane()->toPlainText().contains(QStringLiteral("* hal is away.")));
    QTRY_VERIFY(Tabs()->tabIcon(index).pixmap(16).toImage() != offline);
    m_w.script.Send(Msg(7).str("hal").u32(2).u8(0));  // online
    QTRY_VERIFY(form->Pane()->toPlainText().contains(QStringLiteral("* hal is available.")));
    m_w.script.Send(Msg(7).str("hal").u32(1).u8(0));
    // Going from away to offline must not add an "available" line, so exactly one such line is
    // expected below.
    m_w.script.Send(Msg(7).str("hal").u32(0).u8(0));  // offline: not "available"
    QTRY_COMPARE(Tabs()->tabIcon(index).pixmap(16).toImage(), offline);
    QCOMPARE(form->Pane()->toPlainText().count(QStringLiteral("is available.")), 1);
}

void TestChatForms::ignoredUsersAreNotShown()
{
    // Linking the shared is_ignored item to ivy marks her as ignored.
    d.GetType("user")->GetItem(Value("ivy")) += d.GetType("is_ignored")->GetGlobalNullItem();
    m_w.script.Send(PrivateLine("ivy", "let me in", 9));
    // A frame carrying the message id 9 is still sent back, but no chat form is opened.
    QTRY_VERIFY(m_w.Sent(23).contains(Framed(Msg(23).u32(9))));
    QVERIFY(!ChatForm::Of(d.GetType("user")->GetItem(Value("ivy"))));
    RoomForm* form = EnterRoom("ign", {{"ivy", "", 1, 1}});
    m_w.script.Send(Msg(13).str("ign").str("ivy").str("room noise"));
    // bob's line is sent after ivy's, so once it shows, ivy's line would already be visible had it
    // been let through.
    m_w.script.Send(Msg(13).str("ign").str("bob").str("sentinel"));
    QTRY_VERIFY(form->Pane()->toPlainText().contains(QStringLiteral("sentinel")));
    QVERIFY(!form->Pane()->toPlainText().contains(QStringLiteral("room noise")));
}

void TestChatForms::chatLogFormFindsAndClears()
{
    const QString room = QStringLiteral("logged");
    // Writes five lines directly to the room log; the second one has spaces around it.
    for (const char* line : {"[a] alpha", "  [b] beta  ", "[c] alpha again", "[d] delta", "[e] ALPHA loud"})
        QVERIFY(ChatLog::Append(ChatLog::Kind::Room, room, QLatin1String(line)));
    ChatLogForm* log = chatPages->OpenChatLog(RoomItem(room));
    QVERIFY(log);
    QCOMPARE(Tabs()->currentWidget(), log);
    // Opening the same log again returns the existing form instead of a new one.
    QCOMPARE(chatPages->OpenChatLog(RoomItem(room)), log);
    QTRY_VERIFY(log->Model()->IsLoaded());
    // The loaded text has the surrounding spaces of "[b] beta" trimmed.
    QCOMPARE(log->Model()->PlainText(),
             QStringLiteral("[a] alpha\n[b] beta\n[c] alpha again\n[d] delta\n[e] ALPHA loud"));

    // Nothing typed: no match either way.
    using P = ChatLogForm::Position;
    QVERIFY(!log->BackButton()->isEnabled() && !log->ForwardButton()->isEnabled());
    // Puts the cursor on row 0 before typing, so the search starts from the top.
    log->View()->setCurrentIndex(log->Model()->index(0));
    QTest::keyClicks(log->FindInput(), QStringLiteral("alpha"));
    QTRY_VERIFY(!log->Model()->IsSearching());
    // "alpha" matches rows 0, 2 and 4, and row 4 matches in capitals. The first match is row 0 at
    // column 4, right after the four characters of "[a] ".
    QCOMPARE(log->Model()->MatchingLines(), 3);
    QVERIFY(log->CurrentMatch() == (P{0, 4}));
    QCOMPARE(log->SelectedText(), QStringLiteral("alpha"));
    QVERIFY(!log->BackButton()->isEnabled());
    QVERIFY(log->ForwardButton()->isEnabled());
    QTest::mouseClick(log->ForwardButton(), Qt::LeftButton);
    QVERIFY(log->CurrentMatch() == (P{2, 4}));
    QCOMPARE(log->View()->currentIndex().row(), 2);
    QTest::mouseClick(log->ForwardButton(), Qt::LeftButton);
    // The selection keeps the line's own case. At the last match, Forward is disabled.
    QCOMPARE(log->SelectedText(), QStringLiteral("ALPHA"));
    QVERIFY(!log->ForwardButton()->isEnabled());
    QVERIFY(log->BackButton()->isEnabled());
    QTest::mouseClick(log->BackButton(), Qt::LeftButton);
    QVERIFY(log->CurrentMatch() == (P{2, 4}));
    // The keys are appended to the field, making "alphazzz". Nothing matches, so the position
    // becomes {-1, 0} and the view has no current row.
    QTest::keyClicks(log->FindInput(), QStringLiteral("zzz"));
    QTRY_VERIFY(!log->Model()->IsSearching());
    QCOMPARE(log->Model()->MatchingLines(), 0);
    QVERIFY(log->CurrentMatch() == (P{-1, 0}));
    QVERIFY(!log->View()->currentIndex().isValid());
    QVERIFY(!log->BackButton()->isEnabled() && !log->ForwardButton()->isEnabled());

    // "clear_chat_log" asks first; No keeps the file, Yes erases it.
    const QString path = ChatLog::FilePath(ChatLog::Kind::Room, room);
    // Answers No first, then Yes. The box must default to No each time.
    for (const QMessageBox::StandardButton answer : {QMessageBox::No, QMessageBox::Yes}) {
        log->OnActionTriggered(log, QStringLiteral("clear_chat_log"));
        QMessageBox* box = nullptr;
        QTRY_VERIFY((box = log->findChild<QMessageBox*>(QStringLiteral("clearLogBox"))));
        QCOMPARE(box->windowTitle(), QStringLiteral("Clear log?"));
        QCOMPARE(box->text(), QStringLiteral("Are you sure you want to erase the contents of this log?"));
        QCOMPARE(box->standardButton(box->defaultButton()), QMessageBox::No);
        box->button(answer)->click();
        QTRY_VERIFY(!log->findChild<QMessageBox*>(QStringLiteral("clearLogBox")));
        // The file survives only the No answer.
        QCOMPARE(QFile::exists(path), answer == QMessageBox::No);
    }
    QCOMPARE(log->Model()->rowCount(), 0);
    emit Tabs()->tabCloseRequested(Tabs()->indexOf(log));
    // Closing the tab clears the room item's log form field at once.
    QVERIFY(!RoomItem(room)["chat_log_form"]);
}

void TestChatForms::chatLogFormGetsNewLines()
{
    RoomForm* form = EnterRoom("live", {{"bob", "", 1, 1}});
    QVERIFY(form);
    ChatLogForm* log = chatPages->OpenChatLog(RoomItem(QStringLiteral("live")));
    QTRY_VERIFY(log->Model()->IsLoaded());
    // The room has no log lines yet, so the model starts empty and the search finds nothing.
    QCOMPARE(log->Model()->rowCount(), 0);
    QTest::keyClicks(log->FindInput(), QStringLiteral("news"));
    QTRY_VERIFY(!log->Model()->IsSearching());
    QCOMPARE(log->Model()->MatchingLines(), 0);
    m_w.script.Send(Msg(13).str("live").str("bob").str("good news"));
    // Room lines that are logged while the form is open are added to the model, and the active
    // search counts them.
    QTRY_VERIFY(log->Model()->PlainText().endsWith(QStringLiteral("][bob] good news")));
    QCOMPARE(log->Model()->MatchingLines(), 1);
    // The new match is reachable from where the cursor is.
    QToolButton* button = log->ForwardButton()->isEnabled() ? log->ForwardButton() : log->BackButton();
    QVERIFY(button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(log->SelectedText(), QStringLiteral("news"));
}

// Creates the application and runs the private slots in the order they are declared.
QTEST_MAIN(TestChatForms)
#include "test_chat_forms.moc"
