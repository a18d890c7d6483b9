/*
 * Checks that the user list form and its dialogs and menus track the process-wide data graph,
 * where a user is on the list when an in_user_list item is connected to it. The helpers look users
 * up, list them and read tree rows or menu entries by their text. Each test changes the graph or
 * drives a dialog, then reads the form's trees. A LoggedInWindow started once per run supplies the
 * window, the scripted server and the frames the client sent. The graph outlives each test, so
 * several tests disconnect what they listed before they end.
 */
#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeWidget>
#include <QtTest>

#include "core/Data.h"
#include "core/ItemSet.h"
#include "presentation/UserMenuEntries.h"
#include "tests/ui/LoggedInWindow.h"
#include "ui/ActionSetToolBar.h"
#include "ui/AddUserDialog.h"
#include "ui/UserGroupConfigDialog.h"
#include "ui/UserGroupsDialog.h"
#include "ui/UserListForm.h"
#include "ui/UserMenu.h"
#include "ui/UserNoteDialog.h"

namespace {
// Set once in initTestCase, and Form dereferences it, so the helpers below only work after that.
MainWindow* g_window = nullptr;
// Tests call this both for users that already exist and for names never used before, and repeat
// the lookup instead of keeping the item.
ItemPtr User(const char* name)
{
    return d.GetType("user")->GetItem(Value(name));
}

// A repeated call does nothing. Each user gets a new item of its own instead of the type's shared
// null item, which addUserRoundTrip also checks for users the dialog adds.
void List(const char* name)
{
    const ItemPtr u = User(name);
    if (!u["in_user_list"])
        u += d.GetType("in_user_list")->NewItem();
}

// Looks the form up by object name on every call instead of keeping a pointer.
UserListForm* Form()
{
    return g_window->findChild<UserListForm*>(QStringLiteral("userListForm"));
}

// Reads column 0 of the top-level rows in display order, so a comparison checks the sorting as
// well as who is listed.
QStringList Names(const QTreeWidget* tree)
{
    QStringList out;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        out << tree->topLevelItem(i)->text(0);
    return out;
}

// Returns the first exact, case-sensitive match in column 0, or null. Tests assert on null to show
// that a row was removed.
QTreeWidgetItem* Row(const QTreeWidget* tree, const QString& name)
{
    const QList<QTreeWidgetItem*> rows = tree->findItems(name, Qt::MatchExactly, 0);
    return rows.isEmpty() ? nullptr : rows.first();
}

// Writes separators as "-", so one list comparison checks both the labels and how they are
// grouped.
QStringList Entries(QMenu* menu)
{
    QStringList out;
    for (QAction* a : menu->actions())
        out << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return out;
}

// Returns the first action whose text matches exactly, or null.
QAction* Entry(QMenu* menu, const QString& text)
{
    for (QAction* a : menu->actions())
        if (a->text() == text)
            return a;
    return nullptr;
}
}  // namespace

class TestUserListForm : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void listFollowsTheGraph();
    void onlineFirstThenNamesWithoutCase();
    void addUserRefusals_data();
    void addUserRefusals();
    void addUserRoundTrip();
    void uncheckingTheLastGroupKeepsTheUser();
    void groupPriorityBackToZero();
    void noteDialogSavesAndClears();
    void userMenuTogglesLists();
    void userMenuOnPrivateRooms();
    void removeUserAction();

private:
    // Owns the window, the scripted server and the record of sent frames for the whole run.
    LoggedInWindow m_w;
};

void TestUserListForm::initTestCase()
{
    // Start has to succeed before the window pointer is taken from it.
    QVERIFY(m_w.Start());
    g_window = m_w.window.get();
    QVERIFY(Form());
}

void TestUserListForm::cleanupTestCase()
{
    // Destroys the window explicitly at the end of the run instead of leaving it to m_w's
    // destructor.
    m_w.window.reset();
}

void TestUserListForm::init()
{
    // The offline row of addUserRefusals disconnects, so the next test logs back in first.
    // Clearing frames after that throws away the login traffic, so Sent() sees only the frames the
    // test itself caused.
    if (!gp_server->IsConnected())
        QVERIFY(m_w.LogIn());
    m_w.script.ClearFrames();
}

void TestUserListForm::listFollowsTheGraph()
{
    QTreeWidget* list = Form()->UserList();
    // Connecting through the graph alone is enough for the row to appear. No form method is
    // called.
    List("anna");
    QTreeWidgetItem* row = Row(list, QStringLiteral("anna"));
    QVERIFY(row);
    const ItemPtr entry = User("anna")["in_user_list"];
    entry += d.GetType("user_list_group")->GetItem(Value("friends"));
    entry += d.GetType("user_list_group")->GetItem(Value("Band"));
    // The groups are joined with ", " in sorted order: "Band" was connected second but is shown
    // first.
    QCOMPARE(row->text(UserListForm::GroupsColumn), QStringLiteral("Band, friends"));
    User("anna") += d.GetType("user_note")->GetItem(Value("drummer"));
    QVERIFY(!row->icon(UserListForm::NoteColumn).isNull());
    User("anna").Disconnect("user_note");
    QVERIFY(row->icon(UserListForm::NoteColumn).isNull());

    // Both flags are the type's shared global null item, connected to the user instead of a new
    // item.
    User("anna") += d.GetType("unshared")->GetGlobalNullItem();
    User("anna") += d.GetType("is_ignored")->GetGlobalNullItem();
    QCOMPARE(Names(Form()->UnsharedList()), QStringList{"anna"});
    QCOMPARE(Names(Form()->IgnoredList()), QStringList{"anna"});
    User("anna").Disconnect("unshared");
    User("anna").Disconnect("is_ignored");
    QVERIFY(Names(Form()->UnsharedList()).isEmpty());
    QVERIFY(Names(Form()->IgnoredList()).isEmpty());

    // Besides removing the row, this also disconnects the user_list_node link, which is checked
    // next.
    User("anna").Disconnect("in_user_list");
    QVERIFY(!Row(list, QStringLiteral("anna")));
    QVERIFY(!User("anna")["user_list_node"]);
}

void TestUserListForm::onlineFirstThenNamesWithoutCase()
{
    QTreeWidget* list = Form()->UserList();
    for (const char* name : {"zoe", "Bert", "carl", "adam"})
        List(name);
    // Each frame carries a name, a u32 status and a u8. Zoe gets status 2 and carl status 1.
    m_w.script.Send(Msg(7).str("zoe").u32(2).u8(0));
    m_w.script.Send(Msg(7).str("carl").u32(1).u8(0));
    // Carl and zoe come first, ordered by name and not by status value. Then come adam and Bert,
    // which shows the name comparison ignores case: a byte comparison would put "Bert" before
    // "adam".
    QTRY_COMPARE(Names(list).mid(0, 4), (QStringList{"carl", "zoe", "adam", "Bert"}));
    // QIcon has no equality, so both icons are rendered at 16 pixels and compared as images. An
    // online row has to look different from an offline one.
    const QImage online = Row(list, QStringLiteral("zoe"))->icon(0).pixmap(16).toImage();
    QVERIFY(online != Row(list, QStringLiteral("adam"))->icon(0).pixmap(16).toImage());
    // Status 0 moves zoe back among the other users, where her name sorts last.
    m_w.script.Send(Msg(7).str("zoe").u32(0).u8(0));
    QTRY_COMPARE(Names(list).mid(0, 4), (QStringList{"carl", "adam", "Bert", "zoe"}));
    for (const char* name : {"zoe", "Bert", "carl", "adam"})
        User(name).Disconnect("in_user_list");
}

void TestUserListForm::addUserRefusals_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("online");
    QTest::addColumn<QString>("status");
    // The padded names show that input is trimmed before the checks: "   " counts as empty and "
    // listed " matches the user listed in the test.
    QTest::newRow("empty") << "   " << true << "User name must not be empty.";
    QTest::newRow("offline") << "newbie" << false << "Must be online to add a user to your list.";
    QTest::newRow("already listed") << " listed " << true << "User already in list.";
}

void TestUserListForm::addUserRefusals()
{
    QFETCH(QString, name);
    QFETCH(bool, online);
    QFETCH(QString, status);
    // Listed for every row so that the "already listed" row has an entry to collide with.
    List("listed");
    if (!online) {
        gp_server->Disconnect();
        QTRY_VERIFY(!gp_server->IsConnected());
    }
    // Cleared after any disconnect so that traffic from the disconnect does not count as sent by
    // the click.
    m_w.script.ClearFrames();
    auto* dialog = new AddUserDialog(m_w.window.get());
    dialog->show();
    QTest::keyClicks(dialog->NameInput(), name);
    QTest::mouseClick(dialog->AddButton(), Qt::LeftButton);
    // The refusal is decided while the click is handled: the status is already set and the input
    // stays enabled, unlike the pending state in addUserRoundTrip.
    QCOMPARE(dialog->Status()->text(), status);
    QVERIFY(dialog->NameInput()->isEnabled());
    if (online) {
        // Sent after the click on the same connection: once it is in, whatever the click sent is too.
        gp_server->GetUserStatus(QStringLiteral("sequence point"));
        QTRY_VERIFY(m_w.Sent(7).contains(Framed(Msg(7).str("sequence point"))));
    }
    // Code 5 is the add-user request, as addUserRoundTrip shows. A refusal must not send one.
    QVERIFY(m_w.Sent(5).isEmpty());
    dialog->close();
}

void TestUserListForm::addUserRoundTrip()
{
    auto* dialog = new AddUserDialog(m_w.window.get());
    dialog->show();
    QTest::keyClicks(dialog->NameInput(), QStringLiteral("ghost"));
    // Return in the input does the same as the Add button. The input stays disabled while the
    // request is pending.
    QTest::keyClick(dialog->NameInput(), Qt::Key_Return);
    QCOMPARE(dialog->Status()->text(), QStringLiteral("Adding user..."));
    QVERIFY(!dialog->NameInput()->isEnabled());
    QTRY_COMPARE(m_w.Sent(5), QList<QByteArray>{Framed(Msg(5).str("ghost"))});
    // A reply for the same name with u8 0 is taken as an unknown user: the input is enabled again
    // and no row is added.
    m_w.script.Send(Msg(5).str("ghost").u8(0));
    QTRY_COMPARE(dialog->Status()->text(), QStringLiteral("User name does not exist."));
    QVERIFY(dialog->NameInput()->isEnabled());
    QVERIFY(!Row(Form()->UserList(), QStringLiteral("ghost")));

    dialog->NameInput()->clear();
    QTest::keyClicks(dialog->NameInput(), QStringLiteral("real"));
    QTest::mouseClick(dialog->AddButton(), Qt::LeftButton);
    // A reply with u8 1 followed by a status, stats and a string completes the add. The row then
    // appears without any further call.
    m_w.script.Send(Msg(5).str("real").u8(1).u32(2).stats(100, 0, 3, 1).str("NZ"));
    QTRY_COMPARE(dialog->Status()->text(), QStringLiteral("User added to list."));
    QVERIFY(Row(Form()->UserList(), QStringLiteral("real")));
    // Its own entry, never the type's shared item.
    QVERIFY(User("real")["in_user_list"] != d.GetType("in_user_list")->GetGlobalNullItem());
    dialog->close();
    // Unlists the user again so later tests start without it.
    User("real").Disconnect("in_user_list");
}

void TestUserListForm::uncheckingTheLastGroupKeepsTheUser()
{
    List("gina");
    auto* dialog = new UserGroupsDialog(QStringLiteral("gina"), m_w.window.get());
    dialog->show();
    QVERIFY(dialog->windowTitle().startsWith(QStringLiteral("User Groups for [")));
    // The padded name is trimmed to "crew" and stored as a user_list_group item as soon as Return
    // is pressed, before any group is checked.
    QTest::keyClicks(dialog->NewGroupInput(), QStringLiteral("  crew  "));
    QTest::keyClick(dialog->NewGroupInput(), Qt::Key_Return);
    QTest::keyClick(dialog->NewGroupInput(), Qt::Key_Return);  // empty: nothing
    QVERIFY(d.GetType("user_list_group")->HasItem(Value("crew")));
    const QList<QListWidgetItem*> rows = dialog->Groups()->findItems(QStringLiteral("crew"), Qt::MatchExactly);
    // Exactly one "crew" row shows that the second Return, on an empty field, added nothing.
    QCOMPARE(rows.size(), 1);
    QTreeWidgetItem* row = Row(Form()->UserList(), QStringLiteral("gina"));
    // Checking the box connects the group at once: the form's column changes while the dialog is
    // still open.
    rows.first()->setCheckState(Qt::Checked);
    QCOMPARE(row->text(UserListForm::GroupsColumn), QStringLiteral("crew"));
    // Unchecking the only group empties the column, but the same row object and the in_user_list
    // entry remain, so the user stays listed with no groups.
    rows.first()->setCheckState(Qt::Unchecked);
    QCOMPARE(row->text(UserListForm::GroupsColumn), QString());
    QCOMPARE(Row(Form()->UserList(), QStringLiteral("gina")), row);
    QVERIFY(User("gina")["in_user_list"]);
    dialog->close();
}

void TestUserListForm::groupPriorityBackToZero()
{
    const ItemPtr group = d.GetType("user_list_group")->GetItem(Value("aaa-first"));
    auto* dialog = new UserGroupConfigDialog(m_w.window.get());
    dialog->show();
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Configure User Groups"));
    dialog->Groups()->setCurrentItem(
        dialog->Groups()->findItems(QStringLiteral("aaa-first"), Qt::MatchExactly).first());
    // The priority is stored as a connection to the group, so 3 reads back as the string "3".
    dialog->Priority()->setValue(3);
    QCOMPARE(group["group_download_priority"].AsString(), QStringLiteral("3"));
    // Zero is stored as no connection at all, not as a value of "0".
    dialog->Priority()->setValue(0);
    QVERIFY(!group["group_download_priority"]);
    // Each click toggles the accept_uploads flag connection on the group.
    QTest::mouseClick(dialog->AcceptUploads(), Qt::LeftButton);
    QVERIFY(group.IsConnected("accept_uploads"));
    QTest::mouseClick(dialog->AcceptUploads(), Qt::LeftButton);
    QVERIFY(!group.IsConnected("accept_uploads"));
    dialog->close();
}

void TestUserListForm::noteDialogSavesAndClears()
{
    List("nina");
    UserNoteDialog* dialog = UserNoteDialog::Open(QStringLiteral("nina"), m_w.window.get());
    // A second Open for the same user returns the dialog already open instead of making a new one.
    QCOMPARE(UserNoteDialog::Open(QStringLiteral("nina"), m_w.window.get()), dialog);
    QTest::keyClicks(dialog->Editor(), QStringLiteral("owes me a record"));
    // Save stores the editor text as the user's note, and the note icon appears in the list row.
    dialog->Save();
    QCOMPARE(User("nina")["user_note"].AsString(), QStringLiteral("owes me a record"));
    QVERIFY(!Row(Form()->UserList(), QStringLiteral("nina"))->icon(UserListForm::NoteColumn).isNull());
    // The user_note_dialog link goes away only once the event loop has run, so the check polls.
    QTRY_VERIFY(!User("nina")["user_note_dialog"]);
    dialog = UserNoteDialog::Open(QStringLiteral("nina"), m_w.window.get());
    // A reopened dialog loads the saved note into its editor.
    QCOMPARE(dialog->Editor()->toPlainText(), QStringLiteral("owes me a record"));
    // Clear disconnects the note and takes the icon away right away.
    dialog->Clear();
    QVERIFY(!User("nina")["user_note"]);
    QVERIFY(Row(Form()->UserList(), QStringLiteral("nina"))->icon(UserListForm::NoteColumn).isNull());
    dialog->close();
}

void TestUserListForm::userMenuTogglesLists()
{
    QTreeWidget* list = Form()->UserList();
    List("olga");
    // RowMenu builds a new menu that the test owns and deletes.
    QMenu* menu = Form()->RowMenu(list, Row(list, QStringLiteral("olga")));
    QCOMPARE(Entries(menu),
             (QStringList{"Message user", "Set user's groups", "Remove user from list", "Browse user's files",
                          "Upload to user", "Add user note", "-", "Unshare files from user", "Ignore chat from user"}));
    for (QAction* a : menu->actions())
        QVERIFY(a->isSeparator() || a->data().toString() == QLatin1String("olga"));
    // Each trigger changes the graph while it runs, so the checks after it need no wait.
    Entry(menu, QStringLiteral("Ignore chat from user"))->trigger();
    Entry(menu, QStringLiteral("Unshare files from user"))->trigger();
    QVERIFY(User("olga").IsConnected("is_ignored"));
    QVERIFY(User("olga").IsConnected("unshared"));
    QVERIFY(Row(Form()->IgnoredList(), QStringLiteral("olga")));
    QVERIFY(Row(Form()->UnsharedList(), QStringLiteral("olga")));
    delete menu;

    // The same menu from the ignored list now offers the way back.
    menu = Form()->RowMenu(Form()->IgnoredList(), Row(Form()->IgnoredList(), QStringLiteral("olga")));
    // With both flags set, the menu now shows the reverse labels.
    Entry(menu, QStringLiteral("Receive chat from user"))->trigger();
    Entry(menu, QStringLiteral("Re-share files with user"))->trigger();
    // After the two flags are cleared and the user is unlisted, the user has no row in the user
    // list or the ignored list.
    Entry(menu, QStringLiteral("Remove user from list"))->trigger();
    QVERIFY(!User("olga").IsConnected("is_ignored"));
    QVERIFY(!User("olga").IsConnected("unshared"));
    QVERIFY(!Row(list, QStringLiteral("olga")));
    QVERIFY(!Row(Form()->IgnoredList(), QStringLiteral("olga")));
    delete menu;

    // A menu with entries gets a separator first.
    QMenu other;
    other.addAction(QStringLiteral("Download"));
    // The user was unlisted above, so the fourth entry offers to add the user instead of removing
    // them.
    UserMenuOptions(&other, QStringLiteral("olga"), nullptr);
    QCOMPARE(Entries(&other).mid(0, 3), (QStringList{"Download", "-", "Message user"}));
    QCOMPARE(Entries(&other).at(3), QStringLiteral("Add user to list"));
}

void TestUserListForm::userMenuOnPrivateRooms()
{
    // Makes "mine" a room the user owns, with pam as a member through a new room_members item.
    const ItemPtr mine = d.GetType("room")->GetItem(Value("mine"));
    mine += d.GetType("is_owner")->GetGlobalNullItem();
    mine.NewItem("room_members") += User("pam");
    QMenu menu;
    UserMenuOptions(&menu, QStringLiteral("pam"), nullptr);
    // The "Private Rooms" entry comes last. Its first action opens the submenu for the one room,
    // and the room name is stored in the last entry's data.
    QAction* rooms = menu.actions().last();
    QVERIFY(rooms->menu());
    QCOMPARE(rooms->text(), QStringLiteral("Private Rooms"));
    QMenu* sub = rooms->menu()->actions().first()->menu();
    QCOMPARE(Entries(sub), (QStringList{"Remove User's Membership", "Make User Operator"}));
    QCOMPARE(sub->actions().last()->data().toString(), QStringLiteral("mine"));
    sub->actions().last()->trigger();
    // Triggering the last entry sends a single code-143 frame holding the room name, then the user
    // name.
    QTRY_COMPARE(m_w.Sent(143), QList<QByteArray>{Framed(Msg(143).str("mine").str("pam"))});
    // Only the owner flag is removed. The room and its member link stay in the graph.
    mine.Disconnect("is_owner");
}

void TestUserListForm::removeUserAction()
{
    QTreeWidget* list = Form()->UserList();
    List("rick");
    List("rita");
    list->clearSelection();
    // Both rows are selected so that one action call has to remove every selected user, not only
    // the current one.
    Row(list, QStringLiteral("rick"))->setSelected(true);
    Row(list, QStringLiteral("rita"))->setSelected(true);
    // Calls the handler directly with the tree and the action id, without going through the
    // toolbar button.
    Form()->OnActionTriggered(list, QStringLiteral("remove_user"));
    QVERIFY(!Row(list, QStringLiteral("rick")));
    QVERIFY(!Row(list, QStringLiteral("rita")));
    QVERIFY(!User("rick")["in_user_list"]);
}

QTEST_MAIN(TestUserListForm)
#include "test_user_list_form.moc"
