/*
 * Implements room presence and the rights over private rooms, on a map of rooms keyed by name.
 * Admits is the one test of who may enter a room or see it, and both Enter and VisibleTo use it.
 * The membership operations compare the actor with the owner and the operator set before they
 * change members or operators. They return false, with nothing changed, when refused or when the
 * change is already in place.
 */
#include "server/Rooms.h"

#include <algorithm>

bool Room::IsPresent(const std::string& user) const
{
    return std::find(present.begin(), present.end(), user) != present.end();
}

bool Room::Admits(const std::string& user) const
{
    return !isPrivate || user == owner || members.count(user) > 0;
}

Room* Rooms::Find(const std::string& name)
{
    auto it = m_rooms.find(name);
    // std::map never moves its elements, so the pointer stays valid while other rooms come and go;
    // only Remove of this name invalidates it.
    return it == m_rooms.end() ? nullptr : &it->second;
}

Room* Rooms::Create(const std::string& name, bool isPrivate, const std::string& owner)
{
    if (m_rooms.count(name))
        return nullptr;
    // Counts by scanning every room, and public rooms are not counted: an owner of 100 private
    // rooms is refused a 101st.
    if (isPrivate && OwnedBy(owner) >= kMaxOwnedPrivateRooms)
        return nullptr;
    Room& room = m_rooms[name];
    room.name = name;
    room.isPrivate = isPrivate;
    if (isPrivate)
        room.owner = owner;
    return &room;
}

void Rooms::Remove(const std::string& name)
{
    m_rooms.erase(name);
}

bool Rooms::Enter(Room& room, const std::string& user)
{
    // Refusing a user who is already present keeps present free of duplicates, so Leave only has
    // to erase the first match.
    if (!room.Admits(user) || room.IsPresent(user))
        return false;
    room.present.push_back(user);
    return true;
}

bool Rooms::Leave(Room& room, const std::string& user)
{
    auto it = std::find(room.present.begin(), room.present.end(), user);
    if (it == room.present.end())
        return false;
    room.present.erase(it);
    return true;
}

bool Rooms::AddMember(Room& room, const std::string& actor, const std::string& user)
{
    // The owner is never stored in members, so adding the owner fails here.
    if (!room.isPrivate || user == room.owner || room.members.count(user))
        return false;
    if (actor != room.owner && !room.operators.count(actor))
        return false;
    room.members.insert(user);
    return true;
}

bool Rooms::RemoveMember(Room& room, const std::string& actor, const std::string& user)
{
    if (!room.isPrivate || !room.members.count(user))
        return false;
    const bool byOwner = actor == room.owner;
    // An operator may remove only members who are not operators; the owner may remove anyone.
    const bool byOperator = room.operators.count(actor) && !room.operators.count(user);
    if (!byOwner && !byOperator)
        return false;
    room.members.erase(user);
    room.operators.erase(user);
    return true;
}

bool Rooms::AddOperator(Room& room, const std::string& actor, const std::string& user)
{
    if (!room.isPrivate || actor != room.owner || !room.members.count(user) || room.operators.count(user))
        return false;
    room.operators.insert(user);
    return true;
}

bool Rooms::RemoveOperator(Room& room, const std::string& actor, const std::string& user)
{
    if (!room.isPrivate || actor != room.owner)
        return false;
    return room.operators.erase(user) > 0;
}

bool Rooms::DropMembership(Room& room, const std::string& user)
{
    // The owner is not in members, so the owner cannot use this to give a room up.
    if (!room.isPrivate || !room.members.erase(user))
        return false;
    room.operators.erase(user);
    return true;
}

bool Rooms::MayDropOwnership(const Room& room, const std::string& actor)
{
    return room.isPrivate && actor == room.owner;
}

int Rooms::OwnedBy(const std::string& user) const
{
    int count = 0;
    for (const auto& [name, room] : m_rooms) {
        if (room.isPrivate && room.owner == user)
            ++count;
    }
    return count;
}

std::vector<const Room*> Rooms::VisibleTo(const std::string& user) const
{
    std::vector<const Room*> result;
    for (const auto& [name, room] : m_rooms) {
        // Iterates in map order, so the result comes sorted by room name.
        if (room.Admits(user))
            result.push_back(&room);
    }
    return result;
}
