#pragma once

#include <cstdint>
#include <set>

class Item;

// The partners of one item, ordered by (partner type, partner identity).
// Most items have a handful of partners and keep them in one sorted array;
// shared flag items with many partners switch to a tree so that connecting
// and disconnecting stay logarithmic.
class LinkSet {
public:
    // (type index << 48) | serial: orders by partner type, then identity.
    using Key = std::uint64_t;
    struct Entry {
        Key key;
        Item* item;
        friend bool operator<(const Entry& a, const Entry& b) { return a.key < b.key; }
    };

    static constexpr Key MakeKey(std::uint32_t typeIndex, std::uint64_t serial)
    {
        return (Key(typeIndex) << 48) | serial;
    }
    static constexpr std::uint32_t TypeOf(Key k) { return std::uint32_t(k >> 48); }

    LinkSet() = default;
    LinkSet(const LinkSet&) = delete;
    LinkSet& operator=(const LinkSet&) = delete;
    ~LinkSet();

    bool IsEmpty() const { return m_size == 0; }
    std::size_t Size() const { return m_size; }
    bool Contains(Key k) const;
    bool Insert(const Entry& e);  // false when already present
    bool Erase(Key k);            // false when absent
    // The first partner of a type, or null.
    Item* First(std::uint32_t typeIndex) const;
    std::size_t CountOfType(std::uint32_t typeIndex) const;
    bool HasType(std::uint32_t typeIndex) const { return First(typeIndex) != nullptr; }

    // Calls f(const Entry&) for each partner of a type (or all partners) in order.
    // f must not change this set.
    template <class F>
    void ForEachOfType(std::uint32_t typeIndex, F&& f) const
    {
        const Key lo = MakeKey(typeIndex, 0), hi = MakeKey(typeIndex + 1, 0);
        if (m_big) {
            for (auto it = m_big->lower_bound(Entry{lo, nullptr}); it != m_big->end() && it->key < hi; ++it)
                f(*it);
        } else {
            for (const Entry* p = LowerBound(lo); p != m_data + m_size && p->key < hi; ++p)
                f(*p);
        }
    }
    // Like ForEachOfType, but stops as soon as f returns true.
    template <class F>
    void ForEachOfTypeUntil(std::uint32_t typeIndex, F&& f) const
    {
        const Key lo = MakeKey(typeIndex, 0), hi = MakeKey(typeIndex + 1, 0);
        if (m_big) {
            for (auto it = m_big->lower_bound(Entry{lo, nullptr}); it != m_big->end() && it->key < hi; ++it)
                if (f(*it))
                    return;
        } else {
            for (const Entry* p = LowerBound(lo); p != m_data + m_size && p->key < hi; ++p)
                if (f(*p))
                    return;
        }
    }
    template <class F>
    void ForEach(F&& f) const
    {
        if (m_big) {
            for (const Entry& e : *m_big)
                f(e);
        } else {
            for (const Entry* p = m_data; p != m_data + m_size; ++p)
                f(*p);
        }
    }

private:
    static constexpr std::uint32_t kBigThreshold = 256;
    const Entry* LowerBound(Key k) const;

    Entry* m_data = nullptr;
    std::set<Entry>* m_big = nullptr;
    std::uint32_t m_size = 0;
    std::uint32_t m_capacity = 0;
};
