#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "platform/base/result.h"

namespace platform::media {

// Re-encodes the first audio stream of `source` as AAC-LC in an M4A file at the given rate,
// channel count and bit rate, a block at a time (decode ten seconds, encode them), so memory does
// not grow with the file's length. The file appears at `destination` only once complete (a
// temporary beside it is renamed over it). `cancelled` (may be null) is read before every block;
// a cancel fails with "cancelled". A source without samples fails with "AVFoundation audio reader
// returned no samples for '{source}'"; decoder and encoder errors pass through.
// Thread: any thread; no shared state.
Result<void> rewrite_audio_to_m4a(std::filesystem::path const& source, std::filesystem::path const& destination,
                                  std::uint32_t sample_rate_hz, std::uint16_t channels, std::uint32_t bitrate_bps,
                                  std::atomic<bool> const* cancelled);

}  // namespace platform::media
