/*
 * Reads and writes one FileInfo record, field by field, in wire order.
 */
#include "net/FileInfo.h"

#include "net/InputStream.h"
#include "net/OutputStream.h"

bool FileInfo::Read(InputStream& stream)
{
    *this = FileInfo();
    quint8 code = 0;
    if (!stream.Read(code))
        return false;
    // A zero code leaves the defaults set above. Write always emits code 1, so an empty entry
    // re-encodes as a full one.
    if (code == 0)
        return true;
    return stream.Read(name) && stream.Read(size) && stream.Read(attributes);
}

bool FileInfo::Write(OutputStream& stream) const
{
    return stream.Write(quint8(1)) && stream.Write(name) && stream.Write(size) && stream.Write(attributes);
}
