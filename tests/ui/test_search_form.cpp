// The Search tab offscreen, with the real server session (logged in to a
// scripted server on 127.0.0.1), the real download queue, toolbars and graph:
// typing a search, answers grouped into rows, the filter, the orders,
// downloads by double-click, the wish list and its tabs, saved filters,
// related searches and closing a tab.

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QToolBar>
#include <QTreeView>
#include <QTreeWidget>
#include <QtTest>

#include <algorithm>
#include <memory>

#include "core/Data.h"
#include "core/DelayedInvoker.h"
#include "core/ItemSet.h"
#include "core/Settings.h"
#include "core/StartupSchema.h"
#include "net/Server.h"
#include "peer/PeerSchema.h"
#include "presentation/SearchResultRows.h"
#include "presentation/SearchResultsModel.h"
#include "shares/SharesSchema.h"
#include "transfers/TransferQueueManager.h"
#include "ui/ActionSetToolBar.h"
#include "ui/EventToolBar.h"
#include "ui/SearchForm.h"
#include "ui/SearchResultsForm.h"

#include "tests/net/ScriptedServer.h"
#include "tests/presentation/SearchAnswers.h"

namespace {
// Message codes used to pick out, in the frames the scripted server received, the file searches
// and the related-search requests.
constexpr quint32 kFileSearch = 26;
constexpr quint32 kRelatedSearches = 153;

QString QueryOf(const ScriptedServer::Frame& frame)
{
    // Reads a little-endian 32-bit length at byte offset 4, then takes that many bytes from offset
    // 8 as UTF-8. For example, a length of 5 yields body bytes 8 through 12.
    const quint32 length = qFromLittleEndian<quint32>(frame.body.constData() + 4);
    return QString::fromUtf8(frame.body.mid(8, qsizetype(length)));
}

// A person's double-click: QTest's own sends the second press alone, which
// item views ignore unless the first press hit the same row.
void DoubleClick(QWidget* viewport, const QPoint& at)
{
    // The first press and release let the view record the row under the cursor; the double-click
    // and its release then act on that same row.
    QTest::mousePress(viewport, Qt::LeftButton, {}, at);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, at);
    QTest::mouseDClick(viewport, Qt::LeftButton, {}, at);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, at);
}

// Reads column 0 of each top-level row in model order. Comparing the result checks both which
// users are shown and their order.
QStringList UserRows(const SearchResultsModel* model)
{
    QStringList names;
    for (int row = 0; row < model->rowCount(); ++row)
        names.append(model->index(row, 0).data().toString());
    return names;
}
}  // namespace

// One server session is logged in once for the whole run, inside one main window with the action
// and event toolbars. Each test gets a fresh SearchForm as the central widget, and cleanup deletes
// it along with the searches, answers and downloads.
class TestSearchForm : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void typedSearchOpensItsTab();
    void answersOfTwoUsersShareOneTab();
    void minFilesPerFolderHidesFolderAndUser();
    void freeSlotRanksFirstAndOrderSwitches();
    void expansionModesFromTheToolbar();
    void doubleClickedFolderQueuesAlphabetically();
    void contextMenuDownloadsAndBrowses();
    void queuedOrDownloadedFilesAreMarked();
    void wishListSearchOpensItsTabAndAlerts();
    void disabledWishListSearchShowsNothing();
    void wishListRowsAndActions();
    void savedFilters();
    void relatedSearches();
    void closingATabSweepsItsResults();

private:
    SearchResultsForm* Search(const QString& text, bool wishList = false);
    void Feed(SearchResultsForm* form, ItemPtr answer);
    void Press(QWidget* widget, const char* id);

    QTemporaryDir m_home;
    std::unique_ptr<ScriptedServer> m_script;
    std::unique_ptr<Server> m_server;
    std::unique_ptr<QMainWindow> m_window;
    SearchForm* m_search = nullptr;
};

void TestSearchForm::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("HOME", m_home.path().toUtf8());
    QStandardPaths::setTestModeEnabled(true);
    // The settings and data schemas are declared before any server, toolbar or form is created,
    // because all of them read and write those types.
    CreateSettingsSchema();
    Server::CreateData();
    PeerSchema::Create();
    SharesSchema::Create();
    DeclareTypes(StartupSchema::wishListAndNoteTypes);
    DeclareRelations(StartupSchema::wishListAndNoteRelations);
    // Not stored here: cleanupTestCase deletes it through the delayedInvoker global, and
    // TransferQueueManager below is handled the same way.
    new DelayedInvoker;
    m_window = std::make_unique<QMainWindow>();
    auto* actions = new ActionSetToolBar(m_window.get());
    m_window->addToolBar(actions);
    actions->Init();
    m_window->addToolBar(new EventToolBar(m_window.get()));
    new TransferQueueManager;

    m_script = std::make_unique<ScriptedServer>();
    QVERIFY(m_script->IsListening());
    m_server = std::make_unique<Server>();
    // Set at once, so the Search helper and the wish-list tests, which go through gp_server, use
    // this session.
    gp_server = m_server.get();
    SetSetting("server_host", Value("127.0.0.1"));
    SetSetting("server_port", Value(int(m_script->Port())));
    SetSetting("username", Value("me"));
    SetSetting("password", Value("pw"));
    // The spy is made before Connect so that a Connected signal emitted during the exchange is not
    // missed.
    QSignalSpy connected(m_server.get(), &Server::Connected);
    m_server->Connect();
    // Waits until the client's first message, with code 1, has arrived before answering it, so the
    // reply cannot race ahead of the request.
    QTRY_COMPARE(m_script->CountCode(1), 1);
    m_script->Send(Msg(1).u8(1).str("Welcome").u32(0x0100007F).str("hash"));
    // The signal may already have been emitted while the reply was processed, in which case wait
    // times out with the count already at one; either case counts as logged in.
    QVERIFY(connected.wait(5000) || connected.count() == 1);
}

void TestSearchForm::cleanupTestCase()
{
    m_window.reset();
    delete transferQueueManager;
    m_server.reset();
    // Cleared right after the server is destroyed, so the global never points at a deleted
    // session.
    gp_server = nullptr;
    delete delayedInvoker;
}

void TestSearchForm::init()
{
    // Downloads queued by the tests point into the temporary home.
    SetSetting("download_folder", QString(m_home.path() + QStringLiteral("/dl")));
    // A new form for every test, so the tab counts checked as 1 or 2 count only this test's tabs.
    m_search = new SearchForm;
    m_search->Init();
    m_window->setCentralWidget(m_search);
    m_window->resize(1200, 800);
    m_window->show();
    // Waits until the window is exposed, so visualRect and the mouse events below work on real
    // geometry.
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    // Drops frames from earlier tests, so CountCode counts only what this test sends.
    m_script->ClearFrames();
}

void TestSearchForm::cleanup()
{
    // The forms go with the tab, then every search, answer and download.
    delete m_window->takeCentralWidget();
    m_search = nullptr;
    // Downloads are removed through the queue manager's RemoveDownload. The other groups are
    // removed from the data directly, and items left without connections are then swept.
    for (ItemPtr entry : g("download_entry"))
        transferQueueManager->RemoveDownload(entry);
    g("search_request").Remove();
    g("wish_list_item").Remove();
    g("saved_filter").Remove();
    d.RemoveDisconnectedItems();
}

// A manual search as the server session reports it.
SearchResultsForm* TestSearchForm::Search(const QString& text, bool wishList)
{
    // FileSearch returns the request's token, and FormOfToken maps it to its tab. The result may
    // be null, which Feed accepts.
    const uint token = gp_server->FileSearch(text, wishList);
    return m_search->FormOfToken(token);
}

void TestSearchForm::Feed(SearchResultsForm* form, ItemPtr answer)
{
    // Delivers the answer the way the server session would, then flushes the model's pending rows,
    // so row counts and expansion can be checked at once. With a null form, only the delivery
    // happens.
    m_search->OnUserSearchResults(answer);
    if (form)
        form->Model()->FlushPending();
}

void TestSearchForm::Press(QWidget* widget, const char* id)
{
    widget->setFocus(Qt::OtherFocusReason);
    // The button is looked up only after the widget really holds focus, so ButtonForId sees this
    // widget as the focused one.
    QTRY_VERIFY(widget->hasFocus());
    QAction* button = actionBar->ButtonForId(QLatin1String(id));
    // QVERIFY2 inside a helper returns from Press only. The calling test keeps running, and its
    // next check is what then fails.
    QVERIFY2(button, id);
    button->trigger();
}

void TestSearchForm::typedSearchOpensItsTab()
{
    QLineEdit* line = m_search->SearchLine();
    // Passes as long as the accessible name and the object name are not both empty.
    QCOMPARE(line->accessibleName().isEmpty() && line->objectName().isEmpty(), false);
    line->setFocus();
    QTest::keyClicks(line, QStringLiteral("lackluster container"));
    QTest::keyClick(line, Qt::Key_Return);
    QCOMPARE(line->text(), QString());
    QCOMPARE(m_search->ManualTabs()->count(), 1);
    QCOMPARE(m_search->ManualTabs()->tabText(0), QStringLiteral("lackluster container"));
    // Waiting for the related-search request gives the file search time to go out too. That
    // request must then appear exactly once, with the typed text as its query.
    QTRY_COMPARE(m_script->CountCode(kRelatedSearches), 1);
    QCOMPARE(m_script->CountCode(kFileSearch), 1);
    for (const ScriptedServer::Frame& frame : m_script->Frames())
        if (frame.code == kFileSearch)
            QCOMPARE(QueryOf(frame), QStringLiteral("lackluster container"));
    // A blank line sends nothing.
    QTest::keyClicks(line, QStringLiteral("   "));
    QTest::keyClick(line, Qt::Key_Return);
    QCOMPARE(m_search->ManualTabs()->count(), 1);
}

void TestSearchForm::answersOfTwoUsersShareOneTab()
{
    SearchResultsForm* form = Search(QStringLiteral("lackluster"));
    QVERIFY(form);
    // The search request is reached through the form's widget item. Every Feed in these tests
    // attaches its answers to it.
    ItemPtr request = form->WidgetItem()["search_request"];
    Feed(form, StoreAnswer(request, QStringLiteral("anna"), false, 2, 2048, {{QStringLiteral("a\\x.mp3"), 10}}));
    Feed(form, StoreAnswer(request, QStringLiteral("ben"), true, 0, 0, {{QStringLiteral("b\\y.mp3"), 10}}));
    // A second answer from anna merges into her existing row, so there are two user rows and anna
    // holds two folders, a and c.
    Feed(form, StoreAnswer(request, QStringLiteral("anna"), false, 2, 2048, {{QStringLiteral("c\\z.mp3"), 10}}));
    SearchResultsModel* model = form->Model();
    QCOMPARE(UserRows(model).size(), 2);
    const QModelIndex anna = model->index(UserRows(model).indexOf(QStringLiteral("anna")), 0);
    QCOMPARE(model->rowCount(anna), 2);
    // With 2048 given as anna's speed, the speed column reads 2.0.
    QCOMPARE(model->index(anna.row(), SearchResultsModel::SpeedColumn).data().toString(), QStringLiteral("2.0"));
    // Both modes start on: users and folders are open.
    QVERIFY(form->Tree()->isExpanded(anna));
    QVERIFY(form->Tree()->isExpanded(model->index(0, 0, anna)));
    QCOMPARE(m_search->ManualTabs()->count(), 1);
}

void TestSearchForm::minFilesPerFolderHidesFolderAndUser()
{
    SearchResultsForm* form = Search(QStringLiteral("song"));
    ItemPtr request = form->WidgetItem()["search_request"];
    Feed(form,
         StoreAnswer(request, QStringLiteral("anna"), false, 0, 0,
                     {{QStringLiteral("a\\song 1.mp3"), 1}, {QStringLiteral("a\\song 2.mp3"), 1}}));
    Feed(form,
         StoreAnswer(request, QStringLiteral("ben"), false, 0, 0,
                     {{QStringLiteral("b\\song 1.mp3"), 1},
                      {QStringLiteral("b\\song 2.mp3"), 1},
                      {QStringLiteral("b\\song 3.mp3"), 1}}));
    QCOMPARE(UserRows(form->Model()).size(), 2);
    form->FilterLine()->setFocus();
    // With mfif:3, anna's folder of 2 files is hidden and her user row goes with it, while ben's
    // folder of 3 files stays.
    QTest::keyClicks(form->FilterLine(), QStringLiteral("mfif:3"));
    QCOMPARE(UserRows(form->Model()), QStringList{"ben"});
    // The one remaining user row is still expanded after filtering.
    QVERIFY(form->Tree()->isExpanded(form->Model()->index(0, 0)));
    // Clear brings anna back.
    QTest::mouseClick(form->findChild<QPushButton*>(QStringLiteral("clearFilter")), Qt::LeftButton);
    QCOMPARE(UserRows(form->Model()).size(), 2);
}

void TestSearchForm::freeSlotRanksFirstAndOrderSwitches()
{
    SearchResultsForm* form = Search(QStringLiteral("song"));
    ItemPtr request = form->WidgetItem()["search_request"];
    // Answers arrive out of order; the deferred sort puts them right.
    m_search->OnUserSearchResults(
        StoreAnswer(request, QStringLiteral("queued"), false, 3, 90000, {{QStringLiteral("q\\song.mp3"), 1}}));
    m_search->OnUserSearchResults(
        StoreAnswer(request, QStringLiteral("empty"), false, 0, 50000, {{QStringLiteral("e\\song.mp3"), 1}}));
    m_search->OnUserSearchResults(
        StoreAnswer(request, QStringLiteral("free"), true, 7, 100, {{QStringLiteral("f\\song.mp3"), 1}}));
    // The default order ranks free first, then empty, then queued.
    const QStringList available{"free", "empty", "queued"};
    QTRY_COMPARE_WITH_TIMEOUT(UserRows(form->Model()), available, 10000);

    Press(form->Tree(), "order_by_fastest");
    // Ordering by fastest sorts by the last number descending: queued at 90000, empty at 50000,
    // free at 100.
    QCOMPARE(UserRows(form->Model()), (QStringList{"queued", "empty", "free"}));
    // The active order's button text carries an [on] mark, and the other order's button has none.
    QCOMPARE(actionBar->ButtonForId(QStringLiteral("order_by_fastest"))->text(),
             QStringLiteral("Order by Fastest [on]"));
    QCOMPARE(actionBar->ButtonForId(QStringLiteral("order_by_available"))->text(),
             QStringLiteral("Order by Available"));
    Press(form->Tree(), "order_by_available");
    QCOMPARE(UserRows(form->Model()), available);
}

void TestSearchForm::expansionModesFromTheToolbar()
{
    SearchResultsForm* form = Search(QStringLiteral("song"));
    ItemPtr request = form->WidgetItem()["search_request"];
    Feed(form, StoreAnswer(request, QStringLiteral("anna"), false, 0, 0, {{QStringLiteral("a\\song.mp3"), 1}}));
    // Both indexes are taken before any toggling; they stay valid because the toggles change
    // expansion, not rows.
    const QModelIndex anna = form->Model()->index(0, 0);
    const QModelIndex folder = form->Model()->index(0, 0, anna);
    Press(form->Tree(), "expand_users");
    QCOMPARE(actionBar->ButtonForId(QStringLiteral("expand_users"))->text(), QStringLiteral("Expand Users [off]"));
    QVERIFY(!form->Tree()->isExpanded(anna));
    // The expand-users mode is stored on the form's widget item as the text "no".
    QCOMPARE(form->WidgetItem()["expand_users"].AsString(), QStringLiteral("no"));
    Press(form->Tree(), "expand_folders");
    QVERIFY(!form->Tree()->isExpanded(folder));
    // A later answer follows the modes.
    Feed(form, StoreAnswer(request, QStringLiteral("ben"), false, 0, 0, {{QStringLiteral("b\\song.mp3"), 1}}));
    QVERIFY(!form->Tree()->isExpanded(form->Model()->index(1, 0)));
    Press(form->Tree(), "expand_users");
    // Turning user expansion back on reopens anna, but her folder stays closed because folder
    // expansion is still off.
    QVERIFY(form->Tree()->isExpanded(anna));
    QVERIFY(!form->Tree()->isExpanded(folder));
}

void TestSearchForm::doubleClickedFolderQueuesAlphabetically()
{
    SearchResultsForm* form = Search(QStringLiteral("song"));
    ItemPtr request = form->WidgetItem()["search_request"];
    // The files arrive out of name order with sizes 3, 1 and 2, and song d sits in a different
    // folder.
    Feed(form,
         StoreAnswer(request, QStringLiteral("anna"), false, 0, 0,
                     {{QStringLiteral("music\\album\\song c.mp3"), 3},
                      {QStringLiteral("music\\album\\song a.mp3"), 1},
                      {QStringLiteral("music\\album\\song b.mp3"), 2},
                      {QStringLiteral("music\\other\\song d.mp3"), 4}}));
    SearchResultsModel* model = form->Model();
    // Takes the FolderColumn cell of anna's first folder row. The double-click lands on this cell.
    QModelIndex folder = model->index(0, SearchResultsModel::FolderColumn, model->index(0, 0));
    QCOMPARE(model->FolderOf(folder), QStringLiteral("music\\album"));
    QTreeView* tree = form->Tree();
    const QRect rect = tree->visualRect(folder);
    QVERIFY(rect.isValid());
    DoubleClick(tree->viewport(), rect.center());

    QStringList names;
    // Sorting by queue order shows the folder's files queued by name (a, b, c) whatever their
    // arrival order. Song d from the other folder is not queued, and each entry carries the
    // folder, the search text and the queued status.
    for (ItemPtr entry : g("download_entry").SortNumericBy("download_order", true)) {
        names.append(entry["file_name"].AsString());
        QCOMPARE(entry["remote_folder"].AsString(), QStringLiteral("music\\album"));
        QCOMPARE(entry["search_request_text"].AsString(), QStringLiteral("song"));
        QCOMPARE(entry["download_entry_status"].AsString(), QStringLiteral("queued"));
    }
    QCOMPARE(names, (QStringList{"song a.mp3", "song b.mp3", "song c.mp3"}));
    // The folder's first file row, looked up under the folder's column-0 index, is marked queued
    // and gets an icon.
    const QModelIndex first = model->index(0, SearchResultsModel::FileColumn, folder.siblingAtColumn(0));
    QCOMPARE(first.data(SearchResultsModel::DownloadStateRole).toInt(), int(SearchResultDownloadState::Queued));
    QVERIFY(!first.data(Qt::DecorationRole).isNull());
    // The folder row stays as it was: a double-click downloads, it does not fold.
    QVERIFY(tree->isExpanded(folder.siblingAtColumn(0)));
}

void TestSearchForm::contextMenuDownloadsAndBrowses()
{
    SearchResultsForm* form = Search(QStringLiteral("song"));
    ItemPtr request = form->WidgetItem()["search_request"];
    Feed(form,
         StoreAnswer(request, QStringLiteral("anna"), false, 0, 0,
                     {{QStringLiteral("x\\song 2.mp3"), 1}, {QStringLiteral("x\\song 1.mp3"), 1}}));
    SearchResultsModel* model = form->Model();
    const QModelIndex folder = model->index(0, 0, model->index(0, 0));
    const QModelIndex file = model->index(1, SearchResultsModel::FileColumn, folder);
    QSignalSpy browse(m_search, &SearchForm::BrowseFolderRequested);

    // Emits the tree's context-menu signal at the row's centre and finds the menu by object name
    // among the form's children. Each menu is deleted afterwards, so the next lookup cannot return
    // an old one.
    auto menuAt = [&](const QModelIndex& index) -> QMenu* {
        const QPoint at = form->Tree()->visualRect(index).center();
        emit form->Tree()->customContextMenuRequested(at);
        return form->findChild<QMenu*>(QStringLiteral("resultMenu"));
    };
    QMenu* menu = menuAt(file);
    QVERIFY(menu);
    QStringList texts;
    for (QAction* action : menu->actions())
        texts.append(action->text());
    QVERIFY2(texts.contains(QStringLiteral("Download File(s)")) &&
                 texts.contains(QStringLiteral("Download Folder(s)")) &&
                 texts.contains(QStringLiteral("Browse Folder")) && texts.contains(QStringLiteral("Message user")),
             qPrintable(texts.join(QLatin1Char(','))));
    // The user's own menu follows, for the row's user.
    for (QAction* action : menu->actions())
        if (action->text() == QLatin1String("Message user"))
            QCOMPARE(action->data().toString(), QStringLiteral("anna"));
    for (QAction* action : menu->actions())
        if (action->text() == QLatin1String("Browse Folder"))
            action->trigger();
    QCOMPARE(browse.count(), 1);
    // The browse request carries the row's user and the folder, here anna and x.
    QCOMPARE(browse.first(), (QVariantList{QStringLiteral("anna"), QStringLiteral("x")}));
    menu->close();
    delete menu;

    // "Download Folder(s)" on one file row takes its whole folder.
    menu = menuAt(file);
    for (QAction* action : menu->actions())
        if (action->text() == QLatin1String("Download Folder(s)"))
            action->trigger();
    // Both files of folder x are queued, although the menu was opened on a single file row.
    QCOMPARE(g("download_entry").size(), std::size_t(2));
    delete menu;
}

void TestSearchForm::queuedOrDownloadedFilesAreMarked()
{
    // One file already fetched, one waiting in the queue, before the search.
    transferQueueManager->SetDownloadEntryStatus(
        transferQueueManager->AddDownload(QStringLiteral("anna"), "done.mp3", "x", 1, 0), QStringLiteral("complete"));
    transferQueueManager->AddDownload(QStringLiteral("anna"), "waiting.mp3", "x", 1, 0);
    SearchResultsForm* form = Search(QStringLiteral("mp3"));
    ItemPtr request = form->WidgetItem()["search_request"];
    Feed(form,
         StoreAnswer(request, QStringLiteral("anna"), false, 0, 0,
                     {{QStringLiteral("x\\done.mp3"), 1},
                      {QStringLiteral("x\\new.mp3"), 1},
                      {QStringLiteral("x\\waiting.mp3"), 1}}));
    // Sorting at once puts the rows in name order (done, new, waiting), which gives the expected
    // states complete, none and queued.
    form->Sort();
    SearchResultsModel* model = form->Model();
    const QModelIndex folder = model->index(0, 0, model->index(0, 0));
    auto state = [&](int row) {
        return model->index(row, SearchResultsModel::FileColumn, folder)
            .data(SearchResultsModel::DownloadStateRole)
            .toInt();
    };
    QCOMPARE(state(0), int(SearchResultDownloadState::Complete));
    QCOMPARE(state(1), int(SearchResultDownloadState::None));
    QCOMPARE(state(2), int(SearchResultDownloadState::Queued));
    // A completed file also gets an explanatory tooltip.
    QCOMPARE(model->index(0, SearchResultsModel::FileColumn, folder).data(Qt::ToolTipRole).toString(),
             QStringLiteral("Already downloaded"));
}

void TestSearchForm::wishListSearchOpensItsTabAndAlerts()
{
    // The wish-list entry is built by hand: the item itself, its enabled marker and the filter
    // text mp3.
    ItemPtr wish = d.GetType("wish_list_item")->GetItem(Value("lackluster"));
    wish += d.GetType("wish_list_item_enabled")->GetGlobalNullItem();
    wish += d.GetType("wish_list_item_filter_text")->GetItem(Value("mp3"));
    const uint token = gp_server->FileSearch(QStringLiteral("lackluster"), true);
    // No tab before anything answers.
    QCOMPARE(m_search->WishListTabs()->count(), 0);
    // The request created for the token is looked up in the data, so answers can be attached to
    // it.
    ItemPtr request = d.GetType("search_request")->HasItem(Value(token));
    QVERIFY(request);
    m_search->OnUserSearchResults(
        StoreAnswer(request, QStringLiteral("anna"), false, 0, 0, {{QStringLiteral("a\\lackluster.ogg"), 1}}));
    QCOMPARE(m_search->WishListTabs()->count(), 1);
    auto* form = qobject_cast<SearchResultsForm*>(m_search->WishListTabs()->widget(0));
    // The new tab's filter line starts with the entry's filter text.
    QCOMPARE(form->FilterLine()->text(), QStringLiteral("mp3"));
    form->Model()->FlushPending();
    // The entry's filter hides the only row: no alert yet.
    QCOMPARE(form->Model()->rowCount(), 0);
    // Without a visible row, the form's widget item gets no alerted connection.
    QVERIFY(!form->WidgetItem().IsConnected("search_results_widget_alerted"));

    // A re-run joins the same tab; a visible row raises the alert once.
    const uint again = gp_server->FileSearch(QStringLiteral("lackluster"), true);
    QCOMPARE(m_search->FormOfToken(again), form);
    ItemPtr second = d.GetType("search_request")->HasItem(Value(again));
    // A row that passes the filter does raise the alert and adds a button for the form on the
    // event toolbar.
    Feed(form, StoreAnswer(second, QStringLiteral("ben"), false, 0, 0, {{QStringLiteral("b\\lackluster.mp3"), 1}}));
    QCOMPARE(form->Model()->rowCount(), 1);
    QVERIFY(form->WidgetItem().IsConnected("search_results_widget_alerted"));
    QVERIFY(eventToolBar->EventButton(form));

    // The filter typed here is the entry's.
    form->FilterLine()->clear();
    QTest::keyClicks(form->FilterLine(), QStringLiteral("ogg"));
    QCOMPARE(wish["wish_list_item_filter_text"].AsString(), QStringLiteral("ogg"));
    // The event is removed here because the event toolbar belongs to the shared window and would
    // otherwise carry into later tests.
    eventToolBar->RemoveEvent(form);
}

void TestSearchForm::disabledWishListSearchShowsNothing()
{
    // The entry has no enabled marker, so it counts as disabled and its answers open no tab.
    d.GetType("wish_list_item")->GetItem(Value("quiet"));
    const uint token = gp_server->FileSearch(QStringLiteral("quiet"), true);
    ItemPtr request = d.GetType("search_request")->HasItem(Value(token));
    m_search->OnUserSearchResults(
        StoreAnswer(request, QStringLiteral("anna"), false, 0, 0, {{QStringLiteral("a\\quiet.mp3"), 1}}));
    QCOMPARE(m_search->WishListTabs()->count(), 0);
}

void TestSearchForm::wishListRowsAndActions()
{
    QLineEdit* line = m_search->SearchLine();
    QTest::keyClicks(line, QStringLiteral("beta"));
    QTest::mouseClick(m_search->findChild<QPushButton*>(QStringLiteral("addToWishList")), Qt::LeftButton);
    line->clear();
    QTest::keyClicks(line, QStringLiteral("alpha"));
    QTest::mouseClick(m_search->findChild<QPushButton*>(QStringLiteral("addToWishList")), Qt::LeftButton);
    QTreeWidget* list = m_search->WishListTree();
    QCOMPARE(list->topLevelItemCount(), 2);
    // The list is sorted by name: alpha is first although it was added second, and column 1 shows
    // Y for an enabled entry.
    QCOMPARE(list->topLevelItem(0)->text(0), QStringLiteral("alpha"));
    QCOMPARE(list->topLevelItem(0)->text(1), QStringLiteral("Y"));

    // Unticking a box disables the entry.
    QTreeWidgetItem* alpha = list->topLevelItem(0);
    // Unchecking disconnects the enabled marker from the entry and clears the Y.
    alpha->setCheckState(0, Qt::Unchecked);
    ItemPtr alphaItem = d.GetType("wish_list_item")->HasItem(Value("alpha"));
    QVERIFY(!alphaItem.IsConnected("wish_list_item_enabled"));
    QCOMPARE(alpha->text(1), QString());

    // Enable-all and disable-all are triggered with the list focused and change every row's check
    // box along with the data.
    Press(list, "enable_all_wish_list_items");
    QVERIFY(alphaItem.IsConnected("wish_list_item_enabled"));
    QCOMPARE(alpha->checkState(0), Qt::Checked);
    Press(list, "disable_all_wish_list_items");
    QCOMPARE(list->topLevelItem(1)->checkState(0), Qt::Unchecked);

    list->setCurrentItem(list->topLevelItem(1));
    // Removes the current row, which is beta after alpha, both from the list and from the data.
    Press(list, "remove_wish_list_item");
    QCOMPARE(list->topLevelItemCount(), 1);
    QVERIFY(!d.GetType("wish_list_item")->HasItem(Value("beta")));

    // The results tab's action adds and removes its search.
    SearchResultsForm* form = Search(QStringLiteral("gamma"));
    // The same action toggles: the first press adds gamma and renames the button, and the second
    // press removes gamma again.
    Press(form->Tree(), "add_remove_wishlist");
    QVERIFY(d.GetType("wish_list_item")->HasItem(Value("gamma")));
    QCOMPARE(actionBar->ButtonForId(QStringLiteral("add_remove_wishlist"))->text(),
             QStringLiteral("Remove from Wish List"));
    Press(form->Tree(), "add_remove_wishlist");
    QVERIFY(!d.GetType("wish_list_item")->HasItem(Value("gamma")));
}

void TestSearchForm::savedFilters()
{
    SearchResultsForm* form = Search(QStringLiteral("song"));
    QTest::keyClicks(form->FilterLine(), QStringLiteral("  Live   -DEMO "));
    QTest::mouseClick(form->findChild<QPushButton*>(QStringLiteral("saveFilter")), Qt::LeftButton);
    // The saved text is trimmed, has its inner spaces collapsed and is lowercased, so "  Live
    // -DEMO " becomes "live -demo".
    QVERIFY(d.GetType("saved_filter")->HasItem(Value("live -demo")));
    SearchResultsForm* other = Search(QStringLiteral("tune"));
    auto* combo = other->findChild<QComboBox*>(QStringLiteral("savedFilters"));
    // Index 0 is a placeholder. QTRY is used because the combo in another tab lists the new filter
    // only after it updates.
    QTRY_COMPARE(combo->count(), 2);
    QCOMPARE(combo->itemText(0), QStringLiteral("-- saved filters"));
    QCOMPARE(combo->itemText(1), QStringLiteral("live -demo"));
    combo->setCurrentIndex(1);
    // setCurrentIndex does not emit activated, so the signal is emitted by hand, as a user's pick
    // would do.
    emit combo->activated(1);
    QCOMPARE(other->FilterLine()->text(), QStringLiteral("live -demo"));
    QTest::mouseClick(other->findChild<QPushButton*>(QStringLiteral("removeFilter")), Qt::LeftButton);
    QVERIFY(!d.GetType("saved_filter")->HasItem(Value("live -demo")));
    auto* first = form->findChild<QComboBox*>(QStringLiteral("savedFilters"));
    // Once the filter is removed, the first tab's combo holds only the placeholder.
    QTRY_COMPARE(first->count(), 1);
}

void TestSearchForm::relatedSearches()
{
    m_search->StartSearch(QStringLiteral("blue"));
    QTRY_COMPARE(m_script->CountCode(kRelatedSearches), 1);
    m_script->Send(
        Msg(kRelatedSearches).str("blue").u32(3).str("blue moon").i32(2).str("blue note").i32(1).str("navy").i32(3));
    QListWidget* related = m_search->RelatedSearches();
    QTRY_COMPARE(related->count(), 3);
    // The list is ordered by the number ascending: blue note (1), blue moon (2), navy (3).
    QCOMPARE(related->item(0)->text(), QStringLiteral("blue note"));
    QCOMPARE(related->item(2)->text(), QStringLiteral("navy"));
    // A single click only copies the term into the search line; the double-click below starts a
    // search and opens a tab.
    QTest::mouseClick(related->viewport(), Qt::LeftButton, {}, related->visualItemRect(related->item(1)).center());
    QCOMPARE(m_search->SearchLine()->text(), QStringLiteral("blue moon"));
    DoubleClick(related->viewport(), related->visualItemRect(related->item(2)).center());
    // Frames of earlier tests may still trickle in: look for this one by its text.
    QTRY_VERIFY(std::any_of(m_script->Frames().begin(), m_script->Frames().end(), [](const auto& frame) {
        return frame.code == kFileSearch && QueryOf(frame) == QLatin1String("navy");
    }));
    QTRY_COMPARE(m_search->ManualTabs()->count(), 2);
    QCOMPARE(m_search->ManualTabs()->tabText(1), QStringLiteral("navy"));
}

void TestSearchForm::closingATabSweepsItsResults()
{
    SearchResultsForm* form = Search(QStringLiteral("song"));
    ItemPtr request = form->WidgetItem()["search_request"];
    Feed(form,
         StoreAnswer(request, QStringLiteral("anna"), false, 0, 0,
                     {{QStringLiteral("a\\song.mp3"), 1}, {QStringLiteral("b\\song.mp3"), 1}}));
    // The QPointer shows whether the form is deleted by the click on the tab's close button.
    QPointer<SearchResultsForm> alive(form);
    QWidget* close = m_search->ManualTabs()->tabBar()->tabButton(0, QTabBar::RightSide);
    QVERIFY(close);
    QTest::mouseClick(close, Qt::LeftButton);
    QVERIFY(!alive);
    // The results widget item is gone at once; the answers are removed later, hence the waits
    // below.
    QVERIFY(g("search_results_widget").empty());
    // The answers go in slices, then the sweep.
    QTRY_VERIFY(g("search_request").empty());
    QTRY_VERIFY(g("search_results").empty());
    QTRY_VERIFY(g("search_result").empty());
    // The sweep also removes the file-name item that only these answers used.
    QTRY_VERIFY(!d.GetType("search_result_file_name")->HasItem(Value("song.mp3")));
}

QTEST_MAIN(TestSearchForm)
#include "test_search_form.moc"
