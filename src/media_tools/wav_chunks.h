#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/result.h"

// Byte-level access to the 16-bit PCM WAV files ffmpeg writes for us, for work that must not hold
// whole files in memory: splicing a window into a cache and joining rendered parts.
namespace fendra::wav_chunks {

// Where the sample data of the WAV file open as `fd` starts and how many bytes it holds.
platform::Result<std::pair<uint64_t, uint64_t>> locate_data(int fd, std::filesystem::path const& path);

// The 44-byte header of a 16-bit PCM WAV file with `channels` channels and `data_bytes` of samples.
std::string pcm16_header(uint32_t sample_rate_hz, uint16_t channels, uint32_t data_bytes);

// Writes the samples of `parts` (16-bit WAV files of one format), in order, as one WAV file at
// `out` (through a temporary and a rename).
platform::Result<void> join_pcm16(std::vector<std::filesystem::path> const& parts, std::filesystem::path const& out,
                                  uint32_t sample_rate_hz, uint16_t channels);

}  // namespace fendra::wav_chunks
