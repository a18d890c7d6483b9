// Downloads queued from a received listing, hostile names included.

#include <QtTest>

#include <QDir>
#include <QTemporaryDir>

#include <memory>

#include "core/Data.h"
#include "core/Settings.h"
#include "net/ServerSchema.h"
#include "peer/PeerSchema.h"
#include "presentation/ShareDownloads.h"
#include "presentation/ShareFolderModel.h"
#include "presentation/UserShareData.h"
#include "shares/SharesSchema.h"
#include "transfers/TransferPaths.h"
#include "transfers/TransferQueueManager.h"

namespace {
// Builds a listed file with the given name; the size is fixed at 10 and plays no part in the
// targets checked here.
FileInfo File(const std::string& name)
{
    FileInfo info;
    info.name = name;
    info.size = 10;
    return info;
}
}  // namespace

// Each test builds a listing, queues downloads from it through ShareDownloads, and then checks the
// queued download_entry items and the paths that the fixture's own TransferQueueManager gives
// them.
class TestShareDownloads : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    QString m_downloads;
    // The manager is owned here while the global transferQueueManager points at it, so
    // cleanupTestCase clears the global before destroying the manager.
    std::unique_ptr<TransferQueueManager> m_manager;

    // Every target of the entries, complete and partial, as the file system will see it.
    QStringList Targets(const std::vector<ItemPtr>& entries)
    {
        // Each entry adds two paths, the partial one first and then the complete one, so the list
        // holds twice as many paths as there are entries. cleanPath folds any dot segments so that
        // the checks see the final location.
        QStringList targets;
        for (const ItemPtr& entry : entries)
            for (const bool complete : {false, true})
                targets << QDir::cleanPath(
                    TransferPaths::ToFileSystem(m_manager->GetDownloadTargetPath(entry, complete)));
        return targets;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        QStandardPaths::setTestModeEnabled(true);
        // Together with QStandardPaths test mode, pointing HOME at the temporary directory makes
        // standard locations resolve inside it instead of the real home.
        qputenv("HOME", QFile::encodeName(m_home.path()));
        CreateSettingsSchema();
        ServerSchema::Create();
        PeerSchema::Create();
        SharesSchema::Create();
        m_manager = std::make_unique<TransferQueueManager>();
        transferQueueManager = m_manager.get();
        m_downloads = m_home.filePath(QStringLiteral("dl"));
        SetSetting("download_folder", Value(m_downloads));
    }
    void cleanupTestCase()
    {
        transferQueueManager = nullptr;
        m_manager.reset();
    }
    // Every queued entry is removed after each test, so the entry count in hostileListing starts
    // from zero.
    void cleanup() { g("download_entry").Remove(); }

    // A folder downloaded as a whole keeps its own name and the folders below it.
    void folderKeepsItsTree()
    {
        FileInfoMap map;
        map.folders["\\home\\u\\Music"].insert(File("top.mp3"));
        map.folders["\\home\\u\\Music\\a"].insert(File("1.mp3"));
        map.folders["\\home\\u\\Music\\a\\b"].insert(File("2.mp3"));
        map.folders["\\home\\u\\Other"].insert(File("not.mp3"));
        const ItemPtr share = UserShareData::CreateUserShareData(map, {});
        ShareFolderModel tree;
        tree.SetShare(share);
        const ItemPtr music = tree.FolderAt(tree.IndexOfPath(QStringLiteral("\\home\\u\\Music")));
        const std::vector<ItemPtr> all = ShareDownloads::DownloadFolder(QStringLiteral("peer"), tree, music, true);
        const QString complete = m_downloads + QStringLiteral("/complete/");
        QCOMPARE(Targets(all).filter(complete),
                 (QStringList{complete + "Music/top.mp3", complete + "Music/a/1.mp3", complete + "Music/a/b/2.mp3"}));
        QCOMPARE(all.front()["remote_folder"].AsString(), QStringLiteral("\\home\\u\\Music"));
        QCOMPARE(all.front()["user"].AsString(), QStringLiteral("peer"));
        // Not recursive: the folder's own files only. Queued twice: the same entries.
        const std::vector<ItemPtr> own = ShareDownloads::DownloadFolder(QStringLiteral("peer"), tree, music, false);
        QCOMPARE(own.size(), std::size_t(1));
        // It equals the first entry of the recursive call, so queueing the same file again returns
        // the existing entry instead of a second one.
        QCOMPARE(own.front(), all.front());
        const ItemPtr topFile = *music.GetItems("user_share_file").begin();
        // DownloadFile on the same listed file also yields that existing entry.
        QCOMPARE(ShareDownloads::DownloadFile(QStringLiteral("peer"), topFile), all.front());
        // This removes the listing items; the queued entries are removed separately by cleanup.
        UserShareData::RemoveUserShare(share);
    }

    void componentCount_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("count");
        QTest::newRow("wire") << "\\home\\u\\Music" << 3;
        // The literal reads \\a\\\b\, so doubled and trailing separators give empty components,
        // which are not counted, leaving a and b.
        QTest::newRow("empty components") << "\\\\a\\\\\\b\\" << 2;
        QTest::newRow("slashes") << "a/b\\c" << 3;
        QTest::newRow("empty") << "" << 0;
    }
    void componentCount()
    {
        QFETCH(QString, path);
        QTEST(ShareDownloads::ComponentCount(path), "count");
    }

    // Whatever the names, every target stays inside the download folder.
    void hostileListing()
    {
        FileInfoMap map;
        // Eight folder paths by seven file names give 56 listed files, with dot segments, absolute
        // forms, a drive prefix and slashes inside names.
        for (const char* folder :
             {"\\..\\..\\etc", "\\..", "..", "\\a\\..\\..\\..\\x", "/abs/path", "C:\\win", "\\a\\\\\\b", "\\"})
            for (const char* name : {"..", ".", "a/b", "..\\..\\evil", "/etc/passwd", "", "ok.txt"})
                map.folders[folder].insert(File(name));
        const ItemPtr share = UserShareData::CreateUserShareData(map, {});
        ShareFolderModel tree;
        tree.SetShare(share);
        std::vector<ItemPtr> entries;
        for (int row = 0; row < tree.rowCount(); ++row) {
            const std::vector<ItemPtr> more =
                ShareDownloads::DownloadFolder(QStringLiteral("peer"), tree, tree.FolderAt(tree.index(row, 0)), true);
            entries.insert(entries.end(), more.begin(), more.end());
        }
        // Every folder is reached from a row at the top, every file queued.
        QCOMPARE(d.GetType("download_entry")->ItemCount(), std::size_t(8 * 7));
        // The trailing slash keeps a sibling folder whose name merely starts with dl from passing
        // the prefix test.
        const QString inside = QDir::cleanPath(m_downloads) + u'/';
        for (const QString& target : Targets(entries)) {
            QVERIFY2(target.startsWith(inside), qPrintable(target));
            // Beyond the prefix, no remaining component may be "..".
            QVERIFY2(!target.mid(inside.size()).split(u'/').contains(QStringLiteral("..")), qPrintable(target));
        }
        UserShareData::RemoveUserShare(share);
    }
};

QTEST_GUILESS_MAIN(TestShareDownloads)
#include "tst_sharedownloads.moc"
