#pragma once

#include <QtGlobal>

class MemStream;

// Compressed peer payloads (share listings, folder contents, search results):
// the whole body after the message code is one zlib stream (RFC 1950); the
// uncompressed length is not sent.

// Inflating stops at this many bytes of output; more is a malformed payload.
constexpr qint64 kMaxInflatedPayloadBytes = qint64(256) * 1024 * 1024;

// Appends body's content (offset 0 to its write index) to out, compressed
// with zlib compress2 at level 9. False if zlib fails; out is then unchanged.
bool CompressPayload(const MemStream& body, MemStream& out);

// Same stream format, compressed with libdeflate at level 9: for the full
// share listing, where it is several times faster. Safe on any thread.
bool CompressLargePayload(const MemStream& body, MemStream& out);

// Inflates size bytes of zlib data into a new stream assigned to out (read
// position 0). False, with out a new empty stream, when the data is not one
// complete valid zlib stream or would inflate to more than maxOutput bytes.
// Bytes after the end of the zlib stream are ignored.
bool InflatePayload(const char* data, qint64 size, MemStream& out, qint64 maxOutput = kMaxInflatedPayloadBytes);

// Inflates every pending byte of message (the compressed rest of a peer
// message, after its code) and consumes them.
bool InflatePendingPayload(MemStream& message, MemStream& out, qint64 maxOutput = kMaxInflatedPayloadBytes);
