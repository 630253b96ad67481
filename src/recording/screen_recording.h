#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/base/result.h"
#include "src/recording/telemetry/interaction_monitor.h"

// The screen recording: start, stop, discard and the unexpected end of a recording, the
// recording folder and its offsets and diagnostics files (formats in docs/recording.md).
//
// Thread: every function may be called from any thread and blocks (run them on blocking
// workers). One recording runs at a time; its capture, audio and encoder threads are its own.
namespace fendra::recording {

using Json = nlohmann::ordered_json;

struct RecordingArea {
    int x = 0, y = 0, width = 0, height = 0;
};

struct ScreenRecordingSource {
    std::string kind = "display";  // "display" | "window" | "area"
    std::optional<std::uint32_t> display_id;
    std::optional<std::uint64_t> window_id;
    std::optional<RecordingArea> area;  // display pixels from the display's top-left
};

struct ScreenRecordingStartOptions {
    std::optional<ScreenRecordingSource> source;
    std::optional<std::string> unique_str;
    int fps = 30;
    bool capture_system_audio = false;
    bool capture_microphone = false;
    std::optional<std::string> microphone_device_id;
    bool capture_camera = false;
    std::optional<std::string> camera_device_id;
    std::optional<std::string> camera_window_label;
};

// Reads `ScreenRecordingStartOptions` (camelCase keys; absent or null = default). Errors name
// the key.
platform::Result<ScreenRecordingStartOptions> read_start_options(Json const& json);

// What the recording needs of the application: where recordings go, the state event, and the
// closing of the custom-area overlay windows.
struct ScreenRecordingHost {
    std::filesystem::path recordings_root;  // <app data>/recordings
    std::function<void(Json)> emit_state;   // "screen-recording:state"
    std::function<void()> close_overlay_windows;
    // Starts the interaction log beside the movie, with the log's time 0 in Unix ms; when it
    // fails or is not set the recording goes on without a log.
    std::function<platform::Result<std::unique_ptr<macos::telemetry::ActiveRecordingInteractionMonitor>>(
        macos::telemetry::RecordingInteractionsCaptureTarget const&, std::filesystem::path const& movie,
        std::uint64_t start_unix_ms)>
        start_interaction_monitor;
};

// Starts a recording; answers the start result (docs/recording.md).
platform::Result<Json> start_screen_recording(ScreenRecordingHost const& host, ScreenRecordingStartOptions options);
// Stops the running recording (or collects one that ended on its own) once every file is
// finished and synced; answers the movie path.
platform::Result<std::string> stop_screen_recording(ScreenRecordingHost const& host);
// Stops the recording and removes its folder.
platform::Result<void> discard_screen_recording(ScreenRecordingHost const& host);
// Reads a finished recording's offsets file and answers the prepared assets.
platform::Result<Json> load_screen_recording_offsets_assets(std::string const& recording_path);

// Whether a lower-cased unique string may name a folder: [a-z0-9_-], 1 to 64 characters.
bool valid_unique_str(std::string const& lower);

}  // namespace fendra::recording
