#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/record.h"
#include "platform/runtime/task.h"
#include "src/effects/zoom_simulator.h"
#include "src/previewserve/camera_overlay.h"
#include "src/previewserve/graph.h"

namespace platform::shell {
class App;
}

// The video frame pump: about thirty times a second, while the foreground session plays, the
// frame the audio position shows is decoded (and composed where zoom, the bubble or a still image
// need it) and presented in the session's native overlay. Video follows the audio clock and never
// holds it up: a tick that finds the session's previous frame still being made is skipped.
//
// Thread: the pump and its frame tasks are tasks of the shared runtime; decoding and composing run
// on blocking workers; presentation is posted to the main thread. The server lock is held only for
// a tick's checks and copies and for a frame's bookkeeping.
namespace fendra::previewserve {

struct PreviewServeState;
using platform::Result;

struct VideoPumpStats {
    std::string sessionId;
    std::uint64_t framesRendered = 0;
    std::uint64_t framesSkippedInFlight = 0;
    std::uint64_t framesSkippedNoListeners = 0;
    std::uint32_t lastRenderMs = 0;
    std::uint64_t lastPositionMs = 0;
    std::uint64_t lastEmittedAtMs = 0;
};
inline auto const& json_schema(VideoPumpStats const*) {
    using platform::json::field;
    using T = VideoPumpStats;
    static auto const r = platform::json::record<T>(
        "VideoPumpStats", field("sessionId", &T::sessionId), field("framesRendered", &T::framesRendered),
        field("framesSkippedInFlight", &T::framesSkippedInFlight),
        field("framesSkippedNoListeners", &T::framesSkippedNoListeners), field("lastRenderMs", &T::lastRenderMs),
        field("lastPositionMs", &T::lastPositionMs), field("lastEmittedAtMs", &T::lastEmittedAtMs));
    return r;
}

// Stores the flag for the session and starts the pump once per process when enabled.
Result<void> previewserve_video_set_pump_enabled(platform::shell::App& app,
                                                 std::shared_ptr<PreviewServeState> const& state,
                                                 std::string const& session_id, bool enabled);
void ensure_video_pump_started(platform::shell::App& app, std::shared_ptr<PreviewServeState> const& state);

// One frame of a session at a position, as the pump and the frame command present it.
struct SessionFrameRequest {
    std::string session_id;
    graph::PreviewServeGraphV1 graph;
    std::optional<video_render::CameraOverlayOptions> camera_overlay;
    std::optional<std::string> target_window_label;
    std::uint64_t position_ms = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    effects::zoom::SimulatedZoomState zoom;
};
// The presentation steps; `work_started` receives the time just before the window is looked up.
platform::runtime::Task<Result<void>> present_session_frame(platform::shell::App* app, SessionFrameRequest request,
                                                            std::chrono::steady_clock::time_point* work_started);

// The frame command: renders and presents one frame of a session, answering null or the error.
struct RenderFrameFromGraphRequest {
    std::string session_id;
    std::uint64_t position_ms = 0;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    bool exact_zoom_preview = false;
};
platform::runtime::Task<Result<platform::json::Json>> previewserve_video_render_rgba_frame_from_graph(
    platform::shell::App* app, std::shared_ptr<PreviewServeState> state, RenderFrameFromGraphRequest request);

// The zoom the frame command shows: the last exact-preview effect over the position, else the
// simulator's state.
effects::zoom::SimulatedZoomState exact_zoom_choice(graph::PreviewServeGraphV1 const& graph,
                                                    effects::zoom::GlobalZoomSimulator const& simulator,
                                                    std::uint64_t position_ms, bool exact_zoom_preview);

namespace video_render {
// The composed frame as packed RGBA bytes of exactly width x 4 x height.
platform::runtime::Task<Result<std::vector<std::uint8_t>>> preview_video_render_rgba_frame_bytes(
    std::string session_id, std::string main_path, std::uint64_t main_source_ms, std::optional<std::string> camera_path,
    std::optional<std::uint64_t> camera_source_ms, std::optional<CameraOverlayOptions> camera_overlay,
    std::optional<float> zoom_scale, float anchor_x, float anchor_y, std::uint32_t width, std::uint32_t height);
// The size checks of the composed frame's bytes.
Result<void> check_rgba_frame_size(std::size_t bytes, std::uint64_t width, std::uint64_t height);
}  // namespace video_render

namespace pump_testing {
// Extra time each frame task spends before presenting (0 in production).
extern std::atomic<int> slow_frame_ms;
}  // namespace pump_testing

}  // namespace fendra::previewserve
