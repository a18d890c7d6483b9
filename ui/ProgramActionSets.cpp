/*
 * Holds every toolbar action of the program's forms in one static table and hands each row, in
 * table order, to ActionSetToolBar::AddSetAction. Rows are grouped by set name, the name a form
 * registers a widget under (RoomForm registers itself as room and its member list as user), and
 * each row carries the action's id, its label, an icon resource and whether it acts on a selected
 * row. Labels are only marked by QT_TRANSLATE_NOOP in the ActionSetToolBar context so the
 * translation tools collect them; they are translated when the bar is filled, in that same
 * context. Ids repeat across sets, as expand_level, collapse_all and expand_all do in
 * share_folders and upload_folders, so an id alone does not tell such rows apart.
 */
#include "ui/ProgramActionSets.h"

#include <QCoreApplication>

#include "ui/ActionSetToolBar.h"

namespace {
// One table row; every member is a string literal or a flag, so the table can stay a constant
// array that is built at compile time.
struct SetAction {
    // The set name a widget is registered under, such as room or user.
    const char* set;
    // The name forms use to reach the action, as RoomForm does with toggle_room_autojoin; it is
    // unique only within its set.
    const char* id;
    // The untranslated label: QT_TRANSLATE_NOOP leaves the literal unchanged and only marks it for
    // extraction.
    const char* text;
    // Qt resource path of the button's icon.
    const char* icon;
    // True for message_user, browse_user, add_user, upload_share_folder and upload_share_file, the
    // actions that work on a chosen row; manual_add_user in user_list is false.
    bool needsSelection;
};

// set, id, text, icon, needs a selected row
const SetAction kActions[] = {
    {"room_list", "create_room", QT_TRANSLATE_NOOP("ActionSetToolBar", "Create Room"), ":/icons/room_icon", false},
    {"room_list", "refresh_room_list", QT_TRANSLATE_NOOP("ActionSetToolBar", "Refresh Room List"), ":/icons/room_icon",
     false},
    {"room_list", "enable_private_room_add", QT_TRANSLATE_NOOP("ActionSetToolBar", "Accept Private Room Invitations"),
     ":/icons/room_icon", false},
    {"room", "toggle_room_autojoin", QT_TRANSLATE_NOOP("ActionSetToolBar", "Toggle Room Autojoin"), ":/icons/room_icon",
     false},
    {"room", "room_chat_log", QT_TRANSLATE_NOOP("ActionSetToolBar", "Chat Log"), ":/icons/note_icon", false},
    {"room", "give_up_membership", QT_TRANSLATE_NOOP("ActionSetToolBar", "Give Up Membership"), ":/icons/room_icon",
     false},
    {"room", "give_up_ownership", QT_TRANSLATE_NOOP("ActionSetToolBar", "Give Up Room"), ":/icons/room_icon", false},
    {"shared_folders", "set_download_folder", QT_TRANSLATE_NOOP("ActionSetToolBar", "Set Download Folder"),
     ":/icons/browse_icon", false},
    {"shared_folders", "share_folder", QT_TRANSLATE_NOOP("ActionSetToolBar", "Share Folder"), ":/icons/browse_icon",
     false},
    {"shared_folders", "rescan_shares", QT_TRANSLATE_NOOP("ActionSetToolBar", "Rescan Shares"), ":/icons/browse_icon",
     false},
    {"login_options", "set_user_pass", QT_TRANSLATE_NOOP("ActionSetToolBar", "Change Username/Password"),
     ":/icons/online_icon", false},
    {"login_options", "set_listening_port", QT_TRANSLATE_NOOP("ActionSetToolBar", "Change Listening Port"),
     ":/icons/online_icon", false},
    {"user", "message_user", QT_TRANSLATE_NOOP("ActionSetToolBar", "Message User"), ":/icons/chat_icon", true},
    {"user", "browse_user", QT_TRANSLATE_NOOP("ActionSetToolBar", "Browse User's Files"), ":/icons/browse_icon", true},
    {"user", "add_user", QT_TRANSLATE_NOOP("ActionSetToolBar", "Add User"), ":/icons/add_user_icon", true},
    {"chat_log", "clear_chat_log", QT_TRANSLATE_NOOP("ActionSetToolBar", "Clear Log"), ":/icons/empty_note_icon",
     false},
    {"chat_log", "open_log_folder", QT_TRANSLATE_NOOP("ActionSetToolBar", "Open Log Folder"), ":/icons/browse_icon",
     false},
    {"user_chat", "user_chat_log", QT_TRANSLATE_NOOP("ActionSetToolBar", "Chat Log"), ":/icons/note_icon", false},
    {"downloads", "expand_download_folders", QT_TRANSLATE_NOOP("ActionSetToolBar", "Expand Folders"),
     ":/icons/transfer_icon", false},
    {"downloads", "expand_download_users", QT_TRANSLATE_NOOP("ActionSetToolBar", "Expand Users"),
     ":/icons/transfer_icon", false},
    {"downloads", "clear_complete_downloads", QT_TRANSLATE_NOOP("ActionSetToolBar", "Clear Complete"),
     ":/icons/transfer_icon", false},
    {"uploads", "expand_upload_folders", QT_TRANSLATE_NOOP("ActionSetToolBar", "Expand Folders"),
     ":/icons/transfer_icon", false},
    {"uploads", "expand_upload_users", QT_TRANSLATE_NOOP("ActionSetToolBar", "Expand Users"), ":/icons/transfer_icon",
     false},
    {"uploads", "clear_complete_and_aborted_uploads",
     QT_TRANSLATE_NOOP("ActionSetToolBar", "Clear Complete and Aborted"), ":/icons/transfer_icon", false},
    {"share_folders", "expand_level", QT_TRANSLATE_NOOP("ActionSetToolBar", "Expand Level"), ":/icons/browse_icon",
     false},
    {"share_folders", "collapse_all", QT_TRANSLATE_NOOP("ActionSetToolBar", "Collapse All"), ":/icons/browse_icon",
     false},
    {"share_folders", "expand_all", QT_TRANSLATE_NOOP("ActionSetToolBar", "Expand All"), ":/icons/browse_icon", false},
    {"upload_folders", "upload_share_folder", QT_TRANSLATE_NOOP("ActionSetToolBar", "Upload Folder"),
     ":/icons/transfer_icon", true},
    {"upload_folders", "expand_level", QT_TRANSLATE_NOOP("ActionSetToolBar", "Expand Level"), ":/icons/browse_icon",
     false},
    {"upload_folders", "collapse_all", QT_TRANSLATE_NOOP("ActionSetToolBar", "Collapse All"), ":/icons/browse_icon",
     false},
    {"upload_folders", "expand_all", QT_TRANSLATE_NOOP("ActionSetToolBar", "Expand All"), ":/icons/browse_icon", false},
    {"upload_files", "upload_share_file", QT_TRANSLATE_NOOP("ActionSetToolBar", "Upload File"), ":/icons/transfer_icon",
     true},
    {"search_results", "order_by_available", QT_TRANSLATE_NOOP("ActionSetToolBar", "Order by Available"),
     ":/icons/search_icon", false},
    {"search_results", "order_by_fastest", QT_TRANSLATE_NOOP("ActionSetToolBar", "Order by Fastest"),
     ":/icons/search_icon", false},
    {"search_results", "expand_folders", QT_TRANSLATE_NOOP("ActionSetToolBar", "Expand Folders"), ":/icons/search_icon",
     false},
    {"search_results", "expand_users", QT_TRANSLATE_NOOP("ActionSetToolBar", "Expand Users"), ":/icons/search_icon",
     false},
    {"search_results", "add_remove_wishlist", QT_TRANSLATE_NOOP("ActionSetToolBar", "Add to Wishlist"),
     ":/icons/wishlist_icon", false},
    {"wish_list", "remove_wish_list_item", QT_TRANSLATE_NOOP("ActionSetToolBar", "Remove Wish List Search"),
     ":/icons/wishlist_icon", false},
    {"wish_list", "enable_all_wish_list_items", QT_TRANSLATE_NOOP("ActionSetToolBar", "Enable All Wish List Searches"),
     ":/icons/wishlist_icon", false},
    {"wish_list", "disable_all_wish_list_items",
     QT_TRANSLATE_NOOP("ActionSetToolBar", "Disable All Wish List Searches"), ":/icons/wishlist_icon", false},
    {"user_list", "manual_add_user", QT_TRANSLATE_NOOP("ActionSetToolBar", "Add User"), ":/icons/add_user_icon", false},
    {"user_list", "configure_user_groups", QT_TRANSLATE_NOOP("ActionSetToolBar", "Configure User Groups"),
     ":/icons/users_icon", false},
};
}  // namespace

// The table is read front to back, so within a set the buttons come in the order the rows are
// listed, e.g. Create Room before Refresh Room List.
void AddProgramActionSets(ActionSetToolBar* bar)
{
    // fromLatin1 suits the set names, ids and paths, which are ASCII literals; the label goes
    // through translate with the context it was marked with, and without a translation the English
    // text is returned.
    for (const SetAction& a : kActions)
        bar->AddSetAction(QString::fromLatin1(a.set), QString::fromLatin1(a.id),
                          QCoreApplication::translate("ActionSetToolBar", a.text), QString::fromLatin1(a.icon),
                          a.needsSelection);
}
