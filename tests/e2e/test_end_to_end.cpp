// Two people on one network, told as one story through the real program: the
// main window lives in this process with its real managers and its own data
// file, driven with keys and clicks; a real fernwave-server and a second real
// fernwave ("bob", driven through its test driver) run beside it on
// 127.0.0.1. The window is then restarted on the same data file (in a child
// process, since the graph's schema is built once per process) and finds
// what it had.

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScreen>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>
#include <QtTest>

#include <csignal>
#include <cstring>
#include <memory>

#include "core/Data.h"
#include "core/ItemSet.h"
#include "core/Settings.h"
#include "net/Server.h"
#include "presentation/SearchResultsModel.h"
#include "presentation/ShareFileModel.h"
#include "presentation/ShareFolderModel.h"
#include "shares/SharedFoldersManager.h"
#include "tests/integration/ClientData.h"
#include "tests/integration/DrivenClient.h"
#include "tests/integration/ServerProcess.h"
#include "ui/ActionSetToolBar.h"
#include "ui/ChangeUsernamePasswordDialog.h"
#include "ui/ChatForm.h"
#include "ui/ChatPane.h"
#include "ui/CreateRoomDialog.h"
#include "ui/FocusWidget.h"
#include "ui/MainWindow.h"
#include "ui/RoomForm.h"
#include "ui/RoomListPage.h"
#include "ui/SearchForm.h"
#include "ui/SearchResultsForm.h"
#include "ui/ShareForm.h"
#include "ui/SharesForm.h"
#include "ui/TransfersForm.h"
#include "ui/UploadForm.h"
#include "ui/UserGroupsDialog.h"
#include "ui/UserListForm.h"

namespace {
// Big enough to be cut in the middle at bob's upload limit.
constexpr qint64 kBigSize = 12 * 1000 * 1000;
constexpr int kSlowKiB = 300;
// Alice's pushes under the limit set in her Transfers tab.
constexpr qint64 kPushSize = 1000 * 1000;
constexpr int kTabLimitKiB = 64;
constexpr int kWaitMs = 120000;
const char* const kWriteDataFile = "--write-data-file";
const QString kRoom = QStringLiteral("garden");
// The size the window is left at, found again after the restart.
const QSize kLeftAt(1040, 700);

bool WriteFile(const QString& path, const QByteArray& content)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Child mode: writes the data file of a client.
// --write-data-file PATH USER|"" SERVER_PORT [SHARE_FOLDER [UPLOAD_LIMIT_KIB [ROOM]]]
int WriteDataFile(int argc, char** argv)
{
    if (argc < 5)
        return 2;
    QCoreApplication app(argc, argv);
    const std::string user = argv[3];
    return SaveClientData(QString::fromLocal8Bit(argv[2]), [&] {
        // Without a user name the program starts with its first-run dialog.
        if (!user.empty()) {
            SetSetting("username", Value(user));
            SetSetting("password", Value("pw-" + user));
        }
        SetClientNetwork(std::atoi(argv[4]));
        if (argc > 5)
            SharePublicly(QString::fromLocal8Bit(argv[5]));
        const int limit = argc > 6 ? std::atoi(argv[6]) : 0;
        if (limit > 0)
            SetSetting("upload_speed_limit", Value(limit));
        SetSetting("upload_speed_limit_enabled", Value(limit > 0 ? "yes" : "no"));
        // Uploads are taken from the people on the user list (none at first).
        SetSetting("accept_userlist_uploads", Value("yes"));
        if (argc > 7)
            d.GetType("room")->GetItem(Value(QString::fromLocal8Bit(argv[7]))).NewItem("room_autojoin");
    });
}

// Runs this executable in its data-file mode.
bool WriteDataFileFor(const QString& path, const QStringList& arguments)
{
    return RunDataFileMode(QStringList{QLatin1String(kWriteDataFile), path} + arguments);
}

// With FERNWAVE_E2E_SCREENSHOTS naming a folder (scripts/screenshots.sh), the
// window is saved there at the story's steps, as the README shows them: what
// the screen shows where the window is, so that an open dialog is in it too.
void Shot(QWidget* window, const char* name)
{
    const QString folder = qEnvironmentVariable("FERNWAVE_E2E_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    // Let every pending paint reach the screen first.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    const QRect frame = window->frameGeometry();
    QPixmap picture = window->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    if (picture.isNull())
        picture = window->grab();
    const QString path = folder + QLatin1Char('/') + QLatin1String(name) + QLatin1String(".png");
    if (!picture.save(path))
        qWarning("could not save %s", qPrintable(path));
}

QPushButton* ConnectButton(MainWindow* window)
{
    return window->findChild<QPushButton*>(QStringLiteral("connectButton"));
}

template <class T>
T* TopLevel()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* found = qobject_cast<T*>(widget); found && found->isVisible())
            return found;
    return nullptr;
}

QTreeWidgetItem* RowNamed(QTreeWidget* tree, const QString& name)
{
    const QList<QTreeWidgetItem*> rows = tree->findItems(name, Qt::MatchExactly);
    return rows.isEmpty() ? nullptr : rows.first();
}

ItemPtr User(const char* name)
{
    return d.GetType("user")->HasItem(Value(name));
}

QString PaneText(ChatPane* pane)
{
    return pane ? pane->toPlainText() : QString();
}

// A person's double-click: QTest's own sends the second press alone, which
// item views ignore unless the first press hit the same row.
void DoubleClick(QTreeView* tree, const QModelIndex& index)
{
    tree->scrollTo(index);
    const QPoint at = tree->visualRect(index).center();
    QTest::mousePress(tree->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseRelease(tree->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseRelease(tree->viewport(), Qt::LeftButton, {}, at);
}

// The results of one user in a results tab, and the row of a folder or file
// of it (by the last part of its folder or its name).
QModelIndex UserRow(SearchResultsModel* model, const QString& user)
{
    for (int row = 0; row < model->rowCount(); ++row)
        if (model->index(row, 0).data().toString() == user)
            return model->index(row, 0);
    return {};
}

QModelIndex FileRow(SearchResultsModel* model, const QModelIndex& folder, const QString& name)
{
    for (int row = 0; row < model->rowCount(folder); ++row) {
        const QModelIndex file = model->index(row, SearchResultsModel::FileColumn, folder);
        if (file.data().toString() == name)
            return file;
    }
    return {};
}

QAction* ActionNamed(QMenu* menu, const QString& text)
{
    for (QAction* action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

// The row of a file in a page's file list.
QModelIndex FileNamed(QTreeView* files, const QString& name)
{
    for (int row = 0; row < files->model()->rowCount(); ++row)
        if (files->model()->index(row, ShareFileModel::FileColumn).data().toString() == name)
            return files->model()->index(row, ShareFileModel::FileColumn);
    return {};
}

ItemPtr UploadEntryTo(const QString& user)
{
    for (ItemPtr entry : g("upload_entry"))
        if (entry["user"].AsString() == user)
            return entry;
    return {};
}

// Typed over what a spin box holds, as a person would.
void TypeInto(QSpinBox* box, const QString& text)
{
    FocusWidget(box);
    box->selectAll();
    QTest::keyClicks(box, text);
    QTest::keyClick(box, Qt::Key_Enter);
}

ItemPtr DownloadEntry(const QString& name)
{
    for (ItemPtr entry : g("download_entry"))
        if (entry["file_name"].AsString() == name)
            return entry;
    return {};
}
}  // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void firstRunLogsIn();
    void createsARoomAndChatsWithBob();
    void putsBobInAGroupOfTheUserList();
    void searchesFiltersAndDownloadsAFolder();
    void browsesBobAndDownloadsAFile();
    void pushesAFileToBob();
    void uploadsObeyTheTabsSlotsAndLimit();
    void downloadSurvivesTheUploaderBeingKilled();
    void restartFindsEverythingAsItWas();

private:
    bool WriteBobData(bool slow);
    bool StartBob();
    SearchResultsForm* Search(const QString& text);
    void Push(const QString& user, const QString& folder, const QString& name);

    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
    QTemporaryDir m_serverDir;
    ServerProcess m_server;
    DrivenClient m_bob;
    DrivenClient m_carol;
    QString m_bobShare;
    QString m_aliceShare;
    MainWindow* m_window = nullptr;
};

void TestEndToEnd::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_home.isValid() && m_runtime.isValid() && m_serverDir.isValid());
    qputenv("HOME", m_home.path().toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
    QVERIFY(m_server.Start(m_serverDir.filePath(QStringLiteral("accounts.sqlite"))));

    // Bob shares a small album and one big file.
    m_bobShare = m_bob.process.Home() + QStringLiteral("/share");
    QVERIFY(WriteFile(m_bobShare + QStringLiteral("/Sampler/01 First light.txt"), "first light\n"));
    QVERIFY(WriteFile(m_bobShare + QStringLiteral("/Sampler/02 Low tide.txt"), "low tide\n"));
    QVERIFY(WriteFile(m_bobShare + QStringLiteral("/Sampler/cover.txt"), "cover\n"));
    QByteArray big(kBigSize, '\0');
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(big.data()), big.size() / 4);
    QVERIFY(WriteFile(m_bobShare + QStringLiteral("/big.bin"), big));
    QVERIFY(WriteBobData(true));

    // Alice starts with no name (her first start asks for one) and a postcard to give away.
    m_aliceShare = m_home.filePath(QStringLiteral("outbox"));
    QVERIFY(WriteFile(m_aliceShare + QStringLiteral("/postcard.txt"), "greetings from the garden\n"));
    QByteArray push(kPushSize, '\0');
    for (const char* name : {"/slow/for-bob.bin", "/slow/for-carol.bin"}) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(push.data()), push.size() / 4);
        QVERIFY(WriteFile(m_aliceShare + QLatin1String(name), push));
    }
    QVERIFY(WriteDataFileFor(m_home.filePath(QStringLiteral(".Fernwave")),
                             {QString(), QString::number(m_server.Port()), m_aliceShare}));
}

void TestEndToEnd::cleanupTestCase()
{
    delete m_window;
    m_window = nullptr;
    QCOMPARE(m_bob.process.Stop(), 0);
    m_carol.process.Stop();
    QCOMPARE(m_server.Stop(), 0);
}

bool TestEndToEnd::WriteBobData(bool slow)
{
    return WriteDataFileFor(m_bob.process.DataFile(),
                            {QStringLiteral("bob"), QString::number(m_server.Port()), m_bobShare,
                             QString::number(slow ? kSlowKiB : 0), kRoom});
}

bool TestEndToEnd::StartBob()
{
    m_bob.Restarted();
    if (!m_bob.process.Start())
        return false;
    if (!m_bob.process.WaitForOutput("Logged in.") || !m_bob.process.WaitForOutput("as part of sharing")) {
        qWarning("%s", m_bob.process.Output().constData());
        return false;
    }
    return true;
}

SearchResultsForm* TestEndToEnd::Search(const QString& text)
{
    SearchForm* search = m_window->Search();
    FocusWidget(search->SearchLine());
    // Typed over whatever the line still holds.
    QTest::keyClick(search->SearchLine(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(search->SearchLine(), text);
    QTest::keyClick(search->SearchLine(), Qt::Key_Return);
    for (int i = 0; i < search->ManualTabs()->count(); ++i)
        if (search->ManualTabs()->tabText(i) == text)
            return qobject_cast<SearchResultsForm*>(search->ManualTabs()->widget(i));
    return nullptr;
}

// Alice opens her upload page for the user from the row in the room, picks the
// file in the folder and presses the toolbar's upload button.
void TestEndToEnd::Push(const QString& user, const QString& folder, const QString& name)
{
    RoomForm* room = RoomForm::Of(d.GetType("room")->HasItem(Value(kRoom)));
    QVERIFY(room);
    QTreeWidgetItem* row = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT(row = RowNamed(room->Members(), user), kWaitMs);
    std::unique_ptr<QMenu> menu(room->MemberMenu(row));
    QVERIFY(menu);
    QAction* upload = ActionNamed(menu.get(), QStringLiteral("Upload to user"));
    QVERIFY(upload);
    upload->trigger();
    UploadForm* page = nullptr;
    QTRY_VERIFY(page = sharesForm->GetUploadForm(user));
    QTRY_VERIFY_WITH_TIMEOUT(!page->IsBuilding() && page->Share(), kWaitMs);

    const QModelIndex shown = page->Folders()->IndexOfPath(QString(folder).replace(u'/', u'\\'));
    QVERIFY(shown.isValid());
    QTreeView* folders = page->FolderTree();
    folders->scrollTo(shown);
    QTest::mouseClick(folders->viewport(), Qt::LeftButton, {}, folders->visualRect(shown).center());
    QTreeView* files = page->FileList();
    QModelIndex file;
    QTRY_VERIFY((file = FileNamed(files, name)).isValid());
    QTest::mouseClick(files->viewport(), Qt::LeftButton, {}, files->visualRect(file).center());
    FocusWidget(files);
    QTRY_COMPARE(actionBar->CurrentSet(), QStringLiteral("upload_files"));
    QWidget* button = actionBar->widgetForAction(actionBar->ButtonForId(QStringLiteral("upload_share_file")));
    QVERIFY(button);
    QTRY_VERIFY(button->isVisible());
    QTest::mouseClick(button, Qt::LeftButton);
}

void TestEndToEnd::firstRunLogsIn()
{
    m_window = new MainWindow;
    m_window->show();
    m_window->Init();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
    // The start-up rescan of the shares reports itself in a box: OK first.
    QTRY_VERIFY_WITH_TIMEOUT(!sharedFoldersManager->IsWalking(), kWaitMs);
    QCoreApplication::processEvents();
    if (auto* report = m_window->findChild<QMessageBox*>(QStringLiteral("rescanReportBox")))
        QTest::mouseClick(report->button(QMessageBox::Ok), Qt::LeftButton);
    auto* dialog = m_window->findChild<ChangeUsernamePasswordDialog*>();
    QVERIFY(dialog);
    QTRY_VERIFY(dialog->isVisible());
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("usernameEdit"));
    auto* password = dialog->findChild<QLineEdit*>(QStringLiteral("passwordEdit"));
    QVERIFY(name && password);
    QTest::keyClicks(name, QStringLiteral("alice"));
    QTest::keyClicks(password, QStringLiteral("pw-alice"));
    Shot(m_window, "first-run");
    QTest::keyClick(password, Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(ConnectButton(m_window)->text(), QStringLiteral("&Disconnect"), kWaitMs);
    QVERIFY(gp_server->IsConnected());
    QCOMPARE(GetSetting("username"), QStringLiteral("alice"));
}

void TestEndToEnd::createsARoomAndChatsWithBob()
{
    // Alice makes the room from the room list's toolbar.
    QTreeWidget* rooms = m_window->RoomList()->Tree();
    FocusWidget(rooms);
    QTRY_COMPARE(actionBar->CurrentSet(), QStringLiteral("room_list"));
    QWidget* create = actionBar->widgetForAction(actionBar->ButtonForId(QStringLiteral("create_room")));
    QVERIFY(create);
    QTRY_VERIFY(create->isVisible());
    QTest::mouseClick(create, Qt::LeftButton);
    CreateRoomDialog* dialog = nullptr;
    QTRY_VERIFY((dialog = m_window->findChild<CreateRoomDialog*>()) && dialog->isVisible());
    QTest::keyClicks(dialog->NameEdit(), kRoom);
    QTest::keyClick(dialog->NameEdit(), Qt::Key_Return);
    RoomForm* room = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT(room = RoomForm::Of(d.GetType("room")->HasItem(Value(kRoom))), kWaitMs);

    // Bob joins it as he logs in.
    QVERIFY(StartBob());
    QTRY_VERIFY_WITH_TIMEOUT(RowNamed(room->Members(), QStringLiteral("bob")), kWaitMs);
    const QString members = QStringLiteral("rows roomMembers@Members of ") + kRoom;
    QVERIFY2(m_bob.AskUntil(members, QStringLiteral("alice|")).contains(QStringLiteral("alice|")),
             m_bob.process.Output().right(3000).constData());

    // A line each way in the room.
    FocusWidget(room->Input());
    QTest::keyClicks(room->Input(), QStringLiteral("hello garden"));
    QTest::keyClick(room->Input(), Qt::Key_Return);
    const QString bobRoom = QStringLiteral("text roomChatPane@Chat in ") + kRoom;
    QVERIFY(m_bob.AskUntil(bobRoom, QStringLiteral("[alice] hello garden"))
                .contains(QStringLiteral("[alice] hello garden")));
    QCOMPARE(m_bob.Ask(QStringLiteral("focus roomChatInput@Message to ") + kRoom), QStringLiteral("ok "));
    QCOMPARE(m_bob.Ask(QStringLiteral("type /me waves")), QStringLiteral("ok "));
    QCOMPARE(m_bob.Ask(QStringLiteral("key Return")), QStringLiteral("ok "));
    QTRY_VERIFY_WITH_TIMEOUT(PaneText(room->Pane()).contains(QStringLiteral("* bob waves")), kWaitMs);

    // Bob writes to alice in private, from her row in the room; she answers.
    QCOMPARE(m_bob.Ask(QStringLiteral("menu roomMembers@Members of %1|alice|Message user").arg(kRoom)),
             QStringLiteral("ok "));
    QCOMPARE(m_bob.Ask(QStringLiteral("type hi alice")), QStringLiteral("ok "));
    QCOMPARE(m_bob.Ask(QStringLiteral("key Return")), QStringLiteral("ok "));
    ChatForm* chat = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((chat = ChatForm::Of(User("bob"))) &&
                                 PaneText(chat->Pane()).contains(QStringLiteral("[bob] hi alice")),
                             kWaitMs);
    FocusWidget(chat->Input());
    QTest::keyClicks(chat->Input(), QStringLiteral("hi bob"));
    QTest::keyClick(chat->Input(), Qt::Key_Return);
    const QString bobChat =
        m_bob.AskUntil(QStringLiteral("text privateChatPane@Chat with alice"), QStringLiteral("[alice] hi bob"));
    QVERIFY2(bobChat.contains(QStringLiteral("[alice] hi bob")), qPrintable(bobChat));
    FocusWidget(room->Input());
    Shot(m_window, "room");
}

void TestEndToEnd::putsBobInAGroupOfTheUserList()
{
    RoomForm* room = RoomForm::Of(d.GetType("room")->HasItem(Value(kRoom)));
    QVERIFY(room);
    std::unique_ptr<QMenu> menu(room->MemberMenu(RowNamed(room->Members(), QStringLiteral("bob"))));
    QVERIFY(menu);
    QAction* add = ActionNamed(menu.get(), QStringLiteral("Add user to list"));
    QVERIFY(add);
    add->trigger();
    UserGroupsDialog* groups = nullptr;
    QTRY_VERIFY(groups = TopLevel<UserGroupsDialog>());
    QTest::keyClicks(groups->NewGroupInput(), QStringLiteral("friends"));
    QTest::keyClick(groups->NewGroupInput(), Qt::Key_Return);
    const QList<QListWidgetItem*> rows = groups->Groups()->findItems(QStringLiteral("friends"), Qt::MatchExactly);
    QCOMPARE(rows.size(), 1);
    groups->Groups()->setFocus();
    groups->Groups()->setCurrentItem(rows.first());
    QTest::keyClick(groups->Groups(), Qt::Key_Space);
    QCOMPARE(rows.first()->checkState(), Qt::Checked);
    groups->close();

    auto* users = m_window->findChild<UserListForm*>();
    QVERIFY(users);
    QTreeWidgetItem* row = RowNamed(users->UserList(), QStringLiteral("bob"));
    QVERIFY(row);
    QCOMPARE(row->text(UserListForm::GroupsColumn), QStringLiteral("friends"));
}

void TestEndToEnd::searchesFiltersAndDownloadsAFolder()
{
    SearchResultsForm* form = Search(QStringLiteral("sampler"));
    QVERIFY(form);
    SearchResultsModel* model = form->Model();
    QTRY_VERIFY_WITH_TIMEOUT(UserRow(model, QStringLiteral("bob")).isValid() && model->FileCount() == 3, kWaitMs);
    const QModelIndex folder = model->index(0, 0, UserRow(model, QStringLiteral("bob")));
    QCOMPARE(model->rowCount(folder), 3);

    // The filter hides the cover; the folder's download takes what is shown.
    FocusWidget(form->FilterLine());
    QTest::keyClicks(form->FilterLine(), QStringLiteral("-cover"));
    QTRY_COMPARE(model->rowCount(folder), 2);
    Shot(m_window, "search");
    DoubleClick(form->Tree(), folder.siblingAtColumn(SearchResultsModel::FolderColumn));

    const QString complete = m_home.filePath(QStringLiteral("Fernwave Downloads/complete/Sampler/"));
    for (const QString& name : {QStringLiteral("01 First light.txt"), QStringLiteral("02 Low tide.txt")}) {
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(complete + name), kWaitMs);
        QCOMPARE(Sha256(complete + name), Sha256(m_bobShare + QStringLiteral("/Sampler/") + name));
    }
    QVERIFY(!DownloadEntry(QStringLiteral("cover.txt")));

    // The same words on the wish list, searched again on their own.
    FocusWidget(m_window->Search()->SearchLine());
    QTest::keyClicks(m_window->Search()->SearchLine(), QStringLiteral("sampler"));
    QTest::mouseClick(m_window->Search()->findChild<QPushButton*>(QStringLiteral("addToWishList")), Qt::LeftButton);
    QVERIFY(d.GetType("wish_list_item")->HasItem(Value("sampler")));
}

void TestEndToEnd::browsesBobAndDownloadsAFile()
{
    // Bob's row in the room's member list, then the toolbar's "Browse User's Files".
    RoomForm* room = RoomForm::Of(d.GetType("room")->HasItem(Value(kRoom)));
    QVERIFY(room);
    QTreeWidget* members = room->Members();
    FocusWidget(members);
    QTreeWidgetItem* bob = RowNamed(members, QStringLiteral("bob"));
    QVERIFY(bob);
    QTest::mouseClick(members->viewport(), Qt::LeftButton, {}, members->visualItemRect(bob).center());
    QCOMPARE(members->currentItem(), bob);
    QTRY_COMPARE(actionBar->CurrentSet(), QStringLiteral("user"));
    QWidget* browse = actionBar->widgetForAction(actionBar->ButtonForId(QStringLiteral("browse_user")));
    QVERIFY(browse);
    QTRY_VERIFY(browse->isVisible());
    QTest::mouseClick(browse, Qt::LeftButton);
    ShareForm* page = nullptr;
    QTRY_VERIFY(page = sharesForm->GetShareForm(QStringLiteral("bob")));
    QTRY_VERIFY_WITH_TIMEOUT(page->Share(), kWaitMs);

    // The cover the search's filter left out, from the folder's file list.
    const QModelIndex sampler =
        page->Folders()->IndexOfPath(QString(m_bobShare + QStringLiteral("/Sampler")).replace(u'/', u'\\'));
    QVERIFY(sampler.isValid());
    QTreeView* folders = page->FolderTree();
    folders->scrollTo(sampler);
    QTest::mouseClick(folders->viewport(), Qt::LeftButton, {}, folders->visualRect(sampler).center());
    QTreeView* files = page->FileList();
    QModelIndex cover;
    for (int row = 0; row < files->model()->rowCount(); ++row)
        if (files->model()->index(row, ShareFileModel::FileColumn).data().toString() == QLatin1String("cover.txt"))
            cover = files->model()->index(row, ShareFileModel::FileColumn);
    QVERIFY(cover.isValid());
    Shot(m_window, "browse");
    DoubleClick(files, cover);
    const QString complete = m_home.filePath(QStringLiteral("Fernwave Downloads/complete/Sampler/cover.txt"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(complete), kWaitMs);
    QCOMPARE(Sha256(complete), Sha256(m_bobShare + QStringLiteral("/Sampler/cover.txt")));
}

void TestEndToEnd::pushesAFileToBob()
{
    // Bob takes uploads from the people on his list: alice goes on it.
    QCOMPARE(m_bob.Ask(QStringLiteral("menu roomMembers@Members of %1|alice|Add user to list").arg(kRoom)),
             QStringLiteral("ok "));

    Push(QStringLiteral("bob"), m_aliceShare, QStringLiteral("postcard.txt"));
    if (QTest::currentTestFailed())
        return;

    // It arrives whole in bob's downloads.
    const QString received = m_bob.process.Home() + QStringLiteral("/Fernwave Downloads/complete/outbox/postcard.txt");
    QVERIFY2(QTest::qWaitFor([&] { return SizeOf(received) == SizeOf(m_aliceShare + QStringLiteral("/postcard.txt")); },
                             kWaitMs),
             m_bob.process.Output().right(3000).constData());
    QCOMPARE(Sha256(received), Sha256(m_aliceShare + QStringLiteral("/postcard.txt")));
}

// One upload slot and a speed limit set in the Transfers tab: one push moves at
// the limit while the other waits; a second slot starts it; without the limit
// both finish.
void TestEndToEnd::uploadsObeyTheTabsSlotsAndLimit()
{
    const QString carolShare = m_carol.process.Home() + QStringLiteral("/share");
    QVERIFY(WriteFile(carolShare + QStringLiteral("/notes.txt"), "notes\n"));
    QVERIFY(WriteDataFileFor(
        m_carol.process.DataFile(),
        {QStringLiteral("carol"), QString::number(m_server.Port()), carolShare, QStringLiteral("0"), kRoom}));
    QVERIFY(m_carol.process.Start());
    QVERIFY2(m_carol.process.WaitForOutput("Logged in."), m_carol.process.Output().constData());
    QVERIFY(m_carol
                .AskUntil(QStringLiteral("menu roomMembers@Members of %1|alice|Add user to list").arg(kRoom),
                          QStringLiteral("ok"))
                .startsWith(QStringLiteral("ok")));

    auto* transfers = m_window->findChild<TransfersForm*>();
    QVERIFY(transfers);
    m_window->findChild<QTabWidget*>(QStringLiteral("mainTabs"))->setCurrentWidget(transfers);
    auto* slotBox = transfers->findChild<QSpinBox*>(QStringLiteral("uploadSlots"));
    auto* limitOn = transfers->findChild<QCheckBox*>(QStringLiteral("limitUploadSpeed"));
    auto* limit = transfers->findChild<QSpinBox*>(QStringLiteral("uploadSpeedLimit"));
    QVERIFY(slotBox && limitOn && limit);
    TypeInto(slotBox, QStringLiteral("1"));
    TypeInto(limit, QString::number(kTabLimitKiB));
    QVERIFY(!limitOn->isChecked());
    QTest::mouseClick(limitOn, Qt::LeftButton, {}, QPoint(5, limitOn->height() / 2));
    QVERIFY(limitOn->isChecked());

    const QString folder = m_aliceShare + QStringLiteral("/slow");
    const auto partial = [](DrivenClient& client, const QString& name) -> QString {
        return client.process.Home() + QStringLiteral("/Fernwave Downloads/downloading/slow/") + name;
    };
    const auto complete = [](DrivenClient& client, const QString& name) -> QString {
        return client.process.Home() + QStringLiteral("/Fernwave Downloads/complete/slow/") + name;
    };
    const QString toBob = partial(m_bob, QStringLiteral("for-bob.bin"));
    const QString toCarol = partial(m_carol, QStringLiteral("for-carol.bin"));
    // No byte can leave before the push: counted from here, the limit bounds
    // what has arrived at any moment, however slow the machine.
    QElapsedTimer sincePush;
    sincePush.start();
    Push(QStringLiteral("bob"), folder, QStringLiteral("for-bob.bin"));
    if (QTest::currentTestFailed())
        return;
    const double bytesPerSecond = kTabLimitKiB * 1024.0;
    QVERIFY2(QTest::qWaitFor([&] { return SizeOf(toBob) > qint64(bytesPerSecond / 2); }, kWaitMs),
             m_bob.process.Output().right(3000).constData());
    Push(QStringLiteral("carol"), folder, QStringLiteral("for-carol.bin"));
    if (QTest::currentTestFailed())
        return;
    ItemPtr carolsEntry = UploadEntryTo(QStringLiteral("carol"));
    QVERIFY(carolsEntry);

    // Four seconds' worth at the limit, timed from the size seen at the start.
    QElapsedTimer window;
    window.start();
    const qint64 startSize = SizeOf(toBob);
    QVERIFY(QTest::qWaitFor([&] { return SizeOf(toBob) >= startSize + qint64(4 * bytesPerSecond); }, kWaitMs));
    const qint64 arrived = SizeOf(toBob);
    const double rate = double(arrived - startSize) * 1000 / double(window.elapsed());
    const qint64 ms = sincePush.elapsed();
    qInfo("push at a %d KiB/s limit set in the tab: %.0f B/s (%.1f %% of the limit)", kTabLimitKiB, rate,
          100 * rate / bytesPerSecond);
    // One chunk may go out ahead of its credit.
    QVERIFY2(double(arrived) <= 1.15 * bytesPerSecond * double(ms) / 1000 + 8192,
             qPrintable(QStringLiteral("%1 bytes in %2 ms").arg(arrived).arg(ms)));
    QVERIFY2(rate >= 0.85 * bytesPerSecond, qPrintable(QStringLiteral("%1 B/s").arg(rate)));
    // Carol's waits for the one slot all that time.
    QCOMPARE(carolsEntry["upload_entry_status"].AsString(), QStringLiteral("queued"));
    QCOMPARE(SizeOf(toCarol), 0);

    // A second slot starts it.
    FocusWidget(slotBox);
    QTest::keyClick(slotBox, Qt::Key_Up);
    QCOMPARE(GetSettingInt("upload_slots"), 2LL);
    QVERIFY2(QTest::qWaitFor([&] { return SizeOf(toCarol) > 0; }, kWaitMs),
             m_carol.process.Output().right(3000).constData());
    QVERIFY(SizeOf(toBob) < kPushSize);
    Shot(m_window, "upload-limit");

    // Without the limit both finish, whole.
    QTest::mouseClick(limitOn, Qt::LeftButton, {}, QPoint(5, limitOn->height() / 2));
    QCOMPARE(GetSettingBool("upload_speed_limit_enabled"), false);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(complete(m_bob, QStringLiteral("for-bob.bin"))) &&
                                 QFile::exists(complete(m_carol, QStringLiteral("for-carol.bin"))),
                             kWaitMs);
    QCOMPARE(Sha256(complete(m_bob, QStringLiteral("for-bob.bin"))), Sha256(folder + QStringLiteral("/for-bob.bin")));
    QCOMPARE(Sha256(complete(m_carol, QStringLiteral("for-carol.bin"))),
             Sha256(folder + QStringLiteral("/for-carol.bin")));
    QCOMPARE(m_carol.process.Stop(), 0);
}

void TestEndToEnd::downloadSurvivesTheUploaderBeingKilled()
{
    const QString downloads = m_home.filePath(QStringLiteral("Fernwave Downloads"));
    const QString partial = downloads + QStringLiteral("/downloading/share/big.bin");
    const QString complete = downloads + QStringLiteral("/complete/share/big.bin");
    SearchResultsForm* form = Search(QStringLiteral("big"));
    QVERIFY(form);
    SearchResultsModel* model = form->Model();
    QModelIndex file;
    QTRY_VERIFY_WITH_TIMEOUT(UserRow(model, QStringLiteral("bob")).isValid() &&
                                 (file = FileRow(model, model->index(0, 0, UserRow(model, QStringLiteral("bob"))),
                                                 QStringLiteral("big.bin")))
                                     .isValid(),
                             kWaitMs);
    DoubleClick(form->Tree(), file);
    ItemPtr entry;
    QTRY_VERIFY(entry = DownloadEntry(QStringLiteral("big.bin")));

    // Bob goes away without a word in the middle of the download.
    QVERIFY2(QTest::qWaitFor([&] { return SizeOf(partial) > 1000000; }, kWaitMs),
             m_bob.process.Output().right(3000).constData());
    QVERIFY(SizeOf(partial) < kBigSize);
    auto* transfers = m_window->findChild<TransfersForm*>();
    QVERIFY(transfers);
    FocusWidget(transfers->DownloadTree());
    transfers->DownloadTree()->expandAll();
    QCOMPARE(entry["download_entry_status"].AsString(), QStringLiteral("downloading"));
    Shot(m_window, "transfer");
    QCOMPARE(m_bob.process.Stop(SIGKILL), -1);
    QVERIFY(WriteBobData(false));
    QVERIFY(StartBob());

    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(complete), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(entry["download_entry_status"].AsString(), QStringLiteral("complete"), 30000);
    QVERIFY(!QFile::exists(partial));
    QCOMPARE(SizeOf(complete), kBigSize);
    QCOMPARE(Sha256(complete), Sha256(m_bobShare + QStringLiteral("/big.bin")));
}

void TestEndToEnd::restartFindsEverythingAsItWas()
{
    // Closing the program saves the data file; a new window loads it.
    m_window->resize(kLeftAt);
    QTRY_COMPARE(m_window->size(), kLeftAt);
    delete m_window;
    m_window = nullptr;
    QProcess restarted;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FERNWAVE_E2E_RESTARTED"), QStringLiteral("1"));
    env.remove(QStringLiteral("FERNWAVE_E2E_SCREENSHOTS"));
    restarted.setProcessEnvironment(env);
    // Its own report goes with this one.
    restarted.setProcessChannelMode(QProcess::ForwardedChannels);
    restarted.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(restarted.waitForFinished(300000));
    QVERIFY2(restarted.exitStatus() == QProcess::NormalExit && restarted.exitCode() == 0,
             "the restarted window found something changed (its report is above)");
}

// The same client started again on the data file the story left behind.
class TestRestartedWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void queueIsAsItWas();
    void userListIsAsItWas();
    void wishListIsAsItWas();
    void windowIsAsItWas();

private:
    MainWindow* m_window = nullptr;
};

void TestRestartedWindow::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    m_window = new MainWindow;
    m_window->show();
    m_window->Init();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
    // A known user starts without asking.
    QVERIFY(!m_window->findChild<ChangeUsernamePasswordDialog*>());
}

void TestRestartedWindow::cleanupTestCase()
{
    delete m_window;
}

void TestRestartedWindow::queueIsAsItWas()
{
    QStringList complete;
    for (ItemPtr entry : g("download_entry"))
        if (entry["download_entry_status"].AsString() == QLatin1String("complete"))
            complete << entry["file_name"].AsString();
    complete.sort();
    QCOMPARE(complete, (QStringList{"01 First light.txt", "02 Low tide.txt", "big.bin", "cover.txt"}));
}

void TestRestartedWindow::userListIsAsItWas()
{
    auto* users = m_window->findChild<UserListForm*>();
    QVERIFY(users);
    QTreeWidgetItem* row = RowNamed(users->UserList(), QStringLiteral("bob"));
    QVERIFY(row);
    QCOMPARE(row->text(UserListForm::GroupsColumn), QStringLiteral("friends"));
}

void TestRestartedWindow::wishListIsAsItWas()
{
    QTreeWidget* wishes = m_window->Search()->WishListTree();
    QCOMPARE(wishes->topLevelItemCount(), 1);
    QCOMPARE(wishes->topLevelItem(0)->text(0), QStringLiteral("sampler"));
}

void TestRestartedWindow::windowIsAsItWas()
{
    QTRY_COMPARE(m_window->size(), kLeftAt);
}

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], kWriteDataFile) == 0)
        return WriteDataFile(argc, argv);
    QApplication app(argc, argv);
    QTEST_SET_MAIN_SOURCE_PATH
    if (qEnvironmentVariableIsSet("FERNWAVE_E2E_RESTARTED")) {
        TestRestartedWindow restarted;
        return QTest::qExec(&restarted, argc, argv);
    }
    TestEndToEnd story;
    return QTest::qExec(&story, argc, argv);
}

#include "test_end_to_end.moc"
