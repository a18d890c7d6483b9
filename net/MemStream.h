#pragma once

#include <QtGlobal>

#include <memory>

#include "net/InputStream.h"
#include "net/OutputStream.h"
#include "net/rcptr.h"

// Growable in-memory stream used to build and parse every message.
//
// Invariants (all figures in bytes): 0 <= read index <= write index <=
// capacity. The write index is the number of valid bytes; reads never pass it.
// A new stream has capacity 256; WriteBuffer doubles the capacity until it is
// strictly greater than the content.
//
// Copies share one buffer, read and write positions and the read-failure
// flag: a message handed on by value is consumed in place. The buffer's
// count is not atomic, so a stream and its copies belong to one thread.
class MemStream : public virtual InputStream, public virtual OutputStream {
public:
    static constexpr qint64 kInitialCapacity = 256;

    MemStream();
    MemStream(const MemStream& other) = default;
    MemStream& operator=(const MemStream& other) = default;
    ~MemStream() override = default;

    bool ReadBuffer(void* dest, qint64 count) override;
    bool WriteBuffer(const void* src, qint64 count) override;
    // Advances the read position by count bytes; same rule as ReadBuffer.
    bool Skip(qint64 count);

    // Both positions to 0 and the read-failure flag cleared; storage kept.
    void Reset();

    const char* GetBuffer() const;        // first byte of the content
    qint64 GetBufferLength() const;       // bytes of content (= write index)
    const char* GetReadBuffer() const;    // next unread byte
    qint64 GetPendingReadLength() const;  // write index - read index
    char* GetWriteBuffer();               // where the next byte goes
    qint64 GetWriteIndex() const;
    qint64 GetReadIndex() const;
    qint64 GetBufferSize() const;  // allocated capacity

    // For socket readers on an empty stream: when the capacity is below n,
    // allocate exactly n bytes. Content is carried over, so the call is also
    // safe on a stream that is not empty.
    void EnsureBufferCapacity(qint64 n);
    // Grows (doubling, content kept) until n more bytes fit at GetWriteBuffer().
    bool ReserveForWrite(qint64 n);
    // Counts n bytes placed directly at GetWriteBuffer(). Refused (false,
    // nothing changed) when n is negative or would pass the capacity.
    bool AdvanceWriteIndex(qint64 n);

    // Scrambling of obfuscated peer connections. Plain byte i of a framed
    // message (counting from its length prefix) is XORed with byte i % 4
    // (least significant first) of the key rotated left by i / 4 + 1 bits.
    //
    // Obfuscate: a new stream holding the 4-byte little-endian key and then
    // this stream's content (offset 0 to the write index), scrambled.
    MemStream Obfuscate(quint32 key) const;
    // Descrambles the content in place, taking content byte 0 as plain byte
    // firstIndex of the message (4 for a body read after its length).
    void Deobfuscate(quint32 key, qint64 firstIndex);
    // The key stream applied to raw bytes; scrambling and descrambling are
    // the same operation.
    static void ScrambleBytes(char* data, qint64 count, quint32 key, qint64 firstIndex);

protected:
    qint64 ReadableLength() const override;
    bool GetReadFailed() const override;
    void SetReadFailed(bool failed) override;

private:
    struct Buffer {
        qint64 m_readIndex = 0;
        qint64 m_writeIndex = 0;
        qint64 m_bufferSize = 0;
        std::unique_ptr<char[]> mp_data;
        bool m_readFailed = false;
    };

    void Reallocate(qint64 capacity);

    rcptr<Buffer> mp_buffer;
};
