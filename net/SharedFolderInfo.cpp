#include "net/SharedFolderInfo.h"

#include "net/InputStream.h"
#include "net/OutputStream.h"

bool SharedFolderInfo::Read(InputStream& stream)
{
    // A failed file read is a failure of the whole record, even when four
    // more bytes happen to follow.
    qint32 reserved = 0;
    return stream.Read(files) && stream.Read(reserved);
}

bool SharedFolderInfo::Write(OutputStream& stream) const
{
    return stream.Write(files) && stream.Write(qint32(0));
}
