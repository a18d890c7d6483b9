/*
 * Implements OutputStream's typed writes as byte runs handed to the subclass's WriteBuffer.
 * Integers go least significant byte first, bool and quint8 as one byte, strings as a uint32
 * length followed by the raw bytes, and records through their own Write. Each overload returns
 * WriteBuffer's result, so a failed append reaches the caller.
 */
#include "net/OutputStream.h"

#include <QByteArray>

namespace {

template <typename T>
bool writeLittleEndian(OutputStream& stream, T value)
{
    using U = std::make_unsigned_t<T>;
    // Converting to unsigned first keeps the shifts defined for negative values; -1 as qint32 is
    // written FF FF FF FF.
    const U bits = U(value);
    unsigned char bytes[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i)
        bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
    return stream.WriteBuffer(bytes, sizeof(T));
}

}  // namespace

bool OutputStream::Write(qint32 value)
{
    return writeLittleEndian(*this, value);
}

bool OutputStream::Write(quint32 value)
{
    return writeLittleEndian(*this, value);
}

bool OutputStream::Write(qint64 value)
{
    return writeLittleEndian(*this, value);
}

bool OutputStream::Write(quint64 value)
{
    return writeLittleEndian(*this, value);
}

bool OutputStream::Write(bool value)
{
    const unsigned char byte = value ? 1 : 0;
    return WriteBuffer(&byte, 1);
}

bool OutputStream::Write(quint8 value)
{
    return WriteBuffer(&value, 1);
}

bool OutputStream::Write(const std::string& value)
{
    // Embedded NUL bytes of a std::string are written as they are, unlike in the QString overload.
    return Write(quint32(value.size())) && WriteBuffer(value.data(), qint64(value.size()));
}

bool OutputStream::Write(const QString& value)
{
    QByteArray bytes = value.toUtf8();
    const qsizetype nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    return Write(quint32(bytes.size())) && WriteBuffer(bytes.constData(), bytes.size());
}

bool OutputStream::Write(const StreamWritable& value)
{
    return value.Write(*this);
}
