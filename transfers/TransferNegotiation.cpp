/*
 * Handles both sides of peer file-transfer negotiation for the transfer queue manager, keeping all
 * state as items in the database d. For downloads, a peer's upload offer is tied by its token to a
 * download entry. The matching file connection then opens the partial file for appending, sends
 * its length as the resume offset and hands socket and file to a DownloadThread. For uploads, a
 * peer's accepting response opens the shared file, and the next file connection from that user
 * starts an UploadThread. Worker signals come back through EntryOfWorker, which maps the sending
 * thread to its entry, and update heap-held cells on that entry.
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
#include "core/Settings.h"
#include "net/Server.h"
#include "peer/PeerMessenger.h"
#include "transfers/DownloadThread.h"
#include "transfers/TransferPaths.h"
#include "transfers/UploadThread.h"

// Transfer negotiation on both sides and the file threads' reports.

namespace {
const QString kCategory = QStringLiteral("Transfer Queue");
// A shared file must be larger than this for its upload speed to be reported.
constexpr qint64 kSpeedReportMinSize = 1048576;
// Requesting and connecting uploads older than this are aborted (ms).
constexpr qint64 kNegotiationTimeoutMs = 29999;

QString NowText()
{
    return QDateTime::currentDateTime().toString(Qt::TextDate);
}

// Builds or finds the item of the named type whose value is the pointer, so the same pointer later
// leads back to it through HasItem, as EntryOfWorker does for threads.
template <class T>
ItemPtr CellItem(const char* type, T* cell)
{
    return d.GetType(type)->GetItem(Value(cell));
}

// Signals are cut first so that nothing reaches a slot from a socket that is closing. deleteLater
// leaves the actual delete to the event loop, so the caller may still hold the pointer until it
// returns.
void CloseAndDeleteLater(QTcpSocket* socket)
{
    socket->disconnect();
    socket->close();
    socket->deleteLater();
}
}  // namespace

// ---------------------------------------------------------------- downloader

void TransferQueueManager::OnFileTransferRequest(QString user, int direction, unsigned int token,
                                                 std::string virtualPath, qint64 size)
{
    // A direction of 0 is a peer asking to download from us; it is only logged and gets no reply.
    // A direction of 1 is a peer offering us a file.
    const std::string fileName = GetFileName(virtualPath);
    const std::string folder = GetFolder(virtualPath);
    const QString path = QString::fromStdString(virtualPath);
    ItemPtr userItem = d.GetType("user")->GetItem(Value(user));
    if (direction == 0) {
        Log(kCategory, 1, tr("Received download request from %1 for file %2, currently not processing").arg(user, path),
            userItem);
        return;
    }
    if (direction != 1) {
        // Neither a request nor an offer: refused like an offer we cannot take.
        Log(kCategory, 1,
            tr("Received transfer request from %1 for file %2 with unknown direction %3, denied")
                .arg(user, path)
                .arg(direction),
            userItem);
        if (peerMessenger)
            peerMessenger->DenyTransferRequest(user, token, QStringLiteral("Cancelled"));
        return;
    }
    Log(kCategory, 1, tr("Received upload request from %1 for file %2, req %3").arg(user, path).arg(token), userItem);

    ItemPtr entry = GetDownloadEntry(user, fileName, folder);
    if (!entry) {
        // An unknown offer is taken only from users that CanAcceptUserInitiatedUploadsFrom allows,
        // and it becomes a new queued entry.
        if (!CanAcceptUserInitiatedUploadsFrom(user)) {
            Log(kCategory, 2, tr("Denied, Cancelled"), userItem);
            if (peerMessenger)
                peerMessenger->DenyTransferRequest(user, token, QStringLiteral("Cancelled"));
            return;
        }
        entry = d.GetType("download_entry")->NewItem();
        entry += userItem;
        entry += d.GetType("file_name")->GetItem(Value(fileName));
        entry += d.GetType("remote_folder")->GetItem(Value(folder));
        entry += d.GetType("file_size")->GetItem(Value(static_cast<long long>(size)));
        entry += d.GetType("subfolder_save_level")->GetItem(Value(0));
        // Each new entry takes the current counter and the stored counter moves on: a counter of 7
        // gives this entry order 7 and leaves 8 for the next.
        const long long order = GetSettingInt("transfer_order_counter");
        entry += d.GetType("download_order")->NewItem(Value(order));
        SetSetting("transfer_order_counter", Value(order + 1));
        if (gp_server)
            gp_server->TrackUser(user);
        SetDownloadEntryStatus(entry, QStringLiteral("queued"));
    } else if (entry["download_entry_status"].AsStdString() == "complete") {
        Log(kCategory, 2, tr("Denied, Complete"), userItem);
        if (peerMessenger)
            peerMessenger->DenyTransferRequest(user, token, QStringLiteral("Complete"));
        return;
    }

    // Remote tokens are unique per user only: the token item may be shared
    // with other users' entries, never with this user's.
    ItemPtr tokenItem = d.GetType("remote_transfer_req")->GetItem(Value(token));
    // OnFileConnection finds the entry by the user and token pair, so this user's other entries
    // must lose the token for that lookup to land on this one.
    for (ItemPtr other : tokenItem.GetItems("download_entry"))
        if (other != entry && other["user"] == userItem)
            other -= tokenItem;
    entry += tokenItem;
    if (entry["download_entry_status"].AsStdString() == "downloading") {
        Log(kCategory, 2, tr("Transfer is already downloading, cancelling..."), userItem);
        SetDownloadEntryStatus(entry, QStringLiteral("aborted"));
    }
    if (peerMessenger)
        peerMessenger->AcceptTransferRequest(user, token, false, 0);
    Log(kCategory, 2, tr("Accepted"), userItem);
}

void TransferQueueManager::OnFileConnection(QString user, QTcpSocket* socket, unsigned int token)
{
    ItemPtr userItem = d.GetType("user")->GetItem(Value(user));
    Log(kCategory, 1, tr("File connection created by user %1 for req %2").arg(user).arg(token), userItem);
    ItemSet both;
    both.insert(userItem);
    // HasItem creates nothing: with an unknown token the set holds only the user, and no entry is
    // looked up.
    if (ItemPtr tokenItem = d.GetType("remote_transfer_req")->HasItem(Value(token)))
        both.insert(tokenItem);
    // d.GetItem returns the download entry related to both the user item and the token item.
    ItemPtr entry = both.size() == 2 ? d.GetItem(both, "download_entry") : ItemPtr();
    if (!entry) {
        Log(kCategory, 2, tr("Download not found, aborting"), userItem);
        CloseAndDeleteLater(socket);
        return;
    }
    // A second connection for a running download would write into the same file.
    if (entry["download_thread"]) {
        Log(kCategory, 2, tr("Download already running, closing the new file connection"), userItem);
        CloseAndDeleteLater(socket);
        return;
    }

    const QString folder = TransferPaths::ToFileSystem(GetDownloadTargetFolder(entry, false));
    QDir().mkpath(folder);
    auto* file = new QFile(TransferPaths::ToFileSystem(GetDownloadTargetPath(entry, false)));
    // Append mode keeps any bytes from an earlier attempt. On failure the entry is marked local
    // error, and both the file and the socket are released.
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append)) {
        SetDownloadEntryStatus(entry, QStringLiteral("local error"));
        delete file;
        CloseAndDeleteLater(socket);
        Log(kCategory, 2, tr("Could not open file, aborting"), userItem);
        return;
    }

    // The partial file's length is where the uploader starts.
    const qint64 offset = file->size();
    // The offset goes out as eight bytes, least significant first: 300 (0x12C) is sent as 2C 01 00
    // 00 00 00 00 00.
    char raw[8];
    for (int k = 0; k < 8; ++k)
        raw[k] = char(quint64(offset) >> (8 * k));
    socket->write(raw, 8);
    socket->flush();

    // These heap values are held by cell items; OnDownloadProgress later overwrites them with the
    // thread's reports.
    auto* writePosition = new qint64(offset);
    entry += CellItem("download_socket", socket);
    entry += CellItem("download_file", file);
    entry += CellItem("write_position", writePosition);
    SetDownloadEntryStatus(entry, QStringLiteral("downloading"));
    const QDateTime now = QDateTime::currentDateTime();
    entry += CellItem("last_receipt_time", new QDateTime(now));
    entry += CellItem("last_speed_measurement_time", new QDateTime(now));
    entry += CellItem("bytes_per_second", new qint32(0));
    entry += CellItem("bytes_since_last_receipt", new qint64(0));

    StartDownloadThread(entry, socket, file, offset);
}

void TransferQueueManager::StartDownloadThread(ItemPtr entry, QTcpSocket* socket, QFile* file, qint64 offset)
{
    const qint64 fileSize = entry["file_size"].AsInt64();
    // Every connection of the socket is cut, since only the thread will read it from now on. The
    // parent is removed because Qt cannot move an object that has a parent to another thread.
    socket->disconnect();
    auto* thread = new DownloadThread(socket, file, fileSize, offset);
    socket->setParent(nullptr);
    socket->moveToThread(thread);
    entry += CellItem("download_thread", thread);
    // Signals are connected before start so that no report is lost. Across threads they are
    // queued, and the slots run on the manager's thread, where sender() is the worker.
    connect(thread, &DownloadThread::DownloadError, this, &TransferQueueManager::OnDownloadError);
    connect(thread, &DownloadThread::DownloadProgress, this, &TransferQueueManager::OnDownloadProgress);
    connect(thread, &DownloadThread::DownloadComplete, this, &TransferQueueManager::OnDownloadComplete);
    thread->start(QThread::InheritPriority);
    Log(kCategory, 2, tr("Downloading"), entry["user"]);
}

ItemPtr TransferQueueManager::EntryOfWorker(const char* workerType, const char* entryType)
{
    // sender() is null when the slot is called directly rather than by a signal, and then no entry
    // is found; HasItem avoids making an item for an unknown worker.
    QObject* worker = sender();
    if (!worker)
        return {};
    ItemPtr item = d.GetType(workerType)->HasItem(Value(worker));
    return item ? item[entryType] : ItemPtr();
}

void TransferQueueManager::OnDownloadProgress(qint64 position, int bytesPerSecond)
{
    ItemPtr entry = EntryOfWorker("download_thread", "download_entry");
    if (!entry)
        return;
    // Each cell is written only if the entry still holds it.
    if (ItemPtr cell = entry["write_position"])
        *cell.AsPointer<qint64>() = position;
    if (ItemPtr cell = entry["bytes_per_second"])
        *cell.AsPointer<qint32>() = bytesPerSecond;
    if (ItemPtr cell = entry["last_receipt_time"])
        *cell.AsPointer<QDateTime>() = QDateTime::currentDateTime();
    emit DownloadProgressed(entry);
}

void TransferQueueManager::OnDownloadError()
{
    // No error detail arrives here; the entry is only marked aborted.
    if (ItemPtr entry = EntryOfWorker("download_thread", "download_entry"))
        SetDownloadEntryStatus(entry, QStringLiteral("aborted"));
}

void TransferQueueManager::OnDownloadComplete()
{
    ItemPtr entry = EntryOfWorker("download_thread", "download_entry");
    if (!entry)
        return;
    // run() has already closed the file before emitting the signal; waiting until it returns makes
    // sure the thread has finished before the file is moved.
    entry["download_thread"].AsPointer<DownloadThread>()->wait();
    MoveToCompleteFolder(entry);
}

// Never replaces a complete file: a clash gives the new one a free name.
// A move that fails otherwise leaves the file where it is and says so in the
// status, so that a retry (which finds the whole file) moves it again.
void TransferQueueManager::MoveToCompleteFolder(ItemPtr entry)
{
    const QString folder = GetDownloadTargetFolder(entry, true);
    const QString fsFolder = TransferPaths::ToFileSystem(folder);
    const QString from = TransferPaths::ToFileSystem(GetDownloadTargetPath(entry, false));
    QDir().mkpath(fsFolder);
    // The predicate tells FreeFileName which candidate names are already taken in the complete
    // folder.
    const QString name = TransferPaths::FreeFileName(
        TransferPaths::SafeName(entry["file_name"].AsString()),
        [&](const QString& candidate) { return QFileInfo::exists(fsFolder + u'/' + candidate); });
    const QString to = fsFolder + u'/' + name;
    ItemPtr user = entry["user"];
    // QFile::rename fails rather than overwrite an existing target, so a name taken after the
    // check still cannot replace a file.
    if (!QFile::rename(from, to)) {
        Log(kCategory, 1, tr("Could not move %1 to %2").arg(from, to), user);
        SetDownloadEntryStatus(entry, QStringLiteral("local error"));
        return;
    }
    // Differing names mean FreeFileName had to choose another name.
    if (name != TransferPaths::SafeName(entry["file_name"].AsString()))
        Log(kCategory, 1,
            tr("A file named %1 already exists, keeping the new one as %2").arg(entry["file_name"].AsString(), name),
            user);
    SetDownloadEntryStatus(entry, QStringLiteral("complete"));
    RemoveDownloadDownloadingFolderIfAppropriate(entry);
    RecordCompleteDownload(entry, folder, name);
}

void TransferQueueManager::RecordCompleteDownload(ItemPtr entry, const QString& folder, const QString& fileName)
{
    ItemPtr user = entry["user"];
    ItemPtr folderItem = d.GetType("complete_download_folder")->GetItem(Value(folder));
    ItemPtr nameItem = d.GetType("complete_download_filename")->GetItem(Value(fileName));
    ItemSet set;
    set.insert(user);
    set.insert(folderItem);
    set.insert(nameItem);
    // There is at most one record per user, folder and name: a repeated completion adds none and
    // emits nothing.
    if (d.GetItem(set, "complete_download"))
        return;
    ItemPtr record = d.GetType("complete_download")->NewItem();
    record += user;
    record += folderItem;
    record += d.GetType("complete_download_relative_folder")->GetItem(Value(GetDownloadRelativeDownloadFolder(entry)));
    record += nameItem;
    record += d.GetType("complete_download_file_size")->GetItem(entry["file_size"].GetValue());
    record += d.GetType("complete_download_completion_time")->GetItem(Value(NowText()));
    // The search text is attached only where that type exists and is related to download entries.
    if (Type* text = d.HasType("search_request_text"); text && d.GetType("download_entry")->IsRelated(text))
        if (ItemPtr search = entry["search_request_text"])
            record += search;
    emit CompleteDownloadAdded(record);
}

// ---------------------------------------------------------------- uploader

void TransferQueueManager::OnFileTransferResponse(QString user, unsigned int token, bool allowed, bool, qint64,
                                                  QString reason)
{
    ItemPtr userItem = d.GetType("user")->GetItem(Value(user));
    Log(kCategory, 1,
        tr("Received file transfer response from user %1 for req %2, transfer %3")
            .arg(user)
            .arg(token)
            .arg(allowed ? tr("accepted") : tr("not accepted")),
        userItem);
    // Only tokens of our own requests are looked up here; tokens that peers send are kept under
    // remote_transfer_req.
    ItemPtr tokenItem = d.GetType("transfer_req")->HasItem(Value(token));
    if (!tokenItem) {
        Log(kCategory, 2, tr("req not found"), userItem);
        return;
    }
    if (tokenItem["download_entry"]) {
        Log(kCategory, 2, tr("Found download, not processing"), userItem);
        return;
    }
    ItemPtr entry = tokenItem["upload_entry"];
    if (!entry) {
        Log(kCategory, 2, tr("Neither upload or download attached to req, weird"), userItem);
        return;
    }
    Log(kCategory, 2, tr("Found upload"), userItem);
    if (entry["user"] != userItem) {
        Log(kCategory, 2,
            tr("Upload user %1 not the same as user who opened the connection, not doing anything").arg(user),
            userItem);
        return;
    }
    // A denial records the peer's reason and calls StartNewUploads, as does every path in this
    // file that ends an upload.
    if (!allowed) {
        Log(kCategory, 2, tr("Upload was not accepted, marking denied. Reason: %1").arg(reason), userItem);
        entry += d.GetType("denial_reason")->GetItem(Value(reason));
        SetUploadEntryStatus(entry, QStringLiteral("denied"));
        StartNewUploads();
        return;
    }
    const QString status = entry["upload_entry_status"].AsString();
    // AbortStalledNegotiations may already have aborted the entry, so a late acceptance is
    // ignored.
    if (status != u"requesting") {
        Log(kCategory, 2,
            tr("Upload no longer in requesting phase, instead status is %1. Not "
               "processing.")
                .arg(status),
            userItem);
        return;
    }
    ItemPtr shared = entry["shared_file"];
    QString path = shared["shared_file_folder"].AsString() + u'/' + shared["shared_file_name"].AsString();
    // Backslashes become slashes, which QFile accepts on every platform.
    path.replace(u'\\', u'/');
    auto* file = new QFile(path);
    if (!file->open(QIODevice::ReadOnly)) {
        delete file;
        Log(kCategory, 2,
            tr("File could not be opened, marking local error and sending denial message. Shouldn't we have "
               "done this before we requested the transfer?"),
            userItem);
        if (peerMessenger)
            peerMessenger->DenyUpload(user, entry["filename_as_requested"].AsString(),
                                      QStringLiteral("File read error."));
        SetUploadEntryStatus(entry, QStringLiteral("local error"));
        StartNewUploads();
        return;
    }
    Log(kCategory, 2, tr("Requesting file connection to user"), userItem);
    if (peerMessenger)
        peerMessenger->RequestFileConnectionToUser(user);
    // The open file waits on the entry until the user's file connection arrives in
    // OnFileConnectionAccepted.
    entry += CellItem("upload_file", file);
    SetUploadEntryStatus(entry, QStringLiteral("connecting"));
}

void TransferQueueManager::OnFileConnectionAccepted(QString user, QTcpSocket* socket)
{
    ItemPtr userItem = d.GetType("user")->HasItem(Value(user));
    ItemPtr connecting = d.GetType("upload_entry_status")->HasItem(Value("connecting"));
    // The entry is picked by its user and the connecting status. If neither is known, or there is
    // no such entry, the socket is thrown away.
    ItemPtr entry = userItem && connecting ? d.GetItem(userItem, connecting, "upload_entry") : ItemPtr();
    if (!entry) {
        CloseAndDeleteLater(socket);
        return;
    }
    entry += CellItem("upload_socket", socket);
    const QDateTime now = QDateTime::currentDateTime();
    ItemPtr receipt = CellItem("last_receipt_time", new QDateTime(now));
    ItemPtr measurement = CellItem("last_speed_measurement_time", new QDateTime(now));
    ItemPtr speed = CellItem("bytes_per_second", new qint32(0));
    ItemPtr sinceLast = CellItem("bytes_since_last_receipt", new qint64(0));
    SetUploadEntryStatus(entry, QStringLiteral("uploading"));
    entry += receipt;
    entry += measurement;
    entry += speed;
    entry += sinceLast;
    entry += CellItem("read_position", new qint64(0));

    auto* file = entry["upload_file"].AsPointer<QFile>();
    const unsigned int token = entry["transfer_req"].AsUInt();
    socket->disconnect();
    // All upload threads get a pointer to the same m_uploadThrottle member.
    auto* thread = new UploadThread(socket, file, token, &m_uploadThrottle);
    socket->setParent(nullptr);
    socket->moveToThread(thread);
    entry += CellItem("upload_thread", thread);
    connect(thread, &UploadThread::UploadError, this, &TransferQueueManager::OnUploadError);
    connect(thread, &UploadThread::UploadProgress, this, &TransferQueueManager::OnUploadProgress);
    connect(thread, &UploadThread::UploadComplete, this, &TransferQueueManager::OnUploadComplete);
    thread->start(QThread::InheritPriority);
}

void TransferQueueManager::OnUploadProgress(qint64 position, int bytesPerSecond)
{
    ItemPtr entry = EntryOfWorker("upload_thread", "upload_entry");
    if (!entry)
        return;
    if (ItemPtr cell = entry["read_position"])
        *cell.AsPointer<qint64>() = position;
    if (ItemPtr cell = entry["bytes_per_second"])
        *cell.AsPointer<qint32>() = bytesPerSecond;
    if (ItemPtr cell = entry["last_receipt_time"])
        *cell.AsPointer<QDateTime>() = QDateTime::currentDateTime();
    emit UploadProgressed(entry);
}

void TransferQueueManager::OnUploadComplete()
{
    ItemPtr entry = EntryOfWorker("upload_thread", "upload_entry");
    if (!entry)
        return;
    // This is the last speed the thread reported through OnUploadProgress, or 0 if the cell is
    // gone.
    ItemPtr cell = entry["bytes_per_second"];
    const qint32 speed = cell ? *cell.AsPointer<qint32>() : 0;
    Log(kCategory, 1, tr("Recording upload speed of %1").arg(speed), entry["user"]);
    // A speed is reported only for files over 1 048 576 bytes with a measured speed above 0, and
    // only when there is a server.
    if (entry["shared_file"]["shared_file_size"].AsInt64() > kSpeedReportMinSize && speed > 0 && gp_server)
        gp_server->SendUploadSpeed(speed);
    SetUploadEntryStatus(entry, QStringLiteral("complete"));
    StartNewUploads();
}

void TransferQueueManager::OnUploadError()
{
    ItemPtr entry = EntryOfWorker("upload_thread", "upload_entry");
    if (!entry)
        return;
    SetUploadEntryStatus(entry, QStringLiteral("aborted"));
    StartNewUploads();
}

void TransferQueueManager::AbortStalledNegotiations()
{
    const QDateTime now = QDateTime::currentDateTime();
    bool aborted = false;
    for (const char* phase : {"requesting", "connecting"}) {
        ItemPtr status = d.GetType("upload_entry_status")->HasItem(Value(phase));
        if (!status)
            continue;
        for (ItemPtr entry : status.GetItems("upload_entry")) {
            // A missing or unparsable time counts as stalled. With the limit of 29 999 ms, an
            // entry changed 30 s ago (30 000 ms) is aborted, and one changed 29 s ago is kept.
            const QDateTime since = QDateTime::fromString(entry["last_status_change_time"].AsString(), Qt::TextDate);
            if (since.isValid() && since.msecsTo(now) <= kNegotiationTimeoutMs)
                continue;
            ItemPtr user = entry["user"];
            Log(kCategory, 1,
                tr("Upload of %1 to %2 timed out in %3 phase, aborting")
                    .arg(entry["shared_file"]["shared_file_name"].AsString(), user.AsString(), QLatin1String(phase)),
                user);
            SetUploadEntryStatus(entry, QStringLiteral("aborted"));
            aborted = true;
        }
    }
    // StartNewUploads runs once, after both phases, and only if something was aborted.
    if (aborted)
        StartNewUploads();
}

// ---------------------------------------------------------------- cells and workers

void TransferQueueManager::OnQint64CellRemoved(ItemPtr item)
{
    // The pointee type must match the allocation: write_position, read_position and
    // bytes_since_last_receipt are created as qint64.
    delete item.AsPointer<qint64>();
}

void TransferQueueManager::OnIntCellRemoved(ItemPtr item)
{
    // bytes_per_second is created as qint32.
    delete item.AsPointer<qint32>();
}

void TransferQueueManager::OnTimeCellRemoved(ItemPtr item)
{
    // last_receipt_time and last_speed_measurement_time are created as QDateTime.
    delete item.AsPointer<QDateTime>();
}

// At exit no download worker may outlive the manager (the upload queue stops
// its own workers).
void TransferQueueManager::StopWorkers()
{
    // Entries without a download thread keep their status.
    for (ItemPtr entry : g("download_entry"))
        if (entry["download_thread"])
            SetDownloadEntryStatus(entry, QStringLiteral("aborted"));
}
