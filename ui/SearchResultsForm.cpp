/*
 * Builds one search tab: a filter bar over a tree view on a SearchResultsModel, with the tab's own
 * state (expansion modes, link to a wish-list entry) kept as items attached to a
 * "search_results_widget" item named by the form's address. Answers come in through AddResults;
 * the model's ResultsAdded asks DelayedInvoker for a deferred Sort, and each rowsInserted batch is
 * opened as the modes say and may raise RowsShown once. Toolbar actions, header clicks,
 * double-clicks and the context menu lead into SetOrder, SetExpandFolders/SetExpandUsers and
 * Download, which gathers files from the model, queues them and marks them queued. Saved filters
 * are "saved_filter" items in the graph, and the combo is rebuilt from them after each add or
 * remove event.
 */
#include "ui/SearchResultsForm.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

#include "core/DelayedInvoker.h"
#include "core/ItemSet.h"
#include "presentation/SearchResultDownloads.h"
#include "presentation/SearchResultRows.h"
#include "presentation/SearchResultsModel.h"
#include "presentation/WishList.h"
#include "ui/ActionSetToolBar.h"
#include "ui/UserMenu.h"

namespace {
// kSet names the toolbar action set the tree registers with; kYes and kNo are the stored values of
// the two expansion modes.
const QString kSet = QStringLiteral("search_results");
const QString kYes = QStringLiteral("yes");
const QString kNo = QStringLiteral("no");
// The sort is deferred this long after an answer, so that a burst sorts once.
constexpr int kSortDelayMs = 1000;
}  // namespace

// m_widgetItem is made from `this` in the initializer list, so the graph can name this form before
// the body runs; the destructor finds the same item by the same address.
SearchResultsForm::SearchResultsForm(const QString& searchText, ItemPtr wishItem, QWidget* parent)
    : QWidget(parent),
      m_searchText(searchText),
      m_isWishList(bool(wishItem)),
      m_widgetItem(d.GetType("search_results_widget")->GetItem(Value(this))),
      m_model(new SearchResultsModel(this))
{
    setObjectName(QStringLiteral("searchResultsForm"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    auto* bar = new QWidget;
    // BuildFilterBar creates m_filterLine and m_savedFilters, which FillSavedFilters and the
    // wish-list setup below need.
    BuildFilterBar(bar);
    layout->addWidget(bar);

    m_tree = new QTreeView;
    m_tree->setObjectName(QStringLiteral("resultTree"));
    m_tree->setAccessibleName(tr("Search results"));
    m_tree->setModel(m_model);
    m_tree->setUniformRowHeights(true);
    m_tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_tree->setExpandsOnDoubleClick(false);
    m_tree->setContextMenuPolicy(Qt::CustomContextMenu);
    m_tree->setAllColumnsShowFocus(true);
    m_tree->header()->setSectionsMovable(true);
    m_tree->header()->setSectionsClickable(true);
    m_tree->header()->setStretchLastSection(true);
    // Starting widths of the first six columns; the last section still stretches to fill the rest.
    const int widths[] = {120, 40, 60, 260, 260, 90};
    for (int column = 0; column < int(std::size(widths)); ++column)
        m_tree->setColumnWidth(column, widths[column]);
    layout->addWidget(m_tree, 1);
    // Giving the tab focus puts it on the tree.
    setFocusProxy(m_tree);

    // Each row's download state is asked of DownloadStateOf, so the model holds no copy that could
    // go stale.
    m_model->SetDownloadStateProvider(&DownloadStateOf);
    // New rows are opened as the modes say and may raise RowsShown; a finished slice of results
    // schedules the deferred sort.
    connect(m_model, &QAbstractItemModel::rowsInserted, this, &SearchResultsForm::OnRowsInserted);
    connect(m_model, &SearchResultsModel::ResultsAdded, this, &SearchResultsForm::OnResultsAdded);
    connect(m_tree, &QTreeView::doubleClicked, this, &SearchResultsForm::OnDoubleClicked);
    connect(m_tree, &QWidget::customContextMenuRequested, this, &SearchResultsForm::OnContextMenu);
    connect(m_tree->header(), &QHeaderView::sectionClicked, this, &SearchResultsForm::OnHeaderClicked);

    // Both expansion modes start on; the order starts as "Order by Available".
    m_widgetItem += d.GetType("expand_folders")->GetItem(Value(kYes));
    m_widgetItem += d.GetType("expand_users")->GetItem(Value(kYes));
    m_model->SetSortColumn(kOrderByAvailable);

    // With no actionBar, no toolbar actions arrive and SetActionText does nothing.
    if (actionBar) {
        actionBar->RegisterWidget(m_tree, kSet);
        // Registers the model's user column with the toolbar under the key "user" for this tree.
        actionBar->AddWidgetColumnKey(m_tree, QStringLiteral("user"), SearchResultsModel::UserColumn);
        connect(actionBar, &ActionSetToolBar::ActionTriggered, this, &SearchResultsForm::OnActionTriggered);
    }
    // The texts are set only after the tree is registered, since SetActionText addresses the
    // toolbar through m_tree.
    UpdateOrderTexts();
    UpdateExpandTexts();
    UpdateWishListActionText();

    // Adding and removing a saved filter both rebuild the combo through the same handler.
    AddItemAddedHandler("saved_filter", &SearchResultsForm::OnSavedFilterItem);
    AddItemRemovedHandler("saved_filter", &SearchResultsForm::OnSavedFilterItem);
    // The download handlers are attached only when the graph has a "download_entry" type.
    if (d.HasType("download_entry")) {
        AddConnectionHandler("download_entry", "download_entry_status", &SearchResultsForm::OnDownloadStateChanged);
        AddDisconnectionHandler("download_entry", "download_entry_status", &SearchResultsForm::OnDownloadStateChanged);
    }
    FillSavedFilters();

    // Adding the entry to the widget item is what lets OnFilterTextChanged find it later as
    // m_widgetItem["wish_list_item"].
    if (wishItem) {
        m_widgetItem += wishItem;
        m_filterLine->setText(wishItem["wish_list_item_filter_text"].AsString());
        // The model is given the filter here directly, because textChanged is not connected yet.
        m_model->SetFilterText(m_filterLine->text());
    }
    // Connected last, so the entry's own filter text is not written back to it and RowsShown
    // cannot fire during construction.
    connect(m_filterLine, &QLineEdit::textChanged, this, &SearchResultsForm::OnFilterTextChanged);
}

SearchResultsForm::~SearchResultsForm()
{
    // Handlers go first, so that no graph event reaches this form while it is being torn down,
    // including while its item is removed.
    RemoveDataHandlers();
    // The item names this form by its address: it must not outlive it.
    if (ItemPtr item = d.GetType("search_results_widget")->HasItem(Value(this)))
        item.Remove();
}

void SearchResultsForm::BuildFilterBar(QWidget* bar)
{
    // Label, filter line (taking the spare width), combo and four buttons in one row.
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(tr("&Filter:"));
    m_filterLine = new QLineEdit;
    m_filterLine->setObjectName(QStringLiteral("filterLine"));
    m_filterLine->setClearButtonEnabled(true);
    // The "&Filter" mnemonic then moves focus to the filter line.
    label->setBuddy(m_filterLine);
    m_savedFilters = new QComboBox;
    m_savedFilters->setObjectName(QStringLiteral("savedFilters"));
    m_savedFilters->setAccessibleName(tr("Saved filters"));
    m_savedFilters->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    auto button = [bar](const QString& text, const char* name) {
        auto* b = new QPushButton(text, bar);
        b->setObjectName(QLatin1String(name));
        return b;
    };
    QPushButton* save = button(tr("Save Filter"), "saveFilter");
    QPushButton* remove = button(tr("Remove Filter"), "removeFilter");
    QPushButton* clear = button(tr("Clear"), "clearFilter");
    QPushButton* help = button(tr("Filter Help"), "filterHelp");
    row->addWidget(label);
    row->addWidget(m_filterLine, 1);
    row->addWidget(m_savedFilters);
    row->addWidget(save);
    row->addWidget(remove);
    row->addWidget(clear);
    row->addWidget(help);
    connect(m_savedFilters, &QComboBox::activated, this, &SearchResultsForm::OnSavedFilterChosen);
    connect(save, &QPushButton::clicked, this, &SearchResultsForm::OnSaveFilterClicked);
    connect(remove, &QPushButton::clicked, this, &SearchResultsForm::OnRemoveFilterClicked);
    // Clearing the line emits textChanged, so the filter is reset along the same path as typing.
    connect(clear, &QPushButton::clicked, m_filterLine, &QLineEdit::clear);
    connect(help, &QPushButton::clicked, this, &SearchResultsForm::OnFilterHelpClicked);
}

void SearchResultsForm::AddResults(ItemPtr searchResults)
{
    m_model->AddSearchResults(searchResults);
}

void SearchResultsForm::OnResultsAdded()
{
    // Sort is named by string with the "1" slot code Qt's SLOT() macro uses, so it must stay a
    // public slot; with no delayedInvoker no sort is scheduled here.
    if (delayedInvoker)
        delayedInvoker->Invoke(this, QStringLiteral("1Sort()"), kSortDelayMs);
}

void SearchResultsForm::Sort()
{
    m_model->Sort();
}

void SearchResultsForm::OnFilterTextChanged(const QString& text)
{
    // A wish-list tab stores each edit on its entry, so the entry keeps the filter the tab was
    // last left with.
    if (m_isWishList) {
        if (ItemPtr wish = m_widgetItem["wish_list_item"])
            wish += d.GetType("wish_list_item_filter_text")->GetItem(Value(text));
    }
    m_model->SetFilterText(text);
    // Rows the filter brings back start as the modes say.
    ApplyExpansion();
    // RowsShown fires at most once per form: the first time any top-level row exists, whether from
    // new results or from a looser filter.
    if (!m_rowsShown && m_model->rowCount() > 0) {
        m_rowsShown = true;
        emit RowsShown();
    }
}

void SearchResultsForm::OnRowsInserted(const QModelIndex& parent, int first, int last)
{
    // The folder mode is read once for the whole batch.
    const bool folders = ExpandFolders();
    for (int row = first; row <= last; ++row) {
        const QModelIndex index = m_model->index(row, 0, parent);
        // User rows open through ExpandUserRow, which also handles their folders; folder rows
        // inserted under an existing user open only when folders are on; file rows are left alone.
        switch (m_model->KindOf(index)) {
        case SearchResultsModel::RowKind::User:
            ExpandUserRow(index);
            break;
        case SearchResultsModel::RowKind::Folder:
            if (folders)
                m_tree->expand(index);
            break;
        default:
            break;
        }
    }
    if (!m_rowsShown && m_model->rowCount() > 0) {
        m_rowsShown = true;
        emit RowsShown();
    }
}

void SearchResultsForm::ExpandUserRow(const QModelIndex& user)
{
    // The user row follows its mode, but its folders can still be opened while it stays closed, so
    // they show open once the user is expanded.
    m_tree->setExpanded(user, ExpandUsers());
    if (!ExpandFolders())
        return;
    const int folders = m_model->rowCount(user);
    for (int row = 0; row < folders; ++row)
        m_tree->expand(m_model->index(row, 0, user));
}

void SearchResultsForm::ApplyExpansion()
{
    const bool users = ExpandUsers();
    const bool folders = ExpandFolders();
    // The two uniform cases use expandAll or collapseAll; only a mixed setting walks the rows.
    if (users && folders) {
        m_tree->expandAll();
        return;
    }
    if (!users && !folders) {
        m_tree->collapseAll();
        return;
    }
    // Mixed case, for example users on and folders off: each folder is closed and each user
    // opened, so folders are listed but their files hidden.
    const int count = m_model->rowCount();
    for (int row = 0; row < count; ++row) {
        const QModelIndex user = m_model->index(row, 0);
        const int folderCount = m_model->rowCount(user);
        for (int f = 0; f < folderCount; ++f)
            m_tree->setExpanded(m_model->index(f, 0, user), folders);
        m_tree->setExpanded(user, users);
    }
}

bool SearchResultsForm::ExpandFolders() const
{
    // Only the exact value "no" turns a mode off; a missing value counts as on.
    return m_widgetItem["expand_folders"].AsString() != kNo;
}

bool SearchResultsForm::ExpandUsers() const
{
    return m_widgetItem["expand_users"].AsString() != kNo;
}

void SearchResultsForm::SetExpandFolders(bool on)
{
    // Stores the mode in the graph, refreshes the toggle's text and re-applies it to every row.
    m_widgetItem += d.GetType("expand_folders")->GetItem(Value(on ? kYes : kNo));
    UpdateExpandTexts();
    ApplyExpansion();
}

void SearchResultsForm::SetExpandUsers(bool on)
{
    m_widgetItem += d.GetType("expand_users")->GetItem(Value(on ? kYes : kNo));
    UpdateExpandTexts();
    ApplyExpansion();
}

void SearchResultsForm::SetOrder(int sortColumn)
{
    // Unlike the burst after answers, a chosen order sorts at once.
    m_model->SetSortColumn(sortColumn);
    UpdateOrderTexts();
    Sort();
}

void SearchResultsForm::SetActionText(const char* id, const QString& text)
{
    // Texts are set per tree, so each tab's toolbar labels reflect that tab's own modes.
    if (actionBar)
        actionBar->SetWidgetActionText(m_tree, QLatin1String(id), text);
}

void SearchResultsForm::UpdateOrderTexts()
{
    // There are two orders: any column other than kOrderByAvailable shows "Order by Fastest" as
    // on.
    const bool available = m_model->SortColumn() == kOrderByAvailable;
    SetActionText("order_by_available", available ? tr("Order by Available [on]") : tr("Order by Available"));
    SetActionText("order_by_fastest", available ? tr("Order by Fastest") : tr("Order by Fastest [on]"));
}

void SearchResultsForm::UpdateExpandTexts()
{
    SetActionText("expand_folders", ExpandFolders() ? tr("Expand Folders [on]") : tr("Expand Folders [off]"));
    SetActionText("expand_users", ExpandUsers() ? tr("Expand Users [on]") : tr("Expand Users [off]"));
}

void SearchResultsForm::UpdateWishListActionText()
{
    // The label depends on whether this search text is in the wish list now, whether or not this
    // is a wish-list tab.
    SetActionText("add_remove_wishlist",
                  WishList::Find(m_searchText) ? tr("Remove from Wish List") : tr("Add to Wishlist"));
}

void SearchResultsForm::OnActionTriggered(QWidget* widget, QString id)
{
    // Every form connects to the same ActionTriggered signal; this check drops actions meant for
    // other tabs' trees.
    if (widget != m_tree)
        return;
    if (id == QLatin1String("order_by_available")) {
        SetOrder(kOrderByAvailable);
    } else if (id == QLatin1String("order_by_fastest")) {
        SetOrder(kOrderByFastest);
    } else if (id == QLatin1String("expand_folders")) {
        SetExpandFolders(!ExpandFolders());
    } else if (id == QLatin1String("expand_users")) {
        SetExpandUsers(!ExpandUsers());
    } else if (id == QLatin1String("add_remove_wishlist")) {
        if (WishList::Find(m_searchText))
            WishList::Remove(m_searchText);
        else
            WishList::Add(m_searchText);
        UpdateWishListActionText();
    }
}

void SearchResultsForm::OnHeaderClicked(int section)
{
    // Only clicks on the two order columns change the order; other headers do nothing here.
    if (section == kOrderByAvailable || section == kOrderByFastest)
        SetOrder(section);
}

void SearchResultsForm::OnDoubleClicked(const QModelIndex& index)
{
    Download({index});
}

void SearchResultsForm::Download(const std::vector<QModelIndex>& rows)
{
    // The linear search keeps each file once when rows overlap, such as a folder and one of its
    // files both selected.
    std::vector<ItemPtr> results;
    for (const QModelIndex& row : rows) {
        std::vector<ItemPtr> files = m_model->FilesToDownload(row);
        for (ItemPtr file : files)
            if (std::find(results.begin(), results.end(), file) == results.end())
                results.push_back(file);
    }
    // A single row keeps the model's file order; stable_sort keeps files of equal name in the
    // order they were gathered.
    if (rows.size() > 1) {
        // Several rows still queue in one alphabetical run.
        std::stable_sort(results.begin(), results.end(), [](ItemPtr a, ItemPtr b) {
            return a["search_result_file_name"].AsString() < b["search_result_file_name"].AsString();
        });
    }
    // Nothing gathered means nothing is queued or marked.
    if (results.empty())
        return;
    QueueSearchResults(results, m_searchText);
    // Rows are marked queued only after the files were handed to the download queue.
    m_model->MarkQueued(results);
}

std::vector<QModelIndex> SearchResultsForm::SelectedRows() const
{
    // selectedRows(0) gives one column-0 index per selected row, however many columns are
    // selected.
    const QModelIndexList selected = m_tree->selectionModel()->selectedRows(0);
    return std::vector<QModelIndex>(selected.begin(), selected.end());
}

void SearchResultsForm::DownloadSelection(bool wholeFolders)
{
    std::vector<QModelIndex> rows = SelectedRows();
    // Each selected file row is replaced by its parent folder; if the folder was selected too,
    // Download keeps its files once.
    if (wholeFolders) {
        for (QModelIndex& row : rows)
            if (m_model->KindOf(row) == SearchResultsModel::RowKind::File)
                row = row.parent();
    }
    Download(rows);
}

void SearchResultsForm::OnContextMenu(const QPoint& position)
{
    const QModelIndex at = m_tree->indexAt(position);
    if (!at.isValid())
        return;
    // A right-click on an unselected row selects just that row; on a selected row the existing
    // multi-selection stays.
    if (!m_tree->selectionModel()->isRowSelected(at.row(), at.parent()))
        m_tree->selectionModel()->select(at, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("resultMenu"));
    // The menu frees itself once closed, and popup does not block.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(QIcon(QStringLiteral(":/icons/download_icon")), tr("Download File(s)"), this,
                    [this] { DownloadSelection(false); });
    menu->addAction(QIcon(QStringLiteral(":/icons/downloads_icon")), tr("Download Folder(s)"), this,
                    [this] { DownloadSelection(true); });
    // User and folder come from the clicked row, not the selection, and are captured by value for
    // the action.
    const QString user = m_model->UserOf(at).AsString();
    const QString folder = m_model->FolderOf(at);
    QAction* browse = menu->addAction(QIcon(QStringLiteral(":/icons/browse_icon")), tr("Browse Folder"), this,
                                      [this, user, folder] { emit BrowseFolderRequested(user, folder); });
    browse->setEnabled(!folder.isEmpty());
    // User options are added only when the row has a user.
    if (!user.isEmpty())
        UserMenuOptions(menu, user, this);
    menu->popup(m_tree->viewport()->mapToGlobal(position));
}

void SearchResultsForm::FillSavedFilters()
{
    // Index 0 is the placeholder; only a real filter's text is remembered for restoring.
    const QString chosen = m_savedFilters->currentIndex() > 0 ? m_savedFilters->currentText() : QString();
    m_savedFilters->clear();
    m_savedFilters->addItem(tr("-- saved filters"));
    for (ItemPtr filter : g("saved_filter").SortAlphabetic(true))
        m_savedFilters->addItem(filter.AsString());
    const int again = chosen.isEmpty() ? -1 : m_savedFilters->findText(chosen);
    // The remembered filter is chosen again if it still exists, otherwise the placeholder.
    m_savedFilters->setCurrentIndex(again > 0 ? again : 0);
}

void SearchResultsForm::OnSavedFilterItem(ItemPtr)
{
    // A removed item is still in the graph while its event runs.
    QTimer::singleShot(0, this, &SearchResultsForm::FillSavedFilters);
}

void SearchResultsForm::OnSavedFilterChosen(int index)
{
    // Choosing the placeholder does nothing; a filter is applied by setting the line, which fires
    // textChanged.
    if (index > 0)
        m_filterLine->setText(m_savedFilters->itemText(index));
}

void SearchResultsForm::OnSaveFilterClicked()
{
    // The text is stored normalized: "  Foo   Bar " becomes "foo bar"; an empty result saves
    // nothing.
    const QString text = m_filterLine->text().simplified().toLower();
    if (text.isEmpty())
        return;
    d.GetType("saved_filter")->GetItem(Value(text));
    // Refilled at once so the new filter can be selected now, not only after the deferred refill.
    FillSavedFilters();
    m_savedFilters->setCurrentIndex(m_savedFilters->findText(text));
}

void SearchResultsForm::OnRemoveFilterClicked()
{
    // The placeholder has nothing to remove.
    if (m_savedFilters->currentIndex() <= 0)
        return;
    // Removing the item raises the removal event, whose deferred refill takes it out of the combo;
    // the filter line keeps its text.
    if (ItemPtr item = d.GetType("saved_filter")->HasItem(Value(m_savedFilters->currentText())))
        item.Remove();
}

void SearchResultsForm::OnFilterHelpClicked()
{
    auto* box = new QMessageBox(
        QMessageBox::Information, tr("Filter Help"),
        tr("<p>Words in the filter must occur in the folder or file name; a word after a dash (-word) must "
           "not. Upper and lower case are alike.</p>"
           "<table>"
           "<tr><td><b>isvbr</b></td><td>only variable bitrate files</td></tr>"
           "<tr><td><b>iscbr</b></td><td>only constant bitrate files</td></tr>"
           "<tr><td><b>minbitrate:</b>n or <b>mbr:</b>n</td><td>bitrate at least n kbit/s</td></tr>"
           "<tr><td><b>minfilesize:</b>n or <b>mfs:</b>n</td><td>file size at least n MB (n × 1,000,000 "
           "bytes)</td></tr>"
           "<tr><td><b>minfilesinfolder:</b>n or <b>mfif:</b>n</td><td>only folders with at least n visible "
           "files</td></tr>"
           "</table>"
           "<p>Example: <i>lackluster -live mbr:192 mfif:3</i></p>"),
        QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("filterHelpBox"));
    // The box frees itself when closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Non-modal, so that the results stay usable beside it.
    box->open();
}

void SearchResultsForm::OnDownloadStateChanged(ConnectionInfo&)
{
    // The rows on screen read their state when painted.
    m_tree->viewport()->update();
}
