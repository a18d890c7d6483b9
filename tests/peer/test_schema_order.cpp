#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <set>
#include <string>

#include "core/Data.h"
#include "core/Settings.h"
#include "net/ServerSchema.h"
#include "peer/PeerSchema.h"
#include "shares/SharesSchema.h"

// The peer layer and the shares both declare the size and audio attribute
// types; the program creates the peer layer first, a benchmark or a test may
// not. Every row starts from the server session's schema alone.
class TestSchemaOrder : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void eitherOrder_data();
    void eitherOrder();
    void clashIsRefused_data();
    void clashIsRefused();

private:
    QTemporaryDir m_home;
    std::set<std::string> m_baseTypes;
};

void TestSchemaOrder::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("HOME", QFile::encodeName(m_home.path()));
    QStandardPaths::setTestModeEnabled(true);
    CreateSettingsSchema();
    ServerSchema::Create();
    std::map<std::string, Type*> types;
    d.GetTypes(types);
    for (const auto& [name, type] : types)
        m_baseTypes.insert(name);
}

void TestSchemaOrder::cleanup()
{
    std::map<std::string, Type*> types;
    d.GetTypes(types);
    for (const auto& [name, type] : types)
        if (!m_baseTypes.count(name))
            type->Remove();
}

void TestSchemaOrder::eitherOrder_data()
{
    QTest::addColumn<bool>("peerFirst");
    QTest::newRow("peer layer first") << true;
    QTest::newRow("shares first") << false;
}

void TestSchemaOrder::eitherOrder()
{
    QFETCH(bool, peerFirst);
    if (peerFirst) {
        QVERIFY_THROWS_NO_EXCEPTION(PeerSchema::Create());
        QVERIFY_THROWS_NO_EXCEPTION(SharesSchema::Create());
    } else {
        QVERIFY_THROWS_NO_EXCEPTION(SharesSchema::Create());
        QVERIFY_THROWS_NO_EXCEPTION(PeerSchema::Create());
    }
    for (const TypeDecl& t : PeerSchema::attributeTypes) {
        const Type* type = d.HasType(t.name);
        QVERIFY2(type, t.name);
        QCOMPARE(type->GetPrimacy(), Tertiary);
        QVERIFY(!type->IsNullType());
        QVERIFY(type->CreatesOnLookup());
    }
    // One type serves both: search results and received listings.
    Type* size = d.GetType("file_size");
    QVERIFY(d.GetType("search_result")->IsRelated(size));
    QVERIFY(d.GetType("user_share_file")->IsRelated(size));
    QVERIFY(d.GetType("search_result")->IsRelated(d.GetType("length_seconds")));
    QVERIFY(d.GetType("user_share_file")->IsRelated(d.GetType("length_seconds")));
    QVERIFY(d.GetType("shared_file")->IsRelated(d.GetType("bitrate")));
}

void TestSchemaOrder::clashIsRefused_data()
{
    QTest::addColumn<bool>("peer");
    QTest::newRow("peer layer") << true;
    QTest::newRow("shares") << false;
}

// A type of the same name but of another kind is a programming error, not
// something to share.
void TestSchemaOrder::clashIsRefused()
{
    QFETCH(bool, peer);
    d.NewType("bitrate", Tertiary, true, true);
    if (peer)
        QVERIFY_THROWS_EXCEPTION(TypeAlreadyExistsException, PeerSchema::Create());
    else
        QVERIFY_THROWS_EXCEPTION(TypeAlreadyExistsException, SharesSchema::Create());
}

QTEST_GUILESS_MAIN(TestSchemaOrder)
#include "test_schema_order.moc"
