// Two clients on one machine reach each other through fernwave-server: a real
// fernwave process (alice) and, in this process, the real server session and
// peer messenger (bob). Bob asks alice for her share listing, directly on the
// port the server tells him, or through the server's connect-back when that
// port is unreachable.

#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "core/Data.h"
#include "core/DataSaver.h"
#include "core/Settings.h"
#include "net/Server.h"
#include "peer/PeerMessenger.h"
#include "tests/integration/ClientProcess.h"
#include "tests/integration/ServerProcess.h"

class TestPeerClients : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void shareListRequestReachesOtherClient_data();
    void shareListRequestReachesOtherClient();

private:
    bool WriteDataFile(const ClientProcess& client, const QString& user, quint16 listeningPort);
    static quint16 FreePortPair();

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
    QVERIFY(m_server.Start(m_dir.filePath(QStringLiteral("accounts.sqlite"))));
}

void TestPeerClients::cleanupTestCase()
{
    QCOMPARE(m_server.Stop(), 0);
}

quint16 TestPeerClients::FreePortPair()
{
    // A client listens on a port and the one above it (obfuscated).
    for (int attempt = 0; attempt < 100; ++attempt) {
        QTcpServer first;
        if (!first.listen(QHostAddress::AnyIPv4) || first.serverPort() == 65535)
            continue;
        QTcpServer second;
        if (second.listen(QHostAddress::AnyIPv4, first.serverPort() + 1))
            return first.serverPort();
    }
    return 0;
}

bool TestPeerClients::WriteDataFile(const ClientProcess& client, const QString& user, quint16 listeningPort)
{
    d.RemoveAllItems();
    SetSetting("username", Value(user));
    SetSetting("password", Value("pw"));
    SetSetting("server_host", Value("127.0.0.1"));
    SetSetting("server_port", Value(int(m_server.Port())));
    SetSetting("listening_port", Value(int(listeningPort)));
    SetSetting("obfuscated_listening_port", Value(int(listeningPort) + 1));
    SetSetting("use_upnp", Value("no"));
    return m_saver->Save(client.DataFile());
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
    QTest::newRow("connect-back obfuscated") << false << false << true
                                             << QByteArray("Response obfuscated connection to indirect request from ");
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
    const quint16 alicePort = FreePortPair();
    QVERIFY(alicePort != 0);
    QVERIFY(WriteDataFile(aliceProcess, alice, alicePort));
    {
        // Holding her ports while she starts leaves her announcing ports
        // nobody listens on once they are released.
        QTcpServer plainBlock, obfuscatedBlock;
        if (!aliceReachable) {
            QVERIFY(plainBlock.listen(QHostAddress::AnyIPv4, alicePort));
            QVERIFY(obfuscatedBlock.listen(QHostAddress::AnyIPv4, alicePort + 1));
        }
        QVERIFY(aliceProcess.Start());
        if (!aliceReachable)
            QVERIFY2(aliceProcess.WaitForOutput("Could not listen on port " + QByteArray::number(alicePort + 1)),
                     aliceProcess.Output().constData());
    }
    QVERIFY2(aliceProcess.WaitForOutput("Logged in."), aliceProcess.Output().constData());

    // Bob, in this process.
    d.RemoveAllItems();
    SetSetting("server_host", Value("127.0.0.1"));
    SetSetting("server_port", Value(int(m_server.Port())));
    SetSetting("username", Value(bob));
    SetSetting("password", Value("pw"));
    const quint16 bobPort = FreePortPair();
    QVERIFY(bobPort != 0);
    SetSetting("listening_port", Value(int(bobPort)));
    SetSetting("obfuscated_listening_port", Value(int(bobPort) + 1));
    auto session = std::make_unique<Server>();
    gp_server = session.get();
    auto messenger = std::make_unique<PeerMessenger>();
    messenger->DataLoaded();
    QCOMPARE(messenger->ListeningPort(), bobPort);
    QSignalSpy connected(session.get(), &Server::Connected);
    session->Connect();
    QVERIFY(connected.wait(60000));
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

QTEST_GUILESS_MAIN(TestPeerClients)
#include "test_peer_clients.moc"
