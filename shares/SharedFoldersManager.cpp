#include "shares/SharedFoldersManager.h"

#include <QFileInfo>

#include <algorithm>
#include <map>

#include "core/Log.h"
#include "core/Settings.h"
#include "shares/FolderWalker.h"
#include "shares/MP3Scanner.h"
#include "shares/SearchParser.h"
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

QString JoinPath(const QString& folder, const QString& name)
{
    if (folder.endsWith(QLatin1Char('/')))
        return folder + name;
    return folder + QLatin1Char('/') + name;
}

bool IsMP3Name(const QString& name)
{
    return name.size() > 4 && (name.endsWith(QLatin1String(".mp3")) || name.endsWith(QLatin1String(".MP3")));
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

    m_walker = new FolderWalker;
    m_walker->moveToThread(&m_walkerThread);
    connect(this, &SharedFoldersManager::WalkRequested, m_walker, &FolderWalker::Walk, Qt::QueuedConnection);
    connect(m_walker, &FolderWalker::RecordsFound, this, &SharedFoldersManager::OnRecordsFound,
            Qt::QueuedConnection);
    connect(m_walker, &FolderWalker::WalkDone, this, &SharedFoldersManager::OnWalkDone, Qt::QueuedConnection);
    m_walkerThread.setObjectName(QStringLiteral("FolderWalker"));
    m_walkerThread.start();

    m_scanner = new MP3Scanner;
    m_scanner->moveToThread(&m_scannerThread);
    connect(this, &SharedFoldersManager::MP3ScanRequired, m_scanner, &MP3Scanner::OnMP3ScanRequired,
            Qt::QueuedConnection);
    connect(m_scanner, &MP3Scanner::MP3Scanned, this, &SharedFoldersManager::OnMP3Scanned, Qt::QueuedConnection);
    m_scannerThread.setObjectName(QStringLiteral("MP3Scanner"));
    m_scannerThread.start();
}

SharedFoldersManager::~SharedFoldersManager()
{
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
            continue;
        }
        if (m_job.kind == WalkJob::Kind::FinishRescan) {
            FinishRescan();
            continue;
        }
        m_root = d.GetType("shared_folder")->HasItem(Value(m_job.root));
        if (!m_root)
            continue;  // unshared while waiting
        m_jobRunning = true;
        m_stack.clear();
        m_reached.clear();
        emit WalkRequested(++m_walkId, m_job.folder);
        return;
    }
}

void SharedFoldersManager::OnRecordsFound(quint64 walkId, const QList<WalkRecord>& records)
{
    if (walkId != m_walkId || !m_jobRunning || !m_root)
        return;
    for (const WalkRecord& record : records) {
        ApplyRecord(record);
        if (!m_root)
            return;
    }
}

void SharedFoldersManager::OnWalkDone(quint64 walkId)
{
    if (walkId != m_walkId || !m_jobRunning)
        return;
    // A rescan reconnects every folder still present; the others lose this
    // shared folder, as if it had been disconnected from all of them first.
    if (m_root && m_job.rescan && m_job.folder == m_job.root) {
        for (const ItemPtr& folder : m_root.GetItems("shared_file_folder"))
            if (!m_reached.count(folder))
                m_root.Disconnect(folder);
    }
    m_stack.clear();
    m_reached.clear();
    m_tokenItems.clear();
    m_root = ItemPtr();
    m_jobRunning = false;
    const QString root = m_job.root;
    emit SharedFolderWalked(root);
    if (!m_jobRunning)
        StartNextJob();
}

void SharedFoldersManager::FinishRescan()
{
    // Folders no longer under any shared folder go with their files. They
    // are removed here rather than left to the sweep: a file whose name item
    // is shared with a file still present stays reachable through that name,
    // and would linger in the index and the counts.
    std::vector<Item*> gone;
    for (const ItemPtr& folder : g("shared_file_folder")) {
        if (folder.IsConnected("shared_folder"))
            continue;
        for (const ItemPtr& file : folder.GetItems("shared_file")) {
            gone.push_back(file.get());
            ++m_removed;
        }
        gone.push_back(folder.get());
    }
    d.RemoveItems(gone);
    d.RemoveDisconnectedItems();
    emit SharedFilesRescanned(m_added, m_removed);
}

void SharedFoldersManager::ApplyRecord(const WalkRecord& record)
{
    switch (record.kind) {
    case WalkRecord::Kind::EnterFolder: {
        Log(QStringLiteral("Shared"), 1,
            tr("Adding folder %1 as part of sharing %2").arg(record.path, m_job.root));
        FolderState state;
        state.folder = d.GetType("shared_file_folder")->GetItem(Value(record.path));
        m_root += state.folder;
        m_reached.insert(state.folder);
        state.path = record.path;
        state.unseen = state.folder.GetItems("shared_file");
        state.tokens = record.tokens;
        m_stack.push_back(std::move(state));
        break;
    }
    case WalkRecord::Kind::File:
        if (!m_stack.empty())
            ApplyFile(m_stack.back(), record);
        break;
    case WalkRecord::Kind::LeaveFolder: {
        if (m_stack.empty())
            break;
        const ItemSet unseen = std::move(m_stack.back().unseen);
        m_stack.pop_back();
        for (const ItemPtr& file : unseen) {
            ++m_removed;
            file.Remove();
        }
        break;
    }
    }
}

void SharedFoldersManager::ApplyFile(FolderState& state, const WalkRecord& record)
{
    const QString& name = record.path;
    // Getting the name item at once instead of after the search for the file
    // changes nothing: a name item without files is swept like any other.
    const ItemPtr nameItem = d.GetType("shared_file_name")->GetItem(Value(name));
    ItemPtr file = d.GetItem(state.folder, nameItem, "shared_file");
    const Value size(static_cast<long long>(record.size));
    if (file) {
        state.unseen.erase(file);
        // A file that changed keeps its item but must not keep its old size.
        if (const ItemPtr old = file["shared_file_size"]; !old || old.GetValue() != size)
            file += d.GetType("shared_file_size")->GetItem(size);
    } else {
        // A file differing only in letter case from one already indexed is
        // skipped, unless that one is of this folder and has not turned up in
        // this walk: it is gone from the disk and must not hide this one.
        if (const ItemPtr other = GetSharedFileItem(JoinPath(state.path, name)); other && !state.unseen.count(other))
            return;
        file = d.GetType("shared_file")->NewItem();
        file += state.folder;
        file += nameItem;
        file += d.GetType("shared_file_size")->GetItem(size);
        ++m_added;
    }
    if (IsMP3Name(name) && !file.IsConnected("is_scanned"))
        emit MP3ScanRequired(JoinPath(state.path, name));

    if (!state.tokensResolved) {
        for (const QString& token : state.tokens)
            state.tokenItems.push_back(TokenItem(token));
        state.tokensResolved = true;
    }
    for (const ItemPtr& token : state.tokenItems)
        token += file;
    for (const QString& token : record.tokens)
        TokenItem(token) += file;
}

ItemPtr SharedFoldersManager::TokenItem(const QString& token)
{
    // Most names share a few common words: a hash lookup spares the search
    // through every token's text.
    if (const auto it = m_tokenItems.constFind(token); it != m_tokenItems.cend())
        return it.value();
    const ItemPtr item = d.GetType("search_token")->GetItem(Value(token));
    m_tokenItems.insert(token, item.get());
    return item;
}

void SharedFoldersManager::OnSearchTokenRemoved(ItemPtr token)
{
    if (!m_tokenItems.isEmpty())
        m_tokenItems.remove(token.AsString());
}

void SharedFoldersManager::OnSharedFolderRemoved(ItemPtr folder)
{
    // Unshared in the middle of its walk: the rest of the walk is dropped.
    if (folder == m_root) {
        m_root = ItemPtr();
        m_stack.clear();
        m_reached.clear();
    }
}

void SharedFoldersManager::OnSharedFileRemoved(ItemPtr file)
{
    for (FolderState& state : m_stack)
        state.unseen.erase(file);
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
    name += d.GetType("shared_file_lowercase_name")->GetItem(Value(PathKey(name.AsString())));
}

void SharedFoldersManager::OnSharedFileFolderAdded(ItemPtr folder)
{
    folder += d.GetType("shared_file_folder_lowercase_name")->GetItem(Value(PathKey(folder.AsString())));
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
    std::stable_sort(bySize.begin(), bySize.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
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
        result.name = JoinPath(ItemPtr(folder).AsString(), name).replace(QLatin1Char('/'), QLatin1Char('\\'));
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
    // One more than the limit is enough to know that nothing is sent.
    const QList<SearchResultFile> results = FindSearchResults(user, text, kMaxSearchResults);
    if (results.isEmpty() || results.size() > kMaxSearchResults)
        return {};
    SendSearchResults(user, token, results);
    return results;
}

void SharedFoldersManager::SendSearchResults(const QString& user, unsigned int token,
                                             const QList<SearchResultFile>& results)
{
    // Will send one compressed file search result message (own name, token, files, slot, speed, queue) to user.
    Q_UNUSED(user);
    Q_UNUSED(token);
    Q_UNUSED(results);
}
