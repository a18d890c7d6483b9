#pragma once

#include <QString>
#include <QWidget>

#include "core/Data.h"

class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QSplitter;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;
class SearchResultsForm;
class SearchSweeper;

// The "Search" tab: the search line, the tabs of manual searches and of
// wish-list searches, the wish list itself and the related searches.
class SearchForm : public QWidget, public DataHandler {
    Q_OBJECT
public:
    explicit SearchForm(QWidget* parent = nullptr);
    ~SearchForm() override;

    // Declares the search tabs' schema and connects the server session and
    // the peer layer; needs both, and the toolbar when there is one.
    void Init();

    // The tab of a search token, created once per token; a wish-list search
    // reuses its entry's tab.
    SearchResultsForm* CreateSearchForm(uint token, const QString& text, bool isWishList);
    SearchResultsForm* FormOfToken(uint token) const;
    // Closes a results tab: the tab and its rows go at once, its searches
    // and their results in slices after, then the graph is swept.
    void CloseSearchForm(SearchResultsForm* form);
    SearchSweeper* Sweeper() const { return m_sweeper; }
    // Sends a manual search and asks for related searches.
    void StartSearch(const QString& text);

    QLineEdit* SearchLine() const { return m_searchLine; }
    QTabWidget* ManualTabs() const { return m_manualTabs; }
    QTabWidget* WishListTabs() const { return m_wishListTabs; }
    QTreeWidget* WishListTree() const { return m_wishList; }
    QListWidget* RelatedSearches() const { return m_related; }

public slots:
    void OnSearchRequested(uint token, const QString& text, bool isWishList);
    void OnUserSearchResults(ItemPtr searchResults);
    void OnSearchCorrelations(const QString& text);
    void OnActionTriggered(QWidget* widget, QString id);

signals:
    // "Browse Folder" on a result: open that user's share at that remote folder.
    void BrowseFolderRequested(const QString& user, const QString& folder);

private:
    void OnSearchReturnPressed();
    void OnAddToWishListClicked();
    void OnTabCloseRequested(QTabWidget* tabs, int index);
    void OnRowsShown(SearchResultsForm* form);
    void ShowCorrelationsOf(const QString& text);
    void OnRelatedClicked(QListWidgetItem* item);
    void OnRelatedDoubleClicked(QListWidgetItem* item);

    // Wish-list rows follow the graph.
    void OnWishListItemAdded(ItemPtr item);
    void OnWishListItemRemoved(ItemPtr item);
    void OnWishListEnabledChanged(ConnectionInfo& info);
    void OnWishListRowChanged(QTreeWidgetItem* row, int column);
    void FillWishListRow(QTreeWidgetItem* row, ItemPtr item);
    void RefreshWishListActionTexts();
    QTreeWidgetItem* RowOf(ItemPtr item) const;

    QLineEdit* m_searchLine;
    QTabWidget* m_areas;
    QTabWidget* m_manualTabs;
    QTabWidget* m_wishListTabs;
    QTreeWidget* m_wishList;
    QListWidget* m_related;
    QSplitter* m_resultsSplitter;
    SearchSweeper* m_sweeper;
    bool m_fillingWishList = false;
};
