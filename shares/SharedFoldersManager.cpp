#include "shares/SharedFoldersManager.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <map>
#include <unordered_set>

#include "core/Functions.h"
#include "core/ThreadPriority.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "net/InputStream.h"
#include "net/PayloadCompression.h"
#include "net/Server.h"
#include "net/SharedFolderInfo.h"
#include "shares/FolderWalker.h"
#include "shares/MP3Scanner.h"
#include "shares/SearchParser.h"
#include "shares/ShareListCompressor.h"
#include "shares/SharesSchema.h"

SharedFoldersManager* sharedFoldersManager = nullptr;

namespace {
// The comparison key of a path: one trailing separator removed, lower case.
QString PathKey(const QString& path)
{
    if (path.isEmpty())
        return path;
    QString key = path;
    if (key.endsWith(QLatin1Char('/')) || key.endsWith(QLatin1Char('\\')))
        key.chop(1);
    return key.toLower();
}

// PathKey of a value's bytes. Names and folders are nearly always plain
// ASCII, which is lowered in place; a load makes a key for every one.
std::string PathKeyBytes(const std::string& bytes)
{
    std::size_t size = bytes.size();
    if (size > 0 && (bytes[size - 1] == '/' || bytes[size - 1] == '\\'))
        --size;
    unsigned char high = 0;
    for (std::size_t n = 0; n < size; ++n)
        high |= static_cast<unsigned char>(bytes[n]);
    if (high >= 0x80)
        return PathKey(QString::fromStdString(bytes)).toStdString();
    std::string key(bytes.data(), size);
    for (char& c : key)
        c = char(c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0));
    return key;
}

QString JoinPath(const QString& folder, const QString& name)
{
    if (folder.endsWith(QLatin1Char('/')))
        return folder + name;
    return folder + QLatin1Char('/') + name;
}

constexpr quint32 kFileSearchResultCode = 9;
// How often the walk reports its progress.
constexpr qint64 kProgressMs = 200;
// Requests held while the index is built, at most (a peer asking again
// and again is held once).
constexpr std::size_t kMostHeldRequests = 10000;
constexpr quint32 kSharedFilesInFolderCode = 37;
// More cached listings than this (one per visibility in use) start afresh.
constexpr std::size_t kMaxCachedShareLists = 32;

// True when the part after the last "." of a file name is "mp3" in any case.
bool HasMP3Extension(const std::string& name)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.size() - dot != 4)
        return false;
    return (name[dot + 1] | 0x20) == 'm' && (name[dot + 2] | 0x20) == 'p' && name[dot + 3] == '3';
}

bool IsPassTwoSeparator(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('/') || c == QLatin1Char('\\');
}

template <class IsSeparator>
void AddRuns(const QString& text, IsSeparator isSeparator, QStringList& out)
{
    qsizetype start = -1;
    for (qsizetype n = 0; n <= text.size(); ++n) {
        const bool separator = n == text.size() || isSeparator(text[n]);
        if (!separator && start < 0)
            start = n;
        else if (separator && start >= 0) {
            out.append(text.mid(start, n - start));
            start = -1;
        }
    }
}
}  // namespace

SharedFoldersManager::SharedFoldersManager(QObject* parent) : QObject(parent)
{
    sharedFoldersManager = this;
    SharesSchema::Create();
    AddItemAddedHandler("shared_file_name", &SharedFoldersManager::OnSharedFileNameAdded);
    AddItemAddedHandler("shared_file_folder", &SharedFoldersManager::OnSharedFileFolderAdded);
    AddItemRemovedHandler("shared_folder", &SharedFoldersManager::OnSharedFolderRemoved);
    AddItemRemovedHandler("shared_file", &SharedFoldersManager::OnSharedFileRemoved);
    AddItemRemovedHandler("search_token", &SharedFoldersManager::OnSearchTokenRemoved);
    m_tokenType = d.GetType("search_token");
    m_fileType = d.GetType("shared_file");
    m_nameType = d.GetType("shared_file_name");
    m_sizeType = d.GetType("shared_file_size");
    m_folderType = d.GetType("shared_file_folder");
    m_sharedFolderType = d.GetType("shared_folder");
    m_lowercaseNameType = d.GetType("shared_file_lowercase_name");
    m_lowercaseFolderType = d.GetType("shared_file_folder_lowercase_name");
    AddItemRemovedHandler("shared_file_folder", &SharedFoldersManager::OnSharedFileFolderRemoved);
    AddDisconnectionHandler("shared_folder", "shared_file_folder", &SharedFoldersManager::OnFolderUnshared);
    m_applyTimer.setSingleShot(true);
    m_applyTimer.setInterval(0);
    connect(&m_applyTimer, &QTimer::timeout, this, &SharedFoldersManager::ApplySlice);

    m_walker = new FolderWalker;
    m_walker->moveToThread(&m_walkerThread);
    connect(this, &SharedFoldersManager::WalkRequested, m_walker, &FolderWalker::Walk, Qt::QueuedConnection);
    connect(m_walker, &FolderWalker::RecordsFound, this, &SharedFoldersManager::OnRecordsFound, Qt::QueuedConnection);
    connect(m_walker, &FolderWalker::WalkDone, this, &SharedFoldersManager::OnWalkDone, Qt::QueuedConnection);
    m_walkerThread.setObjectName(QStringLiteral("FolderWalker"));
    // Emitted on the new thread, so the call lowers that thread.
    connect(&m_walkerThread, &QThread::started, &LowerThreadPriority);
    m_walkerThread.start();

    m_scanner = new MP3Scanner;
    m_scanner->moveToThread(&m_scannerThread);
    // Straight into the scanner's list, from this thread.
    connect(this, &SharedFoldersManager::MP3ScanRequired, m_scanner, &MP3Scanner::Enqueue, Qt::DirectConnection);
    connect(m_scanner, &MP3Scanner::MP3Scanned, this, &SharedFoldersManager::OnMP3Scanned, Qt::QueuedConnection);
    m_scannerThread.setObjectName(QStringLiteral("MP3Scanner"));
    connect(&m_scannerThread, &QThread::started, &LowerThreadPriority);
    m_scannerThread.start();

    // Anything a listing shows, or that decides who sees which folder, drops
    // the cached listings. Which folders a user sees is worked out on every
    // request, so user list and group membership changes need no handler.
    for (const char* type : {"shared_folder", "shared_file_folder", "shared_file"})
        AddItemAddedHandler(type, &SharedFoldersManager::OnShareItemChanged);
    AddItemRemovedHandler("shared_folder", &SharedFoldersManager::OnShareItemChanged);
    AddItemRemovedHandler("shared_file", &SharedFoldersManager::OnShareItemChanged);
    AddItemRemovedHandler("shared_file_folder", &SharedFoldersManager::OnShareFolderRemoved);
    const std::pair<const char*, const char*> watched[] = {
        {"shared_folder", "shared_file_folder"},
        {"shared_file", "shared_file_folder"},
        {"shared_file", "shared_file_name"},
        {"shared_file", "shared_file_size"},
        {"shared_file", "bitrate"},
        {"shared_file", "bitrate_mode"},
        {"shared_folder", "shared_public"},
        {"shared_folder", "shared_userlist"},
        {"shared_folder", "user_list_group"},
    };
    for (const auto& [a, b] : watched) {
        AddConnectionHandler(a, b, &SharedFoldersManager::OnShareConnectionChanged);
        AddDisconnectionHandler(a, b, &SharedFoldersManager::OnShareConnectionChanged);
    }
    // One listing at a time: a second would only halve the speed of both.
    m_listPool.setMaxThreadCount(1);
}

SharedFoldersManager::~SharedFoldersManager()
{
    m_listPool.clear();
    m_listPool.waitForDone();
    m_walker->Cancel();
    m_walkerThread.quit();
    m_walkerThread.wait();
    delete m_walker;
    m_scanner->Quit();
    m_scannerThread.quit();
    m_scannerThread.wait();
    delete m_scanner;
    RemoveDataHandlers();
    if (sharedFoldersManager == this)
        sharedFoldersManager = nullptr;
}

void SharedFoldersManager::Init()
{
    RescanShares();
}

void SharedFoldersManager::SetWalkBatchBound(int batches, int records)
{
    m_walker->SetMaxPendingBatches(batches);
    m_walker->SetBatchRecords(std::size_t(records));
}

bool SharedFoldersManager::IsWalkerWaiting() const
{
    return m_walker->IsWaiting();
}

// ---- Shared folders and walks ----

ItemPtr SharedFoldersManager::AddSharedFolder(const QString& path)
{
    Type* folders = d.GetType("shared_folder");
    if (ItemPtr existing = folders->HasItem(Value(path)))
        return existing;
    ItemPtr folder = folders->GetItem(Value(path));
    const long long n = GetSettingInt("shared_folder_counter");
    SetSetting("shared_folder_counter", Value(n + 1));
    QString last = path;
    if (last.size() > 1 && last.endsWith(QLatin1Char('/')))
        last.chop(1);
    const QString id = QStringLiteral("[%1]%2").arg(n).arg(QFileInfo(last).fileName());
    folder += d.GetType("shared_folder_id")->GetItem(Value(id));
    AddSharedFiles(path, path);
    return folder;
}

void SharedFoldersManager::AddSharedFiles(const QString& root, const QString& folder)
{
    WalkJob job;
    job.root = root;
    job.folder = folder;
    Enqueue(job);
}

void SharedFoldersManager::RescanShares()
{
    WalkJob start;
    start.kind = WalkJob::Kind::StartRescan;
    Enqueue(start);
    for (const ItemPtr& folder : g("shared_folder")) {
        WalkJob job;
        job.root = folder.AsString();
        job.folder = job.root;
        job.rescan = true;
        Enqueue(job);
    }
    WalkJob finish;
    finish.kind = WalkJob::Kind::FinishRescan;
    Enqueue(finish);
}

void SharedFoldersManager::RemoveSharedFolder(ItemPtr folder)
{
    if (!folder || std::find(m_unsharing.begin(), m_unsharing.end(), folder) != m_unsharing.end())
        return;
    const QString root = folder.AsString();
    std::erase_if(m_jobs, [&](const WalkJob& job) { return job.kind == WalkJob::Kind::Walk && job.root == root; });
    // Its walk in progress is dropped; the walker's remaining batches are skipped.
    if (folder == m_root) {
        m_root = ItemPtr();
        m_stack.clear();
        m_reached.Clear();
    }
    // Removing it at once would disconnect every indexed folder in one step.
    m_unsharing.push_back(folder);
    m_unsharedRoots.append(root);
    Log(QStringLiteral("Shared"), 1, tr("Unsharing %1").arg(root));
    ScheduleApply();
}

void SharedFoldersManager::Enqueue(WalkJob job)
{
    m_jobs.push_back(std::move(job));
    if (!m_jobRunning)
        StartNextJob();
}

void SharedFoldersManager::StartNextJob()
{
    while (!m_jobs.empty()) {
        m_job = std::move(m_jobs.front());
        m_jobs.pop_front();
        if (m_job.kind == WalkJob::Kind::StartRescan) {
            m_added = 0;
            m_removed = 0;
            m_rescanClock.start();
            Log(QStringLiteral("Shared"), 1, tr("Rescanning shared folders"));
            continue;
        }
        m_jobRunning = true;
        if (m_job.kind == WalkJob::Kind::FinishRescan) {
            StartFinishRescan();
            return;
        }
        m_root = d.GetType("shared_folder")->HasItem(Value(m_job.root));
        if (!m_root) {
            m_jobRunning = false;
            continue;  // unshared while waiting
        }
        m_stack.clear();
        m_reached.Clear();
        m_walkFolders = 0;
        m_walkFiles = 0;
        m_walkClock.start();
        m_progressClock.start();
        Log(QStringLiteral("Shared"), 1, tr("Walking %1").arg(m_job.folder));
        emit WalkRequested(++m_walkId, m_job.folder);
        return;
    }
    // Nothing left to walk: what waited for a complete index is answered now.
    QTimer::singleShot(0, this, &SharedFoldersManager::ReplayHeldRequests);
}

void SharedFoldersManager::OnRecordsFound(quint64 walkId, const WalkBatchPtr& batch)
{
    m_pending.push_back(PendingBatch{walkId, batch});
    ScheduleApply();
}

void SharedFoldersManager::OnWalkDone(quint64 walkId)
{
    // After the walk's last batch: the walk ends once that one is applied.
    m_pending.push_back(PendingBatch{walkId, nullptr});
    ScheduleApply();
}

void SharedFoldersManager::ScheduleApply()
{
    if (!m_applyTimer.isActive())
        m_applyTimer.start();
}

bool SharedFoldersManager::HasApplyWork() const
{
    return !m_dropFiles.empty() || !m_unlinkFolders.empty() || !m_dropFolders.empty() || !m_unsharing.empty() ||
        !m_pending.empty() || m_collectOrphans || m_sweeping;
}

void SharedFoldersManager::ApplySlice()
{
    // The index is changed a slice at a time, so that input, timers, sockets
    // and painting get their turn in between however large the share.
    QElapsedTimer slice;
    slice.start();
    while (HasApplyWork()) {
        ApplyStep(slice);
        if (slice.nsecsElapsed() >= m_applySliceNs) {
            if (HasApplyWork())
                ScheduleApply();
            break;
        }
    }
    if (m_jobRunning && m_progressClock.elapsed() >= kProgressMs) {
        m_progressClock.restart();
        emit WalkProgress(m_job.root, m_walkFolders, m_walkFiles);
        emit IndexingProgress(m_walkFolders, m_walkFiles);
    }
}

void SharedFoldersManager::ApplyStep(const QElapsedTimer& slice)
{
    // What went from the disk goes before anything else is applied, in the
    // order it was found.
    if (!m_dropFiles.empty()) {
        const ItemPtr file = *m_dropFiles.begin();
        m_dropFiles.erase(m_dropFiles.begin());
        file.Remove();
        return;
    }
    if (!m_unlinkFolders.empty()) {
        const ItemPtr folder = *m_unlinkFolders.begin();
        m_unlinkFolders.erase(m_unlinkFolders.begin());
        if (m_unlinkFrom)
            m_unlinkFrom.Disconnect(folder);
        if (m_unlinkFolders.empty())
            m_unlinkFrom = ItemPtr();
        return;
    }
    if (!m_dropFolders.empty()) {
        const ItemPtr folder = *m_dropFolders.begin();
        m_dropFolders.erase(m_dropFolders.begin());
        folder.Remove();
        return;
    }
    if (!m_unsharing.empty()) {
        const ItemPtr root = m_unsharing.back();
        if (Item* folder = root->GetItem(m_folderType)) {
            root.Disconnect(ItemPtr(folder));  // an orphan candidate now
            return;
        }
        m_unsharing.pop_back();
        root.Remove();
        m_unshareTail = true;
        m_collectOrphans = true;
        return;
    }
    if (m_collectOrphans) {
        // Folders no longer under any shared folder go with their files, one
        // folder per step (its files go first). They are removed here rather
        // than left to the sweep: a file whose name item is shared with a file
        // still present stays reachable through that name, and would linger
        // in the index and the counts.
        if (m_orphanFolders.empty()) {
            m_collectOrphans = false;
            m_sweeping = true;
            return;
        }
        const ItemPtr folder = *m_orphanFolders.begin();
        m_orphanFolders.erase(m_orphanFolders.begin());
        if (folder.IsConnected(m_sharedFolderType))
            return;
        folder->ForEachPartner(m_fileType, [&](Item* file) {
            m_dropFiles.insert(ItemPtr(file));
            ++m_removed;
        });
        m_dropFolders.insert(folder);
        return;
    }
    if (m_sweeping) {
        // What the removals left unreachable (names, sizes, tokens) goes too.
        if (!d.RemoveDisconnectedItemsFor(m_applySliceNs - slice.nsecsElapsed()))
            return;
        m_sweeping = false;
        if (m_unshareTail)
            EndUnshare();
        if (m_jobRunning && m_job.kind == WalkJob::Kind::FinishRescan)
            EndRescan();
        return;
    }
    PendingBatch& pending = m_pending.front();
    const bool current = pending.walkId == m_walkId && m_jobRunning && m_job.kind == WalkJob::Kind::Walk;
    if (!pending.batch) {
        m_pending.pop_front();
        m_nextRecord = 0;
        if (current)
            EndWalk();
        return;
    }
    if (current && m_root && m_nextRecord < pending.batch->records.size()) {
        ApplyRecord(*pending.batch, pending.batch->records[m_nextRecord++]);
        if (m_nextRecord < pending.batch->records.size())
            return;
    }
    // Done with the batch (or it belongs to a walk that is over): the walker
    // may hand over the next one.
    m_pending.pop_front();
    m_nextRecord = 0;
    m_walker->BatchApplied();
}

void SharedFoldersManager::EndWalk()
{
    // A rescan reconnects every folder still present; the others lose this
    // shared folder, as if it had been disconnected from all of them first.
    if (m_root && m_job.rescan && m_job.folder == m_job.root) {
        m_root->ForEachPartner(m_folderType, [&](Item* folder) {
            if (!m_reached.Contains(folder))
                m_unlinkFolders.insert(ItemPtr(folder));
        });
        if (!m_unlinkFolders.empty())
            m_unlinkFrom = m_root;
    }
    m_stack.clear();
    m_reached.Clear();
    m_tokenItems.Clear();
    m_root = ItemPtr();
    m_jobRunning = false;
    const QString root = m_job.root;
    Log(QStringLiteral("Shared"), 1,
        tr("Walked %1: %2 folders, %3 files in %4 s")
            .arg(m_job.folder)
            .arg(m_walkFolders)
            .arg(m_walkFiles)
            .arg(double(m_walkClock.elapsed()) / 1000.0, 0, 'f', 1));
    emit WalkProgress(root, m_walkFolders, m_walkFiles);
    emit IndexingProgress(m_walkFolders, m_walkFiles);
    if (!m_job.rescan)
        SendCountsIfLoggedIn();
    emit SharedFolderWalked(root);
    if (!m_jobRunning)
        StartNextJob();
}

void SharedFoldersManager::StartFinishRescan()
{
    // Once the folders the walks left are disconnected.
    m_collectOrphans = true;
    ScheduleApply();
}

void SharedFoldersManager::EndUnshare()
{
    m_unshareTail = false;
    const QStringList roots = std::move(m_unsharedRoots);
    m_unsharedRoots.clear();
    SendCountsIfLoggedIn();
    for (const QString& root : roots) {
        Log(QStringLiteral("Shared"), 1, tr("Unshared %1").arg(root));
        emit SharedFolderUnshared(root);
    }
    if (!IsWalking())
        QTimer::singleShot(0, this, &SharedFoldersManager::ReplayHeldRequests);
}

void SharedFoldersManager::EndRescan()
{
    m_jobRunning = false;
    Log(QStringLiteral("Shared"), 1,
        tr("Rescanned shared folders: %1 files added, %2 removed in %3 s")
            .arg(m_added)
            .arg(m_removed)
            .arg(double(m_rescanClock.elapsed()) / 1000.0, 0, 'f', 1));
    SendCountsIfLoggedIn();
    emit SharedFilesRescanned(m_added, m_removed);
    if (!m_jobRunning)
        StartNextJob();
}

void SharedFoldersManager::ApplyRecord(const WalkBatch& batch, const WalkRecord& record)
{
    switch (record.kind) {
    case WalkRecord::Kind::EnterFolder: {
        const std::string_view path = batch.TextOf(record);
        FolderState state;
        state.path = QString::fromUtf8(path.data(), qsizetype(path.size()));
        Log(QStringLiteral("Shared"), 1, tr("Adding folder %1 as part of sharing %2").arg(state.path, m_job.root));
        state.folder = m_folderType->GetItem(Value(path));
        m_root += state.folder;
        m_reached.Insert(state.folder.get());
        ++m_walkFolders;
        state.unseen = state.folder.GetItems("shared_file");
        for (quint32 n = 0; n < record.tokenCount; ++n) {
            const WalkBatch::Span& token = batch.tokens[record.firstToken + n];
            state.tokens.emplace_back(batch.Text(token.offset, token.length));
        }
        m_stack.push_back(std::move(state));
        break;
    }
    case WalkRecord::Kind::File:
        if (!m_stack.empty()) {
            ++m_walkFiles;
            ApplyFile(m_stack.back(), batch, record);
        }
        break;
    case WalkRecord::Kind::LeaveFolder: {
        if (m_stack.empty())
            break;
        // The files not met are gone from the disk; they go a few at a time
        // before the next record.
        for (const ItemPtr& file : m_stack.back().unseen) {
            ++m_removed;
            m_dropFiles.insert(file);
        }
        m_stack.pop_back();
        break;
    }
    }
}

void SharedFoldersManager::ApplyFile(FolderState& state, const WalkBatch& batch, const WalkRecord& record)
{
    const std::string_view name = batch.TextOf(record);
    const auto qname = [&] { return QString::fromUtf8(name.data(), qsizetype(name.size())); };
    // Getting the name item at once instead of after the search for the file
    // changes nothing: a name item without files is swept like any other.
    const ItemPtr nameItem = m_nameType->GetItem(Value(name));
    ItemPtr file = d.GetItem(state.folder, nameItem, "shared_file");
    const Value size(static_cast<long long>(record.size));
    if (file) {
        state.unseen.erase(file);
        // A file that changed keeps its item but must not keep its old size.
        if (Item* old = file->GetItem(m_sizeType); !old || old->GetValue() != size)
            file += m_sizeType->GetItem(size);
    } else {
        // A file differing only in letter case from one already indexed is
        // skipped, unless that one is of this folder, has not turned up in
        // this walk and is no longer on the disk: then it must not hide this
        // one. Not turned up yet is not enough, as it may still come later in
        // this listing. When no other folder or name shares the keys of these
        // two, the lookup above has already answered.
        Item* folderKey = state.folder->GetItem(d.GetType("shared_file_folder_lowercase_name"));
        Item* nameKey = nameItem->GetItem(d.GetType("shared_file_lowercase_name"));
        const bool twinPossible =
            !folderKey || !nameKey || folderKey->CountItems(m_folderType) != 1 || nameKey->CountItems(m_nameType) != 1;
        if (twinPossible) {
            if (const ItemPtr other = GetSharedFileItem(JoinPath(state.path, qname())); other &&
                (!state.unseen.count(other) ||
                 QFileInfo(JoinPath(state.path, other["shared_file_name"].AsString())).isFile()))
                return;
        }
        file = m_fileType->NewItem();
        file += state.folder;
        file += nameItem;
        file += m_sizeType->GetItem(size);
        ++m_added;
    }
    if (name.size() > 4 && (name.ends_with(".mp3") || name.ends_with(".MP3")) && !file.IsConnected("is_scanned"))
        emit MP3ScanRequired(JoinPath(state.path, qname()));

    if (!state.tokensResolved) {
        for (const std::string& token : state.tokens)
            state.tokenItems.push_back(TokenItem(token));
        state.tokensResolved = true;
    }
    for (Item* token : state.tokenItems)
        token->Connect(file.get());
    for (quint32 n = 0; n < record.tokenCount; ++n) {
        const WalkBatch::Span& token = batch.tokens[record.firstToken + n];
        TokenItem(batch.Text(token.offset, token.length))->Connect(file.get());
    }
}

Item* SharedFoldersManager::TokenItem(std::string_view token)
{
    // Most names share a few common words: a hash lookup spares the search
    // through every token's text.
    if (Item* known = m_tokenItems.Find(token))
        return known;
    Item* item = m_tokenType->GetItem(Value(token)).get();
    m_tokenItems.Insert(item->GetValue().bytes(), item);
    return item;
}

void SharedFoldersManager::OnSearchTokenRemoved(ItemPtr token)
{
    Q_UNUSED(token);
    if (!m_tokenItems.IsEmpty())
        m_tokenItems.Clear();
}

void SharedFoldersManager::OnSharedFolderRemoved(ItemPtr folder)
{
    // Unshared in the middle of its walk: the rest of the walk is dropped.
    if (folder == m_root) {
        m_root = ItemPtr();
        m_stack.clear();
        m_reached.Clear();
    }
    if (folder == m_unlinkFrom) {
        m_unlinkFrom = ItemPtr();
        m_unlinkFolders.clear();
    }
    // Removed by someone else while its folders were being unlinked: those
    // left were disconnected with it.
    if (const auto it = std::find(m_unsharing.begin(), m_unsharing.end(), folder); it != m_unsharing.end()) {
        m_unsharing.erase(it);
        m_unshareTail = true;
        m_collectOrphans = true;
        ScheduleApply();
    }
}

void SharedFoldersManager::OnSharedFileRemoved(ItemPtr file)
{
    for (FolderState& state : m_stack)
        state.unseen.erase(file);
    m_dropFiles.erase(file);
}

void SharedFoldersManager::OnSharedFileFolderRemoved(ItemPtr folder)
{
    m_reached.Erase(folder.get());
    m_unlinkFolders.erase(folder);
    m_dropFolders.erase(folder);
    m_orphanFolders.erase(folder);
}

void SharedFoldersManager::OnFolderUnshared(ConnectionInfo& info)
{
    // A folder that loses a shared folder may have lost the last one: the
    // end of the next rescan looks at it.
    if (!info.to->IsBeingRemoved())
        m_orphanFolders.insert(info.to);
}

// ---- Tokens ----

bool SharedFoldersManager::IsSearchTokenSeparator(QChar c)
{
    const char16_t u = c.unicode();
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'))
        return false;
    return !(u >= 0x80 && u <= 0xFF);
}

QStringList SharedFoldersManager::SearchTokens(const QString& lowerText)
{
    QStringList tokens;
    AddRuns(lowerText, &SharedFoldersManager::IsSearchTokenSeparator, tokens);
    AddRuns(lowerText, &IsPassTwoSeparator, tokens);
    tokens.removeDuplicates();
    return tokens;
}

void SharedFoldersManager::TokenizeSharedFile(ItemPtr file)
{
    const QString text =
        (file["shared_file_folder"].AsString() + QLatin1Char('\\') + file["shared_file_name"].AsString()).toLower();
    ConnectTokens(file, SearchTokens(text));
}

void SharedFoldersManager::ConnectTokens(ItemPtr file, const QStringList& tokens)
{
    Type* type = d.GetType("search_token");
    for (const QString& token : tokens)
        type->GetItem(Value(token)) += file;
}

// ---- Lookups and visibility ----

void SharedFoldersManager::OnSharedFileNameAdded(ItemPtr name)
{
    name += m_lowercaseNameType->GetItem(Value(PathKeyBytes(name->GetValue().bytes())));
}

void SharedFoldersManager::OnSharedFileFolderAdded(ItemPtr folder)
{
    folder += m_lowercaseFolderType->GetItem(Value(PathKeyBytes(folder->GetValue().bytes())));
}

ItemPtr SharedFoldersManager::GetSharedFileItem(const QString& path) const
{
    const QString key = PathKey(path);
    const qsizetype cut = std::max(key.lastIndexOf(QLatin1Char('/')), key.lastIndexOf(QLatin1Char('\\')));
    if (cut < 0)
        return ItemPtr();
    const ItemPtr folderKey = d.GetType("shared_file_folder_lowercase_name")->HasItem(Value(PathKey(key.left(cut))));
    if (!folderKey)
        return ItemPtr();
    const ItemPtr nameKey = d.GetType("shared_file_lowercase_name")->HasItem(Value(key.mid(cut + 1)));
    if (!nameKey)
        return ItemPtr();
    // The files in both the folders and the names of these keys; usually one
    // folder and one name, joined without building either set.
    ItemPtr found;
    for (const ItemPtr& folder : folderKey.GetItems("shared_file_folder"))
        for (const ItemPtr& name : nameKey.GetItems("shared_file_name"))
            if (const ItemPtr file = d.GetItem(folder, name, "shared_file"); file && (!found || file < found))
                found = file;
    return found;
}

bool SharedFoldersManager::IsFileSharedWithUser(ItemPtr file, const QString& user) const
{
    const ItemPtr userItem = d.GetType("user")->HasItem(Value(user));
    if (userItem && userItem.IsConnected("unshared"))
        return false;
    const ItemSet roots = file["shared_file_folder"].GetItems("shared_folder");
    for (const ItemPtr& root : roots)
        if (root.IsConnected("shared_public"))
            return true;
    const ItemPtr entry = userItem ? userItem["in_user_list"] : ItemPtr();
    if (!entry)
        return false;
    for (const ItemPtr& root : roots)
        if (root.IsConnected("shared_userlist"))
            return true;
    const ItemSet groups = entry.GetItems("user_list_group");
    for (const ItemPtr& root : roots)
        for (const ItemPtr& group : root.GetItems("user_list_group"))
            if (groups.count(group))
                return true;
    return false;
}

ItemSet SharedFoldersManager::GetUserSharedFolders(const QString& user) const
{
    ItemSet folders;
    const ItemPtr userItem = d.GetType("user")->HasItem(Value(user));
    if (userItem && userItem.IsConnected("unshared"))
        return folders;
    const ItemPtr entry = userItem ? userItem["in_user_list"] : ItemPtr();
    for (const ItemPtr& folder : g("shared_folder")) {
        if (folder.IsConnected("shared_public") || (entry && folder.IsConnected("shared_userlist")))
            folders.insert(folder);
    }
    if (entry)
        for (const ItemPtr& group : entry.GetItems("user_list_group"))
            group.GetItems("shared_folder", folders);
    return folders;
}

ShareCounts SharedFoldersManager::GetShareCounts() const
{
    ShareCounts counts;
    counts.folders = int(d.GetType("shared_file_folder")->ItemCount());
    counts.files = int(d.GetType("shared_file")->ItemCount());
    return counts;
}

void SharedFoldersManager::OnConnectedToServer()
{
    const ShareCounts counts = GetShareCounts();
    gp_server->SendFilesFolders(counts.folders, counts.files);
    gp_server->GetUserStats(GetSetting("username"));
}

void SharedFoldersManager::SendCountsIfLoggedIn()
{
    // The walk runs beside the login: the counts sent on login may have
    // been taken before the walk was done.
    if (!gp_server || !gp_server->IsConnected())
        return;
    const ShareCounts counts = GetShareCounts();
    gp_server->SendFilesFolders(counts.folders, counts.files);
}

void SharedFoldersManager::OnReceivedUserStats(const QString& user, const UserStats& stats)
{
    SetOwnUploadSpeed(user, quint32(stats.speed));
}

void SharedFoldersManager::SetOwnUploadSpeed(const QString& user, quint32 averageSpeed)
{
    if (user == GetSetting("username"))
        SetSetting("upload_speed", Value(static_cast<unsigned long>(averageSpeed)));
}

// ---- MP3 scanning ----

void SharedFoldersManager::OnMP3Scanned(const QString& path, int mpegVersion, const QString& channelMode,
                                        int frequencyIndex, bool vbr, int bitrate)
{
    Log(QStringLiteral("MP3 Scanning"), 1, tr("Scanned %1").arg(path));
    const ItemPtr file = GetSharedFileItem(path);
    if (!file)
        return;
    file += d.GetType("mpeg_version")->GetItem(Value(mpegVersion));
    file += d.GetType("channel_mode")->GetItem(Value(channelMode));
    file += d.GetType("audio_frequency")->GetItem(Value(frequencyIndex));
    file += d.GetType("bitrate_mode")->GetItem(Value(vbr ? "vbr" : "cbr"));
    file += d.GetType("bitrate")->GetItem(Value(bitrate));
    file += d.GetType("is_scanned")->GetGlobalNullItem();
}

// ---- Searches ----

void SharedFoldersManager::OnDNetSearchRequest(const QString& user, unsigned int token, const QString& text)
{
    if (user == GetSetting("username"))
        return;
    ProcessSearch(user, token, text);
}

QList<SearchResultFile> SharedFoldersManager::FindSearchResults(const QString& user, const QString& text,
                                                                qsizetype stopAfter) const
{
    QList<SearchResultFile> results;
    SearchParser parser;
    if (!parser.SetSearchText(text) || parser.GetIncludedTokenSet().isEmpty())
        return results;
    Type* fileType = d.GetType("shared_file");
    std::vector<Item*> tokens;
    Type* tokenType = d.GetType("search_token");
    for (const QString& token : parser.GetIncludedTokenSet()) {
        const ItemPtr item = tokenType->HasItem(Value(token));
        if (!item)
            return results;
        tokens.push_back(item.get());
    }
    const ItemSet visible = GetUserSharedFolders(user);
    if (visible.empty())
        return results;

    // The files of every token: walk the rarest token's files and keep those
    // that the others have too, stopping once the limit is passed.
    std::vector<std::pair<std::size_t, Item*>> bySize;
    for (Item* token : tokens)
        bySize.emplace_back(token->CountItems(fileType), token);
    std::stable_sort(bySize.begin(), bySize.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t n = 0; n < tokens.size(); ++n)
        tokens[n] = bySize[n].second;

    Type* nameType = d.GetType("shared_file_name");
    Type* folderType = d.GetType("shared_file_folder");
    Type* rootType = d.GetType("shared_folder");
    std::map<QByteArray, SearchResultFile> byPath;
    qsizetype matches = 0;
    tokens.front()->ForEachPartnerUntil(fileType, [&](Item* file) {
        bool all = true;
        for (std::size_t n = 1; n < tokens.size() && all; ++n)
            all = file->IsConnected(tokens[n]);
        if (!all)
            return false;
        // Only the name, and as stored: the tokens are lower case, so an
        // upper-case letter in the name hides it from these two tests.
        const QString name = ItemPtr(file->GetItem(nameType)).AsString();
        bool keep = true;
        for (const QString& token : parser.GetExcludedTokenSet())
            keep = keep && !name.contains(token);
        for (const QString& token : parser.GetIncludedPartTokenSet())
            keep = keep && name.contains(token);
        if (!keep)
            return false;
        Item* folder = file->GetItem(folderType);
        bool seen = false;
        if (folder)
            folder->ForEachPartner(rootType, [&](Item* root) { seen = seen || visible.count(root); });
        if (!seen)
            return false;

        SearchResultFile result;
        // The folder as the listing names it, a separator, the name: so a
        // result and a listing name a file straight in a root given with a
        // trailing "/" the same way.
        result.name = ItemPtr(folder).AsString() + QLatin1Char('/') + name;
        result.name.replace(QLatin1Char('/'), QLatin1Char('\\'));
        result.size = ItemPtr(file).GetItem("shared_file_size").AsUInt64();
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        if (dot >= 0 && name.mid(dot + 1).toLower() == QLatin1String("mp3")) {
            result.extension = QStringLiteral("mp3");
            if (const ItemPtr bitrate = ItemPtr(file)["bitrate"]) {
                result.hasBitrate = true;
                result.bitrate = bitrate.AsUInt();
            }
            if (const ItemPtr mode = ItemPtr(file)["bitrate_mode"]) {
                result.hasBitrateMode = true;
                result.vbr = mode.AsString() == QLatin1String("vbr");
            }
        }
        byPath.emplace(result.name.toUtf8(), std::move(result));
        return stopAfter >= 0 && ++matches > stopAfter;
    });
    for (auto& [path, result] : byPath)
        results.append(std::move(result));
    return results;
}

QList<SearchResultFile> SharedFoldersManager::ProcessSearch(const QString& user, unsigned int token,
                                                            const QString& text)
{
    // While the index is being built it could only give a partial answer,
    // which must never be sent. The search is not kept for later: searches
    // come in all the time, a late answer rarely reaches an open search, and
    // answering a backlog at once would stall the window.
    if (IsWalking()) {
        Log(QStringLiteral("Search"), 2, tr("Shares are being indexed, search from user %1 not answered").arg(user));
        return {};
    }
    // One more than the limit is enough to know that nothing is sent.
    const QList<SearchResultFile> results = FindSearchResults(user, text, kMaxSearchResults);
    if (results.isEmpty() || results.size() > kMaxSearchResults)
        return {};
    SendSearchResults(user, token, text, results);
    return results;
}

void SharedFoldersManager::SendSearchResults(const QString& user, unsigned int token, const QString& text,
                                             const QList<SearchResultFile>& results)
{
    MemStream message = BuildSearchResultMessage(token, results, m_uploadState ? m_uploadState() : UploadState());
    if (message.GetBufferLength() == 0)
        return;
    Log(QStringLiteral("Search"), 1, tr("Sending search results to user %1 for search string %2").arg(user, text));
    emit SendMessageRequested(user, message);
}

MemStream SharedFoldersManager::BuildSearchResultMessage(unsigned int token, const QList<SearchResultFile>& results,
                                                         const UploadState& uploads)
{
    MemStream body;
    body.Write(GetSetting("username"));
    body.Write(quint32(token));
    body.Write(quint32(results.size()));
    for (const SearchResultFile& result : results) {
        FileInfo info;
        info.name = result.name.toStdString();
        info.size = result.size;
        info.attributes.extension = result.extension.toStdString();
        if (result.hasBitrate)
            info.attributes.attributes.emplace_back(AttributeMap::kBitrate, qint32(result.bitrate));
        if (result.hasBitrateMode)
            info.attributes.attributes.emplace_back(AttributeMap::kVariableBitrate, result.vbr ? 1 : 0);
        body.Write(info);
    }
    body.Write(quint8(uploads.freeSlot ? 1 : 0));
    body.Write(quint32(GetSettingInt("upload_speed")));
    body.Write(uploads.queueLength);
    body.Write(AttributeTranslationTable());
    MemStream message;
    message.Write(kFileSearchResultCode);
    if (!CompressPayload(body, message))
        return MemStream();
    return message;
}

// ---- Share listings ----

std::vector<Item*> SharedFoldersManager::ListedFolders(const ItemSet& roots)
{
    Type* folderType = d.GetType("shared_file_folder");
    std::vector<Item*> folders;
    // Runs on the window's thread for each new listing: at 100,000 folders
    // an ordered set of them costs tens of ms, and one root needs none.
    if (roots.size() == 1) {
        (*roots.begin())->ForEachPartner(folderType, [&](Item* folder) { folders.push_back(folder); });
        return folders;
    }
    std::unordered_set<Item*> listed;
    for (const ItemPtr& root : roots) {
        root->ForEachPartner(folderType, [&](Item* folder) {
            // A folder under two visible shared folders is listed once.
            if (listed.insert(folder).second)
                folders.push_back(folder);
        });
    }
    return folders;
}

void SharedFoldersManager::ListFolder(Item* folder, FileInfoMap& listing)
{
    Type* const fileType = d.GetType("shared_file");
    Type* const nameType = d.GetType("shared_file_name");
    Type* const sizeType = d.GetType("shared_file_size");
    Type* const bitrateType = d.GetType("bitrate");
    Type* const modeType = d.GetType("bitrate_mode");
    std::string path = folder->GetValue().bytes();
    std::replace(path.begin(), path.end(), '/', '\\');
    std::set<FileInfo>& files = listing.folders[std::move(path)];
    folder->ForEachPartner(fileType, [&](Item* file) {
        FileInfo info;
        if (Item* name = file->GetItem(nameType))
            info.name = name->GetValue().bytes();
        if (Item* size = file->GetItem(sizeType))
            info.size = ItemPtr(size).AsUInt64();
        if (HasMP3Extension(info.name)) {
            info.attributes.extension = "mp3";
            if (Item* bitrate = file->GetItem(bitrateType))
                info.attributes.attributes.emplace_back(AttributeMap::kBitrate, ItemPtr(bitrate).AsInt());
            if (Item* mode = file->GetItem(modeType))
                info.attributes.attributes.emplace_back(AttributeMap::kVariableBitrate,
                                                        mode->GetValue().bytes() == "vbr" ? 1 : 0);
        }
        files.insert(files.end(), std::move(info));
    });
}

void SharedFoldersManager::GetSharedFilesAsUserShare(const QString& user, FileInfoMap& folders,
                                                     AttributeTranslationTable& table) const
{
    folders.folders.clear();
    table.names.clear();
    for (Item* folder : ListedFolders(GetUserSharedFolders(user)))
        ListFolder(folder, folders);
}

MemStream SharedFoldersManager::GetSharedFilesMessage(const QString& user) const
{
    Log(QStringLiteral("Shared"), 1, tr("Shared file list requested by user %1").arg(user));
    FileInfoMap folders;
    AttributeTranslationTable table;
    GetSharedFilesAsUserShare(user, folders, table);
    const QByteArray bytes = ShareListCompressor::EncodeMessage(folders);
    MemStream message;
    message.WriteBuffer(bytes.constData(), bytes.size());
    return message;
}

MemStream SharedFoldersManager::BuildFolderContentsMessage(const QString& user, unsigned int token,
                                                           const std::string& folder) const
{
    // Only backslashes are turned back: a request spelled with "/" still finds
    // the local folder.
    QString local = ToQString(folder);
    local.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const ItemPtr folderItem = d.GetType("shared_file_folder")->HasItem(Value(local));
    if (!folderItem)
        return MemStream();
    const ItemSet visible = GetUserSharedFolders(user);
    bool seen = false;
    folderItem->ForEachPartner(d.GetType("shared_folder"),
                               [&](Item* root) { seen = seen || visible.count(ItemPtr(root)); });
    if (!seen)
        return MemStream();

    SharedFolderInfo contents;
    Type* nameType = d.GetType("shared_file_name");
    Type* sizeType = d.GetType("shared_file_size");
    folderItem->ForEachPartner(d.GetType("shared_file"), [&](Item* file) {
        FileInfo info;
        if (Item* name = file->GetItem(nameType))
            info.name = name->GetValue().bytes();
        if (Item* size = file->GetItem(sizeType))
            info.size = ItemPtr(size).AsUInt64();
        contents.files.insert(std::move(info));
    });
    MemStream body;
    body.Write(quint32(token));
    body.Write(folder);
    body.Write(quint32(1));
    body.Write(folder);
    body.Write(contents);
    MemStream message;
    message.Write(kSharedFilesInFolderCode);
    if (!CompressPayload(body, message))
        return MemStream();
    return message;
}

void SharedFoldersManager::OnFilesInFoldersRequested(const QString& user, unsigned int token, const std::string& folder)
{
    if (IsWalking()) {
        if (m_heldFolderRequests.size() < kMostHeldRequests) {
            Log(QStringLiteral("Shared"), 2, tr("Shares are being indexed, answering later"));
            m_heldFolderRequests.push_back(FolderRequest{user, token, folder});
        }
        return;
    }
    const MemStream message = BuildFolderContentsMessage(user, token, folder);
    if (message.GetBufferLength() > 0)
        emit SendMessageRequested(user, message);
}

SharedFoldersManager::VisibilityKey SharedFoldersManager::KeyOf(const ItemSet& folders)
{
    VisibilityKey key;
    key.reserve(folders.size());
    for (const ItemPtr& folder : folders)
        key.push_back(folder->Identity());
    return key;
}

void SharedFoldersManager::RequestShareList(const QString& user)
{
    Log(QStringLiteral("Shared"), 1, tr("Shared file list requested by user %1").arg(user));
    // A listing taken from a half-built index would miss files, or show
    // folders already gone from the disk: it waits for the walk to end.
    if (IsWalking()) {
        if (std::find(m_heldListRequests.begin(), m_heldListRequests.end(), user) == m_heldListRequests.end() &&
            m_heldListRequests.size() < kMostHeldRequests) {
            Log(QStringLiteral("Shared"), 2, tr("Shares are being indexed, answering later"));
            m_heldListRequests.push_back(user);
        }
        return;
    }
    const ItemSet visible = GetUserSharedFolders(user);
    VisibilityKey key = KeyOf(visible);
    if (const auto cached = m_listCache.find(key); cached != m_listCache.end()) {
        const QByteArray message = cached->second;
        QMetaObject::invokeMethod(
            this, [this, user, message] { EmitShareList(user, message); }, Qt::QueuedConnection);
        return;
    }
    // The same listing already on its way: this user gets it too, once. This
    // holds even when the share changed since it started, so a peer asking
    // again and again never has more than one listing built for it.
    for (auto& [id, job] : m_listJobs) {
        if (job.key == key) {
            if (!job.users.contains(user))
                job.users.append(user);
            return;
        }
    }
    const quint64 id = ++m_nextListJob;
    ListJob& job = m_listJobs[id];
    job.key = std::move(key);
    job.generation = m_listGeneration;
    job.users.append(user);
    job.folders = ListedFolders(visible);
    BuildShareList(id);
}

void SharedFoldersManager::BuildShareList(quint64 jobId)
{
    const auto it = m_listJobs.find(jobId);
    if (it == m_listJobs.end())
        return;
    ListJob& job = it->second;
    // The graph belongs to this thread: the listing is read from it here, in
    // slices short enough to keep the window responsive.
    QElapsedTimer slice;
    slice.start();
    while (job.next < job.folders.size()) {
        if (Item* folder = job.folders[job.next++])
            ListFolder(folder, job.listing);
        if (slice.nsecsElapsed() >= m_listSliceNs) {
            QTimer::singleShot(0, this, [this, jobId] { BuildShareList(jobId); });
            return;
        }
    }
    job.folders = std::vector<Item*>();
    m_listPool.start(new ShareListCompressor(jobId, std::move(job.listing), this, "OnShareListCompressed"));
    job.listing = FileInfoMap();
}

void SharedFoldersManager::OnShareListCompressed(quint64 jobId, const QByteArray& message)
{
    const auto it = m_listJobs.find(jobId);
    if (it == m_listJobs.end())
        return;
    const ListJob job = std::move(it->second);
    m_listJobs.erase(it);
    if (message.isEmpty()) {
        Log(QStringLiteral("Shared"), 0, tr("Could not compress the shared file list"));
        return;
    }
    ++m_listsCompressed;
    // Built before a change to the share: right for those who asked then,
    // stale for anyone asking now.
    if (job.generation == m_listGeneration) {
        if (m_listCache.size() >= kMaxCachedShareLists)
            m_listCache.clear();
        m_listCache[job.key] = message;
    }
    for (const QString& user : job.users)
        EmitShareList(user, message);
}

void SharedFoldersManager::EmitShareList(const QString& user, const QByteArray& message)
{
    emit ShareListReady(user, message);
}

void SharedFoldersManager::OnShareFolderRemoved(ItemPtr folder)
{
    InvalidateShareLists();
    // Listings still being read from the index must not reach a gone folder.
    for (auto& [id, job] : m_listJobs)
        for (std::size_t n = job.next; n < job.folders.size(); ++n)
            if (job.folders[n] == folder.get())
                job.folders[n] = nullptr;
}

void SharedFoldersManager::ReplayHeldRequests()
{
    if (IsWalking())
        return;
    const std::vector<QString> lists = std::move(m_heldListRequests);
    const std::vector<FolderRequest> folders = std::move(m_heldFolderRequests);
    m_heldListRequests.clear();
    m_heldFolderRequests.clear();
    for (const QString& user : lists)
        RequestShareList(user);
    for (const FolderRequest& request : folders)
        OnFilesInFoldersRequested(request.user, request.token, request.folder);
}

void SharedFoldersManager::InvalidateShareLists()
{
    ++m_listGeneration;
    if (!m_listCache.empty())
        m_listCache.clear();
}

QString SharedFoldersManager::GetFileItemDisplayString(ItemPtr file)
{
    QString text;
    if (const ItemPtr bitrate = file["bitrate"])
        text += bitrate.AsString();
    if (const ItemPtr mode = file["bitrate_mode"]) {
        if (mode.AsString() == QLatin1String("vbr"))
            text += QLatin1String(" VBR");
        else if (mode.AsString() == QLatin1String("cbr"))
            text += QLatin1String(" CBR");
    }
    if (const ItemPtr length = file["length_seconds"])
        text += QLatin1String(", ") + FormatSeconds(length.AsInt());
    return text;
}
