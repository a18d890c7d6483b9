#pragma once

#include <QtGlobal>

#include <map>
#include <string>

#include "net/Persistent.h"

// Names of the attribute codes used in a listing, sent beside a FileInfoMap.
// Wire form: uint32 entry count (bounded by InputStream::kMaxContainerCount),
// then per entry code (int32) and name (uint32 byte length + bytes). When a
// code repeats, its last name wins.
class AttributeTranslationTable : public Persistent {
public:
    std::map<qint32, std::string> names;

    bool Read(InputStream& stream) override;
    bool Write(OutputStream& stream) const override;

    friend bool operator==(const AttributeTranslationTable& a, const AttributeTranslationTable& b)
    {
        return a.names == b.names;
    }
};
