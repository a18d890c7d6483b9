#pragma once

#include <QtGlobal>

#include <list>
#include <string>
#include <utility>

#include "net/Persistent.h"

// Extension and (code, value) attribute pairs of one file. Wire form: the
// extension (uint32 byte length + bytes), a uint32 pair count, then per pair
// code (int32) and value (int32). The pair count is bounded like any
// container count (InputStream::kMaxContainerCount).
class AttributeMap : public Persistent {
public:
    // Codes this client writes.
    static constexpr qint32 kBitrate = 0;          // kbit/s
    static constexpr qint32 kVariableBitrate = 2;  // 1 for "vbr", else 0

    std::string extension;  // raw bytes as sent, e.g. "mp3"; empty for other files
    std::list<std::pair<qint32, qint32>> attributes;

    bool Read(InputStream& stream) override;
    bool Write(OutputStream& stream) const override;

    friend bool operator==(const AttributeMap& a, const AttributeMap& b)
    {
        return a.extension == b.extension && a.attributes == b.attributes;
    }
};
