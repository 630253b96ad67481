#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "src/previewserve/av_decode.h"
#include "src/previewserve/camera_overlay.h"
#include "src/previewserve/video_config_types.h"

// CPU compositing of preview frames: a source frame placed at the render size (fit or fill),
// the zoom crop enlarged to the whole frame, click rings and the camera bubble, on packed RGBA
// (4 bytes per pixel, rows without padding). Every pass splits its rows over the row pool and
// writes each output row from one worker, so results do not depend on the thread count.
// Thread: any thread (a blocking worker); frames come from the render thread or one ffmpeg run.
namespace fendra::previewserve::video_render {

using platform::Result;

enum class FrameLayout { Fit, Fill };

// The zoom simulator's state at the frame's time.
struct FrameZoom {
    float scale = 1.0f;
    float anchor_x = 0.5f;
    float anchor_y = 0.5f;
};

struct ClickIndicatorSample {
    double x = 0;
    double y = 0;
    double progress = 0;
};

// A packed RGBA frame of width x height.
struct RgbaFrame {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

inline constexpr std::uint32_t kSmallestBubbleDiameter = 24;

// The composed frame: the main source fitted, zoomed, ringed, then the camera bubble.
Result<RgbaFrame> render_processed_rgba_frame(std::string const& session_id, std::string const& main_path,
                                              std::optional<std::string> const& camera_path,
                                              std::uint64_t main_source_ms,
                                              std::optional<std::uint64_t> camera_source_ms, std::uint32_t width,
                                              std::uint32_t height,
                                              std::optional<CameraOverlayOptions> const& camera_overlay,
                                              std::optional<FrameZoom> const& zoom,
                                              std::vector<ClickIndicatorSample> const& click_samples);

// A source frame at width x height in the layout: from the render thread, else one ffmpeg run.
Result<RgbaFrame> render_source_rgba_frame_with_layout(std::string const& session_id, std::string const& path,
                                                       std::uint64_t source_time_ms, std::uint32_t width,
                                                       std::uint32_t height, FrameLayout layout);

// Places a decoded picture (RGBA, sw x sh) into a black W x H canvas.
RgbaFrame place_source_frame(platform::media::ImageView const& source, std::uint32_t width, std::uint32_t height,
                             FrameLayout layout);

void apply_zoom_effect_rgba(std::span<std::uint8_t> frame, std::uint32_t width, std::uint32_t height, FrameZoom zoom);
void draw_click_indicators_rgba(std::span<std::uint8_t> frame, std::uint32_t width, std::uint32_t height,
                                std::vector<ClickIndicatorSample> const& samples);
void overlay_camera_bubble_rgba(std::span<std::uint8_t> frame, std::uint32_t width, std::uint32_t height,
                                std::span<std::uint8_t const> camera, std::uint32_t diameter,
                                std::string const& position, std::int32_t padding);
void blend_pixel_rgba(std::span<std::uint8_t> frame, std::size_t index, std::uint8_t red, std::uint8_t green,
                      std::uint8_t blue, float opacity);

// Bubble geometry for a frame: diameter and padding in pixels.
struct BubbleSize {
    std::uint32_t diameter = 0;
    std::int32_t padding = 0;
};
BubbleSize camera_bubble_size(std::uint32_t width, std::uint32_t height, CameraOverlayOptions const& options);

// Ring envelope at a progress on a frame whose shorter side is m pixels.
struct RingShape {
    double radius = 0;
    double half_width = 0;
    double opacity = 0;
};
RingShape click_ring_shape(double m, double progress);

// The one-frame ffmpeg run of the fallback: its arguments, and the run itself.
std::vector<std::string> ffmpeg_frame_arguments(std::string const& path, std::uint64_t source_time_ms,
                                                std::uint32_t width, std::uint32_t height, FrameLayout layout);
Result<RgbaFrame> render_frame_with_ffmpeg(std::string const& ffmpeg, std::string const& path,
                                           std::uint64_t source_time_ms, std::uint32_t width, std::uint32_t height,
                                           FrameLayout layout);

}  // namespace fendra::previewserve::video_render
