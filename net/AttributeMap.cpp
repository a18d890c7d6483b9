/*
 * Reads or writes the extension and then the attribute list, stopping at the first step that
 * fails.
 */
#include "net/AttributeMap.h"

#include "net/InputStream.h"
#include "net/OutputStream.h"

bool AttributeMap::Read(InputStream& stream)
{
    return stream.Read(extension) && stream.Read(attributes);
}

bool AttributeMap::Write(OutputStream& stream) const
{
    return stream.Write(extension) && stream.Write(attributes);
}
