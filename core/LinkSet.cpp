#include "core/LinkSet.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

LinkSet::~LinkSet()
{
    delete m_chunks;
    std::free(m_data);
}

const LinkSet::Entry* LinkSet::LowerBound(Key k) const
{
    return std::lower_bound(m_data, m_data + m_size, Entry{k, nullptr});
}

LinkSet::Position LinkSet::Locate(Key k) const
{
    const std::vector<Chunk>& chunks = *m_chunks;
    // The first chunk whose last key is not below k holds k's place.
    auto c = std::partition_point(chunks.begin(), chunks.end(),
                                  [k](const Chunk& chunk) { return chunk.back().key < k; });
    if (c == chunks.end())
        return {chunks.size(), 0};
    auto p = std::lower_bound(c->begin(), c->end(), Entry{k, nullptr});
    return {std::size_t(c - chunks.begin()), std::size_t(p - c->begin())};
}

bool LinkSet::Contains(Key k) const
{
    if (m_chunks) {
        const Position at = Locate(k);
        return at.chunk < m_chunks->size() && (*m_chunks)[at.chunk][at.offset].key == k;
    }
    const Entry* p = LowerBound(k);
    return p != m_data + m_size && p->key == k;
}

void LinkSet::BecomeChunked()
{
    m_chunks = new std::vector<Chunk>(1, Chunk(m_data, m_data + m_size));
    std::free(m_data);
    m_data = nullptr;
    m_capacity = 0;
}

bool LinkSet::Insert(const Entry& e)
{
    if (!m_chunks && m_size == kSmallLimit)
        BecomeChunked();
    if (m_chunks) {
        std::vector<Chunk>& chunks = *m_chunks;
        if (chunks.empty()) {
            chunks.emplace_back(1, e);
            ++m_size;
            return true;
        }
        Position at = Locate(e.key);
        if (at.chunk == chunks.size()) {
            at.chunk = chunks.size() - 1;  // past every key: append to the last chunk
            at.offset = chunks.back().size();
        } else if (chunks[at.chunk][at.offset].key == e.key) {
            return false;
        }
        Chunk& chunk = chunks[at.chunk];
        chunk.insert(chunk.begin() + std::ptrdiff_t(at.offset), e);
        if (chunk.size() > kMaxChunk) {
            Chunk upper(chunk.begin() + std::ptrdiff_t(kMaxChunk / 2), chunk.end());
            chunk.resize(kMaxChunk / 2);
            chunk.shrink_to_fit();
            chunks.insert(chunks.begin() + std::ptrdiff_t(at.chunk + 1), std::move(upper));
        }
        ++m_size;
        return true;
    }
    Entry* p = const_cast<Entry*>(LowerBound(e.key));
    if (p != m_data + m_size && p->key == e.key)
        return false;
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
    if (m_chunks) {
        std::vector<Chunk>& chunks = *m_chunks;
        const Position at = Locate(k);
        if (at.chunk == chunks.size() || chunks[at.chunk][at.offset].key != k)
            return false;
        Chunk& chunk = chunks[at.chunk];
        chunk.erase(chunk.begin() + std::ptrdiff_t(at.offset));
        if (chunk.empty())
            chunks.erase(chunks.begin() + std::ptrdiff_t(at.chunk));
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
    if (m_chunks) {
        const Position at = Locate(lo);
        if (at.chunk == m_chunks->size())
            return nullptr;
        const Entry& e = (*m_chunks)[at.chunk][at.offset];
        return e.key < hi ? e.item : nullptr;
    }
    const Entry* p = LowerBound(lo);
    return p != m_data + m_size && p->key < hi ? p->item : nullptr;
}

std::size_t LinkSet::CountOfType(std::uint32_t typeIndex) const
{
    const Key lo = MakeKey(typeIndex, 0), hi = MakeKey(typeIndex + 1, 0);
    if (m_chunks) {
        // Whole chunks between the two ends count by their sizes.
        const Position from = Locate(lo), to = Locate(hi);
        if (from.chunk == to.chunk)
            return to.offset - from.offset;
        std::size_t count = (*m_chunks)[from.chunk].size() - from.offset;
        for (std::size_t c = from.chunk + 1; c < to.chunk; ++c)
            count += (*m_chunks)[c].size();
        if (to.chunk < m_chunks->size())
            count += to.offset;
        return count;
    }
    return LowerBound(hi) - LowerBound(lo);
}
