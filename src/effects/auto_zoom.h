#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.h"
#include "src/effects/interaction_log.h"
#include "src/effects/zoom_simulator.h"

// Automatic zoom: proposes zoom segments for an imported screen recording from its interaction
// log (clicks, drags, focused text inputs and, when the project asks, where the cursor settles
// after a click).
namespace fendra::effects::zoom {

// A press: "click", "right-click", "double-click", "middle-click"; not "mouseup"; otherwise
// the logged state.
bool is_click_press_event(RecordingInteractionClick const& click);
// A release: "mouseup"; not the four press types; otherwise not the logged state.
bool is_click_release_event(RecordingInteractionClick const& click);
// A press of the left or right button (trimmed, ASCII case ignored).
bool is_zoomable_click_press_event(RecordingInteractionClick const& click);

// One proposed zoom effect in clip time, as the front end places it on its timeline.
struct TimelineZoomEffectSegment {
    std::string id;  // "zoom-auto-<n>", n counted before clipping
    uint64_t start = 0;
    uint64_t end = 0;
    double amount = 1.5;
    double anchor_x = 0.5;
    double anchor_y = 0.5;
    std::optional<std::string> follow_mode;  // "bounded" or "static"
    bool operator==(TimelineZoomEffectSegment const&) const = default;
};

// {"id", "type": "zoomEffect", "start", "end", "params": {"amount", "mode": "auto", "anchorX",
// "anchorY", "followMode"}} in this key order; followMode left out when absent.
nlohmann::ordered_json to_json(TimelineZoomEffectSegment const& segment);

// The zoom segments for a log, in recording time, before clipping to the imported range.
std::vector<ZoomSegment> build_auto_zoom_segments(RecordingInteractionsFile const& log, bool include_movement);

// Numbers the segments, moves them by import_start_ms and cuts them to max_duration_ms.
std::vector<TimelineZoomEffectSegment> clip_auto_zoom_segments(std::vector<ZoomSegment> const& segments,
                                                               uint64_t import_start_ms,
                                                               std::optional<uint64_t> max_duration_ms);

// The project's `zoom.autoZoomIncludeMovement` from the project.json two folders above the
// log; false for anything that cannot be read.
bool read_auto_zoom_include_movement(std::string const& log_path);

struct GenerateRecordingZoomEffectsArgs {
    std::string recording_interactions_path;
    std::optional<uint64_t> import_start_ms;
    std::optional<uint64_t> max_duration_ms;
};

// The command's work: an empty list for a blank path, "Failed to parse recording interactions
// jsonl at {}" (trimmed path) for a log that cannot be read. Runs in the caller's thread.
platform::Result<std::vector<TimelineZoomEffectSegment>> generate_recording_zoom_effects(
    GenerateRecordingZoomEffectsArgs const& args);

}  // namespace fendra::effects::zoom
