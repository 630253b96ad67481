// Real peers: a private PulseAudio daemon with a null sink plays the engine's audio; the pump
// presents index-coded frames of a real 1080p30 clip into the overlay of the headless window,
// whose base layer reports every frame it draws.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "platform/media/testing/index_clip.h"
#include "platform/process/process.h"
#include "platform/ui/headless_host.h"
#include "platform/ui/testing/on_main.h"
#include "src/native_video_overlay/overlay_view.h"
#include "src/previewserve/preview_test_surface.h"
#include "src/previewserve/video_pump.h"
#include "src/previewserve/video_pump_test_support.h"
#include "src/previewserve/video_test_support.h"

namespace fendra::previewserve {
namespace {

namespace nvo = native_video_overlay;
using testing::eventually;
using testing::PreviewSurface;

// A private PulseAudio server with a null sink, stopped at the end.
struct PulseServer {
    platform::fs::TempDir dir = *platform::fs::TempDir::create("pump-pulse");
    std::vector<std::pair<std::string, std::string>> env;
    PulseServer() {
        auto runtime = dir.path() / "runtime";
        std::filesystem::create_directories(runtime);
        env = {{"XDG_RUNTIME_DIR", runtime.string()}, {"HOME", dir.path().string()}};
        auto out = platform::process::run(
            {"pulseaudio",
             {"--daemonize=yes", "--exit-idle-time=-1", "--disallow-exit=yes", "-n",
              "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=pump_sink"},
             std::nullopt,
             env});
        EXPECT_TRUE(out && out->success());
        auto socket = runtime / "pulse" / "native";
        EXPECT_TRUE(eventually([&] { return std::filesystem::exists(socket); }));
        ::setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
    }
    ~PulseServer() { platform::process::run({"pulseaudio", {"--kill"}, std::nullopt, env}); }
    platform::audio::AudioOutputFactory factory() const {
        platform::audio::PulseOutputConfig config;
        config.sink = "pump_sink";
        return platform::audio::pulse_audio_output_factory(config);
    }
};

struct Draw {
    std::uint64_t pts_ms;
    std::optional<int> index;
    std::uint64_t clock_ms;
};

class PreviewPumpMedia : public ::testing::Test {
protected:
    void SetUp() override {
        platform::ui::HeadlessHosts::instance().clear();
        nvo::clear_overlay_label_maps_for_testing();
        pulse.emplace();
        s.emplace(pulse->factory(), std::chrono::milliseconds(33));
        clip = testing::clip("30fps");  // 1920 x 1080, 4 s, frame k shows index k
        tone = (s->dir() / "tone.wav").string();
        ASSERT_TRUE(testing::make_tone(tone));
    }
    void TearDown() override {
        pump_testing::slow_frame_ms = 0;
        if (s) {
            s->ok("previewserve_transport_pause", {{"sessionId", session}});
            // Frames in flight finish before the application goes.
            eventually([&] {
                return s->state->inner.with_lock([](PreviewServeInner& i) {
                    return std::none_of(i.frames_in_flight.begin(), i.frames_in_flight.end(),
                                        [](auto const& f) { return f.second; });
                });
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            platform::ui::testing::on_main(s->app(), [] { platform::ui::HeadlessHosts::instance().clear(); });
        }
        playback.reset();  // the clock emitter ends once the engine's playback state is gone
        s.reset();
        pulse.reset();
    }
    template <class Fn>
    auto on_main(Fn fn) {
        return platform::ui::testing::on_main(s->app(), std::move(fn));
    }
    Json graph(std::uint64_t video_end_ms, Json zoom = Json::array()) {
        return testing::tone_and_clip_graph(tone, clip, video_end_ms, std::move(zoom));
    }
    // A session with the graph, its video configuration and the overlay in window "main", whose
    // base layer records what it draws.
    void prepare(Json g) {
        session = s->ok("previewserve_create_session", {{"kind", "main"}})["id"].get<std::string>();
        s->ok("previewserve_set_foreground", {{"id", session}});
        s->ok("previewserve_set_graph", {{"sessionId", session}, {"graph", g}});
        ASSERT_TRUE(eventually([&] {
            return s->ok("previewserve_audio_is_ready_for_position", {{"sessionId", session}, {"positionMs", 3900}})
                .get<bool>();
        }));
        s->ok("previewserve_video_set_config",
              {{"sessionId", session}, {"baseVideoPath", clip}, {"width", 640}, {"height", 360}, {"frameFormat", "nv12"},
               // No bubble: frames without zoom take the direct NV12 path.
               {"cameraOverlay", {{"enabled", false}, {"bubblePosition", "bottom-right"}, {"bubbleSizePercent", 0.24},
                                  {"bubblePaddingPercentMinSide", 0.04}}}});
        s->ok("macos_native_video_overlay_set_rect", {{"x", 0}, {"y", 0}, {"width", 640}, {"height", 360},
                                                      {"devicePixelRatio", 1}, {"expanded", false}, {"playing", true},
                                                      {"visible", true}});
        playback = s->state->inner.with_lock([](PreviewServeInner& i) { return i.audio_engine->playback_state(); });
        on_main([&] {
            auto host = platform::ui::HeadlessHosts::instance().find("main");
            host->set_auto_display(true);
            auto view = nvo::find_overlay_view({&s->app(), "main"});
            auto base = nvo::ensure_base_layer(*view);
            std::weak_ptr<platform::ui::DisplayLayer> weak = base;
            base->set_draw_observer([this, weak](std::uint64_t pts, double) {
                auto layer = weak.lock();
                std::optional<int> index;
                if (layer && layer->current_frame())
                    index = platform::media::testing::read_frame_index(layer->current_frame()->image->view());
                std::uint64_t clock = audio::frames_to_ms(audio::clock_frames(*playback), playback->sample_rate.load());
                std::lock_guard lock(mutex);
                draws.push_back({pts, index, clock});
            });
        });
    }
    std::vector<Draw> take_draws() {
        std::lock_guard lock(mutex);
        return std::exchange(draws, {});
    }
    VideoPumpStats stats() {
        return s->state->inner.with_lock([&](PreviewServeInner& i) {
            auto it = i.pump_stats.find(session);
            return it == i.pump_stats.end() ? VideoPumpStats{} : it->second;
        });
    }

    std::optional<PulseServer> pulse;
    std::optional<PreviewSurface> s;
    std::string clip, tone, session;
    std::shared_ptr<audio::AudioPlaybackState> playback;
    std::mutex mutex;
    std::vector<Draw> draws;
};

TEST_F(PreviewPumpMedia, DrawsTheFramesTheAudioClockAsksFor) {
    prepare(graph(3000));
    auto from = s->mark();
    s->ok("previewserve_video_set_pump_enabled", {{"sessionId", session}, {"enabled", true}});
    s->ok("previewserve_transport_play", {{"sessionId", session}, {"startMs", 0}});
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    auto played = take_draws();
    // How many frames get drawn is the benchmark's measure; an instrumented build on a busy machine
    // draws fewer. Every drawn frame must still be the one the clock asked for.
    ASSERT_GE(played.size(), 10u);
    int late = 0;
    for (auto const& d : played) {
        // Frame k covers [k * 1000 / 30, (k + 1) * 1000 / 30): the index for the pts asked for.
        // The decoder's frame for the pts: the one covering it or the next when that one is closer.
        double exact = static_cast<double>(d.pts_ms) * 30 / 1000;
        ASSERT_TRUE(d.index) << "pts " << d.pts_ms;
        EXPECT_LT(std::abs(*d.index - exact), 1.0) << "pts " << d.pts_ms;
        if (d.clock_ms > d.pts_ms + 33) ++late;
    }
    std::printf("drawn %zu frames, %d more than a frame behind the clock at their draw\n", played.size(), late);
    // Statistics: at most once a second, sane counts.
    std::vector<VideoPumpStats> emitted;
    for (auto const& e : s->events_since(from))
        if (e.name == "previewserve:video_stats") emitted.push_back(platform::json::read_value<VideoPumpStats>(e.payload).value());
    ASSERT_GE(emitted.size(), 2u);
    for (std::size_t i = 0; i < emitted.size(); ++i) {
        EXPECT_EQ(emitted[i].sessionId, session);
        EXPECT_EQ(emitted[i].framesSkippedNoListeners, 0u);
        EXPECT_LE(emitted[i].lastRenderMs, 10000u);
        if (i) {
            EXPECT_GE(emitted[i].lastEmittedAtMs, emitted[i - 1].lastEmittedAtMs + 1000);
            EXPECT_GT(emitted[i].framesRendered, emitted[i - 1].framesRendered);
        }
    }
    // Past the end of the video: the overlay clears and frames still count.
    ASSERT_TRUE(eventually([&] { return audio::frames_to_ms(playback->cursor_frames.load(), 48000) > 3200; }));
    // The next pump tick clears it; an instrumented build may take more than one tick's time to get there.
    EXPECT_TRUE(eventually([&] { return nvo::zoom_state_for_window("main").value().videoWidth == 0; }));
    auto zoom = nvo::zoom_state_for_window("main").value();
    EXPECT_FALSE(zoom.enabled);
    EXPECT_EQ(zoom.videoWidth, 0);
    EXPECT_FALSE(on_main([&] {
        auto base = nvo::ensure_base_layer(*nvo::find_overlay_view({&s->app(), "main"}));
        return base->current_frame().has_value();
    }));
    // Paused: no frame tasks and no statistics change.
    s->ok("previewserve_transport_pause", {{"sessionId", session}});
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    auto before = stats();
    take_draws();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(stats().framesRendered, before.framesRendered);
    EXPECT_TRUE(take_draws().empty());
}

TEST_F(PreviewPumpMedia, BackgroundSlowAndZoomedSessions) {
    prepare(graph(4000, Json::array({{{"startMs", 0}, {"endMs", 4000}, {"amount", 2.0}, {"anchorX", 0.5},
                                      {"anchorY", 0.5}}})));
    s->ok("previewserve_video_set_pump_enabled", {{"sessionId", session}, {"enabled", true}});
    // Another session in front: the enabled one gets nothing.
    auto other = s->ok("previewserve_create_session", {{"kind", "main"}})["id"].get<std::string>();
    s->ok("previewserve_set_foreground", {{"id", other}});
    s->ok("previewserve_transport_play", {{"sessionId", other}, {"startMs", 0}});
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(stats().framesRendered, 0u);
    s->ok("previewserve_transport_pause", {{"sessionId", other}});
    s->ok("previewserve_set_foreground", {{"id", session}});
    ASSERT_TRUE(eventually([&] {
        return s->ok("previewserve_audio_is_ready_for_position", {{"sessionId", session}, {"positionMs", 3000}})
            .get<bool>();
    }));
    // A slow frame turns the ticks during it into skips.
    pump_testing::slow_frame_ms = 150;
    s->ok("previewserve_transport_play", {{"sessionId", session}, {"startMs", 1000}});
    // Two slow frames take 300 ms; an instrumented build on a busy machine may need longer.
    ASSERT_TRUE(eventually([&] { return stats().framesRendered >= 2; }));
    auto slow = stats();
    EXPECT_GE(slow.framesRendered, 2u);
    EXPECT_GE(slow.framesSkippedInFlight, 2 * (slow.framesRendered - 1));
    pump_testing::slow_frame_ms = 0;
    // The zoom is composed into RGBA frames and reaches the window's zoom state.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto zoom = nvo::zoom_state_for_window("main").value();
    EXPECT_TRUE(zoom.enabled);
    EXPECT_GT(zoom.amount, 1.5);
    bool rgba_shown = on_main([&] {
        auto view = nvo::find_overlay_view({&s->app(), "main"});
        auto rgba = view->layer().sublayer_named(nvo::kRgbaLayer);
        return !rgba->hidden && rgba->contents && rgba->contents->width() == 640;
    });
    EXPECT_TRUE(rgba_shown);
}

}  // namespace
}  // namespace fendra::previewserve
