#include "src/media_tools/denoise_preview.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/process/process.h"
#include "src/media_tools/audio_snippets.h"
#include "src/media_tools/segment_cancel.h"
#include "src/media_tools/segment_process_event.h"
#include "src/media_tools/project_lookup.h"
#include "src/media_tools/temp_files.h"
#include "src/media_tools/text_util.h"
#include "src/media_tools/tool_paths.h"
#include "src/project/project_paths.h"

namespace fendra::denoise {
namespace {

namespace fs = std::filesystem;
using platform::json::Json;

Json event_payload(DenoiseRequest const& request, Json percent, Json file_path, Json error) {
    segment_process::SegmentProcessEvent event{
        .job_id = request.job_id,
        .track_key = request.track_key,
        .segment_id = request.segment_id,
        .percent = percent.is_number() ? std::optional<unsigned>(percent.get<unsigned>()) : std::nullopt,
        .file_path = file_path.is_string() ? std::optional<std::string>(file_path.get<std::string>()) : std::nullopt,
        .error = error.is_string() ? std::optional<std::string>(error.get<std::string>()) : std::nullopt,
        .kind = "denoise",
    };
    return event.to_json();
}

uint64_t fnv1a64(std::string_view text) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// One file per segment and settings, so a preview with other settings never overwrites the one
// the front end is playing.
fs::path output_path(DenoiseRequest const& request, int32_t file_id, int32_t stream_id) {
    auto const key = fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}", request.source_rel_path, request.segment_id,
                                 request.source_offset_ms, request.duration_ms, request.n,
                                 request.r ? fmt::format("{}", *request.r) : "-", request.m.value_or("-"),
                                 request.track_key);
    return request.project_dir / "cache" / "denoise" /
           fmt::format("denoise_{}_{}_{:016x}.wav", file_id, stream_id, fnv1a64(key));
}

uint64_t file_size_or_zero(fs::path const& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// Runs ffmpeg into `temp`, reporting progress from the size of the WAV it writes (44 header bytes,
// then two bytes a sample) and killing it when the job's flag is set.
platform::Result<void> run_denoise(platform::process::Command const& command, fs::path const& temp,
                                   DenoiseRequest const& request, std::atomic<bool> const& cancel,
                                   EventSink const& emit) {
    auto child = platform::process::spawn(command);
    if (!child) return platform::fail("ffmpeg spawn failed: {}", child.error());
    platform::Result<platform::process::Output> output = platform::fail("ffmpeg did not finish");
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        output = child->wait(&cancel);
        done = true;
    });
    double const expected_bytes = request.duration_ms / 1000.0 * kDenoiseSampleRate * 2;
    int last_percent = -1;
    while (!done.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        double const written = std::max(0.0, double(file_size_or_zero(temp)) - 44.0);
        int const percent = std::min(100, static_cast<int>(std::floor(written * 100.0 / expected_bytes)));
        if (percent > last_percent && !done.load()) {
            last_percent = percent;
            emit("segment:process:progress", event_payload(request, percent, nullptr, nullptr));
        }
    }
    waiter.join();
    if (!output) return platform::fail("ffmpeg failed for denoise: {}", output.error());
    if (output->cancelled) return platform::fail("cancelled");
    if (!output->success()) {
        auto const message = trim_blank(output->stderr_bytes);
        if (message.empty()) return platform::fail("ffmpeg failed for denoise");
        return platform::fail("ffmpeg failed for denoise: {}", message);
    }
    return {};
}

}  // namespace

platform::Result<std::string> denoise_filter(float n, std::optional<float> r, std::optional<std::string> const& m) {
    if (!std::isfinite(n) || n < 0.01f || n > 97.0f) {
        return platform::fail("invalid denoise amount {}: expected 0.01 to 97", n);
    }
    std::string filter = fmt::format("afftdn=nr={}", n);
    if (r) {
        if (!std::isfinite(*r) || *r < -80.0f || *r > -20.0f) {
            return platform::fail("invalid denoise noise floor {}: expected -80 to -20", *r);
        }
        filter += fmt::format(":nf={}", *r);
    }
    if (m) {
        auto const mode = trim_blank(*m);
        if (mode != "w" && mode != "v" && mode != "s") {
            return platform::fail("invalid denoise noise type '{}': expected one of w, v, s", *m);
        }
        filter += fmt::format(":nt={}", mode);
    }
    return filter;
}

platform::Result<std::string> denoise_segment_preview(DenoiseRequest const& request, EventSink const& emit) {
    // Argument faults end the job before it announces itself. The ids become part of the output's
    // file name, so they are read as the track key's parts are (decimal numbers) before use.
    auto const file_id = audio_snippets::parse_id(request.file_id);
    if (!file_id) return platform::fail("invalid file id '{}'", request.file_id);
    auto const stream_id = audio_snippets::parse_id(request.stream_id);
    if (!stream_id) return platform::fail("invalid stream id '{}'", request.stream_id);
    TRY(audio_snippets::parse_track_key(request.track_key));
    TRY_VOID(composition_audio::check_project_folder(request.project_dir));
    if (request.duration_ms == 0) return platform::fail("invalid denoise segment (zero duration)");
    auto const filter = TRY(denoise_filter(request.n, request.r, request.m));
    auto const source = resolve_project_path(request.project_dir, request.source_rel_path);
    auto const input = TRY(audio_snippets::ffmpeg_input_args(source));
    auto const ffmpeg = TRY(utils::ffmpeg_path_prepared());

    emit("segment:process:queued", event_payload(request, nullptr, nullptr, nullptr));
    emit("segment:process:started", event_payload(request, 0, nullptr, nullptr));
    auto const flag = segment_process::get_or_create_cancel_flag(request.job_id);
    auto cancelled = [&]() -> platform::Result<std::string> {
        segment_process::clear_cancel_flag(request.job_id);
        emit("segment:process:cancelled", event_payload(request, nullptr, nullptr, nullptr));
        return platform::fail("cancelled");
    };
    if (segment_process::is_cancel_requested(request.job_id)) return cancelled();

    auto const out = output_path(request, *file_id, *stream_id);
    auto work = [&]() -> platform::Result<void> {
        TRY_VOID(audio_snippets::ensure_dir(out));
        auto const temp = media_temp::temporary_beside(out);
        platform::process::Command command{
            .program = ffmpeg.string(),
            .args = {"-hide_banner", "-nostdin", "-v", "error", "-ss",
                     fmt::format("{:.3f}", request.source_offset_ms / 1000.0), "-t",
                     fmt::format("{:.3f}", request.duration_ms / 1000.0)}};
        command.args.insert(command.args.end(), input.begin(), input.end());
        command.args.insert(command.args.end(),
                            {"-vn", "-af", filter, "-ac", "1", "-ar", std::to_string(kDenoiseSampleRate), "-c:a",
                             "pcm_s16le", "-f", "wav", "-y", audio_snippets::ffmpeg_file_arg(temp)});
        media_temp::RemoveOnFailure cleanup;
        cleanup.add(temp);
        TRY_VOID(run_denoise(command, temp, request, *flag, emit));
        TRY_VOID(audio_snippets::move_into_place(temp, out));
        cleanup.keep();
        return {};
    };
    if (auto done = work(); !done) {
        if (done.error() == "cancelled") return cancelled();
        emit("segment:process:failed", event_payload(request, nullptr, nullptr, done.error()));
        segment_process::clear_cancel_flag(request.job_id);
        return std::unexpected(done.error());
    }
    if (segment_process::is_cancel_requested(request.job_id)) return cancelled();
    emit("segment:process:completed", event_payload(request, 100, out.string(), nullptr));
    segment_process::clear_cancel_flag(request.job_id);
    return out.string();
}

}  // namespace fendra::denoise
