#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/result.h"

// A WAV file's samples exactly as stored, for rewriting a stretch of it in the same format: integer
// PCM stays integer (no detour through floats), so a trimmed copy is bit-identical to the frames it
// keeps.
namespace platform::audio {

enum class WavSampleKind { Int, Float };

// The stored format of a LoadedWav, enough to write the same header back.
struct LoadedWavFormat {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate_hz = 0;
    // Bits that carry signal: 1 to 32 for integers (the valid bits of an extensible header), 32 for floats.
    std::uint16_t bits_per_sample = 0;
    WavSampleKind kind = WavSampleKind::Int;
    // Bytes one sample takes in the file: ceil(bits / 8), or the container of an extensible header.
    std::uint16_t container_bytes = 0;
    bool extensible = false;
    std::uint32_t channel_mask = 0;  // extensible headers only
};

// All samples, interleaved by frame. An integer sample is the value of its container read as a
// signed little-endian number (8-bit files, stored unsigned, are shifted to signed), so a 12-bit
// sample in a 16-bit container keeps its low padding bits.
struct LoadedWav {
    LoadedWavFormat format;
    std::variant<std::vector<std::int32_t>, std::vector<float>> samples;

    std::size_t sample_count() const;
    std::size_t frame_count() const { return format.channels ? sample_count() / format.channels : 0; }
};

// Reads the whole file. Errors, with the path in the first placeholder: "failed to open wav '{}':
// {}" (missing, unreadable, not a WAV file, unknown format), "wav '{}' has zero channels", "wav '{}'
// has zero sample rate", "wav '{}' has unsupported bits_per_sample={}.", "failed to read wav '{}':
// {}" (data cut short or ending mid-sample), "wav '{}' has incomplete float frame data" / "...
// integer frame data" (a partial last frame).
Result<LoadedWav> load_wav(std::filesystem::path const& path);

// Writes frames [start_frame, end_frame) of `wav` as a WAV file of the same format (plain or
// extensible header, container and valid bits, channel mask), through a temporary beside `path`
// renamed over it. Errors: "invalid wav trim frame range start={} end={}", "failed to create wav
// '{}': {}" (a format no header can describe, or a range past the samples), "failed to write wav
// '{}': {}" (the temporary, the write or the rename).
Result<void> write_wav_frames(std::filesystem::path const& path, LoadedWav const& wav, std::uint64_t start_frame,
                              std::uint64_t end_frame);

}  // namespace platform::audio

namespace platform::audio {

// The stored format of a WAV file from its header alone (the samples are not read); the errors of
// load_wav's header checks.
Result<LoadedWavFormat> read_wav_format(std::filesystem::path const& path);

}  // namespace platform::audio
