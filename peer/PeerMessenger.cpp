#include "peer/PeerMessenger.h"

#include <QDateTime>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdlib>
#include <ctime>
#include <sys/time.h>
#include <vector>

#include "core/Log.h"
#include "core/Settings.h"
#include "core/TimerManager.h"
#include "net/FrameReader.h"
#include "net/Server.h"
#include "peer/PeerClock.h"
#include "peer/PeerSchema.h"

// Set by the constructor; the destructor clears it only if it still points at that instance.
PeerMessenger* peerMessenger = nullptr;

namespace {
// Set by the destructor: socket signals that arrive during teardown are ignored.
bool g_peerMessengerDestroyed = false;

const QString kCategory = QStringLiteral("Peer Messenger");

void PeerLog(int level, const QString& message)
{
    Log(kCategory, level, message);
}

// Placed just before "connection" or "peer connection" in log text, hence the trailing space;
// empty when false.
QString ObfuscatedWord(bool obfuscated)
{
    return obfuscated ? QStringLiteral("obfuscated ") : QString();
}

quint32 RandomKey()
{
    // Each of four std::rand() calls gives one byte, the first in the lowest position: low bytes
    // 0x01, 0x02, 0x03, 0x04 give 0x04030201. The seed comes from the constructor.
    quint32 key = 0;
    for (int byte = 0; byte < 4; ++byte)
        key |= quint32(std::rand() & 0xff) << (8 * byte);
    return key;
}

// Used only to name the message in log lines, since SendSharedFileList never reads a code out of
// the list bytes.
constexpr int kSharedFileListCode = 5;

ItemPtr TypeItem(const char* typeName, const Value& value)
{
    return d.GetType(typeName)->GetItem(value);
}

bool ValidPort(int port)
{
    // Accepts 1 to 65535, so a zero port from GetUserPort fails.
    return port > 0 && port <= 65535;
}

// The most recently opened messaging connection of a user; ties on the
// (second-resolution) open time go to the later socket.
ItemPtr LatestPeerSocket(ItemPtr user, int* count = nullptr)
{
    ItemPtr best;
    QDateTime bestTime;
    int n = 0;
    for (ItemPtr socket : user.GetItems("peer_socket")) {
        ++n;
        const QDateTime opened = QDateTime::fromString(socket["connection_open_time"].AsString(), Qt::TextDate);
        if (!best || opened >= bestTime) {
            best = socket;
            bestTime = opened;
        }
    }
    // count covers every peer_socket item of the user, not only those with a readable time;
    // SendMessage logs it.
    if (count)
        *count = n;
    return best;
}
}  // namespace

PeerMessenger::PeerMessenger(QObject* parent) : QObject(parent)
{
    // The teardown flag is cleared so that an instance built after another was destroyed handles
    // socket signals again.
    peerMessenger = this;
    g_peerMessengerDestroyed = false;
    timeval now{};
    gettimeofday(&now, nullptr);
    // Seconds and microseconds together make RandomKey differ between runs started in the same
    // second.
    std::srand(unsigned(now.tv_sec) ^ unsigned(now.tv_usec));

    // PeerSchema::Create is skipped when the uninitialized_socket type already exists.
    if (!d.HasType("uninitialized_socket"))
        PeerSchema::Create();

    // These items hold a QDateTime or a MemStream allocated with new; the handlers delete them, so
    // removing the item releases the object.
    AddItemRemovedHandler("last_activity_time", &PeerMessenger::OnLastActivityTimeRemoved);
    AddItemRemovedHandler("unsent_message", &PeerMessenger::OnUnsentMessageRemoved);

    // Three paths, from user to the address and to each port, all go to OnUserAddress, which only
    // queues StartPendingDirectAttempts.
    for (const char* part : {"user_address", "user_port", "user_obfuscated_port"}) {
        auto* root = new PathNode(&d, "user");
        new PathNode(root, part, PathNodeRelation::HasPartner);
        AddPathHandler(root, &PeerMessenger::OnUserAddress);
    }
    // StartPendingConnectBacks checks again that id, type, address and port are all present before
    // it connects.
    auto* request = new PathNode(&d, "peer_connection_request");
    new PathNode(request, "peer_connection_request_id", PathNodeRelation::HasPartner);
    new PathNode(request, "peer_connection_type", PathNodeRelation::HasPartner);
    auto* user = new PathNode(request, "user", PathNodeRelation::HasPartner);
    new PathNode(user, "user_address", PathNodeRelation::HasPartner);
    new PathNode(user, "user_port", PathNodeRelation::HasPartner);
    AddPathHandler(request, &PeerMessenger::OnPeerConnectionRequest);

    // Both servers are children of this object; AcceptPending takes each accepted socket away from
    // them.
    m_server = new QTcpServer(this);
    m_obfuscatedServer = new QTcpServer(this);
    // Many peers may connect at once; the default backlog of 50 would make
    // the rest wait for the kernel's retry.
    m_server->setListenBacklogSize(1024);
    m_obfuscatedServer->setListenBacklogSize(1024);
    connect(m_server, &QTcpServer::newConnection, this, &PeerMessenger::OnNewConnection);
    connect(m_obfuscatedServer, &QTcpServer::newConnection, this, &PeerMessenger::OnNewObfuscatedConnection);

    // dataSaver, gp_server and timerManager are each optional; a missing one leaves its hook
    // unconnected.
    if (dataSaver)
        dataSaver->AddDataLoadedHandler(this);
    if (gp_server) {
        connect(gp_server, &Server::Connected, this, &PeerMessenger::OnServerConnected);
        connect(gp_server, &Server::IndirectPeerConnectionFailure, this,
                &PeerMessenger::OnIndirectPeerConnectionFailure);
    }
    if (timerManager)
        connect(timerManager->halfMinuteTimer, &QTimer::timeout, this, &PeerMessenger::EveryHalfMinute);
}

PeerMessenger::~PeerMessenger()
{
    // Set first so that any DisposeOfSocket call during teardown returns at once.
    g_peerMessengerDestroyed = true;
    if (dataSaver)
        dataSaver->RemoveDataLoadedHandler(this);
    // The map is moved out before the loop, so nothing triggered by abort can change the map being
    // walked. Each socket is detached from this object's slots before abort, so its signals reach
    // no handler here.
    const auto sockets = std::move(m_sockets);
    for (const auto& [key, socket] : sockets) {
        socket->disconnect(this);
        socket->abort();
        delete socket;
    }
    m_buffers.clear();
    m_outbound.clear();
    // The items name sockets and attempts that are gone now.
    for (const char* type :
         {"uninitialized_socket", "peer_socket", "peer_connection_request_socket", "connect_to_peer_request_socket",
          "indirect_connect_to_peer_request", "connect_to_peer_request", "peer_connection_request", "unsent_message",
          "last_activity_time"})
        d.GetType(type)->GetItems().Remove();
    if (peerMessenger == this)
        peerMessenger = nullptr;
}

QString PeerMessenger::SocketKey(const QTcpSocket* socket)
{
    // The key is the socket's address as a decimal string. It names the socket both in m_sockets
    // and as the value of its items, so it is unique only while that socket lives.
    return QString::number(quintptr(socket));
}

ItemPtr PeerMessenger::SocketItem(const char* type, const QTcpSocket* socket) const
{
    // Looks up the socket's item of the given type with HasItem; the result is null when the
    // socket has none.
    return d.GetType(type)->HasItem(Value(SocketKey(socket)));
}

QTcpSocket* PeerMessenger::SocketOf(ItemPtr item) const
{
    // Maps a socket item back to its QTcpSocket through the key. It gives null for a null item or
    // for a socket no longer in m_sockets, because it was closed or handed off.
    if (!item)
        return nullptr;
    const auto it = m_sockets.find(item.AsString());
    return it == m_sockets.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- listening

void PeerMessenger::DataLoaded()
{
    // Transfer tokens start again at every start; a saved counter is stale.
    SetSetting("transfer_req_counter", Value("1"));
    if (GetSetting("listening_port_any") == QLatin1String("yes")) {
        // Several clients on one machine (tests, trying things out): the
        // system picks both ports, and the settings then name the ports in
        // use, so that the server and the port mapping hear the real ones.
        Listen(m_server, 0, false);
        Listen(m_obfuscatedServer, 0, true);
        // The settings receive the ports actually bound, or 0 where listen failed, because the
        // getters return 0 for a closed server.
        SetSetting("listening_port", Value(int(ListeningPort())));
        SetSetting("obfuscated_listening_port", Value(int(ObfuscatedListeningPort())));
        return;
    }
    if (GetSettingInt("listening_port") == 0) {
        SetSetting("listening_port", Value(int(kDefaultListeningPort)));
        SetSetting("obfuscated_listening_port", Value(int(kDefaultObfuscatedPort)));
    }
    if (GetSettingInt("obfuscated_listening_port") == 0)
        SetSetting("obfuscated_listening_port", Value(GetSettingInt("listening_port") + 1));
    // new_listening_port is a one-shot request: "6000" sets 6000 and 6001, and the item is then
    // removed. A non-number parses as 0, which listenOnSetting refuses.
    const QString newPort = GetSetting("new_listening_port");
    if (!newPort.isEmpty()) {
        const long long port = newPort.toLongLong();
        SetSetting("listening_port", Value(port));
        SetSetting("obfuscated_listening_port", Value(port + 1));
        d.GetType("global")->GetItem(Value("new_listening_port")).Remove();
    }
    const auto listenOnSetting = [this](QTcpServer* server, const char* setting, bool obfuscated) {
        const long long port = GetSettingInt(setting);
        // An out-of-range port closes the server, so an earlier listen does not stay in place.
        if (port <= 0 || port > 65535) {
            server->close();
            PeerLog(1, tr("Not listening: %1 is not a port number").arg(port));
        } else {
            Listen(server, quint16(port), obfuscated);
        }
    };
    listenOnSetting(m_server, "listening_port", false);
    listenOnSetting(m_obfuscatedServer, "obfuscated_listening_port", true);
}

// Port 0 lets the system choose; the log names the port chosen.
void PeerMessenger::Listen(QTcpServer* server, quint16 port, bool obfuscated)
{
    // Closing first lets this run again on a server that is already listening. Listening is on
    // IPv4 only.
    server->close();
    if (server->listen(QHostAddress::AnyIPv4, port))
        PeerLog(1,
                obfuscated ? tr("Listening on port %1 for obfuscated connections").arg(server->serverPort())
                           : tr("Listening on port %1").arg(server->serverPort()));
    else
        PeerLog(1, tr("Could not listen on port %1: %2").arg(port).arg(server->errorString()));
}

quint16 PeerMessenger::ListeningPort() const
{
    // 0 while not listening.
    return m_server->isListening() ? m_server->serverPort() : 0;
}

quint16 PeerMessenger::ObfuscatedListeningPort() const
{
    return m_obfuscatedServer->isListening() ? m_obfuscatedServer->serverPort() : 0;
}

void PeerMessenger::OnServerConnected()
{
    // Reports the configured ports. In listening_port_any mode DataLoaded has already written the
    // bound ports into these settings.
    if (gp_server)
        gp_server->SetWaitPort(int(GetSettingInt("listening_port")), int(GetSettingInt("obfuscated_listening_port")));
}

// ---------------------------------------------------------------- accepting

void PeerMessenger::OnNewConnection()
{
    AcceptPending(m_server, false);
}

void PeerMessenger::OnNewObfuscatedConnection()
{
    AcceptPending(m_obfuscatedServer, true);
}

void PeerMessenger::AcceptPending(QTcpServer* server, bool obfuscated)
{
    // Drains every pending connection, since one newConnection signal can stand for several
    // sockets.
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        // The cap counts accepted sockets still waiting for their first message. Refused sockets
        // are aborted and deleted here and never enter m_sockets.
        if (d.GetType("uninitialized_socket")->ItemCount() >= kMaxUninitializedSockets) {
            // Said once per flood, not once per connection.
            if (!m_refusingConnections)
                PeerLog(1, tr("Too many new connections waiting for their first message, refusing more"));
            m_refusingConnections = true;
            socket->abort();
            delete socket;
            continue;
        }
        // Reset by the next socket that is accepted, so a later flood is logged again.
        m_refusingConnections = false;
        // Owned here until disposed of or handed to another manager, never
        // by the listening server.
        socket->setParent(nullptr);
        socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
        ConnectReading(socket);
        m_sockets[SocketKey(socket)] = socket;
        // ExpireOldEntries closes this socket once it has stayed uninitialized for
        // kAttemptLifetimeMs after socket_creation_time.
        ItemPtr item = d.GetType("uninitialized_socket")->NewItem(Value(SocketKey(socket)));
        item += TypeItem("socket_creation_time", PeerClock::NowText());
        if (obfuscated)
            item += d.GetType("is_obfuscated")->GetGlobalNullItem();
        PeerLog(2, tr("Accepted new %1peer connection").arg(ObfuscatedWord(obfuscated)));
    }
}

void PeerMessenger::ConnectReading(QTcpSocket* socket)
{
    // Qt::UniqueConnection makes repeated calls harmless, since accepted, connect-back and direct
    // "P" sockets all pass through here.
    connect(socket, &QTcpSocket::readyRead, this, &PeerMessenger::OnSocketReadyToRead, Qt::UniqueConnection);
    connect(socket, &QTcpSocket::errorOccurred, this, &PeerMessenger::OnSocketError, Qt::UniqueConnection);
    connect(socket, &QTcpSocket::disconnected, this, &PeerMessenger::OnSocketClosed, Qt::UniqueConnection);
}

void PeerMessenger::DisconnectSocket(QTcpSocket* socket)
{
    // Drops every signal connection from the socket to this object, including bytesWritten and the
    // connect-attempt slots.
    socket->disconnect(this);
}

void PeerMessenger::CloseAndDelete(QTcpSocket* socket)
{
    // Forgets the socket in all three maps and schedules its deletion, but leaves its items to the
    // caller. Once it is gone from m_sockets, a later DisposeOfSocket does not close it again.
    DisconnectSocket(socket);
    m_sockets.erase(SocketKey(socket));
    m_buffers.erase(socket);
    m_outbound.erase(socket);
    socket->abort();
    socket->deleteLater();
}

void PeerMessenger::HandOff(QTcpSocket* socket)
{
    // HandOver with all set first pushes every held byte into Qt's buffer, because m_outbound is
    // dropped next and nothing here would feed the rest. The socket is neither closed nor deleted,
    // only released along with all four kinds of socket item.
    HandOver(socket, true);
    DisconnectSocket(socket);
    m_sockets.erase(SocketKey(socket));
    m_buffers.erase(socket);
    m_outbound.erase(socket);
    for (const char* type :
         {"uninitialized_socket", "peer_socket", "peer_connection_request_socket", "connect_to_peer_request_socket"}) {
        if (ItemPtr item = SocketItem(type, socket))
            item.Remove();
    }
}

ItemPtr PeerMessenger::CreatePeerSocketItem(QTcpSocket* socket, const QString& user, bool obfuscated)
{
    ItemPtr item = d.GetType("peer_socket")->NewItem(Value(SocketKey(socket)));
    item += TypeItem("user", user);
    item += TypeItem("connection_open_time", PeerClock::NowText());
    // A heap QDateTime that TouchActivity updates in place and that ExpireOldEntries reads for the
    // idle limit.
    item += d.GetType("last_activity_time")->NewItem(Value(new QDateTime(PeerClock::Now())));
    if (obfuscated)
        item += d.GetType("is_obfuscated")->GetGlobalNullItem();
    return item;
}

void PeerMessenger::OnLastActivityTimeRemoved(ItemPtr item)
{
    delete item.AsPointer<QDateTime>();
}

void PeerMessenger::OnUnsentMessageRemoved(ItemPtr item)
{
    delete item.AsPointer<MemStream>();
}

void PeerMessenger::TouchActivity(QTcpSocket* socket)
{
    // Does nothing for a socket without a peer_socket item or without an activity time.
    if (ItemPtr activity = SocketItem("peer_socket", socket)["last_activity_time"])
        *activity.AsPointer<QDateTime>() = PeerClock::Now();
}

int PeerMessenger::GetUserPort(ItemPtr user, bool& obfuscated)
{
    const int obfuscatedPort = user["user_obfuscated_port"].AsInt();
    obfuscated = obfuscatedPort != 0;
    return obfuscated ? obfuscatedPort : user["user_port"].AsInt();
}

// ---------------------------------------------------------------- connecting

void PeerMessenger::ConnectToUser(QString user, QString type)
{
    PeerLog(1, tr("Attempting peer connection of type %1 to user %2").arg(type, user));
    ItemPtr userItem = TypeItem("user", user);
    ItemPtr typeItem = TypeItem("peer_connection_type", type);
    // Only one attempt runs per user and type, so repeated SendMessage calls to an unreachable
    // user share one attempt.
    if (d.GetItem(userItem, typeItem, "connect_to_peer_request")) {
        PeerLog(2, tr("Connection attempt to same user of same type already in progress, not re-attempting."));
        return;
    }
    // As the attempt goes on, the direct socket item, the indirect token item and the status are
    // attached to this request.
    ItemPtr request = d.GetType("connect_to_peer_request")->NewItem();
    request += userItem;
    request += typeItem;

    // Both paths succeeding gives a distributed pair two connections, and
    // each side keeps a different one: the parent takes the later as the
    // child's reconnection, the child closes it as an unknown answer. So
    // with an address to try, the indirect path only follows a failure.
    bool directFirst = false;
    // Only "D" with an address and a valid port defers the indirect path. Every other request
    // sends the indirect request at once, alongside any direct try.
    if (type == QLatin1String("D") && userItem["user_address"]) {
        bool obfuscated = false;
        directFirst = ValidPort(GetUserPort(userItem, obfuscated));
    }
    if (directFirst)
        request += d.GetType("indirect_after_direct")->GetGlobalNullItem();
    else
        SendIndirectRequest(request);

    // Without an address, the getting_address status lets StartPendingDirectAttempts pick the
    // request up later. With no gp_server nothing indirect was sent either, so the inspection
    // removes the request and emits ConnectionToUserFailed.
    if (userItem["user_address"]) {
        StartDirectAttempt(request, userItem, type);
    } else {
        PeerLog(2, tr("User address not found, requesting address"));
        request += TypeItem("connect_to_peer_request_status", "getting_address");
        if (gp_server)
            gp_server->GetUserAddress(user);
        else
            InspectPeerConnectionRequest(request);  // no way to learn the address
    }
}

void PeerMessenger::SendIndirectRequest(ItemPtr request)
{
    if (!gp_server)
        return;
    ItemPtr userItem = request["user"];
    ItemPtr typeItem = request["peer_connection_type"];
    PeerLog(2, tr("Also sending indirect connection request."));
    // The server's token becomes the value of the indirect item, which is how
    // OnIndirectPeerConnectionFailure and RememberSettledIndirect find it. Its send_time drives
    // expiry; without gp_server nothing is attached.
    const uint token = gp_server->SendIndirectConnectionRequest(userItem.AsString(), typeItem.AsString());
    ItemPtr indirect = TypeItem("indirect_connect_to_peer_request", Value(token));
    request += indirect;
    indirect += TypeItem("send_time", PeerClock::NowText());
    indirect += userItem;
    indirect += typeItem;
}

void PeerMessenger::RequestDNetConnection(QString user)
{
    ConnectToUser(user, QStringLiteral("D"));
}

void PeerMessenger::RequestFileConnectionToUser(QString user)
{
    ConnectToUser(user, QStringLiteral("F"));
}

void PeerMessenger::StartDirectAttempt(ItemPtr request, ItemPtr user, const QString& type)
{
    bool obfuscated = false;
    const int port = GetUserPort(user, obfuscated);
    // Even without a port the status becomes connecting. The inspection then waits on an indirect
    // request, sends the deferred one, or fails the request.
    if (!ValidPort(port)) {
        PeerLog(2, tr("User %1 has no usable port, not connecting directly").arg(user.AsString()));
        request += TypeItem("connect_to_peer_request_status", "connecting");
        InspectPeerConnectionRequest(request);
        return;
    }
    // A parentless socket owned through m_sockets. Only the connect-attempt slots are connected
    // for now.
    auto* socket = new QTcpSocket;
    m_sockets[SocketKey(socket)] = socket;
    connect(socket, &QTcpSocket::connected, this, &PeerMessenger::OnConnectToPeerSocketConnected);
    connect(socket, &QTcpSocket::errorOccurred, this, &PeerMessenger::OnConnectToPeerSocketError);
    ItemPtr item = d.GetType("connect_to_peer_request_socket")->NewItem(Value(SocketKey(socket)));
    item += TypeItem("socket_creation_time", PeerClock::NowText());
    item += user;
    item += TypeItem("peer_connection_type", type);
    if (obfuscated)
        item += d.GetType("is_obfuscated")->GetGlobalNullItem();
    request += TypeItem("connect_to_peer_request_status", "connecting");
    request += item;
    // The address is stored as an unsigned IPv4 number. The status and socket item are attached
    // before connectToHost, so an error can find the request.
    socket->connectToHost(QHostAddress(user["user_address"].AsUInt()), quint16(port));
}

void PeerMessenger::OnUserAddress(ItemPtr)
{
    // The session stores the address and both ports one after the other:
    // act once all of them are in.
    if (!m_directAttemptsQueued) {
        // The flag folds every partner change made in one event-loop pass into a single queued
        // StartPendingDirectAttempts.
        m_directAttemptsQueued = true;
        QMetaObject::invokeMethod(this, &PeerMessenger::StartPendingDirectAttempts, Qt::QueuedConnection);
    }
}

void PeerMessenger::StartPendingDirectAttempts()
{
    // Cleared first, so partner changes made while this runs queue another pass.
    m_directAttemptsQueued = false;
    // Users are collected first, then deduplicated through the set. A user with several waiting
    // requests is handled once, and status changes made by StartDirectAttempt do not disturb this
    // walk.
    std::vector<Value> waiting;
    for (ItemPtr request : d.GetType("connect_to_peer_request")->GetItems()) {
        if (request["connect_to_peer_request_status"].AsString() == QLatin1String("getting_address") &&
            request["user"]["user_address"])
            waiting.push_back(request["user"].GetValue());
    }
    std::set<Value> users(waiting.begin(), waiting.end());
    for (const Value& name : users) {
        // Looked up again by name, as the user may be gone by the time this queued call runs.
        ItemPtr user = d.GetType("user")->HasItem(name);
        if (!user)
            continue;
        PeerLog(2, tr("User %1 address arrived").arg(user.AsString()));
        // Each request of the user still in getting_address gets its own direct attempt.
        for (ItemPtr request : user.GetItems("connect_to_peer_request")) {
            if (request["connect_to_peer_request_status"].AsString() != QLatin1String("getting_address"))
                continue;
            const QString type = request["peer_connection_type"].AsString();
            PeerLog(2, tr("Attempting direct connection of type %1").arg(type));
            StartDirectAttempt(request, user, type);
        }
    }
}

void PeerMessenger::OnConnectToPeerSocketConnected()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (!socket)
        return;
    // No socket item means the attempt was already settled, for example by a timeout, so the late
    // connection is just closed.
    ItemPtr item = SocketItem("connect_to_peer_request_socket", socket);
    if (!item) {
        CloseAndDelete(socket);
        return;
    }
    socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    const bool obfuscated = item.IsConnected("is_obfuscated");
    const QString user = item["user"].AsString();
    const QString type = item["peer_connection_type"].AsString();
    PeerLog(1, tr("Direct %1connection of type %2 to user %3 successful").arg(ObfuscatedWord(obfuscated), type, user));

    // Greeting on a direct connection: byte 1, our username, the type and a zero word. The
    // connect-back answer begins with byte 0 and the request id instead.
    MemStream init;
    init.Write(quint8(1));
    init.Write(GetSetting("username"));
    init.Write(type);
    init.Write(quint32(0));
    SendMessage(socket, init, obfuscated);
    // Dropped once connected, so later errors go to the reading slots or to the new owner instead
    // of OnConnectToPeerSocketError.
    disconnect(socket, &QTcpSocket::errorOccurred, this, &PeerMessenger::OnConnectToPeerSocketError);
    disconnect(socket, &QTcpSocket::connected, this, &PeerMessenger::OnConnectToPeerSocketConnected);

    // The socket item is removed before the request is disposed of. DisposeOfPeerConnectionRequest
    // then finds no socket item and leaves this connected socket open.
    ItemPtr request = item["connect_to_peer_request"];
    item.Remove();
    if (request) {
        // For "P", a pending indirect token is remembered before disposal removes it, so
        // TakeSettledIndirect can later recognise a connect-back for that token.
        if (type == QLatin1String("P"))
            RememberSettledIndirect(request);
        DisposeOfPeerConnectionRequest(request);
    }

    // "P" stays here as a messaging connection and flushes queued messages at once. "F" and the
    // rest are handed off, with the greeting already pushed, and then announced.
    if (type == QLatin1String("P")) {
        ConnectReading(socket);
        CreatePeerSocketItem(socket, user, obfuscated);
        SendUnsentMessages(user);
    } else if (type == QLatin1String("F")) {
        HandOff(socket);
        emit FileConnectionAccepted(user, socket);
    } else {
        HandOff(socket);
        emit DNetConnectionAccepted(user, socket);
    }
}

void PeerMessenger::OnConnectToPeerSocketError()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (!socket)
        return;
    ItemPtr item = SocketItem("connect_to_peer_request_socket", socket);
    // The socket goes first, and the request is inspected last, so a remaining indirect request
    // keeps it alive.
    CloseAndDelete(socket);
    if (!item)
        return;
    PeerLog(1,
            tr("Direct connection of type %1 to user %2 failed")
                .arg(item["peer_connection_type"].AsString(), item["user"].AsString()));
    ItemPtr request = item["connect_to_peer_request"];
    item.Remove();
    InspectPeerConnectionRequest(request);
}

void PeerMessenger::OnIndirectPeerConnectionFailure(unsigned int token)
{
    // Tokens not found (expired, settled or unknown) are ignored. Removing the indirect item first
    // lets the inspection drop the request unless a direct socket is still pending.
    ItemPtr indirect = d.GetType("indirect_connect_to_peer_request")->HasItem(Value(token));
    if (!indirect)
        return;
    PeerLog(1,
            tr("Indirect connection of type %1 to user %2 failed")
                .arg(indirect["peer_connection_type"].AsString(), indirect["user"].AsString()));
    ItemPtr request = indirect["connect_to_peer_request"];
    indirect.Remove();
    InspectPeerConnectionRequest(request);
}

void PeerMessenger::RememberSettledIndirect(ItemPtr request)
{
    // Keeps token → user for 60 s after a "P" request succeeded directly while its indirect
    // request was still out. Expired entries are swept on each call, and no new token is kept
    // while 1024 remain. A call at now = 100000 ms stores expiry 160000.
    ItemPtr indirect = request["indirect_connect_to_peer_request"];
    if (!indirect)
        return;
    constexpr qint64 kKeepMs = 60000;
    constexpr std::size_t kMostKept = 1024;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (auto it = m_settledIndirect.begin(); it != m_settledIndirect.end();)
        it = it->second.expiresMs <= now ? m_settledIndirect.erase(it) : std::next(it);
    if (m_settledIndirect.size() >= kMostKept)
        return;
    m_settledIndirect[indirect.AsUInt()] = {request["user"].AsString(), now + kKeepMs};
}

bool PeerMessenger::TakeSettledIndirect(quint32 token, QString& user)
{
    // Single use: the entry is erased and user filled in either way. It returns true only if the
    // entry expires after now.
    auto it = m_settledIndirect.find(token);
    if (it == m_settledIndirect.end())
        return false;
    const bool fresh = it->second.expiresMs > QDateTime::currentMSecsSinceEpoch();
    user = it->second.user;
    m_settledIndirect.erase(it);
    return fresh;
}

void PeerMessenger::DisposeOfPeerConnectionRequest(ItemPtr request)
{
    // Closes the request's direct socket and removes its indirect item and the request itself. The
    // socket item goes before CloseAndDelete, so nothing maps back to the closing socket.
    if (ItemPtr socketItem = request["connect_to_peer_request_socket"]) {
        QTcpSocket* socket = SocketOf(socketItem);
        socketItem.Remove();
        if (socket)
            CloseAndDelete(socket);
    }
    if (ItemPtr indirect = request["indirect_connect_to_peer_request"])
        indirect.Remove();
    request.Remove();
}

void PeerMessenger::InspectPeerConnectionRequest(ItemPtr request)
{
    // Called whenever one part of an attempt ends, with a lookup that can be null. A direct socket
    // item or an indirect item keeps the request. Otherwise the deferred indirect request is sent
    // once, after its flag is dropped. Only when nothing is left is the request removed and the
    // failure signalled.
    if (!request)
        return;
    const QString type = request["peer_connection_type"].AsString();
    const QString user = request["user"].AsString();
    PeerLog(2, tr("Inspecting peer connection request of type %1 to user %2 for possible removal.").arg(type, user));
    if (request["connect_to_peer_request_socket"]) {
        PeerLog(3, tr("Socket found. Not removing request."));
    } else if (request["indirect_connect_to_peer_request"]) {
        PeerLog(3, tr("Indirect request found. Not removing request."));
    } else if (request["indirect_after_direct"] && gp_server) {
        request.Disconnect("indirect_after_direct");
        SendIndirectRequest(request);
    } else {
        PeerLog(2, tr("Neither socket nor indirect request found. Removing."));
        // Removed before the signal, so that a receiver may try again at once.
        request.Remove();
        emit ConnectionToUserFailed(user, type);
    }
}

// ---------------------------------------------------------------- connecting back

void PeerMessenger::OnPeerConnectionRequest(ItemPtr)
{
    // Same queuing as OnUserAddress: one StartPendingConnectBacks per event-loop pass.
    if (!m_connectBacksQueued) {
        m_connectBacksQueued = true;
        QMetaObject::invokeMethod(this, &PeerMessenger::StartPendingConnectBacks, Qt::QueuedConnection);
    }
}

void PeerMessenger::StartPendingConnectBacks()
{
    m_connectBacksQueued = false;
    for (ItemPtr request : d.GetType("peer_connection_request")->GetItems()) {
        ItemPtr user = request["user"];
        // Skips requests already being answered and those whose id, type, address or port have not
        // all arrived; a later partner change retries them.
        if (request["peer_connection_request_socket"] || !request["peer_connection_request_id"] ||
            !request["peer_connection_type"] || !user["user_address"] || !user["user_port"])
            continue;
        bool obfuscated = false;
        const int port = GetUserPort(user, obfuscated);
        // The flag is put on the request, because the socket item is removed once the socket
        // connects.
        if (obfuscated)
            request += d.GetType("is_obfuscated")->GetGlobalNullItem();
        auto* socket = new QTcpSocket;
        m_sockets[SocketKey(socket)] = socket;
        connect(socket, &QTcpSocket::connected, this, &PeerMessenger::OnIndirectResponseSocketConnected);
        // The general error and close slots route a failed connect-back to DisposeOfSocket, which
        // reports SendCantConnectToPeer.
        connect(socket, &QTcpSocket::errorOccurred, this, &PeerMessenger::OnSocketError);
        connect(socket, &QTcpSocket::disconnected, this, &PeerMessenger::OnSocketClosed);
        ItemPtr item = d.GetType("peer_connection_request_socket")->NewItem(Value(SocketKey(socket)));
        item += TypeItem("socket_creation_time", PeerClock::NowText());
        request += item;
        PeerLog(
            1,
            tr("Indirect %1peer connection requested from user %2").arg(ObfuscatedWord(obfuscated), user.AsString()));
        // The socket item is attached before this check, so DisposeOfSocket finds the request,
        // reports it to the server and removes it.
        if (!ValidPort(port)) {
            DisposeOfSocket(socket);
            continue;
        }
        socket->connectToHost(QHostAddress(user["user_address"].AsUInt()), quint16(port));
    }
}

void PeerMessenger::OnIndirectResponseSocketConnected()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (!socket)
        return;
    socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    disconnect(socket, &QTcpSocket::connected, this, &PeerMessenger::OnIndirectResponseSocketConnected);
    ItemPtr item = SocketItem("peer_connection_request_socket", socket);
    ItemPtr request = item["peer_connection_request"];
    if (!item || !request) {
        DisposeOfSocket(socket);
        return;
    }
    const bool obfuscated = request.IsConnected("is_obfuscated");
    const QString user = request["user"].AsString();
    const QString type = request["peer_connection_type"].AsString();
    MemStream response;
    // Byte 0 and then the 32-bit request id, unlike the byte-1 greeting of a direct connection.
    response.Write(quint8(0));
    response.Write(quint32(request["peer_connection_request_id"].AsUInt()));
    SendMessage(socket, response, obfuscated);
    // Both items are removed after sending, so a later DisposeOfSocket finds no request to report
    // as failed.
    item.Remove();
    PeerLog(1,
            tr("Response %1connection to indirect request from %2, type %3 opened")
                .arg(ObfuscatedWord(obfuscated), user, type));
    request.Remove();

    if (type == QLatin1String("P")) {
        ConnectReading(socket);
        CreatePeerSocketItem(socket, user, obfuscated);
        SendUnsentMessages(user);
    } else if (type == QLatin1String("F")) {
        // "F" stays here until the peer sends its file token. m_buffers records who sent it and
        // when; without a token, ExpireOldEntries closes it after kAttemptLifetimeMs.
        ConnectReading(socket);
        SocketBufferInfo& info = m_buffers[socket];
        info.m_awaitingFileToken = true;
        info.m_user = user;
        info.m_obfuscated = obfuscated;
        info.m_createdMs = PeerClock::NowMs();
    } else if (type == QLatin1String("D")) {
        HandOff(socket);
        emit DNetConnectionRequested(user, socket);
    } else {
        // Unknown types are closed. The request is already gone, so nothing is reported to the
        // server.
        DisposeOfSocket(socket);
    }
}

// ---------------------------------------------------------------- disposal

void PeerMessenger::OnSocketError()
{
    // Errors and closes both dispose of the socket, except while its data is being read aside.
    if (auto* socket = qobject_cast<QTcpSocket*>(sender()); socket && !DeferWhileReadingAside(socket))
        DisposeOfSocket(socket);
}

void PeerMessenger::OnSocketClosed()
{
    if (auto* socket = qobject_cast<QTcpSocket*>(sender()); socket && !DeferWhileReadingAside(socket))
        DisposeOfSocket(socket);
}

// A peer may send its file list and more, then close: the messages after the
// list are still in the socket and are read before the socket goes.
bool PeerMessenger::DeferWhileReadingAside(QTcpSocket* socket)
{
    const auto reading = m_buffers.find(socket);
    if (reading == m_buffers.end() || !reading->second.m_readingAside)
        return false;
    // Records the close for the reading code to act on once it finishes.
    reading->second.m_closedAside = true;
    return true;
}

void PeerMessenger::DisposeOfSocket(QTcpSocket* socket)
{
    // Does nothing during teardown.
    if (g_peerMessengerDestroyed || !socket)
        return;
    // A socket missing from m_sockets (handed off or already closed) is not touched, but its items
    // and buffers are still cleared below.
    const QString key = SocketKey(socket);
    if (m_sockets.count(key)) {
        // Only sockets this object still owns are closed and deleted.
        DisconnectSocket(socket);
        m_sockets.erase(key);
        socket->close();
        socket->deleteLater();
    }
    PeerLog(2, tr("Disposing of socket"));
    // Only the first matching item type is handled. A connect-back reports failure to the server,
    // while a direct attempt's request is inspected again.
    if (ItemPtr item = SocketItem("peer_connection_request_socket", socket)) {
        PeerLog(3, tr("Identified as peer connection request socket"));
        if (ItemPtr request = item["peer_connection_request"]) {
            PeerLog(3, tr("Request found, removing"));
            if (gp_server)
                gp_server->SendCantConnectToPeer(request["peer_connection_request_id"].AsUInt(),
                                                 request["user"].AsString());
            request.Remove();
        } else {
            PeerLog(3, tr("Request not found"));
        }
        item.Remove();
    } else if (ItemPtr item = SocketItem("uninitialized_socket", socket)) {
        PeerLog(3, tr("Identified as uninitialized socket"));
        item.Remove();
    } else if (ItemPtr item = SocketItem("peer_socket", socket)) {
        PeerLog(3, tr("Identified as peer socket"));
        // Removed on its own so that OnLastActivityTimeRemoved deletes its QDateTime.
        ItemPtr activity = item["last_activity_time"];
        item.Remove();
        if (activity)
            activity.Remove();
    } else if (ItemPtr item = SocketItem("connect_to_peer_request_socket", socket)) {
        ItemPtr request = item["connect_to_peer_request"];
        item.Remove();
        InspectPeerConnectionRequest(request);
    } else {
        PeerLog(3, tr("Socket not identified"));
    }
    m_buffers.erase(socket);
    m_outbound.erase(socket);
}

// ---------------------------------------------------------------- housekeeping

void PeerMessenger::EveryHalfMinute()
{
    ExpireOldEntries();
}

void PeerMessenger::ExpireOldEntries()
{
    const QDateTime now = PeerClock::Now();
    // Values are collected first and each is looked up again with HasItem. An earlier step may
    // already have removed an item, and removing items during a GetItems walk could change that
    // walk.
    const auto olderThan = [&](const char* type, const char* timeType, qint64 limitMs) {
        std::vector<Value> values;
        for (ItemPtr item : d.GetType(type)->GetItems()) {
            if (PeerClock::AgeMs(item[timeType].AsString(), now) >= limitMs)
                values.push_back(item.GetValue());
        }
        return values;
    };

    // Queued messages older than kUnsentMessageLifetimeMs are dropped; their MemStream is deleted
    // with the item.
    for (const Value& v : olderThan("unsent_message", "send_time", kUnsentMessageLifetimeMs)) {
        if (ItemPtr item = d.GetType("unsent_message")->HasItem(v))
            item.Remove();
    }
    for (const Value& v : olderThan("indirect_connect_to_peer_request", "send_time", kAttemptLifetimeMs)) {
        ItemPtr item = d.GetType("indirect_connect_to_peer_request")->HasItem(v);
        if (!item)
            continue;
        PeerLog(1,
                tr("Indirect connection request of type %1 to %2 expired, removing.")
                    .arg(item["peer_connection_type"].AsString(), item["user"].AsString()));
        ItemPtr request = item["connect_to_peer_request"];
        item.Remove();
        InspectPeerConnectionRequest(request);
    }
    // A timed-out direct attempt is closed, and the inspection may then send the deferred indirect
    // request.
    for (const Value& v : olderThan("connect_to_peer_request_socket", "socket_creation_time", kAttemptLifetimeMs)) {
        ItemPtr item = d.GetType("connect_to_peer_request_socket")->HasItem(v);
        if (!item)
            continue;
        PeerLog(1,
                tr("Direct connection attempt of type %1 to %2 timed out, closing.")
                    .arg(item["peer_connection_type"].AsString(), item["user"].AsString()));
        ItemPtr request = item["connect_to_peer_request"];
        QTcpSocket* socket = SocketOf(item);
        item.Remove();
        if (socket)
            CloseAndDelete(socket);
        InspectPeerConnectionRequest(request);
    }
    for (const Value& v : olderThan("peer_connection_request_socket", "socket_creation_time", kAttemptLifetimeMs)) {
        ItemPtr item = d.GetType("peer_connection_request_socket")->HasItem(v);
        if (!item)
            continue;
        ItemPtr request = item["peer_connection_request"];
        PeerLog(1,
                tr("Indirect connection attempt of type %1 to %2 timed out, closing.")
                    .arg(request["peer_connection_type"].AsString(), request["user"].AsString()));
        // Disposal tells the server, which reports the failure to the requester.
        if (QTcpSocket* socket = SocketOf(item))
            DisposeOfSocket(socket);
        else
            item.Remove();
    }
    // Sockets to close are gathered and disposed of only after every walk, since disposal removes
    // items of the types being walked.
    std::vector<QTcpSocket*> idle;
    for (ItemPtr item : d.GetType("peer_socket")->GetItems()) {
        auto* last = item["last_activity_time"].AsPointer<QDateTime>();
        // > limit − 1 on whole milliseconds means ≥ limit, so a connection idle exactly
        // kIdleConnectionMs is closed.
        if (last && last->msecsTo(now) > kIdleConnectionMs - 1) {
            PeerLog(1, tr("Peer connection to user %1 expired, closing.").arg(item["user"].AsString()));
            if (QTcpSocket* socket = SocketOf(item))
                idle.push_back(socket);
        }
    }
    // Accepted connections that never sent their first message, and file
    // connections whose token never came, would otherwise stay open forever.
    for (const Value& v : olderThan("uninitialized_socket", "socket_creation_time", kAttemptLifetimeMs)) {
        ItemPtr item = d.GetType("uninitialized_socket")->HasItem(v);
        if (QTcpSocket* socket = SocketOf(item)) {
            PeerLog(1, tr("Uninitialized peer connection expired, closing."));
            idle.push_back(socket);
        }
    }
    const qint64 nowMs = now.toMSecsSinceEpoch();
    // m_buffers can hold sockets this object no longer owns; the m_sockets check limits closing to
    // sockets still owned here.
    for (const auto& [socket, info] : m_buffers) {
        if (info.m_awaitingFileToken && nowMs - info.m_createdMs >= kAttemptLifetimeMs &&
            m_sockets.count(SocketKey(socket))) {
            PeerLog(1, tr("File connection from user %1 sent no token, closing.").arg(info.m_user));
            idle.push_back(socket);
        }
    }
    // A socket listed twice is disposed of once, since the first disposal erases it from
    // m_sockets.
    for (QTcpSocket* socket : idle) {
        if (m_sockets.count(SocketKey(socket)))
            DisposeOfSocket(socket);
    }
}

// ---------------------------------------------------------------- sending

qint64 PeerMessenger::UnsentBytes(const QTcpSocket* socket) const
{
    const auto it = m_outbound.find(socket);
    // Qt's own write buffer plus what m_outbound still holds back.
    return socket->bytesToWrite() + (it == m_outbound.end() ? 0 : it->second.heldBytes);
}

qint64 PeerMessenger::UnsentListingBytes(const QTcpSocket* socket) const
{
    const auto it = m_outbound.find(socket);
    if (it == m_outbound.end())
        return 0;
    // enqueued minus unsent is how many bytes have been passed on since the socket's queue began,
    // and listingEnd is measured in the same count. Enqueued 1000 with 300 unsent means 700 sent;
    // with listingEnd 900, 200 listing bytes remain.
    const qint64 sent = it->second.enqueued - UnsentBytes(socket);
    return qMax<qint64>(0, it->second.listingEnd - sent);
}

bool PeerMessenger::MayWrite(QTcpSocket* socket)
{
    // The share list does not count toward the limit, so a large list alone never closes the
    // connection. Any other backlog over kMaxUnsentBytes disposes of the socket.
    const qint64 unsent = UnsentBytes(socket) - UnsentListingBytes(socket);
    if (unsent <= kMaxUnsentBytes)
        return true;
    PeerLog(1, tr("Peer does not read: %1 bytes unsent, closing connection").arg(unsent));
    DisposeOfSocket(socket);
    return false;
}

bool PeerMessenger::Enqueue(QTcpSocket* socket, const QByteArray& bytes)
{
    // The first queued message for a socket connects bytesWritten, so each completed write feeds
    // the next slice.
    auto [it, added] = m_outbound.try_emplace(socket);
    if (added)
        connect(socket, &QTcpSocket::bytesWritten, this, &PeerMessenger::OnSocketBytesWritten, Qt::UniqueConnection);
    Outbound& out = it->second;
    // A QByteArray is held by reference, not copied.
    out.held.push_back(bytes);
    out.heldBytes += bytes.size();
    // enqueued only grows; it is the position count that listingEnd uses.
    out.enqueued += bytes.size();
    return HandOver(socket);
}

bool PeerMessenger::HandOver(QTcpSocket* socket, bool all)
{
    const auto it = m_outbound.find(socket);
    if (it == m_outbound.end())
        return true;
    Outbound& out = it->second;
    // Normally data is fed only while Qt's buffer is below kSendSliceBytes, at most one slice per
    // write. A front 2.5 slices long goes out as two slices and a half as the peer reads. With all
    // set, everything held is written now.
    while (!out.held.empty() && (all || socket->bytesToWrite() < kSendSliceBytes)) {
        const QByteArray& front = out.held.front();
        const qint64 n = all ? front.size() - out.frontOffset : qMin(kSendSliceBytes, front.size() - out.frontOffset);
        // An untouched, complete array is written as the QByteArray itself; otherwise a pointer
        // and length are passed.
        const qint64 written =
            n == front.size() ? socket->write(front) : socket->write(front.constData() + out.frontOffset, n);
        // A short write stops here with the rest still held. heldBytes drops only by the bytes
        // actually passed on.
        if (written != n) {
            PeerLog(1, tr("Error writing message to socket: %1").arg(socket->errorString()));
            return false;
        }
        out.heldBytes -= n;
        out.frontOffset += n;
        if (out.frontOffset == front.size()) {
            out.held.pop_front();
            out.frontOffset = 0;
        }
    }
    return true;
}

void PeerMessenger::OnSocketBytesWritten()
{
    if (auto* socket = qobject_cast<QTcpSocket*>(sender()))
        HandOver(socket);
}

bool PeerMessenger::SendMessage(QTcpSocket* socket, MemStream message, bool obfuscated)
{
    if (!MayWrite(socket))
        return false;
    MemStream framed = FrameMessage(message);
    if (obfuscated)
        framed = framed.Obfuscate(RandomKey());
    return Enqueue(socket, QByteArray(framed.GetBuffer(), framed.GetBufferLength()));
}

void PeerMessenger::SendSharedFileList(QString user, QByteArray message)
{
    // Sent on the newest messaging connection. Without one, the list is queued like any message
    // and a "P" connection is requested.
    ItemPtr peerSocket = LatestPeerSocket(TypeItem("user", user));
    QTcpSocket* socket = SocketOf(peerSocket);
    if (!socket) {
        // Kept until a connection is made: a copy of its own.
        MemStream copy;
        copy.WriteBuffer(message.constData(), message.size());
        SendMessage(user, copy);
        return;
    }
    // A list still partly unsent is not sent again, so repeated updates cannot pile copies into
    // the queue.
    if (UnsentListingBytes(socket) > 0) {
        PeerLog(1, tr("Share list still on its way to user %1, not sent again").arg(user));
        return;
    }
    PeerLog(1, tr("Send %1 message to user %2").arg(MessageCodeToString(kSharedFileListCode), user));
    if (!MayWrite(socket))
        return;
    // A plain list goes out without copying, as a 4-byte little-endian length and then the
    // caller's array. A length of 300 gives header bytes 0x2C 0x01 0x00 0x00.
    if (peerSocket.IsConnected("is_obfuscated")) {
        // Scrambled with a key of its own: this connection's copy.
        MemStream copy;
        copy.WriteBuffer(message.constData(), message.size());
        if (!SendMessage(socket, copy, true))
            return;
    } else {
        const quint32 length = quint32(message.size());
        const char header[4] = {char(length), char(length >> 8), char(length >> 16), char(length >> 24)};
        if (!Enqueue(socket, QByteArray(header, 4)) || !Enqueue(socket, message))
            return;
    }
    // Marks where the list ends in the enqueued count, so UnsentListingBytes tracks only this list
    // and MayWrite leaves it out.
    m_outbound[socket].listingEnd = m_outbound[socket].enqueued;
}

void PeerMessenger::SendMessage(QString user, MemStream message)
{
    int code = -1;
    // The code is only logged. The first four bytes are read little-endian, so 05 00 00 00 is 5,
    // and shorter messages log −1.
    if (message.GetBufferLength() >= 4) {
        const auto* b = reinterpret_cast<const unsigned char*>(message.GetBuffer());
        code = int(quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16 | quint32(b[3]) << 24);
    }
    PeerLog(1, tr("Send %1 message to user %2").arg(MessageCodeToString(code), user));
    ItemPtr userItem = TypeItem("user", user);
    int count = 0;
    ItemPtr peerSocket = LatestPeerSocket(userItem, &count);
    if (count == 1)
        PeerLog(2, tr("Found one existing messaging connection to user"));
    else if (count > 1)
        PeerLog(2, tr("Found %1 existing messaging connections to user, picking latest").arg(count));
    if (QTcpSocket* socket = SocketOf(peerSocket)) {
        SendMessage(socket, message, peerSocket.IsConnected("is_obfuscated"));
        return;
    }
    PeerLog(2, tr("Did not find messaging connection to user, queueing unsent message"));
    // Otherwise a heap copy is queued, and OnUnsentMessageRemoved deletes it. send_order keeps
    // call order, send_time drives expiry, and ConnectToUser starts no second "P" attempt while
    // one runs.
    auto* copy = new MemStream;
    copy->WriteBuffer(message.GetBuffer(), message.GetBufferLength());
    ItemPtr unsent = d.GetType("unsent_message")->NewItem(Value(copy));
    unsent += userItem;
    unsent += TypeItem("send_order", Value(m_sendOrder++));
    unsent += TypeItem("send_time", PeerClock::NowText());
    ConnectToUser(user, QStringLiteral("P"));
}

void PeerMessenger::SendUnsentMessages(QString user)
{
    // Queued messages are sent over the newest messaging connection, ordered by send_order. Each
    // is removed only after SendMessage accepts it, and the first failure leaves the rest queued.
    ItemPtr userItem = d.GetType("user")->HasItem(Value(user));
    if (!userItem || !userItem["unsent_message"])
        return;
    ItemPtr peerSocket = LatestPeerSocket(userItem);
    QTcpSocket* socket = SocketOf(peerSocket);
    if (!socket)
        return;
    const std::list<ItemPtr> unsent = userItem.GetItems("unsent_message").SortNumericBy("send_order", true);
    PeerLog(2, tr("Sending %1 pending peer messages to user %2").arg(unsent.size()).arg(user));
    const bool obfuscated = peerSocket.IsConnected("is_obfuscated");
    for (ItemPtr item : unsent) {
        if (!SendMessage(socket, *item.AsPointer<MemStream>(), obfuscated))
            break;
        item.Remove();
    }
}
