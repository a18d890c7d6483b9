#pragma once

#include <QtGlobal>

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/UserStats.h"

// What the server knows about one connection. A session without a name has
// not logged in yet.
struct Session {
    quint64 id = 0;
    quint32 address = 0;  // IPv4 of the peer as the server sees it, host order
    std::string name;
    quint32 status = 2;  // 1 away, 2 available
    UserStats stats;
    quint32 port = 0;
    quint32 obfuscatedPort = 0;
    bool acceptPrivateRoomAdd = true;

    // Distributed tree, as the client reports it.
    bool hasParent = false;
    bool canParent = false;
    qint32 level = -1;  // -1: none reported
    std::string branchRoot;

    std::set<std::string> rooms;              // rooms the session is in
    std::set<std::string> tracking;           // users whose changes it receives
    std::map<quint32, std::string> indirect;  // token of its connect-back requests -> user asked
};

// Every open session by id, the logged-in ones also by name, and who tracks
// whom (kept both ways so that a change reaches its trackers directly).
class Sessions {
public:
    static constexpr size_t kMaxTrackedPerSession = 5000;
    static constexpr size_t kMaxIndirectPerSession = 1024;

    Session& Open(quint64 id, quint32 address);
    // Forgets the session, its name and its tracking.
    void Remove(quint64 id);

    Session* Find(quint64 id);
    Session* FindByName(const std::string& name);
    // Gives a session its name; the name must not be bound to another one.
    void Bind(Session& session, const std::string& name);

    // False when the session tracks too many users already.
    bool Track(Session& session, const std::string& user);
    void Untrack(Session& session, const std::string& user);
    // Sessions that track the user.
    std::vector<Session*> TrackersOf(const std::string& user);

    // Logged-in sessions, in no particular order.
    template <typename F>
    void ForEachLoggedIn(F f)
    {
        for (auto& [name, id] : m_byName)
            f(m_byId.at(id));
    }

    size_t Count() const { return m_byId.size(); }

private:
    std::unordered_map<quint64, Session> m_byId;
    std::unordered_map<std::string, quint64> m_byName;
    std::unordered_map<std::string, std::set<quint64>> m_trackers;
};
