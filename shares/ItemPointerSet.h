#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

class Item;

// A set of items by address: one open table, so that emptying it is one
// pass over its cells (a node-based set of 100,000 folders took the
// window's thread tens of milliseconds to free). Keeps its memory.
class ItemPointerSet {
public:
    void Insert(Item* item)
    {
        if ((m_used + 1) * 2 > m_cells.size())
            Rehash(m_cells.size() < 16 ? 16 : (m_count + 1) * 4 > m_cells.size() ? m_cells.size() * 2 : m_cells.size());
        std::size_t n = Home(item);
        std::size_t tombstone = kNone;
        for (; m_cells[n] != nullptr; n = (n + 1) & (m_cells.size() - 1)) {
            if (m_cells[n] == item)
                return;
            if (m_cells[n] == Tombstone() && tombstone == kNone)
                tombstone = n;
        }
        if (tombstone != kNone) {
            n = tombstone;
        } else {
            ++m_used;
        }
        m_cells[n] = item;
        ++m_count;
    }
    bool Contains(const Item* item) const { return Find(item) != kNone; }
    void Erase(const Item* item)
    {
        const std::size_t n = Find(item);
        if (n == kNone)
            return;
        m_cells[n] = Tombstone();
        --m_count;
    }
    void Clear()
    {
        if (m_used == 0)
            return;
        std::fill(m_cells.begin(), m_cells.end(), nullptr);
        m_count = 0;
        m_used = 0;
    }
    std::size_t Size() const { return m_count; }

private:
    static constexpr std::size_t kNone = ~std::size_t(0);
    static Item* Tombstone() { return reinterpret_cast<Item*>(std::uintptr_t(1)); }
    std::size_t Home(const Item* item) const
    {
        // Fibonacci hashing of the address; the low bits are alignment.
        return std::size_t((std::uint64_t(reinterpret_cast<std::uintptr_t>(item)) * 0x9E3779B97F4A7C15ull) >> m_shift);
    }
    std::size_t Find(const Item* item) const
    {
        if (m_count == 0)
            return kNone;
        for (std::size_t n = Home(item); m_cells[n] != nullptr; n = (n + 1) & (m_cells.size() - 1))
            if (m_cells[n] == item)
                return n;
        return kNone;
    }
    void Rehash(std::size_t size)
    {
        std::vector<Item*> old(size, nullptr);
        old.swap(m_cells);
        int bits = 0;
        while ((std::size_t(1) << bits) < size)
            ++bits;
        m_shift = 64 - bits;
        m_count = 0;
        m_used = 0;
        for (Item* item : old)
            if (item != nullptr && item != Tombstone())
                Insert(item);
    }
    std::vector<Item*> m_cells;  // null: empty; Tombstone(): erased
    std::size_t m_count = 0;     // items
    std::size_t m_used = 0;      // items and tombstones
    int m_shift = 64;
};
