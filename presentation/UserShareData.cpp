#include "presentation/UserShareData.h"

#include <map>
#include <string>
#include <vector>

#include "core/Data.h"
#include "core/Functions.h"
#include "net/InputStream.h"
#include "presentation/UserShareBuilder.h"

ItemPtr UserShareData::CreateUserShareData(const FileInfoMap& folders, const AttributeTranslationTable& table)
{
    Q_UNUSED(table);  // the codes of the table are fixed by the protocol
    UserShareBuilder builder(folders);
    builder.BuildNow();
    return builder.TakeShare();
}

ItemPtr UserShareData::CreateUserShareData(const QString& user, const FileInfoMap& folders,
                                                  const AttributeTranslationTable& table)
{
    const ItemPtr userItem = d.GetType("user")->GetItem(Value(user));
    if (const ItemPtr existing = userItem["user_share"])
        return existing;
    const ItemPtr share = CreateUserShareData(folders, table);
    userItem += share;
    return share;
}

void UserShareData::RemoveUserShare(const QString& user)
{
    const ItemPtr userItem = d.GetType("user")->HasItem(Value(user));
    if (const ItemPtr share = userItem ? userItem["user_share"] : ItemPtr())
        RemoveUserShare(share);
}

void UserShareData::RemoveUserShare(ItemPtr share)
{
    if (!share)
        return;
    std::vector<Item*> gone;
    Type* folderType = d.GetType("user_share_folder");
    Type* fileType = d.GetType("user_share_file");
    Type* parentType = d.GetType("user_share_folder_parent");
    Type* childType = d.GetType("user_share_folder_child");
    share->ForEachPartner(folderType, [&](Item* folder) {
        folder->ForEachPartner(fileType, [&](Item* file) { gone.push_back(file); });
        // The parent and child links would keep each other reachable.
        folder->ForEachPartner(parentType, [&](Item* link) { gone.push_back(link); });
        folder->ForEachPartner(childType, [&](Item* link) { gone.push_back(link); });
        gone.push_back(folder);
    });
    gone.push_back(share.get());
    d.RemoveItems(gone);
    d.RemoveDisconnectedItems();
}
