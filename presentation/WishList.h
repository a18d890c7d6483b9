#pragma once

#include <QString>

#include "core/Item.h"

// The user's wish list: "wish_list_item" items valued with the search text,
// enabled while connected to the global "wish_list_item_enabled" item.
namespace WishList {
// The entry of that text, or null.
ItemPtr Find(const QString& text);
// Creates the entry if absent and enables it; a blank text adds nothing.
ItemPtr Add(const QString& text);
void Remove(const QString& text);
bool IsEnabled(ItemPtr item);
void SetEnabled(ItemPtr item, bool enabled);
}  // namespace WishList
