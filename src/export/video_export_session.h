#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/result.h"
#include "platform/media/composition.h"
#include "src/export/export_cancel.h"
#include "src/export/export_types.h"

namespace platform::shell {
class App;
}

// The pieces of the video export around the export session: its settings, the diagnostics the
// watchdog reads, the watchdog, and the session task that runs the session to its end.
namespace fendra::media_export {

struct ResolvedSessionSettings {
    std::string preset;
    std::string file_type;
    std::string container;
    std::vector<std::string> ignored;
};

// Container "mp4" (or none), quality low/medium/highest (none: highest). Errors:
// "unsupported AVAssetExportSession video export container: {}", "... quality: {}".
platform::Result<ResolvedSessionSettings> resolve_avasset_export_session_settings(
    std::optional<ExportSettings> const& settings);

// "waiting", "exporting", "completed", "failed", "cancelled", else "unknown".
char const* export_status_name(int status);

// Wall-clock ms since the Unix epoch (0 before it).
std::uint64_t unix_now_ms();

struct AvassetExportSessionDiagnostics {
    std::atomic<std::uint64_t> status_changed_at_ms{unix_now_ms()};
    std::atomic<std::uint64_t> last_progress_at_ms{0};
    std::atomic<std::int32_t> status{0};
    std::atomic<std::uint32_t> percent{0};
    std::atomic<std::uint32_t> progress_basis_points{0};
    std::atomic<bool> cancel_requested{false};

    // Stores the status (negatives as 0), noting the time when it changed.
    void set_status(std::int32_t value);
};

// Prints a line of the session's and the compositor's state every 5 s until dropped; it only
// reports. Thread: its own.
class AvassetExportSessionWatchdog {
public:
    static AvassetExportSessionWatchdog spawn(std::optional<std::string> job_id, std::filesystem::path output,
                                              std::shared_ptr<AvassetExportSessionDiagnostics> diagnostics);
    AvassetExportSessionWatchdog(AvassetExportSessionWatchdog&&) = default;
    ~AvassetExportSessionWatchdog();
    // The line it prints (also for tests).
    static std::string line(std::optional<std::string> const& job_id, std::filesystem::path const& output,
                            AvassetExportSessionDiagnostics const& d, std::uint64_t started_ms);

private:
    AvassetExportSessionWatchdog() = default;
    std::shared_ptr<std::atomic<bool>> m_running;
    std::thread m_thread;
};

struct SessionTaskInputs {
    platform::shell::App* app = nullptr;
    std::filesystem::path temp_video_path;
    std::string session_id;
    std::optional<std::string> job_id;
    std::chrono::steady_clock::time_point session_start;
    ResolvedSessionSettings settings;
    CancelFlag cancel;
    std::shared_ptr<platform::media::Composition const> composition;
    std::shared_ptr<platform::media::VideoComposition const> video_composition;
    std::shared_ptr<platform::media::AudioMix const> audio_mix;
};

// Runs the export session to its end (blocking; polls every 100 ms). Errors as the export
// answers them; "cancelled" when the flag or the hook stopped it.
platform::Result<void> run_export_session_task(SessionTaskInputs const& in);

}  // namespace fendra::media_export
