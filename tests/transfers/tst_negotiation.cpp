// Transfer negotiation and the file threads against a scripted peer on
// 127.0.0.1: the exact answers and file-connection bytes on each side, the
// statuses they lead to and the files they leave.

#include <QtTest>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>

#include "core/Data.h"
#include "core/ItemSet.h"
#include "core/Settings.h"
#include "net/ServerSchema.h"
#include "peer/PeerMessenger.h"
#include "shares/SharesSchema.h"
#include "transfers/TransferPaths.h"
#include "transfers/TransferQueueManager.h"

#include "tests/net/WireBytes.h"

using namespace WireBytes;

namespace {
// Upper bound for every wait on the peer, a socket or a status in these tests. The waits return as
// soon as their condition holds, so the bound only matters when a test is about to fail.
constexpr int kWaitMs = 30000;

// The position cell goes with the thread when a download ends: -1 then.
qint64 writePosition(const ItemPtr& entry)
{
    // The item's value is read as a pointer to qint64 and dereferenced on each call, so the result
    // is the position at that moment; a null item yields -1.
    const ItemPtr position = entry["write_position"];
    return position ? *position.AsPointer<qint64>() : qint64(-1);
}

// Encodes v as eight little-endian bytes, low 32-bit half first. For example, 8192 gives 00 20 00
// 00 followed by four zero bytes. A negative offset such as -1 becomes eight 0xFF bytes through
// the unsigned cast.
QByteArray le64(qint64 v)
{
    return le32(quint32(quint64(v))) + le32(quint32(quint64(v) >> 32));
}

// Prefixes the body with its byte count as a 4-byte little-endian length, the layout
// ScriptedSocket::Length reads back. A 5-byte body becomes 05 00 00 00 followed by the five bytes.
QByteArray frame(const QByteArray& body)
{
    return le32(quint32(body.size())) + body;
}

// Bytes that differ from position to position, so a misplaced byte shows.
QByteArray pattern(qint64 size, int seed = 0)
{
    // Values repeat every 251 bytes, so a shift that is not a multiple of 251 changes the compared
    // bytes. With seed 0, byte 0 is 0, byte 1 is 7 and byte 36 is 252 % 251 = 1.
    QByteArray b(size, '\0');
    for (qint64 k = 0; k < size; ++k)
        b[k] = char((k * 7 + seed) % 251);
    return b;
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    // Returns a marker rather than empty bytes when the file cannot be opened. A missing file
    // therefore fails a comparison even where the expected content is empty, as in the empty-file
    // row.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    // Parent folders are created first, so a test can plant a partial or clashing file before the
    // code under test has made any folder. The result is true only when every byte was written.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A raw socket on either kind of connection: framed peer messages or plain bytes.
struct ScriptedSocket {
    // Owns the socket it is given, or a fresh unconnected one by default; socket is a reference to
    // that same object for direct use.
    explicit ScriptedSocket(QTcpSocket* s = new QTcpSocket) : owned(s), socket(*s) {}
    std::unique_ptr<QTcpSocket> owned;
    QTcpSocket& socket;
    // Bytes read from the socket but not yet taken. Message reads and raw reads both consume from
    // the front, so a framed greeting followed by a raw token splits correctly.
    QByteArray pending;

    // Called inside the qWaitFor conditions, which run the event loop between polls, so data that
    // arrived meanwhile is picked up.
    void pull() { pending += socket.readAll(); }
    bool hasMessage()
    {
        pull();
        // With fewer than 4 bytes the length prefix cannot be read yet. Otherwise the message is
        // complete once the prefix and that many body bytes are pending.
        if (pending.size() < 4)
            return false;
        return pending.size() >= 4 + qint64(Length());
    }
    QByteArray takeMessage()
    {
        // On timeout a marker is returned so the following QCOMPARE fails with a readable value.
        if (!QTest::qWaitFor([&] { return hasMessage(); }, kWaitMs))
            return QByteArray("<nothing>");
        const quint32 length = Length();
        QByteArray body = pending.mid(4, length);
        // Removes only the prefix and this body, leaving any following bytes, such as a token sent
        // right after the frame, for the next read.
        pending.remove(0, 4 + length);
        return body;
    }
    QByteArray takeBytes(qint64 n)
    {
        // Waits until at least n bytes are pending and returns exactly n of them, keeping the
        // rest. Asking for 0 bytes returns an empty result at once.
        if (!QTest::qWaitFor(
                [&] {
                    pull();
                    return pending.size() >= n;
                },
                kWaitMs))
            return QByteArray("<nothing>");
        QByteArray out = pending.left(n);
        pending.remove(0, n);
        return out;
    }
    void send(const QByteArray& bytes)
    {
        socket.write(bytes);
        // flush pushes the bytes out without waiting for the event loop, so the other side can
        // receive them while the test blocks in its next wait.
        socket.flush();
    }
    bool closedByOtherSide()
    {
        // True once the socket reaches UnconnectedState within the wait. A close by the test
        // itself would satisfy it too, so callers use it only where the other side is expected to
        // close.
        return QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, kWaitMs);
    }

private:
    quint32 Length() const
    {
        // Little-endian 32-bit length at the front of pending; callers ensure at least 4 bytes are
        // there. For example, 10 27 00 00 reads as 10000.
        return quint32(quint8(pending[0])) | quint32(quint8(pending[1])) << 8 | quint32(quint8(pending[2])) << 16 |
            quint32(quint8(pending[3])) << 24;
    }
};

QByteArray transferRequest(quint32 token, const QByteArray& path, qint64 size)
{
    // Offer from the peer: 40, direction 1, token, path, then the size in 64 bits. deniesOffers
    // builds the same start by hand with other directions and no size.
    return le32(40) + le32(1) + le32(token) + str(path) + le64(size);
}

QByteArray accepted(quint32 token)
{
    // A positive answer carries the token and a single byte 1; the negative answer below carries
    // byte 0 followed by the reason string.
    return le32(41) + le32(token) + QByteArray(1, char(1));
}

QByteArray denied(quint32 token, const QByteArray& reason)
{
    return le32(41) + le32(token) + QByteArray(1, char(0)) + str(reason);
}
}  // namespace

// Drives the real PeerMessenger and TransferQueueManager from the test thread. alice and bob each
// hold one scripted messaging connection, which init renews before every test.
class TestNegotiation : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void downloadsFromOffset_data();
    void downloadsFromOffset();
    void hostileNamesStayInside();
    void deniesOffers_data();
    void deniesOffers();
    void secondOfferAbortsRunningDownload();
    void unknownTokenClosesFileConnection();
    void secondFileConnectionRefused();
    void stalledUploaderAbortsDownload();

    void uploadsFromOffset_data();
    void uploadsFromOffset();
    void removingSentUploadDoesNotWaitForPeer();
    void deniedUpload();
    void answerFromAnotherUserIgnored();
    void unreadableSharedFile();
    void negotiationTimesOut_data();
    void negotiationTimesOut();
    void fileConnectionWithoutConnectingUpload();

private:
    // An upload of a shared file of that size to bob, in status "requesting"
    // with the token; bob's file-connection port is m_bobListener's.
    ItemPtr MakeUpload(const QString& name, qint64 size, quint32 token);
    QString UploadStatus(ItemPtr entry) { return entry["upload_entry_status"].AsString(); }
    std::unique_ptr<ScriptedSocket> AcceptFileConnection();

    // Returns null if connecting or registration fails within the wait; tests check the result
    // with QVERIFY.
    std::unique_ptr<ScriptedSocket> ConnectAs(const QByteArray& user);
    std::unique_ptr<ScriptedSocket> OpenFileConnection(const QByteArray& user, quint32 token);
    QString Status(ItemPtr entry) { return entry["download_entry_status"].AsString(); }

    // HOME points here, so settings and downloads written by the code under test stay inside this
    // temporary folder.
    QTemporaryDir m_home;
    std::unique_ptr<PeerMessenger> m_messenger;
    std::unique_ptr<TransferQueueManager> m_manager;
    std::unique_ptr<ScriptedSocket> m_alice;
    std::unique_ptr<ScriptedSocket> m_bob;
    // Stands for bob's own listening port; uploads to bob make their file connection here.
    QTcpServer m_bobListener;
    QString m_downloads;
    // Counts started tests, giving each one its own download folder and distinct upload tokens.
    int m_round = 0;
};

void TestNegotiation::initTestCase()
{
    QVERIFY(m_home.isValid());
    // Test mode and HOME are set before any schema or setting exists, so everything the code under
    // test stores resolves below m_home.
    QStandardPaths::setTestModeEnabled(true);
    qputenv("HOME", QFile::encodeName(m_home.path()));
    // Registered so QSignalSpy can hold the ItemPtr arguments of the manager's signals.
    qRegisterMetaType<ItemPtr>("ItemPtr");
    CreateSettingsSchema();
    ServerSchema::Create();
    SetSetting("username", Value("me"));
    // Set before the messenger loads, so ListeningPort is nonzero, as the check below requires.
    SetSetting("listening_port_any", Value("yes"));
    m_messenger = std::make_unique<PeerMessenger>();
    peerMessenger = m_messenger.get();
    m_messenger->DataLoaded();
    QVERIFY(m_messenger->ListeningPort() != 0);
    SharesSchema::Create();
    m_manager = std::make_unique<TransferQueueManager>();
    transferQueueManager = m_manager.get();
    // Five slots, so these uploads are not held back for want of a free slot.
    SetSetting("upload_slots", Value(5));

    // Bob takes file connections on a port of his own, told as the server would.
    QVERIFY(m_bobListener.listen(QHostAddress::LocalHost, 0));
    ItemPtr bob = d.GetType("user")->GetItem(Value("bob"));
    bob += d.GetType("user_address")->GetItem(Value(quint32(0x7f000001)));
    bob += d.GetType("user_port")->GetItem(Value(qint32(m_bobListener.serverPort())));
    bob += d.GetType("user_obfuscated_port")->GetItem(Value(quint32(0)));
}

void TestNegotiation::init()
{
    // A download folder of its own per test, so no file of an earlier one is found.
    m_downloads = m_home.filePath(QStringLiteral("dl%1").arg(++m_round));
    SetSetting("download_folder", m_downloads);
    // One messaging connection at a time, so answers go where the test reads.
    m_alice.reset();
    ItemPtr alice = d.GetType("user")->GetItem(Value("alice"));
    QTRY_VERIFY_WITH_TIMEOUT(!alice["peer_socket"], kWaitMs);
    m_alice = ConnectAs("alice");
    QVERIFY(m_alice);
    m_bob.reset();
    ItemPtr bob = d.GetType("user")->GetItem(Value("bob"));
    QTRY_VERIFY_WITH_TIMEOUT(!bob["peer_socket"], kWaitMs);
    m_bob = ConnectAs("bob");
    QVERIFY(m_bob);
}

void TestNegotiation::cleanupTestCase()
{
    m_alice.reset();
    m_bob.reset();
    m_manager.reset();
    m_messenger.reset();
    peerMessenger = nullptr;
}

std::unique_ptr<ScriptedSocket> TestNegotiation::ConnectAs(const QByteArray& user)
{
    auto peer = std::make_unique<ScriptedSocket>();
    // Both kinds of connection go to the messenger's single listening port; the greeting tells
    // them apart.
    peer->socket.connectToHost(QHostAddress::LocalHost, m_messenger->ListeningPort());
    if (!peer->socket.waitForConnected(kWaitMs))
        return nullptr;
    ItemPtr userItem = d.GetType("user")->GetItem(Value(QString::fromUtf8(user)));
    ItemPtr before = userItem["peer_socket"];
    // The greeting frame is byte 1, the user name, kind "P" and a 32-bit zero. The test then waits
    // for the messenger to register it.
    peer->send(frame(QByteArray(1, char(1)) + str(user) + str("P") + le32(0)));
    // peer_socket must be set and differ from the value seen before the greeting, so a lingering
    // earlier socket does not count.
    if (!QTest::qWaitFor([&] { return userItem["peer_socket"] && userItem["peer_socket"] != before; }, kWaitMs))
        return nullptr;
    return peer;
}

std::unique_ptr<ScriptedSocket> TestNegotiation::OpenFileConnection(const QByteArray& user, quint32 token)
{
    auto peer = std::make_unique<ScriptedSocket>();
    peer->socket.connectToHost(QHostAddress::LocalHost, m_messenger->ListeningPort());
    if (!peer->socket.waitForConnected(kWaitMs))
        return nullptr;
    // Same greeting with kind "F", then the token as 4 raw bytes after the frame. There is no wait
    // here, because a refused connection is only closed, and the tests check for that.
    peer->send(frame(QByteArray(1, char(1)) + str(user) + str("F") + le32(0)) + le32(token));
    return peer;
}

void TestNegotiation::downloadsFromOffset_data()
{
    QTest::addColumn<int>("partial");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("clash");

    QTest::newRow("fresh, several chunks") << 0 << 20000 << false;
    QTest::newRow("resume from a partial file of 1000 bytes") << 1000 << 20000 << false;
    // The partial file is already whole, so no data follows the offset and the download must still
    // reach complete.
    QTest::newRow("partial file already whole") << 3000 << 3000 << false;
    QTest::newRow("empty file") << 0 << 0 << false;
    // A different file already holds the complete name; both files must survive.
    QTest::newRow("complete name taken keeps both") << 0 << 5000 << true;
}

void TestNegotiation::downloadsFromOffset()
{
    QFETCH(int, partial);
    QFETCH(int, size);
    QFETCH(bool, clash);
    const QByteArray content = pattern(size);
    const quint32 token = 77;

    // Folder "music\\album" at level 0 keeps only "album", which the completion record's relative
    // folder confirms at the end.
    ItemPtr entry = m_manager->AddDownload("alice", "song.mp3", "music\\album", size, 0);
    QCOMPARE(Status(entry), QStringLiteral("queued"));
    // Both paths are taken before any data flows, so the partial or clashing file can be planted
    // where the download will look.
    const QString incomplete = TransferPaths::ToFileSystem(m_manager->GetDownloadTargetPath(entry, false));
    const QString complete = TransferPaths::ToFileSystem(m_manager->GetDownloadTargetPath(entry, true));
    if (partial > 0)
        QVERIFY(writeFile(incomplete, content.left(partial)));
    const QByteArray older("an older file of that name");
    if (clash)
        QVERIFY(writeFile(complete, older));

    m_alice->send(frame(transferRequest(token, "music\\album\\song.mp3", size)));
    // The offer is accepted and its token stored on the entry, but the status stays queued until a
    // file connection brings data.
    QCOMPARE(m_alice->takeMessage(), accepted(token));
    QCOMPARE(entry["remote_transfer_req"].AsUInt(), token);
    QCOMPARE(Status(entry), QStringLiteral("queued"));

    QSignalSpy added(m_manager.get(), &TransferQueueManager::CompleteDownloadAdded);
    auto file = OpenFileConnection("alice", token);
    QVERIFY(file);
    // The downloader's first bytes on the file connection are the 64-bit offset to resume from,
    // equal to the size of the partial file.
    QCOMPARE(file->takeBytes(8), le64(partial));
    if (partial < size) {
        QTRY_COMPARE_WITH_TIMEOUT(Status(entry), QStringLiteral("downloading"), kWaitMs);
        // Checked before any data is sent, so it shows the writer starts from the partial size.
        QCOMPARE(writePosition(entry), qint64(partial));
        // Split across writes that do not line up with the chunks.
        file->send(content.mid(partial, 5000));
        file->send(content.mid(partial + 5000));
    }
    QTRY_COMPARE_WITH_TIMEOUT(Status(entry), QStringLiteral("complete"), kWaitMs);
    QVERIFY(file->closedByOtherSide());

    // chopped(4) drops ".mp3", so the clash row expects "song (1).mp3" beside the untouched older
    // file.
    const QString kept = clash ? complete.chopped(4) + QStringLiteral(" (1).mp3") : complete;
    QCOMPARE(readFile(kept), content);
    if (clash)
        QCOMPARE(readFile(complete), older);
    // The incomplete file must be gone, not copied, once the complete one exists.
    QVERIFY(!QFile::exists(incomplete));
    // Every per-transfer cell is gone, including the position and the rate.
    QVERIFY(!entry["download_thread"] && !entry["download_socket"] && !entry["download_file"]);
    QVERIFY(!entry["write_position"] && !entry["bytes_per_second"]);

    QCOMPARE(added.count(), 1);
    ItemPtr record = qvariant_cast<ItemPtr>(added.first().at(0));
    QCOMPARE(record["user"].AsString(), QStringLiteral("alice"));
    QCOMPARE(record["complete_download_filename"].AsString(), QFileInfo(kept).fileName());
    QCOMPARE(record["complete_download_folder"].AsString(), m_manager->GetDownloadTargetFolder(entry, true));
    QCOMPARE(record["complete_download_relative_folder"].AsString(), QStringLiteral("album"));
    QCOMPARE(record["complete_download_file_size"].AsInt64(), qint64(size));
    m_manager->RemoveDownload(entry);
}

void TestNegotiation::hostileNamesStayInside()
{
    // Names from the peer choose nothing outside the download folder, while
    // the file is written and when it is moved.
    const QByteArray content = pattern(3000, 9);
    // The name "..", the climbing folder and the climbing path in the offer all come from the
    // peer. The checks below look at where the bytes actually end up.
    ItemPtr entry = m_manager->AddDownload("alice", "..", "..\\..\\..\\outside", content.size(), 2);
    m_alice->send(frame(transferRequest(12, "..\\..\\..\\outside\\..", content.size())));
    QCOMPARE(m_alice->takeMessage(), accepted(12));
    auto file = OpenFileConnection("alice", 12);
    QVERIFY(file);
    QCOMPARE(file->takeBytes(8), le64(0));
    file->send(content);
    QTRY_COMPARE_WITH_TIMEOUT(Status(entry), QStringLiteral("complete"), kWaitMs);

    const QString complete = TransferPaths::ToFileSystem(m_manager->GetDownloadTargetPath(entry, true));
    // Canonical paths resolve ".." and symlinks, so only a file that is really below complete/
    // passes.
    QVERIFY2(QFileInfo(complete).canonicalFilePath().startsWith(QDir(m_downloads).canonicalPath() + "/complete/"),
             qPrintable(complete));
    QCOMPARE(readFile(complete), content);
    // Neither the home folder nor its parent gained an "outside" entry.
    QVERIFY(!QFileInfo::exists(m_home.filePath(QStringLiteral("outside"))));
    QVERIFY(!QFileInfo::exists(QFileInfo(m_home.path()).path() + QStringLiteral("/outside")));
    m_manager->RemoveDownload(entry);
}

void TestNegotiation::deniesOffers_data()
{
    QTest::addColumn<bool>("haveEntry");
    QTest::addColumn<bool>("acceptUnasked");
    QTest::addColumn<quint32>("direction");
    QTest::addColumn<QByteArray>("reason");

    QTest::newRow("file already complete") << true << false << 1u << QByteArray("Complete");
    QTest::newRow("offer nobody asked for") << false << false << 1u << QByteArray("Cancelled");
    // Not an offer of an empty file, whoever sends it.
    QTest::newRow("unknown direction") << false << true << 2u << QByteArray("Cancelled");
}

void TestNegotiation::deniesOffers()
{
    QFETCH(bool, haveEntry);
    QFETCH(bool, acceptUnasked);
    QFETCH(quint32, direction);
    QFETCH(QByteArray, reason);
    ItemPtr entry;
    if (haveEntry) {
        entry = m_manager->AddDownload("alice", "done.bin", "x", 10, 0);
        // Marked complete before the offer arrives, which makes the answer give the reason
        // "Complete".
        m_manager->SetDownloadEntryStatus(entry, "complete");
    }
    ItemPtr alice = d.GetType("user")->GetItem(Value("alice"));
    if (acceptUnasked) {
        SetSettingBool("accept_userlist_uploads", true);
        alice += d.GetType("in_user_list")->NewItem();
    }
    QByteArray request = le32(40) + le32(direction) + le32(5) + str("x\\done.bin");
    // Only a direction-1 offer carries the 64-bit size.
    if (direction == 1)
        request += le64(10);
    m_alice->send(frame(request));
    QCOMPARE(m_alice->takeMessage(), denied(5, reason));
    // Undoes the list membership and setting so later tests see alice unlisted.
    if (ItemPtr listed = alice["in_user_list"])
        listed.Remove();
    SetSettingBool("accept_userlist_uploads", false);
    if (haveEntry) {
        QCOMPARE(Status(entry), QStringLiteral("complete"));
        // A denied offer leaves no token on the entry.
        QVERIFY(!entry["remote_transfer_req"]);
        m_manager->RemoveDownload(entry);
    } else {
        QVERIFY(!m_manager->GetDownloadEntry("alice", "done.bin", "x"));
    }
}

void TestNegotiation::secondOfferAbortsRunningDownload()
{
    const qint64 size = 40000;
    const QByteArray content = pattern(size, 3);
    ItemPtr entry = m_manager->AddDownload("alice", "big.bin", "f", size, 0);
    // The same token on another user's entry is that user's business.
    ItemPtr bobs = m_manager->AddDownload("bob", "big.bin", "f", size, 0);
    // bob's entry already holds token 2, the token alice's second offer will use. The test checks
    // it stays with bob's entry.
    bobs += d.GetType("remote_transfer_req")->GetItem(Value(2u));

    m_alice->send(frame(transferRequest(1, "f\\big.bin", size)));
    QCOMPARE(m_alice->takeMessage(), accepted(1));
    auto first = OpenFileConnection("alice", 1);
    QVERIFY(first);
    QCOMPARE(first->takeBytes(8), le64(0));
    first->send(content.left(8192));
    // 8192 bytes sent and written before the second offer arrives.
    QTRY_COMPARE_WITH_TIMEOUT(writePosition(entry), qint64(8192), kWaitMs);

    m_alice->send(frame(transferRequest(2, "f\\big.bin", size)));
    QCOMPARE(m_alice->takeMessage(), accepted(2));
    // The second offer for the same entry ends the running thread at once: aborted, token
    // replaced, first connection closed.
    QCOMPARE(Status(entry), QStringLiteral("aborted"));
    QCOMPARE(entry["remote_transfer_req"].AsUInt(), 2u);
    QCOMPARE(bobs["remote_transfer_req"].AsUInt(), 2u);
    QVERIFY(!entry["download_thread"]);
    QVERIFY(first->closedByOtherSide());

    // The new connection resumes from what the first one wrote.
    auto second = OpenFileConnection("alice", 2);
    QVERIFY(second);
    // The resume offset equals what the first connection wrote, 8192, so the second sends only the
    // remaining 31808 bytes.
    QCOMPARE(second->takeBytes(8), le64(8192));
    second->send(content.mid(8192));
    QTRY_COMPARE_WITH_TIMEOUT(Status(entry), QStringLiteral("complete"), kWaitMs);
    QCOMPARE(readFile(TransferPaths::ToFileSystem(m_manager->GetDownloadTargetPath(entry, true))), content);
    m_manager->RemoveDownload(entry);
    m_manager->RemoveDownload(bobs);
}

void TestNegotiation::unknownTokenClosesFileConnection()
{
    ItemPtr entry = m_manager->AddDownload("alice", "a.bin", "f", 10, 0);
    m_alice->send(frame(transferRequest(9, "f\\a.bin", 10)));
    QCOMPARE(m_alice->takeMessage(), accepted(9));

    // A token nobody offered, and a real token from the wrong user.
    for (const auto& [user, token] : {std::pair<QByteArray, quint32>("alice", 10), {"mallory", 9}}) {
        auto file = OpenFileConnection(user, token);
        QVERIFY(file);
        QVERIFY(file->closedByOtherSide());
        QCOMPARE(file->pending, QByteArray());
        QCOMPARE(Status(entry), QStringLiteral("queued"));
    }
    m_manager->RemoveDownload(entry);
}

void TestNegotiation::secondFileConnectionRefused()
{
    const QByteArray content = pattern(20000, 4);
    ItemPtr entry = m_manager->AddDownload("alice", "once.bin", "f", content.size(), 0);
    m_alice->send(frame(transferRequest(14, "f\\once.bin", content.size())));
    QCOMPARE(m_alice->takeMessage(), accepted(14));
    auto first = OpenFileConnection("alice", 14);
    QVERIFY(first);
    QCOMPARE(first->takeBytes(8), le64(0));
    first->send(content.left(8192));
    QTRY_COMPARE_WITH_TIMEOUT(writePosition(entry), qint64(8192), kWaitMs);

    // The same token again while data flows: the newcomer is turned away.
    auto second = OpenFileConnection("alice", 14);
    QVERIFY(second);
    QVERIFY(second->closedByOtherSide());
    QCOMPARE(second->pending, QByteArray());
    QCOMPARE(Status(entry), QStringLiteral("downloading"));

    first->send(content.mid(8192));
    QTRY_COMPARE_WITH_TIMEOUT(Status(entry), QStringLiteral("complete"), kWaitMs);
    QCOMPARE(readFile(TransferPaths::ToFileSystem(m_manager->GetDownloadTargetPath(entry, true))), content);
    m_manager->RemoveDownload(entry);
}

void TestNegotiation::stalledUploaderAbortsDownload()
{
    // An uploader that goes away mid-file ends the download as aborted, with
    // the received chunks kept for the next attempt.
    const QByteArray content = pattern(30000, 5);
    ItemPtr entry = m_manager->AddDownload("alice", "gone.bin", "f", content.size(), 0);
    m_alice->send(frame(transferRequest(3, "f\\gone.bin", content.size())));
    QCOMPARE(m_alice->takeMessage(), accepted(3));
    auto file = OpenFileConnection("alice", 3);
    QVERIFY(file);
    QCOMPARE(file->takeBytes(8), le64(0));
    // 10000 bytes are sent, yet only 8192 are expected to be written. After the abort the
    // incomplete file holds exactly those 8192.
    file->send(content.left(10000));
    QTRY_COMPARE_WITH_TIMEOUT(writePosition(entry), qint64(8192), kWaitMs);
    file->socket.abort();
    QTRY_COMPARE_WITH_TIMEOUT(Status(entry), QStringLiteral("aborted"), kWaitMs);
    // Ending the thread also removes the position cell.
    QVERIFY(!entry["download_thread"] && !entry["write_position"]);
    QCOMPARE(readFile(TransferPaths::ToFileSystem(m_manager->GetDownloadTargetPath(entry, false))), content.left(8192));
    m_manager->RemoveDownload(entry);
}

ItemPtr TestNegotiation::MakeUpload(const QString& name, qint64 size, quint32 token)
{
    // The shared file lives under this test's download folder, so every test reads a fresh copy.
    const QString folder = m_downloads + QStringLiteral("/share");
    // Seed 11 is the content the upload tests compare against.
    if (!writeFile(folder + u'/' + name, pattern(size, 11)))
        return {};
    ItemPtr file = d.GetType("shared_file")->NewItem();
    file += d.GetType("shared_file_folder")->GetItem(Value(folder));
    file += d.GetType("shared_file_name")->GetItem(Value(name));
    file += d.GetType("shared_file_size")->GetItem(Value(static_cast<long long>(size)));
    ItemPtr entry = d.GetType("upload_entry")->NewItem();
    entry += d.GetType("user")->GetItem(Value("bob"));
    entry += file;
    entry += d.GetType("filename_as_requested")->GetItem(Value(QStringLiteral("share\\") + name));
    m_manager->SetUploadEntryStatus(entry, QStringLiteral("requesting"));
    entry += d.GetType("transfer_req")->GetItem(Value(token));
    return entry;
}

std::unique_ptr<ScriptedSocket> TestNegotiation::AcceptFileConnection()
{
    // The connection comes from this thread's event loop: keep it running.
    if (!QTest::qWaitFor([&] { return m_bobListener.hasPendingConnections(); }, kWaitMs))
        return nullptr;
    QTcpSocket* accepted = m_bobListener.nextPendingConnection();
    // Detached from the listener so the ScriptedSocket is its only owner; the listener would
    // otherwise delete it too when destroyed.
    accepted->setParent(nullptr);
    return std::make_unique<ScriptedSocket>(accepted);
}

void TestNegotiation::uploadsFromOffset_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<QString>("status");

    QTest::newRow("whole file") << qint64(30000) << qint64(0) << "complete";
    QTest::newRow("from an offset") << qint64(30000) << qint64(1000) << "complete";
    // Offsets at or beyond the size, or below zero, leave nothing to send and end as aborted.
    QTest::newRow("offset equal to the size") << qint64(5000) << qint64(5000) << "aborted";
    QTest::newRow("offset beyond the size") << qint64(5000) << qint64(6000) << "aborted";
    QTest::newRow("negative offset") << qint64(5000) << qint64(-1) << "aborted";
}

void TestNegotiation::uploadsFromOffset()
{
    QFETCH(qint64, size);
    QFETCH(qint64, offset);
    QFETCH(QString, status);
    // A distinct token per round, so an answer from an earlier test cannot match this upload.
    const quint32 token = 4000 + m_round;
    ItemPtr entry = MakeUpload(QStringLiteral("up.bin"), size, token);
    QVERIFY(entry);
    QSignalSpy progressed(m_manager.get(), &TransferQueueManager::UploadProgressed);

    // Accepted: the file opens and a file connection is asked for.
    m_bob->send(frame(accepted(token)));
    auto file = AcceptFileConnection();
    QVERIFY(file);
    // For an upload the code under test opens the file connection itself: greeting frame as "me"
    // with kind "F", then the token raw.
    QCOMPARE(file->takeMessage(), QByteArray(1, char(1)) + str("me") + str("F") + le32(0));
    QCOMPARE(file->takeBytes(4), le32(token));
    // Uploading is reached once the file is open and the connection made, before bob has sent an
    // offset.
    QTRY_COMPARE_WITH_TIMEOUT(UploadStatus(entry), QStringLiteral("uploading"), kWaitMs);
    QVERIFY(entry["upload_thread"] && entry["read_position"] && entry["upload_file"]);

    file->send(le64(offset));
    if (status == u"complete") {
        // Exactly size minus offset bytes from that position; for the offset row, 29000 bytes
        // starting at byte 1000.
        QCOMPARE(file->takeBytes(size - offset), pattern(size, 11).mid(offset));
        // Disconnecting after the last byte lets the upload end as complete.
        file->socket.disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(UploadStatus(entry), status, kWaitMs);
        QVERIFY(progressed.count() > 0);
        QCOMPARE(qvariant_cast<ItemPtr>(progressed.last().at(0)), entry);
    } else {
        // The downloader hears that the upload failed.
        QTRY_COMPARE_WITH_TIMEOUT(UploadStatus(entry), status, kWaitMs);
        // A failed upload tells bob on the messaging connection: 46 followed by the requested
        // name.
        QCOMPARE(m_bob->takeMessage(), le32(46) + str("share\\up.bin"));
        QVERIFY(file->closedByOtherSide());
    }
    QVERIFY(!entry["upload_thread"] && !entry["upload_socket"] && !entry["upload_file"]);
    m_manager->RemoveUpload(entry);
}

void TestNegotiation::removingSentUploadDoesNotWaitForPeer()
{
    // Everything sent, the downloader keeps the connection open: the worker
    // waits for it to close, but removing the upload must not wait with it
    // (the window's thread would stall until the peer lets go, up to 30 s).
    const quint32 token = 4100 + m_round;
    ItemPtr entry = MakeUpload(QStringLiteral("held.bin"), 3000, token);
    QVERIFY(entry);
    m_bob->send(frame(accepted(token)));
    auto file = AcceptFileConnection();
    QVERIFY(file);
    QCOMPARE(file->takeMessage(), QByteArray(1, char(1)) + str("me") + str("F") + le32(0));
    QCOMPARE(file->takeBytes(4), le32(token));
    file->send(le64(0));
    // All 3000 bytes have arrived and the connection is deliberately held open.
    QCOMPARE(file->takeBytes(3000), pattern(3000, 11));

    QElapsedTimer clock;
    clock.start();
    m_manager->RemoveUpload(entry);
    const qint64 ms = clock.elapsed();
    qInfo("removed after %lld ms", ms);
    // Far below the worker's 30 s wait, however busy the machine.
    QVERIFY2(ms < 10000, qPrintable(QString::number(ms)));
    // Removal still closes the file connection, even though it did not wait for it.
    QVERIFY(file->closedByOtherSide());
}

void TestNegotiation::deniedUpload()
{
    ItemPtr entry = MakeUpload(QStringLiteral("no.bin"), 100, 501);
    QVERIFY(entry);
    m_bob->send(frame(denied(501, "Cancelled")));
    QTRY_COMPARE_WITH_TIMEOUT(UploadStatus(entry), QStringLiteral("denied"), kWaitMs);
    QCOMPARE(entry["denial_reason"].AsString(), QStringLiteral("Cancelled"));
    // No file connection was opened for a denied upload.
    QVERIFY(!m_bobListener.hasPendingConnections());
    m_manager->RemoveUpload(entry);
}

void TestNegotiation::answerFromAnotherUserIgnored()
{
    ItemPtr entry = MakeUpload(QStringLiteral("mine.bin"), 100, 502);
    QVERIFY(entry);
    // alice answers a token that belongs to bob's upload, so the answer must change nothing.
    m_alice->send(frame(accepted(502)));
    // An offer from alice right behind it: its answer tells hers was handled.
    m_alice->send(frame(transferRequest(6, "x\\unasked.bin", 1)));
    QCOMPARE(m_alice->takeMessage(), denied(6, "Cancelled"));
    QCOMPARE(UploadStatus(entry), QStringLiteral("requesting"));
    QVERIFY(!entry["upload_file"]);
    m_manager->RemoveUpload(entry);
}

void TestNegotiation::unreadableSharedFile()
{
    ItemPtr entry = MakeUpload(QStringLiteral("vanished.bin"), 100, 503);
    QVERIFY(entry);
    // Deleted after the entry exists but before acceptance, so opening the file fails.
    QVERIFY(QFile::remove(m_downloads + QStringLiteral("/share/vanished.bin")));
    m_bob->send(frame(accepted(503)));
    // The read failure is reported to bob as 50, the requested name and a reason, and the status
    // becomes "local error".
    QCOMPARE(m_bob->takeMessage(), le32(50) + str("share\\vanished.bin") + str("File read error."));
    QCOMPARE(UploadStatus(entry), QStringLiteral("local error"));
    m_manager->RemoveUpload(entry);
}

void TestNegotiation::negotiationTimesOut_data()
{
    QTest::addColumn<QString>("phase");
    QTest::addColumn<int>("ageSeconds");
    QTest::addColumn<QString>("status");

    QTest::newRow("requesting for 31 s") << "requesting" << 31 << "aborted";
    QTest::newRow("connecting for 31 s") << "connecting" << 31 << "aborted";
    QTest::newRow("requesting for 10 s") << "requesting" << 10 << "requesting";
}

void TestNegotiation::negotiationTimesOut()
{
    QFETCH(QString, phase);
    QFETCH(int, ageSeconds);
    QFETCH(QString, status);
    ItemPtr entry = MakeUpload(QStringLiteral("slow.bin"), 100, 504);
    QVERIFY(entry);
    // The "requesting" phase is already set by MakeUpload.
    if (phase != u"requesting")
        m_manager->SetUploadEntryStatus(entry, phase);
    // The timestamp is backdated by ageSeconds in Qt::TextDate.
    const QString then = QDateTime::currentDateTime().addSecs(-ageSeconds).toString(Qt::TextDate);
    entry += d.GetType("last_status_change_time")->GetItem(Value(then));

    // Called directly instead of waiting half a minute. Entries 31 s old in either phase abort;
    // one 10 s old stays requesting and sends nothing.
    m_manager->EveryHalfMinute();
    QCOMPARE(UploadStatus(entry), status);
    if (status == u"aborted")
        QCOMPARE(m_bob->takeMessage(), le32(46) + str("share\\slow.bin"));
    m_manager->RemoveUpload(entry);
}

void TestNegotiation::fileConnectionWithoutConnectingUpload()
{
    // Bob's client connects for a file although nothing waits for one.
    ItemPtr entry = MakeUpload(QStringLiteral("idle.bin"), 100, 505);
    QVERIFY(entry);
    // Asks for a file connection to bob although this upload is only requesting, not connecting.
    m_messenger->RequestFileConnectionToUser(QStringLiteral("bob"));
    auto file = AcceptFileConnection();
    QVERIFY(file);
    // With nothing expecting it, the connection is closed and the upload stays requesting.
    QVERIFY(file->closedByOtherSide());
    QCOMPARE(UploadStatus(entry), QStringLiteral("requesting"));
    m_manager->RemoveUpload(entry);
}

QTEST_GUILESS_MAIN(TestNegotiation)
#include "tst_negotiation.moc"
