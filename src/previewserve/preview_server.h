#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/document.h"
#include "src/effects/zoom_simulator.h"
#include "src/previewserve/camera_overlay.h"
#include "src/previewserve/preview_serve_state.h"

// The preview server's operations behind the previewserve_* commands: sessions, graph
// installation, transport, the clock emitter and the debug audio export.
// Thread: every function may be called from any thread; each takes the state's lock itself.
namespace fendra::previewserve {

using platform::Result;
using platform::json::Json;

// A session as the commands answer it (keys in their fixed order).
Json session_info(PreviewSession const& session, std::optional<std::string> const& foreground);
// Every session, isForeground computed against the foreground id (lock held by the caller).
Json snapshot_locked(PreviewServeInner const& inner);

Json create_session(PreviewServeState& state, PreviewKind kind, std::optional<std::string> timeline_key,
                    std::optional<std::string> timeline_version);
Json close_session(PreviewServeState& state, std::string const& id);
Json list_sessions(PreviewServeState& state);
Result<Json> set_foreground(PreviewServeState& state, std::string const& id);
Result<Json> set_status(PreviewServeState& state, std::string const& id, PreviewStatus status);
// The engine's clock, or null before the engine first started.
Json clock_snapshot(PreviewServeState& state);

// The largest end time in the graph (segments, zoom effects, click indicators); 0 when none.
std::uint64_t graph_duration_ms(PreviewServeGraphV1 const& graph);
std::vector<effects::zoom::ZoomSegment> build_zoom_segments(std::vector<graph::PreviewServeZoomEffectV1> const& effects);
// Replaces the click indicators with those derived from the graph's interaction log.
void populate_runtime_click_indicators(PreviewServeGraphV1& graph);
// Sorts, derives clicks, builds the zoom simulator outside the lock; then stores and, for the
// foreground session, hands the graph to the audio engine.
Result<void> set_graph(platform::shell::App& app, std::shared_ptr<PreviewServeState> const& state,
                       std::string const& session_id, PreviewServeGraphV1 graph, std::optional<std::uint64_t> focus_ms);

struct ExportContext {
    std::string session_key;
    PreviewServeGraphV1 graph;
    std::optional<video_render::CameraOverlayOptions> camera;
};
// What an export works from, under the state's lock: the session key (the given id trimmed, else
// the foreground session, else "manual"), the given graph or a copy of the session's stored one,
// and the given camera options, else those of the session's video configuration, else none.
Result<ExportContext> resolve_export_context(PreviewServeState& state, std::optional<std::string> session_id,
                                             std::optional<PreviewServeGraphV1> graph,
                                             std::optional<video_render::CameraOverlayOptions> camera = std::nullopt);

// Starts (or restarts after a failed health check) the audio engine, seeds it with the
// foreground graph and starts its clock emitter. The engine start and the health checks run
// without the state's lock (one caller at a time), so the clock and other commands go on.
Result<void> ensure_audio_started(platform::shell::App& app, std::shared_ptr<PreviewServeState> const& state);

Result<void> audio_load_wav(platform::shell::App& app, std::shared_ptr<PreviewServeState> const& state,
                            std::string const& session_id, std::string const& path);
Result<Json> transport_play(platform::shell::App& app, std::shared_ptr<PreviewServeState> const& state,
                            std::string const& session_id, std::uint64_t start_ms);
void transport_seek(PreviewServeState& state, std::string const& session_id, std::uint64_t position_ms);
void transport_pause(PreviewServeState& state, std::string const& session_id);
bool audio_is_ready_for_position(PreviewServeState& state, std::string const& session_id, std::uint64_t position_ms);

// Sends "previewserve:clock" every period (and "previewserve:ended" once per end) until the
// engine's playback state is gone.
Result<void> spawn_clock_emitter(audio::AudioEngineHandle const& engine, platform::shell::App& app,
                                 std::shared_ptr<PreviewServeState> const& state);

struct DebugAudioExportRequest {
    std::optional<std::string> session_id;
    std::optional<std::string> project_path;
    std::optional<std::string> output_path;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint16_t> channels;
    std::optional<PreviewServeGraphV1> graph;
};
// Renders a session's graph (or the given one) to a WAV file inside the project folder.
Result<Json> debug_export_session_audio(PreviewServeState& state, DebugAudioExportRequest request);
// Where the debug export writes: always inside the project folder.
Result<std::string> debug_export_output_path(std::optional<std::string> const& project_path,
                                             std::optional<std::string> const& output_path, std::string const& label,
                                             std::uint32_t sample_rate, std::uint64_t now_ms);

}  // namespace fendra::previewserve
