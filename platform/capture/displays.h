#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace platform::capture {

// A monitor of the X screen (RandR 1.5). Geometry in root-window pixels; X has no point scale,
// so `scale` is 1.
struct Display {
    std::uint32_t id = 0;  // the monitor's name atom
    std::string name;      // the atom's text ("DP-1", "left")
    int x = 0, y = 0, width = 0, height = 0;
    bool primary = false;
    double scale = 1.0;
};

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

struct PointF {
    double x = 0, y = 0;
};

// The monitors of the display named by DISPLAY, in the server's order. A screen without RandR
// monitors answers one display covering the root window.
// Errors: "cannot open the X display {name}", "the X server has no RandR 1.5".
Result<std::vector<Display>> list_displays();

// The main display: the primary monitor, else the one at the root origin, else the first.
std::optional<Display> main_display(std::vector<Display> const& displays);

// Root pixel (x, y) as a global point with the origin at the main display's bottom-left corner
// and y growing upward.
PointF root_to_global_bottom_left(Display const& main, double x, double y);

// Root pixel (x, y) as a global point with the origin at the main display's top-left corner and
// y growing downward.
PointF root_to_global_top_left(Display const& main, double x, double y);

}  // namespace platform::capture
