// The download and upload trees over the real queue manager and graph.

#include <QtTest>

#include <QAbstractItemModelTester>
#include <QBrush>
#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>

#include "core/Data.h"
#include "core/Settings.h"
#include "net/ServerSchema.h"
#include "peer/PeerSchema.h"
#include "presentation/TransferTreeModel.h"
#include "shares/SharesSchema.h"
#include "transfers/TransferQueueManager.h"

using Model = TransferTreeModel;

class TestTransferTreeModel : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    // Owns the queue manager for the whole run. initTestCase also publishes it through
    // transferQueueManager, so it must outlive every model built in the tests.
    std::unique_ptr<TransferQueueManager> m_manager;
    // The model under test, rebuilt by init for each test and destroyed by cleanup before the
    // download entries are removed.
    std::unique_ptr<Model> m;
    // Checks the model's structural rules on every change. It holds a pointer to the model, so
    // cleanup resets it first.
    std::unique_ptr<QAbstractItemModelTester> m_tester;

    // Queues a download and, only when status is not "queued", sets that status afterwards, since
    // a new entry already reads "queued" (see groupedByUserAndFolder).
    ItemPtr Add(const char* user, const char* folder, const char* file, qint64 size = 1000,
                const char* status = "queued")
    {
        // The manager takes the file before the folder, the reverse of this helper's argument
        // order.
        const ItemPtr entry = m_manager->AddDownload(QString::fromLatin1(user), file, folder, size, 0);
        if (QByteArray(status) != "queued")
            m_manager->SetDownloadEntryStatus(entry, QString::fromLatin1(status));
        return entry;
    }
    // A live figure as the transfer threads keep it.
    static void SetPosition(ItemPtr entry, qint64 position, qint32 speed = 0)
    {
        // Each call attaches newly allocated values of the two types the model reads file progress
        // and speed from.
        entry += d.GetType("write_position")->GetItem(Value(new qint64(position)));
        entry += d.GetType("bytes_per_second")->GetItem(Value(new qint32(speed)));
    }
    // Reads the display text of another column in the same row, so any column's index can be
    // passed as row.
    QString Text(const QModelIndex& row, int column) { return row.siblingAtColumn(column).data().toString(); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        // Test mode and a temporary HOME keep settings and the download folder inside m_home.
        QStandardPaths::setTestModeEnabled(true);
        qputenv("HOME", QFile::encodeName(m_home.path()));
        // The schemas must exist before the manager is built and before any setting is written.
        CreateSettingsSchema();
        ServerSchema::Create();
        PeerSchema::Create();
        SharesSchema::Create();
        m_manager = std::make_unique<TransferQueueManager>();
        transferQueueManager = m_manager.get();
        SetSetting("download_folder", Value(m_home.filePath(QStringLiteral("dl"))));
        // The colours checked in aggregateStatusAndColour, which changes the queued one and
        // restores it.
        SetSetting("color_transfer_queued", Value("#3366ff"));
        SetSetting("color_transfer_complete", Value("#006400"));
    }
    void cleanupTestCase() { m_manager.reset(); }
    void init()
    {
        m = std::make_unique<Model>(Model::Kind::Downloads);
        m_tester =
            std::make_unique<QAbstractItemModelTester>(m.get(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    }
    void cleanup()
    {
        m_tester.reset();
        m.reset();
        // The entries are removed only after the model is gone. The check below then proves that
        // no download_list_node item outlives both.
        g("download_entry").Remove();
        d.RemoveDisconnectedItems();
        QCOMPARE(d.GetType("download_list_node")->ItemCount(), std::size_t(0));
    }

    // Four entries for two users. Rows sort users by name, so alice comes first though she was
    // added second, then folders, then files, so 1.mp3 leads though 2.mp3 was queued first.
    void groupedByUserAndFolder()
    {
        Add("bob", "\\music\\a", "2.mp3");
        Add("alice", "\\music\\b", "x.mp3");
        Add("bob", "\\music\\a", "1.mp3");
        Add("bob", "\\music\\c", "3.mp3");
        // New entries become rows only on Flush.
        m->Flush();
        QCOMPARE(m->rowCount(), 2);
        const QModelIndex alice = m->index(0, 0);
        const QModelIndex bob = m->index(1, 0);
        QCOMPARE(Text(alice, Model::UserColumn), QStringLiteral("alice"));
        QCOMPARE(m->rowCount(bob), 2);
        const QModelIndex folderA = m->index(0, 0, bob);
        QCOMPARE(Text(folderA, Model::FolderColumn), QStringLiteral("\\music\\a"));
        // A folder row leaves the user column blank. UserAt and FolderAt still give a file row's
        // ancestors.
        QCOMPARE(Text(folderA, Model::UserColumn), QString());
        QCOMPARE(m->rowCount(folderA), 2);
        const QModelIndex first = m->index(0, 0, folderA);
        QCOMPARE(Text(first, Model::FileColumn), QStringLiteral("1.mp3"));
        QCOMPARE(Text(first, Model::StatusColumn), QStringLiteral("queued"));
        // Sizes carry thousands separators, so 1000 reads "1,000".
        QCOMPARE(Text(first, Model::SizeColumn), QStringLiteral("1,000"));
        QCOMPARE(m->UserAt(first), QStringLiteral("bob"));
        QCOMPARE(m->FolderAt(first), QStringLiteral("\\music\\a"));
        // EntriesUnder walks every descendant: bob's three files give 3.
        QCOMPARE(m->EntriesUnder(bob).size(), std::size_t(3));
        QCOMPARE(m->IndexOfEntry(m->EntryAt(first)), first);
        QCOMPARE(m->IndexOfFolder(QStringLiteral("bob"), QStringLiteral("\\music\\c")), m->index(1, 0, bob));
        // Each row is linked to the graph.
        QCOMPARE(d.GetType("download_list_node")->ItemCount(), std::size_t(4));
        // The user's download_list_user_node item is the node whose pointer backs the user row's
        // index.
        QCOMPARE(d.GetType("user")->HasItem(Value("bob"))["download_list_user_node"].AsPointer<void>(),
                 bob.internalPointer());
        // The ETA header is padded with three spaces, as ETA values are (see progressShown).
        QCOMPARE(m->headerData(Model::EtaColumn, Qt::Horizontal).toString(), QStringLiteral("   ETA"));
        // Downloads have nine columns; the uploads model has eight.
        QCOMPARE(m->columnCount(), 9);
    }

    // A folder with one complete and one queued file is "queued", in the
    // queued colour; changing the colour recolours the rows.
    void aggregateStatusAndColour()
    {
        Add("bob", "\\f", "done.txt", 10, "complete");
        Add("bob", "\\f", "wait.txt", 10);
        m->Flush();
        const QModelIndex folder = m->index(0, 0, m->index(0, 0));
        QCOMPARE(Text(folder, Model::StatusColumn), QStringLiteral("queued"));
        QCOMPARE(folder.data(Qt::ForegroundRole).value<QBrush>().color(), QColor("#3366ff"));
        QCOMPARE(m->index(0, 0).siblingAtColumn(Model::StatusColumn).data().toString(), QStringLiteral("queued"));

        // A colour setting change is sent out at once as dataChanged, without a Flush.
        QSignalSpy changed(m.get(), &QAbstractItemModel::dataChanged);
        SetSetting("color_transfer_queued", Value("#123456"));
        QVERIFY(!changed.isEmpty());
        QCOMPARE(folder.data(Qt::ForegroundRole).value<QBrush>().color(), QColor("#123456"));
        // Restored because settings persist across tests.
        SetSetting("color_transfer_queued", Value("#3366ff"));

        // The last queued one completes: the folder follows on the next refresh.
        m_manager->SetDownloadEntryStatus(m->EntryAt(m->index(1, 0, folder)), QStringLiteral("complete"));
        // A status change reaches the folder's aggregate only on the next Flush.
        m->Flush();
        QCOMPARE(Text(folder, Model::StatusColumn), QStringLiteral("complete"));
        QCOMPARE(folder.data(Qt::ForegroundRole).value<QBrush>().color(), QColor("#006400"));
    }

    // A collapsed row shows the sums of GetDownloadsProgressStats; an
    // expanded one leaves them to its rows.
    void collapsedSums()
    {
        // a is queued, 1000 bytes with 250 written. b is complete, 500. c is aborted, 700 with 300
        // written. d is denied, in a second folder.
        SetPosition(Add("bob", "\\f", "a", 1000), 250);
        Add("bob", "\\f", "b", 500, "complete");
        SetPosition(Add("bob", "\\f", "c", 700, "aborted"), 300);
        Add("bob", "\\g", "d", 300, "denied");
        m->Flush();
        const QModelIndex user = m->index(0, 0);
        const QModelIndex folder = m->index(0, 0, user);
        const TransferProgressStats stats = GetDownloadsProgressStats(m->EntriesUnder(folder));
        // 1500 is a's 1000 plus b's 500, so aborted c adds no size. The position 750 is a's 250
        // plus complete b's full 500, with c's 300 left out.
        QCOMPARE(stats.size, qint64(1500));
        QCOMPARE(stats.position, qint64(750));
        // 750 of 1500 reads "750 (50.0%)", and PercentRole gives the same figure as a number.
        QCOMPARE(Text(folder, Model::ProgressColumn), QStringLiteral("750 (50.0%)"));
        QCOMPARE(folder.siblingAtColumn(Model::ProgressColumn).data(Model::PercentRole).toDouble(), 50.0);
        QCOMPARE(Text(folder, Model::SizeColumn), QStringLiteral("1,500"));
        // The user row also covers d's folder yet still shows 750 of 1500, so the denied 300 bytes
        // are left out too.
        QCOMPARE(Text(user, Model::ProgressColumn), QStringLiteral("750 (50.0%)"));
        m->SetExpanded(folder, true);
        QCOMPARE(Text(folder, Model::ProgressColumn), QString());
        QVERIFY(!folder.siblingAtColumn(Model::ProgressColumn).data(Model::PercentRole).isValid());
        m->SetExpanded(folder, false);
        QCOMPARE(Text(folder, Model::ProgressColumn), QStringLiteral("750 (50.0%)"));
    }

    // Progress reports are shown on the next refresh, with speed and time left.
    void progressShown()
    {
        // One MiB, so half of it written is 524,288 bytes.
        const ItemPtr entry = Add("bob", "\\f", "a", 1024 * 1024);
        m->Flush();
        const QModelIndex row = m->IndexOfEntry(entry);
        QCOMPARE(Text(row, Model::ProgressColumn), QStringLiteral("0 (0.0%)"));
        m_manager->SetDownloadEntryStatus(entry, QStringLiteral("downloading"));
        SetPosition(entry, 512 * 1024, 2048);
        QSignalSpy changed(m.get(), &QAbstractItemModel::dataChanged);
        // The report arrives through the event loop, so the test waits for dataChanged instead of
        // calling Flush.
        m->OnEntryProgressed(entry);
        QVERIFY(changed.wait(5000));
        QCOMPARE(Text(row, Model::ProgressColumn), QStringLiteral("524,288 (50.0%)"));
        // 2048 bytes a second is shown in KiB as "2.0".
        QCOMPARE(Text(row, Model::KbsColumn), QStringLiteral("2.0"));
        // 524,288 bytes left at 2048 a second is 256 s, shown as 4m:16s after the same three-space
        // padding as the header.
        QCOMPARE(Text(row, Model::EtaColumn), QStringLiteral("   4m:16s"));
        // The user row takes the status and speed of its only file.
        QCOMPARE(Text(m->index(0, 0), Model::StatusColumn), QStringLiteral("downloading"));
        QCOMPARE(Text(m->index(0, 0), Model::KbsColumn), QStringLiteral("2.0"));
    }

    // Removing entries removes their rows; an emptied folder or user goes too.
    void removal()
    {
        const ItemPtr a = Add("bob", "\\f", "a");
        const ItemPtr b = Add("bob", "\\g", "b");
        const ItemPtr c = Add("carol", "\\h", "c");
        m->Flush();
        // A removal takes its row out at once, without Flush, so bob keeps only folder \g.
        m_manager->RemoveDownload(a);
        QCOMPARE(m->rowCount(m->index(0, 0)), 1);
        m_manager->RemoveDownload(b);
        // Removing b empties bob's last folder, so bob's row goes and carol moves to row 0.
        QCOMPARE(m->rowCount(), 1);
        QCOMPARE(Text(m->index(0, 0), Model::UserColumn), QStringLiteral("carol"));
        // The graph nodes of the removed folders and user are freed too, leaving one of each, for
        // carol.
        QCOMPARE(d.GetType("download_list_user_node")->ItemCount(), std::size_t(1));
        QCOMPARE(d.GetType("download_list_folder_node")->ItemCount(), std::size_t(1));
        QCOMPARE(d.GetType("download_list_node")->ItemCount(), std::size_t(1));
        // Added and removed before it was shown: never a row.
        const ItemPtr e = Add("dave", "\\i", "e");
        m_manager->RemoveDownload(e);
        m->Flush();
        QCOMPARE(m->rowCount(), 1);
        // EntryRowCount counts file rows only, so only carol's c remains.
        QCOMPARE(m->EntryRowCount(), std::size_t(1));
        Q_UNUSED(c);
    }

    // Many at once are built in one go; the rows are the same.
    void manyAtOnce()
    {
        // More pending entries than kResetThreshold makes Flush rebuild with a single modelReset
        // instead of row insertions.
        for (int n = 0; n < int(Model::kResetThreshold) + 50; ++n)
            Add(n % 2 ? "bob" : "alice", n % 3 ? "\\x" : "\\y", QByteArray::number(n).constData());
        QSignalSpy reset(m.get(), &QAbstractItemModel::modelReset);
        m->Flush();
        QCOMPARE(reset.count(), 1);
        QCOMPARE(m->EntryRowCount(), Model::kResetThreshold + 50);
        QCOMPARE(m->rowCount(), 2);
        QCOMPARE(m->rowCount(m->index(0, 0)), 2);
        // And a model made afterwards finds them all.
        Model other(Model::Kind::Downloads);
        other.Flush();
        QCOMPARE(other.EntryRowCount(), m->EntryRowCount());
    }

    // On the event loop they come a slice of time per turn, a row each; one
    // removed while it waits never gets a row.
    void manyInSlices()
    {
        // These entries are never flushed. The model inserts them by itself from the event loop.
        m->SetInsertSlice(1);  // one entry a turn
        std::vector<ItemPtr> entries;
        for (int n = 0; n < int(Model::kResetThreshold) + 50; ++n)
            entries.push_back(Add(n % 2 ? "bob" : "alice", n % 3 ? "\\x" : "\\y", QByteArray::number(n).constData()));
        QSignalSpy reset(m.get(), &QAbstractItemModel::modelReset);
        QSignalSpy inserted(m.get(), &QAbstractItemModel::rowsInserted);
        QDeadlineTimer deadline(30000);
        while (m->EntryRowCount() == 0 && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        QVERIFY(m->EntryRowCount() > 0);
        // Some rows are in but not all, so the work is spread over turns.
        QVERIFY(m->EntryRowCount() < entries.size());
        // The last entry is still waiting, so removing it must keep it from ever getting a row.
        m_manager->RemoveDownload(entries.back());
        QTRY_COMPARE_WITH_TIMEOUT(m->EntryRowCount(), entries.size() - 1, 30000);
        // The count is past kResetThreshold, yet the sliced path inserts rows instead of
        // resetting.
        QCOMPARE(reset.count(), 0);
        QVERIFY(inserted.count() >= int(entries.size() - 1));
        QCOMPARE(m->rowCount(), 2);
        QCOMPARE(m->rowCount(m->index(0, 0)), 2);
        // Two users by two folders. The file rows in all four must add up to every entry except
        // the removed one.
        int rows = 0;
        for (int user = 0; user < 2; ++user)
            for (int folder = 0; folder < 2; ++folder)
                rows += m->rowCount(m->index(folder, 0, m->index(user, 0)));
        QCOMPARE(rows, int(entries.size()) - 1);
    }

    // Many changed rows are refreshed a slice of time per turn: files first,
    // and every folder and user row ends up with their figures.
    void refreshInSlices()
    {
        std::vector<ItemPtr> entries;
        for (int n = 0; n < 300; ++n)
            entries.push_back(Add(n % 2 ? "bob" : "alice", n % 3 ? "\\x" : "\\y", QByteArray::number(n).constData()));
        m->Flush();
        // Set after Flush, so only the refreshes caused by the status changes below are sliced.
        m->SetRefreshSlice(1);  // one row a turn
        const quint64 before = m->RowsRefreshed();
        for (const ItemPtr& entry : entries)
            m_manager->SetDownloadEntryStatus(entry, QStringLiteral("complete"));
        QDeadlineTimer deadline(30000);
        while (m->RowsRefreshed() == before && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        QVERIFY(m->RowsRefreshed() > before);
        // There are fewer refreshes than files so far, so the work is spread over turns.
        QVERIFY(m->RowsRefreshed() < before + entries.size());
        const QModelIndex user = m->index(0, 0);
        // Still queued, because a user row is refreshed after its files and folders.
        QCOMPARE(Text(user, Model::StatusColumn), QStringLiteral("queued"));

        // User rows come last.
        QTRY_VERIFY_WITH_TIMEOUT(Text(m->index(0, 0), Model::StatusColumn) == u"complete" &&
                                     Text(m->index(1, 0), Model::StatusColumn) == u"complete",
                                 30000);
        // 300 file rows, then 4 folder rows, then 2 user rows, each counted at least once.
        QVERIFY(m->RowsRefreshed() >= before + entries.size() + 4 + 2);
        for (int u = 0; u < 2; ++u) {
            for (int f = 0; f < 2; ++f) {
                const QModelIndex folder = m->index(f, 0, m->index(u, 0));
                QCOMPARE(Text(folder, Model::StatusColumn), QStringLiteral("complete"));
                for (int row = 0; row < m->rowCount(folder); ++row)
                    QCOMPARE(Text(m->index(row, 0, folder), Model::StatusColumn), QStringLiteral("complete"));
            }
        }
    }

    void onlineDotAndAlert()
    {
        const ItemPtr entry = Add("bob", "\\f", "a");
        m->Flush();
        const QModelIndex user = m->index(0, 0);
        // No is_online item is linked to bob yet, so the row shows the offline dot.
        QCOMPARE(user.data(Model::IconNameRole).toString(), QStringLiteral(":/icons/offline_dot_icon"));
        QSignalSpy changed(m.get(), &QAbstractItemModel::dataChanged);
        const ItemPtr bob = d.GetType("user")->HasItem(Value("bob"));
        // Linking is_online to the user item updates the row at once.
        bob += d.GetType("is_online")->GetGlobalNullItem();
        QVERIFY(!changed.isEmpty());
        QCOMPARE(user.data(Model::IconNameRole).toString(), QStringLiteral(":/icons/online_dot_icon"));
        bob.Disconnect("is_online");

        const QModelIndex folder = m->index(0, 0, user);
        const QModelIndex file = m->IndexOfEntry(entry, Model::StatusColumn);
        // An alert linked to the entry marks the file row, and one linked to the user marks the
        // user row. Both show only after the Flush below.
        const ItemPtr fileAlert = d.GetType("complete_download_alert")->NewItem();
        fileAlert += entry;
        const ItemPtr userAlert = d.GetType("complete_download_alert")->NewItem();
        userAlert += bob;
        m->Flush();
        QCOMPARE(file.data(Model::IconNameRole).toString(), QStringLiteral(":/icons/alert_icon"));
        QCOMPARE(user.siblingAtColumn(Model::StatusColumn).data(Model::IconNameRole).toString(),
                 QStringLiteral(":/icons/alert_icon"));
        // No alert is linked to the folder yet, so its status cell has no icon.
        QCOMPARE(folder.siblingAtColumn(Model::StatusColumn).data(Model::IconNameRole).toString(), QString());
        // An alert linked to both the user and the entry's remote_folder item marks the folder
        // row, here without a Flush.
        const ItemPtr folderAlert = d.GetType("complete_download_alert")->NewItem();
        folderAlert += bob;
        folderAlert += entry["remote_folder"];
        QCOMPARE(folder.siblingAtColumn(Model::StatusColumn).data(Model::IconNameRole).toString(),
                 QStringLiteral(":/icons/alert_icon"));
        for (const ItemPtr& alert : {fileAlert, userAlert, folderAlert})
            alert.Remove();
        // Removing the alerts clears the file's icon without a Flush.
        QCOMPARE(file.data(Model::IconNameRole).toString(), QString());
    }

    void uploads()
    {
        // Upload rows are built from upload_entry items linked to a user, a shared_file with
        // folder, name and size, and progress values.
        Model up(Model::Kind::Uploads);
        QAbstractItemModelTester tester(&up, QAbstractItemModelTester::FailureReportingMode::QtTest);
        const ItemPtr file = d.GetType("shared_file")->NewItem();
        file += d.GetType("shared_file_folder")->GetItem(Value("/home/me/music"));
        file += d.GetType("shared_file_name")->GetItem(Value("song.mp3"));
        file += d.GetType("shared_file_size")->GetItem(Value(4096));
        const ItemPtr entry = d.GetType("upload_entry")->NewItem();
        entry += d.GetType("user")->GetItem(Value("peer"));
        entry += file;
        entry += d.GetType("upload_entry_status")->GetItem(Value("uploading"));
        qint64 readPosition = 1024;  // nothing frees read positions on removal
        entry += d.GetType("read_position")->GetItem(Value(&readPosition));
        entry += d.GetType("bytes_per_second")->GetItem(Value(new qint32(1024)));
        up.Flush();
        QCOMPARE(up.columnCount(), 8);
        const QModelIndex row = up.IndexOfEntry(entry);
        QCOMPARE(Text(row, Model::FileColumn), QStringLiteral("song.mp3"));
        QCOMPARE(up.FolderAt(row), QStringLiteral("/home/me/music"));
        // 1024 of 4096 bytes read gives 25.0%.
        QCOMPARE(Text(row, Model::ProgressColumn), QStringLiteral("1,024 (25.0%)"));
        // 3072 bytes left at 1024 a second is 3 s.
        QCOMPARE(Text(row, Model::EtaColumn), QStringLiteral("   3s"));
        QCOMPARE(Text(up.index(0, 0), Model::StatusColumn), QStringLiteral("uploading"));
        // Removing the upload_entry drops its user row at once; the shared file goes afterwards.
        entry.Remove();
        QCOMPARE(up.rowCount(), 0);
        file.Remove();
    }
};

QTEST_GUILESS_MAIN(TestTransferTreeModel)
#include "tst_transfertreemodel.moc"
