#include "src/previewserve/audio/audio_export.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "platform/audio/wav_writer.h"
#include "platform/media/audio_decode.h"
#include "platform/media/m4a_rewrite.h"
#include "src/previewserve/audio/graph_audio.h"
#include "platform/base/time.h"

namespace fendra::previewserve::audio {

namespace {

using platform::ms_to_frames;

struct ExportTexts {
    char const* dir;
    char const* create;
    char const* write;
    char const* finalize;
};

platform::Result<void> render_to_wav(graph::PreviewServeGraphV1 const& graph, std::string const& path,
                                     std::uint32_t rate, std::uint16_t ch, std::optional<std::uint64_t> duration_ms,
                                     std::atomic<bool> const* cancel, ExportTexts const& t, std::uint64_t& total_out) {
    using platform::audio::WavHeaderStyle;
    using platform::audio::WavWriteFormat;
    // The shape and the length are checked before anything is decoded: clips are decoded at the
    // output's rate and channel count, so a shape no WAV file can hold must not reach the decoder.
    if (auto shape = platform::audio::check_wav_shape(ch, rate, WavWriteFormat::PcmS16); !shape)
        return platform::fail(fmt::runtime(t.create), path, shape.error());
    std::uint64_t audible_ms = 0;
    for (auto const& track : graph.audio_tracks)
        if (!track.muted)
            for (auto const& s : track.segments) audible_ms = std::max(audible_ms, s.comp_end_ms);
    std::uint64_t const limit = platform::audio::max_wav_frames(ch, WavWriteFormat::PcmS16,
                                                                WavHeaderStyle::ExtensibleAboveTwoChannels);
    std::uint64_t const expected = ms_to_frames(duration_ms ? *duration_ms : audible_ms, rate);
    if (expected > limit)
        return platform::fail(fmt::runtime(t.create), path,
                              fmt::format("{} frames of {} channels exceed the 4 GiB a WAV file can hold", expected, ch));
    // Long sources are read as the render reaches them: memory stays flat in the edit's length.
    AudioClipCache cache;
    auto built = TRY(build_audio_graph_streamed(graph, rate, ch, cache));
    GraphStreamRenderer renderer(built, ch);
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
    auto writer = platform::audio::WavFileWriter::create(target, ch, rate, WavWriteFormat::PcmS16,
                                                         WavHeaderStyle::ExtensibleAboveTwoChannels);
    if (!writer) return platform::fail(fmt::runtime(t.create), path, writer.error());
    std::vector<float> block(4096 * static_cast<std::size_t>(ch), 0.0f);
    std::vector<std::int16_t> pcm(block.size());
    for (std::uint64_t at = 0; at < total; at += 4096) {
        if (cancel && cancel->load()) return platform::fail("cancelled");  // the writer removes its temporary
        std::uint64_t frames = std::min<std::uint64_t>(4096, total - at);
        std::span<float> out(block.data(), static_cast<std::size_t>(frames) * ch);
        if (!built.segments.empty()) {
            if (auto mixed = renderer.render(at, at + frames, out); !mixed)
                return platform::fail("{}", mixed.error());  // a decode error, as the build gives it
        } else {
            std::fill(out.begin(), out.end(), 0.0f);
        }
        for (std::size_t i = 0; i < out.size(); ++i) pcm[i] = sample_to_pcm16(out[i]);
        auto written = writer->append_s16(std::span<std::int16_t const>(pcm.data(), out.size()));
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
    // Block by block: a long export must not hold its whole decoded audio.
    return platform::media::rewrite_audio_to_m4a(source, destination, sample_rate, channels,
                                                 std::max<std::uint32_t>(bitrate_kbps, 1) * 1000, cancel.get());
}

}  // namespace fendra::previewserve::audio
