#pragma once

#include <cstdint>
#include <vector>

class Item;

namespace linkset_detail {
// The partner's identity. A template so that Item may still be incomplete
// where this header is read; it is complete wherever a set is searched.
template <class I>
inline std::uint64_t SerialOf(const I* item)
{
    return item->Identity();
}
}  // namespace linkset_detail

// The partners of one item, ordered by (partner type, partner identity).
// Each partner is one 8-byte word: the partner type's index in the top 16
// bits and the partner's address below. The type is read from the word
// alone; the identity, needed only to order partners of one type, is read
// from the partner itself. Most items have a handful of partners and keep
// them in one sorted array (one partner sits in the set itself); items with many partners (shared flags, search
// tokens) switch to a list of sorted chunks, so that connecting and
// disconnecting stay a binary search and a move within one chunk.
class LinkSet {
public:
    // (type index << 48) | identity: orders by partner type, then identity.
    using Key = std::uint64_t;
    struct Entry {
        Key key;
        Item* item;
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
    // e.key must be the key of e.item; false when already present.
    bool Insert(const Entry& e);
    bool Erase(Key k);  // false when absent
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
        const Word lo = TypeFloor(typeIndex), hi = TypeFloor(typeIndex + 1);
        if (IsChunked()) {
            const std::vector<Chunk>& chunks = *m_chunks;
            for (Position at = LocateWord(lo); at.chunk < chunks.size(); ++at.chunk, at.offset = 0)
                for (; at.offset < chunks[at.chunk].size(); ++at.offset) {
                    const Word w = chunks[at.chunk][at.offset];
                    if (w >= hi || f(EntryOf(w)))
                        return;
                }
        } else {
            for (const Word* p = LowerBoundWord(lo); p != Words() + m_size && *p < hi; ++p)
                if (f(EntryOf(*p)))
                    return;
        }
    }
    // Calls f(type index, Item*) for each partner until f returns true, in
    // order, without reading the partners themselves; true when f did.
    template <class F>
    bool ForEachItemUntil(F&& f) const
    {
        if (IsChunked()) {
            for (const Chunk& chunk : *m_chunks)
                for (const Word w : chunk)
                    if (f(TypeOf(w), ItemOf(w)))
                        return true;
        } else {
            for (const Word* p = Words(); p != Words() + m_size; ++p)
                if (f(TypeOf(*p), ItemOf(*p)))
                    return true;
        }
        return false;
    }
    template <class F>
    void ForEach(F&& f) const
    {
        if (IsChunked()) {
            for (const Chunk& chunk : *m_chunks)
                for (const Word w : chunk)
                    f(EntryOf(w));
        } else {
            for (const Word* p = Words(); p != Words() + m_size; ++p)
                f(EntryOf(*p));
        }
    }

private:
    using Word = std::uint64_t;
    using Chunk = std::vector<Word>;
    static constexpr Word kPointerBits = (Word(1) << 48) - 1;
    static constexpr std::uint32_t kSmallLimit = 256;
    static constexpr std::size_t kMaxChunk = 512;
    static constexpr std::uint32_t kChunked = 0xFFFFFFFFu;
    struct Position {
        std::size_t chunk;
        std::size_t offset;
    };

    // Every word of a type index is at least its floor and below the next one's.
    static constexpr Word TypeFloor(std::uint32_t typeIndex) { return Word(typeIndex) << 48; }
    static Item* ItemOf(Word w) { return reinterpret_cast<Item*>(static_cast<std::uintptr_t>(w & kPointerBits)); }
    static Entry EntryOf(Word w)
    {
        Item* item = ItemOf(w);
        return {(w & ~kPointerBits) | linkset_detail::SerialOf(item), item};
    }
    // Whether the word's partner orders before the key.
    static bool Below(Word w, Key k)
    {
        const Word type = w & ~kPointerBits, keyType = k & ~kPointerBits;
        return type != keyType ? type < keyType : linkset_detail::SerialOf(ItemOf(w)) < (k & kPointerBits);
    }

    bool IsChunked() const { return m_capacity == kChunked; }
    const Word* LowerBound(Key k) const;
    const Word* LowerBoundWord(Word lo) const;
    // Where k is or would go in the chunks; chunk == size at the very end.
    Position Locate(Key k) const;
    // Where the first word not below lo is, comparing words alone.
    Position LocateWord(Word lo) const;
    void BecomeChunked();

    // A single partner is kept in place of the array pointer: many items
    // (sizes, lower-case keys, rare tokens) have exactly one.
    const Word* Words() const { return m_capacity == 1 ? &m_word : m_data; }
    Word* Words() { return m_capacity == 1 ? &m_word : m_data; }

    union {
        Word* m_data = nullptr;  // capacity 2 and up
        Word m_word;             // capacity 1
        std::vector<Chunk>* m_chunks;
    };
    std::uint32_t m_size = 0;
    std::uint32_t m_capacity = 0;  // kChunked once chunked
};
