#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/base/result.h"
#include "src/recording/telemetry/interaction_collector.h"

namespace platform::capture {
class InputMonitor;
class PointerQuery;
class CursorShapeTracker;
struct InputEvent;
}  // namespace platform::capture

namespace fendra::recording::macos::telemetry {

inline constexpr char kInteractionsFileName[] = "recording-interactions.v1.jsonl";

// The collector behind its one mutex, shared by every source of lines.
struct SharedCollector {
    explicit SharedCollector(RecordingInteractionCollector c) : collector(std::move(c)) {}
    std::mutex mutex;
    RecordingInteractionCollector collector;  // guarded by mutex
};

class AccessibilityFocusedInputMonitor;

// The running log. Releasing it stops, in this order, the event monitor, the cursor sampler and
// the focus thread, then closes the file.
// Thread: made and released on one thread; its sources run on threads of their own.
class ActiveRecordingInteractionMonitor {
public:
    ~ActiveRecordingInteractionMonitor();
    std::filesystem::path const& path() const { return m_path; }
    std::shared_ptr<SharedCollector> const& collector() const { return m_collector; }

private:
    friend platform::Result<std::unique_ptr<ActiveRecordingInteractionMonitor>> start_recording_interaction_monitor(
        RecordingInteractionsCaptureTarget const&, std::filesystem::path const&, std::uint64_t, bool);
    ActiveRecordingInteractionMonitor() = default;
    void stop_sampler();

    std::filesystem::path m_path;
    std::shared_ptr<SharedCollector> m_collector;
    std::unique_ptr<platform::capture::InputMonitor> m_events;
    // The cursor sampler: its thread waits on m_sampler_wake for the stop command.
    std::mutex m_sampler_mutex;
    std::condition_variable m_sampler_wake;
    bool m_sampler_stop = false;  // guarded by m_sampler_mutex
    std::thread m_sampler;
    std::unique_ptr<AccessibilityFocusedInputMonitor> m_focus;
};

// Starts the log beside the screen movie at `movie_path`; `start_unix_ms` is the log's time 0.
// `accessibility_trusted` says whether focused text inputs may be followed.
platform::Result<std::unique_ptr<ActiveRecordingInteractionMonitor>> start_recording_interaction_monitor(
    RecordingInteractionsCaptureTarget const& target, std::filesystem::path const& movie_path,
    std::uint64_t start_unix_ms, bool accessibility_trusted);

// The cursor type of an X cursor name ("xterm" → "text"), or none.
std::optional<std::string> cursor_type_of_name(std::string const& name);

// The shape of the system cursor now, or none.
std::optional<std::string> current_system_cursor_type(platform::capture::CursorShapeTracker& tracker);

// The global event handler: one input event, stamped `now_ms`, at global point (x, y).
void record_interaction_from_event(SharedCollector& shared, platform::capture::InputEvent const& event,
                                   std::uint64_t now_ms, double x, double y, std::optional<std::string> const& cursor);

}  // namespace fendra::recording::macos::telemetry
