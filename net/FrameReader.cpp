/*
 * Splits a byte stream into frames, each a 4-byte little-endian length followed by that many body
 * bytes. Append and ReadFrom feed the same state: either a partial header in m_header and
 * m_headerFill, or a body being filled while m_lengthPending is set. Finished bodies queue in
 * m_ready for NextMessage. A length outside [min, max] sets m_malformed, and after that no more
 * bytes are taken until Clear.
 */
#include "net/FrameReader.h"

#include <QIODevice>

#include <cstring>

// The body's byte length is written in front of it as a uint32.
MemStream FrameMessage(const MemStream& message)
{
    MemStream framed;
    framed.Write(quint32(message.GetBufferLength()));
    framed.WriteBuffer(message.GetBuffer(), message.GetBufferLength());
    return framed;
}

FrameReader::FrameReader(quint32 minLength, quint32 maxLength) : m_minLength(minLength), m_maxLength(maxLength) {}

void FrameReader::Clear()
{
    m_lengthPending = false;
    m_length = 0;
    m_headerFill = 0;
    m_malformed = false;
    m_body = MemStream();
    m_ready.clear();
}

void FrameReader::TakeHeaderBytes(const char*& data, qint64& size)
{
    // Only what completes the header is taken: with 1 byte held and 10 offered, 3 are taken.
    const qint64 take = qMin<qint64>(4 - m_headerFill, size);
    std::memcpy(m_header + m_headerFill, data, size_t(take));
    m_headerFill += int(take);
    data += take;
    size -= take;
    if (m_headerFill == 4)
        StartBody();
}

void FrameReader::StartBody()
{
    m_headerFill = 0;
    // Bytes 05 00 00 00 give a length of 5.
    m_length =
        quint32(m_header[0]) | quint32(m_header[1]) << 8 | quint32(m_header[2]) << 16 | quint32(m_header[3]) << 24;
    // m_lengthPending stays false here, so the loops in Append and ReadFrom stop at their next
    // check.
    if (m_length < m_minLength || m_length > m_maxLength) {
        m_malformed = true;
        return;
    }
    m_lengthPending = true;
    m_body = MemStream();
    // A zero-length body, where the minimum allows one, is queued at once.
    FinishBodyIfComplete();
}

void FrameReader::FinishBodyIfComplete()
{
    if (m_lengthPending && m_body.GetWriteIndex() == qint64(m_length)) {
        m_ready.push_back(m_body);
        m_body = MemStream();
        m_lengthPending = false;
    }
}

bool FrameReader::Append(const char* data, qint64 size)
{
    while (size > 0 && !m_malformed) {
        if (!m_lengthPending) {
            TakeHeaderBytes(data, size);
            continue;
        }
        // Taking no more than the rest of the body leaves the following bytes to start the next
        // header.
        const qint64 take = qMin<qint64>(qint64(m_length) - m_body.GetWriteIndex(), size);
        m_body.WriteBuffer(data, take);
        data += take;
        size -= take;
        FinishBodyIfComplete();
    }
    return !m_malformed;
}

qint64 FrameReader::ReadFrom(QIODevice& device)
{
    qint64 total = 0;
    while (!m_malformed) {
        const qint64 available = device.bytesAvailable();
        if (available <= 0)
            break;
        qint64 got = 0;
        if (!m_lengthPending) {
            got = device.read(reinterpret_cast<char*>(m_header) + m_headerFill, 4 - m_headerFill);
            if (got < 0)
                return -1;
            m_headerFill += int(got);
            if (m_headerFill == 4)
                StartBody();
        } else {
            const qint64 want = qMin(qint64(m_length) - m_body.GetWriteIndex(), available);
            // Room is reserved only for bytes already available, so memory grows with what has
            // arrived and not with the declared length.
            if (!m_body.ReserveForWrite(want))
                return -1;
            got = device.read(m_body.GetWriteBuffer(), want);
            if (got < 0)
                return -1;
            m_body.AdvanceWriteIndex(got);
            FinishBodyIfComplete();
        }
        // A read of zero bytes ends the loop so that it never spins.
        if (got == 0)
            break;
        total += got;
    }
    // The result is the number of bytes consumed: 0 when nothing was available or the stream was
    // already malformed, and -1 when a read or reserve failed.
    return total;
}

bool FrameReader::NextMessage(MemStream& body)
{
    if (m_ready.empty())
        return false;
    // Bodies come out in the order they were completed.
    body = m_ready.front();
    m_ready.pop_front();
    return true;
}
