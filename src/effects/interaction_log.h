#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/result.h"

// The recording interaction log `recording-interactions.v1.jsonl`: one JSON object per line,
// written beside a screen recording. The reader turns it into normalised frame coordinates
// (0..1, y = 0 at the top) once, so every consumer sees the same geometry. The coordinate
// convention of the file is written down in docs/interaction-log.md.
namespace fendra::effects::zoom {

// A rectangle in normalised frame coordinates.
struct NormalizedRect {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
    bool operator==(NormalizedRect const&) const = default;
};

// ---- One line of the log, as written ------------------------------------------------------

struct JsonlRect {
    double x = 0.0;
    double y = 0.0;
    double w = 0.0;
    double h = 0.0;
    bool operator==(JsonlRect const&) const = default;
};

// The capture geometry. The origins place the capture inside the writer's global coordinates
// and are 0 when the line leaves them out (a full-screen capture of the main display).
struct Metadata {
    double width = 0.0;
    double height = 0.0;
    double scale = 0.0;
    std::optional<double> origin_x;      // capture's left edge, global points
    std::optional<double> origin_y;      // capture's bottom edge, global points, y upward (pointer convention)
    std::optional<double> origin_top_y;  // capture's top edge, global points, y downward (rectangle convention)
};

struct MouseMove {
    uint64_t time_ms = 0;
    double x = 0.0;
    double y = 0.0;
    std::optional<std::string> cursor_type;
};

struct MouseClick {
    uint64_t time_ms = 0;
    double x = 0.0;
    double y = 0.0;
    std::string button;
    std::string state;
    std::optional<std::string> cursor_type;
    std::optional<std::string> interaction_type;
};

struct FocusStart {
    uint64_t time_ms = 0;
    std::string id;
    std::optional<std::string> role;
    std::optional<std::string> app_name;
    JsonlRect rect;
};

struct FocusActive {
    uint64_t time_ms = 0;
    std::string id;
};

struct Keystroke {
    uint64_t time_ms = 0;
    std::vector<std::string> modifiers;
    std::string key;
};

using JsonlTelemetryEntry = std::variant<Metadata, MouseMove, MouseClick, FocusStart, FocusActive, Keystroke>;

// Parses one non-blank line strictly: a JSON object with a known "type", every required key
// with its JSON type, no key twice anywhere in the line; unknown keys are ignored and null
// counts as absent for optional keys. The error is the reader's message, positioned in the line.
platform::Result<JsonlTelemetryEntry> parse_jsonl_telemetry_entry(std::string_view line);

// ---- The normalised log ---------------------------------------------------------------------

struct RecordingInteractionsMetadata {
    double width = 0.0;
    double height = 0.0;
    double scale = 0.0;
    double origin_x = 0.0;
    double origin_y = 0.0;
    double origin_top_y = 0.0;

    // Width, height and scale finite and above 0, origins finite.
    bool is_valid() const;
};

struct RecordingInteractionCursorMove {
    std::optional<std::string> cursor_type;
    uint64_t time_ms = 0;
    double x = 0.0;
    double y = 0.0;
};

struct RecordingInteractionClick {
    std::string id;  // "<button>-<time_ms>"
    std::string button;
    std::optional<std::string> cursor_type;
    std::optional<std::string> interaction_type;
    uint64_t time_ms = 0;
    double x = 0.0;
    double y = 0.0;
    bool is_down = false;  // the logged state was exactly "down"
};

struct RecordingInteractionFocusedInput {
    std::optional<uint64_t> last_active_ms;
    std::optional<NormalizedRect> rect;
    JsonlRect raw_rect;
    std::string id;
    std::optional<std::string> role;
    std::optional<std::string> app_name;
    uint64_t time_ms = 0;  // start time
};

struct RecordingInteractionsFile {
    std::optional<RecordingInteractionsMetadata> metadata;        // of the last metadata line
    std::vector<RecordingInteractionCursorMove> cursor_moves;     // by time, stable
    std::vector<RecordingInteractionClick> clicks;                // by time, stable
    std::vector<RecordingInteractionFocusedInput> focused_inputs; // by start time, stable

    // Reads and normalises the log at path. Errors: the file error for an unreadable file,
    // "invalid recording interactions jsonl at line {}: {}" for a line that is not a valid
    // entry (1-based line number, parser message). Callers that only need "log or none" drop
    // the message.
    static platform::Result<RecordingInteractionsFile> load_from_path(std::string const& path);

    // The same from the file's text (must be UTF-8).
    static platform::Result<RecordingInteractionsFile> parse_text(std::string_view text);

    // The metadata's width and height when it is valid, else 1920 × 1080: the units in which
    // click distances and box sizes are measured.
    double frame_width() const;
    double frame_height() const;
};

}  // namespace fendra::effects::zoom
