// Media tools and composition audio: probe_single_file, extract_audio_from_file, ensure_waveforms_for_file, ensure_waveform_for_audio_path, build_composition_preview, patch_composition_preview_audio_window, cancel_composition_preview, denoise_segment_preview, cancel_segment_job.
#include "src/commands/blocking_job.h"
#include "src/commands/dispatcher.h"
#include "platform/runtime/runtime.h"

#include <functional>
#include "src/media_tools/composition_preview.h"
#include "src/media_tools/denoise_preview.h"
#include "src/media_tools/media_jobs.h"
#include "src/media_tools/segment_cancel.h"

namespace fendra::commands {
namespace {

using platform::runtime::Task;

struct FileDataArgs {
    std::string project_path;
    FileData file_data;
};

Result<FileDataArgs> read_file_data_args(CommandArgs const& args) {
    auto project_path = TRY(args.string("projectPath"));
    auto file_data = TRY(args.required<FileData>("fileData"));
    TRY(args.app_session_id());
    return FileDataArgs{std::move(project_path), std::move(file_data)};
}

template <auto Job>
Task<Result<Json>> file_data_command(CommandContext context, CommandArgs args) {
    auto parsed = read_file_data_args(args);
    if (!parsed) co_return std::unexpected(parsed.error());
    FileDataArgs values = std::move(*parsed);
    std::function<Result<Json>()> job = [values]() -> Result<Json> {
        auto entry = TRY(Job(values.project_path, values.file_data));
        return platform::json::to_json(entry);
    };
    Result<Json> answer = co_await run_blocking_job(context.command(), std::move(job));
    co_return answer;
}

Task<Result<Json>> ensure_waveform_for_audio_path(CommandContext context, CommandArgs args) {
    auto project_path = args.string("projectPath");
    if (!project_path) co_return std::unexpected(project_path.error());
    auto source_path = args.string("sourcePath");
    if (!source_path) co_return std::unexpected(source_path.error());
    if (auto session = args.app_session_id(); !session) co_return std::unexpected(session.error());
    std::function<Result<Json>()> job = [dir = *project_path, source = *source_path]() -> Result<Json> {
        return Json(TRY(media_jobs::ensure_waveform_for_audio_path(dir, source)));
    };
    Result<Json> answer = co_await run_blocking_job(context.command(), std::move(job));
    co_return answer;
}

Result<denoise::DenoiseRequest> read_denoise_args(CommandArgs const& args) {
    denoise::DenoiseRequest r;
    r.project_dir = TRY(args.string("projectPath"));
    r.file_id = TRY(args.string("fileId"));
    r.stream_id = TRY(args.string("streamId"));
    r.track_key = TRY(args.string("trackKey"));
    r.segment_id = TRY(args.string("segmentId"));
    r.source_rel_path = TRY(args.string("sourceRelPath"));
    r.source_offset_ms = TRY(args.u64("sourceOffsetMs"));
    r.duration_ms = TRY(args.u64("durationMs"));
    r.n = TRY(args.f32("n"));
    r.r = TRY(args.optional_f32("r"));
    r.m = TRY(args.optional_string("m"));
    r.job_id = TRY(args.string("jobId"));
    TRY(args.app_session_id());
    return r;
}

Task<Result<Json>> denoise_segment_preview(CommandContext context, CommandArgs args) {
    auto request = read_denoise_args(args);
    if (!request) co_return std::unexpected(request.error());
    platform::shell::App* app = &context.app();
    std::function<Result<Json>()> job = [app, request = std::move(*request)]() -> Result<Json> {
        auto emit = [app](std::string const& name, Json payload) { app->emit(name, std::move(payload)); };
        return Json(TRY(denoise::denoise_segment_preview(request, emit)));
    };
    Result<Json> answer = co_await run_blocking_job(context.command(), std::move(job));
    co_return answer;
}

Result<composition_preview::BuildPreviewRequest> read_build_preview_args(CommandArgs const& args) {
    using audio_snippets::SourceSlice;
    using composition_preview::AudioPreviewTrackInput;
    composition_preview::BuildPreviewRequest r;
    r.project_dir = TRY(args.string("projectPath"));
    r.audio_track_key = TRY(args.optional_string("audioTrackKey"));
    r.video_track_key = TRY(args.optional_string("videoTrackKey"));
    r.audio_slices = TRY(args.optional<std::vector<SourceSlice>>("audioSlices"));
    r.audio_tracks = TRY(args.optional<std::vector<AudioPreviewTrackInput>>("audioTracks"));
    r.video_slices = TRY(args.optional<std::vector<SourceSlice>>("videoSlices"));
    r.job_id = TRY(args.optional_string("jobId"));
    TRY(args.app_session_id());
    return r;
}

Result<composition_preview::PatchPreviewRequest> read_patch_preview_args(CommandArgs const& args) {
    composition_preview::PatchPreviewRequest r;
    r.project_dir = TRY(args.string("projectPath"));
    r.window_start_ms = TRY(args.u64("windowStartMs"));
    r.window_end_ms = TRY(args.u64("windowEndMs"));
    r.audio_tracks = TRY(args.required<std::vector<composition_preview::AudioPreviewTrackInput>>("audioTracks"));
    r.preview_id = TRY(args.optional_string("previewId"));
    r.job_id = TRY(args.optional_string("jobId"));
    TRY(args.app_session_id());
    return r;
}

Task<Result<Json>> build_composition_preview(CommandContext context, CommandArgs args) {
    auto request = read_build_preview_args(args);
    if (!request) co_return std::unexpected(request.error());
    std::function<Result<Json>()> job = [request = std::move(*request)]() -> Result<Json> {
        return platform::json::to_json(TRY(composition_preview::build_composition_preview(request)));
    };
    Result<Json> answer = co_await run_blocking_job(context.command(), std::move(job));
    co_return answer;
}

Task<Result<Json>> patch_composition_preview_audio_window(CommandContext context, CommandArgs args) {
    auto request = read_patch_preview_args(args);
    if (!request) co_return std::unexpected(request.error());
    std::function<Result<Json>()> job = [request = std::move(*request)]() -> Result<Json> {
        return platform::json::to_json(TRY(composition_preview::patch_composition_preview_audio_window(request)));
    };
    Result<Json> answer = co_await run_blocking_job(context.command(), std::move(job));
    co_return answer;
}

Result<std::string> read_job_id(CommandArgs const& args) {
    auto job_id = TRY(args.string("jobId"));
    TRY(args.app_session_id());
    return job_id;
}

Task<Result<Json>> cancel_segment_job(CommandContext, CommandArgs args) {
    auto job_id = read_job_id(args);
    if (!job_id) co_return std::unexpected(job_id.error());
    segment_process::get_or_create_cancel_flag(*job_id)->store(true);
    co_return Json(nullptr);
}

Task<Result<Json>> cancel_composition_preview(CommandContext, CommandArgs args) {
    auto job_id = read_job_id(args);
    if (!job_id) co_return std::unexpected(job_id.error());
    composition_preview::get_or_create_cancel_flag(*job_id)->store(true);
    co_return Json(nullptr);
}

}  // namespace

void register_media_commands(CommandTable& table) {
    table.bind_async("probe_single_file", &file_data_command<&media_jobs::probe_single_file>);
    table.bind_async("extract_audio_from_file", &file_data_command<&media_jobs::extract_audio_from_file>);
    table.bind_async("ensure_waveforms_for_file", &file_data_command<&media_jobs::ensure_waveforms_for_file>);
    table.bind_async("ensure_waveform_for_audio_path", &ensure_waveform_for_audio_path);
    table.bind_async("build_composition_preview", &build_composition_preview);
    table.bind_async("patch_composition_preview_audio_window", &patch_composition_preview_audio_window);
    table.bind_async("cancel_composition_preview", &cancel_composition_preview);
    table.bind_async("denoise_segment_preview", &denoise_segment_preview);
    table.bind_async("cancel_segment_job", &cancel_segment_job);
}

}  // namespace fendra::commands
