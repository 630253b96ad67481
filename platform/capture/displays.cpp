#include "platform/capture/displays.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <memory>

#include "platform/capture/x11_connection.h"

namespace platform::capture {

Result<std::vector<Display>> list_displays() {
    auto conn = TRY(X11Connection::open());
    ::Display* dpy = conn.get();
    Window root = DefaultRootWindow(dpy);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    std::vector<Display> out;
    if (!XRRQueryExtension(dpy, &event_base, &error_base) || !XRRQueryVersion(dpy, &major, &minor) ||
        major < 1 || (major == 1 && minor < 5))
        return fail("the X server has no RandR 1.5");
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &count);
    std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> hold(monitors, &XRRFreeMonitors);
    for (int i = 0; i < count; ++i) {
        XRRMonitorInfo const& m = monitors[i];
        Display d;
        d.id = static_cast<std::uint32_t>(m.name);
        if (char* name = XGetAtomName(dpy, m.name)) {
            d.name = name;
            XFree(name);
        }
        d.x = m.x;
        d.y = m.y;
        d.width = m.width;
        d.height = m.height;
        d.primary = m.primary != 0;
        out.push_back(std::move(d));
    }
    if (out.empty()) {
        Display d;
        d.id = 0;
        d.name = "screen";
        d.width = DisplayWidth(dpy, DefaultScreen(dpy));
        d.height = DisplayHeight(dpy, DefaultScreen(dpy));
        d.primary = true;
        out.push_back(std::move(d));
    }
    return out;
}

std::optional<Display> main_display(std::vector<Display> const& displays) {
    for (auto const& d : displays)
        if (d.primary) return d;
    for (auto const& d : displays)
        if (d.x == 0 && d.y == 0) return d;
    if (displays.empty()) return std::nullopt;
    return displays.front();
}

PointF root_to_global_bottom_left(Display const& main, double x, double y) {
    return {x - main.x, main.y + main.height - y};
}

PointF root_to_global_top_left(Display const& main, double x, double y) { return {x - main.x, y - main.y}; }

}  // namespace platform::capture
