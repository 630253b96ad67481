#include "platform/audio/wav_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/audio/wav_bytes.h"
#include "platform/fs/fs.h"

namespace platform::audio {

// Samples are copied to and from memory as they are stored in the file.
static_assert(std::endian::native == std::endian::little);

namespace {

using wav_bytes::put16;
using wav_bytes::put32;

// The same rounding and clipping as the common float-to-16-bit converters, so that a 16-bit value
// read as v / 32768 and written again comes back unchanged.
std::int16_t to_s16(float v) {
    if (std::isnan(v)) return 0;
    float scaled = std::nearbyint(v * 32768.0f);
    if (scaled > 32767.0f) return 32767;
    if (scaled < -32768.0f) return -32768;
    return static_cast<std::int16_t>(scaled);
}

// The header of a file with `data_bytes` of samples, and where its size fields lie.
struct WavHeader {
    std::string bytes;
    std::size_t fact_at = 0;  // 0: no fact chunk
    std::size_t data_size_at = 0;
};

// Bytes of the header before the samples, for the writer's 4 GiB check.
std::uint64_t header_size(std::uint16_t channels, WavWriteFormat format, WavHeaderStyle style) {
    bool const extensible = style == WavHeaderStyle::ExtensibleAboveTwoChannels && channels > 2;
    bool const is_float = format == WavWriteFormat::Float32;
    std::uint64_t fmt_body = extensible ? 40 : is_float ? 18 : 16;
    return 12 + 8 + fmt_body + (is_float ? 12 : 0) + 8;
}

WavHeader wav_header(std::uint16_t channels, std::uint32_t sample_rate_hz, WavWriteFormat format,
                     WavHeaderStyle style, std::uint64_t data_bytes) {
    bool const is_float = format == WavWriteFormat::Float32;
    bool const extensible = style == WavHeaderStyle::ExtensibleAboveTwoChannels && channels > 2;
    std::uint32_t const bytes_per_sample = is_float ? 4 : 2;
    std::uint64_t const block_align = std::uint64_t{channels} * bytes_per_sample;
    std::uint64_t const total = header_size(channels, format, style);
    WavHeader h;
    std::string& out = h.bytes;
    out += "RIFF";
    put32(out, static_cast<std::uint32_t>(total - 8 + data_bytes + (data_bytes & 1)));
    out += "WAVE";
    out += "fmt ";
    put32(out, extensible ? 40 : is_float ? 18 : 16);
    put16(out, extensible ? 0xFFFE : is_float ? 0x0003 : 0x0001);
    put16(out, channels);
    put32(out, sample_rate_hz);
    put32(out, static_cast<std::uint32_t>(std::uint64_t{sample_rate_hz} * block_align));
    put16(out, static_cast<std::uint16_t>(block_align));
    put16(out, static_cast<std::uint16_t>(bytes_per_sample * 8));
    if (extensible) {
        put16(out, 22);
        put16(out, static_cast<std::uint16_t>(bytes_per_sample * 8));
        unsigned const bits = std::min<unsigned>(channels, 18);
        put32(out, (1u << bits) - 1);
        // KSDATAFORMAT_SUBTYPE_PCM or _IEEE_FLOAT: the format tag, then the fixed GUID tail.
        put16(out, is_float ? wav_bytes::kFormatFloat : wav_bytes::kFormatPcm);
        out.append(reinterpret_cast<char const*>(wav_bytes::kGuidTail), sizeof wav_bytes::kGuidTail);
    } else if (is_float) {
        put16(out, 0);
    }
    if (is_float) {
        out += "fact";
        put32(out, 4);
        h.fact_at = out.size();
        put32(out, static_cast<std::uint32_t>(std::min<std::uint64_t>(data_bytes / block_align, 0xFFFFFFFFu)));
    }
    out += "data";
    h.data_size_at = out.size();
    put32(out, static_cast<std::uint32_t>(data_bytes));
    return h;
}

Result<void> fits_wav(std::uint64_t data_bytes, std::uint16_t channels, WavWriteFormat format, WavHeaderStyle style) {
    if (header_size(channels, format, style) + data_bytes + 1 - 8 > std::numeric_limits<std::uint32_t>::max())
        return fail("Cannot write WAV: {} bytes of samples exceed the 4 GiB a WAV file can hold", data_bytes);
    return {};
}

void append_samples(std::string& out, std::span<float const> interleaved, WavWriteFormat format) {
    std::size_t const start = out.size();
    if (format == WavWriteFormat::Float32) {
        out.resize(start + interleaved.size() * 4);
        // Little-endian host: the floats are stored as they are in memory.
        if (!interleaved.empty()) std::memcpy(out.data() + start, interleaved.data(), interleaved.size() * 4);
        return;
    }
    out.resize(start + interleaved.size() * 2);
    char* p = out.data() + start;
    for (float v : interleaved) {
        auto s = static_cast<std::uint16_t>(to_s16(v));
        *p++ = static_cast<char>(s & 0xff);
        *p++ = static_cast<char>(s >> 8);
    }
}

}  // namespace

Result<void> check_wav_shape(std::uint16_t channels, std::uint32_t sample_rate_hz, WavWriteFormat format) {
    if (channels == 0) return fail("Cannot write WAV: zero channels");
    if (sample_rate_hz == 0) return fail("Cannot write WAV: zero sample rate");
    std::uint64_t const block_align = std::uint64_t{channels} * (format == WavWriteFormat::Float32 ? 4 : 2);
    if (block_align > std::numeric_limits<std::uint16_t>::max())
        return fail("Cannot write WAV: {} channels do not fit a WAV frame", channels);
    if (std::uint64_t{sample_rate_hz} * block_align > std::numeric_limits<std::uint32_t>::max())
        return fail("Cannot write WAV: {} Hz with {}-byte frames exceeds the byte rate a WAV header can hold",
                    sample_rate_hz, block_align);
    return {};
}

std::uint64_t max_wav_frames(std::uint16_t channels, WavWriteFormat format, WavHeaderStyle style) {
    std::uint64_t const block_align = std::uint64_t{std::max<std::uint16_t>(channels, 1)} *
                                      (format == WavWriteFormat::Float32 ? 4 : 2);
    std::uint64_t const room = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 8 - 1 -
                               header_size(channels, format, style);
    return room / block_align;
}

Result<std::string> encode_wav(std::span<float const> interleaved, std::uint16_t channels,
                               std::uint32_t sample_rate_hz, WavWriteFormat format) {
    TRY_VOID(check_wav_shape(channels, sample_rate_hz, format));
    if (interleaved.size() % channels != 0)
        return fail("Cannot write WAV: {} samples are not a whole number of {}-channel frames",
                    interleaved.size(), channels);
    std::uint64_t const data_bytes =
        std::uint64_t{interleaved.size()} * (format == WavWriteFormat::Float32 ? 4 : 2);
    TRY_VOID(fits_wav(data_bytes, channels, format, WavHeaderStyle::Plain));
    std::string out = wav_header(channels, sample_rate_hz, format, WavHeaderStyle::Plain, data_bytes).bytes;
    out.reserve(out.size() + data_bytes + 1);
    append_samples(out, interleaved, format);
    if (data_bytes & 1) out += '\0';
    return out;
}

Result<void> write_wav_file(std::filesystem::path const& path, std::span<float const> interleaved,
                            std::uint16_t channels, std::uint32_t sample_rate_hz, WavWriteFormat format) {
    auto bytes = encode_wav(interleaved, channels, sample_rate_hz, format);
    if (!bytes) return fail("Failed to write WAV file '{}': {}", path.string(), bytes.error());
    return fs::write_file_atomic(path, *bytes);
}

Result<WavFileWriter> WavFileWriter::create(std::filesystem::path const& path, std::uint16_t channels,
                                            std::uint32_t sample_rate_hz, WavWriteFormat format,
                                            WavHeaderStyle style) {
    TRY_VOID(check_wav_shape(channels, sample_rate_hz, format));
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return fail("'{}' is a directory", path.string());
    std::string const name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return fail("'{}' names no file", path.string());
    WavFileWriter w;
    w.m_target = path;
    w.m_channels = channels;
    w.m_format = format;
    std::string temp = (path.parent_path() / ("." + name + ".XXXXXX.partial")).string();
    int fd = ::mkostemps(temp.data(), 8, O_CLOEXEC);
    if (fd < 0) return fail("{}", fs::errno_text(errno));
    w.m_temp = temp;
    w.m_file = ::fdopen(fd, "wb");
    if (!w.m_file) {
        int err = errno;
        ::close(fd);
        w.discard();
        return fail("{}", fs::errno_text(err));
    }
    WavHeader h = wav_header(channels, sample_rate_hz, format, style, 0);
    w.m_fact_at = h.fact_at;
    w.m_data_size_at = h.data_size_at;
    w.m_header_bytes = h.bytes.size();
    w.m_style = style;
    if (std::fwrite(h.bytes.data(), 1, h.bytes.size(), w.m_file) != h.bytes.size())
        return fail("{}", fs::errno_text(errno));
    return w;
}

WavFileWriter::WavFileWriter(WavFileWriter&& other) noexcept { *this = std::move(other); }

WavFileWriter& WavFileWriter::operator=(WavFileWriter&& other) noexcept {
    if (this != &other) {
        discard();
        m_file = std::exchange(other.m_file, nullptr);
        m_target = std::move(other.m_target);
        m_temp = std::exchange(other.m_temp, {});
        m_channels = other.m_channels;
        m_format = other.m_format;
        m_style = other.m_style;
        m_data_bytes = other.m_data_bytes;
        m_fact_at = other.m_fact_at;
        m_data_size_at = other.m_data_size_at;
        m_header_bytes = other.m_header_bytes;
    }
    return *this;
}

WavFileWriter::~WavFileWriter() { discard(); }

void WavFileWriter::discard() {
    if (m_file) std::fclose(std::exchange(m_file, nullptr));
    if (!m_temp.empty()) {
        std::error_code ec;
        std::filesystem::remove(m_temp, ec);
        m_temp.clear();
    }
}

Result<void> WavFileWriter::write_data(char const* bytes, std::size_t size) {
    if (!m_file) return fail("the WAV file is closed");
    TRY_VOID(fits_wav(m_data_bytes + size, m_channels, m_format, m_style));
    if (std::fwrite(bytes, 1, size, m_file) != size) return fail("{}", fs::errno_text(errno));
    m_data_bytes += size;
    return {};
}

Result<void> WavFileWriter::append(std::span<float const> interleaved) {
    if (interleaved.size() % m_channels != 0)
        return fail("Cannot write WAV: {} samples are not a whole number of {}-channel frames", interleaved.size(),
                    m_channels);
    m_scratch.clear();
    append_samples(m_scratch, interleaved, m_format);
    return write_data(m_scratch.data(), m_scratch.size());
}

Result<void> WavFileWriter::append_s16(std::span<std::int16_t const> interleaved) {
    if (m_format != WavWriteFormat::PcmS16) return fail("Cannot write WAV: 16-bit samples into a float file");
    if (interleaved.size() % m_channels != 0)
        return fail("Cannot write WAV: {} samples are not a whole number of {}-channel frames", interleaved.size(),
                    m_channels);
    // Little-endian host: the samples are stored as they are in memory.
    return write_data(reinterpret_cast<char const*>(interleaved.data()), interleaved.size() * 2);
}

Result<void> WavFileWriter::finish() {
    if (!m_file) return fail("the WAV file is closed");
    auto failed = [&](int err) -> Result<void> {
        discard();
        return fail("{}", fs::errno_text(err));
    };
    if (m_data_bytes & 1) {
        if (std::fputc(0, m_file) == EOF) return failed(errno);
    }
    std::string riff, fact, data;
    put32(riff, static_cast<std::uint32_t>(m_header_bytes - 8 + m_data_bytes + (m_data_bytes & 1)));
    put32(data, static_cast<std::uint32_t>(m_data_bytes));
    std::uint64_t const block_align = std::uint64_t{m_channels} * (m_format == WavWriteFormat::Float32 ? 4 : 2);
    put32(fact, static_cast<std::uint32_t>(std::min<std::uint64_t>(m_data_bytes / block_align, 0xFFFFFFFFu)));
    auto patch = [&](std::size_t at, std::string const& bytes) {
        return std::fseek(m_file, static_cast<long>(at), SEEK_SET) == 0 &&
               std::fwrite(bytes.data(), 1, 4, m_file) == 4;
    };
    if (!patch(m_riff_size_at, riff) || (m_fact_at && !patch(m_fact_at, fact)) || !patch(m_data_size_at, data) ||
        std::fflush(m_file) != 0 || ::fsync(::fileno(m_file)) != 0)
        return failed(errno);
    if (std::fclose(std::exchange(m_file, nullptr)) != 0) return failed(errno);
    if (::rename(m_temp.c_str(), m_target.c_str()) != 0) return failed(errno);
    m_temp.clear();
    return {};
}

}  // namespace platform::audio
