// The wish-list searcher against a scripted server on 127.0.0.1: it waits for
// the server's interval, then sends one enabled wish-list search per tick in
// alphabetical turns.

#include <QtTest>

#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

#include "core/Data.h"
#include "core/ItemSet.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/StartupSchema.h"
#include "net/Server.h"
#include "peer/PeerSchema.h"
#include "transfers/WishListSearcher.h"

#include "tests/net/ScriptedServer.h"

namespace {
// Message codes as they appear in ScriptedServer frames: SentQueries keeps the client frames whose
// code is kWishListSearch, and the tests send kWishListInterval to the client with a 32-bit count
// of seconds.
constexpr quint32 kWishListSearch = 103;
constexpr quint32 kWishListInterval = 104;

// Skips the 4-byte token at offset 0, reads the 32-bit little-endian length at offset 4 and
// decodes that many bytes from offset 8 as UTF-8; a body of a token, 5 and "alpha" gives "alpha".
QString QueryOf(const ScriptedServer::Frame& frame)
{
    // token, then the query as a length-prefixed string
    const QByteArray body = frame.body;
    const quint32 length = qFromLittleEndian<quint32>(body.constData() + 4);
    return QString::fromUtf8(body.mid(8, qsizetype(length)));
}
}  // namespace

class TestWishListSearcher : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void intervalFromServer_data();
    void intervalFromServer();
    void nothingBeforeTheFirstInterval();
    void alphabeticalTurns();
    void disablingMidwayKeepsTheIndex();
    void nothingEnabledSendsNothing();

private:
    ItemPtr AddWish(const char* text, bool enabled = true);
    QStringList SentQueries() const;

    QTemporaryDir m_home;
    std::unique_ptr<ScriptedServer> m_script;
    std::unique_ptr<Server> m_server;
    std::unique_ptr<WishListSearcher> m_searcher;
    // Messages logged under the "Wish List" category, filled by the sink set in initTestCase and
    // emptied before each test.
    QStringList m_log;
};

// The schemas and the log sink are made once per process, after HOME points at the temporary
// folder and test mode is on.
void TestWishListSearcher::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("HOME", m_home.path().toUtf8());
    QStandardPaths::setTestModeEnabled(true);
    CreateSettingsSchema();
    Server::CreateData();
    PeerSchema::Create();
    DeclareTypes(StartupSchema::wishListAndNoteTypes);
    DeclareRelations(StartupSchema::wishListAndNoteRelations);
    SetLogSink([this](const QString& category, int, const QString& message, ItemPtr) {
        if (category == QLatin1String("Wish List"))
            m_log.append(message);
    });
}

// Each test gets an empty graph, a fresh script and a Server logged in as "ab". The searcher is
// made before the login, so anything the login sets off reaches it.
void TestWishListSearcher::init()
{
    d.RemoveAllItems();
    m_log.clear();
    m_script = std::make_unique<ScriptedServer>();
    QVERIFY(m_script->IsListening());
    m_server = std::make_unique<Server>();
    gp_server = m_server.get();
    SetSetting("server_host", Value("127.0.0.1"));
    SetSetting("server_port", Value(int(m_script->Port())));
    SetSetting("username", Value("ab"));
    SetSetting("password", Value("cd"));
    m_searcher = std::make_unique<WishListSearcher>();

    QSignalSpy connected(m_server.get(), &Server::Connected);
    m_server->Connect();
    QTRY_COMPARE(m_script->CountCode(1), 1);
    m_script->Send(Msg(1).u8(1).str("Welcome").u32(0x0100007F).str("hash"));
    // The spy may already have counted the signal while the reply was handled; wait then sees no
    // new emission, and the count decides.
    QVERIFY(connected.wait(5000) || connected.count() == 1);
}

void TestWishListSearcher::cleanup()
{
    // Torn down in reverse order of creation; gp_server is cleared once its Server is gone, so no
    // pointer to it remains.
    m_searcher.reset();
    m_server.reset();
    gp_server = nullptr;
    m_script.reset();
}

ItemPtr TestWishListSearcher::AddWish(const char* text, bool enabled)
{
    // A wish is enabled by linking it to the global null item of wish_list_item_enabled; a
    // disabled wish is the bare item.
    ItemPtr item = d.GetType("wish_list_item")->GetItem(Value(text));
    if (enabled)
        item += d.GetType("wish_list_item_enabled")->GetGlobalNullItem();
    return item;
}

QStringList TestWishListSearcher::SentQueries() const
{
    QStringList queries;
    for (const ScriptedServer::Frame& frame : m_script->Frames())
        if (frame.code == kWishListSearch)
            queries.append(QueryOf(frame));
    return queries;
}

void TestWishListSearcher::intervalFromServer_data()
{
    QTest::addColumn<quint32>("seconds");
    QTest::addColumn<int>("interval");
    QTest::newRow("720 s") << 720u << 720000;
    // Seconds become milliseconds: 720 gives 720000 and zero is raised to 1000. 4000000 would give
    // 4000000000, above the int maximum 2147483647, so it is capped there.
    QTest::newRow("zero would spin: one second") << 0u << 1000;
    QTest::newRow("beyond the timer's range") << 4000000u << std::numeric_limits<int>::max();
}

void TestWishListSearcher::intervalFromServer()
{
    QFETCH(quint32, seconds);
    QFETCH(int, interval);
    // Zero before the server has sent any interval.
    QCOMPARE(m_searcher->Interval(), 0);
    m_script->Send(Msg(kWishListInterval).u32(seconds));
    QTRY_COMPARE(m_searcher->Interval(), interval);
    // The setting keeps the seconds as received, even in the rows whose millisecond interval was
    // adjusted.
    QCOMPARE(GetVSettingInt("wish_list_wait"), qint64(seconds));
    // One log line, with the milliseconds actually used.
    QCOMPARE(m_log, QStringList{QStringLiteral("Wish list wait period set to %1 milliseconds").arg(interval)});
}

void TestWishListSearcher::nothingBeforeTheFirstInterval()
{
    AddWish("alpha");
    // Round trips through the server: everything the login set off has run.
    QSignalSpy wait(m_server.get(), &Server::WishListWait);
    // A one-second interval is sent. Once WishListWait has fired, no search has gone out yet, and
    // the first one follows within the timeout.
    m_script->Send(Msg(kWishListInterval).u32(1));
    QVERIFY(wait.wait(5000));
    QCOMPARE(SentQueries(), QStringList());
    QTRY_COMPARE_WITH_TIMEOUT(SentQueries(), QStringList{"alpha"}, 30000);
    // The sent search is also recorded: the global null item of wishlist_search links to
    // search_request.
    QVERIFY(d.GetType("wishlist_search")->GetGlobalNullItem().IsConnected("search_request"));
}

void TestWishListSearcher::alphabeticalTurns()
{
    AddWish("gamma");
    AddWish("alpha");
    AddWish("beta");
    AddWish("aardvark", false);
    // Disabled "aardvark" is skipped even though it sorts first. Trace: alpha moves the index to
    // 1, beta to 2, gamma wraps it to 0, and the fourth tick sends alpha again and leaves 1.
    for (int k = 0; k < 4; ++k)
        m_searcher->OnSearchTimerTimeout();
    const QStringList expected{"alpha", "beta", "gamma", "alpha"};
    QTRY_COMPARE(SentQueries(), expected);
    QCOMPARE(m_log.first(), QStringLiteral("Sent wish list search: alpha"));
    QCOMPARE(GetVSettingInt("wish_list_search_index"), 1);
}

void TestWishListSearcher::disablingMidwayKeepsTheIndex()
{
    AddWish("gamma");
    AddWish("alpha");
    ItemPtr beta = AddWish("beta");
    // After alpha and beta the index is 2, with three wishes enabled.
    m_searcher->OnSearchTimerTimeout();
    m_searcher->OnSearchTimerTimeout();
    QCOMPARE(GetVSettingInt("wish_list_search_index"), 2);
    beta.Disconnect("wish_list_item_enabled");
    // Index 2 of two entries picks the first and starts the turns over.
    m_searcher->OnSearchTimerTimeout();
    QCOMPARE(GetVSettingInt("wish_list_search_index"), 0);
    // From 0 the turns go on as normal with alpha, then gamma, so alpha is sent twice in a row.
    m_searcher->OnSearchTimerTimeout();
    m_searcher->OnSearchTimerTimeout();
    const QStringList expected{"alpha", "beta", "alpha", "alpha", "gamma"};
    QTRY_COMPARE(SentQueries(), expected);
}

void TestWishListSearcher::nothingEnabledSendsNothing()
{
    AddWish("alpha", false);
    // With no enabled wish, a tick sends nothing, logs nothing and leaves the index at 0.
    m_searcher->OnSearchTimerTimeout();
    QCOMPARE(GetVSettingInt("wish_list_search_index"), 0);
    QVERIFY(m_log.isEmpty());
    QVERIFY(g("search_request").empty());
}

QTEST_GUILESS_MAIN(TestWishListSearcher)
#include "tst_wishlistsearcher.moc"
