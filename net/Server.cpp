/*
 * Keeps one TCP session with the chat server and turns its framed messages into changes of the
 * item graph and into signals. m_state moves from disconnected to connecting (Connect), to logged
 * in (a successful login reply), and back to disconnected on a deliberate Disconnect, a refused
 * login or a socket loss. m_closeRequested and m_abruptlyDisconnected tell those ends apart, so
 * that only an unexpected loss of a logged-in session sets off the half-minute reconnect. Outgoing
 * requests leave marker items such as is_tracked and user_address_request; these are replayed
 * after every login and cleared by the matching replies.
 */
#include "net/Server.h"

#include <initializer_list>
#include <set>
#include <vector>

#include <QCryptographicHash>
#include <QTcpSocket>
#include <QTimer>

#include "core/ItemSet.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/TimerManager.h"
#include "net/PortForwarder.h"
#include "net/ServerSchema.h"

// Set elsewhere; the destructor clears it only when it still points at the object being destroyed.
Server* gp_server = nullptr;

namespace {
// Log category for every line written here.
const QString kCategory = QStringLiteral("server");

// Message codes of the server protocol, named after what they carry.
enum Code : quint32 {
    kLogin = 1,
    kSetWaitPort = 2,
    kGetUserAddress = 3,
    kAddUser = 5,
    kUntrackUser = 6,
    kGetUserStatus = 7,
    kRoomChat = 13,
    kEnterRoom = 14,
    kLeaveRoom = 15,
    kUserJoinedRoom = 16,
    kUserLeftRoom = 17,
    kConnectToPeer = 18,
    kPrivateChat = 22,
    kAcknowledgePrivateChat = 23,
    kFileSearch = 26,
    kSetStatus = 28,
    kKeepAlive = 32,
    kSharedFoldersFiles = 35,
    kGetUserStats = 36,
    kRoomList = 64,
    kPrivilegedUsers = 69,
    kHaveNoParent = 71,
    kParentMinSpeed = 83,
    kParentSpeedRatio = 84,
    kOwnPrivileges = 92,
    kDistributedMessage = 93,
    kAcceptChildren = 100,
    kPossibleParents = 102,
    kWishListSearch = 103,
    kWishListInterval = 104,
    kUploadSpeed = 121,
    kBranchLevel = 126,
    kBranchRoot = 127,
    kDeliveryReport = 128,
    kChildDepth = 129,
    kResetDistributed = 130,
    kPrivateRoomMembers = 133,
    kPrivateRoomAddMember = 134,
    kPrivateRoomRemoveMember = 135,
    kPrivateRoomDropMembership = 136,
    kPrivateRoomDropOwnership = 137,
    kPrivateRoomAdded = 139,
    kPrivateRoomRemoved = 140,
    kPrivateRoomToggle = 141,
    kPrivateRoomAddOperator = 143,
    kPrivateRoomRemoveOperator = 144,
    kPrivateRoomOperatorGranted = 145,
    kPrivateRoomOperatorRevoked = 146,
    kPrivateRoomOperators = 148,
    kRelatedSearches = 153,
    // Used both to tell the server that a peer connection failed and to read the server's notice
    // of the same failure.
    kCantConnectToPeer = 1001,
};

// The guest account: only the default of the "username" and "password"
// settings, used when the user has set none.
const char* const kDefaultUsername = "FernwaveQT";
const char* const kDefaultPassword = "GuestAccountPhrase";

// Every message body starts with its code as a quint32; the length framing is added later by
// SendMessage through FrameMessage.
MemStream NewMessage(quint32 code)
{
    MemStream m;
    m.Write(code);
    return m;
}

// The obfuscated port of a user address reply is the protocol's one 2-byte
// field; a short message leaves it at 0.
bool ReadUInt16(InputStream& stream, quint16& value)
{
    // A failure earlier in a chain of reads also fails this one, so the value keeps its initial 0.
    // Bytes are little-endian: 0x34 then 0x12 gives 0x1234.
    if (stream.ReadFailed())
        return false;
    unsigned char bytes[2];
    if (!stream.ReadBuffer(bytes, 2))
        return false;
    value = quint16(bytes[0] | (bytes[1] << 8));
    return true;
}

// Used where the user may be added to the graph; ExistingUser below is for lookups whose result
// callers test for emptiness.
ItemPtr User(const QString& name)
{
    return d.GetType("user")->GetItem(Value(name));
}

ItemPtr ExistingUser(const QString& name)
{
    return d.GetType("user")->HasItem(Value(name));
}

ItemPtr Room(const QString& name)
{
    return d.GetType("room")->GetItem(Value(name));
}

ItemPtr ExistingRoom(const QString& name)
{
    return d.GetType("room")->HasItem(Value(name));
}

ItemPtr ValueItem(const char* type, const Value& v)
{
    return d.GetType(type)->GetItem(v);
}

bool IsIgnored(const QString& user)
{
    // An unknown user counts as not ignored, and the check adds no user item.
    const ItemPtr u = ExistingUser(user);
    return u && u.IsConnected("is_ignored");
}

// Address, port and obfuscated port belong to the peer layer's schema; a
// message naming them cannot be applied before that schema exists.
bool HasTypes(std::initializer_list<const char*> names)
{
    // Stops at the first missing type and logs its name, so at most one line is logged per
    // message.
    for (const char* name : names) {
        if (!d.HasType(name)) {
            Log(kCategory, 2, QStringLiteral("Message not applied: type %1 is not declared.").arg(QLatin1String(name)));
            return false;
        }
    }
    return true;
}

void StoreUserAddress(ItemPtr user, quint32 address, qint32 port, quint32 obfuscatedPort)
{
    user += ValueItem("user_address", Value(address));
    user += ValueItem("user_port", Value(port));
    user += ValueItem("user_obfuscated_port", Value(obfuscatedPort));
}

void StoreUserStats(ItemPtr user, const UserStats& stats, const QString& countryCode)
{
    user += ValueItem("average_download_speed", Value(stats.speed));
    user += ValueItem("shared_files_count", Value(stats.files));
    user += ValueItem("country_code", Value(countryCode));
}

// Replaces the users of a room's value-less partner (owner, operators or
// members) with the given ones.
void SetRoomPartnerUsers(ItemPtr room, const char* partnerType, const std::list<QString>& users)
{
    // An empty list leaves the partner with no users at all, because the old users are always
    // disconnected first.
    ItemPtr partner = room.NewItem(partnerType);
    partner.Disconnect("user");
    for (const QString& user : users)
        partner += User(user);
}

// Rooms connected to a flag's global item.
ItemSet RoomsWith(const char* flagType)
{
    // Reads the rooms currently carrying a flag; HandleRoomList uses this to strip flags the
    // server no longer reports.
    return g(flagType).GetItems("room");
}
}  // namespace

Server::Server(QObject* parent)
    : QObject(parent), mp_socket(new QTcpSocket(this)), mp_portForwarder(new PortForwarder(this))
{
    connect(mp_socket, &QTcpSocket::connected, this, &Server::OnConnected);
    connect(mp_socket, &QTcpSocket::readyRead, this, &Server::OnSocketReadyToRead);
    connect(mp_socket, &QTcpSocket::errorOccurred, this, &Server::OnSocketError);
    connect(mp_socket, &QTcpSocket::disconnected, this, &Server::OnSocketClosed);
    // Without a timer manager nothing reconnects, sends keep-alives or renews port mappings.
    if (timerManager) {
        connect(timerManager->halfMinuteTimer, &QTimer::timeout, this, &Server::AttemptReconnect);
        connect(timerManager->fiveMinuteTimer, &QTimer::timeout, this, &Server::EveryFiveMinutes);
        connect(timerManager->hourTimer, &QTimer::timeout, this, &Server::RenewPortMapping);
    }
}

Server::~Server()
{
    // Leaving quietly: nobody listens to a session that is being destroyed.
    disconnect(mp_socket, nullptr, this, nullptr);
    mp_socket->abort();
    if (gp_server == this)
        gp_server = nullptr;
}

void Server::CreateData()
{
    ServerSchema::Create();
}

void Server::DataLoaded()
{
    // Only a missing setting is defaulted; a stored "no" stays.
    if (!GetSettingItem("use_upnp"))
        SetSetting("use_upnp", Value("yes"));
}

void Server::Connect()
{
    // Calls made while connecting or logged in are ignored, so the half-minute timer can call this
    // repeatedly.
    if (m_state != StateDisconnected)
        return;
    if (GetSetting("username").isEmpty())
        return;
    // Any leftover socket is reset while the state is still 0, so its closed
    // event is ignored.
    mp_socket->abort();
    // Bytes left from the last session must not be taken as the start of this one's first frame.
    m_frameReader.Clear();
    // A close request belongs to the session it ended; a fresh connection
    // must not let it swallow this session's own loss.
    m_closeRequested = false;
    m_state = StateConnecting;
    emit Connecting();
    // A Connecting listener may already have changed the state; then no socket connection is
    // started.
    if (m_state != StateConnecting)
        return;

    QString host = GetSetting("server_host");
    if (host.isEmpty())
        host = QStringLiteral("localhost");
    // Out-of-range values fall back to kDefaultPort: 0 or 70000 gives the default, 2242 is used as
    // given.
    const long long configuredPort = GetSettingInt("server_port");
    const quint16 port =
        configuredPort > 0 && configuredPort <= 65535 ? quint16(configuredPort) : quint16(kDefaultPort);
    mp_socket->connectToHost(host, port, QIODevice::ReadWrite);
    Log(kCategory, 1, QStringLiteral("Attempting connection on port %1").arg(port));
    Log(kCategory, 2, QStringLiteral("Server host: %1").arg(host));
    // A fresh discovery before every attempt: the router may have changed.
    if (UsesUpnp())
        mp_portForwarder->Init();
}

void Server::Disconnect()
{
    // Only a logged-in session is closed; an attempt still connecting is not cancelled here.
    if (m_state != StateLoggedIn)
        return;
    // Sets the disconnected state and notifies listeners before the socket closes.
    OnDisconnected();
    // Makes OnSocketClosed swallow the closed event of this deliberate close.
    m_closeRequested = true;
    // A deliberate close must not make AttemptReconnect connect again.
    m_abruptlyDisconnected = false;
    mp_socket->close();
    if (mp_socket->state() == QAbstractSocket::UnconnectedState)
        m_closeRequested = false;  // closed at once: no closed event will come
}

void Server::SendMessage(MemStream& message, bool evenIfNotLoggedIn)
{
    // Messages are dropped silently while disconnected; before login only those flagged
    // evenIfNotLoggedIn (the login itself) are written.
    if (m_state == StateDisconnected)
        return;
    if (!evenIfNotLoggedIn && m_state != StateLoggedIn)
        return;
    const MemStream frame = FrameMessage(message);
    mp_socket->write(frame.GetBuffer(), frame.GetBufferLength());
}

// ---- Sending operations ----

void Server::SetAvailabilityStatus(bool available)
{
    // The setting is stored even when offline; OnConnectedToServer sends "away" again after each
    // login. 2 means available and 1 means away.
    SetSetting("availability_status", Value(available ? "available" : "away"));
    SendFields(kSetStatus, quint32(available ? 2 : 1));
}

void Server::TrackUser(const QString& user)
{
    // The is_tracked marker makes repeated calls send nothing, and OnConnectedToServer adds every
    // tracked user again after each login.
    ItemPtr u = User(user);
    if (u.IsConnected("is_tracked"))
        return;
    u.NewItem("is_tracked");
    AddUser(user);
}

void Server::UntrackUser(const QString& user)
{
    // Looks the user up without creating one, and sends nothing for users that are not tracked.
    ItemPtr u = ExistingUser(user);
    if (!u || !u.IsConnected("is_tracked"))
        return;
    u.Disconnect("is_tracked");
    SendFields(kUntrackUser, user);
}

void Server::GetUserAddress(const QString& user)
{
    ItemPtr u = User(user);
    // At most one request per user is outstanding; the kGetUserAddress reply removes the marker,
    // and pending markers are asked again after login.
    if (u.IsConnected("user_address_request"))
        return;
    SendFields(kGetUserAddress, user);
    u.NewItem("user_address_request");
}

void Server::AddUser(const QString& user)
{
    SendFields(kAddUser, user);
}

void Server::GetUserStatus(const QString& user)
{
    SendFields(kGetUserStatus, user);
}

void Server::GetUserStats(const QString& user)
{
    SendFields(kGetUserStats, user);
}

uint Server::SendIndirectConnectionRequest(const QString& user, const QString& type)
{
    // The returned token is the one in the message; a kCantConnectToPeer reply carries it back
    // through IndirectPeerConnectionFailure.
    const quint32 token = m_connectionRequestCounter++;
    SendFields(kConnectToPeer, token, user, type);
    return token;
}

void Server::SendCantConnectToPeer(uint token, const QString& user)
{
    SendFields(kCantConnectToPeer, quint32(token), user);
}

void Server::GetOwnPrivilegesStatus()
{
    SendFields(kOwnPrivileges);
}

void Server::SendFilesFolders(int folders, int files)
{
    SendFields(kSharedFoldersFiles, quint32(folders), quint32(files));
}

void Server::SendUploadSpeed(int speed)
{
    SendFields(kUploadSpeed, quint32(speed));
}

void Server::SetWaitPort(int port, int obfuscatedPort)
{
    SendFields(kSetWaitPort, quint32(port), quint32(1), quint32(obfuscatedPort));
}

void Server::EnterRoom(const QString& room, bool isPrivate)
{
    SendFields(kEnterRoom, room, quint32(isPrivate ? 1 : 0));
}

void Server::LeaveRoom(const QString& room)
{
    // Only rooms marked in_room are left; the local marker and member list are cleared when the
    // server's kLeaveRoom reply arrives.
    const ItemPtr r = ExistingRoom(room);
    if (!r || !r.IsConnected("in_room"))
        return;
    SendFields(kLeaveRoom, room);
}

void Server::GetRoomList()
{
    // Lets the next room list create room items; HandleRoomList sets the setting back to "no".
    SendFields(kRoomList);
    SetSetting("accept_room_list", Value("yes"));
}

void Server::SendRoomChat(const QString& room, const QString& message)
{
    SendFields(kRoomChat, room, message);
}

void Server::SendPrivateChat(const QString& user, const QString& message)
{
    // Line breaks become spaces, so "a\r\nb" is sent as "a  b" with two spaces.
    QString text = message;
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    SendFields(kPrivateChat, user, text);
}

namespace {
MemStream RoomUserMessage(quint32 code, const QString& room, const QString& user)
{
    // Shared layout of the four private-room requests below: room name, then user name.
    MemStream m = NewMessage(code);
    m.Write(room);
    m.Write(user);
    return m;
}
}  // namespace

void Server::AddPrivateRoomMember(const QString& room, const QString& user)
{
    MemStream m = RoomUserMessage(kPrivateRoomAddMember, room, user);
    SendMessage(m);
}

void Server::RemovePrivateRoomMember(const QString& room, const QString& user)
{
    MemStream m = RoomUserMessage(kPrivateRoomRemoveMember, room, user);
    SendMessage(m);
}

void Server::AddPrivateRoomOperator(const QString& room, const QString& user)
{
    MemStream m = RoomUserMessage(kPrivateRoomAddOperator, room, user);
    SendMessage(m);
}

void Server::RemovePrivateRoomOperator(const QString& room, const QString& user)
{
    MemStream m = RoomUserMessage(kPrivateRoomRemoveOperator, room, user);
    SendMessage(m);
}

void Server::GiveUpPrivateRoom(const QString& room)
{
    SendFields(kPrivateRoomDropOwnership, room);
}

void Server::GiveUpPrivateRoomMembership(const QString& room)
{
    SendFields(kPrivateRoomDropMembership, room);
}

void Server::EnablePrivateRoomAdd(bool enabled)
{
    SendFields(kPrivateRoomToggle, enabled);
}

uint Server::FileSearch(const QString& query, bool wishListSearch)
{
    // A wishlist search differs only in its code; the token goes into the message and into the
    // local request record.
    const quint32 token = m_searchTokenCounter++;
    MemStream m = NewMessage(wishListSearch ? kWishListSearch : kFileSearch);
    m.Write(token);
    m.Write(query);
    SendMessage(m);

    // The request is recorded only once the search schema is declared; the signal is emitted
    // either way.
    if (HasTypes({"search_request", "search_request_text", "wishlist_search"})) {
        ItemPtr request = d.GetType("search_request")->NewItem(Value(token));
        request += ValueItem("search_request_text", Value(query));
        if (wishListSearch)
            request += d.GetType("wishlist_search")->GetGlobalNullItem();
    }
    emit SearchRequested(token, query, wishListSearch);
    return token;
}

void Server::GetSearchCorrelations(const QString& query)
{
    SendFields(kRelatedSearches, query);
}

void Server::SendDNetHasParent(bool hasParent)
{
    SendFields(kHaveNoParent, hasParent);
}

void Server::SendDNetCanParent(bool canParent)
{
    SendFields(kAcceptChildren, canParent);
}

void Server::SendDNetLevel(int level)
{
    SendFields(kBranchLevel, quint32(level));
}

void Server::SendDNetGroupLeader(const QString& branchRoot)
{
    SendFields(kBranchRoot, branchRoot);
}

void Server::SendChildDepth(bool nonZero)
{
    SendFields(kChildDepth, nonZero);
}

// ---- Connection ----

void Server::OnConnected()
{
    // A connected signal arriving in any other state is ignored.
    if (m_state != StateConnecting)
        return;
    const ItemPtr username = GetSettingItem("username");
    const ItemPtr password = GetSettingItem("password");
    // Only settings that were never given: an empty password is the user's
    // own, sent as it is for the server to judge.
    if (!username || !password) {
        SetSetting("username", Value(kDefaultUsername));
        SetSetting("password", Value(kDefaultPassword));
    }
    const QString user = GetSetting("username");
    const QString pass = GetSetting("password");
    // Hex MD5 of the name followed by the password: user "a" and password "b" hash "ab".
    const QByteArray digest = QCryptographicHash::hash((user + pass).toUtf8(), QCryptographicHash::Md5).toHex();

    MemStream m = NewMessage(kLogin);
    m.Write(user);
    m.Write(pass);
    m.Write(quint32(kLoginVersion));
    m.Write(std::string(digest.constData(), size_t(digest.size())));
    m.Write(quint32(kLoginTrailer));
    // Still connecting, so the flag is needed for the login to be written at all.
    SendMessage(m, true);
    m_abruptlyDisconnected = false;
    Log(kCategory, 1, QStringLiteral("Connected; logging in as %1.").arg(user));
}

void Server::OnSocketError(QAbstractSocket::SocketError error)
{
    // An error followed by a closed event calls the loss handler twice; the second call finds the
    // state disconnected and does nothing.
    Log(kCategory, 1, QStringLiteral("Socket error %1: %2").arg(int(error)).arg(mp_socket->errorString()));
    HandleConnectionLoss();
}

void Server::OnSocketClosed()
{
    // The flag covers one event only, so any later loss is handled again.
    if (m_closeRequested) {
        m_closeRequested = false;
        return;
    }
    HandleConnectionLoss();
}

void Server::HandleConnectionLoss()
{
    // A failed attempt leaves m_abruptlyDisconnected unchanged, so after an earlier abrupt loss
    // the half-minute timer keeps retrying.
    if (m_state == StateConnecting) {
        m_state = StateDisconnected;
        mp_socket->abort();
        emit ConnectionFailed(QStringLiteral("socket error"));
    } else if (m_state == StateLoggedIn) {
        // Lets AttemptReconnect start a new session on the next half-minute tick.
        m_abruptlyDisconnected = true;
        Log(kCategory, 1, QStringLiteral("Lost the connection to the server."));
        // The socket is reset before anyone hears of the loss, so that a
        // listener may connect again at once.
        m_state = StateDisconnected;
        mp_socket->abort();
        OnDisconnected();
    }
}

void Server::OnSocketReadyToRead()
{
    // A negative result from the reader is handled as a lost connection.
    if (m_frameReader.ReadFrom(*mp_socket) < 0) {
        HandleConnectionLoss();
        return;
    }
    // Stops once a handler disconnects, for example on a refused login, and leaves later frames
    // unread.
    while (m_state != StateDisconnected && m_frameReader.NextMessage(m_receiveStream)) {
        quint32 code = 0;
        m_receiveStream.Read(code);
        HandleMessage(code, m_receiveStream);
    }
    // Checked after the complete frames are handled, so good messages before a bad frame are still
    // applied.
    if (m_frameReader.IsMalformed() && m_state != StateDisconnected) {
        Log(kCategory, 1,
            QStringLiteral("Malformed server frame (length %1); dropping the connection.")
                .arg(m_frameReader.MalformedLength()));
        HandleConnectionLoss();
    }
}

void Server::AttemptReconnect()
{
    // Only an unexpected loss leads to reconnecting; OnConnected clears the flag once the login is
    // sent.
    if (m_abruptlyDisconnected)
        Connect();
}

bool Server::UsesUpnp()
{
    // Anything other than exactly "yes", an empty setting included, turns UPnP off.
    return GetSetting("use_upnp") == QLatin1String("yes");
}

void Server::MapListeningPorts()
{
    mp_portForwarder->AddPortMapping(mp_socket, int(GetSettingInt("listening_port")));
    const int obfuscatedPort = int(GetSettingInt("obfuscated_listening_port"));
    if (obfuscatedPort != 0)
        mp_portForwarder->AddPortMapping(mp_socket, obfuscatedPort);
}

void Server::RenewPortMapping()
{
    // Hourly renewal happens only for a logged-in session with UPnP on.
    if (m_state != StateLoggedIn || !UsesUpnp())
        return;
    Log(kCategory, 1, QStringLiteral("Renewing UPnP port mapping."));
    MapListeningPorts();
}

void Server::EveryFiveMinutes()
{
    SendFields(kKeepAlive);
}

void Server::OnConnectedToServer()
{
    // Runs only while m_firstLoginPending is set and then clears it, so reconnects after a loss do
    // not rejoin autojoin rooms or remap ports; the hourly renewal keeps the mapping.
    if (m_firstLoginPending) {
        m_firstLoginPending = false;
        const ItemSet rooms = RoomsWith("room_autojoin");
        for (const ItemPtr& room : rooms)
            EnterRoom(room.AsString(), false);
        if (UsesUpnp())
            MapListeningPorts();
    }
    // Only "away" is sent again; an available status sends nothing here.
    if (GetSetting("availability_status") == QLatin1String("away")) {
        MemStream m = NewMessage(kSetStatus);
        m.Write(quint32(1));
        SendMessage(m);
    }
    // Replays the tracked users and any pending address requests left over from the last session.
    for (const ItemPtr& user : g("is_tracked").GetItems("user"))
        AddUser(user.AsString());
    for (const ItemPtr& user : g("user_address_request").GetItems("user")) {
        MemStream m = NewMessage(kGetUserAddress);
        m.Write(user.AsString());
        SendMessage(m);
    }
    // Lets the first room list after login create room items.
    SetSetting("accept_room_list", Value("yes"));
}

void Server::OnDisconnected()
{
    // The state changes before the signal, so listeners see the session as already disconnected
    // and may call Connect.
    m_state = StateDisconnected;
    emit Disconnected();
    // Every is_online marker loses its users, so nobody stays shown online without a session.
    for (const ItemPtr& online : g("is_online"))
        online.Disconnect("user");
}

// ---- Receiving ----

void Server::HandleMessage(quint32 code, MemStream& s)
{
    // Reads are chained with &&; after the first failed read the remaining fields keep their
    // initial values and the handler goes on with them.
    if (m_state == StateDisconnected)
        return;
    switch (code) {
    case kLogin: {
        // A login reply outside a connection attempt is ignored.
        if (m_state != StateConnecting)
            return;
        bool success = false;
        s.Read(success);
        if (success) {
            QString greeting, unused;
            quint32 address = 0;
            // These fields are read and then left unused.
            s.Read(greeting) && s.Read(address) && s.Read(unused);
            m_state = StateLoggedIn;
            Log(kCategory, 1, QStringLiteral("Logged in."));
            emit Connected();
            // A Connected listener may already have disconnected; then no login follow-up is sent.
            if (m_state == StateLoggedIn)
                OnConnectedToServer();
        } else {
            QString reason;
            s.Read(reason);
            Log(kCategory, 1, QStringLiteral("Login refused: %1").arg(reason));
            m_state = StateDisconnected;
            // Clears the flag first, so a leftover close request cannot hide the closed event of
            // the next session.
            m_closeRequested = false;
            mp_socket->abort();
            emit ConnectionFailed(reason);
        }
        return;
    }
    case kGetUserAddress: {
        QString user;
        quint32 address = 0, obfuscationType = 0;
        qint32 port = 0;
        quint16 obfuscatedPort = 0;
        s.Read(user) && s.Read(address) && s.Read(port) && s.Read(obfuscationType) && ReadUInt16(s, obfuscatedPort);
        if (!HasTypes({"user_address", "user_port", "user_obfuscated_port"}))
            return;
        ItemPtr u = User(user);
        StoreUserAddress(u, address, port, obfuscationType == 1 ? obfuscatedPort : 0);
        // Removing the marker lets GetUserAddress ask for this user again.
        u.Disconnect("user_address_request");
        return;
    }
    case kAddUser: {
        QString user;
        bool exists = false;
        s.Read(user) && s.Read(exists);
        // Emitted before the check, so an unknown name is reported without adding a user item.
        emit AddUserResponse(user, exists);
        if (!exists)
            return;
        qint32 status = 0;
        UserStats stats;
        s.Read(status) && s.Read(stats);
        ItemPtr u = User(user);
        // A status of zero or less means offline; only an online reply carries a country code.
        if (status <= 0) {
            u.Disconnect("is_online");
        } else {
            QString country;
            s.Read(country);
            u.NewItem("is_online");
            u += ValueItem("country_code", Value(country));
        }
        return;
    }
    case kGetUserStatus: {
        QString user;
        qint32 status = 0;
        bool privileged = false;
        s.Read(user) && s.Read(status) && s.Read(privileged);
        ItemPtr u = User(user);
        if (status > 0)
            u.NewItem("is_online");
        else
            u.Disconnect("is_online");
        // Status 1 means away; status 2 is online and not away. is_privileged is only ever added
        // here, never removed.
        if (status == 1)
            u.NewItem("is_away");
        else
            u.Disconnect("is_away");
        if (privileged)
            u.NewItem("is_privileged");
        return;
    }
    case kRoomChat: {
        QString room, user, message;
        s.Read(room) && s.Read(user) && s.Read(message);
        if (!IsIgnored(user))
            emit RoomChat(room, user, message);
        return;
    }
    case kEnterRoom: {
        QString room;
        std::list<QString> users, countries, operators;
        std::list<qint32> statuses, unused;
        std::vector<UserStats> stats;
        // Per-user stats are collected one element at a time; a failed element stops the chain.
        s.Read(room) && s.Read(users) && s.Read(statuses) && s.ReadElements([&] {
            UserStats one;
            const bool ok = s.Read(one);
            if (ok)
                stats.push_back(one);
            return ok;
        }) &&
            s.Read(unused) && s.Read(countries);
        ItemPtr r = Room(room);
        QString owner;
        // The owner is optional; only when it is present are the operators read and replaced.
        if (s.Read(owner)) {
            s.Read(operators);
            r.NewItem("room_owner") += User(owner);
            SetRoomPartnerUsers(r, "room_operators", operators);
        }
        r.NewItem("in_room");
        // The old member list is dropped before users are re-added, so users who left while we
        // were away go too.
        r.Disconnect("user");
        auto country = countries.begin();
        std::size_t index = 0;
        for (const QString& name : users) {
            ItemPtr u = User(name);
            u += r;
            // Stats and countries are matched to users by position; with 3 users and 2 countries
            // the third user gets an empty country.
            const UserStats one = index < stats.size() ? stats[index] : UserStats();
            StoreUserStats(u, one, country != countries.end() ? *country : QString());
            ++index;
            if (country != countries.end())
                ++country;
        }
        return;
    }
    case kLeaveRoom: {
        QString room;
        s.Read(room);
        ItemPtr r = ExistingRoom(room);
        // Messages for rooms we are not in are ignored.
        if (r && r.IsConnected("in_room")) {
            r.Disconnect("in_room");
            r.Disconnect("user");
        }
        return;
    }
    case kUserJoinedRoom: {
        QString room, user, country;
        quint32 status = 0, unused = 0;
        UserStats stats;
        s.Read(room) && s.Read(user) && s.Read(status) && s.Read(stats) && s.Read(unused) && s.Read(country);
        ItemPtr u = User(user);
        // The room item is created if the join names a room we do not know yet.
        u += Room(room);
        StoreUserStats(u, stats, country);
        return;
    }
    case kUserLeftRoom: {
        QString room, user;
        s.Read(room) && s.Read(user);
        // Neither the room nor the user is created, so a leave for unknown names changes nothing.
        ItemPtr r = ExistingRoom(room);
        ItemPtr u = ExistingUser(user);
        if (r && u)
            u.Disconnect(r);
        return;
    }
    case kConnectToPeer: {
        QString user, type;
        quint32 address = 0, token = 0, obfuscationType = 0, obfuscatedPort = 0;
        qint32 port = 0;
        bool privileged = false;
        s.Read(user) && s.Read(type) && s.Read(address) && s.Read(port) && s.Read(token) && s.Read(privileged) &&
            s.Read(obfuscationType);
        if (obfuscationType == 1)
            s.Read(obfuscatedPort);
        if (!HasTypes({"peer_connection_request", "peer_connection_request_id", "peer_connection_type", "user_address",
                       "user_port", "user_obfuscated_port"}))
            return;
        ItemPtr u = User(user);
        // Each message adds a new request item; repeated tokens are not merged.
        ItemPtr request = d.GetType("peer_connection_request")->NewItem();
        request += ValueItem("peer_connection_request_id", Value(token));
        request += ValueItem("peer_connection_type", Value(type));
        request += u;
        StoreUserAddress(u, address, port, obfuscatedPort);
        if (privileged)
            u.NewItem("is_privileged");
        return;
    }
    case kPrivateChat: {
        quint32 id = 0, time = 0;
        QString user, message;
        bool isNew = false;
        s.Read(id) && s.Read(time) && s.Read(user) && s.Read(message) && s.Read(isNew);
        // The acknowledgement is sent even for ignored senders; only the signal is held back.
        MemStream ack = NewMessage(kAcknowledgePrivateChat);
        ack.Write(id);
        if (!IsIgnored(user))
            emit PrivateChat(user, message, time_t(time), isNew);
        SendMessage(ack);
        // A message containing "privileges" triggers a query of our own privileges.
        if (message.contains(QLatin1String("privileges")))
            GetOwnPrivilegesStatus();
        return;
    }
    case kGetUserStats: {
        QString user;
        UserStats stats;
        s.Read(user) && s.Read(stats);
        emit ReceivedUserStats(user, stats);
        return;
    }
    case kRoomList:
        HandleRoomList(s);
        return;
    case kPrivilegedUsers: {
        std::list<QString> users;
        s.Read(users);
        for (const QString& user : users)
            User(user).NewItem("is_privileged");
        return;
    }
    case kParentMinSpeed: {
        qint32 speed = 0;
        s.Read(speed);
        emit DNetParentMinSpeed(speed);
        return;
    }
    case kParentSpeedRatio: {
        qint32 ratio = 0;
        s.Read(ratio);
        emit DNetParentSpeedConnectionRatio(ratio);
        return;
    }
    case kOwnPrivileges: {
        qint32 seconds = 0;
        s.Read(seconds);
        SetSetting("privileges_time_left", Value(seconds));
        emit ReceivedOwnPrivilegesStatus(seconds);
        return;
    }
    case kDistributedMessage:
        emit DNetMessage(s);
        return;
    case kPossibleParents: {
        DNetParentList parents;
        qint32 count = 0;
        // A count above the limit reads nothing and a negative count loops zero times; after a
        // failed entry the parents read so far are still emitted.
        if (s.Read(count) && count <= InputStream::kMaxContainerCount) {
            for (qint32 n = 0; n < count; ++n) {
                QString user;
                TCPAddress address;
                if (!(s.Read(user) && s.Read(address.first) && s.Read(address.second)))
                    break;
                parents.emplace_back(user, address);
            }
        }
        emit DNetPossibleParents(parents);
        return;
    }
    case kWishListInterval: {
        quint32 seconds = 0;
        s.Read(seconds);
        emit WishListWait(seconds);
        return;
    }
    case kDeliveryReport: {
        qint32 value = 0;
        s.Read(value);
        emit DNetDeliveryReport(value);
        return;
    }
    case kResetDistributed:
        emit DNetReset();
        return;
    case kPrivateRoomMembers:
    case kPrivateRoomOperators: {
        QString room;
        std::list<QString> users;
        s.Read(room) && s.Read(users);
        // The server's list replaces the whole member or operator set.
        SetRoomPartnerUsers(Room(room), code == kPrivateRoomMembers ? "room_members" : "room_operators", users);
        return;
    }
    case kPrivateRoomAddMember:
    case kPrivateRoomRemoveMember:
    case kPrivateRoomAddOperator:
    case kPrivateRoomRemoveOperator: {
        QString room, user;
        s.Read(room) && s.Read(user);
        const bool members = code == kPrivateRoomAddMember || code == kPrivateRoomRemoveMember;
        ItemPtr partner = Room(room).NewItem(members ? "room_members" : "room_operators");
        if (code == kPrivateRoomAddMember || code == kPrivateRoomAddOperator) {
            partner += User(user);
        } else if (ItemPtr u = ExistingUser(user)) {
            partner.Disconnect(u);
        }
        return;
    }
    case kPrivateRoomOperatorGranted:
    case kPrivateRoomOperatorRevoked: {
        QString room;
        s.Read(room);
        ItemPtr r = Room(room);
        if (code == kPrivateRoomOperatorGranted)
            r.NewItem("is_operator");
        else
            r.Disconnect("is_operator");
        return;
    }
    case kPrivateRoomAdded: {
        QString room;
        s.Read(room);
        ItemPtr r = Room(room);
        r.NewItem("is_private");
        r.NewItem("is_member");
        // Being added to a private room also enters it.
        EnterRoom(room, false);
        return;
    }
    case kPrivateRoomRemoved: {
        QString room;
        s.Read(room);
        ItemPtr r = Room(room);
        r.Disconnect("is_member");
        r.Disconnect("is_operator");
        r.Disconnect("is_owner");
        return;
    }
    case kPrivateRoomToggle: {
        bool enabled = false;
        s.Read(enabled);
        SetSetting("accept_private_room_add", Value(enabled ? "yes" : "no"));
        emit PrivateRoomAddEnabled(enabled);
        return;
    }
    case kRelatedSearches:
        HandleSearchCorrelations(s);
        return;
    case kCantConnectToPeer: {
        quint32 token = 0;
        s.Read(token);
        emit IndirectPeerConnectionFailure(token);
        return;
    }
    default:
        return;
    }
}

void Server::HandleRoomList(MemStream& s)
{
    // The setting is read and then reset, so only the first list after a request creates rooms;
    // later lists only update user_count of rooms already known.
    const bool accepting = GetSetting("accept_room_list") == QLatin1String("yes");
    SetSetting("accept_room_list", Value("no"));

    std::list<QString> rooms, owned, joined, operated;
    std::list<qint32> counts, ownedCounts, joinedCounts;
    s.Read(rooms) && s.Read(counts) && s.Read(owned) && s.Read(ownedCounts) && s.Read(joined) && s.Read(joinedCounts) &&
        s.Read(operated);

    auto count = counts.begin();
    for (const QString& name : rooms) {
        // Counts are matched to names by position; a missing count gives 0.
        const qint32 users = count != counts.end() ? *count++ : 0;
        ItemPtr r = accepting ? Room(name) : ExistingRoom(name);
        if (r)
            r += ValueItem("user_count", Value(users));
    }

    // Owned rooms count as joined too. A room flagged is_owner before but missing from this list,
    // say room X, loses the flag in the loop below.
    std::set<QString> ownedNames, memberNames;
    count = ownedCounts.begin();
    for (const QString& name : owned) {
        const qint32 users = count != ownedCounts.end() ? *count++ : 0;
        ItemPtr r = Room(name);
        r += ValueItem("user_count", Value(users));
        r.NewItem("is_owner");
        r.NewItem("is_private");
        r.NewItem("is_member");
        ownedNames.insert(name);
        memberNames.insert(name);
    }
    for (const ItemPtr& r : RoomsWith("is_owner")) {
        if (!ownedNames.count(r.AsString()))
            r.Disconnect("is_owner");
    }

    count = joinedCounts.begin();
    for (const QString& name : joined) {
        const qint32 users = count != joinedCounts.end() ? *count++ : 0;
        ItemPtr r = Room(name);
        r += ValueItem("user_count", Value(users));
        r.NewItem("is_private");
        r.NewItem("is_member");
        memberNames.insert(name);
    }
    for (const ItemPtr& r : RoomsWith("is_member")) {
        if (!memberNames.count(r.AsString()))
            r.Disconnect("is_member");
    }

    // is_operator is only added here; the operator-revoked message removes it.
    for (const QString& name : operated)
        Room(name).NewItem("is_operator");
}

void Server::HandleSearchCorrelations(MemStream& s)
{
    QString query;
    qint32 count = 0;
    std::list<std::pair<QString, qint32>> entries;
    // A count above the limit reads no entries, but the query's old correlations are still cleared
    // below.
    if (s.Read(query) && s.Read(count) && count <= InputStream::kMaxContainerCount) {
        for (qint32 n = 0; n < count; ++n) {
            QString text;
            qint32 rank = 0;
            if (!(s.Read(text) && s.Read(rank)))
                break;
            entries.emplace_back(text, rank);
        }
    }
    if (HasTypes({"search_request_text", "search_correlation", "correlation_rank", "correlation_text"})) {
        ItemPtr queryItem = ValueItem("search_request_text", Value(query));
        // Old correlations of the query are removed first, so the stored set matches this reply
        // exactly.
        queryItem.GetItems("search_correlation").Remove();
        for (const auto& [text, rank] : entries) {
            ItemPtr correlation = d.GetType("search_correlation")->NewItem();
            queryItem += correlation;
            correlation += ValueItem("correlation_rank", Value(rank));
            correlation += ValueItem("correlation_text", Value(text));
        }
    }
    // Emitted even when the schema is missing and nothing was stored.
    emit SearchCorrelations(query);
}
