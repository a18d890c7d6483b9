/*
 * Scans raw bytes for MPEG audio frame headers and tallies each header field on its own, plus one
 * joint count per combination of fields and bitrate index. AddChunk is called once per chunk, in
 * file order, and only adds to the counters. Decide reads them afterwards: it picks each field by
 * its own majority, then averages the bitrates counted under exactly that combination.
 */
#include "shares/MP3FrameTally.h"

namespace {
// Layer III bitrates in kbit/s by bitrate index 1 to 14.
constexpr int kMpeg1Bitrates[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
constexpr int kMpeg2Bitrates[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
}  // namespace

void MP3FrameTally::AddChunk(const unsigned char* data, std::size_t size)
{
    for (std::size_t p = 0; p < size; ++p) {
        if (data[p] != 0xFF)
            continue;
        // The second byte must carry the remaining sync bits. When that byte lies past the chunk
        // the test is skipped, and the size check below ends the scan.
        if (p + 1 < size && (data[p + 1] & 0xE0) != 0xE0)
            continue;
        // A candidate: its four bytes and one more must be in this chunk.
        if (p + 4 >= size)
            break;
        const unsigned b1 = data[p + 1], b2 = data[p + 2], b3 = data[p + 3];
        Version version;
        // Version value 1 is reserved and skipped. Value 0 is MPEG 2.5, which never wins but can
        // veto the file in Decide.
        switch ((b1 >> 3) & 3) {
        case 3:
            version = Mpeg1;
            break;
        case 2:
            version = Mpeg2;
            break;
        case 0:
            version = Mpeg25;
            break;
        default:
            continue;
        }
        if (((b1 >> 1) & 3) != 1)
            continue;
        const unsigned protection = b1 & 1;
        const unsigned rate = (b2 >> 2) & 3;
        // Sampling-rate index 3 is reserved, so such a header does not vote at all.
        if (rate == 3)
            continue;
        const unsigned mode = b3 >> 6;
        const unsigned bitrateIndex = b2 >> 4;
        ++m_versionVotes[version];
        ++m_protectionVotes[protection];
        ++m_rateVotes[rate];
        ++m_modeVotes[mode];
        // Indexes 0 and 15 have a 0 entry in both tables. Such a header still votes on the other
        // fields but adds no frame.
        if (bitrateIndex != 0 && bitrateIndex != 15)
            ++m_frames[version][protection][rate][mode][bitrateIndex];
    }
}

std::optional<MP3FrameTally::Result> MP3FrameTally::Decide() const
{
    // Ties go to MPEG 2. MPEG 2.5 rejects the file when it has at least the winner's votes: 10
    // MPEG 1, 4 MPEG 2 and 10 MPEG 2.5 give nothing.
    const Version version = m_versionVotes[Mpeg2] >= m_versionVotes[Mpeg1] ? Mpeg2 : Mpeg1;
    if (m_versionVotes[version] <= m_versionVotes[Mpeg25])
        return std::nullopt;
    const int protection = m_protectionVotes[1] > m_protectionVotes[0] ? 1 : 0;

    const std::uint64_t* r = m_rateVotes;
    int rate;
    // Index 2 wins a tie with the leader, and a tie between 0 and 1 goes to 1. For example, votes
    // {5,5,3} give 1.
    if (r[0] > r[1])
        rate = r[2] >= r[0] ? 2 : 0;
    else
        rate = r[2] >= r[1] ? 2 : 1;

    const std::uint64_t* m = m_modeVotes;
    int mode;
    // Mode 3 wins any tie with the leader, so votes {4,2,1,4} give 3.
    if (m[0] > m[1]) {
        if (m[0] > m[2])
            mode = m[3] >= m[0] ? 3 : 0;
        else
            mode = m[3] < m[2] ? 2 : 3;
    } else if (m[1] > m[2]) {
        mode = m[3] >= m[1] ? 3 : 1;
    } else {
        mode = m[3] < m[2] ? 2 : 3;
    }

    const int* table = version == Mpeg1 ? kMpeg1Bitrates : kMpeg2Bitrates;
    const std::uint64_t* counts = m_frames[version][protection][rate][mode];
    std::uint64_t frames = 0, sum = 0;
    for (int index = 1; index <= 14; ++index) {
        frames += counts[index];
        sum += counts[index] * std::uint64_t(table[index]);
    }
    if (frames == 0)
        return std::nullopt;

    Result result;
    result.mpegVersion = version == Mpeg1 ? 1 : 2;
    result.channelMode = mode;
    result.frequencyIndex = rate;
    result.vbr = true;
    // The mean is truncated: 3 frames at 128 and 1 at 320 give 704 / 4 = 176, reported as VBR.
    result.bitrate = int(sum / frames);
    for (int index = 1; index <= 14; ++index)
        if (counts[index] * 100 / frames > 98) {
            result.vbr = false;
            result.bitrate = table[index];
        }
    return result;
}

const char* MP3FrameTally::ChannelModeText(int mode)
{
    static const char* const texts[4] = {"stereo", "joint stereo", "dual mono", "mono"};
    // A mode outside 0 to 3 gives an empty text.
    return mode >= 0 && mode < 4 ? texts[mode] : "";
}
