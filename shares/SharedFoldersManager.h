#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <deque>
#include <set>
#include <vector>

#include "core/Data.h"

class FolderWalker;
class MP3Scanner;
struct WalkRecord;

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
    // True while walks are queued or running.
    bool IsWalking() const { return m_jobRunning || !m_jobs.empty(); }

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
    QList<SearchResultFile> FindSearchResults(const QString& user, const QString& text,
                                              qsizetype stopAfter = -1) const;
    // Answers one search: sends the matches when there are 1 to 200 of them.
    // Returns what was sent (empty when nothing was).
    QList<SearchResultFile> ProcessSearch(const QString& user, unsigned int token, const QString& text);

public slots:
    void OnMP3Scanned(const QString& path, int mpegVersion, const QString& channelMode, int frequencyIndex,
                      bool vbr, int bitrate);
    void OnDNetSearchRequest(const QString& user, unsigned int token, const QString& text);

signals:
    void SharedFilesRescanned(int added, int removed);
    // A queued walk of root has been applied to the index.
    void SharedFolderWalked(const QString& root);
    void MP3ScanRequired(const QString& path);
    // To the walker thread.
    void WalkRequested(quint64 walkId, const QString& folder);

private slots:
    void OnRecordsFound(quint64 walkId, const QList<WalkRecord>& records);
    void OnWalkDone(quint64 walkId);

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
        QStringList tokens;
        std::vector<ItemPtr> tokenItems;
        bool tokensResolved = false;
    };

    void OnSharedFileNameAdded(ItemPtr name);
    void OnSharedFileFolderAdded(ItemPtr folder);
    void OnSharedFolderRemoved(ItemPtr folder);
    void OnSharedFileRemoved(ItemPtr file);
    void OnSearchTokenRemoved(ItemPtr token);
    // The "search_token" item of a token, created when missing.
    ItemPtr TokenItem(const QString& token);
    void Enqueue(WalkJob job);
    void StartNextJob();
    void FinishRescan();
    void ApplyRecord(const WalkRecord& record);
    void ApplyFile(FolderState& state, const WalkRecord& record);
    void ConnectTokens(ItemPtr file, const QStringList& tokens);
    // Encodes the results into a search result message and sends it to the user.
    void SendSearchResults(const QString& user, unsigned int token, const QList<SearchResultFile>& results);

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
    std::set<ItemPtr> m_reached;  // folders met during the current rescan walk
    QHash<QString, Item*> m_tokenItems;  // token items met during the current walk
    int m_added = 0;
    int m_removed = 0;
};

extern SharedFoldersManager* sharedFoldersManager;
