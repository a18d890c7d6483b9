#pragma once

#include <set>

#include "net/FileInfo.h"
#include "net/Persistent.h"

// The shared files of one folder. Wire form: uint32 file count, the
// FileInfo records, then a 4-byte field written as 0 and ignored on reading.
// Duplicates under the FileInfo order collapse on reading.
class SharedFolderInfo : public Persistent {
public:
    std::set<FileInfo> files;

    // False when the files or the trailing field cannot be read.
    bool Read(InputStream& stream) override;
    bool Write(OutputStream& stream) const override;
};
