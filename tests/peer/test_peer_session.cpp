// The peer messenger with the real server session, logged in to a scripted
// central server on 127.0.0.1: ports announced at login, the indirect request
// sent beside every direct attempt, addresses asked for and used, connect-back
// on the server's request, and failures reported both ways.

#include <QHostAddress>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <memory>

#include "core/Data.h"
#include "core/Settings.h"
#include "net/Server.h"
#include "peer/PeerMessenger.h"
#include "tests/net/RefusingPort.h"
#include "tests/net/ScriptedServer.h"

namespace {
// Address sent in every scripted address reply and connect request, so each connection lands on a
// listener on this machine.
constexpr quint32 kLocalHost = 0x7f000001;

// Symmetric: XOR-ing the same stream twice restores the input, so this both scrambles and
// descrambles. The key is rotated left one bit before bytes 0, 4, 8 and so on, and byte i is
// XOR-ed with byte i%4 of the key, lowest first. Example: key 0x80000001 becomes 0x00000003, so
// byte 0 is XOR-ed with 0x03 and bytes 1 to 3 with 0x00.
QByteArray Scramble(QByteArray plain, quint32 key)
{
    for (int i = 0; i < plain.size(); ++i) {
        if (i % 4 == 0)
            key = (key << 1) | (key >> 31);
        plain[i] = char(quint8(plain[i]) ^ quint8(key >> (8 * (i % 4))));
    }
    return plain;
}

std::size_t CountOf(const char* type)
{
    // Tests pass record type names here to check that request bookkeeping is cleared once a path
    // settles.
    return d.GetType(type)->ItemCount();
}

// Whether a complete framed message from the client is buffered. Only
// buffers, since QTRY_VERIFY evaluates it more than once.
bool HasPeerMessage(QTcpSocket& socket, QByteArray& buffer, bool obfuscated)
{
    buffer += socket.readAll();
    const int header = obfuscated ? 8 : 4;
    if (buffer.size() < header)
        return false;
    const quint32 key = obfuscated ? qFromLittleEndian<quint32>(buffer.constData()) : 0;
    // The length bytes are the first four of the scrambled stream, so descrambling them alone with
    // the key gives the right value.
    const QByteArray lengthBytes = obfuscated ? Scramble(buffer.mid(4, 4), key) : buffer.left(4);
    return buffer.size() >= header + qsizetype(qFromLittleEndian<quint32>(lengthBytes.constData()));
}

// Takes the buffered message body (descrambled when obfuscated).
QByteArray TakePeerMessage(QByteArray& buffer, bool obfuscated)
{
    const int header = obfuscated ? 8 : 4;
    const quint32 key = obfuscated ? qFromLittleEndian<quint32>(buffer.constData()) : 0;
    const QByteArray lengthBytes = obfuscated ? Scramble(buffer.mid(4, 4), key) : buffer.left(4);
    const quint32 length = qFromLittleEndian<quint32>(lengthBytes.constData());
    // Body and length are descrambled together because the body's keystream continues from
    // position 4. The length is then dropped.
    const QByteArray body = obfuscated ? Scramble(buffer.mid(4, 4 + length), key).mid(4) : buffer.mid(4, length);
    // Removes only this message, so a second buffered message stays for the next call.
    buffer.remove(0, header + length);
    return body;
}
}  // namespace

class TestPeerSession : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void portsAnnouncedAtLogin();
    void addressAskedForThenDirectConnection();
    void lateConnectBackIsStillRead();
    void indirectAnswerCompletesRequest();
    void bothPathsFailing();
    void connectBackOnServerRequest_data();
    void connectBackOnServerRequest();
    void failedConnectBackReported();

private:
    // Temporary HOME, so settings written by the tests stay out of the real user's configuration.
    QTemporaryDir m_home;
    std::unique_ptr<ScriptedServer> m_script;
    Server* m_server = nullptr;
    PeerMessenger* m_messenger = nullptr;
    // Collects "user/type" from each ConnectionToUserFailed signal, for exact comparison with the
    // expected failures.
    QStringList m_failures;
};

void TestPeerSession::initTestCase()
{
    // Must run before settings are first used, so that the schema and data are created under the
    // temporary home.
    qputenv("HOME", m_home.path().toUtf8());
    QStandardPaths::setTestModeEnabled(true);
    CreateSettingsSchema();
    Server::CreateData();
}

void TestPeerSession::init()
{
    // The scripted server must be listening before its port goes into the settings the session
    // logs in with.
    m_script = std::make_unique<ScriptedServer>();
    QVERIFY(m_script->IsListening());
    m_server = new Server;
    gp_server = m_server;
    SetSetting("server_host", Value("127.0.0.1"));
    SetSetting("server_port", Value(int(m_script->Port())));
    SetSetting("username", Value("me"));
    SetSetting("password", Value("pw"));
    SetSetting("listening_port_any", Value("yes"));
    m_messenger = new PeerMessenger;
    // The messenger is ready before login, so its ports can be announced when the session
    // connects.
    m_messenger->DataLoaded();
    m_failures.clear();
    connect(m_messenger, &PeerMessenger::ConnectionToUserFailed, this,
            [this](QString user, QString type) { m_failures << user + QLatin1Char('/') + type; });

    QSignalSpy connected(m_server, &Server::Connected);
    m_server->Connect();
    // Waits for the client's login message (code 1) before answering, so the reply is not sent
    // ahead of the login.
    QTRY_COMPARE(m_script->CountCode(1), 1);
    m_script->Send(Msg(1).u8(1).str("Welcome").u32(0x0100007F).str("hash"));
    QTRY_COMPARE(connected.count(), 1);
}

void TestPeerSession::cleanup()
{
    // Objects are deleted in reverse order of creation; user items are then cleared so no test
    // sees users from an earlier one.
    delete m_messenger;
    delete m_server;
    m_script.reset();
    d.GetType("user")->GetItems().Remove();
}

void TestPeerSession::portsAnnouncedAtLogin()
{
    QTRY_COMPARE(m_script->CountCode(2), 1);
    for (const ScriptedServer::Frame& f : m_script->Frames()) {
        if (f.code == 2)
            QCOMPARE(f.body,
                     Msg(m_messenger->ListeningPort()).u32(1).u32(m_messenger->ObfuscatedListeningPort()).bytes());
    }
}

void TestPeerSession::addressAskedForThenDirectConnection()
{
    QTcpServer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost));
    m_messenger->QueueUpload(QStringLiteral("bob"), QStringLiteral("f.mp3"), 7);
    // The indirect request goes out at once, with the address request.
    QTRY_COMPARE(m_script->CountCode(18), 1);
    QTRY_COMPARE(m_script->CountCode(3), 1);
    // The address request is the last frame sent, after the indirect request.
    QCOMPARE(m_script->Frames().last().body, Msg(0).cut(4).str("bob").bytes());
    ScriptedServer::Frame indirect;
    for (const ScriptedServer::Frame& f : m_script->Frames())
        if (f.code == 18)
            indirect = f;
    // The indirect request carries token 1 (the first token of this fresh messenger), the user and
    // connection type "P".
    QCOMPARE(indirect.body, Msg(1).str("bob").str("P").bytes());

    // The address reply: plain port, no obfuscation.
    m_script->Send(Msg(3).str("bob").u32(kLocalHost).u32(peer.serverPort()).u32(0).u16(0));
    QTRY_VERIFY(peer.hasPendingConnections());
    std::unique_ptr<QTcpSocket> socket(peer.nextPendingConnection());
    QByteArray buffer;
    QByteArray body;
    QTRY_VERIFY(HasPeerMessage(*socket, buffer, false));
    body = TakePeerMessage(buffer, false);
    // First message on a direct connection: type byte 1, our username, the connection type and a
    // zero.
    QCOMPARE(body, QByteArray(1, '\1') + Msg(0).cut(4).str("me").str("P").u32(0).bytes());
    QTRY_VERIFY(HasPeerMessage(*socket, buffer, false));
    body = TakePeerMessage(buffer, false);
    QCOMPARE(body, Msg(60).str("f.mp3").i64(7).bytes());
    // The direct connection settles both the address request and the indirect request.
    QCOMPARE(CountOf("connect_to_peer_request"), std::size_t(0));
    QCOMPARE(CountOf("indirect_connect_to_peer_request"), std::size_t(0));
}

void TestPeerSession::lateConnectBackIsStillRead()
{
    // Both paths succeed: the direct one settles the request, then bob's
    // connect-back arrives and he sends on it, his newest connection.
    QTcpServer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost));
    m_messenger->QueueUpload(QStringLiteral("bob"), QStringLiteral("f.mp3"), 7);
    QTRY_COMPARE(m_script->CountCode(18), 1);
    quint32 token = 0;
    for (const ScriptedServer::Frame& f : m_script->Frames())
        if (f.code == 18)
            token = qFromLittleEndian<quint32>(f.body.constData());
    m_script->Send(Msg(3).str("bob").u32(kLocalHost).u32(peer.serverPort()).u32(0).u16(0));
    QTRY_VERIFY(peer.hasPendingConnections());
    std::unique_ptr<QTcpSocket> direct(peer.nextPendingConnection());
    QTRY_COMPARE(CountOf("indirect_connect_to_peer_request"), std::size_t(0));

    QSignalSpy asked(m_messenger, &PeerMessenger::SharedFileListRequested);
    QTcpSocket back;
    back.connectToHost(QHostAddress::LocalHost, m_messenger->ListeningPort());
    QVERIFY(back.waitForConnected(5000));
    // bob connects back with type byte 0 and the token, then at once sends a code 4 message on
    // that connection.
    back.write(Framed(QByteArray(1, '\0') + Msg(token).bytes()) + Framed(Msg(4).bytes()));
    QTRY_COMPARE(asked.count(), 1);
    QCOMPARE(asked.first().first().toString(), QStringLiteral("bob"));

    // The token is good once: a second connect-back with it is refused.
    QTcpSocket again;
    again.connectToHost(QHostAddress::LocalHost, m_messenger->ListeningPort());
    QVERIFY(again.waitForConnected(5000));
    again.write(Framed(QByteArray(1, '\0') + Msg(token).bytes()) + Framed(Msg(4).bytes()));
    // The reused token gets the connection closed, and no second SharedFileListRequested is
    // emitted.
    QTRY_COMPARE(again.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(asked.count(), 1);
}

void TestPeerSession::indirectAnswerCompletesRequest()
{
    m_messenger->GetUserSharedFiles(QStringLiteral("carol"));
    QTRY_COMPARE(m_script->CountCode(18), 1);
    quint32 token = 0;
    for (const ScriptedServer::Frame& f : m_script->Frames())
        if (f.code == 18)
            token = qFromLittleEndian<quint32>(f.body.constData());
    // carol's port is unreachable; she connects back to our obfuscated port.
    RefusingPort refusing;
    m_script->Send(Msg(3).str("carol").u32(kLocalHost).u32(refusing.Port()).u32(0).u16(0));
    // The direct attempt fails and its socket record goes away, but the request stays open while
    // the indirect path is pending.
    QTRY_COMPARE(CountOf("connect_to_peer_request_socket"), std::size_t(0));
    QCOMPARE(CountOf("connect_to_peer_request"), std::size_t(1));

    QTcpSocket back;
    back.connectToHost(QHostAddress::LocalHost, m_messenger->ObfuscatedListeningPort());
    QVERIFY(back.waitForConnected(5000));
    const quint32 key = 0x5a5a1234;
    back.write(Msg(key).raw(Scramble(Framed(QByteArray(1, '\0') + Msg(token).bytes()), key)).bytes());
    QByteArray buffer;
    QByteArray body;
    QTRY_VERIFY(HasPeerMessage(back, buffer, true));
    body = TakePeerMessage(buffer, true);
    // The pending request is served over carol's connection: the shared-file request (code 4)
    // comes back scrambled.
    QCOMPARE(body, Msg(4).bytes());
    QCOMPARE(CountOf("connect_to_peer_request"), std::size_t(0));
    QCOMPARE(m_failures, QStringList());
}

void TestPeerSession::bothPathsFailing()
{
    m_messenger->RequestFileConnectionToUser(QStringLiteral("dave"));
    QTRY_COMPARE(m_script->CountCode(18), 1);
    RefusingPort refusing;
    m_script->Send(Msg(3).str("dave").u32(kLocalHost).u32(refusing.Port()).u32(0).u16(0));
    QTRY_COMPARE(CountOf("connect_to_peer_request_socket"), std::size_t(0));
    // A failed direct attempt alone reports nothing while the indirect path is still open.
    QCOMPARE(m_failures, QStringList());
    // The server reports that dave could not connect back either.
    m_script->Send(Msg(1001).u32(1));
    QTRY_COMPARE(m_failures, QStringList{QStringLiteral("dave/F")});
    QCOMPARE(CountOf("connect_to_peer_request"), std::size_t(0));
}

void TestPeerSession::connectBackOnServerRequest_data()
{
    QTest::addColumn<bool>("obfuscated");
    QTest::newRow("plain") << false;
    QTest::newRow("obfuscated port offered") << true;
}

void TestPeerSession::connectBackOnServerRequest()
{
    QFETCH(bool, obfuscated);
    QTcpServer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost));
    RefusingPort refusing;
    const quint16 plainPort = obfuscated ? refusing.Port() : peer.serverPort();
    Msg request(18);
    request.str("erin").str("P").u32(kLocalHost).u32(plainPort).u32(4242).u8(0).u32(obfuscated ? 1 : 0);
    if (obfuscated)
        request.u32(peer.serverPort());
    m_script->Send(request);

    QTRY_VERIFY(peer.hasPendingConnections());
    std::unique_ptr<QTcpSocket> socket(peer.nextPendingConnection());
    QByteArray buffer;
    QByteArray body;
    QTRY_VERIFY(HasPeerMessage(*socket, buffer, obfuscated));
    body = TakePeerMessage(buffer, obfuscated);
    QCOMPARE(body, QByteArray(1, '\0') + Msg(4242).bytes());
    QTRY_COMPARE(CountOf("peer_socket"), std::size_t(1));
    QCOMPARE(CountOf("peer_connection_request"), std::size_t(0));

    // Messages to erin now use this connection.
    m_messenger->GetUserSharedFiles(QStringLiteral("erin"));
    QTRY_VERIFY(HasPeerMessage(*socket, buffer, obfuscated));
    body = TakePeerMessage(buffer, obfuscated);
    QCOMPARE(body, Msg(4).bytes());
    // No indirect request (code 18) is sent, since erin already has a live connection.
    QCOMPARE(m_script->CountCode(18), 0);
}

void TestPeerSession::failedConnectBackReported()
{
    RefusingPort refusing;
    // frank's port refuses, so the connect-back for token 777 fails.
    m_script->Send(Msg(18).str("frank").str("F").u32(kLocalHost).u32(refusing.Port()).u32(777).u8(0).u32(0));
    QTRY_COMPARE(m_script->CountCode(1001), 1);
    for (const ScriptedServer::Frame& f : m_script->Frames())
        if (f.code == 1001)
            QCOMPARE(f.body, Msg(777).str("frank").bytes());
    QCOMPARE(CountOf("peer_connection_request"), std::size_t(0));
    // A failed connect-back leaves no request or socket records behind.
    QCOMPARE(CountOf("peer_connection_request_socket"), std::size_t(0));
}

QTEST_GUILESS_MAIN(TestPeerSession)
#include "test_peer_session.moc"
