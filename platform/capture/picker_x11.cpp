#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "platform/capture/picker.h"
#include "platform/capture/x11_connection.h"

namespace platform::capture {

namespace {

std::string window_title(::Display* dpy, Window w) {
    Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False), utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data && format == 8)
        title.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    if (title.empty()) {
        char* name = nullptr;
        if (XFetchName(dpy, w, &name) && name) {
            title = name;
            XFree(name);
        }
    }
    return title;
}

WindowInfo info_of(::Display* dpy, Window top, Window client) {
    WindowInfo info;
    info.id = client;
    info.title = window_title(dpy, client);
    info.pid = x11_window_pid(dpy, client);
    XWindowAttributes attr{};
    XGetWindowAttributes(dpy, top, &attr);
    int rx = 0, ry = 0;
    Window child = 0;
    XTranslateCoordinates(dpy, top, DefaultRootWindow(dpy), 0, 0, &rx, &ry, &child);
    info.rect = {rx, ry, attr.width, attr.height};
    return info;
}

}  // namespace

Result<WindowInfo> describe_window(std::uint64_t id) {
    auto conn = TRY(X11Connection::open());
    ::Display* dpy = conn.get();
    XWindowAttributes attr{};
    Status ok = XGetWindowAttributes(dpy, static_cast<Window>(id), &attr);
    if (conn.sync_error() != 0 || !ok) return fail("window {} does not exist", id);
    if (attr.map_state != IsViewable) return fail("window {} is not viewable", id);
    return info_of(dpy, static_cast<Window>(id), static_cast<Window>(id));
}

Result<PickResult> pick_screen_source(PickOptions const& options) {
    auto conn = TRY(X11Connection::open());
    ::Display* dpy = conn.get();
    Window root = DefaultRootWindow(dpy);
    Cursor cross = XCreateFontCursor(dpy, XC_crosshair);
    int const grabbed = XGrabPointer(dpy, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, cross,
                                     CurrentTime);
    if (grabbed != GrabSuccess) {
        XFreeCursor(dpy, cross);
        return fail("cannot grab the pointer (another client holds it)");
    }
    XGrabKeyboard(dpy, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    XSync(dpy, False);
    struct Ungrab {
        ::Display* dpy;
        Cursor cursor;
        X11Connection& conn;
        ~Ungrab() {
            if (conn.lost()) return;
            XUngrabKeyboard(dpy, CurrentTime);
            XUngrabPointer(dpy, CurrentTime);
            XFreeCursor(dpy, cursor);
            XSync(dpy, False);
        }
    } ungrab{dpy, cross, conn};

    auto const deadline = std::chrono::steady_clock::now() + options.timeout;
    PickResult result;
    for (;;) {
        if (conn.lost()) return fail("the X display connection was lost");
        while (XPending(dpy) > 0) {
            XEvent e;
            XNextEvent(dpy, &e);
            if (e.type == KeyPress && XLookupKeysym(&e.xkey, 0) == XK_Escape) {
                result.cancelled = true;
                return result;
            }
            if (e.type != ButtonPress) continue;
            int const x = e.xbutton.x_root, y = e.xbutton.y_root;
            if (options.mode == PickMode::Display) {
                auto displays = TRY(list_displays());
                for (auto const& d : displays)
                    if (x >= d.x && y >= d.y && x < d.x + d.width && y < d.y + d.height) {
                        result.display = d;
                        return result;
                    }
                continue;  // a click outside every monitor picks nothing
            }
            // Top-level windows from the top of the stack down.
            Window r = 0, parent = 0, *children = nullptr;
            unsigned n = 0;
            if (!XQueryTree(dpy, root, &r, &parent, &children, &n)) continue;
            long const own = static_cast<long>(::getpid());
            for (unsigned i = n; i-- > 0;) {
                XWindowAttributes attr{};
                if (!XGetWindowAttributes(dpy, children[i], &attr) || attr.map_state != IsViewable ||
                    attr.c_class == InputOnly)
                    continue;
                if (x < attr.x || y < attr.y || x >= attr.x + attr.width + 2 * attr.border_width ||
                    y >= attr.y + attr.height + 2 * attr.border_width)
                    continue;
                Window client = x11_client_window(dpy, children[i]);
                WindowInfo info = info_of(dpy, children[i], client);
                if (!options.include_own_windows && info.pid && *info.pid == own) continue;
                result.window = info;
                break;
            }
            if (children) XFree(children);
            if (result.window) return result;
        }
        auto const now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            result.cancelled = true;
            return result;
        }
        auto const wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        pollfd p{ConnectionNumber(dpy), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(wait_ms, 100)));
    }
}

}  // namespace platform::capture
