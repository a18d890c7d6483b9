/*
 * Table models behind the graph inspection dialogs: a list of types taken again on each Refresh,
 * and item lists that snapshot Item pointers through a subclass's Collect and show them kBatch
 * rows at a time. ItemRemovalWatch registers a handler on the item-removed event. ItemListModel
 * answers any removal by marking its list stale, returning no items while stale, and taking the
 * whole list again on the next turn of the event loop. ItemLabel gives the short text that the
 * lists show for an item.
 */
#include "presentation/GraphModels.h"

#include <QCoreApplication>
#include <QTimer>

#include <map>

namespace {
// Every string here is translated in the "GraphModels" context.
QString Tr(const char* text)
{
    return QCoreApplication::translate("GraphModels", text);
}

QString PrimacyName(Primacy p)
{
    // A value outside the three listed shows as an empty string.
    switch (p) {
    case Primary:
        return Tr("Primary");
    case Secondary:
        return Tr("Secondary");
    case Tertiary:
        return Tr("Tertiary");
    }
    return QString();
}
}  // namespace

QString ItemLabel(ItemPtr item)
{
    if (item.IsNull())
        return QString();
    // An item whose type IsNullType shows its identity: identity 42 reads "#42".
    if (item.GetType()->IsNullType())
        return QStringLiteral("#%1").arg(item->Identity());
    QString text = item.AsString();
    // Values can be long (chat text, messages): the dialogs show the start.
    if (text.size() > 200)
        text = text.left(200) + QStringLiteral("...");
    return text;
}

GraphTypesModel::GraphTypesModel(QObject* parent) : QAbstractTableModel(parent)
{
    // Filled in the constructor, so a new view sees the types at once.
    Refresh();
}

int GraphTypesModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_types.size());
}

int GraphTypesModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 3;
}

QVariant GraphTypesModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_types.size()))
        return {};
    Type* type = m_types[index.row()];
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case 0:
            return QString::fromStdString(type->GetName());
        case 1:
            return qulonglong(type->ItemCount());
        case 2:
            return PrimacyName(type->GetPrimacy());
        }
    } else if (role == Qt::TextAlignmentRole && index.column() == 1) {
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    }
    return {};
}

QVariant GraphTypesModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case 0:
        return Tr("Type");
    case 1:
        return Tr("Items");
    case 2:
        return Tr("Primacy");
    }
    return {};
}

Type* GraphTypesModel::TypeAt(int row) const
{
    return row >= 0 && row < int(m_types.size()) ? m_types[row] : nullptr;
}

void GraphTypesModel::Refresh()
{
    beginResetModel();
    // Gathered into a map keyed by name, so rows come in name order; the item counts are read live
    // in data().
    std::map<std::string, Type*> types;
    d.GetTypes(types);
    m_types.clear();
    for (const auto& [name, type] : types)
        m_types.push_back(type);
    endResetModel();
}

ItemRemovalWatch::ItemRemovalWatch(std::function<void(ItemPtr)> callback)
    : m_callback(std::move(callback)),
      m_handler(new EventHandler<ItemRemovalWatch, ItemPtr>(this, &ItemRemovalWatch::OnRemoved))
{
    // The handler calls OnRemoved on this watch; the destructor only flags it and leaves the
    // deletion to the event.
    d.itemRemovedEvent.Add(static_cast<EventHandlerBase<ItemPtr>*>(m_handler));
}

ItemRemovalWatch::~ItemRemovalWatch()
{
    // The event drops and destroys the handler at its next delivery.
    m_handler->removed = true;
}

void ItemRemovalWatch::OnRemoved(ItemPtr item)
{
    m_callback(item);
}

ItemListModel::ItemListModel(QObject* parent)
    : QAbstractTableModel(parent), m_watch([this](ItemPtr item) { OnItemRemoved(item); })
{
}

int ItemListModel::rowCount(const QModelIndex& parent) const
{
    // Only fetched rows exist for the view; the rest arrive through fetchMore.
    return parent.isValid() ? 0 : m_fetched;
}

bool ItemListModel::canFetchMore(const QModelIndex& parent) const
{
    return !parent.isValid() && !m_stale && m_fetched < int(m_items.size());
}

void ItemListModel::fetchMore(const QModelIndex& parent)
{
    if (parent.isValid() || m_stale)
        return;
    // At most kBatch rows per call: 4500 items show as 2000, then 4000, then 4500.
    const int more = std::min<int>(kBatch, int(m_items.size()) - m_fetched);
    if (more <= 0)
        return;
    beginInsertRows({}, m_fetched, m_fetched + more - 1);
    m_fetched += more;
    endInsertRows();
}

ItemPtr ItemListModel::ItemAt(int row) const
{
    // Null while stale: until Retake runs, the list may hold pointers to removed items.
    if (m_stale || row < 0 || row >= m_fetched)
        return ItemPtr();
    return m_items[row];
}

void ItemListModel::Retake()
{
    beginResetModel();
    m_items.clear();
    // Collect is pure virtual, so Retake runs from the derived constructors and not from this
    // base's.
    Collect(m_items);
    m_fetched = std::min<int>(kBatch, int(m_items.size()));
    m_stale = false;
    endResetModel();
}

QString ItemListModel::ShortValue(ItemPtr item)
{
    return ItemLabel(item);
}

void ItemListModel::OnItemRemoved(ItemPtr)
{
    // Which row held it would cost a search per removal (a sweep removes
    // millions): drop the whole list instead, and take it again once.
    if (m_stale)
        return;
    m_stale = true;
    // Deferred with this as context, so a burst of removals leads to one Retake, and none runs
    // once the model is destroyed.
    QTimer::singleShot(0, this, &ItemListModel::Retake);
}

TypeItemsModel::TypeItemsModel(Type* type, QObject* parent) : ItemListModel(parent), m_type(type)
{
    Retake();
}

int TypeItemsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 2;
}

QVariant TypeItemsModel::data(const QModelIndex& index, int role) const
{
    ItemPtr item = ItemAt(index.row());
    if (item.IsNull() || role != Qt::DisplayRole)
        return {};
    // Column 0 is the label; any other column is the link count.
    return index.column() == 0 ? QVariant(ShortValue(item)) : QVariant(qulonglong(item->LinkCount()));
}

QVariant TypeItemsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    return section == 0 ? Tr("Value") : Tr("Connections");
}

void TypeItemsModel::Collect(std::vector<Item*>& out) const
{
    // Reserves the type's item count up front, so collecting a large type does not reallocate as
    // it goes.
    out.reserve(m_type->ItemCount());
    m_type->ForEachItem([&out](Item* item) { out.push_back(item); });
}

ItemLinksModel::ItemLinksModel(ItemPtr item, QObject* parent)
    : ItemListModel(parent), m_item(item), m_subjectWatch([this](ItemPtr removed) { OnSubjectRemoved(removed); })
{
    Retake();
}

int ItemLinksModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 2;
}

QVariant ItemLinksModel::data(const QModelIndex& index, int role) const
{
    ItemPtr item = ItemAt(index.row());
    if (item.IsNull() || role != Qt::DisplayRole)
        return {};
    return index.column() == 0 ? QVariant(QString::fromStdString(item.GetType()->GetName()))
                               : QVariant(ShortValue(item));
}

QVariant ItemLinksModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    return section == 0 ? Tr("Type") : Tr("Value");
}

void ItemLinksModel::Collect(std::vector<Item*>& out) const
{
    // Once the subject is removed, m_item is null and the list is taken again empty.
    if (m_item.IsNull())
        return;
    out.reserve(m_item->LinkCount());
    m_item->ForEachPartner([&out](Item* partner) { out.push_back(partner); });
}

void ItemLinksModel::OnSubjectRemoved(ItemPtr item)
{
    // Only the subject is cleared here; the base model's own watch still brings about the retake.
    if (item == m_item)
        m_item = ItemPtr();
}
