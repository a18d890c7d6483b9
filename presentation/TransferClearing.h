#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include "core/ItemSet.h"

// Which entries leave the transfer trees, and what a completed download
// announces to the person who asked to be told.
namespace TransferClearing {
// Uploads cleared every half minute: not queued, and neither their status
// nor their data changed for at least 300000 ms before now.
ItemSet StaleUploads(const QDateTime& now);
// "clear_complete_downloads": every download entry whose status is "complete".
ItemSet CompleteDownloads();
// "clear_complete_and_aborted_uploads": every upload neither queued nor active.
ItemSet FinishedUploads();
}  // namespace TransferClearing

// "complete_download_alert" items: on an entry (one file), on a user and a
// "remote_folder" (one folder), or on a user alone (all of the user's downloads).
namespace DownloadAlerts {
enum class Kind { File, Folder, User };
// True when one of the entries still has something of that kind to wait
// for: not complete yet and not alerted yet.
bool CanAdd(Kind kind, const ItemSet& entries);
// Sets the alerts of that kind for the entries that can take one.
void Add(Kind kind, const ItemSet& entries);
// What the completion of the entry announces, in order ("Download of file
// %1 complete", "Download of folder %1 complete", "All download from user %1
// complete"); the alerts that fired are removed.
QStringList TakeCompletionEvents(ItemPtr entry);
}  // namespace DownloadAlerts
