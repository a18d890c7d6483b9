#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QtGlobal>

#include <deque>
#include <functional>
#include <map>
#include <string>

#include "core/Data.h"
#include "core/DataSaver.h"
#include "net/AttributeTranslationTable.h"
#include "net/FileInfoMap.h"
#include "net/MemStream.h"

class QIODevice;
class QTcpServer;
class QTcpSocket;

// Owns every direct TCP connection to other clients: listens on the plain and
// the obfuscated port, connects directly and through the server's connect-back
// in parallel, frames (and on obfuscated connections scrambles) peer
// messages, decodes them and hands them on through signals. The state of
// every attempt and socket lives in the graph; sockets are named there by
// their address as decimal text (the socket key). GUI thread only.
class PeerMessenger : public QObject, public DataHandler, public DataLoadedEventHandler {
    Q_OBJECT
public:
    // Incoming lengths above this close the connection (bytes).
    static constexpr quint32 kMaxMessageLength = 10485760;
    // The first message of an accepted connection (peer init or indirect
    // answer) is small; one announced longer closes the connection (bytes).
    static constexpr quint32 kMaxFirstMessageLength = 4096;
    // Accepted connections that have not sent their first message yet; more
    // are closed at once, so that a flood holds neither sockets nor memory.
    static constexpr std::size_t kMaxUninitializedSockets = 256;
    // Unsent bytes on one connection, not counting a share listing on its
    // way, beyond which the peer is taken not to read: the connection closes
    // rather than buffer without bound.
    static constexpr qint64 kMaxUnsentBytes = 4 * 1024 * 1024;
    // At most this much waits in a socket's own buffer; the rest of what is
    // queued follows as it drains, so that handing one listing to many peers
    // never copies megabytes per peer into the system in one turn.
    static constexpr qint64 kSendSliceBytes = 64 * 1024;
    // Expiry limits (ms).
    static constexpr qint64 kUnsentMessageLifetimeMs = 300000;
    static constexpr qint64 kAttemptLifetimeMs = 60000;
    static constexpr qint64 kIdleConnectionMs = 120000;
    static constexpr quint16 kDefaultListeningPort = 2235;
    static constexpr quint16 kDefaultObfuscatedPort = 2236;

    // Per-socket read state, created on the first read from a socket.
    struct SocketBufferInfo {
        bool m_readingBody = false;
        quint32 m_messageLength = 0;
        bool m_awaitingFileToken = false;
        bool m_handedOff = false;
        QString m_user;
        MemStream m_buffer;
        bool m_obfuscated = false;
        quint32 m_key = 0;
        qint64 m_createdMs = 0;                     // PeerClock time of the record, for expiry
        bool m_progressed = false;                  // another 100 KiB of a body arrived
        quint32 m_lengthLimit = kMaxMessageLength;  // bytes
        // A file list is being read on a worker: the messages after it wait,
        // so that they are handled in the order they came.
        bool m_readingAside = false;
        // Closed by the peer meanwhile: disposed of once what came first is read.
        bool m_closedAside = false;
    };

    enum class ReadStep { NeedMore, Message, FileToken, TooLong, ReadError };
    // The reading state machine: takes what it can from in and says what
    // happened. Message: info.m_buffer holds the complete (descrambled) body.
    // FileToken: token holds it. TooLong: the announced length is above the
    // limit (info.m_lengthLimit); nothing of the body is read or allocated.
    static ReadStep ReadNext(SocketBufferInfo& info, QIODevice& in, quint32& token);

    explicit PeerMessenger(QObject* parent = nullptr);
    ~PeerMessenger() override;

    // Connections.
    void ConnectToUser(QString user, QString type);
    void RequestDNetConnection(QString user);
    void RequestFileConnectionToUser(QString user);
    // One peer message (code already written) to a user: on the latest
    // messaging connection, or queued while one is made.
    void SendMessage(QString user, MemStream message);
    // Frames (scrambled when obfuscated) and writes one message; false on a
    // write error.
    bool SendMessage(QTcpSocket* socket, MemStream message, bool obfuscated);
    // Our share listing (a complete message, code 5) to a user. Every
    // requester's connection shares the one buffer; a user whose previous
    // listing is still unsent gets no second one.
    void SendSharedFileList(QString user, QByteArray message);
    void SendUnsentMessages(QString user);
    // The user's obfuscated port when non-zero (obfuscated = true), else the plain one.
    static int GetUserPort(ItemPtr user, bool& obfuscated);
    static QString MessageCodeToString(int code);
    // Closes a socket and clears its graph state.
    void DisposeOfSocket(QTcpSocket* socket);
    // Called with each complete message of a messaging connection; false
    // closes the connection.
    bool HandleMessage(QTcpSocket* socket, MemStream& message);
    // One complete message read from socket: its first message (peer init or
    // indirect answer) while it is uninitialized, else a peer message.
    bool HandleIncoming(QTcpSocket* socket, MemStream& message);

    // Senders of peer messages.
    void GetUserSharedFiles(QString user);
    unsigned int RequestUpload(QString user, QString file, long long size);
    void AcceptTransferRequest(QString user, unsigned int token, bool sendSize, long long size);
    void DenyTransferRequest(QString user, unsigned int token, QString reason);
    void QueueDownload(QString user, std::string file);
    void SendUploadPlaceInLine(QString user, QString file, int place);
    void DenyUpload(QString user, QString file, QString reason);
    void QueueUpload(QString user, QString file, long long size);

    // Starts listening (port defaults and the pending port change; with
    // "listening_port_any" on, on ports the system picks).
    void DataLoaded() override;
    // The ports actually listened on (0 when not listening).
    quint16 ListeningPort() const;
    quint16 ObfuscatedListeningPort() const;

    static QString SocketKey(const QTcpSocket* socket);

public slots:
    void EveryHalfMinute();
    // The server session logged in: tell it our ports.
    void OnServerConnected();
    void OnIndirectPeerConnectionFailure(unsigned int token);

signals:
    void FileConnectionAccepted(QString user, QTcpSocket* socket);
    void FileConnectionRequested(QString user, QTcpSocket* socket, unsigned int token);
    void DNetConnectionAccepted(QString user, QTcpSocket* socket);
    void DNetConnectionRequested(QString user, QTcpSocket* socket);
    void ConnectionToUserFailed(QString user, QString type);

    void UserShare(QString user, FileInfoMap& share, AttributeTranslationTable& attributes);
    void SearchResults(ItemPtr searchResults);
    // A peer asked for our share listing; the shares manager answers it.
    void SharedFileListRequested(QString user);
    // The folder as the bytes that came: the answer must carry them unchanged.
    void SharedFilesInFolderRequested(QString user, unsigned int token, std::string folder);
    void FileTransferRequested(QString user, int direction, unsigned int token, std::string file, long long size);
    void FileTransferResponse(QString user, unsigned int token, bool allowed, bool sizePresent, long long size,
                              QString reason);
    void QueueUploadRequested(QString user, QString file);
    void DownloadPlaceInLine(QString user, std::string file, int place);
    void UploadFailed(QString user, std::string file);
    void UploadDenied(QString user, std::string file, QString reason);
    void UploadPlaceInLineRequested(QString user, QString file);
    void QueueDownloadRequested(QString user, std::string file, long long size);

private slots:
    void OnNewConnection();
    void OnNewObfuscatedConnection();
    void OnConnectToPeerSocketConnected();
    void OnConnectToPeerSocketError();
    void OnIndirectResponseSocketConnected();
    void OnSocketError();
    void OnSocketClosed();
    bool DeferWhileReadingAside(QTcpSocket* socket);
    void OnSocketReadyToRead();
    void OnSocketBytesWritten();
    void StartPendingDirectAttempts();
    void StartPendingConnectBacks();

private:
    void Listen(QTcpServer* server, quint16 port, bool obfuscated);
    void AcceptPending(QTcpServer* server, bool obfuscated);
    // Asks the server to have the user connect back for this request.
    void SendIndirectRequest(ItemPtr request);
    void StartDirectAttempt(ItemPtr request, ItemPtr user, const QString& type);
    void DisposeOfPeerConnectionRequest(ItemPtr request);
    void InspectPeerConnectionRequest(ItemPtr request);
    void OnUserAddress(ItemPtr user);
    void OnPeerConnectionRequest(ItemPtr request);
    void OnLastActivityTimeRemoved(ItemPtr item);
    void OnUnsentMessageRemoved(ItemPtr item);
    ItemPtr CreatePeerSocketItem(QTcpSocket* socket, const QString& user, bool obfuscated);
    void ConnectReading(QTcpSocket* socket);
    void DisconnectSocket(QTcpSocket* socket);
    void CloseAndDelete(QTcpSocket* socket);
    void HandOff(QTcpSocket* socket);
    void TouchActivity(QTcpSocket* socket);
    void ReadSocket(QTcpSocket* socket);
    bool HandleFirstMessage(QTcpSocket* socket, SocketBufferInfo& info, MemStream& message);
    bool HandleSearchResults(const QString& user, MemStream& message);
    void ReadSharedFileList(QTcpSocket* socket, const QString& user, MemStream& message);
    ItemPtr SocketItem(const char* type, const QTcpSocket* socket) const;
    QTcpSocket* SocketOf(ItemPtr item) const;
    void ExpireOldEntries();
    // Outgoing bytes: all that was queued, where in that count the last share
    // listing ends, and what is still held here (not yet in the socket's
    // buffer), in order. The listing's unsent rest is not held against the
    // peer: the buffer is shared with every other requester.
    struct Outbound {
        qint64 enqueued = 0;
        qint64 listingEnd = 0;
        std::deque<QByteArray> held;
        qint64 heldBytes = 0;
        qint64 frontOffset = 0;
    };
    qint64 UnsentBytes(const QTcpSocket* socket) const;
    qint64 UnsentListingBytes(const QTcpSocket* socket) const;
    // False (and the connection closed) when the peer has stopped reading.
    bool MayWrite(QTcpSocket* socket);
    bool Enqueue(QTcpSocket* socket, const QByteArray& bytes);
    // Tops the socket's buffer up to a slice from what is held; false on a
    // write error. Everything when all is true (the socket changes hands).
    bool HandOver(QTcpSocket* socket, bool all = false);

    QTcpServer* m_server = nullptr;
    QTcpServer* m_obfuscatedServer = nullptr;
    std::map<QTcpSocket*, SocketBufferInfo> m_buffers;
    std::map<const QTcpSocket*, Outbound> m_outbound;
    bool m_refusingConnections = false;
    // Every socket this object created or accepted and has not disposed of.
    std::map<QString, QTcpSocket*> m_sockets;
    int m_sendOrder = 0;
    bool m_directAttemptsQueued = false;
    bool m_connectBacksQueued = false;
    // Tokens of indirect messaging requests that the direct path settled first.
    // The other side may already send on its connect-back, so one arriving late
    // is still taken (and read) rather than closed with its messages.
    struct SettledIndirect {
        QString user;
        qint64 expiresMs;
    };
    std::map<quint32, SettledIndirect> m_settledIndirect;
    void RememberSettledIndirect(ItemPtr request);
    bool TakeSettledIndirect(quint32 token, QString& user);
};

extern PeerMessenger* peerMessenger;
