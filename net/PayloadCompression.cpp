/*
 * Produces and unpacks the zlib streams of compressed peer payloads. Both compressors reserve a
 * worst-case area at out's write position, let the library write into it, and commit only the
 * bytes produced. InflatePayload runs zlib's streaming inflate into a MemStream that grows by
 * doubling up to one byte past the allowed output. It feeds input in chunks that fit zlib's 32-bit
 * counters and assigns to out only after the stream has ended cleanly. InflatePendingPayload
 * applies it to a message's unread tail and then skips past that tail.
 */
#include "net/PayloadCompression.h"

#include <libdeflate.h>
#include <zlib.h>

#include <climits>
#include <memory>

#include "net/MemStream.h"

bool CompressPayload(const MemStream& body, MemStream& out)
{
    const uLong sourceLength = uLong(body.GetBufferLength());
    // 2n + 12 bytes, never below zlib's own bound.
    const qint64 area = qMax<qint64>(2 * qint64(sourceLength) + 12, qint64(compressBound(sourceLength)));
    if (!out.ReserveForWrite(area))
        return false;
    // written goes in as the size of the area and comes back as the bytes produced; 1000 source
    // bytes reserve at least 2012.
    uLongf written = uLongf(area);
    const int rc = compress2(reinterpret_cast<Bytef*>(out.GetWriteBuffer()), &written,
                             reinterpret_cast<const Bytef*>(body.GetBuffer()), sourceLength, 9);
    // On a zlib error nothing is committed; any bytes written past the write index stay uncounted.
    return rc == Z_OK && out.AdvanceWriteIndex(qint64(written));
}

bool CompressLargePayload(const MemStream& body, MemStream& out)
{
    struct Free {
        void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
    };
    // A new compressor for each call, freed by the unique_ptr on every return path; libdeflate
    // returns 0 when the output does not fit in bound.
    std::unique_ptr<libdeflate_compressor, Free> compressor(libdeflate_alloc_compressor(9));
    if (!compressor)
        return false;
    const size_t sourceLength = size_t(body.GetBufferLength());
    const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), sourceLength);
    if (!out.ReserveForWrite(qint64(bound)))
        return false;
    const size_t written =
        libdeflate_zlib_compress(compressor.get(), body.GetBuffer(), sourceLength, out.GetWriteBuffer(), bound);
    return written != 0 && out.AdvanceWriteIndex(qint64(written));
}

bool InflatePayload(const char* data, qint64 size, MemStream& out, qint64 maxOutput)
{
    // out is replaced first, so every failure path leaves it a new empty stream that shares no
    // buffer with earlier copies.
    out = MemStream();
    if (!data || size <= 0 || maxOutput < 0)
        return false;

    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        return false;
    // The guard calls inflateEnd on every return after a successful inflateInit.
    struct End {
        z_stream* zs;
        ~End() { inflateEnd(zs); }
    } end{&zs};

    MemStream result;
    // Start from a guess of the output and grow by doubling, but never past
    // maxOutput + 1: one byte more than allowed is enough to see the excess.
    const qint64 ceiling = maxOutput + 1;
    // The first guess is four times the input, at least 256 bytes, capped at ceiling; 100 input
    // bytes with the default limit start at 400.
    result.EnsureBufferCapacity(qMin(qMax<qint64>(4 * size, MemStream::kInitialCapacity), ceiling));

    const unsigned char* next = reinterpret_cast<const unsigned char*>(data);
    qint64 inputLeft = size;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        // New input is handed over only when zlib has used up the previous chunk, at most UINT_MAX
        // bytes at a time because avail_in is 32 bits.
        if (zs.avail_in == 0 && inputLeft > 0) {
            const qint64 chunk = qMin<qint64>(inputLeft, UINT_MAX);
            zs.next_in = const_cast<Bytef*>(next);
            zs.avail_in = uInt(chunk);
            next += chunk;
            inputLeft -= chunk;
        }
        qint64 room = result.GetBufferSize() - result.GetWriteIndex();
        if (room == 0) {
            // A full buffer already at ceiling would mean the output exceeds maxOutput, so
            // inflating stops.
            if (result.GetBufferSize() >= ceiling)
                return false;
            result.EnsureBufferCapacity(qMin(result.GetBufferSize() * 2, ceiling));
            room = result.GetBufferSize() - result.GetWriteIndex();
        }
        zs.next_out = reinterpret_cast<Bytef*>(result.GetWriteBuffer());
        zs.avail_out = uInt(qMin<qint64>(room, UINT_MAX));
        const uInt before = zs.avail_out;
        rc = inflate(&zs, Z_NO_FLUSH);
        // Commits exactly what inflate produced, measured by how much avail_out dropped.
        result.AdvanceWriteIndex(qint64(before - zs.avail_out));
        if (result.GetWriteIndex() > maxOutput)
            return false;
        // Z_BUF_ERROR means no progress was possible. With all input handed over, the stream ended
        // early. Otherwise the output was full, and the loop grows the buffer or feeds more input
        // and tries again.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && inputLeft == 0)
            return false;  // truncated stream
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            return false;  // Z_DATA_ERROR, Z_NEED_DICT, Z_MEM_ERROR
    }
    // out now shares result's buffer, with its read position at 0.
    out = result;
    return true;
}

bool InflatePendingPayload(MemStream& message, MemStream& out, qint64 maxOutput)
{
    const qint64 pending = message.GetPendingReadLength();
    // Inflates from the read position, so the code already read is left out; an empty tail fails
    // because InflatePayload rejects size 0.
    const bool ok = InflatePayload(message.GetReadBuffer(), pending, out, maxOutput);
    // Consumed whatever the outcome: the payload cannot be read any other way.
    message.Skip(pending);
    return ok;
}
