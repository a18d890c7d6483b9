/*
 * A wish-list entry is a "wish_list_item" found by its text. Enabling connects the entry to the
 * one global "wish_list_item_enabled" null item, and disabling disconnects it.
 */
#include "presentation/WishList.h"

#include "core/Data.h"

namespace WishList {
ItemPtr Find(const QString& text)
{
    return d.GetType("wish_list_item")->HasItem(Value(text));
}

ItemPtr Add(const QString& text)
{
    // Only blank or whitespace-only text is refused; any other text is stored as given, untrimmed.
    if (text.trimmed().isEmpty())
        return {};
    ItemPtr item = d.GetType("wish_list_item")->GetItem(Value(text));
    SetEnabled(item, true);
    return item;
}

void Remove(const QString& text)
{
    if (ItemPtr item = Find(text))
        item.Remove();
}

bool IsEnabled(ItemPtr item)
{
    return item && item.IsConnected("wish_list_item_enabled");
}

void SetEnabled(ItemPtr item, bool enabled)
{
    if (!item || IsEnabled(item) == enabled)
        return;
    ItemPtr flag = d.GetType("wish_list_item_enabled")->GetGlobalNullItem();
    if (enabled)
        item += flag;
    else
        item -= flag;
}
}  // namespace WishList
