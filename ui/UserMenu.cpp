/*
 * Builds the user context menu shared by every view and carries out its commands. UserMenuOptions
 * reads the user's standing from the graph through StateOf and asks UserMenuEntries for the
 * entries that fit it. AddEntries then turns those entries into actions, each bound to Run with
 * its command, user name, data and the menu's window. Run changes the graph directly, opens a
 * dialog, or passes the request to the server, the peer messenger, the transfer manager or a
 * handler set through the UserMenu setters.
 */
#include "ui/UserMenu.h"

#include <QAction>
#include <QIcon>
#include <QMenu>

#include "core/Data.h"
#include "core/ItemSet.h"
#include "core/Log.h"
#include "net/Server.h"
#include "peer/PeerMessenger.h"
#include "presentation/UserMenuEntries.h"
#include "transfers/TransferQueueManager.h"
#include "ui/UserGroupsDialog.h"
#include "ui/UserNoteDialog.h"

using namespace UserMenuEntries;

namespace {
// These stay empty until a setter runs; Run checks each one before calling it.
UserMenu::UserHandler g_message;
UserMenu::UserHandler g_browse;
UserMenu::UserHandler g_upload;

// True when room has a partner of the given kind, such as its members, and the user is connected
// to it; a null user or a missing partner gives false.
bool InPartner(ItemPtr room, const char* partner, ItemPtr user)
{
    const ItemPtr p = room[partner];
    return p && user && p.IsConnected(user);
}

// A name not in the graph leaves the user flags untouched but still gets the room list. The rooms
// are those joined to our global is_owner or is_operator item; the second GetItems call adds to
// the same set.
UserState StateOf(const QString& name)
{
    UserState state;
    const ItemPtr user = d.GetType("user")->HasItem(Value(name));
    if (user) {
        state.listed = bool(user["in_user_list"]);
        state.unshared = user.IsConnected("unshared");
        state.ignored = user.IsConnected("is_ignored");
        state.hasNote = bool(user["user_note"]);
    }
    ItemSet rooms = d.GetType("is_owner")->GetGlobalNullItem().GetItems("room");
    d.GetType("is_operator")->GetGlobalNullItem().GetItems("room", rooms);
    for (const ItemPtr& room : rooms) {
        PrivateRoom r;
        r.room = room.AsString();
        r.owned = room.IsConnected("is_owner");
        r.userIsMember = InPartner(room, "room_members", user);
        r.userIsOperator = InPartner(room, "room_operators", user);
        state.rooms << r;
    }
    // Rooms are listed in case-insensitive name order; for example, "abc" comes before "Bcd".
    std::sort(state.rooms.begin(), state.rooms.end(), [](const PrivateRoom& a, const PrivateRoom& b) {
        return a.room.compare(b.room, Qt::CaseInsensitive) < 0;
    });
    return state;
}

ItemPtr UserItem(const QString& name)
{
    return d.GetType("user")->GetItem(Value(name));
}

// data carries the room name for the private-room commands and is not used by the others.
void Run(Command command, const QString& user, const QString& data, QWidget* parent)
{
    switch (command) {
    case Command::None:
        return;
    case Command::MessageUser:
        if (g_message)
            g_message(user);
        return;
    case Command::SetGroups:
        (new UserGroupsDialog(user, parent))->show();
        return;
    case Command::RemoveFromList:
        UserItem(user).Disconnect("in_user_list");
        return;
    // The list entry is made only when the user has none, so adding a user who is already listed
    // just opens the groups dialog.
    case Command::AddToList: {
        const ItemPtr u = UserItem(user);
        if (!u["in_user_list"])
            u += d.GetType("in_user_list")->NewItem();
        (new UserGroupsDialog(user, parent))->show();
        return;
    }
    // With no browse handler set, browsing asks the peer for its list directly; uploading has no
    // such fallback and only logs.
    case Command::BrowseFiles:
        if (g_browse)
            g_browse(user);
        else if (peerMessenger)
            peerMessenger->GetUserSharedFiles(user);
        return;
    case Command::UploadTo:
        if (g_upload)
            g_upload(user);
        else
            Log(QStringLiteral("Transfers"), 1, QObject::tr("Uploading to a user needs the browse tab."));
        return;
    case Command::EditNote:
        UserNoteDialog::Open(user, parent);
        return;
    case Command::Unshare:
        if (transferQueueManager)
            transferQueueManager->UnshareUser(user);
        return;
    case Command::Reshare:
        if (transferQueueManager)
            transferQueueManager->ReshareUser(user);
        return;
    // Every ignored user is joined to the same global is_ignored item, which is the item the user
    // list's Init reads its users from.
    case Command::Ignore:
        UserItem(user) += d.GetType("is_ignored")->GetGlobalNullItem();
        return;
    case Command::ReceiveChat:
        UserItem(user).Disconnect("is_ignored");
        return;
    case Command::RemoveMembership:
        if (gp_server)
            gp_server->RemovePrivateRoomMember(data, user);
        return;
    case Command::RemoveOperator:
        if (gp_server)
            gp_server->RemovePrivateRoomOperator(data, user);
        return;
    case Command::MakeOperator:
        if (gp_server)
            gp_server->AddPrivateRoomOperator(data, user);
        return;
    case Command::GiveMembership:
        if (gp_server)
            gp_server->AddPrivateRoomMember(data, user);
        return;
    }
}

// Submenus recurse with the same user and context. Each action's connection lasts as long as
// context, or as long as the action when context is null.
void AddEntries(QMenu* menu, const QList<Entry>& entries, const QString& user, QObject* context)
{
    for (const Entry& e : entries) {
        switch (e.kind) {
        case Entry::Kind::Separator:
            menu->addSeparator();
            break;
        case Entry::Kind::Submenu: {
            QMenu* sub = menu->addMenu(e.icon.isEmpty() ? QIcon() : QIcon(e.icon), e.text);
            sub->menuAction()->setData(e.data);
            AddEntries(sub, e.children, user, context);
            break;
        }
        case Entry::Kind::Action: {
            QAction* action = menu->addAction(QIcon(e.icon), e.text);
            action->setData(e.data);
            // Dialogs opened from this action are parented to the window that held the menu when
            // it was built, or to nothing when the menu has no parent.
            QWidget* parent = menu->parentWidget() ? menu->parentWidget()->window() : nullptr;
            QObject::connect(action, &QAction::triggered, context ? context : action,
                             [command = e.command, user, data = e.data, parent] { Run(command, user, data, parent); });
            break;
        }
        }
    }
}
}  // namespace

// A null menu or an empty name adds nothing. The third argument tells Entries whether the menu
// already has actions, so that the user's entries begin after a separator.
void UserMenuOptions(QMenu* menu, QString user, QObject* context)
{
    if (!menu || user.isEmpty())
        return;
    AddEntries(menu, Entries(user, StateOf(user), !menu->actions().isEmpty()), user, context);
}

namespace UserMenu {
// Each setter replaces the earlier handler; setting an empty function brings back the fallback in
// Run.
void SetMessageHandler(UserHandler handler)
{
    g_message = std::move(handler);
}
void SetBrowseHandler(UserHandler handler)
{
    g_browse = std::move(handler);
}
void SetUploadHandler(UserHandler handler)
{
    g_upload = std::move(handler);
}
}  // namespace UserMenu
