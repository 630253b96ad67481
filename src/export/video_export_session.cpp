#include "src/export/video_export_session.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "platform/media/export_session.h"
#include "src/avf_build/compositor.h"
#include "src/export/export_events.h"
#include "src/export/export_paths.h"

namespace fendra::media_export {

namespace fs = std::filesystem;
using platform::media::ExportSession;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::string lower_trimmed(std::string const& text) {
    auto b = text.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return {};
    auto e = text.find_last_not_of(" \t\r\n\f\v");
    std::string out = text.substr(b, e - b + 1);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::uint64_t session_ms_since(SteadyClock::time_point t) {
    auto const d = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t).count();
    return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

std::uint64_t age(std::uint64_t now, std::uint64_t then) { return then == 0 || then > now ? 0 : now - then; }

// One message, once: the completion handler's channel.
struct Completion {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};

std::string session_error_string(ExportSession const& session) {
    auto error = session.error();
    if (!error) return fmt::format("export session status={}", export_status_name(session.status()));
    std::string out = error->description.empty() ? "unknown" : error->description;
    if (error->failure_reason && !error->failure_reason->empty()) out += fmt::format(" ({})", *error->failure_reason);
    if (!error->domain.empty()) out += fmt::format(" [domain={} code={}]", error->domain, error->code);
    else if (error->code != 0) out += fmt::format(" [code={}]", error->code);
    return out;
}

}  // namespace

std::uint64_t unix_now_ms() {
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

char const* export_status_name(int status) {
    switch (status) {
        case 1: return "waiting";
        case 2: return "exporting";
        case 3: return "completed";
        case 4: return "failed";
        case 5: return "cancelled";
        default: return "unknown";
    }
}

platform::Result<ResolvedSessionSettings> resolve_avasset_export_session_settings(
    std::optional<ExportSettings> const& settings) {
    ResolvedSessionSettings out{.preset = "AVAssetExportPresetHighestQuality", .file_type = "public.mpeg-4",
                                .container = "mp4"};
    if (!settings) return out;
    std::string const container = lower_trimmed(settings->container);
    if (!container.empty() && container != "mp4")
        return platform::fail("unsupported AVAssetExportSession video export container: {}", container);
    std::string quality;
    if (settings->video && settings->video->avfoundation_quality)
        quality = lower_trimmed(*settings->video->avfoundation_quality);
    if (quality.empty() || quality == "highest") out.preset = "AVAssetExportPresetHighestQuality";
    else if (quality == "low") out.preset = "AVAssetExportPresetLowQuality";
    else if (quality == "medium") out.preset = "AVAssetExportPresetMediumQuality";
    else return platform::fail("unsupported AVAssetExportSession video export quality: {}", quality);
    if (settings->video) {
        if (!lower_trimmed(settings->video->codec).empty()) out.ignored.push_back("video.codec");
        if (!lower_trimmed(settings->video->quality_mode).empty()) out.ignored.push_back("video.qualityMode");
        out.ignored.push_back("video.qualityValue");
    }
    if (!lower_trimmed(settings->audio.codec).empty()) out.ignored.push_back("audio.codec");
    out.ignored.push_back("audio.sampleRate");
    out.ignored.push_back("audio.channels");
    if (settings->audio.bitrate_kbps) out.ignored.push_back("audio.bitrateKbps");
    return out;
}

void AvassetExportSessionDiagnostics::set_status(std::int32_t value) {
    std::int32_t const v = std::max(value, 0);
    if (status.exchange(v) != v) status_changed_at_ms.store(unix_now_ms());
}

std::string AvassetExportSessionWatchdog::line(std::optional<std::string> const& job_id, fs::path const& output,
                                               AvassetExportSessionDiagnostics const& d, std::uint64_t started) {
    auto const& s = avf_build::compositor_statistics();
    std::uint64_t const now = unix_now_ms();
    return fmt::format(
        "[export watchdog] job_id={} output_path={} backend=export_session elapsed_ms={} status={} status_elapsed_ms={} "
        "percent={} progress_basis_points={} last_progress_age_ms={} cancel_requested={} compositor_started={} "
        "compositor_finished={} compositor_failed={} compositor_cancelled={} compositor_bars_cache_hits={} "
        "compositor_bars_cache_misses={} compositor_bars_cache_evictions={} compositor_last_time_ms={} "
        "compositor_last_elapsed_ms={} compositor_last_finish_age_ms={}\n",
        job_id.value_or("unknown"), output_string(output), started == 0 ? now : (now > started ? now - started : 0),
        export_status_name(d.status.load()), age(now, d.status_changed_at_ms.load()), d.percent.load(),
        d.progress_basis_points.load(), age(now, d.last_progress_at_ms.load()),
        d.cancel_requested.load() ? "true" : "false", s.requests_started.load(), s.requests_finished.load(),
        s.requests_failed.load(), s.requests_cancelled.load(), s.bars_cache_hits.load(), s.bars_cache_misses.load(),
        s.bars_cache_evictions.load(), s.last_request_time_ms.load(), s.last_request_elapsed_ms.load(),
        age(now, s.last_request_finished_at_ms.load()));
}

AvassetExportSessionWatchdog AvassetExportSessionWatchdog::spawn(std::optional<std::string> job_id, fs::path output,
                                                                 std::shared_ptr<AvassetExportSessionDiagnostics> d) {
    AvassetExportSessionWatchdog w;
    w.m_running = std::make_shared<std::atomic<bool>>(true);
    w.m_thread = std::thread([running = w.m_running, job_id = std::move(job_id), output = std::move(output), d] {
        std::uint64_t const started = unix_now_ms();
        std::uint64_t ticks = 0;
        while (running->load()) {
            // Sleep in short steps so dropping the watchdog never waits a whole second.
            for (int i = 0; i < 10 && running->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!running->load()) break;
            if (ticks != UINT64_MAX) ++ticks;
            if (ticks % 5 == 0) fmt::print(stderr, "{}", line(job_id, output, *d, started));
        }
    });
    return w;
}

AvassetExportSessionWatchdog::~AvassetExportSessionWatchdog() {
    if (m_running) m_running->store(false);
    if (m_thread.joinable()) m_thread.join();
}

namespace {

std::string damage_warning(platform::media::SourceDamage const& d) {
    return fmt::format("export source '{}' could not be decoded whole: {} frame{} between {} ms and {} ms show "
                       "damaged or missing pictures",
                       d.path, d.frames, d.frames == 1 ? "" : "s", static_cast<std::int64_t>(std::floor(d.first_ms)),
                       static_cast<std::int64_t>(std::floor(d.last_ms)));
}

}  // namespace

platform::Result<void> run_export_session_task(SessionTaskInputs const& in) {
    std::string const out_text = output_string(in.temp_video_path);
    auto diagnostics = std::make_shared<AvassetExportSessionDiagnostics>();
    auto watchdog = AvassetExportSessionWatchdog::spawn(in.job_id, in.temp_video_path, diagnostics);

    std::error_code ec;
    if (fs::symlink_status(in.temp_video_path, ec).type() != fs::file_type::not_found && !ec) {
        if (!fs::remove(in.temp_video_path, ec) && ec)
            return platform::fail("failed to remove existing export {}: {}", out_text, ec.message());
    }

    auto session = ExportSession::create(in.composition, in.settings.preset);
    if (!session)
        return platform::fail("failed to create AVAssetExportSession for '{}' with preset {}", out_text, in.settings.preset);

    struct HookGuard {
        std::optional<std::string> job_id;
        ~HookGuard() {
            if (job_id) set_cancel_hook(*job_id, nullptr);
        }
    } hook_guard;
    if (in.job_id) {
        // The hook holds its own reference: a cancel that races the end of this task still finds a
        // live session.
        auto hook = std::make_shared<std::function<void()>>(
            [session, sid = in.session_id, jid = *in.job_id, out_text] {
                fmt::print(stderr,
                           "[export] avfoundation export_session_cancel_immediate session_id={} job_id={} "
                           "output_path={}\n",
                           sid, jid, out_text);
                session->cancel();
            });
        set_cancel_hook(*in.job_id, hook);
        hook_guard.job_id = in.job_id;
    }

    if (in.temp_video_path.string().find('\0') != std::string::npos)
        return platform::fail("export path contained an interior NUL byte '{}'", out_text);
    // The output folder may not exist yet (an output in a new folder).
    if (in.temp_video_path.has_parent_path()) fs::create_directories(in.temp_video_path.parent_path(), ec);

    session->set_output_path(in.temp_video_path);
    session->set_output_file_type(in.settings.file_type);
    session->set_video_composition(in.video_composition);
    if (in.audio_mix) session->set_audio_mix(in.audio_mix);
    session->set_should_optimize_for_network_use(true);
    session->set_allows_parallelized_export(true);
    fmt::print(stderr, "[export] avfoundation export_session_ready session_id={} output_path={} preset={} file_type={}\n",
               in.session_id, out_text, in.settings.preset, in.settings.container);

    auto completion = std::make_shared<Completion>();
    session->export_async([completion] {
        std::lock_guard lock(completion->mutex);
        completion->done = true;
        completion->cv.notify_all();
    });

    std::uint32_t last_percent = 0;
    bool cancel_sent = false;
    for (;;) {
        int const status = session->status();
        diagnostics->set_status(status);
        float p = session->progress();
        if (!std::isfinite(p) || p < 0) p = 0;
        if (p > 1) p = 1;
        auto const percent = static_cast<std::uint32_t>(std::min(std::floor(p * 100.0), 100.0));
        auto const bp = static_cast<std::uint32_t>(std::round(static_cast<double>(p) * 10000.0));
        diagnostics->percent.store(percent);
        if (diagnostics->progress_basis_points.exchange(bp) != bp) diagnostics->last_progress_at_ms.store(unix_now_ms());
        if (in.job_id && in.app && percent > last_percent) {
            emit_progress(*in.app, *in.job_id, percent, std::nullopt);
            last_percent = percent;
        }
        if (!cancel_sent && in.cancel && in.cancel->load()) {
            diagnostics->cancel_requested.store(true);
            fmt::print(stderr, "[export] avfoundation export_session_cancel_requested session_id={} output_path={}\n",
                       in.session_id, out_text);
            session->cancel();
            cancel_sent = true;
        }
        if (status == 3 || status == 4 || status == 5) break;
        std::unique_lock lock(completion->mutex);
        if (completion->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return completion->done; })) break;
    }

    int const status = session->status();
    diagnostics->set_status(status);
    std::string const error = session_error_string(*session);
    fmt::print(stderr,
               "[export] avfoundation export_session_finished session_id={} output_path={} status={} elapsed_ms={} "
               "error={}\n",
               in.session_id, out_text, export_status_name(status), session_ms_since(in.session_start), error);
    switch (status) {
        case 3:
            if (!fs::exists(in.temp_video_path, ec))
                return platform::fail("AVAssetExportSession reported completion but did not write '{}'", out_text);
            // A finished export whose sources were damaged says so, naming each source and span.
            for (auto const& d : session->damage()) {
                std::string const text = damage_warning(d);
                fmt::print(stderr, "[export] warning: {}\n", text);
                if (in.job_id && in.app)
                    emit_export_event(*in.app, kExportWarning, ExportEvent{.job_id = *in.job_id, .error = text});
            }
            if (in.job_id && in.app && last_percent < 100) emit_progress(*in.app, *in.job_id, 100, std::nullopt);
            return {};
        case 4:
            fs::remove(in.temp_video_path, ec);
            return platform::fail("AVAssetExportSession failed for '{}': {}", out_text, error);
        case 5:
            fs::remove(in.temp_video_path, ec);
            return platform::fail("cancelled");
        default:
            fs::remove(in.temp_video_path, ec);
            return platform::fail("AVAssetExportSession finished with unexpected status={} ({}) for '{}'", status,
                                  export_status_name(status), out_text);
    }
}

}  // namespace fendra::media_export
