#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/json.h"
#include "src/vad/silence_records.h"

// Silences of composition tracks found by ffmpeg's silencedetect filter: each track is rendered to
// a temporary 16 kHz WAV and ffmpeg's silence_start / silence_end log lines become regions.
//
// Thread: detect_ffmpeg_silence_segments blocks (renders and ffmpeg); run it on a blocking worker.
namespace fendra::ffmpeg_silence {

using vad::SilenceDetectionTrack;
using vad::SilenceRegion;
using vad::SilenceTrackResponse;

struct FfmpegSilenceDetectOptions {
    std::optional<double> noise_db;                // absent: -20
    std::optional<double> min_silence_duration_s;  // absent: 2; a negative value counts as 0
};

inline auto const& json_schema(FfmpegSilenceDetectOptions const*) {
    using platform::json::field;
    using O = FfmpegSilenceDetectOptions;
    static auto const s = platform::json::record<O>("FfmpegSilenceDetectOptions", field("noise_db", &O::noise_db),
                                                    field("min_silence_duration_s", &O::min_silence_duration_s))
                              .without_array_form();
    return s;
}

// A whole number without a decimal point (-20, 2); anything else in its shortest fixed form.
std::string format_decimal(double value);

// "silencedetect=noise={}dB:d={}".
std::string silencedetect_filter(double noise_db, double min_silence_s);

// The number after the first `marker` of `line`: the first whitespace-separated token, or none.
std::optional<double> parse_marker_value(std::string_view line, std::string_view marker);

// The regions of ffmpeg's log, in log order, clamped to [0, total_ms]; a silence still open at
// the end closes at total_ms.
std::vector<SilenceRegion> parse_silence_markers(std::string_view log, uint64_t total_ms);

platform::Result<std::vector<SilenceRegion>> detect_track_silences_from_composition(
    std::filesystem::path const& project_dir, std::string const& track_key,
    std::optional<std::string> const& timeline_json, std::filesystem::path const& wav, double min_silence_s,
    double noise_db, std::string const& ffmpeg);

platform::Result<std::vector<SilenceTrackResponse>> detect_ffmpeg_silence_segments(
    std::string const& project_path, FfmpegSilenceDetectOptions const& options,
    std::vector<SilenceDetectionTrack> const& tracks);

}  // namespace fendra::ffmpeg_silence
