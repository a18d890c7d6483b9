#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

class Item;

// The items of one type in order: by value, or by identity for a type whose
// items have no value. A list of sorted chunks of (8-byte key, item): the
// key is the identity, or the first 8 bytes of the value, so that most
// comparisons stay within the chunk without reading the item. Each item
// costs 16 bytes here, and an insertion or removal moves at most one chunk.
class ItemIndex {
public:
    struct Position {
        std::size_t chunk = 0;
        std::size_t offset = 0;
    };

    explicit ItemIndex(bool byIdentity) : m_byIdentity(byIdentity) {}
    ItemIndex(const ItemIndex&) = delete;
    ItemIndex& operator=(const ItemIndex&) = delete;

    std::size_t Size() const { return m_size; }
    bool IsEmpty() const { return m_size == 0; }

    // By value: where the value is, or where it would go.
    Position LowerBound(std::string_view value) const;
    // The item at a position, or null at the end.
    Item* At(Position at) const;
    Item* Find(std::string_view value) const;
    // Inserts at a position found by LowerBound with no change in between.
    void InsertAt(Position at, Item* item);
    // By identity: inserts an item (usually the newest, which goes last).
    void Insert(Item* item);
    bool Erase(Item* item);
    void Clear();
    Item* Front() const { return m_chunks.empty() ? nullptr : m_chunks.front().front().item; }

    // Calls f(Item*) in order; f must not change the index.
    template <class F>
    void ForEach(F&& f) const
    {
        for (const Chunk& chunk : m_chunks)
            for (const Entry& e : chunk)
                f(e.item);
    }
    // Calls f(Item*) in order for the items after a key (the item's value,
    // or its identity in an index by identity), from the first one when
    // !started, while f returns true; true when it went to the end. The
    // key need not be in the index any more.
    template <class F>
    bool ForEachAfter(bool started, std::string_view value, std::uint64_t identity, F&& f) const
    {
        Position at = started ? After(value, identity) : Position{};
        for (; at.chunk < m_chunks.size(); ++at.chunk, at.offset = 0)
            for (; at.offset < m_chunks[at.chunk].size(); ++at.offset)
                if (!f(m_chunks[at.chunk][at.offset].item))
                    return false;
        return true;
    }

private:
    struct Entry {
        std::uint64_t key;
        Item* item;
    };
    using Chunk = std::vector<Entry>;
    static constexpr std::size_t kMaxChunk = 512;

    static std::uint64_t PrefixOf(std::string_view value);
    // The first position after a key.
    Position After(std::string_view value, std::uint64_t identity) const;
    // Whether the entry orders before (key, value); value unused by identity.
    bool Below(const Entry& e, std::uint64_t key, std::string_view value) const;
    Position Locate(std::uint64_t key, std::string_view value) const;
    Entry EntryOf(Item* item) const;

    std::vector<Chunk> m_chunks;
    std::size_t m_size = 0;
    bool m_byIdentity;
};
