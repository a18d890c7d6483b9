// The Browse tab in the real window: listings fetched from a peer over
// loopback (the peer on 127.0.0.2), the folder tree and file list driven with
// key and mouse events, downloads queued back to that peer.

#include <QAbstractButton>
#include <QApplication>
#include <QContextMenuEvent>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

#include "core/Data.h"
#include "core/Settings.h"
#include "net/FileInfoMap.h"
#include "net/MemStream.h"
#include "net/PayloadCompression.h"
#include "peer/PeerMessenger.h"
#include "presentation/ShareFileModel.h"
#include "presentation/ShareFolderModel.h"
#include "shares/SharedFoldersManager.h"
#include "tests/net/WireBytes.h"
#include "tests/ui/FreshWindow.h"
#include "transfers/TransferPaths.h"
#include "transfers/TransferQueueManager.h"
#include "ui/ActionSetToolBar.h"
#include "ui/EventToolBar.h"
#include "ui/MainWindow.h"
#include "ui/SearchForm.h"
#include "ui/ShareForm.h"
#include "ui/SharesForm.h"
#include "ui/UploadForm.h"
#include "ui/UserMenu.h"

using WireBytes::le32;
using WireBytes::str;

namespace {
// Bound by the listener in initTestCase and given to each user by PlaceUser, so the client dials
// this test's own peer socket.
const quint32 kPeerAddress = 0x7F000002;  // 127.0.0.2

// A listing entry with only its name and size set.
FileInfo File(const std::string& name, quint64 size)
{
    FileInfo info;
    info.name = name;
    info.size = size;
    return info;
}

// music
//   x.mp3
//   rock: a.mp3, b.mp3
//     live: c.mp3
//       encore: d.mp3
// deep (its parent "orphan" is not listed): o.txt
FileInfoMap SampleListing()
{
    // Backslash is the path separator throughout the listing and in the download requests.
    FileInfoMap map;
    map.folders["music"].insert(File("x.mp3", 1234567));
    map.folders["music\\rock"].insert(File("a.mp3", 10));
    map.folders["music\\rock"].insert(File("b.mp3", 20));
    map.folders["music\\rock\\live"].insert(File("c.mp3", 30));
    map.folders["music\\rock\\live\\encore"].insert(File("d.mp3", 40));
    map.folders["orphan\\deep"].insert(File("o.txt", 50));
    return map;
}

// The listing travels as a compressed payload after the code 5, which is written as a 32-bit
// value; the compressed body is appended to that message stream. An empty array comes back when
// compression fails.
QByteArray ListingMessage(const FileInfoMap& listing)
{
    MemStream body;
    listing.Write(body);
    MemStream message;
    message.Write(quint32(5));
    if (!CompressPayload(body, message))
        return {};
    return QByteArray(message.GetBuffer(), int(message.GetBufferLength()));
}

// The other side of a messaging connection we dialled: splits what we send
// into message bodies and frames what it sends.
struct Peer {
    // Owned here alone; AcceptConnection detaches it from the listener.
    std::unique_ptr<QTcpSocket> socket;
    // Bytes read but not yet taken, kept across reads because a frame may arrive in pieces.
    QByteArray pending;

    // Little-endian 32-bit length from the first four bytes, so bytes 05 00 00 00 give 5. The
    // callers make sure at least four bytes are there.
    static quint32 LengthOf(const QByteArray& b)
    {
        return quint32(quint8(b[0])) | quint32(quint8(b[1])) << 8 | quint32(quint8(b[2])) << 16 |
            quint32(quint8(b[3])) << 24;
    }
    // Drains the socket into pending, then reports whether a whole frame is there: four length
    // bytes plus that many more, so a frame of length 4 needs 8 bytes.
    bool has()
    {
        pending += socket->readAll();
        return pending.size() >= 4 && pending.size() >= 4 + qint64(LengthOf(pending));
    }
    // Removes and returns one frame body. When no whole frame is buffered it returns the marker
    // "<nothing>", which a failed comparison then prints.
    QByteArray take()
    {
        if (!has())
            return QByteArray("<nothing>");
        const quint32 length = LengthOf(pending);
        QByteArray body = pending.mid(4, length);
        pending.remove(0, 4 + length);
        return body;
    }
    // Prefixes the 32-bit length and flushes, so the bytes leave without waiting for the event
    // loop.
    void send(const QByteArray& body)
    {
        socket->write(le32(quint32(body.size())) + body);
        socket->flush();
    }
};

// The request to queue a download of path (message 43).
QByteArray QueueRequest(const QByteArray& path)
{
    // Code 43 as a 32-bit little-endian value, then the path in WireBytes' string form.
    // QueueRequests' frames are compared with this byte for byte.
    QByteArray message = le32(43);
    message += str(path);
    return message;
}

// The display texts of one column for the rows directly under parent, which are the top-level rows
// by default.
QStringList Column(const QAbstractItemModel* model, int column, const QModelIndex& parent = {})
{
    QStringList texts;
    for (int row = 0; row < model->rowCount(parent); ++row)
        texts << model->index(row, column, parent).data().toString();
    return texts;
}

// Popup menus are top-level widgets, so the open one is found among them by object name; a hidden
// one with that name is ignored.
QMenu* OpenMenu(const QString& name)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* menu = qobject_cast<QMenu*>(w); menu && menu->objectName() == name && menu->isVisible())
            return menu;
    return nullptr;
}

// Waits for the menu to show, triggers the first entry with exactly that text and closes the menu.
// A failure returns from this helper only, though the test is still marked as failed.
void TriggerMenuEntry(const QString& menuName, const QString& text)
{
    QMenu* menu = nullptr;
    QTRY_VERIFY((menu = OpenMenu(menuName)));
    for (QAction* action : menu->actions())
        if (action->text() == text) {
            action->trigger();
            menu->close();
            return;
        }
    QFAIL(qPrintable(QStringLiteral("no entry %1").arg(text)));
}

void RequestContextMenu(QAbstractItemView* view, const QModelIndex& at)
{
    // A mouse-reason event at the item's centre, sent straight to the viewport, where item views
    // handle context menus; the global position is mapped from the viewport.
    const QPoint pos = view->visualRect(at).center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, pos, view->viewport()->mapToGlobal(pos));
    QApplication::sendEvent(view->viewport(), &event);
}
}  // namespace

// All tests run against one window in fresh folders and one peer listener. Cleanup closes every
// page and drops queued downloads, so each test starts with an empty Browse tab.
class TestBrowse : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void browseUserActionFetchesTheListing();
    void folderTreeAndFileList();
    void downloadsReachThePeer();
    void emptyListingShowsMessage();
    void connectionFailure_data();
    void connectionFailure();
    void expandLevelThreeTimes();
    void filterHidesFolders();
    void browseToFolderBeforeTheListing();
    void closingPageRemovesItems();
    void hostileListingStaysInTheDownloadFolder();
    void uploadPageOffersFiles();
    void userMenuAndSearchLeadToPages();

private:
    // Opens the user's page through the toolbar, answers the listing request
    // as the peer and waits until the page shows the listing.
    ShareForm* BrowseAndServe(const QString& user, const FileInfoMap& listing);
    // The user's address is the listener on 127.0.0.2.
    void PlaceUser(const QString& user);
    // Takes the messenger's connection and checks its greeting.
    void AcceptConnection();
    // The same, then the listing request.
    void AcceptListingRequest();
    // Answers the page's listing request as the peer, sending listing, then waits until the page
    // has finished building it.
    void Serve(ShareForm* page, const FileInfoMap& listing);
    // The download requests (message 43) the peer has received since the list was last cleared.
    QList<QByteArray> QueueRequests()
    {
        // Takes every whole frame the peer has, keeps only those starting with code 43 and drops
        // the rest. Results pile up until the test clears m_queueRequests.
        while (m_peer->has())
            if (QByteArray message = m_peer->take(); message.startsWith(le32(43)))
                m_queueRequests << message;
        return m_queueRequests;
    }
    ShareForm* Page(const QString& user) const { return sharesForm->GetShareForm(user); }
    QModelIndex FolderIndex(ShareForm* page, const QString& path) const { return page->Folders()->IndexOfPath(path); }
    // Activation and focus can arrive later than these calls, so it waits until the widget really
    // has focus.
    void Focus(QWidget* w)
    {
        w->activateWindow();
        w->setFocus();
        QTRY_VERIFY(w->hasFocus());
    }

    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
    MainWindow* m_window = nullptr;
    QTcpServer m_listener;
    // The connection the client dialled most recently, replaced by each AcceptConnection.
    std::unique_ptr<Peer> m_peer;
    QList<QByteArray> m_queueRequests;
    // Registered with the action bar under "user", with column 0 as the key, so browse_user acts
    // on its current row.
    std::unique_ptr<QTreeWidget> m_userList;
};

void TestBrowse::initTestCase()
{
    // The window and its schemas are made once for all tests, in fresh folders.
    m_window = StartFreshWindow(m_home, m_runtime);
    QVERIFY(m_window);
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
    QVERIFY(sharesForm);
    QCOMPARE(m_window->MainTabs()->widget(int(MainWindow::Tab::Browse)), sharesForm);
    // The greeting that AcceptConnection checks carries this name.
    SetSetting("username", Value("me"));
    SetSetting("download_folder", Value(m_home.filePath(QStringLiteral("downloads"))));
    // Port 0 lets the system choose a port; PlaceUser hands the chosen port to each user.
    QVERIFY(m_listener.listen(QHostAddress(kPeerAddress), 0));

    // A user list of our own, as the Users tab will have it.
    m_userList = std::make_unique<QTreeWidget>();
    m_userList->setColumnCount(1);
    actionBar->RegisterWidget(m_userList.get(), QStringLiteral("user"));
    actionBar->AddWidgetColumnKey(m_userList.get(), QStringLiteral("user"), 0);
}

void TestBrowse::cleanupTestCase()
{
    m_userList.reset();
    m_peer.reset();
    delete m_window;
    // Deleting the window clears the global sharesForm as well.
    QVERIFY(!sharesForm);
}

void TestBrowse::cleanup()
{
    // Closes pages through the tab widget's close request, always the first one, until none are
    // left.
    while (sharesForm->Pages()->count() > 0)
        emit sharesForm->Pages()->tabCloseRequested(0);
    m_peer.reset();
    d.GetType("download_entry")->GetItems().Remove();
    // Waits, because the share items may still be present right after the pages close.
    QTRY_COMPARE(d.GetType("user_share_file")->GetItems().size(), std::size_t(0));
    QTRY_COMPARE(d.GetType("user_share")->GetItems().size(), std::size_t(0));
}

void TestBrowse::PlaceUser(const QString& user)
{
    ItemPtr userItem = d.GetType("user")->GetItem(Value(user));
    userItem += d.GetType("user_address")->GetItem(Value(kPeerAddress));
    userItem += d.GetType("user_port")->GetItem(Value(int(m_listener.serverPort())));
    userItem += d.GetType("user_obfuscated_port")->GetItem(Value(0));
    // As the server reports it: downloads are asked for at once.
    if (!userItem.IsConnected("is_online"))
        userItem += d.GetType("is_online")->GetGlobalNullItem();
}

void TestBrowse::AcceptConnection()
{
    // Waits for the client to dial, then takes the socket and releases it from the listener's
    // parenting, so only the unique_ptr deletes it.
    QTRY_VERIFY_WITH_TIMEOUT(m_listener.hasPendingConnections(), 30000);
    m_peer = std::make_unique<Peer>();
    m_peer->socket.reset(m_listener.nextPendingConnection());
    m_peer->socket->setParent(nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(m_peer->has(), 30000);
    // The first frame must be the greeting: a byte 1, our name "me", the type "P" and a 32-bit
    // zero.
    QCOMPARE(m_peer->take(), QByteArray(1, '\x01') + str("me") + str("P") + le32(0));
}

void TestBrowse::AcceptListingRequest()
{
    AcceptConnection();
    // A QVERIFY inside AcceptConnection returns only from that helper, so its failure is checked
    // here before reading more.
    QVERIFY(!QTest::currentTestFailed());
    QTRY_VERIFY_WITH_TIMEOUT(m_peer->has(), 30000);
    // The listing request is a bare code 4.
    QCOMPARE(m_peer->take(), le32(4));
}

void TestBrowse::Serve(ShareForm* page, const FileInfoMap& listing)
{
    AcceptListingRequest();
    QVERIFY(!QTest::currentTestFailed());
    m_peer->send(ListingMessage(listing));
    // Done once the page is no longer building and holds its share item.
    QTRY_VERIFY_WITH_TIMEOUT(!page->IsBuilding() && page->Share(), 30000);
}

ShareForm* TestBrowse::BrowseAndServe(const QString& user, const FileInfoMap& listing)
{
    PlaceUser(user);
    // The user list holds just this user, made current and focused so that the toolbar shows its
    // action set.
    m_userList->clear();
    m_userList->show();
    auto* row = new QTreeWidgetItem(m_userList.get(), QStringList{user});
    m_userList->setCurrentItem(row);
    Focus(m_userList.get());
    // Without the browse_user button, the null return makes the caller's QVERIFY fail.
    if (!actionBar->ButtonForId(QStringLiteral("browse_user")))
        return nullptr;
    actionBar->ButtonForId(QStringLiteral("browse_user"))->trigger();

    ShareForm* page = Page(user);
    // Before serving, the new page must be current in the Browse tab, under the user's name, and
    // show the waiting text.
    if (!page || m_window->MainTabs()->currentWidget() != sharesForm || sharesForm->Pages()->currentWidget() != page ||
        sharesForm->Pages()->tabText(sharesForm->Pages()->currentIndex()) != user ||
        page->findChild<QLabel*>()->text() != QStringLiteral("Requesting file list..."))
        return nullptr;
    Serve(page, listing);
    return QTest::currentTestFailed() ? nullptr : page;
}

void TestBrowse::browseUserActionFetchesTheListing()
{
    ShareForm* page = BrowseAndServe(QStringLiteral("bob"), SampleListing());
    QVERIFY(page);
    QVERIFY(page->FolderTree()->isVisible());
    QCOMPARE(page->Share()["user"].AsString(), QStringLiteral("bob"));
    // Each of the sample's six files is one item.
    QCOMPARE(d.GetType("user_share_file")->GetItems().size(), std::size_t(6));
    // The page is announced on the event toolbar.
    QVERIFY(eventToolBar->EventButton(page));

    // A second browse of the same user focuses the page without asking again.
    actionBar->ButtonForId(QStringLiteral("browse_user"))->trigger();
    // Still one page, and the tree stays shown.
    QCOMPARE(sharesForm->Pages()->count(), 1);
    QVERIFY(page->FolderTree()->isVisible());

    // A later failure to reach the user (a download request) leaves the listing shown.
    emit peerMessenger->ConnectionToUserFailed(QStringLiteral("bob"), QStringLiteral("P"));
    QVERIFY(page->FolderTree()->isVisible());
}

void TestBrowse::folderTreeAndFileList()
{
    // New pages are built collapsed for this test, and the setting is put back for the others.
    SetSetting("expand_new_shares", Value("no"));
    ShareForm* page = BrowseAndServe(QStringLiteral("bob1"), SampleListing());
    SetSetting("expand_new_shares", Value("yes"));
    QVERIFY(page);
    QTreeView* tree = page->FolderTree();
    // Last path components; a folder without its parent is a top-level row.
    QCOMPARE(Column(tree->model(), 0), (QStringList{QStringLiteral("music"), QStringLiteral("deep")}));
    QVERIFY(!tree->isExpanded(tree->model()->index(0, 0)));

    // Keys: open "music", down to "rock".
    Focus(tree);
    // Home selects the first row, music; Right opens it; Down moves to its only subfolder.
    QTest::keyClick(tree, Qt::Key_Home);
    QTest::keyClick(tree, Qt::Key_Right);
    QVERIFY(tree->isExpanded(tree->model()->index(0, 0)));
    QTest::keyClick(tree, Qt::Key_Down);
    QCOMPARE(tree->currentIndex().data().toString(), QStringLiteral("rock"));
    // Selecting a folder lists only its own files, not those of its subfolders.
    QCOMPARE(Column(page->FileList()->model(), ShareFileModel::FileColumn),
             (QStringList{QStringLiteral("a.mp3"), QStringLiteral("b.mp3")}));

    // Mouse: "music" itself, whose size needs separators.
    const QModelIndex music = tree->model()->index(0, 0);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(music).center());
    QCOMPARE(Column(page->FileList()->model(), ShareFileModel::FileColumn), QStringList{QStringLiteral("x.mp3")});
    // The size column is formatted with the current locale, so 1234567 shows with that locale's
    // group separators, for example 1,234,567 in English.
    QCOMPARE(Column(page->FileList()->model(), ShareFileModel::SizeColumn), QStringList{QLocale().toString(1234567)});
    QCOMPARE(page->FileList()->model()->headerData(ShareFileModel::FileColumn, Qt::Horizontal).toString(),
             QStringLiteral("File"));
}

void TestBrowse::downloadsReachThePeer()
{
    ShareForm* page = BrowseAndServe(QStringLiteral("bob2"), SampleListing());
    QVERIFY(page);
    QTreeView* tree = page->FolderTree();
    QTreeView* files = page->FileList();

    // Double-click a file.
    tree->setCurrentIndex(FolderIndex(page, QStringLiteral("music\\rock")));
    QCOMPARE(files->model()->rowCount(), 2);
    const QRect second = files->visualRect(files->model()->index(1, 0));
    QTest::mouseClick(files->viewport(), Qt::LeftButton, {}, second.center());
    QTest::mouseDClick(files->viewport(), Qt::LeftButton, {}, second.center());
    // Exactly one entry, and only b.mp3's icon changes.
    QTRY_COMPARE(d.GetType("download_entry")->GetItems().size(), std::size_t(1));
    QCOMPARE(files->model()->index(1, 0).data(ShareFileModel::IconNameRole).toString(),
             QStringLiteral(":/icons/download_icon"));
    QCOMPARE(files->model()->index(0, 0).data(ShareFileModel::IconNameRole).toString(), QString());
    // The peer is asked to queue it (message 43, the listed path).
    QTRY_COMPARE_WITH_TIMEOUT(QueueRequests(), QList<QByteArray>{QueueRequest("music\\rock\\b.mp3")}, 30000);
    // Cleared so that the next comparison sees only new requests.
    m_queueRequests.clear();

    // "Download Folder" on "rock" takes it and every folder below it.
    RequestContextMenu(tree, FolderIndex(page, QStringLiteral("music\\rock")));
    TriggerMenuEntry(QStringLiteral("folderMenu"), QStringLiteral("Download Folder"));
    // b.mp3 is queued already: asked for once only.
    const QList<QByteArray> folder{QueueRequest("music\\rock\\a.mp3"), QueueRequest("music\\rock\\live\\c.mp3"),
                                   QueueRequest("music\\rock\\live\\encore\\d.mp3")};
    QTRY_COMPARE_WITH_TIMEOUT(QueueRequests(), folder, 30000);
    m_queueRequests.clear();
    // Three new entries plus b.mp3 make four. "live" shows the download icon, while "music" keeps
    // none, with x.mp3 still not queued.
    QCOMPARE(d.GetType("download_entry")->GetItems().size(), std::size_t(4));
    QCOMPARE(FolderIndex(page, QStringLiteral("music\\rock\\live")).data(ShareFolderModel::IconNameRole).toString(),
             QStringLiteral(":/icons/download_icon"));
    QCOMPARE(FolderIndex(page, QStringLiteral("music")).data(ShareFolderModel::IconNameRole).toString(), QString());

    // The file list's menu queues the selection.
    tree->setCurrentIndex(FolderIndex(page, QStringLiteral("music")));
    // music holds only x.mp3, so select-all queues just that one file.
    files->selectAll();
    RequestContextMenu(files, files->model()->index(0, 0));
    TriggerMenuEntry(QStringLiteral("fileMenu"), QStringLiteral("Download File(s)"));
    QTRY_COMPARE_WITH_TIMEOUT(QueueRequests(), QList<QByteArray>{QueueRequest("music\\x.mp3")}, 30000);
}

void TestBrowse::emptyListingShowsMessage()
{
    ShareForm* page = BrowseAndServe(QStringLiteral("carol"), FileInfoMap());
    QVERIFY(page);
    // An empty listing hides the tree and shows the explanation instead, while the event button
    // still appears.
    QTRY_VERIFY(!page->FolderTree()->isVisible());
    QCOMPARE(page->Folders()->rowCount(), 0);
    QCOMPARE(page->findChild<QLabel*>()->text(),
             QStringLiteral("No files returned. The user is either not sharing any files, or is sharing all of "
                            "their files privately."));
    QVERIFY(eventToolBar->EventButton(page));
}

void TestBrowse::connectionFailure_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected");
    const QString start = QStringLiteral(
        "A connection could not be successfully formed to the user. If this is happening to you a lot, ");
    // A peer connection ("P") adds a link to the port test page, with listening_port appended as a
    // query. Without a test page only the first sentence remains. A file connection ("F") leaves
    // the waiting text alone.
    QTest::newRow("peer, with the test page") << "P"
                                              << "http://ports.example/check"
                                              << start +
            QStringLiteral("<a href=\"http://ports.example/check?port=2234\">Check here</a> to make sure "
                           "that your port is open.");
    QTest::newRow("peer, no test page") << "P"
                                        << "" << start;
    QTest::newRow("file connection") << "F"
                                     << "http://ports.example/check"
                                     << "Requesting file list...";
}

void TestBrowse::connectionFailure()
{
    QFETCH(QString, type);
    QFETCH(QString, url);
    QFETCH(QString, expected);
    SetSetting("port_test_url", Value(url));
    SetSetting("listening_port", Value(2234));
    // No PlaceUser here: the failure is emitted directly instead of being reached by dialling.
    sharesForm->OpenShareBrowse(QStringLiteral("dave"));
    ShareForm* page = Page(QStringLiteral("dave"));
    QVERIFY(page);
    emit peerMessenger->ConnectionToUserFailed(QStringLiteral("dave"), type);
    QCOMPARE(page->findChild<QLabel*>()->text(), expected);
    // Only a failed peer connection raises the page's event button.
    QCOMPARE(bool(eventToolBar->EventButton(page)), type == u"P");

    // Browsing again after a failure asks again.
    sharesForm->OpenShareBrowse(QStringLiteral("dave"));
    QCOMPARE(page->findChild<QLabel*>()->text(), QStringLiteral("Requesting file list..."));
}

void TestBrowse::expandLevelThreeTimes()
{
    SetSetting("expand_new_shares", Value("no"));
    ShareForm* page = BrowseAndServe(QStringLiteral("bob3"), SampleListing());
    SetSetting("expand_new_shares", Value("yes"));
    QVERIFY(page);
    QTreeView* tree = page->FolderTree();
    Focus(tree);
    QCOMPARE(actionBar->CurrentSet(), QStringLiteral("share_folders"));
    for (int n = 0; n < 3; ++n)
        actionBar->ButtonForId(QStringLiteral("expand_level"))->trigger();
    // Three levels open music, rock and live, and the button counts them.
    QCOMPARE(actionBar->ButtonForId(QStringLiteral("expand_level"))->text(), QStringLiteral("Expand Level [3]"));
    for (const char* path : {"music", "music\\rock", "music\\rock\\live"})
        QVERIFY2(tree->isExpanded(FolderIndex(page, QString::fromLatin1(path))), path);
    QVERIFY(tree->isVisible());
    QVERIFY(!tree->isExpanded(FolderIndex(page, QStringLiteral("music\\rock\\live\\encore"))));

    // Past the deepest folder the count stops.
    actionBar->ButtonForId(QStringLiteral("expand_level"))->trigger();
    actionBar->ButtonForId(QStringLiteral("expand_level"))->trigger();
    // Five triggers give 4, the depth of encore, the deepest folder.
    QCOMPARE(actionBar->ButtonForId(QStringLiteral("expand_level"))->text(), QStringLiteral("Expand Level [4]"));

    actionBar->ButtonForId(QStringLiteral("collapse_all"))->trigger();
    QVERIFY(!tree->isExpanded(FolderIndex(page, QStringLiteral("music"))));
    // Collapsing everything resets the count, so the label shows no brackets.
    QCOMPARE(actionBar->ButtonForId(QStringLiteral("expand_level"))->text(), QStringLiteral("Expand Level"));
    actionBar->ButtonForId(QStringLiteral("expand_all"))->trigger();
    // Down to the deepest folder with subfolders ("encore" has none: nothing to open).
    QVERIFY(tree->isExpanded(FolderIndex(page, QStringLiteral("music\\rock\\live"))));
    QVERIFY(tree->isExpanded(FolderIndex(page, QStringLiteral("music"))));
}

void TestBrowse::filterHidesFolders()
{
    ShareForm* page = BrowseAndServe(QStringLiteral("bob4"), SampleListing());
    QVERIFY(page);
    QTreeView* tree = page->FolderTree();
    tree->setCurrentIndex(FolderIndex(page, QStringLiteral("music\\rock")));
    QCOMPARE(page->FileList()->model()->rowCount(), 2);

    Focus(page->FilterLine());
    QTest::keyClicks(page->FilterLine(), QStringLiteral("c.mp3"));
    // Only the way down to "live" stays.
    QTRY_COMPARE(page->Folders()->VisibleFolderCount(), std::size_t(3));
    // Folders that the filter hides have no index at all, so deep and encore are gone.
    QVERIFY(!FolderIndex(page, QStringLiteral("orphan\\deep")).isValid());
    QVERIFY(!FolderIndex(page, QStringLiteral("music\\rock\\live\\encore")).isValid());
    tree->setCurrentIndex(FolderIndex(page, QStringLiteral("music\\rock\\live")));
    QCOMPARE(Column(page->FileList()->model(), 0), QStringList{QStringLiteral("c.mp3")});
    tree->setCurrentIndex(FolderIndex(page, QStringLiteral("music\\rock")));
    // rock stays visible only as the way to live; its own files are filtered out.
    QCOMPARE(page->FileList()->model()->rowCount(), 0);

    page->FilterLine()->selectAll();
    QTest::keyClick(page->FilterLine(), Qt::Key_Backspace);
    // All five listed folders return: music, rock, live, encore and deep.
    QTRY_COMPARE(page->Folders()->VisibleFolderCount(), std::size_t(5));
}

void TestBrowse::browseToFolderBeforeTheListing()
{
    // The search tab's "Browse Folder": the page opens, and the folder is
    // selected once the listing shows it.
    PlaceUser(QStringLiteral("erin"));
    // Asked before any listing exists; the wanted folder is selected once Serve has built the
    // listing.
    sharesForm->BrowseToFolder(QStringLiteral("erin"), QStringLiteral("music\\rock\\live"));
    ShareForm* page = Page(QStringLiteral("erin"));
    QVERIFY(page);
    QCOMPARE(m_window->MainTabs()->currentWidget(), sharesForm);
    Serve(page, SampleListing());
    QVERIFY(!QTest::currentTestFailed());
    QCOMPARE(page->FolderTree()->currentIndex().data(ShareFolderModel::PathRole).toString(),
             QStringLiteral("music\\rock\\live"));
    QCOMPARE(Column(page->FileList()->model(), 0), QStringList{QStringLiteral("c.mp3")});
}

void TestBrowse::closingPageRemovesItems()
{
    ShareForm* page = BrowseAndServe(QStringLiteral("bob5"), SampleListing());
    QVERIFY(page);
    // While the page is open the user links to a user_share_tab item. Closing the page removes
    // that link and the user_share link, and in time every file and folder item.
    QVERIFY(d.GetType("user")->HasItem(Value("bob5"))["user_share_tab"]);
    QVERIFY(eventToolBar->EventButton(page));
    const int index = sharesForm->Pages()->indexOf(page);
    QWidget* close = sharesForm->Pages()->tabBar()->tabButton(index, QTabBar::RightSide);
    QVERIFY(close);
    QTest::mouseClick(close, Qt::LeftButton);
    QCOMPARE(sharesForm->Pages()->count(), 0);
    QVERIFY(!Page(QStringLiteral("bob5")));
    QVERIFY(!eventToolBar->EventButton(page));
    QVERIFY(!d.GetType("user")->HasItem(Value("bob5"))["user_share_tab"]);
    QVERIFY(!d.GetType("user")->HasItem(Value("bob5"))["user_share"]);
    QTRY_COMPARE(d.GetType("user_share_file")->GetItems().size(), std::size_t(0));
    QTRY_COMPARE(d.GetType("user_share_folder")->GetItems().size(), std::size_t(0));
}

void TestBrowse::hostileListingStaysInTheDownloadFolder()
{
    // Every folder key gets all seven names, so 8 folders times 7 names gives 56 entries, each
    // distinct within its folder.
    FileInfoMap hostile;
    for (const char* folder :
         {"\\..\\..\\etc", "\\..", "..", "\\a\\..\\..\\..\\x", "/abs/path", "C:\\win", "\\a\\\\\\b", "\\"})
        for (const char* name : {"..", ".", "a/b", "..\\..\\evil", "/etc/passwd", "", "ok.txt"})
            hostile.folders[folder].insert(File(name, 10));
    ShareForm* page = BrowseAndServe(QStringLiteral("mallory"), hostile);
    QVERIFY(page);
    QTreeView* tree = page->FolderTree();
    // Collapsed, each top-level row keeps its own on-screen rectangle for the context menu.
    tree->collapseAll();
    // Download Folder on each top-level row queues it and every folder below it, which covers
    // every listed folder.
    for (int row = 0; row < tree->model()->rowCount(); ++row) {
        RequestContextMenu(tree, tree->model()->index(row, 0));
        TriggerMenuEntry(QStringLiteral("folderMenu"), QStringLiteral("Download Folder"));
    }
    // Every file of every folder is queued, each target inside the download folder.
    QCOMPARE(d.GetType("download_entry")->ItemCount(), std::size_t(8 * 7));
    // The trailing slash keeps a sibling folder, such as "downloads2", from passing the prefix
    // test.
    const QString downloads = QDir::cleanPath(GetSetting("download_folder")) + u'/';
    for (const ItemPtr& entry : d.GetType("download_entry")->GetItems())
        for (const bool complete : {false, true}) {
            const QString target = QDir::cleanPath(
                TransferPaths::ToFileSystem(transferQueueManager->GetDownloadTargetPath(entry, complete)));
            QVERIFY2(target.startsWith(downloads), qPrintable(target));
        }
}

void TestBrowse::uploadPageOffersFiles()
{
    const QString root = m_home.filePath(QStringLiteral("outbox"));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/sub/deeper")));
    // One file on each level: outbox, sub and deeper.
    for (const char* name : {"/one.txt", "/sub/two.txt", "/sub/deeper/three.txt"}) {
        QFile file(root + QLatin1String(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("fernwave");
    }
    // The spy exists before the folder is added, so a quick walk is not missed.
    QSignalSpy walked(sharedFoldersManager, &SharedFoldersManager::SharedFolderWalked);
    ItemPtr folder = sharedFoldersManager->AddSharedFolder(root);
    folder += d.GetType("shared_public")->GetGlobalNullItem();
    QTRY_VERIFY_WITH_TIMEOUT(!walked.isEmpty(), 60000);

    PlaceUser(QStringLiteral("frank"));
    sharesForm->OpenUploadBrowse(QStringLiteral("frank"));
    UploadForm* page = sharesForm->GetUploadForm(QStringLiteral("frank"));
    QVERIFY(page);
    QCOMPARE(sharesForm->Pages()->currentWidget(), page);
    QCOMPARE(sharesForm->Pages()->tabText(sharesForm->Pages()->currentIndex()), QStringLiteral("Upload to frank"));
    QTRY_VERIFY_WITH_TIMEOUT(!page->IsBuilding() && page->Share(), 30000);
    // The own listing is the page's own: the user's browse listing stays apart.
    QVERIFY(!page->Share()["user"]);
    QTreeView* tree = page->FolderTree();
    // The shared root shows under its folder name.
    QCOMPARE(Column(tree->model(), 0), QStringList{QStringLiteral("outbox")});

    // "upload_share_file" on the selected file.
    const QModelIndex outbox = tree->model()->index(0, 0);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(outbox).center());
    // The folder's listed path, used to build the offered file's path and to find "sub".
    const QString outboxPath = outbox.data(ShareFolderModel::PathRole).toString();
    QTreeView* files = page->FileList();
    QCOMPARE(Column(files->model(), 0), QStringList{QStringLiteral("one.txt")});
    QTest::mouseClick(files->viewport(), Qt::LeftButton, {}, files->visualRect(files->model()->index(0, 0)).center());
    // Focus on the file list switches the toolbar to upload_files.
    Focus(files);
    QCOMPARE(actionBar->CurrentSet(), QStringLiteral("upload_files"));
    actionBar->ButtonForId(QStringLiteral("upload_share_file"))->trigger();
    QTRY_COMPARE(d.GetType("upload_entry")->GetItems().size(), std::size_t(1));
    QCOMPARE(files->model()->index(0, 0).data(ShareFileModel::IconNameRole).toString(),
             QStringLiteral(":/icons/upload_icon"));
    // frank hears of the offer, under the file's path.
    AcceptConnection();
    const QByteArray offered = str((outboxPath + QStringLiteral("\\one.txt")).toUtf8());
    QByteArray heard;
    // Each poll adds at most one frame, then looks for the offered path in everything heard so
    // far.
    QTRY_VERIFY_WITH_TIMEOUT((heard += m_peer->has() ? m_peer->take() : QByteArray(), heard.contains(offered)), 30000);

    // "upload_share_folder" on "sub" offers it and the folder below.
    Focus(tree);
    tree->setCurrentIndex(page->Folders()->IndexOfPath(outboxPath + QStringLiteral("\\sub")));
    QCOMPARE(actionBar->CurrentSet(), QStringLiteral("upload_folders"));
    actionBar->ButtonForId(QStringLiteral("upload_share_folder"))->trigger();
    // sub holds two.txt and deeper holds three.txt: two more entries, three in all.
    QTRY_COMPARE(d.GetType("upload_entry")->GetItems().size(), std::size_t(3));
    QCOMPARE(page->Folders()
                 ->IndexOfPath(outboxPath + QStringLiteral("\\sub\\deeper"))
                 .data(ShareFolderModel::IconNameRole)
                 .toString(),
             QStringLiteral(":/icons/upload_icon"));

    emit sharesForm->Pages()->tabCloseRequested(sharesForm->Pages()->indexOf(page));
    QVERIFY(!sharesForm->GetUploadForm(QStringLiteral("frank")));
    QTRY_COMPARE(d.GetType("user_share_file")->GetItems().size(), std::size_t(0));
    // Upload entries are removed here, because cleanup removes only download entries.
    d.GetType("upload_entry")->GetItems().Remove();
}

void TestBrowse::userMenuAndSearchLeadToPages()
{
    // The search tab's "Browse Folder" opens the user's page.
    m_window->MainTabs()->setCurrentIndex(int(MainWindow::Tab::Search));
    // Emitted while the Search tab is current; the request switches to the Browse tab and opens
    // the page, which then waits for its listing.
    emit m_window->Search()->BrowseFolderRequested(QStringLiteral("gina"), QStringLiteral("music\\rock"));
    ShareForm* page = Page(QStringLiteral("gina"));
    QVERIFY(page);
    QCOMPARE(m_window->MainTabs()->currentWidget(), sharesForm);
    QCOMPARE(page->findChild<QLabel*>()->text(), QStringLiteral("Requesting file list..."));

    // The user menu's "Browse user's files" and "Upload to user" lead to the pages.
    const auto trigger = [](const QString& user, const QString& text) {
        QMenu menu;
        UserMenuOptions(&menu, user, nullptr);
        for (QAction* action : menu.actions())
            if (action->text() == text)
                return action->trigger(), true;
        return false;
    };
    QVERIFY(trigger(QStringLiteral("hank"), QStringLiteral("Browse user's files")));
    QVERIFY(Page(QStringLiteral("hank")));
    QCOMPARE(sharesForm->Pages()->currentWidget(), Page(QStringLiteral("hank")));
    QVERIFY(trigger(QStringLiteral("hank"), QStringLiteral("Upload to user")));
    QVERIFY(sharesForm->GetUploadForm(QStringLiteral("hank")));
    QCOMPARE(sharesForm->Pages()->currentWidget(), sharesForm->GetUploadForm(QStringLiteral("hank")));

    // A page's tab offers the user menu of its user.
    QTabBar* tabs = sharesForm->Pages()->tabBar();
    // A context menu at the centre of gina's tab.
    const QPoint at = tabs->tabRect(sharesForm->Pages()->indexOf(page)).center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, tabs->mapToGlobal(at));
    QApplication::sendEvent(tabs, &event);
    QMenu* menu = nullptr;
    QTRY_VERIFY((menu = OpenMenu(QStringLiteral("pageUserMenu"))));
    QAction* browse = nullptr;
    for (QAction* action : menu->actions())
        if (action->text() == u"Browse user's files")
            browse = action;
    QVERIFY(browse);
    // The entry carries the page's user as its data.
    QCOMPARE(browse->data().toString(), QStringLiteral("gina"));
    menu->close();
}

QTEST_MAIN(TestBrowse)
#include "test_browse.moc"
