/*
 * Keeps an ordered index of items as a list of sorted chunks, each entry pairing an 8-byte key
 * with its item. Locate does a two-level binary search, first over chunks by their last entry and
 * then inside one chunk, and lookups, insertions and removals all go through it. Below compares
 * keys alone and reads an item's full value only when two value prefixes tie. No chunk is ever
 * left empty, since Locate and Insert read chunk.back() of every chunk.
 */
#include "core/ItemIndex.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

#include "core/Item.h"

std::uint64_t ItemIndex::PrefixOf(std::string_view value)
{
    // Big-endian, zero-padded: comparing prefixes as numbers compares the
    // first 8 bytes as unsigned bytes. Equal prefixes say nothing more.
    unsigned char bytes[8] = {};
    if (!value.empty())
        std::memcpy(bytes, value.data(), std::min<std::size_t>(value.size(), 8));
    std::uint64_t prefix = 0;
    std::memcpy(&prefix, bytes, 8);
    // A value "ab" and one of "ab" followed by a zero byte get the same prefix, which is why Below
    // falls back to comparing the full bytes on a tie.
    return qFromBigEndian(prefix);
}

bool ItemIndex::Below(const Entry& e, std::uint64_t key, std::string_view value) const
{
    // By identity the key decides alone; by value, differing prefixes decide because they order
    // like the first 8 bytes, and only a tie reads the item's bytes.
    if (e.key != key || m_byIdentity)
        return e.key < key;
    return std::string_view(e.item->GetValue().bytes()) < value;
}

ItemIndex::Entry ItemIndex::EntryOf(Item* item) const
{
    return {m_byIdentity ? item->Identity() : PrefixOf(item->GetValue().bytes()), item};
}

ItemIndex::Position ItemIndex::Locate(std::uint64_t key, std::string_view value) const
{
    // The first chunk whose last entry is not below the key holds its place.
    auto c = std::partition_point(m_chunks.begin(), m_chunks.end(),
                                  [&](const Chunk& chunk) { return Below(chunk.back(), key, value); });
    // No chunk ends at or above the key, so the position is past every entry (chunk equals the
    // chunk count), which At reads as the end.
    if (c == m_chunks.end())
        return {m_chunks.size(), 0};
    auto p = std::partition_point(c->begin(), c->end(), [&](const Entry& e) { return Below(e, key, value); });
    return {std::size_t(c - m_chunks.begin()), std::size_t(p - c->begin())};
}

ItemIndex::Position ItemIndex::LowerBound(std::string_view value) const
{
    return Locate(PrefixOf(value), value);
}

ItemIndex::Position ItemIndex::After(std::string_view value, std::uint64_t identity) const
{
    // Identity + 1 finds the first entry with a greater identity, whether or not that identity is
    // still in the index.
    if (m_byIdentity)
        return Locate(identity + 1, {});
    Position at = LowerBound(value);
    // Only one entry equal to the value is stepped over; the offset may then equal the chunk's
    // size, which ForEachAfter's loop turns into the next chunk's start.
    if (at.chunk < m_chunks.size() && m_chunks[at.chunk][at.offset].item->GetValue().bytes() == value)
        ++at.offset;
    return at;
}

Item* ItemIndex::At(Position at) const
{
    return at.chunk < m_chunks.size() ? m_chunks[at.chunk][at.offset].item : nullptr;
}

Item* ItemIndex::Find(std::string_view value) const
{
    Item* item = At(LowerBound(value));
    return item && item->GetValue().bytes() == value ? item : nullptr;
}

void ItemIndex::InsertAt(Position at, Item* item)
{
    const Entry entry = EntryOf(item);
    if (m_chunks.empty()) {
        m_chunks.emplace_back(1, entry);
        ++m_size;
        return;
    }
    if (at.chunk == m_chunks.size()) {
        at.chunk = m_chunks.size() - 1;  // past every entry: append to the last chunk
        at.offset = m_chunks.back().size();
    }
    Chunk& chunk = m_chunks[at.chunk];
    // Grown by an eighth at a time: a doubled chunk would leave a third of
    // a large index unused on average.
    if (chunk.size() == chunk.capacity())
        chunk.reserve(chunk.size() + chunk.size() / 8 + 4);
    chunk.insert(chunk.begin() + std::ptrdiff_t(at.offset), entry);
    // A chunk that reaches 513 entries splits: the first 256 stay, and the other 257 go into a new
    // chunk placed right after it.
    if (chunk.size() > kMaxChunk) {
        Chunk upper(chunk.begin() + std::ptrdiff_t(kMaxChunk / 2), chunk.end());
        chunk.resize(kMaxChunk / 2);
        chunk.shrink_to_fit();
        m_chunks.insert(m_chunks.begin() + std::ptrdiff_t(at.chunk + 1), std::move(upper));
    }
    ++m_size;
}

void ItemIndex::Insert(Item* item)
{
    const Entry entry = EntryOf(item);
    // New items have the highest identity and go last.
    if (!m_chunks.empty() && Below(m_chunks.back().back(), entry.key, {}))
        InsertAt({m_chunks.size(), 0}, item);
    else
        InsertAt(Locate(entry.key, {}), item);
}

bool ItemIndex::Erase(Item* item)
{
    const Entry entry = EntryOf(item);
    // Locate finds the first entry with this key and value; checking the item pointer there
    // confirms it is this very item.
    const Position at = Locate(entry.key, item->GetValue().bytes());
    if (at.chunk == m_chunks.size() || m_chunks[at.chunk][at.offset].item != item)
        return false;
    Chunk& chunk = m_chunks[at.chunk];
    chunk.erase(chunk.begin() + std::ptrdiff_t(at.offset));
    // An emptied chunk is dropped so that every remaining chunk has a back() for Locate.
    if (chunk.empty())
        m_chunks.erase(m_chunks.begin() + std::ptrdiff_t(at.chunk));
    --m_size;
    return true;
}

void ItemIndex::Clear()
{
    m_chunks.clear();
    m_size = 0;
}
