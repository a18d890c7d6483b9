/*
 * Reads and writes the four fields in wire order; each chain stops at the first failing field and
 * returns false.
 */
#include "net/UserStats.h"

#include "net/InputStream.h"
#include "net/OutputStream.h"

bool UserStats::Read(InputStream& stream)
{
    return stream.Read(speed) && stream.Read(uploads) && stream.Read(files) && stream.Read(folders);
}

bool UserStats::Write(OutputStream& stream) const
{
    return stream.Write(speed) && stream.Write(uploads) && stream.Write(files) && stream.Write(folders);
}
