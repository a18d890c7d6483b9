/*
 * Builds the user menu as a plain tree of Entry values that nothing here executes. Action,
 * Separator and RoomSubmenu make single entries, and Entries puts them in order from the UserState
 * flags. Each flag picks one of a pair of commands, so every menu has the same shape. A non-empty
 * room list adds a "Private Rooms" submenu with one child submenu per room.
 */
#include "presentation/UserMenuEntries.h"

#include <QCoreApplication>

namespace UserMenuEntries {
namespace {
QString Tr(const char* text)
{
    // Every label goes through the "UserMenu" translation context, so the literals below are the
    // source strings that translations are matched on; editing one drops its existing translation.
    return QCoreApplication::translate("UserMenu", text);
}

Entry Action(Command command, const char* text, const char* icon, const QString& data)
{
    Entry e;
    e.command = command;
    e.text = Tr(text);
    e.icon = QLatin1String(icon);
    e.data = data;
    return e;
}

Entry Separator()
{
    Entry e;
    e.kind = Entry::Kind::Separator;
    return e;
}

// A member gets a removal entry, plus an operator toggle only when r.owned is set; a non-member
// gets only GiveMembership. For example, a member of a room the logged-in user only operates gets
// just "Remove User's Membership".
Entry RoomSubmenu(const PrivateRoom& r)
{
    Entry menu;
    menu.kind = Entry::Kind::Submenu;
    menu.text = r.room;
    menu.icon = QStringLiteral(":/icons/chat_icon");
    menu.data = r.room;
    if (r.userIsMember) {
        menu.children << Action(Command::RemoveMembership, "Remove User's Membership", ":/icons/chat_icon", r.room);
        if (r.owned) {
            if (r.userIsOperator)
                menu.children << Action(Command::RemoveOperator, "Remove User's Operator Status", ":/icons/chat_icon",
                                        r.room);
            else
                menu.children << Action(Command::MakeOperator, "Make User Operator", ":/icons/chat_icon", r.room);
        }
    } else {
        menu.children << Action(Command::GiveMembership, "Give User Membership", ":/icons/chat_icon", r.room);
    }
    return menu;
}
}  // namespace

QList<Entry> Entries(const QString& user, const UserState& state, bool menuHasEntries)
{
    QList<Entry> out;
    if (menuHasEntries)
        out << Separator();
    out << Action(Command::MessageUser, "Message user", ":/icons/chat_icon", user);
    if (state.listed) {
        out << Action(Command::SetGroups, "Set user's groups", ":/icons/users_icon", user);
        out << Action(Command::RemoveFromList, "Remove user from list", ":/icons/remove_user_icon", user);
    } else {
        out << Action(Command::AddToList, "Add user to list", ":/icons/add_user_icon", user);
    }
    out << Action(Command::BrowseFiles, "Browse user's files", ":/icons/browse_icon", user);
    out << Action(Command::UploadTo, "Upload to user", ":/icons/browse_icon", user);
    // hasNote changes only the label; the command stays EditNote either way.
    out << Action(Command::EditNote, state.hasNote ? "Edit user note" : "Add user note", ":/icons/note_icon", user);
    out << Separator();
    // Exactly one entry of each pair is added, chosen by the flag, so the menu offers the opposite
    // of the current state.
    if (state.unshared)
        out << Action(Command::Reshare, "Re-share files with user", ":/icons/browse_icon", user);
    else
        out << Action(Command::Unshare, "Unshare files from user", ":/icons/browse_icon", user);
    if (state.ignored)
        out << Action(Command::ReceiveChat, "Receive chat from user", ":/icons/chat_icon", user);
    else
        out << Action(Command::Ignore, "Ignore chat from user", ":/icons/chat_icon", user);
    // The submenu's data is the user name, while each room submenu below it carries its room name.
    if (!state.rooms.isEmpty()) {
        out << Separator();
        Entry rooms;
        rooms.kind = Entry::Kind::Submenu;
        rooms.text = Tr("Private Rooms");
        rooms.data = user;
        for (const PrivateRoom& r : state.rooms)
            rooms.children << RoomSubmenu(r);
        out << rooms;
    }
    return out;
}

}  // namespace UserMenuEntries
