#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/Event.h"
#include "core/Item.h"
#include "core/ItemIndex.h"

class Data;
class ItemSet;

enum Primacy : std::int32_t { Primary = 0, Secondary = 1, Tertiary = 2 };
enum OneOrMany : std::int32_t { One = 0, Many = 1 };

struct RelationInfo {
    OneOrMany thisEnd;   // how many items of this type one partner may have
    OneOrMany otherEnd;  // how many partners of the other type one item may have
    bool owning;         // this type owns the other
    bool owned;          // the other type owns this one
};

// Orders types by creation, which keeps every walk over them deterministic.
struct TypeLess {
    bool operator()(const Type* a, const Type* b) const;
};

class Type {
public:
    Type(const Type&) = delete;
    Type& operator=(const Type&) = delete;

    Event<ItemPtr> itemAddedEvent;
    Event<ItemPtr> itemRemovedEvent;
    Event<ConnectionInfo> connectedEvent;
    Event<ConnectionInfo> disconnectedEvent;

    Data* GetOwner() const { return m_owner; }
    const std::string& GetName() const { return m_name; }
    Primacy GetPrimacy() const { return m_primacy; }
    bool IsNullType() const { return m_nullType; }
    bool CreatesOnLookup() const { return m_createOnLookup; }
    std::uint32_t Index() const { return m_index; }
    // Changes to watched items are told to the graph's ChangeWatcher.
    void SetWatched(bool watched) { m_watched = watched; }
    bool IsWatched() const { return m_watched; }

    void RelateToType(Type* other, OneOrMany thisEnd, OneOrMany otherEnd, bool owning = false);
    bool IsRelated(const Type* other) const { return FindRelation(other) != nullptr; }
    RelationInfo GetRelation(const Type* other) const;
    void GetRelatedTypes(std::map<Type*, RelationInfo, TypeLess>& out) const;

    ItemPtr NewItem(const Value& v);
    ItemPtr GetItem(const Value& v);
    ItemPtr operator[](const Value& v) { return GetItem(v); }
    ItemPtr HasItem(const Value& v) const;
    ItemPtr NewItem();
    ItemPtr GetGlobalNullItem();
    ItemSet GetItems() const;
    void GetItems(ItemSet& out) const;
    std::size_t ItemCount() const;
    // Calls f(Item*) for each item in index order; f must not add or remove items.
    template <class F>
    void ForEachItem(F&& f) const
    {
        m_items.ForEach(f);
    }

    // Resumable walk in index order: see ItemIndex::ForEachAfter.
    template <class F>
    bool ForEachItemAfter(bool started, std::string_view value, std::uint64_t identity, F&& f) const
    {
        return m_items.ForEachAfter(started, value, identity, f);
    }

    void RemoveAllItems();
    void Remove();

private:
    friend class Data;
    friend class Item;

    // Everything known about the relation to one other type, by its index.
    struct Slot {
        bool related = false;
        RelationInfo info{};
        Event<ConnectionInfo&>* connectionHandlers = nullptr;
        Event<ConnectionInfo&>* disconnectionHandlers = nullptr;
    };

    Type(Data* owner, std::string name, Primacy primacy, bool nullType, bool createOnLookup, std::uint32_t index);
    ~Type();
    const RelationInfo* FindRelation(const Type* other) const
    {
        return other->m_index < m_slots.size() && m_slots[other->m_index].related ? &m_slots[other->m_index].info
                                                                                  : nullptr;
    }
    Slot& SlotFor(const Type* other);
    Item* CreateItem(const Value& v, ItemIndex::Position at);
    void Unindex(Item* item);
    void DestroyItemsQuietly();

    Data* m_owner;
    std::string m_name;
    Primacy m_primacy;
    bool m_nullType;
    bool m_createOnLookup;
    bool m_watched = false;
    std::uint32_t m_index;
    std::vector<Slot> m_slots;
    ItemIndex m_items;  // by value, or by identity for a null type
};

inline bool TypeLess::operator()(const Type* a, const Type* b) const
{
    return a->Index() < b->Index();
}

template <class F>
void Item::ForEachPartner(const Type* type, F&& f) const
{
    m_links.ForEachOfType(type->Index(), [&](const LinkSet::Entry& e) { f(e.item); });
}

template <class F>
void Item::ForEachPartnerUntil(const Type* type, F&& f) const
{
    m_links.ForEachOfTypeUntil(type->Index(), [&](const LinkSet::Entry& e) { return f(e.item); });
}
