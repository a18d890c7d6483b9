#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <optional>
#include <string>
#include <vector>

#include "net/InputStream.h"
#include "net/UserStats.h"

// The server's side of the message catalogue: codes, and one encoder per
// message the server sends. Every encoder returns the whole frame (uint32
// length, uint32 code, fields), ready for the socket. Names and texts are the
// bytes as received: the server relays them unchanged.
namespace ServerCode {
constexpr quint32 kLogin = 1;
constexpr quint32 kSetWaitPort = 2;
constexpr quint32 kUserAddress = 3;
constexpr quint32 kAddUser = 5;
constexpr quint32 kUntrackUser = 6;
constexpr quint32 kUserStatus = 7;
constexpr quint32 kRoomChat = 13;
constexpr quint32 kEnterRoom = 14;
constexpr quint32 kLeaveRoom = 15;
constexpr quint32 kUserJoinedRoom = 16;
constexpr quint32 kUserLeftRoom = 17;
constexpr quint32 kConnectToPeer = 18;
constexpr quint32 kPrivateChat = 22;
constexpr quint32 kAcknowledgePrivateChat = 23;
constexpr quint32 kFileSearch = 26;
constexpr quint32 kSetStatus = 28;
constexpr quint32 kKeepAlive = 32;
constexpr quint32 kSharedFoldersFiles = 35;
constexpr quint32 kUserStats = 36;
constexpr quint32 kRoomList = 64;
constexpr quint32 kPrivilegedUsers = 69;
constexpr quint32 kHaveNoParent = 71;
constexpr quint32 kParentMinSpeed = 83;
constexpr quint32 kParentSpeedRatio = 84;
constexpr quint32 kPrivileges = 92;
constexpr quint32 kDistributedMessage = 93;
constexpr quint32 kCanParent = 100;
constexpr quint32 kPossibleParents = 102;
constexpr quint32 kWishListSearch = 103;
constexpr quint32 kWishListInterval = 104;
constexpr quint32 kUploadSpeed = 121;
constexpr quint32 kBranchLevel = 126;
constexpr quint32 kBranchRoot = 127;
constexpr quint32 kChildDepth = 129;
constexpr quint32 kPrivateRoomMembers = 133;
constexpr quint32 kPrivateRoomAddMember = 134;
constexpr quint32 kPrivateRoomRemoveMember = 135;
constexpr quint32 kPrivateRoomDropMembership = 136;
constexpr quint32 kPrivateRoomDropOwnership = 137;
constexpr quint32 kPrivateRoomAdded = 139;
constexpr quint32 kPrivateRoomRemoved = 140;
constexpr quint32 kPrivateRoomToggle = 141;
constexpr quint32 kPrivateRoomAddOperator = 143;
constexpr quint32 kPrivateRoomRemoveOperator = 144;
constexpr quint32 kPrivateRoomOperatorAdded = 145;
constexpr quint32 kPrivateRoomOperatorRemoved = 146;
constexpr quint32 kPrivateRoomOperators = 148;
constexpr quint32 kSearchCorrelations = 153;
constexpr quint32 kCannotConnect = 1001;
}  // namespace ServerCode

// User status on the wire.
constexpr quint32 kStatusOffline = 0;
constexpr quint32 kStatusAway = 1;
constexpr quint32 kStatusOnline = 2;

// Reads every field in order; false (and the rest left as they were) as soon
// as one read fails.
template <typename... T>
bool ReadFields(InputStream& stream, T&... fields)
{
    return (stream.Read(fields) && ...);
}

namespace ServerMessages {

struct RoomCount {
    std::string room;
    qint32 users = 0;
};

struct RoomList {
    std::vector<RoomCount> publicRooms;
    std::vector<RoomCount> ownedPrivateRooms;
    std::vector<RoomCount> otherPrivateRooms;
    std::vector<std::string> operatedRooms;
};

// One room occupant as the room messages describe it.
struct Occupant {
    std::string user;
    quint32 status = kStatusOnline;
    UserStats stats;
    std::string country;
};

struct PrivateRoomRoles {
    std::string owner;
    std::vector<std::string> operators;
};

struct ParentCandidate {
    std::string user;
    quint32 address = 0;  // IPv4, host order
    quint32 port = 0;
};

// address: IPv4 in host order (127.0.0.1 is 0x7f000001).
QByteArray LoginSuccess(const std::string& greeting, quint32 address);
QByteArray LoginFailure(const std::string& reason);
QByteArray RoomListMessage(const RoomList& list);
QByteArray PrivilegedUsers(const std::vector<std::string>& users);
QByteArray ParentMinSpeed(qint32 speed);
QByteArray ParentSpeedRatio(qint32 ratio);
QByteArray WishListInterval(quint32 seconds);
QByteArray PrivateChat(quint32 id, quint32 time, const std::string& user, const std::string& message, bool isNew);
// Obfuscation type 1 and the port (as uint16) when obfuscatedPort is set, else type 0.
QByteArray UserAddress(const std::string& user, quint32 address, quint32 port, quint32 obfuscatedPort);
QByteArray AddUserReply(const std::string& user, bool exists, quint32 status, const UserStats& stats,
                        const std::string& country);
QByteArray UserStatus(const std::string& user, quint32 status, bool privileged);
QByteArray UserStatsMessage(const std::string& user, const UserStats& stats);
QByteArray ConnectToPeer(const std::string& user, const std::string& type, quint32 address, quint32 port, quint32 token,
                         bool privileged, quint32 obfuscatedPort);
QByteArray CannotConnect(quint32 token);
QByteArray RoomChat(const std::string& room, const std::string& user, const std::string& message);
QByteArray RoomEntered(const std::string& room, const std::vector<Occupant>& occupants,
                       const std::optional<PrivateRoomRoles>& roles);
QByteArray RoomLeft(const std::string& room);
QByteArray UserJoinedRoom(const std::string& room, const Occupant& occupant);
QByteArray UserLeftRoom(const std::string& room, const std::string& user);
// Codes 134, 135, 143, 144: room and user.
QByteArray RoomAndUser(quint32 code, const std::string& room, const std::string& user);
// Codes 139, 140, 145, 146: the room alone.
QByteArray RoomOnly(quint32 code, const std::string& room);
// Codes 133, 148: room and a list of users.
QByteArray RoomAndUsers(quint32 code, const std::string& room, const std::vector<std::string>& users);
QByteArray PrivateRoomToggle(bool enabled);
QByteArray Privileges(qint32 seconds);
// Code 93 carrying the distributed search request (code byte 3, 49, user,
// token, query).
QByteArray DistributedSearch(const std::string& user, quint32 token, const std::string& query);
QByteArray PossibleParents(const std::vector<ParentCandidate>& parents);
QByteArray SearchCorrelations(const std::string& query);

}  // namespace ServerMessages
