// Arbitrary bytes as one distributed-network frame body: parsing must stay
// inside the body and never crash, and what parses must build back to the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "peer/DNetFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    MemStream body;
    body.WriteBuffer(data, qint64(size));
    const DNetFrame frame = ParseDNetFrame(body);
    if (body.GetReadIndex() > qint64(size))
        std::abort();
    MemStream rebuilt;
    bool check = true;
    switch (frame.kind) {
    case DNetFrame::Kind::Level:
        rebuilt = BuildDNetLevel(frame.level);
        break;
    case DNetFrame::Kind::ChildDepth:
        rebuilt = BuildDNetChildDepth(frame.depth);
        break;
    default:
        // Strings may be re-encoded (Latin-1 fallback, cut at NUL): not compared.
        check = false;
        break;
    }
    if (check &&
        (rebuilt.GetBufferLength() != body.GetReadIndex() ||
         std::memcmp(rebuilt.GetBuffer(), data, std::size_t(rebuilt.GetBufferLength())) != 0))
        std::abort();
    return 0;
}
