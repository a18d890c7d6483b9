/*
 * Keeps the download queue as download_entry items connected to a user, file name, remote folder,
 * size, subfolder level, order number and one status item. "downloading" is the status marked
 * is_active. Leaving an active status frees the entry's worker, file, socket and progress cells
 * through ReleaseTransfer. Peer messenger signals find entries by the virtual path "folder\file"
 * and update their status or place in line. A user coming online, or the half-minute check, sends
 * queue requests again, oldest entries first. Local paths come from TransferPaths and the
 * download_folder setting.
 */
#include "transfers/TransferQueueManager.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>

#include "core/Functions.h"
#include "core/ItemSet.h"
#include "core/Log.h"
#include "core/PathNode.h"
#include "core/Settings.h"
#include "net/MemStream.h"
#include "net/Server.h"
#include "peer/PeerMessenger.h"
#include "transfers/DownloadThread.h"
#include "transfers/TransferPaths.h"
#include "transfers/TransfersSchema.h"

// Set by the constructor. The destructor clears it only while it still points at this instance.
TransferQueueManager* transferQueueManager = nullptr;

namespace {
const QString kCategory = QStringLiteral("Transfer Queue");
// Message code written ahead of the virtual path in RequestDownloadPlaceInLine.
constexpr quint32 kUploadPlaceInLineRequest = 51;

QString Now()
{
    // EveryHalfMinute parses last_queue_request_time back with the same Qt::TextDate format, so
    // the two must stay in step.
    return QDateTime::currentDateTime().toString(Qt::TextDate);
}

ItemPtr UserItem(const QString& user)
{
    return d.GetType("user")->GetItem(Value(user));
}

// The progress cells of a running transfer; removing one frees its cell.
const char* const kProgressTypes[] = {"write_position", "last_receipt_time", "last_speed_measurement_time",
                                      "bytes_per_second", "bytes_since_last_receipt"};
}  // namespace

TransferQueueManager::TransferQueueManager()
{
    transferQueueManager = this;
    TransfersSchema::Create();
    SetSettingDefault("download_folder", QString(QDir::homePath() + QStringLiteral("/Fernwave Downloads")));
    SetSettingDefault("transfer_order_counter", "1");
    // This connection is what makes "downloading" count as active in SetDownloadEntryStatus and
    // RequeueDownload.
    d.GetType("download_entry_status")->GetItem("downloading") += d.GetType("is_active")->GetGlobalNullItem();

    auto* online = new PathNode(&d, "user");
    new PathNode(online, "is_online", PathNodeRelation::GetsPartner);
    // OnUserOnline runs for a user reached through this path and its is_online partner.
    AddPathHandler(online, &TransferQueueManager::OnUserOnline);

    InitUploadQueue();

    if (peerMessenger) {
        connect(peerMessenger, &PeerMessenger::DownloadPlaceInLine, this, &TransferQueueManager::OnDownloadPlaceInLine);
        connect(peerMessenger, &PeerMessenger::UploadDenied, this, &TransferQueueManager::OnUploadDeniedNotification);
        connect(peerMessenger, &PeerMessenger::UploadFailed, this, &TransferQueueManager::OnUploadFailedNotification);
        connect(peerMessenger, &PeerMessenger::QueueDownloadRequested, this,
                &TransferQueueManager::OnQueueDownloadRequested);
    }

    // Negotiation: the peer layer's transfer messages and file connections,
    // and the heap cells of running transfers, freed with their items.
    if (peerMessenger) {
        connect(peerMessenger, &PeerMessenger::FileTransferRequested, this,
                &TransferQueueManager::OnFileTransferRequest);
        connect(peerMessenger, &PeerMessenger::FileTransferResponse, this,
                &TransferQueueManager::OnFileTransferResponse);
        connect(peerMessenger, &PeerMessenger::FileConnectionRequested, this, &TransferQueueManager::OnFileConnection);
        connect(peerMessenger, &PeerMessenger::FileConnectionAccepted, this,
                &TransferQueueManager::OnFileConnectionAccepted);
    }
    // Each progress type gets a handler for the type its cell holds. A new entry in kProgressTypes
    // needs a matching handler here, or its cell is not freed.
    AddItemRemovedHandler("write_position", &TransferQueueManager::OnQint64CellRemoved);
    AddItemRemovedHandler("bytes_since_last_receipt", &TransferQueueManager::OnQint64CellRemoved);
    AddItemRemovedHandler("bytes_per_second", &TransferQueueManager::OnIntCellRemoved);
    AddItemRemovedHandler("last_receipt_time", &TransferQueueManager::OnTimeCellRemoved);
    AddItemRemovedHandler("last_speed_measurement_time", &TransferQueueManager::OnTimeCellRemoved);
}

TransferQueueManager::~TransferQueueManager()
{
    // Uploads and workers are stopped before the global pointer is cleared.
    StopUploads();
    StopWorkers();
    if (transferQueueManager == this)
        transferQueueManager = nullptr;
}

std::string TransferQueueManager::VirtualPath(ItemPtr entry)
{
    // Example: folder "music\album" and file "a.mp3" give "music\album\a.mp3". EntryForVirtualPath
    // splits this back into folder and file name.
    return entry["remote_folder"].AsStdString() + '\\' + entry["file_name"].AsStdString();
}

int TransferQueueManager::SubfolderSaveLevel(ItemPtr entry)
{
    ItemPtr level = entry["subfolder_save_level"];
    // An entry without the item counts as level 0, which recreates only the last remote folder
    // component.
    return level ? level.AsInt() : 0;
}

ItemPtr TransferQueueManager::GetDownloadEntry(QString user, std::string fileName, std::string remoteFolder)
{
    ItemSet set = i("user", Value(user));
    set.Add(i("file_name", Value(fileName)));
    set.Add(i("remote_folder", Value(remoteFolder)));
    // Unless exactly three items were found, no lookup is made and an empty item is returned.
    if (set.size() != 3)
        return {};
    return d.GetItem(set, "download_entry");
}

ItemPtr TransferQueueManager::AddDownload(QString user, std::string fileName, std::string remoteFolder, qint64 fileSize,
                                          int subfolderSaveLevel)
{
    // A repeat request returns the existing entry without a new order number or new peer requests.
    if (ItemPtr existing = GetDownloadEntry(user, fileName, remoteFolder))
        return existing;

    ItemPtr entry = d.GetType("download_entry")->NewItem();
    ItemPtr userItem = UserItem(user);
    entry += userItem;
    entry += d.GetType("file_name")->GetItem(Value(fileName));
    entry += d.GetType("remote_folder")->GetItem(Value(remoteFolder));
    entry += d.GetType("file_size")->GetItem(Value(static_cast<long long>(fileSize)));
    entry += d.GetType("subfolder_save_level")->GetItem(Value(subfolderSaveLevel));

    // The counter starts at 1. Each new entry takes the current value and stores value + 1, so
    // download_order follows the order entries were added. RequeueUserDownloads sorts by it.
    const long long order = GetSettingInt("transfer_order_counter");
    entry += d.GetType("download_order")->NewItem(Value(order));
    SetSetting("transfer_order_counter", Value(order + 1));

    if (gp_server)
        gp_server->TrackUser(user);

    // If the file already exists in the complete folder, the entry is marked complete and nothing
    // is sent to the peer.
    if (DoesDownloadItemCompleteFilenameExist(entry)) {
        SetDownloadEntryStatus(entry, QStringLiteral("complete"));
        return entry;
    }
    SetDownloadEntryStatus(entry, QStringLiteral("queued"));
    // An offline user's entry stays queued until OnUserOnline or EveryHalfMinute requeues it.
    if (userItem.IsConnected("is_online")) {
        SendQueueRequest(entry);
        RequestDownloadPlaceInLine(entry);
    }
    return entry;
}

void TransferQueueManager::SendQueueRequest(ItemPtr entry)
{
    if (peerMessenger)
        peerMessenger->QueueDownload(entry["user"].AsString(), VirtualPath(entry));
}

void TransferQueueManager::SetDownloadEntryStatus(ItemPtr entry, QString status)
{
    ItemPtr old = entry["download_entry_status"];
    // Read before the new status is connected, since afterwards the entry's status is the new one.
    const bool wasActive = old && old.IsConnected("is_active");

    ItemPtr now = d.GetType("download_entry_status")->GetItem(Value(status));
    entry += now;
    entry += d.GetType("last_status_change_time")->GetItem(Value(Now()));

    // Only a change from an active to an inactive status frees the transfer. Stamping the user
    // makes EveryHalfMinute wait ten minutes before requeueing them.
    if (wasActive && !now.IsConnected("is_active")) {
        ReleaseTransfer(entry);
        if (ItemPtr user = entry["user"])
            user += d.GetType("last_queue_request_time")->GetItem(Value(Now()));
    }
}

// The worker goes first and is waited for, so that nothing writes into the
// file or reads the connection while they are closed.
void TransferQueueManager::ReleaseTransfer(ItemPtr entry)
{
    if (ItemPtr item = entry["download_thread"]) {
        auto* thread = item.AsPointer<DownloadThread>();
        item.Remove();
        thread->SignalExit();
        thread->wait();
        thread->deleteLater();
    }
    if (ItemPtr item = entry["download_file"]) {
        auto* file = item.AsPointer<QFile>();
        file->close();
        delete file;
        item.Remove();
    }
    if (ItemPtr item = entry["download_socket"]) {
        auto* socket = item.AsPointer<QTcpSocket>();
        item.Remove();
        // Dropping the socket's signal connections first keeps its slots from running while it
        // closes.
        socket->disconnect();
        socket->close();
        socket->deleteLater();
    }
    // Removing each cell runs the removal handler registered in the constructor, which frees its
    // memory.
    for (const char* type : kProgressTypes)
        if (ItemPtr cell = entry[type])
            cell.Remove();
}

void TransferQueueManager::RequestDownloadPlaceInLine(ItemPtr entry)
{
    const QString user = entry["user"].AsString();
    // Logged before the messenger check, so the attempt is recorded even when nothing can be sent.
    Log(kCategory, 1,
        tr("Requesting place in line for download of %1 from %2").arg(entry["file_name"].AsString(), user),
        entry["user"]);
    if (!peerMessenger)
        return;
    MemStream message;
    message.Write(kUploadPlaceInLineRequest);
    message.Write(VirtualPath(entry));
    peerMessenger->SendMessage(user, message);
}

void TransferQueueManager::RemoveDownload(ItemPtr entry)
{
    // The transfer is released first, because ReleaseTransfer finds the thread, file and socket
    // through the entry's own connections.
    ReleaseTransfer(entry);
    entry.Remove();
}

QString TransferQueueManager::GetDownloadTargetFolder(ItemPtr entry, bool complete)
{
    return TransferPaths::TargetFolder(GetSetting("download_folder"), entry["remote_folder"].AsString(),
                                       SubfolderSaveLevel(entry), complete);
}

QString TransferQueueManager::GetDownloadTargetPath(ItemPtr entry, bool complete)
{
    return TransferPaths::TargetPath(GetSetting("download_folder"), entry["remote_folder"].AsString(),
                                     entry["file_name"].AsString(), SubfolderSaveLevel(entry), complete);
}

QString TransferQueueManager::GetDownloadRelativeDownloadFolder(ItemPtr entry)
{
    return TransferPaths::RelativeFolder(entry["remote_folder"].AsString(), SubfolderSaveLevel(entry));
}

bool TransferQueueManager::DoesDownloadItemCompleteFilenameExist(ItemPtr entry)
{
    // The backslash path is converted before asking the file system.
    return QFileInfo::exists(TransferPaths::ToFileSystem(GetDownloadTargetPath(entry, true)));
}

void TransferQueueManager::RemoveDownloadDownloadingFolderIfAppropriate(ItemPtr entry)
{
    if (ItemPtr remoteFolder = entry["remote_folder"]) {
        // The remote_folder item is shared by every entry with the same folder text, whichever
        // user it is from. Any unfinished entry among them keeps the folders.
        const ItemSet others = remoteFolder.GetItems("download_entry");
        for (ItemPtr other : others)
            if (other != entry && other["download_entry_status"].AsStdString() != "complete")
                return;
    }
    // Only the recreated subfolders go, deepest first; the "downloading" folder stays.
    const QString base = TransferPaths::ToFileSystem(GetDownloadTargetFolder(entry, false));
    QStringList parts =
        TransferPaths::RelativeFolderComponents(entry["remote_folder"].AsString(), SubfolderSaveLevel(entry));
    QString folder = base;
    // Example: base ".../downloading/b/c" with parts [b, c]. It removes ".../downloading/b/c",
    // chops 2 characters, then removes ".../downloading/b". QDir::rmdir removes only empty
    // folders, so folders still holding files stay.
    while (!parts.isEmpty()) {
        QDir().rmdir(folder);
        // Chopping the part plus one works because ToFileSystem left single-character "/"
        // separators.
        folder.chop(parts.takeLast().size() + 1);
    }
}

bool TransferQueueManager::IsActivelyDownloadingFromUser(QString user)
{
    ItemPtr userItem = i("user", Value(user));
    if (!userItem)
        return false;
    for (ItemPtr entry : userItem.GetItems("download_entry"))
        if (entry["download_entry_status"].AsStdString() == "downloading")
            return true;
    return false;
}

void TransferQueueManager::DataLoaded()
{
    // Made only when an entry needs it: a saved item made at every start
    // would make every exit rewrite the data file.
    ItemPtr queued;
    ItemSet users;
    for (ItemPtr entry : g("download_entry")) {
        const std::string status = entry["download_entry_status"].AsStdString();
        // Any status other than complete or queued, such as downloading or denied, starts the
        // session as queued.
        if (status != "complete" && status != "queued") {
            if (!queued)
                queued = d.GetType("download_entry_status")->GetItem("queued");
            entry += queued;
        }
        if (ItemPtr user = entry["user"])
            users.insert(user);
    }
    if (gp_server)
        for (ItemPtr user : users)
            gp_server->TrackUser(user.AsString());
    emit TransfersLoaded();
    DetermineUploadSpeedLimit();
}

void TransferQueueManager::StampQueueRequest(ItemPtr user)
{
    user += d.GetType("last_queue_request_time")->GetItem(Value(Now()));
}

void TransferQueueManager::RequeueDownload(ItemPtr entry)
{
    ItemPtr status = entry["download_entry_status"];
    // Complete and active entries are left alone, so a running transfer is never sent a second
    // request.
    if (status && (status.AsStdString() == "complete" || status.IsConnected("is_active")))
        return;
    if (DoesDownloadItemCompleteFilenameExist(entry)) {
        SetDownloadEntryStatus(entry, QStringLiteral("complete"));
        return;
    }
    SendQueueRequest(entry);
    RequestDownloadPlaceInLine(entry);
    SetDownloadEntryStatus(entry, QStringLiteral("queued"));
    Log(kCategory, 2, tr("Queueing %1").arg(entry["file_name"].AsString()), entry["user"]);
}

void TransferQueueManager::RequeueUserDownloads(ItemPtr user)
{
    const ItemSet entries = user.GetItems("download_entry");
    if (entries.empty())
        return;
    Log(kCategory, 1, tr("Requeueing downloads from user %1").arg(user.AsString()), user);
    // The entries are taken in download_order. Denied entries are skipped here, while
    // RequeueDownload itself already skips complete and active ones.
    for (ItemPtr entry : entries.SortNumericBy("download_order", true)) {
        const std::string status = entry["download_entry_status"].AsStdString();
        if (status != "complete" && status != "denied")
            RequeueDownload(entry);
    }
    // The stamp restarts the ten-minute wait that EveryHalfMinute checks.
    StampQueueRequest(user);
}

void TransferQueueManager::QueueDownloadIfUserOnline(ItemPtr entry)
{
    const QString path = QString::fromStdString(VirtualPath(entry));
    ItemPtr user = entry["user"];
    const QString status = entry["download_entry_status"].AsString();
    // An entry with status "local error" is never requeued from a peer's failure notice.
    if (status == u"local error") {
        Log(kCategory, 1, tr("Download status %1, not re-queueing %2").arg(status, path), user);
        return;
    }
    if (user.IsConnected("is_online")) {
        Log(kCategory, 1, tr("User %1 appears to still be online, re-queueing %2").arg(user.AsString(), path), user);
        SendQueueRequest(entry);
    } else {
        Log(kCategory, 1, tr("User %1 offline, not re-queueing %2").arg(user.AsString(), path), user);
    }
}

ItemPtr TransferQueueManager::EntryForVirtualPath(const QString& user, const std::string& path)
{
    return GetDownloadEntry(user, GetFileName(path), GetFolder(path));
}

void TransferQueueManager::OnDownloadPlaceInLine(QString user, std::string file, int place)
{
    if (ItemPtr entry = EntryForVirtualPath(user, file))
        entry += d.GetType("place_in_line")->GetItem(Value(place));
}

void TransferQueueManager::OnUploadDeniedNotification(QString user, std::string file, QString reason)
{
    ItemPtr userItem = i("user", Value(user));
    Log(kCategory, 1,
        tr("Received peer notification from %1 that upload of %2 was denied, reason: %3")
            .arg(user, QString::fromStdString(file), reason),
        userItem);
    ItemPtr entry = EntryForVirtualPath(user, file);
    if (!entry) {
        Log(kCategory, 2, tr("Download not found."), userItem);
        return;
    }
    Log(kCategory, 2, tr("Download found, marking as denied."), userItem);
    entry += d.GetType("denial_reason")->GetItem(Value(reason));
    SetDownloadEntryStatus(entry, QStringLiteral("denied"));
}

void TransferQueueManager::OnUploadFailedNotification(QString user, std::string file)
{
    ItemPtr userItem = i("user", Value(user));
    Log(kCategory, 1,
        tr("Received peer notification from %1 that upload of %2 failed").arg(user, QString::fromStdString(file)),
        userItem);
    ItemPtr entry = EntryForVirtualPath(user, file);
    if (!entry) {
        Log(kCategory, 2, tr("Download not found."), userItem);
        return;
    }
    Log(kCategory, 2, tr("Download found!"), userItem);
    QueueDownloadIfUserOnline(entry);
    StampQueueRequest(entry["user"]);
}

// Another user offers a file: queued like one of our own downloads, so it is
// asked for, retried and checked against the complete folder like them.
void TransferQueueManager::OnQueueDownloadRequested(QString user, std::string file, qint64 size)
{
    // Level 0 recreates only the last component of the offered folder.
    if (CanAcceptUserInitiatedUploadsFrom(user))
        AddDownload(user, GetFileName(file), GetFolder(file), size, 0);
}

void TransferQueueManager::OnUserOnline(ItemPtr user)
{
    Log(kCategory, 1, tr("User %1 went online").arg(user.AsString()), user);
    RequeueUserDownloads(user);
    // New uploads are tried after the user's downloads are requeued.
    StartNewUploads();
}

void TransferQueueManager::EveryHalfMinute()
{
    AbortStalledNegotiations();
    ItemSet queued = i("download_entry_status", Value("queued"));
    if (queued.empty())
        return;
    // These are the users of queued entries, narrowed to those connected to is_online.
    const ItemSet users = d.GetItems(d.GetItems(queued, "download_entry"), "user").Connected("is_online");
    const QDateTime now = QDateTime::currentDateTime();
    for (ItemPtr user : users) {
        // Users with a download in progress are not requeued.
        if (IsActivelyDownloadingFromUser(user.AsString()))
            continue;
        ItemPtr last = user["last_queue_request_time"];
        const QDateTime when = last ? QDateTime::fromString(last.AsString(), Qt::TextDate) : QDateTime();
        // A missing or unparseable stamp gives an invalid time and requeues at once. Otherwise the
        // stamp must be at least 600000 ms (ten minutes) old.
        if (!when.isValid() || when.msecsTo(now) > 599999)
            RequeueUserDownloads(user);
    }
}
