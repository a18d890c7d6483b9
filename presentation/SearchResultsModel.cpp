/*
 * Builds a three-level tree model, with users over folders over files, from queued search answers.
 * AddSearchResults queues an answer and starts a gather timer. FlushSlice then takes answers in
 * slices bounded by time, and TakeAnswer files each result under its user and folder, filters the
 * new files and tells the view which rows appear. Each level keeps all its children plus a shown
 * list of those passing the filter; a node's row is its place in its parent's shown list, or -1.
 * Relayout rebuilds the shown lists after a sort or a new filter and moves persistent indexes to
 * the new rows.
 */
#include "presentation/SearchResultsModel.h"

#include <QColor>
#include <QElapsedTimer>
#include <QFont>
#include <QIcon>
#include <QTimer>

#include <algorithm>

#include "core/Data.h"
#include "core/Functions.h"
#include "presentation/SearchResultRows.h"
#include "shares/SharedFoldersManager.h"

namespace {
// Answers arriving within this time are taken in together: every slice
// makes the view lay out the whole expanded tree again, so slices are few.
constexpr int kGatherMs = 200;
// The longest a slice of answers may take before the loop gets a turn, and
// the pause before the next slice of a backlog.
constexpr qint64 kSliceNs = 15 * 1000 * 1000;
constexpr int kBacklogPauseMs = 50;
const QString kDownloadIcon = QStringLiteral(":/icons/download_icon");

// The graph types read for every file, looked up once.
struct ResultTypes {
    const Type* result = d.GetType("search_result");
    const Type* name = d.GetType("search_result_file_name");
    const Type* folder = d.GetType("search_result_file_folder");
    const Type* size = d.GetType("file_size");
    const Type* user = d.GetType("user");
};
}  // namespace

// Base of the three row kinds; every index's internal pointer points at one. The parent is null
// only for user rows, and row is what createIndex receives for this node.
struct SearchResultsModel::Node {
    RowKind kind;
    Node* parent;
    int row = -1;  // position among the parent's shown rows; -1 while hidden
    explicit Node(RowKind k, Node* p) : kind(k), parent(p) {}
};

struct SearchResultsModel::FileRow : Node {
    ItemPtr result;
    QString name;
    qint64 size = 0;
    // Set by MarkQueued. data() reports Queued from this flag when the provider reports nothing.
    bool queuedHere = false;
    FileRow(FolderRow* folder, ItemPtr r, QString n, qint64 s);
};

struct SearchResultsModel::FolderRow : Node {
    QString folder;  // as on the wire, with backslashes
    std::vector<std::unique_ptr<FileRow>> files;
    // The files that pass the filter, in the order of files; each file's row is its index here.
    std::vector<FileRow*> shown;
    bool touched = false;  // while an answer adds to it
    FolderRow(UserRow* user, QString f);
};

struct SearchResultsModel::UserRow : Node {
    ItemPtr user;
    QString name;
    bool freeSlot = false;
    quint32 queue = 0;
    quint32 speed = 0;
    std::vector<std::unique_ptr<FolderRow>> folders;
    // Finds a path's folder row in one lookup while answers arrive. The pointers stay valid
    // because unique_ptr holds the rows.
    QHash<QString, FolderRow*> foldersByPath;
    std::vector<FolderRow*> shown;
    UserRow(ItemPtr u, QString n) : Node(RowKind::User, nullptr), user(u), name(std::move(n)) {}
};

SearchResultsModel::FileRow::FileRow(FolderRow* folder, ItemPtr r, QString n, qint64 s)
    : Node(RowKind::File, folder), result(r), name(std::move(n)), size(s)
{
}

SearchResultsModel::FolderRow::FolderRow(UserRow* user, QString f) : Node(RowKind::Folder, user), folder(std::move(f))
{
}

SearchResultsModel::SearchResultsModel(QObject* parent)
    : QAbstractItemModel(parent), m_flushTimer(new QTimer(this)), m_sortColumn(kOrderByAvailable)
{
    // Single-shot: FlushSlice restarts the timer itself while a backlog remains.
    m_flushTimer->setSingleShot(true);
    connect(m_flushTimer, &QTimer::timeout, this, &SearchResultsModel::FlushSlice);
}

SearchResultsModel::~SearchResultsModel() = default;

void SearchResultsModel::AddSearchResults(ItemPtr searchResults)
{
    m_pending.push_back(searchResults);
    // Only the first answer after an idle spell starts the timer, so a burst waits at most
    // kGatherMs from its first answer.
    if (!m_flushTimer->isActive())
        m_flushTimer->start(kGatherMs);
}

void SearchResultsModel::FlushPending()
{
    // Stopping the timer means no slice follows to find an empty queue.
    m_flushTimer->stop();
    const bool any = HasPending();
    while (HasPending())
        TakeAnswer(m_pending[m_pendingNext++]);
    m_pending.clear();
    m_pendingNext = 0;
    // The signal is emitted only when something was taken in, unlike FlushSlice, which emits after
    // every slice.
    if (any)
        emit ResultsAdded();
}

void SearchResultsModel::FlushSlice()
{
    QElapsedTimer clock;
    clock.start();
    // The clock is checked before each answer, so a slice always takes at least one answer and may
    // run past kSliceNs by the time of the last one.
    while (HasPending() && clock.nsecsElapsed() < kSliceNs)
        TakeAnswer(m_pending[m_pendingNext++]);
    // Taken answers stay in m_pending until the backlog is empty. m_pendingNext marks where the
    // next slice starts, so the vector is cleared once instead of being shifted per slice.
    if (HasPending()) {
        m_flushTimer->start(kBacklogPauseMs);
    } else {
        m_pending.clear();
        m_pendingNext = 0;
    }
    emit ResultsAdded();
}

bool SearchResultsModel::FolderShown(const FolderRow& folder) const
{
    // A folder needs at least one shown file even when the filter's minimum is 0 or less. With a
    // minimum of 3, a folder with two matching files stays hidden.
    const int needed = std::max(1, m_filter.MinFilesInFolder());
    return int(folder.shown.size()) >= needed;
}

int SearchResultsModel::FilterFiles(FolderRow& folder, std::size_t first) const
{
    FilterParser remaining;
    // The folder path is matched once, and remaining, filled by that call, then matches each
    // file's name and result. A Rejected folder hides all its files.
    const int folderMatch = m_filter.IsMatching(folder.folder, &remaining, ItemPtr());
    int added = 0;
    for (std::size_t k = first; k < folder.files.size(); ++k) {
        FileRow* file = folder.files[k].get();
        const bool shown = folderMatch != FilterParser::Rejected &&
            remaining.IsMatching(file->name, nullptr, file->result) == FilterParser::Accepted;
        if (shown) {
            // The row is set before push_back, so it equals the file's index in shown. Hidden
            // files get -1, which IndexOf and MarkQueued read as not shown.
            file->row = int(folder.shown.size());
            folder.shown.push_back(file);
            ++added;
        } else {
            file->row = -1;
        }
    }
    return added;
}

void SearchResultsModel::TakeAnswer(ItemPtr searchResults)
{
    // Static, so the type lookups run once, on the first answer taken in.
    static const ResultTypes types;
    ItemPtr userItem = searchResults->GetItem(types.user);
    if (!userItem)
        return;
    const QString userName = userItem.AsString();
    UserRow* user = m_usersByName.value(userName);
    // Recorded before any change. A user that is new or hidden is inserted below as one row, while
    // a user already shown gets insertions per folder.
    const bool userWasShown = user && user->row >= 0;
    if (!user) {
        m_users.push_back(std::make_unique<UserRow>(userItem, userName));
        user = m_users.back().get();
        m_usersByName.insert(userName, user);
    }
    // The latest answer tells the user's current slot, queue and speed.
    user->freeSlot = searchResults["search_results_user_available"].AsString() == QLatin1String("yes");
    user->queue = searchResults["search_results_uploads_in_queue"].AsUInt();
    user->speed = searchResults["search_results_user_speed"].AsUInt();

    // New files go to the end of their folders; remember where each began.
    std::vector<std::pair<FolderRow*, std::size_t>> touched;
    // Each result is filed under its folder path; a result with no folder goes under the empty
    // path.
    searchResults->ForEachPartner(types.result, [&](Item* result) {
        Item* folderItem = result->GetItem(types.folder);
        Item* nameItem = result->GetItem(types.name);
        Item* sizeItem = result->GetItem(types.size);
        const QString path = folderItem ? ItemPtr(folderItem).AsString() : QString();
        FolderRow* folder = user->foldersByPath.value(path);
        if (!folder) {
            user->folders.push_back(std::make_unique<FolderRow>(user, path));
            folder = user->folders.back().get();
            user->foldersByPath.insert(path, folder);
        }
        // Each folder enters touched once per answer, with the number of files it held before, so
        // later steps filter only the new files.
        if (!folder->touched) {
            folder->touched = true;
            touched.emplace_back(folder, folder->files.size());
        }
        folder->files.push_back(std::make_unique<FileRow>(folder, ItemPtr(result),
                                                          nameItem ? ItemPtr(nameItem).AsString() : QString(),
                                                          sizeItem ? ItemPtr(sizeItem).AsInt64() : 0));
        ++m_files;
    });
    // The flags are cleared at once so the next answer records its own starting points; the pairs
    // in touched still hold them.
    for (const auto& [folder, first] : touched)
        folder->touched = false;

    // A hidden user has no rows in the view, so the new files are filtered without notice. The
    // user row, with its folders already in shown, is then inserted in one step if any folder now
    // shows.
    if (!userWasShown) {
        for (const auto& [folder, first] : touched)
            FilterFiles(*folder, first);
        RebuildShown(*user);
        if (!user->shown.empty()) {
            // The user is appended at the end of the top level; the order is redone only by
            // Sort().
            const int row = int(m_shownUsers.size());
            beginInsertRows(QModelIndex(), row, row);
            user->row = row;
            m_shownUsers.push_back(user);
            endInsertRows();
        }
        return;
    }
    // The latest answer may have changed the Free and K/s cells.
    emit dataChanged(createIndex(user->row, FreeColumn, static_cast<Node*>(user)),
                     createIndex(user->row, SpeedColumn, static_cast<Node*>(user)));
    const QModelIndex userIndex = createIndex(user->row, 0, static_cast<Node*>(user));
    for (const auto& [folder, first] : touched) {
        const bool folderWasShown = folder->row >= 0;
        const std::size_t shownBefore = folder->shown.size();
        // Filter into the folder's list first; the view hears of the rows below.
        if (FilterFiles(*folder, first) == 0)
            continue;
        if (folderWasShown) {
            // The new files are cut off and re-added between beginInsertRows and endInsertRows, so
            // the view never sees rows it was not told of. Their row values already match their
            // final places.
            std::vector<FileRow*> fresh(folder->shown.begin() + qsizetype(shownBefore), folder->shown.end());
            folder->shown.resize(shownBefore);
            const QModelIndex folderIndex = createIndex(folder->row, 0, static_cast<Node*>(folder));
            // Example: with 4 files shown and 2 new ones, rows 4 to 5 are inserted.
            beginInsertRows(folderIndex, int(shownBefore), int(shownBefore + fresh.size()) - 1);
            folder->shown.insert(folder->shown.end(), fresh.begin(), fresh.end());
            endInsertRows();
        } else if (FolderShown(*folder)) {
            const int row = int(user->shown.size());
            beginInsertRows(userIndex, row, row);
            folder->row = row;
            user->shown.push_back(folder);
            endInsertRows();
        }
    }
}

// The user's shown folders, from the shown files of each folder.
void SearchResultsModel::RebuildShown(UserRow& user)
{
    // Folders keep the order of user.folders, so a rebuild after a sort shows them in sorted
    // order.
    user.shown.clear();
    for (const auto& folder : user.folders) {
        if (FolderShown(*folder)) {
            folder->row = int(user.shown.size());
            user.shown.push_back(folder.get());
        } else {
            folder->row = -1;
        }
    }
}

void SearchResultsModel::SetFilterText(const QString& text)
{
    m_filterText = text;
    // A fresh parser, so nothing of the previous filter text survives the parse.
    m_filter = FilterParser();
    m_filter.Parse(text);
    // Filter only: every folder's files are filtered again from the first, in their current order.
    Relayout(false, true);
}

void SearchResultsModel::Sort()
{
    // Sort only: which files are shown stays as the last filtering left it.
    Relayout(true, false);
}

void SearchResultsModel::Relayout(bool sort, bool filter)
{
    emit layoutAboutToBeChanged();
    // Each persistent index is tied to its node and column before the shown lists change, so
    // expansion and selection follow the same rows to their new places.
    const QModelIndexList before = persistentIndexList();
    std::vector<std::pair<Node*, int>> nodes;
    nodes.reserve(std::size_t(before.size()));
    for (const QModelIndex& index : before)
        nodes.emplace_back(NodeOf(index), index.column());

    if (sort) {
        const int column = m_sortColumn;
        auto userKey = [](const UserRow* u) {
            return SearchResultRankKey{SearchResultFreeText(u->freeSlot, u->queue), double(u->speed), QString(),
                                       u->name};
        };
        // Users are keyed by name in m_usersByName, so their names differ and the name as last key
        // makes this order total.
        std::stable_sort(m_users.begin(), m_users.end(), [&](const auto& a, const auto& b) {
            return SearchResultRanksHigher(userKey(a.get()), userKey(b.get()), column);
        });
        for (const auto& user : m_users) {
            // Folders are sorted by the path as received, in code-unit order.
            std::stable_sort(user->folders.begin(), user->folders.end(),
                             [](const auto& a, const auto& b) { return a->folder.compare(b->folder) < 0; });
            // File rows have neither slot nor speed: in either order only
            // their names decide, alphabetically by code unit.
            for (const auto& folder : user->folders) {
                std::stable_sort(folder->files.begin(), folder->files.end(),
                                 [](const auto& a, const auto& b) { return a->name < b->name; });
            }
        }
    }

    m_shownUsers.clear();
    for (const auto& user : m_users) {
        for (const auto& folder : user->folders) {
            if (filter) {
                folder->shown.clear();
                FilterFiles(*folder, 0);
            } else if (sort) {
                folder->shown.clear();
                for (const auto& file : folder->files) {
                    if (file->row >= 0) {
                        file->row = int(folder->shown.size());
                        folder->shown.push_back(file.get());
                    }
                }
            }
        }
        RebuildShown(*user);
        // A user with no shown folder drops out of the top level and gets -1.
        if (user->shown.empty()) {
            user->row = -1;
        } else {
            user->row = int(m_shownUsers.size());
            m_shownUsers.push_back(user.get());
        }
    }

    QModelIndexList after;
    after.reserve(before.size());
    for (const auto& [node, column] : nodes)
        after.append(IndexOf(node, column));
    changePersistentIndexList(before, after);
    emit layoutChanged();
}

void SearchResultsModel::MarkQueued(const std::vector<ItemPtr>& results)
{
    for (const auto& user : m_users)
        for (const auto& folder : user->folders)
            for (const auto& file : folder->files)
                if (std::find(results.begin(), results.end(), file->result) != results.end()) {
                    file->queuedHere = true;
                    // Hidden files are only flagged; data() reads the flag once a relayout shows
                    // them.
                    if (file->row >= 0) {
                        const QModelIndex index = createIndex(file->row, FileColumn, static_cast<Node*>(file.get()));
                        emit dataChanged(index, index);
                    }
                }
}

SearchResultsModel::Node* SearchResultsModel::NodeOf(const QModelIndex& index)
{
    return index.isValid() ? static_cast<Node*>(index.internalPointer()) : nullptr;
}

QModelIndex SearchResultsModel::IndexOf(const Node* node, int column) const
{
    if (!node || node->row < 0)
        return QModelIndex();
    // Every ancestor must be shown too; a file under a hidden folder or user has no index.
    for (const Node* up = node->parent; up; up = up->parent)
        if (up->row < 0)
            return QModelIndex();
    return createIndex(node->row, column, const_cast<Node*>(node));
}

SearchResultsModel::RowKind SearchResultsModel::KindOf(const QModelIndex& index) const
{
    const Node* node = NodeOf(index);
    return node ? node->kind : RowKind::None;
}

ItemPtr SearchResultsModel::UserOf(const QModelIndex& index) const
{
    const Node* node = NodeOf(index);
    // Walks up to the root node, which is always a user row, since only user rows have no parent.
    while (node && node->parent)
        node = node->parent;
    return node ? static_cast<const UserRow*>(node)->user : ItemPtr();
}

QString SearchResultsModel::FolderOf(const QModelIndex& index) const
{
    const Node* node = NodeOf(index);
    if (!node)
        return QString();
    if (node->kind == RowKind::File)
        node = node->parent;
    return node->kind == RowKind::Folder ? static_cast<const FolderRow*>(node)->folder : QString();
}

std::vector<ItemPtr> SearchResultsModel::FilesToDownload(const QModelIndex& index) const
{
    std::vector<const FileRow*> files;
    const Node* node = NodeOf(index);
    if (!node)
        return {};
    // Only shown files are taken, so a folder or user row never downloads what the filter hides.
    auto addFolder = [&files](const FolderRow* folder) {
        files.insert(files.end(), folder->shown.begin(), folder->shown.end());
    };
    switch (node->kind) {
    case RowKind::File:
        files.push_back(static_cast<const FileRow*>(node));
        break;
    case RowKind::Folder:
        addFolder(static_cast<const FolderRow*>(node));
        break;
    case RowKind::User:
        for (const FolderRow* folder : static_cast<const UserRow*>(node)->shown)
            addFolder(folder);
        break;
    case RowKind::None:
        break;
    }
    // Orders by file name, then by folder path for equal names. The sort is stable, so any
    // remaining ties keep tree order.
    std::stable_sort(files.begin(), files.end(), [](const FileRow* a, const FileRow* b) {
        if (const int c = a->name.compare(b->name))
            return c < 0;
        return static_cast<const FolderRow*>(a->parent)->folder.compare(
                   static_cast<const FolderRow*>(b->parent)->folder) < 0;
    });
    std::vector<ItemPtr> results;
    results.reserve(files.size());
    for (const FileRow* file : files)
        results.push_back(file->result);
    return results;
}

QModelIndex SearchResultsModel::index(int row, int column, const QModelIndex& parent) const
{
    if (row < 0 || column < 0 || column >= kColumnCount)
        return QModelIndex();
    const Node* node = NodeOf(parent);
    if (!node) {
        if (std::size_t(row) >= m_shownUsers.size())
            return QModelIndex();
        // Each index carries its node's pointer; the row is checked against the parent's shown
        // list.
        return createIndex(row, column, static_cast<Node*>(m_shownUsers[std::size_t(row)]));
    }
    if (node->kind == RowKind::User) {
        const auto& shown = static_cast<const UserRow*>(node)->shown;
        if (std::size_t(row) >= shown.size())
            return QModelIndex();
        return createIndex(row, column, static_cast<Node*>(shown[std::size_t(row)]));
    }
    if (node->kind == RowKind::Folder) {
        const auto& shown = static_cast<const FolderRow*>(node)->shown;
        if (std::size_t(row) >= shown.size())
            return QModelIndex();
        return createIndex(row, column, static_cast<Node*>(shown[std::size_t(row)]));
    }
    return QModelIndex();
}

QModelIndex SearchResultsModel::parent(const QModelIndex& child) const
{
    const Node* node = NodeOf(child);
    if (!node || !node->parent)
        return QModelIndex();
    // The parent's row is its place in its own parent's shown list, or in the top level for a user
    // row.
    return createIndex(node->parent->row, 0, node->parent);
}

int SearchResultsModel::rowCount(const QModelIndex& parent) const
{
    // Only column 0 has children, as Qt's tree views expect.
    if (parent.column() > 0)
        return 0;
    const Node* node = NodeOf(parent);
    if (!node)
        return int(m_shownUsers.size());
    if (node->kind == RowKind::User)
        return int(static_cast<const UserRow*>(node)->shown.size());
    if (node->kind == RowKind::Folder)
        return int(static_cast<const FolderRow*>(node)->shown.size());
    return 0;
}

int SearchResultsModel::columnCount(const QModelIndex&) const
{
    return kColumnCount;
}

bool SearchResultsModel::hasChildren(const QModelIndex& parent) const
{
    // Uses the same shown lists as rowCount, so the two always agree.
    return rowCount(parent) > 0;
}

Qt::ItemFlags SearchResultsModel::flags(const QModelIndex& index) const
{
    const Node* node = NodeOf(index);
    if (!node)
        return Qt::NoItemFlags;
    // Telling the view that file rows never have children spares it a
    // lookup per row whenever it lays out the tree.
    if (node->kind == RowKind::File)
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

QVariant SearchResultsModel::data(const QModelIndex& index, int role) const
{
    const Node* node = NodeOf(index);
    if (!node)
        return QVariant();
    if (role == RowKindRole)
        return int(node->kind);
    const int column = index.column();
    if (node->kind == RowKind::User) {
        const auto* user = static_cast<const UserRow*>(node);
        if (role == Qt::DisplayRole) {
            switch (column) {
            case UserColumn:
                return user->name;
            case FreeColumn:
                return SearchResultFreeText(user->freeSlot, user->queue);
            case SpeedColumn:
                return SearchResultSpeedText(user->speed);
            default:
                return QVariant();
            }
        }
        // Centres the "Y" of a free slot; queue lengths keep the default alignment.
        if (role == Qt::TextAlignmentRole && column == FreeColumn && user->freeSlot)
            return int(Qt::AlignCenter);
        return QVariant();
    }
    if (node->kind == RowKind::Folder) {
        // The folder is displayed through ReversePathname, and the tooltip gives the path as
        // received.
        if (role == Qt::DisplayRole && column == FolderColumn)
            return ReversePathname(static_cast<const FolderRow*>(node)->folder);
        if (role == Qt::ToolTipRole && column == FolderColumn)
            return static_cast<const FolderRow*>(node)->folder;
        return QVariant();
    }

    const auto* file = static_cast<const FileRow*>(node);
    if (role == Qt::DisplayRole) {
        switch (column) {
        case FileColumn:
            return file->name;
        case SizeColumn:
            return CommafyNumber(file->size);
        case AttributesColumn:
            return SharedFoldersManager::GetFileItemDisplayString(file->result);
        default:
            return QVariant();
        }
    }
    if (role == Qt::TextAlignmentRole && column == SizeColumn)
        return int(Qt::AlignRight | Qt::AlignVCenter);
    if (column != FileColumn)
        return QVariant();
    // The provider is asked only for these roles of the file column, so painting other cells costs
    // no lookup.
    const bool wantsState = role == DownloadStateRole || role == Qt::DecorationRole || role == Qt::ForegroundRole ||
        role == Qt::ToolTipRole || role == Qt::FontRole;
    if (!wantsState)
        return QVariant();
    SearchResultDownloadState state = SearchResultDownloadState::None;
    if (m_downloadState) {
        // A file's parent is its folder, and the folder's parent is its user, so both casts hold.
        const auto* user = static_cast<const UserRow*>(file->parent->parent);
        state = m_downloadState(user->name, static_cast<const FolderRow*>(file->parent)->folder, file->name);
    }
    // A file queued from here counts as queued until the provider reports a state of its own.
    if (state == SearchResultDownloadState::None && file->queuedHere)
        state = SearchResultDownloadState::Queued;
    switch (role) {
    case DownloadStateRole:
        return int(state);
    case Qt::DecorationRole:
        return state == SearchResultDownloadState::Queued ? QIcon(kDownloadIcon) : QVariant();
    case Qt::ForegroundRole:
        return state == SearchResultDownloadState::Complete ? QColor(Qt::darkGreen) : QVariant();
    case Qt::FontRole:
        if (state == SearchResultDownloadState::Complete) {
            QFont font;
            font.setItalic(true);
            return font;
        }
        return QVariant();
    case Qt::ToolTipRole:
        if (state == SearchResultDownloadState::Queued)
            return tr("Already in the download queue");
        if (state == SearchResultDownloadState::Complete)
            return tr("Already downloaded");
        return QVariant();
    default:
        return QVariant();
    }
}

QVariant SearchResultsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case UserColumn:
        return tr("User");
    case FreeColumn:
        return tr("Free");
    case SpeedColumn:
        return tr("K/s");
    case FolderColumn:
        return tr("Folder");
    case FileColumn:
        return tr("File");
    case SizeColumn:
        return tr("Size");
    case AttributesColumn:
        return tr("Attributes");
    default:
        return QVariant();
    }
}
