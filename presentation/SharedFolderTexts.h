#pragma once

#include <QString>
#include <QStringList>

#include "core/Item.h"

// The "Accessible to" column: "Everyone", else "User List", else the names of
// the chosen groups sorted alphabetically and joined with ", ".
QString AccessibleToText(bool everyone, bool userList, QStringList groups);

// The same, read from a "shared_folder" item's connections.
QString AccessibleToText(ItemPtr sharedFolder);
