// Graph builds and exports over files made by ffmpeg: container timelines and long recordings.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "platform/fs/temp_dir.h"
#include "platform/json/document.h"
#include "platform/json/json.h"
#include "platform/json/record.h"
#include "platform/process/process.h"
#include "platform/process/testing/peak_rss.h"
#include "src/previewserve/audio/audio_export.h"
#include "src/previewserve/audio/graph_audio.h"

namespace fendra::previewserve::audio {
namespace {

void run_ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"-v", "error", "-y"});
    auto out = platform::process::run({"ffmpeg", std::move(args)});
    ASSERT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error());
}

PreviewServeGraphV1 one_segment(std::string path, std::uint64_t comp_end_ms, std::uint64_t source_start_ms = 0) {
    PreviewServeGraphV1 g;
    g.audio_tracks.push_back({"t", false, {{std::move(path), 0, comp_end_ms, source_start_ms, 1.0f, 1.0f}}});
    return g;
}

struct GraphAudioMedia : ::testing::Test {
    platform::fs::TempDir dir = *platform::fs::TempDir::create("graph-audio-media");
    std::string path(char const* name) { return (dir.path() / name).string(); }
};

TEST_F(GraphAudioMedia, TheFirstSecondOfAnMpegTsRecordingBuildsAndSounds) {
    // MPEG-TS timestamps start at 1.4 s; the recording's time 0 is its first sample.
    auto ts = path("tone.ts");
    run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-c:a", "aac", "-b:a",
                "128k", "-f", "mpegts", ts});
    AudioClipCache cache;
    auto built = build_audio_graph_with_loader(one_segment(ts, 1000), 48000, 2, cache, std::nullopt);
    ASSERT_TRUE(built) << built.error();
    ASSERT_EQ(built->segments.size(), 1u);
    std::vector<float> out(48000 * 2);
    render_graph_to_buffer(*built, 0, 48000, out, 2);
    double energy = 0;
    for (std::size_t f = 24000; f < 48000; ++f) energy += out[f * 2] * out[f * 2];
    EXPECT_GT(energy / 24000, 0.005);  // the tone (amplitude 1/8) has a mean square of 0.0078
}

// An hour and a minute of audio: decoding and rate conversion run in bounded blocks, so the
// length is no limit (one pass over the whole recording once failed past about 46 minutes of
// 48 kHz stereo).
TEST_F(GraphAudioMedia, AnExportLongerThanAnHourIsComplete) {
    constexpr std::uint64_t kMs = 61 * 60 * 1000;
    auto flac = path("long.flac");
    // Silence, then a tone over the last five seconds.
    run_ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-f", "lavfi", "-i",
                "sine=frequency=440:sample_rate=48000:duration=5", "-filter_complex",
                "[0]atrim=duration=3655[a];[1]aformat=channel_layouts=stereo[b];[a][b]concat=n=2:v=0:a=1", "-c:a",
                "flac", flac});
    auto out = path("long.wav");
    auto exported = export_graph_wav(one_segment(flac, kMs), out, 8000, 2);
    ASSERT_TRUE(exported) << exported.error();
    // The file is read where it is checked: 16-bit stereo after the 44-byte header.
    std::ifstream file(out, std::ios::binary);
    char header[44];
    ASSERT_TRUE(file.read(header, sizeof header));
    EXPECT_EQ(std::string(header + 36, 4), "data");
    ASSERT_EQ(std::filesystem::file_size(out), 44 + kMs * 8 * 4);
    auto mean_abs = [&](std::uint64_t second) {
        std::vector<std::int16_t> pcm(8000 * 2);
        file.seekg(static_cast<std::streamoff>(44 + second * 8000 * 4));
        file.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
        double sum = 0;
        for (std::size_t f = 0; f < 8000; ++f) sum += std::abs(pcm[f * 2]) / 32767.0;
        return sum / 8000;
    };
    double quiet = mean_abs(3600), tone = mean_abs(3658);
    EXPECT_EQ(quiet, 0.0);
    EXPECT_GT(tone, 0.05);
}

// The whole-clip mix of a graph and the streamed one, block by block as the exports ask.
std::vector<float> mix_whole(PreviewServeGraphV1 const& g, std::uint32_t rate, std::uint16_t ch, std::uint64_t frames) {
    AudioClipCache cache;
    auto built = build_audio_graph_with_loader(g, rate, ch, cache, std::nullopt);
    EXPECT_TRUE(built) << built.error();
    std::vector<float> out(frames * ch);
    for (std::uint64_t at = 0; at < frames; at += 4096) {
        std::uint64_t n = std::min<std::uint64_t>(4096, frames - at);
        render_graph_to_buffer(*built, at, at + n, std::span<float>(out.data() + at * ch, n * ch), ch);
    }
    return out;
}

TEST_F(GraphAudioMedia, StreamedMixEqualsTheWholeClipMix) {
    // 130 s of stereo noise: longer than what offline renders decode whole.
    auto flac = path("noise.flac");
    run_ffmpeg({"-f", "lavfi", "-i", "anoisesrc=sample_rate=16000:seed=7:duration=130", "-f", "lavfi", "-i",
                "anoisesrc=sample_rate=16000:seed=8:duration=130", "-filter_complex", "[0][1]amerge=inputs=2", "-c:a",
                "flac", flac});
    PreviewServeGraphV1 g;
    std::vector<graph::PreviewServeAudioSegmentV1> a = {
        {flac, 0, 2000, 0, 1.0f, 1.0f},
        {flac, 2000, 3000, 100000, 1.0f, 1.0f},  // far ahead: a decoder of its own
        {flac, 3000, 4000, 1000, 1.0f, 1.0f},    // back
        {flac, 4000, 4500, 2000, 1.0f, 0.8f},    // where the first one stopped: it carries on
        {flac, 4500, 6000, 50000, 1.5f, 1.0f},
    };
    // Two thousand one-millisecond cuts, each a little after the one before.
    for (std::uint64_t i = 0; i < 2000; ++i) a.push_back({flac, 6000 + i, 6001 + i, 60000 + 2 * i, 1.0f, 1.0f});
    g.audio_tracks.push_back({"a", false, a});
    g.audio_tracks.push_back({"b", false, {{flac, 500, 8000, 120000, 1.0f, 0.5f}}});
    constexpr std::uint64_t kFrames = 8000 * 16;
    std::vector<float> const whole = mix_whole(g, 16000, 2, kFrames);

    AudioClipCache cache;
    auto built = build_audio_graph_streamed(g, 16000, 2, cache);
    ASSERT_TRUE(built) << built.error();
    EXPECT_TRUE(built->clips.empty());
    EXPECT_EQ(built->streamed.size(), 1u);
    GraphStreamRenderer renderer(*built, 2);
    std::vector<float> streamed(kFrames * 2);
    for (std::uint64_t at = 0; at < kFrames; at += 4096) {
        std::uint64_t n = std::min<std::uint64_t>(4096, kFrames - at);
        ASSERT_TRUE(renderer.render(at, at + n, std::span<float>(streamed.data() + at * 2, n * 2)));
    }
    double worst = 0, energy = 0;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        worst = std::max<double>(worst, std::abs(whole[i] - streamed[i]));
        energy += whole[i] * whole[i];
    }
    EXPECT_GT(energy / whole.size(), 0.01);
    EXPECT_EQ(worst, 0.0);
    // Track b's one decoder, a's first (also serving its fourth segment), the far one, the one
    // going back, the sped-up one and the one for the cuts.
    EXPECT_LE(renderer.decoders_opened(), 6u);
    // A range asked again from the start is mixed the same.
    std::vector<float> again(4096 * 2);
    ASSERT_TRUE(renderer.render(0, 4096, again));
    EXPECT_TRUE(std::equal(again.begin(), again.end(), whole.begin()));
}

// A segment naming an audio stream of a file with two plays that stream, decoded whole and
// streamed alike: the same as the stream copied into a file of its own.
TEST_F(GraphAudioMedia, ASegmentPlaysTheStreamItNames) {
    auto two = path("two.mka");
    run_ffmpeg({"-f", "lavfi", "-i", "anoisesrc=sample_rate=16000:seed=7:duration=130", "-f", "lavfi", "-i",
                "anoisesrc=sample_rate=16000:seed=8:duration=130", "-map", "0:a", "-map", "1:a", "-c:a", "flac", two});
    auto second = path("second.flac");
    run_ffmpeg({"-i", two, "-map", "0:1", "-c", "copy", second});
    auto graph_of = [](std::string const& file, std::optional<std::int32_t> stream) {
        PreviewServeGraphV1 g;
        g.audio_tracks.push_back({"a", false, {{file, 0, 2000, 0, 1.0f, 1.0f, stream},
                                               {file, 2000, 4000, 125000, 1.0f, 1.0f, stream}}});
        return g;
    };
    constexpr std::uint64_t kFrames = 4000 * 16;
    std::vector<float> const alone = mix_whole(graph_of(second, std::nullopt), 16000, 1, kFrames);
    std::vector<float> const first = mix_whole(graph_of(two, std::nullopt), 16000, 1, kFrames);
    EXPECT_EQ(mix_whole(graph_of(two, 0), 16000, 1, kFrames), first);
    EXPECT_NE(first, alone);
    EXPECT_EQ(mix_whole(graph_of(two, 1), 16000, 1, kFrames), alone);

    AudioClipCache cache;
    auto built = build_audio_graph_streamed(graph_of(two, 1), 16000, 1, cache);
    ASSERT_TRUE(built) << built.error();
    ASSERT_EQ(built->streamed.size(), 1u);
    GraphStreamRenderer renderer(*built, 1);
    std::vector<float> streamed(kFrames);
    for (std::uint64_t at = 0; at < kFrames; at += 4096) {
        std::uint64_t n = std::min<std::uint64_t>(4096, kFrames - at);
        ASSERT_TRUE(renderer.render(at, at + n, std::span<float>(streamed.data() + at, n)));
    }
    EXPECT_EQ(streamed, alone);

    // Both streams of the file in one graph are two clips; a stream that is not audio fails the build.
    PreviewServeGraphV1 both = graph_of(two, 0);
    both.audio_tracks.push_back(graph_of(two, 1).audio_tracks[0]);
    auto two_clips = build_audio_graph_with_loader(both, 16000, 1, cache, std::nullopt);
    ASSERT_TRUE(two_clips) << two_clips.error();
    EXPECT_EQ(two_clips->clips.size(), 2u);
    auto missing = build_audio_graph_with_loader(graph_of(two, 5), 16000, 1, cache, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), fmt::format("stream 5 of '{}' is not an audio stream", two));
}

using platform::process::testing::peak_rss_kb;

// A hundred-minute debug audio export through the real fendra-invoke: the recording is read as the
// render reaches it, so the peak stays within a few MB of a one-minute export's (the whole clip
// alone would be 192 MB at 8 kHz mono).
TEST_F(GraphAudioMedia, AHundredMinuteExportNeedsNoMoreMemoryThanAMinute) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "resident memory is not a measure under AddressSanitizer";
#endif
    auto flac = path("long.flac");
    run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=6000", "-c:a", "flac", flac});
    std::filesystem::path project = dir.path() / "project";
    std::filesystem::create_directories(project);
    std::ofstream(project / "project.json") << R"({"id":"p"})";
    auto peak_of = [&](std::uint64_t ms, char const* name) -> std::uint64_t {
        PreviewServeGraphV1 g = one_segment(flac, ms);
        platform::json::Json call = {
            {"cmd", "previewserve_debug_export_session_audio"},
            {"args", {{"projectPath", project.string()}, {"outputPath", name}, {"sampleRate", 8000}, {"channels", 1},
                      {"graph", platform::json::to_json(g)}}}};
        std::filesystem::path script = dir.path() / (std::string(name) + ".jsonl");
        std::ofstream(script) << call.dump() << "\n";
        auto child = platform::process::spawn(
            {.program = "/bin/sh",
             .args = {"-c", fmt::format("exec '{}/src/invoke/fendra-invoke' --app-data '{}' --timeout 600 < '{}'",
                                        FENDRA_BUILD_DIR, (dir.path() / "app").string(), script.string())}});
        EXPECT_TRUE(child) << child.error();
        if (!child) return 0;
        std::uint64_t const peak = peak_rss_kb(*child);
        auto done = child->wait();
        EXPECT_TRUE(done && done->success());
        if (done) EXPECT_NE(done->stdout_bytes.find("\"ok\""), std::string::npos) << done->stdout_bytes;
        EXPECT_EQ(std::filesystem::file_size(project / name), 44 + ms * 8 * 2);
        return peak;
    };
    std::uint64_t const minute = peak_of(60'000, "minute.wav");
    std::uint64_t const long_kb = peak_of(6'000'000, "long.wav");
    RecordProperty("peak_rss_kb_1min", std::to_string(minute));
    RecordProperty("peak_rss_kb_100min", std::to_string(long_kb));
    EXPECT_LT(long_kb, minute + 32 * 1024) << "100 min " << long_kb << " kB, 1 min " << minute << " kB";
}

}  // namespace
}  // namespace fendra::previewserve::audio
