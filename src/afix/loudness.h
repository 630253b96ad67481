#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "src/afix/timeline_access.h"

// Loudness matching of replacement speech to the track as it sounds without any replacement in the
// matched range: both are measured with ffmpeg's loudnorm, then the speech gets a linear gain.
//
// Thread: every function here blocks on ffmpeg; call them on a blocking worker.
namespace fendra::afix {

struct LoudnessStats {
    double input_i = 0, input_tp = 0, input_lra = 0, input_thresh = 0, target_offset = 0;
};

// The first block of loudnorm's JSON summary in ffmpeg's log whose five values all read (numbers,
// or texts such as "-23.51" and "-inf"); none when no block does.
std::optional<LoudnessStats> scan_loudnorm_stats(std::string_view log);

// The gain pass's targets from the reference: I in [-70, -5], TP in [-9, 0], LRA in [1, 20] (a value
// that is not a number takes the lower bound), all inside what loudnorm accepts.
LoudnessStats loudnorm_targets(LoudnessStats const& reference);

// "loudnorm=I=..:TP=..:LRA=..:measured_I=..:...:linear=true:print_format=summary", three decimals.
std::string loudnorm_gain_filter(LoudnessStats const& target, LoudnessStats const& measured);

// "{stem}-gain.wav" beside `speech` ("afix" for a name without a stem).
std::filesystem::path loudnorm_gain_path(std::filesystem::path const& speech);

// Whether matching to `reference` can work: every statistic finite and the reference at -60 LUFS or
// louder (a silent reference would pull the speech down to -70 LUFS).
bool loudness_match_usable(LoudnessStats const& reference, LoudnessStats const& measured);

// The reference timeline: every segment at volume 1, replacement segments overlapping [start, end) left out.
TimelineTrackFile loudness_reference_timeline(TimelineTrackFile file, uint64_t range_start, uint64_t range_end);

// The measuring pass. Errors: "input not found: {}", the tool lookup's, "ffmpeg spawn failed: {}",
// "ffmpeg loudnorm failed: {}".
Result<std::optional<LoudnessStats>> ffmpeg_loudnorm_stats(std::filesystem::path const& path);

// The gain pass; the gain file replaces `path` only when it is complete. Errors: "input not found:
// {}", the WAV header's, the tool lookup's, "ffmpeg spawn failed: {}", "ffmpeg failed while
// applying loudnorm", the rename's.
Result<void> ffmpeg_apply_loudnorm(LoudnessStats const& reference, LoudnessStats const& measured,
                                   std::filesystem::path const& path);

struct LoudnessMatchRequest {
    std::filesystem::path speech;
    std::filesystem::path project_dir;
    std::string track_key;
    int32_t file_id = 0, stream_id = 0;
    std::optional<std::string> timeline_override;
    uint64_t range_start = 0, range_end = 0;
    std::filesystem::path output_dir;
};

// The cache key text of the loudness reference: track, range, the reference timeline's hash (or
// "no_timeline") and "|source={size}:{mtime}" of the track's audio, so a re-extracted track gets a
// new reference.
std::string loudness_reference_key(LoudnessMatchRequest const& request, std::optional<std::string> const& timeline_json);

// Matches the speech file in place, or leaves it as it is (empty range, no reference audio, no
// usable statistics). Errors: "failed to parse loudness reference timeline for {}:{}: {}", "failed
// to serialize loudness reference timeline: {}", the renderer's and the passes'.
Result<void> match_audio_to_preapply_composition_loudness(LoudnessMatchRequest const& request);

// Renders the loudness reference the match would render, unless it exists (the match then reuses
// it). Same errors as the match's first steps and the renderer's.
Result<void> render_loudness_reference_if_missing(LoudnessMatchRequest const& request);

// What follows the model: converts `generated` to 16 kHz mono `speech` (its error ends it), matches
// the speech's loudness when `match` is given (a failure only logged), and probes the result (0
// when the probe fails). The reference renders while the speech converts.
Result<uint64_t> finish_generated_speech(std::filesystem::path const& generated, std::filesystem::path const& speech,
                                         std::optional<LoudnessMatchRequest> const& match);

}  // namespace fendra::afix
