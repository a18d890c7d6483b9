/*
 * Keeps the registry of connections in three maps: m_byId owns every Session, m_byName maps each
 * logged-in name to its session id, and m_trackers maps a tracked user to the ids of the sessions
 * tracking it, mirroring each session's own tracking set. Open creates the entry or reuses an
 * existing one, keeping its other fields; Bind adds the name; Remove takes the session out of both
 * indexes before erasing it. Lookups by name go through the id, so a name whose id is gone yields
 * null.
 */
#include "server/Sessions.h"

Session& Sessions::Open(quint64 id, quint32 address)
{
    Session& s = m_byId[id];
    s.id = id;
    s.address = address;
    return s;
}

void Sessions::Remove(quint64 id)
{
    auto it = m_byId.find(id);
    if (it == m_byId.end())
        return;
    Session& s = it->second;
    for (const std::string& user : s.tracking) {
        auto t = m_trackers.find(user);
        if (t != m_trackers.end()) {
            t->second.erase(id);
            if (t->second.empty())
                m_trackers.erase(t);
        }
    }
    if (!s.name.empty()) {
        auto n = m_byName.find(s.name);
        // Bind overwrites the name entry, so the name may already point to a newer session; it is
        // erased only while it still belongs to this one.
        if (n != m_byName.end() && n->second == id)
            m_byName.erase(n);
    }
    m_byId.erase(it);
}

Session* Sessions::Find(quint64 id)
{
    auto it = m_byId.find(id);
    return it == m_byId.end() ? nullptr : &it->second;
}

Session* Sessions::FindByName(const std::string& name)
{
    auto it = m_byName.find(name);
    return it == m_byName.end() ? nullptr : Find(it->second);
}

void Sessions::Bind(Session& session, const std::string& name)
{
    session.name = name;
    m_byName[name] = session.id;
}

bool Sessions::Track(Session& session, const std::string& user)
{
    // A user already tracked succeeds without counting against the limit.
    if (session.tracking.count(user))
        return true;
    // At 5000 users tracked, further users are refused while the set stays unchanged.
    if (session.tracking.size() >= kMaxTrackedPerSession)
        return false;
    session.tracking.insert(user);
    m_trackers[user].insert(session.id);
    return true;
}

void Sessions::Untrack(Session& session, const std::string& user)
{
    if (!session.tracking.erase(user))
        return;
    auto t = m_trackers.find(user);
    if (t != m_trackers.end()) {
        t->second.erase(session.id);
        if (t->second.empty())
            m_trackers.erase(t);
    }
}

std::vector<Session*> Sessions::TrackersOf(const std::string& user)
{
    std::vector<Session*> result;
    auto t = m_trackers.find(user);
    if (t == m_trackers.end())
        return result;
    for (quint64 id : t->second) {
        Session* s = Find(id);
        // Sessions that have not logged in yet are left out.
        if (s && !s->name.empty())
            result.push_back(s);
    }
    return result;
}
