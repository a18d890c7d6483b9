#include "presentation/UserShareData.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <array>
#include <map>
#include <memory>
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

namespace {
// A folder's files and links, then the folder: whatever is left stays
// reachable from the share until it goes.
void AddFolderItems(Item* folder, std::vector<Item*>& items)
{
    Type* fileType = d.GetType("user_share_file");
    Type* parentType = d.GetType("user_share_folder_parent");
    Type* childType = d.GetType("user_share_folder_child");
    folder->ForEachPartner(fileType, [&](Item* file) { items.push_back(file); });
    // The parent and child links would keep each other reachable.
    folder->ForEachPartner(parentType, [&](Item* link) { items.push_back(link); });
    folder->ForEachPartner(childType, [&](Item* link) { items.push_back(link); });
    items.push_back(folder);
}

std::vector<Item*> Folders(ItemPtr share)
{
    std::vector<Item*> folders;
    share->ForEachPartner(d.GetType("user_share_folder"), [&](Item* folder) { folders.push_back(folder); });
    return folders;
}

// Every item of the share, the share last.
std::vector<Item*> ShareItems(ItemPtr share)
{
    std::vector<Item*> items;
    for (Item* folder : Folders(share))
        AddFolderItems(folder, items);
    items.push_back(share.get());
    return items;
}

// The values a share's folders and files hold: names, and a file's size,
// bitrate, length and mode.
using ValueTypes = std::array<Type*, 6>;
ValueTypes ShareValueTypes()
{
    return {d.GetType("user_share_file_name"),
            d.GetType("user_share_folder_name"),
            d.GetType("file_size"),
            d.GetType("bitrate"),
            d.GetType("length_seconds"),
            d.GetType("bitrate_mode")};
}

// Removes an item and the values that it alone held, so that no sweep of
// the whole graph is needed afterwards (a million file sizes left for a
// sweep would hold whichever sweep comes next).
void RemoveWithValues(Item* item, const ValueTypes& valueTypes)
{
    std::array<Item*, std::tuple_size_v<ValueTypes>> values{};
    std::size_t count = 0;
    for (Type* type : valueTypes)
        if (Item* value = item->GetItem(type))
            values[count++] = value;
    item->Remove();
    for (std::size_t n = 0; n < count; ++n)
        if (values[n]->IsDisconnectedFromAll())
            values[n]->Remove();
}
}  // namespace

void UserShareData::RemoveUserShare(ItemPtr share)
{
    if (!share)
        return;
    d.RemoveItems(ShareItems(share));
    d.RemoveDisconnectedItems();
}

void UserShareData::RemoveUserShareInSlices(ItemPtr share, qint64 sliceNs)
{
    if (!share)
        return;
    // Let go of the user at once: a new listing may take its place.
    share->Disconnect("user");
    // A folder's items are gathered when its turn comes: gathering a million
    // at once would hold the loop as long as a slice must not.
    struct Removal {
        std::vector<Item*> folders;
        std::size_t nextFolder = 0;
        std::vector<Item*> items;
        std::size_t nextItem = 0;
        Item* share = nullptr;
    };
    auto removal = std::make_shared<Removal>();
    const ValueTypes valueTypes = ShareValueTypes();
    removal->folders = Folders(share);
    removal->share = share.get();
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(0);
    QObject::connect(timer, &QTimer::timeout, timer, [=] {
        Removal& r = *removal;
        QElapsedTimer slice;
        slice.start();
        do {
            if (r.nextItem < r.items.size()) {
                RemoveWithValues(r.items[r.nextItem++], valueTypes);
            } else if (r.nextFolder < r.folders.size()) {
                r.items.clear();
                r.nextItem = 0;
                AddFolderItems(r.folders[r.nextFolder++], r.items);
            } else {
                RemoveWithValues(r.share, valueTypes);
                timer->stop();
                timer->deleteLater();
                return;
            }
        } while (slice.nsecsElapsed() < sliceNs);
    });
    timer->start();
}
