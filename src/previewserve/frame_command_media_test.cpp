// The frame command on a real index-coded clip: the frame at the asked position reaches the
// overlay of the headless window while playback is paused.
#include <gtest/gtest.h>

#include <future>

#include "platform/media/testing/index_clip.h"
#include "platform/ui/headless_host.h"
#include "platform/ui/testing/on_main.h"
#include "src/native_video_overlay/overlay_view.h"
#include "src/previewserve/preview_test_surface.h"
#include "src/previewserve/video_pump.h"
#include "src/previewserve/video_test_support.h"

namespace fendra::previewserve {
namespace {

namespace nvo = native_video_overlay;
using testing::PreviewSurface;

class PreviewFrameCommandMedia : public ::testing::Test {
protected:
    void SetUp() override {
        platform::ui::HeadlessHosts::instance().clear();
        nvo::clear_overlay_label_maps_for_testing();
        s.emplace(device->factory(), std::chrono::milliseconds(33));
        clip = testing::clip("30fps");
        platform::ui::testing::on_main(s->app(), [] { platform::ui::HeadlessHosts::instance().get_or_create("main", {800, 600})->set_auto_display(true); });
    }
    void TearDown() override {
        platform::ui::testing::on_main(s->app(), [] { platform::ui::HeadlessHosts::instance().clear(); });
        s.reset();
    }
    template <class Fn>
    auto on_main(Fn fn) {
        return platform::ui::testing::on_main(s->app(), std::move(fn));
    }
    std::string session_with(Json zoom, std::string path) {
        auto id = s->ok("previewserve_create_session", {{"kind", "main"}})["id"].get<std::string>();
        Json g{{"version", 1},
               {"audioTracks", Json::array()},
               {"videoMain",
                {{{"absPath", path}, {"compStartMs", 0}, {"compEndMs", 4000}, {"sourceStartMs", 0},
                  {"playbackSpeed", 1}, {"kind", "normal"}}}},
               {"videoCamera", Json::array()},
               {"videoMainZoomEffects", zoom},
               {"videoMainClickIndicators", Json::array()}};
        s->ok("previewserve_set_graph", {{"sessionId", id}, {"graph", g}});
        s->ok("previewserve_video_set_config",
              {{"sessionId", id}, {"baseVideoPath", path}, {"width", 320}, {"height", 180}, {"frameFormat", "nv12"},
               // No bubble: frames without zoom take the direct NV12 path.
               {"cameraOverlay", {{"enabled", false}, {"bubblePosition", "bottom-right"}, {"bubbleSizePercent", 0.24},
                                  {"bubblePaddingPercentMinSide", 0.04}}}});
        return id;
    }
    platform::shell::Answer render(std::string const& id, std::uint64_t ms, Json extra = Json::object()) {
        Json args{{"sessionId", id}, {"positionMs", ms}, {"frameNumber", 3}, {"targetTimeNs", 7}};
        for (auto& [k, v] : extra.items()) args[k] = v;
        auto answer = s->invoke("previewserve_video_render_rgba_frame_from_graph", args);
        // Presentation was posted to the main thread: let it run.
        on_main([] {});
        return answer;
    }
    std::optional<int> shown_index() {
        return on_main([&]() -> std::optional<int> {
            auto base = nvo::ensure_base_layer(*nvo::find_overlay_view({&s->app(), "main"}));
            if (!base->current_frame()) return std::nullopt;
            return platform::media::testing::read_frame_index(base->current_frame()->image->view());
        });
    }
    Json zoom_state() { return s->ok("macos_native_video_overlay_get_zoom_state", Json::object()); }

    std::shared_ptr<platform::audio::VirtualAudioDevice> device = platform::audio::VirtualAudioDevice::create();
    std::optional<PreviewSurface> s;
    std::string clip;
};

TEST_F(PreviewFrameCommandMedia, ShowsTheAskedFrameWithTheExactZoom) {
    Json effects = Json::array({
        {{"startMs", 500}, {"endMs", 1500}, {"amount", 1.5}, {"anchorX", -0.2}, {"anchorY", 1.7}, {"exactPreview", true}},
        {{"startMs", 1000}, {"endMs", 1500}, {"amount", 2.0}, {"anchorX", 0.25}, {"anchorY", 0.75}, {"exactPreview", true}},
        {{"startMs", 2000}, {"endMs", 2500}, {"amount", 0.5}, {"anchorX", 0.5}, {"anchorY", 0.5}, {"exactPreview", true}},
    });
    auto id = session_with(Json::array(), clip);
    struct Case {
        std::uint64_t ms;
        int index;
    } const frames[] = {{0, 0}, {1000, 30}, {2345, 70}};
    for (auto const& c : frames) {
        auto answer = render(id, c.ms);
        EXPECT_TRUE(answer.ok && answer.value.is_null()) << answer.value.dump();
        EXPECT_EQ(shown_index(), c.index) << c.ms;
    }
    EXPECT_EQ(zoom_state(), (Json{{"enabled", false}, {"amount", 1.0}, {"anchorX", 0.5}, {"anchorY", 0.5}}));

    auto zoomed = session_with(effects, clip);
    struct ZoomCase {
        std::uint64_t ms;
        Json state;
    } const zooms[] = {
        {700, {{"enabled", true}, {"amount", 1.5}, {"anchorX", 0.0}, {"anchorY", 1.0}}},
        {1200, {{"enabled", true}, {"amount", 2.0}, {"anchorX", 0.25}, {"anchorY", 0.75}}},  // the later effect wins
        {2100, {{"enabled", false}, {"amount", 1.0}, {"anchorX", 0.5}, {"anchorY", 0.5}}},   // amount 0.5: scale 1
    };
    for (auto const& z : zooms) {
        auto answer = render(zoomed, z.ms, {{"exactZoomPreview", true}});
        EXPECT_TRUE(answer.ok) << answer.value.dump();
        EXPECT_EQ(zoom_state(), z.state) << z.ms;
    }
    // The composed frame of an active zoom shows in the RGBA layer at the configured size.
    EXPECT_TRUE(render(zoomed, 1200, {{"exactZoomPreview", true}}).ok);
    auto rgba_width = on_main([&] {
        auto layer = nvo::find_overlay_view({&s->app(), "main"})->layer().sublayer_named(nvo::kRgbaLayer);
        return layer->hidden || !layer->contents ? 0 : layer->contents->width();
    });
    EXPECT_EQ(rgba_width, 320);
}

TEST_F(PreviewFrameCommandMedia, UnknownSessionsSizesAndErrors) {
    auto id = session_with(Json::array(), clip);
    EXPECT_TRUE(render(id, 500).ok);
    EXPECT_TRUE(shown_index().has_value());
    // No session: an empty graph clears the overlay, the answer is null and a configuration exists.
    auto answer = render("nobody", 100, {{"width", 641}, {"height", 360}});
    EXPECT_TRUE(answer.ok && answer.value.is_null());
    EXPECT_FALSE(shown_index().has_value());
    auto config = [&](std::string const& s_id) {
        return s->state->inner.with_lock([&](PreviewServeInner& i) { return i.video_configs.at(s_id); });
    };
    EXPECT_EQ(config("nobody").render_width_px, 641u);  // RGBA: kept odd
    EXPECT_TRUE(render(id, 500, {{"width", 641}, {"height", 360}}).ok);
    EXPECT_EQ(config(id).render_width_px, 640u);  // NV12: even
    EXPECT_TRUE(render(id, 500, {{"width", 1000}}).ok);
    EXPECT_EQ(config(id).render_width_px, 640u);  // width alone is not used
    // A missing file is the frame's error.
    auto broken = session_with(Json::array(), (s->dir() / "missing.mp4").string());
    auto failed = render(broken, 100);
    ASSERT_FALSE(failed.ok);
    EXPECT_NE(failed.value.get<std::string>().find("No such file"), std::string::npos) << failed.value.dump();
    // Size checks of the composed bytes.
    EXPECT_TRUE(video_render::check_rgba_frame_size(16, 2, 2));
    EXPECT_EQ(video_render::check_rgba_frame_size(20, 2, 2).error(),
              "ffmpeg produced unexpected frame size: got 20 expected 16");
    EXPECT_EQ(video_render::check_rgba_frame_size(0, std::uint64_t{1} << 40, std::uint64_t{1} << 40).error(),
              "invalid height");
}

}  // namespace
}  // namespace fendra::previewserve
