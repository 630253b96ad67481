#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/base/result.h"
#include "platform/media/audio_decode.h"

// The first audio stream of a file as it is stored: its own rate and channel count, with no
// resampling and no channel mixing, for readers that accept only one format and must say what
// they were given instead.
namespace platform::media {

struct AudioStreamFormat {
    std::uint32_t sample_rate_hz = 0;
    std::uint32_t channels = 0;
};

// The rate and channel count of the file's first audio stream, read from its headers (nothing is
// decoded). Errors: the texts of decode_audio ("failed to load audio tracks for '{path}': {why}",
// "no audio tracks found for '{path}'").
// Thread: any thread; no shared state.
Result<AudioStreamFormat> probe_audio_format(std::filesystem::path const& path);

// The whole first audio stream decoded to interleaved 32-bit float at its own rate and channel
// count. A stream of more than kMaxDecodeChannels channels is refused.
// Thread: any thread; no shared state.
Result<DecodedAudio> decode_audio_native(std::filesystem::path const& path);

}  // namespace platform::media
