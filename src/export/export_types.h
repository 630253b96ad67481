#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/record.h"
#include "src/previewserve/camera_overlay.h"
#include "src/previewserve/graph.h"

// What an export job is given and what it answers. Read strictly from JSON objects: unknown keys
// are ignored, a key given twice is "duplicate field `{}`", the first missing required key (in
// the order of the fields below) is "missing field `{}`", whole numbers must be non-negative JSON
// integers that fit (no 44100.0), floats take any number, and an optional key may be null.
namespace fendra::media_export {

using previewserve::graph::PreviewServeGraphV1;
using previewserve::video_render::CameraOverlayOptions;

struct ExportAudioSettings {
    std::string codec;
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
    std::string channel_layout;
    std::optional<std::uint32_t> bitrate_kbps;
    std::optional<std::uint32_t> bit_depth;
    bool operator==(ExportAudioSettings const&) const = default;
};

struct ExportVideoSettings {
    std::string codec;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double fps = 0.0;
    std::string scaling;
    std::optional<std::string> avfoundation_quality;
    std::string quality_mode;
    double quality_value = 0.0;
    bool operator==(ExportVideoSettings const&) const = default;
};

struct ExportSettings {
    bool audio_only = false;
    std::string container;
    std::optional<ExportVideoSettings> video;  // absent and null alike
    ExportAudioSettings audio;                 // null is a type error
    bool operator==(ExportSettings const&) const = default;
};

// One export job.
struct PreviewServeExportRequest {
    std::string project_path;  // may be empty
    std::optional<std::string> output_path;
    PreviewServeGraphV1 graph;
    std::optional<CameraOverlayOptions> camera_overlay;
    std::string job_id;
    std::uint64_t total_duration_ms = 0;  // the caller's idea; the graph's own length wins
    std::optional<ExportSettings> settings;
    bool operator==(PreviewServeExportRequest const&) const = default;
};

// The payload of every "export:" event; absent values are written as null.
struct ExportEvent {
    std::string job_id;
    std::optional<std::uint32_t> percent;
    std::optional<std::string> output_path;
    std::optional<std::string> stage;
    std::optional<std::uint64_t> elapsed_ms;
    std::optional<std::string> error;
};

// The answer of an export; absent values are written as null.
struct PreviewServeMediaExportResult {
    std::string session_id;
    std::string output_path;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<double> fps;  // also null when not finite
    std::uint64_t duration_ms = 0;
    std::uint64_t audio_tracks = 0;
    std::uint64_t audio_segments = 0;
    std::uint64_t video_segments = 0;
    bool operator==(PreviewServeMediaExportResult const&) const = default;
};

// Non-finite frame rates are written as null rather than as an invalid JSON number.
platform::json::Json write_optional_finite(std::optional<double> const& value);

inline auto const& json_schema(ExportAudioSettings const*) {
    using T = ExportAudioSettings;
    using platform::json::field;
    static auto const s =
        platform::json::record<T>("ExportAudioSettings", field("codec", &T::codec),
                                  field("sampleRate", &T::sample_rate), field("channels", &T::channels),
                                  field("channelLayout", &T::channel_layout), field("bitrateKbps", &T::bitrate_kbps),
                                  field("bitDepth", &T::bit_depth))
            .without_array_form();
    return s;
}

inline auto const& json_schema(ExportVideoSettings const*) {
    using T = ExportVideoSettings;
    using platform::json::field;
    static auto const s =
        platform::json::record<T>("ExportVideoSettings", field("codec", &T::codec), field("width", &T::width),
                                  field("height", &T::height), field("fps", &T::fps), field("scaling", &T::scaling),
                                  field("avfoundationQuality", &T::avfoundation_quality),
                                  field("qualityMode", &T::quality_mode), field("qualityValue", &T::quality_value))
            .without_array_form();
    return s;
}

inline auto const& json_schema(ExportSettings const*) {
    using T = ExportSettings;
    using platform::json::field;
    static auto const s =
        platform::json::record<T>("ExportSettings", field("audioOnly", &T::audio_only),
                                  field("container", &T::container), field("video", &T::video),
                                  field("audio", &T::audio))
            .without_array_form();
    return s;
}

inline auto const& json_schema(PreviewServeExportRequest const*) {
    using T = PreviewServeExportRequest;
    using platform::json::field;
    static auto const s =
        platform::json::record<T>("PreviewServeExportRequest", field("projectPath", &T::project_path),
                                  field("outputPath", &T::output_path), field("graph", &T::graph),
                                  field("cameraOverlay", &T::camera_overlay), field("jobId", &T::job_id),
                                  field("totalDurationMs", &T::total_duration_ms), field("settings", &T::settings))
            .without_array_form();
    return s;
}

inline auto const& json_schema(ExportEvent const*) {
    using T = ExportEvent;
    using platform::json::field;
    static auto const s = platform::json::record<T>(
        "ExportEvent", field("jobId", &T::job_id), field("percent", &T::percent),
        field("outputPath", &T::output_path), field("stage", &T::stage), field("elapsedMs", &T::elapsed_ms),
        field("error", &T::error));
    return s;
}

inline auto const& json_schema(PreviewServeMediaExportResult const*) {
    using T = PreviewServeMediaExportResult;
    using platform::json::field;
    static auto const s = platform::json::record<T>(
        "PreviewServeMediaExportResult", field("sessionId", &T::session_id), field("outputPath", &T::output_path),
        field("width", &T::width), field("height", &T::height),
        field("fps", &T::fps).write_with(write_optional_finite), field("durationMs", &T::duration_ms),
        field("audioTracks", &T::audio_tracks), field("audioSegments", &T::audio_segments),
        field("videoSegments", &T::video_segments));
    return s;
}

}  // namespace fendra::media_export
