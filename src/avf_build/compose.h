#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/base/result.h"
#include "platform/media/composite.h"
#include "platform/media/image.h"
#include "src/avf_build/video.h"
#include "src/effects/interaction_log.h"
#include "src/previewserve/video_config.h"

// The one frame drawing of preview and export: the base picture placed at the render size
// (fit, fill or stretch), zoomed to the viewport, click rings, then the camera bubble ringed by
// the audiogram bars. Pictures are premultiplied RGBA; sizes and positions follow the export's
// coordinates (origin bottom-left, y up) where the names say so.
namespace fendra::avf_build {

// The bubble's place at one render size and layout. x, y is the lower-left corner of the
// bubble's square (origin bottom-left); the bars canvas lies at (canvas_ox, canvas_oy).
struct BubbleGeometry {
    double diameter = 0;
    double x = 0, y = 0;
    double cx = 0, cy = 0;
    double bar_width = 0;
    double bar_min_length = 0;
    double bar_extra_length = 0;
    double ring_radius = 0;
    double canvas_ox = 0, canvas_oy = 0;
    double canvas_cx = 0, canvas_cy = 0;
    std::uint32_t canvas_width = 0, canvas_height = 0;
};

// A size or padding reading: 0 < v <= 1 a fraction, above 1 a percent, anything else (0,
// negative, NaN) the default.
double bubble_fraction(float value, double fallback);

// None when the render size's shorter side is 0 or less.
std::optional<BubbleGeometry> compute_bubble_geometry(double render_width, double render_height, float size_percent,
                                                      float padding_percent, previewserve::BubbleCorner corner);

inline constexpr int kAudiogramBars = 48;

// The 48 bars around the bubble, premultiplied RGBA, row 0 at the top, canvas-sized.
struct BarsImage {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Bar i points along angle i·π/24 with length n + e·level (levels clamped to 0..1, missing ones
// 0), four samples per pixel. Errors: "bars canvas dimensions were zero", "bars canvas
// dimensions overflowed".
platform::Result<BarsImage> rasterize_bars_rgba(BubbleGeometry const& g, std::span<float const> levels);

// The disc mask of a bubble: a gradient from white inside D/2 − 1 to clear at D/2 (a one-pixel soft
// edge), cropped to the bubble's square.
platform::media::composite::Recipe bubble_disc_mask(BubbleGeometry const& g);

struct ClickRingSample {
    double x = 0;  // normalised on the output frame, y = 0 at the top
    double y = 0;
    double progress = 0;
};

struct ComposeBubble {
    BubbleGeometry geometry;
    platform::media::ImageView camera;  // Rgba or Nv12
    BarsImage const* bars = nullptr;    // none: no bars
    std::optional<platform::media::composite::Recipe> mask;  // from bubble_disc_mask; none: made here
};

struct ComposeInputs {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    platform::media::ImageView const* base = nullptr;  // Rgba or Nv12; none: black
    ScalingMode scaling = ScalingMode::Fit;
    // How pictures are read where they are scaled: bilinear for the export, nearest for the
    // preview. Unscaled pictures are copied exactly either way.
    platform::media::composite::Sampling sampling = platform::media::composite::Sampling::Bilinear;
    std::optional<effects::zoom::NormalizedRect> viewport;  // none or full: no zoom
    std::vector<ClickRingSample> rings;
    std::optional<ComposeBubble> bubble;
};

// Draws the frame as one image recipe into `out` (Rgba, or Nv12 with even sides, width × height).
// Rows are split over the row pool (inline when called from a pool task).
// Error: "compose_frame: ..." for a wrong output picture.
platform::Result<void> compose_frame(ComposeInputs const& in, platform::media::ImageView const& out);

}  // namespace fendra::avf_build
