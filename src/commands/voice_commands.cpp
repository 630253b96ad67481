// Voice replacement and voice library: the six afix_* commands, voice_library_build_selection_preview, voice_library_prepare_audio.
#include <filesystem>

#include "platform/base/text.h"
#include "platform/runtime/runtime.h"
#include "src/commands/blocking_job.h"
#include "src/commands/dispatcher.h"
#include "src/afix/afix.h"
#include "src/afix/context_preview.h"
#include "src/afix/video.h"
#include "src/voice_library/voice_library.h"

namespace fendra::commands {

namespace {

namespace fs = std::filesystem;
using platform::runtime::Task;

// The voice library's model run, ffmpeg and WAV work happen on a blocking worker; a worker that
// ends abnormally answers `worker_failure` with its reason, after `cleanup`.
Task<Result<Json>> run_voice_job(std::string worker_failure, std::function<void()> cleanup,
                                 std::function<Result<Json>()> job) {
    Result<Result<Json>> outcome = co_await platform::runtime::spawn_blocking(job);
    if (!outcome) {
        cleanup();
        co_return platform::fail("{}: {}", worker_failure, outcome.error());
    }
    Result<Json> value = std::move(*outcome);
    co_return value;
}

Task<Result<Json>> voice_library_prepare_audio(CommandContext context, CommandArgs args) {
    auto audio = args.string("audioPath");
    if (!audio) co_return std::unexpected(audio.error());
    if (auto session = args.app_session_id(); !session) co_return std::unexpected(session.error());
    std::string path(platform::trim(*audio));
    if (path.empty()) co_return platform::fail("missing audioPath");
    std::error_code error;
    if (!fs::is_regular_file(path, error)) co_return platform::fail("audio file not found at {}", path);
    platform::shell::App* app = &context.app();
    std::function<Result<Json>()> job = [app, path]() -> Result<Json> {
        auto prepared = TRY(voice_library::prepare_voice_audio(*app, path));
        return prepared.to_json();
    };
    std::function<void()> cleanup = [path] {
        if (voice_library::inside_voices_tmp_dir(path)) voice_library::remove_voice_temp_artifacts(path);
    };
    Result<Json> answer = co_await run_voice_job("Failed to prepare voice audio", std::move(cleanup), std::move(job));
    co_return answer;
}

Task<Result<Json>> voice_library_build_selection_preview(CommandContext context, CommandArgs args) {
    auto read = [&]() -> Result<voice_library::SelectionPreviewRequest> {
        voice_library::SelectionPreviewRequest r;
        r.project_path = TRY(args.string("projectPath"));
        r.track_key = TRY(args.string("trackKey"));
        r.start_ms = TRY(args.u64("startMs"));
        r.end_ms = TRY(args.u64("endMs"));
        r.timeline_json = TRY(args.optional_string("timelineJson"));
        TRY(args.app_session_id());
        return r;
    };
    auto request = read();
    if (!request) co_return std::unexpected(request.error());
    if (auto checked = voice_library::check_selection_preview(*request); !checked)
        co_return std::unexpected(checked.error());
    platform::shell::App* app = &context.app();
    // The file is named once rendered; a worker that dies before that leaves nothing to remove.
    auto rendered = std::make_shared<std::optional<fs::path>>();
    std::function<Result<Json>()> job = [app, request = std::move(*request), rendered]() -> Result<Json> {
        fs::path preview = TRY(voice_library::render_selection_preview(request));
        *rendered = preview;
        auto trimmed = voice_library::trim_voice_audio_file(*app, preview);
        if (!trimmed) {
            voice_library::remove_voice_temp_artifacts(preview);
            return std::unexpected(std::move(trimmed.error().message));
        }
        return trimmed->to_json();
    };
    std::function<void()> cleanup = [rendered] {
        if (*rendered) voice_library::remove_voice_temp_artifacts(**rendered);
    };
    Result<Json> answer =
        co_await run_voice_job("Failed to trim selection preview", std::move(cleanup), std::move(job));
    co_return answer;
}

// The afix jobs run whole on a blocking worker (run_blocking_job): each waits on ffmpeg, ffprobe or
// the model runtime.
Task<Result<Json>> afix_generate_preview(CommandContext context, CommandArgs args) {
    auto read = [&]() -> Result<afix::GeneratePreviewRequest> {
        afix::GeneratePreviewRequest r;
        r.project_path = TRY(args.string("projectPath"));
        r.track_key = TRY(args.string("trackKey"));
        r.impact_start_ms = TRY(args.f64("impactStartMs"));
        r.impact_end_ms = TRY(args.f64("impactEndMs"));
        r.window_start_ms = TRY(args.f64("windowStartMs"));
        r.window_end_ms = TRY(args.f64("windowEndMs"));
        r.edited_text = TRY(args.string("editedText"));
        r.tts_model_group_id = TRY(args.optional_string("ttsModelGroupId"));
        r.voice_path = TRY(args.optional_string("voicePath"));
        r.voice_transcript = TRY(args.optional_string("voiceTranscript"));
        r.timeline_json_by_track = TRY(args.optional_object_of_strings("timelineJsonByTrack"));
        TRY(args.app_session_id());
        TRY(afix::check_generate_request(r));
        return r;
    };
    auto request = read();
    if (!request) co_return std::unexpected(request.error());
    platform::shell::App* app = &context.app();
    std::function<Result<Json>()> job = [app, request = std::move(*request)]() {
        return afix::afix_generate_preview(*app, request);
    };
    Result<Json> answer = co_await run_blocking_job(context.command(), std::move(job));
    co_return answer;
}

Task<Result<Json>> afix_prepare_apply_audio(CommandContext context, CommandArgs args) {
    auto read = [&]() -> Result<afix::PrepareApplyRequest> {
        afix::PrepareApplyRequest r;
        r.project_path = TRY(args.string("projectPath"));
        r.track_key = TRY(args.string("trackKey"));
        r.afix_path = TRY(args.string("afixPath"));
        r.trim_start_ms = TRY(args.optional_f64("afixTrimStartMs"));
        r.trim_end_ms = TRY(args.optional_f64("afixTrimEndMs"));
        r.window_start_ms = TRY(args.optional_f64("windowStartMs"));
        r.window_end_ms = TRY(args.optional_f64("windowEndMs"));
        r.timeline_json_override = TRY(args.optional_string("timelineJsonOverride"));
        TRY(args.app_session_id());
        TRY(afix::check_prepare_apply_request(r));
        return r;
    };
    auto request = read();
    if (!request) co_return std::unexpected(request.error());
    std::function<Result<Json>()> job = [request = std::move(*request)]() {
        return afix::afix_prepare_apply_audio(request);
    };
    Result<Json> answer = co_await run_blocking_job(context.command(), std::move(job));
    co_return answer;
}

Task<Result<Json>> afix_realign_segment(CommandContext context, CommandArgs args) {
    auto read = [&]() -> Result<afix::RealignRequest> {
        afix::RealignRequest r;
        r.project_path = TRY(args.string("projectPath"));
        r.track_key = TRY(args.string("trackKey"));
        r.segment_id = TRY(args.string("segmentId"));
        r.window_start_ms = TRY(args.u64("windowStartMs"));
        r.window_end_ms = TRY(args.u64("windowEndMs"));
        r.job_id = TRY(args.string("jobId"));
        r.text = TRY(args.string("text"));
        r.afix_path = TRY(args.string("afixPath"));
        r.audio_path = TRY(args.optional_string("audioPath"));
        r.input_is_full_window_audio = TRY(args.optional_boolean("inputIsFullWindowAudio"));
        TRY(args.app_session_id());
        return r;
    };
    auto request = read();
    if (!request) co_return std::unexpected(request.error());
    auto input = afix::check_realign_request(*request);
    if (!input) co_return std::unexpected(input.error());
    platform::shell::App* app = &context.app();
    std::function<Result<Json>()> job = [app, request = std::move(*request), input = *input]() -> Result<Json> {
        auto emit = [app](std::string const& name, Json payload) { app->emit(name, std::move(payload)); };
        return platform::json::to_json(afix::afix_realign_segment(*app, request, input, emit));
    };
    Result<Json> answer = co_await run_blocking_job(context.command(), std::move(job));
    co_return answer;
}

Result<afix::ContextPreviewRequest> read_context_preview_args(CommandArgs const& args) {
    afix::ContextPreviewRequest r;
    r.project_path = TRY(args.string("projectPath"));
    r.track_key = TRY(args.string("trackKey"));
    r.afix_path = TRY(args.string("afixPath"));
    r.window_start_ms = TRY(args.f64("windowStartMs"));
    r.window_end_ms = TRY(args.f64("windowEndMs"));
    r.replacement_start_ms = TRY(args.optional_f64("replacementStartMs"));
    r.replacement_end_ms = TRY(args.optional_f64("replacementEndMs"));
    r.post_generated_gap_ms = TRY(args.optional_f64("postGeneratedGapMs"));
    r.afix_trim_start_ms = TRY(args.optional_f64("afixTrimStartMs"));
    r.afix_trim_end_ms = TRY(args.optional_f64("afixTrimEndMs"));
    r.fit = TRY(args.optional_string("fit"));
    r.context_ms = TRY(args.optional_f64("contextMs"));
    r.include_generated_audio = TRY(args.optional_boolean("includeGeneratedAudio"));
    r.timeline_json_by_track = TRY(args.optional_object_of_strings("timelineJsonByTrack"));
    TRY(args.app_session_id());
    TRY(afix::check_context_preview_request(r));
    return r;
}

Task<Result<Json>> afix_build_context_preview(CommandContext context, CommandArgs args) {
    auto request = read_context_preview_args(args);
    if (!request) co_return std::unexpected(request.error());
    std::function<Result<Json>()> job = [request = std::move(*request)]() {
        return afix::afix_build_context_preview(request);
    };
    Result<Json> answer = co_await run_blocking_job(context.command(), std::move(job));
    co_return answer;
}

Task<Result<Json>> afix_build_context_preview_manifest(CommandContext context, CommandArgs args) {
    auto request = read_context_preview_args(args);
    if (!request) co_return std::unexpected(request.error());
    std::function<Result<Json>()> job = [request = std::move(*request)]() {
        return afix::afix_build_context_preview_manifest(request);
    };
    Result<Json> answer = co_await run_blocking_job(context.command(), std::move(job));
    co_return answer;
}

Task<Result<Json>> afix_build_preview_video(CommandContext context, CommandArgs args) {
    auto read = [&]() -> Result<afix::PreviewVideoRequest> {
        afix::PreviewVideoRequest r;
        r.project_path = TRY(args.string("projectPath"));
        r.track_key = TRY(args.string("trackKey"));
        r.window_start_ms = TRY(args.f64("windowStartMs"));
        r.window_end_ms = TRY(args.f64("windowEndMs"));
        r.timeline_json_by_track = TRY(args.optional_object_of_strings("timelineJsonByTrack"));
        TRY(args.app_session_id());
        TRY(afix::check_preview_video_request(r));
        return r;
    };
    auto request = read();
    if (!request) co_return std::unexpected(request.error());
    std::function<Result<Json>()> job = [request = std::move(*request)]() {
        return afix::afix_build_preview_video(request);
    };
    Result<Json> answer = co_await run_blocking_job(context.command(), std::move(job));
    co_return answer;
}

}  // namespace

void register_voice_commands(CommandTable& table) {
    table.bind_async("voice_library_prepare_audio", voice_library_prepare_audio);
    table.bind_async("voice_library_build_selection_preview", voice_library_build_selection_preview);
    table.bind_async("afix_generate_preview", afix_generate_preview);
    table.bind_async("afix_prepare_apply_audio", afix_prepare_apply_audio);
    table.bind_async("afix_realign_segment", afix_realign_segment);
    table.bind_async("afix_build_context_preview", afix_build_context_preview);
    table.bind_async("afix_build_context_preview_manifest", afix_build_context_preview_manifest);
    table.bind_async("afix_build_preview_video", afix_build_preview_video);
}

}  // namespace fendra::commands
