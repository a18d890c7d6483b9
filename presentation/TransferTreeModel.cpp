/*
 * Qt item model for the download or upload tree. Each user row holds folder rows, and each folder
 * row holds one file row per transfer entry. Graph handlers queue new entries, and a zero-interval
 * timer inserts them in time slices, or with a single model reset when many are waiting. Every row
 * gets a link item in the graph whose value is the row's node, so code starting from a graph item
 * can find the row. Changes only mark rows dirty; a refresh timer later updates files, then
 * folders, then users and emits dataChanged. Flush drains both queues at once.
 */
#include "presentation/TransferTreeModel.h"

#include <QBrush>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QIcon>

#include <algorithm>

#include "core/Functions.h"
#include "core/Settings.h"
#include "presentation/ViewSchema.h"

// One row. The root is a bare Node whose children are the user rows; each parent owns its children
// and keeps them sorted, so a row number is found by binary search.
struct TransferTreeModel::Node {
    Level level = Level::User;
    Node* parent = nullptr;
    QString key;                                  // user name, folder path or file name
    std::uint64_t order = 0;                      // the entry's identity, for files of one name
    Item* entry = nullptr;                        // file rows
    // Created with this node's address as its value and removed by DropNodeLinks before the node
    // is freed.
    Item* link = nullptr;                         // the row's "…_node" item
    std::vector<std::unique_ptr<Node>> children;  // sorted by (key, order)
    TransferEntryFigures figures;                 // file rows, as last read
    // counts change on every add, remove and status change; stats and status change only when the
    // row is refreshed.
    TransferStatusCounts counts;                  // group rows
    TransferProgressStats stats;                  // group rows
    QString status;                               // group rows: the aggregate status
    // An expanded group shows blank figure columns, because its children show them.
    bool expanded = false;
    // Mirrors membership in m_dirty, so MarkDirty and RefreshFor avoid a set lookup.
    bool dirty = false;
};

namespace {
// Every setting TransferStatusColorSetting can return. ReadColors caches each one, and the
// constructor watches each one for a new value.
const char* const kColorSettings[] = {"color_transfer_complete", "color_transfer_in_progress", "color_transfer_queued",
                                      "color_transfer_failed", "color_transfer_other"};

// Case-insensitive name order, then exact, then the entry's age.
bool Before(const QString& aKey, std::uint64_t aOrder, const QString& bKey, std::uint64_t bOrder)
{
    // "apple" sorts before "Banana" at this step. "File" and "file" tie here and are split by the
    // exact compare below; rows of the same name (user and folder rows, which use order 0, or
    // files of one name) fall back to order.
    if (const int c = aKey.compare(bKey, Qt::CaseInsensitive))
        return c < 0;
    if (const int c = aKey.compare(bKey))
        return c < 0;
    return aOrder < bOrder;
}

bool IsMoving(const QString& status)
{
    return status == QLatin1String("downloading") || status == QLatin1String("uploading");
}

ItemPtr UserItem(const QString& name)
{
    return d.GetType("user")->HasItem(Value(name));
}
}  // namespace

TransferTreeModel::TransferTreeModel(Kind kind, QObject* parent)
    : QAbstractItemModel(parent), m_kind(kind), m_root(std::make_unique<Node>())
{
    ViewSchema::CreateTransfers();
    m_insertTimer.setSingleShot(true);
    // Interval 0 runs the insertion on a later event-loop turn, after the code that created the
    // entry has also connected its user, folder and file.
    m_insertTimer.setInterval(0);
    connect(&m_insertTimer, &QTimer::timeout, this, &TransferTreeModel::InsertPending);
    m_refreshTimer.setSingleShot(true);
    m_refreshTimer.setInterval(kRefreshIntervalMs);
    connect(&m_refreshTimer, &QTimer::timeout, this, &TransferTreeModel::Refresh);

    AddItemAddedHandler(EntryType(), &TransferTreeModel::OnEntryAdded);
    AddItemRemovedHandler(EntryType(), &TransferTreeModel::OnEntryRemoved);
    AddConnectionHandler(EntryType(), StatusType(), &TransferTreeModel::OnStatusConnected);
    // Lets a node forget a link item that is removed from outside, so that DropNodeLinks does not
    // remove that item a second time.
    for (const char* link : {UserLinkType(), FolderLinkType(), FileLinkType()})
        AddItemRemovedHandler(link, &TransferTreeModel::OnLinkRemoved);
    // Place in line and alert icons exist only in the download tree.
    if (m_kind == Kind::Downloads) {
        AddConnectionHandler("download_entry", "place_in_line", &TransferTreeModel::OnPlaceConnected);
        for (const char* other : {"download_entry", "user", "remote_folder"}) {
            AddConnectionHandler("complete_download_alert", other, &TransferTreeModel::OnAlertChanged);
            AddDisconnectionHandler("complete_download_alert", other, &TransferTreeModel::OnAlertChanged);
        }
    }
    // Two paths, one for gaining "is_online" and one for losing it; both repaint the user's row.
    auto* online = new PathNode(&d, "user");
    new PathNode(online, "is_online", PathNodeRelation::GetsPartner);
    AddPathHandler(online, &TransferTreeModel::OnUserOnlineChanged);
    auto* offline = new PathNode(&d, "user");
    new PathNode(offline, "is_online", PathNodeRelation::LosesPartner);
    AddPathHandler(offline, &TransferTreeModel::OnUserOnlineChanged);
    // The global item of each colour setting is watched for a new "global_value" partner.
    for (const char* setting : kColorSettings) {
        auto* path = new PathNode(d.GetType("global")->GetItem(Value(setting)));
        new PathNode(path, "global_value", PathNodeRelation::GetsPartner);
        AddPathHandler(path, &TransferTreeModel::OnColorChanged);
    }
    ReadColors();

    // Entries that already exist go through the same pending queue as new ones, so the tree fills
    // on the first timer turn after construction.
    for (const ItemPtr& entry : g(EntryType()))
        OnEntryAdded(entry);
}

TransferTreeModel::~TransferTreeModel()
{
    // The handlers go first, so the link removals below reach no handler of this model.
    RemoveDataHandlers();
    DropNodeLinks(m_root.get());
}

const char* TransferTreeModel::EntryType() const
{
    return m_kind == Kind::Downloads ? "download_entry" : "upload_entry";
}

const char* TransferTreeModel::StatusType() const
{
    return m_kind == Kind::Downloads ? "download_entry_status" : "upload_entry_status";
}

const char* TransferTreeModel::UserLinkType() const
{
    return m_kind == Kind::Downloads ? "download_list_user_node" : "upload_list_user_node";
}

const char* TransferTreeModel::FolderLinkType() const
{
    return m_kind == Kind::Downloads ? "download_list_folder_node" : "upload_list_folder_node";
}

const char* TransferTreeModel::FileLinkType() const
{
    return m_kind == Kind::Downloads ? "download_list_node" : "upload_list_node";
}

TransferEntryFigures TransferTreeModel::ReadFigures(Item* entry) const
{
    return m_kind == Kind::Downloads ? ReadDownloadFigures(entry) : ReadUploadFigures(entry);
}

// ---------------------------------------------------------------- rows

void TransferTreeModel::OnEntryAdded(ItemPtr entry)
{
    // Its user, folder and file are connected after it is created.
    if (m_pendingSet.insert(entry.get()).second)
        m_pending.push_back(entry.get());
    // A single timer run serves every entry added before it fires; a running timer is not
    // restarted.
    if (!m_insertTimer.isActive())
        m_insertTimer.start();
}

void TransferTreeModel::InsertPending()
{
    InsertPendingFor(m_insertSliceNs);
}

void TransferTreeModel::InsertPendingFor(qint64 sliceNs)
{
    // live counts queued entries that were not removed in the meantime. It is counted only for an
    // unlimited run (sliceNs < 0, as from Flush), so a timer run always takes the sliced path.
    std::size_t live = 0;
    if (sliceNs < 0)
        for (std::size_t n = m_nextPending; n < m_pending.size(); ++n)
            live += m_pendingSet.count(m_pending[n]);
    if (live > kResetThreshold) {
        // All at once: one reset costs less than a row each.
        beginResetModel();
        // Entries removed while queued were already erased from the set by OnEntryRemoved, so they
        // are skipped here.
        for (std::size_t n = m_nextPending; n < m_pending.size(); ++n)
            if (m_pendingSet.erase(m_pending[n]))
                AddEntryNode(m_pending[n], false);
        m_nextPending = m_pending.size();
        // After a reset the view shows no row expanded, so every node's expanded flag is cleared
        // to match.
        std::vector<Node*> stack = {m_root.get()};
        while (!stack.empty()) {
            Node* node = stack.back();
            stack.pop_back();
            node->expanded = false;
            for (auto& child : node->children)
                stack.push_back(child.get());
        }
        endResetModel();
    } else {
        // Thousands of entries (a folder of a large listing) would hold the
        // window: a slice of time per turn, a row each.
        QElapsedTimer slice;
        slice.start();
        // The time check comes after each entry, so every turn handles at least one entry. Entries
        // removed while queued are consumed without making a row.
        while (m_nextPending < m_pending.size()) {
            Item* entry = m_pending[m_nextPending++];
            if (m_pendingSet.erase(entry))
                AddEntryNode(entry, true);
            if (sliceNs >= 0 && slice.nsecsElapsed() >= sliceNs)
                break;
        }
    }
    // Unfinished work restarts the timer. The vector and set are cleared only once they are fully
    // drained, because m_nextPending indexes into m_pending.
    if (m_nextPending < m_pending.size()) {
        m_insertTimer.start();
        return;
    }
    m_pending.clear();
    m_nextPending = 0;
    m_pendingSet.clear();
}

TransferTreeModel::Node* TransferTreeModel::ChildFor(Node* parent, const QString& key, std::uint64_t order,
                                                     bool announce, bool& created)
{
    auto& children = parent->children;
    // Finds the first child that is not Before the wanted (key, order); a child with that exact
    // key and order at that spot is the existing row.
    const auto at = std::lower_bound(
        children.begin(), children.end(), nullptr,
        [&](const std::unique_ptr<Node>& n, std::nullptr_t) { return Before(n->key, n->order, key, order); });
    // Keys are compared exactly, so "File" and "file" under one folder get two rows.
    created = at == children.end() || (*at)->key != key || (*at)->order != order;
    if (!created)
        return at->get();
    // The insertion position is also the new row's number, which is announced to the views.
    const int row = int(at - children.begin());
    auto node = std::make_unique<Node>();
    node->parent = parent;
    node->key = key;
    node->order = order;
    // The level follows the depth: children of the root are users, children of users are folders,
    // and children of folders are files.
    node->level = parent == m_root.get() ? Level::User : parent->level == Level::User ? Level::Folder : Level::File;
    Node* raw = node.get();
    // Without announce (the reset path) no row signals are sent, because the reset covers them.
    if (announce)
        beginInsertRows(IndexOf(parent, 0), row, row);
    children.insert(at, std::move(node));
    if (announce)
        endInsertRows();
    return raw;
}

TransferTreeModel::Node* TransferTreeModel::AddEntryNode(Item* entryItem, bool announce)
{
    const ItemPtr entry(entryItem);
    const ItemPtr user = entry["user"];
    ItemPtr folder;
    QString fileName;
    if (m_kind == Kind::Downloads) {
        folder = entry["remote_folder"];
        fileName = entry["file_name"].AsString();
    } else {
        const ItemPtr file = entry["shared_file"];
        folder = file["shared_file_folder"];
        fileName = file["shared_file_name"].AsString();
    }
    // Returns null, making no row at all, when the entry lacks its user or its folder.
    if (!user || !folder)
        return nullptr;

    bool created = false;
    // User and folder rows use order 0, so they sort by name alone. File rows use the entry's
    // identity, so several transfers of the same file name each get their own row.
    Node* userNode = ChildFor(m_root.get(), user.AsString(), 0, announce, created);
    if (created) {
        // A new user row gets a link item whose value is the node, connected to the user item.
        // IndexOfUser, OnAlertChanged and OnUserOnlineChanged use this link to get from the user
        // back to the row.
        userNode->link = d.GetType(UserLinkType())->GetItem(Value(userNode)).get();
        userNode->link->Connect(user.get());
    }
    Node* folderNode = ChildFor(userNode, folder.AsString(), 0, announce, created);
    if (created) {
        // The folder link is connected both to the user's link and to the remote or shared folder
        // item.
        folderNode->link = d.GetType(FolderLinkType())->GetItem(Value(folderNode)).get();
        folderNode->link->Connect(userNode->link);
        folderNode->link->Connect(folder.get());
    }
    Node* fileNode = ChildFor(folderNode, fileName, entry->Identity(), announce, created);
    fileNode->entry = entryItem;
    m_nodeOfEntry[entryItem] = fileNode;
    // The file link ties the row to its folder's link and to the entry.
    fileNode->link = d.GetType(FileLinkType())->GetItem(Value(fileNode)).get();
    fileNode->link->Connect(folderNode->link);
    fileNode->link->Connect(entryItem);
    fileNode->figures = ReadFigures(entryItem);
    // Counts are updated on both group rows at once; the stats wait for the refresh that the
    // MarkDirty calls below schedule.
    folderNode->counts.Add(fileNode->figures.status);
    userNode->counts.Add(fileNode->figures.status);
    ++m_fileCount;
    MarkDirty(folderNode);
    MarkDirty(userNode);
    return fileNode;
}

void TransferTreeModel::OnEntryRemoved(ItemPtr entry)
{
    // An entry still in the queue only leaves the set; its slot in the vector is skipped when the
    // queue reaches it.
    if (m_pendingSet.erase(entry.get()))
        return;
    if (Node* node = NodeOfEntry(entry.get()))
        RemoveNode(node);
}

TransferTreeModel::Node* TransferTreeModel::NodeOfEntry(Item* entry) const
{
    const auto found = m_nodeOfEntry.find(entry);
    return found == m_nodeOfEntry.end() ? nullptr : found->second;
}

void TransferTreeModel::RemoveNode(Node* node)
{
    // Each ancestor loses the file's last-read status, the same status it was given when the file
    // was added or last refreshed, so the counts stay balanced.
    for (Node* up = node->parent; up && up != m_root.get(); up = up->parent) {
        up->counts.Add(node->figures.status, -1);
        MarkDirty(up);
    }
    Node* gone = node;
    // Climbs while the parent has no other child. Removing a user's only file therefore removes
    // its folder and user rows with one removal signal.
    while (gone->parent != m_root.get() && gone->parent->children.size() == 1)
        gone = gone->parent;
    Node* parent = gone->parent;
    // RowOf searches the parent's sorted children, so the row is taken before the erase.
    const int row = RowOf(gone);
    beginRemoveRows(IndexOf(parent, 0), row, row);
    // m_dirty and m_nodeOfEntry hold raw pointers into this subtree, so they are cleared before
    // the erase frees it.
    DropNodeLinks(gone);
    parent->children.erase(parent->children.begin() + row);
    endRemoveRows();
    // One file leaves the count even when group rows go with it.
    --m_fileCount;
}

// Forgets a node and everything below it: its link items, its dirt.
void TransferTreeModel::DropNodeLinks(Node* node)
{
    std::vector<Node*> stack = {node};
    while (!stack.empty()) {
        Node* n = stack.back();
        stack.pop_back();
        // A dirty node leaves m_dirty, so no later refresh reaches a freed node.
        if (n->dirty)
            m_dirty.erase(n);
        n->dirty = false;
        if (n->entry)
            m_nodeOfEntry.erase(n->entry);
        // The pointer is cleared before the removal, so the OnLinkRemoved call this removal
        // triggers finds no match and leaves the node alone.
        if (Item* link = std::exchange(n->link, nullptr))
            link->Remove();
        for (auto& child : n->children)
            stack.push_back(child.get());
    }
}

void TransferTreeModel::OnLinkRemoved(ItemPtr link)
{
    // Removed by someone else (the whole graph cleared): the node stays and
    // only forgets the item. Nodes always drop their link before they go.
    if (Node* node = link.AsPointer<Node>(); node && node->link == link.get())
        node->link = nullptr;
}

// ---------------------------------------------------------------- changes

void TransferTreeModel::MarkDirty(Node* node)
{
    // Null (an entry that has no row) and the root are ignored.
    if (!node || node == m_root.get())
        return;
    if (!node->dirty) {
        node->dirty = true;
        m_dirty.insert(node);
    }
    // An idle timer is started, but a running one is left alone. A burst of changes therefore gets
    // one refresh, and later changes do not push it back.
    if (!m_refreshTimer.isActive())
        m_refreshTimer.start();
}

void TransferTreeModel::OnEntryProgressed(ItemPtr entry)
{
    MarkDirty(NodeOfEntry(entry.get()));
}

void TransferTreeModel::OnStatusConnected(ConnectionInfo& info)
{
    // A new status marks the file row, which RefreshFile then reads again.
    OnEntryProgressed(info.from);
}

void TransferTreeModel::OnPlaceConnected(ConnectionInfo& info)
{
    OnEntryProgressed(info.from);
}

void TransferTreeModel::OnAlertChanged(ConnectionInfo& info)
{
    // Marks the rows the alert may sit on: the entry's, or all of the user's groups.
    const ItemPtr other = info.to;
    // An alert on an entry marks only that file's row.
    if (other.GetType() == d.GetType("download_entry")) {
        OnEntryProgressed(other);
        return;
    }
    // Otherwise the alert's user is the partner itself or, for a "remote_folder" partner, the user
    // the alert is connected to.
    const ItemPtr user = other.GetType() == d.GetType("user") ? other : info.from["user"];
    const ItemPtr link = user ? user[UserLinkType()] : ItemPtr();
    Node* userNode = link ? link.AsPointer<Node>() : nullptr;
    if (!userNode)
        return;
    MarkDirty(userNode);
    // The alert's folder is not looked up, so every folder row of the user is marked.
    for (auto& folder : userNode->children)
        MarkDirty(folder.get());
}

void TransferTreeModel::OnUserOnlineChanged(ItemPtr user)
{
    if (const ItemPtr link = user[UserLinkType()])
        EmitRowChanged(link.AsPointer<Node>(), UserColumn);
}

void TransferTreeModel::OnColorChanged(ItemPtr)
{
    ReadColors();
    // A colour can change any row, so every row is sent again, level by level.
    EmitAllRowsChanged(m_root.get());
}

void TransferTreeModel::ReadColors()
{
    // A setting that does not parse gives an invalid QColor, and data() then returns no foreground
    // for that status.
    for (const char* setting : kColorSettings)
        m_colors[QString::fromLatin1(setting)] = QColor(GetSetting(setting));
}

QColor TransferTreeModel::StatusColor(const QString& status) const
{
    const auto found = m_colors.find(QString::fromLatin1(TransferStatusColorSetting(status)));
    return found == m_colors.end() ? QColor() : found->second;
}

void TransferTreeModel::Flush()
{
    // Both timers stop so they do not also fire. Insertions run before the refresh, so rows made
    // here are refreshed in the same call.
    m_insertTimer.stop();
    InsertPendingFor(-1);
    m_refreshTimer.stop();
    m_refreshTimer.setInterval(kRefreshIntervalMs);
    RefreshFor(-1);
}

void TransferTreeModel::Refresh()
{
    // Its own turns continue a refresh; a new one waits the interval again.
    m_refreshTimer.setInterval(kRefreshIntervalMs);
    // A timer run gets a limited slice; Flush passes -1 for no limit.
    RefreshFor(m_refreshSliceNs);
}

void TransferTreeModel::RefreshFor(qint64 sliceNs)
{
    QElapsedTimer slice;
    slice.start();
    // Files first, then the folders and users above them see their figures.
    // Thousands of changed rows would hold the window: a slice of time per
    // turn; what is left stays marked for the next turn.
    for (const Level level : {Level::File, Level::Folder, Level::User}) {
        // The dirty set is copied one level at a time, because the loop below erases nodes from it
        // and adds parents to it.
        std::vector<Node*> batch;
        for (Node* node : m_dirty)
            if (node->level == level)
                batch.push_back(node);
        for (Node* node : batch) {
            m_dirty.erase(node);
            node->dirty = false;
            if (level == Level::File)
                RefreshFile(node);
            else
                RefreshGroup(node);
            ++m_rowsRefreshed;
            // Each refreshed row marks its parent, so folders changed in the file pass are picked
            // up in the folder pass, and users after that.
            if (Node* up = node->parent; up != m_root.get() && !up->dirty) {
                up->dirty = true;
                m_dirty.insert(up);
            }
            // start(0) sets the interval to 0 for the continuation; Refresh restores the normal
            // interval when it runs.
            if (sliceNs >= 0 && slice.nsecsElapsed() >= sliceNs) {
                if (!m_dirty.empty())
                    m_refreshTimer.start(0);
                return;
            }
        }
    }
}

void TransferTreeModel::RefreshFile(Node* file)
{
    const TransferEntryFigures now = ReadFigures(file->entry);
    // On a status change, each ancestor moves the file from the old status to the new one. For
    // example, downloading to complete lowers inProgress by 1 and raises complete by 1, while
    // total is unchanged.
    if (now.status != file->figures.status) {
        for (Node* up = file->parent; up != m_root.get(); up = up->parent) {
            up->counts.Add(file->figures.status, -1);
            up->counts.Add(now.status);
        }
    }
    file->figures = now;
    EmitRowChanged(file, 0);
}

void TransferTreeModel::RefreshGroup(Node* group)
{
    TransferProgressStats stats;
    // A folder sums its files' figures under the rules of TransferProgressStats::Add. A user sums
    // its folders' stats as they stand, which is why folders are refreshed before users.
    for (const auto& child : group->children) {
        if (child->level == Level::File) {
            const TransferEntryFigures& f = child->figures;
            stats.Add(f.status, f.size, f.position, f.bytesPerSecond);
        } else {
            stats.size += child->stats.size;
            stats.position += child->stats.position;
            stats.bytesPerSecond += child->stats.bytesPerSecond;
        }
    }
    group->stats = stats;
    // The status comes from counts, which were already kept current on every add, remove and
    // status change.
    group->status = AggregateTransferStatus(group->counts, m_kind == Kind::Uploads);
    EmitRowChanged(group, 0);
}

void TransferTreeModel::EmitRowChanged(const Node* node, int firstColumn)
{
    if (!node || node == m_root.get())
        return;
    const int row = RowOf(node);
    const QModelIndex parentIndex = IndexOf(node->parent, 0);
    // One signal covers the row from firstColumn through the last column.
    emit dataChanged(index(row, firstColumn, parentIndex), index(row, columnCount() - 1, parentIndex));
}

void TransferTreeModel::EmitAllRowsChanged(Node* parent)
{
    if (parent->children.empty())
        return;
    const QModelIndex parentIndex = IndexOf(parent, 0);
    // One signal covers all children of a parent, then the function recurses into the group
    // children; file rows have no children.
    emit dataChanged(index(0, 0, parentIndex), index(int(parent->children.size()) - 1, columnCount() - 1, parentIndex));
    for (auto& child : parent->children)
        if (child->level != Level::File)
            EmitAllRowsChanged(child.get());
}

void TransferTreeModel::SetExpanded(const QModelIndex& index, bool expanded)
{
    Node* node = NodeOf(index);
    if (!node || node->level == Level::File || node->expanded == expanded)
        return;
    node->expanded = expanded;
    // From the status column on, because the figure columns and the percent turn blank or filled
    // with the expanded state.
    EmitRowChanged(node, StatusColumn);
}

// ---------------------------------------------------------------- model

TransferTreeModel::Node* TransferTreeModel::NodeOf(const QModelIndex& index) const
{
    return index.isValid() ? static_cast<Node*>(index.internalPointer()) : nullptr;
}

int TransferTreeModel::RowOf(const Node* node) const
{
    // Binary search by (key, order) in the sorted siblings. It relies on those pairs being unique,
    // which ChildFor ensures.
    const auto& siblings = node->parent->children;
    const auto at = std::lower_bound(siblings.begin(), siblings.end(), node,
                                     [](const std::unique_ptr<Node>& n, const Node* wanted) {
                                         return Before(n->key, n->order, wanted->key, wanted->order);
                                     });
    return int(at - siblings.begin());
}

QModelIndex TransferTreeModel::IndexOf(const Node* node, int column) const
{
    if (!node || node == m_root.get())
        return {};
    // The node's address rides in the index, and NodeOf reads it back.
    return createIndex(RowOf(node), column, const_cast<Node*>(node));
}

QModelIndex TransferTreeModel::index(int row, int column, const QModelIndex& parent) const
{
    const Node* p = parent.isValid() ? NodeOf(parent) : m_root.get();
    // Out-of-range rows and columns give an invalid index.
    if (row < 0 || column < 0 || column >= columnCount() || row >= int(p->children.size()))
        return {};
    return createIndex(row, column, p->children[std::size_t(row)].get());
}

QModelIndex TransferTreeModel::parent(const QModelIndex& child) const
{
    const Node* node = NodeOf(child);
    return node ? IndexOf(node->parent, 0) : QModelIndex();
}

int TransferTreeModel::rowCount(const QModelIndex& parent) const
{
    // Only column 0 has children, as tree views expect.
    if (parent.column() > 0)
        return 0;
    const Node* p = parent.isValid() ? NodeOf(parent) : m_root.get();
    return int(p->children.size());
}

int TransferTreeModel::columnCount(const QModelIndex&) const
{
    // The place column is the last one, so uploads simply stop before it.
    return m_kind == Kind::Downloads ? PlaceColumn + 1 : PlaceColumn;
}

QVariant TransferTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case UserColumn:
        return tr("User");
    case FolderColumn:
        return tr("Folder");
    case FileColumn:
        return tr("File");
    case StatusColumn:
        return tr("Status");
    case ProgressColumn:
        return tr("Progress");
    case EtaColumn:
        // The leading blanks match those that FormatTransferEtaSeconds puts before each time.
        return tr("   ETA");
    case KbsColumn:
        return tr("Kbs");
    case SizeColumn:
        return tr("Size");
    case PlaceColumn:
        return tr("Place");
    default:
        return {};
    }
}

QString TransferTreeModel::FigureText(const Node* node, int column) const
{
    qint64 size = 0;
    qint64 position = 0;
    qint64 speed = 0;
    bool moving = false;
    if (node->level == Level::File) {
        size = node->figures.size;
        position = node->figures.position;
        speed = node->figures.bytesPerSecond;
        moving = IsMoving(node->figures.status);
    } else {
        // An expanded group leaves its figures to its children's rows.
        if (node->expanded)
            return QString();
        size = node->stats.size;
        position = node->stats.position;
        speed = node->stats.bytesPerSecond;
        // A group is moving when any entry below it is downloading or uploading.
        moving = node->counts.inProgress > 0;
    }
    switch (column) {
    case ProgressColumn:
        return FormatTransferProgress(position, size);
    case EtaColumn:
        // Size 1000, position 400 and speed 200 give 600 / 200 = "   3s".
        return moving ? FormatTransferEta(size - position, speed) : QString();
    case KbsColumn:
        return moving ? FormatTransferKbs(speed) : QString();
    case SizeColumn:
        // A size of 0 or less prints "0".
        return size > 0 ? CommafyNumber(size) : QStringLiteral("0");
    default:
        return QString();
    }
}

bool TransferTreeModel::HasAlert(const Node* node) const
{
    // Upload rows never carry an alert.
    if (m_kind != Kind::Downloads)
        return false;
    if (node->level == Level::File)
        return ItemPtr(node->entry).IsConnected("complete_download_alert");
    // A folder's user is its parent. Group rows keep only their key, so the graph items are found
    // again by name.
    const Node* userNode = node->level == Level::User ? node : node->parent;
    const ItemPtr user = UserItem(userNode->key);
    if (!user)
        return false;
    if (node->level == Level::Folder) {
        // The folder item is found by its path text. The alert must be connected to both this user
        // and this folder.
        const ItemPtr folder = d.GetType("remote_folder")->HasItem(Value(node->key));
        return folder && d.GetItem(user, folder, "complete_download_alert");
    }
    bool found = false;
    // Each visited alert sets found, and the callback returns it, so the walk can end on an alert
    // that is on the user alone.
    user->ForEachPartnerUntil(d.GetType("complete_download_alert"), [&](Item* alert) {
        found = !alert->IsConnected("remote_folder") && !alert->IsConnected("download_entry");
        return found;
    });
    return found;
}

QString TransferTreeModel::IconName(const Node* node, int column) const
{
    // Only user rows get the online or offline dot, and only in the user column.
    if (column == UserColumn && node->level == Level::User) {
        const ItemPtr user = UserItem(node->key);
        return user && user.IsConnected("is_online") ? QStringLiteral(":/icons/online_dot_icon")
                                                     : QStringLiteral(":/icons/offline_dot_icon");
    }
    if (column == StatusColumn && HasAlert(node))
        return QStringLiteral(":/icons/alert_icon");
    return QString();
}

QVariant TransferTreeModel::data(const QModelIndex& index, int role) const
{
    const Node* node = NodeOf(index);
    if (!node)
        return {};
    const int column = index.column();
    // File rows show their last-read status, and group rows show their aggregate status.
    const QString& status = node->level == Level::File ? node->figures.status : node->status;
    switch (role) {
    case Qt::DisplayRole:
        switch (column) {
        case UserColumn:
            return node->level == Level::User ? node->key : QString();
        case FolderColumn:
            return node->level == Level::Folder ? node->key : QString();
        case FileColumn:
            return node->level == Level::File ? node->key : QString();
        case StatusColumn:
            return status;
        case PlaceColumn: {
            // The place is read live from the entry rather than from the cached figures; group
            // rows have no entry and show nothing.
            const ItemPtr place = node->entry ? ItemPtr(node->entry)["place_in_line"] : ItemPtr();
            return place ? place.AsString() : QString();
        }
        default:
            return FigureText(node, column);
        }
    case Qt::ForegroundRole: {
        const QColor color = StatusColor(status);
        // An invalid colour gives no brush, which leaves the view's default.
        return color.isValid() ? QVariant(QBrush(color)) : QVariant();
    }
    case Qt::TextAlignmentRole:
        if (column == KbsColumn || column == SizeColumn || column == PlaceColumn)
            return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    case PercentRole:
        // A plain number for drawing a progress bar, blank on expanded groups just like the figure
        // texts.
        if (column != ProgressColumn || (node->level != Level::File && node->expanded))
            return {};
        return node->level == Level::File ? TransferPercent(node->figures.position, node->figures.size)
                                          : TransferPercent(node->stats.position, node->stats.size);
    case StatusRole:
        return status;
    case IconNameRole:
        return IconName(node, column);
    case Qt::DecorationRole: {
        const QString name = IconName(node, column);
        // A QIcon needs a GUI application. Without one only the name is given, through
        // IconNameRole.
        if (name.isEmpty() || !qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
            return {};
        // Made once: an icon read from its file is a parse per row and paint.
        auto found = m_icons.find(name);
        // The cache is filled here, inside a const method, and keeps one icon per name.
        if (found == m_icons.end())
            found = m_icons.emplace(name, QIcon(name)).first;
        return found->second;
    }
    default:
        return {};
    }
}

// ---------------------------------------------------------------- lookups

TransferTreeModel::Level TransferTreeModel::LevelOf(const QModelIndex& index) const
{
    const Node* node = NodeOf(index);
    // An invalid index reads as the user level.
    return node ? node->level : Level::User;
}

ItemPtr TransferTreeModel::EntryAt(const QModelIndex& index) const
{
    const Node* node = NodeOf(index);
    // Group rows have no entry, so they give an empty ItemPtr.
    return node ? ItemPtr(node->entry) : ItemPtr();
}

QString TransferTreeModel::UserAt(const QModelIndex& index) const
{
    const Node* node = NodeOf(index);
    // Climbs from a file or folder row to its user row.
    while (node && node->level != Level::User)
        node = node->parent;
    return node ? node->key : QString();
}

QString TransferTreeModel::FolderAt(const QModelIndex& index) const
{
    const Node* node = NodeOf(index);
    // A file row stands for its folder; a user row gives an empty string.
    if (node && node->level == Level::File)
        node = node->parent;
    return node && node->level == Level::Folder ? node->key : QString();
}

ItemSet TransferTreeModel::EntriesUnder(const QModelIndex& index) const
{
    ItemSet entries;
    std::vector<const Node*> stack;
    // An invalid index gives an empty set, not every entry.
    if (const Node* node = NodeOf(index))
        stack.push_back(node);
    while (!stack.empty()) {
        const Node* n = stack.back();
        stack.pop_back();
        // Only file rows carry an entry; the walk takes the whole subtree depth-first.
        if (n->entry)
            entries.insert(n->entry);
        for (const auto& child : n->children)
            stack.push_back(child.get());
    }
    return entries;
}

QModelIndex TransferTreeModel::IndexOfEntry(ItemPtr entry, int column) const
{
    return IndexOf(NodeOfEntry(entry.get()), column);
}

QModelIndex TransferTreeModel::IndexOfUser(const QString& user) const
{
    // Goes from the user item through its link item to the node, with no scan of the tree.
    const ItemPtr item = UserItem(user);
    const ItemPtr link = item ? item[UserLinkType()] : ItemPtr();
    return link ? IndexOf(link.AsPointer<Node>(), 0) : QModelIndex();
}

QModelIndex TransferTreeModel::IndexOfFolder(const QString& user, const QString& folder) const
{
    const QModelIndex userIndex = IndexOfUser(user);
    const Node* userNode = NodeOf(userIndex);
    if (!userNode)
        return {};
    // Folders are matched by exact path in a linear scan of the user's folders.
    for (const auto& child : userNode->children)
        if (child->key == folder)
            return IndexOf(child.get(), 0);
    return {};
}
