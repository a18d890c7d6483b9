/*
 * Implements InputStream's typed reads on top of the subclass's ReadBuffer. Each fixed-width read
 * pulls its bytes through ReadRaw and then builds the value least significant byte first. A string
 * first reads its uint32 length through the same path and checks it against kMaxStringLength and
 * the readable length before copying the bytes. QString and record reads build on these, and
 * ToQString picks UTF-8 or Latin-1 by a round trip.
 */
#include "net/InputStream.h"

#include <QByteArray>

#include <memory>

namespace {

// Works in the unsigned type so the shifts are well defined; the final cast gives signed types
// their two's-complement value, so bytes FF FF FF FF read as qint32 give -1.
template <typename T>
T fromLittleEndian(const unsigned char* bytes)
{
    using U = std::make_unsigned_t<T>;
    U value = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        value |= U(bytes[i]) << (8 * i);
    return T(value);
}

}  // namespace

// Testing the sticky flag first means a failed stream consumes nothing more; a short ReadBuffer
// changes nothing, so only the flag records the failure.
bool InputStream::ReadRaw(void* dest, qint64 count)
{
    if (GetReadFailed())
        return false;
    if (!ReadBuffer(dest, count))
        return Fail();
    return true;
}

bool InputStream::Read(qint32& value)
{
    unsigned char bytes[4];
    if (!ReadRaw(bytes, 4))
        return false;
    value = fromLittleEndian<qint32>(bytes);
    return true;
}

bool InputStream::Read(quint32& value)
{
    unsigned char bytes[4];
    if (!ReadRaw(bytes, 4))
        return false;
    value = fromLittleEndian<quint32>(bytes);
    return true;
}

bool InputStream::Read(qint64& value)
{
    unsigned char bytes[8];
    if (!ReadRaw(bytes, 8))
        return false;
    value = fromLittleEndian<qint64>(bytes);
    return true;
}

bool InputStream::Read(quint64& value)
{
    unsigned char bytes[8];
    if (!ReadRaw(bytes, 8))
        return false;
    value = fromLittleEndian<quint64>(bytes);
    return true;
}

bool InputStream::Read(bool& value)
{
    unsigned char byte = 0;
    if (!ReadRaw(&byte, 1))
        return false;
    value = byte != 0;
    return true;
}

bool InputStream::Read(quint8& value)
{
    return ReadRaw(&value, 1);
}

bool InputStream::Read(std::string& value)
{
    quint32 length = 0;
    if (!Read(length))
        return false;
    if (length > kMaxStringLength)
        return Fail();
    // Do not allocate for bytes the stream does not hold.
    const qint64 readable = ReadableLength();
    // readable is -1 for streams that cannot tell, and then only kMaxStringLength bounds the
    // allocation.
    if (readable >= 0 && readable < qint64(length))
        return Fail();
    // The extra byte holds a terminator for assign; with length 0 this allocates one byte and
    // yields an empty string.
    std::unique_ptr<char[]> bytes(new char[length + 1]);
    if (!ReadRaw(bytes.get(), length))
        return false;
    bytes[length] = '\0';
    value.assign(bytes.get());  // an embedded NUL ends the value
    return true;
}

bool InputStream::Read(QString& value)
{
    std::string bytes;
    if (!Read(bytes))
        return false;
    value = ToQString(bytes);
    return true;
}

// A record whose Read returns false marks the stream failed, even when it stopped on its own rule
// rather than a short read.
bool InputStream::Read(StreamReadable& value)
{
    if (GetReadFailed())
        return false;
    if (!value.Read(*this))
        return Fail();
    return true;
}

QString ToQString(const char* bytes, qint64 length)
{
    const QByteArray raw = QByteArray::fromRawData(bytes, length);
    QString text = QString::fromUtf8(raw);
    // Invalid UTF-8 decodes to replacement characters that do not encode back to the same bytes,
    // so the comparison catches it; a lone 0xE9 byte fails and becomes one Latin-1 character.
    if (text.toUtf8() == raw)
        return text;
    return QString::fromLatin1(raw);
}

QString ToQString(const std::string& bytes)
{
    return ToQString(bytes.data(), qint64(bytes.size()));
}
