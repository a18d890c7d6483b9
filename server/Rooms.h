#pragma once

#include <QtGlobal>

#include <map>
#include <set>
#include <string>
#include <vector>

// A chat room. Public rooms exist while someone is in them; private rooms
// belong to their owner until given up, and only the owner and the members
// may enter them.
struct Room {
    std::string name;
    bool isPrivate = false;
    std::string owner;                 // private rooms only
    std::set<std::string> members;     // not counting the owner
    std::set<std::string> operators;   // always members as well
    std::vector<std::string> present;  // in order of entering

    bool IsPresent(const std::string& user) const;
    // Owner or member: may enter and sees the room in its list.
    bool Admits(const std::string& user) const;
};

// The rooms and the rights over private rooms. Every change operation checks
// the acting user's rights and returns whether it changed anything: an
// attempt without the right changes nothing.
class Rooms {
public:
    // Private rooms one user may own; they outlive the owner's sessions.
    static constexpr int kMaxOwnedPrivateRooms = 100;

    Room* Find(const std::string& name);
    // A new room; nullptr when the name is taken or the owner has too many.
    Room* Create(const std::string& name, bool isPrivate, const std::string& owner);
    void Remove(const std::string& name);

    // Presence. Enter refuses a private room the user is not admitted to.
    bool Enter(Room& room, const std::string& user);
    bool Leave(Room& room, const std::string& user);

    // Owner or operator adds a user who is neither owner nor member.
    bool AddMember(Room& room, const std::string& actor, const std::string& user);
    // The owner removes any member; an operator removes members that are not
    // operators. Removal also ends the user's operator role.
    bool RemoveMember(Room& room, const std::string& actor, const std::string& user);
    // The owner alone makes members operators and takes the role away.
    bool AddOperator(Room& room, const std::string& actor, const std::string& user);
    bool RemoveOperator(Room& room, const std::string& actor, const std::string& user);
    // A member (not the owner) leaves the membership.
    bool DropMembership(Room& room, const std::string& user);
    // The owner gives the room up: true when the caller may remove it.
    static bool MayDropOwnership(const Room& room, const std::string& actor);

    int OwnedBy(const std::string& user) const;
    // Public rooms, and private rooms that admit the user.
    std::vector<const Room*> VisibleTo(const std::string& user) const;

private:
    std::map<std::string, Room> m_rooms;
};
