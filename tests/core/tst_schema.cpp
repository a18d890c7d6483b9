/*
 * Builds the start-up schema once, in the program's order, then checks it against the hand-written
 * tables kTypes, kRelations and kSavedByConnection. types() and relations() run once per table row
 * and pick that row by its data tag. nothingUndeclared() checks the other way: the global data d
 * must hold no type or relation that the tables lack. savedByConnection() compares the saver's
 * connection rules as a set of pairs.
 */
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/Data.h"
#include "core/DataSaver.h"
#include "core/Settings.h"
#include "core/StartupSchema.h"
#include "net/ServerSchema.h"

// The schema of the components that exist, written out independently of
// their tables in the code, so a slip in either shows up here.
namespace {
// One kTypes row. Every cell is text, read through ToPrimacy, a compare with "null", or Yes.
struct TypeRow {
    const char* name;
    const char* primacy;
    // "null" when IsNullType must be true.
    const char* kind;
    const char* lookupCreates;
    // "yes" when the type must be in the saver's SavedTypes.
    const char* saved;
};
// One relation, written from A's side; relations() checks it from both sides.
struct RelationRow {
    const char* a;
    const char* b;
    const char* aEnd;
    const char* bEnd;
    // "yes" when A owns B. From B's side the same flag must show as owned.
    const char* aOwnsB;
};
struct SavedByConnectionRow {
    const char* type;
    const char* ownerType;
};

// name, primacy, kind, lookup creates, saved
const TypeRow kTypes[] = {
    // server session
    {"user", "Primary", "value", "yes", "no"},
    {"is_online", "Tertiary", "null", "yes", "no"},
    {"is_tracked", "Tertiary", "null", "yes", "no"},
    {"is_privileged", "Tertiary", "null", "yes", "no"},
    {"is_away", "Tertiary", "null", "yes", "no"},
    {"room", "Primary", "value", "yes", "no"},
    {"room_autojoin", "Tertiary", "null", "yes", "yes"},
    {"user_count", "Tertiary", "value", "yes", "no"},
    {"is_private", "Tertiary", "null", "yes", "no"},
    {"is_member", "Tertiary", "null", "yes", "no"},
    {"in_room", "Tertiary", "null", "yes", "no"},
    {"room_owner", "Secondary", "null", "yes", "no"},
    {"room_operators", "Secondary", "null", "yes", "no"},
    {"room_members", "Secondary", "null", "yes", "no"},
    {"is_owner", "Tertiary", "null", "yes", "no"},
    {"is_operator", "Tertiary", "null", "yes", "no"},
    {"average_download_speed", "Tertiary", "value", "yes", "no"},
    {"shared_files_count", "Tertiary", "value", "yes", "no"},
    {"country_code", "Tertiary", "value", "yes", "no"},
    {"in_user_list", "Tertiary", "null", "yes", "yes"},
    {"user_list_group", "Primary", "value", "yes", "yes"},
    {"group_download_priority", "Tertiary", "value", "yes", "yes"},
    {"is_ignored", "Tertiary", "null", "yes", "yes"},
    {"accept_uploads", "Tertiary", "null", "yes", "yes"},
    {"user_address_request", "Tertiary", "null", "yes", "no"},
    // main window start-up
    {"global", "Primary", "value", "yes", "yes"},
    {"vglobal", "Primary", "value", "yes", "no"},
    {"global_value", "Tertiary", "value", "yes", "no"},
    {"room_node", "Primary", "value", "yes", "no"},
    {"wish_list_item", "Primary", "value", "yes", "yes"},
    {"wish_list_item_enabled", "Tertiary", "null", "yes", "yes"},
    {"user_note", "Secondary", "value", "yes", "yes"},
    {"user_chat_widget", "Primary", "value", "yes", "no"},
    {"room_form", "Primary", "value", "yes", "no"},
    {"chat_log_form", "Primary", "value", "yes", "no"},
};

// A, B, A end, B end, A owns B
const RelationRow kRelations[] = {
    // server session
    {"user", "is_online", "Many", "One", "no"},
    {"user", "is_tracked", "Many", "One", "no"},
    {"user", "is_privileged", "Many", "One", "no"},
    {"user", "average_download_speed", "Many", "One", "no"},
    {"user", "shared_files_count", "Many", "One", "no"},
    {"user", "country_code", "Many", "One", "no"},
    {"user", "in_user_list", "One", "One", "no"},
    {"user", "is_ignored", "Many", "One", "no"},
    {"user", "is_away", "Many", "One", "no"},
    {"in_user_list", "user_list_group", "Many", "Many", "no"},
    {"user_list_group", "group_download_priority", "Many", "One", "no"},
    {"user_list_group", "accept_uploads", "Many", "One", "no"},
    {"room", "user", "Many", "Many", "no"},
    {"room", "user_count", "Many", "One", "no"},
    {"room", "in_room", "Many", "One", "no"},
    {"room", "room_autojoin", "Many", "One", "no"},
    {"room", "room_owner", "One", "One", "no"},
    {"room", "room_operators", "One", "One", "no"},
    {"room", "room_members", "One", "One", "no"},
    {"room_owner", "user", "Many", "One", "no"},
    {"room_operators", "user", "Many", "Many", "no"},
    {"room_members", "user", "Many", "Many", "no"},
    {"room", "is_private", "Many", "One", "no"},
    {"room", "is_owner", "Many", "One", "no"},
    {"room", "is_operator", "Many", "One", "no"},
    {"room", "is_member", "Many", "One", "no"},
    {"user_address_request", "user", "One", "Many", "no"},
    // main window start-up
    {"global", "global_value", "Many", "One", "no"},
    {"vglobal", "global_value", "Many", "One", "no"},
    {"room", "room_node", "One", "One", "no"},
    {"wish_list_item", "wish_list_item_enabled", "Many", "One", "no"},
    {"user", "user_note", "Many", "One", "no"},
    {"user", "user_chat_widget", "One", "One", "no"},
    {"room", "room_form", "One", "One", "no"},
    {"chat_log_form", "room", "One", "One", "no"},
    {"chat_log_form", "user", "One", "One", "no"},
};

// saved by connection: type, connected to saved type
const SavedByConnectionRow kSavedByConnection[] = {
    {"room", "room_autojoin"},  {"user", "in_user_list"}, {"user", "is_ignored"},
    {"global_value", "global"}, {"user", "user_note"},
};

// Any text other than "Primary" or "Secondary" maps to Tertiary, so a misspelt cell reads as
// Tertiary instead of failing.
Primacy ToPrimacy(const QByteArray& s)
{
    return s == "Primary" ? Primary : s == "Secondary" ? Secondary : Tertiary;
}

// Only "One" gives One; any other text gives Many.
OneOrMany ToEnd(const QByteArray& s)
{
    return s == "One" ? One : Many;
}

// Only the exact lowercase "yes" is true.
bool Yes(const char* s)
{
    return QByteArray(s) == "yes";
}
}  // namespace

class TestSchema : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void types_data();
    void types();
    void relations_data();
    void relations();
    void nothingUndeclared();
    void savedByConnection();

private:
    QTemporaryDir m_home;
    // Stays alive for the whole run, because types() and savedByConnection() query it after
    // initTestCase.
    std::unique_ptr<DataSaver> m_saver;
};

void TestSchema::initTestCase()
{
    QVERIFY(m_home.isValid());
    // HOME is set before the saver exists, so anything it reads from HOME sees the temporary
    // folder.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    QStandardPaths::setTestModeEnabled(true);
    // Start-up order: saver, settings, server session, then the main
    // window's own steps; the chat log viewer comes after the load.
    m_saver = std::make_unique<DataSaver>();
    // Within each group, the types are declared before the relations that name them.
    CreateSettingsSchema();
    ServerSchema::Create();
    DeclareTypes(StartupSchema::roomNodeTypes);
    DeclareRelations(StartupSchema::roomNodeRelations);
    DeclareTypes(StartupSchema::wishListAndNoteTypes);
    DeclareRelations(StartupSchema::wishListAndNoteRelations);
    DeclareSavedByConnection(StartupSchema::wishListAndNoteSavedByConnection);
    DeclareTypes(StartupSchema::chatFormTypes);
    DeclareRelations(StartupSchema::chatFormRelations);
    DeclareTypes(StartupSchema::chatLogTypes);
    DeclareRelations(StartupSchema::chatLogRelations);
}

void TestSchema::types_data()
{
    QTest::addColumn<QByteArray>("primacy");
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<bool>("lookupCreates");
    QTest::addColumn<bool>("saved");
    // Each row's tag is the type name, which types() reads back through currentDataTag().
    for (const TypeRow& row : kTypes)
        QTest::newRow(row.name) << QByteArray(row.primacy) << QByteArray(row.kind) << Yes(row.lookupCreates)
                                << Yes(row.saved);
}

void TestSchema::types()
{
    QFETCH(QByteArray, primacy);
    QFETCH(QByteArray, kind);
    QFETCH(bool, lookupCreates);
    QFETCH(bool, saved);
    // HasType gives null for a name that was never declared.
    Type* type = d.HasType(QTest::currentDataTag());
    QVERIFY2(type, "type not created");
    QCOMPARE(type->GetPrimacy(), ToPrimacy(primacy));
    QCOMPARE(type->IsNullType(), kind == "null");
    QCOMPARE(type->CreatesOnLookup(), lookupCreates);
    // For example, room_autojoin expects to be saved and room does not.
    QCOMPARE(m_saver->SavedTypes().count(type) != 0, saved);
}

void TestSchema::relations_data()
{
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<QByteArray>("aEnd");
    QTest::addColumn<QByteArray>("bEnd");
    QTest::addColumn<bool>("aOwnsB");
    // The tags read "A-B", for example "room-user", so a failing row names its relation.
    for (const RelationRow& row : kRelations)
        QTest::addRow("%s-%s", row.a, row.b) << QByteArray(row.a) << QByteArray(row.b) << QByteArray(row.aEnd)
                                             << QByteArray(row.bEnd) << Yes(row.aOwnsB);
}

void TestSchema::relations()
{
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(QByteArray, aEnd);
    QFETCH(QByteArray, bEnd);
    QFETCH(bool, aOwnsB);
    Type* ta = d.GetType(a.toStdString());
    Type* tb = d.GetType(b.toStdString());
    QVERIFY(ta->IsRelated(tb));
    QVERIFY(tb->IsRelated(ta));
    // Seen from A: "this end" is A's end (how many A items one B item may have).
    const RelationInfo fromA = ta->GetRelation(tb);
    // For {"user_address_request", "user", "One", "Many"}, user_address_request's side gives
    // thisEnd One and otherEnd Many; user's side gives Many and One.
    QCOMPARE(fromA.thisEnd, ToEnd(aEnd));
    QCOMPARE(fromA.otherEnd, ToEnd(bEnd));
    QCOMPARE(fromA.owning, aOwnsB);
    // Ownership is written only as A owning B, so owned is false from A and owning is false from
    // B.
    QCOMPARE(fromA.owned, false);
    const RelationInfo fromB = tb->GetRelation(ta);
    QCOMPARE(fromB.thisEnd, ToEnd(bEnd));
    QCOMPARE(fromB.otherEnd, ToEnd(aEnd));
    QCOMPARE(fromB.owning, false);
    QCOMPARE(fromB.owned, aOwnsB);
}

void TestSchema::nothingUndeclared()
{
    std::set<std::string> declared;
    for (const TypeRow& row : kTypes)
        declared.insert(row.name);
    std::map<std::string, Type*> types;
    d.GetTypes(types);
    QStringList extra;
    for (const auto& [name, type] : types)
        if (!declared.count(name))
            extra << QString::fromStdString(name);
    QCOMPARE(extra, QStringList());
    // With no extra names, equal sizes mean no declared type is missing either, since declared
    // holds unique names.
    QCOMPARE(types.size(), declared.size());

    std::set<std::pair<std::string, std::string>> pairs;
    for (const RelationRow& row : kRelations) {
        // Both orders are added because each type reports the relation from its own side.
        pairs.insert({row.a, row.b});
        pairs.insert({row.b, row.a});
    }
    QStringList extraRelations;
    for (const auto& [name, type] : types) {
        std::map<Type*, RelationInfo, TypeLess> related;
        type->GetRelatedTypes(related);
        for (const auto& [other, info] : related)
            if (!pairs.count({name, other->GetName()}))
                extraRelations << QString::fromStdString(name + "-" + other->GetName());
    }
    QCOMPARE(extraRelations, QStringList());
}

void TestSchema::savedByConnection()
{
    std::set<std::pair<std::string, std::string>> expected;
    for (const SavedByConnectionRow& row : kSavedByConnection)
        expected.insert({row.type, row.ownerType});
    std::set<std::pair<std::string, std::string>> actual;
    // Flattens the saver's map from each type to its owner types into (type, owner) pairs;
    // comparing sets ignores order.
    for (const auto& [type, owners] : m_saver->SavedByConnectionTypes())
        for (const Type* owner : owners)
            actual.insert({type->GetName(), owner->GetName()});
    QCOMPARE(actual, expected);
}

QTEST_GUILESS_MAIN(TestSchema)
#include "tst_schema.moc"
