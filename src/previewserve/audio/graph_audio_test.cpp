#include "src/previewserve/audio/graph_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/audio/wav_reader.h"
#include "platform/audio/wav_writer.h"
#include "platform/fs/temp_dir.h"
#include "src/previewserve/audio/audio_export.h"

namespace fendra::previewserve::audio {
namespace {

using graph::PreviewServeAudioSegmentV1;
using graph::PreviewServeAudioTrackV1;

// Frame f of the ramp fixture carries value (f % 1000) / 1000 on the left and its negation on
// the right, so every sample tells where it came from.
std::vector<float> ramp(std::size_t frames, int channels) {
    std::vector<float> out(frames * channels);
    for (std::size_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) out[f * channels + c] = (c ? -1.0f : 1.0f) * float(f % 1000) / 1000.0f;
    return out;
}

struct GraphAudio : ::testing::Test {
    platform::fs::TempDir dir = *platform::fs::TempDir::create("graph-audio");
    std::string wav(std::string const& name, std::vector<float> const& samples, int channels, std::uint32_t rate) {
        auto path = (dir.path() / name).string();
        EXPECT_TRUE(platform::audio::write_wav_file(path, samples, channels, rate, platform::audio::WavWriteFormat::Float32));
        return path;
    }
    static PreviewServeGraphV1 one_track(std::vector<PreviewServeAudioSegmentV1> segments, bool muted = false) {
        PreviewServeGraphV1 g;
        g.audio_tracks.push_back({"t", muted, std::move(segments)});
        return g;
    }
};

TEST_F(GraphAudio, SegmentStartsAtTheSampleOfItsSourceTime) {
    auto path = wav("ramp.wav", ramp(48000 * 3, 2), 2, 48000);
    auto g = one_track({{path, 1000, 2000, 500, 1.0f, 1.0f}});
    AudioClipCache cache;
    auto built = build_audio_graph_with_loader(g, 48000, 2, cache, std::nullopt);
    ASSERT_TRUE(built) << built.error();
    ASSERT_EQ(built->segments.size(), 1u);
    EXPECT_EQ(built->segments[0].dst_start_frame, 48000u);
    EXPECT_EQ(built->segments[0].dst_end_frame, 96000u);
    std::vector<float> out(4 * 2);
    render_graph_to_buffer(*built, 48000, 48004, out, 2);
    // Source 500 ms is frame 24000: 24000 % 1000 = 0, then 1, 2, 3.
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(out[i * 2], float(i) / 1000.0f);
        EXPECT_FLOAT_EQ(out[i * 2 + 1], -float(i) / 1000.0f);
    }
    std::vector<float> before(2 * 2);
    render_graph_to_buffer(*built, 47998, 48000, before, 2);
    EXPECT_EQ(before, std::vector<float>(4, 0.0f));
}

TEST_F(GraphAudio, ClipRangesKeysAndReuse) {
    auto path = wav("ramp.wav", ramp(48000 * 8, 1), 1, 48000);
    // A 2 s segment at speed 2 from 1000 ms needs source 1000..5000 plus the 10 ms margin.
    auto g = one_track({{path, 0, 2000, 1000, 2.0f, 1.0f}});
    AudioClipCache cache;
    auto built = build_audio_graph_with_loader(g, 48000, 2, cache, std::nullopt);
    ASSERT_TRUE(built) << built.error();
    ASSERT_EQ(built->clips.size(), 1u);
    auto const& key = built->clips.begin()->first;
    EXPECT_TRUE(key.starts_with(path + "|sr=48000|ch=2|start_ms=1000|end_ms=5010|rev=")) << key;
    EXPECT_EQ(built->clips.begin()->second->frames, 4010u * 48);
    // A mono clip sounds identically on both output channels.
    std::vector<float> out(8 * 2);
    render_graph_to_buffer(*built, 100, 108, out, 2);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i * 2], out[i * 2 + 1]);
    // The same graph again decodes nothing new.
    auto again = build_audio_graph_with_loader(g, 48000, 2, cache, std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->clips.begin()->second.get(), built->clips.begin()->second.get());
    EXPECT_EQ(cache.size(), 1u);
}

TEST_F(GraphAudio, RewrittenFileIsDecodedAgain) {
    auto path = wav("take.wav", std::vector<float>(4800, 0.25f), 1, 48000);
    auto g = one_track({{path, 0, 100, 0, 1.0f, 1.0f}});
    AudioClipCache cache;
    auto first = build_audio_graph_with_loader(g, 48000, 1, cache, std::nullopt);
    ASSERT_TRUE(first);
    // Same path, same length, new content and a new modification time.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::seconds(5));
    wav("take.wav", std::vector<float>(4800, -0.5f), 1, 48000);
    auto second = build_audio_graph_with_loader(g, 48000, 1, cache, std::nullopt);
    ASSERT_TRUE(second);
    std::vector<float> out(10);
    render_graph_to_buffer(*second, 0, 10, out, 1);
    EXPECT_FLOAT_EQ(out[5], -0.5f);
}

TEST(AudioClipCacheBound, EvictsLeastRecentlyUsedPastTheBudget) {
    AudioClipCache cache(3 * 1000 * sizeof(float));
    auto clip = [] { return std::make_shared<AudioClip const>(AudioClip{std::vector<float>(1000), 1000, 1}); };
    cache.insert("a", clip());
    cache.insert("b", clip());
    cache.insert("c", clip());
    ASSERT_TRUE(cache.find("a"));  // a is now the most recent
    cache.insert("d", clip());
    EXPECT_TRUE(cache.find("a"));
    EXPECT_FALSE(cache.find("b"));
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.bytes(), 3 * 1000 * sizeof(float));
}

TEST_F(GraphAudio, SkippedSegmentsVolumesSpeedsAndClamp) {
    auto path = wav("one.wav", std::vector<float>(48000, 0.75f), 1, 48000);
    PreviewServeGraphV1 g;
    g.audio_tracks.push_back({"muted", true, {{path, 0, 1000, 0, 1.0f, 1.0f}}});
    g.audio_tracks.push_back({"a",
                              false,
                              {{"  ", 0, 1000, 0, 1.0f, 1.0f},
                               {path, 500, 500, 0, 1.0f, 1.0f},
                               {path, 0, 100, 0, NAN, -1.0f},
                               {path, 100, 200, 0, 1.0f, INFINITY},
                               {path, 200, 300, 0, 0.0f, 1.0f},
                               {path, 200, 300, 0, -2.0f, 1.0f}}});
    AudioClipCache cache;
    auto built = build_audio_graph_with_loader(g, 48000, 1, cache, std::nullopt);
    ASSERT_TRUE(built) << built.error();
    ASSERT_EQ(built->segments.size(), 4u);
    std::vector<float> out(1);
    render_graph_to_buffer(*built, 10, 11, out, 1);
    EXPECT_FLOAT_EQ(out[0], -0.75f);  // volume -1 inverts
    render_graph_to_buffer(*built, 4810, 4811, out, 1);
    EXPECT_FLOAT_EQ(out[0], 0.75f);  // infinite volume plays at 1
    render_graph_to_buffer(*built, 9610, 9611, out, 1);
    EXPECT_FLOAT_EQ(out[0], 1.0f);  // two overlapping 0.75 clamp at 1
    // Rendering an earlier range after a later one restarts the cursor.
    render_graph_to_buffer(*built, 10, 11, out, 1);
    EXPECT_FLOAT_EQ(out[0], -0.75f);
}

TEST_F(GraphAudio, WindowMovesTheSourceStartBySpeed) {
    auto path = wav("ramp.wav", ramp(48000 * 4, 1), 1, 48000);
    auto g = one_track({{path, 0, 2000, 0, 1.5f, 1.0f}});
    AudioClipCache cache;
    auto built = build_audio_graph_with_loader(g, 48000, 1, cache, AudioWindow{500, 1500});
    ASSERT_TRUE(built) << built.error();
    EXPECT_FALSE(built->covers_whole_timeline);
    EXPECT_TRUE(built->clips.begin()->first.find("start_ms=750|end_ms=2260") != std::string::npos)
        << built->clips.begin()->first;
    EXPECT_EQ(built->segments[0].dst_start_frame, 24000u);
}

TEST_F(GraphAudio, VersionAndMissingFileErrors) {
    PreviewServeGraphV1 g;
    g.version = 2;
    AudioClipCache cache;
    auto r = build_audio_graph_with_loader(g, 48000, 2, cache, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unsupported previewserve graph version: 2");
    auto missing = one_track({{(dir.path() / "gone.wav").string(), 0, 100, 0, 1.0f, 1.0f}});
    r = build_audio_graph_with_loader(missing, 48000, 2, cache, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("failed to load audio tracks for '")) << r.error();
}

TEST_F(GraphAudio, PreparedSourceBlocks) {
    auto none = prepare_graph_audio_source(PreviewServeGraphV1{}, 0, 48000, 2, nullptr);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->next_block());
    auto src = prepare_graph_audio_source(PreviewServeGraphV1{}, 1000, 48000, 2, nullptr);
    ASSERT_TRUE(src);
    int full = 0;
    std::uint64_t last = 0;
    while (auto b = src->next_block()) {
        if (b->first == 4096) ++full;
        else last = b->first;
        EXPECT_EQ(b->second.size(), b->first * 2);
    }
    EXPECT_EQ(full, 11);
    EXPECT_EQ(last, 2944u);
}

TEST_F(GraphAudio, WavLoading) {
    // 8-bit WAV is unsigned: 0 is -1, 128 is silence, 255 just under full scale.
    std::string bytes = "RIFF";
    auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) bytes.push_back(char((v >> (8 * i)) & 0xff)); };
    auto u16 = [&](std::uint16_t v) { bytes.push_back(char(v & 0xff)); bytes.push_back(char(v >> 8)); };
    u32(36 + 3);
    bytes += "WAVEfmt ";
    u32(16); u16(1); u16(1); u32(8000); u32(8000); u16(1); u16(8);
    bytes += "data";
    u32(3);
    bytes += std::string{char(0), char(128), char(255)};
    auto path8 = (dir.path() / "u8.wav").string();
    std::ofstream(path8, std::ios::binary) << bytes;
    auto clip = load_wav_as_f32_interleaved(path8, 8000, 1, std::nullopt);
    ASSERT_TRUE(clip) << clip.error();
    ASSERT_EQ(clip->frames, 3u);
    EXPECT_FLOAT_EQ(clip->samples[0], -1.0f);
    EXPECT_FLOAT_EQ(clip->samples[1], 0.0f);
    EXPECT_NEAR(clip->samples[2], 127.0f / 128.0f, 1e-6);

    auto stereo = wav("st.wav", {0.5f, 0.25f, -1.0f, 1.0f}, 2, 48000);
    auto mono = load_wav_as_f32_interleaved(stereo, 48000, 1, std::nullopt);
    ASSERT_TRUE(mono);
    EXPECT_EQ(mono->samples, (std::vector<float>{0.375f, 0.0f}));

    auto rate = wav("44k.wav", std::vector<float>(44100, 0.1f), 1, 44100);
    auto resampled = load_wav_as_f32_interleaved(rate, 48000, 2, std::nullopt);
    ASSERT_TRUE(resampled);
    EXPECT_EQ(resampled->frames, 48000u);
    EXPECT_EQ(resampled->channels, 2);

    auto empty = wav("empty.wav", {}, 1, 48000);
    auto fails = load_wav_as_f32_interleaved(empty, 48000, 2, std::nullopt);
    ASSERT_FALSE(fails);
    EXPECT_EQ(fails.error(), fmt::format("wav requested range is empty path='{}' start_frame=0 end_frame=0", empty));
}

TEST(GraphAudioExport, SampleConversion) {
    EXPECT_EQ(sample_to_pcm16(1.0f), 32767);
    EXPECT_EQ(sample_to_pcm16(-1.0f), -32767);
    EXPECT_EQ(sample_to_pcm16(2.0f), 32767);
    EXPECT_EQ(sample_to_pcm16(NAN), 0);
    EXPECT_EQ(sample_to_pcm16(0.6f / 32767.0f), 1);
    EXPECT_EQ(sample_to_pcm16(-0.6f / 32767.0f), -1);
}

TEST_F(GraphAudio, ExportsHaveTheirFrameCountsAndHeaders) {
    auto path = wav("one.wav", std::vector<float>(48000, 1.0f), 1, 48000);
    auto g = one_track({{path, 0, 500, 0, 1.0f, 1.0f}});
    auto out = (dir.path() / "nested" / "out.wav").string();
    ASSERT_TRUE(export_graph_wav(g, out, 48000, 3));
    auto read = platform::audio::read_wav_file(out);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->frame_count(), 24000u);
    EXPECT_TRUE(read->format.extensible);
    EXPECT_EQ(read->format.channel_mask, 7u);
    EXPECT_NEAR(read->samples[0], 32767.0f / 32768.0f, 1e-6);

    auto padded = (dir.path() / "padded.wav").string();
    ASSERT_TRUE(export_graph_wav_avfoundation(g, padded, 10000, 48000, 2, nullptr));
    read = platform::audio::read_wav_file(padded);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->frame_count(), 480000u);
    EXPECT_FALSE(read->format.extensible);

    auto muted = one_track({{path, 0, 500, 0, 1.0f, 1.0f}}, true);
    auto silent = (dir.path() / "muted.wav").string();
    ASSERT_TRUE(export_graph_wav(muted, silent, 48000, 2));
    read = platform::audio::read_wav_file(silent);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->frame_count(), 0u);

    // A cancelled export leaves nothing behind: no output and no partial or temporary file.
    auto entries = [&] {
        std::set<std::string> names;
        for (auto const& e : std::filesystem::recursive_directory_iterator(dir.path()))
            names.insert(e.path().lexically_relative(dir.path()).string());
        return names;
    };
    auto const before = entries();
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    auto cancelled = (dir.path() / "cancelled.wav").string();
    auto r = export_graph_wav_avfoundation(g, cancelled, 10000, 48000, 2, cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cancelled");
    EXPECT_FALSE(std::filesystem::exists(cancelled));
    EXPECT_EQ(entries(), before);
}

}  // namespace
}  // namespace fendra::previewserve::audio
