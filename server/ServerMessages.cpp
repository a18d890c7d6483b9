/*
 * Builds the server's outgoing frames as QByteArrays, each one a ServerCode followed by its fields
 * in wire order. Simple messages go through the variadic Frame, which writes the code and then the
 * fields one after another. Messages with counted lists, optional parts or raw bytes are written
 * into a MemStream by hand and passed to the second Frame overload. Both overloads run the stream
 * through FrameMessage and copy the framed buffer out.
 */
#include "server/ServerMessages.h"

#include "net/FrameReader.h"
#include "net/MemStream.h"

namespace ServerMessages {
namespace {

// A count followed by each string; an empty vector writes only a zero count.
void WriteList(MemStream& s, const std::vector<std::string>& values)
{
    s.Write(quint32(values.size()));
    for (const std::string& value : values)
        s.Write(value);
}

template <typename... T>
QByteArray Frame(quint32 code, const T&... fields)
{
    MemStream message;
    message.Write(code);
    (message.Write(fields), ...);
    const MemStream framed = FrameMessage(message);
    return QByteArray(framed.GetBuffer(), framed.GetBufferLength());
}

QByteArray Frame(const MemStream& message)
{
    const MemStream framed = FrameMessage(message);
    return QByteArray(framed.GetBuffer(), framed.GetBufferLength());
}

// Two parallel lists, each preceded by the same count: all names first, then all user counts.
// Rooms {a, 3} and {b, 1} give 2, a, b, 2, 3, 1.
void WriteRoomCounts(MemStream& s, const std::vector<RoomCount>& rooms)
{
    s.Write(quint32(rooms.size()));
    for (const RoomCount& r : rooms)
        s.Write(r.room);
    s.Write(quint32(rooms.size()));
    for (const RoomCount& r : rooms)
        s.Write(r.users);
}

}  // namespace

QByteArray LoginSuccess(const std::string& greeting, quint32 address)
{
    return Frame(ServerCode::kLogin, quint8(1), greeting, address, std::string());
}

QByteArray LoginFailure(const std::string& reason)
{
    return Frame(ServerCode::kLogin, quint8(0), reason);
}

QByteArray RoomListMessage(const RoomList& list)
{
    MemStream s;
    // Three room groups in a fixed order (public, owned private, other private), then the names of
    // the rooms the user operates.
    s.Write(ServerCode::kRoomList);
    WriteRoomCounts(s, list.publicRooms);
    WriteRoomCounts(s, list.ownedPrivateRooms);
    WriteRoomCounts(s, list.otherPrivateRooms);
    WriteList(s, list.operatedRooms);
    return Frame(s);
}

QByteArray PrivilegedUsers(const std::vector<std::string>& users)
{
    MemStream s;
    s.Write(ServerCode::kPrivilegedUsers);
    WriteList(s, users);
    return Frame(s);
}

QByteArray ParentMinSpeed(qint32 speed)
{
    return Frame(ServerCode::kParentMinSpeed, speed);
}

QByteArray ParentSpeedRatio(qint32 ratio)
{
    return Frame(ServerCode::kParentSpeedRatio, ratio);
}

QByteArray WishListInterval(quint32 seconds)
{
    return Frame(ServerCode::kWishListInterval, seconds);
}

QByteArray PrivateChat(quint32 id, quint32 time, const std::string& user, const std::string& message, bool isNew)
{
    return Frame(ServerCode::kPrivateChat, id, time, user, message, quint8(isNew ? 1 : 0));
}

QByteArray UserAddress(const std::string& user, quint32 address, quint32 port, quint32 obfuscatedPort)
{
    MemStream s;
    s.Write(ServerCode::kUserAddress);
    s.Write(user);
    s.Write(address);
    s.Write(port);
    s.Write(quint32(obfuscatedPort != 0 ? 1 : 0));
    const unsigned char port16[2] = {static_cast<unsigned char>(obfuscatedPort & 0xff),
                                     static_cast<unsigned char>((obfuscatedPort >> 8) & 0xff)};
    s.WriteBuffer(port16, 2);
    return Frame(s);
}

QByteArray AddUserReply(const std::string& user, bool exists, quint32 status, const UserStats& stats,
                        const std::string& country)
{
    MemStream s;
    s.Write(ServerCode::kAddUser);
    s.Write(user);
    s.Write(quint8(exists ? 1 : 0));
    // For a user who does not exist, only the name and the zero flag are sent. Status and stats
    // follow only when the user exists, and country only when status is nonzero.
    if (exists) {
        s.Write(status);
        s.Write(stats);
        if (status > 0)
            s.Write(country);
    }
    return Frame(s);
}

QByteArray UserStatus(const std::string& user, quint32 status, bool privileged)
{
    return Frame(ServerCode::kUserStatus, user, status, quint8(privileged ? 1 : 0));
}

QByteArray UserStatsMessage(const std::string& user, const UserStats& stats)
{
    return Frame(ServerCode::kUserStats, user, stats);
}

QByteArray ConnectToPeer(const std::string& user, const std::string& type, quint32 address, quint32 port, quint32 token,
                         bool privileged, quint32 obfuscatedPort)
{
    MemStream s;
    s.Write(ServerCode::kConnectToPeer);
    s.Write(user);
    s.Write(type);
    s.Write(address);
    s.Write(port);
    s.Write(token);
    s.Write(quint8(privileged ? 1 : 0));
    s.Write(quint32(obfuscatedPort != 0 ? 1 : 0));
    if (obfuscatedPort != 0)
        s.Write(obfuscatedPort);
    return Frame(s);
}

QByteArray CannotConnect(quint32 token)
{
    return Frame(ServerCode::kCannotConnect, token);
}

QByteArray RoomChat(const std::string& room, const std::string& user, const std::string& message)
{
    return Frame(ServerCode::kRoomChat, room, user, message);
}

QByteArray RoomEntered(const std::string& room, const std::vector<Occupant>& occupants,
                       const std::optional<PrivateRoomRoles>& roles)
{
    MemStream s;
    s.Write(ServerCode::kEnterRoom);
    s.Write(room);
    // The five lists are parallel and each is preceded by the same count; entry n of every list
    // belongs to occupant n.
    const quint32 count = quint32(occupants.size());
    s.Write(count);
    for (const Occupant& o : occupants)
        s.Write(o.user);
    s.Write(count);
    for (const Occupant& o : occupants)
        s.Write(qint32(o.status));
    s.Write(count);
    for (const Occupant& o : occupants)
        s.Write(o.stats);
    // The list the client reads and does not use: one zero per occupant.
    s.Write(count);
    for (size_t i = 0; i < occupants.size(); ++i)
        s.Write(qint32(0));
    s.Write(count);
    for (const Occupant& o : occupants)
        s.Write(o.country);
    // The owner and operators are appended only when roles is set; otherwise the frame ends after
    // the country list.
    if (roles) {
        s.Write(roles->owner);
        WriteList(s, roles->operators);
    }
    return Frame(s);
}

QByteArray RoomLeft(const std::string& room)
{
    return Frame(ServerCode::kLeaveRoom, room);
}

QByteArray UserJoinedRoom(const std::string& room, const Occupant& occupant)
{
    // One occupant's fields in RoomEntered's order, with the unused zero written between stats and
    // country.
    return Frame(ServerCode::kUserJoinedRoom, room, occupant.user, occupant.status, occupant.stats, quint32(0),
                 occupant.country);
}

QByteArray UserLeftRoom(const std::string& room, const std::string& user)
{
    return Frame(ServerCode::kUserLeftRoom, room, user);
}

QByteArray RoomAndUser(quint32 code, const std::string& room, const std::string& user)
{
    return Frame(code, room, user);
}

QByteArray RoomOnly(quint32 code, const std::string& room)
{
    return Frame(code, room);
}

QByteArray RoomAndUsers(quint32 code, const std::string& room, const std::vector<std::string>& users)
{
    MemStream s;
    s.Write(code);
    s.Write(room);
    WriteList(s, users);
    return Frame(s);
}

QByteArray PrivateRoomToggle(bool enabled)
{
    return Frame(ServerCode::kPrivateRoomToggle, quint8(enabled ? 1 : 0));
}

QByteArray Privileges(qint32 seconds)
{
    return Frame(ServerCode::kPrivileges, seconds);
}

QByteArray DistributedSearch(const std::string& user, quint32 token, const std::string& query)
{
    return Frame(ServerCode::kDistributedMessage, quint8(3), quint32(49), user, token, query);
}

QByteArray PossibleParents(const std::vector<ParentCandidate>& parents)
{
    MemStream s;
    s.Write(ServerCode::kPossibleParents);
    // The count goes out as qint32, where WriteList uses quint32. Each candidate then adds its
    // name, address and port.
    s.Write(qint32(parents.size()));
    for (const ParentCandidate& p : parents) {
        s.Write(p.user);
        s.Write(p.address);
        s.Write(p.port);
    }
    return Frame(s);
}

QByteArray SearchCorrelations(const std::string& query)
{
    return Frame(ServerCode::kSearchCorrelations, query, qint32(0));
}

}  // namespace ServerMessages
