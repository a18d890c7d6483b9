/*
 * Links search results to the transfer queue. One function queues the chosen results and tags the
 * new entries with the search text. The other finds a remote file's download state: first among
 * queue entries by user, remote folder and name, then among completed-download records by user and
 * saved local name and folder.
 */
#include "presentation/SearchResultDownloads.h"

#include "core/Data.h"
#include "core/ItemSet.h"
#include "transfers/TransferPaths.h"
#include "transfers/TransferQueueManager.h"

std::vector<ItemPtr> QueueSearchResults(const std::vector<ItemPtr>& results, const QString& searchText)
{
    std::vector<ItemPtr> entries;
    if (!transferQueueManager)
        return entries;
    ItemPtr text = d.GetType("search_request_text")->GetItem(Value(searchText));
    for (ItemPtr result : results) {
        const ItemPtr user = result["search_results"]["user"];
        if (!user)
            continue;
        ItemPtr entry = transferQueueManager->AddDownload(
            user.AsString(), result["search_result_file_name"].AsStdString(),
            result["search_result_file_folder"].AsStdString(), result["file_size"].AsInt64(), 0);
        if (!entry)
            continue;
        // Only entries with no search text yet are linked to this one, so an entry that already
        // has a text keeps it.
        if (!entry["search_request_text"])
            text += entry;
        entries.push_back(entry);
    }
    return entries;
}

SearchResultDownloadState DownloadStateOf(const QString& user, const QString& folder, const QString& name)
{
    if (!d.HasType("download_entry"))
        return SearchResultDownloadState::None;
    const ItemSet userItem = i("user", Value(user));
    // Without a user item, no entry or record can match.
    if (userItem.empty())
        return SearchResultDownloadState::None;
    const ItemSet nameItem = i("file_name", Value(name));
    const ItemSet folderItem = i("remote_folder", Value(folder));
    if (!nameItem.empty() && !folderItem.empty()) {
        ItemSet set = userItem;
        set.Add(nameItem);
        set.Add(folderItem);
        // The entry sharing user, name and folder decides the state; any status other than
        // "complete" counts as queued.
        if (ItemPtr entry = d.GetItem(set, "download_entry")) {
            return entry["download_entry_status"].AsString() == QLatin1String("complete")
                ? SearchResultDownloadState::Complete
                : SearchResultDownloadState::Queued;
        }
    }
    // A finished download whose entry was cleared from the list: the record
    // keeps the local folder and name it was saved under.
    const ItemSet savedName = i("complete_download_filename", Value(TransferPaths::SafeName(name)));
    // The record holds the names as saved locally, so the remote name and folder go through the
    // same path helpers before the lookup.
    const ItemSet savedFolder = i("complete_download_relative_folder", Value(TransferPaths::RelativeFolder(folder, 0)));
    if (savedName.empty() || savedFolder.empty())
        return SearchResultDownloadState::None;
    ItemSet set = userItem;
    set.Add(savedName);
    set.Add(savedFolder);
    return d.GetItem(set, "complete_download") ? SearchResultDownloadState::Complete : SearchResultDownloadState::None;
}
