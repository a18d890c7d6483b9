#include "server/CentralServer.h"

#include <QTcpSocket>

#include "net/MemStream.h"
#include "server/Hub.h"

namespace {
// A closing socket that still has unsent bytes gets this long to send them.
constexpr int kFlushTimeoutMs = 10 * 1000;
}  // namespace

CentralServer::CentralServer(Hub& hub, int parentOfferIntervalMs, QObject* parent) : QObject(parent), m_hub(hub)
{
    connect(&m_server, &QTcpServer::newConnection, this, &CentralServer::OnNewConnection);
    m_hub.SetSend([this](quint64 id, const QByteArray& frame) { Send(id, frame); });
    m_hub.SetClose([this](quint64 id) { Drop(id, true); });
    connect(&m_parentTimer, &QTimer::timeout, this, [this] { m_hub.OfferParentsToAll(); });
    m_parentTimer.start(parentOfferIntervalMs);
}

CentralServer::~CentralServer()
{
    m_hub.SetSend({});
    m_hub.SetClose({});
    for (auto& [id, connection] : m_connections) {
        connection->socket->disconnect(this);
        connection->socket->abort();
        delete connection->socket;
    }
}

bool CentralServer::Listen(const QHostAddress& address, quint16 port)
{
    // Sessions are accepted as fast as they come; the backlog only bounds
    // the burst of a thousand clients starting at once.
    m_server.setMaxPendingConnections(1024);
    m_server.setListenBacklogSize(1024);
    return m_server.listen(address, port);
}

void CentralServer::OnNewConnection()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        const quint64 id = m_nextId++;
        auto connection = std::make_unique<Connection>();
        connection->socket = socket;
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QTcpSocket::readyRead, this, [this, id] { OnReadyRead(id); });
        // Queued: a write may find the peer gone and emit this at once, while
        // the hub is still working with the session.
        connect(
            socket, &QTcpSocket::disconnected, this, [this, id] { OnDisconnected(id); }, Qt::QueuedConnection);
        m_connections.emplace(id, std::move(connection));
        bool isIPv4 = false;
        quint32 address = socket->peerAddress().toIPv4Address(&isIPv4);
        m_hub.SessionStarted(id, isIPv4 ? address : 0);
        OnReadyRead(id);
    }
}

void CentralServer::OnReadyRead(quint64 id)
{
    auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    Connection& c = *it->second;
    if (c.reader.ReadFrom(*c.socket) < 0) {
        EndSession(id, QStringLiteral("read error"));
        return;
    }
    MemStream body;
    while (c.reader.NextMessage(body)) {
        m_hub.Handle(id, body);
        // The hub may have closed this very session.
        if (!m_connections.count(id))
            return;
    }
    if (c.reader.IsMalformed())
        EndSession(id, QStringLiteral("malformed frame (length %1)").arg(c.reader.MalformedLength()));
}

void CentralServer::OnDisconnected(quint64 id)
{
    if (m_connections.count(id))
        EndSession(id, QStringLiteral("connection closed"));
}

void CentralServer::EndSession(quint64 id, const QString& reason)
{
    m_hub.SessionEnded(id, reason);
    Drop(id, false);
}

void CentralServer::Send(quint64 id, const QByteArray& frame)
{
    auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    QTcpSocket* socket = it->second->socket;
    if (socket->bytesToWrite() + frame.size() > kMaxPendingOutput) {
        // The hub may be iterating over sessions: end this one afterwards.
        QMetaObject::invokeMethod(
            this,
            [this, id] {
                if (m_connections.count(id))
                    EndSession(id, QStringLiteral("not reading its messages"));
            },
            Qt::QueuedConnection);
        return;
    }
    socket->write(frame);
    // Straight to the kernel: a fan-out to a thousand sessions then needs no
    // thousand write notifiers and no extra pass of the event loop.
    socket->flush();
}

void CentralServer::Drop(quint64 id, bool flush)
{
    auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    QTcpSocket* socket = it->second->socket;
    m_connections.erase(it);
    socket->disconnect(this);
    if (flush && socket->state() == QAbstractSocket::ConnectedState) {
        // Let a refusal reach the client before the connection goes.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(kFlushTimeoutMs, socket, [socket] { socket->abort(); });
        socket->disconnectFromHost();
        return;
    }
    socket->abort();
    socket->deleteLater();
}
