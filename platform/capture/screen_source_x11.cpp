#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/capture/screen_clock.h"
#include "platform/capture/screen_source.h"
#include "platform/capture/x11_connection.h"

namespace platform::capture {

namespace {

// An XShm image with its segment; released with the connection still open.
class ShmImage {
public:
    ShmImage() = default;
    ShmImage(ShmImage const&) = delete;
    ShmImage& operator=(ShmImage const&) = delete;
    ~ShmImage() { reset(); }

    Result<void> create(::Display* dpy, Visual* visual, int depth, int width, int height) {
        reset();
        m_dpy = dpy;
        m_image = XShmCreateImage(dpy, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &m_info,
                                  static_cast<unsigned>(width), static_cast<unsigned>(height));
        if (!m_image) return fail("cannot create a shared-memory image of {}x{}", width, height);
        if (m_image->bits_per_pixel != 32) {
            reset();
            return fail("unsupported X pixel layout ({} bits a pixel)", depth);
        }
        m_info.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(m_image->bytes_per_line) * height, IPC_CREAT | 0600);
        if (m_info.shmid < 0) {
            reset();
            return fail("cannot allocate shared memory for the capture: {}", std::strerror(errno));
        }
        m_info.shmaddr = m_image->data = static_cast<char*>(shmat(m_info.shmid, nullptr, 0));
        // Marked for removal at once: the segment lives while attached, and a crash leaks nothing.
        shmctl(m_info.shmid, IPC_RMID, nullptr);
        if (m_info.shmaddr == reinterpret_cast<char*>(-1)) {
            m_info.shmaddr = nullptr;
            m_image->data = nullptr;
            reset();
            return fail("cannot attach shared memory for the capture");
        }
        m_info.readOnly = False;
        if (!XShmAttach(dpy, &m_info)) {
            reset();
            return fail("the X server refused the shared-memory segment");
        }
        m_attached = true;
        XSync(dpy, False);
        return {};
    }

    // Frees the segment without telling a server that is gone.
    void abandon() {
        m_attached = false;
        reset();
    }

    void reset() {
        if (m_attached && m_dpy) XShmDetach(m_dpy, &m_info);
        m_attached = false;
        if (m_info.shmaddr) shmdt(m_info.shmaddr);
        m_info.shmaddr = nullptr;
        if (m_image) {
            m_image->data = nullptr;
            XDestroyImage(m_image);
        }
        m_image = nullptr;
    }

    XImage* get() const { return m_image; }
    int width() const { return m_image ? m_image->width : 0; }
    int height() const { return m_image ? m_image->height : 0; }

private:
    ::Display* m_dpy = nullptr;
    XImage* m_image = nullptr;
    XShmSegmentInfo m_info{};
    bool m_attached = false;
};

// Blends the XFixes cursor (premultiplied ARGB in longs) into a BGRX picture at (x, y).
void draw_cursor(XFixesCursorImage const& c, media::Image& dst, int x, int y) {
    for (int cy = 0; cy < c.height; ++cy) {
        int const py = y + cy;
        if (py < 0 || py >= dst.height()) continue;
        std::uint8_t* row = dst.plane(0) + static_cast<std::ptrdiff_t>(py) * dst.stride(0);
        for (int cx = 0; cx < c.width; ++cx) {
            int const px = x + cx;
            if (px < 0 || px >= dst.width()) continue;
            auto const argb = static_cast<std::uint32_t>(c.pixels[cy * c.width + cx]);
            std::uint32_t const a = argb >> 24;
            if (a == 0) continue;
            std::uint8_t* p = row + px * 4;
            std::uint32_t const inv = 255 - a;
            p[0] = static_cast<std::uint8_t>((argb & 0xff) + (p[0] * inv + 127) / 255);
            p[1] = static_cast<std::uint8_t>(((argb >> 8) & 0xff) + (p[1] * inv + 127) / 255);
            p[2] = static_cast<std::uint8_t>(((argb >> 16) & 0xff) + (p[2] * inv + 127) / 255);
        }
    }
}

// Copies (and, when sizes differ, scales by nearest pixel) a 32-bit XImage into a slot.
void copy_into(XImage const& src, int src_w, int src_h, media::Image& dst) {
    int const w = dst.width(), h = dst.height();
    if (src_w == w && src_h == h) {
        for (int y = 0; y < h; ++y)
            std::memcpy(dst.plane(0) + static_cast<std::ptrdiff_t>(y) * dst.stride(0),
                        src.data + static_cast<std::ptrdiff_t>(y) * src.bytes_per_line, static_cast<std::size_t>(w) * 4);
        return;
    }
    for (int y = 0; y < h; ++y) {
        int const sy = std::min(src_h - 1, static_cast<int>((static_cast<std::int64_t>(y) * src_h) / h));
        auto const* srow = reinterpret_cast<std::uint32_t const*>(src.data + static_cast<std::ptrdiff_t>(sy) * src.bytes_per_line);
        auto* drow = reinterpret_cast<std::uint32_t*>(dst.plane(0) + static_cast<std::ptrdiff_t>(y) * dst.stride(0));
        for (int x = 0; x < w; ++x)
            drow[x] = srow[std::min(src_w - 1, static_cast<int>((static_cast<std::int64_t>(x) * src_w) / w))];
    }
}

class X11ScreenSource final : public ScreenSource {
public:
    X11ScreenSource(X11ScreenConfig const& c, X11Connection conn) : m_config(c), m_conn(std::move(conn)) {}
    ~X11ScreenSource() override { stop(); }

    Result<void> open() {
        ::Display* dpy = m_conn.get();
        int ev = 0, err = 0, major = 0, minor = 0;
        Bool pixmaps = False;
        if (!XShmQueryVersion(dpy, &major, &minor, &pixmaps)) return fail("the X server has no MIT-SHM extension");
        if (m_config.draw_pointer && !XFixesQueryExtension(dpy, &ev, &err))
            return fail("the X server has no XFIXES extension");
        m_root = DefaultRootWindow(dpy);
        int w = 0, h = 0;
        if (m_config.kind == ScreenTargetKind::Window) {
            if (!XCompositeQueryExtension(dpy, &ev, &err)) return fail("the X server has no Composite extension");
            m_window = static_cast<Window>(m_config.window);
            XWindowAttributes attr{};
            Status ok = XGetWindowAttributes(dpy, m_window, &attr);
            if (m_conn.sync_error() != 0 || !ok) return fail("window {} does not exist", m_config.window);
            if (attr.map_state != IsViewable) return fail("window {} is not viewable", m_config.window);
            w = attr.width;
            h = attr.height;
            m_visual = attr.visual;
            m_depth = attr.depth;
            XSelectInput(dpy, m_window, StructureNotifyMask);
            XCompositeRedirectWindow(dpy, m_window, CompositeRedirectAutomatic);
            TRY_VOID(name_pixmap(w, h));
        } else {
            int const screen = DefaultScreen(dpy);
            Rect const r = m_config.rect;
            if (r.width < 2 || r.height < 2) return fail("capture size {}x{} is too small", r.width, r.height);
            if (r.x < 0 || r.y < 0 || r.x + r.width > DisplayWidth(dpy, screen) || r.y + r.height > DisplayHeight(dpy, screen))
                return fail("capture area {}x{}+{}+{} is outside the screen", r.width, r.height, r.x, r.y);
            w = r.width;
            h = r.height;
            m_visual = DefaultVisual(dpy, screen);
            m_depth = DefaultDepth(dpy, screen);
            TRY_VOID(m_shm.create(dpy, m_visual, m_depth, w, h));
        }
        if (even_down(w) < 2 || even_down(h) < 2) return fail("capture size {}x{} is too small", w, h);
        m_ring = TRY(FrameRing::create(m_config.ring_slots, even_down(w), even_down(h)));
        m_clock = std::make_unique<ScreenClock>(*m_ring, m_config.fps, /*by_grab_time=*/true);
        return {};
    }

    Result<std::int64_t> start() override {
        m_clock->set_start(monotonic_ns());
        try {
            m_thread = std::thread([this] { m_clock->run([this](int slot, std::int64_t) { return grab(slot); }); });
        } catch (std::system_error const& e) {
            return fail("failed to spawn thread: {}", e.what());
        }
        return m_clock->start_ns();
    }

    void stop() override {
        if (m_clock) m_clock->request_stop();
        if (m_thread.joinable()) m_thread.join();
        if (m_ring) m_ring->close(kScreenStopped);
        if (m_conn.lost()) {
            m_shm.abandon();
            m_pixmap = 0;
            m_window = 0;
        } else {
            m_shm.reset();
            if (m_pixmap) XFreePixmap(m_conn.get(), m_pixmap);
            m_pixmap = 0;
            if (m_window) {
                XCompositeUnredirectWindow(m_conn.get(), m_window, CompositeRedirectAutomatic);
                XSync(m_conn.get(), False);
                m_window = 0;
            }
        }
    }

    FrameRing& ring() override { return *m_ring; }
    int fps() const override { return m_config.fps; }

private:
    Result<void> name_pixmap(int w, int h) {
        ::Display* dpy = m_conn.get();
        if (m_pixmap) XFreePixmap(dpy, m_pixmap);
        m_pixmap = XCompositeNameWindowPixmap(dpy, m_window);
        if (m_conn.sync_error() != 0) {
            m_pixmap = 0;
            return fail("window {} is not viewable", m_config.window);
        }
        m_window_w = w;
        m_window_h = h;
        if (m_shm.width() != w || m_shm.height() != h) TRY_VOID(m_shm.create(dpy, m_visual, m_depth, w, h));
        return {};
    }

    // Runs on the source thread. False ends the stream (the ring is closed with the reason).
    bool grab(int slot) {
        ::Display* dpy = m_conn.get();
        if (m_conn.lost()) return end(kScreenDisplayLost);
        media::Image& dst = m_ring->image(slot);
        int origin_x = m_config.rect.x, origin_y = m_config.rect.y;
        if (m_window) {
            while (XPending(dpy) > 0 && !m_conn.lost()) {
                XEvent e;
                XNextEvent(dpy, &e);
                if (e.type == DestroyNotify && e.xdestroywindow.window == m_window) return end(kScreenWindowClosed);
                if (e.type == UnmapNotify && e.xunmap.window == m_window) m_unmapped = true;
                if (e.type == MapNotify && e.xmap.window == m_window) {
                    m_unmapped = false;
                    m_resize_pending = true;
                }
                if (e.type == ConfigureNotify && e.xconfigure.window == m_window &&
                    (e.xconfigure.width != m_window_w || e.xconfigure.height != m_window_h))
                    m_resize_pending = true;
            }
            if (m_conn.lost()) return end(kScreenDisplayLost);
            if (m_resize_pending && !m_unmapped) {
                XWindowAttributes attr{};
                if (!XGetWindowAttributes(dpy, m_window, &attr) || m_conn.sync_error() != 0)
                    return end(kScreenWindowClosed);
                if (attr.map_state == IsViewable) {
                    // A resized window gets a new pixmap; its picture is scaled into the start size.
                    if (!name_pixmap(attr.width, attr.height)) return end(kScreenWindowClosed);
                    m_resize_pending = false;
                }
            }
            // An unmapped window keeps showing its last picture.
            if (!m_unmapped && !m_resize_pending) {
                if (!XShmGetImage(dpy, m_pixmap, m_shm.get(), 0, 0, AllPlanes) || m_conn.take_error() != 0) {
                    if (m_conn.lost()) return end(kScreenDisplayLost);
                    XWindowAttributes attr{};
                    if (!XGetWindowAttributes(dpy, m_window, &attr) || m_conn.sync_error() != 0)
                        return end(kScreenWindowClosed);
                    m_resize_pending = true;
                }
            }
            if (m_shm.get()) copy_into(*m_shm.get(), m_window_w, m_window_h, dst);
        } else {
            if (!XShmGetImage(dpy, m_root, m_shm.get(), origin_x, origin_y, AllPlanes) || m_conn.take_error() != 0) {
                if (m_conn.lost()) return end(kScreenDisplayLost);
            }
            copy_into(*m_shm.get(), m_shm.width(), m_shm.height(), dst);
        }
        if (m_conn.lost()) return end(kScreenDisplayLost);
        if (m_config.draw_pointer) draw_pointer(dst);
        return true;
    }

    void draw_pointer(media::Image& dst) {
        ::Display* dpy = m_conn.get();
        XFixesCursorImage* cursor = XFixesGetCursorImage(dpy);
        if (!cursor) return;
        int x = cursor->x - cursor->xhot, y = cursor->y - cursor->yhot;
        if (m_window) {
            int wx = 0, wy = 0;
            Window child = 0;
            if (XTranslateCoordinates(dpy, m_root, m_window, x, y, &wx, &wy, &child)) {
                // Scaled like the picture when the window has been resized.
                x = static_cast<int>(static_cast<std::int64_t>(wx) * dst.width() / std::max(1, m_window_w));
                y = static_cast<int>(static_cast<std::int64_t>(wy) * dst.height() / std::max(1, m_window_h));
            }
        } else {
            x -= m_config.rect.x;
            y -= m_config.rect.y;
        }
        draw_cursor(*cursor, dst, x, y);
        XFree(cursor);
    }

    bool end(char const* reason) {
        m_ring->close(reason);
        return false;
    }

    X11ScreenConfig m_config;
    X11Connection m_conn;
    Window m_root = 0;
    Window m_window = 0;
    Pixmap m_pixmap = 0;
    Visual* m_visual = nullptr;
    int m_depth = 24;
    int m_window_w = 0, m_window_h = 0;
    bool m_unmapped = false;
    bool m_resize_pending = false;
    ShmImage m_shm;
    std::unique_ptr<FrameRing> m_ring;
    std::unique_ptr<ScreenClock> m_clock;
    std::thread m_thread;
};

}  // namespace

Result<std::unique_ptr<ScreenSource>> open_x11_screen_source(X11ScreenConfig const& config) {
    if (config.fps < 1 || config.fps > 60) return fail("frame rate {} is out of range 1..60", config.fps);
    auto conn = TRY(X11Connection::open());
    auto source = std::make_unique<X11ScreenSource>(config, std::move(conn));
    TRY_VOID(source->open());
    return std::unique_ptr<ScreenSource>(std::move(source));
}

}  // namespace platform::capture
