#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <string>

#include "server/Rooms.h"
#include "server/Sessions.h"

class Accounts;
class MemStream;
class MessageStore;

struct HubOptions {
    std::string greeting = "Welcome to Fernwave.";
    std::string country;             // reported for every online user
    quint32 wishListInterval = 720;  // seconds
    qint32 parentMinSpeed = 1;       // KiB/s
    qint32 parentSpeedRatio = 50;
    // Average upload speed (bytes/s) reported for a user that has not told
    // one yet in this session; a LAN server keeps no history of transfers.
    quint32 initialUploadSpeed = 0;
};

// The server's message handling, apart from any socket: the transport hands
// it whole frame bodies per session id, and it answers through two
// callbacks, one that queues a frame for a session and one that closes a
// session. It never calls back into the transport in any other way, so a
// test or a fuzzer can drive it with plain byte buffers.
class Hub {
public:
    using SendFunction = std::function<void(quint64 session, const QByteArray& frame)>;
    // Close the session's connection; the hub has already forgotten it and
    // expects no SessionEnded for it.
    using CloseFunction = std::function<void(quint64 session)>;
    using LogFunction = std::function<void(const QString& line)>;

    static constexpr size_t kMaxRoomsPerSession = 256;
    static constexpr size_t kMaxParentCandidates = 10;

    Hub(Accounts& accounts, MessageStore& messages, HubOptions options);

    void SetSend(SendFunction f) { m_send = std::move(f); }
    void SetClose(CloseFunction f) { m_close = std::move(f); }
    void SetLog(LogFunction f) { m_log = std::move(f); }

    // address: IPv4 of the peer, host order.
    void SessionStarted(quint64 session, quint32 address);
    // The connection is gone (closed by the peer, or dropped by the transport).
    void SessionEnded(quint64 session, const QString& reason);
    // body: one frame without its length, read position at the code.
    void Handle(quint64 session, MemStream& body);
    // Proposes parents to every logged-in session that has none. A session
    // is only offered parents whose branch root logged in before it, and
    // never one of its own branch: merges then always go from younger roots
    // to older ones, so two branches joining at once cannot form a loop.
    void OfferParentsToAll();

    const Sessions& SessionTable() const { return m_sessions; }

private:
    void Send(const Session& s, const QByteArray& frame) { m_send(s.id, frame); }
    void SendToName(const std::string& user, const QByteArray& frame);
    void Log(const Session& s, const QString& event);

    // announceOffline: tell the trackers; not when a new login takes over.
    void End(Session& s, const QString& reason, bool closeConnection, bool announceOffline = true);
    void SetStatus(Session& s, quint32 status);
    void SendStatsToTrackers(const Session& s);

    void OnLogin(Session& s, MemStream& body);
    void OnSetWaitPort(Session& s, MemStream& body);
    void OnGetUserAddress(Session& s, MemStream& body);
    void OnAddUser(Session& s, MemStream& body);
    void OnGetUserStatus(Session& s, MemStream& body);
    void OnGetUserStats(Session& s, MemStream& body);
    void OnConnectToPeer(Session& s, MemStream& body);
    void OnCannotConnect(Session& s, MemStream& body);
    void OnPrivateChat(Session& s, MemStream& body);
    void OnSearch(Session& s, MemStream& body);
    void OnEnterRoom(Session& s, MemStream& body);
    void OnLeaveRoom(Session& s, MemStream& body);
    void OnRoomChat(Session& s, MemStream& body);
    void OnPrivateRoomChange(Session& s, quint32 code, MemStream& body);
    void OnDropMembership(Session& s, MemStream& body);
    void OnDropOwnership(Session& s, MemStream& body);

    void LeaveRoom(Session& s, Room& room, bool tellLeaver);
    // Members and owner of a private room that are online.
    void SendToRoomMembers(const Room& room, const QByteArray& frame);
    void SendToPresent(const Room& room, const QByteArray& frame, quint64 except = 0);
    // Ends the presence of a user who lost the right to be in the room.
    void PutOut(Room& room, const std::string& user);
    void SendRoomList(const Session& s);
    void SendPrivateRoomRoles(const Session& s, const Room& room);
    void OfferParents(const Session& s);
    // The session at the root of the candidate's branch: itself without a
    // parent, else the one its reported root names; null when unknown.
    const Session* BranchRootOf(const Session& candidate);
    quint32 StatusOf(const std::string& user);

    Accounts& m_accounts;
    MessageStore& m_messages;
    HubOptions m_options;
    Sessions m_sessions;
    Rooms m_rooms;
    SendFunction m_send = [](quint64, const QByteArray&) {};
    CloseFunction m_close = [](quint64) {};
    LogFunction m_log = [](const QString&) {};
};
