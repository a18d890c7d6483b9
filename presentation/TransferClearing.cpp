/*
 * Picks the transfer entries that the periodic timer or a clear command removes, and keeps the
 * completion alerts for downloads. An alert is a "complete_download_alert" item connected to an
 * entry, to a user and a remote folder, or to a user alone. CanAdd decides whether an alert is
 * worth setting and Add creates it. TakeCompletionEvents is meant for the moment an entry
 * completes: it turns each satisfied alert into a message and removes that alert.
 */
#include "presentation/TransferClearing.h"

#include <QCoreApplication>

#include "core/Data.h"
#include "core/Functions.h"

namespace {
// 300000 ms is five minutes (300000 / 60000 = 5).
constexpr qint64 kUploadClearMs = 300000;

bool IsComplete(ItemPtr entry)
{
    return entry["download_entry_status"].AsStdString() == "complete";
}

// True for an empty set, so a user or folder with no downloads at all counts as complete.
bool AllComplete(const ItemSet& entries)
{
    for (const ItemPtr& entry : entries)
        if (!IsComplete(entry))
            return false;
    return true;
}

// The user's downloads in that remote folder.
ItemSet FolderEntries(ItemPtr user, ItemPtr folder)
{
    return d.GetItems(user, folder, "download_entry");
}

// Empty when no alert is connected to both this user and this folder.
ItemPtr FolderAlert(ItemPtr user, ItemPtr folder)
{
    return d.GetItem(user, folder, "complete_download_alert");
}

// An alert on the user alone (not on a folder or an entry).
ItemPtr UserAlert(ItemPtr user)
{
    // Folder alerts are also connected to the user, so they are skipped here; only an alert with
    // neither a folder nor an entry is returned, and the first one found wins.
    for (const ItemPtr& alert : user.GetItems("complete_download_alert"))
        if (!alert.IsConnected("remote_folder") && !alert.IsConnected("download_entry"))
            return alert;
    return {};
}

QString Tr(const char* text)
{
    return QCoreApplication::translate("TransfersForm", text);
}
}  // namespace

namespace TransferClearing {
ItemSet StaleUploads(const QDateTime& now)
{
    ItemSet stale;
    for (const ItemPtr& entry : g("upload_entry")) {
        // Queued uploads are never cleared, however old.
        if (entry["upload_entry_status"].AsStdString() == "queued")
            continue;
        // The later of the status-change time and the receipt time decides. A text that does not
        // parse gives an invalid QDateTime, and if no valid receipt time replaces it the entry is
        // kept.
        QDateTime latest = QDateTime::fromString(entry["last_status_change_time"].AsString(), Qt::TextDate);
        if (const ItemPtr cell = entry["last_receipt_time"])
            if (const QDateTime* receipt = cell.AsPointer<QDateTime>(); receipt && *receipt > latest)
                latest = *receipt;
        // An upload last changed 299 s before now is kept; at 300 s or more it is stale.
        if (latest.isValid() && latest.msecsTo(now) >= kUploadClearMs)
            stale.insert(entry);
    }
    return stale;
}

ItemSet CompleteDownloads()
{
    // Looks up the single "complete" status value and takes the entries connected to it, with no
    // scan of all downloads. When no entry has ever had that value it yields an empty set.
    const ItemPtr complete = d.GetType("download_entry_status")->HasItem(Value("complete"));
    return complete ? complete.GetItems("download_entry") : ItemSet();
}

ItemSet FinishedUploads()
{
    ItemSet finished;
    for (const ItemPtr& entry : g("upload_entry")) {
        const ItemPtr status = entry["upload_entry_status"];
        // Aborted, denied and other ended states pass; a status item connected to "is_active"
        // marks a transfer still running, and that entry stays.
        if (status.AsStdString() != "queued" && !status.IsConnected("is_active"))
            finished.insert(entry);
    }
    return finished;
}
}  // namespace TransferClearing

namespace DownloadAlerts {
bool CanAdd(Kind kind, const ItemSet& entries)
{
    // Returns at the first entry that could take an alert of this kind.
    for (const ItemPtr& entry : entries) {
        const ItemPtr user = entry["user"];
        switch (kind) {
        case Kind::File:
            if (!IsComplete(entry) && !entry.IsConnected("complete_download_alert"))
                return true;
            break;
        case Kind::Folder: {
            const ItemPtr folder = entry["remote_folder"];
            // The folder case needs both conditions: no alert yet on this user and folder, and at
            // least one of the user's downloads in that folder not complete.
            if (!FolderAlert(user, folder) && !AllComplete(FolderEntries(user, folder)))
                return true;
            break;
        }
        case Kind::User:
            if (!UserAlert(user) && !AllComplete(user.GetItems("download_entry")))
                return true;
            break;
        }
    }
    return false;
}

void Add(Kind kind, const ItemSet& entries)
{
    Type* alertType = d.GetType("complete_download_alert");
    for (const ItemPtr& entry : entries) {
        // Each entry is checked on its own at the moment it is reached. After the first entry of a
        // folder or user gets its alert, later entries of the same folder or user find that alert
        // and are skipped, so one alert is made per folder or user.
        if (!CanAdd(kind, ItemSet{entry}))
            continue;
        // Connections are added with +=; a file alert is connected to the entry only, never to the
        // user.
        const ItemPtr alert = alertType->NewItem();
        const ItemPtr user = entry["user"];
        switch (kind) {
        case Kind::File:
            alert += entry;
            break;
        case Kind::Folder:
            alert += user;
            alert += entry["remote_folder"];
            break;
        case Kind::User:
            alert += user;
            break;
        }
    }
}

QStringList TakeCompletionEvents(ItemPtr entry)
{
    QStringList events;
    const ItemPtr user = entry["user"];
    const ItemPtr folder = entry["remote_folder"];
    // A file alert fires whenever this is called, without checking the status.
    if (const ItemPtr alert = entry["complete_download_alert"]) {
        events << Tr("Download of file %1 complete").arg(entry["file_name"].AsString());
        alert.Remove();
    }
    // While the data file loads, an entry can turn complete before its user
    // and folder are linked: it completed in an earlier run, nothing to announce.
    if (!user)
        return events;
    // A folder alert fires only when every download of the user in that folder is complete, this
    // one included; a sibling still running keeps the alert for later.
    if (const ItemPtr alert = folder ? FolderAlert(user, folder) : ItemPtr();
        alert && AllComplete(FolderEntries(user, folder))) {
        events << Tr("Download of folder %1 complete").arg(QString::fromStdString(GetFileName(folder.AsStdString())));
        alert.Remove();
    }
    // Needs all of the user's downloads complete. Every alert connected to the user is then
    // removed, including folder alerts that have not fired.
    if (UserAlert(user) && AllComplete(user.GetItems("download_entry"))) {
        events << Tr("All download from user %1 complete").arg(user.AsString());
        user.GetItems("complete_download_alert").Remove();
    }
    return events;
}
}  // namespace DownloadAlerts
