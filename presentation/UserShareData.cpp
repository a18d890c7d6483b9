#include "presentation/UserShareData.h"

#include <map>
#include <string>
#include <vector>

#include "core/Data.h"
#include "core/Functions.h"
#include "net/InputStream.h"

ItemPtr UserShareData::CreateUserShareData(const FileInfoMap& folders, const AttributeTranslationTable& table)
{
    Q_UNUSED(table);  // the codes of the table are fixed by the protocol
    const ItemPtr share = d.GetType("user_share")->NewItem();
    Type* folderNameType = d.GetType("user_share_folder_name");
    Type* fileNameType = d.GetType("user_share_file_name");
    Type* sizeType = d.GetType("file_size");
    Type* bitrateType = d.GetType("bitrate");
    Type* lengthType = d.GetType("length_seconds");
    Type* modeType = d.GetType("bitrate_mode");
    std::map<std::string, ItemPtr> byPath;
    // Map order is byte order of the path: a parent comes before its children.
    for (const auto& [path, files] : folders.folders) {
        const ItemPtr folder = share.NewItem("user_share_folder");
        folder += folderNameType->GetItem(Value(ToQString(path)));
        const std::string parentPath = GetParentFolder(path);
        if (parentPath != path) {
            if (const auto parent = byPath.find(parentPath); parent != byPath.end()) {
                const ItemPtr up = folder.NewItem("user_share_folder_parent");
                const ItemPtr down = parent->second.NewItem("user_share_folder_child");
                up += down;
            }
        }
        byPath.emplace(path, folder);
        for (const FileInfo& info : files) {
            const ItemPtr file = folder.NewItem("user_share_file");
            file += fileNameType->GetItem(Value(ToQString(info.name)));
            file += sizeType->GetItem(Value(static_cast<unsigned long long>(info.size)));
            for (const auto& [code, value] : info.attributes.attributes) {
                if (code == 0)
                    file += bitrateType->GetItem(Value(value));
                else if (code == 1)
                    file += lengthType->GetItem(Value(value));
                else if (code == 2)
                    file += modeType->GetItem(Value(value == 0 ? "cbr" : "vbr"));
            }
        }
    }
    return share;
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
