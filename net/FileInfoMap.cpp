/*
 * Reading goes one folder at a time through ReadElements; writing hands the whole map to the
 * stream.
 */
#include "net/FileInfoMap.h"

#include "net/InputStream.h"
#include "net/OutputStream.h"

bool FileInfoMap::Read(InputStream& stream)
{
    // Clearing first keeps folders from an earlier read out of the result when this read fails
    // partway.
    folders.clear();
    return stream.ReadElements([&] {
        std::string path;
        std::set<FileInfo> files;
        const bool ok = stream.Read(path) && stream.Read(files);
        if (ok)
            folders.try_emplace(std::move(path), std::move(files));
        return ok;
    });
}

bool FileInfoMap::Write(OutputStream& stream) const
{
    return stream.Write(folders);
}
