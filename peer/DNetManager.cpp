/*
 * Keeps this client's place in a tree of peer connections: at most one parent, up to
 * kMaxParentCandidates candidates and up to kMaxChildren children. Each of these is a socket
 * tracked under SocketKey and paired with a FrameReader. Server notices arrive through the OnDNet
 * slots, and socket bytes go through ReadFrames. ReadFrames hands each complete frame to
 * HandleMessage for parent or candidate links, or to HandleChildMessage for children. All lasting
 * state lives in the data graph: named values under "dnet_global", plus child and candidate items
 * keyed by the socket's key. Because of this, closing a link must remove its item and Dispose its
 * socket. A candidate becomes the parent on its first search frame through Adopt, and level and
 * group leader then flow down to the children and up to the server.
 */
#include "peer/DNetManager.h"

#include <algorithm>
#include <limits>

#include <QTcpSocket>

#include "core/Data.h"
#include "core/Log.h"
#include "core/PathNode.h"
#include "core/Settings.h"
#include "net/FrameReader.h"
#include "peer/DNetFrame.h"
#include "peer/DNetSchema.h"
#include "peer/PeerMessenger.h"
#include "peer/PeerSchema.h"

namespace {
const QString kCategory = QStringLiteral("Distributed Network");

void Note(int level, const QString& message)
{
    Log(kCategory, level, message);
}
}  // namespace

// Set by the constructor; the destructor clears it only while it still points at that same
// instance.
DNetManager* dnetManager = nullptr;

// Registers itself as the global instance before declaring anything. Each schema is declared only
// when its marker type is missing, so a second manager does not declare the types again.
DNetManager::DNetManager()
{
    dnetManager = this;
    // Candidates' addresses live in the peer layer's types.
    if (!d.HasType("uninitialized_socket"))
        PeerSchema::Create();
    if (!d.HasType("dnet_global"))
        DNetSchema::Create();
    // A new average upload speed may change whether we can take children.
    auto* root = new PathNode(d.GetType("global")->GetItem(Value("upload_speed")));
    new PathNode(root, "global_value", PathNodeRelation::HasPartner);
    AddPathHandler(root, &DNetManager::OnUploadSpeed);
}

void DNetManager::OnUploadSpeed(ItemPtr)
{
    DetermineCanParent();
}

// Each tracked socket is cut off from this object's slots first, so no signal reaches a destroyed
// manager. Deletion goes through the event loop; the frame readers go with m_readers.
DNetManager::~DNetManager()
{
    if (dnetManager == this)
        dnetManager = nullptr;
    for (auto& [key, socket] : m_sockets) {
        socket->disconnect(this);
        socket->deleteLater();
    }
}

ItemPtr DNetManager::GetValueItem(const char* name)
{
    // The "dnet_global" lookup creates the named item if needed (the schema marks it so). The
    // result is its connected "dnet_value" item, or a null ItemPtr when none is connected.
    return d.GetType("dnet_global")->GetItem(Value(name))["dnet_value"];
}

QString DNetManager::GetValue(const char* name)
{
    return GetValueItem(name).AsString();
}

bool DNetManager::HasValue(const char* name)
{
    return bool(GetValueItem(name));
}

void DNetManager::SetValue(const char* name, const Value& value)
{
    // Value items are looked up by their value, so two names holding the same value share one
    // "dnet_value" item. The relation declared in DNetSchema gives each name a single value.
    ItemPtr global = d.GetType("dnet_global")->GetItem(Value(name));
    global += d.GetType("dnet_value")->GetItem(value);
}

void DNetManager::ClearValue(const char* name)
{
    // Only the link is cut; a shared "dnet_value" item stays for any other name that uses it.
    d.GetType("dnet_global")->GetItem(Value(name)).Disconnect("dnet_value");
}

// SetLevel stores the level as an int and keeps "none" as absence, so a missing item means no
// level.
std::optional<qint32> DNetManager::Level()
{
    const ItemPtr level = GetValueItem("dnet_level");
    if (!level)
        return std::nullopt;
    return qint32(level.AsInt());
}

// Example: uploadSpeed 51200, minSpeed 20 and ratio 5. 51200 is not below 20 * 1024 = 20480. Then
// 512000 / 1024 = 500 and 500 / 5 = 100, so capacity is 100. With 100 children canParent is false,
// and with 99 it is true, because capacity must exceed the child count.
DNetManager::CanParentDecision DNetManager::DecideCanParent(qint64 uploadSpeed, qint32 minSpeed, qint32 ratio,
                                                            qint64 children)
{
    CanParentDecision decision;
    // 64-bit throughout: minSpeed * 1024 and uploadSpeed * 10 overflow 32 bits.
    if (uploadSpeed < qint64(minSpeed) * 1024) {
        decision.belowMinimum = true;
        return decision;
    }
    // A ratio of zero or below would divide by zero or give a negative
    // capacity: no children then.
    if (ratio <= 0)
        return decision;
    // Clamping keeps speed * 10 inside qint64. Any larger speed yields the same capacity as the
    // clamp value.
    const qint64 speed = std::min<qint64>(uploadSpeed, std::numeric_limits<qint64>::max() / 10);
    decision.capacity = ((speed * 10) / 1024) / ratio;
    decision.canParent = decision.capacity > children;
    return decision;
}

// Example: reports {0, 3} give max(1, 4) = 4, and an empty list gives 0. A report at the quint32
// maximum stays there instead of wrapping to 0.
quint32 DNetManager::ComputeChildDepth(const std::vector<quint32>& reportedDepths)
{
    quint32 depth = 0;
    for (quint32 reported : reportedDepths) {
        const quint32 below = reported == std::numeric_limits<quint32>::max() ? reported : reported + 1;
        depth = std::max(depth, below);
    }
    return depth;
}

// Counts every "dnet_child" item. These are created only for accepted child sockets and removed
// when they close.
std::size_t DNetManager::ChildCount() const
{
    return d.GetType("dnet_child")->ItemCount();
}

// The socket's pointer value written as decimal text. A later socket may get a freed address,
// which is why Dispose erases the key.
QString DNetManager::SocketKey(const QTcpSocket* socket)
{
    return QString::number(quintptr(socket));
}

// Child and candidate items carry the socket key as their value, so the item maps back to its
// socket. The result is null for a null item or for a key no longer tracked.
QTcpSocket* DNetManager::SocketOf(ItemPtr item) const
{
    if (!item)
        return nullptr;
    const auto it = m_sockets.find(item.AsString());
    return it == m_sockets.end() ? nullptr : it->second;
}

// Tracking a socket again replaces its reader, and any partial frame in the old reader is lost.
void DNetManager::Track(QTcpSocket* socket)
{
    m_sockets[SocketKey(socket)] = socket;
    m_readers[socket] = std::make_unique<FrameReader>(0, kPeerMaxFrameLength);
}

// Slots are detached before abort, so signals raised during abort do not re-enter the close
// handlers. Erasing the reader is what ReadFrames checks to stop. deleteLater is used because this
// may run inside a slot triggered by this very socket.
void DNetManager::Dispose(QTcpSocket* socket)
{
    if (!socket)
        return;
    socket->disconnect(this);
    m_sockets.erase(SocketKey(socket));
    m_readers.erase(socket);
    socket->abort();
    socket->deleteLater();
}

// Queues the framed bytes with no backlog check, unlike SendMessageToChildren.
void DNetManager::SendTo(QTcpSocket* socket, const MemStream& message)
{
    const MemStream frame = FrameMessage(message);
    socket->write(frame.GetBuffer(), frame.GetBufferLength());
}

void DNetManager::SendMessageToChildren(const MemStream& message)
{
    // The message is framed once, and the same bytes go to every child.
    const MemStream frame = FrameMessage(message);
    std::vector<QTcpSocket*> stalled;
    for (const ItemPtr& child : d.GetType("dnet_child")->GetItems()) {
        QTcpSocket* socket = SocketOf(child);
        if (!socket)
            continue;
        // A child with more than kMaxChildBacklog (1 MiB) already queued gets nothing further and
        // is closed.
        if (socket->bytesToWrite() > kMaxChildBacklog)
            stalled.push_back(socket);
        else
            socket->write(frame.GetBuffer(), frame.GetBufferLength());
    }
    // Closing waits until the walk is over, so removing child items does not change the list while
    // it is being walked.
    for (QTcpSocket* socket : stalled) {
        Note(1, QStringLiteral("Child does not read, closing child connection"));
        ChildClosed(socket);
    }
}

void DNetManager::SendRootStateTo(QTcpSocket* child)
{
    // Level 0 marks the root. Without a username no group leader frame is sent at all.
    SendTo(child, BuildDNetLevel(0));
    if (!GetSetting("username").isEmpty())
        SendTo(child, BuildDNetGroupLeader(GetSetting("username")));
}

void DNetManager::SendRootStateToChildren()
{
    SendMessageToChildren(BuildDNetLevel(0));
    if (!GetSetting("username").isEmpty())
        SendMessageToChildren(BuildDNetGroupLeader(GetSetting("username")));
}

// "None" is stored as no value rather than -1, so Level() returns nullopt for it.
void DNetManager::SetLevel(std::optional<qint32> level)
{
    if (level)
        SetValue("dnet_level", Value(int(*level)));
    else
        ClearValue("dnet_level");
}

// Does nothing until the server has sent both thresholds (both start at -1) and an upload speed
// setting exists. The server hears only changes of m_canParent. Since m_canParent starts false, a
// first false result is never sent.
void DNetManager::DetermineCanParent()
{
    if (m_parentMinSpeed == -1 || m_parentSpeedRatio == -1 || !GetSettingItem("upload_speed"))
        return;
    Note(1, QStringLiteral("Determining whether we can accept child connections."));
    const qint64 children = qint64(ChildCount());
    const CanParentDecision decision =
        DecideCanParent(GetSettingInt("upload_speed"), m_parentMinSpeed, m_parentSpeedRatio, children);
    if (decision.belowMinimum)
        Note(2, QStringLiteral("Below minimum parent speed, so no."));
    else
        Note(2,
             QStringLiteral("Currently have %1 child connections, max capacity %2")
                 .arg(children)
                 .arg(decision.capacity));
    if (decision.canParent != m_canParent) {
        m_canParent = decision.canParent;
        Note(2, QStringLiteral("Status changed, sending notification."));
        if (gp_server)
            gp_server->SendDNetCanParent(m_canParent);
    } else {
        Note(2, QStringLiteral("No status change, not notifying."));
    }
}

void DNetManager::DetermineChildDepth()
{
    // Children that never reported a depth are left out, so they do not count as depth 0.
    std::vector<quint32> depths;
    for (const ItemPtr& child : d.GetType("dnet_child")->GetItems()) {
        if (const ItemPtr depth = child["dnet_child_depth"])
            depths.push_back(quint32(depth.AsInt64()));
    }
    // Example: reports 2 and 5 give 6. If 6 is already stored, nothing is written or sent.
    const quint32 depth = ComputeChildDepth(depths);
    const quint32 stored = quint32(GetValueItem("dnet_child_depth").AsInt64());
    if (depth == stored)
        return;
    Note(1, QStringLiteral("New child depth is %1").arg(depth));
    // A depth of 0 is kept as no value at all. The server is told only whether any depth exists.
    if (depth == 0)
        ClearValue("dnet_child_depth");
    else
        SetValue("dnet_child_depth", Value(std::to_string(depth)));
    if (gp_server)
        gp_server->SendChildDepth(depth != 0);
}

void DNetManager::OnDNetParentMinSpeed(int i_speed)
{
    Note(1, QStringLiteral("Received parent min speed %1, currently not processing").arg(i_speed));
    // Stores the threshold and re-evaluates at once; the decision stays off until the ratio has
    // arrived too.
    m_parentMinSpeed = i_speed;
    DetermineCanParent();
}

void DNetManager::OnDNetParentSpeedConnectionRatio(int i_ratio)
{
    Note(1, QStringLiteral("Received parent speed connection ratio %1, currently not processing").arg(i_ratio));
    m_parentSpeedRatio = i_ratio;
    DetermineCanParent();
}

void DNetManager::OnDNetPossibleParents(const DNetParentList& i_parentList)
{
    // With a parent already set, possible parents are ignored entirely.
    if (HasValue("dnet_parent_user")) {
        Note(1, QStringLiteral("Received possible parents list, but already have a parent. Not processing."));
        return;
    }
    Note(1, QStringLiteral("Received possible parents list, %1 entries").arg(i_parentList.size()));
    std::size_t attempts = 0;
    for (const auto& [user, address] : i_parentList) {
        ItemPtr userItem = d.GetType("user")->GetItem(Value(user));
        // The marker set below is not cleared here, so a user is tried at most once by this code.
        if (userItem["attempted_dnet_connection"]) {
            Note(2, QStringLiteral("Already attempted parent connection to %1, skipping").arg(user));
            continue;
        }
        // The rest stay untried for a later list.
        if (attempts + d.GetType("dnet_parent_candidate")->ItemCount() >= kMaxParentCandidates) {
            Note(2, QStringLiteral("Enough parent candidates, not trying %1 now").arg(user));
            break;
        }
        ++attempts;
        Note(2, QStringLiteral("Attempting parent connection to %1").arg(user));
        // Stored as the server's address replies store it (the number as
        // text): the peer layer reads it back as a number.
        userItem += d.GetType("user_address")->GetItem(Value(address.first));
        userItem += d.GetType("user_port")->GetItem(Value(address.second));
        // "attempted_dnet_connection" is a null-kind type, so linking the shared null item is the
        // whole mark.
        userItem += d.GetType("attempted_dnet_connection")->GetGlobalNullItem();
        if (peerMessenger)
            peerMessenger->RequestDNetConnection(user);
    }
}

// A relayed message has no socket. HandleMessage then skips the origin check and ignores Level and
// GroupLeader frames, which need a socket.
void DNetManager::OnDNetMessage(MemStream& i_message)
{
    HandleMessage(nullptr, i_message);
}

// Only logged; no state changes.
void DNetManager::OnDNetDeliveryReport(int i_req)
{
    Note(1, QStringLiteral("Received DNet delivery report request, req %1").arg(i_req));
}

// Only logged; no state changes.
void DNetManager::OnDNetReset()
{
    Note(1, QStringLiteral("Received DNet reset request"));
}

void DNetManager::OnDNetConnectionAccepted(QString i_user, QTcpSocket* ip_socket)
{
    Note(1, QStringLiteral("Parent connection to user %1 accepted").arg(i_user));
    if (HasValue("dnet_parent_user")) {
        Note(2, QStringLiteral("Rejecting, already have parent"));
        ip_socket->disconnect(this);
        ip_socket->deleteLater();
        return;
    }
    // The cap is checked again on actual connections, not only on attempts.
    if (d.GetType("dnet_parent_candidate")->ItemCount() >= kMaxParentCandidates) {
        Note(2, QStringLiteral("Rejecting, enough parent candidates"));
        ip_socket->disconnect(this);
        ip_socket->abort();
        ip_socket->deleteLater();
        return;
    }
    Note(2, QStringLiteral("Adding as possible parent candidate"));
    // The candidate item is keyed by the socket key and linked to its user; Adopt and the close
    // handlers find it by that key.
    ItemPtr candidate = d.GetType("dnet_parent_candidate")->GetItem(Value(SocketKey(ip_socket)));
    candidate += d.GetType("user")->GetItem(Value(i_user));
    // Tracked before the slots are connected, so a readyRead always finds a reader.
    Track(ip_socket);
    connect(ip_socket, &QTcpSocket::readyRead, this, &DNetManager::OnSocketReadyToRead);
    connect(ip_socket, &QTcpSocket::errorOccurred, this, &DNetManager::OnSocketError);
    connect(ip_socket, &QTcpSocket::disconnected, this, &DNetManager::OnSocketClosed);
    // Bytes that arrived before the hand-over would not signal again.
    if (ip_socket->bytesAvailable() > 0)
        ReadFrames(ip_socket, false);
}

void DNetManager::OnDNetConnectionRequested(QString i_user, QTcpSocket* ip_socket)
{
    Note(1, QStringLiteral("Child connection accepted from %1").arg(i_user));
    ItemPtr user = d.GetType("user")->GetItem(Value(i_user));
    // Each user keeps at most one child link. The old item goes before ChildCount is checked, so
    // the replacement does not count twice.
    if (ItemPtr old = user["dnet_child"]) {
        Note(2, QStringLiteral("Child connection already found, closing old connection."));
        QTcpSocket* oldSocket = SocketOf(old);
        old.Remove();
        Dispose(oldSocket);
    }
    if (ChildCount() >= kMaxChildren) {
        Note(2, QStringLiteral("Too many child connections, refusing %1").arg(i_user));
        ip_socket->disconnect(this);
        ip_socket->abort();
        ip_socket->deleteLater();
        return;
    }
    ItemPtr child = d.GetType("dnet_child")->GetItem(Value(SocketKey(ip_socket)));
    child += user;
    Track(ip_socket);
    connect(ip_socket, &QTcpSocket::readyRead, this, &DNetManager::OnChildSocketReadyToRead);
    connect(ip_socket, &QTcpSocket::errorOccurred, this, &DNetManager::OnChildSocketError);
    connect(ip_socket, &QTcpSocket::disconnected, this, &DNetManager::OnChildSocketClosed);
    // With a parent we pass down what it sent us. If it sent no level yet, the child gets no level
    // frame.
    if (!HasValue("dnet_parent_user")) {
        SendRootStateTo(ip_socket);
    } else {
        if (const std::optional<qint32> level = Level())
            SendTo(ip_socket, BuildDNetLevel(*level));
        if (HasValue("dnet_group_leader"))
            SendTo(ip_socket, BuildDNetGroupLeader(GetValue("dnet_group_leader")));
    }
    // One more child may change whether we can take others.
    DetermineCanParent();
    // True routes these early bytes to the child handler.
    if (ip_socket->bytesAvailable() > 0)
        ReadFrames(ip_socket, true);
}

// Sockets without a reader are already disposed and are ignored.
void DNetManager::ReadFrames(QTcpSocket* socket, bool fromChild)
{
    auto it = m_readers.find(socket);
    if (it == m_readers.end())
        return;
    // Frames completed before a bad length are still handled below.
    it->second->ReadFrom(*socket);
    MemStream body;
    while (true) {
        // A handler may Dispose this socket, which frees its reader and invalidates the iterator.
        // For that reason the reader is looked up again before every frame.
        it = m_readers.find(socket);
        if (it == m_readers.end())
            return;  // closed while handling a frame
        if (!it->second->NextMessage(body))
            break;
        if (fromChild)
            HandleChildMessage(socket, body);
        else
            HandleMessage(socket, body);
    }
    // Reached only after NextMessage failed with the reader still present, so the iterator is
    // valid here.
    if (it->second->IsMalformed()) {
        Note(1, QStringLiteral("Frame length %1 out of bounds, closing connection").arg(it->second->MalformedLength()));
        if (fromChild)
            ChildClosed(socket);
        else
            ParentOrCandidateClosed(socket);
    }
}

void DNetManager::OnSocketReadyToRead()
{
    // sender() is the socket whose signal fired; qobject_cast gives null when the slot is called
    // directly.
    if (auto* socket = qobject_cast<QTcpSocket*>(sender()))
        ReadFrames(socket, false);
}

void DNetManager::OnChildSocketReadyToRead()
{
    if (auto* socket = qobject_cast<QTcpSocket*>(sender()))
        ReadFrames(socket, true);
}

// An error is handled as a close. After Dispose detaches the slots, a later disconnected signal
// from the same socket no longer arrives here.
void DNetManager::OnSocketError(QAbstractSocket::SocketError)
{
    OnSocketClosed();
}

void DNetManager::OnChildSocketError(QAbstractSocket::SocketError)
{
    OnChildSocketClosed();
}

void DNetManager::OnSocketClosed()
{
    if (auto* socket = qobject_cast<QTcpSocket*>(sender()))
        ParentOrCandidateClosed(socket);
}

void DNetManager::OnChildSocketClosed()
{
    if (auto* socket = qobject_cast<QTcpSocket*>(sender()))
        ChildClosed(socket);
}

// The parent is recognised only by its stored socket key. Any other socket that is neither parent
// nor candidate is just disposed.
void DNetManager::ParentOrCandidateClosed(QTcpSocket* socket)
{
    const QString key = SocketKey(socket);
    if (HasValue("dnet_parent_socket") && GetValue("dnet_parent_socket") == key) {
        Note(1, QStringLiteral("Parent socket closed"));
        ClearValue("dnet_parent_user");
        ClearValue("dnet_parent_socket");
        ClearValue("dnet_group_leader");
        ClearValue("dnet_level");
        if (gp_server) {
            gp_server->SendDNetHasParent(false);
            gp_server->SendDNetGroupLeader(QString());
            // -1 tells the server we have no level.
            gp_server->SendDNetLevel(-1);
        }
        // Our branch now has us at its root: the levels and the group
        // leader below us change with it.
        SendRootStateToChildren();
    } else if (ItemPtr candidate = d.GetType("dnet_parent_candidate")->HasItem(Value(key))) {
        Note(1, QStringLiteral("Parent candidate socket closed"));
        candidate.Remove();
    }
    Dispose(socket);
}

// The key is taken before Dispose; the item is removed afterwards, and capacity is then
// re-evaluated for the smaller child count.
void DNetManager::ChildClosed(QTcpSocket* socket)
{
    Note(1, QStringLiteral("Child socket closed"));
    const QString key = SocketKey(socket);
    Dispose(socket);
    if (ItemPtr child = d.GetType("dnet_child")->HasItem(Value(key))) {
        child.Remove();
        DetermineCanParent();
    } else {
        Note(2, QStringLiteral("Child socket item not found, aborting"));
    }
}

// Resends the stored state after a connection to the server. m_canParent is reset so that a true
// decision is announced again; a false one stays unsent.
void DNetManager::OnConnected()
{
    if (gp_server)
        gp_server->SendDNetHasParent(HasValue("dnet_parent_user"));
    m_canParent = false;
    if (gp_server) {
        if (HasValue("dnet_group_leader"))
            gp_server->SendDNetGroupLeader(GetValue("dnet_group_leader"));
        if (const std::optional<qint32> level = Level())
            gp_server->SendDNetLevel(*level);
    }
    DetermineCanParent();
}

void DNetManager::HandleMessage(QTcpSocket* socket, MemStream& message)
{
    const qint64 start = message.GetReadIndex();
    const DNetFrame frame = ParseDNetFrame(message);
    // Code 0 with nothing consumed means the code byte itself could not be read, so the link is
    // closed.
    if (frame.kind == DNetFrame::Kind::Malformed && frame.code == 0 && message.GetReadIndex() == start) {
        Note(1, QStringLiteral("Error reading message code, closing parent/candidate connection"));
        if (socket)
            ParentOrCandidateClosed(socket);
        return;
    }

    ItemPtr candidate;
    bool fromParent = false;
    // Without a parent only candidate sockets are accepted, and with one only the parent socket.
    // Frames from any other tracked socket get that socket disposed without touching the graph.
    if (socket) {
        const QString key = SocketKey(socket);
        if (HasValue("dnet_parent_user"))
            fromParent = GetValue("dnet_parent_socket") == key;
        else
            candidate = d.GetType("dnet_parent_candidate")->HasItem(Value(key));
        if (!fromParent && !candidate) {
            Dispose(socket);
            return;
        }
    }

    // The frame as it arrived, code included, for passing down unchanged.
    MemStream whole;
    // Copies from the frame's first byte to the end of the buffer.
    whole.WriteBuffer(message.GetBuffer() + start, message.GetBufferLength() - start);

    switch (frame.kind) {
    // Searches marked foreign are only relayed down, never answered.
    case DNetFrame::Kind::ForeignSearch:
        SendMessageToChildren(whole);
        return;
    case DNetFrame::Kind::Search:
        if (candidate && IsOwnBranch(candidate["dnet_candidate_leader"].AsString())) {
            // A candidate below us: taking it as parent would close a loop.
            Note(1,
                 QStringLiteral("Parent candidate %1 is in our own branch, closing").arg(candidate["user"].AsString()));
            ParentOrCandidateClosed(socket);
            return;
        }
        // Our own username means the search came back to us and gets no reply; an empty user is
        // always answered.
        if (!frame.user.isEmpty() && frame.user == GetSetting("username")) {
            // Our own search coming back down the tree: not answered.
        } else {
            emit DNetSearchRequest(frame.user, frame.token, frame.query);
        }
        // The first search from a candidate makes it the parent, unless that candidate was found
        // to be in our own branch above.
        if (candidate && !HasValue("dnet_parent_user"))
            Adopt(candidate, socket);
        SendMessageToChildren(whole);
        return;
    case DNetFrame::Kind::Level: {
        if (!socket)
            return;
        qint32 level = -1;
        // DNetLevelBelow turns the received level into ours. If it fails, the link is closed.
        if (!DNetLevelBelow(frame.level, level)) {
            ParentOrCandidateClosed(socket);
            return;
        }
        // A candidate's level is only kept on its item, replacing any earlier one; Adopt applies
        // it later.
        if (candidate) {
            candidate.Disconnect("dnet_candidate_level");
            candidate += d.GetType("dnet_candidate_level")->GetItem(Value(int(level)));
            return;
        }
        const qint32 previous = Level().value_or(-1);
        if (level == previous)
            return;
        Note(1, QStringLiteral("Received level from parent, updating to %1").arg(level));
        // -1 clears the stored level. Children hear our derived level, not the parent's frame.
        SetLevel(level == -1 ? std::nullopt : std::optional<qint32>(level));
        if (gp_server)
            gp_server->SendDNetLevel(level);
        SendMessageToChildren(BuildDNetLevel(level));
        return;
    }
    case DNetFrame::Kind::GroupLeader:
        if (!socket)
            return;
        // A candidate's leader is only kept for Adopt, replacing any earlier one.
        if (candidate) {
            candidate.Disconnect("dnet_candidate_leader");
            candidate += d.GetType("dnet_candidate_leader")->GetItem(Value(frame.leader));
            return;
        }
        if (IsOwnBranch(frame.leader)) {
            // Our own name coming down from the parent: the tree has a loop.
            Note(1, QStringLiteral("Parent names us as group leader, closing parent connection"));
            ParentOrCandidateClosed(socket);
            return;
        }
        // The original frame is relayed only when the leader changes, so a repeated leader is not
        // passed down again.
        if (frame.leader != GetValue("dnet_group_leader")) {
            Note(1, QStringLiteral("Received group leader from parent, updating to %1").arg(frame.leader));
            SetValue("dnet_group_leader", Value(frame.leader));
            if (gp_server)
                gp_server->SendDNetGroupLeader(frame.leader);
            SendMessageToChildren(whole);
        }
        return;
    case DNetFrame::Kind::Malformed:
        // Level and leader failures close the connection; a cut search is dropped.
        if (socket && (frame.code == quint8(DNetCode::Level) || frame.code == quint8(DNetCode::GroupLeader)))
            ParentOrCandidateClosed(socket);
        return;
    // Child depth and unknown codes from a parent or candidate are ignored.
    case DNetFrame::Kind::ChildDepth:
    case DNetFrame::Kind::Unknown:
        return;
    }
}

// An empty leader never matches, so without a username no branch counts as our own.
bool DNetManager::IsOwnBranch(const QString& leader)
{
    return !leader.isEmpty() && leader == GetSetting("username");
}

// Level and leader received from the candidate before its first search are applied now, since no
// further frame may repeat them.
void DNetManager::Adopt(ItemPtr candidate, QTcpSocket* socket)
{
    const QString user = candidate["user"].AsString();
    Note(1, QStringLiteral("Received first search request from parent candidate %1, adopting as parent.").arg(user));
    SetValue("dnet_parent_user", Value(user));
    SetValue("dnet_parent_socket", Value(SocketKey(socket)));
    if (const ItemPtr level = candidate["dnet_candidate_level"]) {
        Note(2, QStringLiteral("Level recorded as %1.").arg(level.AsInt()));
        // -1 clears the level, the same as a level frame from the parent.
        SetLevel(level.AsInt() == -1 ? std::nullopt : std::optional<qint32>(level.AsInt()));
        if (gp_server)
            gp_server->SendDNetLevel(level.AsInt());
        SendMessageToChildren(BuildDNetLevel(level.AsInt()));
    }
    if (const ItemPtr leader = candidate["dnet_candidate_leader"]) {
        Note(2, QStringLiteral("Group leader recorded as %1.").arg(leader.AsString()));
        SetValue("dnet_group_leader", Value(leader.AsString()));
        if (gp_server)
            gp_server->SendDNetGroupLeader(leader.AsString());
        SendMessageToChildren(BuildDNetGroupLeader(leader.AsString()));
    }
    // Every candidate item is removed, the adopted one included. The adopted socket stays open and
    // tracked as the parent socket, and the other sockets are disposed.
    for (const ItemPtr& other : d.GetType("dnet_parent_candidate")->GetItems()) {
        QTcpSocket* otherSocket = SocketOf(other);
        other.Remove();
        if (otherSocket != socket)
            Dispose(otherSocket);
    }
    if (gp_server)
        gp_server->SendDNetHasParent(true);
}

void DNetManager::HandleChildMessage(QTcpSocket* socket, MemStream& message)
{
    const DNetFrame frame = ParseDNetFrame(message);
    // Only an unreadable code byte closes a child. Other codes are logged, and all except child
    // depth are then ignored.
    if (frame.kind == DNetFrame::Kind::Malformed && frame.code == 0) {
        Note(1, QStringLiteral("Error reading message code, closing child connection"));
        ChildClosed(socket);
        return;
    }
    Note(1, QStringLiteral("Received message from child, code %1").arg(frame.code));
    if (frame.kind != DNetFrame::Kind::ChildDepth)
        return;
    ItemPtr child = d.GetType("dnet_child")->HasItem(Value(SocketKey(socket)));
    // The child may already be closed and its item removed.
    if (!child)
        return;
    const QString user = child["user"].AsString();
    Note(1, QStringLiteral("Received child depth %1 from %2").arg(frame.depth).arg(user));
    child.Disconnect("dnet_child_depth");
    // The depth is stored as text, replacing the previous report, before the subtree depth is
    // recomputed.
    child += d.GetType("dnet_child_depth")->GetItem(Value(std::to_string(frame.depth)));
    DetermineChildDepth();
}
