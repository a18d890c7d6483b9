// Feeds arbitrary bytes to the MP3 frame reading, cut into chunks whose size
// the first input byte picks, so that chunk ends fall everywhere.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "shares/MP3FrameTally.h"

namespace {
bool IsBitrate(int version, int kbps)
{
    static const int v1[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static const int v2[] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    for (int n = 0; n < 14; ++n)
        if ((version == 1 ? v1[n] : v2[n]) == kbps)
            return true;
    return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t chunk = data[0] == 0 ? MP3FrameTally::kChunkSize : std::size_t(data[0]);
    ++data;
    --size;
    MP3FrameTally tally;
    for (std::size_t at = 0; at < size; at += chunk)
        tally.AddChunk(data + at, size - at < chunk ? size - at : chunk);
    const auto result = tally.Decide();
    if (!result)
        return 0;
    const auto& r = *result;
    if ((r.mpegVersion != 1 && r.mpegVersion != 2) || r.channelMode < 0 || r.channelMode > 3 || r.frequencyIndex < 0 ||
        r.frequencyIndex > 2)
        std::abort();
    // A mean lies between the table's ends; a CBR bitrate is one of its values.
    const int low = r.mpegVersion == 1 ? 32 : 8, high = r.mpegVersion == 1 ? 320 : 160;
    if (r.bitrate < low || r.bitrate > high || (!r.vbr && !IsBitrate(r.mpegVersion, r.bitrate)))
        std::abort();
    return 0;
}
