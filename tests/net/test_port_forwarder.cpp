// The port forwarder without a router: what it does before any discovery, on
// any machine. (Discovery itself and mapping through a real router are in
// tests/integration/test_port_forwarding.cpp, on a network of their own.)

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

#include "core/Log.h"
#include "net/PortForwarder.h"

class TestPortForwarder : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void requestsWithoutRouterFailLogged();
    void destroyedWithWorkQueued();

private:
    QStringList m_lines;
};

void TestPortForwarder::init()
{
    m_lines.clear();
    SetLogSink([this](const QString& category, int level, const QString& message, ItemPtr) {
        QCOMPARE(level, 1);
        m_lines << category + QLatin1String(": ") + message;
    });
}

void TestPortForwarder::cleanup()
{
    SetLogSink({});
}

void TestPortForwarder::requestsWithoutRouterFailLogged()
{
    // The own address is the local end of the given connection.
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    QTcpSocket socket;
    QVERIFY(socket.bind(QHostAddress(QStringLiteral("127.0.0.3"))));
    socket.connectToHost(QHostAddress(QStringLiteral("127.0.0.2")), listener.serverPort());
    QVERIFY(socket.waitForConnected(30000));

    PortForwarder forwarder;
    forwarder.AddPortMapping(&socket, 40000);
    forwarder.RemovePortMapping(40001);
    const QStringList expected{
        QStringLiteral("Port Forwarding: Found own address to be 127.0.0.3"),
        QStringLiteral("Port Forwarding: UPnP appears to not have been initialized, aborting."),
        QStringLiteral("Port Forwarding: Removing mapping for port 40001"),
        QStringLiteral("Port Forwarding: UPnP appears to not have been initialized, aborting."),
    };
    QTRY_COMPARE_WITH_TIMEOUT(m_lines, expected, 30000);
}

void TestPortForwarder::destroyedWithWorkQueued()
{
    // Work still queued when the forwarder goes is dropped, and nothing of
    // it reaches the log afterwards.
    {
        PortForwarder forwarder;
        for (int port = 1; port <= 100; ++port)
            forwarder.RemovePortMapping(port);
    }
    QVERIFY(!portForwarder);
    PortForwarder next;
    QCOMPARE(portForwarder, &next);
    next.RemovePortMapping(7);
    const QStringList expected{
        QStringLiteral("Port Forwarding: Removing mapping for port 7"),
        QStringLiteral("Port Forwarding: UPnP appears to not have been initialized, aborting."),
    };
    QTRY_COMPARE_WITH_TIMEOUT(m_lines, expected, 30000);
}

QTEST_GUILESS_MAIN(TestPortForwarder)
#include "test_port_forwarder.moc"
