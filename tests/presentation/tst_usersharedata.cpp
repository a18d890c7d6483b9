/*
 * Checks how a user's share listing, a FileInfoMap of folder paths to file sets, becomes linked
 * graph items and how those items are freed. File builds the FileInfo entries that are sent.
 * Stored walks a share's folder and file items back into a FileInfoMap and a folder-to-parent map,
 * so each test can compare what it sent with what was stored. Shares are built at once by
 * UserShareData, or one folder per event-loop turn by UserShareBuilder. They are freed either at
 * once or in slices. init clears every item, so each test starts from an empty graph.
 */
#include <QtTest>

#include <QTemporaryDir>

#include <map>

#include "core/Data.h"
#include "core/Settings.h"
#include "net/ServerSchema.h"
#include "presentation/ShareFolderTree.h"
#include "presentation/UserShareBuilder.h"
#include "presentation/UserShareData.h"
#include "shares/SharesSchema.h"

namespace {
// Stored rebuilds attributes as codes 0, 1 and 2 in that order, the order the tests send them in.
FileInfo File(const char* name, quint64 size, std::vector<std::pair<quint32, quint32>> attributes = {})
{
    FileInfo info;
    info.name = name;
    info.size = size;
    for (const auto& [code, value] : attributes)
        info.attributes.attributes.emplace_back(code, value);
    return info;
}

// The listing a share holds, read back from its items.
FileInfoMap Stored(ItemPtr share, std::map<QString, QString>& parents)
{
    FileInfoMap stored;
    for (const ItemPtr& folder : share.GetItems("user_share_folder")) {
        const QString name = folder["user_share_folder_name"].AsString();
        // A parent is reached through the folder's user_share_folder_parent item, then the
        // user_share_folder_child it links to, then that child's folder. A folder with no parent
        // item maps to an empty string.
        const ItemPtr up = folder["user_share_folder_parent"];
        const ItemPtr parentFolder = up ? up["user_share_folder_child"]["user_share_folder"] : ItemPtr();
        parents[name] = parentFolder ? parentFolder["user_share_folder_name"].AsString() : QString();
        // operator[] creates the entry even for a folder with no files, so empty folders come back
        // too.
        std::set<FileInfo>& files = stored.folders[name.toStdString()];
        for (const ItemPtr& file : folder.GetItems("user_share_file")) {
            FileInfo info = File(file["user_share_file_name"].AsStdString().c_str(), file["file_size"].AsUInt64());
            // Bitrate, length and mode come back as codes 0, 1 and 2, the mode as 1 for "vbr" and
            // 0 otherwise. A file lacking one of these items gets no attribute for it.
            if (const ItemPtr bitrate = file["bitrate"])
                info.attributes.attributes.emplace_back(0, bitrate.AsInt());
            if (const ItemPtr length = file["length_seconds"])
                info.attributes.attributes.emplace_back(1, length.AsInt());
            if (const ItemPtr mode = file["bitrate_mode"])
                info.attributes.attributes.emplace_back(2, mode.AsString() == QLatin1String("vbr"));
            files.insert(info);
        }
    }
    return stored;
}
}  // namespace

class TestUserShareData : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        QStandardPaths::setTestModeEnabled(true);
        qputenv("HOME", QFile::encodeName(m_home.path()));
        CreateSettingsSchema();
        ServerSchema::Create();
        SharesSchema::Create();
    }
    // Clearing every item keeps the item counts checked in one test free of another test's
    // leftovers.
    void init() { d.RemoveAllItems(); }

    // Folders, parents, files and their attributes come back as they were sent.
    void roundTrip()
    {
        FileInfoMap sent;
        sent.folders["\\m"].insert(File("top.txt", 1));
        // Codes 0, 1 and 2 carry bitrate, length and mode as Stored reads them; cbr.mp3 sends only
        // mode 0.
        sent.folders["\\m\\a"].insert(File("song.mp3", 4, {{0, 192}, {1, 200}, {2, 1}}));
        sent.folders["\\m\\a"].insert(File("cbr.mp3", 5, {{2, 0}}));
        // A folder with no files, still expected back.
        sent.folders["\\m\\a\\empty"];
        // A size beyond 32 bits.
        sent.folders["\\m\\b"].insert(File("c.txt", 1234567890123ULL));
        const ItemPtr share = UserShareData::CreateUserShareData(QStringLiteral("owner"), sent, {});
        // The share is reachable from the owner's user item.
        QCOMPARE(d.GetType("user")->HasItem(Value("owner"))["user_share"], share);
        // A second listing while one is stored changes nothing.
        QCOMPARE(UserShareData::CreateUserShareData(QStringLiteral("owner"), FileInfoMap(), {}), share);

        std::map<QString, QString> parents;  // folder -> parent folder ("" for none)
        QVERIFY(Stored(share, parents) == sent);
        const std::map<QString, QString> expectedParents = {
            {QStringLiteral("\\m"), QString()},
            {QStringLiteral("\\m\\a"), QStringLiteral("\\m")},
            {QStringLiteral("\\m\\a\\empty"), QStringLiteral("\\m\\a")},
            {QStringLiteral("\\m\\b"), QStringLiteral("\\m")},
        };
        // Each parent is the folder one level up; \m has none in the listing.
        QCOMPARE(parents, expectedParents);

        // Removing by owner name frees every share item type listed below.
        UserShareData::RemoveUserShare(QStringLiteral("owner"));
        for (const char* type :
             {"user_share", "user_share_folder", "user_share_folder_parent", "user_share_folder_child",
              "user_share_file", "user_share_file_name", "user_share_folder_name"})
            QCOMPARE(d.GetType(type)->ItemCount(), std::size_t(0));
    }

    // Codes other than bitrate, length and mode are not stored.
    void unknownAttributeDropped()
    {
        FileInfoMap map;
        // Code 7 is not one of the three stored codes, so only the bitrate of 128 survives.
        map.folders["\\m"].insert(File("s.mp3", 1, {{7, 1}, {0, 128}}));
        const ItemPtr share = UserShareData::CreateUserShareData(map, {});
        const ItemPtr file = share["user_share_folder"]["user_share_file"];
        QCOMPARE(file["bitrate"].AsInt(), 128);
        std::map<Type*, ItemSet, TypeLess> partners;
        file->GetConnectedItems(partners);
        QCOMPARE(partners.size(), std::size_t(4));  // folder, name, size, bitrate
        UserShareData::RemoveUserShare(share);
    }

    // Built a folder per event-loop turn, the share is the same; a builder
    // dropped half-way leaves nothing behind.
    void slicedBuild()
    {
        FileInfoMap sent;
        // \m\0 to \m\19, plus \m, \m\7\z and \x\y, make 23 folders.
        for (int n = 0; n < 20; ++n)
            sent.folders["\\m\\" + std::to_string(n)].insert(File("f", quint64(n)));
        sent.folders["\\m"];
        sent.folders["\\m\\7\\z"].insert(File("g", 1));
        sent.folders["\\x\\y"];  // without its parent
        UserShareBuilder builder(sent);
        QSignalSpy finished(&builder, &UserShareBuilder::Finished);
        // One folder a turn, so the single processEvents below leaves the build only partly done.
        builder.Start(1);
        QCoreApplication::processEvents();
        QVERIFY(!builder.IsFinished());
        QVERIFY(builder.FoldersBuilt() > 0 && builder.FoldersBuilt() < 23);
        // Finished carries the share as an ItemPtr, the same one TakeShare returns.
        QVERIFY(finished.wait(10000));
        const ItemPtr share = builder.TakeShare();
        QCOMPARE(finished.at(0).at(0).value<ItemPtr>(), share);
        std::map<QString, QString> parents;
        QVERIFY(Stored(share, parents) == sent);
        QCOMPARE(parents.at(QStringLiteral("\\m\\7")), QStringLiteral("\\m"));
        // The folder tree made while building is the one the items give.
        const ShareFolderTree made = builder.TakeFolders();
        const ShareFolderTree read = ShareFolderTree::Of(share);
        QCOMPARE(made.nodes.size(), std::size_t(23));
        QCOMPARE(made.nodes.size(), read.nodes.size());
        for (std::size_t n = 0; n < made.nodes.size(); ++n) {
            QCOMPARE(made.nodes[n].folder, read.nodes[n].folder);
            QCOMPARE(made.nodes[n].parent, read.nodes[n].parent);
            QCOMPARE(made.nodes[n].children, read.nodes[n].children);
        }
        QCOMPARE(made.roots, read.roots);
        // \m and \x\y are the roots, since \x is not listed.
        QCOMPARE(made.roots.size(), std::size_t(2));
        // \m, \m\7, \m\7\z is the deepest chain, so the depth is 3.
        QCOMPARE(made.depth, 3);
        QCOMPARE(read.depth, 3);
        UserShareData::RemoveUserShare(share);

        // A second builder is destroyed after more than one folder is built. The sweep of
        // disconnected items must then leave no share items.
        auto dropped = std::make_unique<UserShareBuilder>(sent);
        dropped->Start(1);
        QTRY_VERIFY(dropped->FoldersBuilt() > 1);
        dropped.reset();
        d.RemoveDisconnectedItems();
        for (const char* type : {"user_share", "user_share_folder", "user_share_file", "user_share_folder_child"})
            QCOMPARE(d.GetType(type)->ItemCount(), std::size_t(0));
    }

    // Freed a slice at a time, nothing is left; the user is free at once.
    void slicedRemoval()
    {
        FileInfoMap sent;
        for (int n = 0; n < 50; ++n)
            sent.folders["\\m\\" + std::to_string(n)].insert(File("f", quint64(n)));
        sent.folders["\\m"];
        // Values used nowhere else, so their items can be found by value and must go with this
        // share.
        sent.folders["\\m\\7"].insert(File("g", 770077, {{0, 977}, {1, 97}}));
        const ItemPtr share = UserShareData::CreateUserShareData(QStringLiteral("owner"), sent, {});
        const auto held = [] {
            return d.GetType("file_size")->HasItem(Value(static_cast<unsigned long long>(770077))) &&
                d.GetType("bitrate")->HasItem(Value(quint32(977))) &&
                d.GetType("length_seconds")->HasItem(Value(quint32(97)));
        };
        QVERIFY(held());
        // Slices of one: the user's link goes at once, while files stay until later turns.
        UserShareData::RemoveUserShareInSlices(share, 1);
        QVERIFY(!d.GetType("user")->HasItem(Value("owner"))["user_share"]);
        QVERIFY(d.GetType("user_share_file")->ItemCount() > 0);
        // QTRY runs the event loop until each count reaches zero.
        for (const char* type :
             {"user_share", "user_share_folder", "user_share_folder_parent", "user_share_folder_child",
              "user_share_file", "user_share_file_name", "user_share_folder_name"})
            QTRY_COMPARE(d.GetType(type)->ItemCount(), std::size_t(0));
        // The values only the share held go with it, without a sweep.
        QVERIFY(!d.GetType("file_size")->HasItem(Value(static_cast<unsigned long long>(770077))));
        QVERIFY(!d.GetType("bitrate")->HasItem(Value(quint32(977))));
        QVERIFY(!d.GetType("length_seconds")->HasItem(Value(quint32(97))));
    }

    void receivedWithoutParents()
    {
        FileInfoMap map;
        // Neither folder's parent is in the listing, so no parent items are made.
        map.folders["\\x\\one"];
        // The second folder holds one default-constructed FileInfo.
        map.folders["\\y\\two"].insert(FileInfo{});
        const ItemPtr share = UserShareData::CreateUserShareData(map, {});
        QCOMPARE(share.GetItems("user_share_folder").size(), std::size_t(2));
        QCOMPARE(d.GetType("user_share_folder_parent")->ItemCount(), std::size_t(0));
        // Not the user's: freeing it by user name leaves it alone.
        UserShareData::RemoveUserShare(QStringLiteral("nobody"));
        QCOMPARE(d.GetType("user_share_folder")->ItemCount(), std::size_t(2));
        // Removing by the item frees it.
        UserShareData::RemoveUserShare(share);
        QCOMPARE(d.GetType("user_share_folder")->ItemCount(), std::size_t(0));
    }
};

QTEST_GUILESS_MAIN(TestUserShareData)
#include "tst_usersharedata.moc"
