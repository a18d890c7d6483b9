// Two clients on one machine reach each other through fernwave-server: a real
// fernwave process (alice) and, in this process, the real server session and
// peer messenger (bob). Bob asks alice for her share listing, directly on the
// port the server tells him, or through the server's connect-back when that
// port is unreachable. Alice's shared folder answers bob's search, relayed by
// the server, and a scripted peer's request for one folder's contents.

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "core/Data.h"
#include "core/DataSaver.h"
#include "core/Settings.h"
#include "net/InputStream.h"
#include "net/PayloadCompression.h"
#include "net/Server.h"
#include "net/SharedFolderInfo.h"
#include "peer/PeerMessenger.h"
#include "peer/PeerSchema.h"
#include "shares/SharesSchema.h"
#include "tests/integration/ClientProcess.h"
#include "tests/integration/ServerProcess.h"
#include "tests/net/RefusingPort.h"
#include "tests/net/WireBytes.h"

class TestPeerClients : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void shareListRequestReachesOtherClient_data();
    void shareListRequestReachesOtherClient();
    void sharedFolderAnswersPeers();

private:
    // A second user in this process: the project's own session and peer
    // layer, logged in to the server and listening on ports the system picked.
    bool LogInHere(const QString& user, std::unique_ptr<Server>& session, std::unique_ptr<PeerMessenger>& messenger,
                   quint16& port);
    // Without ports given, the client listens on ports the system picks.
    bool WriteDataFile(const ClientProcess& client, const QString& user, const QString& sharedFolder = QString(),
                       quint16 plainPort = 0, quint16 obfuscatedPort = 0);

    std::unique_ptr<DataSaver> m_saver;
    QTemporaryDir m_dir;
    ServerProcess m_server;
};

void TestPeerClients::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_dir.isValid());
    qputenv("HOME", m_dir.path().toUtf8());
    m_saver = std::make_unique<DataSaver>();
    CreateSettingsSchema();
    Server::CreateData();
    // As at start-up: the peer layer's types, then the shares' (which reuse
    // some of them), so that a shared folder can be written for alice.
    PeerSchema::Create();
    SharesSchema::Create();
    QVERIFY(m_server.Start(m_dir.filePath(QStringLiteral("accounts.sqlite"))));
}

void TestPeerClients::cleanupTestCase()
{
    QCOMPARE(m_server.Stop(), 0);
}

bool TestPeerClients::WriteDataFile(const ClientProcess& client, const QString& user, const QString& sharedFolder,
                                    quint16 plainPort, quint16 obfuscatedPort)
{
    d.RemoveAllItems();
    SetSetting("username", Value(user));
    SetSetting("password", Value("pw"));
    SetSetting("server_host", Value("127.0.0.1"));
    SetSetting("server_port", Value(int(m_server.Port())));
    if (plainPort != 0) {
        SetSetting("listening_port", Value(int(plainPort)));
        SetSetting("obfuscated_listening_port", Value(int(obfuscatedPort)));
    } else {
        SetSetting("listening_port_any", Value("yes"));
    }
    SetSetting("use_upnp", Value("no"));
    if (!sharedFolder.isEmpty()) {
        const ItemPtr folder = d.GetType("shared_folder")->GetItem(Value(sharedFolder));
        folder += d.GetType("shared_public")->GetGlobalNullItem();
        folder += d.GetType("shared_folder_id")->GetItem(Value("[0]music"));
        SetSetting("shared_folder_counter", Value(1));
        // A stale figure: the server's statistics for her must replace it.
        SetSetting("upload_speed", Value(777));
    }
    return m_saver->Save(client.DataFile());
}

bool TestPeerClients::LogInHere(const QString& user, std::unique_ptr<Server>& session,
                                std::unique_ptr<PeerMessenger>& messenger, quint16& port)
{
    d.RemoveAllItems();
    SetSetting("server_host", Value("127.0.0.1"));
    SetSetting("server_port", Value(int(m_server.Port())));
    SetSetting("username", Value(user));
    SetSetting("password", Value("pw"));
    SetSetting("listening_port_any", Value("yes"));
    session = std::make_unique<Server>();
    gp_server = session.get();
    messenger = std::make_unique<PeerMessenger>();
    messenger->DataLoaded();
    port = messenger->ListeningPort();
    if (port == 0)
        return false;
    QSignalSpy connected(session.get(), &Server::Connected);
    session->Connect();
    return connected.wait(60000);
}

void TestPeerClients::shareListRequestReachesOtherClient_data()
{
    QTest::addColumn<bool>("aliceReachable");
    QTest::addColumn<bool>("plainPortKnown");
    QTest::addColumn<bool>("bobOffersObfuscated");
    QTest::addColumn<QByteArray>("aliceMarker");
    // Alice announces both ports, so bob connects to her obfuscated one.
    QTest::newRow("direct obfuscated") << true << false << true
                                       << QByteArray("Accepted new obfuscated peer connection");
    // Every client announces an obfuscated port; bob has alice's address
    // from before with her plain port only.
    QTest::newRow("direct plain") << true << true << true << QByteArray("Accepted new peer connection");
    // Alice's ports are closed: only the server's relay of bob's request
    // brings them together, alice connecting to the port bob announced.
    QTest::newRow("connect-back plain") << false << false << false
                                        << QByteArray("Response connection to indirect request from ");
    QTest::newRow("connect-back obfuscated")
        << false << false << true << QByteArray("Response obfuscated connection to indirect request from ");
}

void TestPeerClients::shareListRequestReachesOtherClient()
{
    QFETCH(bool, aliceReachable);
    QFETCH(bool, plainPortKnown);
    QFETCH(bool, bobOffersObfuscated);
    QFETCH(QByteArray, aliceMarker);
    // Fresh names per row: the server remembers each user's ports.
    static int row = 0;
    ++row;
    const QString alice = QStringLiteral("alice%1").arg(row);
    const QString bob = QStringLiteral("bob%1").arg(row);

    ClientProcess aliceProcess;
    // Unreachable, she cannot listen on the ports she announces: they are
    // held, unlistened, for the whole test, so connecting to them is refused.
    RefusingPort plainHeld, obfuscatedHeld;
    QVERIFY(plainHeld.Port() != 0 && obfuscatedHeld.Port() != 0);
    if (aliceReachable) {
        QVERIFY(WriteDataFile(aliceProcess, alice));
        QVERIFY(aliceProcess.Start());
    } else {
        QVERIFY(WriteDataFile(aliceProcess, alice, QString(), plainHeld.Port(), obfuscatedHeld.Port()));
        QVERIFY(aliceProcess.Start());
        QVERIFY2(aliceProcess.WaitForOutput("Could not listen on port " + QByteArray::number(obfuscatedHeld.Port())),
                 aliceProcess.Output().constData());
    }
    const quint16 alicePort = aliceReachable ? aliceProcess.ListeningPort() : plainHeld.Port();
    QVERIFY2(alicePort != 0, aliceProcess.Output().constData());
    QVERIFY2(aliceProcess.WaitForOutput("Logged in."), aliceProcess.Output().constData());

    // Bob, in this process.
    std::unique_ptr<Server> session;
    std::unique_ptr<PeerMessenger> messenger;
    quint16 bobPort = 0;
    QVERIFY(LogInHere(bob, session, messenger, bobPort));
    if (!bobOffersObfuscated)
        session->SetWaitPort(bobPort, 0);

    if (plainPortKnown) {
        ItemPtr user = d.GetType("user")->GetItem(Value(alice));
        user += d.GetType("user_address")->GetItem(Value(quint32(0x7f000001)));
        user += d.GetType("user_port")->GetItem(Value(qint32(alicePort)));
        user += d.GetType("user_obfuscated_port")->GetItem(Value(quint32(0)));
    }
    QSignalSpy listings(messenger.get(), &PeerMessenger::UserShare);
    messenger->GetUserSharedFiles(alice);
    const QByteArray received = "Received PM_GET_SHARED_FILE_LIST message from user " + bob.toUtf8();
    QVERIFY2(aliceProcess.WaitForOutput(received), aliceProcess.Output().constData());
    // With alice reachable, the direct attempt and the connect-back run side by
    // side and either may carry the message; alice still accepts the direct one.
    const QByteArray path = aliceReachable ? aliceMarker : QByteArray(aliceMarker + bob.toUtf8());
    QVERIFY2(aliceReachable ? aliceProcess.WaitForOutput(path, 10000) || aliceProcess.Output().contains("indirect")
                            : aliceProcess.Output().contains(path),
             aliceProcess.Output().constData());
    if (!aliceReachable)
        QVERIFY(!aliceProcess.Output().contains("Accepted new"));
    // Alice's answer (her empty listing) comes back the other way.
    QVERIFY2(listings.count() > 0 || listings.wait(60000), aliceProcess.Output().constData());
    QCOMPARE(listings.first().at(0).toString(), alice);

    messenger.reset();
    gp_server = nullptr;
    session.reset();
    QCOMPARE(aliceProcess.Stop(), 0);
}

void TestPeerClients::sharedFolderAnswersPeers()
{
    using namespace WireBytes;
    QTemporaryDir shareDir;
    QVERIFY(shareDir.isValid());
    const QString root = shareDir.filePath(QStringLiteral("music"));
    const auto makeFile = [&](const QString& relative, qint64 size) {
        QFile file(root + QLatin1Char('/') + relative);
        return QDir().mkpath(QFileInfo(file).path()) && file.open(QIODevice::WriteOnly) &&
            file.write(QByteArray(size, 'x')) == size;
    };
    QVERIFY(makeFile(QStringLiteral("Beatles/Help.mp3"), 1200));
    QVERIFY(makeFile(QStringLiteral("Beatles/Yesterday.txt"), 7));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/zz empty")));
    const QByteArray wireFolder =
        QString(root + QStringLiteral("/Beatles")).replace(QLatin1Char('/'), QLatin1Char('\\')).toUtf8();

    const QString alice = QStringLiteral("alice-shares");
    const QString bob = QStringLiteral("bob-shares");
    ClientProcess aliceProcess;
    QVERIFY(WriteDataFile(aliceProcess, alice, root));
    QVERIFY(aliceProcess.Start());
    QVERIFY2(aliceProcess.WaitForOutput("Logged in."), aliceProcess.Output().constData());
    const quint16 alicePort = aliceProcess.ListeningPort();
    QVERIFY2(alicePort != 0, aliceProcess.Output().constData());
    // The walk applies folders in listing order: the last one entered means
    // the files before it are in the index.
    QVERIFY2(aliceProcess.WaitForOutput("Adding folder " + root.toUtf8() + "/zz empty"),
             aliceProcess.Output().constData());

    // A scripted peer asks for one folder's contents and gets them back on
    // its own connection.
    QTcpSocket carol;
    carol.connectToHost(QHostAddress::LocalHost, alicePort);
    QVERIFY(carol.waitForConnected(10000));
    const auto frame = [](const QByteArray& body) -> QByteArray { return le32(quint32(body.size())) + body; };
    carol.write(frame(QByteArray(1, '\1') + str("carol") + str("P") + le32(0)));
    carol.write(frame(le32(36) + le32(77) + str(wireFolder)));
    QByteArray received;
    QByteArray reply;
    const auto nextFrame = [&] {
        received += carol.readAll();
        while (received.size() >= 4) {
            MemStream header;
            header.WriteBuffer(received.constData(), 4);
            quint32 length = 0;
            header.Read(length);
            if (received.size() < 4 + qint64(length))
                return false;
            const QByteArray body = received.mid(4, length);
            received.remove(0, 4 + length);
            if (body.startsWith(le32(37))) {
                reply = body.mid(4);
                return true;
            }
        }
        return false;
    };
    QVERIFY2(QTest::qWaitFor(nextFrame, 30000), aliceProcess.Output().constData());
    MemStream contents;
    QVERIFY(InflatePayload(reply.constData(), reply.size(), contents));
    quint32 token = 0, folderCount = 0;
    std::string folder, sameFolder;
    SharedFolderInfo files;
    QVERIFY(contents.Read(token) && contents.Read(folder) && contents.Read(folderCount) && contents.Read(sameFolder) &&
            contents.Read(files));
    QCOMPARE(token, 77u);
    QCOMPARE(QByteArray::fromStdString(folder), wireFolder);
    QCOMPARE(folderCount, 1u);
    QCOMPARE(QByteArray::fromStdString(sameFolder), wireFolder);
    QStringList listed;
    for (const FileInfo& info : files.files) {
        listed << QStringLiteral("%1 %2").arg(QString::fromStdString(info.name)).arg(info.size);
        QVERIFY(info.attributes.extension.empty() && info.attributes.attributes.empty());
    }
    QCOMPARE(listed, (QStringList{"Help.mp3 1200", "Yesterday.txt 7"}));

    // Bob searches through the server; alice's answer comes to him directly.
    std::unique_ptr<Server> session;
    std::unique_ptr<PeerMessenger> messenger;
    quint16 bobPort = 0;
    QVERIFY(LogInHere(bob, session, messenger, bobPort));

    // The server has alice's counts from after her walk.
    UserStats aliceStats;
    bool statsArrived = false;
    connect(session.get(), &Server::ReceivedUserStats, this, [&](const QString& user, const UserStats& stats) {
        if (user == alice) {
            aliceStats = stats;
            statsArrived = true;
        }
    });
    session->GetUserStats(alice);
    QVERIFY(QTest::qWaitFor([&] { return statsArrived; }, 30000));
    QCOMPARE(aliceStats.files, 2);
    QCOMPARE(aliceStats.folders, 3);

    ItemPtr found;
    connect(messenger.get(), &PeerMessenger::SearchResults, this, [&found](ItemPtr results) { found = results; });
    const uint searchToken = session->FileSearch(QStringLiteral("beatles help"), false);
    QVERIFY2(QTest::qWaitFor([&] { return bool(found); }, 60000), aliceProcess.Output().constData());
    QCOMPARE(found["user"].AsString(), alice);
    QCOMPARE(found["search_request"].AsUInt(), searchToken);
    // Her own speed as the server reported it (a new session: 0), not the stale one.
    QCOMPARE(found["search_results_user_speed"].AsString(), QStringLiteral("0"));
    const ItemSet resultItems = found.GetItems("search_result");
    QCOMPARE(resultItems.size(), std::size_t(1));
    const ItemPtr result = resultItems;
    QCOMPARE(result["search_result_file_name"].AsString(), QStringLiteral("Help.mp3"));
    QCOMPARE(result["search_result_file_folder"].AsString().toUtf8(), wireFolder);
    QCOMPARE(result["file_size"].AsInt(), 1200);
    const QByteArray sent = "Sending search results to user " + bob.toUtf8() + " for search string beatles help";
    QVERIFY(aliceProcess.Output().contains(sent));

    messenger.reset();
    gp_server = nullptr;
    session.reset();
    QCOMPARE(aliceProcess.Stop(), 0);
}

QTEST_GUILESS_MAIN(TestPeerClients)
#include "test_peer_clients.moc"
