/*
 * Queues downloads from a received listing through the transfer queue manager. A single file is
 * queued with its own folder's path at level 0. Each file of a folder, and optionally of its
 * descendants, is queued with the number of path components between the chosen folder and the
 * file's folder.
 */
#include "presentation/ShareDownloads.h"

#include <algorithm>

#include "core/Data.h"
#include "presentation/ShareFolderModel.h"
#include "transfers/TransferQueueManager.h"

namespace ShareDownloads {
namespace {
ItemPtr Queue(const QString& user, ItemPtr file, const std::string& folder, int level)
{
    // Without a transfer queue manager nothing is queued and a null item comes back.
    // DownloadFolder leaves such items out.
    if (!transferQueueManager)
        return {};
    return transferQueueManager->AddDownload(user, file["user_share_file_name"].AsStdString(), folder,
                                             file["file_size"].AsInt64(), level);
}
}  // namespace

int ComponentCount(const QString& path)
{
    // Counts the starts of names, so doubled, leading or trailing separators add nothing: "\a\\b\"
    // gives 2.
    int count = 0;
    bool inName = false;
    for (const QChar c : path) {
        const bool separator = c == u'\\' || c == u'/';
        if (!separator && !inName)
            ++count;
        inName = !separator;
    }
    return count;
}

ItemPtr DownloadFile(const QString& user, ItemPtr file)
{
    const ItemPtr folder = file["user_share_folder"];
    return Queue(user, file, folder["user_share_folder_name"].AsStdString(), 0);
}

std::vector<ItemPtr> DownloadFolder(const QString& user, const ShareFolderModel& tree, ItemPtr folder, bool recursive)
{
    std::vector<ItemPtr> entries;
    const int base = ComponentCount(folder["user_share_folder_name"].AsString());
    const std::vector<ItemPtr> folders = recursive ? tree.FolderAndDescendants(folder) : std::vector<ItemPtr>{folder};
    Type* fileType = d.GetType("user_share_file");
    for (const ItemPtr& each : folders) {
        const QString path = each["user_share_folder_name"].AsString();
        const int level = std::max(0, ComponentCount(path) - base);
        const std::string wire = each["user_share_folder_name"].AsStdString();
        each->ForEachPartner(fileType, [&](Item* file) {
            if (const ItemPtr entry = Queue(user, file, wire, level))
                entries.push_back(entry);
        });
    }
    return entries;
}
}  // namespace ShareDownloads
