#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/audio_output.h"
#include "platform/base/guarded.h"
#include "platform/json/record.h"
#include "src/effects/zoom_simulator.h"
#include "src/previewserve/audio/audio_engine.h"
#include "src/previewserve/graph.h"
#include "src/previewserve/video_config_types.h"
#include "src/previewserve/video_pump.h"

namespace platform::shell {
class App;
}

namespace fendra::previewserve {

using graph::PreviewServeGraphV1;

enum class PreviewKind { Main, Afix, Other };
enum class PreviewStatus { Running, Paused };

inline auto const& json_enum(PreviewKind const*) {
    static auto const e = platform::json::enumeration<PreviewKind>(
        "PreviewKind", {{PreviewKind::Main, "main"}, {PreviewKind::Afix, "afix"}, {PreviewKind::Other, "other"}});
    return e;
}
inline auto const& json_enum(PreviewStatus const*) {
    static auto const e = platform::json::enumeration<PreviewStatus>(
        "PreviewStatus", {{PreviewStatus::Running, "running"}, {PreviewStatus::Paused, "paused"}});
    return e;
}

struct PreviewSession {
    std::string id;
    PreviewKind kind = PreviewKind::Main;
    std::optional<std::string> timeline_key;
    std::optional<std::string> timeline_version;
    PreviewStatus status = PreviewStatus::Paused;
    std::uint64_t created_at_ms = 0;
    std::optional<std::uint64_t> last_focus_at_ms;
};

// The process-wide preview-server data: sessions, graphs, positions, zoom simulators and the
// audio engine handle. Video configuration and pump maps join it with the video side.
struct PreviewServeInner {
    std::optional<audio::AudioEngineHandle> audio_engine;
    std::optional<std::string> foreground_session_id;
    std::optional<std::string> audio_graph_session_id;
    std::map<std::string, PreviewSession> sessions;
    std::map<std::string, std::uint64_t> focus_ms_by_session;
    std::map<std::string, PreviewServeGraphV1> graphs;
    std::map<std::string, std::shared_ptr<effects::zoom::GlobalZoomSimulator const>> zoom_simulators;
    bool clock_emitter_started = false;
    // Video side: each session's configuration (removed with the session) and the display sizes
    // of measured sources by path.
    std::map<std::string, VideoPumpConfig> video_configs;
    std::map<std::string, DisplayInfoCacheEntry> display_info_cache;
    // Graph installations are numbered as they are stored (with their focus and zoom simulator);
    // the engine's graph is known by the number it was stored under (0: none stored here, such
    // as the empty graph of a session without one), so overlapping installations hand the engine
    // the stored graph exactly when it does not have it yet.
    std::uint64_t graph_installations = 0;
    std::map<std::string, std::uint64_t> installation_of_session;
    std::uint64_t engine_installation = 0;
    // Video frame pump (src/previewserve/video_pump.cpp): the per-session switch, the session's
    // frame task still running, its statistics, and whether the pump task exists.
    std::map<std::string, bool> pump_enabled;
    std::map<std::string, bool> frames_in_flight;
    std::map<std::string, VideoPumpStats> pump_stats;
    bool video_pump_started = false;
};

// The shared preview-server state, registered once at setup and handed to every preview-server
// and export command and to the command-line export.
// Thread: any thread; everything inside is reached through `inner` (one mutex). The output
// factory is set before the state is shared.
struct PreviewServeState {
    platform::Guarded<PreviewServeInner> inner;
    // Opens the engine's audio output: PulseAudio unless a test hands in a virtual device.
    platform::audio::AudioOutputFactory audio_output_factory = platform::audio::pulse_audio_output_factory();
    // The clock emitter's period (33 ms).
    std::chrono::milliseconds clock_period{33};
    // Clock emitter threads still running (each decrements it as it ends), so an owner can wait
    // for them before the application handle they emit through goes away.
    std::shared_ptr<std::atomic<int>> running_clock_emitters = std::make_shared<std::atomic<int>>(0);
};

}  // namespace fendra::previewserve
