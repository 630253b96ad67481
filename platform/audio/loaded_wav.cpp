#include "platform/audio/loaded_wav.h"

#include <bit>
#include <cstring>
#include <limits>

#include "platform/audio/wav_bytes.h"
#include "platform/fs/fs.h"

namespace platform::audio {

static_assert(std::endian::native == std::endian::little);

using namespace wav_bytes;

namespace {

// The largest file a RIFF header can describe, plus its header.
constexpr std::size_t kMaxWavBytes = std::size_t{std::numeric_limits<std::uint32_t>::max()} + 8;

struct ParsedFormat {
    LoadedWavFormat format;
    std::uint16_t block_align = 0;
};

// Header problems are "open" failures: the file is not a WAV file this loader can take.
Result<ParsedFormat> parse_format(std::string const& where, std::string_view fmt_chunk) {
    auto open_fail = [&](std::string const& why) { return fail("failed to open wav '{}': {}", where, why); };
    if (fmt_chunk.size() < 16) return open_fail(fmt::format("fmt chunk is {} bytes, at least 16 are needed", fmt_chunk.size()));
    ParsedFormat p;
    LoadedWavFormat& f = p.format;
    std::uint16_t tag = le16(fmt_chunk, 0);
    f.channels = le16(fmt_chunk, 2);
    f.sample_rate_hz = le32(fmt_chunk, 4);
    p.block_align = le16(fmt_chunk, 12);
    std::uint16_t const container_bits = le16(fmt_chunk, 14);
    f.bits_per_sample = container_bits;
    if (tag == kFormatExtensible) {
        if (fmt_chunk.size() < 40 || le16(fmt_chunk, 16) < 22)
            return open_fail("extensible fmt chunk is too short");
        if (std::memcmp(fmt_chunk.data() + 26, kGuidTail, sizeof kGuidTail) != 0)
            return open_fail("unknown sub-format GUID in extensible fmt chunk");
        f.extensible = true;
        std::uint16_t const valid = le16(fmt_chunk, 18);
        if (valid > container_bits) return open_fail(fmt::format("{} valid bits in {}-bit samples", valid, container_bits));
        if (valid != 0) f.bits_per_sample = valid;
        f.channel_mask = le32(fmt_chunk, 20);
        tag = le16(fmt_chunk, 24);
    }
    if (tag == kFormatFloat) {
        f.kind = WavSampleKind::Float;
        if (container_bits != 32) return open_fail(fmt::format("unsupported float sample size of {} bits", container_bits));
    } else if (tag != kFormatPcm) {
        return open_fail(fmt::format("unsupported format tag 0x{:04x}", tag));
    }
    if (f.channels == 0) return fail("wav '{}' has zero channels", where);
    if (f.sample_rate_hz == 0) return fail("wav '{}' has zero sample rate", where);
    if (f.kind == WavSampleKind::Int && (f.bits_per_sample < 1 || f.bits_per_sample > 32))
        return fail("wav '{}' has unsupported bits_per_sample={}.", where, f.bits_per_sample);
    // Plain headers store a sample in ceil(bits / 8) bytes; extensible ones say their container.
    f.container_bytes = static_cast<std::uint16_t>(f.extensible ? (container_bits + 7) / 8 : (f.bits_per_sample + 7) / 8);
    if (f.container_bytes < 1 || f.container_bytes > 4)
        return fail("wav '{}' has unsupported bits_per_sample={}.", where, container_bits);
    if (p.block_align != std::uint32_t{f.channels} * f.container_bytes)
        return open_fail(fmt::format("block align {} does not match {} channels of {}-byte samples", p.block_align,
                                     f.channels, f.container_bytes));
    return p;
}

std::int32_t read_int(unsigned char const* s, std::uint16_t bytes) {
    switch (bytes) {
        case 1: return static_cast<std::int32_t>(s[0]) - 128;
        case 2: return static_cast<std::int16_t>(s[0] | (s[1] << 8));
        case 3: {
            // Placed in the top three bytes and shifted back down, the sign comes for free.
            auto v = static_cast<std::int32_t>((std::uint32_t{s[0]} << 8) | (std::uint32_t{s[1]} << 16) |
                                               (std::uint32_t{s[2]} << 24));
            return v >> 8;
        }
        default: {
            std::int32_t v;
            std::memcpy(&v, s, 4);
            return v;
        }
    }
}

void put_int(std::string& out, std::int32_t v, std::uint16_t bytes) {
    if (bytes == 1) {
        out += static_cast<char>(static_cast<std::uint8_t>(v + 128));
        return;
    }
    auto u = static_cast<std::uint32_t>(v);
    for (std::uint16_t i = 0; i < bytes; ++i) out += static_cast<char>((u >> (8 * i)) & 0xff);
}

struct OpenedWav {
    std::string bytes;
    wav_bytes::WavChunks chunks;
    ParsedFormat parsed;
};

// The whole file, its chunks and its format, with the "open" texts.
Result<OpenedWav> open_wav(std::filesystem::path const& path) {
    std::string const where = path.string();
    OpenedWav w;
    auto bytes = fs::read_regular_file(path, {.max_bytes = kMaxWavBytes});
    if (!bytes) return fail("failed to open wav '{}': {}", where, bytes.error());
    w.bytes = std::move(*bytes);
    auto chunks = split_wav_chunks(w.bytes);
    if (!chunks) return fail("failed to open wav '{}': {}", where, chunks.error());
    w.chunks = *chunks;
    w.parsed = TRY(parse_format(where, w.chunks.fmt));
    return w;
}

}  // namespace

std::size_t LoadedWav::sample_count() const {
    return std::visit([](auto const& v) { return v.size(); }, samples);
}

Result<LoadedWav> load_wav(std::filesystem::path const& path) {
    std::string const where = path.string();
    auto opened = TRY(open_wav(path));
    LoadedWav wav{.format = opened.parsed.format, .samples = {}};
    std::uint16_t const step = wav.format.container_bytes;
    std::string_view data = opened.chunks.data;
    if (data.size() < opened.chunks.data_declared)
        return fail("failed to read wav '{}': data chunk declares {} bytes but only {} follow", where,
                    opened.chunks.data_declared, data.size());
    if (data.size() % step != 0)
        return fail("failed to read wav '{}': data ends inside a {}-byte sample", where, step);
    std::size_t const count = data.size() / step;
    auto const* p = reinterpret_cast<unsigned char const*>(data.data());
    bool const is_float = wav.format.kind == WavSampleKind::Float;
    if (is_float) {
        std::vector<float> out(count);
        if (count) std::memcpy(out.data(), p, count * 4);
        wav.samples = std::move(out);
    } else {
        std::vector<std::int32_t> out(count);
        for (std::size_t i = 0; i < count; ++i) out[i] = read_int(p + i * step, step);
        wav.samples = std::move(out);
    }
    if (count % wav.format.channels != 0)
        return fail("wav '{}' has incomplete {} frame data", where, is_float ? "float" : "integer");
    return wav;
}

Result<LoadedWavFormat> read_wav_format(std::filesystem::path const& path) {
    // A file cut short inside its data is fine here: only the header is looked at.
    auto opened = TRY(open_wav(path));
    return opened.parsed.format;
}

Result<void> write_wav_frames(std::filesystem::path const& path, LoadedWav const& wav, std::uint64_t start_frame,
                              std::uint64_t end_frame) {
    if (start_frame >= end_frame) return fail("invalid wav trim frame range start={} end={}", start_frame, end_frame);
    std::string const where = path.string();
    LoadedWavFormat const& f = wav.format;
    bool const is_float = f.kind == WavSampleKind::Float;
    if (f.channels == 0 || f.sample_rate_hz == 0 || f.container_bytes < 1 || f.container_bytes > 4 ||
        (is_float && f.container_bytes != 4))
        return fail("failed to create wav '{}': a WAV header cannot describe {} channels at {} Hz in {}-byte samples",
                    where, f.channels, f.sample_rate_hz, f.container_bytes);
    if (is_float != std::holds_alternative<std::vector<float>>(wav.samples))
        return fail("failed to create wav '{}': the samples are not of the format's kind", where);
    if (end_frame > wav.frame_count())
        return fail("failed to create wav '{}': frame {} lies past the {} frames at hand", where, end_frame,
                    wav.frame_count());
    std::uint64_t const block_align = std::uint64_t{f.channels} * f.container_bytes;
    std::uint64_t const data_bytes = (end_frame - start_frame) * block_align;
    std::uint64_t const byte_rate = std::uint64_t{f.sample_rate_hz} * block_align;
    std::uint32_t const fmt_body = f.extensible ? 40 : (is_float ? 18 : 16);
    std::uint64_t const header = 12 + 8 + fmt_body + (is_float ? 12 : 0) + 8;
    if (block_align > 0xFFFF || byte_rate > 0xFFFFFFFFu || header + data_bytes + (data_bytes & 1) > 0xFFFFFFFFu + 8ull)
        return fail("failed to create wav '{}': {} frames of {} bytes do not fit a WAV file", where,
                    end_frame - start_frame, block_align);

    std::string out;
    out.reserve(static_cast<std::size_t>(header + data_bytes + 1));
    out += "RIFF";
    put32(out, static_cast<std::uint32_t>(header - 8 + data_bytes + (data_bytes & 1)));
    out += "WAVE";
    out += "fmt ";
    put32(out, fmt_body);
    std::uint16_t const tag = is_float ? kFormatFloat : kFormatPcm;
    put16(out, f.extensible ? kFormatExtensible : tag);
    put16(out, f.channels);
    put32(out, f.sample_rate_hz);
    put32(out, static_cast<std::uint32_t>(byte_rate));
    put16(out, static_cast<std::uint16_t>(block_align));
    // A plain header names the signal bits (12 for 12-bit audio in 2-byte samples); an extensible one
    // names its container there and the signal bits in its own field.
    put16(out, f.extensible ? static_cast<std::uint16_t>(f.container_bytes * 8) : f.bits_per_sample);
    if (f.extensible) {
        put16(out, 22);
        put16(out, f.bits_per_sample);
        put32(out, f.channel_mask);
        put16(out, tag);
        out.append(reinterpret_cast<char const*>(kGuidTail), sizeof kGuidTail);
    } else if (is_float) {
        put16(out, 0);
    }
    if (is_float) {
        out += "fact";
        put32(out, 4);
        put32(out, static_cast<std::uint32_t>(end_frame - start_frame));
    }
    out += "data";
    put32(out, static_cast<std::uint32_t>(data_bytes));
    std::size_t const first = static_cast<std::size_t>(start_frame * f.channels);
    std::size_t const last = static_cast<std::size_t>(end_frame * f.channels);
    if (auto const* floats = std::get_if<std::vector<float>>(&wav.samples)) {
        out.append(reinterpret_cast<char const*>(floats->data() + first), (last - first) * 4);
    } else {
        auto const& ints = std::get<std::vector<std::int32_t>>(wav.samples);
        for (std::size_t i = first; i < last; ++i) put_int(out, ints[i], f.container_bytes);
    }
    if (data_bytes & 1) out += '\0';
    if (auto written = fs::write_file_atomic(path, out); !written)
        return fail("failed to write wav '{}': {}", where, written.error());
    return {};
}

}  // namespace platform::audio
