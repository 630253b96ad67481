#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/json.h"

// The project document "project.json" and its records. The front end creates and edits the
// document; the core loads it afresh for every operation and changes it only through
// update_file_data (project_paths.h), one file entry at a time.
//
// Reading is strict: unknown keys are skipped, a known key given twice in the text is
// "duplicate field `{}`", the first missing required key in field order is "missing field `{}`",
// integers must be JSON integers of the field's width, and every record is also accepted as an
// array of its field values. Writing follows the field order below, pretty-printed with two-space
// indentation and no final line break for the file, compact for command answers.

namespace fendra {

// The stream's audio extracted to a WAV file.
struct AudioExtract {
    std::int32_t sample_rate = 0;
    std::string file_path;
    bool operator==(AudioExtract const&) const = default;
};

// The stream's video extracted to an MP4 file.
struct VideoExtract {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::string fps;  // frame rate as text, copied from the stream; a JSON number is refused
    std::string file_path;
    bool operator==(VideoExtract const&) const = default;
};

// The stream's transcript file.
struct TranscribeOutput {
    std::string file_path;
    bool operator==(TranscribeOutput const&) const = default;
};

// Camera-bubble settings of the project, stored without checking them against any vocabulary.
struct ProjectCameraSettings {
    std::optional<std::string> bubble_position;
    std::optional<std::string> bubble_size;
    std::optional<double> bubble_padding_percent_min_side;
    std::optional<std::string> missing_feed_placeholder_color;
    bool operator==(ProjectCameraSettings const&) const = default;
};

// Automatic-zoom settings of the project.
struct ProjectZoomSettings {
    std::optional<bool> auto_zoom_include_movement;
    bool operator==(ProjectZoomSettings const&) const = default;
};

// One stream of a probed file; `id` is the stream's index and the second number of a track key.
struct StreamInfo {
    std::int32_t id = 0;
    std::string stream_type;
    std::string codec_name;
    std::optional<std::int32_t> width;
    std::optional<std::int32_t> height;
    std::optional<std::string> fps;
    std::optional<std::string> pixel_format;
    std::optional<std::string> sample_rate;  // as text, e.g. "48000"
    std::optional<std::int32_t> channels;
    std::optional<std::string> channel_layout;
    std::optional<AudioExtract> audio_extract;
    std::optional<VideoExtract> video_extract;
    std::optional<TranscribeOutput> transcribe_output;
    std::optional<std::string> language;
    std::optional<bool> is_default;  // key "default"
    std::optional<bool> forced;
    std::optional<double> start_time;  // seconds
    bool operator==(StreamInfo const&) const = default;
};

// The probe summary of one file.
struct FileProbeInfo {
    std::int64_t duration = 0;  // milliseconds; read through de_duration_ms
    std::int64_t size = 0;      // bytes
    std::string bit_rate;
    std::string format_name;
    std::vector<StreamInfo> streams;
    bool operator==(FileProbeInfo const&) const = default;
};

// One media file of the project; `id` is the first number of a track key and identifies the entry.
struct FileData {
    std::int32_t id = 0;
    bool probed = false;
    std::optional<FileProbeInfo> info;
    std::string file_path;  // project-relative with "/" for files inside the project folder
    bool removed = false;
    std::optional<std::uint64_t> import_start_ms;     // alias sourceTrimStartMs
    std::optional<std::uint64_t> import_duration_ms;  // alias sourceTrimDurationMs
    bool operator==(FileData const&) const = default;
};

// The root record of project.json.
struct ProjectData {
    std::vector<FileData> files;
    std::optional<std::string> recording_interactions_path;
    std::optional<ProjectCameraSettings> camera;
    std::optional<ProjectZoomSettings> zoom;
    bool operator==(ProjectData const&) const = default;
};

// Reads a `duration`: a JSON integer is milliseconds; any other JSON number is seconds (rounded to
// the nearest millisecond, halves away from zero, clamped to 64 bits, not-a-number as 0); a string
// is integer milliseconds text or else decimal seconds text. Fails with "invalid string for
// duration" or "unsupported type for duration field" (with the position when read from text).
platform::Result<std::int64_t> de_duration_ms(platform::json::Node const& value);

// Reads the whole text of a project document; messages end with the line and column.
platform::Result<ProjectData> parse_project_data(std::string_view text);

// The document text: pretty-printed, two-space indentation, no line break at the end.
platform::Result<std::string> serialize_project_data(ProjectData const& project);

// The text of "project.json" in a project folder, or "Failed to read project.json: {}" with the
// system's reason (also when the file is not valid UTF-8).
platform::Result<std::string> read_project_text(std::filesystem::path const& project_dir);

// Loads "project.json" from a project folder: "Failed to read project.json: {}" when the file
// cannot be read (or is not UTF-8), "Failed to parse project.json: {}" when its text is refused.
platform::Result<ProjectData> read_project_data(std::filesystem::path const& project_dir);

// ---- Record schemas (field order = writing order, array-form order, missing-key order).

inline auto const& json_schema(AudioExtract const*) {
    using platform::json::field;
    static auto const s = platform::json::record<AudioExtract>(
        "AudioExtract", field("sampleRate", &AudioExtract::sample_rate), field("filePath", &AudioExtract::file_path));
    return s;
}

inline auto const& json_schema(VideoExtract const*) {
    using platform::json::field;
    static auto const s = platform::json::record<VideoExtract>(
        "VideoExtract", field("width", &VideoExtract::width), field("height", &VideoExtract::height),
        field("fps", &VideoExtract::fps), field("filePath", &VideoExtract::file_path));
    return s;
}

inline auto const& json_schema(TranscribeOutput const*) {
    using platform::json::field;
    static auto const s = platform::json::record<TranscribeOutput>(
        "TranscribeOutput", field("filePath", &TranscribeOutput::file_path));
    return s;
}

inline auto const& json_schema(ProjectCameraSettings const*) {
    using platform::json::field;
    using C = ProjectCameraSettings;
    static auto const s = platform::json::record<C>(
        "ProjectCameraSettings", field("bubblePosition", &C::bubble_position).omit_when_absent().or_default(),
        field("bubbleSize", &C::bubble_size).omit_when_absent().or_default(),
        field("bubblePaddingPercentMinSide", &C::bubble_padding_percent_min_side).omit_when_absent().or_default(),
        field("missingFeedPlaceholderColor", &C::missing_feed_placeholder_color).omit_when_absent().or_default());
    return s;
}

inline auto const& json_schema(ProjectZoomSettings const*) {
    using platform::json::field;
    static auto const s = platform::json::record<ProjectZoomSettings>(
        "ProjectZoomSettings",
        field("autoZoomIncludeMovement", &ProjectZoomSettings::auto_zoom_include_movement).omit_when_absent().or_default());
    return s;
}

// In the array form every one of the seventeen values must be given, null for an absent one.
inline auto const& json_schema(StreamInfo const*) {
    using platform::json::field;
    using S = StreamInfo;
    static auto const s = platform::json::record<S>(
        "StreamInfo", field("id", &S::id), field("streamType", &S::stream_type), field("codecName", &S::codec_name),
        field("width", &S::width), field("height", &S::height), field("fps", &S::fps),
        field("pixelFormat", &S::pixel_format), field("sampleRate", &S::sample_rate), field("channels", &S::channels),
        field("channelLayout", &S::channel_layout), field("audioExtract", &S::audio_extract).omit_when_absent(),
        field("videoExtract", &S::video_extract).omit_when_absent(),
        field("transcribeOutput", &S::transcribe_output).omit_when_absent(), field("language", &S::language),
        field("default", &S::is_default), field("forced", &S::forced),
        field("startTime", &S::start_time).omit_when_absent());
    return s;
}

inline auto const& json_schema(FileProbeInfo const*) {
    using platform::json::field;
    using F = FileProbeInfo;
    static auto const s = platform::json::record<F>(
        "FileProbeInfo", field("duration", &F::duration).read_with(de_duration_ms), field("size", &F::size),
        field("bitRate", &F::bit_rate), field("formatName", &F::format_name), field("streams", &F::streams));
    return s;
}

// `info` must be given in the array form (null allowed); the two import fields may be left off.
inline auto const& json_schema(FileData const*) {
    using platform::json::field;
    using F = FileData;
    static auto const s = platform::json::record<F>(
        "FileData", field("id", &F::id), field("probed", &F::probed), field("info", &F::info),
        field("filePath", &F::file_path), field("removed", &F::removed),
        field("importStartMs", &F::import_start_ms).alias("sourceTrimStartMs").omit_when_absent().or_default(),
        field("importDurationMs", &F::import_duration_ms).alias("sourceTrimDurationMs").omit_when_absent().or_default());
    return s;
}

inline auto const& json_schema(ProjectData const*) {
    using platform::json::field;
    using P = ProjectData;
    static auto const s = platform::json::record<P>(
        "ProjectData", field("files", &P::files),
        field("recordingInteractionsPath", &P::recording_interactions_path).omit_when_absent().or_default(),
        field("camera", &P::camera).omit_when_absent().or_default(),
        field("zoom", &P::zoom).omit_when_absent().or_default());
    return s;
}

}  // namespace fendra
