#pragma once

#include <QtGlobal>

#include <string>

#include "net/AttributeMap.h"
#include "net/Persistent.h"

// One file of a listing or search result. Wire form: a code byte (written as
// 1), the name (uint32 byte length + bytes), the size (uint64, bytes), then the
// AttributeMap. A code byte of 0 is an empty entry: one byte, nothing more,
// and the record reads as default values.
//
// Ordered for sets by name (bytewise), then size; attributes do not take part,
// so two entries that differ only in attributes are one set element.
class FileInfo : public Persistent {
public:
    std::string name;  // the path as sent, not transcoded
    quint64 size = 0;  // bytes
    AttributeMap attributes;

    bool Read(InputStream& stream) override;
    bool Write(OutputStream& stream) const override;

    friend bool operator<(const FileInfo& a, const FileInfo& b)
    {
        const int byName = a.name.compare(b.name);
        return byName != 0 ? byName < 0 : a.size < b.size;
    }
    // Every field, attributes included (unlike the set order).
    friend bool operator==(const FileInfo& a, const FileInfo& b)
    {
        return a.name == b.name && a.size == b.size && a.attributes == b.attributes;
    }
};
