#include "net/MemStream.h"

#include <cstring>

namespace {
// Far beyond any message; keeps index arithmetic clear of overflow.
constexpr qint64 kMaxCapacity = qint64(1) << 40;
}  // namespace

// Each default-constructed stream gets its own Buffer; only copies share one.
MemStream::MemStream() : mp_buffer(new Buffer)
{
    Reallocate(kInitialCapacity);
}

bool MemStream::ReadBuffer(void* dest, qint64 count)
{
    Buffer& b = *mp_buffer;
    // Comparing count with the pending length, instead of adding it to the read index, keeps the
    // check clear of overflow.
    if (count < 0 || count > b.m_writeIndex - b.m_readIndex)
        return false;
    if (count > 0)
        std::memcpy(dest, b.mp_data.get() + b.m_readIndex, size_t(count));
    b.m_readIndex += count;
    return true;
}

bool MemStream::Skip(qint64 count)
{
    Buffer& b = *mp_buffer;
    if (count < 0 || count > b.m_writeIndex - b.m_readIndex)
        return false;
    b.m_readIndex += count;
    return true;
}

// A refused reservation leaves the stream unchanged; count 0 succeeds without touching memory.
bool MemStream::WriteBuffer(const void* src, qint64 count)
{
    if (!ReserveForWrite(count))
        return false;
    Buffer& b = *mp_buffer;
    if (count > 0)
        std::memcpy(b.mp_data.get() + b.m_writeIndex, src, size_t(count));
    b.m_writeIndex += count;
    return true;
}

bool MemStream::ReserveForWrite(qint64 n)
{
    Buffer& b = *mp_buffer;
    // Written as n > max - write index so that the sum cannot overflow.
    if (n < 0 || n > kMaxCapacity - b.m_writeIndex)
        return false;
    const qint64 needed = b.m_writeIndex + n;
    // The test is strictly greater: capacity 256 with 256 bytes needed still grows, so some room
    // always remains past the content.
    if (b.m_bufferSize > needed)
        return true;
    // qMax with 1 keeps doubling from sticking at zero; with capacity 256, write index 200 and n
    // 100, needed is 300 and 256 doubles to 512.
    qint64 capacity = qMax<qint64>(b.m_bufferSize, 1);
    while (capacity <= needed)
        capacity *= 2;
    Reallocate(capacity);
    return true;
}

// Only bytes up to the write index are carried over, so bytes placed at GetWriteBuffer but not yet
// committed are lost; reserve before filling.
void MemStream::Reallocate(qint64 capacity)
{
    Buffer& b = *mp_buffer;
    std::unique_ptr<char[]> data(new char[size_t(capacity)]);
    if (b.m_writeIndex > 0)
        std::memcpy(data.get(), b.mp_data.get(), size_t(b.m_writeIndex));
    b.mp_data = std::move(data);
    b.m_bufferSize = capacity;
}

// The Buffer is shared, so resetting empties every copy of the stream as well.
void MemStream::Reset()
{
    mp_buffer->m_readIndex = 0;
    mp_buffer->m_writeIndex = 0;
    mp_buffer->m_readFailed = false;
}

// Allocates exactly n instead of doubling; a request at or below the capacity, or above
// kMaxCapacity, does nothing.
void MemStream::EnsureBufferCapacity(qint64 n)
{
    if (n > mp_buffer->m_bufferSize && n <= kMaxCapacity)
        Reallocate(n);
}

bool MemStream::AdvanceWriteIndex(qint64 n)
{
    Buffer& b = *mp_buffer;
    if (n < 0 || n > b.m_bufferSize - b.m_writeIndex)
        return false;
    b.m_writeIndex += n;
    return true;
}

const char* MemStream::GetBuffer() const
{
    return mp_buffer->mp_data.get();
}

qint64 MemStream::GetBufferLength() const
{
    return mp_buffer->m_writeIndex;
}

const char* MemStream::GetReadBuffer() const
{
    return mp_buffer->mp_data.get() + mp_buffer->m_readIndex;
}

qint64 MemStream::GetPendingReadLength() const
{
    return mp_buffer->m_writeIndex - mp_buffer->m_readIndex;
}

char* MemStream::GetWriteBuffer()
{
    return mp_buffer->mp_data.get() + mp_buffer->m_writeIndex;
}

qint64 MemStream::GetWriteIndex() const
{
    return mp_buffer->m_writeIndex;
}

qint64 MemStream::GetReadIndex() const
{
    return mp_buffer->m_readIndex;
}

qint64 MemStream::GetBufferSize() const
{
    return mp_buffer->m_bufferSize;
}

qint64 MemStream::ReadableLength() const
{
    return GetPendingReadLength();
}

bool MemStream::GetReadFailed() const
{
    return mp_buffer->m_readFailed;
}

void MemStream::SetReadFailed(bool failed)
{
    mp_buffer->m_readFailed = failed;
}

// Each 4-byte word at index i uses the key rotated by i/4 + 1. current starts at the rotation for
// firstIndex's word and turns one more bit at each later multiple of 4: with firstIndex 4, bytes
// 4–7 use rotation 2 and bytes 8–11 use rotation 3.
void MemStream::ScrambleBytes(char* data, qint64 count, quint32 key, qint64 firstIndex)
{
    const auto rotl = [](quint32 v, qint64 n) {
        // r == 0 is handled apart because shifting a 32-bit value by 32 is undefined.
        const int r = int(n % 32);
        return r == 0 ? v : (v << r) | (v >> (32 - r));
    };
    quint32 current = rotl(key, firstIndex / 4 + 1);
    for (qint64 k = 0; k < count; ++k) {
        const qint64 index = firstIndex + k;
        // k > 0 prevents an extra turn when firstIndex is itself a multiple of 4, since the start
        // value already covers that word.
        if (index % 4 == 0 && k > 0)
            current = rotl(current, 1);
        data[k] = char(quint8(data[k]) ^ quint8(current >> (8 * (index % 4))));
    }
}

// The key is written unscrambled. The content is copied into reserved room and scrambled there
// before AdvanceWriteIndex commits it.
MemStream MemStream::Obfuscate(quint32 key) const
{
    MemStream out;
    out.Write(key);
    const qint64 length = GetBufferLength();
    out.ReserveForWrite(length);
    if (length > 0)
        std::memcpy(out.GetWriteBuffer(), GetBuffer(), size_t(length));
    ScrambleBytes(out.GetWriteBuffer(), length, key, 0);
    out.AdvanceWriteIndex(length);
    return out;
}

// Works from offset 0, not from the read index, and leaves both positions unchanged.
void MemStream::Deobfuscate(quint32 key, qint64 firstIndex)
{
    ScrambleBytes(mp_buffer->mp_data.get(), mp_buffer->m_writeIndex, key, firstIndex);
}
