#pragma once

#include <list>
#include <set>

#include "core/Item.h"
#include "core/Value.h"

// A set of items ordered by identity, with filters, navigation and sorts.
// It is a standard ordered set, so every set operation stays available.
class ItemSet : public std::set<ItemPtr> {
public:
    using std::set<ItemPtr>::set;

    // The first member (lowest identity), or null.
    operator ItemPtr() const { return empty() ? ItemPtr() : *begin(); }

    ItemSet& Add(const ItemSet& other);
    ItemSet operator+(const ItemSet& other) const;
    ItemSet Common(const ItemSet& other) const;

    ItemSet Connected(const ItemSet& other) const;
    ItemSet NotConnected(const ItemSet& other) const;
    ItemSet Connected(ItemPtr p) const;
    ItemSet NotConnected(ItemPtr p) const;
    ItemSet Connected(const char* typeName) const;
    ItemSet NotConnected(const char* typeName) const;
    ItemSet Connected(const char* typeName, const Value& v) const;
    ItemSet NotConnected(const char* typeName, const Value& v) const;

    // Union of the partners of that type of every member.
    ItemSet GetItems(const char* typeName) const;
    void Disconnect(const char* typeName) const;
    void Remove() const;

    std::list<ItemPtr> SortAlphabetic(bool ascending) const;
    std::list<ItemPtr> SortNumeric(bool ascending) const;
    std::list<ItemPtr> SortAlphabeticBy(const char* typeName, bool ascending) const;
    std::list<ItemPtr> SortNumericBy(const char* typeName, bool ascending) const;
};

// All items of a type.
ItemSet g(const char* typeName);
// The item of that type with that value, or an empty set; never creates.
ItemSet i(const char* typeName, const Value& v);
