#pragma once

#include <QString>

#include <functional>

class QMenu;
class QObject;

// The one context menu of a user, wherever a user name is shown: room
// members, the user list, search results, transfers. Appends every entry
// (after a separator when the menu has entries already); each action carries
// the user name, or the room name in the private-room submenus, as its data.
// The actions live as long as the menu; `context` (may be null) ends them
// earlier when it goes.
void UserMenuOptions(QMenu* menu, QString user, QObject* context);

namespace UserMenu {
using UserHandler = std::function<void(const QString& user)>;
// Where "Message user", "Browse user's files" and "Upload to user" lead. The
// chat tabs set the first; the browse tab sets the others (until then,
// browsing asks the peer for its list and uploading does nothing).
void SetMessageHandler(UserHandler handler);
void SetBrowseHandler(UserHandler handler);
void SetUploadHandler(UserHandler handler);
}  // namespace UserMenu
