#pragma once

#include <QByteArray>

// Exact wire bytes written out by hand, independently of the streams under test.
namespace WireBytes {
// 4 bytes, little-endian.
inline QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    for (int k = 0; k < 4; ++k)
        b[k] = char(v >> (8 * k));
    return b;
}

// A uint32 byte count, then the bytes.
inline QByteArray str(const QByteArray& bytes)
{
    return le32(quint32(bytes.size())) + bytes;
}
}  // namespace WireBytes
