// What the search tabs do to the graph without a widget: queueing found files
// for download, telling whether a found file is wanted already, the wish
// list's entries, and taking a closed search's answers out in slices.

#include <QtTest>

#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

#include "core/Data.h"
#include "core/ItemSet.h"
#include "core/Settings.h"
#include "core/StartupSchema.h"
#include "net/Server.h"
#include "peer/PeerSchema.h"
#include "presentation/SearchResultDownloads.h"
#include "presentation/SearchSchema.h"
#include "presentation/SearchSweeper.h"
#include "presentation/WishList.h"
#include "shares/SharesSchema.h"
#include "transfers/TransferQueueManager.h"

#include "tests/presentation/SearchAnswers.h"

// All slots share one temporary home and one transfer queue manager, while init empties the graph
// before each slot.
class TestSearchGraph : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void queuedInTheOrderGivenAndLinkedToTheSearch();
    void downloadState_data();
    void downloadState();
    void wishListEntries();
    void closedSearchesLeaveInSlices();

private:
    // Used as HOME, so the settings and download paths the tests produce fall inside a directory
    // that is deleted with the fixture.
    QTemporaryDir m_home;
    // Owns the queue manager, whose raw pointer is also published in the global
    // transferQueueManager.
    std::unique_ptr<TransferQueueManager> m_queue;
};

void TestSearchGraph::initTestCase()
{
    QVERIFY(m_home.isValid());
    // HOME and the standard-paths test mode are set before any schema is created, so every
    // location resolved afterwards points into the temporary directory.
    qputenv("HOME", m_home.path().toUtf8());
    QStandardPaths::setTestModeEnabled(true);
    CreateSettingsSchema();
    Server::CreateData();
    PeerSchema::Create();
    SharesSchema::Create();
    // The wish-list and note types and relations are declared before any WishList call uses them.
    DeclareTypes(StartupSchema::wishListAndNoteTypes);
    DeclareRelations(StartupSchema::wishListAndNoteRelations);
    // The manager is created and published in the global before SearchSchema::Create runs.
    m_queue = std::make_unique<TransferQueueManager>();
    transferQueueManager = m_queue.get();
    SearchSchema::Create();
}

void TestSearchGraph::cleanupTestCase()
{
    m_queue.reset();
}

void TestSearchGraph::init()
{
    // Every item is removed, so each slot starts from an empty graph. The download folder is then
    // set again under the temporary home.
    d.RemoveAllItems();
    SetSetting("download_folder", QString(m_home.path() + QStringLiteral("/dl")));
}

void TestSearchGraph::queuedInTheOrderGivenAndLinkedToTheSearch()
{
    // StoreSearch and StoreAnswer build a request and a user's answer in the graph. Answer files
    // are given as backslash paths, each with a size.
    ItemPtr request = StoreSearch(1, QStringLiteral("song"));
    ItemPtr answer = StoreAnswer(request, QStringLiteral("anna"), false, 0, 0,
                                 {{QStringLiteral("music\\b.mp3"), 20}, {QStringLiteral("music\\a.mp3"), 10}});
    // Sorted by file name, a.mp3 comes first even though the answer listed b.mp3 first. The
    // entries must follow this given order.
    const std::list<ItemPtr> byName =
        answer.GetItems("search_result").SortAlphabeticBy("search_result_file_name", true);
    const std::vector<ItemPtr> results(byName.begin(), byName.end());
    const std::vector<ItemPtr> entries = QueueSearchResults(results, QStringLiteral("song"));
    QCOMPARE(entries.size(), std::size_t(2));
    // The path music\a.mp3 is split into remote_folder music and file_name a.mp3.
    QCOMPARE(entries[0]["file_name"].AsString(), QStringLiteral("a.mp3"));
    QCOMPARE(entries[0]["remote_folder"].AsString(), QStringLiteral("music"));
    QCOMPARE(entries[0]["file_size"].AsInt64(), 10);
    QCOMPARE(entries[0]["user"].AsString(), QStringLiteral("anna"));
    // download_order rises in the order the entries were queued.
    QVERIFY(entries[0]["download_order"].AsInt64() < entries[1]["download_order"].AsInt64());
    QCOMPARE(entries[1]["search_request_text"].AsString(), QStringLiteral("song"));
    // Queued again from another search: the same entry, still linked to the first.
    QCOMPARE(QueueSearchResults({results[0]}, QStringLiteral("other")).front(), entries[0]);
    QCOMPARE(entries[0]["search_request_text"].AsString(), QStringLiteral("song"));
}

void TestSearchGraph::downloadState_data()
{
    QTest::addColumn<QString>("status");  // of anna's x\a.mp3; empty: not queued
    QTest::addColumn<bool>("cleared");    // complete, then cleared from the list
    QTest::addColumn<int>("expected");
    // An empty status means no download entry is made at all.
    QTest::newRow("never asked for") << "" << false << int(SearchResultDownloadState::None);
    QTest::newRow("queued") << "queued" << false << int(SearchResultDownloadState::Queued);
    // A failed download still counts as wanted, so it reports Queued.
    QTest::newRow("failed still wanted") << "failed" << false << int(SearchResultDownloadState::Queued);
    QTest::newRow("complete") << "complete" << false << int(SearchResultDownloadState::Complete);
    // Once cleared, only the complete_download record is left to show the file was fetched. It is
    // matched with the remote folder music\x read as the relative folder x.
    QTest::newRow("complete and cleared") << "complete" << true << int(SearchResultDownloadState::Complete);
}

void TestSearchGraph::downloadState()
{
    QFETCH(QString, status);
    QFETCH(bool, cleared);
    if (!status.isEmpty()) {
        // The arguments are the user, the file name and the remote folder in backslash form, then
        // two numbers.
        ItemPtr entry = m_queue->AddDownload(QStringLiteral("anna"), "a.mp3", "music\\x", 1, 0);
        m_queue->SetDownloadEntryStatus(entry, status);
        if (cleared) {
            // As a finished download is recorded: the local folder and name it was saved under.
            ItemPtr record = d.GetType("complete_download")->NewItem();
            record += d.GetType("user")->GetItem(Value("anna"));
            record += d.GetType("complete_download_relative_folder")->GetItem(Value("x"));
            record += d.GetType("complete_download_filename")->GetItem(Value("a.mp3"));
            // The entry is removed only after the record exists, so from here on the state can
            // come only from the record.
            m_queue->RemoveDownload(entry);
        }
    }
    // QTEST compares the value against the expected column of the current data row.
    QTEST(int(DownloadStateOf(QStringLiteral("anna"), QStringLiteral("music\\x"), QStringLiteral("a.mp3"))),
          "expected");
    // Another user's file of that name, or another folder, is not it.
    QCOMPARE(DownloadStateOf(QStringLiteral("ben"), QStringLiteral("music\\x"), QStringLiteral("a.mp3")),
             SearchResultDownloadState::None);
    QCOMPARE(DownloadStateOf(QStringLiteral("anna"), QStringLiteral("music\\y"), QStringLiteral("a.mp3")),
             SearchResultDownloadState::None);
}

void TestSearchGraph::wishListEntries()
{
    // Text that is only blanks is not added, and Add returns a null item.
    QVERIFY(!WishList::Add(QStringLiteral("   ")));
    ItemPtr item = WishList::Add(QStringLiteral("lackluster"));
    QVERIFY(WishList::IsEnabled(item));
    WishList::SetEnabled(item, false);
    QVERIFY(!WishList::IsEnabled(item));
    // Adding an existing entry enables it again.
    QCOMPARE(WishList::Add(QStringLiteral("lackluster")), item);
    QVERIFY(WishList::IsEnabled(item));
    // The second Add made no new item: there is still exactly one wish_list_item.
    QCOMPARE(g("wish_list_item").size(), std::size_t(1));
    WishList::Remove(QStringLiteral("lackluster"));
    // After Remove, Find gives a null item.
    QVERIFY(!WishList::Find(QStringLiteral("lackluster")));
}

void TestSearchGraph::closedSearchesLeaveInSlices()
{
    // 40 users with 50 files each put 2000 results under request 5, more than one slice of
    // sweeping.
    ItemPtr request = StoreSearch(5, QStringLiteral("song"));
    for (int user = 0; user < 40; ++user) {
        QList<FoundFile> files;
        for (int k = 0; k < 50; ++k)
            files.append({QStringLiteral("f%1\\song %2.mp3").arg(user).arg(k), k + 1});
        StoreAnswer(request, QStringLiteral("user%1").arg(user), false, 0, 0, files);
    }
    // A second request whose answer has the same folder and file name that user0 also sent to
    // request 5. That result must survive the sweep.
    ItemPtr kept = StoreSearch(6, QStringLiteral("song"));
    StoreAnswer(kept, QStringLiteral("user0"), false, 0, 0, {{QStringLiteral("f0\\song 0.mp3"), 1}});

    SearchSweeper sweeper;
    // Swept is emitted once the sweep has finished. wait runs the event loop for up to 30 seconds
    // until then.
    QSignalSpy swept(&sweeper, &SearchSweeper::Swept);
    ItemSet doomed;
    doomed.insert(request);
    // Sweep returns before the work is done, and the remaining slices run in later turns of the
    // event loop.
    sweeper.Sweep(doomed);
    // It stops taking answers at once: no text, no match.
    QVERIFY(!request["search_request_text"]);
    QVERIFY(sweeper.IsSweeping());
    QVERIFY(swept.wait(30000));
    QVERIFY(!sweeper.IsSweeping());
    // Request 5 itself is gone from the graph.
    QVERIFY(!d.GetType("search_request")->HasItem(Value(5u)));
    // Of the 2001 results, only the one under the kept request remains.
    QCOMPARE(g("search_result").size(), std::size_t(1));
    QCOMPARE(kept["search_results"]["search_result"]["search_result_file_name"].AsString(),
             QStringLiteral("song 0.mp3"));
    // The folder value f7 was used only by user7's answer to request 5, so it goes along with the
    // last result that used it.
    QVERIFY(!d.GetType("search_result_file_folder")->HasItem(Value("f7")));
}

QTEST_GUILESS_MAIN(TestSearchGraph)
#include "test_search_graph.moc"
