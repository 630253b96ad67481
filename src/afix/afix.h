#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/base/result.h"
#include "platform/json/json.h"
#include "platform/shell/app.h"
#include "src/afix/timeline_access.h"
#include "src/models/catalogue.h"
#include "src/realign/realign.h"

// Replacement speech ("AFIX"): generation in the speaker's voice, the apply-ready cut and the
// re-alignment of its words.
//
// Thread: the afix_* jobs block on ffmpeg, ffprobe and the model runtime; call them on a blocking
// worker. Their check_* functions only look at the arguments.
namespace fendra::afix {

using platform::json::Json;

// ---- Generation.

struct GeneratePreviewRequest {
    std::string project_path, track_key;
    double impact_start_ms = 0, impact_end_ms = 0, window_start_ms = 0, window_end_ms = 0;
    std::string edited_text;
    std::optional<std::string> tts_model_group_id, voice_path, voice_transcript;
    std::optional<TimelineOverrides> timeline_json_by_track;
};
// "missing projectPath or trackKey", "missing editedText", "invalid AFIX window".
Result<void> check_generate_request(GeneratePreviewRequest const& request);

enum class TtsEngine { F5Tts, Chatterbox };
struct TtsChoice {
    TtsEngine engine = TtsEngine::Chatterbox;
    std::string model_id;
    std::filesystem::path model_dir;
    std::filesystem::path companion_dir;  // Vocos for F5-TTS, the S3 tokenizer for Chatterbox
};
// The "tts" group given (or selected) and its model folders, which must exist.
Result<TtsChoice> pick_tts_and_vocos_paths(models::AppDataDirFn const& app_data_dir,
                                           std::optional<std::string> const& group_id);

// <resource dir>/tarnik_F5TTS.bundle/Contents/Resources: the shell's resource directory, else the
// one start-up recorded.
Result<std::string> resolve_f5_assets_dir(platform::shell::App& app);

// The answer {previewPath, modelId, generationElapsedMs, afixDurationMs}.
Result<Json> afix_generate_preview(platform::shell::App& app, GeneratePreviewRequest const& request);

// ---- Apply-audio preparation.

struct PrepareApplyRequest {
    std::string project_path, track_key, afix_path;
    std::optional<double> trim_start_ms, trim_end_ms, window_start_ms, window_end_ms;
    std::optional<std::string> timeline_json_override;
};
// "missing projectPath or trackKey", "missing afixPath".
Result<void> check_prepare_apply_request(PrepareApplyRequest const& request);
struct TrimRange {
    uint64_t start_ms = 0, end_ms = 0;
};
// The kept part of a file of `duration_ms` (> 0): never empty, never past the end.
TrimRange apply_trim_range(uint64_t duration_ms, std::optional<double> trim_start, std::optional<double> trim_end);
// The answer {afixPath, afixDurationMs, afixTrimStartMs 0, afixTrimEndMs}.
Result<Json> afix_prepare_apply_audio(PrepareApplyRequest const& request);

// ---- Re-alignment.

struct RealignRequest {
    std::string project_path, track_key, segment_id;
    uint64_t window_start_ms = 0, window_end_ms = 0;
    std::string job_id, text, afix_path;
    std::optional<std::string> audio_path;
    std::optional<bool> input_is_full_window_audio;
};
struct RealignInput {
    std::filesystem::path audio;
    bool full_window = false;
};
// The window, the text and the input file (relative paths resolved against the project folder):
// "invalid AFIX realign window (non‑positive duration)", "missing text for AFIX realign",
// "missing afix_path for AFIX realign", "AFIX audio input not found for realign: {}".
Result<RealignInput> check_realign_request(RealignRequest const& request);
// The aligner's segments placed on the window; none survive: empty.
std::vector<realign::RealignSegment> map_aligned_segments(tarnik_bridge::W2v2AlignResponse const& reply,
                                                          uint64_t window_start_ms, uint64_t window_end_ms,
                                                          bool full_window);
using EmitFn = std::function<void(std::string const& name, Json payload)>;
// Emits queued, started and completed; alignment trouble answers the coarse segment.
realign::RealignPayload afix_realign_segment(platform::shell::App& app, RealignRequest const& request,
                                             RealignInput const& input, EmitFn const& emit);

}  // namespace fendra::afix
