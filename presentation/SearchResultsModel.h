#pragma once

#include <QAbstractItemModel>
#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include "core/Item.h"
#include "transfers/FilterParser.h"

class QTimer;

// Whether a found file is already wanted: queued (or being fetched) or
// already downloaded.
enum class SearchResultDownloadState { None, Queued, Complete };

// The result tree of one search: a user row per answering user, a folder row
// per folder of that user, a file row per found file. Rows are read from the
// "search_results" items the peer layer stores; answers are taken in slices
// from a queue, so that a burst of thousands of files never stalls the loop.
// Only the rows that pass the filter are rows of the model; sorting and
// filtering rearrange them as one layout change, which keeps expansion and
// selection of the rows that stay.
class SearchResultsModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Column { UserColumn, FreeColumn, SpeedColumn, FolderColumn, FileColumn, SizeColumn, AttributesColumn };
    static constexpr int kColumnCount = 7;
    enum class RowKind { None, User, Folder, File };
    // Roles beyond Qt's: the row's kind (RowKind as int) and, on file rows, the
    // SearchResultDownloadState as int.
    static constexpr int RowKindRole = Qt::UserRole + 1;
    static constexpr int DownloadStateRole = Qt::UserRole + 2;

    // (user, remote folder, file name) -> whether that file is already wanted.
    using DownloadStateProvider =
        std::function<SearchResultDownloadState(const QString& user, const QString& folder, const QString& name)>;

    explicit SearchResultsModel(QObject* parent = nullptr);
    ~SearchResultsModel() override;

    // Queues one user's answer (a "search_results" item) for the tree. The
    // item must live as long as the model (the search's items do).
    void AddSearchResults(ItemPtr searchResults);
    // Takes every queued answer into the tree now.
    void FlushPending();
    bool HasPending() const { return m_pendingNext < m_pending.size(); }

    void SetFilterText(const QString& text);
    QString FilterText() const { return m_filterText; }
    // kOrderByAvailable or kOrderByFastest; takes effect at the next Sort().
    void SetSortColumn(int column) { m_sortColumn = column; }
    int SortColumn() const { return m_sortColumn; }
    void Sort();

    void SetDownloadStateProvider(DownloadStateProvider provider) { m_downloadState = std::move(provider); }
    // The file rows of these results were queued from here: their icons
    // change. Other changes of download state show at the view's next paint.
    void MarkQueued(const std::vector<ItemPtr>& results);

    RowKind KindOf(const QModelIndex& index) const;
    // The "user" item of any row.
    ItemPtr UserOf(const QModelIndex& index) const;
    // The remote folder of a folder or file row (backslashes), else empty.
    QString FolderOf(const QModelIndex& index) const;
    // The "search_result" items a double-click on the row downloads: the file
    // of a file row, the visible files of a folder or of a user, ordered by
    // file name.
    std::vector<ItemPtr> FilesToDownload(const QModelIndex& index) const;
    // Every file taken in, shown or not.
    int FileCount() const { return m_files; }

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

signals:
    // A slice of answers went into the tree.
    void ResultsAdded();

private:
    struct Node;
    struct FileRow;
    struct FolderRow;
    struct UserRow;

    void FlushSlice();
    void TakeAnswer(ItemPtr searchResults);
    // Filters the folder's files from `first` on; returns how many became shown.
    int FilterFiles(FolderRow& folder, std::size_t first) const;
    bool FolderShown(const FolderRow& folder) const;
    void RebuildShown(UserRow& user);
    void Relayout(bool sort, bool filter);
    QModelIndex IndexOf(const Node* node, int column) const;
    static Node* NodeOf(const QModelIndex& index);

    std::vector<std::unique_ptr<UserRow>> m_users;
    QHash<QString, UserRow*> m_usersByName;
    std::vector<UserRow*> m_shownUsers;
    std::vector<ItemPtr> m_pending;
    std::size_t m_pendingNext = 0;
    QTimer* m_flushTimer;
    QString m_filterText;
    FilterParser m_filter;
    int m_sortColumn;
    int m_files = 0;
    DownloadStateProvider m_downloadState;
};
