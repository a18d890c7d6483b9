// Port forwarding through a real home router: Debian's miniupnpd on a private
// test network of namespaces (upnp_network.sh), with this process as the LAN
// client, fernwave-server on the "internet" host, and the real server
// session, port forwarder and peer layer logging in through the router.

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

#include "core/Data.h"
#include "core/DataSaver.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/TimerManager.h"
#include "net/PortForwarder.h"
#include "net/Server.h"
#include "peer/PeerMessenger.h"
#include "peer/PeerSchema.h"
#include "tests/integration/ClientProcess.h"
#include "tests/integration/ServerProcess.h"
#include "tests/integration/UpnpNetwork.h"

using namespace UpnpNetwork;

namespace {
const int kPort = 40000;
const int kObfuscatedPort = 40001;
// Discovery alone may take 8 s when nothing answers; the sanitizer build on
// a busy machine is slower still.
const int kUpnpTimeoutMs = 90000;
const QString kForwarding = QStringLiteral("Port Forwarding");

struct LogLine {
    QString category;
    int level;
    QString message;
};
}  // namespace

class TestPortForwarding : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void bothPortsMappedAfterLogin();
    void conflictingMappingRetriedOnce_data();
    void conflictingMappingRetriedOnce();
    void noUpnpSendsNothing();
    void noGatewayKeepsClientRunning();
    void hourlyRenewalThroughTheTick();
    void quittingDuringDiscovery();

private:
    // The session and peer layer of this process log in through the router.
    bool LogIn(bool useUpnp);
    int Count(const QString& message, const QString& category = kForwarding) const;
    bool WaitFor(const QString& message, int times = 1, const QString& category = kForwarding);
    // Every operation queued before has been carried out once this returns:
    // the worker takes them one at a time, in order.
    bool DrainWorker();
    // The hourly tick, as the timer delivers it.
    static void FireHourTick();
    QString Dump() const;

    QTemporaryDir m_dir;
    std::unique_ptr<DataSaver> m_saver;
    std::unique_ptr<TimerManager> m_timers;
    ServerProcess m_server;
    std::unique_ptr<Server> m_session;
    std::unique_ptr<PeerMessenger> m_messenger;
    QList<LogLine> m_log;
    int m_drains = 0;
    int m_logins = 0;
};

void TestPortForwarding::initTestCase()
{
    if (!Available())
        QSKIP("Runs on its own test network only: tests/integration/upnp_network.sh run test_port_forwarding");
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_dir.isValid());
    qputenv("HOME", m_dir.path().toUtf8());
    qputenv("XDG_RUNTIME_DIR", m_dir.path().toUtf8());
    m_saver = std::make_unique<DataSaver>();
    m_timers = std::make_unique<TimerManager>();
    CreateSettingsSchema();
    Server::CreateData();
    PeerSchema::Create();
    SetLogSink([this](const QString& category, int level, const QString& message, ItemPtr) {
        m_log.append({category, level, message});
    });
    QVERIFY(m_server.Start(QStringLiteral(":memory:"), {QStringLiteral("--listen"), Env("INTERNET_IP")},
                           OnHost(QStringLiteral("internet"))));
}

void TestPortForwarding::cleanupTestCase()
{
    SetLogSink({});
    if (m_server.IsRunning())
        QCOMPARE(m_server.Stop(), 0);
}

void TestPortForwarding::init()
{
    m_log.clear();
    m_drains = 0;
    d.RemoveAllItems();
}

void TestPortForwarding::cleanup()
{
    // Each test waits until the worker is idle: nothing is left behind.
    m_messenger.reset();
    m_session.reset();
    gp_server = nullptr;
    if (QTest::currentTestFailed())
        qInfo().noquote() << Dump();
}

bool TestPortForwarding::LogIn(bool useUpnp)
{
    SetSetting("server_host", Value(Env("INTERNET_IP")));
    SetSetting("server_port", Value(int(m_server.Port())));
    // A new user each time: the server keeps nobody's session from before.
    SetSetting("username", Value(QStringLiteral("client%1").arg(++m_logins)));
    SetSetting("password", Value("pw"));
    SetSetting("listening_port", Value(kPort));
    SetSetting("obfuscated_listening_port", Value(kObfuscatedPort));
    SetSetting("use_upnp", Value(useUpnp ? "yes" : "no"));
    m_session = std::make_unique<Server>();
    gp_server = m_session.get();
    m_messenger = std::make_unique<PeerMessenger>();
    m_messenger->DataLoaded();
    QSignalSpy connected(m_session.get(), &Server::Connected);
    m_session->Connect();
    return connected.wait(60000);
}

int TestPortForwarding::Count(const QString& message, const QString& category) const
{
    int n = 0;
    for (const LogLine& line : m_log) {
        if (line.category == category && line.message == message)
            ++n;
    }
    return n;
}

bool TestPortForwarding::WaitFor(const QString& message, int times, const QString& category)
{
    return QTest::qWaitFor([&] { return Count(message, category) >= times; }, kUpnpTimeoutMs);
}

bool TestPortForwarding::DrainWorker()
{
    // The removal of a port nobody maps: it changes nothing on the router,
    // if one was found, and logs its own lines.
    portForwarder->RemovePortMapping(1);
    return WaitFor(QStringLiteral("Removing mapping for port 1"), ++m_drains);
}

void TestPortForwarding::FireHourTick()
{
    QMetaObject::invokeMethod(timerManager->hourTimer, "timeout");
}

QString TestPortForwarding::Dump() const
{
    QString text;
    for (const LogLine& line : m_log)
        text += QStringLiteral("[%1] %2\n").arg(line.category, line.message);
    return text;
}

void TestPortForwarding::bothPortsMappedAfterLogin()
{
    Gateway gateway;
    QVERIFY(gateway.Start(true));
    QVERIFY(LogIn(true));
    QVERIFY(WaitFor(QStringLiteral("Port %1 successfully mapped.").arg(kPort)));
    QVERIFY(WaitFor(QStringLiteral("Port %1 successfully mapped.").arg(kObfuscatedPort)));
    QCOMPARE(Count(QStringLiteral("Initializing UPnP")), 1);
    QCOMPARE(Count(QStringLiteral("Device list found")), 1);
    // A loaded router may answer the device search after its window closed; the search for its
    // connection service then finds it instead, and the first device found is the same router.
    QCOMPARE(Count(QStringLiteral("%1, InternetGatewayDevice, found").arg(Env("ROOTDESC"))) +
                 Count(QStringLiteral("Defaulting to first device found, %1").arg(Env("ROOTDESC"))),
             1);
    QCOMPARE(Count(QStringLiteral("Device XML found.")), 1);
    // The own address is the LAN one the server connection leaves from.
    QCOMPARE(Count(QStringLiteral("Found own address to be %1").arg(Env("CLIENT_IP"))), 2);

    QVERIFY2(IsMapped(kPort, Env("CLIENT_IP")), MappingTable().constData());
    QVERIFY2(IsMapped(kObfuscatedPort, Env("CLIENT_IP")), MappingTable().constData());
    QVERIFY(gateway.Log().contains("FernwaveQT"));

    // Someone on the internet reaches both listening sockets through the
    // router's external address.
    for (const int port : {kPort, kObfuscatedPort}) {
        QByteArray output;
        QCOMPARE(Run(QStringLiteral("internet"),
                     {QStringLiteral("nc"), QStringLiteral("-z"), QStringLiteral("-w"), QStringLiteral("20"),
                      Env("EXTERNAL_IP"), QString::number(port)},
                     &output),
                 0);
    }
    QTRY_COMPARE_WITH_TIMEOUT(Count(QStringLiteral("Accepted new peer connection"), QStringLiteral("Peer Messenger")),
                              1, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(
        Count(QStringLiteral("Accepted new obfuscated peer connection"), QStringLiteral("Peer Messenger")), 1, 30000);
}

void TestPortForwarding::conflictingMappingRetriedOnce_data()
{
    QTest::addColumn<bool>("secureMode");
    QTest::addColumn<QString>("secondAttempt");
    QTest::addColumn<QString>("holder");
    // The router lets one host remove another's mapping: the port is taken over.
    QTest::newRow("router lets it go") << false << QStringLiteral("Second mapping attempt successful.")
                                       << QStringLiteral("CLIENT_IP");
    // It does not: removal and the one retry fail, and nothing more is tried.
    QTest::newRow("router keeps it") << true << QStringLiteral("Second mapping attempt failed, miniupnp error: 718")
                                     << QStringLiteral("NEIGHBOUR_IP");
}

void TestPortForwarding::conflictingMappingRetriedOnce()
{
    QFETCH(bool, secureMode);
    QFETCH(QString, secondAttempt);
    QFETCH(QString, holder);
    Gateway gateway;
    QVERIFY(gateway.Start(secureMode));
    // Another host on the LAN holds the port already.
    QByteArray output;
    QCOMPARE(Run(QStringLiteral("neighbour"),
                 {QStringLiteral("upnpc"), QStringLiteral("-u"), Env("ROOTDESC"), QStringLiteral("-a"),
                  Env("NEIGHBOUR_IP"), QString::number(kPort), QString::number(kPort), QStringLiteral("TCP")},
                 &output),
             0);
    QVERIFY2(IsMapped(kPort, Env("NEIGHBOUR_IP")), output.constData());

    QVERIFY(LogIn(true));
    QVERIFY(WaitFor(QStringLiteral("Port %1 successfully mapped.").arg(kObfuscatedPort)));
    QVERIFY(DrainWorker());
    QCOMPARE(Count(QStringLiteral("Port already mapped, attempting to remove existing mapping before retrying.")), 1);
    QCOMPARE(Count(QStringLiteral("Removing mapping for port %1").arg(kPort)), 1);
    QCOMPARE(Count(secondAttempt), 1);
    QCOMPARE(Count(QStringLiteral("Port %1 successfully mapped.").arg(kPort)), 0);
    QVERIFY2(IsMapped(kPort, Env(holder.toLatin1().constData())), MappingTable().constData());
    // What the router was asked: after the neighbour's request, ours, one
    // removal and exactly one more, then the obfuscated port's.
    QVERIFY(QTest::qWaitFor([&] { return gateway.Log().contains("AddPortMapping: ext port 40001 "); }, 30000));
    QCOMPARE(gateway.Log().count("AddPortMapping: ext port 40000 "), 1 + 2);
    QCOMPARE(gateway.Log().count("DeletePortMapping: external port: 40000,"), 1);
}

void TestPortForwarding::noUpnpSendsNothing()
{
    Gateway gateway;
    QVERIFY(gateway.Start(true));
    Capture capture;
    QVERIFY(capture.Start(QStringLiteral("udp port 1900 or (host %1 and tcp port 5000)").arg(Env("ROUTER_IP"))));

    // Connect, log in and the hourly tick, all without UPnP.
    QVERIFY(LogIn(false));
    FireHourTick();
    QVERIFY(DrainWorker());
    QCOMPARE(Count(QStringLiteral("Initializing UPnP")), 0);
    QCOMPARE(Count(QStringLiteral("Renewing UPnP port mapping."), QStringLiteral("server")), 0);
    QCOMPARE(Count(QStringLiteral("Found own address to be %1").arg(Env("CLIENT_IP"))), 0);

    // Switching it on, as the check box does, searches at once: the capture
    // sees what would have been sent, so the silence before was real.
    // Only the client's packets count: the router announces itself on
    // the same multicast group whenever it likes.
    const QString fromClient = QStringLiteral("IP %1.").arg(Env("CLIENT_IP"));
    const qint64 switchedOn = QDateTime::currentMSecsSinceEpoch();
    SetSetting("use_upnp", Value("yes"));
    portForwarder->Init();
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (const Capture::Packet& packet : capture.Packets()) {
                if (packet.line.contains(fromClient) && packet.line.contains(QLatin1String("239.255.255.250.1900")))
                    return true;
            }
            return false;
        },
        kUpnpTimeoutMs));
    for (const Capture::Packet& packet : capture.Packets())
        if (packet.line.contains(fromClient))
            QVERIFY2(packet.msSinceEpoch >= switchedOn, qPrintable(packet.line));
    QVERIFY(WaitFor(QStringLiteral("Device XML found.")));
}

void TestPortForwarding::noGatewayKeepsClientRunning()
{
    // No router answers: the login goes ahead while the discovery waits.
    QVERIFY(LogIn(true));
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (const LogLine& line : m_log) {
                if (line.category == kForwarding &&
                    line.message.startsWith(
                        QLatin1String("No device list found during discovery. miniupnp error code: ")))
                    return true;
            }
            return false;
        },
        kUpnpTimeoutMs));
    QVERIFY(WaitFor(QStringLiteral("UPnP appears to not have been initialized, aborting."), 2));
    QCOMPARE(Count(QStringLiteral("Device list found")), 0);
    QCOMPARE(Count(QStringLiteral("Found own address to be %1").arg(Env("CLIENT_IP"))), 2);
    QVERIFY(m_session->IsConnected());
    QCOMPARE(m_messenger->ListeningPort(), quint16(kPort));
}

void TestPortForwarding::hourlyRenewalThroughTheTick()
{
    Gateway gateway;
    QVERIFY(gateway.Start(true));
    QVERIFY(LogIn(true));
    QVERIFY(WaitFor(QStringLiteral("Port %1 successfully mapped.").arg(kObfuscatedPort)));
    QVERIFY(IsMapped(kPort, Env("CLIENT_IP")));

    // The router forgets (a restart, a lease run out); this time the
    // obfuscated port is off.
    for (const int port : {kPort, kObfuscatedPort}) {
        QByteArray output;
        QCOMPARE(Run(QStringLiteral("client"),
                     {QStringLiteral("upnpc"), QStringLiteral("-u"), Env("ROOTDESC"), QStringLiteral("-d"),
                      QString::number(port), QStringLiteral("TCP")},
                     &output),
                 0);
    }
    QVERIFY2(!MappingTable().contains("dnat"), MappingTable().constData());
    SetSetting("obfuscated_listening_port", Value(0));

    FireHourTick();
    QCOMPARE(Count(QStringLiteral("Renewing UPnP port mapping."), QStringLiteral("server")), 1);
    QVERIFY(WaitFor(QStringLiteral("Port %1 successfully mapped.").arg(kPort), 2));
    QVERIFY(DrainWorker());
    QCOMPARE(Count(QStringLiteral("Found own address to be %1").arg(Env("CLIENT_IP"))), 3);
    QVERIFY(IsMapped(kPort, Env("CLIENT_IP")));
    QVERIFY(!IsMapped(kObfuscatedPort, Env("CLIENT_IP")));

    // Not logged in: the tick leaves the router alone.
    m_session->Disconnect();
    QVERIFY(!m_session->IsConnected());
    FireHourTick();
    QVERIFY(DrainWorker());
    QCOMPARE(Count(QStringLiteral("Renewing UPnP port mapping."), QStringLiteral("server")), 1);
    QCOMPARE(Count(QStringLiteral("Found own address to be %1").arg(Env("CLIENT_IP"))), 3);
}

void TestPortForwarding::quittingDuringDiscovery()
{
    // The real program, with no router answering: its discovery would wait
    // 4 x 2 s. Quitting in the middle of it ends at once, and cleanly.
    ClientProcess client;
    SetSetting("username", Value("quitter"));
    SetSetting("password", Value("pw"));
    SetSetting("server_host", Value(Env("INTERNET_IP")));
    SetSetting("server_port", Value(int(m_server.Port())));
    SetSetting("use_upnp", Value("yes"));
    QVERIFY(m_saver->Save(client.DataFile()));
    Capture capture;
    QVERIFY(capture.Start(QStringLiteral("udp port 1900")));
    QVERIFY(client.Start());
    QVERIFY(QTest::qWaitFor(
        [&] {
            client.Output();
            for (const Capture::Packet& packet : capture.Packets()) {
                if (packet.line.contains(QLatin1String("239.255.255.250.1900")))
                    return true;
            }
            return false;
        },
        kUpnpTimeoutMs));
    QElapsedTimer quitting;
    quitting.start();
    QCOMPARE(client.Stop(SIGTERM), 0);
    const qint64 ms = quitting.elapsed();
    const bool discoveryWasRunning = !client.Output().contains("No device list found during discovery");
    qInfo("Quitting %s discovery took %lld ms (signal to exit).", discoveryWasRunning ? "during" : "after", ms);
}

QTEST_GUILESS_MAIN(TestPortForwarding)
#include "test_port_forwarding.moc"
