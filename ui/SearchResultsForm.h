#pragma once

#include <QString>
#include <QWidget>

#include <vector>

#include "core/Data.h"

class QComboBox;
class QLineEdit;
class QMenu;
class QModelIndex;
class QTreeView;
class SearchResultsModel;

// The tab of one search (or of one wish-list entry, whose re-runs all land
// here): a filter line with saved filters over the result tree of users,
// folders and files. Registered with the toolbar's "search_results" set.
class SearchResultsForm : public QWidget, public DataHandler {
    Q_OBJECT
public:
    // The form names itself in the graph by a "search_results_widget" item,
    // which holds its expansion modes; a wish-list tab is linked to its
    // entry (wishItem) and starts with the entry's filter.
    SearchResultsForm(const QString& searchText, ItemPtr wishItem, QWidget* parent = nullptr);
    ~SearchResultsForm() override;

    QString SearchText() const { return m_searchText; }
    bool IsWishList() const { return m_isWishList; }
    ItemPtr WidgetItem() const { return m_widgetItem; }
    SearchResultsModel* Model() const { return m_model; }
    QTreeView* Tree() const { return m_tree; }
    QLineEdit* FilterLine() const { return m_filterLine; }

    // One user's answer ("search_results") joins the tree in the next slice.
    void AddResults(ItemPtr searchResults);
    // Queues the files of the rows for download; folders and users give all their shown files.
    void Download(const std::vector<QModelIndex>& rows);

    bool ExpandFolders() const;
    bool ExpandUsers() const;
    void SetExpandFolders(bool on);
    void SetExpandUsers(bool on);
    void SetOrder(int sortColumn);
    // Updates the wish-list action's text after the wish list changed.
    void UpdateWishListActionText();

public slots:
    // Deferred through DelayedInvoker as "1Sort()": a burst of answers sorts once.
    void Sort();
    void OnFilterTextChanged(const QString& text);
    void OnActionTriggered(QWidget* widget, QString id);

signals:
    // The first row became visible (wish-list tabs raise their alert then).
    void RowsShown();
    // "Browse Folder": open the user's share at that remote folder.
    void BrowseFolderRequested(const QString& user, const QString& folder);

private:
    void BuildFilterBar(QWidget* bar);
    void OnRowsInserted(const QModelIndex& parent, int first, int last);
    // Sorting waits for a second after the latest slice, so that a burst sorts once.
    void OnResultsAdded();
    void ApplyExpansion();
    void ExpandUserRow(const QModelIndex& user);
    void OnDoubleClicked(const QModelIndex& index);
    void OnContextMenu(const QPoint& position);
    void DownloadSelection(bool wholeFolders);
    std::vector<QModelIndex> SelectedRows() const;
    void OnHeaderClicked(int section);
    void UpdateOrderTexts();
    void UpdateExpandTexts();
    void SetActionText(const char* id, const QString& text);

    void FillSavedFilters();
    void OnSavedFilterChosen(int index);
    void OnSaveFilterClicked();
    void OnRemoveFilterClicked();
    void OnFilterHelpClicked();
    void OnSavedFilterItem(ItemPtr item);
    void OnDownloadStateChanged(ConnectionInfo& info);

    QString m_searchText;
    bool m_isWishList;
    ItemPtr m_widgetItem;
    SearchResultsModel* m_model;
    QTreeView* m_tree;
    QLineEdit* m_filterLine;
    QComboBox* m_savedFilters;
    bool m_rowsShown = false;
};
