#pragma once

#include <QString>
#include <QtGlobal>

#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "net/Persistent.h"

// Decoding side of every protocol (server, peers, distributed network).
//
// Encodings: integers little-endian (int32/uint32 4 bytes, int64/uint64 8
// bytes, bool/uint8 1 byte, any non-zero byte reads as true); strings are a
// uint32 byte length and the bytes; list/set/map are a count and the
// elements. Lengths and counts are in bytes and elements and are bounded by
// kMaxStringLength / kMaxContainerCount.
//
// Failure: every typed Read returns false when the data runs out or a bound
// is exceeded, and the stream records the failure (ReadFailed()). Once
// failed, further typed reads fail at once without consuming anything, so a
// short or malformed message is read as far as it goes and every later field
// keeps its default. Nothing is allocated from a length that the stream
// cannot back with bytes it holds.
class InputStream {
public:
    static constexpr quint32 kMaxStringLength = 131072;
    static constexpr qint32 kMaxContainerCount = 131072;

    virtual ~InputStream() = default;

    // Copies exactly count bytes to dest and advances; with fewer bytes
    // pending it returns false and changes nothing.
    virtual bool ReadBuffer(void* dest, qint64 count) = 0;

    // True once a typed read has failed (sticky until ClearReadFailure()).
    bool ReadFailed() const { return GetReadFailed(); }
    void ClearReadFailure() { SetReadFailed(false); }

    bool Read(qint32& value);
    bool Read(quint32& value);
    bool Read(qint64& value);
    bool Read(quint64& value);
    bool Read(bool& value);
    bool Read(quint8& value);
    // Up to the first NUL of the declared bytes; the stream advances by the
    // full declared length.
    bool Read(std::string& value);
    // As std::string, then UTF-8 if the bytes are valid UTF-8, else Latin-1.
    bool Read(QString& value);
    bool Read(StreamReadable& value);

    template <typename A, typename B>
    bool Read(std::pair<A, B>& value)
    {
        return Read(value.first) && Read(value.second);
    }

    template <typename T>
    bool Read(std::list<T>& values)
    {
        values.clear();
        return ReadElements([&] {
            T value{};
            const bool ok = Read(value);
            if (ok)
                values.push_back(std::move(value));
            return ok;
        });
    }

    template <typename T, typename C>
    bool Read(std::set<T, C>& values)
    {
        values.clear();
        return ReadElements([&] {
            T value{};
            const bool ok = Read(value);
            if (ok)
                values.insert(std::move(value));
            return ok;
        });
    }

    // A repeated key keeps the last value.
    template <typename K, typename V, typename C>
    bool Read(std::map<K, V, C>& values)
    {
        values.clear();
        return ReadElements([&] {
            K key{};
            V value{};
            const bool ok = Read(key) && Read(value);
            if (ok)
                values.insert_or_assign(std::move(key), std::move(value));
            return ok;
        });
    }

    // Reads a container count and calls readOne that many times, stopping at
    // the first failure. A count above kMaxContainerCount fails; a negative
    // count reads until the data runs out, and so fails. Public so records
    // with their own duplicate rules share the counting rule.
    template <typename F>
    bool ReadElements(F readOne)
    {
        qint32 count = 0;
        if (!Read(count))
            return false;
        if (count > kMaxContainerCount)
            return Fail();
        for (qint64 i = 0; count < 0 || i < count; ++i) {
            if (!readOne())
                return false;
        }
        return true;
    }

protected:
    // Bytes this stream can still deliver, or -1 when it cannot tell.
    virtual qint64 ReadableLength() const { return -1; }
    virtual bool GetReadFailed() const { return m_readFailed; }
    virtual void SetReadFailed(bool failed) { m_readFailed = failed; }

    bool Fail()
    {
        SetReadFailed(true);
        return false;
    }

private:
    bool ReadRaw(void* dest, qint64 count);

    bool m_readFailed = false;
};

// Text from bytes as received: UTF-8 when the bytes are valid UTF-8 (they
// encode back to the same bytes), otherwise Latin-1, one character per byte.
QString ToQString(const std::string& bytes);
QString ToQString(const char* bytes, qint64 length);
