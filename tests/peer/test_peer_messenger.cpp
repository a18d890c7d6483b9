// The peer messenger against scripted peers on 127.0.0.1: real sockets, exact
// bytes in both directions, plain and scrambled.

#include <QHostAddress>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

#include "core/Data.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "net/ServerSchema.h"
#include "peer/PeerClock.h"
#include "peer/PeerMessenger.h"

#include "tests/net/RefusingPort.h"
#include "tests/net/WireBytes.h"

using namespace WireBytes;

namespace {

// Encodes v as 8 bytes, least significant first, by shifting the unsigned value right 8 bits per
// byte. A negative v comes out as its two's-complement bytes, so le64(-1) is eight 0xff bytes, and
// 0x0102 gives 02 01 00 00 00 00 00 00.
QByteArray le64(qint64 v)
{
    QByteArray b(8, '\0');
    for (int k = 0; k < 8; ++k)
        b[k] = char(quint64(v) >> (8 * k));
    return b;
}

// One raw byte. It is used for the flag bytes at the start of a first message, inside file entries
// and in transfer answers.
QByteArray u8(quint8 v)
{
    return QByteArray(1, char(v));
}

// Reads a little-endian 32-bit value starting at offset at, and the caller must make sure four
// bytes exist there. Each byte is cast to quint8 first so that a high byte does not sign-extend
// into the upper bits.
quint32 readLe32(const QByteArray& b, int at)
{
    quint32 v = 0;
    for (int k = 0; k < 4; ++k)
        v |= quint32(quint8(b[at + k])) << (8 * k);
    return v;
}

// Written from the wire description, independently of the client's code.
QByteArray keyStream(QByteArray plain, quint32 key)
{
    // The key is rotated left by one bit before every group of four bytes, the first included, and
    // byte i is XORed with byte i%4 of the rotated key. With key 1, bytes 0-3 are XORed with 02 00
    // 00 00 and bytes 4-7 with 04 00 00 00. XOR undoes itself, so the same call both scrambles and
    // unscrambles, and a prefix can be decoded alone because each position's key byte depends only
    // on that position.
    for (int i = 0; i < plain.size(); ++i) {
        if (i % 4 == 0)
            key = (key << 1) | (key >> 31);
        plain[i] = char(quint8(plain[i]) ^ quint8(key >> (8 * (i % 4))));
    }
    return plain;
}

// Plain framing: the body's length as four little-endian bytes, then the body. The length does not
// count its own four bytes.
QByteArray frame(const QByteArray& body)
{
    return le32(quint32(body.size())) + body;
}

// Scrambled framing sends the key in clear, then the whole plain frame, length included, run
// through keyStream. A different key can be passed per call, which lets one write carry several
// messages, each with its own key.
QByteArray wire(const QByteArray& body, bool obfuscated, quint32 key = 0x9e3779b9)
{
    return obfuscated ? le32(key) + keyStream(frame(body), key) : frame(body);
}

// A first message of kind 1 carrying the user name, the connection type and a trailing 32-bit
// zero. The malformed-input rows drop pieces of exactly this layout to check that each piece is
// required.
QByteArray initBody(const QByteArray& user, const QByteArray& type)
{
    return u8(1) + str(user) + str(type) + le32(0);
}

// A zlib stream (qCompress prefixes a 4-byte size, which is not sent).
QByteArray zlib(const QByteArray& payload)
{
    // qCompress puts a 4-byte big-endian uncompressed size in front of the zlib stream. mid(4)
    // drops that size, and level 9 is simply maximum compression.
    return qCompress(payload, 9).mid(4);
}

// One file entry: a leading byte 1, the name, a 64-bit size, the extension, then the attribute
// count and each attribute as two 32-bit values, code first. The defaults give an entry with no
// extension and no attributes.
QByteArray fileInfo(const QByteArray& name, quint64 size, const QByteArray& ext = QByteArray(),
                    const std::vector<std::pair<qint32, qint32>>& attributes = {})
{
    QByteArray b = u8(1) + str(name) + le64(qint64(size)) + str(ext) + le32(quint32(attributes.size()));
    for (const auto& [code, value] : attributes)
        b += le32(quint32(code)) + le32(quint32(value));
    return b;
}

// One scripted peer connection: writes raw bytes, parses what the client sends.
struct ScriptedPeer {
    // Owned by the peer. A socket taken from QTcpServer::nextPendingConnection is adopted here the
    // same way as a fresh one.
    std::unique_ptr<QTcpSocket> socket;
    // Selects the framing for both directions: when true, an 8-byte header of key plus scrambled
    // length; otherwise a 4-byte length.
    bool obfuscated = false;
    // Bytes read from the client that take() has not yet consumed. has() appends to it and take()
    // removes exactly one message.
    QByteArray pending;
    QList<quint32> keys;  // key of each scrambled message received

    // The default argument allocates a fresh unconnected socket, so a default ScriptedPeer is
    // ready for connectTo. The flag must match the port the client will read from or write to.
    explicit ScriptedPeer(QTcpSocket* s = new QTcpSocket, bool obf = false) : socket(s), obfuscated(obf) {}

    bool connectTo(quint16 port)
    {
        socket->connectToHost(QHostAddress::LocalHost, port);
        // Blocks up to five seconds for the TCP connect only; the client may not have accepted or
        // processed anything by the time this returns.
        return socket->waitForConnected(5000);
    }
    void send(const QByteArray& bytes)
    {
        socket->write(bytes);
        // flush hands the bytes to the system at once instead of waiting for the event loop. This
        // matters when a test writes one byte at a time or writes several times before waiting.
        socket->flush();
    }
    // Whether a complete framed message from the client is waiting. No side
    // effect beyond buffering, since QTRY_VERIFY evaluates it more than once.
    bool has()
    {
        // Drains whatever the socket holds so far. The header check keeps lengthOf from reading
        // fewer than four, or eight, bytes. For example, a plain pending of 0a 00 00 00 plus six
        // bytes has 10 bytes, less than 4 + 10, so this returns false.
        pending += socket->readAll();
        const int header = obfuscated ? 8 : 4;
        if (pending.size() < header)
            return false;
        return pending.size() >= header + qint64(lengthOf());
    }
    // Takes the next complete message body; call after has().
    QByteArray take()
    {
        // The sentinel return makes a following QCOMPARE fail with a readable value instead of
        // slicing a partial buffer.
        if (!has())
            return QByteArray("<nothing>");
        const int header = obfuscated ? 8 : 4;
        const quint32 length = lengthOf();
        // For plain framing the body starts right after the 4-byte length.
        QByteArray body = pending.mid(4, length);
        if (obfuscated) {
            const quint32 key = readLe32(pending, 0);
            // The scrambled frame starts after the 4-byte key. It is decoded from its first byte,
            // length included, because the key rotation counts from there, and the decoded length
            // is then cut off.
            body = keyStream(pending.mid(4, 4 + length), key).mid(4);
            keys << key;
        }
        // Removes header and body together so that the next has() sees the following message's
        // header.
        pending.remove(0, header + length);
        return body;
    }
    quint32 lengthOf() const
    {
        // A plain length is the first four bytes. For scrambled framing, only the four bytes after
        // the key are decoded, which gives the true length without the rest of the frame.
        if (!obfuscated)
            return readLe32(pending, 0);
        return readLe32(keyStream(pending.mid(4, 4), readLe32(pending, 0)), 0);
    }
    // Shows the client's close only after this socket has processed its events, which the QTRY
    // macros do while they poll.
    bool closed() const { return socket->state() == QAbstractSocket::UnconnectedState; }
};

// Number of items of the named type. Tests watch it to see connections, requests and queued
// messages appear and disappear.
std::size_t countOf(const char* type)
{
    return d.GetType(type)->ItemCount();
}

}  // namespace

// Each test gets a new PeerMessenger from init(), so ports, tokens and the recorded signal list
// start fresh, and cleanup() clears the search and user items. Each slot ending in _data supplies
// the rows for the slot of the same name.
class TestPeerMessenger : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void incomingMessagingConnection_data();
    void incomingMessagingConnection();
    void outgoingDirectConnection_data();
    void outgoingDirectConnection();
    void scrambledMessagesHaveIndependentKeys();
    void messageSplitOverManyReads_data();
    void messageSplitOverManyReads();
    void severalMessagesInOneRead();
    void fileTokenInSameReadAsInit_data();
    void fileTokenInSameReadAsInit();
    void distributedConnectionHandedOff();
    void lengthLimit_data();
    void lengthLimit();
    void malformedInputClosesOnlyItsConnection_data();
    void malformedInputClosesOnlyItsConnection();
    void signalsCarryTheirFields_data();
    void signalsCarryTheirFields();
    void listingThenCloseKeepsTheRest();
    void sendersWriteTheirFields_data();
    void sendersWriteTheirFields();
    void unsentMessagesFlushedInOrder();
    void unsentMessagesDroppedAfterFiveMinutes();
    void directFailureReportsConnectionToUserFailed();
    void sameUserSameTypeAttemptedOnce();
    void connectBack_data();
    void connectBack();
    void failedConnectBackDisposesRequest();
    void indirectAnswerAccepted();
    void directAndIndirectBothSucceed_data();
    void directAndIndirectBothSucceed();
    void neverInitializedConnectionsExpire();
    void idleMessagingConnectionExpires();
    void latestMessagingConnectionUsed();
    void searchResultsStored();
    void searchResultsEdgeCases_data();
    void searchResultsEdgeCases();
    void listeningPorts_data();
    void listeningPorts();
    void firstMessageLength_data();
    void firstMessageLength();
    void uninitializedConnectionsBounded();
    void peerThatDoesNotReadIsClosed();
    void oneListingAtATime();
    void oneListingForManyPeers();

private:
    // Opens an incoming messaging connection from user and waits until the
    // client knows it.
    std::unique_ptr<ScriptedPeer> connectAs(const QByteArray& user, bool obfuscated);
    // Connects every PeerMessenger signal used here to a lambda that appends one formatted line to
    // m_events.
    void recordSignals();
    // Links the loopback address and both ports to the user's item. A port of 0 stands for a port
    // that is not known.
    void setUserAddress(const QString& user, quint16 port, quint16 obfuscatedPort);

    // Temporary directory used as HOME for the whole run. It is removed when the test object is
    // destroyed.
    QTemporaryDir m_home;
    // Owned by the test: created in init() and deleted in cleanup().
    PeerMessenger* m_messenger = nullptr;
    // One formatted line per signal, in emission order. Tests compare the whole list, so any
    // unexpected signal fails them.
    QStringList m_events;
    // Sockets passed out by the four hand-off signals. The test reads what the client left in them
    // and deletes them in cleanup().
    std::vector<QTcpSocket*> m_handedOff;
};

void TestPeerMessenger::initTestCase()
{
    // HOME is redirected before any setting exists, so nothing from the real home is read or
    // written; test mode does the same for QStandardPaths locations.
    qputenv("HOME", m_home.path().toLocal8Bit());
    QStandardPaths::setTestModeEnabled(true);
    // Both schemas are created once for the run and must exist before init() stores any setting.
    CreateSettingsSchema();
    ServerSchema::Create();
}

void TestPeerMessenger::init()
{
    // The clock is reset before the messenger exists, so stored times start from the same point
    // and each Advance in a test counts from there.
    PeerClock::Reset();
    SetSetting("username", Value("me"));
    // Every test starts with the system choosing free ports; listeningPorts changes this for its
    // own rows.
    SetSetting("listening_port_any", Value("yes"));
    // A counter saved by an earlier run: loading starts the tokens at 1 again.
    SetSetting("transfer_req_counter", Value("41"));
    // DataLoaded opens the listening ports. The two checks stop the test early if either port
    // could not be opened.
    m_messenger = new PeerMessenger;
    m_messenger->DataLoaded();
    QVERIFY(m_messenger->ListeningPort() != 0);
    QVERIFY(m_messenger->ObfuscatedListeningPort() != 0);
    m_events.clear();
    // The connections go to the new messenger object, so they are made again for every test.
    recordSignals();
}

void TestPeerMessenger::cleanup()
{
    // The messenger is deleted first. Sockets it handed off were given to the test by signals, so
    // the test deletes them separately.
    delete m_messenger;
    m_messenger = nullptr;
    for (QTcpSocket* s : m_handedOff)
        delete s;
    m_handedOff.clear();
    // Items of these types created by one test would otherwise be seen by the next.
    for (const char* type : {"search_request", "search_results", "search_result", "user"})
        d.GetType(type)->GetItems().Remove();
}

void TestPeerMessenger::recordSignals()
{
    PeerMessenger* m = m_messenger;
    auto add = [this](const QString& e) { m_events << e; };
    // Converts the std::string arguments, folders and file names, for the formatted lines.
    const auto s = [](const std::string& b) { return QString::fromStdString(b); };
    // The hand-off lambdas keep the socket so that cleanup() can delete it and tests can read
    // bytes the client left unread.
    connect(m, &PeerMessenger::FileConnectionAccepted, this, [=, this](QString u, QTcpSocket* sock) {
        m_handedOff.push_back(sock);
        add(QStringLiteral("FileConnectionAccepted(%1)").arg(u));
    });
    connect(m, &PeerMessenger::FileConnectionRequested, this, [=, this](QString u, QTcpSocket* sock, uint t) {
        m_handedOff.push_back(sock);
        add(QStringLiteral("FileConnectionRequested(%1,%2)").arg(u).arg(t));
    });
    connect(m, &PeerMessenger::DNetConnectionAccepted, this, [=, this](QString u, QTcpSocket* sock) {
        m_handedOff.push_back(sock);
        add(QStringLiteral("DNetConnectionAccepted(%1)").arg(u));
    });
    connect(m, &PeerMessenger::DNetConnectionRequested, this, [=, this](QString u, QTcpSocket* sock) {
        m_handedOff.push_back(sock);
        add(QStringLiteral("DNetConnectionRequested(%1)").arg(u));
    });
    connect(m, &PeerMessenger::ConnectionToUserFailed, this,
            [=](QString u, QString t) { add(QStringLiteral("ConnectionToUserFailed(%1,%2)").arg(u, t)); });
    // Files are flattened as folder|name|size, then table entries as code=name, all joined by
    // semicolons. The expected strings put docs before music\\a though listings send music\\a
    // first, so the order follows the iteration of share.folders, not the wire.
    connect(m, &PeerMessenger::UserShare, this, [=](QString u, FileInfoMap& share, AttributeTranslationTable& t) {
        QStringList parts;
        for (const auto& [folder, files] : share.folders)
            for (const FileInfo& f : files)
                parts << s(folder) + QLatin1Char('|') + s(f.name) + QLatin1Char('|') + QString::number(f.size);
        for (const auto& [code, name] : t.names)
            parts << QString::number(code) + QLatin1Char('=') + s(name);
        add(QStringLiteral("UserShare(%1,%2)").arg(u, parts.join(QLatin1Char(';'))));
    });
    // Only the emission is logged; searchResultsStored checks the stored items themselves.
    connect(m, &PeerMessenger::SearchResults, this, [=](ItemPtr) { add(QStringLiteral("SearchResults")); });
    // The folder in hex: its bytes must come through as they were sent.
    connect(m, &PeerMessenger::SharedFilesInFolderRequested, this, [=](QString u, uint t, std::string f) {
        // Hex keeps every byte visible, so a change of encoding on the way shows as different
        // digits.
        add(QStringLiteral("SharedFilesInFolderRequested(%1,%2,%3)")
                .arg(u)
                .arg(t)
                .arg(QString::fromLatin1(QByteArray::fromStdString(f).toHex())));
    });
    connect(m, &PeerMessenger::FileTransferRequested, this,
            [=](QString u, int dir, uint t, std::string f, long long size) {
                // Direction, token, name and size appear in the signal's argument order, so a
                // swapped field shows as a wrong position in the string.
                add(QStringLiteral("FileTransferRequested(%1,%2,%3,%4,%5)").arg(u).arg(dir).arg(t).arg(s(f)).arg(size));
            });
    connect(m, &PeerMessenger::FileTransferResponse, this,
            [=](QString u, uint t, bool allowed, bool sizePresent, long long size, QString reason) {
                // Both flags are written as true or false. The reason is empty when the answer
                // carries none.
                add(QStringLiteral("FileTransferResponse(%1,%2,%3,%4,%5,%6)")
                        .arg(u)
                        .arg(t)
                        .arg(allowed ? "true" : "false")
                        .arg(sizePresent ? "true" : "false")
                        .arg(size)
                        .arg(reason));
            });
    connect(m, &PeerMessenger::QueueUploadRequested, this,
            [=](QString u, QString f) { add(QStringLiteral("QueueUploadRequested(%1,%2)").arg(u, f)); });
    connect(m, &PeerMessenger::DownloadPlaceInLine, this, [=](QString u, std::string f, int place) {
        add(QStringLiteral("DownloadPlaceInLine(%1,%2,%3)").arg(u, s(f)).arg(place));
    });
    connect(m, &PeerMessenger::UploadFailed, this,
            [=](QString u, std::string f) { add(QStringLiteral("UploadFailed(%1,%2)").arg(u, s(f))); });
    connect(m, &PeerMessenger::UploadDenied, this, [=](QString u, std::string f, QString r) {
        add(QStringLiteral("UploadDenied(%1,%2,%3)").arg(u, s(f), r));
    });
    connect(m, &PeerMessenger::SharedFileListRequested, this,
            [=](QString u) { add(QStringLiteral("SharedFileListRequested(%1)").arg(u)); });
    connect(m, &PeerMessenger::UploadPlaceInLineRequested, this,
            [=](QString u, QString f) { add(QStringLiteral("UploadPlaceInLineRequested(%1,%2)").arg(u, f)); });
    connect(m, &PeerMessenger::QueueDownloadRequested, this, [=](QString u, std::string f, long long size) {
        add(QStringLiteral("QueueDownloadRequested(%1,%2,%3)").arg(u, s(f)).arg(size));
    });
}

// The connection counts only once a new peer_socket item exists, which means the client has read
// the init and taken the connection for messaging. Returns null when either the connect or that
// wait fails within five seconds, and every caller checks the result with QVERIFY.
std::unique_ptr<ScriptedPeer> TestPeerMessenger::connectAs(const QByteArray& user, bool obfuscated)
{
    auto peer = std::make_unique<ScriptedPeer>(new QTcpSocket, obfuscated);
    // The one flag picks both the port and the framing, and the two must agree for the client to
    // read the init.
    const quint16 port = obfuscated ? m_messenger->ObfuscatedListeningPort() : m_messenger->ListeningPort();
    if (!peer->connectTo(port))
        return nullptr;
    const std::size_t before = countOf("peer_socket");
    peer->send(wire(initBody(user, "P"), obfuscated));
    if (!QTest::qWaitFor([&] { return countOf("peer_socket") == before + 1; }, 5000))
        return nullptr;
    return peer;
}

void TestPeerMessenger::setUserAddress(const QString& user, quint16 port, quint16 obfuscatedPort)
{
    ItemPtr u = d.GetType("user")->GetItem(Value(user));
    // The address is stored as the 32-bit number from toIPv4Address.
    u += d.GetType("user_address")->GetItem(Value(QHostAddress(QHostAddress::LocalHost).toIPv4Address()));
    u += d.GetType("user_port")->GetItem(Value(int(port)));
    u += d.GetType("user_obfuscated_port")->GetItem(Value(int(obfuscatedPort)));
}

void TestPeerMessenger::incomingMessagingConnection_data()
{
    QTest::addColumn<bool>("obfuscated");
    QTest::newRow("plain port") << false;
    QTest::newRow("obfuscated port") << true;
}

// After connecting, alice's user item must point at a socket that is marked scrambled exactly when
// the scrambled port was used, and no uninitialized socket may be left behind.
void TestPeerMessenger::incomingMessagingConnection()
{
    QFETCH(bool, obfuscated);
    auto peer = connectAs("alice", obfuscated);
    QVERIFY(peer);
    ItemPtr socketItem = d.GetType("user")->HasItem(Value("alice"))["peer_socket"];
    QVERIFY(socketItem);
    QCOMPARE(socketItem.IsConnected("is_obfuscated"), obfuscated);
    QCOMPARE(countOf("uninitialized_socket"), std::size_t(0));

    // Code 43 followed by a file name comes out as QueueUploadRequested for alice.
    peer->send(wire(le32(43) + str("song.mp3"), obfuscated));
    QTRY_COMPARE(m_events, QStringList{QStringLiteral("QueueUploadRequested(alice,song.mp3)")});

    // SendMessage is given only the body. The expected bytes show that the client adds the length
    // itself and writes the name unchanged, backslash included.
    MemStream out;
    out.Write(quint32(44));
    out.Write(std::string("a\\b.mp3"));
    out.Write(quint32(3));
    m_messenger->SendMessage(QStringLiteral("alice"), out);
    QByteArray body;
    QTRY_VERIFY(peer->has());
    body = peer->take();
    QCOMPARE(body, le32(44) + str("a\\b.mp3") + le32(3));
}

void TestPeerMessenger::outgoingDirectConnection_data()
{
    QTest::addColumn<bool>("obfuscatedPortKnown");
    QTest::newRow("plain port only") << false;
    QTest::newRow("obfuscated port known") << true;
}

// The port choice depends only on whether the user has a scrambled port: when both are known, the
// client must dial the scrambled one and leave the plain one alone.
void TestPeerMessenger::outgoingDirectConnection()
{
    QFETCH(bool, obfuscatedPortKnown);
    QTcpServer plain;
    QTcpServer scrambled;
    QVERIFY(plain.listen(QHostAddress::LocalHost));
    QVERIFY(scrambled.listen(QHostAddress::LocalHost));
    setUserAddress(QStringLiteral("bob"), plain.serverPort(), obfuscatedPortKnown ? scrambled.serverPort() : 0);

    // The request is queued at once, before any connection exists, which is why the count is
    // already 1 right after the call.
    m_messenger->GetUserSharedFiles(QStringLiteral("bob"));
    QCOMPARE(countOf("unsent_message"), std::size_t(1));
    QTcpServer& expected = obfuscatedPortKnown ? scrambled : plain;
    QTcpServer& other = obfuscatedPortKnown ? plain : scrambled;
    QTRY_VERIFY(expected.hasPendingConnections());
    ScriptedPeer peer(expected.nextPendingConnection(), obfuscatedPortKnown);
    // Checked only after the expected connection has arrived, by which time an attempt on the
    // other port would normally have shown up too.
    QVERIFY(!other.hasPendingConnections());

    QByteArray body;
    QTRY_VERIFY(peer.has());
    // The first message on an outgoing connection is the client's own init, as user me with type
    // P, followed by the queued request with code 4.
    body = peer.take();
    QCOMPARE(body, initBody("me", "P"));
    QTRY_VERIFY(peer.has());
    body = peer.take();
    QCOMPARE(body, le32(4));
    // Once the queued message is written, both it and the connection request are removed.
    QTRY_COMPARE(countOf("unsent_message"), std::size_t(0));
    QCOMPARE(countOf("connect_to_peer_request"), std::size_t(0));
    ItemPtr socketItem = d.GetType("user")->HasItem(Value("bob"))["peer_socket"];
    QVERIFY(socketItem);
    QCOMPARE(socketItem.IsConnected("is_obfuscated"), obfuscatedPortKnown);

    // Messages from bob on the outgoing connection are handled too.
    peer.send(wire(le32(46) + str("x.mp3"), obfuscatedPortKnown));
    QTRY_COMPARE(m_events, QStringList{QStringLiteral("UploadFailed(bob,x.mp3)")});
}

void TestPeerMessenger::scrambledMessagesHaveIndependentKeys()
{
    auto peer = connectAs("alice", true);
    QVERIFY(peer);
    // Two messages with different keys in one write. Each must be decoded with the key in front of
    // it, not with one key for the whole stream.
    peer->send(wire(le32(43) + str("one"), true, 0x01020304) + wire(le32(43) + str("two"), true, 0xfedcba98));
    QTRY_COMPARE(m_events.size(), 2);
    QCOMPARE(m_events,
             (QStringList{QStringLiteral("QueueUploadRequested(alice,one)"),
                          QStringLiteral("QueueUploadRequested(alice,two)")}));

    // Three sends in a row, with the keys chosen by the client.
    for (int k = 0; k < 3; ++k) {
        MemStream out;
        out.Write(quint32(4));
        m_messenger->SendMessage(QStringLiteral("alice"), out);
    }
    QByteArray body;
    for (int k = 0; k < 3; ++k) {
        QTRY_VERIFY(peer->has());
        body = peer->take();
        QCOMPARE(body, le32(4));
    }
    QCOMPARE(peer->keys.size(), 3);
    // Fails only when all three received keys are equal.
    QVERIFY(peer->keys[0] != peer->keys[1] || peer->keys[1] != peer->keys[2]);
}

void TestPeerMessenger::messageSplitOverManyReads_data()
{
    QTest::addColumn<bool>("obfuscated");
    QTest::newRow("plain") << false;
    QTest::newRow("scrambled") << true;
}

void TestPeerMessenger::messageSplitOverManyReads()
{
    QFETCH(bool, obfuscated);
    auto peer = connectAs("alice", obfuscated);
    QVERIFY(peer);
    // A 300-byte name makes the message long enough that its header and body all arrive in pieces.
    const QByteArray bytes = wire(le32(43) + str(QByteArray(300, 'x')), obfuscated);
    // Each byte is written and given to the event loop on its own, so the client gets one read per
    // byte. At no point may the message have been handled more than once.
    for (char c : bytes) {
        peer->send(QByteArray(1, c));
        peer->socket->waitForBytesWritten(1000);
        QCoreApplication::processEvents();
        QVERIFY(m_events.size() <= 1);
    }
    QTRY_COMPARE(m_events.size(), 1);
    // Handled exactly once: the next message is the second event.
    peer->send(wire(le32(43) + str("next"), obfuscated));
    QTRY_COMPARE(m_events.size(), 2);
    QCOMPARE(m_events.last(), QStringLiteral("QueueUploadRequested(alice,next)"));
}

void TestPeerMessenger::severalMessagesInOneRead()
{
    // A plain connection that sends its init together with messages. connectAs is not used because
    // it waits between the init and anything after it.
    auto peer = ScriptedPeer();
    QVERIFY(peer.connectTo(m_messenger->ListeningPort()));
    // The init and three messages in one write.
    peer.send(wire(initBody("alice", "P"), false) + wire(le32(43) + str("1"), false) +
              wire(le32(46) + str("2"), false) + wire(le32(51) + str("3"), false));
    // Codes 43, 46 and 51 must give their three signals in the order sent, which shows that bytes
    // after the init in the same read are not lost.
    QTRY_COMPARE(m_events.size(), 3);
    QCOMPARE(m_events,
             (QStringList{QStringLiteral("QueueUploadRequested(alice,1)"), QStringLiteral("UploadFailed(alice,2)"),
                          QStringLiteral("UploadPlaceInLineRequested(alice,3)")}));
}

void TestPeerMessenger::fileTokenInSameReadAsInit_data()
{
    QTest::addColumn<bool>("obfuscated");
    QTest::newRow("plain") << false;
    QTest::newRow("obfuscated, token not scrambled") << true;
}

void TestPeerMessenger::fileTokenInSameReadAsInit()
{
    QFETCH(bool, obfuscated);
    ScriptedPeer peer;
    QVERIFY(peer.connectTo(obfuscated ? m_messenger->ObfuscatedListeningPort() : m_messenger->ListeningPort()));
    // The 4-byte token follows the init unframed and is not run through keyStream, even on the
    // scrambled port. The 9 bytes after it are file data.
    peer.send(wire(initBody("carol", "F"), obfuscated) + le32(0xdeadbeef) + QByteArray("file data"));
    // 0xdeadbeef is formatted as unsigned here, matching the uint token argument.
    QTRY_COMPARE(m_events, QStringList{QStringLiteral("FileConnectionRequested(carol,%1)").arg(0xdeadbeefu)});
    // The file data after the token is left for the new owner.
    QCOMPARE(m_handedOff.size(), std::size_t(1));
    // QTRY is used because the handed-off socket may see the bytes only after the event loop runs.
    QTRY_COMPARE(m_handedOff[0]->bytesAvailable(), qint64(9));
    QCOMPARE(m_handedOff[0]->readAll(), QByteArray("file data"));
    // A handed-off connection no longer counts as uninitialized.
    QCOMPARE(countOf("uninitialized_socket"), std::size_t(0));
}

void TestPeerMessenger::distributedConnectionHandedOff()
{
    ScriptedPeer peer;
    QVERIFY(peer.connectTo(m_messenger->ListeningPort()));
    // Type D needs no token: the connection is handed off right after the init, with the following
    // bytes left unread.
    peer.send(wire(initBody("dan", "D"), false) + QByteArray("raw"));
    QTRY_COMPARE(m_events, QStringList{QStringLiteral("DNetConnectionRequested(dan)")});
    QTRY_COMPARE(m_handedOff[0]->bytesAvailable(), qint64(3));
    // Distributed connections never become messaging connections.
    QCOMPARE(countOf("peer_socket"), std::size_t(0));
}

void TestPeerMessenger::lengthLimit_data()
{
    QTest::addColumn<bool>("obfuscated");
    QTest::addColumn<quint32>("length");
    QTest::addColumn<bool>("accepted");
    // 10485760 is 10 × 1024 × 1024. The rows check both sides of that limit for each framing, and
    // also the largest 32-bit length.
    QTest::newRow("plain, exactly 10 MiB") << false << quint32(10485760) << true;
    QTest::newRow("plain, one more") << false << quint32(10485761) << false;
    QTest::newRow("scrambled, exactly 10 MiB") << true << quint32(10485760) << true;
    QTest::newRow("scrambled, one more") << true << quint32(10485761) << false;
    QTest::newRow("plain, 4 GiB - 1") << false << quint32(0xffffffff) << false;
}

void TestPeerMessenger::lengthLimit()
{
    QFETCH(bool, obfuscated);
    QFETCH(quint32, length);
    QFETCH(bool, accepted);
    auto peer = connectAs("alice", obfuscated);
    QVERIFY(peer);
    if (accepted) {
        // An unknown code padded to the full length is read and ignored.
        peer->send(wire(le32(99) + QByteArray(int(length) - 4, 'p'), obfuscated));
        peer->send(wire(le32(43) + str("after"), obfuscated));
        // The long timeout allows 10 MiB to cross the loopback connection and be read.
        QTRY_COMPARE_WITH_TIMEOUT(m_events, QStringList{QStringLiteral("QueueUploadRequested(alice,after)")}, 20000);
        QVERIFY(!peer->closed());
    } else {
        // Only the header: the client must not wait for (or allocate) the body.
        const QByteArray header = obfuscated ? le32(7) + keyStream(le32(length), 7) : le32(length);
        peer->send(header);
        QTRY_VERIFY(peer->closed());
        // The peer_socket item goes away together with the connection.
        QTRY_COMPARE(countOf("peer_socket"), std::size_t(0));
    }
}

void TestPeerMessenger::malformedInputClosesOnlyItsConnection_data()
{
    QTest::addColumn<QByteArray>("init");
    QTest::addColumn<QByteArray>("body");  // sent after the init; empty: none
    QTest::addColumn<bool>("obfuscated");

    const QByteArray okInit = initBody("mallory", "P");
    // Each init value is a whole first-message body. It either breaks one rule of the init or the
    // indirect answer, or it is the sound okInit followed by a broken second message.
    QTest::newRow("empty first message") << QByteArray() << QByteArray() << false;
    QTest::newRow("init without user") << u8(1) << QByteArray() << false;
    QTest::newRow("init without reserved field") << u8(1) + str("mallory") + str("P") << QByteArray() << false;
    QTest::newRow("unknown connection type") << initBody("mallory", "X") << QByteArray() << false;
    // An indirect answer is a 0 byte plus a 32-bit token. The first row has no token; the second
    // has one that no request uses.
    QTest::newRow("indirect answer without token") << u8(0) << QByteArray() << false;
    QTest::newRow("indirect answer with unknown token") << u8(0) + le32(424242) << QByteArray() << false;
    // The 32-bit length before the name is 131073, with that many bytes following, one more than
    // 131072.
    QTest::newRow("user name longer than 131072")
        << u8(1) + le32(131073) + QByteArray(131073, 'u') + str("P") + le32(0) << QByteArray() << false;
    // QByteArray("") is empty but not null, so a zero-length frame follows the init; only a null
    // body is skipped.
    QTest::newRow("message without code") << okInit << QByteArray("") << false;
    QTest::newRow("scrambled message without code") << okInit << QByteArray("") << true;
    // Message codes 40, 60, 41, 36, 44 and 50 each end before a field that signalsCarryTheirFields
    // shows them to need.
    QTest::newRow("transfer request cut short") << okInit << le32(40) + le32(1) + le32(5) << false;
    QTest::newRow("upload offer without size") << okInit << le32(60) + str("f") << false;
    QTest::newRow("refusal without reason") << okInit << le32(41) + le32(5) + u8(0) << false;
    QTest::newRow("folder request without folder") << okInit << le32(36) + le32(5) << false;
    QTest::newRow("place in line without place") << okInit << le32(44) + str("f") << false;
    QTest::newRow("denial without reason") << okInit << le32(50) + str("f") << false;
    QTest::newRow("share listing not zlib") << okInit << le32(5) + QByteArray("not zlib at all") << false;
    QTest::newRow("share listing empty payload") << okInit << le32(5) << false;
    // The first count inside the listing is 1 and the next is 131073, with only 64 bytes after
    // them.
    QTest::newRow("share listing string count 131073")
        << okInit << le32(5) + zlib(le32(1) + le32(131073) + QByteArray(64, 'a')) << false;
    // The listing promises two folders but holds only one, and this row goes over the scrambled
    // port.
    QTest::newRow("share listing truncated")
        << okInit << le32(5) + zlib(le32(2) + str("folder") + le32(1) + fileInfo("a", 1)) << true;
    // Token 77 matches the search request the test creates, so this row is refused because the
    // results name somebody while the connection belongs to mallory.
    QTest::newRow("search results naming another user")
        << okInit << le32(9) + zlib(str("somebody") + le32(77) + le32(0) + u8(1) + le32(0) + le32(0) + le32(0))
        << false;
    QTest::newRow("search results not zlib") << okInit << le32(9) + QByteArray("junk") << false;
}

void TestPeerMessenger::malformedInputClosesOnlyItsConnection()
{
    QFETCH(QByteArray, init);
    QFETCH(QByteArray, body);
    QFETCH(bool, obfuscated);
    // A search request with token 77 exists, so the results row fails on its user name and not on
    // an unknown token.
    d.GetType("search_request")->NewItem(Value(77)) += d.GetType("search_request_text")->GetItem(Value("a"));

    // A sound connection opened first. After the bad one closes, this one must still work and must
    // be the only peer_socket left.
    auto good = connectAs("alice", false);
    QVERIFY(good);
    ScriptedPeer bad(new QTcpSocket, obfuscated);
    QVERIFY(bad.connectTo(obfuscated ? m_messenger->ObfuscatedListeningPort() : m_messenger->ListeningPort()));
    QByteArray bytes = wire(init, obfuscated);
    // isNull decides it: a null body means only the first message is sent.
    if (!body.isNull())
        bytes += wire(body, obfuscated);
    bad.send(bytes);
    QTRY_VERIFY(bad.closed());
    // Broken input must not produce any signal before the close.
    QCOMPARE(m_events, QStringList());

    good->send(wire(le32(43) + str("still here"), false));
    QTRY_COMPARE(m_events, QStringList{QStringLiteral("QueueUploadRequested(alice,still here)")});
    QCOMPARE(countOf("peer_socket"), std::size_t(1));
    QCOMPARE(countOf("uninitialized_socket"), std::size_t(0));
}

void TestPeerMessenger::signalsCarryTheirFields_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("expected");  // empty: no signal

    // The listing holds a folder count of 2, then for each folder its name, its file count and its
    // entries. The first file carries attribute code 0 with value 128.
    const QByteArray listing = le32(2) + str("music\\a") + le32(2) +
        fileInfo("music\\a\\1.mp3", 100, "mp3", {{0, 128}}) + fileInfo("music\\a\\2.ogg", 200) + str("docs") + le32(1) +
        fileInfo("docs\\x.txt", 5);
    // The trailing table holds a count of 2, then a code and a name for each entry, which
    // recordSignals prints as 0=bitrate;1=length.
    QTest::newRow("5 share listing with table")
        << le32(5) + zlib(listing + le32(2) + le32(0) + str("bitrate") + le32(1) + str("length"))
        << "UserShare(alice,docs|docs\\x.txt|5;music\\a|music\\a\\1.mp3|100;music\\a|music\\a\\2.ogg|200;0=bitrate;1="
           "length)";
    // The table is optional: a listing that ends after its folders still gives UserShare.
    QTest::newRow("5 share listing without table")
        << le32(5) + zlib(listing)
        << "UserShare(alice,docs|docs\\x.txt|5;music\\a|music\\a\\1.mp3|100;music\\a|music\\a\\2.ogg|200)";
    // The folder is compared in hex, so its bytes must pass through unchanged: once as UTF-8 and
    // once, below, as Latin-1 bytes that are not valid UTF-8.
    QTest::newRow("36 folder contents request")
        << le32(36) + le32(31) + str("music\\\xc3\xa9t\xc3\xa9")
        << QString::fromLatin1("SharedFilesInFolderRequested(alice,31," +
                               QByteArray("music\\\xc3\xa9t\xc3\xa9").toHex() + ")");
    QTest::newRow("36 folder contents request, Latin-1 folder")
        << le32(36) + le32(31) + str("music\\\xe9t\xe9")
        << QString::fromLatin1("SharedFilesInFolderRequested(alice,31," + QByteArray("music\\\xe9t\xe9").toHex() + ")");
    // Direction 1 carries a 64-bit size. 5000000000 is above the 32-bit range, so the full width
    // must be kept.
    QTest::newRow("40 upload offer with size") << le32(40) + le32(1) + le32(12) + str("a\\b.mp3") + le64(5000000000LL)
                                               << "FileTransferRequested(alice,1,12,a\\b.mp3,5000000000)";
    // Direction 0 ends after the name, and the signal then reports size 0.
    QTest::newRow("40 download request has no size")
        << le32(40) + le32(0) + le32(13) + str("a\\b.mp3") << "FileTransferRequested(alice,0,13,a\\b.mp3,0)";
    // After the allowed byte comes an optional 64-bit size. sizePresent tells a missing size apart
    // from a size of 0.
    QTest::newRow("41 allowed with size")
        << le32(41) + le32(7) + u8(1) + le64(1234) << "FileTransferResponse(alice,7,true,true,1234,)";
    QTest::newRow("41 allowed without size")
        << le32(41) + le32(7) + u8(1) << "FileTransferResponse(alice,7,true,false,0,)";
    QTest::newRow("41 refused") << le32(41) + le32(8) + u8(0) + str("Queued")
                                << "FileTransferResponse(alice,8,false,false,0,Queued)";
    // The byte 0xe9 arrives as é in the QString argument.
    QTest::newRow("43 queue upload, Latin-1 name")
        << le32(43) + str("caf\xe9.mp3") << QStringLiteral("QueueUploadRequested(alice,café.mp3)");
    QTest::newRow("44 place in line") << le32(44) + str("f.mp3") + le32(17) << "DownloadPlaceInLine(alice,f.mp3,17)";
    QTest::newRow("46 upload failed") << le32(46) + str("f.mp3") << "UploadFailed(alice,f.mp3)";
    QTest::newRow("50 upload denied") << le32(50) + str("f.mp3") + str("Banned") << "UploadDenied(alice,f.mp3,Banned)";
    QTest::newRow("51 place in line request") << le32(51) + str("f.mp3") << "UploadPlaceInLineRequested(alice,f.mp3)";
    QTest::newRow("60 upload offer") << le32(60) + str("f.mp3") + le64(99) << "QueueDownloadRequested(alice,f.mp3,99)";
    // Codes 37, 1 and 99 are read and skipped, with no signal and no close.
    QTest::newRow("37 folder contents ignored") << le32(37) + QByteArray("whatever") << QString();
    QTest::newRow("1 say ignored") << le32(1) << QString();
    QTest::newRow("99 unknown ignored") << le32(99) + QByteArray(10, 'z') << QString();
    // Code 4 with nothing after it is a request for alice's own share listing.
    QTest::newRow("4 listing request") << le32(4) << "SharedFileListRequested(alice)";
}

void TestPeerMessenger::signalsCarryTheirFields()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, expected);
    auto peer = connectAs("alice", false);
    QVERIFY(peer);
    // The marker, code 46, follows each message in the same write. Once its UploadFailed arrives,
    // the message before it has been handled, so a missing signal is proven rather than merely
    // late.
    peer->send(wire(message, false) + wire(le32(46) + str("marker"), false));
    QStringList want;
    if (!expected.isEmpty())
        want << expected;
    want << QStringLiteral("UploadFailed(alice,marker)");
    QTRY_COMPARE(m_events, want);
    // No row here may close the connection.
    QVERIFY(!peer->closed());
}

// A listing is read on a worker: what came after it, and the close, wait for it.
void TestPeerMessenger::listingThenCloseKeepsTheRest()
{
    auto peer = connectAs("alice", false);
    QVERIFY(peer);
    // One folder, docs, holding one 5-byte file.
    const QByteArray listing = le32(1) + str("docs") + le32(1) + fileInfo("docs\\x.txt", 5);
    peer->send(wire(le32(5) + zlib(listing), false) + wire(le32(46) + str("marker"), false));
    // The close is requested straight after the write, so the client sees the end of the
    // connection while the listing is still being read.
    peer->socket->disconnectFromHost();
    QTRY_COMPARE(m_events,
                 (QStringList{QStringLiteral("UserShare(alice,docs|docs\\x.txt|5)"),
                              QStringLiteral("UploadFailed(alice,marker)")}));
    // Once both signals have come, the connection is gone too.
    QTRY_COMPARE(countOf("peer_socket"), std::size_t(0));
}

void TestPeerMessenger::sendersWriteTheirFields_data()
{
    // op selects the sender in the switch below, and expected is the body the peer must receive.
    QTest::addColumn<int>("op");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("GetUserSharedFiles") << 0 << le32(4);
    // The QString name with é goes out as the UTF-8 bytes c3 a9.
    QTest::newRow("RequestUpload") << 1 << le32(40) + le32(1) + le32(1) + str("dir\\\xc3\xa9.mp3") + le64(4096);
    QTest::newRow("AcceptTransferRequest with size") << 2 << le32(41) + le32(9) + u8(1) + le64(777);
    QTest::newRow("AcceptTransferRequest without size") << 3 << le32(41) + le32(9) + u8(1);
    QTest::newRow("DenyTransferRequest") << 4 << le32(41) + le32(9) + u8(0) + str("Cancelled");
    // QueueDownload takes a std::string, and its raw byte 0xe9 goes out as it is.
    QTest::newRow("QueueDownload") << 5 << le32(43) + str("raw\\\xe9");
    QTest::newRow("SendUploadPlaceInLine") << 6 << le32(44) + str("f") + le32(5);
    QTest::newRow("DenyUpload") << 7 << le32(50) + str("f") + str("Too many");
    QTest::newRow("QueueUpload") << 8 << le32(60) + str("f") + le64(123);
}

void TestPeerMessenger::sendersWriteTheirFields()
{
    QFETCH(int, op);
    QFETCH(QByteArray, expected);
    // The scrambled port is used, so every sender's output also passes through the client's
    // scrambling and take()'s decoding.
    auto peer = connectAs("alice", true);
    QVERIFY(peer);
    const QString u = QStringLiteral("alice");
    switch (op) {
    case 0:
        m_messenger->GetUserSharedFiles(u);
        break;
    case 1:
        // init stored the counter as 41, yet the first token returned is 1 and the counter saved
        // afterwards is 2, the next token to hand out.
        QCOMPARE(m_messenger->RequestUpload(u, QStringLiteral("dir\\é.mp3"), 4096), 1u);
        QCOMPARE(GetSetting("transfer_req_counter"), QStringLiteral("2"));
        break;
    case 2:
        m_messenger->AcceptTransferRequest(u, 9, true, 777);
        break;
    case 3:
        // With the flag false, 777 is not written and the body ends after the allowed byte.
        m_messenger->AcceptTransferRequest(u, 9, false, 777);
        break;
    case 4:
        m_messenger->DenyTransferRequest(u, 9, QStringLiteral("Cancelled"));
        break;
    case 5:
        m_messenger->QueueDownload(u, std::string("raw\\\xe9"));
        break;
    case 6:
        m_messenger->SendUploadPlaceInLine(u, QStringLiteral("f"), 5);
        break;
    case 7:
        m_messenger->DenyUpload(u, QStringLiteral("f"), QStringLiteral("Too many"));
        break;
    case 8:
        m_messenger->QueueUpload(u, QStringLiteral("f"), 123);
        break;
    }
    QByteArray body;
    QTRY_VERIFY(peer->has());
    body = peer->take();
    QCOMPARE(body, expected);
}

void TestPeerMessenger::unsentMessagesFlushedInOrder()
{
    // No address and no server: every attempt fails at once, the queue stays.
    for (int k = 1; k <= 3; ++k)
        m_messenger->QueueDownload(QStringLiteral("erin"), std::to_string(k));
    // All three stay queued though each attempt failed. There is one failure signal per attempt,
    // each with type P.
    QCOMPARE(countOf("unsent_message"), std::size_t(3));
    QCOMPARE(m_events.count(QStringLiteral("ConnectionToUserFailed(erin,P)")), 3);

    // Four minutes later erin connects: everything goes out, in order.
    PeerClock::Advance(240000);
    m_messenger->EveryHalfMinute();
    QCOMPARE(countOf("unsent_message"), std::size_t(3));
    // The queue is flushed when erin connects by herself, here on the scrambled port.
    auto peer = connectAs("erin", true);
    QVERIFY(peer);
    QByteArray body;
    for (int k = 1; k <= 3; ++k) {
        QTRY_VERIFY(peer->has());
        body = peer->take();
        QCOMPARE(body, le32(43) + str(QByteArray::number(k)));
    }
    // Messages that were sent leave the queue.
    QCOMPARE(countOf("unsent_message"), std::size_t(0));
}

void TestPeerMessenger::unsentMessagesDroppedAfterFiveMinutes()
{
    m_messenger->QueueDownload(QStringLiteral("erin"), "old");
    // 298 s after it was queued, old is still kept.
    PeerClock::Advance(299000 - 1000);
    m_messenger->EveryHalfMinute();
    QCOMPARE(countOf("unsent_message"), std::size_t(1));
    // new is queued 298 s after old.
    m_messenger->QueueDownload(QStringLiteral("erin"), "new");
    // old is now 300 s old and new 2 s. Only one item remains, and the body received below shows
    // it is new.
    PeerClock::Advance(2000);
    m_messenger->EveryHalfMinute();
    QCOMPARE(countOf("unsent_message"), std::size_t(1));

    auto peer = connectAs("erin", false);
    QVERIFY(peer);
    QByteArray body;
    QTRY_VERIFY(peer->has());
    body = peer->take();
    QCOMPARE(body, le32(43) + str("new"));
}

void TestPeerMessenger::directFailureReportsConnectionToUserFailed()
{
    // A port whose connection attempts fail, as the expected failure signal shows.
    RefusingPort refusing;
    setUserAddress(QStringLiteral("gone"), refusing.Port(), 0);
    m_messenger->ConnectToUser(QStringLiteral("gone"), QStringLiteral("F"));
    // The direct attempt's socket item exists right after the call.
    QCOMPARE(countOf("connect_to_peer_request_socket"), std::size_t(1));
    // The failure names the type that was requested, F here.
    QTRY_COMPARE(m_events, QStringList{QStringLiteral("ConnectionToUserFailed(gone,F)")});
    QCOMPARE(countOf("connect_to_peer_request"), std::size_t(0));
    QCOMPARE(countOf("connect_to_peer_request_socket"), std::size_t(0));
}

void TestPeerMessenger::sameUserSameTypeAttemptedOnce()
{
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    setUserAddress(QStringLiteral("bob"), listener.serverPort(), 0);
    m_messenger->ConnectToUser(QStringLiteral("bob"), QStringLiteral("P"));
    // The second identical call adds no request.
    m_messenger->ConnectToUser(QStringLiteral("bob"), QStringLiteral("P"));
    QCOMPARE(countOf("connect_to_peer_request"), std::size_t(1));
    // A file connection to the same user is a separate request.
    m_messenger->RequestFileConnectionToUser(QStringLiteral("bob"));
    QCOMPARE(countOf("connect_to_peer_request"), std::size_t(2));

    // The listener never answers, yet both requests complete once their connections are set up.
    // The file connection is announced as FileConnectionAccepted, and the messaging one becomes
    // bob's peer_socket.
    QTRY_COMPARE(countOf("connect_to_peer_request"), std::size_t(0));
    QTRY_COMPARE(m_events, QStringList{QStringLiteral("FileConnectionAccepted(bob)")});
    QCOMPARE(countOf("peer_socket"), std::size_t(1));
}

void TestPeerMessenger::connectBack_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("obfuscated");
    QTest::newRow("messaging, plain") << "P" << false;
    QTest::newRow("messaging, obfuscated") << "P" << true;
    QTest::newRow("file") << "F" << false;
    QTest::newRow("distributed") << "D" << true;
}

void TestPeerMessenger::connectBack()
{
    QFETCH(QString, type);
    QFETCH(bool, obfuscated);
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    // What the session does on the server's code 18.
    ItemPtr request = d.GetType("peer_connection_request")->NewItem();
    // 555 is the id the client must send back first on the new connection.
    request += d.GetType("peer_connection_request_id")->GetItem(Value(555));
    request += d.GetType("peer_connection_type")->GetItem(Value(type));
    request += d.GetType("user")->GetItem(Value("frank"));
    RefusingPort refusing;
    // In the scrambled rows the plain port refuses and only the scrambled port listens, so success
    // needs the client to dial the scrambled one.
    setUserAddress(QStringLiteral("frank"), obfuscated ? refusing.Port() : listener.serverPort(),
                   obfuscated ? listener.serverPort() : 0);

    // Nothing calls the messenger here: it acts on the request item once frank's address is there.
    QTRY_VERIFY(listener.hasPendingConnections());
    ScriptedPeer peer(listener.nextPendingConnection(), obfuscated);
    QByteArray body;
    QTRY_VERIFY(peer.has());
    body = peer.take();
    // The first message is an indirect answer: a 0 byte and the request id 555.
    QCOMPARE(body, u8(0) + le32(555));
    // The request and its socket item are removed once the answer is written.
    QTRY_COMPARE(countOf("peer_connection_request"), std::size_t(0));
    QCOMPARE(countOf("peer_connection_request_socket"), std::size_t(0));

    if (type == QLatin1String("P")) {
        QCOMPARE(countOf("peer_socket"), std::size_t(1));
        peer.send(wire(le32(46) + str("f"), obfuscated));
        QTRY_COMPARE(m_events, QStringList{QStringLiteral("UploadFailed(frank,f)")});
    } else if (type == QLatin1String("F")) {
        // The file row then needs the peer's 4-byte token, unframed, before the connection is
        // handed off.
        peer.send(le32(31337));
        QTRY_COMPARE(m_events, QStringList{QStringLiteral("FileConnectionRequested(frank,31337)")});
    } else {
        // A distributed connection is handed off with no further bytes.
        QTRY_COMPARE(m_events, QStringList{QStringLiteral("DNetConnectionRequested(frank)")});
    }
}

void TestPeerMessenger::failedConnectBackDisposesRequest()
{
    // The same request as in connectBack, but frank's only port refuses. The request and its
    // socket item must still be cleaned up.
    ItemPtr request = d.GetType("peer_connection_request")->NewItem();
    request += d.GetType("peer_connection_request_id")->GetItem(Value(556));
    request += d.GetType("peer_connection_type")->GetItem(Value("P"));
    request += d.GetType("user")->GetItem(Value("frank"));
    RefusingPort refusing;
    setUserAddress(QStringLiteral("frank"), refusing.Port(), 0);
    QTRY_COMPARE(countOf("peer_connection_request"), std::size_t(0));
    QCOMPARE(countOf("peer_connection_request_socket"), std::size_t(0));
}

void TestPeerMessenger::indirectAnswerAccepted()
{
    // A request whose indirect answer (token 900) arrives on the obfuscated port.
    ItemPtr user = d.GetType("user")->GetItem(Value("gina"));
    // A pending request and its indirect counterpart, both linked to gina and type P. The indirect
    // one is keyed by token 900 and stamped with the current time.
    ItemPtr type = d.GetType("peer_connection_type")->GetItem(Value("P"));
    ItemPtr request = d.GetType("connect_to_peer_request")->NewItem();
    request += user;
    request += type;
    ItemPtr indirect = d.GetType("indirect_connect_to_peer_request")->GetItem(Value(900));
    request += indirect;
    indirect += user;
    indirect += type;
    indirect += d.GetType("send_time")->GetItem(Value(PeerClock::NowText()));
    // gina has no address, so the message waits in the queue.
    m_messenger->QueueDownload(QStringLiteral("gina"), "queued");

    ScriptedPeer peer(new QTcpSocket, true);
    QVERIFY(peer.connectTo(m_messenger->ObfuscatedListeningPort()));
    // The answer carries token 900, in scrambled framing.
    peer.send(wire(u8(0) + le32(900), true));
    QByteArray body;
    QTRY_VERIFY(peer.has());
    body = peer.take();
    // The queued message goes out over the answering connection.
    QCOMPARE(body, le32(43) + str("queued"));
    QCOMPARE(countOf("connect_to_peer_request"), std::size_t(0));
    QCOMPARE(countOf("indirect_connect_to_peer_request"), std::size_t(0));
    // The new peer_socket is marked scrambled because the answer came in on that port.
    QVERIFY(user["peer_socket"].IsConnected("is_obfuscated"));
}

void TestPeerMessenger::directAndIndirectBothSucceed_data()
{
    QTest::addColumn<bool>("directFirst");
    QTest::newRow("direct first") << true;
    QTest::newRow("direct refused, indirect answer later") << false;
}

void TestPeerMessenger::directAndIndirectBothSucceed()
{
    QFETCH(bool, directFirst);
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    RefusingPort refusing;
    // directFirst decides whether hank's plain port listens or refuses.
    setUserAddress(QStringLiteral("hank"), directFirst ? listener.serverPort() : refusing.Port(), 0);
    m_messenger->ConnectToUser(QStringLiteral("hank"), QStringLiteral("P"));
    // The indirect request the session would have sent alongside.
    ItemPtr request = d.GetType("connect_to_peer_request")->GetItems();
    ItemPtr indirect = d.GetType("indirect_connect_to_peer_request")->GetItem(Value(901));
    request += indirect;
    indirect += d.GetType("user")->GetItem(Value("hank"));
    indirect += d.GetType("peer_connection_type")->GetItem(Value("P"));
    indirect += d.GetType("send_time")->GetItem(Value(PeerClock::NowText()));

    ScriptedPeer answer;
    if (directFirst) {
        QTRY_VERIFY(listener.hasPendingConnections());
        ScriptedPeer direct(listener.nextPendingConnection());
        QByteArray body;
        QTRY_VERIFY(direct.has());
        body = direct.take();
        QCOMPARE(body, initBody("me", "P"));
        // Success of the direct connection removes the indirect request.
        QCOMPARE(countOf("indirect_connect_to_peer_request"), std::size_t(0));
        // The later indirect answer is kept as a second messaging connection:
        // hank may already be sending on it.
        QVERIFY(answer.connectTo(m_messenger->ListeningPort()));
        answer.send(wire(u8(0) + le32(901), false));
        // Even with its request already removed, the answer with token 901 is taken as a second
        // messaging connection, and neither connection is closed.
        QTRY_COMPARE(countOf("peer_socket"), std::size_t(2));
        QVERIFY(!answer.closed());
        QVERIFY(!direct.closed());
    } else {
        // The direct attempt fails; the request waits for the indirect answer.
        QTRY_COMPARE(countOf("connect_to_peer_request_socket"), std::size_t(0));
        QCOMPARE(countOf("connect_to_peer_request"), std::size_t(1));
        QVERIFY(answer.connectTo(m_messenger->ListeningPort()));
        answer.send(wire(u8(0) + le32(901), false));
        QTRY_COMPARE(countOf("peer_socket"), std::size_t(1));
        QCOMPARE(countOf("connect_to_peer_request"), std::size_t(0));
        QCOMPARE(countOf("indirect_connect_to_peer_request"), std::size_t(0));
        QVERIFY(!answer.closed());
        QCOMPARE(countOf("peer_socket"), std::size_t(1));
    }
    // No path here emits a signal, the failed direct attempt included.
    QCOMPARE(m_events, QStringList());
}

void TestPeerMessenger::neverInitializedConnectionsExpire()
{
    std::vector<std::unique_ptr<ScriptedPeer>> flood;
    // 60 bare connections, alternating plain and scrambled ports, none of which sends anything.
    for (int k = 0; k < 60; ++k) {
        flood.push_back(std::make_unique<ScriptedPeer>());
        QVERIFY(flood.back()->connectTo(k % 2 ? m_messenger->ObfuscatedListeningPort() : m_messenger->ListeningPort()));
    }
    // One of them sends half a message and stops.
    flood[0]->send(le32(100) + QByteArray(10, 'x'));
    // A file connection whose token never comes.
    ScriptedPeer file;
    QVERIFY(file.connectTo(m_messenger->ListeningPort()));
    file.send(wire(initBody("ivy", "F"), false));
    // The uninitialized count settles at 60.
    QTRY_COMPARE(countOf("uninitialized_socket"), std::size_t(60));

    // Stored times have second resolution: stay clear of the boundary.
    PeerClock::Advance(58000);
    m_messenger->EveryHalfMinute();
    QCOMPARE(countOf("uninitialized_socket"), std::size_t(60));
    // 3 s more, 61 s in all, and every one is gone, so the expiry lies between those two times.
    PeerClock::Advance(3000);
    m_messenger->EveryHalfMinute();
    QCOMPARE(countOf("uninitialized_socket"), std::size_t(0));
    // Each connection is closed, including the one that sent half a message and the file
    // connection whose token never came.
    for (auto& peer : flood)
        QTRY_VERIFY(peer->closed());
    QTRY_VERIFY(file.closed());
    QCOMPARE(m_events, QStringList());
}

void TestPeerMessenger::idleMessagingConnectionExpires()
{
    auto quiet = connectAs("alice", false);
    auto busy = connectAs("bob", false);
    QVERIFY(quiet && busy);
    // 100 s pass with neither peer active.
    PeerClock::Advance(100000);
    // An unknown code, then a marker. The marker's signal proves both messages were handled and
    // that busy counted as active.
    busy->send(wire(le32(99), false) + wire(le32(46) + str("f"), false));
    QTRY_COMPARE(m_events.size(), 1);
    // At 121 s, quiet has been silent for 121 s and busy for 21 s, and only quiet is closed.
    PeerClock::Advance(21000);
    m_messenger->EveryHalfMinute();
    QTRY_VERIFY(quiet->closed());
    QVERIFY(!busy->closed());
    QCOMPARE(countOf("peer_socket"), std::size_t(1));
    // The closed connection's activity time goes with it.
    QCOMPARE(countOf("last_activity_time"), std::size_t(1));
}

void TestPeerMessenger::latestMessagingConnectionUsed()
{
    auto first = connectAs("alice", false);
    QVERIFY(first);
    PeerClock::Advance(5000);
    // 5 s later, a second connection from alice, this one on the scrambled port.
    auto second = connectAs("alice", true);
    QVERIFY(second);
    m_messenger->GetUserSharedFiles(QStringLiteral("alice"));
    QByteArray body;
    QTRY_VERIFY(second->has());
    body = second->take();
    QCOMPARE(body, le32(4));
    // The first connection receives nothing.
    QVERIFY(!first->has());
}

void TestPeerMessenger::searchResultsStored()
{
    ItemPtr search = d.GetType("search_request")->NewItem(Value(77));
    // With the text Blue -live, a file must contain blue, in either case, and must not contain
    // live.
    search += d.GetType("search_request_text")->GetItem(Value("Blue -live"));
    ItemPtr other = d.GetType("search_request")->NewItem(Value(78));
    // A second search, answered later in the test.
    other += d.GetType("search_request_text")->GetItem(Value("blue"));
    auto peer = connectAs("alice", false);
    QVERIFY(peer);

    const QByteArray files = le32(4) +
        fileInfo("music\\Blue Song.mp3", 4000, "mp3", {{0, 192}, {1, 245}, {2, 1}, {5, 9}}) +
        fileInfo("music\\blue (live).mp3", 10) + fileInfo("docs/blue.txt", 20) + fileInfo("docs/blue.txt", 20);
    // The results body holds the user, token 77 and four files, then a byte 1 read as available,
    // speed 5000, queue 3 and a final 32-bit zero.
    peer->send(wire(le32(9) + zlib(str("alice") + le32(77) + files + u8(1) + le32(5000) + le32(3) + le32(0)), false));
    QTRY_COMPARE(m_events, QStringList{QStringLiteral("SearchResults")});

    ItemPtr results = search["search_results"];
    QVERIFY(results);
    QCOMPARE(results["user"].AsString(), QStringLiteral("alice"));
    QCOMPARE(results["search_results_user_available"].AsString(), QStringLiteral("yes"));
    QCOMPARE(results["search_results_user_speed"].AsInt(), 5000);
    QCOMPARE(results["search_results_uploads_in_queue"].AsInt(), 3);
    const ItemSet stored = results.GetItems("search_result");
    // The live version is filtered out; the same file twice in one message is kept twice.
    QCOMPARE(stored.size(), std::size_t(3));
    // The folder and the name are split at the last backslash.
    ItemPtr song = stored.Connected("search_result_file_name", Value("Blue Song.mp3"));
    QCOMPARE(song["search_result_file_folder"].AsString(), QStringLiteral("music"));
    QCOMPARE(song["file_size"].AsString(), QStringLiteral("4000"));
    // Attribute codes 0, 1 and 2 fill bitrate, length_seconds and bitrate_mode, and value 1 for
    // code 2 reads as vbr.
    QCOMPARE(song["bitrate"].AsInt(), 192);
    QCOMPARE(song["length_seconds"].AsInt(), 245);
    QCOMPARE(song["bitrate_mode"].AsString(), QStringLiteral("vbr"));
    // docs/blue.txt gives the name blue.txt, so a forward slash separates folder and name too.
    QCOMPARE(stored.Connected("search_result_file_name", Value("blue.txt")).size(), std::size_t(2));

    // A later message (for another search) repeating a file adds only the new one.
    peer->send(wire(le32(9) +
                        zlib(str("alice") + le32(78) + le32(2) + fileInfo("music\\Blue Song.mp3", 4000) +
                             fileInfo("music\\Blue Two.mp3", 1) + u8(0) + le32(1) + le32(0) + le32(0)),
                    false));
    // Blue Song, already stored for alice, is not added again under the second search.
    QTRY_COMPARE(m_events.size(), 2);
    ItemPtr second = other["search_results"];
    QCOMPARE(second.GetItems("search_result").size(), std::size_t(1));
    QCOMPARE(second["search_result"]["search_result_file_name"].AsString(), QStringLiteral("Blue Two.mp3"));
    // An available byte of 0 is stored as no.
    QCOMPARE(second["search_results_user_available"].AsString(), QStringLiteral("no"));
}

void TestPeerMessenger::searchResultsEdgeCases_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("stored");
    // The common ending: an available byte, speed 1, queue 0 and a final zero.
    const QByteArray tail = u8(1) + le32(1) + le32(0) + le32(0);
    // x.mp3 does not contain jazz, so nothing matches.
    QTest::newRow("all filtered out") << str("alice") + le32(77) + le32(1) + fileInfo("x.mp3", 1) + tail << false;
    QTest::newRow("unknown token") << str("alice") + le32(12345) + le32(1) + fileInfo("jazz.mp3", 1) + tail << false;
    // The count 999 promises files that are not there. With an unknown token, the message is
    // dropped without closing the connection.
    QTest::newRow("unknown token, rest unreadable") << str("alice") + le32(12345) + le32(999) << false;
    // Results that end right after the available byte are still stored.
    QTest::newRow("speed, queue and table missing")
        << str("alice") + le32(77) + le32(1) + fileInfo("jazz.mp3", 1) + u8(1) << true;
}

void TestPeerMessenger::searchResultsEdgeCases()
{
    QFETCH(QByteArray, payload);
    QFETCH(bool, stored);
    // The only search, with token 77 and the text jazz.
    d.GetType("search_request")->NewItem(Value(77)) += d.GetType("search_request_text")->GetItem(Value("jazz"));
    auto peer = connectAs("alice", false);
    QVERIFY(peer);
    // The marker follows the results, so its signal means the results have been handled.
    peer->send(wire(le32(9) + zlib(payload), false) + wire(le32(46) + str("marker"), false));
    QTRY_VERIFY(m_events.contains(QStringLiteral("UploadFailed(alice,marker)")));
    QCOMPARE(m_events.contains(QStringLiteral("SearchResults")), stored);
    QCOMPARE(countOf("search_results"), std::size_t(stored ? 1 : 0));
    QVERIFY(!peer->closed());
}

void TestPeerMessenger::listeningPorts_data()
{
    // Settings are given as text, and an empty string leaves that setting unset.
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("obfuscatedPort");
    QTest::addColumn<QString>("newPort");
    QTest::addColumn<QString>("expectedPort");
    QTest::addColumn<QString>("expectedObfuscated");
    // Expected "any": whatever the system picked, as listened on.
    QTest::newRow("any") << "any"
                         << ""
                         << ""
                         << "any"
                         << "any";
    // With nothing set, the defaults are 2235 and 2236.
    QTest::newRow("nothing set") << ""
                                 << ""
                                 << ""
                                 << "2235"
                                 << "2236";
    QTest::newRow("plain 0, obfuscated set") << "0"
                                             << "7000"
                                             << ""
                                             << "2235"
                                             << "2236";
    QTest::newRow("obfuscated 0") << "5000"
                                  << "0"
                                  << ""
                                  << "5000"
                                  << "5001";
    QTest::newRow("both set") << "5000"
                              << "6000"
                              << ""
                              << "5000"
                              << "6000";
    QTest::newRow("pending change") << "5000"
                                    << "6000"
                                    << "7000"
                                    << "7000"
                                    << "7001";
}

void TestPeerMessenger::listeningPorts()
{
    QFETCH(QString, port);
    QFETCH(QString, obfuscatedPort);
    QFETCH(QString, newPort);
    QFETCH(QString, expectedPort);
    QFETCH(QString, expectedObfuscated);
    // The three settings are removed first so each row starts from nothing.
    d.GetType("global")->GetItem(Value("listening_port")).Remove();
    d.GetType("global")->GetItem(Value("obfuscated_listening_port")).Remove();
    d.GetType("global")->GetItem(Value("listening_port_any")).Remove();
    if (port == u"any")
        SetSetting("listening_port_any", Value("yes"));
    else if (!port.isEmpty())
        SetSetting("listening_port", Value(port));
    if (!obfuscatedPort.isEmpty())
        SetSetting("obfuscated_listening_port", Value(obfuscatedPort));
    if (!newPort.isEmpty())
        SetSetting("new_listening_port", Value(newPort));
    // DataLoaded runs again on the messenger from init(), this time with the row's settings.
    m_messenger->DataLoaded();
    // For any, the ports actually opened are read back, and the stored settings must equal them.
    if (expectedPort == u"any") {
        QVERIFY(m_messenger->ListeningPort() != 0);
        QVERIFY(m_messenger->ObfuscatedListeningPort() != 0);
        expectedPort = QString::number(m_messenger->ListeningPort());
        expectedObfuscated = QString::number(m_messenger->ObfuscatedListeningPort());
    }
    QCOMPARE(GetSetting("listening_port"), expectedPort);
    QCOMPARE(GetSetting("obfuscated_listening_port"), expectedObfuscated);
    QCOMPARE(GetSetting("new_listening_port"), QString());
}

void TestPeerMessenger::firstMessageLength_data()
{
    QTest::addColumn<quint32>("length");
    QTest::addColumn<bool>("accepted");
    // The limit itself must be accepted and one byte more refused.
    QTest::newRow("at the limit") << quint32(PeerMessenger::kMaxFirstMessageLength) << true;
    QTest::newRow("one more") << quint32(PeerMessenger::kMaxFirstMessageLength + 1) << false;
}

void TestPeerMessenger::firstMessageLength()
{
    // A first message is an init or an indirect answer: a few bytes. Nobody
    // is to hold kilobytes on a connection that has not said who it is.
    QFETCH(quint32, length);
    QFETCH(bool, accepted);
    ScriptedPeer peer;
    QVERIFY(peer.connectTo(m_messenger->ListeningPort()));
    if (accepted) {
        // An init whose user name fills the length.
        const int name = int(length) - int(initBody("", "P").size());
        peer.send(frame(initBody(QByteArray(name, 'n'), "P")));
        QTRY_COMPARE_WITH_TIMEOUT(countOf("peer_socket"), std::size_t(1), 30000);
    } else {
        // Only the header: no body is waited for.
        peer.send(le32(length));
        QTRY_VERIFY_WITH_TIMEOUT(peer.closed(), 30000);
        QCOMPARE(countOf("peer_socket"), std::size_t(0));
    }
}

void TestPeerMessenger::uninitializedConnectionsBounded()
{
    const std::size_t limit = PeerMessenger::kMaxUninitializedSockets;
    std::vector<std::unique_ptr<ScriptedPeer>> flood;
    // Fills the uninitialized set to the limit with bare connections.
    for (std::size_t k = 0; k < limit; ++k) {
        flood.push_back(std::make_unique<ScriptedPeer>());
        QVERIFY(flood.back()->connectTo(m_messenger->ListeningPort()));
    }
    QTRY_COMPARE_WITH_TIMEOUT(countOf("uninitialized_socket"), limit, 30000);
    // One more is closed at once, on either port.
    for (const bool obfuscated : {false, true}) {
        ScriptedPeer extra;
        QVERIFY(extra.connectTo(obfuscated ? m_messenger->ObfuscatedListeningPort() : m_messenger->ListeningPort()));
        // The extra connection is closed at once, and the count stays at the limit.
        QTRY_VERIFY_WITH_TIMEOUT(extra.closed(), 30000);
        QCOMPARE(countOf("uninitialized_socket"), limit);
    }
    // Once one of them has said who it is, there is room again.
    flood[0]->send(frame(initBody("kim", "P")));
    QTRY_COMPARE_WITH_TIMEOUT(countOf("peer_socket"), std::size_t(1), 30000);
    QCOMPARE(countOf("uninitialized_socket"), limit - 1);
    ScriptedPeer late;
    QVERIFY(late.connectTo(m_messenger->ListeningPort()));
    late.send(frame(initBody("lee", "P")));
    QTRY_COMPARE_WITH_TIMEOUT(countOf("peer_socket"), std::size_t(2), 30000);
}

namespace {
// Makes the test's end of a connection stop reading: its buffer and the
// system's fill, and the rest of what the client sends stays with the client.
void StopReading(ScriptedPeer& peer)
{
    // Qt then keeps at most one byte in the socket's buffer and stops taking from the system,
    // whose buffers fill up. A size of 0 later lifts the limit.
    peer.socket->setReadBufferSize(1);
}

// A body made of the code and then bytes padding bytes, 4 + bytes in all.
MemStream MessageOfSize(quint32 code, int bytes)
{
    MemStream m;
    m.Write(code);
    const QByteArray padding(bytes, 'x');
    m.WriteBuffer(padding.constData(), padding.size());
    return m;
}
}  // namespace

void TestPeerMessenger::peerThatDoesNotReadIsClosed()
{
    QStringList lines;
    // Collects each log message's text. The scope guard removes the sink when the test ends,
    // failure included.
    SetLogSink([&](const QString&, int, const QString& message, ItemPtr) { lines << message; });
    const auto restore = qScopeGuard([] { SetLogSink(nullptr); });
    auto peer = connectAs("alice", false);
    QVERIFY(peer);
    StopReading(*peer);
    // Answers to requests the peer keeps making, say: 1 MiB each.
    int sent = 0;
    // Up to 200 sends of 1 MiB bodies, stopping as soon as the client drops alice's connection.
    while (countOf("peer_socket") == 1 && sent < 200) {
        m_messenger->SendMessage(QStringLiteral("alice"), MessageOfSize(37, 1 << 20));
        ++sent;
        // Lets the client hand what it can to the system.
        QCoreApplication::processEvents();
    }
    QCOMPARE(countOf("peer_socket"), std::size_t(0));
    // The log must say exactly once why the connection was closed; otherwise all lines are
    // printed.
    QVERIFY2(lines.filter(QStringLiteral("Peer does not read")).size() == 1, qPrintable(lines.join('\n')));
    // Reports how many 1 MiB messages were given to the client before the close.
    qInfo("closed after %d MiB", sent);
}

void TestPeerMessenger::oneListingAtATime()
{
    QStringList lines;
    SetLogSink([&](const QString&, int, const QString& message, ItemPtr) { lines << message; });
    const auto restore = qScopeGuard([] { SetLogSink(nullptr); });
    auto peer = connectAs("alice", false);
    QVERIFY(peer);
    StopReading(*peer);
    // Larger than what the system buffers: most of it stays unsent.
    const QByteArray listing = le32(5) + QByteArray(24 << 20, 'L');
    m_messenger->SendSharedFileList(QStringLiteral("alice"), listing);

    // Asked again while it is on its way: not passed on, and not sent again.
    peer->send(frame(le32(4)) + frame(le32(43) + str("marker")));
    QTRY_VERIFY_WITH_TIMEOUT(m_events.contains(QStringLiteral("QueueUploadRequested(alice,marker)")), 30000);
    // The repeated request is not passed on while the listing is still pending.
    QVERIFY(!m_events.contains(QStringLiteral("SharedFileListRequested(alice)")));
    m_messenger->SendSharedFileList(QStringLiteral("alice"), listing);
    // There are two log lines: one for the peer's request and one for the second call.
    QCOMPARE(lines.filter(QStringLiteral("Share list still on its way to user alice")).size(), 2);
    // Other messages still go, though the listing alone is far above the limit.
    m_messenger->SendMessage(QStringLiteral("alice"), MessageOfSize(37, 3 << 20));
    QCOMPARE(countOf("peer_socket"), std::size_t(1));

    // Read at last: one listing, then the message sent after it.
    peer->socket->setReadBufferSize(0);
    QTRY_VERIFY_WITH_TIMEOUT(peer->has(), 60000);
    QVERIFY(peer->take() == listing);
    QTRY_VERIFY_WITH_TIMEOUT(peer->has(), 60000);
    // The message after the listing carries code 37 in its first four bytes.
    QCOMPARE(peer->take().left(4), le32(37));
    // Gone, it may be asked for again.
    m_events.clear();
    // Once the listing has gone, the request is passed on again.
    peer->send(frame(le32(4)));
    QTRY_COMPARE_WITH_TIMEOUT(m_events, QStringList{QStringLiteral("SharedFileListRequested(alice)")}, 30000);
}

void TestPeerMessenger::oneListingForManyPeers()
{
    // Peers that do not read yet, plain and scrambled, all given the same
    // listing and then a message of their own.
    const QList<QByteArray> users = {"alice", "bob", "carol"};
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    for (const QByteArray& user : users) {
        // Only bob connects on the scrambled port.
        peers.push_back(connectAs(user, user == "bob"));
        QVERIFY(peers.back());
        StopReading(*peers.back());
    }
    // Larger than what the system buffers, and no two slices alike, so that
    // a slice sent twice, skipped or swapped shows.
    QByteArray listing = le32(5);
    listing.resize(16 << 20);
    for (qsizetype k = 4; k < listing.size(); ++k)
        listing[k] = char(k ^ (k >> 13));
    for (const QByteArray& user : users)
        m_messenger->SendSharedFileList(QString::fromLatin1(user), listing);
    for (const QByteArray& user : users) {
        MemStream message;
        message.Write(quint32(37));
        // Each message carries its own user's name, so a message delivered to the wrong peer
        // shows.
        message.WriteBuffer(user.constData(), user.size());
        m_messenger->SendMessage(QString::fromLatin1(user), message);
    }
    // No peer is closed, though none of them reads.
    QCOMPARE(countOf("peer_socket"), std::size_t(3));

    // Read in another order than sent: each gets the listing whole, then its
    // message.
    for (const int n : {2, 0, 1}) {
        peers[n]->socket->setReadBufferSize(0);
        QTRY_VERIFY_WITH_TIMEOUT(peers[n]->has(), 60000);
        // The user's name is printed if the listing differs.
        QVERIFY2(peers[n]->take() == listing, users[n].constData());
        QTRY_VERIFY_WITH_TIMEOUT(peers[n]->has(), 60000);
        QCOMPARE(peers[n]->take(), le32(37) + users[n]);
    }
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, which the sockets and the event loop
// need. The moc include is required because the Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(TestPeerMessenger)
#include "test_peer_messenger.moc"
