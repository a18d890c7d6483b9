/*
 * Ranks rooms by the user's strongest role and provides the two comparators the room list sorts
 * with.
 */
#include "presentation/RoomOrder.h"

int RoomRoleRank(const RoomSortKey& room)
{
    if (room.owner)
        return 0;
    if (room.operatorRole)
        return 1;
    if (room.member)
        return 2;
    return 3;
}

bool RoomLessByName(const RoomSortKey& a, const RoomSortKey& b)
{
    const int ra = RoomRoleRank(a);
    const int rb = RoomRoleRank(b);
    if (ra != rb)
        return ra < rb;
    const int c = a.name.compare(b.name, Qt::CaseInsensitive);
    if (c != 0)
        return c < 0;
    return a.name < b.name;
}

bool RoomLessByUsers(const RoomSortKey& a, const RoomSortKey& b)
{
    if (a.users != b.users)
        return a.users < b.users;
    // Names equal but for case compare as equivalent here, so their relative order is left to the
    // sort.
    return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
}
