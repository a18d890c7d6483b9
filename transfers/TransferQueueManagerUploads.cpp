/*
 * Turns upload requests from other users into "upload_entry" items, keeps them in a serving order
 * and starts them as slots free up, sharing the speed limit among those running. A request enters
 * through OnQueueUploadRequested or AddUpload, which find its shared file and reuse or create the
 * entry for that user and file. A new entry gets its place from OrderNewUpload, and
 * StartNewUploads then asks the peer to accept the transfer. Every status change goes through
 * SetUploadEntryStatus. The statuses that InitUploadQueue wires to "is_active" count as holding a
 * slot, and leaving them releases the worker, file and socket through ReleaseUpload, so
 * InitUploadQueue must run before any status is read.
 */
#include "transfers/TransferQueueManager.h"

#include <QDateTime>
#include <QFile>
#include <QTcpSocket>

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

#include "core/ItemSet.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "net/MemStream.h"
#include "net/Server.h"
#include "peer/PeerMessenger.h"
#include "shares/SharedFoldersManager.h"
#include "transfers/UploadThread.h"

// The upload queue: requests from other users, their serving order, slots and
// the speed limit. Every entry is an "upload_entry" joining the requesting user
// and the "shared_file"; its status says whether it holds a slot.

namespace {
const QString kCategory = QStringLiteral("Transfer Queue");
// Message code written first in the upload-failed message that SetUploadEntryStatus sends on an
// abort.
constexpr quint32 kUploadFailed = 46;
// Statuses that hold an upload slot; InitUploadQueue connects each to the "is_active" marker, and
// IsActive, ActiveUploads and the slot count read only that marker.
const char* const kActiveUploadStatuses[] = {"requesting", "connecting", "uploading"};

// Timestamps stored in "last_status_change_time", in Qt's text date format.
QString Now()
{
    return QDateTime::currentDateTime().toString(Qt::TextDate);
}

// Finds a user without creating one (HasItem, not the GetItem the request handlers use), so the
// caller gets null for a user never met.
ItemPtr ExistingUser(const QString& user)
{
    return d.GetType("user")->HasItem(Value(user));
}

bool IsActive(ItemPtr entry)
{
    ItemPtr status = entry["upload_entry_status"];
    return status && status.IsConnected("is_active");
}

// All entries whose status item has the given value, e.g. every "queued" entry.
ItemSet UploadsWithStatus(const char* status)
{
    return i("upload_entry_status", Value(status)).GetItems("upload_entry");
}

// Entries in any status marked active, that is, those holding a slot.
ItemSet ActiveUploads()
{
    return g("upload_entry_status").Connected("is_active").GetItems("upload_entry");
}

// True when any of the user's entries holds a slot; StartNewUploads uses it to run at most one
// upload per user at a time.
bool HasActiveUpload(ItemPtr user)
{
    for (ItemPtr entry : user.GetItems("upload_entry"))
        if (IsActive(entry))
            return true;
    return false;
}

// Hands the object in the entry's cell of the given type to the caller, who then frees it, and
// removes the cell; null when the entry has no such cell, so callers can test the result directly.
template <class T>
T* TakeHandle(ItemPtr entry, const char* type)
{
    ItemPtr item = entry[type];
    if (!item)
        return nullptr;
    T* object = item.AsPointer<T>();
    item.Remove();
    return object;
}
}  // namespace

void TransferQueueManager::InitUploadQueue()
{
    SetSetting("upload_slots", Value("1"));
    SetSetting("max_queued_uploads_per_user", Value("200"));
    // The speed limit and its switch are written only when no limit setting exists yet, so a
    // stored limit stays as chosen.
    if (!GetSettingItem("upload_speed_limit")) {
        SetSetting("upload_speed_limit", Value("0"));
        SetSetting("upload_speed_limit_enabled", Value("no"));
    }
    SetSetting("check_for_empty_shares", Value("no"));
    SetSetting("empty_share_message",
               Value(tr("It looks like you're not sharing any files. Please share something before downloading "
                        "anything from my own shares. Thanks.")));

    // SetUploadEntryStatus decides whether to release by this marker, so it must be in place
    // before any status changes.
    ItemPtr active = d.GetType("is_active")->GetGlobalNullItem();
    for (const char* status : kActiveUploadStatuses)
        d.GetType("upload_entry_status")->GetItem(Value(status)) += active;

    // Keeps m_lastUploadInOrder from naming a removed entry, whatever path removes it.
    AddItemRemovedHandler("upload_entry", &TransferQueueManager::OnUploadEntryRemoved);

    // Each manager may be absent; its signals are then simply not wired.
    if (peerMessenger) {
        connect(peerMessenger, &PeerMessenger::QueueUploadRequested, this,
                &TransferQueueManager::OnQueueUploadRequested);
        connect(peerMessenger, &PeerMessenger::UploadPlaceInLineRequested, this,
                &TransferQueueManager::OnUploadPlaceInLineRequested);
        connect(peerMessenger, &PeerMessenger::UserShare, this, &TransferQueueManager::OnUserShare);
    }
    // Both a full rescan and the end of a folder walk give the held requests another try.
    if (sharedFoldersManager) {
        connect(sharedFoldersManager, &SharedFoldersManager::SharedFilesRescanned, this,
                &TransferQueueManager::ReplayHeldUploadRequests);
        connect(sharedFoldersManager, &SharedFoldersManager::SharedFolderWalked, this,
                &TransferQueueManager::ReplayHeldUploadRequests);
    }
}

void TransferQueueManager::ReplayHeldUploadRequests()
{
    // Nothing is replayed while a walk still runs, since a file in a folder not yet walked would
    // be refused.
    if (m_heldUploadRequests.empty() || (sharedFoldersManager && sharedFoldersManager->IsWalking()))
        return;
    // The list is moved out before the replay so that a request held again lands in a fresh list,
    // not the one being iterated; clear() makes the moved-from vector certainly empty.
    const auto held = std::move(m_heldUploadRequests);
    m_heldUploadRequests.clear();
    for (const auto& [user, path] : held)
        OnQueueUploadRequested(user, path);
}

void TransferQueueManager::OnUploadEntryRemoved(ItemPtr entry)
{
    // Whoever removes an entry, the remembered last one must not dangle.
    if (entry == m_lastUploadInOrder)
        m_lastUploadInOrder = ItemPtr();
}

// Returns null when there is no shares manager, no such file, or the file is not shared with this
// user.
ItemPtr TransferQueueManager::SharedFileFor(const QString& user, const QString& virtualPath)
{
    if (!sharedFoldersManager)
        return {};
    QString path = virtualPath;
    // Backslashes become slashes before lookup: "Music\a.mp3" is looked up as "Music/a.mp3".
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    ItemPtr file = sharedFoldersManager->GetSharedFileItem(path);
    if (!file || !sharedFoldersManager->IsFileSharedWithUser(file, user))
        return {};
    return file;
}

// The entry connected to both this user and this file; callers reuse it instead of creating a
// second entry for the same pair.
ItemPtr TransferQueueManager::GetUploadEntry(ItemPtr user, ItemPtr sharedFile)
{
    return d.GetItem(user, sharedFile, "upload_entry");
}

// A repeated request: still waiting or running changes nothing; a finished
// entry is queued again.
void TransferQueueManager::RequeueExistingUpload(ItemPtr entry)
{
    ItemPtr user = entry["user"];
    ItemPtr status = entry["upload_entry_status"];
    // Queued, requesting, connecting and uploading all leave the entry alone; any other status,
    // such as aborted, is queued again.
    if (status && (status.AsStdString() == "queued" || status.IsConnected("is_active"))) {
        Log(kCategory, 2, tr("Already queued"), user);
        return;
    }
    Log(kCategory, 2, tr("%1, re-queueing").arg(status.AsString()), user);
    // The order it had is kept: a re-requested file does not go to the back.
    SetUploadEntryStatus(entry, QStringLiteral("queued"));
    StartNewUploads();
}

ItemPtr TransferQueueManager::CreateUploadEntry(ItemPtr user, ItemPtr sharedFile, const QString& virtualPath)
{
    ItemPtr entry = d.GetType("upload_entry")->NewItem();
    entry += user;
    entry += sharedFile;
    entry += d.GetType("filename_as_requested")->GetItem(Value(virtualPath));
    // A fresh entry was never active, so this only sets its status and time.
    SetUploadEntryStatus(entry, QStringLiteral("queued"));
    // A persistent counter gives each entry its arrival number: with the counter at 7 the entry
    // gets 7 and the counter becomes 8. UploadEntrySortCompare falls back on this number, so it
    // must be set before OrderNewUpload.
    const long long order = GetSettingInt("transfer_order_counter");
    entry += d.GetType("upload_order")->NewItem(Value(order));
    SetSetting("transfer_order_counter", Value(order + 1));
    OrderNewUpload(entry);
    Log(kCategory, 2, tr("Queued"), user);
    if (gp_server)
        gp_server->TrackUser(user.AsString());
    return entry;
}

void TransferQueueManager::OnQueueUploadRequested(QString user, QString virtualPath)
{
    // Unlike ExistingUser, this lookup gives a first-time requester a user item, so later lookups
    // find it.
    ItemPtr userItem = d.GetType("user")->GetItem(Value(user));
    Log(kCategory, 1, tr("Queue upload requested by %1 for file %2").arg(user, virtualPath), userItem);

    ItemPtr file = SharedFileFor(user, virtualPath);
    // Shared files are not kept in the data file: right after start-up the
    // index is still being built, and a refusal then would be final.
    constexpr std::size_t kMostHeld = 10000;
    // At most 10000 requests are held; past that, or when no walk is running, a missing file is
    // refused at once.
    if (!file && sharedFoldersManager && sharedFoldersManager->IsWalking() && m_heldUploadRequests.size() < kMostHeld) {
        Log(kCategory, 2, tr("Shares are being indexed, answering later"), userItem);
        m_heldUploadRequests.emplace_back(user, virtualPath);
        return;
    }
    if (!file) {
        Log(kCategory, 2, tr("Denied, file not shared"), userItem);
        if (peerMessenger)
            peerMessenger->DenyUpload(user, virtualPath, QStringLiteral("File not shared."));
        return;
    }
    if (ItemPtr entry = GetUploadEntry(userItem, file)) {
        RequeueExistingUpload(entry);
        return;
    }
    // Only waiting entries count against the per-user cap, not running ones: with the cap at 200
    // and 200 queued, the next new file is refused.
    const ItemSet queued = userItem.GetItems("upload_entry").Connected("upload_entry_status", Value("queued"));
    if (static_cast<long long>(queued.size()) >= GetSettingInt("max_queued_uploads_per_user")) {
        Log(kCategory, 2, tr("Denied, too many files already queued by user"), userItem);
        if (peerMessenger)
            peerMessenger->DenyUpload(user, virtualPath, QStringLiteral("Too many files"));
        return;
    }
    CreateUploadEntry(userItem, file, virtualPath);

    // The share check is asked once per user outside the user list; the "requested" mark both
    // stops a second request and tells OnUserShare that the answer was asked for.
    if (GetSettingBool("check_for_empty_shares") && !userItem["empty_share_check_status"] &&
        !userItem["in_user_list"]) {
        if (peerMessenger)
            peerMessenger->GetUserSharedFiles(user);
        userItem += d.GetType("empty_share_check_status")->GetItem(Value("requested"));
    }
    StartNewUploads();
}

// Offers a file on local initiative; unlike a peer's request it is neither held during indexing
// nor limited by the per-user cap.
void TransferQueueManager::AddUpload(QString user, QString virtualPath)
{
    ItemPtr userItem = d.GetType("user")->GetItem(Value(user));
    Log(kCategory, 1, tr("Initiating upload to %1 of file %2").arg(user, virtualPath), userItem);
    ItemPtr file = SharedFileFor(user, virtualPath);
    if (!file) {
        Log(kCategory, 2, tr("Can't upload, file is either not shared or not shared with that particular user."),
            userItem);
        return;
    }
    // The user hears of the offer first, so that the transfer request that
    // may follow at once finds the file expected.
    if (peerMessenger)
        peerMessenger->QueueUpload(user, virtualPath, file["shared_file_size"].AsInt64());
    if (ItemPtr entry = GetUploadEntry(userItem, file)) {
        RequeueExistingUpload(entry);
        return;
    }
    CreateUploadEntry(userItem, file, virtualPath);
    StartNewUploads();
}

void TransferQueueManager::OnUploadPlaceInLineRequested(QString user, QString virtualPath)
{
    // Nothing is created for an unknown user or name, and no answer goes out when there is no
    // entry or it has no place yet.
    ItemPtr userItem = ExistingUser(user);
    ItemPtr requested = d.GetType("filename_as_requested")->HasItem(Value(virtualPath));
    if (!userItem || !requested)
        return;
    // The entry is found through the name as the peer requested it, which is what
    // CreateUploadEntry stored.
    ItemPtr entry = d.GetItem(userItem, requested, "upload_entry");
    ItemPtr order = entry ? entry["effective_upload_order"] : ItemPtr();
    if (order && peerMessenger)
        peerMessenger->SendUploadPlaceInLine(user, virtualPath, order.AsInt());
}

void TransferQueueManager::OnUserShare(QString user, FileInfoMap& shares, AttributeTranslationTable&)
{
    ItemPtr userItem = ExistingUser(user);
    // Acts only on share lists this class asked for; any other share list is ignored here.
    if (!userItem || userItem["empty_share_check_status"].AsStdString() != "requested")
        return;
    Type* checkStatus = d.GetType("empty_share_check_status");
    // A listing with at least one folder counts as not empty.
    if (!shares.folders.empty()) {
        userItem += checkStatus->GetItem(Value("not_empty"));
        return;
    }
    userItem += checkStatus->GetItem(Value("empty"));
    const QString message = GetSetting("empty_share_message");
    // The warning goes out only if the check is still on, the user has not since joined the user
    // list and a message is set; the "empty" mark stays either way, so the check is not asked
    // again.
    if (!GetSettingBool("check_for_empty_shares") || userItem["in_user_list"] || message.isEmpty())
        return;
    if (gp_server)
        gp_server->SendPrivateChat(user, message);
    Log(QStringLiteral("Shared"), 1, tr("Sent empty share warning message to user %1").arg(user), userItem);
    // Records the exact text sent to this user.
    userItem += d.GetType("sent_empty_share_warning_message")->GetItem(Value(message));
}

void TransferQueueManager::StartNewUploads()
{
    // Free slots: with 3 slots and 1 active upload, 2 may start now; a lowered slot count can make
    // this negative, and then nothing starts.
    long long free = GetSettingInt("upload_slots") - static_cast<long long>(ActiveUploads().size());
    if (free <= 0)
        return;
    ItemSet candidates;
    // Only entries of users now online are candidates; the others are left unnumbered in this
    // pass.
    for (ItemPtr entry : UploadsWithStatus("queued"))
        if (entry["user"].IsConnected("is_online"))
            candidates.insert(entry);

    // Every candidate of the walk, started or left waiting, is numbered as
    // it stands now: peers read these numbers as places in line.
    Type* effectiveOrder = d.GetType("effective_upload_order");
    int place = 0;
    // Places count from 0 in the current order; once free reaches 0 the loop only numbers.
    for (ItemPtr entry : candidates.SortNumericBy("effective_upload_order", true)) {
        entry += effectiveOrder->GetItem(Value(place++));
        ItemPtr user = entry["user"];
        // An entry whose user already holds a slot waits even if slots remain; one started earlier
        // in this loop counts too, since its status is already "requesting".
        if (free <= 0 || HasActiveUpload(user))
            continue;
        ItemPtr file = entry["shared_file"];
        // The token from the request, or 0 without a messenger, is kept as "transfer_req" so the
        // peer's answer can be matched to this entry.
        const unsigned int token = peerMessenger
            ? peerMessenger->RequestUpload(user.AsString(), entry["filename_as_requested"].AsString(),
                                           file["shared_file_size"].AsInt64())
            : 0;
        SetUploadEntryStatus(entry, QStringLiteral("requesting"));
        entry += d.GetType("transfer_req")->GetItem(Value(token));
        --free;
        // Each start shrinks every running upload's share of the speed limit.
        DetermineUploadSpeedLimit();
    }
}

void TransferQueueManager::SetUploadEntryStatus(ItemPtr entry, QString status)
{
    // Captured before the new status replaces the old, since it decides whether anything is
    // released.
    const bool wasActive = IsActive(entry);
    ItemPtr now = d.GetType("upload_entry_status")->GetItem(Value(status));
    entry += now;
    entry += d.GetType("last_status_change_time")->GetItem(Value(Now()));
    // Only a move out of the active statuses releases resources: requesting to connecting keeps
    // the worker, uploading to any status not marked active releases it.
    if (!wasActive || now.IsConnected("is_active"))
        return;

    ReleaseUpload(entry);
    // An abort also tells the peer, with the message code followed by the name as it requested it.
    if (status == u"aborted") {
        ItemPtr user = entry["user"];
        Log(kCategory, 1,
            tr("Upload of %1 to %2 aborted, sending upload failed notification.")
                .arg(entry["shared_file"]["shared_file_name"].AsString(), user.AsString()),
            user);
        if (peerMessenger) {
            MemStream message;
            message.Write(kUploadFailed);
            message.Write(entry["filename_as_requested"].AsString());
            peerMessenger->SendMessage(user.AsString(), message);
        }
    }
    // The freed share of the speed limit goes back to the remaining uploads.
    DetermineUploadSpeedLimit();
}

// Stops the worker first and waits for it, so that nothing still reads the
// file or writes to the connection when they go.
void TransferQueueManager::ReleaseUpload(ItemPtr entry)
{
    if (auto* thread = TakeHandle<UploadThread>(entry, "upload_thread")) {
        thread->SignalExit();
        thread->wait();
        thread->deleteLater();
    }
    if (auto* file = TakeHandle<QFile>(entry, "upload_file")) {
        file->close();
        delete file;
    }
    if (auto* socket = TakeHandle<QTcpSocket>(entry, "upload_socket")) {
        // Dropping the socket's signal connections first keeps its slots from running while it
        // closes and awaits deletion.
        socket->disconnect();
        socket->close();
        socket->deleteLater();
    }
    // The read-position cell has no removal handler of its own.
    delete TakeHandle<qint64>(entry, "read_position");
    // These cells only carry speed figures of a running upload, so none outlive its release.
    for (const char* cell :
         {"last_receipt_time", "last_speed_measurement_time", "bytes_per_second", "bytes_since_last_receipt"})
        if (ItemPtr item = entry[cell])
            item.Remove();
}

// True when a is served before b. Entries of different users order by the higher group priority,
// then privileged users first, then arrival number; two entries of one user order by arrival
// alone. A user with priority 2 goes ahead of one with 0 however late the request.
bool TransferQueueManager::UploadEntrySortCompare(ItemPtr a, ItemPtr b)
{
    ItemPtr userA = a["user"];
    ItemPtr userB = b["user"];
    if (userA != userB) {
        const int priorityA = GetUserGroupDownloadPriority(userA.AsString());
        const int priorityB = GetUserGroupDownloadPriority(userB.AsString());
        if (priorityA != priorityB)
            return priorityA > priorityB;
        const bool privilegedA = userA.IsConnected("is_privileged");
        const bool privilegedB = userB.IsConnected("is_privileged");
        if (privilegedA != privilegedB)
            return privilegedA;
    }
    return a["upload_order"].AsInt64() < b["upload_order"].AsInt64();
}

int TransferQueueManager::GetUserGroupDownloadPriority(QString user)
{
    // Users outside the user list have priority 0.
    ItemPtr listed = ExistingUser(user)["in_user_list"];
    if (!listed)
        return 0;
    std::optional<int> highest;
    for (ItemPtr group : listed.GetItems("user_list_group"))
        if (ItemPtr priority = group["group_download_priority"])
            highest = std::max(highest.value_or(priority.AsInt()), priority.AsInt());
    // 0 when no group sets a priority.
    return highest.value_or(0);
}

void TransferQueueManager::OrderNewUpload(ItemPtr entry)
{
    Type* effectiveOrder = d.GetType("effective_upload_order");
    // The cached last entry is loaded on first use from the other entries' places.
    if (!m_lastUploadInOrder) {
        ItemSet others = g("upload_entry");
        others.erase(entry);
        const std::list<ItemPtr> ordered = others.SortNumericBy("effective_upload_order", true);
        if (!ordered.empty())
            m_lastUploadInOrder = ordered.back();
    }
    // An empty queue: the entry becomes place 1.
    if (!m_lastUploadInOrder) {
        entry += effectiveOrder->GetItem(Value(1));
        m_lastUploadInOrder = entry;
        return;
    }
    // Fast path: a newcomer that sorts after the current last takes the next number, e.g. 6 after
    // 5, without touching the others.
    if (UploadEntrySortCompare(m_lastUploadInOrder, entry)) {
        entry += effectiveOrder->GetItem(Value(m_lastUploadInOrder["effective_upload_order"].AsInt64() + 1));
        m_lastUploadInOrder = entry;
        return;
    }
    // Otherwise it goes before the first entry it should precede and all are renumbered from 1:
    // with places 1 to 3 and a newcomer that beats place 2, it becomes 2 and the old 2 and 3
    // become 3 and 4.
    ItemSet others = g("upload_entry");
    others.erase(entry);
    std::list<ItemPtr> ordered = others.SortNumericBy("effective_upload_order", true);
    auto before = std::find_if(ordered.begin(), ordered.end(),
                               [&](ItemPtr other) { return UploadEntrySortCompare(entry, other); });
    ordered.insert(before, entry);
    long long number = 1;
    for (ItemPtr item : ordered)
        item += effectiveOrder->GetItem(Value(number++));
    m_lastUploadInOrder = ordered.back();
}

void TransferQueueManager::DetermineUploadsEffectiveOrder()
{
    // Rebuilds every place with the full comparison, numbering from 0; stable_sort keeps the set's
    // iteration order among entries that compare equal.
    const ItemSet all = g("upload_entry");
    std::vector<ItemPtr> ordered(all.begin(), all.end());
    std::stable_sort(ordered.begin(), ordered.end(),
                     [this](ItemPtr a, ItemPtr b) { return UploadEntrySortCompare(a, b); });
    Type* effectiveOrder = d.GetType("effective_upload_order");
    long long number = 0;
    for (ItemPtr entry : ordered)
        entry += effectiveOrder->GetItem(Value(number++));
}

bool TransferQueueManager::CanAcceptUserInitiatedUploadsFrom(QString user)
{
    // Only users in the user list qualify; the global setting then accepts all of them, otherwise
    // any of their groups marked accept_uploads suffices.
    ItemPtr listed = ExistingUser(user)["in_user_list"];
    if (!listed)
        return false;
    if (GetSettingBool("accept_userlist_uploads"))
        return true;
    for (ItemPtr group : listed.GetItems("user_list_group"))
        if (group.IsConnected("accept_uploads"))
            return true;
    return false;
}

bool TransferQueueManager::IsFreeToUpload()
{
    // True while fewer uploads hold a slot than the slot setting allows.
    return static_cast<unsigned long long>(GetSettingInt("upload_slots")) > ActiveUploads().size();
}

int TransferQueueManager::QueuedUploadCount()
{
    return static_cast<int>(UploadsWithStatus("queued").size());
}

void TransferQueueManager::SetUploadSlots(int count)
{
    // Counts outside 1 to 99 are ignored.
    if (count < 1 || count > 99)
        return;
    const long long previous = GetSettingInt("upload_slots");
    SetSetting("upload_slots", Value(count));
    // Only a raise starts uploads; after a cut, running uploads go on and nothing new starts until
    // the active count falls below the new number.
    if (count > previous)
        StartNewUploads();
}

void TransferQueueManager::DetermineUploadSpeedLimit()
{
    const long long limit = GetSettingInt("upload_speed_limit");
    // No positive limit, or the switch not "yes", means no throttling.
    if (limit <= 0 || GetSetting("upload_speed_limit_enabled") != u"yes") {
        m_uploadThrottle.SetUnlimited();
        return;
    }
    // The total is split evenly among active uploads, at least 1 each: a limit of 1000 with 3
    // uploads gives 333 each, a limit of 2 with 3 gives 1; with none active the whole limit is the
    // per-upload figure.
    const int total = static_cast<int>(std::min<long long>(limit, INT_MAX));
    const ItemSet active = ActiveUploads();
    const int count = static_cast<int>(active.size());
    const int perUpload = std::max(1, count == 0 ? total : total / count);
    m_uploadThrottle.SetLimits(total, perUpload);
    // The speed shown is measured anew from the moment the share changed.
    for (ItemPtr entry : active) {
        if (ItemPtr cell = entry["last_speed_measurement_time"])
            *cell.AsPointer<QDateTime>() = QDateTime::currentDateTime();
        if (ItemPtr cell = entry["bytes_since_last_receipt"])
            *cell.AsPointer<qint64>() = 0;
    }
}

void TransferQueueManager::EnableUploadSpeedLimit(bool on)
{
    SetSettingBool("upload_speed_limit_enabled", on);
    DetermineUploadSpeedLimit();
}

int TransferQueueManager::GetUploadSpeed()
{
    // The configured total limit as the throttle holds it, not a measured rate.
    return m_uploadThrottle.TotalLimit();
}

void TransferQueueManager::UnshareUser(QString user)
{
    ItemPtr userItem = d.GetType("user")->GetItem(Value(user));
    // Every entry of the user, waiting or running, is refused to the peer and removed; a slot
    // freed by a running one goes to the next in line.
    userItem += d.GetType("unshared")->GetGlobalNullItem();
    bool freedSlot = false;
    for (ItemPtr entry : userItem.GetItems("upload_entry")) {
        if (peerMessenger)
            peerMessenger->DenyUpload(user, entry["filename_as_requested"].AsString(),
                                      QStringLiteral("File not shared."));
        freedSlot |= RemoveUploadEntry(entry);
    }
    if (freedSlot)
        StartNewUploads();
}

void TransferQueueManager::ReshareUser(QString user)
{
    // Only the mark is cleared; removed entries are not restored, so the user must request again.
    if (ItemPtr userItem = ExistingUser(user))
        userItem.Disconnect("unshared");
}

void TransferQueueManager::RemoveUpload(ItemPtr entry)
{
    // A removed running upload frees its slot like any other end of an upload.
    if (RemoveUploadEntry(entry))
        StartNewUploads();
}

bool TransferQueueManager::RemoveUploadEntry(ItemPtr entry)
{
    // Read before the entry is removed, which takes its status away.
    const bool wasActive = IsActive(entry);
    ReleaseUpload(entry);
    entry.Remove();
    if (wasActive)
        DetermineUploadSpeedLimit();
    return wasActive;
}

void TransferQueueManager::StopUploads()
{
    // Releases each entry's worker, file and socket but leaves the entries themselves in place.
    for (ItemPtr entry : g("upload_entry"))
        ReleaseUpload(entry);
}
