#pragma once

#include <QString>

// What the room list needs to order one row.
struct RoomSortKey {
    QString name;
    bool owner = false;
    bool operatorRole = false;
    bool member = false;
    long long users = 0;
};

// Rooms the user owns come first, then those the user operates, then those
// the user is a member of, then all others.
int RoomRoleRank(const RoomSortKey& room);

// Order of the "Room Name" column (ascending): by role rank, then by name
// compared case-insensitively (then exactly, so that the order is total).
bool RoomLessByName(const RoomSortKey& a, const RoomSortKey& b);

// Order of the "Users" column (ascending): by user count as a number.
bool RoomLessByUsers(const RoomSortKey& a, const RoomSortKey& b);
