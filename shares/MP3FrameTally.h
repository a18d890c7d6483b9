#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// Counts the MPEG audio Layer III frame headers found in a file's bytes and
// decides, by majority vote, what the file is. Every byte position is looked
// at, not only where a frame should start, so stray sync patterns in tags and
// audio data vote too; the majorities keep them from mattering.
class MP3FrameTally {
public:
    struct Result {
        int mpegVersion = 0;     // 1 or 2
        int channelMode = 0;     // 0 stereo, 1 joint stereo, 2 dual mono, 3 mono
        int frequencyIndex = 0;  // the header's sampling-rate index, 0 to 2
        bool vbr = false;
        int bitrate = 0;  // kbit/s
    };

    // Reading unit of a scan, in bytes.
    static constexpr std::size_t kChunkSize = 65536;

    // Examines one chunk. A header must lie wholly inside the chunk with one
    // byte to spare: scanning stops at the first candidate that does not,
    // so headers across a chunk boundary are not seen.
    void AddChunk(const unsigned char* data, std::size_t size);
    // The majorities, or nothing when the file is not a usable MP3.
    std::optional<Result> Decide() const;

    static const char* ChannelModeText(int mode);

private:
    enum Version { Mpeg1 = 0, Mpeg2 = 1, Mpeg25 = 2 };

    std::uint64_t m_versionVotes[3] = {};
    std::uint64_t m_protectionVotes[2] = {};
    std::uint64_t m_rateVotes[3] = {};
    std::uint64_t m_modeVotes[4] = {};
    // Headers with a usable bitrate index, by version, protection, rate
    // index, channel mode and bitrate index.
    std::uint64_t m_frames[3][2][3][4][16] = {};
};
