#pragma once

#include <QtGlobal>

#include <deque>

#include "net/MemStream.h"

class QIODevice;

// Length-prefixed framing shared by the server and peer connections: a uint32
// little-endian length L (bytes that follow), then L bytes of body. Server
// bodies begin with a uint32 message code, so a server frame is 4 to 64 MiB.
constexpr quint32 kServerMinFrameLength = 4;
constexpr quint32 kServerMaxFrameLength = 64 * 1024 * 1024;
constexpr quint32 kPeerMaxFrameLength = 10 * 1024 * 1024;

// The frame for sending: message's byte count (its write index, from offset 0)
// as uint32, then a copy of those bytes.
MemStream FrameMessage(const MemStream& message);

// Splits an incoming byte stream into frame bodies. Pure bytes in, bodies out:
// the caller reads its socket and hands the bytes over.
//
// A length outside [minLength, maxLength] makes the reader malformed: it
// accepts no more bytes and the caller drops the connection. Bodies completed
// before that point are still returned by NextMessage. Memory grows with the
// bytes actually received, never with the announced length alone.
class FrameReader {
public:
    FrameReader(quint32 minLength, quint32 maxLength);

    // Appends received bytes; false once the stream is malformed.
    bool Append(const char* data, qint64 size);
    // Reads every byte the device has available straight into the frame
    // being collected. Returns the bytes taken, or -1 on a read error.
    qint64 ReadFrom(QIODevice& device);

    // Moves the next complete body (without its length) into body, read
    // position at 0. False when no complete frame is waiting.
    bool NextMessage(MemStream& body);

    bool IsMalformed() const { return m_malformed; }
    // The rejected length, valid when IsMalformed().
    quint32 MalformedLength() const { return m_length; }
    // Forgets partial and waiting frames and the malformed state.
    void Clear();

private:
    void TakeHeaderBytes(const char*& data, qint64& size);
    void StartBody();
    void FinishBodyIfComplete();

    quint32 m_minLength;
    quint32 m_maxLength;
    bool m_lengthPending = false;  // a length has been read; body being collected
    quint32 m_length = 0;
    unsigned char m_header[4] = {};
    int m_headerFill = 0;
    bool m_malformed = false;
    MemStream m_body;
    std::deque<MemStream> m_ready;
};
