/*
 * Runs the server's session logic. Every decoded frame reaches Handle, which dispatches on the
 * message code to a handler that reads fields, updates session, room or tracking state in
 * m_sessions and m_rooms, and replies through Send. Accounts and stored private messages come from
 * Accounts and MessageStore. A session with no name accepts only a login. End tears a session
 * down: it leaves the session's rooms, tells the users tracking it, forgets it and, on request,
 * asks the socket side to close it through m_close. Parent offers for the distributed search tree
 * are built from fields the clients report about themselves.
 */
#include "server/Hub.h"

#include <QDateTime>
#include <QHostAddress>

#include <algorithm>

#include "net/InputStream.h"
#include "net/MemStream.h"
#include "server/Accounts.h"
#include "server/MessageStore.h"
#include "server/ServerMessages.h"

namespace SM = ServerMessages;

namespace {

// Room names: anything readable; a name of control characters or nothing at
// all would only confuse the room lists.
bool IsValidRoomName(const std::string& name)
{
    // Empty names are refused before decoding. Unlike user names, leading and trailing blanks are
    // allowed; only control characters are refused.
    if (name.empty())
        return false;
    const QString text = ToQString(name);
    return std::none_of(text.begin(), text.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

QString Text(const std::string& s)
{
    return ToQString(s);
}

}  // namespace

Hub::Hub(Accounts& accounts, MessageStore& messages, HubOptions options)
    : m_accounts(accounts), m_messages(messages), m_options(std::move(options))
{
}

// For example, "session 7 (ann): closed: login refused" once a name is bound, and "session 7: ..."
// before that.
void Hub::Log(const Session& s, const QString& event)
{
    QString who = QStringLiteral("session %1").arg(s.id);
    if (!s.name.empty())
        who += QStringLiteral(" (%1)").arg(Text(s.name));
    m_log(who + QStringLiteral(": ") + event);
}

// Does nothing if the user has no session, so frames to offline users are dropped.
void Hub::SendToName(const std::string& user, const QByteArray& frame)
{
    if (Session* target = m_sessions.FindByName(user))
        Send(*target, frame);
}

void Hub::SessionStarted(quint64 session, quint32 address)
{
    // The address arrives as a quint32 and is 0 for a peer that is not IPv4, which logs as
    // 0.0.0.0.
    Session& s = m_sessions.Open(session, address);
    Log(s, QStringLiteral("connected from %1").arg(QHostAddress(address).toString()));
}

void Hub::SessionEnded(quint64 session, const QString& reason)
{
    // closeConnection is false because the socket side calls this when the connection is already
    // ending, and it drops the socket itself afterwards.
    if (Session* s = m_sessions.Find(session))
        End(*s, reason, false);
}

void Hub::End(Session& s, const QString& reason, bool closeConnection, bool announceOffline)
{
    Log(s, QStringLiteral("closed: %1").arg(reason));
    const quint64 id = s.id;
    if (!s.name.empty()) {
        // Copied because LeaveRoom erases from s.rooms while this loop runs.
        const std::set<std::string> rooms = s.rooms;
        for (const std::string& name : rooms) {
            if (Room* room = m_rooms.Find(name))
                LeaveRoom(s, *room, false);
        }
        const QByteArray offline = SM::UserStatus(s.name, kStatusOffline, false);
        // A takeover passes announceOffline false, so trackers see no offline notice while the
        // same name comes straight back online.
        for (Session* tracker : announceOffline ? m_sessions.TrackersOf(s.name) : std::vector<Session*>()) {
            if (tracker->id != id)
                Send(*tracker, offline);
        }
    }
    // The session is forgotten before the close request, so the id no longer resolves by the time
    // the socket is dropped.
    m_sessions.Remove(id);
    if (closeConnection)
        m_close(id);
}

void Hub::Handle(quint64 session, MemStream& body)
{
    Session* s = m_sessions.Find(session);
    // Frames for an id with no session, for example one already ended, are ignored.
    if (!s)
        return;
    quint32 code = 0;
    // A body too short to hold the code is dropped without ending the session.
    if (!body.Read(code))
        return;
    if (s->name.empty()) {
        // Nothing but a login counts before one succeeded.
        if (code == ServerCode::kLogin)
            OnLogin(*s, body);
        return;
    }

    switch (code) {
    case ServerCode::kSetWaitPort:
        OnSetWaitPort(*s, body);
        break;
    case ServerCode::kUserAddress:
        OnGetUserAddress(*s, body);
        break;
    case ServerCode::kAddUser:
        OnAddUser(*s, body);
        break;
    case ServerCode::kUntrackUser: {
        std::string user;
        if (ReadFields(body, user))
            m_sessions.Untrack(*s, user);
        break;
    }
    case ServerCode::kUserStatus:
        OnGetUserStatus(*s, body);
        break;
    case ServerCode::kRoomChat:
        OnRoomChat(*s, body);
        break;
    case ServerCode::kEnterRoom:
        OnEnterRoom(*s, body);
        break;
    case ServerCode::kLeaveRoom:
        OnLeaveRoom(*s, body);
        break;
    case ServerCode::kConnectToPeer:
        OnConnectToPeer(*s, body);
        break;
    case ServerCode::kPrivateChat:
        OnPrivateChat(*s, body);
        break;
    case ServerCode::kAcknowledgePrivateChat: {
        quint32 id = 0;
        if (ReadFields(body, id))
            m_messages.Acknowledge(s->name, id);
        break;
    }
    case ServerCode::kFileSearch:
    case ServerCode::kWishListSearch:
        OnSearch(*s, body);
        break;
    case ServerCode::kSetStatus: {
        quint32 status = 0;
        // A client may set only away or online; it cannot make itself offline this way.
        if (ReadFields(body, status) && (status == kStatusAway || status == kStatusOnline))
            SetStatus(*s, status);
        break;
    }
    case ServerCode::kSharedFoldersFiles: {
        quint32 folders = 0, files = 0;
        if (ReadFields(body, folders, files)) {
            s->stats.folders = qint32(folders);
            s->stats.files = qint32(files);
            SendStatsToTrackers(*s);
        }
        break;
    }
    case ServerCode::kUserStats:
        OnGetUserStats(*s, body);
        break;
    case ServerCode::kRoomList:
        SendRoomList(*s);
        break;
    case ServerCode::kHaveNoParent: {
        bool hasParent = false;
        // A session reporting no parent gets candidates at once rather than waiting for the
        // periodic offer.
        if (ReadFields(body, hasParent)) {
            s->hasParent = hasParent;
            if (!hasParent)
                OfferParents(*s);
        }
        break;
    }
    case ServerCode::kPrivileges:
        // Every request is answered with 0.
        Send(*s, SM::Privileges(0));
        break;
    case ServerCode::kCanParent:
        ReadFields(body, s->canParent);
        break;
    case ServerCode::kUploadSpeed: {
        quint32 speed = 0;
        if (ReadFields(body, speed)) {
            // Clamped before the signed cast, so 4000000000 is stored as 2147483647 and the speed
            // stays non-negative.
            s->stats.speed = qint32(qMin<quint32>(speed, 0x7fffffff));
            SendStatsToTrackers(*s);
        }
        break;
    }
    case ServerCode::kBranchLevel:
        ReadFields(body, s->level);
        break;
    case ServerCode::kBranchRoot: {
        std::string root;
        // A root longer than any valid user name cannot name a user and is ignored, which keeps
        // the earlier value.
        if (ReadFields(body, root) && root.size() <= size_t(Accounts::kMaxUserNameBytes))
            s->branchRoot = root;
        break;
    }
    case ServerCode::kChildDepth:
        // Accepted and ignored; the body is not read.
        break;
    case ServerCode::kPrivateRoomAddMember:
    case ServerCode::kPrivateRoomRemoveMember:
    case ServerCode::kPrivateRoomAddOperator:
    case ServerCode::kPrivateRoomRemoveOperator:
        OnPrivateRoomChange(*s, code, body);
        break;
    case ServerCode::kPrivateRoomDropMembership:
        OnDropMembership(*s, body);
        break;
    case ServerCode::kPrivateRoomDropOwnership:
        OnDropOwnership(*s, body);
        break;
    case ServerCode::kPrivateRoomToggle: {
        bool enabled = false;
        if (ReadFields(body, enabled)) {
            s->acceptPrivateRoomAdd = enabled;
            // Echoed back to confirm the setting.
            Send(*s, SM::PrivateRoomToggle(enabled));
        }
        break;
    }
    case ServerCode::kSearchCorrelations: {
        std::string query;
        if (ReadFields(body, query))
            Send(*s, SM::SearchCorrelations(query));
        break;
    }
    case ServerCode::kCannotConnect:
        OnCannotConnect(*s, body);
        break;
    default:
        break;  // keep-alive and codes the server has no use for
    }
}

void Hub::OnLogin(Session& s, MemStream& body)
{
    std::string user, password;
    // An unreadable login is only logged. The session stays open and unnamed, so the client may
    // send another login.
    if (!ReadFields(body, user, password)) {
        Log(s, QStringLiteral("unreadable login"));
        return;
    }
    // Each refusal logs, queues the reason to the client, then ends the session and asks for its
    // connection to close.
    auto refuse = [&](const char* reason) {
        Log(s, QStringLiteral("login as \"%1\" refused: %2").arg(Text(user), QLatin1String(reason)));
        Send(s, SM::LoginFailure(reason));
        End(s, QStringLiteral("login refused"), true);
    };
    // Checked before the account lookup, so an invalid name never creates an account.
    if (!Accounts::IsValidUserName(user))
        return refuse("INVALIDUSERNAME");
    const Accounts::LoginResult result = m_accounts.Login(user, password);
    if (result == Accounts::LoginResult::InvalidPass)
        return refuse("INVALIDPASS");
    if (result == Accounts::LoginResult::Failed)
        return refuse("SERVERERROR");

    // A second login under the same name ends the older session, so the name moves to the new one.
    if (Session* older = m_sessions.FindByName(user)) {
        Log(*older, QStringLiteral("taken over by session %1").arg(s.id));
        End(*older, QStringLiteral("logged in elsewhere"), true, false);
    }
    // Bound after the older session is gone, so FindByName now resolves to this session.
    m_sessions.Bind(s, user);
    s.status = kStatusOnline;
    s.stats.speed = qint32(qMin<quint32>(m_options.initialUploadSpeed, 0x7fffffff));
    Log(s,
        result == Accounts::LoginResult::Created ? QStringLiteral("logged in, account created")
                                                 : QStringLiteral("logged in"));

    // Order of the welcome: login reply, room list, the privilege and parent settings, then stored
    // private messages.
    Send(s, SM::LoginSuccess(m_options.greeting, s.address));
    SendRoomList(s);
    Send(s, SM::PrivilegedUsers({}));
    Send(s, SM::ParentMinSpeed(m_options.parentMinSpeed));
    Send(s, SM::ParentSpeedRatio(m_options.parentSpeedRatio));
    Send(s, SM::WishListInterval(m_options.wishListInterval));
    for (const MessageStore::Message& m : m_messages.Waiting(user))
        Send(s, SM::PrivateChat(m.id, m.time, m.sender, m.text, false));

    const QByteArray online = SM::UserStatus(user, s.status, false);
    for (Session* tracker : m_sessions.TrackersOf(user)) {
        // A user tracking its own name is not told of its own login.
        if (tracker->id != s.id)
            Send(*tracker, online);
    }
}

void Hub::SetStatus(Session& s, quint32 status)
{
    // An unchanged status sends nothing.
    if (s.status == status)
        return;
    s.status = status;
    const QByteArray frame = SM::UserStatus(s.name, status, false);
    for (Session* tracker : m_sessions.TrackersOf(s.name))
        Send(*tracker, frame);
}

void Hub::SendStatsToTrackers(const Session& s)
{
    const QByteArray frame = SM::UserStatsMessage(s.name, s.stats);
    for (Session* tracker : m_sessions.TrackersOf(s.name))
        Send(*tracker, frame);
}

quint32 Hub::StatusOf(const std::string& user)
{
    const Session* target = m_sessions.FindByName(user);
    // No session means offline, even when the account exists.
    return target ? target->status : kStatusOffline;
}

void Hub::OnSetWaitPort(Session& s, MemStream& body)
{
    quint32 port = 0, obfuscationType = 0, obfuscatedPort = 0;
    if (!ReadFields(body, port))
        return;
    s.port = port;
    // The obfuscated port is optional on the wire.
    s.obfuscatedPort = 0;
    if (ReadFields(body, obfuscationType, obfuscatedPort) && obfuscationType == 1)
        s.obfuscatedPort = obfuscatedPort;
}

void Hub::OnGetUserAddress(Session& s, MemStream& body)
{
    std::string user;
    if (!ReadFields(body, user))
        return;
    const Session* target = m_sessions.FindByName(user);
    // Unknown and offline users are answered with zeros for the address and both ports, never with
    // silence.
    if (!target)
        Send(s, SM::UserAddress(user, 0, 0, 0));
    else
        Send(s, SM::UserAddress(user, target->address, target->port, target->obfuscatedPort));
}

void Hub::OnAddUser(Session& s, MemStream& body)
{
    std::string user;
    if (!ReadFields(body, user))
        return;
    const Session* target = m_sessions.FindByName(user);
    // An offline name with an account also counts. The name check comes first, so an invalid name
    // costs no database query.
    const bool exists = target || (Accounts::IsValidUserName(user) && m_accounts.Exists(user));
    if (exists)
        m_sessions.Track(s, user);
    // The reply goes out even for a name that does not exist, with exists false, and only existing
    // names are tracked.
    Send(s,
         SM::AddUserReply(user, exists, target ? target->status : kStatusOffline, target ? target->stats : UserStats(),
                          m_options.country));
}

void Hub::OnGetUserStatus(Session& s, MemStream& body)
{
    std::string user;
    if (ReadFields(body, user))
        Send(s, SM::UserStatus(user, StatusOf(user), false));
}

void Hub::OnGetUserStats(Session& s, MemStream& body)
{
    std::string user;
    if (!ReadFields(body, user))
        return;
    const Session* target = m_sessions.FindByName(user);
    Send(s, SM::UserStatsMessage(user, target ? target->stats : UserStats()));
}

void Hub::OnConnectToPeer(Session& s, MemStream& body)
{
    quint32 token = 0;
    std::string user, type;
    if (!ReadFields(body, token, user, type))
        return;
    Session* target = m_sessions.FindByName(user);
    // Asking for a connection to oneself gets the same immediate refusal.
    if (!target || target->id == s.id) {
        // Nobody to ask: the requester need not wait for its time-out.
        Send(s, SM::CannotConnect(token));
        return;
    }
    // Remembered so that only the asked user can report failure for it.
    s.indirect[token] = user;
    // Dropping the entry at begin() keeps the table at no more than kMaxIndirectPerSession pending
    // tokens.
    if (s.indirect.size() > Sessions::kMaxIndirectPerSession)
        s.indirect.erase(s.indirect.begin());
    // Carries the requester's address and ports so that the target can connect back.
    Send(*target, SM::ConnectToPeer(s.name, type, s.address, s.port, token, false, s.obfuscatedPort));
}

void Hub::OnCannotConnect(Session& s, MemStream& body)
{
    quint32 token = 0;
    std::string user;
    if (!ReadFields(body, token, user))
        return;
    // Here user names the requester. The report counts only if that requester has this token
    // pending for the reporting user, so nobody else can cancel the request.
    Session* requester = m_sessions.FindByName(user);
    if (!requester)
        return;
    auto it = requester->indirect.find(token);
    if (it == requester->indirect.end() || it->second != s.name)
        return;
    // Erased so that a second report for the same token does nothing.
    requester->indirect.erase(it);
    Send(*requester, SM::CannotConnect(token));
}

void Hub::OnPrivateChat(Session& s, MemStream& body)
{
    std::string user, message;
    if (!ReadFields(body, user, message))
        return;
    Session* target = m_sessions.FindByName(user);
    // Messages to names without an account are dropped silently; messages to an offline account
    // are stored for its next login.
    if (!target && !(Accounts::IsValidUserName(user) && m_accounts.Exists(user)))
        return;
    const quint32 now = quint32(QDateTime::currentSecsSinceEpoch());
    // Kept until acknowledged, so that a message lost with a dropped session
    // comes again at the next login.
    const quint32 id = m_messages.Store(user, s.name, now, message);
    // 0 means the store did not keep the message; the sender is not told.
    if (id == 0) {
        Log(s, QStringLiteral("private message to \"%1\" not stored").arg(Text(user)));
        return;
    }
    if (target)
        Send(*target, SM::PrivateChat(id, now, s.name, message, true));
}

void Hub::OnSearch(Session& s, MemStream& body)
{
    quint32 token = 0;
    std::string query;
    if (!ReadFields(body, token, query))
        return;
    // Users with a parent receive it down the distributed tree instead.
    const QByteArray frame = SM::DistributedSearch(s.name, token, query);
    // The searcher itself is skipped.
    m_sessions.ForEachLoggedIn([&](Session& other) {
        if (other.id != s.id && !other.hasParent)
            Send(other, frame);
    });
}

// A session without a parent is its own root. Otherwise its reported root name is looked up, which
// gives null when no root was reported or that user is not logged in.
const Session* Hub::BranchRootOf(const Session& candidate)
{
    if (!candidate.hasParent)
        return &candidate;
    if (candidate.branchRoot.empty())
        return nullptr;
    return m_sessions.FindByName(candidate.branchRoot);
}

void Hub::OfferParents(const Session& s)
{
    std::vector<const Session*> candidates;
    m_sessions.ForEachLoggedIn([&](Session& other) {
        // Only sessions that say they can parent and have a listening port are considered.
        if (other.id == s.id || !other.canParent || other.port == 0)
            return;
        // Never a user of the asker's own branch, nor of a branch whose root
        // is younger than the asker: either could close a loop.
        const Session* root = BranchRootOf(other);
        // Session ids grow with each connection, so for an asker with id 12, a branch rooted at
        // session 5 qualifies but one rooted at 20 does not. A missing root excludes the
        // candidate.
        if (root && root->id < s.id && other.branchRoot != s.name)
            candidates.push_back(&other);
    });
    if (candidates.empty())
        return;
    // Depth is 0 for roots and the reported level otherwise, with negative levels read as 0.
    // Shallower candidates come first, and ties go by name.
    const auto depth = [](const Session* c) { return c->hasParent ? qMax(c->level, 0) : 0; };
    // Only the first kMaxParentCandidates are put in order by partial_sort and sent.
    const size_t count = qMin(candidates.size(), kMaxParentCandidates);
    std::partial_sort(candidates.begin(), candidates.begin() + count, candidates.end(),
                      [&](const Session* a, const Session* b) {
                          return depth(a) != depth(b) ? depth(a) < depth(b) : a->name < b->name;
                      });
    std::vector<SM::ParentCandidate> parents;
    for (size_t i = 0; i < count; ++i)
        parents.push_back({candidates[i]->name, candidates[i]->address, candidates[i]->port});
    Send(s, SM::PossibleParents(parents));
}

void Hub::OfferParentsToAll()
{
    std::vector<const Session*> orphans;
    // Gathered in a first pass and offered in a second, so no offer runs while the session walk is
    // in progress.
    m_sessions.ForEachLoggedIn([&](Session& s) {
        if (!s.hasParent)
            orphans.push_back(&s);
    });
    for (const Session* s : orphans)
        OfferParents(*s);
}

void Hub::SendRoomList(const Session& s)
{
    SM::RoomList list;
    for (const Room* room : m_rooms.VisibleTo(s.name)) {
        // The count is the number of users present, not the number of members.
        const SM::RoomCount count{room->name, qint32(room->present.size())};
        if (!room->isPrivate)
            list.publicRooms.push_back(count);
        else if (room->owner == s.name)
            list.ownedPrivateRooms.push_back(count);
        else
            list.otherPrivateRooms.push_back(count);
        // Operated rooms form a separate list, so a room may appear both there and in one of the
        // three lists above.
        if (room->operators.count(s.name))
            list.operatedRooms.push_back(room->name);
    }
    Send(s, SM::RoomListMessage(list));
}

void Hub::SendPrivateRoomRoles(const Session& s, const Room& room)
{
    // Members and operators go out as two separate messages.
    Send(s,
         SM::RoomAndUsers(ServerCode::kPrivateRoomMembers, room.name,
                          std::vector<std::string>(room.members.begin(), room.members.end())));
    Send(s,
         SM::RoomAndUsers(ServerCode::kPrivateRoomOperators, room.name,
                          std::vector<std::string>(room.operators.begin(), room.operators.end())));
}

void Hub::OnEnterRoom(Session& s, MemStream& body)
{
    std::string name;
    quint32 isPrivate = 0;
    if (!ReadFields(body, name) || !IsValidRoomName(name))
        return;
    // The private flag is optional, and the result of reading it is not checked.
    ReadFields(body, isPrivate);
    Room* room = m_rooms.Find(name);
    if (!room) {
        // Creating a room is refused at the cap before creation, so a session cannot create a room
        // it could not then enter.
        if (s.rooms.size() >= kMaxRoomsPerSession)
            return;
        room = m_rooms.Create(name, isPrivate != 0, s.name);
        // Create may return null; that is only logged and the client gets no reply.
        if (!room) {
            Log(s, QStringLiteral("room \"%1\" not created").arg(Text(name)));
            return;
        }
    }
    // A private room that does not admit the user refuses it with only a log entry.
    if (!room->Admits(s.name)) {
        Log(s, QStringLiteral("refused entry to private room \"%1\"").arg(Text(name)));
        return;
    }
    // Entering a room the user is already in is allowed even at the cap: the room state is sent
    // again and the others get no join notice.
    const bool isNew = !room->IsPresent(s.name);
    if (isNew && s.rooms.size() >= kMaxRoomsPerSession)
        return;
    m_rooms.Enter(*room, s.name);
    s.rooms.insert(name);

    std::vector<SM::Occupant> occupants;
    for (const std::string& user : room->present) {
        // Present names without a session are left out of the occupant list.
        const Session* o = m_sessions.FindByName(user);
        if (o)
            occupants.push_back({user, o->status, o->stats, m_options.country});
    }
    std::optional<SM::PrivateRoomRoles> roles;
    if (room->isPrivate)
        roles = SM::PrivateRoomRoles{room->owner, {room->operators.begin(), room->operators.end()}};
    Send(s, SM::RoomEntered(name, occupants, roles));
    if (room->isPrivate)
        SendPrivateRoomRoles(s, *room);
    if (isNew)
        SendToPresent(*room, SM::UserJoinedRoom(name, {s.name, s.status, s.stats, m_options.country}), s.id);
}

void Hub::SendToPresent(const Room& room, const QByteArray& frame, quint64 except)
{
    for (const std::string& user : room.present) {
        const Session* o = m_sessions.FindByName(user);
        if (o && o->id != except)
            Send(*o, frame);
    }
}

void Hub::SendToRoomMembers(const Room& room, const QByteArray& frame)
{
    // Reaches the owner and all members, present or not; names without a session are skipped in
    // SendToName.
    SendToName(room.owner, frame);
    for (const std::string& member : room.members)
        SendToName(member, frame);
}

void Hub::LeaveRoom(Session& s, Room& room, bool tellLeaver)
{
    const std::string name = room.name;
    // Erased from the session's set before Leave, so the set is cleared even if Leave reports that
    // the user was not present.
    s.rooms.erase(name);
    if (!m_rooms.Leave(room, s.name))
        return;
    if (tellLeaver)
        Send(s, SM::RoomLeft(name));
    SendToPresent(room, SM::UserLeftRoom(name, s.name));
    // An empty public room is removed, while a private room persists with its members; room must
    // not be used after Remove.
    if (!room.isPrivate && room.present.empty())
        m_rooms.Remove(name);
}

void Hub::OnLeaveRoom(Session& s, MemStream& body)
{
    std::string name;
    if (!ReadFields(body, name))
        return;
    if (Room* room = m_rooms.Find(name))
        LeaveRoom(s, *room, true);
}

void Hub::OnRoomChat(Session& s, MemStream& body)
{
    std::string name, message;
    if (!ReadFields(body, name, message))
        return;
    Room* room = m_rooms.Find(name);
    // Chat from a user not present in the room is dropped.
    if (room && room->IsPresent(s.name))
        SendToPresent(*room, SM::RoomChat(name, s.name, message));
}

void Hub::PutOut(Room& room, const std::string& user)
{
    // Only ends the user's presence when the user is logged in and present; membership is changed
    // by the callers.
    if (Session* target = m_sessions.FindByName(user)) {
        if (room.IsPresent(user))
            LeaveRoom(*target, room, true);
    }
}

void Hub::OnPrivateRoomChange(Session& s, quint32 code, MemStream& body)
{
    std::string name, user;
    if (!ReadFields(body, name, user))
        return;
    Room* room = m_rooms.Find(name);
    if (!room)
        return;
    bool changed = false;
    switch (code) {
    case ServerCode::kPrivateRoomAddMember: {
        const Session* target = m_sessions.FindByName(user);
        const bool exists = target || (Accounts::IsValidUserName(user) && m_accounts.Exists(user));
        // An add needs an existing account, and an online target must accept private room adds;
        // for an offline target that setting cannot be checked.
        if (!exists || (target && !target->acceptPrivateRoomAdd))
            break;
        // The requester's name is passed so that the room rules decide whether the change is
        // allowed; false sends nothing and is logged below.
        changed = m_rooms.AddMember(*room, s.name, user);
        if (changed) {
            SendToRoomMembers(*room, SM::RoomAndUser(code, name, user));
            SendToName(user, SM::RoomOnly(ServerCode::kPrivateRoomAdded, name));
        }
        break;
    }
    case ServerCode::kPrivateRoomRemoveMember:
        changed = m_rooms.RemoveMember(*room, s.name, user);
        if (changed) {
            SendToRoomMembers(*room, SM::RoomAndUser(code, name, user));
            SendToName(user, SM::RoomOnly(ServerCode::kPrivateRoomRemoved, name));
            // A removed member who is present is told first and then put out of the room.
            PutOut(*room, user);
        }
        break;
    case ServerCode::kPrivateRoomAddOperator:
        changed = m_rooms.AddOperator(*room, s.name, user);
        if (changed) {
            SendToRoomMembers(*room, SM::RoomAndUser(code, name, user));
            SendToName(user, SM::RoomOnly(ServerCode::kPrivateRoomOperatorAdded, name));
        }
        break;
    case ServerCode::kPrivateRoomRemoveOperator:
        changed = m_rooms.RemoveOperator(*room, s.name, user);
        if (changed) {
            SendToRoomMembers(*room, SM::RoomAndUser(code, name, user));
            SendToName(user, SM::RoomOnly(ServerCode::kPrivateRoomOperatorRemoved, name));
        }
        break;
    default:
        break;
    }
    if (!changed)
        Log(s,
            QStringLiteral("private room change %1 in \"%2\" for \"%3\" refused")
                .arg(code)
                .arg(Text(name), Text(user)));
}

void Hub::OnDropMembership(Session& s, MemStream& body)
{
    std::string name;
    if (!ReadFields(body, name))
        return;
    Room* room = m_rooms.Find(name);
    // If the room is missing or the drop is refused, nothing is sent.
    if (!room || !m_rooms.DropMembership(*room, s.name))
        return;
    SendToRoomMembers(*room, SM::RoomAndUser(ServerCode::kPrivateRoomRemoveMember, name, s.name));
    Send(s, SM::RoomOnly(ServerCode::kPrivateRoomRemoved, name));
    PutOut(*room, s.name);
}

void Hub::OnDropOwnership(Session& s, MemStream& body)
{
    std::string name;
    if (!ReadFields(body, name))
        return;
    Room* room = m_rooms.Find(name);
    // A refusal is only logged; the client gets no reply.
    if (!room || !Rooms::MayDropOwnership(*room, s.name)) {
        Log(s, QStringLiteral("giving up room \"%1\" refused").arg(Text(name)));
        return;
    }
    // Copied because PutOut removes users from room->present while the loop runs.
    const std::vector<std::string> present = room->present;
    for (const std::string& user : present)
        PutOut(*room, user);
    // Members are told after everyone present is put out; then the room is deleted and room
    // becomes invalid.
    SendToRoomMembers(*room, SM::RoomOnly(ServerCode::kPrivateRoomRemoved, name));
    m_rooms.Remove(name);
}
