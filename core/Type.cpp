/*
 * Holds one type's items in an index sorted by value (by identity for a null type), plus one slot
 * per other type's index for relation data and handler events. Lookups find or create with a
 * single LowerBound search. Creation stamps a serial, touches the item for the sweep, tells the
 * watcher and fires both added events. RelateToType writes both sides.
 */
#include "core/Type.h"

#include "core/Data.h"

Type::Type(Data* owner, std::string name, Primacy primacy, bool nullType, bool createOnLookup, std::uint32_t index)
    : m_owner(owner),
      m_name(std::move(name)),
      m_primacy(primacy),
      m_nullType(nullType),
      m_createOnLookup(createOnLookup),
      m_index(index),
      m_items(nullType)
{
}

Type::~Type()
{
    // Items are deleted directly, not through the owner's RemoveItems; the slots own their handler
    // events.
    DestroyItemsQuietly();
    for (Slot& slot : m_slots) {
        delete slot.connectionHandlers;
        delete slot.disconnectionHandlers;
    }
}

void Type::DestroyItemsQuietly()
{
    m_items.ForEach([](Item* item) { delete item; });
    m_items.Clear();
}

Type::Slot& Type::SlotFor(const Type* other)
{
    // The slot vector grows on demand: relating to a type with index 7 when there are 3 slots
    // resizes it to 8.
    if (other->m_index >= m_slots.size())
        m_slots.resize(other->m_index + 1);
    return m_slots[other->m_index];
}

void Type::RelateToType(Type* other, OneOrMany thisEnd, OneOrMany otherEnd, bool owning)
{
    if (IsRelated(other))
        throw AlreadyRelatedException();
    Slot& mine = SlotFor(other);
    mine.related = true;
    mine.info = RelationInfo{thisEnd, otherEnd, owning, false};
    // For a type related to itself this second record overwrites the first.
    Slot& theirs = other->SlotFor(this);
    theirs.related = true;
    // The other side gets the ends swapped, and owning becomes owned.
    theirs.info = RelationInfo{otherEnd, thisEnd, false, owning};
    // Any schema data the owner has cached is stale after a new relation.
    m_owner->m_schemaCacheValid = false;
}

RelationInfo Type::GetRelation(const Type* other) const
{
    const RelationInfo* r = FindRelation(other);
    if (!r)
        throw NotRelatedException();
    return *r;
}

void Type::GetRelatedTypes(std::map<Type*, RelationInfo, TypeLess>& out) const
{
    out.clear();
    for (std::uint32_t index = 0; index < m_slots.size(); ++index)
        if (m_slots[index].related)
            out[m_owner->m_typesByIndex[index]] = m_slots[index].info;
}

Item* Type::CreateItem(const Value& v, ItemIndex::Position at)
{
    Item* item = new Item(this, v, m_owner->NextSerial());
    // A null type orders by identity, so the position from a value search is not used.
    if (m_nullType)
        m_items.Insert(item);
    else
        m_items.InsertAt(at, item);
    // It may stay unconnected: the sweep looks at it.
    m_owner->Touch(item);
    // The watcher hears first, then the type's event, then the graph-wide one.
    if (m_watched && m_owner->m_watcher)
        m_owner->m_watcher->ItemCreated(item);
    ItemPtr p(item);
    itemAddedEvent.Notify(p);
    m_owner->itemAddedEvent.Notify(p);
    return item;
}

ItemPtr Type::NewItem(const Value& v)
{
    if (m_nullType)
        throw NullTypeException();
    // One search serves both the lookup and the insertion.
    const ItemIndex::Position at = m_items.LowerBound(v.bytes());
    // The item at the lower bound equals v only when v is present, so NewItem returns an existing
    // item rather than adding a duplicate.
    if (Item* found = m_items.At(at); found && found->GetValue() == v)
        return found;
    return CreateItem(v, at);
}

ItemPtr Type::GetItem(const Value& v)
{
    if (m_nullType)
        throw NullTypeException();
    const ItemIndex::Position at = m_items.LowerBound(v.bytes());
    if (Item* found = m_items.At(at); found && found->GetValue() == v)
        return found;
    return m_createOnLookup ? CreateItem(v, at) : nullptr;
}

ItemPtr Type::HasItem(const Value& v) const
{
    if (m_nullType)
        throw NullTypeException();
    return m_items.Find(v.bytes());
}

ItemPtr Type::NewItem()
{
    if (!m_nullType)
        throw NullTypeException();
    return CreateItem(Value(), {});
}

ItemPtr Type::GetGlobalNullItem()
{
    if (!m_nullType)
        throw NullTypeException();
    // The first item in identity order serves as the global one; an empty type gets one made.
    if (Item* first = m_items.Front())
        return first;
    return NewItem();
}

ItemSet Type::GetItems() const
{
    ItemSet out;
    GetItems(out);
    return out;
}

void Type::GetItems(ItemSet& out) const
{
    out.clear();
    if (m_nullType)
        m_items.ForEach([&](Item* item) { out.insert(out.end(), ItemPtr(item)); });  // already in identity order
    else
        m_items.ForEach([&](Item* item) { out.insert(ItemPtr(item)); });
}

std::size_t Type::ItemCount() const
{
    return m_items.Size();
}

void Type::Unindex(Item* item)
{
    m_items.Erase(item);
}

void Type::RemoveAllItems()
{
    // Items are collected first because the walk must not remove items, then the owner removes
    // them in one batch.
    std::vector<Item*> items;
    items.reserve(ItemCount());
    ForEachItem([&](Item* item) { items.push_back(item); });
    m_owner->RemoveItems(items);
}

void Type::Remove()
{
    RemoveAllItems();
    m_owner->m_types.erase(m_name);
    for (std::uint32_t index = 0; index < m_slots.size(); ++index) {
        if (!m_slots[index].related)
            continue;
        Type* other = m_owner->m_typesByIndex[index];
        // Only the other type's slot for this type is cleared; a relation to itself needs nothing,
        // since these slots are destroyed along with this type.
        if (other && other != this && m_index < other->m_slots.size())
            other->m_slots[m_index].related = false;
    }
    m_owner->m_typesByIndex[m_index] = nullptr;
    // Nothing may use this type after Remove returns.
    delete this;
}
