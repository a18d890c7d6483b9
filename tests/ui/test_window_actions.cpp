/*
 * Drives one freshly started main window through its dialogs, option pages, shared folders, room
 * list and action toolbar, partly against a server scripted on the loopback address. The window is
 * created once and kept for the run, so the order of the slots matters. The first-run test needs
 * the data file to be missing, and connectAndListRooms creates the server that the room and
 * ownership tests after it reuse. Message box answers are scripted per test through
 * SetTestAnswerer. After each test, cleanup removes the answerer and closes every visible dialog.
 * Most checks read the stored setting back with GetSetting to show that a control wrote it.
 */
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

#include "core/Data.h"
#include "core/Settings.h"
#include "net/Server.h"
#include "presentation/LogLinesModel.h"
#include "shares/SharedFoldersManager.h"
#include "tests/net/ScriptedServer.h"
#include "tests/ui/FreshWindow.h"
#include "ui/ActionSetToolBar.h"
#include "ui/AddSharedFolderDialog.h"
#include "ui/ChangeListeningPortDialog.h"
#include "ui/ChangeUsernamePasswordDialog.h"
#include "ui/ColorSelectionDialog.h"
#include "ui/CreateRoomDialog.h"
#include "ui/DataDialog.h"
#include "ui/DiagnosticsForm.h"
#include "ui/FocusWidget.h"
#include "ui/GeneralOptionsPage.h"
#include "ui/LogPane.h"
#include "ui/LoginOptionsPage.h"
#include "ui/MainWindow.h"
#include "ui/MessageBoxes.h"
#include "ui/RoomListPage.h"
#include "ui/SharingOptionsPage.h"
#include "ui/TypeNavigatorDialog.h"

namespace {
// Message codes the tests count and order among the frames the scripted server received.
const quint32 kEnterRoom = 14;
const quint32 kLeaveRoom = 15;
const quint32 kRoomList = 64;
const quint32 kDropOwnership = 137;

// The reply the server sends once it has seen the code-1 login request, so that the client counts
// as connected.
QByteArray LoginAccepted()
{
    return Msg(1).u8(1).str("Welcome").u32(0x0100007F).str("hash");
}

// Only visible boxes are counted, so a box that has been closed drops out of the count at once.
QList<QMessageBox*> Boxes(const QString& name)
{
    QList<QMessageBox*> boxes;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->objectName() == name && box->isVisible())
            boxes << box;
    return boxes;
}

// Closes every visible top-level QDialog, including message boxes, since QMessageBox is a QDialog.
void CloseBoxes()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(w); dialog && dialog->isVisible())
            dialog->close();
}

// Finds a dialog that an action opened and the test has no pointer to. Returns the first visible
// top-level widget of type T, or null.
template <class T>
T* OpenDialog()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<T*>(w); dialog && dialog->isVisible())
            return dialog;
    return nullptr;
}
}  // namespace

// One window against a scripted server on 127.0.0.1 (the schema is process-wide).
class TestWindowActions : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void firstRunDialogAsksForAName();
    void upnpBoxStartsDiscovery();
    void optionsWriteTheirSettings_data();
    void optionsWriteTheirSettings();
    void timestampsAndQueueLimit();
    void obfuscatedPortLabelFollowsSetting();
    void sharedFolderAccessText();
    void permissionsShowChosenGroups();
    void unshareRemovesFolder();
    void rescanReport();
    void indexingProgressInStatusBar();
    void repeatedFailureShowsOneBox();
    void connectAndListRooms();
    void roomOrderAndRoles();
    void sortByUsers();
    void doubleClickEntersRoom();
    void setUserPassWhileConnected();
    void declineSecondOwnershipQuestion();
    void giveUpOwnership();
    void createRoomDialogEnters();
    void keyboardReachesTabsAndActions();
    void portDialog_data();
    void portDialog();
    void colorsApplyAndReset();
    void dataMenuInspectsTheGraph();

private:
    void Answer(QList<bool> answers);
    QTreeWidget* RoomTree() const { return m_window->RoomList()->Tree(); }
    QStringList RoomColumn(int column) const;
    void FocusRoom(const QString& room);

    // Directories passed to StartFreshWindow. The shared folders that tests create go under
    // m_home.
    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
    MainWindow* m_window = nullptr;
    // Created by connectAndListRooms. Every later test that uses it depends on that test having
    // run first.
    std::unique_ptr<ScriptedServer> m_server;
    // The page FocusRoom added last. It is deleted when FocusRoom runs again.
    QWidget* m_roomPage = nullptr;
};

void TestWindowActions::initTestCase()
{
    m_window = StartFreshWindow(m_home, m_runtime);
    QVERIFY(m_window);
    // The window has to be exposed before the focus and keyboard checks can work.
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
}

void TestWindowActions::cleanupTestCase()
{
    delete m_window;
}

void TestWindowActions::cleanup()
{
    // Clears the scripted answerer so that a test without one gets the normal message boxes.
    MessageBoxes::SetTestAnswerer({});
    CloseBoxes();
}

void TestWindowActions::Answer(QList<bool> answers)
{
    // The answers are copied into a queue the lambda shares, so they outlive this call. Each
    // question takes the next answer, and once the queue is empty every question gets false.
    auto queue = std::make_shared<QList<bool>>(answers);
    MessageBoxes::SetTestAnswerer(
        [queue](const QString&, const QString&) { return queue->isEmpty() ? false : queue->takeFirst(); });
}

// Runs first: the data file was missing, so no user name is set.
void TestWindowActions::firstRunDialogAsksForAName()
{
    // The window opened this dialog by itself at start, because no user name was stored.
    auto* dialog = OpenDialog<ChangeUsernamePasswordDialog>();
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Set Username/Password"));
    // The dialog has the keyboard, not the main window it blocks.
    QTRY_COMPARE(QApplication::activeWindow(), dialog);
    QVERIFY(!gp_server->IsConnected());
    // An empty name is refused with a message; the dialog stays.
    dialog->UsernameEdit()->clear();
    QTest::keyClick(dialog->UsernameEdit(), Qt::Key_Return);
    QVERIFY(dialog->isVisible());
    QVERIFY(dialog->findChild<QLabel*>(QStringLiteral("errorLabel"))->isVisible());
    QVERIFY(GetSetting("username").isEmpty());
    // Closing it without a name means no connection.
    dialog->reject();
    QVERIFY(GetSetting("username").isEmpty());
    QVERIFY(!gp_server->IsConnected());
    // After the rejection the connect button is still enabled.
    QCOMPARE(m_window->findChild<QPushButton*>(QStringLiteral("connectButton"))->isEnabled(), true);
    // A name is stored trimmed, with its password.
    ChangeUsernamePasswordDialog again(false, m_window);
    QTest::keyClicks(again.UsernameEdit(), QStringLiteral("  alice "));
    again.PasswordEdit()->setText(QStringLiteral("secret"));
    // The password field hides what is typed.
    QCOMPARE(again.PasswordEdit()->echoMode(), QLineEdit::Password);
    again.accept();
    QCOMPARE(GetSetting("username"), QStringLiteral("alice"));
    QCOMPARE(GetSetting("password"), QStringLiteral("secret"));
}

// Adds up how often the text occurs across every log pane of the diagnostics form, so a test can
// compare the count before and after an action.
int LogCount(QWidget* window, const QString& text)
{
    int count = 0;
    for (LogPane* pane : window->findChild<DiagnosticsForm*>()->findChildren<LogPane*>())
        count += pane->Lines()->Text().count(text);
    return count;
}

// Runs while no session connects, so only the box starts a discovery.
void TestWindowActions::upnpBoxStartsDiscovery()
{
    QCheckBox* box = m_window->LoginOptions()->UpnpBox();
    FocusWidget(box);
    // Switches the box off first, so the next Space is always an off-to-on change, whatever was
    // stored before.
    if (box->isChecked())
        QTest::keyClick(box, Qt::Key_Space);
    QCOMPARE(GetSetting("use_upnp"), QStringLiteral("no"));
    const int before = LogCount(m_window, QStringLiteral("Initializing UPnP"));
    QTest::keyClick(box, Qt::Key_Space);
    QCOMPARE(GetSetting("use_upnp"), QStringLiteral("yes"));
    // A discovery reports its lines once it is over, router or none.
    QTRY_VERIFY_WITH_TIMEOUT(LogCount(m_window, QStringLiteral("Initializing UPnP")) > before, 60000);
}

void TestWindowActions::optionsWriteTheirSettings_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("setting");
    QTest::newRow("use UPnP") << "upnpBox"
                              << "use_upnp";
    QTest::newRow("accept list uploads") << "acceptUserListBox"
                                         << "accept_userlist_uploads";
    QTest::newRow("empty share warning") << "checkEmptySharesBox"
                                         << "check_for_empty_shares";
    QTest::newRow("tray") << "minimizeToTrayBox"
                          << "minimize_to_tray";
    QTest::newRow("expand shares") << "expandNewSharesBox"
                                   << "expand_new_shares";
    QTest::newRow("log rooms") << "logRoomChatBox"
                               << "log_room_chat";
    QTest::newRow("log private") << "logPrivateChatBox"
                                 << "log_private_chat";
}

void TestWindowActions::optionsWriteTheirSettings()
{
    QFETCH(QString, box);
    QFETCH(QString, setting);
    auto* check = m_window->findChild<QCheckBox*>(box);
    QVERIFY(check);
    // Converted to Latin-1 because the setting getters take a const char*.
    const QByteArray name = setting.toLatin1();
    // The box shows the stored value.
    QCOMPARE(check->isChecked(), GetSettingBool(name.constData()));
    FocusWidget(check);
    // Toggled twice to check both directions and to leave the stored value as it was.
    QTest::keyClick(check, Qt::Key_Space);
    QCOMPARE(GetSetting(name.constData()), check->isChecked() ? QStringLiteral("yes") : QStringLiteral("no"));
    QTest::keyClick(check, Qt::Key_Space);
    QCOMPARE(GetSetting(name.constData()), check->isChecked() ? QStringLiteral("yes") : QStringLiteral("no"));
}

void TestWindowActions::timestampsAndQueueLimit()
{
    QComboBox* combo = m_window->GeneralOptions()->TimestampCombo();
    // The combo starts on the "activity_based" entry.
    QCOMPARE(combo->currentData().toString(), QStringLiteral("activity_based"));
    FocusWidget(combo);
    // Home selects the first entry and Down the one after it. The setting follows each change with
    // no further confirmation.
    QTest::keyClick(combo, Qt::Key_Home);
    QCOMPARE(GetSetting("chat_timestamps"), QStringLiteral("no_timestamps"));
    QTest::keyClick(combo, Qt::Key_Down);
    QCOMPARE(GetSetting("chat_timestamps"), QStringLiteral("per_message_long"));

    auto* spin = m_window->findChild<QSpinBox*>(QStringLiteral("maxQueuedSpin"));
    QCOMPARE(spin->value(), int(GetSettingInt("max_queued_uploads_per_user")));
    // setValue writes the setting at once.
    spin->setValue(37);
    QCOMPARE(GetSetting("max_queued_uploads_per_user"), QStringLiteral("37"));

    auto* message = m_window->findChild<QPlainTextEdit*>(QStringLiteral("emptyShareMessage"));
    // The text is stored only when the save button is clicked, not while it is edited.
    message->setPlainText(QStringLiteral("Please share something."));
    QTest::mouseClick(m_window->findChild<QPushButton*>(QStringLiteral("saveEmptyMessageButton")), Qt::LeftButton);
    QCOMPARE(GetSetting("empty_share_message"), QStringLiteral("Please share something."));
}

void TestWindowActions::obfuscatedPortLabelFollowsSetting()
{
    QLabel* label = m_window->LoginOptions()->ObfuscatedPortLabel();
    // Writing the setting alone rewrites the label's text.
    SetSetting("obfuscated_listening_port", Value("4567"));
    QCOMPARE(label->text(),
             QStringLiteral("Obfuscated port is 4567, if you're manually forwarding your ports be sure to open it as "
                            "well."));
}

void TestWindowActions::sharedFolderAccessText()
{
    const QString path = m_home.filePath(QStringLiteral("music"));
    QDir().mkpath(path);
    // A null ItemPtr makes the dialog add a new folder. Passing a folder opens it for editing, as
    // permissionsShowChosenGroups shows.
    AddSharedFolderDialog add(ItemPtr(), m_window);
    add.PathEdit()->setText(path);
    // Narrowed to the user list.
    add.EveryoneBox()->click();
    QVERIFY(!add.EveryoneBox()->isChecked());
    QVERIFY(add.UserListBox()->isChecked());
    add.accept();
    // HasItem only looks the folder up and returns null if the dialog did not add it.
    ItemPtr folder = d.GetType("shared_folder")->HasItem(Value(path));
    QVERIFY(!folder.IsNull());
    QTreeWidgetItem* row = m_window->SharingOptions()->RowOf(folder);
    QVERIFY(row);
    // Column 1 holds the access text of the folder row.
    QCOMPARE(row->text(1), QStringLiteral("User List"));
    // Connecting the shared_public flag outside the dialog changes the row's text at once.
    folder += d.GetType("shared_public")->GetGlobalNullItem();
    QCOMPARE(row->text(1), QStringLiteral("Everyone"));
}

void TestWindowActions::permissionsShowChosenGroups()
{
    // GetItem creates the three groups that the dialog's list should offer.
    for (const char* group : {"band", "family", "friends"})
        d.GetType("user_list_group")->GetItem(Value(group));
    const QString path = m_home.filePath(QStringLiteral("photos"));
    QDir().mkpath(path);
    AddSharedFolderDialog add(ItemPtr(), m_window);
    add.PathEdit()->setText(path);
    add.EveryoneBox()->setChecked(false);
    add.UserListBox()->setChecked(false);
    QListWidget* groups = add.GroupList();
    // Three entries means only these groups exist. The comments on the next two lines give their
    // order.
    QCOMPARE(groups->count(), 3);
    groups->item(0)->setCheckState(Qt::Checked);  // band
    groups->item(2)->setCheckState(Qt::Checked);  // friends
    add.accept();
    ItemPtr folder = d.GetType("shared_folder")->HasItem(Value(path));
    // The access text joins the chosen group names with ", ".
    QCOMPARE(m_window->SharingOptions()->RowOf(folder)->text(1), QStringLiteral("band, friends"));
    // With both boxes cleared, neither flag is connected.
    QVERIFY(!folder.IsConnected("shared_public"));
    QVERIFY(!folder.IsConnected("shared_userlist"));

    // Opening the dialog on an existing folder gives another title, and the boxes show the
    // folder's current connections.
    AddSharedFolderDialog edit(folder, m_window);
    QCOMPARE(edit.windowTitle(), QStringLiteral("Set Folder Permissions"));
    QVERIFY(!edit.EveryoneBox()->isChecked());
    QVERIFY(!edit.UserListBox()->isChecked());
    QStringList checked;
    for (int i = 0; i < edit.GroupList()->count(); ++i)
        if (edit.GroupList()->item(i)->checkState() == Qt::Checked)
            checked << edit.GroupList()->item(i)->text();
    QCOMPARE(checked, (QStringList{"band", "friends"}));
    // Everyone: the other choices are disabled and the list box is checked.
    edit.EveryoneBox()->setChecked(true);
    QVERIFY(edit.UserListBox()->isChecked());
    QVERIFY(!edit.GroupList()->isEnabled());
    edit.accept();
    QVERIFY(folder.IsConnected("shared_public"));
}

void TestWindowActions::unshareRemovesFolder()
{
    const QString path = m_home.filePath(QStringLiteral("old"));
    QDir().mkpath(path);
    AddSharedFolderDialog add(ItemPtr(), m_window);
    add.PathEdit()->setText(path);
    add.accept();
    ItemPtr folder = d.GetType("shared_folder")->HasItem(Value(path));
    QTreeWidget* list = m_window->SharingOptions()->FolderList();
    QTreeWidgetItem* row = m_window->SharingOptions()->RowOf(folder);
    list->clearSelection();
    row->setSelected(true);
    // Calls the handler directly with the list and action id. The folder is removed later, so the
    // next check polls.
    m_window->OnToolBarActionTriggered(list, QStringLiteral("unshare_folder"));
    QTRY_VERIFY(d.GetType("shared_folder")->HasItem(Value(path)).IsNull());
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        QVERIFY(list->topLevelItem(i)->text(0) != path);
}

void WriteFile(const QString& path)
{
    // Creates or truncates the file and writes one byte.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x");
}

void TestWindowActions::rescanReport()
{
    const QDir folder(m_home.filePath(QStringLiteral("rescanned")));
    QVERIFY(folder.mkpath(QStringLiteral(".")));
    WriteFile(folder.filePath(QStringLiteral("a.txt")));
    WriteFile(folder.filePath(QStringLiteral("b.txt")));
    AddSharedFolderDialog add(ItemPtr(), m_window);
    add.PathEdit()->setText(folder.path());
    add.accept();
    // Waits for the first walk, so a.txt and b.txt are indexed before the folder changes. Then
    // c.txt is added and a.txt removed, which gives 1 added and 1 removed.
    QTRY_VERIFY(!sharedFoldersManager->IsWalking());
    WriteFile(folder.filePath(QStringLiteral("c.txt")));
    QVERIFY(QFile::remove(folder.filePath(QStringLiteral("a.txt"))));

    // A rescan the person asks for reports in a box.
    auto* rescan = m_window->findChild<QPushButton*>(QStringLiteral("rescan_sharesButton"));
    FocusWidget(rescan);
    QTest::mouseClick(rescan, Qt::LeftButton);
    QTRY_COMPARE(Boxes(QStringLiteral("rescanReportBox")).size(), 1);
    QMessageBox* box = Boxes(QStringLiteral("rescanReportBox")).first();
    QCOMPARE(box->windowTitle(), QStringLiteral("Shared Files Rescanned"));
    QCOMPARE(box->text(), QStringLiteral("1 files added.\n1 files removed."));
    box->close();

    // One the program makes (start-up's) only tells the status bar.
    WriteFile(folder.filePath(QStringLiteral("d.txt")));
    // Only d.txt is new since the last scan, so the label reads 1 added and 0 removed, and no box
    // appears.
    sharedFoldersManager->RescanShares();
    auto* status = m_window->findChild<QLabel*>(QStringLiteral("indexingStatus"));
    QTRY_COMPARE(status->text(), QStringLiteral("Shares rescanned: 1 files added, 0 files removed."));
    QVERIFY(Boxes(QStringLiteral("rescanReportBox")).isEmpty());

    // Removes the folder item, purges items left disconnected and refreshes the sharing page, so
    // the folder is gone for later tests.
    d.GetType("shared_folder")->HasItem(Value(folder.path())).Remove();
    d.RemoveDisconnectedItems();
    m_window->SharingOptions()->ShowSettings();
}

void TestWindowActions::indexingProgressInStatusBar()
{
    auto* status = m_window->findChild<QLabel*>(QStringLiteral("indexingStatus"));
    QVERIFY(status);
    // The signal is emitted by hand, and the label shows the folder count and the file count.
    emit sharedFoldersManager->IndexingProgress(3, 120);
    QCOMPARE(status->text(), QStringLiteral("Indexing shared folders: 3 folders, 120 files..."));
    // A finished walk clears the label.
    emit sharedFoldersManager->SharedFolderWalked(QStringLiteral("/shared"));
    QVERIFY(status->text().isEmpty());
}

void TestWindowActions::repeatedFailureShowsOneBox()
{
    m_window->OnConnectionFailed(QStringLiteral("socket error"));
    // The same reason twice still gives only one box.
    m_window->OnConnectionFailed(QStringLiteral("socket error"));
    QCOMPARE(Boxes(QStringLiteral("loginFailureBox")).size(), 1);
    CloseBoxes();
    // Still the same failure: no new box, the status bar says it.
    m_window->OnConnectionFailed(QStringLiteral("socket error"));
    QCOMPARE(Boxes(QStringLiteral("loginFailureBox")).size(), 0);
    auto* status = m_window->findChild<QLabel*>(QStringLiteral("connectionStatus"));
    QVERIFY(status->text().contains(QStringLiteral("socket error")));
    // Another reason is news.
    m_window->OnConnectionFailed(QStringLiteral("INVALIDPASS"));
    QCOMPARE(Boxes(QStringLiteral("loginFailureBox")).size(), 1);
    QCOMPARE(Boxes(QStringLiteral("loginFailureBox")).first()->windowTitle(),
             QStringLiteral("Login Failure: Wrong Password"));
}

void TestWindowActions::connectAndListRooms()
{
    // The server created here stays up for the rest of the run.
    m_server = std::make_unique<ScriptedServer>();
    QVERIFY(m_server->IsListening());
    // Points the client at the scripted server with a fixed user name.
    SetSetting("server_host", Value("127.0.0.1"));
    SetSetting("server_port", Value(int(m_server->Port())));
    SetSetting("username", Value("alice"));
    auto* connectButton = m_window->findChild<QPushButton*>(QStringLiteral("connectButton"));
    QTest::mouseClick(connectButton, Qt::LeftButton);
    // The login request has code 1. The reply is sent only after the server has seen it.
    QTRY_VERIFY_WITH_TIMEOUT(m_server->CountCode(1) == 1, 30000);
    m_server->Send(LoginAccepted());
    QTRY_VERIFY_WITH_TIMEOUT(gp_server->IsConnected(), 30000);
    // The connect button becomes a disconnect button, with a mnemonic.
    QTRY_COMPARE(connectButton->text(), QStringLiteral("&Disconnect"));
    const QString status = m_window->findChild<QLabel*>(QStringLiteral("connectionStatus"))->text();
    QVERIFY2(status.contains(QStringLiteral("alice")), qPrintable(status));

    FocusWidget(RoomTree());
    // Focusing the room tree switches the toolbar to the room_list action set.
    QTRY_COMPARE(actionBar->CurrentSet(), QStringLiteral("room_list"));
    // Cleared so that only the refresh request is counted.
    m_server->ClearFrames();
    actionBar->ButtonForId(QStringLiteral("refresh_room_list"))->trigger();
    QTRY_COMPARE(m_server->CountCode(kRoomList), 1);
    // Public rooms, owned, member (with counts), operated.
    m_server->Send(Msg(kRoomList)
                       .strs({"zeta", "Alpha", "beta"})
                       .i32s({5, 100, 9})
                       .strs({"mine"})
                       .i32s({3})
                       .strs({"club", "oprooms"})
                       .i32s({20, 4})
                       .strs({"oprooms"}));
    // Three public rooms, one owned and two as a member make six rows. "oprooms" also appears in
    // the operated list but adds no row.
    QTRY_COMPARE(RoomTree()->topLevelItemCount(), 6);
}

void TestWindowActions::roomOrderAndRoles()
{
    RoomTree()->sortByColumn(0, Qt::AscendingOrder);
    // Owned, operated, member, then the rest, each by name ignoring case.
    QTRY_COMPARE(RoomColumn(0), (QStringList{"mine", "oprooms", "club", "Alpha", "beta", "zeta"}));
    QTreeWidgetItem* mine = m_window->RoomList()->RowOf(QStringLiteral("mine"));
    // An owned room is underlined and italic, an operated room is bold without underline, and
    // other rooms use a plain normal font.
    QVERIFY(mine->font(0).underline());
    QVERIFY(mine->font(0).italic());
    QTreeWidgetItem* ops = m_window->RoomList()->RowOf(QStringLiteral("oprooms"));
    QCOMPARE(ops->font(0).weight(), QFont::Bold);
    QVERIFY(!ops->font(0).underline());
    QTreeWidgetItem* plain = m_window->RoomList()->RowOf(QStringLiteral("zeta"));
    QVERIFY(!plain->font(0).italic() && !plain->font(0).underline());
    QCOMPARE(plain->font(0).weight(), QFont::Normal);
    // Losing a role clears its style at once.
    d.GetType("room")->HasItem(Value("club")).Disconnect("is_member");
    QVERIFY(!m_window->RoomList()->RowOf(QStringLiteral("club"))->font(0).italic());
    // Column 1 holds the user count.
    QCOMPARE(m_window->RoomList()->RowOf(QStringLiteral("Alpha"))->text(1), QStringLiteral("100"));
}

void TestWindowActions::sortByUsers()
{
    QTreeWidget* tree = RoomTree();
    FocusWidget(tree);
    QTRY_VERIFY(tree->isVisible());
    tree->sortByColumn(1, Qt::AscendingOrder);
    // As numbers: 9 before 20 before 100.
    QTRY_COMPARE(RoomColumn(1), (QStringList{"3", "4", "5", "9", "20", "100"}));
    // Restores name order for the tests that follow.
    tree->sortByColumn(0, Qt::AscendingOrder);
}

void TestWindowActions::doubleClickEntersRoom()
{
    m_server->ClearFrames();
    QTreeWidgetItem* row = m_window->RoomList()->RowOf(QStringLiteral("beta"));
    QTreeWidget* tree = RoomTree();
    FocusWidget(tree);
    QTRY_VERIFY(tree->isVisible());
    tree->scrollToItem(row);
    // Enter on a row does what a double-click does.
    tree->setCurrentItem(row);
    QTest::keyClick(tree, Qt::Key_Return);
    QTRY_COMPARE(m_server->CountCode(kEnterRoom), 1);
    // Finds the first frame with the enter code through its index in Codes().
    const ScriptedServer::Frame frame = m_server->Frames().at(m_server->Codes().indexOf(kEnterRoom));
    // The expected body is built with Msg under code 0, with its first four bytes dropped. The
    // trailing u32 is 0 here, and 1 when createRoomDialogEnters checks the private box.
    QCOMPARE(frame.body, Msg(0).str("beta").u32(0).bytes().mid(4));
}

QStringList TestWindowActions::RoomColumn(int column) const
{
    QStringList texts;
    for (int i = 0; i < RoomTree()->topLevelItemCount(); ++i)
        texts << RoomTree()->topLevelItem(i)->text(column);
    return texts;
}

void TestWindowActions::FocusRoom(const QString& room)
{
    // A room page as the chat forms register it: set "room", key "room".
    delete m_roomPage;
    m_roomPage = new QLineEdit;
    m_window->ChatTabs()->addTab(m_roomPage, room);
    actionBar->RegisterWidget(m_roomPage, QStringLiteral("room"));
    actionBar->AddWidgetKey(m_roomPage, QStringLiteral("room"), room);
    FocusWidget(m_roomPage);
    // The toolbar follows focus to the page, and the "room" key reads back the room name that room
    // actions use.
    QTRY_COMPARE(actionBar->CurrentWidget(), m_roomPage);
    QCOMPARE(actionBar->GetKey(QStringLiteral("room")), room);
}

void TestWindowActions::setUserPassWhileConnected()
{
    QVERIFY(gp_server->IsConnected());
    FocusWidget(m_window->LoginOptions());
    QTRY_COMPARE(actionBar->CurrentSet(), QStringLiteral("login_options"));
    actionBar->ButtonForId(QStringLiteral("set_user_pass"))->trigger();
    // While connected, the action shows this box and does not open the user name dialog.
    QCOMPARE(Boxes(QStringLiteral("cannotChangeUsernameBox")).size(), 1);
    QCOMPARE(Boxes(QStringLiteral("cannotChangeUsernameBox")).first()->windowTitle(),
             QStringLiteral("Cannot change username while online"));
    QVERIFY(!OpenDialog<ChangeUsernamePasswordDialog>());
}

void TestWindowActions::declineSecondOwnershipQuestion()
{
    FocusRoom(QStringLiteral("mine"));
    QStringList asked;
    // Yes to the first question and no to the second.
    auto queue = std::make_shared<QList<bool>>(QList<bool>{true, false});
    MessageBoxes::SetTestAnswerer([queue, &asked](const QString& title, const QString&) {
        asked << title;
        return queue->takeFirst();
    });
    m_server->ClearFrames();
    actionBar->ButtonForId(QStringLiteral("give_up_ownership"))->trigger();
    // Both questions are asked, in this order, before anything would be sent.
    QCOMPARE(asked, (QStringList{"Give up membership?", "REALLY?"}));
    // Something sent after would show up behind this request.
    gp_server->GetRoomList();
    QTRY_COMPARE(m_server->CountCode(kRoomList), 1);
    // Declining the second question sends neither the ownership drop nor the leave request.
    QCOMPARE(m_server->CountCode(kDropOwnership), 0);
    QCOMPARE(m_server->CountCode(kLeaveRoom), 0);
}

void TestWindowActions::giveUpOwnership()
{
    FocusRoom(QStringLiteral("mine"));
    ItemPtr mine = d.GetType("room")->HasItem(Value("mine"));
    QVERIFY(mine.IsConnected("is_owner"));
    // Leaving is sent for a room the user is in.
    mine += d.GetType("in_room")->GetGlobalNullItem();
    QVERIFY(gp_server->IsConnected());
    // Answers yes to both questions of the ownership action.
    Answer({true, true});
    m_server->ClearFrames();
    actionBar->ButtonForId(QStringLiteral("give_up_ownership"))->trigger();
    QTRY_COMPARE(m_server->CountCode(kLeaveRoom), 1);
    // The ownership drop is sent before the leave request, and nothing else is sent.
    QCOMPARE(m_server->Codes(), (QList<quint32>{kDropOwnership, kLeaveRoom}));
    // Membership is for members who do not own the room.
    Answer({true});
    m_server->ClearFrames();
    actionBar->ButtonForId(QStringLiteral("give_up_membership"))->trigger();
    gp_server->GetRoomList();
    QTRY_COMPARE(m_server->CountCode(kRoomList), 1);
    // After one yes, the membership action sends nothing for this room: the room list request is
    // the only frame.
    QCOMPARE(m_server->Codes(), (QList<quint32>{kRoomList}));
}

void TestWindowActions::createRoomDialogEnters()
{
    FocusWidget(RoomTree());
    QTRY_COMPARE(actionBar->CurrentSet(), QStringLiteral("room_list"));
    actionBar->ButtonForId(QStringLiteral("create_room"))->trigger();
    auto* dialog = OpenDialog<CreateRoomDialog>();
    QVERIFY(dialog);
    // The padded name is sent trimmed, as "new room".
    QTest::keyClicks(dialog->NameEdit(), QStringLiteral("  new room  "));
    dialog->PrivateBox()->setChecked(true);
    m_server->ClearFrames();
    QTest::keyClick(dialog->NameEdit(), Qt::Key_Return);
    QTRY_COMPARE(m_server->CountCode(kEnterRoom), 1);
    // Frames were cleared just before, so the first frame is the enter request, ending in u32 1
    // for a private room.
    QCOMPARE(m_server->Frames().first().body, Msg(0).str("new room").u32(1).bytes().mid(4));
}

void TestWindowActions::keyboardReachesTabsAndActions()
{
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window));
    // Alt+2 selects tab index 1 and Alt+7 selects the Options tab.
    QTest::keyClick(m_window, Qt::Key_2, Qt::AltModifier);
    QCOMPARE(m_window->MainTabs()->currentIndex(), 1);
    QTest::keyClick(m_window, Qt::Key_7, Qt::AltModifier);
    QCOMPARE(m_window->MainTabs()->tabText(m_window->MainTabs()->currentIndex()), QStringLiteral("Options"));
    // From the room list, Tab goes on to its actions.
    QTest::keyClick(m_window, Qt::Key_2, Qt::AltModifier);
    RoomTree()->setFocus();
    QTRY_COMPARE(actionBar->CurrentSet(), QStringLiteral("room_list"));
    QTRY_COMPARE(QApplication::focusWidget(), RoomTree());
    QTRY_VERIFY(actionBar->widgetForAction(actionBar->ButtonForId(QStringLiteral("create_room")))->isVisible());
    // Tab from the room tree moves focus to the toolbar button of the create_room action.
    QTest::keyClick(RoomTree(), Qt::Key_Tab);
    auto* button = qobject_cast<QToolButton*>(QApplication::focusWidget());
    QVERIFY2(button, QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none");
    QCOMPARE(button->defaultAction(), actionBar->ButtonForId(QStringLiteral("create_room")));
    // Space on the button triggers the action. The dialog it opens is then closed and the window
    // is made active again.
    QTest::keyClick(button, Qt::Key_Space);
    QTRY_VERIFY(OpenDialog<CreateRoomDialog>());
    CloseBoxes();
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window));

    // A click on a tab puts the keyboard into its page, and the page's actions show.
    QTabBar* bar = m_window->MainTabs()->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(int(MainWindow::Tab::Options)).center());
    QTRY_VERIFY(m_window->MainTabs()->widget(int(MainWindow::Tab::Options))->isAncestorOf(QApplication::focusWidget()));
    QTabBar* optionsBar = m_window->findChild<QTabWidget*>(QStringLiteral("optionsTabs"))->tabBar();
    // The first options tab is the login options page, whose action set then shows.
    QTest::mouseClick(optionsBar, Qt::LeftButton, {}, optionsBar->tabRect(0).center());
    QTRY_VERIFY(m_window->LoginOptions()->isAncestorOf(QApplication::focusWidget()));
    QTRY_COMPARE(actionBar->CurrentSet(), QStringLiteral("login_options"));
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(int(MainWindow::Tab::Rooms)).center());
    QTRY_COMPARE(QApplication::focusWidget(), RoomTree());
    QTRY_COMPARE(actionBar->CurrentSet(), QStringLiteral("room_list"));
}

void TestWindowActions::portDialog_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("box");
    QTest::addColumn<bool>("stillOpen");
    QTest::addColumn<QString>("pending");
    // The mask takes no leading 0: "0" leaves the field empty.
    QTest::newRow("port 0") << "0"
                            << "invalidPortBox" << true << "";
    QTest::newRow("above the range") << "70000"
                                     << "invalidPortBox" << true << "";
    // Typing the current port reports it unchanged, closes the dialog and stores nothing pending.
    QTest::newRow("current port") << "2234"
                                  << "portNotChangedBox" << false << "";
    // A new port is stored only as pending. The listening port itself stays 2234.
    QTest::newRow("new port") << "5000"
                              << "portPendingBox" << false << "5000";
}

void TestWindowActions::portDialog()
{
    QFETCH(QString, typed);
    QFETCH(QString, box);
    QFETCH(bool, stillOpen);
    QFETCH(QString, pending);
    // Each row starts from the same stored port and with no pending value.
    SetSetting("listening_port", Value("2234"));
    SetSetting("new_listening_port", Value(""));
    FocusWidget(m_window->LoginOptions());
    QTRY_COMPARE(actionBar->CurrentSet(), QStringLiteral("login_options"));
    actionBar->ButtonForId(QStringLiteral("set_listening_port"))->trigger();
    auto* dialog = OpenDialog<ChangeListeningPortDialog>();
    QVERIFY(dialog);
    QCOMPARE(dialog->PortEdit()->text(), QStringLiteral("2234"));
    // Selecting all and pressing Backspace empties the field before typing.
    dialog->PortEdit()->selectAll();
    QTest::keyClick(dialog->PortEdit(), Qt::Key_Backspace);
    QTest::keyClicks(dialog->PortEdit(), typed);
    QTest::keyClick(dialog->PortEdit(), Qt::Key_Return);
    QCOMPARE(Boxes(box).size(), 1);
    QCOMPARE(dialog->isVisible(), stillOpen);
    QCOMPARE(GetSetting("new_listening_port"), pending);
    QCOMPARE(GetSetting("listening_port"), QStringLiteral("2234"));
}

void TestWindowActions::colorsApplyAndReset()
{
    const QString before = GetSetting("color_window_background");
    ColorSelectionDialog dialog(QApplication::palette(), m_window);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Select Application Colors"));
    QVERIFY(dialog.ButtonFor(QStringLiteral("color_chat_status")));
    dialog.SetColor(QStringLiteral("color_window_background"), QColor(10, 20, 30));
    // 10, 20 and 30 in hex are 0a, 14 and 1e, so the setting holds "#0a141e".
    QCOMPARE(GetSetting("color_window_background"), QStringLiteral("#0a141e"));
    // The new color goes into the application palette at once.
    QCOMPARE(QApplication::palette().color(QPalette::Window), QColor(10, 20, 30));
    dialog.SetColor(QStringLiteral("color_transfer_failed"), QColor(1, 2, 3));
    // Reset puts every color back to its default: the window background to its earlier value and
    // the transfer-failed color to its stored default.
    QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("resetButton")), Qt::LeftButton);
    QCOMPARE(GetSetting("color_window_background"), before);
    QCOMPARE(GetSetting("color_transfer_failed"), QStringLiteral("#ff0a47"));
    QCOMPARE(QApplication::palette().color(QPalette::Window).name(), before);
}

void TestWindowActions::dataMenuInspectsTheGraph()
{
    auto* action = m_window->findChild<QAction*>(QStringLiteral("dataDialogAction"));
    QVERIFY(action);
    action->trigger();
    auto* dialog = OpenDialog<DataDialog>();
    QVERIFY(dialog);
    int row = -1;
    // Looks for the row whose type name is "room". The last match wins, and -1 means not found.
    for (int i = 0; i < dialog->TypeView()->model()->rowCount(); ++i)
        if (dialog->TypeView()->model()->index(i, 0).data().toString() == QLatin1String("room"))
            row = i;
    QVERIFY(row >= 0);
    // Column 1 shows how many items the type has, compared with g("room").size().
    QCOMPARE(dialog->TypeView()->model()->index(row, 1).data().toULongLong(), qulonglong(g("room").size()));
    // Selecting a type fills the item view with that type's items.
    dialog->TypeView()->setCurrentIndex(dialog->TypeView()->model()->index(row, 0));
    QVERIFY(dialog->ItemView()->model());
    QCOMPARE(dialog->ItemView()->model()->rowCount(), int(g("room").size()));
    // Enter on an item opens its connections.
    dialog->ItemView()->setFocus();
    dialog->ItemView()->setCurrentIndex(dialog->ItemView()->model()->index(0, 0));
    // Return on an item opens a navigator positioned on that item.
    QTest::keyClick(dialog->ItemView(), Qt::Key_Return);
    auto* navigator = OpenDialog<TypeNavigatorDialog>();
    QVERIFY(navigator);
    ItemPtr first = navigator->Current();
    QCOMPARE(first.GetType()->GetName(), std::string("room"));
    navigator->LinkView()->setFocus();
    navigator->LinkView()->setCurrentIndex(navigator->LinkView()->model()->index(0, 0));
    // Return on the first link moves the navigator to another item, and Back returns to the first
    // one.
    QTest::keyClick(navigator->LinkView(), Qt::Key_Return);
    QVERIFY(navigator->Current() != first);
    navigator->Back();
    QCOMPARE(navigator->Current(), first);
}

QTEST_MAIN(TestWindowActions)
#include "test_window_actions.moc"
