#pragma once

#include <cstdint>
#include <vector>

class Item;

// The partners of one item, ordered by (partner type, partner identity).
// Most items have a handful of partners and keep them in one sorted array.
// Items with many partners (shared flags, search tokens) switch to a list of
// sorted chunks: connecting and disconnecting stay cheap (a binary search and
// a move within one chunk of at most kMaxChunk entries) and each partner
// still costs about 16 bytes.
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

    // Calls f(const Entry&) for each partner of a type in order; f must not
    // change this set.
    template <class F>
    void ForEachOfType(std::uint32_t typeIndex, F&& f) const
    {
        ForEachOfTypeUntil(typeIndex, [&](const Entry& e) {
            f(e);
            return false;
        });
    }
    // Like ForEachOfType, but stops as soon as f returns true.
    template <class F>
    void ForEachOfTypeUntil(std::uint32_t typeIndex, F&& f) const
    {
        const Key lo = MakeKey(typeIndex, 0), hi = MakeKey(typeIndex + 1, 0);
        if (m_chunks) {
            const std::vector<Chunk>& chunks = *m_chunks;
            for (Position at = Locate(lo); at.chunk < chunks.size(); ++at.chunk, at.offset = 0)
                for (; at.offset < chunks[at.chunk].size(); ++at.offset) {
                    const Entry& e = chunks[at.chunk][at.offset];
                    if (e.key >= hi || f(e))
                        return;
                }
        } else {
            for (const Entry* p = LowerBound(lo); p != m_data + m_size && p->key < hi; ++p)
                if (f(*p))
                    return;
        }
    }
    template <class F>
    void ForEach(F&& f) const
    {
        if (m_chunks) {
            for (const Chunk& chunk : *m_chunks)
                for (const Entry& e : chunk)
                    f(e);
        } else {
            for (const Entry* p = m_data; p != m_data + m_size; ++p)
                f(*p);
        }
    }

private:
    static constexpr std::uint32_t kSmallLimit = 256;
    static constexpr std::size_t kMaxChunk = 512;
    using Chunk = std::vector<Entry>;
    struct Position {
        std::size_t chunk;
        std::size_t offset;
    };

    const Entry* LowerBound(Key k) const;
    // Where k is or would go in the chunks; chunk == size at the very end.
    Position Locate(Key k) const;
    void BecomeChunked();

    Entry* m_data = nullptr;
    std::vector<Chunk>* m_chunks = nullptr;
    std::uint32_t m_size = 0;
    std::uint32_t m_capacity = 0;
};
