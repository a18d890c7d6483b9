#include "core/LinkSet.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

LinkSet::~LinkSet()
{
    delete m_big;
    std::free(m_data);
}

const LinkSet::Entry* LinkSet::LowerBound(Key k) const
{
    return std::lower_bound(m_data, m_data + m_size, Entry{k, nullptr});
}

bool LinkSet::Contains(Key k) const
{
    if (m_big)
        return m_big->count(Entry{k, nullptr}) != 0;
    const Entry* p = LowerBound(k);
    return p != m_data + m_size && p->key == k;
}

bool LinkSet::Insert(const Entry& e)
{
    if (m_big) {
        if (!m_big->insert(e).second)
            return false;
        ++m_size;
        return true;
    }
    Entry* p = const_cast<Entry*>(LowerBound(e.key));
    if (p != m_data + m_size && p->key == e.key)
        return false;
    if (m_size == kBigThreshold) {
        m_big = new std::set<Entry>(m_data, m_data + m_size);
        std::free(m_data);
        m_data = nullptr;
        m_capacity = 0;
        m_big->insert(e);
        ++m_size;
        return true;
    }
    if (m_size == m_capacity) {
        const std::size_t offset = p - m_data;
        const std::uint32_t capacity = m_capacity ? m_capacity * 2 : 4;
        auto* data = static_cast<Entry*>(std::realloc(m_data, capacity * sizeof(Entry)));
        if (!data)
            throw std::bad_alloc();
        m_data = data;
        m_capacity = capacity;
        p = m_data + offset;
    }
    std::memmove(p + 1, p, (m_data + m_size - p) * sizeof(Entry));
    *p = e;
    ++m_size;
    return true;
}

bool LinkSet::Erase(Key k)
{
    if (m_big) {
        if (!m_big->erase(Entry{k, nullptr}))
            return false;
        --m_size;
        return true;
    }
    Entry* p = const_cast<Entry*>(LowerBound(k));
    if (p == m_data + m_size || p->key != k)
        return false;
    std::memmove(p, p + 1, (m_data + m_size - p - 1) * sizeof(Entry));
    --m_size;
    if (m_size == 0) {
        std::free(m_data);
        m_data = nullptr;
        m_capacity = 0;
    }
    return true;
}

Item* LinkSet::First(std::uint32_t typeIndex) const
{
    const Key lo = MakeKey(typeIndex, 0), hi = MakeKey(typeIndex + 1, 0);
    if (m_big) {
        auto it = m_big->lower_bound(Entry{lo, nullptr});
        return it != m_big->end() && it->key < hi ? it->item : nullptr;
    }
    const Entry* p = LowerBound(lo);
    return p != m_data + m_size && p->key < hi ? p->item : nullptr;
}

std::size_t LinkSet::CountOfType(std::uint32_t typeIndex) const
{
    const Key lo = MakeKey(typeIndex, 0), hi = MakeKey(typeIndex + 1, 0);
    if (m_big) {
        auto a = m_big->lower_bound(Entry{lo, nullptr});
        auto b = m_big->lower_bound(Entry{hi, nullptr});
        // Walking a tree range is linear: count whichever is shorter, the
        // range or the rest (a name shared by thousands of files has one
        // partner of another type).
        std::size_t inside = 0, outside = 0;
        auto in = a, left = m_big->begin(), right = b;
        bool leftDone = left == a, rightDone = right == m_big->end();
        for (;;) {
            if (in == b)
                return inside;
            if (leftDone && rightDone)
                return m_size - outside;
            ++in;
            ++inside;
            ++outside;
            if (!leftDone)
                leftDone = ++left == a;
            else
                rightDone = ++right == m_big->end();
        }
    }
    return LowerBound(hi) - LowerBound(lo);
}
