// Completion alerts and the clearing rules of the transfer trees.

#include <QtTest>

#include <QTemporaryDir>

#include <memory>

#include "core/Data.h"
#include "core/Settings.h"
#include "net/ServerSchema.h"
#include "peer/PeerSchema.h"
#include "presentation/TransferClearing.h"
#include "presentation/ViewSchema.h"
#include "shares/SharesSchema.h"
#include "transfers/TransferQueueManager.h"

using DownloadAlerts::Kind;

// Each test queues downloads through its own TransferQueueManager or builds upload entries by
// hand, then checks the alert and clearing helpers against them.
class TestTransferClearing : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    std::unique_ptr<TransferQueueManager> m_manager;

    // The file name comes before the remote folder in the argument order, and the size is 10.
    ItemPtr Add(const char* user, const char* folder, const char* file)
    {
        return m_manager->AddDownload(QString::fromLatin1(user), file, folder, 10, 0);
    }
    void Complete(ItemPtr entry) { m_manager->SetDownloadEntryStatus(entry, QStringLiteral("complete")); }
    // Builds an upload_entry by hand for user peer, linking its status and its last status change
    // time as text in Qt::TextDate form.
    ItemPtr Upload(const char* status, const QDateTime& changed)
    {
        const ItemPtr entry = d.GetType("upload_entry")->NewItem();
        entry += d.GetType("user")->GetItem(Value("peer"));
        entry += d.GetType("upload_entry_status")->GetItem(Value(status));
        entry += d.GetType("last_status_change_time")->GetItem(Value(changed.toString(Qt::TextDate)));
        return entry;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        QStandardPaths::setTestModeEnabled(true);
        qputenv("HOME", QFile::encodeName(m_home.path()));
        CreateSettingsSchema();
        ServerSchema::Create();
        PeerSchema::Create();
        SharesSchema::Create();
        m_manager = std::make_unique<TransferQueueManager>();
        transferQueueManager = m_manager.get();
        ViewSchema::CreateTransfers();
        SetSetting("download_folder", Value(m_home.filePath(QStringLiteral("dl"))));
    }
    void cleanupTestCase()
    {
        transferQueueManager = nullptr;
        m_manager.reset();
    }
    // Entries and alerts are removed after each test, so the alert counts checked in the next test
    // start at zero.
    void cleanup()
    {
        g("download_entry").Remove();
        g("upload_entry").Remove();
        g("complete_download_alert").Remove();
        d.RemoveDisconnectedItems();  // frees the heap cells of the live figures
    }

    // File, folder and user alerts fire in that order, each once, when what
    // they wait for is complete.
    void completionEvents()
    {
        // a and b share folder f, and c is alone in g; all three come from bob.
        const ItemPtr a = Add("bob", "\\music\\f", "a");
        const ItemPtr b = Add("bob", "\\music\\f", "b");
        const ItemPtr c = Add("bob", "\\music\\g", "c");
        // The folder alert on a covers folder f, and the user alert on c covers all of bob's
        // entries.
        DownloadAlerts::Add(Kind::File, {a});
        DownloadAlerts::Add(Kind::Folder, {a});
        DownloadAlerts::Add(Kind::User, {c});
        QCOMPARE(d.GetType("complete_download_alert")->ItemCount(), std::size_t(3));
        // Completing c fires nothing, because the file alert waits on a and both the folder and
        // user alerts still wait on a and b.
        Complete(c);
        QCOMPARE(DownloadAlerts::TakeCompletionEvents(c), QStringList());
        Complete(a);
        QCOMPARE(DownloadAlerts::TakeCompletionEvents(a), QStringList{"Download of file a complete"});
        Complete(b);
        QCOMPARE(DownloadAlerts::TakeCompletionEvents(b),
                 (QStringList{"Download of folder f complete", "All download from user bob complete"}));
        // Alerts that fired are used up, so none remain and a second take yields nothing.
        QCOMPARE(d.GetType("complete_download_alert")->ItemCount(), std::size_t(0));
        QCOMPARE(DownloadAlerts::TakeCompletionEvents(b), QStringList());
    }

    // A data file being loaded links the status before the user and the
    // folder: taking the events then must not touch the missing items.
    void completionWhileLinksAreMissing()
    {
        // The entry has a status but no user or folder yet; once the user is linked, the folder is
        // still missing.
        const ItemPtr bare = d.GetType("download_entry")->NewItem();
        bare += d.GetType("file_name")->GetItem(Value("x"));
        bare += d.GetType("download_entry_status")->GetItem(Value("complete"));
        QCOMPARE(DownloadAlerts::TakeCompletionEvents(bare), QStringList());
        bare += d.GetType("user")->GetItem(Value("bob"));
        QCOMPARE(DownloadAlerts::TakeCompletionEvents(bare), QStringList());
    }

    // "Notify me when..." offers only what is not complete and not alerted.
    void canAdd()
    {
        const ItemPtr a = Add("bob", "\\f", "a");
        const ItemPtr b = Add("bob", "\\f", "b");
        Complete(b);
        // b alone is complete, so a file alert would have nothing to wait for; with a in the set,
        // it does.
        QVERIFY(!DownloadAlerts::CanAdd(Kind::File, {b}));
        QVERIFY(DownloadAlerts::CanAdd(Kind::File, {a, b}));
        QVERIFY(DownloadAlerts::CanAdd(Kind::Folder, {b}));  // a is still to come
        DownloadAlerts::Add(Kind::File, {a, b});
        // A file alert for {a, b} creates one alert item, not one per entry.
        QCOMPARE(d.GetType("complete_download_alert")->ItemCount(), std::size_t(1));
        QVERIFY(!DownloadAlerts::CanAdd(Kind::File, {a}));
        DownloadAlerts::Add(Kind::User, {a, b});
        QCOMPARE(d.GetType("complete_download_alert")->ItemCount(), std::size_t(2));
        QVERIFY(!DownloadAlerts::CanAdd(Kind::User, {a}));
        Complete(a);
        // With both entries complete, folder f has nothing left to wait for.
        QVERIFY(!DownloadAlerts::CanAdd(Kind::Folder, {a, b}));
    }

    void clearing()
    {
        const QDateTime now = QDateTime::currentDateTime();
        // The ages are 301 s for old, 200 s for recent, and 3000 s for the queued and the
        // uploading one. Only old is stale now, so the cutoff lies above 200 s and at most 301 s.
        const ItemPtr old = Upload("complete", now.addSecs(-301));
        const ItemPtr recent = Upload("aborted", now.addSecs(-200));
        const ItemPtr oldQueued = Upload("queued", now.addSecs(-3000));
        const ItemPtr receiving = Upload("uploading", now.addSecs(-3000));
        // This upload in progress had a receipt 10 s ago, and it is in none of the cleared sets.
        receiving += d.GetType("last_receipt_time")->GetItem(Value(new QDateTime(now.addSecs(-10))));
        QCOMPARE(TransferClearing::StaleUploads(now), (ItemSet{old}));
        // Two minutes later, recent is 320 s old and joins old, while the queued and uploading
        // entries stay however old they are.
        QCOMPARE(TransferClearing::StaleUploads(now.addSecs(120)), (ItemSet{old, recent}));
        // Finished means complete or aborted, whatever the age.
        QCOMPARE(TransferClearing::FinishedUploads(), (ItemSet{old, recent}));
        Q_UNUSED(oldQueued);

        const ItemPtr done = Add("bob", "\\f", "done");
        Add("bob", "\\f", "waiting");
        Complete(done);
        // Only the complete download clears; the one still waiting stays.
        QCOMPARE(TransferClearing::CompleteDownloads(), (ItemSet{done}));
    }
};

QTEST_GUILESS_MAIN(TestTransferClearing)
#include "tst_transferclearing.moc"
