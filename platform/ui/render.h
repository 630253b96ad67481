#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/base/result.h"
#include "platform/media/image.h"
#include "platform/ui/view.h"

// The one drawing of a view tree, with cairo, used by the headless rasteriser and by the GTK
// overlay widget alike.
//
// Thread: main thread (the tree's thread).
namespace platform::ui {

using platform::Result;

struct DrawOptions {
    double scale = 1;  // device pixels per point
    double now = 0;    // animation clock time of the drawing
    bool clear = true; // start from transparent
};

// Draws the tree of `root` (its frame's origin at the surface's bottom-left) into a cairo context
// (passed as void* to keep cairo out of this header) whose device space is `device_height` high.
void draw_view_tree(void* cairo_context, View& root, int device_height, DrawOptions const& options);

// Rasterises the tree into an Rgba image of the root's size times the scale (straight alpha).
Result<media::Image> rasterize(View& root, DrawOptions const& options);

// Writes an Rgba image as PNG (through a temporary beside the path).
Result<void> write_png(media::Image const& image, std::filesystem::path const& path);

// Drawing statistics, for the benchmark: NV12 conversions and draws done and their time.
struct DrawStats {
    std::uint64_t draws = 0;
    std::uint64_t conversions = 0;
    double draw_seconds = 0;
};
DrawStats draw_stats();

// The rectangles (window coordinates) where hit testing takes clicks, found by probing the tree's
// own hit test over its candidate regions; the GTK host's input shape.
std::vector<Rect> input_rects(View& root);

}  // namespace platform::ui
