#include "shares/TokenItemCache.h"

#include <functional>

#include "core/Item.h"

std::uint64_t TokenItemCache::Hash(std::string_view token)
{
    return std::hash<std::string_view>()(token);
}

Item* TokenItemCache::Find(std::string_view token) const
{
    if (m_slots.empty())
        return nullptr;
    const std::uint64_t hash = Hash(token);
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t n = hash & mask;; n = (n + 1) & mask) {
        const Slot& slot = m_slots[n];
        if (!slot.item)
            return nullptr;
        if (slot.hash == hash && slot.item->GetValue().bytes() == token)
            return slot.item;
    }
}

void TokenItemCache::Insert(std::string_view token, Item* item)
{
    if ((m_count + 1) * 2 > m_slots.size())
        Grow();
    const std::uint64_t hash = Hash(token);
    const std::size_t mask = m_slots.size() - 1;
    std::size_t n = hash & mask;
    while (m_slots[n].item)
        n = (n + 1) & mask;
    m_slots[n] = {hash, item};
    ++m_count;
}

void TokenItemCache::Grow()
{
    std::vector<Slot> old;
    old.swap(m_slots);
    m_slots.resize(old.empty() ? 1024 : old.size() * 2);
    const std::size_t mask = m_slots.size() - 1;
    for (const Slot& slot : old) {
        if (!slot.item)
            continue;
        std::size_t n = slot.hash & mask;
        while (m_slots[n].item)
            n = (n + 1) & mask;
        m_slots[n] = slot;
    }
}

void TokenItemCache::Clear()
{
    m_slots = {};
    m_count = 0;
}
