/*
 * Both directions hand the whole names map to the stream's own map reading and writing.
 */
#include "net/AttributeTranslationTable.h"

#include "net/InputStream.h"
#include "net/OutputStream.h"

bool AttributeTranslationTable::Read(InputStream& stream)
{
    return stream.Read(names);
}

bool AttributeTranslationTable::Write(OutputStream& stream) const
{
    return stream.Write(names);
}
