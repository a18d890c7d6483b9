// 500 peers connect to the client's listening port one right after another,
// each sending its init and a share-listing request at once. Prints the time
// until every request has been handled and the event loop's longest stall
// while they are.
// Targets: all handled within 2 s, no stall over 50 ms.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/Data.h"
#include "core/Settings.h"
#include "net/Server.h"
#include "peer/PeerMessenger.h"

namespace {
constexpr int kPeers = 500;

QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    for (int k = 0; k < 4; ++k)
        b[k] = char(v >> (8 * k));
    return b;
}

QByteArray frame(const QByteArray& body)
{
    return le32(quint32(body.size())) + body;
}

// The peers run on their own thread with blocking sockets, so that their
// work never shows up as a stall of the client's event loop.
class Peers : public QThread {
public:
    explicit Peers(quint16 port) : m_port(port) {}
    std::atomic<bool> done{false};

protected:
    void run() override
    {
        // Each says who it is as soon as it is connected: the client keeps
        // only so many silent new connections at a time.
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        for (int k = 0; k < kPeers; ++k) {
            sockets.push_back(std::make_unique<QTcpSocket>());
            QTcpSocket& s = *sockets.back();
            s.connectToHost(QHostAddress::LocalHost, m_port);
            if (!s.waitForConnected(5000))
                std::fprintf(stderr, "peer %d could not connect\n", k);
            const QByteArray user = "peer" + QByteArray::number(k);
            s.write(frame(QByteArray(1, '\1') + le32(quint32(user.size())) + user + le32(1) + "P" + le32(0)) +
                    frame(le32(4)));
            s.waitForBytesWritten(5000);
        }
        while (!done)
            QThread::msleep(5);
    }

private:
    quint16 m_port;
};
}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    CreateSettingsSchema();
    Server::CreateData();
    SetSetting("username", Value("me"));
    SetSetting("listening_port_any", Value("yes"));
    PeerMessenger messenger;
    messenger.DataLoaded();

    int handled = 0;
    QElapsedTimer clock;
    qint64 allHandledMs = -1;
    QObject::connect(&messenger, &PeerMessenger::SharedFileListRequested, [&](const QString&) {
        if (++handled == kPeers)
            allHandledMs = clock.elapsed();
    });

    // A 1 ms ticker: the longest gap between ticks is the longest stall.
    qint64 lastTick = 0;
    qint64 longestStall = 0;
    qint64 stallAt = 0;
    int stallHandled = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        if (now - lastTick > longestStall) {
            longestStall = now - lastTick;
            stallAt = now;
            stallHandled = handled;
        }
        lastTick = now;
        if (allHandledMs >= 0 || now > 20000)
            app.quit();
    });

    Peers peers(messenger.ListeningPort());
    clock.start();
    ticker.start();
    peers.start();
    app.exec();
    peers.done = true;
    peers.wait();

    std::printf("longest stall ended at %lld ms, %d handled by then\n", static_cast<long long>(stallAt), stallHandled);
    std::printf("peers: %d\nhandled: %d\nall handled after: %lld ms (target 2000)\nlongest event-loop stall: %lld ms "
                "(target 50)\nmessaging connections: %zu\n",
                kPeers, handled, static_cast<long long>(allHandledMs), static_cast<long long>(longestStall),
                d.GetType("peer_socket")->ItemCount());
    return handled == kPeers ? 0 : 1;
}
