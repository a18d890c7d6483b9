#pragma once

#include <QDialog>
#include <QList>

#include <memory>

#include "core/Data.h"

class ItemRemovalWatch;

class ItemLinksModel;
class QLabel;
class QTableView;
class QToolButton;

// Walks the graph from one item to the items connected to it, with back and
// forward like a browser. Read-only.
class TypeNavigatorDialog : public QDialog {
    Q_OBJECT
public:
    explicit TypeNavigatorDialog(ItemPtr item, QWidget* parent = nullptr);
    ~TypeNavigatorDialog() override;

    void Navigate(ItemPtr item);
    void Back();
    void Forward();
    ItemPtr Current() const;
    QTableView* LinkView() const { return m_links; }

private:
    void Show(ItemPtr item);
    void OnItemRemoved(ItemPtr item);
    void UpdateButtons();

    QList<ItemPtr> m_history;
    int m_position = -1;
    ItemLinksModel* m_model = nullptr;
    QLabel* m_title;
    QTableView* m_links;
    QToolButton* m_back;
    QToolButton* m_forward;
    std::unique_ptr<ItemRemovalWatch> m_watch;
};
