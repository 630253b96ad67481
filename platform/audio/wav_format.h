#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::audio {

// How the samples of a WAV file are stored.
enum class WavSampleFormat {
    PcmU8,    // 8-bit unsigned, 128 is silence
    PcmS16,   // 16-bit signed little-endian
    PcmS24,   // 24-bit signed little-endian, packed in 3 bytes
    PcmS32,   // 32-bit signed little-endian
    Float32,  // IEEE 754 single precision
};

// "s16", "f32", ... for messages and logs.
std::string_view wav_sample_format_name(WavSampleFormat format);

// Bytes one sample of `format` takes in the file.
std::size_t wav_bytes_per_sample(WavSampleFormat format);

// The format of a WAV file's audio.
struct WavFormat {
    std::uint32_t sample_rate_hz = 0;
    std::uint16_t channels = 0;
    WavSampleFormat sample_format = WavSampleFormat::PcmS16;
    // Bits that carry signal (below the container size in some extensible files).
    std::uint16_t valid_bits_per_sample = 0;
    // Speaker positions of the channels, when the file is WAVE_FORMAT_EXTENSIBLE.
    std::optional<std::uint32_t> channel_mask;
    // The file used the WAVE_FORMAT_EXTENSIBLE header.
    bool extensible = false;
};

// Decoded WAV audio: samples interleaved by frame, in [-1, 1] for integer formats.
struct WavAudio {
    WavFormat format;
    std::vector<float> samples;

    std::size_t frame_count() const { return format.channels ? samples.size() / format.channels : 0; }
    double duration_seconds() const {
        return format.sample_rate_hz ? static_cast<double>(frame_count()) / format.sample_rate_hz : 0.0;
    }
};

}  // namespace platform::audio
