#include "platform/audio/wav_writer.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/fs/fs.h"

namespace platform::audio {

// Samples are copied to and from memory as they are stored in the file.
static_assert(std::endian::native == std::endian::little);

namespace {

void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The same rounding and clipping as the common float-to-16-bit converters, so that a 16-bit value
// read as v / 32768 and written again comes back unchanged.
std::int16_t to_s16(float v) {
    if (std::isnan(v)) return 0;
    float scaled = std::nearbyint(v * 32768.0f);
    if (scaled > 32767.0f) return 32767;
    if (scaled < -32768.0f) return -32768;
    return static_cast<std::int16_t>(scaled);
}

}  // namespace

Result<std::string> encode_wav(std::span<float const> interleaved, std::uint16_t channels,
                               std::uint32_t sample_rate_hz, WavWriteFormat format) {
    if (channels == 0) return fail("Cannot write WAV: zero channels");
    if (sample_rate_hz == 0) return fail("Cannot write WAV: zero sample rate");
    if (interleaved.size() % channels != 0)
        return fail("Cannot write WAV: {} samples are not a whole number of {}-channel frames",
                    interleaved.size(), channels);
    bool const is_float = format == WavWriteFormat::Float32;
    std::uint32_t const bytes_per_sample = is_float ? 4 : 2;
    std::uint64_t const block_align = std::uint64_t{channels} * bytes_per_sample;
    if (block_align > std::numeric_limits<std::uint16_t>::max())
        return fail("Cannot write WAV: {} channels do not fit a WAV frame", channels);
    std::uint64_t const data_bytes = std::uint64_t{interleaved.size()} * bytes_per_sample;
    // Float files carry a fmt extension size field and a fact chunk with the frame count.
    std::uint64_t const header_bytes = is_float ? 12 + 26 + 12 + 8 : 12 + 24 + 8;
    if (header_bytes + data_bytes + 1 - 8 > std::numeric_limits<std::uint32_t>::max())
        return fail("Cannot write WAV: {} bytes of samples exceed the 4 GiB a WAV file can hold", data_bytes);
    std::uint64_t const frames = interleaved.size() / channels;

    std::string out;
    out.reserve(header_bytes + data_bytes + 1);
    out += "RIFF";
    put32(out, static_cast<std::uint32_t>(header_bytes - 8 + data_bytes + (data_bytes & 1)));
    out += "WAVE";
    out += "fmt ";
    put32(out, is_float ? 18 : 16);
    put16(out, is_float ? 0x0003 : 0x0001);
    put16(out, channels);
    put32(out, sample_rate_hz);
    put32(out, static_cast<std::uint32_t>(std::uint64_t{sample_rate_hz} * block_align));
    put16(out, static_cast<std::uint16_t>(block_align));
    put16(out, static_cast<std::uint16_t>(bytes_per_sample * 8));
    if (is_float) {
        put16(out, 0);
        out += "fact";
        put32(out, 4);
        put32(out, static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, 0xFFFFFFFFu)));
    }
    out += "data";
    put32(out, static_cast<std::uint32_t>(data_bytes));
    std::size_t const start = out.size();
    out.resize(start + data_bytes);
    char* p = out.data() + start;
    if (is_float) {
        // Little-endian host: the floats are stored as they are in memory.
        if (data_bytes) std::memcpy(p, interleaved.data(), data_bytes);
    } else {
        for (float v : interleaved) {
            auto s = static_cast<std::uint16_t>(to_s16(v));
            *p++ = static_cast<char>(s & 0xff);
            *p++ = static_cast<char>(s >> 8);
        }
    }
    if (data_bytes & 1) out += '\0';
    return out;
}

Result<void> write_wav_file(std::filesystem::path const& path, std::span<float const> interleaved,
                            std::uint16_t channels, std::uint32_t sample_rate_hz, WavWriteFormat format) {
    auto bytes = encode_wav(interleaved, channels, sample_rate_hz, format);
    if (!bytes) return fail("Failed to write WAV file '{}': {}", path.string(), bytes.error());
    return fs::write_file_atomic(path, *bytes);
}

}  // namespace platform::audio
