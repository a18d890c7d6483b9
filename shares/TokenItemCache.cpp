/*
 * Implements the token cache as 64 linear-probing tables. The top six bits of a std::hash value
 * pick the table, and the low bits, masked to the table's power-of-two size, pick the first slot.
 */
#include "shares/TokenItemCache.h"

#include <algorithm>
#include <functional>

#include "core/Item.h"

std::uint64_t TokenItemCache::Hash(std::string_view token)
{
    return std::hash<std::string_view>()(token);
}

Item* TokenItemCache::Find(std::string_view token) const
{
    const std::uint64_t hash = Hash(token);
    const Table& table = TableOf(hash);
    if (table.cells.empty())
        return nullptr;
    const std::size_t mask = table.cells.size() - 1;
    // An empty slot ends the probe. One is always reached because Insert keeps each table at most
    // half full.
    for (std::size_t n = hash & mask;; n = (n + 1) & mask) {
        const Slot& slot = table.cells[n];
        if (!slot.item)
            return nullptr;
        if (slot.hash == hash && slot.item->GetValue().bytes() == token)
            return slot.item;
    }
}

// There is no check for an existing entry. Inserting a token twice takes two slots, and Find
// returns the first one on the probe path.
void TokenItemCache::Insert(std::string_view token, Item* item)
{
    const std::uint64_t hash = Hash(token);
    Table& table = TableOf(hash);
    // For example, with 64 cells and 32 items, a 33rd insert gives 66 > 64, so the table doubles
    // to 128 first. An empty table grows from 0 to 64 cells.
    if ((table.count + 1) * 2 > table.cells.size())
        Grow(table);
    const std::size_t mask = table.cells.size() - 1;
    std::size_t n = hash & mask;
    while (table.cells[n].item)
        n = (n + 1) & mask;
    table.cells[n] = {hash, item};
    ++table.count;
    ++m_count;
}

// Reinserts by the stored hash, so no item's value is read.
void TokenItemCache::Grow(Table& table)
{
    std::vector<Slot> old;
    old.swap(table.cells);
    table.cells.resize(old.empty() ? 64 : old.size() * 2);
    const std::size_t mask = table.cells.size() - 1;
    for (const Slot& slot : old) {
        if (!slot.item)
            continue;
        std::size_t n = slot.hash & mask;
        while (table.cells[n].item)
            n = (n + 1) & mask;
        table.cells[n] = slot;
    }
}

void TokenItemCache::Clear()
{
    // The tables stay for the next walk: emptying them is one pass over
    // their memory, while giving it back stalls a walk's end far longer.
    for (Table& table : m_tables) {
        std::fill(table.cells.begin(), table.cells.end(), Slot());
        table.count = 0;
    }
    m_count = 0;
}
