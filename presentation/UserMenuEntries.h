#pragma once

#include <QList>
#include <QString>

// The entries of the user menu, offered wherever a user name is shown, as a
// function of what the graph says about the user. ui/UserMenu turns them into
// QActions and carries out the commands.
namespace UserMenuEntries {

enum class Command {
    None,
    MessageUser,
    SetGroups,
    RemoveFromList,
    AddToList,
    BrowseFiles,
    UploadTo,
    EditNote,
    Unshare,
    Reshare,
    Ignore,
    ReceiveChat,
    RemoveMembership,
    RemoveOperator,
    MakeOperator,
    GiveMembership,
};

// A private room that the logged-in user owns or operates, and the shown
// user's place in it.
struct PrivateRoom {
    QString room;
    bool owned = false;
    bool userIsMember = false;    // in the room's "room_members"
    bool userIsOperator = false;  // in the room's "room_operators"
};

struct UserState {
    bool listed = false;
    bool unshared = false;
    bool ignored = false;
    bool hasNote = false;
    QList<PrivateRoom> rooms;
};

struct Entry {
    enum class Kind { Action, Separator, Submenu };
    Kind kind = Kind::Action;
    Command command = Command::None;
    QString text;
    QString icon;
    // The user name, or the room name in a private room's submenu.
    QString data;
    QList<Entry> children;
};

// The entries in order; a separator first when the menu already has entries.
QList<Entry> Entries(const QString& user, const UserState& state, bool menuHasEntries);

}  // namespace UserMenuEntries
