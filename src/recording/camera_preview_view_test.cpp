// The camera bubble through the four commands on a headless application: events and generations,
// reuse and rebuild, the circle's hit test and drag, hide while recording, stale readiness checks.
#include "src/recording/camera_preview_view.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/capture/camera.h"
#include "platform/ui/headless_host.h"
#include "src/commands/command_test_app.h"
#include "src/recording/camera_preview.h"

namespace fendra::macos_camera_preview {
namespace {

using commands::testing::CommandTestApp;
namespace ui = platform::ui;
using Json = nlohmann::json;
using namespace std::chrono_literals;

bool wait_until(std::function<bool()> const& done) {
    auto const end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

class CameraPreviewMedia : public ::testing::Test {
protected:
    template <class Fn>
    auto on_main(Fn fn) {
        using R = decltype(fn());
        std::promise<R> promise;
        auto future = promise.get_future();
        EXPECT_TRUE(app->app().run_on_main_thread([&] {
            if constexpr (std::is_void_v<R>) {
                fn();
                promise.set_value();
            } else {
                promise.set_value(fn());
            }
        }));
        return future.get();
    }
    void SetUp() override {
        ::setenv("FENDRA_SYNTHETIC_CAMERA", "1", 1);
        ui::HeadlessHosts::instance().clear();
        CommandTestApp::Options options;
        options.on_event = [this](platform::shell::EmittedEvent const& e) {
            if (e.name != "camera-preview:state") return;
            std::lock_guard lock(m_mutex);
            m_states.push_back(e.payload);
        };
        app = CommandTestApp::start("camera-preview", options).value();
        ASSERT_TRUE(app->app().create_window({"camera", "index.html", "Camera", 200, 200, true}));
    }
    void TearDown() override {
        cleanup_macos_camera_recording("camera");
        std::this_thread::sleep_for(100ms);
        on_main([] { ui::HeadlessHosts::instance().clear(); });
        set_application(nullptr);
        set_event_sink(nullptr);
        app.reset();
        ::unsetenv("FENDRA_SYNTHETIC_CAMERA");
    }
    Json invoke(std::string const& name, Json args) {
        auto answer = app->invoke(name, std::move(args));
        EXPECT_TRUE(answer.ok) << name << ": " << answer.value.dump();
        return answer.value;
    }
    std::vector<Json> states() {
        std::lock_guard lock(m_mutex);
        return m_states;
    }
    void clear_states() {
        std::lock_guard lock(m_mutex);
        m_states.clear();
    }
    std::shared_ptr<ui::HeadlessWindowHost> host() { return ui::HeadlessHosts::instance().find("camera"); }
    std::shared_ptr<CameraPreviewView> view() {
        return on_main([this]() -> std::shared_ptr<CameraPreviewView> {
            for (auto& sub : host()->content_view().subviews())
                if (auto v = std::dynamic_pointer_cast<CameraPreviewView>(sub)) return v;
            return nullptr;
        });
    }
    std::vector<std::string> events_since(std::size_t from) {
        std::vector<std::string> out;
        auto all = current_avfoundation_diagnostics().events;
        for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].event + (all[i].detail ? " " + *all[i].detail : ""));
        return out;
    }

    std::unique_ptr<CommandTestApp> app;

private:
    std::mutex m_mutex;
    std::vector<Json> m_states;
};

TEST_F(CameraPreviewMedia, ShowEmitsResetThenReadyAndTheViewShowsTheCamera) {
    invoke("macos_camera_preview_show", {{"targetWindowLabel", "camera"}, {"diameterPx", 160.0}});
    ASSERT_TRUE(wait_until([&] { return states().size() >= 2; }));
    auto s = states();
    EXPECT_EQ(s[0], (Json{{"windowLabel", "camera"}, {"ready", false}, {"reset", true}, {"source", "preview"},
                          {"generation", s[0]["generation"]}}));
    EXPECT_EQ(s[1]["ready"], true);
    EXPECT_EQ(s[1]["reset"], false);
    EXPECT_EQ(s[1]["generation"], s[0]["generation"]);
    ASSERT_TRUE(wait_until([&] { return invoke("macos_camera_preview_is_ready", {{"targetWindowLabel", "camera"}}) == true; }));
    auto v = view();
    ASSERT_TRUE(v);
    EXPECT_EQ(on_main([&] { return v->layer().corner_radius; }), 80.0);
    // A frame reaches the layer and is drawn: the picture is the camera's in a disc.
    ASSERT_TRUE(wait_until([&] {
        return on_main([&] { return v->preview_layer()->current_frame().has_value(); });
    }));
    auto image = on_main([&] { return host()->rasterize().value(); });
    auto pixel = [&](int x, int y) {
        auto const* p = image.plane(0) + y * image.stride(0) + x * 4;
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    auto centre = pixel(100, 100), corner = pixel(2, 2);
    EXPECT_NE(centre, corner);
    EXPECT_TRUE(v->frame_drawn()->load());

    // Presses: just outside the circle reach the page; inside drag the window.
    int const page_before = on_main([&] { return host()->page_clicks(); });
    on_main([&] { host()->click({100 + 71.5, 100 + 71.5}); });  // 101 pt from the centre, radius 100
    EXPECT_EQ(on_main([&] { return host()->page_clicks(); }), page_before + 1);
    on_main([&] { host()->click({100 + 60, 100 + 60}); });
    EXPECT_EQ(on_main([&] { return host()->window_drags(); }), 1);
    EXPECT_EQ(on_main([&] { return host()->page_clicks(); }), page_before + 1);

    auto state = invoke("macos_camera_preview_state", {{"targetWindowLabel", "camera"}});
    EXPECT_EQ(state["ready"], true);
    EXPECT_TRUE(state["source"].is_null());  // the ready event took it
}

TEST_F(CameraPreviewMedia, ShowTwiceReusesAnotherCameraRebuilds) {
    invoke("macos_camera_preview_show", {{"targetWindowLabel", "camera"}, {"diameterPx", 160.0}});
    ASSERT_TRUE(wait_until([&] { return states().size() >= 2; }));
    std::size_t const first_events = current_avfoundation_diagnostics().events.size();
    clear_states();
    invoke("macos_camera_preview_show", {{"targetWindowLabel", "camera"}, {"diameterPx", 120.0}});
    auto s = states();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0]["reset"], true);
    EXPECT_EQ(s[1]["ready"], true);
    EXPECT_EQ(s[1]["generation"], s[0]["generation"]);
    auto v = view();
    ASSERT_TRUE(v);
    EXPECT_EQ(on_main([&] { return v->layer().corner_radius; }), 60.0);
    for (auto& e : events_since(first_events)) EXPECT_FALSE(e.starts_with("session_rebuild_started")) << e;

    // Another camera id that does not exist: the session is rebuilt and the show fails.
    std::size_t const before = current_avfoundation_diagnostics().events.size();
    auto answer = app->invoke("macos_camera_preview_show",
                              Json{{"targetWindowLabel", "camera"}, {"cameraDeviceId", "usb-1"}, {"diameterPx", 120.0}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "resolve_capture_device failed: Selected camera device not found: usb-1");
    auto events = events_since(before);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[1], "session_rebuild_started source=show_preview");
    EXPECT_EQ(events.back(), "preview_show_failed resolve_capture_device failed: Selected camera device not found: usb-1");
    EXPECT_EQ(invoke("macos_camera_preview_is_ready", {{"targetWindowLabel", "camera"}}), false);
}

TEST_F(CameraPreviewMedia, HideWhileRecordingAndStaleReadiness) {
    auto dir = *platform::fs::TempDir::create("camera-preview-rec");
    invoke("macos_camera_preview_show", {{"targetWindowLabel", "camera"}, {"diameterPx", 160.0}});
    ASSERT_TRUE(wait_until([&] { return states().size() >= 2; }));
    ASSERT_TRUE(start_recording("camera", (dir.path() / "user-inputs-1.mov").string(), std::nullopt, std::nullopt));
    std::size_t const before = current_avfoundation_diagnostics().events.size();
    invoke("macos_camera_preview_hide", {{"targetWindowLabel", "camera"}});
    auto events = events_since(before);
    EXPECT_NE(std::find(events.begin(), events.end(), "preview_hide_skipped_active_recording"), events.end());
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.starts_with("stop_and_release_called"); }), 0);
    // A check for an older generation stops with the mismatch.
    auto reason = recording_preview_readiness_check("camera", 1);
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, fmt::format("window_label=camera, expected_label=camera, ready_event_source=recording, "
                                   "ready_event_generation={}, expected_generation=1",
                                   current_preview_event_generation()));
    auto stop = request_stop_recording("camera");
    EXPECT_TRUE(wait_for_camera_recording_stop(stop));
    invoke("macos_camera_preview_hide", {{"targetWindowLabel", "camera"}});
    EXPECT_EQ(invoke("macos_camera_preview_is_ready", {{"targetWindowLabel", "camera"}}), false);
    EXPECT_EQ(invoke("macos_camera_preview_state", {{"targetWindowLabel", "camera"}}),
              (Json{{"ready", false}, {"source", nullptr}, {"generation", nullptr}}));
}

TEST_F(CameraPreviewMedia, LabelChecks) {
    auto missing = app->invoke("macos_camera_preview_hide", Json{{"targetWindowLabel", "  "}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "target_window_label is required.");
    auto unknown = app->invoke("macos_camera_preview_state", Json{{"targetWindowLabel", "bubble"}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, "Window not found: bubble");
}

}  // namespace
}  // namespace fendra::macos_camera_preview
