#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "platform/base/result.h"

namespace platform::audio {

// Sample formats WAV files are written in.
enum class WavWriteFormat {
    PcmS16,   // 16-bit signed; samples are clipped to [-1, 1)
    Float32,  // IEEE 754 single precision, stored as given
};

// The bytes of a WAV file holding `interleaved` samples (frames of `channels` samples each).
// Fails when there are no channels, no sample rate, a partial frame, or more data than a WAV
// file can describe.
Result<std::string> encode_wav(std::span<float const> interleaved, std::uint16_t channels,
                               std::uint32_t sample_rate_hz, WavWriteFormat format);

// Encodes and writes a WAV file atomically (temporary beside it, then rename).
Result<void> write_wav_file(std::filesystem::path const& path, std::span<float const> interleaved,
                            std::uint16_t channels, std::uint32_t sample_rate_hz, WavWriteFormat format);

}  // namespace platform::audio
