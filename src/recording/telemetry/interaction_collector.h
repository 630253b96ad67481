#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/recording/telemetry/telemetry_writer.h"

namespace fendra::recording::macos::telemetry {

struct CaptureBounds {
    double x = 0, y = 0, width = 0, height = 0;
};

struct CaptureOutputMetrics {
    double scale = 1.0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct NormalizedPoint {
    double x = 0, y = 0;
};

// The capture's geometry. Bounds are global points with the origin at the main display's
// bottom-left corner and y upward (the pointer's convention); the main display's height in
// points turns them into the rectangle convention (origin top-left, y downward).
struct RecordingInteractionsCaptureTarget {
    std::optional<CaptureBounds> bounds;
    std::optional<CaptureOutputMetrics> output_metrics;
    double main_display_height = 0;

    // The point's place in the area (0..1, y = 0 at the top), or none when it lies outside.
    std::optional<NormalizedPoint> normalize_screen_point(double x, double y) const;
    // The inside test, edges included.
    bool contains(double x, double y) const;
};

// A focused element as the accessibility layer reports it. The frame is in the rectangle
// convention (origin at the main display's top-left, y downward).
struct FocusedElement {
    std::string role;  // "AXTextField", "AXTextArea", "AXComboBox", "AXSearchField" or another
    std::optional<std::string> subrole;
    double x = 0, y = 0, w = 0, h = 0;
    std::optional<std::int64_t> pid;
    std::optional<std::string> app_name;
    std::optional<std::string> bundle_id;
};

// The log's state: every decision and the line it writes happen under the owner's lock.
// Thread: not thread-safe; `RecordingInteractionMonitor` keeps it behind one mutex shared by the
// event monitor, the cursor sampler and the focus thread. Times are Unix ms.
class RecordingInteractionCollector {
public:
    RecordingInteractionCollector(RecordingInteractionsCaptureTarget target, RecordingTelemetryWriter writer,
                                  std::uint64_t start_unix_ms);

    // The "metadata" line, when the target has output metrics. Its error is the writer's.
    platform::Result<void> write_metadata();

    // A press or release of `button` ("left", "right", "middle", "other") at global point (x, y).
    void record_click(std::uint64_t now_ms, std::string const& button, bool pressed,
                      std::optional<std::string> const& cursor_type, double x, double y);
    void record_keystroke(std::uint64_t now_ms, std::vector<std::string> const& modifiers, std::string const& key);
    // A pointer sample; `forced` for the sampler, not forced for moves and drags.
    void record_cursor_state(std::uint64_t now_ms, std::optional<std::string> const& cursor_type, bool forced, double x,
                             double y);

    // Whether the element is a tracked text input; writes "focus_start" for a new one.
    bool record_focused_input_element(std::uint64_t now_ms, FocusedElement const& element);
    // No input has focus.
    void clear_focus();
    // The focused input's value or selection changed: "focus_active", at most every 100 ms.
    void record_focus_activity(std::uint64_t now_ms);

    // Lines lost to write errors, and the write calls made (the metadata line's included).
    std::uint64_t lost_lines() const { return m_lost_lines; }
    std::uint64_t write_calls() const { return m_writer.write_calls(); }
    std::uint64_t lines_written() const { return m_lines_written; }

private:
    std::uint64_t time_ms(std::uint64_t now_ms) const { return now_ms > m_start_ms ? now_ms - m_start_ms : 0; }
    void write(TelemetryJson const& line);

    RecordingInteractionsCaptureTarget m_target;
    RecordingTelemetryWriter m_writer;
    std::uint64_t m_start_ms = 0;

    bool m_has_pointer_sample = false;
    std::uint64_t m_pointer_sample_ms = 0;
    std::optional<double> m_pointer_x, m_pointer_y;
    std::optional<std::string> m_last_cursor_type;

    bool m_has_left_press = false;
    std::uint64_t m_left_press_ms = 0;
    NormalizedPoint m_left_press{};

    bool m_has_focus_activity = false;
    std::uint64_t m_focus_activity_ms = 0;
    std::optional<std::string> m_focus_signature;
    std::optional<std::string> m_focus_id;
    std::uint64_t m_focus_counter = 1;

    std::uint64_t m_lost_lines = 0;
    std::uint64_t m_lines_written = 0;
};

}  // namespace fendra::recording::macos::telemetry
