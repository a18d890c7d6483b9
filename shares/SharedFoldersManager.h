#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/Data.h"
#include "net/AttributeTranslationTable.h"
#include "net/FileInfoMap.h"
#include "net/MemStream.h"
#include "net/UserStats.h"
#include "shares/ItemPointerSet.h"
#include "shares/TokenItemCache.h"

class FolderWalker;
class MP3Scanner;
struct WalkBatch;
struct WalkRecord;
using WalkBatchPtr = std::shared_ptr<const WalkBatch>;

// One file of an answer to a search, as it will travel in the result message.
struct SearchResultFile {
    QString name;       // folder path, a backslash and the file name, "/" turned into "\"
    quint64 size = 0;   // bytes
    QString extension;  // "mp3" for MP3 files, else empty
    bool hasBitrate = false;
    quint32 bitrate = 0;  // kbit/s
    bool hasBitrateMode = false;
    bool vbr = false;
};

// What the upload queue tells a searcher along with the results.
struct UploadState {
    bool freeSlot = true;     // an upload could start now
    quint32 queueLength = 0;  // queued uploads
};

// The folder and file counts reported to the server after logging in.
struct ShareCounts {
    int folders = 0;
    int files = 0;
};

// Keeps the index of the files this client shares: walks the shared folders
// (on a worker thread), records every folder and file in the graph, splits
// paths into search tokens, has MP3 files scanned, decides what each user may
// see and answers other users' searches from the index.
class SharedFoldersManager : public QObject, public DataHandler {
    Q_OBJECT
public:
    // At most this many results are sent for one search; more are not sent at all.
    static constexpr int kMaxSearchResults = 200;

    // Creates the shares' part of the schema (after the server session's)
    // and starts the walker and scanner threads.
    explicit SharedFoldersManager(QObject* parent = nullptr);
    ~SharedFoldersManager() override;

    // Rescans every shared folder (at start-up).
    void Init();

    // The existing "shared_folder" of that path, or a new one whose walk is
    // queued. Walks finish later: see SharedFolderWalked.
    ItemPtr AddSharedFolder(const QString& path);
    // Queues a recursive walk of folder as part of the shared folder root.
    void AddSharedFiles(const QString& root, const QString& folder);
    // Queues a walk of every shared folder that drops what disappeared; ends
    // with SharedFilesRescanned.
    void RescanShares();
    // Stops sharing the folder: it and whatever was indexed under it alone go
    // a slice at a time, its walks are dropped. The folder item itself goes
    // once no indexed folder is left under it; SharedFolderUnshared follows
    // when the rest is gone too.
    void RemoveSharedFolder(ItemPtr folder);
    // True while walks are queued or running, up to the end of a rescan, and
    // while a folder is being unshared. Meanwhile the index is incomplete:
    // searches are not answered and listing requests wait.
    bool IsWalking() const { return m_jobRunning || !m_jobs.empty() || !m_unsharing.empty() || m_unshareTail; }
    // How long walked records are applied to the index at one go before
    // other events get their turn.
    void SetApplySliceBudget(qint64 ns) { m_applySliceNs = ns; }
    // The bound of walked batches waiting to be applied, and the records per
    // batch (for tests and benchmarks; set before the first walk).
    void SetWalkBatchBound(int batches, int records);
    // True while the walker waits for batches to be applied (for tests).
    bool IsWalkerWaiting() const;

    void TokenizeSharedFile(ItemPtr file);
    // False for the token characters: digits, ASCII letters and U+0080 to U+00FF.
    static bool IsSearchTokenSeparator(QChar c);
    // The tokens of an already lower-cased text: runs of token characters,
    // then runs of anything but space, "/" and "\" (duplicates removed).
    static QStringList SearchTokens(const QString& lowerText);

    bool IsFileSharedWithUser(ItemPtr file, const QString& user) const;
    ItemSet GetUserSharedFolders(const QString& user) const;
    // The shared file at that path, compared case-insensitively; null when not shared.
    ItemPtr GetSharedFileItem(const QString& path) const;

    ShareCounts GetShareCounts() const;
    // Keeps the own average upload speed when the statistics are the own user's.
    void SetOwnUploadSpeed(const QString& user, quint32 averageSpeed);

    // The visible files matching a query, in byte order of their names. With
    // stopAfter >= 0 the search ends once more than that many are found.
    QList<SearchResultFile> FindSearchResults(const QString& user, const QString& text, qsizetype stopAfter = -1) const;
    // Answers one search: sends the matches when there are 1 to 200 of them.
    // Returns what was sent (empty when nothing was).
    QList<SearchResultFile> ProcessSearch(const QString& user, unsigned int token, const QString& text);

    // The result message (code 9, compressed with zlib) for 1 to 200 results,
    // with the own user name, the global "upload_speed" and the upload state.
    static MemStream BuildSearchResultMessage(unsigned int token, const QList<SearchResultFile>& results,
                                              const UploadState& uploads);
    // Where the free slot and queue length come from (the upload queue).
    void SetUploadStateProvider(std::function<UploadState()> provider) { m_uploadState = std::move(provider); }

    // ---- Share listings ----

    // The listing of everything the user may see: folder wire path -> files
    // (the table stays empty).
    void GetSharedFilesAsUserShare(const QString& user, FileInfoMap& folders, AttributeTranslationTable& table) const;
    // The complete full listing message (code 5) for the user, built and
    // compressed at once on the calling thread. Prefer RequestShareList.
    MemStream GetSharedFilesMessage(const QString& user) const;
    // The complete folder contents message (code 37), or an empty stream
    // (length 0) when the user may not see that folder. The folder is the
    // request's bytes, which the answer repeats unchanged.
    MemStream BuildFolderContentsMessage(const QString& user, unsigned int token, const std::string& folder) const;
    // Answers a listing request: ShareListReady follows, from memory when the
    // listing for what this user may see is cached, else after compressing it
    // on a pool thread. Never emits before returning.
    void RequestShareList(const QString& user);
    // How long the listing is read from the index at one go before other
    // events get their turn (0: one folder per turn).
    void SetListSliceBudget(qint64 ns) { m_listSliceNs = ns; }
    // Number of listings compressed so far (each cache miss compresses one).
    quint64 ShareListsCompressed() const { return m_listsCompressed; }

    // "192 VBR, 3m20s": bitrate, mode and length of a listed or found file.
    static QString GetFileItemDisplayString(ItemPtr file);

public slots:
    // After a login: our folder and file counts, then a request for our own statistics.
    void OnConnectedToServer();
    // Keeps our own average upload speed as "upload_speed".
    void OnReceivedUserStats(const QString& user, const UserStats& stats);
    // Sends the folder contents (code 37) through SendMessageRequested when
    // the user may see the folder; else nothing.
    void OnFilesInFoldersRequested(const QString& user, unsigned int token, const std::string& folder);
    void OnMP3Scanned(const QString& path, int mpegVersion, const QString& channelMode, int frequencyIndex, bool vbr,
                      int bitrate);
    void OnDNetSearchRequest(const QString& user, unsigned int token, const QString& text);

signals:
    // A full listing message (code and compressed payload, unframed) for the
    // user, ready to send as it is. Emitted on this object's thread; every
    // requester of one listing gets the same shared buffer, never a copy.
    void ShareListReady(const QString& user, const QByteArray& message);
    // A finished peer message (search results, folder contents) for the peer
    // layer to send to the user.
    void SendMessageRequested(const QString& user, MemStream message);
    void SharedFilesRescanned(int added, int removed);
    // RemoveSharedFolder's work is done: root and what was only under it are gone.
    void SharedFolderUnshared(const QString& root);
    // A queued walk of root has been applied to the index.
    void SharedFolderWalked(const QString& root);
    // Folders and files of root applied to the index so far in its current
    // walk; a few times a second while walking, and once at its end.
    void WalkProgress(const QString& root, int folders, int files);
    // The same counts for the window's indexing status, emitted with
    // WalkProgress; SharedFolderWalked follows at the end of each walk.
    void IndexingProgress(qint64 folders, qint64 files);
    void MP3ScanRequired(const QString& path);
    // To the walker thread.
    void WalkRequested(quint64 walkId, const QString& folder);

private slots:
    void OnShareListCompressed(quint64 jobId, const QByteArray& message);
    void OnRecordsFound(quint64 walkId, const WalkBatchPtr& batch);
    void OnWalkDone(quint64 walkId);
    void ApplySlice();
    void ReplayHeldRequests();

private:
    struct WalkJob {
        enum class Kind { Walk, StartRescan, FinishRescan };
        Kind kind = Kind::Walk;
        QString root;
        QString folder;
        bool rescan = false;
    };
    // A folder being applied, with its files not met yet and the token
    // items of its path (found once, on its first file).
    struct FolderState {
        ItemPtr folder;
        QString path;
        ItemSet unseen;
        std::vector<std::string> tokens;
        std::vector<Item*> tokenItems;
        bool tokensResolved = false;
    };

    void OnSharedFileNameAdded(ItemPtr name);
    void OnSharedFileFolderAdded(ItemPtr folder);
    void OnSharedFolderRemoved(ItemPtr folder);
    void OnSharedFileRemoved(ItemPtr file);
    void OnSharedFileFolderRemoved(ItemPtr folder);
    void OnFolderUnshared(ConnectionInfo& info);
    void OnSearchTokenRemoved(ItemPtr token);
    // The "search_token" item of a token, created when missing.
    Item* TokenItem(std::string_view token);
    void Enqueue(WalkJob job);
    void StartNextJob();
    void ScheduleApply();
    bool HasApplyWork() const;
    // One record, one removal or one sweep slice.
    void ApplyStep(const QElapsedTimer& slice);
    void EndWalk();
    void StartFinishRescan();
    void EndRescan();
    void EndUnshare();
    // Reports the counts again once a walk has changed them.
    void SendCountsIfLoggedIn();
    void ApplyRecord(const WalkBatch& batch, const WalkRecord& record);
    void ApplyFile(FolderState& state, const WalkBatch& batch, const WalkRecord& record);
    void ConnectTokens(ItemPtr file, const QStringList& tokens);
    // Encodes the results into a search result message and sends it to the user.
    void SendSearchResults(const QString& user, unsigned int token, const QString& text,
                           const QList<SearchResultFile>& results);

    // Listing cache: compressed messages by the set of shared folders a user
    // may see, dropped whenever the share or a folder's visibility changes.
    using VisibilityKey = std::vector<std::uint64_t>;
    // A listing being built from the index a few folders per event-loop turn,
    // then compressed on the pool.
    struct ListJob {
        VisibilityKey key;
        quint64 generation = 0;
        QStringList users;
        std::vector<Item*> folders;  // left to list
        std::size_t next = 0;
        FileInfoMap listing;
    };
    static VisibilityKey KeyOf(const ItemSet& folders);
    static std::vector<Item*> ListedFolders(const ItemSet& roots);
    static void ListFolder(Item* folder, FileInfoMap& listing);
    void BuildShareList(quint64 jobId);
    void InvalidateShareLists();
    void OnShareItemChanged(ItemPtr) { InvalidateShareLists(); }
    void OnShareFolderRemoved(ItemPtr folder);
    void OnShareConnectionChanged(ConnectionInfo&) { InvalidateShareLists(); }
    void EmitShareList(const QString& user, const QByteArray& message);

    std::map<VisibilityKey, QByteArray> m_listCache;
    std::map<quint64, ListJob> m_listJobs;
    quint64 m_listGeneration = 0;
    quint64 m_nextListJob = 0;
    quint64 m_listsCompressed = 0;
    qint64 m_listSliceNs = 5'000'000;  // reading a listing, per event-loop turn
    QThreadPool m_listPool;
    std::function<UploadState()> m_uploadState;

    QThread m_walkerThread;
    FolderWalker* m_walker = nullptr;
    QThread m_scannerThread;
    MP3Scanner* m_scanner = nullptr;

    std::deque<WalkJob> m_jobs;
    WalkJob m_job;
    bool m_jobRunning = false;
    quint64 m_walkId = 0;
    ItemPtr m_root;
    std::vector<FolderState> m_stack;
    ItemPointerSet m_reached;  // folders met during the current walk

    // Batches handed over by the walker, applied a slice at a time; a null
    // batch marks the end of its walk.
    struct PendingBatch {
        quint64 walkId;
        WalkBatchPtr batch;
    };
    std::deque<PendingBatch> m_pending;
    std::size_t m_nextRecord = 0;  // in the front batch
    QTimer m_applyTimer;
    qint64 m_applySliceNs = 10'000'000;
    // Removals waiting for their slice: files gone from the disk, folders
    // left by a rescan (and the shared folder they leave), folders left by
    // every shared folder; then the sweep of what they leave unreachable.
    ItemSet m_dropFiles;
    ItemSet m_unlinkFolders;
    ItemPtr m_unlinkFrom;
    ItemSet m_dropFolders;
    ItemSet m_orphanFolders;  // folders that lost a shared folder since the last rescan
    bool m_collectOrphans = false;
    // Shared folders being unshared, each losing its folders one per step,
    // and whether the drop of what they leave is still to finish.
    std::vector<ItemPtr> m_unsharing;
    QStringList m_unsharedRoots;
    bool m_unshareTail = false;
    bool m_sweeping = false;
    int m_walkFolders = 0;
    int m_walkFiles = 0;
    QElapsedTimer m_walkClock;
    QElapsedTimer m_rescanClock;
    QElapsedTimer m_progressClock;

    // Requests that need the whole index, held while it is being built.
    struct FolderRequest {
        QString user;
        unsigned int token;
        std::string folder;
    };
    std::vector<QString> m_heldListRequests;
    std::vector<FolderRequest> m_heldFolderRequests;
    // Token items met during the current walk, keyed by their own values.
    TokenItemCache m_tokenItems;
    Type* m_tokenType = nullptr;
    Type* m_fileType = nullptr;
    Type* m_nameType = nullptr;
    Type* m_sizeType = nullptr;
    Type* m_folderType = nullptr;
    Type* m_sharedFolderType = nullptr;
    Type* m_lowercaseNameType = nullptr;
    Type* m_lowercaseFolderType = nullptr;
    int m_added = 0;
    int m_removed = 0;
};

extern SharedFoldersManager* sharedFoldersManager;
