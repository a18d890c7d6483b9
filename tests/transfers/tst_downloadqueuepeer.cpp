// The download queue against a scripted peer on 127.0.0.1: the exact queue and
// place-in-line requests it sends, and the peer's answers applied to entries.

#include <QtTest>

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
#include "transfers/TransferQueueManager.h"

#include "tests/net/ScriptedPeer.h"
#include "tests/net/WireBytes.h"

using namespace WireBytes;

namespace {
QByteArray le64(quint64 v)
{
    return le32(quint32(v)) + le32(quint32(v >> 32));
}
}  // namespace

class TestDownloadQueuePeer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void queueRequestsAndAnswers();
    void offeredFiles();

private:
    std::unique_ptr<ScriptedPeer> ConnectAs(const QByteArray& user);
    QTemporaryDir m_home;
    std::unique_ptr<PeerMessenger> m_messenger;
    std::unique_ptr<TransferQueueManager> m_manager;
};

void TestDownloadQueuePeer::initTestCase()
{
    QVERIFY(m_home.isValid());
    QStandardPaths::setTestModeEnabled(true);
    qputenv("HOME", QFile::encodeName(m_home.path()));
    CreateSettingsSchema();
    ServerSchema::Create();
    SetSetting("username", Value("me"));
    SetSetting("listening_port_any", Value("yes"));
    m_messenger = std::make_unique<PeerMessenger>();
    peerMessenger = m_messenger.get();
    m_messenger->DataLoaded();
    QVERIFY(m_messenger->ListeningPort() != 0);
    SharesSchema::Create();
    m_manager = std::make_unique<TransferQueueManager>();
    transferQueueManager = m_manager.get();
    SetSetting("download_folder", QString(m_home.path() + "/dl"));
}

void TestDownloadQueuePeer::cleanupTestCase()
{
    m_manager.reset();
    m_messenger.reset();
    peerMessenger = nullptr;
}

std::unique_ptr<ScriptedPeer> TestDownloadQueuePeer::ConnectAs(const QByteArray& user)
{
    auto peer = std::make_unique<ScriptedPeer>();
    peer->socket.connectToHost(QHostAddress::LocalHost, m_messenger->ListeningPort());
    if (!peer->socket.waitForConnected(5000))
        return nullptr;
    peer->send(QByteArray(1, char(1)) + str(user) + str("P") + le32(0));
    ItemPtr userItem = d.GetType("user")->GetItem(Value(QString::fromUtf8(user)));
    if (!QTest::qWaitFor([&] { return bool(userItem["peer_socket"]); }, 5000))
        return nullptr;
    return peer;
}

void TestDownloadQueuePeer::queueRequestsAndAnswers()
{
    auto peer = ConnectAs("alice");
    QVERIFY(peer);
    ItemPtr alice = d.GetType("user")->GetItem("alice");

    // Offline: nothing is sent until the user comes online. Had anything gone
    // out, it would stand before the exact sequence expected below.
    ItemPtr first = m_manager->AddDownload("alice", "one.mp3", "music\\album", 100, 0);
    ItemPtr second = m_manager->AddDownload("alice", "two.mp3", "music\\album", 200, 0);

    // Coming online re-sends both, in the order they were asked for, each
    // followed by a place-in-line request.
    alice += d.GetType("is_online")->GetGlobalNullItem();
    const QByteArray expected[] = {le32(43) + str("music\\album\\one.mp3"), le32(51) + str("music\\album\\one.mp3"),
                                   le32(43) + str("music\\album\\two.mp3"), le32(51) + str("music\\album\\two.mp3")};
    for (const QByteArray& body : expected) {
        QTRY_VERIFY(peer->has());
        QCOMPARE(peer->take(), body);
    }

    // An online user is asked at once.
    ItemPtr third = m_manager->AddDownload("alice", "three.mp3", "", 300, 0);
    QTRY_VERIFY(peer->has());
    QCOMPARE(peer->take(), le32(43) + str("\\three.mp3"));
    QTRY_VERIFY(peer->has());
    QCOMPARE(peer->take(), le32(51) + str("\\three.mp3"));
    // The same file again sends nothing.
    QCOMPARE(m_manager->AddDownload("alice", "three.mp3", "", 300, 0), third);

    peer->send(le32(44) + str("music\\album\\two.mp3") + le32(12));
    QTRY_COMPARE(second["place_in_line"].AsInt(), 12);

    peer->send(le32(50) + str("music\\album\\one.mp3") + str("Too many files"));
    QTRY_COMPARE(first["download_entry_status"].AsString(), QStringLiteral("denied"));
    QCOMPARE(first["denial_reason"].AsString(), QStringLiteral("Too many files"));

    // A failed upload is asked for again while the user is online; no place
    // request: the next message is the one for a download added afterwards.
    peer->send(le32(46) + str("music\\album\\two.mp3"));
    QTRY_VERIFY(peer->has());
    QCOMPARE(peer->take(), le32(43) + str("music\\album\\two.mp3"));
    QCOMPARE(second["download_entry_status"].AsString(), QStringLiteral("queued"));
    m_manager->AddDownload("alice", "four.mp3", "", 400, 0);
    QTRY_VERIFY(peer->has());
    QCOMPARE(peer->take(), le32(43) + str("\\four.mp3"));
}

// Files another user offers (code 60): queued like the user's own downloads
// when that user may send files unasked, ignored otherwise.
void TestDownloadQueuePeer::offeredFiles()
{
    SetSettingBool("accept_userlist_uploads", true);
    ItemPtr carol = d.GetType("user")->GetItem(Value("carol"));
    carol += d.GetType("in_user_list")->NewItem();
    carol += d.GetType("is_online")->GetGlobalNullItem();
    auto friendPeer = ConnectAs("carol");
    QVERIFY(friendPeer);
    auto stranger = ConnectAs("dave");
    QVERIFY(stranger);
    d.GetType("user")->GetItem(Value("dave")) += d.GetType("is_online")->GetGlobalNullItem();

    // From a user list member: queued, then asked for like any download.
    friendPeer->send(le32(60) + str("music\\gift.mp3") + le64(5));
    QTRY_VERIFY(friendPeer->has());
    QCOMPARE(friendPeer->take(), le32(43) + str("music\\gift.mp3"));
    QTRY_VERIFY(friendPeer->has());
    QCOMPARE(friendPeer->take(), le32(51) + str("music\\gift.mp3"));
    ItemPtr gift = m_manager->GetDownloadEntry("carol", "gift.mp3", "music");
    QVERIFY(gift);
    QCOMPARE(gift["download_entry_status"].AsString(), QStringLiteral("queued"));
    QCOMPARE(gift["file_size"].AsInt(), 5);

    // From a stranger: nothing is queued and nothing is asked. The offer is
    // followed by a transfer request, whose refusal shows the offer was read.
    stranger->send(le32(60) + str("junk.exe") + le64(9));
    stranger->send(le32(40) + le32(1) + le32(8) + str("junk.exe") + le64(9));
    QTRY_VERIFY(stranger->has());
    QCOMPARE(stranger->take(), le32(41) + le32(8) + QByteArray(1, '\0') + str("Cancelled"));
    QVERIFY(!m_manager->GetDownloadEntry("dave", "junk.exe", ""));

    // A file already in the complete folder is complete at once; a later
    // transfer of it is refused rather than downloaded a second time.
    QVERIFY(QDir().mkpath(m_home.path() + "/dl/complete/old"));
    QFile had(m_home.path() + "/dl/complete/old/had.mp3");
    QVERIFY(had.open(QIODevice::WriteOnly));
    had.close();
    friendPeer->send(le32(60) + str("old\\had.mp3") + le64(7));
    friendPeer->send(le32(40) + le32(1) + le32(9) + str("old\\had.mp3") + le64(7));
    QTRY_VERIFY(friendPeer->has());
    QCOMPARE(friendPeer->take(), le32(41) + le32(9) + QByteArray(1, '\0') + str("Complete"));
    ItemPtr old = m_manager->GetDownloadEntry("carol", "had.mp3", "old");
    QVERIFY(old);
    QCOMPARE(old["download_entry_status"].AsString(), QStringLiteral("complete"));
}

QTEST_GUILESS_MAIN(TestDownloadQueuePeer)
#include "tst_downloadqueuepeer.moc"
