// The download queue on the graph: entries, statuses and the active flag,
// target folders, removal and the reset after loading.

#include <QtTest>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

#include "core/Data.h"
#include "core/ItemSet.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "net/ServerSchema.h"
#include "peer/PeerSchema.h"
#include "shares/SharesSchema.h"
#include "transfers/TransferQueueManager.h"

// One manager serves the whole run and is also installed as the global transferQueueManager. Log
// lines starting with "Queueing " are collected in m_queued, so tests can see which downloads were
// sent.
class TestDownloadQueue : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void addDownloadCreatesQueuedEntry();
    void addDownloadOfCompleteFile();
    void leavingActiveStatusReleases_data();
    void leavingActiveStatusReleases();
    void activelyDownloadingFromUser();
    void loadResetsStatuses_data();
    void loadResetsStatuses();
    void removeDownload();
    void entryTargetFolders_data();
    void entryTargetFolders();
    void removesEmptyDownloadingFolders_data();
    void removesEmptyDownloadingFolders();
    void requeueUserDownloadsInOrder();
    void requeueDownload_data();
    void requeueDownload();
    void remoteAnswers();
    void userComingOnlineRequeues();
    void halfMinuteRetry_data();
    void halfMinuteRetry();

private:
    // File names of "Queueing" lines, in the order they were logged.
    QStringList m_queued;
    // The status name of an entry, read from its download_entry_status item.
    QString Status(ItemPtr entry) { return entry["download_entry_status"].AsString(); }
    // Per-test download root. init writes it to download_folder, so every target path below
    // derives from it.
    QString m_downloads;
    QTemporaryDir m_home;
    std::unique_ptr<TransferQueueManager> m_manager;
};

void TestDownloadQueue::initTestCase()
{
    QVERIFY(m_home.isValid());
    // HOME points into the temporary directory, so the default download folder lands there as
    // well.
    QStandardPaths::setTestModeEnabled(true);
    qputenv("HOME", QFile::encodeName(m_home.path()));
    CreateSettingsSchema();
    ServerSchema::Create();
    PeerSchema::Create();
    SharesSchema::Create();
    // Schemas are created first, because the manager works on their types.
    m_manager = std::make_unique<TransferQueueManager>();
    transferQueueManager = m_manager.get();
    QCOMPARE(GetSetting("download_folder"), m_home.path() + "/Fernwave Downloads");
    // The order counter starts at 1 on a fresh home.
    QCOMPARE(GetSetting("transfer_order_counter"), QStringLiteral("1"));
    SetLogSink([this](const QString& category, int, const QString& message, ItemPtr) {
        if (category == u"Transfer Queue" && message.startsWith(u"Queueing "))
            m_queued << message.mid(9);
    });
}

void TestDownloadQueue::cleanupTestCase()
{
    // The sink captures this, so it is cleared before the fixture goes away.
    SetLogSink({});
    m_manager.reset();
}

void TestDownloadQueue::init()
{
    g("download_entry").Remove();
    g("user").Disconnect("last_queue_request_time");
    g("user").Disconnect("is_online");
    m_queued.clear();
    // A fresh folder for each test, so files left by one test cannot make another test's download
    // look complete.
    m_downloads = m_home.path() + "/dl";
    QDir(m_downloads).removeRecursively();
    SetSetting("download_folder", m_downloads);
}

void TestDownloadQueue::addDownloadCreatesQueuedEntry()
{
    const long long counter = GetSettingInt("transfer_order_counter");
    // Arguments: user, file name, remote folder, size and subfolder save level. The entry takes
    // the current counter as its download_order, and the counter goes up by one.
    ItemPtr entry = m_manager->AddDownload("alice", "a.mp3", "music\\album", 1234, 1);
    QVERIFY(entry);
    QCOMPARE(entry["user"].AsString(), QStringLiteral("alice"));
    QCOMPARE(entry["file_name"].AsStdString(), std::string("a.mp3"));
    QCOMPARE(entry["remote_folder"].AsStdString(), std::string("music\\album"));
    QCOMPARE(entry["file_size"].AsInt64(), 1234LL);
    QCOMPARE(entry["subfolder_save_level"].AsInt(), 1);
    QCOMPARE(entry["download_order"].AsInt64(), counter);
    QCOMPARE(GetSettingInt("transfer_order_counter"), counter + 1);
    QCOMPARE(Status(entry), QStringLiteral("queued"));
    QVERIFY(entry["last_status_change_time"]);
    QVERIFY(!entry["download_entry_status"].IsConnected("is_active"));
    QCOMPARE(m_manager->GetDownloadEntry("alice", "a.mp3", "music\\album"), entry);

    // The same triple again is the same download; other triples are not.
    QCOMPARE(m_manager->AddDownload("alice", "a.mp3", "music\\album", 1234, 1), entry);
    QCOMPARE(GetSettingInt("transfer_order_counter"), counter + 1);
    // Lookup needs the exact remote folder; a parent folder does not match.
    QVERIFY(!m_manager->GetDownloadEntry("alice", "a.mp3", "music"));
    QVERIFY(!m_manager->GetDownloadEntry("bob", "a.mp3", "music\\album"));
    ItemPtr other = m_manager->AddDownload("alice", "b.mp3", "music\\album", 1, 1);
    QVERIFY(other != entry);
    // The next new entry takes the next order value.
    QCOMPARE(other["download_order"].AsInt64(), counter + 1);
}

void TestDownloadQueue::addDownloadOfCompleteFile()
{
    // With level 0, "music\album" maps to "album", so this file makes the new entry complete at
    // once.
    QVERIFY(QDir().mkpath(m_downloads + "/complete/album"));
    QFile f(m_downloads + "/complete/album/a.mp3");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    ItemPtr entry = m_manager->AddDownload("alice", "a.mp3", "music\\album", 10, 0);
    QCOMPARE(Status(entry), QStringLiteral("complete"));
    QVERIFY(m_manager->DoesDownloadItemCompleteFilenameExist(entry));
}

void TestDownloadQueue::leavingActiveStatusReleases_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<bool>("released");

    // An entry is released only when it leaves "downloading" for another status. Staying in it, or
    // leaving "queued", releases nothing.
    QTest::newRow("downloading to aborted") << "downloading"
                                            << "aborted" << true;
    QTest::newRow("downloading to complete") << "downloading"
                                             << "complete" << true;
    QTest::newRow("downloading to denied") << "downloading"
                                           << "denied" << true;
    QTest::newRow("downloading stays") << "downloading"
                                       << "downloading" << false;
    QTest::newRow("queued to local error") << "queued"
                                           << "local error" << false;
    QTest::newRow("queued to downloading") << "queued"
                                           << "downloading" << false;
}

void TestDownloadQueue::leavingActiveStatusReleases()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(bool, released);

    ItemPtr entry = m_manager->AddDownload("carol", "c.bin", "x", 5, 0);
    m_manager->SetDownloadEntryStatus(entry, from);
    // Real heap cells: removing their items frees them.
    entry += d.GetType("write_position")->NewItem(Value(new qint64(1)));
    entry += d.GetType("bytes_per_second")->NewItem(Value(new qint32(2)));
    ItemPtr user = entry["user"];
    // Precondition: nothing has stamped the user yet, so the last check proves the release did.
    QVERIFY(!user["last_queue_request_time"]);

    m_manager->SetDownloadEntryStatus(entry, to);
    QCOMPARE(Status(entry), to);
    // Only the "downloading" status is connected to is_active.
    QCOMPARE(entry["download_entry_status"].IsConnected("is_active"), to == u"downloading");
    QCOMPARE(!entry["write_position"], released);
    QCOMPARE(!entry["bytes_per_second"], released);
    // Releasing also stamps the user's last_queue_request_time.
    QCOMPARE(bool(user["last_queue_request_time"]), released);
    m_manager->RemoveDownload(entry);
}

void TestDownloadQueue::activelyDownloadingFromUser()
{
    // An unknown user gives false, not an error.
    QVERIFY(!m_manager->IsActivelyDownloadingFromUser("nobody-known"));
    ItemPtr a = m_manager->AddDownload("dave", "1", "f", 1, 0);
    m_manager->AddDownload("erin", "2", "f", 1, 0);
    QVERIFY(!m_manager->IsActivelyDownloadingFromUser("dave"));
    m_manager->SetDownloadEntryStatus(a, "downloading");
    QVERIFY(m_manager->IsActivelyDownloadingFromUser("dave"));
    QVERIFY(!m_manager->IsActivelyDownloadingFromUser("erin"));
    // Leaving "downloading" ends the active state for that user.
    m_manager->SetDownloadEntryStatus(a, "aborted");
    QVERIFY(!m_manager->IsActivelyDownloadingFromUser("dave"));
}

void TestDownloadQueue::loadResetsStatuses_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");

    // After loading, every status except "complete" goes back to "queued".
    QTest::newRow("downloading") << "downloading"
                                 << "queued";
    QTest::newRow("aborted") << "aborted"
                             << "queued";
    QTest::newRow("denied") << "denied"
                            << "queued";
    QTest::newRow("local error") << "local error"
                                 << "queued";
    QTest::newRow("queued") << "queued"
                            << "queued";
    QTest::newRow("complete") << "complete"
                              << "complete";
}

void TestDownloadQueue::loadResetsStatuses()
{
    QFETCH(QString, before);
    QFETCH(QString, after);

    ItemPtr entry = m_manager->AddDownload("frank", "f.txt", "docs", 3, 0);
    // As the loader leaves it: a status and its time, nothing running.
    entry += d.GetType("download_entry_status")->GetItem(Value(before));
    // A fixed time shows that DataLoaded keeps the stored time even when it changes the status.
    entry += d.GetType("last_status_change_time")->GetItem("Mon Jan 5 10:00:00 2026");

    QSignalSpy loaded(m_manager.get(), &TransferQueueManager::TransfersLoaded);
    m_manager->DataLoaded();
    QCOMPARE(loaded.count(), 1);
    QCOMPARE(Status(entry), after);
    QCOMPARE(entry["last_status_change_time"].AsString(), QStringLiteral("Mon Jan 5 10:00:00 2026"));
    // The reset does not stamp a request time on the user.
    QVERIFY(!entry["user"]["last_queue_request_time"]);
}

void TestDownloadQueue::removeDownload()
{
    ItemPtr entry = m_manager->AddDownload("gina", "g.txt", "docs", 3, 0);
    ItemPtr keep = m_manager->AddDownload("gina", "h.txt", "docs", 3, 0);
    m_manager->SetDownloadEntryStatus(entry, "downloading");
    ItemPtr cell = d.GetType("write_position")->NewItem(Value(new qint64(7)));
    entry += cell;
    // The identity is kept because the item itself may be gone after removal.
    const std::uint64_t cellId = cell->Identity();

    m_manager->RemoveDownload(entry);
    QVERIFY(!m_manager->GetDownloadEntry("gina", "g.txt", "docs"));
    QCOMPARE(m_manager->GetDownloadEntry("gina", "h.txt", "docs"), keep);
    // No write_position item with that identity may remain.
    for (ItemPtr p : g("write_position"))
        QVERIFY(p->Identity() != cellId);
    // Removing the only downloading entry also ends the active state for the user.
    QVERIFY(!m_manager->IsActivelyDownloadingFromUser("gina"));
}

void TestDownloadQueue::entryTargetFolders_data()
{
    QTest::addColumn<QString>("remoteFolder");
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("relative");

    // Level n keeps the last n+1 folders, so level 1 of music\rock\album gives rock\album. An
    // empty folder gives an empty path, and each ".." part gets a "_" prefix.
    QTest::newRow("level 1") << "music\\rock\\album" << 1 << "rock\\album";
    QTest::newRow("level 0") << "music\\rock\\album" << 0 << "album";
    QTest::newRow("empty folder") << "" << 2 << "";
    QTest::newRow("climbing folder") << "..\\..\\.." << 2 << "_..\\_..\\_..";
}

void TestDownloadQueue::entryTargetFolders()
{
    QFETCH(QString, remoteFolder);
    QFETCH(int, level);
    QFETCH(QString, relative);

    // The file name "..\evil" becomes ".._evil" in the target path, as the last check shows.
    ItemPtr entry = m_manager->AddDownload("hank", "..\\evil", remoteFolder.toStdString(), 1, level);
    // Expected paths use backslashes throughout, the root included.
    const QString root = QString(m_downloads).replace(u'/', u'\\');
    const QString tail = relative.isEmpty() ? QString() : "\\" + relative;
    QCOMPARE(m_manager->GetDownloadRelativeDownloadFolder(entry), relative);
    QCOMPARE(m_manager->GetDownloadTargetFolder(entry, true), root + "\\complete" + tail);
    QCOMPARE(m_manager->GetDownloadTargetFolder(entry, false), root + "\\downloading" + tail);
    QCOMPARE(m_manager->GetDownloadTargetPath(entry, false), root + "\\downloading" + tail + "\\.._evil");
}

void TestDownloadQueue::removesEmptyDownloadingFolders_data()
{
    QTest::addColumn<QString>("sibling");
    QTest::addColumn<bool>("removed");

    // The entry's downloading folder is removed only if no other entry for the same remote folder
    // still needs it. A complete sibling does not keep it; a queued one does.
    QTest::newRow("last one") << "" << true;
    QTest::newRow("complete sibling") << "complete" << true;
    QTest::newRow("queued sibling") << "queued" << false;
}

void TestDownloadQueue::removesEmptyDownloadingFolders()
{
    QFETCH(QString, sibling);
    QFETCH(bool, removed);

    // Level 1 of a\b\c gives b\c, so the folder made below is downloading/b/c.
    ItemPtr entry = m_manager->AddDownload("ivan", "i.txt", "a\\b\\c", 1, 1);
    if (!sibling.isEmpty())
        m_manager->SetDownloadEntryStatus(m_manager->AddDownload("judy", "j.txt", "a\\b\\c", 1, 1), sibling);
    QVERIFY(QDir().mkpath(m_downloads + "/downloading/b/c"));

    m_manager->RemoveDownloadDownloadingFolderIfAppropriate(entry);
    // Removal goes up to b, the top of the relative path, and leaves downloading itself in place.
    QCOMPARE(!QDir(m_downloads + "/downloading/b").exists(), removed);
    QVERIFY(QDir(m_downloads + "/downloading").exists());

    // A folder that still holds a file stays.
    QVERIFY(QDir().mkpath(m_downloads + "/downloading/b/c"));
    QFile f(m_downloads + "/downloading/b/c/partial");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    m_manager->RemoveDownloadDownloadingFolderIfAppropriate(entry);
    QVERIFY(QFile::exists(m_downloads + "/downloading/b/c/partial"));
}

void TestDownloadQueue::requeueUserDownloadsInOrder()
{
    ItemPtr user = d.GetType("user")->GetItem("kate");
    m_manager->RequeueUserDownloads(user);
    // A user with no entries is not stamped.
    QVERIFY(!user["last_queue_request_time"]);

    // Requested in the order third, second, first; statuses decide who is re-sent.
    // The counter stays clear of the orders given here.
    SetSetting("transfer_order_counter", Value(1000000));
    const struct {
        const char* name;
        int order;
        const char* status;
    } rows[] = {
        {"first", 30, "aborted"}, {"second", 20, "queued"},  {"third", 10, "local error"},
        {"done", 5, "complete"},  {"refused", 15, "denied"}, {"running", 25, "downloading"},
    };
    for (const auto& row : rows) {
        ItemPtr entry = m_manager->AddDownload("kate", row.name, "k", 1, 0);
        // The order added here replaces the counter's value and decides the order in which entries
        // are re-sent.
        entry += d.GetType("download_order")->NewItem(Value(row.order));
        m_manager->SetDownloadEntryStatus(entry, row.status);
    }
    user.Disconnect("last_queue_request_time");

    m_manager->RequeueUserDownloads(user);
    // Only queued, aborted and local error entries are re-sent, in ascending order 10, 20, 30;
    // denied, downloading and complete are left alone.
    QCOMPARE(m_queued.join(u','), QStringLiteral("third,second,first"));
    QVERIFY(user["last_queue_request_time"]);
    QCOMPARE(Status(m_manager->GetDownloadEntry("kate", "first", "k")), QStringLiteral("queued"));
    QCOMPARE(Status(m_manager->GetDownloadEntry("kate", "refused", "k")), QStringLiteral("denied"));
    QCOMPARE(Status(m_manager->GetDownloadEntry("kate", "running", "k")), QStringLiteral("downloading"));
    QCOMPARE(Status(m_manager->GetDownloadEntry("kate", "done", "k")), QStringLiteral("complete"));
}

void TestDownloadQueue::requeueDownload_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<bool>("completeFileThere");
    QTest::addColumn<QString>("after");
    QTest::addColumn<bool>("sent");

    // Denied, aborted and local error go back to "queued" and are logged. If the complete file
    // already exists, the entry becomes "complete" and nothing is sent.
    QTest::newRow("denied is retried") << "denied" << false << "queued" << true;
    QTest::newRow("aborted is retried") << "aborted" << false << "queued" << true;
    QTest::newRow("local error is retried") << "local error" << false << "queued" << true;
    QTest::newRow("complete stays") << "complete" << false << "complete" << false;
    QTest::newRow("downloading stays") << "downloading" << false << "downloading" << false;
    QTest::newRow("file already complete") << "aborted" << true << "complete" << false;
}

void TestDownloadQueue::requeueDownload()
{
    QFETCH(QString, before);
    QFETCH(bool, completeFileThere);
    QFETCH(QString, after);
    QFETCH(bool, sent);

    ItemPtr entry = m_manager->AddDownload("liam", "l.ogg", "songs", 1, 0);
    m_manager->SetDownloadEntryStatus(entry, before);
    // The status change may log too, so only the requeue's own lines are compared.
    m_queued.clear();
    if (completeFileThere) {
        // With level 0, remote folder "songs" gives complete/songs.
        QVERIFY(QDir().mkpath(m_downloads + "/complete/songs"));
        QFile f(m_downloads + "/complete/songs/l.ogg");
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    m_manager->RequeueDownload(entry);
    QCOMPARE(Status(entry), after);
    QCOMPARE(m_queued, sent ? QStringList{"l.ogg"} : QStringList());
}

void TestDownloadQueue::remoteAnswers()
{
    ItemPtr entry = m_manager->AddDownload("mia", "m.flac", "a\\b", 1, 0);
    const qsizetype entries = g("download_entry").size();

    // The second argument is the remote folder and file name joined by a backslash. Only the same
    // user with the same full path updates the entry.
    m_manager->OnDownloadPlaceInLine("mia", "a\\b\\m.flac", 7);
    QCOMPARE(entry["place_in_line"].AsInt(), 7);
    m_manager->OnDownloadPlaceInLine("mia", "a\\b\\other.flac", 3);
    m_manager->OnDownloadPlaceInLine("stranger", "a\\b\\m.flac", 3);
    QCOMPARE(entry["place_in_line"].AsInt(), 7);

    // A failure report leaves a local error alone and stamps the user.
    m_manager->SetDownloadEntryStatus(entry, "local error");
    m_manager->OnUploadFailedNotification("mia", "a\\b\\m.flac");
    QCOMPARE(Status(entry), QStringLiteral("local error"));
    // The failure report still stamps the user's request time.
    QVERIFY(entry["user"]["last_queue_request_time"]);

    m_manager->OnUploadDeniedNotification("mia", "a\\b\\m.flac", "Banned");
    QCOMPARE(Status(entry), QStringLiteral("denied"));
    QCOMPARE(entry["denial_reason"].AsString(), QStringLiteral("Banned"));
    m_manager->OnUploadDeniedNotification("mia", "nowhere\\x", "Banned");
    m_manager->OnUploadFailedNotification("mia", "nowhere\\x");
    // Reports for unknown paths create no entries.
    QCOMPARE(g("download_entry").size(), entries);
}

void TestDownloadQueue::userComingOnlineRequeues()
{
    ItemPtr entry = m_manager->AddDownload("noah", "n.txt", "t", 1, 0);
    m_manager->SetDownloadEntryStatus(entry, "aborted");
    ItemPtr user = entry["user"];
    user.Disconnect("last_queue_request_time");
    m_queued.clear();

    // Marking the user online at once re-sends the aborted entry and stamps the user.
    user += d.GetType("is_online")->GetGlobalNullItem();
    QCOMPARE(m_queued, QStringList{"n.txt"});
    QCOMPARE(Status(entry), QStringLiteral("queued"));
    QVERIFY(user["last_queue_request_time"]);
}

void TestDownloadQueue::halfMinuteRetry_data()
{
    QTest::addColumn<int>("secondsAgo");  // negative: never asked
    QTest::addColumn<bool>("online");
    QTest::addColumn<bool>("downloadingOther");
    QTest::addColumn<bool>("retried");

    // A retry happens only if the user was never asked or was asked more than ten minutes ago (601
    // seconds against 590), the user is online, and nothing is already downloading from them.
    QTest::newRow("never asked") << -1 << true << false << true;
    QTest::newRow("ten minutes and one second") << 601 << true << false << true;
    QTest::newRow("just under ten minutes") << 590 << true << false << false;
    QTest::newRow("offline") << 3600 << false << false << false;
    QTest::newRow("already downloading from the user") << 3600 << true << true << false;
}

void TestDownloadQueue::halfMinuteRetry()
{
    QFETCH(int, secondsAgo);
    QFETCH(bool, online);
    QFETCH(bool, downloadingOther);
    QFETCH(bool, retried);

    ItemPtr entry = m_manager->AddDownload("olga", "o.txt", "t", 1, 0);
    ItemPtr user = entry["user"];
    if (downloadingOther)
        m_manager->SetDownloadEntryStatus(m_manager->AddDownload("olga", "busy.txt", "t", 1, 0), "downloading");
    if (online)
        user += d.GetType("is_online")->GetGlobalNullItem();
    user.Disconnect("last_queue_request_time");
    if (secondsAgo >= 0) {
        // Written in Qt::TextDate form, the same form as the stored time in loadResetsStatuses.
        const QString when = QDateTime::currentDateTime().addSecs(-secondsAgo).toString(Qt::TextDate);
        user += d.GetType("last_queue_request_time")->GetItem(Value(when));
    }
    m_queued.clear();

    // Runs the periodic check directly instead of waiting for its timer.
    m_manager->EveryHalfMinute();
    QCOMPARE(m_queued, retried ? QStringList{"o.txt"} : QStringList());
}

QTEST_GUILESS_MAIN(TestDownloadQueue)
#include "tst_downloadqueue.moc"
