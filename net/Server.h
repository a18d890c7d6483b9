#pragma once

#include <QAbstractSocket>
#include <QObject>
#include <QString>
#include <QtGlobal>

#include <ctime>
#include <list>
#include <utility>

#include "core/Data.h"
#include "core/DataSaver.h"
#include "net/FrameReader.h"
#include "net/MemStream.h"
#include "net/TCPAddress.h"
#include "net/UserStats.h"

class PortForwarder;
class QTcpSocket;

// The possible parents the server offers: (user name, address) in the order
// received.
using DNetParentList = std::list<std::pair<QString, TCPAddress>>;

// The client's one session with the central server: the connection, the
// login, the reconnect rule, and every server message turned into graph
// changes and signals. Main thread only.
//
// State: 0 disconnected, 1 connecting (socket opening or login sent, no
// answer yet), 2 logged in. Received messages are ignored in state 0.
class Server : public QObject, public DataHandler, public DataLoadedEventHandler {
    Q_OBJECT

public:
    enum : qint32 { StateDisconnected = 0, StateConnecting = 1, StateLoggedIn = 2 };

    static constexpr quint32 kLoginVersion = 157;
    static constexpr quint32 kLoginTrailer = 100;
    static constexpr int kDefaultPort = 2242;

    explicit Server(QObject* parent = nullptr);
    ~Server() override;

    // Declares the server's part of the schema (users, rooms, user list).
    static void CreateData();
    void DataLoaded() override;

    void Connect();
    void Disconnect();
    bool IsConnected() const { return m_state == StateLoggedIn; }
    bool IsAbruptlyDisconnected() const { return m_abruptlyDisconnected; }
    qint32 GetState() const { return m_state; }

    // Frames and writes message (its bytes from offset 0). Dropped unless
    // logged in, or, with evenIfNotLoggedIn, unless the state is 0.
    void SendMessage(MemStream& message, bool evenIfNotLoggedIn = false);
    // Builds a message of the code and the fields in order and sends it.
    template <class... Fields>
    void SendFields(quint32 code, const Fields&... fields)
    {
        MemStream m;
        m.Write(code);
        (m.Write(fields), ...);
        SendMessage(m);
    }

    // Users, status and peer brokering.
    void SetAvailabilityStatus(bool available);
    void TrackUser(const QString& user);
    void UntrackUser(const QString& user);
    void GetUserAddress(const QString& user);
    void AddUser(const QString& user);
    void GetUserStatus(const QString& user);
    void GetUserStats(const QString& user);
    uint SendIndirectConnectionRequest(const QString& user, const QString& type);
    void SendCantConnectToPeer(uint token, const QString& user);
    void GetOwnPrivilegesStatus();
    void SendFilesFolders(int folders, int files);
    void SendUploadSpeed(int speed);
    void SetWaitPort(int port, int obfuscatedPort);

    // Rooms and chat.
    void EnterRoom(const QString& room, bool isPrivate);
    void LeaveRoom(const QString& room);
    void GetRoomList();
    void SendRoomChat(const QString& room, const QString& message);
    void SendPrivateChat(const QString& user, const QString& message);
    void AddPrivateRoomMember(const QString& room, const QString& user);
    void RemovePrivateRoomMember(const QString& room, const QString& user);
    void AddPrivateRoomOperator(const QString& room, const QString& user);
    void RemovePrivateRoomOperator(const QString& room, const QString& user);
    void GiveUpPrivateRoom(const QString& room);
    void GiveUpPrivateRoomMembership(const QString& room);
    void EnablePrivateRoomAdd(bool enabled);

    // Search, wish list and distributed control.
    uint FileSearch(const QString& query, bool wishListSearch);
    void GetSearchCorrelations(const QString& query);
    void SendDNetHasParent(bool hasParent);
    void SendDNetCanParent(bool canParent);
    void SendDNetLevel(int level);
    void SendDNetGroupLeader(const QString& branchRoot);
    void SendChildDepth(bool nonZero);

public slots:
    void OnConnected();
    void OnSocketError(QAbstractSocket::SocketError error);
    void OnSocketReadyToRead();
    void OnSocketClosed();
    // Every 30 s: reconnects only after an abrupt loss of a logged-in session.
    void AttemptReconnect();
    // Every hour while logged in: the router may have forgotten the mappings.
    void RenewPortMapping();
    // Every 300 s: the keep-alive.
    void EveryFiveMinutes();

signals:
    void Connecting();
    void ConnectionFailed(const QString& i_reason);
    void Connected();
    void Disconnected();
    void SearchRequested(uint i_req, const QString& i_search, bool i_wishListSearch);
    void RoomChat(const QString& i_room, const QString& i_user, const QString& i_chat);
    void PrivateChat(const QString& i_user, const QString& i_chat, time_t i_time, bool i_spontaneous);
    void IndirectPeerConnectionFailure(uint i_req);
    void DNetParentMinSpeed(int i_speed);
    void DNetParentSpeedConnectionRatio(int i_ratio);
    void DNetPossibleParents(const DNetParentList& i_parentList);
    void DNetMessage(MemStream& i_message);
    void DNetDeliveryReport(int i_req);
    void DNetReset();
    void ReceivedUserStats(const QString& i_user, const UserStats& i_stats);
    void WishListWait(uint i_waitPeriod);
    void AddUserResponse(const QString& i_user, bool i_added);
    void ReceivedOwnPrivilegesStatus(int i_seconds);
    void SearchCorrelations(const QString& i_search);
    void PrivateRoomAddEnabled(bool i_enabled);

private:
    friend class ServerTestAccess;

    static bool UsesUpnp();
    // Asks the router for the listening port and, unless it is 0, the obfuscated one.
    void MapListeningPorts();
    void HandleMessage(quint32 code, MemStream& stream);
    void OnConnectedToServer();
    void OnDisconnected();
    // A lost or dropped connection, as the current state makes of it.
    void HandleConnectionLoss();
    void HandleRoomList(MemStream& stream);
    void HandleSearchCorrelations(MemStream& stream);

    qint32 m_state = StateDisconnected;
    QTcpSocket* mp_socket = nullptr;
    // Created here, like the session it serves; also reached as portForwarder.
    PortForwarder* mp_portForwarder = nullptr;
    FrameReader m_frameReader{kServerMinFrameLength, kServerMaxFrameLength};
    quint32 m_searchTokenCounter = 1;
    MemStream m_receiveStream;
    quint32 m_connectionRequestCounter = 1;
    bool m_firstLoginPending = true;
    bool m_closeRequested = false;
    bool m_abruptlyDisconnected = false;
};

extern Server* gp_server;
