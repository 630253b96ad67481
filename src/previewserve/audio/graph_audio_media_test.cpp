// Graph builds and exports over files made by ffmpeg: container timelines and long recordings.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"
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

}  // namespace
}  // namespace fendra::previewserve::audio
