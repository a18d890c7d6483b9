#pragma once

#include <QDialog>

class GraphTypesModel;
class QLabel;
class QTableView;
class TypeItemsModel;

// "&Data > Types and Items": every type with its item count, and the items
// of the chosen type. Read-only; opening an item shows its connections.
class DataDialog : public QDialog {
    Q_OBJECT
public:
    explicit DataDialog(QWidget* parent = nullptr);

    QTableView* TypeView() const { return m_types; }
    QTableView* ItemView() const { return m_items; }
    void ShowType(int row);

private slots:
    void OnItemActivated(const QModelIndex& index);

private:
    GraphTypesModel* m_typeModel;
    TypeItemsModel* m_itemModel = nullptr;
    QTableView* m_types;
    QTableView* m_items;
    QLabel* m_itemsLabel;
};
