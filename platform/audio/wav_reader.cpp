#include "platform/audio/wav_reader.h"

#include <bit>
#include <cstring>
#include <limits>

#include "platform/audio/wav_bytes.h"
#include "platform/fs/fs.h"

namespace platform::audio {

// Samples are copied to and from memory as they are stored in the file.
static_assert(std::endian::native == std::endian::little);

namespace {

using namespace wav_bytes;

std::string printable_id(std::string_view id) {
    std::string out;
    for (char c : id) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return out;
}

auto invalid(std::string const& reason) { return std::unexpected("Invalid WAV data: " + reason); }

Result<WavFormat> parse_fmt(std::string_view fmt_chunk) {
    if (fmt_chunk.size() < 16)
        return invalid(fmt::format("fmt chunk is {} bytes, at least 16 are needed", fmt_chunk.size()));
    std::uint16_t tag = le16(fmt_chunk, 0);
    WavFormat format;
    format.channels = le16(fmt_chunk, 2);
    format.sample_rate_hz = le32(fmt_chunk, 4);
    std::uint16_t block_align = le16(fmt_chunk, 12);
    std::uint16_t bits = le16(fmt_chunk, 14);
    format.valid_bits_per_sample = bits;

    if (tag == kFormatExtensible) {
        if (fmt_chunk.size() < 40)
            return invalid(
                fmt::format("extensible fmt chunk is {} bytes, at least 40 are needed", fmt_chunk.size()));
        std::uint16_t extra = le16(fmt_chunk, 16);
        if (extra < 22)
            return invalid(fmt::format("extensible fmt chunk declares {} extra bytes, 22 are needed", extra));
        format.extensible = true;
        std::uint16_t valid_bits = le16(fmt_chunk, 18);
        format.channel_mask = le32(fmt_chunk, 20);
        tag = le16(fmt_chunk, 24);
        if (std::memcmp(fmt_chunk.data() + 26, kGuidTail, sizeof kGuidTail) != 0)
            return invalid("unknown sub-format GUID in extensible fmt chunk");
        if (valid_bits > bits)
            return invalid(fmt::format("{} valid bits in {}-bit samples", valid_bits, bits));
        // Zero means the writer did not say; then all container bits carry signal.
        if (valid_bits != 0) format.valid_bits_per_sample = valid_bits;
    }

    if (tag == kFormatPcm) {
        switch (bits) {
            case 8:
                format.sample_format = WavSampleFormat::PcmU8;
                break;
            case 16:
                format.sample_format = WavSampleFormat::PcmS16;
                break;
            case 24:
                format.sample_format = WavSampleFormat::PcmS24;
                break;
            case 32:
                format.sample_format = WavSampleFormat::PcmS32;
                break;
            default:
                return invalid(fmt::format("unsupported PCM sample size of {} bits", bits));
        }
    } else if (tag == kFormatFloat) {
        if (bits != 32) return invalid(fmt::format("unsupported float sample size of {} bits", bits));
        format.sample_format = WavSampleFormat::Float32;
    } else {
        return invalid(fmt::format("unsupported format tag 0x{:04x}", tag));
    }
    if (format.channels == 0) return invalid("zero channels");
    if (format.sample_rate_hz == 0) return invalid("zero sample rate");
    std::size_t expected_align = format.channels * wav_bytes_per_sample(format.sample_format);
    if (block_align != expected_align)
        return invalid(fmt::format("block align {} does not match {} channels of {}-bit samples", block_align,
                                   format.channels, bits));
    return format;
}

void convert(std::string_view data, WavSampleFormat format, std::vector<float>& out) {
    std::size_t const step = wav_bytes_per_sample(format);
    std::size_t const count = data.size() / step;
    out.resize(count);
    auto const* p = reinterpret_cast<unsigned char const*>(data.data());
    switch (format) {
        case WavSampleFormat::PcmU8:
            for (std::size_t i = 0; i < count; ++i) out[i] = (static_cast<int>(p[i]) - 128) * (1.0f / 128.0f);
            break;
        case WavSampleFormat::PcmS16:
            for (std::size_t i = 0; i < count; ++i) {
                auto v = static_cast<std::int16_t>(p[2 * i] | (p[2 * i + 1] << 8));
                out[i] = v * (1.0f / 32768.0f);
            }
            break;
        case WavSampleFormat::PcmS24:
            for (std::size_t i = 0; i < count; ++i) {
                unsigned char const* s = p + 3 * i;
                // Placed in the top three bytes, the sign comes for free.
                auto v = static_cast<std::int32_t>((std::uint32_t{s[0]} << 8) | (std::uint32_t{s[1]} << 16) |
                                                   (std::uint32_t{s[2]} << 24));
                out[i] = static_cast<float>(v) * (1.0f / 2147483648.0f);
            }
            break;
        case WavSampleFormat::PcmS32:
            for (std::size_t i = 0; i < count; ++i) {
                std::int32_t v;
                std::memcpy(&v, p + 4 * i, 4);
                out[i] = static_cast<float>(v) * (1.0f / 2147483648.0f);
            }
            break;
        case WavSampleFormat::Float32:
            if (count) std::memcpy(out.data(), p, count * 4);
            break;
    }
}

}  // namespace

namespace wav_bytes {

Result<WavChunks> split_wav_chunks(std::string_view bytes) {
    if (bytes.size() < 12)
        return invalid(fmt::format("{} bytes is too short for a RIFF header", bytes.size()));
    if (bytes.substr(0, 4) == "RIFX") return invalid("big-endian RIFX files are not supported");
    if (bytes.substr(0, 4) != "RIFF") return invalid("not a RIFF file");
    if (bytes.substr(8, 4) != "WAVE") return invalid("RIFF file is not of type WAVE");

    // The RIFF size bounds the chunks when it is plausible; files cut short or written without
    // seeking declare more than there is, and then the data at hand is the bound.
    std::size_t end = bytes.size();
    std::uint32_t riff_size = le32(bytes, 4);
    if (riff_size >= 4 && std::size_t{riff_size} + 8 < end) end = std::size_t{riff_size} + 8;

    std::optional<std::string_view> fmt_chunk, data_chunk;
    std::uint64_t declared = 0;
    std::size_t at = 12;
    while (!(fmt_chunk && data_chunk)) {
        if (end - at < 8) break;
        std::string_view id = bytes.substr(at, 4);
        std::uint32_t size = le32(bytes, at + 4);
        std::size_t body = at + 8;
        std::size_t available = end - body;
        if (id == "data") {
            if (data_chunk) return invalid("more than one data chunk");
            if (size == kUnknownSize)
                size = static_cast<std::uint32_t>(std::min<std::size_t>(available, kUnknownSize - 1));
            declared = size;
            data_chunk = bytes.substr(body, std::min<std::size_t>(size, available));
        } else {
            if (size > available)
                return invalid(fmt::format("'{}' chunk declares {} bytes but only {} follow",
                                           printable_id(id), size, available));
            if (id == "fmt ") {
                if (fmt_chunk) return invalid("more than one fmt chunk");
                fmt_chunk = bytes.substr(body, size);
            }
        }
        // Chunks start on even offsets; the pad byte after an odd-sized chunk may be missing at the end.
        std::size_t next = body + size + (size & 1u);
        at = std::min(next, end);
    }
    if (!fmt_chunk) return invalid("no fmt chunk");
    if (!data_chunk) return invalid("no data chunk");
    return WavChunks{*fmt_chunk, *data_chunk, declared};
}

}  // namespace wav_bytes

Result<WavAudio> decode_wav(std::string_view bytes) {
    auto chunks = TRY(split_wav_chunks(bytes));
    if (chunks.data.size() < chunks.data_declared)
        return invalid(fmt::format("data chunk declares {} bytes but only {} follow", chunks.data_declared,
                                   chunks.data.size()));
    WavAudio audio;
    audio.format = TRY(parse_fmt(chunks.fmt));
    std::size_t const frame_bytes = audio.format.channels * wav_bytes_per_sample(audio.format.sample_format);
    // A partial frame at the end (a file cut mid-frame) is dropped, as players do.
    std::string_view data = chunks.data.substr(0, chunks.data.size() / frame_bytes * frame_bytes);
    convert(data, audio.format.sample_format, audio.samples);
    return audio;
}

Result<WavAudio> read_wav_file(std::filesystem::path const& path) {
    // The largest file a RIFF header can describe, plus its header.
    constexpr std::size_t kMaxWavBytes = std::size_t{std::numeric_limits<std::uint32_t>::max()} + 8;
    auto bytes = fs::read_file(path, {.max_bytes = kMaxWavBytes});
    if (!bytes) return std::unexpected(bytes.error());
    auto audio = decode_wav(*bytes);
    if (!audio) return fail("Failed to read WAV file '{}': {}", path.string(), audio.error());
    return audio;
}

}  // namespace platform::audio
