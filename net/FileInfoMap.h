#pragma once

#include <map>
#include <set>
#include <string>

#include "net/FileInfo.h"
#include "net/Persistent.h"

// A share listing or folder contents: folder path -> files. Wire form: uint32
// folder count; per folder the path (uint32 byte length + bytes, backslash
// separated, not transcoded), a uint32 file count and the FileInfo records.
// Counts are bounded by InputStream::kMaxContainerCount. When a folder path
// repeats, its first occurrence wins (the later files are read and dropped).
class FileInfoMap : public Persistent {
public:
    std::map<std::string, std::set<FileInfo>> folders;

    bool Read(InputStream& stream) override;
    bool Write(OutputStream& stream) const override;

    friend bool operator==(const FileInfoMap& a, const FileInfoMap& b) { return a.folders == b.folders; }
};
