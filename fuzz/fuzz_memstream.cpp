// Decodes arbitrary bytes with every record reader and the payload inflater.
// Whatever decodes must encode and decode back to the same value.

#include <QString>

#include <cstdint>
#include <cstdlib>
#include <list>
#include <map>
#include <set>
#include <string>

#include "net/AttributeMap.h"
#include "net/AttributeTranslationTable.h"
#include "net/FileInfo.h"
#include "net/FileInfoMap.h"
#include "net/FrameReader.h"
#include "net/MemStream.h"
#include "net/PayloadCompression.h"
#include "net/SharedFolderInfo.h"
#include "net/TCPAddress.h"
#include "net/UserStats.h"

namespace {

// Each decoder gets its own stream holding all the input, so one reader's progress never shifts
// where another starts.
MemStream streamOf(const uint8_t* data, size_t size)
{
    MemStream s;
    s.WriteBuffer(data, qint64(size));
    return s;
}

// Aborting turns a broken expectation into a crash that the fuzzer records.
void check(bool condition)
{
    if (!condition)
        abort();
}

template <typename T>
void roundTrip(const uint8_t* data, size_t size)
{
    MemStream in = streamOf(data, size);
    T value;
    const bool ok = in.Read(value);
    // The returned flag must agree with the stream's own failure state, on success and on failure
    // alike.
    check(ok != in.ReadFailed());
    check(in.GetReadIndex() <= in.GetWriteIndex());
    if (!ok)
        return;
    MemStream out;
    // Re-encoding and decoding again must give an equal value that uses up exactly the bytes just
    // written.
    check(out.Write(value));
    T again;
    check(out.Read(again));
    check(again == value);
    check(out.GetPendingReadLength() == 0);
}

void readFrames(const uint8_t* data, size_t size)
{
    FrameReader reader(kServerMinFrameLength, kServerMaxFrameLength);
    // Split the input in two to exercise partial frames.
    const size_t half = size / 2;
    // Cutting at size / 2 makes headers and bodies straddle two Appends: size 6 gives 3 + 3, which
    // splits the 4-byte length.
    reader.Append(reinterpret_cast<const char*>(data), qint64(half));
    reader.Append(reinterpret_cast<const char*>(data) + half, qint64(size - half));
    MemStream body;
    while (reader.NextMessage(body)) {
        quint32 code = 0;
        // Every delivered body must hold at least a uint32 code, which holds only if
        // kServerMinFrameLength keeps shorter frames out.
        check(body.Read(code));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    roundTrip<UserStats>(data, size);
    roundTrip<AttributeMap>(data, size);
    roundTrip<FileInfo>(data, size);
    roundTrip<FileInfoMap>(data, size);
    roundTrip<AttributeTranslationTable>(data, size);
    roundTrip<std::string>(data, size);
    roundTrip<std::list<TCPAddress>>(data, size);
    roundTrip<std::map<std::string, std::set<FileInfo>>>(data, size);
    {
        MemStream in = streamOf(data, size);
        SharedFolderInfo folder;
        // These reads are unchecked: only a crash counts here.
        in.Read(folder);
        QString text;
        MemStream again = streamOf(data, size);
        again.Read(text);
    }
    readFrames(data, size);

    MemStream inflated;
    // What inflates is read as a listing and then as a translation table. The table is tried only
    // when the listing parsed.
    if (InflatePayload(reinterpret_cast<const char*>(data), qint64(size), inflated)) {
        FileInfoMap listing;
        AttributeTranslationTable table;
        if (inflated.Read(listing))
            inflated.Read(table);
    }
    return 0;
}
