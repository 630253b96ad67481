#pragma once

#include <cstdint>
#include <cstdio>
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

// The fmt chunk a file carries: the plain one (format tag 1 or 3) whatever the channel count, or
// WAVE_FORMAT_EXTENSIBLE (with a channel mask of the lowest min(channels, 18) bits) for files of
// more than two channels, as multichannel readers expect.
enum class WavHeaderStyle { Plain, ExtensibleAboveTwoChannels };

// The shapes a WAV header can describe: at least one channel and a sample rate, a frame of at most
// 65535 bytes (so 32767 channels of 16-bit samples) and a byte rate that fits its 32-bit field.
// Errors: "Cannot write WAV: zero channels", "... zero sample rate", "... {} channels do not fit a
// WAV frame", "... {} Hz with {}-byte frames exceeds the byte rate a WAV header can hold".
Result<void> check_wav_shape(std::uint16_t channels, std::uint32_t sample_rate_hz, WavWriteFormat format);

// The most frames a WAV file of this shape can hold (its chunk sizes are 32-bit).
std::uint64_t max_wav_frames(std::uint16_t channels, WavWriteFormat format,
                             WavHeaderStyle style = WavHeaderStyle::Plain);

// A WAV file written block by block, for audio too long to hold: samples go to a temporary beside
// the target, finish() fills in the chunk sizes, syncs and renames it over the target. Dropped
// unfinished (or after a failure), it removes the temporary and leaves the target as it was.
// Thread: one thread at a time.
class WavFileWriter {
public:
    // Errors: the shape's (check_wav_shape), "'{path}' is a directory", or the system's reason.
    static Result<WavFileWriter> create(std::filesystem::path const& path, std::uint16_t channels,
                                        std::uint32_t sample_rate_hz, WavWriteFormat format,
                                        WavHeaderStyle style = WavHeaderStyle::Plain);
    WavFileWriter(WavFileWriter&& other) noexcept;
    WavFileWriter& operator=(WavFileWriter&& other) noexcept;
    ~WavFileWriter();

    // Appends whole frames, converted as encode_wav converts them.
    Result<void> append(std::span<float const> interleaved);
    // Appends whole frames of 16-bit samples as they are (PcmS16 files only).
    Result<void> append_s16(std::span<std::int16_t const> interleaved);
    Result<void> finish();

private:
    WavFileWriter() = default;
    Result<void> write_data(char const* bytes, std::size_t size);
    void discard();
    std::FILE* m_file = nullptr;
    std::filesystem::path m_target, m_temp;
    std::uint16_t m_channels = 1;
    WavWriteFormat m_format = WavWriteFormat::PcmS16;
    WavHeaderStyle m_style = WavHeaderStyle::Plain;
    std::uint64_t m_data_bytes = 0;
    std::size_t m_riff_size_at = 4, m_fact_at = 0, m_data_size_at = 0, m_header_bytes = 0;
    std::string m_scratch;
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
