#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

class Item;

// The "search_token" items met during a walk, by their text: an open
// hash table of (hash, item), so that a lookup reads one slot and, on a
// matching hash, the item's own bytes. Only a cache: Clear() whenever a
// token item goes (it keeps its memory for the next walk).
class TokenItemCache {
public:
    Item* Find(std::string_view token) const;
    // token must be the item's own value.
    void Insert(std::string_view token, Item* item);
    void Clear();
    bool IsEmpty() const { return m_count == 0; }

private:
    struct Slot {
        std::uint64_t hash = 0;
        Item* item = nullptr;
    };
    // One open table per part of the hash range, each at most half full and
    // grown on its own: a growth rehashes one part, never the whole cache in
    // one step of a walk.
    struct Table {
        std::vector<Slot> cells;  // a power of two in size
        std::size_t count = 0;
    };
    static constexpr int kTableBits = 6;
    static std::uint64_t Hash(std::string_view token);
    static void Grow(Table& table);
    const Table& TableOf(std::uint64_t hash) const { return m_tables[hash >> (64 - kTableBits)]; }
    Table& TableOf(std::uint64_t hash) { return m_tables[hash >> (64 - kTableBits)]; }
    std::array<Table, std::size_t(1) << kTableBits> m_tables;
    std::size_t m_count = 0;
};
