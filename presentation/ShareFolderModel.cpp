/*
 * Presents a ShareFolderTree as a Qt tree model. Each index's internal id is its node number. Each
 * node keeps a visible flag, its row among the shown siblings and its list of shown children. A
 * file filter sets the visible flags, either at once or in slices driven by a zero-interval timer
 * and held in a PendingFilter. ApplyVisibility then shows every ancestor of a visible folder, and
 * NumberRows renumbers the rows inside one model reset. SetShare and every new filter first drop
 * any filter still running.
 */
#include "presentation/ShareFolderModel.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QIcon>
#include <QThreadPool>

#include <algorithm>

#include "core/Data.h"

namespace {
// The last component of a listed folder path ("\home\u\Music" -> "Music").
QString LastComponent(const QString& path)
{
    // Trailing separators are skipped first, so "\a\b\" gives "b". An empty path, or one made only
    // of separators, comes back whole.
    qsizetype end = path.size();
    while (end > 0 && (path[end - 1] == u'\\' || path[end - 1] == u'/'))
        --end;
    qsizetype start = end;
    while (start > 0 && path[start - 1] != u'\\' && path[start - 1] != u'/')
        --start;
    return start == end ? path : path.mid(start, end - start);
}
}  // namespace

// A filter being worked out in slices: its test, the passing files needed, the slice length, the
// next node to test and each node's result. The results stay apart from the nodes until the last
// node is tested, so the rows never change midway.
struct ShareFolderModel::PendingFilter {
    std::function<bool(ItemPtr)> passes;
    int needed = 1;
    qint64 sliceNs = 0;
    std::size_t next = 0;
    std::vector<char> visible;
};

ShareFolderModel::ShareFolderModel(QObject* parent) : QAbstractItemModel(parent), m_filterTimer(new QTimer(this))
{
    m_filterTimer->setInterval(0);
    connect(m_filterTimer, &QTimer::timeout, this, &ShareFolderModel::ContinueFilter);
}

ShareFolderModel::~ShareFolderModel() = default;

void ShareFolderModel::SetShare(ItemPtr share)
{
    SetShare(share, ShareFolderTree::Of(share));
}

void ShareFolderModel::SetShare(ItemPtr share, ShareFolderTree folders)
{
    // A filter still running holds node numbers of the old tree, which would not fit the new one.
    m_pending.reset();
    m_filterTimer->stop();
    beginResetModel();
    m_share = share;
    m_passes = nullptr;
    // After the swap, folders holds the old tree, which is freed when the method ends unless it is
    // handed on below.
    std::swap(m_tree, folders);
    NumberRows();
    endResetModel();
    // The old tree of a large listing takes a while to free: a worker does it.
    if (folders.nodes.size() > 10'000)
        QThreadPool::globalInstance()->start([old = std::move(folders)] {});
}

bool ShareFolderModel::FolderPasses(const Node& node, const std::function<bool(ItemPtr)>& passes, int needed) const
{
    Type* fileType = d.GetType("user_share_file");
    int passing = 0;
    // Stops as soon as enough files pass. With needed 1, the first passing file ends the walk.
    node.folder->ForEachPartnerUntil(fileType, [&](Item* file) {
        passing += passes(file) ? 1 : 0;
        return passing >= needed;
    });
    return passing >= needed;
}

void ShareFolderModel::SetFileFilter(std::function<bool(ItemPtr)> passes, int minFiles)
{
    m_pending.reset();
    m_filterTimer->stop();
    if (passes) {
        // A minFiles of zero or less still asks for one passing file.
        const int needed = std::max(1, minFiles);
        for (Node& node : m_tree.nodes)
            node.visible = FolderPasses(node, passes, needed);
    }
    ApplyVisibility(std::move(passes));
}

void ShareFolderModel::StartFileFilter(std::function<bool(ItemPtr)> passes, int minFiles, qint64 sliceNs)
{
    if (!passes) {
        // An empty test clears the filter at once but still emits FilterApplied, so a waiter sees
        // the end the same way.
        SetFileFilter({}, 0);
        emit FilterApplied();
        return;
    }
    m_pending = std::make_unique<PendingFilter>();
    m_pending->passes = std::move(passes);
    m_pending->needed = std::max(1, minFiles);
    m_pending->sliceNs = sliceNs;
    m_pending->visible.assign(m_tree.nodes.size(), 0);
    // The timer repeats at interval 0, calling ContinueFilter on each turn of the loop until it is
    // stopped.
    m_filterTimer->start();
}

void ShareFolderModel::ContinueFilter()
{
    if (!m_pending)
        return;
    PendingFilter& run = *m_pending;
    QElapsedTimer slice;
    slice.start();
    // At least one folder a turn, however short the slice.
    do {
        if (run.next < m_tree.nodes.size()) {
            run.visible[run.next] = FolderPasses(m_tree.nodes[run.next], run.passes, run.needed);
            ++run.next;
        }
    } while (run.next < m_tree.nodes.size() && slice.nsecsElapsed() < run.sliceNs);
    // Not finished: the timer calls again on the next turn.
    if (run.next < m_tree.nodes.size())
        return;
    for (std::size_t n = 0; n < m_tree.nodes.size(); ++n)
        m_tree.nodes[n].visible = run.visible[n];
    // The test is moved out before m_pending is reset, which would destroy it.
    std::function<bool(ItemPtr)> passes = std::move(run.passes);
    m_pending.reset();
    m_filterTimer->stop();
    ApplyVisibility(std::move(passes));
    emit FilterApplied();
}

// The nodes' own visibility is set (every one, without a test); shows it.
void ShareFolderModel::ApplyVisibility(std::function<bool(ItemPtr)> passes)
{
    beginResetModel();
    m_passes = std::move(passes);
    if (!m_passes) {
        for (Node& node : m_tree.nodes)
            node.visible = true;
    } else {
        // Children come after their parents: walking backwards carries a
        // visible folder up to every folder above it.
        for (std::size_t n = m_tree.nodes.size(); n-- > 0;) {
            const Node& node = m_tree.nodes[n];
            // Example: node 2 is a child of node 1, which is a child of root 0, and only node 2
            // passes. The walk at n=2 marks node 1, and the walk at n=1 then marks node 0.
            if (node.visible && node.parent >= 0)
                m_tree.nodes[std::size_t(node.parent)].visible = true;
        }
    }
    NumberRows();
    endResetModel();
}

void ShareFolderModel::NumberRows()
{
    // Lists the visible children in order and gives each its row among them. Hidden nodes keep a
    // stale row, which is read only for visible ones.
    const auto shownOf = [&](const std::vector<int>& all, std::vector<int>& shown) {
        shown.clear();
        for (const int child : all) {
            Node& node = m_tree.nodes[std::size_t(child)];
            if (node.visible) {
                node.row = int(shown.size());
                shown.push_back(child);
            }
        }
    };
    shownOf(m_tree.roots, m_shownRoots);
    for (Node& node : m_tree.nodes)
        shownOf(node.children, node.shown);
}

std::size_t ShareFolderModel::VisibleFolderCount() const
{
    return std::size_t(
        std::count_if(m_tree.nodes.begin(), m_tree.nodes.end(), [](const Node& n) { return n.visible; }));
}

void ShareFolderModel::SetFolderIcon(ItemPtr folder, const QString& icon)
{
    const auto found = m_tree.nodeOfFolder.find(folder.get());
    if (found == m_tree.nodeOfFolder.end())
        return;
    // The icon is stored even for a hidden folder, so it shows once a filter lets the folder back.
    m_tree.nodes[std::size_t(found->second)].icon = icon;
    if (const QModelIndex at = IndexOfFolder(folder); at.isValid())
        emit dataChanged(at, at, {Qt::DecorationRole, IconNameRole});
}

const std::vector<int>& ShareFolderModel::ShownChildren(int parent) const
{
    // A parent of -1 stands for the top level.
    return parent < 0 ? m_shownRoots : m_tree.nodes[std::size_t(parent)].shown;
}

int ShareFolderModel::NodeOf(const QModelIndex& index) const
{
    return index.isValid() ? int(index.internalId()) : -1;
}

QModelIndex ShareFolderModel::index(int row, int column, const QModelIndex& parent) const
{
    if (column != 0 || row < 0)
        return {};
    const std::vector<int>& shown = ShownChildren(NodeOf(parent));
    if (row >= int(shown.size()))
        return {};
    // The internal id is the node number, which NodeOf reads back.
    return createIndex(row, 0, quintptr(shown[std::size_t(row)]));
}

QModelIndex ShareFolderModel::parent(const QModelIndex& child) const
{
    const int node = NodeOf(child);
    if (node < 0)
        return {};
    const int up = m_tree.nodes[std::size_t(node)].parent;
    // The parent's row is right only while the parent is shown, which ApplyVisibility keeps for
    // every shown child.
    return up < 0 ? QModelIndex() : createIndex(m_tree.nodes[std::size_t(up)].row, 0, quintptr(up));
}

int ShareFolderModel::rowCount(const QModelIndex& parent) const
{
    // Only column 0 has children.
    if (parent.column() > 0)
        return 0;
    return int(ShownChildren(NodeOf(parent)).size());
}

int ShareFolderModel::columnCount(const QModelIndex&) const
{
    return 1;
}

Qt::ItemFlags ShareFolderModel::flags(const QModelIndex& index) const
{
    const int number = NodeOf(index);
    if (number < 0)
        return Qt::NoItemFlags;
    // A view expanding every row skips the leaves then (most of a listing):
    // it keeps no expanded mark per leaf.
    const Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    // Only shown children count, so a folder whose subfolders are all filtered out is a leaf too.
    return m_tree.nodes[std::size_t(number)].shown.empty() ? flags | Qt::ItemNeverHasChildren : flags;
}

QVariant ShareFolderModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (section == 0 && orientation == Qt::Horizontal && role == Qt::DisplayRole)
        return tr("Folder");
    return {};
}

QVariant ShareFolderModel::data(const QModelIndex& index, int role) const
{
    const int number = NodeOf(index);
    if (number < 0)
        return {};
    const Node& node = m_tree.nodes[std::size_t(number)];
    switch (role) {
    case Qt::DisplayRole:
        // The row shows the last component. PathRole and the tool tip give the whole path.
        return LastComponent(ItemPtr(node.folder)["user_share_folder_name"].AsString());
    case PathRole:
    case Qt::ToolTipRole:
        return ItemPtr(node.folder)["user_share_folder_name"].AsString();
    case IconNameRole:
        return node.icon;
    case Qt::DecorationRole:
        if (node.icon.isEmpty() || !qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
            return {};
        return QIcon(node.icon);
    default:
        return {};
    }
}

ItemPtr ShareFolderModel::FolderAt(const QModelIndex& index) const
{
    const int number = NodeOf(index);
    return number < 0 ? ItemPtr() : ItemPtr(m_tree.nodes[std::size_t(number)].folder);
}

QModelIndex ShareFolderModel::IndexOfFolder(ItemPtr folder) const
{
    const auto found = m_tree.nodeOfFolder.find(folder.get());
    if (found == m_tree.nodeOfFolder.end())
        return {};
    const Node& node = m_tree.nodes[std::size_t(found->second)];
    // A filtered-out folder has no row, so its stale row number is never used.
    return node.visible ? createIndex(node.row, 0, quintptr(found->second)) : QModelIndex();
}

QModelIndex ShareFolderModel::IndexOfPath(const QString& path) const
{
    // The name item is found by its exact value. More than one folder may share it, and the first
    // that has a row in this model wins.
    const ItemPtr name = d.GetType("user_share_folder_name")->HasItem(Value(path));
    if (!name)
        return {};
    QModelIndex found;
    name->ForEachPartnerUntil(d.GetType("user_share_folder"), [&](Item* folder) {
        found = IndexOfFolder(folder);
        return found.isValid();
    });
    return found;
}

std::vector<ItemPtr> ShareFolderModel::FolderAndDescendants(ItemPtr folder) const
{
    std::vector<ItemPtr> out;
    const auto found = m_tree.nodeOfFolder.find(folder.get());
    if (found == m_tree.nodeOfFolder.end())
        return out;
    // Depth-first with an explicit stack. Children are pushed in reverse, so they pop in listing
    // order: the folder, its first child and that child's subtree, then the next child.
    std::vector<int> stack = {found->second};
    while (!stack.empty()) {
        const int number = stack.back();
        stack.pop_back();
        const Node& node = m_tree.nodes[std::size_t(number)];
        out.push_back(node.folder);
        for (auto child = node.children.rbegin(); child != node.children.rend(); ++child)
            stack.push_back(*child);
    }
    return out;
}
