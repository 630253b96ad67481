#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/record.h"
#include "src/previewserve/av_decode.h"
#include "src/previewserve/avf_render.h"
#include "src/previewserve/camera_overlay.h"

// The records of a session's video configuration, kept in PreviewServeInner.
namespace fendra::previewserve::video_render {

// The form in which a session's frames are produced; "nv12" and "nv12Composite" make every render
// side even.
enum class VideoFrameFormat { Rgba, Nv12, Nv12Composite };

inline auto const& json_enum(VideoFrameFormat const*) {
    static auto const e = platform::json::enumeration<VideoFrameFormat>(
        "VideoFrameFormat", {{VideoFrameFormat::Rgba, "rgba"},
                             {VideoFrameFormat::Nv12, "nv12"},
                             {VideoFrameFormat::Nv12Composite, "nv12Composite"}});
    return e;
}

inline bool is_nv12_format(VideoFrameFormat f) {
    return f == VideoFrameFormat::Nv12 || f == VideoFrameFormat::Nv12Composite;
}

}  // namespace fendra::previewserve::video_render

namespace fendra::previewserve {

// Accepted with no effect.
enum class VideoOutputTarget { NativeOverlay };

inline auto const& json_enum(VideoOutputTarget const*) {
    static auto const e = platform::json::enumeration<VideoOutputTarget>(
        "VideoOutputTarget", {{VideoOutputTarget::NativeOverlay, "nativeOverlay"}});
    return e;
}

// One session's video configuration; created with these defaults by the first command naming
// the session, removed with the session.
struct VideoPumpConfig {
    std::optional<std::string> last_source_path;
    std::optional<video_render::CameraOverlayOptions> camera_overlay;
    std::optional<std::string> target_window_label;
    double available_width_css = 1280;
    double available_height_css = 720;
    double display_width_css = 1280;
    double display_height_css = 720;
    double effective_render_scale = 1.0;
    double device_pixel_ratio = 1.0;
    std::uint32_t source_width = 1920;
    std::uint32_t source_height = 1080;
    std::uint32_t render_width_px = 1280;
    std::uint32_t render_height_px = 720;
    video_render::VideoFrameFormat frame_format = video_render::VideoFrameFormat::Rgba;
};

// A measured display size, valid while the file's revision stays the same.
struct DisplayInfoCacheEntry {
    SourceFileRevision revision;
    av_decode::VideoSourceDisplayInfo info;
};

}  // namespace fendra::previewserve
