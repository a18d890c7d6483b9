/*
 * These tests cover DataSaver, which loads and saves the item graph as a binary file, along with
 * DataSnapshot, which copies the graph step by step, and PeriodicSave, which saves in the
 * background. A separate encoder in the anonymous namespace builds files byte by byte. That lets
 * tests compare the saver's output against an expected layout and feed the loader hand-built or
 * corrupted input. initTestCase declares the schema once; init empties the graph and gives each
 * test a fresh temporary directory and data path, and cleanup deletes it. Snapshot flattens the
 * graph to sorted text, so the state before and after a save, load or failed load can be compared
 * directly.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <QProcess>

#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <random>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Data.h"
#include "core/DataSaver.h"
#include "core/DataSnapshot.h"
#include "core/PeriodicSave.h"
#include "core/Settings.h"
#include "core/StartupSchema.h"
#include "net/ServerSchema.h"

namespace {
// An independent writer of the file layout: int32 little-endian, strings as
// a length and the bytes, a one-byte null flag.
struct FileItem {
    // The number the connection list uses to refer to this item.
    int id;
    // Value bytes; not written when the type is a null type.
    QByteArray value;
};
struct FileType {
    QByteArray name;
    // Set for types whose items carry no value; their records then hold only ids.
    bool null;
    QList<FileItem> items;
};
using Pair = QPair<int, int>;

// Writes the low byte first: 258 becomes 02 01 00 00, and -1 becomes ff ff ff ff through the
// unsigned conversion, which lets tests write negative counts.
QByteArray Int32(qint32 n)
{
    const auto u = quint32(n);
    QByteArray b(4, '\0');
    for (int k = 0; k < 4; ++k)
        b[k] = char((u >> (8 * k)) & 0xff);
    return b;
}

// "no" becomes 02 00 00 00 followed by its two bytes.
QByteArray String(const QByteArray& s)
{
    return Int32(qint32(s.size())) + s;
}

// A type record is its name, the null flag byte and the item count, followed for each item by its
// id and, unless the type is null, its value.
QByteArray TypeRecord(const FileType& t)
{
    QByteArray out = String(t.name) + char(t.null ? 1 : 0) + Int32(qint32(t.items.size()));
    for (const FileItem& item : t.items) {
        out += Int32(item.id);
        if (!t.null)
            out += String(item.value);
    }
    return out;
}

// The connection section is a pair count followed by each pair as two ids.
QByteArray Connections(const QList<Pair>& pairs)
{
    QByteArray out = Int32(qint32(pairs.size()));
    for (const Pair& p : pairs)
        out += Int32(p.first) + Int32(p.second);
    return out;
}

// Records are written in the order given, without sorting or checks, so tests can build files that
// are out of order or inconsistent.
QByteArray BuildFile(const QList<FileType>& types, const QList<Pair>& pairs)
{
    QByteArray out = Int32(qint32(types.size()));
    for (const FileType& t : types)
        out += TypeRecord(t);
    return out + Connections(pairs);
}

// "minimize_to_tray" = "no": the smallest meaningful file.
QByteArray SettingFile()
{
    return BuildFile({{"global", false, {{1, "minimize_to_tray"}}}, {"global_value", false, {{2, "no"}}}}, {{1, 2}});
}

// Renders an item as type=value, with * for the value of a null type, so items compare by text
// alone.
QString Describe(const Item* item)
{
    return QString::fromStdString(item->GetType()->GetName()) + QLatin1Char('=') +
        (item->GetType()->IsNullType() ? QStringLiteral("*") : QString::fromStdString(item->GetValue().bytes()));
}

// Every item and every connection (from both ends), as sorted text.
QStringList Snapshot()
{
    QStringList out;
    std::map<std::string, Type*> types;
    d.GetTypes(types);
    for (const auto& [name, type] : types) {
        type->ForEachItem([&](Item* item) {
            out << Describe(item);
            item->ForEachPartner([&](const Item* p) { out << Describe(item) + QLatin1String(" -> ") + Describe(p); });
        });
    }
    // Sorting removes any dependence on the order of types, items and partners, which a reload
    // need not keep.
    out.sort();
    return out;
}

QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    // A file that cannot be opened reads as empty.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    // Succeeds only if every byte was written.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

ItemPtr User(const char* name)
{
    return d.GetType("user")->GetItem(Value(name));
}

// Counts how often the saver reports a finished load. When also is set, it runs inside that
// callback, so a test can change the graph at that moment.
struct LoadedCounter : DataLoadedEventHandler {
    int count = 0;
    std::function<void()> also;
    void DataLoaded() override
    {
        ++count;
        if (also)
            also();
    }
};
}  // namespace

class TestDataSaver : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void savesExactLayout();
    void roundTripKeepsSavedPart();
    void loadedSettingReplacesDefault();
    void handBuiltFileLoads();
    void unknownTypesAreDropped();
    void missingFileKeepsDefaults();
    void brokenFileFailsAndKeepsGraph_data();
    void brokenFileFailsAndKeepsGraph();
    void unreadablePathFails();
    void temporaryNameSkipsExisting();
    void failedSaveKeepsOldFile_data();
    void failedSaveKeepsOldFile();
    void fileIsOwnerOnlyAndBackedUp();
    void moveAsideKeepsTheFile();
    void snapshotFollowsChanges_data();
    void snapshotFollowsChanges();
    void periodicSaveWritesOnlyChanges();
    void exitSaveOnlyAfterChanges_data();
    void exitSaveOnlyAfterChanges();
    void killedWhileWritingKeepsOldFile();
    void staleTemporariesRemoved();

private:
    // Created once for the whole run, before the schema is declared, and registered with m_loaded.
    std::unique_ptr<DataSaver> m_saver;
    LoadedCounter m_loaded;
    // Stands in for HOME for the whole run.
    QTemporaryDir m_home;
    // Recreated by init and reset in cleanup, which deletes every file a test left.
    std::unique_ptr<QTemporaryDir> m_dir;
    // The data file inside m_dir. Its name starts with a dot, so directory listings need
    // QDir::Hidden to see it.
    QString m_path;
};

void TestDataSaver::initTestCase()
{
    QVERIFY(m_home.isValid());
    // HOME is redirected before anything asks QStandardPaths, and test mode also moves the
    // standard locations away from the user's real folders.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    QStandardPaths::setTestModeEnabled(true);
    // The schema as start-up builds it, saver first.
    m_saver = std::make_unique<DataSaver>();
    CreateSettingsSchema();
    ServerSchema::Create();
    DeclareTypes(StartupSchema::roomNodeTypes);
    DeclareRelations(StartupSchema::roomNodeRelations);
    DeclareTypes(StartupSchema::wishListAndNoteTypes);
    DeclareRelations(StartupSchema::wishListAndNoteRelations);
    DeclareSavedByConnection(StartupSchema::wishListAndNoteSavedByConnection);
    DeclareTypes(StartupSchema::chatFormTypes);
    DeclareRelations(StartupSchema::chatFormRelations);
    // The counter stays registered for all tests, and init only resets it. With the umask set
    // next, files made by WriteFile are readable by others, so the 0600 checks show that the saver
    // sets its own mode.
    m_saver->AddDataLoadedHandler(&m_loaded);
    ::umask(022);
}

void TestDataSaver::init()
{
    // The saver and schema are shared across tests, so the graph and the counter are cleared
    // before each one.
    d.RemoveAllItems();
    m_loaded.count = 0;
    m_loaded.also = nullptr;
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_path = m_dir->filePath(QStringLiteral(".Fernwave"));
}

void TestDataSaver::cleanup()
{
    m_dir.reset();
}

void TestDataSaver::savesExactLayout()
{
    SetSetting("username", Value("alice"));
    // Created before "amy": ids follow creation, not the values' order.
    ItemPtr zed = User("zed");
    // Joining the user list puts a user in the written part.
    zed += d.GetType("in_user_list")->NewItem();
    ItemPtr amy = User("amy");
    amy += d.GetType("in_user_list")->NewItem();
    // Not in the list: neither the user nor its connection is written.
    User("eve").NewItem("is_online");

    QVERIFY(m_saver->Save(m_path));

    // Every type the saver writes appears sorted by name, even when empty, and null types such as
    // in_user_list carry ids only. Ids count from 1 through the types in that order, so the global
    // item is 1, its value 2, the list entries 3 and 4 and the users 5 and 6. Each pair puts its
    // smaller id first.
    const QByteArray expected = BuildFile(
        {
            {"accept_uploads", true, {}},
            {"global", false, {{1, "username"}}},
            {"global_value", false, {{2, "alice"}}},
            {"group_download_priority", false, {}},
            {"in_user_list", true, {{3, {}}, {4, {}}}},
            {"is_ignored", true, {}},
            {"room", false, {}},
            {"room_autojoin", true, {}},
            {"user", false, {{5, "zed"}, {6, "amy"}}},
            {"user_list_group", false, {}},
            {"user_note", false, {}},
            {"wish_list_item", false, {}},
            {"wish_list_item_enabled", true, {}},
        },
        {{1, 2}, {3, 5}, {4, 6}});
    // Comparing hex with spaces shows which byte differs when the test fails.
    QCOMPARE(ReadFile(m_path).toHex(' '), expected.toHex(' '));
}

void TestDataSaver::roundTripKeepsSavedPart()
{
    SetSetting("username", Value("alice"));
    SetSetting("log_room_chat", Value("no"));
    SetSetting("minimize_to_tray", Value("no"));  // shares the value item "no"
    ItemPtr friends = d.GetType("user_list_group")->GetItem(Value("friends"));
    // accept_uploads and group_download_priority hang on the group, so flags and a value built
    // from an int take part in the round trip.
    friends.NewItem("accept_uploads");
    friends += d.GetType("group_download_priority")->GetItem(Value(2));
    for (const char* name : {"bob", "carol"}) {
        ItemPtr listed = d.GetType("in_user_list")->NewItem();
        User(name) += listed;
        listed += friends;
    }
    ItemPtr dave = User("dave");
    dave.NewItem("is_ignored");
    dave += d.GetType("user_note")->GetItem(Value("talks a lot"));
    // Two users share one note item, so the shared value must come back connected to both.
    User("frank") += d.GetType("user_note")->GetItem(Value("talks a lot"));
    ItemPtr(d.GetType("room")->GetItem(Value("lounge"))).NewItem("room_autojoin");
    ItemPtr(d.GetType("wish_list_item")->GetItem(Value("rare song"))).NewItem("wish_list_item_enabled");
    // A wish list item without partners is still part of what a reload restores.
    d.GetType("wish_list_item")->GetItem(Value("other song"));
    // Items with hundreds of partners, connected to each other as well:
    // "crowd" holds 300 listed users, the first of whom is in 300 groups.
    ItemPtr crowd = d.GetType("user_list_group")->GetItem(Value("crowd"));
    // busiest is the first member's list entry. Linking it to all 300 groups gives one item
    // hundreds of partners that are themselves connected elsewhere.
    ItemPtr busiest;
    for (int n = 0; n < 300; ++n) {
        ItemPtr listed = d.GetType("in_user_list")->NewItem();
        User(QStringLiteral("member%1").arg(n).toUtf8().constData()) += listed;
        listed += crowd;
        if (n == 0)
            busiest = listed;
        ItemPtr group = d.GetType("user_list_group")->GetItem(Value(QStringLiteral("group%1").arg(n)));
        busiest += group;
        group.NewItem("accept_uploads");
    }
    // Taken before the unsaved parts are added, so it is exactly what a load must restore.
    const QStringList saved = Snapshot();

    // Parts that must not be written: an unlisted user, a room not joined
    // automatically, a run-time flag on a saved user, a one-run setting.
    User("eve").NewItem("is_online");
    User("bob").NewItem("is_online");
    ItemPtr(d.GetType("room")->GetItem(Value("hall"))) += User("bob");
    SetVSetting("wish_list_wait", Value(5));

    QVERIFY(m_saver->Save(m_path));
    // The graph is emptied first, so everything seen afterwards came from the file.
    d.RemoveAllItems();
    m_saver->Load(m_path);

    QCOMPARE(Snapshot(), saved);
    // The load handler runs once per load.
    QCOMPARE(m_loaded.count, 1);
}

void TestDataSaver::loadedSettingReplacesDefault()
{
    QVERIFY(WriteFile(m_path, SettingFile()));
    // Values set before the load act as defaults: one the file also holds is overwritten, and one
    // it lacks survives.
    SetSetting("minimize_to_tray", Value("yes"));
    SetSetting("expand_new_shares", Value("yes"));

    m_saver->Load(m_path);

    QCOMPARE(GetSetting("minimize_to_tray"), QStringLiteral("no"));
    QCOMPARE(GetSetting("expand_new_shares"), QStringLiteral("yes"));
    // Exactly one global_value stays connected, so the loaded value replaced the old one instead
    // of adding a second.
    QCOMPARE(ItemPtr(d.GetType("global")->GetItem(Value("minimize_to_tray"))).GetItems("global_value").size(),
             std::size_t(1));
    QCOMPARE(m_loaded.count, 1);
}

void TestDataSaver::handBuiltFileLoads()
{
    // Ids need not follow the order of the records.
    const QByteArray file = BuildFile(
        {
            {"global", false, {{6, "minimize_to_tray"}, {2, "username"}}},
            {"global_value", false, {{7, QByteArray("alice\0junk", 10)}, {1, "no"}}},
            {"in_user_list", true, {{4, {}}}},
            {"user", false, {{3, "bob"}}},
            {"user_list_group", false, {{5, "friends"}}},
        },
        {{1, 6}, {2, 7}, {3, 4}, {4, 5}});
    // Pairs 1-6 and 2-7 join the settings to their values, and 3-4 and 4-5 chain bob through his
    // list entry to the friends group.
    QVERIFY(WriteFile(m_path, file));

    m_saver->Load(m_path);

    QCOMPARE(GetSetting("minimize_to_tray"), QStringLiteral("no"));
    QCOMPARE(GetSetting("username"), QStringLiteral("alice"));  // cut at the NUL
    // The chain is followed with the indexing operator from the user to the group's name.
    QCOMPARE(User("bob")["in_user_list"]["user_list_group"].AsString(), QStringLiteral("friends"));
    QCOMPARE(m_loaded.count, 1);
}

void TestDataSaver::unknownTypesAreDropped()
{
    const QByteArray file = BuildFile(
        {
            {"global", false, {{1, "username"}}},
            {"global_value", false, {{2, "alice"}}},
            {"retired_flag", true, {{3, {}}}},
            {"retired_value", false, {{4, "old"}}},
            {"user", false, {{5, "bob"}}},
        },
        {{1, 2}, {3, 5}, {4, 5}});
    // retired_flag and retired_value are not in the schema. Their items and the pairs 3-5 and 4-5
    // are discarded, while the rest of the file loads.
    QVERIFY(WriteFile(m_path, file));

    m_saver->Load(m_path);

    QCOMPARE(GetSetting("username"), QStringLiteral("alice"));
    QVERIFY(d.GetType("user")->HasItem(Value("bob")));
    // bob is loaded, but both of his connections led to dropped items.
    QVERIFY(User("bob")->IsDisconnectedFromAll());
    QCOMPARE(m_loaded.count, 1);
}

void TestDataSaver::missingFileKeepsDefaults()
{
    SetSetting("minimize_to_tray", Value("yes"));
    // A missing file is not an error: nothing changes, and the loaded handler still runs once.
    m_saver->Load(m_path);
    QCOMPARE(GetSetting("minimize_to_tray"), QStringLiteral("yes"));
    QCOMPARE(m_loaded.count, 1);
}

void TestDataSaver::brokenFileFailsAndKeepsGraph_data()
{
    QTest::addColumn<QByteArray>("file");
    const QByteArray good = SettingFile();
    const FileType global{"global", false, {{1, "minimize_to_tray"}}};
    const FileType value{"global_value", false, {{2, "no"}}};
    // The last item record is 10 bytes, followed by 12 bytes of connections.
    QTest::newRow("empty file") << QByteArray();
    // chopped(15) removes the connections and three bytes of the last item record.
    QTest::newRow("truncated in an item record") << QByteArray(good.chopped(12 + 3));
    QTest::newRow("truncated before the connections") << QByteArray(good.chopped(12));
    // chopped(3) cuts the single pair inside its second id.
    QTest::newRow("truncated in a connection") << QByteArray(good.chopped(3));
    QTest::newRow("trailing bytes") << QByteArray(good + 'x');
    // global is declared with values, so a record that marks it null conflicts with the schema.
    QTest::newRow("null flag differs from the schema")
        << QByteArray(BuildFile({{"global", true, {{1, {}}}}, value}, {{1, 2}}));
    // One type with flag 2, zero items and zero connections, so the flag byte is the only fault.
    QTest::newRow("null flag neither 0 nor 1")
        << QByteArray(Int32(1) + String("retired") + char(2) + Int32(0) + Int32(0));
    // global and user have no relation in the schema.
    QTest::newRow("connection between unrelated types")
        << QByteArray(BuildFile({global, {"user", false, {{2, "bob"}}}}, {{1, 2}}));
    // Ids must lie in 1..item count. Two items exist here, so 0 and 3 are both out of range.
    QTest::newRow("id zero") << QByteArray(BuildFile({{"global", false, {{0, "a"}}}, value}, {}));
    QTest::newRow("id beyond the item count") << QByteArray(BuildFile({{"global", false, {{3, "a"}}}, value}, {}));
    // Two items claim the same id.
    QTest::newRow("id given twice") << QByteArray(BuildFile({{"global", false, {{1, "a"}, {1, "b"}}}}, {}));
    // Only ids 1 and 2 exist, so a pair naming 3 points at nothing.
    QTest::newRow("pair names a missing id") << QByteArray(BuildFile({global, value}, {{1, 3}}));
    // The smaller id must come first in a pair.
    QTest::newRow("pair larger id first") << QByteArray(BuildFile({global, value}, {{2, 1}}));
    QTest::newRow("pair repeated") << QByteArray(BuildFile({global, value}, {{1, 2}, {1, 2}}));
    // Type records must be strictly increasing by name; reversed order and a repeated name both
    // fail.
    QTest::newRow("types out of name order") << QByteArray(BuildFile({value, global}, {{1, 2}}));
    QTest::newRow("type repeated") << QByteArray(BuildFile({global, {"global", false, {{2, "b"}}}}, {}));
    // mid(4) keeps the rest of a valid file after its type count; the bytes that follow cannot
    // hold 0x7fffffff records.
    QTest::newRow("huge type count") << QByteArray(Int32(0x7fffffff) + good.mid(4));
    QTest::newRow("negative type count") << QByteArray(Int32(-1) + good.mid(4));
    // A count of 0x7fffffff items, with no item records after it.
    QTest::newRow("huge item count") << QByteArray(Int32(1) + String("global") + char(0) + Int32(0x7fffffff) +
                                                   Int32(0));
    QTest::newRow("negative item count") << QByteArray(Int32(1) + String("global") + char(0) + Int32(-5) + Int32(0));
    // The type name's length claims about 2 GiB, while only six bytes follow.
    QTest::newRow("huge string length") << QByteArray(Int32(1) + Int32(0x7ffffff0) + QByteArray("global"));
    QTest::newRow("negative string length") << QByteArray(Int32(1) + Int32(-2) + QByteArray("global"));
    // chopped(4) drops the zero connection count written last, and a huge count takes its place.
    QTest::newRow("huge connection count") << QByteArray(BuildFile({global, value}, {}).chopped(4) + Int32(0x7fffffff));
}

void TestDataSaver::brokenFileFailsAndKeepsGraph()
{
    QFETCH(QByteArray, file);
    QVERIFY(WriteFile(m_path, file));
    // This state is set up after the file is written, so a partial load would have something to
    // disturb.
    SetSetting("minimize_to_tray", Value("yes"));
    User("bob").NewItem("is_online");
    const auto before = Snapshot();

    QVERIFY_THROWS_EXCEPTION(DataLoadFailure, m_saver->Load(m_path));

    // Nothing of the broken file is applied and nothing set up before is lost.
    QCOMPARE(Snapshot(), before);
    // A failed load does not report the data as loaded.
    QCOMPARE(m_loaded.count, 0);
    QCOMPARE(ReadFile(m_path), file);  // left for the caller to move aside
}

void TestDataSaver::unreadablePathFails()
{
    // Something is there but cannot be read: not the same as a missing file,
    // which the next save would silently replace.
    QVERIFY(QDir().mkpath(m_path));
    // A directory at the data path cannot be read as a file.
    SetSetting("minimize_to_tray", Value("yes"));
    QVERIFY_THROWS_EXCEPTION(DataLoadFailure, m_saver->Load(m_path));
    // The setting made before the failed load is untouched.
    QCOMPARE(GetSetting("minimize_to_tray"), QStringLiteral("yes"));
    QCOMPARE(m_loaded.count, 0);
}

void TestDataSaver::temporaryNameSkipsExisting()
{
    // A leftover at the first numbered temporary name must be neither overwritten nor removed by
    // the save.
    QVERIFY(WriteFile(m_path + QLatin1String(".1"), "left by a crash"));
    SetSetting("username", Value("alice"));

    QVERIFY(m_saver->Save(m_path));

    QCOMPARE(ReadFile(m_path + QLatin1String(".1")), QByteArray("left by a crash"));
    QVERIFY(!QFileInfo::exists(m_path + QLatin1String(".2")));
    // Only the data file and the leftover remain. The save left no temporary of its own and, with
    // no earlier file, made no .bak.
    const QStringList names = QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(names, QStringList({QStringLiteral(".Fernwave"), QStringLiteral(".Fernwave.1")}));
    // Reloading shows that the file now in place holds the new data.
    d.RemoveAllItems();
    m_saver->Load(m_path);
    QCOMPARE(GetSetting("username"), QStringLiteral("alice"));
}

void TestDataSaver::failedSaveKeepsOldFile_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("folder is a regular file") << QStringLiteral("folder-is-file");
    QTest::newRow("data path is a folder") << QStringLiteral("path-is-folder");
    QTest::newRow("write fails midway") << QStringLiteral("file-size-limit");
}

void TestDataSaver::failedSaveKeepsOldFile()
{
    QFETCH(QString, how);
    const QByteArray old = SettingFile();
    QString path = m_path;
    if (how == QLatin1String("folder-is-file")) {
        // The data folder home is a regular file, so nothing can be created under it.
        QVERIFY(WriteFile(m_dir->filePath(QStringLiteral("home")), old));
        path = m_dir->filePath(QStringLiteral("home/.Fernwave"));
    } else if (how == QLatin1String("path-is-folder")) {
        // The data path itself is a directory holding a file, which must survive the failed save.
        QVERIFY(QDir().mkpath(path));
        QVERIFY(WriteFile(path + QLatin1String("/inside"), old));
    } else {
        QVERIFY(WriteFile(path, old));
    }
    SetSetting("username", Value("alice"));
    // Enough data that the writer must flush more than once.
    for (int n = 0; n < 20000; ++n)
        d.GetType("wish_list_item")->GetItem(Value(QStringLiteral("wish number %1").arg(n)));
    // The listing is taken after setup and includes hidden entries, so any temporary left by the
    // failed save would show as a difference.
    const QStringList before = QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    bool saved = true;
    if (how == QLatin1String("file-size-limit")) {
        // Real short writes even as root: the file size limit.
        rlimit previous{};
        // A 4096-byte soft limit on file size makes writes beyond it fail. SIGXFSZ is ignored so
        // that the kernel returns an error instead of ending the process.
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &previous), 0);
        auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = previous;
        small.rlim_cur = 4096;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
        // The limit and the handler are restored right after the call, before any check, since a
        // failing QCOMPARE returns from the function.
        saved = m_saver->Save(path);
        ::setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, oldHandler);
    } else {
        saved = m_saver->Save(path);
    }

    // Every case must report failure, leave the directory listing as it was and keep the old bytes
    // in place.
    QVERIFY(!saved);
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
    if (how == QLatin1String("folder-is-file"))
        QCOMPARE(ReadFile(m_dir->filePath(QStringLiteral("home"))), old);
    else if (how == QLatin1String("path-is-folder"))
        QCOMPARE(ReadFile(path + QLatin1String("/inside")), old);
    else
        QCOMPARE(ReadFile(path), old);
}

void TestDataSaver::fileIsOwnerOnlyAndBackedUp()
{
    // A file left readable by others is replaced by an owner-only one.
    QVERIFY(WriteFile(m_path, SettingFile()));
    // Mode 0604 lets others read the old file.
    QVERIFY(QFile::setPermissions(m_path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    SetSetting("password", Value("secret"));
    QVERIFY(m_saver->Save(m_path));
    const QByteArray first = ReadFile(m_path);
    // The first save's content is kept so the backup can be checked later.
    QVERIFY(first.contains("secret"));

    SetSetting("password", Value("changed"));
    QVERIFY(m_saver->Save(m_path));

    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(m_path).constData(), &st), 0);
    // Only the permission bits are compared; the result is 0600 although the umask would allow
    // 0644 and the old file allowed others to read.
    QCOMPARE(st.st_mode & 0777, mode_t(0600));
    QVERIFY(ReadFile(m_path).contains("changed"));
    const QString backup = m_path + QLatin1String(".bak");
    // The backup holds the previous save rather than the file from before it, and it has the same
    // owner-only mode.
    QCOMPARE(ReadFile(backup), first);
    QCOMPARE(::stat(QFile::encodeName(backup).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, mode_t(0600));
    // No temporary remains beside the two files.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden),
             QStringList({QStringLiteral(".Fernwave"), QStringLiteral(".Fernwave.bak")}));
}

void TestDataSaver::moveAsideKeepsTheFile()
{
    const QByteArray bytes = "not a data file";
    QVERIFY(WriteFile(m_path, bytes));
    // MoveAside renames the file and returns the new path.
    const QString first = DataSaver::MoveAside(m_path);
    QVERIFY(!QFileInfo::exists(m_path));
    QCOMPARE(ReadFile(first), bytes);
    // The new name is the path plus .unreadable-, eight digits, a dash, six digits and an optional
    // -N suffix.
    const QRegularExpression name(QRegularExpression::escape(m_path) +
                                  QStringLiteral("\\.unreadable-\\d{8}-\\d{6}(-\\d+)?$"));
    QVERIFY2(name.match(first).hasMatch(), qPrintable(first));

    // A second one (usually within the same second) never replaces the first.
    QVERIFY(WriteFile(m_path, "another"));
    const QString second = DataSaver::MoveAside(m_path);
    QVERIFY(!second.isEmpty());
    QVERIFY(second != first);
    QCOMPARE(ReadFile(first), bytes);
    QCOMPARE(ReadFile(second), QByteArray("another"));

    // A missing file yields an empty string.
    QCOMPARE(DataSaver::MoveAside(m_dir->filePath(QStringLiteral("absent"))), QString());
}

// A copy made one item at a time while the graph changes between steps
// writes exactly what a save at its last step writes.
void TestDataSaver::snapshotFollowsChanges_data()
{
    // Eight fixed seeds make the random sequences repeatable.
    QTest::addColumn<unsigned>("seed");
    for (unsigned seed = 1; seed <= 8; ++seed)
        QTest::addRow("seed %u", seed) << seed;
}

void TestDataSaver::snapshotFollowsChanges()
{
    QFETCH(unsigned, seed);
    std::mt19937 random(seed);
    // Returns a random existing item of the type, or a null ItemPtr when the type has none, so the
    // removal cases can skip.
    const auto pick = [&](const char* type) -> ItemPtr {
        std::vector<Item*> items;
        d.GetType(type)->ForEachItem([&](Item* item) { items.push_back(item); });
        return items.empty() ? ItemPtr() : ItemPtr(items[random() % items.size()]);
    };
    // Names are drawn from 60 numbers, so later changes often hit items that already exist.
    const auto name = [&](const char* prefix) { return Value(std::string(prefix) + std::to_string(random() % 60)); };
    // Items made and removed, written and no longer written (a user
    // leaves the list), a One end replaced (a setting's value).
    const auto change = [&] {
        switch (random() % 7) {
        case 0:
            // Adds a listed user, which enters the written part.
            d.GetType("user")->GetItem(name("user ")) += d.GetType("in_user_list")->NewItem();
            break;
        case 1:
            // Removing a list entry takes its user out of the written part.
            if (ItemPtr entry = pick("in_user_list"))
                entry.Remove();
            break;
        case 2:
            // Sets a random setting to a random value, replacing the One end when the setting
            // already has one.
            SetSetting(name("setting ").bytes().c_str(), name("value "));
            break;
        case 3:
            if (ItemPtr user = pick("user"))
                user.Remove();
            break;
        case 4:
            d.GetType("user")->GetItem(name("user ")) += d.GetType("user_note")->GetItem(name("note "));
            break;
        case 5:
            if (ItemPtr user = pick("user"))
                user.Disconnect("user_note");
            break;
        default:
            // A global_value item with no partners.
            d.GetType("global_value")->GetItem(name("loose "));
        }
    };
    // 400 changes come first, so the graph has content before the copy starts.
    for (int n = 0; n < 400; ++n)
        change();
    DataSnapshot snapshot(*m_saver);
    int steps = 0;
    // Copy returns false until the copy has finished, and a change runs between calls, so the
    // graph moves under the copy.
    while (!snapshot.Copy(0)) {
        change();
        ++steps;
    }
    // More than 50 steps shows that the copy really interleaved with changes.
    QVERIFY(steps > 50);
    // Equal change counts tie the snapshot to the saver's state at the final step.
    QCOMPARE(snapshot.ChangeCount(), m_saver->ChangeCount());
    const QByteArray bytes = snapshot.Encode();
    // Encoding the finished copy gives the same bytes as saving the live graph at that point.
    QCOMPARE(bytes, m_saver->SaveToBytes());
    // A change after the copy completed is not in it.
    change();
    change();
    QCOMPARE(snapshot.Encode(), bytes);
}

void TestDataSaver::periodicSaveWritesOnlyChanges()
{
    SetSetting("username", Value("alice"));
    PeriodicSave periodic(m_path);
    periodic.SetSliceBudget(0);
    // Finished carries a bool that is true when a file was written and false when the save was
    // skipped.
    QSignalSpy finished(&periodic, &PeriodicSave::Finished);
    QVERIFY(periodic.Start());
    QVERIFY(!periodic.Start());  // one at a time
    // Waits up to 20 seconds for the background save.
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.takeFirst().at(0).toBool(), true);
    QCOMPARE(ReadFile(m_path), m_saver->SaveToBytes());
    // A completed write clears the unsaved-changes state.
    QVERIFY(!m_saver->HasUnsavedChanges());
    struct stat before {};
    QCOMPARE(::stat(QFile::encodeName(m_path).constData(), &before), 0);

    // Nothing changed: nothing is written (the file would be replaced and
    // the previous one kept as the backup).
    QVERIFY(periodic.Start());
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.takeFirst().at(0).toBool(), false);
    struct stat after {};
    QCOMPARE(::stat(QFile::encodeName(m_path).constData(), &after), 0);
    // An unchanged inode shows that the file was not replaced.
    QCOMPARE(after.st_ino, before.st_ino);
    QVERIFY(!QFile::exists(m_path + QStringLiteral(".bak")));

    // A change after a skipped save goes at the next one.
    SetSetting("username", Value("bob"));
    QVERIFY(m_saver->HasUnsavedChanges());
    QVERIFY(periodic.Start());
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.takeFirst().at(0).toBool(), true);
    QCOMPARE(ReadFile(m_path), m_saver->SaveToBytes());
    // The second real write keeps the previous file as .bak.
    QVERIFY(QFile::exists(m_path + QStringLiteral(".bak")));
    QVERIFY(!m_saver->HasUnsavedChanges());
}

void TestDataSaver::exitSaveOnlyAfterChanges_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("written");
    QTest::newRow("none") << QString() << false;
    // Setting the loaded value again does not count as a change.
    QTest::newRow("same value set again") << QStringLiteral("alice") << false;
    QTest::newRow("value changed") << QStringLiteral("bob") << true;
    QTest::newRow("changed by a load handler") << QStringLiteral("handler") << true;
    // A value set up before the load that the file replaces is left
    // connected to nothing: sweeping it away is no change to the file.
    QTest::newRow("start-up value replaced") << QStringLiteral("default") << false;
}

void TestDataSaver::exitSaveOnlyAfterChanges()
{
    QFETCH(QString, change);
    QFETCH(bool, written);
    // Loading cuts a value at its first NUL, and so would any save: the
    // bytes after it survive only while nobody rewrites the file.
    const QByteArray file = BuildFile(
        {{"global", false, {{1, "username"}}}, {"global_value", false, {{2, QByteArray("alice\0marker", 12)}}}},
        {{1, 2}});
    QVERIFY(WriteFile(m_path, file));
    const bool byHandler = change == QLatin1String("handler");
    const bool byDefault = change == QLatin1String("default");
    // The handler sets bob while the load is being reported, and that counts as a change.
    if (byHandler)
        m_loaded.also = [] { SetSetting("username", Value("bob")); };
    // carol is set before the load and then replaced by the file's alice.
    if (byDefault)
        SetSetting("username", Value("carol"));
    m_saver->Load(m_path);
    // The handler's value wins over the file's.
    QCOMPARE(GetSetting("username"), byHandler ? QStringLiteral("bob") : QStringLiteral("alice"));
    if (!change.isEmpty() && !byHandler && !byDefault)
        SetSetting("username", Value(change.toUtf8().constData()));
    // As the start-up rescan's end does.
    d.RemoveDisconnectedItems();
    // The value set up before the load has been swept away.
    QVERIFY(!d.GetType("global_value")->HasItem(Value("carol")));

    // SaveAtExit returns true in every row, whether or not it wrote; the file and the .bak show
    // which happened.
    QVERIFY(PeriodicSave(m_path).SaveAtExit());
    // Unchanged bytes, marker included, mean that no rewrite happened.
    QCOMPARE(ReadFile(m_path) == file, !written);
    QCOMPARE(QFile::exists(m_path + QStringLiteral(".bak")), written);
    QVERIFY(!m_saver->HasUnsavedChanges());
    // Both rows that write end with bob, which the reload must show.
    if (written) {
        d.RemoveAllItems();
        m_loaded.also = nullptr;
        m_saver->Load(m_path);
        QCOMPARE(GetSetting("username"), QStringLiteral("bob"));
    }
}

// A crash while the worker writes leaves the previous file as it was.
void TestDataSaver::killedWhileWritingKeepsOldFile()
{
    // The test expects the helper named by DATASAVER_CRASH_HELPER to print saved after a complete
    // save and writing while a later save is under way.
    QProcess helper;
    // Forwarding stderr keeps the helper's errors visible while stdout is read line by line.
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper.start(QStringLiteral(DATASAVER_CRASH_HELPER), {m_path});
    QVERIFY(helper.waitForStarted(20000));
    // Waits up to 60 seconds for a full line, then compares it trimmed; an empty or different line
    // fails the check.
    const auto waitForLine = [&](const QByteArray& line) {
        QDeadlineTimer deadline(60000);
        while (!helper.canReadLine() && !deadline.hasExpired())
            helper.waitForReadyRead(100);
        return helper.readLine().trimmed() == line;
    };
    QVERIFY(waitForLine("saved"));
    const QByteArray previous = ReadFile(m_path);
    QVERIFY(!previous.isEmpty());
    QVERIFY(waitForLine("writing"));
    QVERIFY(QFileInfo(m_path + QStringLiteral(".1")).size() > 0);  // half written
    // kill() sends SIGKILL, so the helper gets no chance to clean up.
    helper.kill();
    QVERIFY(helper.waitForFinished(20000));
    QCOMPARE(helper.exitStatus(), QProcess::CrashExit);
    // The data file still holds the complete earlier save, and it loads normally.
    QCOMPARE(ReadFile(m_path), previous);
    m_saver->Load(m_path);
    // Expects the value that the helper's completed save wrote.
    QCOMPARE(GetSetting("setting 7"), QStringLiteral("7"));
}

void TestDataSaver::staleTemporariesRemoved()
{
    // What crashed saves left, and neighbours that only look alike.
    for (const char* name : {".Fernwave.1", ".Fernwave.7", ".Fernwave.12", ".Fernwave.01", ".Fernwave.1x",
                             ".Fernwave.bak", ".Fernwave", "Fernwave.3", ".Fernwave.unreadable-20240101-000000"})
        QVERIFY(WriteFile(m_dir->filePath(QLatin1String(name)), "x"));
    // A directory with a temporary-like name.
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral(".Fernwave.2")));
    // A symbolic link with a temporary-like name.
    QVERIFY(QFile::link(m_dir->filePath(QStringLiteral(".Fernwave")), m_dir->filePath(QStringLiteral(".Fernwave.3"))));
    // Another user's file of that name is not ours to remove (only root can make one).
    const QString foreign = m_dir->filePath(QStringLiteral(".Fernwave.4"));
    QVERIFY(WriteFile(foreign, "x"));
    // Changing the owner works only as root; otherwise the file is removed so that it does not
    // count as stale.
    const bool foreignMade = ::chown(QFile::encodeName(foreign).constData(), 12345, 12345) == 0;
    if (!foreignMade)
        QVERIFY(QFile::remove(foreign));

    // The expected result removes only plain files named as the path, a dot and digits without a
    // leading zero. Directories, links, other owners' files, .01, .1x, .bak and unreadable copies
    // are kept.
    QStringList removed = DataSaver::RemoveStaleTemporaries(m_path);
    removed.sort();
    QCOMPARE(removed, QStringList({m_path + ".1", m_path + ".12", m_path + ".7"}));
    // QDir::System is included so the listing shows every kind of entry.
    QStringList left =
        QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    QStringList expected{".Fernwave",
                         ".Fernwave.01",
                         ".Fernwave.1x",
                         ".Fernwave.2",
                         ".Fernwave.3",
                         ".Fernwave.bak",
                         ".Fernwave.unreadable-20240101-000000",
                         "Fernwave.3"};
    if (foreignMade)
        expected << ".Fernwave.4";
    left.sort();
    expected.sort();
    QCOMPARE(left, expected);
    // A second call finds nothing left to remove.
    QVERIFY(DataSaver::RemoveStaleTemporaries(m_path).isEmpty());
}

QTEST_GUILESS_MAIN(TestDataSaver)
#include "tst_datasaver.moc"
