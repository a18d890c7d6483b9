#pragma once

#include <QAbstractItemModel>
#include <QColor>
#include <QIcon>
#include <QString>
#include <QTimer>

#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/Data.h"
#include "presentation/TransferFormat.h"

// The download queue or the upload queue as a tree of user rows, folder rows
// below them and one row per entry, over the "download_entry" or
// "upload_entry" items. Rows follow the graph by themselves: new entries are
// added on the next event-loop turn, removed ones at once; statuses and
// progress are gathered and shown at most every RefreshInterval, so that
// thousands of entries with a few moving data cost little.
class TransferTreeModel : public QAbstractItemModel, public DataHandler {
    Q_OBJECT

public:
    enum class Kind { Downloads, Uploads };
    enum class Level { User, Folder, File };
    enum Column {
        UserColumn,
        FolderColumn,
        FileColumn,
        StatusColumn,
        ProgressColumn,
        EtaColumn,
        KbsColumn,
        SizeColumn,
        PlaceColumn,  // downloads only
    };
    enum Role {
        PercentRole = Qt::UserRole + 1,  // double 0..100 of the progress bar; absent: no bar
        IconNameRole,                    // resource name of the row's icon in that column
        StatusRole,                      // the row's (aggregate) status text
    };
    static constexpr int kRefreshIntervalMs = 250;
    // More new entries than this added at once (Flush) rebuild the whole
    // tree; on the event loop they are added a slice of time per turn.
    static constexpr std::size_t kResetThreshold = 256;
    static constexpr qint64 kInsertSliceNs = 10'000'000;
    static constexpr qint64 kRefreshSliceNs = 10'000'000;

    explicit TransferTreeModel(Kind kind, QObject* parent = nullptr);
    ~TransferTreeModel() override;

    Kind GetKind() const { return m_kind; }

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // A collapsed user or folder row shows the summed figures of its entries.
    void SetExpanded(const QModelIndex& index, bool expanded);
    Level LevelOf(const QModelIndex& index) const;
    // The entry of a file row; null for user and folder rows.
    ItemPtr EntryAt(const QModelIndex& index) const;
    // The user of any row.
    QString UserAt(const QModelIndex& index) const;
    // The folder of a folder or file row: the remote folder of downloads, the
    // local folder of uploads.
    QString FolderAt(const QModelIndex& index) const;
    // The entries a row stands for: its own, or all below a user or folder row.
    ItemSet EntriesUnder(const QModelIndex& index) const;
    QModelIndex IndexOfEntry(ItemPtr entry, int column = 0) const;
    QModelIndex IndexOfUser(const QString& user) const;
    QModelIndex IndexOfFolder(const QString& user, const QString& folder) const;

    // Adds what is new and shows what changed now instead of on the timers.
    void Flush();
    // Counts for tests and benchmarks: entries with a row, rows refreshed so far.
    std::size_t EntryRowCount() const { return m_fileCount; }
    quint64 RowsRefreshed() const { return m_rowsRefreshed; }
    // The time new entries are added for per event-loop turn (tests).
    void SetInsertSlice(qint64 ns) { m_insertSliceNs = ns; }
    // The time changed rows are refreshed for per event-loop turn (tests).
    void SetRefreshSlice(qint64 ns) { m_refreshSliceNs = ns; }

public slots:
    // Progress of one entry (TransferQueueManager's DownloadProgressed or UploadProgressed).
    void OnEntryProgressed(ItemPtr entry);

private:
    struct Node;

    void OnEntryAdded(ItemPtr entry);
    void OnEntryRemoved(ItemPtr entry);
    void OnStatusConnected(ConnectionInfo& info);
    void OnPlaceConnected(ConnectionInfo& info);
    void OnAlertChanged(ConnectionInfo& info);
    void OnLinkRemoved(ItemPtr link);
    void OnUserOnlineChanged(ItemPtr user);
    void OnColorChanged(ItemPtr);

    void InsertPending();
    // Adds pending entries for about sliceNs (all of them when negative).
    void InsertPendingFor(qint64 sliceNs);
    // Builds the user, folder and file nodes of an entry; returns the file
    // node, or null when the entry lacks what a row needs.
    Node* AddEntryNode(Item* entry, bool announce);
    Node* ChildFor(Node* parent, const QString& key, std::uint64_t order, bool announce, bool& created);
    void RemoveNode(Node* node);
    void DropNodeLinks(Node* node);
    void MarkDirty(Node* node);
    Node* NodeOfEntry(Item* entry) const;
    void Refresh();
    // Refreshes changed rows for about sliceNs (all of them when negative).
    void RefreshFor(qint64 sliceNs);
    void RefreshFile(Node* file);
    void RefreshGroup(Node* group);
    QModelIndex IndexOf(const Node* node, int column) const;
    Node* NodeOf(const QModelIndex& index) const;
    int RowOf(const Node* node) const;
    void EmitRowChanged(const Node* node, int firstColumn);
    void EmitAllRowsChanged(Node* parent);
    QString FigureText(const Node* node, int column) const;
    QString IconName(const Node* node, int column) const;
    bool HasAlert(const Node* node) const;
    QColor StatusColor(const QString& status) const;
    void ReadColors();

    // The type names of the kind.
    const char* EntryType() const;
    const char* StatusType() const;
    const char* UserLinkType() const;
    const char* FolderLinkType() const;
    const char* FileLinkType() const;
    TransferEntryFigures ReadFigures(Item* entry) const;

    Kind m_kind;
    std::unique_ptr<Node> m_root;
    std::vector<Item*> m_pending;   // new entries, in arrival order
    std::size_t m_nextPending = 0;  // the first of m_pending not added yet
    qint64 m_insertSliceNs = kInsertSliceNs;
    qint64 m_refreshSliceNs = kRefreshSliceNs;
    std::unordered_set<Item*> m_pendingSet;
    std::unordered_map<Item*, Node*> m_nodeOfEntry;
    std::unordered_set<Node*> m_dirty;
    QTimer m_insertTimer;
    QTimer m_refreshTimer;
    std::map<QString, QColor> m_colors;        // by colour setting name
    mutable std::map<QString, QIcon> m_icons;  // by resource name
    std::size_t m_fileCount = 0;
    quint64 m_rowsRefreshed = 0;
    bool m_colorsChanged = false;
};
