#include "transfers/TransferQueueManager.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include "core/ItemSet.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "net/MemStream.h"
#include "net/Server.h"
#include "peer/PeerMessenger.h"
#include "transfers/TransferPaths.h"
#include "transfers/TransfersSchema.h"

TransferQueueManager* transferQueueManager = nullptr;

namespace {
const QString kCategory = QStringLiteral("Transfer Queue");
constexpr quint32 kUploadPlaceInLineRequest = 51;

QString Now()
{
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
    TransfersSchema::Create();
    SetSettingDefault("download_folder", QString(QDir::homePath() + QStringLiteral("/Fernwave Downloads")));
    SetSettingDefault("transfer_order_counter", "1");
    d.GetType("download_entry_status")->GetItem("downloading") += d.GetType("is_active")->GetGlobalNullItem();
}

TransferQueueManager::~TransferQueueManager()
{
    if (transferQueueManager == this)
        transferQueueManager = nullptr;
}

std::string TransferQueueManager::VirtualPath(ItemPtr entry)
{
    return entry["remote_folder"].AsStdString() + '\\' + entry["file_name"].AsStdString();
}

int TransferQueueManager::SubfolderSaveLevel(ItemPtr entry)
{
    ItemPtr level = entry["subfolder_save_level"];
    return level ? level.AsInt() : 0;
}

ItemPtr TransferQueueManager::GetDownloadEntry(QString user, std::string fileName, std::string remoteFolder)
{
    ItemSet set = i("user", Value(user));
    set.Add(i("file_name", Value(fileName)));
    set.Add(i("remote_folder", Value(remoteFolder)));
    if (set.size() != 3)
        return {};
    return d.GetItem(set, "download_entry");
}

ItemPtr TransferQueueManager::AddDownload(QString user, std::string fileName, std::string remoteFolder,
                                          qint64 fileSize, int subfolderSaveLevel)
{
    if (ItemPtr existing = GetDownloadEntry(user, fileName, remoteFolder))
        return existing;

    ItemPtr entry = d.GetType("download_entry")->NewItem();
    ItemPtr userItem = UserItem(user);
    entry += userItem;
    entry += d.GetType("file_name")->GetItem(Value(fileName));
    entry += d.GetType("remote_folder")->GetItem(Value(remoteFolder));
    entry += d.GetType("file_size")->GetItem(Value(static_cast<long long>(fileSize)));
    entry += d.GetType("subfolder_save_level")->GetItem(Value(subfolderSaveLevel));

    const long long order = GetSettingInt("transfer_order_counter");
    entry += d.GetType("download_order")->NewItem(Value(order));
    SetSetting("transfer_order_counter", Value(order + 1));

    if (gp_server)
        gp_server->TrackUser(user);

    if (DoesDownloadItemCompleteFilenameExist(entry)) {
        SetDownloadEntryStatus(entry, QStringLiteral("complete"));
        return entry;
    }
    SetDownloadEntryStatus(entry, QStringLiteral("queued"));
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
    const bool wasActive = old && old.IsConnected("is_active");

    ItemPtr now = d.GetType("download_entry_status")->GetItem(Value(status));
    entry += now;
    entry += d.GetType("last_status_change_time")->GetItem(Value(Now()));

    if (wasActive && !now.IsConnected("is_active")) {
        ReleaseTransfer(entry);
        if (ItemPtr user = entry["user"])
            user += d.GetType("last_queue_request_time")->GetItem(Value(Now()));
    }
}

// The worker thread, file and connection of a running download arrive with the
// negotiation; until then only the progress cells can be present.
void TransferQueueManager::ReleaseTransfer(ItemPtr entry)
{
    for (const char* type : kProgressTypes)
        if (ItemPtr cell = entry[type])
            cell.Remove();
}

void TransferQueueManager::RequestDownloadPlaceInLine(ItemPtr entry)
{
    const QString user = entry["user"].AsString();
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
    return QFileInfo::exists(TransferPaths::ToFileSystem(GetDownloadTargetPath(entry, true)));
}

void TransferQueueManager::RemoveDownloadDownloadingFolderIfAppropriate(ItemPtr entry)
{
    if (ItemPtr remoteFolder = entry["remote_folder"]) {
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
    while (!parts.isEmpty()) {
        QDir().rmdir(folder);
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
    ItemPtr queued = d.GetType("download_entry_status")->GetItem("queued");
    ItemSet users;
    for (ItemPtr entry : g("download_entry")) {
        if (entry["download_entry_status"].AsStdString() != "complete")
            entry += queued;
        if (ItemPtr user = entry["user"])
            users.insert(user);
    }
    if (gp_server)
        for (ItemPtr user : users)
            gp_server->TrackUser(user.AsString());
    emit TransfersLoaded();
}
