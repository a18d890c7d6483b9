#pragma once

#include <QString>
#include <QtGlobal>

#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "net/Persistent.h"

// Encoding side of every protocol; the exact inverse of InputStream.
// Integers little-endian; bool is written as 0 or 1; strings as a uint32 byte
// length and the bytes (no terminator); list/set/map as a uint32 count and the
// elements. Each Write returns false as soon as one WriteBuffer fails.
class OutputStream {
public:
    virtual ~OutputStream() = default;

    // Appends count bytes from src.
    virtual bool WriteBuffer(const void* src, qint64 count) = 0;

    bool Write(qint32 value);
    bool Write(quint32 value);
    bool Write(qint64 value);
    bool Write(quint64 value);
    bool Write(bool value);
    bool Write(quint8 value);
    bool Write(const std::string& value);
    // UTF-8, cut at the first NUL; the length counts the bytes written.
    bool Write(const QString& value);
    bool Write(const StreamWritable& value);
    // A string literal would otherwise silently become a bool.
    bool Write(const char* value) = delete;

    template <typename A, typename B>
    bool Write(const std::pair<A, B>& value)
    {
        return Write(value.first) && Write(value.second);
    }

    template <typename T>
    bool Write(const std::list<T>& values)
    {
        return WriteElements(values);
    }

    template <typename T, typename C>
    bool Write(const std::set<T, C>& values)
    {
        return WriteElements(values);
    }

    template <typename K, typename V, typename C>
    bool Write(const std::map<K, V, C>& values)
    {
        if (!Write(quint32(values.size())))
            return false;
        for (const auto& [key, value] : values) {
            if (!Write(key) || !Write(value))
                return false;
        }
        return true;
    }

private:
    template <typename Container>
    bool WriteElements(const Container& values)
    {
        if (!Write(quint32(values.size())))
            return false;
        for (const auto& value : values) {
            if (!Write(value))
                return false;
        }
        return true;
    }
};
