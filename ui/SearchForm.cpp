/*
 * Builds the search tab: a search line, two tab areas (manual searches, and wish-list searches
 * beneath a wish-list tree) and a related-searches list beside them. A search typed here goes to
 * the server, which reports it back through SearchRequested; that call makes the results tab, and
 * the form's widget item is linked to the search_request item. Peer results arrive through
 * OnUserSearchResults and reach the form found on their request. Wish-list rows mirror
 * wish_list_item graph items through added, removed and connection handlers, and ticking a row
 * writes back through WishList. Closing a tab deletes its form and sweeps the requests it held.
 */
#include "ui/SearchForm.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "core/ItemSet.h"
#include "net/Server.h"
#include "peer/PeerMessenger.h"
#include "presentation/SearchResultsModel.h"
#include "presentation/SearchSchema.h"
#include "presentation/SearchSweeper.h"
#include "presentation/WishList.h"
#include "ui/ActionSetToolBar.h"
#include "ui/EventToolBar.h"
#include "ui/SearchResultsForm.h"

namespace {
const QString kSearchIcon = QStringLiteral(":/icons/search_icon");
const QString kWishListIcon = QStringLiteral(":/icons/wishlist_icon");
// What the related searches pane gets once it has entries.
constexpr int kRelatedWidth = 150;

// Turns a search_results_widget item into its form pointer; a null item gives null.
SearchResultsForm* FormOf(ItemPtr widgetItem)
{
    return widgetItem ? widgetItem.AsPointer<SearchResultsForm>() : nullptr;
}
}  // namespace

// The sweeper is made up front, owned by this form, for CloseSearchForm to use.
SearchForm::SearchForm(QWidget* parent) : QWidget(parent), m_sweeper(new SearchSweeper(this))
{
    setObjectName(QStringLiteral("searchForm"));
    auto* layout = new QVBoxLayout(this);

    auto* line = new QHBoxLayout;
    auto* label = new QLabel(tr("&Search:"));
    m_searchLine = new QLineEdit;
    m_searchLine->setObjectName(QStringLiteral("searchLine"));
    m_searchLine->setClearButtonEnabled(true);
    label->setBuddy(m_searchLine);
    auto* addWish = new QPushButton(QIcon(kWishListIcon), tr("Add to Wishlist"));
    addWish->setObjectName(QStringLiteral("addToWishList"));
    line->addWidget(label);
    line->addWidget(m_searchLine, 1);
    line->addWidget(addWish);
    layout->addLayout(line);

    m_areas = new QTabWidget;
    m_areas->setObjectName(QStringLiteral("searchAreas"));
    m_areas->setAccessibleName(tr("Searches"));
    m_manualTabs = new QTabWidget;
    m_manualTabs->setObjectName(QStringLiteral("manualSearches"));
    m_manualTabs->setAccessibleName(tr("Manual searches"));
    m_manualTabs->setTabsClosable(true);
    m_manualTabs->setDocumentMode(true);
    m_areas->addTab(m_manualTabs, QIcon(kSearchIcon), tr("Manual Searches"));

    auto* wishSplitter = new QSplitter(Qt::Vertical);
    wishSplitter->setObjectName(QStringLiteral("wishListSplitter"));
    m_wishList = new QTreeWidget;
    m_wishList->setObjectName(QStringLiteral("wishList"));
    m_wishList->setAccessibleName(tr("Wish list"));
    m_wishList->setHeaderLabels({tr("Wish List Search"), tr("Enabled"), tr("Filter")});
    m_wishList->setRootIsDecorated(false);
    m_wishList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_wishList->setSortingEnabled(true);
    m_wishList->sortByColumn(0, Qt::AscendingOrder);
    m_wishList->setColumnWidth(0, 260);
    m_wishListTabs = new QTabWidget;
    m_wishListTabs->setObjectName(QStringLiteral("wishListSearches"));
    m_wishListTabs->setAccessibleName(tr("Wish list searches"));
    m_wishListTabs->setTabsClosable(true);
    m_wishListTabs->setDocumentMode(true);
    wishSplitter->addWidget(m_wishList);
    wishSplitter->addWidget(m_wishListTabs);
    // Starting heights: the wish-list tree above, its results tabs below.
    wishSplitter->setSizes({150, 450});
    m_areas->addTab(wishSplitter, QIcon(kWishListIcon), tr("Wish List Searches"));

    m_related = new QListWidget;
    m_related->setObjectName(QStringLiteral("relatedSearches"));
    m_related->setAccessibleName(tr("related searches"));
    auto* relatedPane = new QWidget;
    auto* relatedLayout = new QVBoxLayout(relatedPane);
    relatedLayout->setContentsMargins(0, 0, 0, 0);
    auto* relatedLabel = new QLabel(tr("&related searches"));
    relatedLabel->setBuddy(m_related);
    relatedLayout->addWidget(relatedLabel);
    relatedLayout->addWidget(m_related);

    m_resultsSplitter = new QSplitter(Qt::Horizontal);
    m_resultsSplitter->setObjectName(QStringLiteral("searchSplitter"));
    m_resultsSplitter->addWidget(m_areas);
    m_resultsSplitter->addWidget(relatedPane);
    m_resultsSplitter->setStretchFactor(0, 1);
    // {1, 0} starts the related pane collapsed; ShowCorrelationsOf opens it once it has entries.
    m_resultsSplitter->setSizes({1, 0});
    layout->addWidget(m_resultsSplitter, 1);
    // Giving the form focus puts it in the search line.
    setFocusProxy(m_searchLine);

    connect(m_searchLine, &QLineEdit::returnPressed, this, &SearchForm::OnSearchReturnPressed);
    connect(addWish, &QPushButton::clicked, this, &SearchForm::OnAddToWishListClicked);
    connect(m_manualTabs, &QTabWidget::tabCloseRequested, this,
            [this](int index) { OnTabCloseRequested(m_manualTabs, index); });
    connect(m_wishListTabs, &QTabWidget::tabCloseRequested, this,
            [this](int index) { OnTabCloseRequested(m_wishListTabs, index); });
    // Switching manual tabs shows the related searches of that tab's query; switching wish-list
    // tabs leaves the list alone.
    connect(m_manualTabs, &QTabWidget::currentChanged, this, [this](int index) {
        if (auto* form = qobject_cast<SearchResultsForm*>(m_manualTabs->widget(index)))
            ShowCorrelationsOf(form->SearchText());
    });
    connect(m_related, &QListWidget::itemClicked, this, &SearchForm::OnRelatedClicked);
    connect(m_related, &QListWidget::itemDoubleClicked, this, &SearchForm::OnRelatedDoubleClicked);
    connect(m_wishList, &QTreeWidget::itemChanged, this, &SearchForm::OnWishListRowChanged);
}

SearchForm::~SearchForm()
{
    // Detaches the graph handlers registered in Init before the widgets they touch are destroyed.
    RemoveDataHandlers();
}

void SearchForm::Init()
{
    // The search schema is created before handlers are registered on its types.
    SearchSchema::Create();
    AddItemAddedHandler("wish_list_item", &SearchForm::OnWishListItemAdded);
    AddItemRemovedHandler("wish_list_item", &SearchForm::OnWishListItemRemoved);
    // Enabled being connected or disconnected, and a filter text being connected, all refill the
    // row through the same handler.
    AddConnectionHandler("wish_list_item", "wish_list_item_enabled", &SearchForm::OnWishListEnabledChanged);
    AddDisconnectionHandler("wish_list_item", "wish_list_item_enabled", &SearchForm::OnWishListEnabledChanged);
    AddConnectionHandler("wish_list_item", "wish_list_item_filter_text", &SearchForm::OnWishListEnabledChanged);
    // Rows for wish-list items that already exist are built here, since the added handler only
    // reports later ones.
    for (ItemPtr item : g("wish_list_item"))
        OnWishListItemAdded(item);

    // The server, peer messenger and toolbar hookups are each skipped when that object is absent.
    if (gp_server) {
        connect(gp_server, &Server::SearchRequested, this, &SearchForm::OnSearchRequested);
        connect(gp_server, &Server::SearchCorrelations, this, &SearchForm::OnSearchCorrelations);
    }
    if (peerMessenger)
        connect(peerMessenger, &PeerMessenger::SearchResults, this, &SearchForm::OnUserSearchResults);
    if (actionBar) {
        actionBar->RegisterWidget(m_wishList, QStringLiteral("wish_list"));
        connect(actionBar, &ActionSetToolBar::ActionTriggered, this, &SearchForm::OnActionTriggered);
    }
}

void SearchForm::OnSearchReturnPressed()
{
    // Trimmed, so whitespace-only input starts nothing and the query carries no stray spaces.
    const QString text = m_searchLine->text().trimmed();
    if (text.isEmpty())
        return;
    StartSearch(text);
    m_searchLine->clear();
}

void SearchForm::StartSearch(const QString& text)
{
    // Without a server session nothing is sent and no tab appears.
    if (!gp_server)
        return;
    // The server session reports the search back (SearchRequested), which makes its tab.
    gp_server->FileSearch(text, false);
    // The related searches come back later through OnSearchCorrelations.
    gp_server->GetSearchCorrelations(text);
}

void SearchForm::OnAddToWishListClicked()
{
    WishList::Add(m_searchLine->text().trimmed());
}

void SearchForm::OnSearchRequested(uint token, const QString& text, bool isWishList)
{
    // A manual search always gets a tab and is brought to the front, switching the outer area to
    // manual searches first so the tab is visible.
    if (!isWishList) {
        SearchResultsForm* form = CreateSearchForm(token, text, false);
        m_areas->setCurrentWidget(m_manualTabs);
        m_manualTabs->setCurrentWidget(form);
        return;
    }
    // A wish-list search joins its entry's tab when there is one; otherwise
    // the tab waits for the first results, so that searches nobody answers
    // leave no empty tabs behind.
    ItemPtr wish = WishList::Find(text);
    // With isWishList set, CreateSearchForm finds the wish's existing form and attaches this
    // request to it.
    if (WishList::IsEnabled(wish) && wish["search_results_widget"])
        CreateSearchForm(token, text, true);
}

SearchResultsForm* SearchForm::FormOfToken(uint token) const
{
    // Looks the request up by token without creating it; an unknown token gives null.
    ItemPtr request = d.GetType("search_request")->HasItem(Value(token));
    return request ? FormOf(request["search_results_widget"]) : nullptr;
}

// Reuses before creating, in order: the form already on this request, then, for a wish-list
// search, the form already on the wish, to which the request is attached so its results find that
// form. Only when neither exists is a new form made, linked to the request and added as a tab in
// the area that matches isWishList.
SearchResultsForm* SearchForm::CreateSearchForm(uint token, const QString& text, bool isWishList)
{
    ItemPtr request = d.GetType("search_request")->HasItem(Value(token));
    if (SearchResultsForm* existing = request ? FormOf(request["search_results_widget"]) : nullptr)
        return existing;
    ItemPtr wish = isWishList ? WishList::Find(text) : ItemPtr();
    if (SearchResultsForm* existing = wish ? FormOf(wish["search_results_widget"]) : nullptr) {
        if (request)
            existing->WidgetItem() += request;
        return existing;
    }

    // The form gets the wish item, which is null for a manual search.
    auto* form = new SearchResultsForm(text, wish);
    if (request)
        form->WidgetItem() += request;
    // The lambda captures the form, so OnRowsShown knows which tab showed rows.
    connect(form, &SearchResultsForm::RowsShown, this, [this, form] { OnRowsShown(form); });
    connect(form, &SearchResultsForm::BrowseFolderRequested, this, &SearchForm::BrowseFolderRequested);
    QTabWidget* tabs = isWishList ? m_wishListTabs : m_manualTabs;
    // The tab's text and tooltip are the query, with the icon of its area.
    const int index = tabs->addTab(form, QIcon(isWishList ? kWishListIcon : kSearchIcon), text);
    tabs->setTabToolTip(index, text);
    return form;
}

void SearchForm::OnUserSearchResults(ItemPtr searchResults)
{
    ItemPtr request = searchResults["search_request"];
    // Results not tied to a search request are dropped.
    if (!request)
        return;
    SearchResultsForm* form = FormOf(request["search_results_widget"]);
    // For a wish-list request, results for a wish that is disabled or no longer found are dropped,
    // and a missing tab is created here, so the first results open it.
    if (request.IsConnected("wishlist_search")) {
        const QString text = request["search_request_text"].AsString();
        if (!WishList::IsEnabled(WishList::Find(text)))
            return;
        if (!form)
            form = CreateSearchForm(request.AsUInt(), text, true);
    }
    // A manual request whose form is missing drops its results.
    if (form)
        form->AddResults(searchResults);
}

// Raises at most one toolbar event per wish-list form: the first time rows show, the widget item
// is connected to the alerted item, and later calls see that connection and return. Manual
// searches never raise one.
void SearchForm::OnRowsShown(SearchResultsForm* form)
{
    if (!form->IsWishList())
        return;
    ItemPtr widget = form->WidgetItem();
    ItemPtr alerted = d.GetType("search_results_widget_alerted")->GetGlobalNullItem();
    if (widget.IsConnected(alerted))
        return;
    widget += alerted;
    if (eventToolBar)
        eventToolBar->AddEvent(kWishListIcon, form->SearchText(), form,
                               tr("Wish list search results: %1").arg(form->SearchText()));
}

void SearchForm::OnTabCloseRequested(QTabWidget* tabs, int index)
{
    if (auto* form = qobject_cast<SearchResultsForm*>(tabs->widget(index)))
        CloseSearchForm(form);
}

void SearchForm::CloseSearchForm(SearchResultsForm* form)
{
    ItemPtr widget = form->WidgetItem();
    // The requests are read before the form is deleted, since they are reached through the form's
    // widget item.
    const ItemSet requests = widget.GetItems("search_request");
    // Both tab areas are tried, so a form is removed wherever it sits.
    for (QTabWidget* tabs : {m_manualTabs, m_wishListTabs}) {
        const int index = tabs->indexOf(form);
        if (index >= 0)
            tabs->removeTab(index);
    }
    // The rows go with the form; the answers with their searches.
    delete form;
    m_sweeper->Sweep(requests);
}

void SearchForm::OnSearchCorrelations(const QString& text)
{
    // Results for the shown tab's query, or when no manual tab is current, refresh the list;
    // others are read from the graph when their tab is selected.
    auto* form = qobject_cast<SearchResultsForm*>(m_manualTabs->currentWidget());
    if (!form || form->SearchText() == text)
        ShowCorrelationsOf(text);
}

void SearchForm::ShowCorrelationsOf(const QString& text)
{
    m_related->clear();
    ItemPtr query = d.GetType("search_request_text")->HasItem(Value(text));
    if (query) {
        // The query's correlation items are listed in the order SortNumericBy gives for
        // correlation_rank.
        for (ItemPtr correlation : query.GetItems("search_correlation").SortNumericBy("correlation_rank", true))
            m_related->addItem(correlation["correlation_text"].AsString());
    }
    if (m_related->count() > 0) {
        const int total = m_resultsSplitter->width();
        // The pane opens to kRelatedWidth and the results get the rest, at least 1: a 900-pixel
        // splitter gives {750, 150}. An empty list leaves the sizes as they are.
        m_resultsSplitter->setSizes({std::max(1, total - kRelatedWidth), kRelatedWidth});
    }
}

void SearchForm::OnRelatedClicked(QListWidgetItem* item)
{
    // A single click only fills the line; a double click also starts the search.
    m_searchLine->setText(item->text());
}

void SearchForm::OnRelatedDoubleClicked(QListWidgetItem* item)
{
    m_searchLine->setText(item->text());
    // Goes through the return handler, so its trimming, empty check and clearing apply.
    OnSearchReturnPressed();
}

QTreeWidgetItem* SearchForm::RowOf(ItemPtr item) const
{
    ItemPtr node = item["wish_list_node"];
    // Reads the row pointer from the item's wish_list_node partner; an item without one has no
    // row.
    return node ? node.AsPointer<QTreeWidgetItem>() : nullptr;
}

void SearchForm::FillWishListRow(QTreeWidgetItem* row, ItemPtr item)
{
    // The flag tells OnWishListRowChanged that the itemChanged signals raised by these setters
    // come from code, so they are not written back to WishList.
    m_fillingWishList = true;
    const bool enabled = WishList::IsEnabled(item);
    row->setText(0, item.AsString());
    row->setCheckState(0, enabled ? Qt::Checked : Qt::Unchecked);
    // Column 0 carries the checkbox; column 1 reads "Y" when enabled and is empty otherwise.
    row->setText(1, enabled ? QStringLiteral("Y") : QString());
    row->setText(2, item["wish_list_item_filter_text"].AsString());
    m_fillingWishList = false;
}

void SearchForm::OnWishListItemAdded(ItemPtr item)
{
    // An item that already has a row does not get a second one.
    if (RowOf(item))
        return;
    auto* row = new QTreeWidgetItem;
    row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
    // Connects a wish_list_node item holding the row pointer to the wish, the link RowOf and
    // removal use.
    item += d.GetType("wish_list_node")->GetItem(Value(row));
    FillWishListRow(row, item);
    m_wishList->addTopLevelItem(row);
    // Each open results form updates its wish-list action text after the list changes.
    RefreshWishListActionTexts();
}

void SearchForm::OnWishListItemRemoved(ItemPtr item)
{
    ItemPtr node = item["wish_list_node"];
    if (!node)
        return;
    // Deleting the row takes it out of the tree; the node item is then removed from the graph.
    delete node.AsPointer<QTreeWidgetItem>();
    node.Remove();
    RefreshWishListActionTexts();
}

void SearchForm::OnWishListEnabledChanged(ConnectionInfo& info)
{
    // info.from is the wish_list_item whose partner changed.
    if (QTreeWidgetItem* row = RowOf(info.from))
        FillWishListRow(row, info.from);
}

void SearchForm::OnWishListRowChanged(QTreeWidgetItem* row, int column)
{
    // Skips refills from FillWishListRow and changes to other columns; only the checkbox in column
    // 0 is written back.
    if (m_fillingWishList || column != 0)
        return;
    // The row's column 0 text is the item's value, so the item is found by that name.
    ItemPtr item = d.GetType("wish_list_item")->HasItem(Value(row->text(0)));
    WishList::SetEnabled(item, row->checkState(0) == Qt::Checked);
}

void SearchForm::RefreshWishListActionTexts()
{
    for (QTabWidget* tabs : {m_manualTabs, m_wishListTabs})
        for (int index = 0; index < tabs->count(); ++index)
            if (auto* form = qobject_cast<SearchResultsForm*>(tabs->widget(index)))
                form->UpdateWishListActionText();
}

void SearchForm::OnActionTriggered(QWidget* widget, QString id)
{
    // Only actions triggered on the wish-list tree are handled here.
    if (widget != m_wishList)
        return;
    if (id == QLatin1String("remove_wish_list_item")) {
        for (QTreeWidgetItem* row : m_wishList->selectedItems())
            WishList::Remove(row->text(0));
    } else if (id == QLatin1String("enable_all_wish_list_items") ||
               id == QLatin1String("disable_all_wish_list_items")) {
        const bool enable = id == QLatin1String("enable_all_wish_list_items");
        // Every wish-list item is set, hidden or not; the rows then refresh through the enabled
        // connection handlers.
        for (ItemPtr item : g("wish_list_item"))
            WishList::SetEnabled(item, enable);
    }
}
