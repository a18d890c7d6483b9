// The peer message catalogue: names, senders, and the handling of received
// messages on messaging connections.

#include <QFutureWatcher>
#include <QPointer>
#include <QPromise>
#include <QTcpSocket>
#include <QThreadPool>

#include <memory>
#include <set>
#include <utility>

#include "core/Log.h"
#include "core/Settings.h"
#include "net/PayloadCompression.h"
#include "peer/PeerMessenger.h"
#include "peer/SearchResultMatch.h"

namespace {
// Log category for every message logged in this file, except filtered search results, which are
// logged under "Search".
const QString kCategory = QStringLiteral("Peer Messenger");

// Codes this file sends or handles. Each message body starts with its code as a quint32, written
// by Message below. MessageCodeToString lists more codes than these but has no name for
// kUploadOffer, so code 60 is logged as "60 (unknown)".
enum PeerCode : quint32 {
    kGetSharedFileList = 4,
    kSharedFileList = 5,
    kFileSearchResult = 9,
    kGetSharedFilesInFolder = 36,
    kTransferRequest = 40,
    kTransferResponse = 41,
    kQueueUpload = 43,
    kUploadPlaceInLine = 44,
    kUploadFailed = 46,
    kUploadDenied = 50,
    kUploadPlaceInLineRequest = 51,
    kUploadOffer = 60,
};

// Starts a message body with its code. Senders append their fields in wire order, and
// SendMessage(user, ...) frames the result and either sends it or queues it.
MemStream Message(quint32 code)
{
    MemStream message;
    message.Write(code);
    return message;
}

// "folder\name" or "folder/name" -> (folder, name); no separator: ("", path).
std::pair<QString, QString> SplitPath(const QString& path)
{
    // The later of the two separators wins, so mixed paths split at the last one. For example,
    // "a/b\c.mp3" gives cut 3, folder "a/b" and name "c.mp3". "/x" gives ("", "x"), and "dir/"
    // gives ("dir", "").
    const qsizetype cut = qMax(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    if (cut < 0)
        return {QString(), path};
    return {path.left(cut), path.mid(cut + 1)};
}
}  // namespace

QString PeerMessenger::MessageCodeToString(int code)
{
    // Used only for log text. Any code not listed comes back as its number followed by "
    // (unknown)".
    switch (code) {
    case 1:
        return QStringLiteral("PM_SAY");
    case 4:
        return QStringLiteral("PM_GET_SHARED_FILE_LIST");
    case 5:
        return QStringLiteral("PM_SHARED_FILE_LIST");
    case 8:
        return QStringLiteral("PM_FILE_SEARCH_REQUEST");
    case 9:
        return QStringLiteral("PM_FILE_SEARCH_RESULT");
    case 10:
        return QStringLiteral("PM_INVITE_USER_TO_ROOM");
    case 14:
        return QStringLiteral("PM_CANCELLED_QUEUED_TRANSFER");
    case 15:
        return QStringLiteral("PM_USER_INFO_REQUEST");
    case 16:
        return QStringLiteral("PM_USER_INFO_REPLY");
    case 33:
        return QStringLiteral("PM_SEND_CONNECT_TOKEN");
    case 34:
        return QStringLiteral("PM_MOVE_DOWNLOAD_TO_TOP");
    case 36:
        return QStringLiteral("PM_GET_SHARED_FILES_IN_FOLDER");
    case 37:
        return QStringLiteral("PM_SHARED_FILES_IN_FOLDER");
    case 40:
        return QStringLiteral("PM_TRANSFER_REQUEST");
    case 41:
        return QStringLiteral("PM_TRANSFER_RESPONSE");
    case 42:
        return QStringLiteral("PM_PLACEHOLD_UPLOAD");
    case 43:
        return QStringLiteral("PM_QUEUE_UPLOAD");
    case 44:
        return QStringLiteral("PM_UPLOAD_PLACE_IN_LINE");
    case 46:
        return QStringLiteral("PM_UPLOAD_FAILED");
    case 47:
        return QStringLiteral("PM_EXACT_FILE_SEARCH_REQUEST");
    case 48:
        return QStringLiteral("PM_QUEUED_DOWNLOADS");
    case 49:
        return QStringLiteral("PM_INDIRECT_FILE_SEARCH_REQUEST");
    case 50:
        return QStringLiteral("PM_UPLOAD_DENIED");
    case 51:
        return QStringLiteral("PM_UPLOAD_PLACE_IN_LINE_REQUEST");
    case 52:
        return QStringLiteral("PM_NOTHING");
    default:
        return QString::number(code) + QStringLiteral(" (unknown)");
    }
}

// ---------------------------------------------------------------- senders

void PeerMessenger::GetUserSharedFiles(QString user)
{
    // This request has no fields after its code.
    SendMessage(user, Message(kGetSharedFileList));
}

unsigned int PeerMessenger::RequestUpload(QString user, QString file, long long size)
{
    // The token comes from a counter kept in the settings. The counter is advanced before sending,
    // so the next call gets the next value. The caller uses the returned token to match the peer's
    // transfer response.
    const unsigned int token = unsigned(GetSettingInt("transfer_req_counter"));
    SetSetting("transfer_req_counter", Value(token + 1));
    MemStream message = Message(kTransferRequest);
    // Direction 1 is the case in which the receiving side (kTransferRequest below) also reads a
    // size, so this request carries the file size after the name.
    message.Write(quint32(1));
    message.Write(quint32(token));
    message.Write(file);
    message.Write(qint64(size));
    SendMessage(user, message);
    return token;
}

void PeerMessenger::AcceptTransferRequest(QString user, unsigned int token, bool sendSize, long long size)
{
    // Allowed byte 1, then the size only when sendSize is set. The reader (kTransferResponse
    // below) treats a missing size as absent, not as an error.
    MemStream message = Message(kTransferResponse);
    message.Write(quint32(token));
    message.Write(quint8(1));
    if (sendSize)
        message.Write(qint64(size));
    SendMessage(user, message);
}

void PeerMessenger::DenyTransferRequest(QString user, unsigned int token, QString reason)
{
    // Allowed byte 0, then a reason. The reader requires the reason and closes the connection
    // without it.
    MemStream message = Message(kTransferResponse);
    message.Write(quint32(token));
    message.Write(quint8(0));
    message.Write(reason);
    SendMessage(user, message);
}

void PeerMessenger::QueueDownload(QString user, std::string file)
{
    // Code 43 is the request that the other side handles as QueueUploadRequested. The file is raw
    // bytes, so a name taken from a received message goes back unchanged.
    MemStream message = Message(kQueueUpload);
    message.Write(file);
    SendMessage(user, message);
}

void PeerMessenger::SendUploadPlaceInLine(QString user, QString file, int place)
{
    // The place goes out as a quint32, and the receiving side turns it back into an int.
    MemStream message = Message(kUploadPlaceInLine);
    message.Write(file);
    message.Write(quint32(place));
    SendMessage(user, message);
}

void PeerMessenger::DenyUpload(QString user, QString file, QString reason)
{
    MemStream message = Message(kUploadDenied);
    message.Write(file);
    message.Write(reason);
    SendMessage(user, message);
}

void PeerMessenger::QueueUpload(QString user, QString file, long long size)
{
    // Code 60 arrives on the other side as QueueDownloadRequested, with the file as bytes and the
    // size as a 64-bit value.
    MemStream message = Message(kUploadOffer);
    message.Write(file);
    message.Write(qint64(size));
    SendMessage(user, message);
}

// ---------------------------------------------------------------- receipt

bool PeerMessenger::HandleMessage(QTcpSocket* socket, MemStream& message)
{
    // The user comes from the socket's graph item, not from the message. Returning false makes the
    // caller close the connection.
    ItemPtr peerSocket = SocketItem("peer_socket", socket);
    const QString user = peerSocket["user"].AsString();
    quint32 code = 0;
    // A body too short to hold a 4-byte code is treated as a broken connection.
    if (!message.Read(code)) {
        Log(kCategory, 1, tr("Could not read message code on connection to user %1, disposing of socket").arg(user));
        return false;
    }
    // Activity is refreshed for every message that has a code, including unknown codes.
    TouchActivity(socket);
    Log(kCategory, 1, tr("Received %1 message from user %2").arg(MessageCodeToString(int(code)), user));

    switch (code) {
    case kGetSharedFileList:
        // A peer asking again before the last listing has left gets that one.
        if (UnsentListingBytes(socket) > 0) {
            Log(kCategory, 1, tr("Share list still on its way to user %1, not sent again").arg(user));
            return true;
        }
        emit SharedFileListRequested(user);
        return true;
    case kSharedFileList:
        // The listing is only taken here; it is parsed on a worker. Returning true does not mean
        // it was valid: a bad listing closes the connection later, from the worker's completion
        // handler.
        ReadSharedFileList(socket, user, message);
        return true;
    case kFileSearchResult:
        return HandleSearchResults(user, message);
    case kGetSharedFilesInFolder: {
        quint32 token = 0;
        std::string folder;
        // The reads are chained, and their failure is checked once, through ReadFailed, after the
        // last one.
        message.Read(token);
        message.Read(folder);
        if (message.ReadFailed())
            return false;
        emit SharedFilesInFolderRequested(user, token, folder);
        return true;
    }
    case kTransferRequest: {
        quint32 direction = 0;
        quint32 token = 0;
        std::string file;
        qint64 size = 0;
        message.Read(direction);
        message.Read(token);
        message.Read(file);
        // The size is present only for direction 1. For any other direction the signal carries a
        // size of 0.
        if (direction == 1)
            message.Read(size);
        if (message.ReadFailed())
            return false;
        emit FileTransferRequested(user, int(direction), token, file, size);
        return true;
    }
    case kTransferResponse: {
        quint32 token = 0;
        quint8 allowed = 0;
        message.Read(token);
        message.Read(allowed);
        if (message.ReadFailed())
            return false;
        if (allowed) {
            qint64 size = 0;
            // The size is optional: the message may end before it.
            const bool sizePresent = message.Read(size);
            emit FileTransferResponse(user, token, true, sizePresent, sizePresent ? size : 0, QString());
        } else {
            // A denial without a reason is malformed and closes the connection.
            QString reason;
            if (!message.Read(reason))
                return false;
            emit FileTransferResponse(user, token, false, false, 0, reason);
        }
        return true;
    }
    case kQueueUpload: {
        // Here the file is read as text, while the place-in-line, failure, denial and offer
        // messages keep it as the raw bytes that came.
        QString file;
        if (!message.Read(file))
            return false;
        emit QueueUploadRequested(user, file);
        return true;
    }
    case kUploadPlaceInLine: {
        std::string file;
        quint32 place = 0;
        message.Read(file);
        message.Read(place);
        if (message.ReadFailed())
            return false;
        emit DownloadPlaceInLine(user, file, int(place));
        return true;
    }
    case kUploadFailed: {
        std::string file;
        if (!message.Read(file))
            return false;
        emit UploadFailed(user, file);
        return true;
    }
    case kUploadDenied: {
        std::string file;
        QString reason;
        message.Read(file);
        message.Read(reason);
        if (message.ReadFailed())
            return false;
        emit UploadDenied(user, file, reason);
        return true;
    }
    case kUploadPlaceInLineRequest: {
        QString file;
        if (!message.Read(file))
            return false;
        emit UploadPlaceInLineRequested(user, file);
        return true;
    }
    case kUploadOffer: {
        std::string file;
        qint64 size = 0;
        message.Read(file);
        message.Read(size);
        if (message.ReadFailed())
            return false;
        emit QueueDownloadRequested(user, file, size);
        return true;
    }
    // Unknown codes are ignored, and the connection stays open.
    default:
        return true;
    }
}

namespace {
// The worker's result. ok is false when inflating the listing or reading the share fails.
struct SharedFileList {
    bool ok = false;
    FileInfoMap share;
    AttributeTranslationTable attributes;
};

// Runs on a pool thread and touches only its argument. The attribute table is optional: a failed
// read resets it to an empty table, and the listing still counts as ok.
SharedFileList ParseSharedFileList(const QByteArray& compressed)
{
    SharedFileList list;
    MemStream payload;
    if (!InflatePayload(compressed.constData(), compressed.size(), payload) || !payload.Read(list.share))
        return list;
    if (!payload.Read(list.attributes))
        list.attributes = AttributeTranslationTable();
    list.ok = true;
    return list;
}
}  // namespace

// A listing may hold a million files: inflating and reading it would hold the
// window's thread for seconds, so a worker does it and hands the result back.
// A listing that cannot be read closes its connection, as any bad message does.
void PeerMessenger::ReadSharedFileList(QTcpSocket* socket, const QString& user, MemStream& message)
{
    // The rest of the message is the compressed listing. It is copied into a QByteArray the worker
    // owns, then skipped, so the message counts as fully read.
    const QByteArray compressed(message.GetReadBuffer(), message.GetPendingReadLength());
    message.Skip(message.GetPendingReadLength());
    // While m_readingAside is set, later reads on this socket wait. Messages that arrived after
    // the listing are then handled only after UserShare is emitted.
    if (const auto reading = m_buffers.find(socket); reading != m_buffers.end())
        reading->second.m_readingAside = true;

    // The promise is shared, so it stays alive both in the pool task that fills it and here until
    // the watcher has its future.
    auto promise = std::make_shared<QPromise<SharedFileList>>();
    auto* watcher = new QFutureWatcher<SharedFileList>(this);
    // alive becomes null if the socket is deleted while the worker runs. The watcher is a child of
    // this object, so the handler goes away with the messenger.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, user, alive = QPointer<QTcpSocket>(socket)] {
        watcher->deleteLater();
        SharedFileList list = watcher->future().takeResult();
        // ours is true only if the socket still exists and still has read state. If it was
        // disposed of meanwhile, there is nothing to clear or close.
        const bool ours = alive && m_buffers.count(alive);
        if (ours)
            m_buffers[alive].m_readingAside = false;
        if (!list.ok) {
            Log(kCategory, 1, tr("Could not read the file list of user %1, disposing of socket").arg(user));
            if (ours)
                DisposeOfSocket(alive);
            return;
        }
        // The share is emitted even if the connection has gone, because the parsed listing is
        // complete on its own.
        emit UserShare(user, list.share, list.attributes);
        // What arrived meanwhile.
        if (alive && m_buffers.count(alive))
            ReadSocket(alive);
        // The peer closed the connection during the parse, and nothing is being read aside any
        // more, so the socket is disposed of now. If another listing is still being parsed, its
        // own completion handler repeats this check.
        if (const auto rest = alive ? m_buffers.find(alive) : m_buffers.end();
            rest != m_buffers.end() && rest->second.m_closedAside && !rest->second.m_readingAside)
            DisposeOfSocket(alive);
    });
    // The future is attached before the task starts, so the finished signal cannot be missed.
    watcher->setFuture(promise->future());
    promise->start();
    QThreadPool::globalInstance()->start([promise, compressed] {
        promise->addResult(ParseSharedFileList(compressed));
        promise->finish();
    });
}

bool PeerMessenger::HandleSearchResults(const QString& user, MemStream& message)
{
    // Everything after the code is compressed. If it cannot be inflated, the connection closes.
    MemStream payload;
    if (!InflatePendingPayload(message, payload))
        return false;
    QString answering;
    quint32 token = 0;
    payload.Read(answering);
    payload.Read(token);
    if (payload.ReadFailed())
        return false;
    // A result naming any user other than the connection's own closes the connection.
    if (answering != user) {
        Log(kCategory, 1, tr("Search results from user %1 name user %2, disposing of socket").arg(user, answering));
        return false;
    }
    // Results for an unknown or already removed search are dropped and the connection stays open.
    // The file list is then never read, so it is not checked.
    ItemPtr request = d.GetType("search_request")->HasItem(Value(token));
    if (!request)
        return true;
    const QString searchText = request["search_request_text"].AsString();

    std::list<FileInfo> files;
    quint8 freeSlot = 0;
    payload.Read(files);
    payload.Read(freeSlot);
    if (payload.ReadFailed())
        return false;
    // The trailing figures and the attribute table are optional; what is
    // missing counts as 0.
    quint32 speed = 0;
    quint32 inQueue = 0;
    AttributeTranslationTable attributes;
    // Each optional figure is reset to 0 after a failed read, so a partly read value is never
    // used.
    if (!payload.Read(speed))
        speed = 0;
    if (!payload.Read(inQueue))
        inQueue = 0;
    payload.Read(attributes);

    ItemPtr userItem = d.GetType("user")->GetItem(Value(user));
    // Files this user already reported in earlier messages, for any search.
    std::set<std::pair<std::string, std::string>> known;
    // The known set is built once, before the loop. Duplicates within this one message are
    // therefore all kept, and only files reported earlier are skipped.
    for (ItemPtr earlier : userItem.GetItems("search_results")) {
        for (ItemPtr result : earlier.GetItems("search_result"))
            known.emplace(result["search_result_file_folder"].AsStdString(),
                          result["search_result_file_name"].AsStdString());
    }

    ItemPtr results = d.GetType("search_results")->NewItem();
    int created = 0;
    for (const FileInfo& file : files) {
        const QString path = ToQString(file.name);
        // Files that do not match the search text are dropped and logged at level 2.
        if (!SearchResultMatches(searchText, path)) {
            Log(QStringLiteral("Search"), 2, tr("Filtered out search result %1 from user %2").arg(path, user));
            continue;
        }
        const auto [folder, name] = SplitPath(path);
        // Folder and name are compared as the bytes Value produces, the same form that AsStdString
        // gave for the earlier results.
        if (known.count({Value(folder).bytes(), Value(name).bytes()}))
            continue;
        ItemPtr result = d.GetType("search_result")->NewItem();
        results += result;
        result += d.GetType("search_result_file_name")->GetItem(Value(name));
        result += d.GetType("search_result_file_folder")->GetItem(Value(folder));
        result += d.GetType("file_size")->GetItem(Value(static_cast<unsigned long long>(file.size)));
        // Attribute 0 becomes a bitrate, 1 a length in seconds, and 2 a mode: 0 gives "cbr" and
        // any other value "vbr". All other attributes are ignored.
        for (const auto& [attribute, value] : file.attributes.attributes) {
            if (attribute == 0)
                result += d.GetType("bitrate")->GetItem(Value(value));
            else if (attribute == 1)
                result += d.GetType("length_seconds")->GetItem(Value(value));
            else if (attribute == 2)
                result += d.GetType("bitrate_mode")->GetItem(Value(value == 0 ? "cbr" : "vbr"));
        }
        ++created;
    }
    // If nothing survived the filtering, the empty results item is removed and no signal is sent.
    if (created == 0) {
        results.Remove();
        return true;
    }
    request += results;
    results += userItem;
    // A non-zero free-slot byte becomes "yes". A speed or queue length that was missing from the
    // message is stored as 0.
    results += d.GetType("search_results_user_available")->GetItem(Value(freeSlot ? "yes" : "no"));
    results += d.GetType("search_results_user_speed")->GetItem(Value(speed));
    results += d.GetType("search_results_uploads_in_queue")->GetItem(Value(inQueue));
    emit SearchResults(results);
    return true;
}
