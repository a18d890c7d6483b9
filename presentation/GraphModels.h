#pragma once

#include <QAbstractTableModel>

#include <functional>
#include <vector>

#include "core/Data.h"

// Calls back on every removal of any item, until destroyed.
class ItemRemovalWatch {
public:
    explicit ItemRemovalWatch(std::function<void(ItemPtr)> callback);
    ~ItemRemovalWatch();
    ItemRemovalWatch(const ItemRemovalWatch&) = delete;
    ItemRemovalWatch& operator=(const ItemRemovalWatch&) = delete;

private:
    void OnRemoved(ItemPtr item);

    std::function<void(ItemPtr)> m_callback;
    EventHandlerRoot* m_handler;
};

// Read-only views of the graph for the inspection dialogs. They hold plain
// item pointers taken in one pass and hand rows to the view in batches, so a
// type of a million items opens at once; when any listed item is removed the
// model drops its list and takes it again on the next turn of the event loop.

// Every type with its item count.
class GraphTypesModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit GraphTypesModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    Type* TypeAt(int row) const;
    // Takes the list of types and their counts again.
    void Refresh();

private:
    std::vector<Type*> m_types;
};

// Base of the item lists: a snapshot of item pointers, fetched in batches.
class ItemListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit ItemListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    // The item of a row, or null (also while the list is being taken again).
    ItemPtr ItemAt(int row) const;
    std::size_t TotalCount() const { return m_items.size(); }

    static constexpr int kBatch = 2000;

protected:
    // Fills the list; called at once and after every removal.
    virtual void Collect(std::vector<Item*>& out) const = 0;
    void Retake();
    static QString ShortValue(ItemPtr item);

private:
    void OnItemRemoved(ItemPtr item);

    std::vector<Item*> m_items;
    int m_fetched = 0;
    bool m_stale = false;
    ItemRemovalWatch m_watch;
};

// The items of one type: value and number of connections.
class TypeItemsModel : public ItemListModel {
    Q_OBJECT
public:
    explicit TypeItemsModel(Type* type, QObject* parent = nullptr);

    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

protected:
    void Collect(std::vector<Item*>& out) const override;

private:
    Type* m_type;
};

// The items connected to one item: their type and value.
class ItemLinksModel : public ItemListModel {
    Q_OBJECT
public:
    explicit ItemLinksModel(ItemPtr item, QObject* parent = nullptr);

    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    ItemPtr Subject() const { return m_item; }

protected:
    void Collect(std::vector<Item*>& out) const override;

private:
    void OnSubjectRemoved(ItemPtr item);

    ItemPtr m_item;
    ItemRemovalWatch m_subjectWatch;
};

// How an item reads in the inspection dialogs: its value, or "#identity" for
// an item of a type without values.
QString ItemLabel(ItemPtr item);
