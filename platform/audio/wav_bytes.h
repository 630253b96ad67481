#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

// The byte-level pieces of the RIFF/WAVE container that the WAV reader, the writer and the
// format-keeping loader share.
namespace platform::audio::wav_bytes {

inline constexpr std::uint16_t kFormatPcm = 0x0001;
inline constexpr std::uint16_t kFormatFloat = 0x0003;
inline constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// A data chunk of this size was written by a tool that could not seek back: it runs to the end.
inline constexpr std::uint32_t kUnknownSize = 0xFFFFFFFF;
// The 14 bytes that follow the format tag in every standard WAVE_FORMAT_EXTENSIBLE sub-format GUID.
inline constexpr unsigned char kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Reads at `at`; the caller has checked that the bytes lie inside `b`.
inline std::uint16_t le16(std::string_view b, std::size_t at) {
    auto u = [&](std::size_t i) { return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at + i])); };
    return static_cast<std::uint16_t>(u(0) | (u(1) << 8));
}
inline std::uint32_t le32(std::string_view b, std::size_t at) {
    auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
    return u(0) | (u(1) << 8) | (u(2) << 16) | (u(3) << 24);
}
inline void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}
inline void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The fmt chunk's body and the data chunk's bytes of a RIFF/WAVE file held in memory.
struct WavChunks {
    std::string_view fmt;
    // The data that is there: when the file was cut short this is less than `data_declared`.
    std::string_view data;
    std::uint64_t data_declared = 0;
};

// Walks the chunks of `bytes` (unknown ones skipped, odd sizes padded). Errors ("Invalid WAV data:
// ...") for a file that is not RIFF/WAVE, a chunk other than data running past the end, a repeated
// fmt or data chunk, or a missing one. A data chunk cut short is not an error here.
Result<WavChunks> split_wav_chunks(std::string_view bytes);

}  // namespace platform::audio::wav_bytes
