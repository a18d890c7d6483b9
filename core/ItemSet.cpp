/*
 * Implements the ItemSet operations by building new sets: each filter walks one set in identity
 * order and appends with the end hint, since matches come out already ordered. Connection tests go
 * through each member's ForEachPartner or IsConnected, and the type-name overloads resolve the
 * type through d.GetType first. The four sorts share one helper that groups members by a key in a
 * std::map and flattens the groups into a list. g and i build sets from a whole type or from one
 * looked-up item.
 */
#include "core/ItemSet.h"

#include <QString>

#include <map>
#include <vector>

#include "core/Data.h"

ItemSet& ItemSet::Add(const ItemSet& other)
{
    insert(other.begin(), other.end());
    return *this;
}

ItemSet ItemSet::operator+(const ItemSet& other) const
{
    ItemSet out(*this);
    out.Add(other);
    return out;
}

ItemSet ItemSet::Common(const ItemSet& other) const
{
    // Walks the smaller set and looks up in the larger, so the cost follows the smaller size; 3
    // members against 10,000 take three lookups.
    const ItemSet& small = size() <= other.size() ? *this : other;
    const ItemSet& large = size() <= other.size() ? other : *this;
    ItemSet out;
    for (const ItemPtr& p : small)
        if (large.count(p))
            out.insert(out.end(), p);
    return out;
}

ItemSet ItemSet::Connected(const ItemSet& other) const
{
    ItemSet out;
    // Two strategies, picked by size: walk this set's members and test their partners against
    // other, or walk other's members and keep their partners that belong to this set.
    if (size() <= other.size()) {
        for (const ItemPtr& p : *this) {
            bool found = false;
            // ForEachPartner cannot be stopped early, so the flag only spares further lookups once
            // one partner has matched.
            p->ForEachPartner([&](Item* partner) {
                if (!found && other.count(partner))
                    found = true;
            });
            if (found)
                out.insert(out.end(), p);
        }
    } else {
        for (const ItemPtr& p : other) {
            p->ForEachPartner([&](Item* partner) {
                if (count(partner))
                    out.insert(partner);
            });
        }
    }
    return out;
}

ItemSet ItemSet::NotConnected(const ItemSet& other) const
{
    ItemSet out;
    for (const ItemPtr& p : *this) {
        bool found = false;
        p->ForEachPartner([&](Item* partner) {
            if (!found && other.count(partner))
                found = true;
        });
        if (!found)
            out.insert(out.end(), p);
    }
    return out;
}

ItemSet ItemSet::Connected(ItemPtr p) const
{
    ItemSet out;
    // A null item connects to nothing: Connected gives an empty set, and NotConnected below gives
    // a copy of the whole set.
    if (!p)
        return out;
    for (const ItemPtr& m : *this)
        if (m->IsConnected(p.get()))
            out.insert(out.end(), m);
    return out;
}

ItemSet ItemSet::NotConnected(ItemPtr p) const
{
    if (!p)
        return *this;
    ItemSet out;
    for (const ItemPtr& m : *this)
        if (!m->IsConnected(p.get()))
            out.insert(out.end(), m);
    return out;
}

ItemSet ItemSet::Connected(const char* typeName) const
{
    // Same result as Connected(g(typeName)) without listing the whole type.
    const Type* t = d.GetType(typeName);
    ItemSet out;
    for (const ItemPtr& m : *this)
        if (m->IsConnected(t))
            out.insert(out.end(), m);
    return out;
}

ItemSet ItemSet::NotConnected(const char* typeName) const
{
    const Type* t = d.GetType(typeName);
    ItemSet out;
    for (const ItemPtr& m : *this)
        if (!m->IsConnected(t))
            out.insert(out.end(), m);
    return out;
}

ItemSet ItemSet::Connected(const char* typeName, const Value& v) const
{
    return Connected(d.GetType(typeName)->HasItem(v));
}

ItemSet ItemSet::NotConnected(const char* typeName, const Value& v) const
{
    return NotConnected(d.GetType(typeName)->HasItem(v));
}

ItemSet ItemSet::GetItems(const char* typeName) const
{
    return d.GetItems(*this, typeName);
}

void ItemSet::Disconnect(const char* typeName) const
{
    for (const ItemPtr& m : *this)
        m->Disconnect(typeName);
}

void ItemSet::Remove() const
{
    // Collects the raw pointers first and hands them all to d.RemoveItems in a single call.
    std::vector<Item*> items;
    items.reserve(size());
    for (const ItemPtr& m : *this)
        items.push_back(m.get());
    d.RemoveItems(items);
}

namespace {
// One pass into an ordered map of key to items (identity order within a key),
// then one list build: descending is the exact reverse of ascending.
template <class Key, class KeyOf>
std::list<ItemPtr> SortBy(const ItemSet& set, bool ascending, KeyOf keyOf)
{
    // Members are visited in identity order, so each group's vector keeps its ties in identity
    // order.
    std::map<Key, std::vector<ItemPtr>> groups;
    for (const ItemPtr& m : set) {
        Key key;
        // A member for which keyOf returns false gets no key and is left out of the result
        // altogether.
        if (keyOf(m, key))
            groups[key].push_back(m);
    }
    std::list<ItemPtr> out;
    for (auto& [key, items] : groups)
        for (const ItemPtr& m : items) {
            if (ascending)
                out.push_back(m);
            else
                out.push_front(m);
        }
    return out;
}
}  // namespace

std::list<ItemPtr> ItemSet::SortAlphabetic(bool ascending) const
{
    return SortBy<QString>(*this, ascending, [](ItemPtr m, QString& key) {
        key = m.AsString();
        return true;
    });
}

std::list<ItemPtr> ItemSet::SortNumeric(bool ascending) const
{
    return SortBy<long long>(*this, ascending, [](ItemPtr m, long long& key) {
        key = m.AsInt64();
        return true;
    });
}

std::list<ItemPtr> ItemSet::SortAlphabeticBy(const char* typeName, bool ascending) const
{
    const Type* t = d.GetType(typeName);
    return SortBy<QString>(*this, ascending, [t](ItemPtr m, QString& key) {
        ItemPtr partner = m->GetItem(t);
        // Members with no partner of that type are dropped from the sorted list.
        if (!partner)
            return false;
        key = partner.AsString();
        return true;
    });
}

std::list<ItemPtr> ItemSet::SortNumericBy(const char* typeName, bool ascending) const
{
    const Type* t = d.GetType(typeName);
    return SortBy<long long>(*this, ascending, [t](ItemPtr m, long long& key) {
        ItemPtr partner = m->GetItem(t);
        if (!partner)
            return false;
        key = partner.AsInt64();
        return true;
    });
}

ItemSet g(const char* typeName)
{
    return d.GetType(typeName)->GetItems();
}

ItemSet i(const char* typeName, const Value& v)
{
    ItemSet out;
    // At most one member; a value with no item leaves the set empty.
    if (ItemPtr item = d.GetType(typeName)->HasItem(v))
        out.insert(item);
    return out;
}
