#include "src/previewserve/audio/audio_export.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "platform/media/audio_decode.h"
#include "src/previewserve/audio/graph_audio.h"

namespace fendra::previewserve::audio {

namespace {

void put_u16(std::string& b, std::uint16_t v) {
    b.push_back(static_cast<char>(v & 0xff));
    b.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A 16-bit PCM WAV file written block by block to a temporary beside its target; finish()
// patches the chunk sizes and renames it over the target. Dropped unfinished, it removes the
// temporary.
class StreamingWavWriter {
public:
    static platform::Result<StreamingWavWriter> create(std::filesystem::path const& target, std::uint32_t rate,
                                                       std::uint16_t channels) {
        StreamingWavWriter w;
        w.m_target = target;
        w.m_temp = target.parent_path() / fmt::format(".{}.partial", target.filename().string());
        w.m_channels = channels;
        w.m_file = std::fopen(w.m_temp.c_str(), "wb");
        if (!w.m_file) return platform::fail("{}", std::strerror(errno));
        std::string h;
        bool extensible = channels > 2;
        h += "RIFF";
        put_u32(h, 0);
        h += "WAVEfmt ";
        put_u32(h, extensible ? 40 : 16);
        put_u16(h, extensible ? 0xFFFE : 1);
        put_u16(h, channels);
        put_u32(h, rate);
        put_u32(h, rate * channels * 2u);
        put_u16(h, static_cast<std::uint16_t>(channels * 2));
        put_u16(h, 16);
        if (extensible) {
            put_u16(h, 22);
            put_u16(h, 16);
            unsigned bits = std::min<unsigned>(channels, 18);
            put_u32(h, bits >= 32 ? 0xffffffffu : ((1u << bits) - 1));
            // KSDATAFORMAT_SUBTYPE_PCM
            static unsigned char const guid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                   0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
            h.append(reinterpret_cast<char const*>(guid), 16);
        }
        h += "data";
        w.m_data_size_at = h.size();
        put_u32(h, 0);
        w.m_header_size = h.size();
        if (std::fwrite(h.data(), 1, h.size(), w.m_file) != h.size()) return platform::fail("{}", std::strerror(errno));
        return w;
    }
    StreamingWavWriter(StreamingWavWriter&& o) noexcept { *this = std::move(o); }
    StreamingWavWriter& operator=(StreamingWavWriter&& o) noexcept {
        std::swap(m_file, o.m_file);
        m_target = o.m_target;
        m_temp = o.m_temp;
        m_channels = o.m_channels;
        m_data_bytes = o.m_data_bytes;
        m_data_size_at = o.m_data_size_at;
        m_header_size = o.m_header_size;
        return *this;
    }
    ~StreamingWavWriter() {
        if (m_file) {
            std::fclose(m_file);
            std::error_code ec;
            std::filesystem::remove(m_temp, ec);
        }
    }

    platform::Result<void> append(std::span<float const> values) {
        m_pcm.resize(values.size() * 2);
        for (std::size_t i = 0; i < values.size(); ++i) {
            auto s = static_cast<std::uint16_t>(sample_to_pcm16(values[i]));
            m_pcm[2 * i] = static_cast<char>(s & 0xff);
            m_pcm[2 * i + 1] = static_cast<char>(s >> 8);
        }
        if (std::fwrite(m_pcm.data(), 1, m_pcm.size(), m_file) != m_pcm.size())
            return platform::fail("{}", std::strerror(errno));
        m_data_bytes += m_pcm.size();
        if (m_data_bytes > 0xFFFFFFFFull - m_header_size) return platform::fail("WAV data exceeds 4 GiB");
        return {};
    }

    platform::Result<void> finish() {
        std::string sizes;
        put_u32(sizes, static_cast<std::uint32_t>(m_header_size - 8 + m_data_bytes));
        std::string data_size;
        put_u32(data_size, static_cast<std::uint32_t>(m_data_bytes));
        if (std::fseek(m_file, 4, SEEK_SET) != 0 || std::fwrite(sizes.data(), 1, 4, m_file) != 4 ||
            std::fseek(m_file, static_cast<long>(m_data_size_at), SEEK_SET) != 0 ||
            std::fwrite(data_size.data(), 1, 4, m_file) != 4 || std::fflush(m_file) != 0)
            return platform::fail("{}", std::strerror(errno));
        int closed = std::fclose(m_file);
        m_file = nullptr;
        if (closed != 0) {
            std::error_code ec;
            std::filesystem::remove(m_temp, ec);
            return platform::fail("{}", std::strerror(errno));
        }
        std::error_code ec;
        std::filesystem::rename(m_temp, m_target, ec);
        if (ec) {
            std::filesystem::remove(m_temp, ec);
            return platform::fail("{}", ec.message());
        }
        return {};
    }

private:
    StreamingWavWriter() = default;
    std::FILE* m_file = nullptr;
    std::filesystem::path m_target, m_temp;
    std::uint16_t m_channels = 1;
    std::uint64_t m_data_bytes = 0;
    std::size_t m_data_size_at = 0, m_header_size = 0;
    std::string m_pcm;
};

std::uint64_t ms_to_frames(std::uint64_t ms, std::uint32_t rate) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(ms) * rate / 1000);
}

struct ExportTexts {
    char const* dir;
    char const* create;
    char const* write;
    char const* finalize;
};

platform::Result<void> render_to_wav(graph::PreviewServeGraphV1 const& graph, std::string const& path,
                                     std::uint32_t rate, std::uint16_t ch, std::optional<std::uint64_t> duration_ms,
                                     std::atomic<bool> const* cancel, ExportTexts const& t, std::uint64_t& total_out) {
    AudioClipCache cache;
    auto built = TRY(build_audio_graph_with_loader(graph, rate, ch, cache, std::nullopt));
    std::uint64_t total = 0;
    if (duration_ms) {
        total = ms_to_frames(*duration_ms, rate);
    } else {
        for (auto const& s : built.segments) total = std::max(total, s.dst_end_frame);
    }
    total_out = total;
    std::filesystem::path target(path);
    std::error_code ec;
    if (target.has_parent_path()) {
        std::filesystem::create_directories(target.parent_path(), ec);
        if (ec) return platform::fail(fmt::runtime(t.dir), target.parent_path().string(), ec.message());
    }
    auto writer = StreamingWavWriter::create(target, rate, ch);
    if (!writer) return platform::fail(fmt::runtime(t.create), path, writer.error());
    std::vector<float> block(4096 * static_cast<std::size_t>(ch), 0.0f);
    for (std::uint64_t at = 0; at < total; at += 4096) {
        if (cancel && cancel->load()) return platform::fail("cancelled");  // the writer removes its temporary
        std::uint64_t frames = std::min<std::uint64_t>(4096, total - at);
        std::span<float> out(block.data(), static_cast<std::size_t>(frames) * ch);
        if (!built.segments.empty()) render_graph_to_buffer(built, at, at + frames, out, ch);
        else std::fill(out.begin(), out.end(), 0.0f);
        auto written = writer->append(out);
        if (!written) return platform::fail(fmt::runtime(t.write), written.error());
    }
    auto finished = writer->finish();
    if (!finished) return platform::fail(fmt::runtime(t.finalize), finished.error());
    return {};
}

}  // namespace

std::int16_t sample_to_pcm16(float value) {
    if (std::isnan(value)) return 0;
    double v = std::round(static_cast<double>(std::clamp(value, -1.0f, 1.0f)) * 32767.0);
    return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
}

platform::Result<void> export_graph_wav(graph::PreviewServeGraphV1 const& graph, std::string const& path,
                                        std::uint32_t sample_rate, std::uint16_t channels) {
    std::uint32_t rate = std::max<std::uint32_t>(sample_rate, 1);
    std::uint16_t ch = std::max<std::uint16_t>(channels, 1);
    std::uint64_t total = 0;
    TRY_VOID(render_to_wav(graph, path, rate, ch, std::nullopt, nullptr,
                           {"failed to create previewserve export directory {}: {}",
                            "failed to create previewserve export wav {}: {}", "failed to write previewserve export wav: {}",
                            "failed to finalize previewserve export wav: {}"},
                           total));
    std::fprintf(stderr, "[previewserve] export_graph_wav path=%s sample_rate=%u channels=%u total_frames=%llu\n",
                 path.c_str(), rate, ch, static_cast<unsigned long long>(total));
    return {};
}

platform::Result<void> export_graph_wav_avfoundation(graph::PreviewServeGraphV1 const& graph, std::string const& path,
                                                     std::uint64_t duration_ms, std::uint32_t sample_rate,
                                                     std::uint16_t channels,
                                                     std::shared_ptr<std::atomic<bool>> cancel) {
    std::uint32_t rate = std::max<std::uint32_t>(sample_rate, 1);
    std::uint16_t ch = std::max<std::uint16_t>(channels, 1);
    std::uint64_t total = 0;
    auto done = render_to_wav(graph, path, rate, ch, duration_ms, cancel.get(),
                              {"failed to create previewserve AVFoundation export directory {}: {}",
                               "failed to create previewserve AVFoundation export wav {}: {}",
                               "failed to write previewserve AVFoundation export wav: {}",
                               "failed to finalize previewserve AVFoundation export wav: {}"},
                              total);
    if (!done) {
        if (done.error() == "cancelled") {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
        return done;
    }
    std::fprintf(stderr,
                 "[previewserve] export_graph_wav_avfoundation path=%s sample_rate=%u channels=%u duration_ms=%llu "
                 "total_frames=%llu\n",
                 path.c_str(), rate, ch, static_cast<unsigned long long>(duration_ms),
                 static_cast<unsigned long long>(total));
    return {};
}

platform::Result<void> rewrite_audio_file_to_m4a_avfoundation(std::string const& source, std::string const& destination,
                                                              std::uint32_t sample_rate, std::uint16_t channels,
                                                              std::uint32_t bitrate_kbps,
                                                              std::shared_ptr<std::atomic<bool>> cancel) {
    if (cancel && cancel->load()) return platform::fail("cancelled");
    std::uint32_t rate = std::max<std::uint32_t>(sample_rate, 1);
    std::uint16_t ch = std::max<std::uint16_t>(channels, 1);
    auto decoded = TRY(platform::media::decode_audio(source, {}, rate, ch));
    if (decoded.frames == 0) return platform::fail("AVFoundation audio reader returned no samples for '{}'", source);
    return platform::media::encode_m4a(destination, decoded.samples, ch, rate,
                                       std::max<std::uint32_t>(bitrate_kbps, 1) * 1000, cancel.get());
}

}  // namespace fendra::previewserve::audio
