#pragma once

#include <QAbstractItemModel>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/Item.h"
#include "presentation/ShareFolderTree.h"

// The folders of a received listing ("user_share") as a tree: each folder
// under its parent folder, or at the top when its parent is not in the
// listing, labelled with the last component of its path. Built in one pass
// over the share's items without a graph item per row, so that a listing of
// 100,000 folders is shown at once. A file test hides the folders that none
// of whose files pass, keeping those above a visible folder.
class ShareFolderModel : public QAbstractItemModel {
    Q_OBJECT

public:
    enum Role {
        PathRole = Qt::UserRole + 1,  // the folder's path as listed
        IconNameRole,                 // resource name of the row's icon
    };

    explicit ShareFolderModel(QObject* parent = nullptr);
    ~ShareFolderModel() override;

    // Shows the folders of share (null: none). Forgets the marks and the filter.
    void SetShare(ItemPtr share);
    // The same with the share's folders already made (ShareFolderTree::Of).
    void SetShare(ItemPtr share, ShareFolderTree folders);
    ItemPtr Share() const { return m_share; }
    std::size_t FolderCount() const { return m_tree.nodes.size(); }
    std::size_t VisibleFolderCount() const;
    // The number of levels of the deepest folder (1 for top-level folders only).
    int Depth() const { return m_tree.depth; }

    // Keeps only the folders with at least max(1, minFiles) files that pass,
    // and the folders above them. An empty test shows every folder.
    void SetFileFilter(std::function<bool(ItemPtr file)> passes, int minFiles);
    // The same, worked out a slice of about sliceNs at a time on the event
    // loop, so that a listing of 100,000 files never holds it; the rows change
    // once, at the end (FilterApplied). A newer filter or share replaces one
    // still running.
    void StartFileFilter(std::function<bool(ItemPtr file)> passes, int minFiles, qint64 sliceNs = 10'000'000);
    bool IsFiltering() const { return m_pending != nullptr; }
    bool IsFiltered() const { return bool(m_passes); }
    // Whether the file passes the current filter (true without one).
    bool Passes(ItemPtr file) const { return !m_passes || m_passes(file); }

    // Marks a folder's row with an icon (":/icons/download_icon", ...).
    void SetFolderIcon(ItemPtr folder, const QString& icon);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

signals:
    void FilterApplied();

public:
    ItemPtr FolderAt(const QModelIndex& index) const;
    // The row of a folder; invalid when it is unknown or filtered out.
    QModelIndex IndexOfFolder(ItemPtr folder) const;
    // The row of the folder with exactly that path; invalid when none.
    QModelIndex IndexOfPath(const QString& path) const;
    // The folder and every folder below it, the folder first (filtered ones included).
    std::vector<ItemPtr> FolderAndDescendants(ItemPtr folder) const;

private:
    using Node = ShareFolderTree::Node;
    struct PendingFilter;
    const std::vector<int>& ShownChildren(int parent) const;
    bool FolderPasses(const Node& node, const std::function<bool(ItemPtr)>& passes, int needed) const;
    void ContinueFilter();
    void ApplyVisibility(std::function<bool(ItemPtr)> passes);
    void NumberRows();
    int NodeOf(const QModelIndex& index) const;

    ItemPtr m_share;
    ShareFolderTree m_tree;
    std::vector<int> m_shownRoots;
    std::function<bool(ItemPtr)> m_passes;
    std::unique_ptr<PendingFilter> m_pending;
    QTimer* m_filterTimer;
};
