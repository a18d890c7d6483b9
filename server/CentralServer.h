#pragma once

#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <QTimer>

#include <memory>
#include <unordered_map>

#include "net/FrameReader.h"

class Hub;
class QTcpSocket;

// The sockets of fernwave-server: accepts connections, cuts each byte stream
// into frames and hands them to the hub, and writes the hub's frames back.
// A frame whose length is below 4 or above kMaxClientFrameLength, or a
// client that lets more than kMaxPendingOutput bytes pile up unread, loses
// its session; the others go on.
class CentralServer : public QObject {
    Q_OBJECT
public:
    static constexpr quint32 kMaxClientFrameLength = 1024 * 1024;
    static constexpr qint64 kMaxPendingOutput = 8 * 1024 * 1024;
    // How often sessions without a parent are offered some, in ms.
    static constexpr int kParentOfferInterval = 60 * 1000;

    explicit CentralServer(Hub& hub, int parentOfferIntervalMs = kParentOfferInterval, QObject* parent = nullptr);
    ~CentralServer() override;

    bool Listen(const QHostAddress& address, quint16 port);
    QString ErrorString() const { return m_server.errorString(); }
    QHostAddress Address() const { return m_server.serverAddress(); }
    quint16 Port() const { return m_server.serverPort(); }

private:
    struct Connection {
        QTcpSocket* socket = nullptr;
        FrameReader reader{kServerMinFrameLength, kMaxClientFrameLength};
    };

    void OnNewConnection();
    void OnReadyRead(quint64 id);
    void OnDisconnected(quint64 id);
    void Send(quint64 id, const QByteArray& frame);
    // Forgets the connection and closes its socket without telling the hub.
    void Drop(quint64 id, bool flush);
    // The hub forgets the session, then the socket goes.
    void EndSession(quint64 id, const QString& reason);

    Hub& m_hub;
    QTcpServer m_server;
    QTimer m_parentTimer;
    quint64 m_nextId = 1;
    std::unordered_map<quint64, std::unique_ptr<Connection>> m_connections;
};
