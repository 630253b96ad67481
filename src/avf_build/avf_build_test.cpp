// The export package's rules as tables: frame durations, scaling words, audio lanes, bubble
// geometry and readings, microphone names, audiogram sizes, click rings through the zoom and
// the bars cache.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "src/avf_build/audio.h"
#include "src/avf_build/audio_audiogram.h"
#include "src/avf_build/compose.h"
#include "src/avf_build/compositor.h"
#include "src/avf_build/time.h"
#include "src/avf_build/video.h"

namespace fendra::avf_build {
namespace {

TEST(AvfTime, FrameDurationForFps) {
    struct Case {
        double fps;
        std::int64_t value;
        std::int32_t timescale;
        char const* error;
    };
    double const inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    std::vector<Case> const cases = {
        {29.97, 1001, 30000, nullptr},       {29.9705, 1001, 30000, nullptr},  {23.976, 1001, 24000, nullptr},
        {59.94, 1001, 60000, nullptr},       {30, 1, 30, nullptr},             {30.0000004, 1, 30, nullptr},
        {12.5, 2, 25, nullptr},              {47.952, 125, 5994, nullptr},     {0, 0, 0, "invalid export frame rate: 0"},
        {-24, 0, 0, "invalid export frame rate: -24"}, {inf, 0, 0, "invalid export frame rate: inf"},
        {nan, 0, 0, "invalid export frame rate: nan"}, {0.0000001, 0, 0, "invalid export frame rate numerator: 1e-07"},
    };
    for (auto const& c : cases) {
        auto fd = frame_duration_for_fps(c.fps);
        if (c.error) {
            ASSERT_FALSE(fd) << c.fps;
            EXPECT_EQ(fd.error(), c.error);
        } else {
            ASSERT_TRUE(fd) << c.fps << ": " << fd.error();
            EXPECT_EQ(fd->value, c.value) << c.fps;
            EXPECT_EQ(fd->timescale, c.timescale) << c.fps;
        }
    }
}

TEST(AvfVideo, ScalingWordsAndSpeeds) {
    auto mode = [](std::string s) {
        media_export::ExportVideoSettings v;
        v.scaling = std::move(s);
        return export_main_image_scaling_mode(v);
    };
    EXPECT_EQ(mode("  Stretch "), ScalingMode::Stretch);
    EXPECT_EQ(mode("FILL"), ScalingMode::Fill);
    EXPECT_EQ(mode("fit"), ScalingMode::Fit);
    EXPECT_EQ(mode(""), ScalingMode::Fit);
    EXPECT_EQ(mode("crop"), ScalingMode::Fit);
    EXPECT_EQ(export_main_image_scaling_mode(std::nullopt), ScalingMode::Fit);
    EXPECT_EQ(sanitized_speed(2), 2);
    EXPECT_EQ(sanitized_speed(0), 1);
    EXPECT_EQ(sanitized_speed(-1), 1);
    EXPECT_EQ(sanitized_speed(std::nan("")), 1);
    EXPECT_EQ(sanitized_speed(std::numeric_limits<double>::infinity()), 1);
}

TEST(AvfAudio, LanesPerKeyWithoutOverlap) {
    using previewserve::graph::PreviewServeAudioSegmentV1;
    using previewserve::graph::PreviewServeAudioTrackV1;
    auto seg = [](std::string path, std::uint64_t a, std::uint64_t b, float volume = 1.0f) {
        return PreviewServeAudioSegmentV1{std::move(path), a, b, 0, 1.0f, volume};
    };
    std::vector<PreviewServeAudioTrackV1> tracks = {
        {"mic", false, {seg("m.wav", 0, 1000), seg("m.wav", 500, 1500, std::nanf("")), seg(" m.wav ", 1500, 2000),
                        seg("m.wav", 700, 700), seg("  ", 0, 100)}},
        {"muted", true, {seg("x.wav", 0, 1000)}},
        {"mic", false, {seg("n.wav", 2000, 2500)}},
        {"sys", false, {seg("s.wav", 0, 3000)}},
    };
    auto plan = plan_audio_lanes(tracks);
    ASSERT_EQ(plan.lanes.size(), 3u);
    EXPECT_EQ(plan.lanes[0].track_key, "mic");
    ASSERT_EQ(plan.lanes[0].segments.size(), 3u);  // 0-1000, 1500-2000, then the second mic track's
    EXPECT_EQ(plan.lanes[0].segments[1].comp_start_ms, 1500u);
    EXPECT_EQ(plan.lanes[0].segments[1].path, "m.wav");
    EXPECT_EQ(plan.lanes[0].segments[2].path, "n.wav");
    ASSERT_EQ(plan.lanes[1].segments.size(), 1u);
    EXPECT_EQ(plan.lanes[1].segments[0].comp_start_ms, 500u);
    EXPECT_EQ(plan.lanes[1].segments[0].volume, 1.0f);  // NaN plays at 1
    EXPECT_EQ(plan.lanes[2].track_key, "sys");
}

TEST(AvfCompose, BubbleGeometryAndReadings) {
    using previewserve::BubbleCorner;
    auto g = compute_bubble_geometry(1920, 1080, 0.24f, 0.04f, BubbleCorner::BottomRight);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->diameter, 259);
    EXPECT_EQ(g->x, 1618);
    EXPECT_EQ(g->y, 43);
    auto top_left = compute_bubble_geometry(1920, 1080, 0.24f, 0.04f, BubbleCorner::TopLeft);
    EXPECT_EQ(top_left->x, 43);
    EXPECT_EQ(top_left->y, 1080 - 259 - 43);
    struct Reading {
        float value;
        double want;
    };
    for (auto const& r : std::vector<Reading>{{0.3f, 0.3}, {30, 0.3}, {0, 0.24}, {-5, 0.24}, {std::nanf(""), 0.24}, {1, 1}})
        EXPECT_NEAR(bubble_fraction(r.value, 0.24), r.want, 1e-6) << r.value;
    EXPECT_EQ(compute_bubble_geometry(100, 80, 0.01f, 0.04f, BubbleCorner::BottomLeft)->diameter, 24);  // the minimum
    EXPECT_FALSE(compute_bubble_geometry(0, 1080, 0.24f, 0.04f, BubbleCorner::BottomLeft));
    // The canvas holds the longest bars with a margin on every side.
    double const reach = g->bar_extra_length + g->bar_min_length + g->ring_radius;
    EXPECT_LE(g->canvas_ox, g->cx - reach - 2);
    EXPECT_GE(g->canvas_ox + g->canvas_width, g->cx + reach + 2);
}

TEST(AvfAudiogram, MicrophoneNamesAndSizes) {
    for (auto const& [text, mic] : std::vector<std::pair<std::string, bool>>{
             {"Mic-Track 2", true}, {"/rec/user-inputs-1.m4a", true}, {"music.wav", false}, {"comic.wav", false},
             {"  MIC- ", true}, {"/x/microphone.wav", true}, {"mic", false}, {"audio-input-track", true}, {"", false}})
        EXPECT_EQ(normalized_contains_mic_marker(text), mic) << text;
    auto silent = analyse_audiogram(std::vector<float>(48000, 0.0f), 48000, 1000);
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->frames.size(), 34u);
    for (auto const& f : silent->frames)
        for (float v : f) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(analyse_audiogram({}, 48000, 0)->frames.size(), 1u);
    EXPECT_EQ(analyse_audiogram({}, 48000, 31)->frames.size(), 2u);
    EXPECT_FALSE(analyse_audiogram({}, 0, 31));
    EXPECT_EQ(GlobalAudioSimulator::empty().frames.at(0).size(), 48u);
}

TEST(AvfCompositor, ClickRingsFollowTheZoomViewport) {
    std::vector<effects::click::ClickIndicator> clicks = {{1000, 1400, 0.5, 0.5}, {1000, 1400, 0.1, 0.1}, {2000, 2400, 0.5, 0.5}};
    auto plain = click_ring_samples(clicks, 1100, std::nullopt);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_DOUBLE_EQ(plain[0].progress, 0.25);
    effects::zoom::NormalizedRect const v{0.25, 0.25, 0.5, 0.5};
    auto zoomed = click_ring_samples(clicks, 1100, v);
    ASSERT_EQ(zoomed.size(), 1u);  // the corner click lies outside the viewport
    EXPECT_DOUBLE_EQ(zoomed[0].x, 0.5);
    auto shifted = click_ring_samples({{0, 100, 0.4, 0.3}}, 0, v);
    ASSERT_EQ(shifted.size(), 1u);
    EXPECT_DOUBLE_EQ(shifted[0].x, 0.3);
    EXPECT_DOUBLE_EQ(shifted[0].y, 0.1);
    EXPECT_TRUE(click_ring_samples(clicks, 1400, std::nullopt).empty());  // the end is exclusive
}

TEST(AvfCompositor, BarsCacheKeepsFourFramesPerGeometry) {
    ExportCompositorContext ctx;
    auto g = *compute_bubble_geometry(640, 360, 0.24f, 0.04f, previewserve::BubbleCorner::BottomRight);
    CameraBubbleLayout layout{0.24f, 0.04f, previewserve::BubbleCorner::BottomRight, true};
    auto key = bubble_geometry_key(640, 360, layout);
    std::vector<float> levels(48, 0.5f);
    auto first = bars_image_for(ctx, key, g, 0, levels);
    EXPECT_EQ(bars_image_for(ctx, key, g, 0, levels), first);
    for (std::uint64_t i = 1; i <= 4; ++i) bars_image_for(ctx, key, g, i, levels);
    EXPECT_EQ(ctx.bars_cache.hits, 1u);
    EXPECT_EQ(ctx.bars_cache.misses, 5u);
    EXPECT_EQ(ctx.bars_cache.evictions, 1u);
    EXPECT_FALSE(ctx.bars_cache.entries.contains({key, 0}));
    EXPECT_TRUE(ctx.bars_cache.entries.contains({key, 4}));
}

}  // namespace
}  // namespace fendra::avf_build
