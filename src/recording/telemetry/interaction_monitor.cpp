#include "src/recording/telemetry/interaction_monitor.h"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>
#include <utility>

#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/capture/displays.h"
#include "platform/capture/input_monitor.h"
#include "src/recording/telemetry/focus_monitor.h"

namespace fendra::recording::macos::telemetry {

namespace capture = platform::capture;
using platform::fail;
using platform::Result;

namespace {

constexpr auto kSamplerPeriod = std::chrono::milliseconds(33);

// Root pixels to the pointer convention, by the main display known at start.
struct PointConverter {
    std::optional<capture::Display> main;
    capture::PointF operator()(double x, double y) const {
        if (!main) return {x, y};
        return capture::root_to_global_bottom_left(*main, x, y);
    }
};

}  // namespace

std::optional<std::string> cursor_type_of_name(std::string const& name) {
    struct Row {
        std::initializer_list<char const*> names;
        char const* type;
    };
    static Row const kRows[] = {
        {{"xterm", "text", "vertical-text"}, "text"},
        {{"hand1", "hand2", "pointer"}, "pointer"},
        {{"crosshair", "cross"}, "crosshair"},
        {{"openhand", "grab"}, "open-hand"},
        {{"closedhand", "grabbing"}, "closed-hand"},
        {{"not-allowed", "crossed_circle", "no-drop"}, "not-allowed"},
        {{"sb_h_double_arrow", "ew-resize", "col-resize"}, "resize-ew"},
        {{"sb_v_double_arrow", "ns-resize", "row-resize"}, "resize-ns"},
        {{"left_ptr", "default", "arrow"}, "arrow"},
    };
    for (auto const& row : kRows)
        for (char const* n : row.names)
            if (name == n) return std::string(row.type);
    return std::nullopt;
}

std::optional<std::string> current_system_cursor_type(capture::CursorShapeTracker& tracker) {
    return cursor_type_of_name(tracker.current_name());
}

void record_interaction_from_event(SharedCollector& shared, capture::InputEvent const& event, std::uint64_t now_ms,
                                   double x, double y, std::optional<std::string> const& cursor) {
    using Kind = capture::InputEventKind;
    auto& c = shared.collector;
    switch (event.kind) {
        case Kind::ButtonDown:
        case Kind::ButtonUp: {
            // Buttons 4 to 7 are wheel steps, not clicks.
            char const* button = event.button == 1   ? "left"
                                 : event.button == 3 ? "right"
                                 : event.button == 2 ? "middle"
                                 : event.button >= 8 ? "other"
                                                     : nullptr;
            if (!button) return;
            std::lock_guard lock(shared.mutex);
            c.record_click(now_ms, button, event.kind == Kind::ButtonDown, cursor, x, y);
            return;
        }
        case Kind::PointerMotion: {
            std::lock_guard lock(shared.mutex);
            c.record_cursor_state(now_ms, cursor, false, x, y);
            return;
        }
        case Kind::KeyDown: {
            unsigned const m = event.modifiers;
            if (!(m & (capture::kModifierSuper | capture::kModifierAlt | capture::kModifierControl))) return;
            std::string const key(platform::trim(event.key_text));
            if (key.empty()) return;
            std::vector<std::string> modifiers;
            if (m & capture::kModifierSuper) modifiers.emplace_back("Cmd");
            if (m & capture::kModifierShift) modifiers.emplace_back("Shift");
            if (m & capture::kModifierAlt) modifiers.emplace_back("Option");
            if (m & capture::kModifierControl) modifiers.emplace_back("Control");
            std::lock_guard lock(shared.mutex);
            c.record_keystroke(now_ms, modifiers, key);
            return;
        }
    }
}

ActiveRecordingInteractionMonitor::~ActiveRecordingInteractionMonitor() {
    m_events.reset();
    stop_sampler();
    m_focus.reset();
    if (!m_collector) return;
    std::lock_guard lock(m_collector->mutex);
    if (auto lost = m_collector->collector.lost_lines())
        std::fprintf(stderr, "[screen-capture] interaction log lost %llu lines\n", static_cast<unsigned long long>(lost));
}

void ActiveRecordingInteractionMonitor::stop_sampler() {
    {
        std::lock_guard lock(m_sampler_mutex);
        m_sampler_stop = true;
    }
    m_sampler_wake.notify_all();
    if (m_sampler.joinable()) m_sampler.join();
}

Result<std::unique_ptr<ActiveRecordingInteractionMonitor>> start_recording_interaction_monitor(
    RecordingInteractionsCaptureTarget const& target, std::filesystem::path const& movie_path,
    std::uint64_t start_unix_ms, bool accessibility_trusted) {
    std::filesystem::path const folder = movie_path.parent_path();
    if (folder.empty()) return fail("Failed to determine recording telemetry path.");
    std::filesystem::path const path = folder / kInteractionsFileName;
    auto writer = RecordingTelemetryWriter::create(path);
    if (!writer) return fail("Failed to create recording telemetry file at {}: {}", path.string(), writer.error());
    auto shared = std::make_shared<SharedCollector>(RecordingInteractionCollector(target, std::move(*writer), start_unix_ms));
    if (auto meta = shared->collector.write_metadata(); !meta)
        return fail("Failed to write recording telemetry metadata: {}", meta.error());

    std::unique_ptr<ActiveRecordingInteractionMonitor> monitor(new ActiveRecordingInteractionMonitor());
    monitor->m_path = path;
    monitor->m_collector = shared;

    PointConverter convert;
    if (auto displays = capture::list_displays()) convert.main = capture::main_display(*displays);
    auto pointer = capture::open_pointer_query();
    auto cursor_sampler = capture::open_cursor_shape_tracker();
    auto cursor_events = capture::open_cursor_shape_tracker();
    if (!pointer) return fail("Failed to start cursor sampler: {}", pointer.error());
    if (!cursor_sampler) return fail("Failed to start cursor sampler: {}", cursor_sampler.error());
    if (!cursor_events) return fail("Failed to install mouse interaction monitors.");

    // The sampler reads the pointer every 33 ms and writes it under the thinning rule.
    try {
        auto* m = monitor.get();
        monitor->m_sampler = std::thread([m, shared, convert, query = std::shared_ptr(std::move(*pointer)),
                                          tracker = std::shared_ptr(std::move(*cursor_sampler))] {
            std::unique_lock wait(m->m_sampler_mutex);
            while (!m->m_sampler_stop) {
                wait.unlock();
                if (auto root = query->root_position()) {
                    auto const p = convert(root->x, root->y);
                    std::lock_guard lock(shared->mutex);
                    std::uint64_t const now = platform::unix_ms();
                    shared->collector.record_cursor_state(now, current_system_cursor_type(*tracker), true, p.x, p.y);
                }
                wait.lock();
                m->m_sampler_wake.wait_for(wait, kSamplerPeriod, [m] { return m->m_sampler_stop; });
            }
        });
    } catch (std::system_error const& e) {
        return fail("Failed to start cursor sampler: {}", e.what());
    }

    auto events = capture::start_input_monitor(
        {.skip_own_windows = true},
        [shared, convert, tracker = std::shared_ptr(std::move(*cursor_events))](capture::InputEvent const& event) {
            std::uint64_t const now = platform::unix_ms();
            auto const p = convert(event.root_x, event.root_y);
            std::optional<std::string> cursor;
            if (event.kind != capture::InputEventKind::KeyDown) cursor = current_system_cursor_type(*tracker);
            record_interaction_from_event(*shared, event, now, p.x, p.y, cursor);
        });
    if (!events) {
        std::fprintf(stderr, "[screen-capture] input monitor: %s\n", events.error().c_str());
        return fail("Failed to install mouse interaction monitors.");
    }
    monitor->m_events = std::move(*events);

    std::optional<std::string> focus_failure;
    if (!accessibility_trusted) {
        focus_failure = "Accessibility permission is not granted, so focused input telemetry is unavailable.";
    } else if (auto focus = start_accessibility_focused_input_monitor(shared)) {
        monitor->m_focus = std::move(*focus);
    } else {
        focus_failure = focus.error();
    }
    if (focus_failure)
        std::fprintf(stderr, "[screen-capture] focused input monitor disabled; accessibility tracking unavailable: %s\n",
                     focus_failure->c_str());
    return monitor;
}

}  // namespace fendra::recording::macos::telemetry
