// The distributed network manager: its state values, the can-parent and
// child-depth decisions, and the distributed message format.

#include <QHostAddress>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <limits>
#include <memory>
#include <vector>

#include "core/Data.h"
#include "core/Settings.h"
#include "net/Server.h"
#include "peer/DNetFrame.h"
#include "peer/DNetManager.h"
#include "peer/PeerMessenger.h"
#include "tests/net/RefusingPort.h"
#include "tests/net/ScriptedServer.h"

// These declarations let QTest data columns and QFETCH hold these two types.
Q_DECLARE_METATYPE(std::vector<quint32>)
Q_DECLARE_METATYPE(DNetFrame::Kind)

#include "tests/net/WireBytes.h"

using namespace WireBytes;

namespace {

// Builds a single byte; the value is truncated to 8 bits by the char conversion.
QByteArray u8(quint8 v)
{
    return QByteArray(1, char(v));
}

// Copies exactly GetBufferLength bytes from the stream's buffer, so builder output can be compared
// byte for byte.
QByteArray bytesOf(const MemStream& m)
{
    return QByteArray(m.GetBuffer(), qsizetype(m.GetBufferLength()));
}

// Wraps test bytes in a fresh stream so that ParseDNetFrame can read them.
MemStream streamOf(const QByteArray& bytes)
{
    MemStream m;
    m.WriteBuffer(bytes.constData(), bytes.size());
    return m;
}

// Prefixes the body with its length through le32. A 5-byte body gives 4 + 5 = 9 bytes. Bodies sent
// over sockets and those expected back are framed this way.
QByteArray frame(const QByteArray& body)
{
    return le32(quint32(body.size())) + body;
}

// Code 3 followed by marker, user, token and query. Marker 49 is what the parser accepts as a
// Search; any other marker value (50 in these tests) parses as ForeignSearch.
QByteArray searchBody(quint32 marker, const QByteArray& user, quint32 token, const QByteArray& query)
{
    return u8(3) + le32(marker) + str(user) + le32(token) + str(query);
}

}  // namespace

// One DNetManager, one logged-in Server and one PeerMessenger live for the whole run. Each test
// adds sockets, and cleanup drops them and waits until the manager has forgotten them.
class TestDNet : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void stateValues();
    void canParent_data();
    void canParent();
    void childDepth_data();
    void childDepth();

    void buildPinsBytes();
    void parse_data();
    void parse();
    void parseNeverReadsPastBody();
    void levelBelow_data();
    void levelBelow();

    void cleanup();
    void adoptionClosesOtherCandidates();
    void levelFromParent();
    void groupLeaderForwarded();
    void foreignSearchOnlyForwarded();
    void childReplacesOldConnection();
    void childDepthReports();
    void parentLossResets();
    void oversizedFrameClosesCandidate();
    void malformedLevelClosesCandidate_data();
    void malformedLevelClosesCandidate();
    void ownSearchNotAnswered();
    void canParentReported();
    void childDepthNotice();
    void possibleParentsTriedOnce();
    void serverRelayedSearch();
    void loginRepeatsState();
    void candidatesThroughPeerLayer();
    void childThroughPeerLayer();
    void unknownSocketClosed();
    void ownBranchNeverAdopted();
    void parentNamingUsClosed();
    void canParentFollowsChildren();
    void possibleParentsBounded();
    void candidatesBounded();
    void childrenBounded();
    void stalledChildDropped();
    void indirectOnlyAfterDirectFails();

private:
    // A connected pair on 127.0.0.1: ours goes to the manager, theirs is scripted.
    struct Pair {
        // The end handed to the manager.
        QTcpSocket* ours = nullptr;
        // The end the test writes to and reads from; cleanup deletes it.
        QTcpSocket* theirs = nullptr;
    };
    Pair connectPair();
    Pair candidate(const QString& user);
    Pair child(const QString& user);
    void expectFrame(QTcpSocket* socket, const QByteArray& body);
    // What a child of a client without a parent hears: level 0, our name.
    void expectRootState(QTcpSocket* socket);
    void adopt(Pair& parent, const QString& user);

    QList<QByteArray> notices(quint32 code) const;

    // The scripted central server. It records every frame the client sends, which notices() reads.
    std::unique_ptr<ScriptedServer> m_script;
    Server* m_server = nullptr;
    PeerMessenger* m_messenger = nullptr;
    // One loopback listener, started on first use and shared by every pair.
    QTcpServer m_listener;
    // Sockets the test owns. Each is aborted and deleted in cleanup, which makes the manager see
    // the other end drop.
    std::vector<QTcpSocket*> m_scripted;
    QTemporaryDir m_home;
    // Created once in initTestCase and kept for the whole run, so cleanup must clear any state
    // values that closing sockets does not reset.
    DNetManager* m_manager = nullptr;
};

void TestDNet::initTestCase()
{
    qputenv("HOME", m_home.path().toLocal8Bit());
    QStandardPaths::setTestModeEnabled(true);
    CreateSettingsSchema();
    // Server::CreateData runs before the manager is created.
    Server::CreateData();
    m_manager = new DNetManager;

    // A logged-in session with a scripted central server hears our notices.
    m_script = std::make_unique<ScriptedServer>();
    QVERIFY(m_script->IsListening());
    m_server = new Server;
    gp_server = m_server;
    SetSetting("server_host", Value("127.0.0.1"));
    SetSetting("server_port", Value(int(m_script->Port())));
    SetSetting("username", Value("me"));
    SetSetting("password", Value("pw"));
    QSignalSpy connected(m_server, &Server::Connected);
    m_server->Connect();
    // Waits for the client's login request, code 1, before scripting the reply; answering earlier
    // could arrive before the client expects it.
    QTRY_COMPARE(m_script->CountCode(1), 1);
    // The scripted login reply. Connected follows only once the client has read it.
    m_script->Send(Msg(1).u8(1).str("Welcome").u32(0x0100007F).str("hash"));
    QTRY_COMPARE(connected.count(), 1);

    // The real peer layer opens candidate connections and hands them over.
    SetSetting("listening_port_any", Value("yes"));
    m_messenger = new PeerMessenger;
    m_messenger->DataLoaded();
    // Accepted peer connections become parent candidates and requested ones become children.
    // candidate() and child() call the same two slots directly.
    connect(m_messenger, &PeerMessenger::DNetConnectionAccepted, m_manager, &DNetManager::OnDNetConnectionAccepted);
    connect(m_messenger, &PeerMessenger::DNetConnectionRequested, m_manager, &DNetManager::OnDNetConnectionRequested);
}

void TestDNet::cleanupTestCase()
{
    // The manager goes first, while the messenger and server it may still use exist. gp_server is
    // cleared before its Server is deleted.
    delete m_manager;
    m_manager = nullptr;
    delete m_messenger;
    gp_server = nullptr;
    delete m_server;
    m_script.reset();
}

QList<QByteArray> TestDNet::notices(quint32 code) const
{
    QList<QByteArray> bodies;
    // Frames pile up until ClearFrames, so this returns every body sent with the code since then,
    // in the order the server received them.
    for (const ScriptedServer::Frame& f : m_script->Frames())
        if (f.code == code)
            bodies.append(f.body);
    return bodies;
}

TestDNet::Pair TestDNet::connectPair()
{
    Pair pair;
    // Listens only once; later pairs reuse the same port.
    if (!m_listener.isListening())
        m_listener.listen(QHostAddress::LocalHost);
    pair.ours = new QTcpSocket;
    pair.ours->connectToHost(QHostAddress::LocalHost, m_listener.serverPort());
    if (!m_listener.waitForNewConnection(5000))
        return pair;
    pair.theirs = m_listener.nextPendingConnection();
    // An accepted socket is a child of the listener. Detaching it leaves the test's delete in
    // cleanup as its only owner.
    pair.theirs->setParent(nullptr);
    m_scripted.push_back(pair.theirs);
    pair.ours->waitForConnected(5000);
    return pair;
}

TestDNet::Pair TestDNet::candidate(const QString& user)
{
    Pair pair = connectPair();
    // Hands our end over as a parent candidate.
    m_manager->OnDNetConnectionAccepted(user, pair.ours);
    return pair;
}

TestDNet::Pair TestDNet::child(const QString& user)
{
    Pair pair = connectPair();
    // The child's end as the scripted side: swap so "ours" is what we hand over.
    std::swap(pair.ours, pair.theirs);
    // After the swap, the tracked entry still holds the end the manager was given. Replacing it
    // keeps cleanup deleting the socket the test now scripts.
    m_scripted.back() = pair.theirs;
    m_manager->OnDNetConnectionRequested(user, pair.ours);
    return pair;
}

void TestDNet::expectFrame(QTcpSocket* socket, const QByteArray& body)
{
    const QByteArray expected = frame(body);
    // Waits for a whole frame, then reads exactly that many bytes and leaves any later frames for
    // the next call. Expected frames must therefore be listed in the order they are sent.
    QTRY_VERIFY(socket->bytesAvailable() >= expected.size());
    QCOMPARE(socket->read(expected.size()), expected);
}

void TestDNet::expectRootState(QTcpSocket* socket)
{
    expectFrame(socket, u8(4) + le32(0));
    // The empty leader frame follows the level frame.
    expectFrame(socket, u8(5) + str("me"));
}

void TestDNet::adopt(Pair& parent, const QString& user)
{
    QSignalSpy searches(m_manager, &DNetManager::DNetSearchRequest);
    // A marker-49 search is what turns a candidate into the parent. The signal count then shows
    // the frame was handled before the parent is checked.
    parent.theirs->write(frame(searchBody(49, "zed", 1, "x")));
    QTRY_COMPARE(searches.size(), 1);
    QCOMPARE(DNetManager::GetValue("dnet_parent_user"), user);
}

void TestDNet::cleanup()
{
    for (QTcpSocket* s : m_scripted) {
        s->abort();
        delete s;
    }
    m_scripted.clear();
    // These waits hold until the manager has handled the aborted sockets, so the next test starts
    // with no children, no candidates and no parent.
    QTRY_COMPARE(m_manager->ChildCount(), std::size_t(0));
    QTRY_COMPARE(d.GetType("dnet_parent_candidate")->ItemCount(), std::size_t(0));
    QTRY_VERIFY(!DNetManager::HasValue("dnet_parent_user"));
    // These values do not go away when sockets close and must be cleared by hand.
    for (const char* name : {"dnet_level", "dnet_group_leader", "dnet_child_depth"})
        DNetManager::ClearValue(name);
}

void TestDNet::adoptionClosesOtherCandidates()
{
    Pair kid = child("kid");
    expectRootState(kid.theirs);
    Pair alice = candidate("alice");
    Pair bob = candidate("bob");
    QCOMPARE(d.GetType("dnet_parent_candidate")->ItemCount(), std::size_t(2));

    // A candidate's level and leader are only recorded until it delivers a search.
    bob.theirs->write(frame(u8(4) + le32(3)) + frame(u8(5) + str("root")));
    QTRY_VERIFY(d.GetType("dnet_candidate_leader")->HasItem(Value("root")));
    // The candidate's level 3 is kept on the candidate; our own level stays empty until it is
    // adopted.
    QVERIFY(!DNetManager::Level().has_value());

    QSignalSpy searches(m_manager, &DNetManager::DNetSearchRequest);
    const QByteArray search = searchBody(49, "zed", 77, "blue song");
    bob.theirs->write(frame(search));
    QTRY_COMPARE(searches.size(), 1);
    QCOMPARE(searches.at(0).at(0).toString(), QStringLiteral("zed"));
    QCOMPARE(searches.at(0).at(1).toUInt(), 77u);
    QCOMPARE(searches.at(0).at(2).toString(), QStringLiteral("blue song"));

    QCOMPARE(DNetManager::GetValue("dnet_parent_user"), QStringLiteral("bob"));
    // Our level is the adopted parent's level plus one: 3 gives 4.
    QCOMPARE(DNetManager::Level().value_or(-1), 4);
    QCOMPARE(DNetManager::GetValue("dnet_group_leader"), QStringLiteral("root"));
    QCOMPARE(d.GetType("dnet_parent_candidate")->ItemCount(), std::size_t(0));
    // The other candidate is closed; the child hears the new level, leader and the search.
    QTRY_COMPARE(alice.theirs->state(), QAbstractSocket::UnconnectedState);
    // The child hears the new level and leader first, then the search that caused the adoption, in
    // that order.
    expectFrame(kid.theirs, u8(4) + le32(4));
    expectFrame(kid.theirs, u8(5) + str("root"));
    expectFrame(kid.theirs, search);
    // Only the other candidate is closed; the adopted one stays connected as our parent.
    QCOMPARE(bob.theirs->state(), QAbstractSocket::ConnectedState);

    // The server hears the adopted level and leader, then that we have a parent.
    QTRY_COMPARE(notices(71), QList<QByteArray>{u8(1)});
    QCOMPARE(notices(126), QList<QByteArray>{le32(4)});
    QCOMPARE(notices(127), QList<QByteArray>{str("root")});
}

void TestDNet::levelFromParent()
{
    Pair parent = candidate("pa");
    adopt(parent, QStringLiteral("pa"));
    Pair kid = child("kid");

    // The parent's level 3 reaches the child as our own level, 4.
    parent.theirs->write(frame(u8(4) + le32(3)));
    expectFrame(kid.theirs, u8(4) + le32(4));
    QCOMPARE(DNetManager::Level().value_or(-1), 4);

    // The same level again changes nothing and sends nothing; -1 clears it.
    parent.theirs->write(frame(u8(4) + le32(3)) + frame(u8(4) + le32(0xffffffff)));
    // Because expectFrame reads the next frame exactly, the child's next frame being this one
    // proves the repeated level 3 sent nothing. A parent at -1 leaves us at -1 too.
    expectFrame(kid.theirs, u8(4) + le32(0xffffffff));
    QVERIFY(!DNetManager::Level().has_value());

    // Below -1 is no level: the parent is dropped before anything is derived from it.
    parent.theirs->write(frame(u8(4) + le32(quint32(-7))));
    QTRY_COMPARE(parent.theirs->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(!DNetManager::HasValue("dnet_parent_user"));
    QVERIFY(!DNetManager::Level().has_value());
}

void TestDNet::groupLeaderForwarded()
{
    Pair parent = candidate("pa");
    adopt(parent, QStringLiteral("pa"));
    Pair kid = child("kid");
    // The second "root" repeats the current leader, so the child hears only two frames.
    parent.theirs->write(frame(u8(5) + str("root")) + frame(u8(5) + str("root")) + frame(u8(5) + str("top")));
    expectFrame(kid.theirs, u8(5) + str("root"));
    expectFrame(kid.theirs, u8(5) + str("top"));
    QCOMPARE(DNetManager::GetValue("dnet_group_leader"), QStringLiteral("top"));
    // A child joining later hears the leader at once.
    Pair late = child("late");
    // With a parent but no level recorded, the first frame a new child receives is the leader.
    expectFrame(late.theirs, u8(5) + str("top"));
}

void TestDNet::foreignSearchOnlyForwarded()
{
    Pair parent = candidate("pa");
    adopt(parent, QStringLiteral("pa"));
    Pair kid = child("kid");
    QSignalSpy searches(m_manager, &DNetManager::DNetSearchRequest);
    const QByteArray foreign = searchBody(50, "zed", 5, "song");
    parent.theirs->write(frame(foreign) + frame(searchBody(49, "zed", 6, "tune")));
    // A foreign-marker search is passed down unchanged but raises no DNetSearchRequest; only the
    // marker-49 search with token 6 does.
    expectFrame(kid.theirs, foreign);
    expectFrame(kid.theirs, searchBody(49, "zed", 6, "tune"));
    QCOMPARE(searches.size(), 1);
    QCOMPARE(searches.at(0).at(1).toUInt(), 6u);
}

void TestDNet::childReplacesOldConnection()
{
    Pair first = child("kid");
    // The same user name a second time replaces the earlier child, leaving one.
    Pair second = child("kid");
    QCOMPARE(m_manager->ChildCount(), std::size_t(1));
    QTRY_COMPARE(first.theirs->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(second.theirs->state(), QAbstractSocket::ConnectedState);
}

void TestDNet::childDepthReports()
{
    Pair a = child("a");
    Pair b = child("b");
    a.theirs->write(frame(u8(7) + le32(0)));
    // Our depth is the deepest child report plus one: 0 gives 1, and then b's 2 gives 3.
    QTRY_COMPARE(DNetManager::GetValue("dnet_child_depth"), QStringLiteral("1"));
    b.theirs->write(frame(u8(7) + le32(2)));
    QTRY_COMPARE(DNetManager::GetValue("dnet_child_depth"), QStringLiteral("3"));
    // Other codes from a child are ignored, the child stays.
    a.theirs->write(frame(u8(9)));
    b.theirs->write(frame(u8(7) + le32(0)));
    // When b lowers its report to 0, the depth falls back to 1. Each child's latest report
    // replaces its earlier one instead of the maximum being kept.
    QTRY_COMPARE(DNetManager::GetValue("dnet_child_depth"), QStringLiteral("1"));
    QCOMPARE(m_manager->ChildCount(), std::size_t(2));
}

void TestDNet::parentLossResets()
{
    Pair parent = candidate("pa");
    parent.theirs->write(frame(u8(4) + le32(1)) + frame(u8(5) + str("root")));
    adopt(parent, QStringLiteral("pa"));
    // The level and leader sent before adoption are taken at adoption: 1 gives 2.
    QCOMPARE(DNetManager::Level().value_or(-1), 2);
    Pair kid = child("kid");
    expectFrame(kid.theirs, u8(4) + le32(2));
    expectFrame(kid.theirs, u8(5) + str("root"));
    // Aborting the parent's end is the only trigger; the rest of this test waits on the manager's
    // reaction.
    parent.theirs->abort();
    // The branch below us is ours now: the child hears so, and the server
    // can tell it apart from the branch we left.
    expectRootState(kid.theirs);
    QTRY_VERIFY(!DNetManager::HasValue("dnet_parent_user"));
    QVERIFY(!DNetManager::HasValue("dnet_parent_socket"));
    QVERIFY(!DNetManager::Level().has_value());
    QVERIFY(!DNetManager::HasValue("dnet_group_leader"));
    // Index 1 because index 0 of each code was sent at adoption. After the loss, notice 71 goes to
    // 0, the leader to empty and the level to -1.
    QTRY_COMPARE(notices(71).value(1), u8(0));
    QTRY_COMPARE(notices(127).value(1), str(""));
    QTRY_COMPARE(notices(126).value(1), le32(0xffffffff));
}

void TestDNet::ownSearchNotAnswered()
{
    Pair parent = candidate("pa");
    adopt(parent, QStringLiteral("pa"));
    Pair kid = child("kid");
    QSignalSpy searches(m_manager, &DNetManager::DNetSearchRequest);
    // The user is "me", the username set in initTestCase. Our own search is still passed down to
    // the child but raises no signal.
    const QByteArray own = searchBody(49, "me", 8, "mine");
    parent.theirs->write(frame(own) + frame(searchBody(49, "zed", 9, "theirs")));
    expectFrame(kid.theirs, own);
    expectFrame(kid.theirs, searchBody(49, "zed", 9, "theirs"));
    QCOMPARE(searches.size(), 1);
    QCOMPARE(searches.at(0).at(0).toString(), QStringLiteral("zed"));
}

void TestDNet::canParentReported()
{
    // Nothing is decided before both server values and the speed are known.
    SetSetting("upload_speed", Value(20480));
    m_manager->OnDNetParentMinSpeed(20);
    // Nothing is sent until the ratio also arrives.
    QCOMPARE(notices(100).size(), 0);
    m_manager->OnDNetParentSpeedConnectionRatio(10);
    QTRY_COMPARE(notices(100), QList<QByteArray>{u8(1)});
    // A slower average speed, noticed through the setting, withdraws the offer.
    SetSetting("upload_speed", Value(20479));
    QTRY_COMPARE(notices(100).value(1), u8(0));
    // The same decision again is not sent twice.
    SetSetting("upload_speed", Value(100));
    m_manager->OnDNetParentMinSpeed(20);
    // The decision is still no after the speed drops to 100, so no third notice is sent.
    QCOMPARE(notices(100).size(), 2);
}

void TestDNet::childDepthNotice()
{
    Pair a = child("a");
    a.theirs->write(frame(u8(7) + le32(0)));
    // A child reporting depth 0 makes our depth 1, which reaches the server as notice 129.
    QTRY_COMPARE(notices(129).value(0), u8(1));
}

void TestDNet::possibleParentsTriedOnce()
{
    m_manager->OnDNetPossibleParents({{QStringLiteral("p1"), {0x7f000002, 1}}});
    ItemPtr p1 = d.GetType("user")->GetItem(Value("p1"));
    // Named once, the user is marked as tried and gets an address and port.
    QVERIFY(p1["attempted_dnet_connection"]);
    // Stored as the server's address replies store it: the number as text.
    QCOMPARE(p1["user_address"].AsString(), QStringLiteral("2130706434"));
    QCOMPARE(p1["user_port"].AsInt(), 1);
    // Named again with another address: not tried again, the address is kept.
    m_manager->OnDNetPossibleParents(
        {{QStringLiteral("p1"), {0x7f000001, 2}}, {QStringLiteral("p2"), {0x7f000001, 3}}});
    // The second list's port 2 is ignored for p1, while p2 is new and is tried.
    QCOMPARE(p1["user_port"].AsInt(), 1);
    QVERIFY(d.GetType("user")->GetItem(Value("p2"))["attempted_dnet_connection"]);
}

void TestDNet::oversizedFrameClosesCandidate()
{
    Pair c = candidate("big");
    // The declared length is far more than the 64 bytes that follow, so the close is triggered by
    // the length prefix alone, before any body is complete.
    c.theirs->write(le32(10485761) + QByteArray(64, 'x'));
    QTRY_COMPARE(c.theirs->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(d.GetType("dnet_parent_candidate")->ItemCount(), std::size_t(0));
}

void TestDNet::malformedLevelClosesCandidate_data()
{
    QTest::addColumn<QByteArray>("body");
    // Only two of the four level bytes follow the code.
    QTest::newRow("cut short") << u8(4) + QByteArray(2, '\0');
    QTest::newRow("below -1") << u8(4) + le32(quint32(-7));
}

void TestDNet::malformedLevelClosesCandidate()
{
    QFETCH(QByteArray, body);
    Pair c = candidate("cut");
    c.theirs->write(frame(body));
    QTRY_COMPARE(c.theirs->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(d.GetType("dnet_parent_candidate")->ItemCount(), std::size_t(0));
}

void TestDNet::stateValues()
{
    QVERIFY(!DNetManager::HasValue("dnet_level"));
    QVERIFY(!DNetManager::Level().has_value());

    DNetManager::SetValue("dnet_level", Value(3));
    // The second set replaces the first.
    DNetManager::SetValue("dnet_level", Value(4));
    QCOMPARE(DNetManager::Level().value_or(-1), 4);
    // One value per name: the old one was let go.
    QCOMPARE(d.GetType("dnet_global")->GetItem(Value("dnet_level")).GetItems("dnet_value").size(), size_t(1));

    DNetManager::SetValue("dnet_group_leader", Value("root"));
    QCOMPARE(DNetManager::GetValue("dnet_group_leader"), QStringLiteral("root"));
    // Sharing a value item with another name does not tie the two together.
    DNetManager::SetValue("dnet_parent_user", Value("root"));
    DNetManager::ClearValue("dnet_group_leader");
    // Clearing one name leaves the other name's value in place.
    QVERIFY(!DNetManager::HasValue("dnet_group_leader"));
    QCOMPARE(DNetManager::GetValue("dnet_parent_user"), QStringLiteral("root"));

    DNetManager::ClearValue("dnet_level");
    DNetManager::ClearValue("dnet_parent_user");
    QVERIFY(!DNetManager::Level().has_value());
    // Settings live apart from the distributed state.
    QVERIFY(GetSetting("dnet_level").isEmpty());
}

void TestDNet::canParent_data()
{
    // Columns are: upload speed in bytes per second, the server's minimum speed, the server's
    // ratio, the current child count, and the expected belowMinimum, capacity and canParent.
    QTest::addColumn<qint64>("uploadSpeed");
    QTest::addColumn<qint32>("minSpeed");
    QTest::addColumn<qint32>("ratio");
    QTest::addColumn<qint64>("children");
    QTest::addColumn<bool>("belowMinimum");
    QTest::addColumn<qint64>("capacity");
    QTest::addColumn<bool>("canParent");

    // The rows put belowMinimum at a speed under minSpeed × 1024: 20479 < 20 × 1024 = 20480.
    QTest::newRow("one byte short of the minimum")
        << qint64(20479) << 20 << 10 << qint64(0) << true << qint64(0) << false;
    // 20480 × 10 / 1024 = 200, and 200 / 10 = 20 children.
    QTest::newRow("at the minimum, no children")
        << qint64(20480) << 20 << 10 << qint64(0) << false << qint64(20) << true;
    QTest::newRow("19 children of 20") << qint64(20480) << 20 << 10 << qint64(19) << false << qint64(20) << true;
    // With capacity 20, a 20th child leaves no room; canParent needs fewer children than the
    // capacity.
    QTest::newRow("20 children of 20") << qint64(20480) << 20 << 10 << qint64(20) << false << qint64(20) << false;
    // 10239 * 10 / 1024 = 99 (99.99 truncated), / 10 = 9.
    QTest::newRow("truncation at each step") << qint64(10239) << 0 << 10 << qint64(8) << false << qint64(9) << true;
    QTest::newRow("truncation, full") << qint64(10239) << 0 << 10 << qint64(9) << false << qint64(9) << false;
    // Dividing once at the end would give 10.
    QTest::newRow("two divisions, not one") << qint64(1126) << 0 << 1 << qint64(10) << false << qint64(10) << false;
    QTest::newRow("ratio zero takes no children")
        << qint64(1 << 20) << 0 << 0 << qint64(0) << false << qint64(0) << false;
    QTest::newRow("negative ratio takes no children")
        << qint64(1 << 20) << 0 << -3 << qint64(0) << false << qint64(0) << false;
    // qint32 max × 1024 does not fit in 32 bits; the row expects the comparison still to hold, so
    // speed 1 is below the minimum.
    QTest::newRow("minimum beyond 32 bits")
        << qint64(1) << std::numeric_limits<qint32>::max() << 10 << qint64(0) << true << qint64(0) << false;
    // The expected capacity is computed without ever forming speed × 10, which would overflow
    // qint64.
    QTest::newRow("huge speed does not wrap") << std::numeric_limits<qint64>::max() << 0 << 1 << qint64(0) << false
                                              << qint64((std::numeric_limits<qint64>::max() / 10) * 10 / 1024) << true;
}

void TestDNet::canParent()
{
    QFETCH(qint64, uploadSpeed);
    QFETCH(qint32, minSpeed);
    QFETCH(qint32, ratio);
    QFETCH(qint64, children);
    QFETCH(bool, belowMinimum);
    QFETCH(qint64, capacity);
    QFETCH(bool, canParent);

    // A static decision with no state of its own; the same inputs always give the same result.
    const auto decision = DNetManager::DecideCanParent(uploadSpeed, minSpeed, ratio, children);
    QCOMPARE(decision.belowMinimum, belowMinimum);
    QCOMPARE(decision.capacity, capacity);
    QCOMPARE(decision.canParent, canParent);
}

void TestDNet::childDepth_data()
{
    QTest::addColumn<std::vector<quint32>>("reported");
    QTest::addColumn<quint32>("depth");

    // With no reports, depth is 0.
    QTest::newRow("no reports") << std::vector<quint32>{} << quint32(0);
    QTest::newRow("one leaf child") << std::vector<quint32>{0} << quint32(1);
    // The largest report, 5, plus one gives 6; the other reports do not matter.
    QTest::newRow("deepest wins") << std::vector<quint32>{2, 5, 1} << quint32(6);
    // Adding one to the largest quint32 would wrap to 0, so the result is held at the maximum
    // instead.
    QTest::newRow("largest report saturates")
        << std::vector<quint32>{std::numeric_limits<quint32>::max(), 3} << std::numeric_limits<quint32>::max();
}

void TestDNet::childDepth()
{
    QFETCH(std::vector<quint32>, reported);
    QFETCH(quint32, depth);
    QCOMPARE(DNetManager::ComputeChildDepth(reported), depth);
}

void TestDNet::buildPinsBytes()
{
    QCOMPARE(bytesOf(BuildDNetSearch(QStringLiteral("ann"), 0x01020304, QStringLiteral("blue song"))),
             u8(3) + le32(49) + str("ann") + le32(0x01020304) + str("blue song"));
    // Level -1 goes out as 0xffffffff.
    QCOMPARE(bytesOf(BuildDNetLevel(-1)), u8(4) + le32(0xffffffff));
    QCOMPARE(bytesOf(BuildDNetLevel(3)), u8(4) + le32(3));
    QCOMPARE(bytesOf(BuildDNetGroupLeader(QStringLiteral("root"))), u8(5) + str("root"));
    QCOMPARE(bytesOf(BuildDNetChildDepth(2)), u8(7) + le32(2));
}

void TestDNet::parse_data()
{
    // The code column is the body's first byte and is filled even for Malformed frames; an empty
    // body reports code 0.
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<DNetFrame::Kind>("kind");
    QTest::addColumn<int>("code");

    using K = DNetFrame::Kind;
    const QByteArray search = u8(3) + le32(49) + str("ann") + le32(7) + str("blue");
    QTest::newRow("search") << search << K::Search << 3;
    QTest::newRow("search, query cut short") << search.left(search.size() - 1) << K::Malformed << 3;
    QTest::newRow("search, token missing") << u8(3) + le32(49) + str("ann") << K::Malformed << 3;
    // A non-49 marker is ForeignSearch even though nothing follows it.
    QTest::newRow("search without marker") << u8(3) + le32(50) << K::ForeignSearch << 3;
    QTest::newRow("search, marker cut short") << u8(3) + QByteArray(2, '\0') << K::Malformed << 3;
    QTest::newRow("search, user longer than the body")
        << u8(3) + le32(49) + le32(0x7fffffff) + "x" << K::Malformed << 3;
    QTest::newRow("level") << u8(4) + le32(3) << K::Level << 4;
    QTest::newRow("level cut short") << u8(4) + QByteArray(3, '\0') << K::Malformed << 4;
    QTest::newRow("group leader") << u8(5) + str("root") << K::GroupLeader << 5;
    // The declared length of 10 is longer than the 2 bytes that follow.
    QTest::newRow("group leader cut short") << u8(5) + le32(10) + "ro" << K::Malformed << 5;
    QTest::newRow("child depth") << u8(7) + le32(2) << K::ChildDepth << 7;
    QTest::newRow("child depth cut short") << u8(7) << K::Malformed << 7;
    // An unknown code is reported as Unknown rather than Malformed.
    QTest::newRow("unknown code") << u8(9) + le32(1) << K::Unknown << 9;
    QTest::newRow("empty body") << QByteArray() << K::Malformed << 0;
}

void TestDNet::parse()
{
    QFETCH(QByteArray, body);
    QFETCH(DNetFrame::Kind, kind);
    QFETCH(int, code);

    MemStream stream = streamOf(body);
    const DNetFrame frame = ParseDNetFrame(stream);
    QCOMPARE(frame.kind, kind);
    QCOMPARE(int(frame.code), code);
    // Only the fields that belong to the parsed kind are checked.
    if (kind == DNetFrame::Kind::Search) {
        QCOMPARE(frame.marker, quint32(49));
        QCOMPARE(frame.user, QStringLiteral("ann"));
        QCOMPARE(frame.token, quint32(7));
        QCOMPARE(frame.query, QStringLiteral("blue"));
    } else if (kind == DNetFrame::Kind::Level) {
        QCOMPARE(frame.level, 3);
    } else if (kind == DNetFrame::Kind::GroupLeader) {
        QCOMPARE(frame.leader, QStringLiteral("root"));
    } else if (kind == DNetFrame::Kind::ChildDepth) {
        QCOMPARE(frame.depth, quint32(2));
    } else if (kind == DNetFrame::Kind::ForeignSearch) {
        QCOMPARE(frame.marker, quint32(50));
    }
}

void TestDNet::parseNeverReadsPastBody()
{
    // A stream positioned after a previous frame: only the rest is parsed.
    const QByteArray first = u8(4) + le32(1);
    // Two bodies sit back to back in one stream without length prefixes, so each parse must stop
    // exactly at the end of its own body.
    MemStream stream = streamOf(first + u8(5) + str("root"));
    QCOMPARE(ParseDNetFrame(stream).kind, DNetFrame::Kind::Level);
    const DNetFrame second = ParseDNetFrame(stream);
    QCOMPARE(second.kind, DNetFrame::Kind::GroupLeader);
    QCOMPARE(second.leader, QStringLiteral("root"));
    // After the second frame, no bytes remain unread.
    QCOMPARE(stream.GetPendingReadLength(), qint64(0));
}

void TestDNet::levelBelow_data()
{
    QTest::addColumn<qint32>("parent");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qint32>("own");

    QTest::newRow("3 gives 4") << 3 << true << 4;
    QTest::newRow("0 gives 1") << 0 << true << 1;
    // A parent at -1 leaves us at -1, not 0.
    QTest::newRow("-1 stays none") << -1 << true << -1;
    // One more than qint32 max cannot be represented, so the call fails.
    QTest::newRow("largest cannot deepen") << std::numeric_limits<qint32>::max() << false << 0;
    QTest::newRow("-7 is no level") << -7 << false << 0;
    QTest::newRow("smallest is no level") << std::numeric_limits<qint32>::min() << false << 0;
}

void TestDNet::levelBelow()
{
    QFETCH(qint32, parent);
    QFETCH(bool, ok);
    QFETCH(qint32, own);
    qint32 result = 0;
    QCOMPARE(DNetLevelBelow(parent, result), ok);
    // On failure, the result is not checked.
    if (ok)
        QCOMPARE(result, own);
}

void TestDNet::serverRelayedSearch()
{
    Pair kid = child("kid");
    expectRootState(kid.theirs);
    QSignalSpy searches(m_manager, &DNetManager::DNetSearchRequest);
    // Connected only for this test and disconnected at its end, so no other test receives relayed
    // server messages.
    connect(m_server, &Server::DNetMessage, m_manager, &DNetManager::OnDNetMessage);
    const QByteArray search = searchBody(49, "zed", 12, "relayed");
    // Code 93 carries the search body unchanged; the child receives the same bytes.
    m_script->Send(Msg(93).raw(search));
    expectFrame(kid.theirs, search);
    QCOMPARE(searches.size(), 1);
    QCOMPARE(searches.at(0).at(2).toString(), QStringLiteral("relayed"));
    // A relayed search never makes anyone our parent.
    QVERIFY(!DNetManager::HasValue("dnet_parent_user"));
    // Relayed level and leader are not ours to take.
    m_script->Send(Msg(93).raw(u8(4) + le32(7)));
    m_script->Send(Msg(93).raw(search));
    // The child's next frame is the search, so the relayed level 7 was neither passed down nor
    // taken as ours.
    expectFrame(kid.theirs, search);
    QVERIFY(!DNetManager::Level().has_value());
    disconnect(m_server, &Server::DNetMessage, m_manager, &DNetManager::OnDNetMessage);
}

void TestDNet::loginRepeatsState()
{
    Pair parent = candidate("pa");
    parent.theirs->write(frame(u8(4) + le32(5)) + frame(u8(5) + str("top")));
    adopt(parent, QStringLiteral("pa"));
    // At 1 << 20 bytes per second with minimum 1 and ratio 1, there is room for children, so the
    // decision is yes.
    SetSetting("upload_speed", Value(1 << 20));
    m_manager->OnDNetParentMinSpeed(1);
    m_manager->OnDNetParentSpeedConnectionRatio(1);
    QTRY_COMPARE(notices(100).value(notices(100).size() - 1), u8(1));
    // Only notices sent after this point are counted below.
    m_script->ClearFrames();

    // After a new login the server hears everything again, the can-parent
    // decision included although it did not change.
    m_manager->OnConnected();
    QTRY_COMPARE(notices(100), QList<QByteArray>{u8(1)});
    QCOMPARE(notices(71), QList<QByteArray>{u8(1)});
    QCOMPARE(notices(127), QList<QByteArray>{str("top")});
    // The parent's level 5 gives our level 6.
    QCOMPARE(notices(126), QList<QByteArray>{le32(6)});
}

void TestDNet::candidatesThroughPeerLayer()
{
    // The parents listen on another loopback address than ours: dialling
    // anything but the address the server named reaches nobody.
    const QHostAddress elsewhere(QStringLiteral("127.0.0.2"));
    QTcpServer first;
    QTcpServer second;
    QVERIFY(first.listen(elsewhere));
    QVERIFY(second.listen(elsewhere));

    // The first list comes from the server.
    const auto c = connect(m_server, &Server::DNetPossibleParents, m_manager, &DNetManager::OnDNetPossibleParents);
    // Count 1, then the user name, address and port of the one possible parent.
    m_script->Send(Msg(102).i32(1).str("far1").u32(elsewhere.toIPv4Address()).i32(first.serverPort()));
    QTRY_VERIFY(first.hasPendingConnections());
    // Only the first list comes through the server. Later lists are passed straight to the
    // manager.
    disconnect(c);
    QTcpSocket* one = first.nextPendingConnection();
    QTRY_COMPARE(d.GetType("dnet_parent_candidate")->ItemCount(), std::size_t(1));

    // far1 is named again: only the new user is tried.
    m_manager->OnDNetPossibleParents({{QStringLiteral("far1"), {0x7f000002, first.serverPort()}},
                                      {QStringLiteral("far2"), {0x7f000002, second.serverPort()}}});
    QTRY_VERIFY(second.hasPendingConnections());
    QTcpSocket* two = second.nextPendingConnection();
    QTRY_COMPARE(d.GetType("dnet_parent_candidate")->ItemCount(), std::size_t(2));
    // far1 was not dialled a second time.
    QVERIFY(!first.hasPendingConnections());

    // The second candidate delivers first and is adopted; the first is closed.
    QSignalSpy searches(m_manager, &DNetManager::DNetSearchRequest);
    two->write(frame(searchBody(49, "zed", 3, "tune")));
    QTRY_COMPARE(searches.size(), 1);
    QCOMPARE(DNetManager::GetValue("dnet_parent_user"), QStringLiteral("far2"));
    QTRY_COMPARE(one->state(), QAbstractSocket::UnconnectedState);

    // With a parent, new lists are not acted on.
    m_manager->OnDNetPossibleParents({{QStringLiteral("far3"), {0x7f000002, first.serverPort()}}});
    // far3 is not even marked as tried.
    QVERIFY(!d.GetType("user")->GetItem(Value("far3"))["attempted_dnet_connection"]);
    m_scripted.push_back(one);
    m_scripted.push_back(two);
    // Accepted sockets are children of their QTcpServer, and both listeners are destroyed when
    // this function returns. Detaching the sockets leaves cleanup as their owner.
    one->setParent(nullptr);
    two->setParent(nullptr);
}

void TestDNet::childThroughPeerLayer()
{
    auto* kid = new QTcpSocket;
    m_scripted.push_back(kid);
    // The kid dials the messenger's real listening port, not the shared test listener.
    kid->connectToHost(QHostAddress::LocalHost, m_messenger->ListeningPort());
    QVERIFY(kid->waitForConnected(5000));
    // The depth report follows the init in the same packet: nothing may be lost
    // in the hand-over.
    kid->write(frame(u8(1) + str("kid") + str("D") + le32(0)) + frame(u8(7) + le32(4)));
    QTRY_COMPARE(m_manager->ChildCount(), std::size_t(1));
    // The reported depth 4 plus one.
    QTRY_COMPARE(DNetManager::GetValue("dnet_child_depth"), QStringLiteral("5"));
    QCOMPARE(d.GetType("dnet_child")->GetItems().GetItems("user"), ItemSet{d.GetType("user")->GetItem(Value("kid"))});
}

void TestDNet::unknownSocketClosed()
{
    Pair c = candidate("gone");
    // The graph no longer knows the socket as a candidate (nor as parent).
    d.GetType("dnet_parent_candidate")->GetItems().begin()->Remove();
    QSignalSpy searches(m_manager, &DNetManager::DNetSearchRequest);
    c.theirs->write(frame(searchBody(49, "zed", 1, "x")));
    QTRY_COMPARE(c.theirs->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(searches.size(), 0);
    QVERIFY(!DNetManager::HasValue("dnet_parent_user"));
}

void TestDNet::ownBranchNeverAdopted()
{
    // A candidate below us names us as its group leader: adopting it would
    // make a loop, so it is closed and its search neither answered nor passed on.
    Pair kid = child("kid");
    expectRootState(kid.theirs);
    Pair below = candidate("below");
    QSignalSpy searches(m_manager, &DNetManager::DNetSearchRequest);
    below.theirs->write(frame(u8(4) + le32(1)) + frame(u8(5) + str("me")) + frame(searchBody(49, "zed", 2, "x")));
    QTRY_COMPARE(below.theirs->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(!DNetManager::HasValue("dnet_parent_user"));
    QCOMPARE(searches.size(), 0);
    QCOMPARE(d.GetType("dnet_parent_candidate")->ItemCount(), std::size_t(0));
    // The child received nothing after the root state: neither the candidate's level and leader
    // nor its search.
    QCOMPARE(kid.theirs->bytesAvailable(), qint64(0));
}

void TestDNet::parentNamingUsClosed()
{
    Pair parent = candidate("pa");
    adopt(parent, QStringLiteral("pa"));
    // A parent naming us as its group leader is dropped, and the leader is not kept.
    parent.theirs->write(frame(u8(5) + str("me")));
    QTRY_COMPARE(parent.theirs->state(), QAbstractSocket::UnconnectedState);
    QTRY_VERIFY(!DNetManager::HasValue("dnet_parent_user"));
    QVERIFY(!DNetManager::HasValue("dnet_group_leader"));
}

void TestDNet::canParentFollowsChildren()
{
    // 1024 bytes/s with ratio 10: room for one child.
    SetSetting("upload_speed", Value(1024));
    m_manager->OnDNetParentMinSpeed(1);
    m_manager->OnDNetParentSpeedConnectionRatio(10);
    QTRY_COMPARE(notices(100).value(notices(100).size() - 1), u8(1));
    m_script->ClearFrames();
    Pair a = child("a");
    // One child fills the capacity, so the offer is withdrawn.
    QTRY_COMPARE(notices(100), QList<QByteArray>{u8(0)});
    a.theirs->abort();
    // Losing the child restores the offer.
    QTRY_COMPARE(notices(100), (QList<QByteArray>{u8(0), u8(1)}));
    // Reset so that later tests do not start with this upload speed.
    SetSetting("upload_speed", Value(0));
}

void TestDNet::possibleParentsBounded()
{
    DNetParentList list;
    // Fifteen names for one call.
    for (int n = 0; n < 15; ++n)
        list.push_back({QStringLiteral("many%1").arg(n), {0x7f000001, 1}});
    m_manager->OnDNetPossibleParents(list);
    int tried = 0;
    for (const auto& entry : list)
        tried += d.GetType("user")->GetItem(Value(entry.first))["attempted_dnet_connection"] ? 1 : 0;
    // Only kMaxParentCandidates of the fifteen are tried.
    QCOMPARE(tried, int(DNetManager::kMaxParentCandidates));
    // Those left out are still untried, for a later list.
    QVERIFY(!d.GetType("user")->GetItem(Value("many14"))["attempted_dnet_connection"]);
}

void TestDNet::candidatesBounded()
{
    std::vector<Pair> kept;
    for (std::size_t n = 0; n < DNetManager::kMaxParentCandidates; ++n)
        kept.push_back(candidate(QStringLiteral("cand%1").arg(n)));
    Pair extra = candidate("extra");
    // Past the limit, the newcomer is refused rather than an existing candidate being dropped; the
    // last one kept is still connected.
    QTRY_COMPARE(extra.theirs->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(d.GetType("dnet_parent_candidate")->ItemCount(), DNetManager::kMaxParentCandidates);
    QCOMPARE(kept.back().theirs->state(), QAbstractSocket::ConnectedState);
}

void TestDNet::childrenBounded()
{
    for (std::size_t n = 0; n < DNetManager::kMaxChildren; ++n)
        child(QStringLiteral("kid%1").arg(n));
    Pair extra = child("extra");
    QTRY_COMPARE(extra.theirs->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(m_manager->ChildCount(), DNetManager::kMaxChildren);
    // A known child reconnecting at the limit still replaces its old connection.
    Pair again = child("kid0");
    QCOMPARE(m_manager->ChildCount(), DNetManager::kMaxChildren);
    QCOMPARE(again.theirs->state(), QAbstractSocket::ConnectedState);
}

void TestDNet::stalledChildDropped()
{
    Pair parent = candidate("pa");
    adopt(parent, QStringLiteral("pa"));
    Pair slow = child("slow");
    Pair fast = child("fast");
    // The slow child stops taking bytes; the fast one reads everything.
    slow.theirs->setReadBufferSize(1);
    qint64 received = 0;
    connect(fast.theirs, &QTcpSocket::readyRead, fast.theirs, [&] { received += fast.theirs->readAll().size(); });
    // Each search carries a query of 100 × 1024 bytes. With at most 1000 rounds, about 100 MB can
    // be sent before the slow child must be dropped.
    const QByteArray search = frame(searchBody(49, "zed", 3, QByteArray(100 * 1024, 'q')));
    for (int n = 0; n < 1000 && m_manager->ChildCount() == 2; ++n) {
        parent.theirs->write(search);
        // Waits until the parent's end has handed each copy to the socket, so the manager receives
        // the searches one at a time.
        QTRY_VERIFY(parent.theirs->bytesToWrite() == 0);
    }
    QTRY_COMPARE(m_manager->ChildCount(), std::size_t(1));
    QCOMPARE(d.GetType("dnet_child")->GetItems().GetItems("user"), ItemSet{d.GetType("user")->GetItem(Value("fast"))});
    // Dropping a stalled child keeps the parent.
    QCOMPARE(DNetManager::GetValue("dnet_parent_user"), QStringLiteral("pa"));
    QVERIFY(received > 0);
    // Removes the lambda, which captures locals by reference. The socket lives on in m_scripted
    // until cleanup and could otherwise call it after return.
    fast.theirs->disconnect();
}

void TestDNet::indirectOnlyAfterDirectFails()
{
    // Both paths at once would give a parent and its child two connections
    // that each side drops differently; the server is asked only when the
    // direct attempt fails.
    QTcpServer reachable;
    QVERIFY(reachable.listen(QHostAddress::LocalHost));
    // A port that refuses connections, so the direct attempt to "far" fails.
    RefusingPort closed;
    m_script->ClearFrames();
    m_manager->OnDNetPossibleParents({{QStringLiteral("near"), {0x7f000001, reachable.serverPort()}},
                                      {QStringLiteral("far"), {0x7f000001, closed.Port()}}});
    QTRY_VERIFY(reachable.hasPendingConnections());
    QTcpSocket* near = reachable.nextPendingConnection();
    near->setParent(nullptr);
    m_scripted.push_back(near);
    QTRY_COMPARE(d.GetType("dnet_parent_candidate")->ItemCount(), std::size_t(1));
    QTRY_COMPARE(notices(18).size(), 1);
    // The server is asked for far only after the direct attempt fails; the notice ends with the
    // user name and "D".
    QVERIFY(notices(18).at(0).endsWith(QByteArray(str("far") + str("D"))));
    // The reachable user was dialled only once.
    QVERIFY(!reachable.hasPendingConnections());
}

QTEST_GUILESS_MAIN(TestDNet)
#include "test_dnet.moc"
