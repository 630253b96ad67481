#include "src/previewserve/video_pump.h"

#include <algorithm>
#include <thread>

#include "platform/base/time.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/app.h"
#include "src/native_video_overlay/overlay_view.h"
#include "src/previewserve/avf_render.h"
#include "src/previewserve/preview_serve_state.h"
#include "src/previewserve/source_probe.h"
#include "src/previewserve/video_config.h"
#include "src/previewserve/video_render.h"

namespace fendra::previewserve {

namespace nvo = native_video_overlay;
using effects::zoom::GlobalZoomSimulator;
using effects::zoom::SimulatedZoomState;
using platform::runtime::Task;

namespace pump_testing {
std::atomic<int> slow_frame_ms{0};
}  // namespace pump_testing

namespace {

constexpr auto kPumpPeriod = std::chrono::milliseconds(33);

std::shared_ptr<GlobalZoomSimulator const> idle_simulator() {
    static auto const idle = std::make_shared<GlobalZoomSimulator const>();
    return idle;
}

struct FrameTaskCopy {
    SessionFrameRequest request;
    std::shared_ptr<GlobalZoomSimulator const> simulator;
};

// One tick under the lock: the copies for a frame task, or nothing to do.
std::optional<FrameTaskCopy> pump_tick(PreviewServeInner& inner) {
    if (!inner.audio_engine || !inner.foreground_session_id) return std::nullopt;
    auto const& playback = *inner.audio_engine->playback_state();
    // The heard position: the render cursor runs ahead of the sound by what the audio output holds,
    // and a frame for the cursor would show that much early.
    std::uint64_t position_ms = audio::frames_to_ms(audio::clock_frames(playback), playback.sample_rate.load());
    bool playing = playback.playing.load();
    std::string const session = *inner.foreground_session_id;
    auto enabled = inner.pump_enabled.find(session);
    if (enabled == inner.pump_enabled.end() || !enabled->second || !playing) return std::nullopt;
    if (inner.frames_in_flight[session]) {
        auto& stats = inner.pump_stats.try_emplace(session, VideoPumpStats{.sessionId = session}).first->second;
        ++stats.framesSkippedInFlight;
        return std::nullopt;
    }
    inner.frames_in_flight[session] = true;
    auto graph = inner.graphs.find(session);
    if (graph == inner.graphs.end()) {
        inner.frames_in_flight[session] = false;
        return std::nullopt;
    }
    auto sim = inner.zoom_simulators.find(session);
    auto simulator = sim != inner.zoom_simulators.end() && sim->second ? sim->second : idle_simulator();
    auto config = inner.video_configs.find(session);
    if (config == inner.video_configs.end()) {
        inner.frames_in_flight[session] = false;
        return std::nullopt;
    }
    FrameTaskCopy copy;
    copy.request = {
        .session_id = session,
        .graph = graph->second,
        .camera_overlay = config->second.camera_overlay,
        .target_window_label = config->second.target_window_label,
        .position_ms = position_ms,
        .width = config->second.render_width_px,
        .height = config->second.render_height_px,
        .zoom = simulator->state_at(position_ms),
    };
    copy.simulator = std::move(simulator);
    return copy;
}

Task<void> video_frame_task(platform::shell::App* app, std::weak_ptr<PreviewServeState> weak, FrameTaskCopy copy) {
    std::string const session = copy.request.session_id;
    std::uint64_t const position_ms = copy.request.position_ms;
    auto work_started = std::chrono::steady_clock::now();
    if (int slow = pump_testing::slow_frame_ms.load(); slow > 0) co_await platform::runtime::sleep_for(std::chrono::milliseconds(slow));
    auto presenting = present_session_frame(app, std::move(copy.request), &work_started);
    Result<void> outcome = co_await std::move(presenting);
    (void)outcome;  // the pump drops every frame error: the next tick tries the new position
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - work_started);
    auto state = weak.lock();
    if (!state) co_return;
    auto emit = state->inner.with_lock([&](PreviewServeInner& inner) -> std::optional<VideoPumpStats> {
        inner.frames_in_flight[session] = false;
        auto& stats = inner.pump_stats.try_emplace(session, VideoPumpStats{.sessionId = session}).first->second;
        ++stats.framesRendered;
        stats.lastRenderMs = static_cast<std::uint32_t>(std::clamp<std::int64_t>(elapsed.count(), 0, 10000));
        stats.lastPositionMs = position_ms;
        std::uint64_t now = platform::unix_ms();
        std::uint64_t since = now >= stats.lastEmittedAtMs ? now - stats.lastEmittedAtMs : 0;
        if (since < 1000) return std::nullopt;
        stats.lastEmittedAtMs = now;
        return stats;
    });
    // Emitted after the lock is released: listeners never run under it.
    if (emit) app->emit("previewserve:video_stats", platform::json::to_json(*emit));
}

Task<void> video_pump_task(platform::shell::App* app, std::weak_ptr<PreviewServeState> weak) {
    for (;;) {
        co_await platform::runtime::sleep_for(kPumpPeriod);
        auto state = weak.lock();
        if (!state) co_return;  // the application and its server are gone
        auto copy = state->inner.with_lock([](PreviewServeInner& inner) { return pump_tick(inner); });
        if (copy) platform::runtime::spawn(video_frame_task(app, weak, std::move(*copy)));
    }
}

void store_frame_size(VideoPumpConfig& config, std::uint32_t width, std::uint32_t height) {
    bool const nv12 = video_render::is_nv12_format(config.frame_format);
    auto even = [nv12](std::uint32_t v) { return nv12 ? v & ~1u : v; };
    std::uint32_t const w = even(std::max<std::uint32_t>(width, 2));
    std::uint32_t const h = even(std::max<std::uint32_t>(height, 2));
    config.available_width_css = config.display_width_css = w;
    config.available_height_css = config.display_height_css = h;
    config.source_width = config.render_width_px = w;
    config.source_height = config.render_height_px = h;
    config.effective_render_scale = 1.0;
}

}  // namespace

Result<void> previewserve_video_set_pump_enabled(platform::shell::App& app,
                                                 std::shared_ptr<PreviewServeState> const& state,
                                                 std::string const& session_id, bool enabled) {
    bool start = state->inner.with_lock([&](PreviewServeInner& inner) {
        inner.pump_enabled[session_id] = enabled;
        if (!enabled || inner.video_pump_started) return false;
        inner.video_pump_started = true;
        return true;
    });
    if (start) ensure_video_pump_started(app, state);
    return {};
}

void ensure_video_pump_started(platform::shell::App& app, std::shared_ptr<PreviewServeState> const& state) {
    // Held weakly: the pump ends with the server state (and so with its application).
    platform::runtime::spawn(video_pump_task(&app, state));
}

Task<Result<void>> present_session_frame(platform::shell::App* app, SessionFrameRequest request,
                                         std::chrono::steady_clock::time_point* work_started) {
    bool const camera_enabled = request.camera_overlay && request.camera_overlay->enabled;
    auto sources = select_video_sources_for_graph(request.graph, request.position_ms, camera_enabled);
    double const scale = request.zoom.scale, anchor_x = request.zoom.anchor_x, anchor_y = request.zoom.anchor_y;
    bool const zoom_active = scale > 1.001;
    std::optional<video_render::CameraOverlayOptions> merged;
    if (sources)
        merged = merge_camera_bubble_overrides(request.camera_overlay, sources->camera_bubble_size,
                                               sources->camera_bubble_position);
    bool const composing = zoom_active ||
                           (sources && (is_still_image_path(sources->main_path) ||
                                        (sources->camera_path && is_still_image_path(*sources->camera_path))));
    std::uint32_t const width = std::max<std::uint32_t>(request.width, 2);
    std::uint32_t const height = std::max<std::uint32_t>(request.height, 2);
    if (work_started) *work_started = std::chrono::steady_clock::now();

    auto window = resolve_native_overlay_window(*app, request.target_window_label);
    if (!sources) {
        if (window) {
            nvo::OverlayWindow target{app, window->label};
            nvo::set_zoom_state_for_window(window->label, false, 1.0, 0.5, 0.5);
            auto flushed = nvo::macos_native_video_overlay_flush_to_window(target);
            if (!flushed) co_return std::unexpected(flushed.error());
        }
        co_return Result<void>{};
    }
    if (!window) co_return Result<void>{};
    nvo::OverlayWindow target{app, window->label};
    nvo::set_zoom_state_for_window(window->label, zoom_active, scale, anchor_x, anchor_y);

    if (!merged && !composing) {
        auto job = [session = request.session_id, path = sources->main_path, ms = sources->main_source_ms, width,
                    height] {
            return avf_render::render_source_pixel_buffer_avfoundation_threaded_for_session(session, path, ms, width, height);
        };
        auto joined = co_await platform::runtime::spawn_blocking(job);
        if (!joined) co_return platform::fail("avfoundation render join error: {}", joined.error());
        if (!*joined) co_return std::unexpected(joined->error());
        auto buffer = std::move(**joined);
        auto presented = nvo::macos_native_video_overlay_present_cv_pixel_buffers_raw_to_window(
            target, nvo::OverlayPixelBuffer{std::move(buffer.pixel_buffer), buffer.rotation_degrees}, request.position_ms,
            std::nullopt, std::nullopt, false, 0.24f, 0.04f, "bottom-right");
        if (!presented) co_return std::unexpected(presented.error());
        co_return Result<void>{};
    }

    std::optional<float> zoom_scale;
    if (zoom_active) zoom_scale = static_cast<float>(scale);
    auto rendering = video_render::preview_video_render_rgba_frame_bytes(
        request.session_id, sources->main_path, sources->main_source_ms, sources->camera_path,
        sources->camera_source_ms, merged, zoom_scale, static_cast<float>(anchor_x), static_cast<float>(anchor_y),
        width, height);
    Result<std::vector<std::uint8_t>> bytes = co_await std::move(rendering);
    if (!bytes) co_return std::unexpected(bytes.error());
    auto presented = nvo::macos_native_video_overlay_present_rgba_to_window(target, width, height, std::move(*bytes));
    if (!presented) co_return std::unexpected(presented.error());
    co_return Result<void>{};
}

SimulatedZoomState exact_zoom_choice(graph::PreviewServeGraphV1 const& graph, GlobalZoomSimulator const& simulator,
                                     std::uint64_t position_ms, bool exact_zoom_preview) {
    if (exact_zoom_preview) {
        auto const& effects = graph.video_main_zoom_effects;
        for (auto it = effects.rbegin(); it != effects.rend(); ++it) {
            if (!it->exact_preview.value_or(false)) continue;
            if (it->start_ms <= position_ms && position_ms < it->end_ms) {
                SimulatedZoomState zoom;
                zoom.scale = std::max<double>(it->amount, 1.0);
                zoom.anchor_x = std::clamp<double>(it->anchor_x, 0.0, 1.0);
                zoom.anchor_y = std::clamp<double>(it->anchor_y, 0.0, 1.0);
                return zoom;
            }
        }
    }
    return simulator.state_at(position_ms);
}

Task<Result<platform::json::Json>> previewserve_video_render_rgba_frame_from_graph(
    platform::shell::App* app, std::shared_ptr<PreviewServeState> state, RenderFrameFromGraphRequest request) {
    auto copies = state->inner.with_lock([&](PreviewServeInner& inner) {
        FrameTaskCopy copy;
        auto graph = inner.graphs.find(request.session_id);
        if (graph != inner.graphs.end()) copy.request.graph = graph->second;
        auto& config = inner.video_configs[request.session_id];
        if (request.width && request.height) store_frame_size(config, *request.width, *request.height);
        copy.request.session_id = request.session_id;
        copy.request.camera_overlay = config.camera_overlay;
        copy.request.target_window_label = config.target_window_label;
        copy.request.width = config.render_width_px;
        copy.request.height = config.render_height_px;
        copy.request.position_ms = request.position_ms;
        auto sim = inner.zoom_simulators.find(request.session_id);
        copy.simulator = sim != inner.zoom_simulators.end() && sim->second ? sim->second : idle_simulator();
        return copy;
    });
    copies.request.zoom =
        exact_zoom_choice(copies.request.graph, *copies.simulator, request.position_ms, request.exact_zoom_preview);
    auto presenting = present_session_frame(app, std::move(copies.request), nullptr);
    Result<void> outcome = co_await std::move(presenting);
    if (!outcome) co_return std::unexpected(outcome.error());
    co_return platform::json::Json(nullptr);
}

namespace video_render {

Result<void> check_rgba_frame_size(std::size_t bytes, std::uint64_t width, std::uint64_t height) {
    unsigned __int128 expected = static_cast<unsigned __int128>(width) * 4 * height;
    if (expected > std::numeric_limits<std::uint64_t>::max()) return platform::fail("invalid height");
    if (bytes != static_cast<std::uint64_t>(expected))
        return platform::fail("ffmpeg produced unexpected frame size: got {} expected {}", bytes,
                              static_cast<std::uint64_t>(expected));
    return {};
}

Task<Result<std::vector<std::uint8_t>>> preview_video_render_rgba_frame_bytes(
    std::string session_id, std::string main_path, std::uint64_t main_source_ms, std::optional<std::string> camera_path,
    std::optional<std::uint64_t> camera_source_ms, std::optional<CameraOverlayOptions> camera_overlay,
    std::optional<float> zoom_scale, float anchor_x, float anchor_y, std::uint32_t width, std::uint32_t height) {
    std::optional<FrameZoom> zoom;
    if (zoom_scale) zoom = FrameZoom{*zoom_scale, anchor_x, anchor_y};
    auto job = [&] {
        return render_processed_rgba_frame(session_id, main_path, camera_path, main_source_ms, camera_source_ms, width,
                                           height, camera_overlay, zoom, {});
    };
    auto joined = co_await platform::runtime::spawn_blocking(job);
    if (!joined) co_return platform::fail("ffmpeg render join error: {}", joined.error());
    if (!*joined) co_return std::unexpected(joined->error());
    auto frame = std::move(**joined);
    if (auto checked = check_rgba_frame_size(frame.rgba.size(), width, height); !checked)
        co_return std::unexpected(checked.error());
    co_return std::move(frame.rgba);
}

}  // namespace video_render

}  // namespace fendra::previewserve
