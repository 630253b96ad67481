#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/record.h"

// The render graph: the one description of an edit that the preview server plays and export
// renders. Plain values; copying a graph copies every list and text.
namespace fendra::previewserve::graph {

struct PreviewServeAudioSegmentV1 {
    std::string abs_path;
    std::uint64_t comp_start_ms = 0;
    std::uint64_t comp_end_ms = 0;  // exclusive
    std::uint64_t source_start_ms = 0;
    float playback_speed = 1.0f;  // source ms per composition ms
    float volume = 1.0f;
    // Which audio stream of abs_path plays (the file's stream numbering, as the project's probe
    // records it); absent: the file's default audio stream. Left out of the JSON when absent.
    std::optional<std::int32_t> stream_index;
    bool operator==(PreviewServeAudioSegmentV1 const&) const = default;
};

struct PreviewServeAudioTrackV1 {
    std::string track_key;
    bool muted = false;
    std::vector<PreviewServeAudioSegmentV1> segments;
    bool operator==(PreviewServeAudioTrackV1 const&) const = default;
};

enum class PreviewServeVideoSegmentKindV1 { Normal, FreezeFrame };

inline auto const& json_enum(PreviewServeVideoSegmentKindV1 const*) {
    static auto const e = platform::json::enumeration<PreviewServeVideoSegmentKindV1>(
        "PreviewServeVideoSegmentKindV1", {{PreviewServeVideoSegmentKindV1::Normal, "normal"},
                                           {PreviewServeVideoSegmentKindV1::FreezeFrame, "freezeFrame"}});
    return e;
}

struct PreviewServeVideoSegmentV1 {
    std::string abs_path;
    std::uint64_t comp_start_ms = 0;
    std::uint64_t comp_end_ms = 0;
    std::uint64_t source_start_ms = 0;
    float playback_speed = 1.0f;
    PreviewServeVideoSegmentKindV1 kind = PreviewServeVideoSegmentKindV1::Normal;
    std::optional<std::uint64_t> freeze_source_ms;
    std::optional<std::string> camera_bubble_size;
    std::optional<std::string> camera_bubble_position;
    bool operator==(PreviewServeVideoSegmentV1 const&) const = default;
};

struct PreviewServeZoomEffectV1 {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    float amount = 1.0f;
    float anchor_x = 0.5f;
    float anchor_y = 0.5f;
    std::optional<std::string> follow_mode;
    std::optional<bool> exact_preview;
    bool operator==(PreviewServeZoomEffectV1 const&) const = default;
};

struct PreviewServeClickIndicatorV1 {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    float x = 0.0f;
    float y = 0.0f;
    bool operator==(PreviewServeClickIndicatorV1 const&) const = default;
};

struct PreviewServeGraphV1 {
    std::uint32_t version = 1;
    std::optional<std::string> interactions_path;
    std::vector<PreviewServeAudioTrackV1> audio_tracks;
    std::vector<PreviewServeVideoSegmentV1> video_main;
    std::vector<PreviewServeVideoSegmentV1> video_camera;
    std::vector<PreviewServeZoomEffectV1> video_main_zoom_effects;
    std::vector<PreviewServeClickIndicatorV1> video_main_click_indicators;

    // The deep copy handed to the engine, video set-up and export.
    PreviewServeGraphV1 clone() const { return *this; }
    bool operator==(PreviewServeGraphV1 const&) const = default;
};

// "normal" or "freezeFrame"; also the object form {"normal": null}.
platform::Result<PreviewServeVideoSegmentKindV1> read_video_segment_kind(platform::json::Node const& node);
platform::json::Json write_video_segment_kind(PreviewServeVideoSegmentKindV1 const& kind);

inline auto const& json_schema(PreviewServeAudioSegmentV1 const*) {
    using T = PreviewServeAudioSegmentV1;
    using platform::json::field;
    static auto const s = platform::json::record<T>(
                              "PreviewServeAudioSegmentV1", field("absPath", &T::abs_path),
                              field("compStartMs", &T::comp_start_ms), field("compEndMs", &T::comp_end_ms),
                              field("sourceStartMs", &T::source_start_ms),
                              field("playbackSpeed", &T::playback_speed), field("volume", &T::volume),
                              field("streamIndex", &T::stream_index).omit_when_absent())
                              .without_array_form();
    return s;
}

inline auto const& json_schema(PreviewServeAudioTrackV1 const*) {
    using T = PreviewServeAudioTrackV1;
    using platform::json::field;
    static auto const s = platform::json::record<T>("PreviewServeAudioTrackV1", field("trackKey", &T::track_key),
                                                    field("muted", &T::muted), field("segments", &T::segments))
                              .without_array_form();
    return s;
}

inline auto const& json_schema(PreviewServeVideoSegmentV1 const*) {
    using T = PreviewServeVideoSegmentV1;
    using platform::json::field;
    static auto const s =
        platform::json::record<T>(
            "PreviewServeVideoSegmentV1", field("absPath", &T::abs_path), field("compStartMs", &T::comp_start_ms),
            field("compEndMs", &T::comp_end_ms), field("sourceStartMs", &T::source_start_ms),
            field("playbackSpeed", &T::playback_speed),
            field("kind", &T::kind).read_with(read_video_segment_kind),
            field("freezeSourceMs", &T::freeze_source_ms), field("cameraBubbleSize", &T::camera_bubble_size),
            field("cameraBubblePosition", &T::camera_bubble_position))
            .without_array_form();
    return s;
}

inline auto const& json_schema(PreviewServeZoomEffectV1 const*) {
    using T = PreviewServeZoomEffectV1;
    using platform::json::field;
    static auto const s =
        platform::json::record<T>("PreviewServeZoomEffectV1", field("startMs", &T::start_ms),
                                  field("endMs", &T::end_ms), field("amount", &T::amount),
                                  field("anchorX", &T::anchor_x), field("anchorY", &T::anchor_y),
                                  field("followMode", &T::follow_mode), field("exactPreview", &T::exact_preview))
            .without_array_form();
    return s;
}

inline auto const& json_schema(PreviewServeClickIndicatorV1 const*) {
    using T = PreviewServeClickIndicatorV1;
    using platform::json::field;
    static auto const s = platform::json::record<T>("PreviewServeClickIndicatorV1", field("startMs", &T::start_ms),
                                                    field("endMs", &T::end_ms), field("x", &T::x), field("y", &T::y))
                              .without_array_form();
    return s;
}

inline auto const& json_schema(PreviewServeGraphV1 const*) {
    using T = PreviewServeGraphV1;
    using platform::json::field;
    static auto const s =
        platform::json::record<T>("PreviewServeGraphV1", field("version", &T::version),
                                  field("interactionsPath", &T::interactions_path),
                                  field("audioTracks", &T::audio_tracks), field("videoMain", &T::video_main),
                                  field("videoCamera", &T::video_camera),
                                  field("videoMainZoomEffects", &T::video_main_zoom_effects),
                                  field("videoMainClickIndicators", &T::video_main_click_indicators))
            .without_array_form();
    return s;
}

}  // namespace fendra::previewserve::graph
