// CPU compositing: the rules' numeric cases, byte equality with an independent NumPy
// implementation over random frames, and the ffmpeg one-frame fallback run for real.
#include "src/previewserve/video_render.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/json/document.h"
#include "platform/media/image_convert.h"
#include "platform/runtime/row_pool.h"
#include "src/previewserve/video_test_support.h"

namespace fendra::previewserve::video_render {
namespace {

using platform::json::Json;

std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                std::uint8_t a = 255) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < out.size(); i += 4) out[i] = r, out[i + 1] = g, out[i + 2] = b, out[i + 3] = a;
    return out;
}

platform::media::ImageView view_of(std::vector<std::uint8_t>& bytes, std::uint32_t w, std::uint32_t h) {
    return platform::media::packed_rgba_view(bytes.data(), static_cast<int>(w), static_cast<int>(h));
}

TEST(VideoRender, PlacementCases) {
    // 640 x 480 fitted into 1280 x 720: 960 x 720 at x = 160, bars of 160 left and right.
    auto src = solid(640, 480, 200, 100, 50);
    RgbaFrame fit = place_source_frame(view_of(src, 640, 480), 1280, 720, FrameLayout::Fit);
    auto px = [&](RgbaFrame const& f, int x, int y) { return f.rgba[(static_cast<std::size_t>(y) * f.width + x) * 4]; };
    EXPECT_EQ(px(fit, 159, 300), 0);
    EXPECT_EQ(px(fit, 160, 300), 200);
    EXPECT_EQ(px(fit, 1119, 300), 200);
    EXPECT_EQ(px(fit, 1120, 300), 0);
    EXPECT_EQ(fit.rgba[3], 255);

    // Fill into 200 x 200: s = 0.41667, a 480 x 480 crop from x = 80; columns 0..79 never show.
    std::vector<std::uint8_t> ramp(640 * 480 * 4, 255);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) ramp[(y * 640 + x) * 4] = static_cast<std::uint8_t>(x < 80 ? 1 : x >= 560 ? 2 : 3);
    RgbaFrame fill = place_source_frame(view_of(ramp, 640, 480), 200, 200, FrameLayout::Fill);
    for (std::size_t i = 0; i < fill.rgba.size(); i += 4) ASSERT_EQ(fill.rgba[i], 3) << i / 4;

    // A source of the canvas size is copied exactly.
    std::vector<std::uint8_t> noise(64 * 36 * 4);
    std::mt19937 rng(1);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(place_source_frame(view_of(noise, 64, 36), 64, 36, FrameLayout::Fit).rgba, noise);
    EXPECT_EQ(place_source_frame(view_of(noise, 64, 36), 64, 36, FrameLayout::Fill).rgba, noise);
}

TEST(VideoRender, BubbleRingZoomAndBlendCases) {
    CameraOverlayOptions opts{true, "bottom-right", 0.24f, 0.04f};
    BubbleSize b = camera_bubble_size(1920, 1080, opts);
    EXPECT_EQ(b.diameter, 259u);
    EXPECT_EQ(b.padding, 43);
    EXPECT_EQ(camera_bubble_size(720, 1280, {true, "top-left", 0.01f, 0.0f}).diameter, 24u);

    // Bottom-right at (1618, 778), top-left at (43, 43): the disc's centre pixel takes the camera.
    for (auto [pos, x, y] : {std::tuple{"bottom-right", 1618, 778}, std::tuple{"top-left", 43, 43}}) {
        auto frame = solid(1920, 1080, 0, 0, 0);
        auto cam = solid(259, 259, 250, 10, 10);
        overlay_camera_bubble_rgba(frame, 1920, 1080, cam, 259, pos, 43);
        auto at = [&](int px, int py) { return frame[(static_cast<std::size_t>(py) * 1920 + px) * 4]; };
        EXPECT_EQ(at(x + 129, y + 129), 250) << pos;
        EXPECT_EQ(at(x, y), 0) << pos;  // the corner of the square is outside the disc
        EXPECT_EQ(at(x - 1, y + 129), 0) << pos;
        EXPECT_EQ(at(x, y + 129), 250) << pos;
    }

    RingShape r0 = click_ring_shape(1080, 0), r1 = click_ring_shape(1080, 1);
    EXPECT_NEAR(r0.radius, 32.4, 1e-12);
    EXPECT_EQ(r0.half_width, 4);
    EXPECT_NEAR(r0.opacity, 0.9, 1e-12);
    EXPECT_EQ(r1.radius, 70);
    EXPECT_EQ(r1.half_width, 2);
    EXPECT_NEAR(r1.opacity, 0.1, 1e-12);

    // Zoom 2 at the centre of 100 x 100: (0, 0) shows (25, 25) and (99, 99) shows (74, 74).
    std::vector<std::uint8_t> f(100 * 100 * 4);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x) f[(y * 100 + x) * 4] = static_cast<std::uint8_t>(x), f[(y * 100 + x) * 4 + 1] = static_cast<std::uint8_t>(y);
    auto zoomed = f;
    apply_zoom_effect_rgba(zoomed, 100, 100, {2.0f, 0.5f, 0.5f});
    EXPECT_EQ(zoomed[0], 25);
    EXPECT_EQ(zoomed[1], 25);
    EXPECT_EQ(zoomed[(99 * 100 + 99) * 4], 74);
    EXPECT_EQ(zoomed[(99 * 100 + 99) * 4 + 1], 74);
    for (float s : {1.0f, 0.5f, 1.001f}) {
        auto same = f;
        apply_zoom_effect_rgba(same, 100, 100, {s, 0.3f, 0.3f});
        EXPECT_EQ(same, f) << s;
    }

    // Alpha 128 blends at 0.502; alpha 0 leaves the pixel; touched pixels end opaque.
    std::vector<std::uint8_t> p = {0, 100, 200, 7};
    blend_pixel_rgba(p, 0, 255, 0, 0, std::min(128 / 255.0f, 1.0f));
    EXPECT_EQ(p, (std::vector<std::uint8_t>{128, 50, 100, 255}));
    std::vector<std::uint8_t> q = {1, 2, 3, 4};
    blend_pixel_rgba(q, 0, 255, 255, 255, 0.0f);
    EXPECT_EQ(q, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

// Random frames, layouts, zooms, rings and bubbles: byte equality with the NumPy reference.
TEST(VideoRender, MatchesTheNumpyReferenceByteForByte) {
    platform::fs::TempDir dir = *platform::fs::TempDir::create("compose-reference");
    std::mt19937 rng(20261228);
    auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
    char const* positions[] = {"bottom-right", "top-left", "Bottom-Left", "right", " TOP-right ", "centre"};
    Json cases = Json::array();
    std::vector<RgbaFrame> ours;
    for (int i = 0; i < 48; ++i) {
        Json c;
        std::uint32_t const W = pick(2, 320), H = pick(2, 240), sw = pick(1, 400), sh = pick(1, 300);
        std::vector<std::uint8_t> src(static_cast<std::size_t>(sw) * sh * 4);
        for (auto& b : src) b = static_cast<std::uint8_t>(rng());
        for (std::size_t k = 3; k < src.size(); k += 4) src[k] = 255;
        std::string const name = fmt::format("src{}.rgba", i);
        std::ofstream(dir.path() / name, std::ios::binary).write(reinterpret_cast<char const*>(src.data()), src.size());
        FrameLayout const layout = pick(0, 1) ? FrameLayout::Fill : FrameLayout::Fit;
        c["W"] = W, c["H"] = H, c["sw"] = sw, c["sh"] = sh, c["source"] = name;
        c["layout"] = layout == FrameLayout::Fill ? "fill" : "fit";
        c["out"] = fmt::format("out{}.rgba", i);
        RgbaFrame frame = place_source_frame(view_of(src, sw, sh), W, H, layout);
        if (pick(0, 3)) {
            FrameZoom z{static_cast<float>(uni(0.5, 3.5)), static_cast<float>(uni(-0.2, 1.2)), static_cast<float>(uni(-0.2, 1.2))};
            c["zoom"] = {{"scale", z.scale}, {"anchorX", z.anchor_x}, {"anchorY", z.anchor_y}};
            apply_zoom_effect_rgba(frame.rgba, W, H, z);
        }
        std::vector<ClickIndicatorSample> rings;
        for (int k = pick(0, 3); k > 0; --k) rings.push_back({uni(-0.1, 1.1), uni(-0.1, 1.1), uni(-0.2, 1.2)});
        if (!rings.empty()) {
            Json rs = Json::array();
            for (auto const& s : rings) rs.push_back({{"x", s.x}, {"y", s.y}, {"progress", s.progress}});
            c["rings"] = rs;
            draw_click_indicators_rgba(frame.rgba, W, H, rings);
        }
        if (pick(0, 2)) {
            std::uint32_t const cw = pick(1, 200), ch = pick(1, 200);
            std::vector<std::uint8_t> cam(static_cast<std::size_t>(cw) * ch * 4);
            for (auto& b : cam) b = static_cast<std::uint8_t>(rng());
            std::string const cam_name = fmt::format("cam{}.rgba", i);
            std::ofstream(dir.path() / cam_name, std::ios::binary).write(reinterpret_cast<char const*>(cam.data()), cam.size());
            CameraOverlayOptions o{true, positions[pick(0, 5)], static_cast<float>(uni(0.01, 0.8)), static_cast<float>(uni(0, 0.2))};
            c["bubble"] = {{"camera", cam_name}, {"cw", cw}, {"ch", ch}, {"size", o.bubble_size_percent},
                           {"padding", o.bubble_padding_percent_min_side}, {"position", o.bubble_position}};
            BubbleSize const b = camera_bubble_size(W, H, o);
            RgbaFrame camera = place_source_frame(view_of(cam, cw, ch), b.diameter, b.diameter, FrameLayout::Fill);
            overlay_camera_bubble_rgba(frame.rgba, W, H, camera.rgba, b.diameter, o.bubble_position, b.padding);
        }
        cases.push_back(c);
        ours.push_back(std::move(frame));
    }
    std::string const cases_path = (dir.path() / "cases.json").string();
    std::ofstream(cases_path) << cases.dump();
    std::string const script = std::string(FENDRA_SOURCE_DIR) + "/src/previewserve/testdata/compose_reference.py";
    testing::run_tool("/usr/bin/python3", {script, cases_path});
    for (std::size_t i = 0; i < ours.size(); ++i) {
        std::ifstream in(dir.path() / cases[i]["out"].get<std::string>(), std::ios::binary);
        std::vector<std::uint8_t> ref((std::istreambuf_iterator<char>(in)), {});
        ASSERT_EQ(ref.size(), ours[i].rgba.size()) << cases[i].dump();
        std::size_t first = 0;
        while (first < ref.size() && ref[first] == ours[i].rgba[first]) ++first;
        EXPECT_EQ(first, ref.size()) << "case " << i << " differs at pixel " << first / 4 << ": " << cases[i].dump();
    }
}

TEST(VideoRender, ResultsDoNotDependOnTheThreadCount) {
    auto run = [] {
        std::vector<std::uint8_t> src(333 * 211 * 4);
        std::mt19937 rng(5);
        for (auto& b : src) b = static_cast<std::uint8_t>(rng());
        RgbaFrame f = place_source_frame(view_of(src, 333, 211), 640, 360, FrameLayout::Fit);
        apply_zoom_effect_rgba(f.rgba, 640, 360, {1.7f, 0.3f, 0.6f});
        draw_click_indicators_rgba(f.rgba, 640, 360, {{0.5, 0.5, 0.2}, {0.52, 0.5, 0.6}});
        auto cam = solid(86, 86, 9, 8, 7, 200);
        overlay_camera_bubble_rgba(f.rgba, 640, 360, cam, 86, "bottom-right", 14);
        return f.rgba;
    };
    int const threads = platform::runtime::row_pool().thread_count();
    platform::runtime::set_row_pool_threads(1);
    auto one = run();
    platform::runtime::set_row_pool_threads(std::max(threads, 4));
    auto many = run();
    platform::runtime::set_row_pool_threads(threads);
    EXPECT_EQ(one, many);
}

TEST(VideoRender, FfmpegArguments) {
    auto args = ffmpeg_frame_arguments("/v/a.mov", 1500, 640, 360, FrameLayout::Fit);
    EXPECT_EQ(args, (std::vector<std::string>{
                        "-hide_banner", "-nostdin", "-v", "error", "-ss", "1.500", "-i", "file:/v/a.mov", "-vf",
                        "scale=640:360:force_original_aspect_ratio=decrease,pad=640:360:(ow-iw)/2:(oh-ih)/2:black,format=rgba",
                        "-frames:v", "1", "-an", "-sn", "-dn", "-f", "rawvideo", "-pix_fmt", "rgba", "pipe:1"}));
    auto png = ffmpeg_frame_arguments("/v/still.PNG", 1234, 200, 100, FrameLayout::Fill);
    EXPECT_EQ(std::find(png.begin(), png.end(), "-ss"), png.end());
    EXPECT_NE(std::find(png.begin(), png.end(), "scale=200:100:force_original_aspect_ratio=increase,crop=200:100,format=rgba"),
              png.end());
    EXPECT_EQ(ffmpeg_frame_arguments("/a.mp4", 1234, 2, 2, FrameLayout::Fit)[5], "1.234");
}

TEST(VideoRenderMedia, FfmpegFallbackRunsForReal) {
    std::string const png = testing::clip("png");  // 640 x 480, index 7
    auto fit = render_frame_with_ffmpeg("ffmpeg", png, 0, 1280, 720, FrameLayout::Fit);
    ASSERT_TRUE(fit) << fit.error();
    ASSERT_EQ(fit->rgba.size(), 1280u * 720 * 4);
    EXPECT_EQ(fit->rgba[(300 * 1280 + 100) * 4], 0);  // the bar
    auto past = render_frame_with_ffmpeg("ffmpeg", testing::clip("24fps"), 60000, 64, 36, FrameLayout::Fit);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), "ffmpeg produced unexpected frame size: got 0 expected 9216");
    platform::fs::TempDir dir = *platform::fs::TempDir::create("ffmpeg-fallback");
    std::string const text = (dir.path() / "x.mov").string();
    std::ofstream(text) << "not a movie";
    auto bad = render_frame_with_ffmpeg("ffmpeg", text, 0, 64, 36, FrameLayout::Fit);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("ffmpeg failed: ")) << bad.error();
    auto dir_err = render_frame_with_ffmpeg("ffmpeg", dir.path().string(), 0, 64, 36, FrameLayout::Fit);
    ASSERT_FALSE(dir_err);
    EXPECT_NE(dir_err.error().find(dir.path().string()), std::string::npos);
    auto spawn = render_frame_with_ffmpeg((dir.path() / "no-ffmpeg").string(), png, 0, 64, 36, FrameLayout::Fit);
    ASSERT_FALSE(spawn);
    EXPECT_TRUE(spawn.error().starts_with("ffmpeg spawn failed: ")) << spawn.error();
}

// Fit and fill of a decoded frame against ffmpeg's own fallback output of the same frame: the
// same geometry (bars, crop) and, away from edges that ffmpeg's bicubic scaler softens, the same
// pixels within 2 levels.
TEST(VideoRenderMedia, LayoutsAgreeWithTheFfmpegFallback) {
    std::string const path = testing::clip("24fps");
    for (auto [layout, W, H] : {std::tuple{FrameLayout::Fit, 400u, 400u}, std::tuple{FrameLayout::Fill, 300u, 100u},
                                std::tuple{FrameLayout::Fit, 320u, 180u}}) {
        auto ours = render_source_rgba_frame_with_layout("s", path, 500, W, H, layout);
        ASSERT_TRUE(ours) << ours.error();
        auto ref = render_frame_with_ffmpeg("ffmpeg", path, 500, W, H, layout);
        ASSERT_TRUE(ref) << ref.error();
        std::size_t close = 0;
        for (std::size_t i = 0; i < ours->rgba.size(); ++i)
            close += std::abs(int(ours->rgba[i]) - int(ref->rgba[i])) <= 2;
        EXPECT_GT(static_cast<double>(close) / ours->rgba.size(), 0.80) << W << "x" << H;
    }
}

}  // namespace
}  // namespace fendra::previewserve::video_render
