/*
 * Stores one item's partners as packed words in one of four modes chosen by m_capacity: 0 for
 * empty, 1 for a single inline word, 2 to 256 for a malloc'd sorted array, and kChunked for a heap
 * vector of sorted chunks. Insert moves up through these modes as the set grows, while Erase frees
 * the array when it empties but never leaves chunked mode. Searches by key read each partner's
 * identity through SerialOf, while searches for a type's range compare raw words only, which works
 * because the type bits sit on top.
 */
#include "core/LinkSet.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/Item.h"

namespace {
// Array capacities that fill the allocator's size classes (16 n + 8 bytes
// usable): growing by about half keeps the unused tail small.
std::uint32_t NextCapacity(std::uint32_t capacity)
{
    // Capacities stay odd: 3, 5, 7, 11, 17, 25 and on, e.g. 11 + 5 = 16, then | 1 gives 17; an odd
    // count of 8-byte words is 16 n + 8 bytes.
    if (capacity < 3)
        return 3;
    return (capacity + capacity / 2) | 1;
}
}  // namespace

LinkSet::~LinkSet()
{
    // Capacity 1 holds the word inline, so only capacities of 2 and up own a malloc'd block.
    if (IsChunked())
        delete m_chunks;
    else if (m_capacity > 1)
        std::free(m_data);
}

const LinkSet::Word* LinkSet::LowerBound(Key k) const
{
    return std::partition_point(Words(), Words() + m_size, [k](Word w) { return Below(w, k); });
}

const LinkSet::Word* LinkSet::LowerBoundWord(Word lo) const
{
    // Within a type, words are ordered by identity, not by address; a bound on a type floor still
    // holds, since all words of lower types are below it and all words of that type or higher are
    // not.
    return std::lower_bound(Words(), Words() + m_size, lo);
}

LinkSet::Position LinkSet::Locate(Key k) const
{
    const std::vector<Chunk>& chunks = *m_chunks;
    // The first chunk whose last key is not below k holds k's place.
    auto c =
        std::partition_point(chunks.begin(), chunks.end(), [k](const Chunk& chunk) { return Below(chunk.back(), k); });
    if (c == chunks.end())
        return {chunks.size(), 0};
    auto p = std::partition_point(c->begin(), c->end(), [k](Word w) { return Below(w, k); });
    return {std::size_t(c - chunks.begin()), std::size_t(p - c->begin())};
}

LinkSet::Position LinkSet::LocateWord(Word lo) const
{
    const std::vector<Chunk>& chunks = *m_chunks;
    // chunk.back() < lo is true for a leading run of chunks because the type bits order chunks,
    // for the same reason as in LowerBoundWord.
    auto c = std::partition_point(chunks.begin(), chunks.end(), [lo](const Chunk& chunk) { return chunk.back() < lo; });
    if (c == chunks.end())
        return {chunks.size(), 0};
    auto p = std::lower_bound(c->begin(), c->end(), lo);
    return {std::size_t(c - chunks.begin()), std::size_t(p - c->begin())};
}

bool LinkSet::Contains(Key k) const
{
    if (IsChunked()) {
        const Position at = Locate(k);
        return at.chunk < m_chunks->size() && EntryOf((*m_chunks)[at.chunk][at.offset]).key == k;
    }
    const Word* p = LowerBound(k);
    return p != Words() + m_size && EntryOf(*p).key == k;
}

void LinkSet::BecomeChunked()
{
    // The current words become the one first chunk before the array is freed; m_capacity then
    // marks the union as holding m_chunks.
    auto* chunks = new std::vector<Chunk>(1, Chunk(Words(), Words() + m_size));
    if (m_capacity > 1)
        std::free(m_data);
    m_chunks = chunks;
    m_capacity = kChunked;
}

bool LinkSet::Insert(const Entry& e)
{
    const auto address = reinterpret_cast<std::uintptr_t>(e.item);
    // Items live in user space, whose addresses fit below the type bits.
    if (address & ~kPointerBits)
        throw std::bad_alloc();
    const Word word = (e.key & ~kPointerBits) | address;
    // With 256 words in the array, the next insert first moves them into chunks, before any
    // duplicate check.
    if (!IsChunked() && m_size == kSmallLimit)
        BecomeChunked();
    if (IsChunked()) {
        std::vector<Chunk>& chunks = *m_chunks;
        // Erase can remove every chunk while the set stays chunked, so an empty chunk list is
        // possible here.
        if (chunks.empty()) {
            chunks.emplace_back(1, word);
            ++m_size;
            return true;
        }
        Position at;
        // Partners mostly arrive in identity order: try the end first.
        if (Below(chunks.back().back(), e.key)) {
            at = {chunks.size() - 1, chunks.back().size()};
        } else {
            // The last entry is not below the key here, so Locate lands inside a chunk and
            // indexing it is valid.
            at = Locate(e.key);
            if (EntryOf(chunks[at.chunk][at.offset]).key == e.key)
                return false;
        }
        Chunk& chunk = chunks[at.chunk];
        chunk.insert(chunk.begin() + std::ptrdiff_t(at.offset), word);
        // A chunk that reaches 513 words splits into 256 that stay and 257 in a new chunk right
        // after.
        if (chunk.size() > kMaxChunk) {
            Chunk upper(chunk.begin() + std::ptrdiff_t(kMaxChunk / 2), chunk.end());
            chunk.resize(kMaxChunk / 2);
            chunk.shrink_to_fit();
            chunks.insert(chunks.begin() + std::ptrdiff_t(at.chunk + 1), std::move(upper));
        }
        ++m_size;
        return true;
    }
    // The first partner goes into the union's word slot, with no allocation.
    if (m_capacity == 0) {
        m_word = word;
        m_capacity = 1;
        m_size = 1;
        return true;
    }
    Word* p = const_cast<Word*>(LowerBound(e.key));
    if (p != Words() + m_size && EntryOf(*p).key == e.key)
        return false;
    if (m_size == m_capacity) {
        // The offset is kept because realloc may move the block, leaving p pointing into the old
        // one.
        const std::size_t offset = p - Words();
        const std::uint32_t capacity = std::min(NextCapacity(m_capacity), kSmallLimit);
        Word* data = nullptr;
        // At capacity 1 the word lives inline, so a fresh block is allocated and that word copied
        // into it.
        if (m_capacity == 1) {
            data = static_cast<Word*>(std::malloc(capacity * sizeof(Word)));
            if (data)
                data[0] = m_word;
        } else {
            data = static_cast<Word*>(std::realloc(m_data, capacity * sizeof(Word)));
        }
        if (!data)
            throw std::bad_alloc();
        m_data = data;
        m_capacity = capacity;
        p = m_data + offset;
    }
    std::memmove(p + 1, p, (Words() + m_size - p) * sizeof(Word));
    *p = word;
    ++m_size;
    return true;
}

bool LinkSet::Erase(Key k)
{
    if (IsChunked()) {
        std::vector<Chunk>& chunks = *m_chunks;
        const Position at = Locate(k);
        if (at.chunk == chunks.size() || EntryOf(chunks[at.chunk][at.offset]).key != k)
            return false;
        Chunk& chunk = chunks[at.chunk];
        chunk.erase(chunk.begin() + std::ptrdiff_t(at.offset));
        if (chunk.empty())
            chunks.erase(chunks.begin() + std::ptrdiff_t(at.chunk));
        --m_size;
        return true;
    }
    Word* p = const_cast<Word*>(LowerBound(k));
    if (p == Words() + m_size || EntryOf(*p).key != k)
        return false;
    std::memmove(p, p + 1, (Words() + m_size - p - 1) * sizeof(Word));
    --m_size;
    // An emptied array is freed and capacity reset to 0, so the next partner again goes inline.
    if (m_size == 0) {
        if (m_capacity > 1)
            std::free(m_data);
        m_data = nullptr;
        m_capacity = 0;
    }
    return true;
}

Item* LinkSet::First(std::uint32_t typeIndex) const
{
    const Word lo = TypeFloor(typeIndex), hi = TypeFloor(typeIndex + 1);
    if (IsChunked()) {
        const Position at = LocateWord(lo);
        if (at.chunk == m_chunks->size())
            return nullptr;
        const Word w = (*m_chunks)[at.chunk][at.offset];
        // w < hi confirms that the first word at or after the type floor still belongs to this
        // type.
        return w < hi ? ItemOf(w) : nullptr;
    }
    const Word* p = LowerBoundWord(lo);
    return p != Words() + m_size && *p < hi ? ItemOf(*p) : nullptr;
}

std::size_t LinkSet::CountOfType(std::uint32_t typeIndex) const
{
    const Word lo = TypeFloor(typeIndex), hi = TypeFloor(typeIndex + 1);
    if (IsChunked()) {
        // Whole chunks between the two ends count by their sizes.
        const Position from = LocateWord(lo), to = LocateWord(hi);
        // For example, from {2, 5} to {4, 10} with 300 words in chunk 2 counts 295, then all of
        // chunk 3, then 10.
        if (from.chunk == to.chunk)
            return to.offset - from.offset;
        std::size_t count = (*m_chunks)[from.chunk].size() - from.offset;
        for (std::size_t c = from.chunk + 1; c < to.chunk; ++c)
            count += (*m_chunks)[c].size();
        // When the type runs to the very end, to is {chunk count, 0} and adds nothing.
        if (to.chunk < m_chunks->size())
            count += to.offset;
        return count;
    }
    // Both bounds are type floors, so their distance is the number of partners of that type.
    return LowerBoundWord(hi) - LowerBoundWord(lo);
}
