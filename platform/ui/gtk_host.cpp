#include "platform/ui/gtk_host.h"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/capture/input_monitor.h"
#include "platform/ui/render.h"

namespace platform::ui {

namespace {

// The content view: the page below it takes what no subview takes.
class GtkContentView final : public View {
public:
    View* hit_test(Point point) override {
        View* hit = View::hit_test(point);
        return hit == this ? nullptr : hit;
    }
    std::vector<Rect> hit_regions() const override { return {}; }
};

MouseEvent::Button button_of(guint button) {
    if (button == 1) return MouseEvent::Button::Left;
    if (button == 3) return MouseEvent::Button::Right;
    return MouseEvent::Button::Other;
}

}  // namespace

// The GTK side, kept out of the header.
struct GtkWindowHost::Widgets {
    GtkWidget* overlay = nullptr;  // the GtkOverlay around the web view (the content area)
    GtkWidget* toplevel = nullptr;
    GtkWidget* area = nullptr;     // our drawing, an overlay child above the web view
    GtkEventController* motion = nullptr;
    GtkGesture* press = nullptr;
    gulong destroy_handler = 0;
};

GtkWindowHost::GtkWindowHost(std::string label, shell::NativeWindow handles)
    : m_label(std::move(label)), m_content(std::make_shared<GtkContentView>()), m_widgets(std::make_unique<Widgets>()) {
    auto& w = *m_widgets;
    w.overlay = static_cast<GtkWidget*>(handles.overlay);
    w.toplevel = static_cast<GtkWidget*>(handles.window);
    w.area = gtk_drawing_area_new();
    gtk_widget_set_app_paintable(w.area, TRUE);
    gtk_widget_add_events(w.area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
    gtk_overlay_add_overlay(GTK_OVERLAY(w.overlay), w.area);
    // Clicks reach the page except where our input shape (the views' hit regions) lies.
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(w.overlay), w.area, TRUE);
    g_signal_connect(w.area, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t* cr, gpointer self) -> gboolean {
                         static_cast<GtkWindowHost*>(self)->draw(cr, gtk_widget_get_allocated_height(widget));
                         return FALSE;
                     }),
                     this);
    g_signal_connect(w.area, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle* a, gpointer self) {
                         auto* host = static_cast<GtkWindowHost*>(self);
                         host->m_content->set_frame({0, 0, double(a->width), double(a->height)});
                         host->update_input_shape();
                     }),
                     this);
    g_signal_connect(w.area, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
                         if (e->type != GDK_BUTTON_PRESS) return FALSE;
                         return static_cast<GtkWindowHost*>(self)->area_press(e->x, e->y, e->button, e->x_root,
                                                                                 e->y_root, e->time);
                     }),
                     this);
    g_signal_connect(w.area, "button-release-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
                         return static_cast<GtkWindowHost*>(self)->area_release(e->x, e->y);
                     }),
                     this);
    g_signal_connect(w.area, "motion-notify-event", G_CALLBACK(+[](GtkWidget*, GdkEventMotion* e, gpointer self) -> gboolean {
                         static_cast<GtkWindowHost*>(self)->area_drag(e->x, e->y);
                         return FALSE;
                     }),
                     this);
    // Pointer tracking and the local monitor see the whole window, the page's pass-through
    // regions included: capture-phase controllers on the toplevel run before any child.
    w.motion = gtk_event_controller_motion_new(w.toplevel);
    gtk_event_controller_set_propagation_phase(w.motion, GTK_PHASE_CAPTURE);
    g_signal_connect(w.motion, "motion", G_CALLBACK(+[](GtkEventControllerMotion*, double x, double y, gpointer self) {
                         static_cast<GtkWindowHost*>(self)->toplevel_motion(x, y);
                     }),
                     this);
    g_signal_connect(w.motion, "leave", G_CALLBACK(+[](GtkEventControllerMotion*, gpointer self) {
                         static_cast<GtkWindowHost*>(self)->toplevel_leave();
                     }),
                     this);
    w.press = gtk_gesture_multi_press_new(w.toplevel);
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(w.press), 0);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(w.press), GTK_PHASE_CAPTURE);
    g_signal_connect(w.press, "pressed", G_CALLBACK(+[](GtkGestureMultiPress* g, int, double x, double y, gpointer self) {
                         guint button = gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(g));
                         static_cast<GtkWindowHost*>(self)->toplevel_press(x, y, button);
                     }),
                     this);
    w.destroy_handler = g_signal_connect(w.toplevel, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                                             static_cast<GtkWindowHost*>(self)->closed();
                                         }),
                                         this);
    m_content->set_window_host(this);
    gtk_widget_show(w.area);
    int width = gtk_widget_get_allocated_width(w.overlay), height = gtk_widget_get_allocated_height(w.overlay);
    m_content->set_frame({0, 0, double(std::max(width, 1)), double(std::max(height, 1))});
}

GtkWindowHost::~GtkWindowHost() {
    m_content->set_window_host(nullptr);
    for (auto& [id, source] : m_performs) g_source_remove(source);
    auto& w = *m_widgets;
    if (!m_closed) {
        if (w.destroy_handler) g_signal_handler_disconnect(w.toplevel, w.destroy_handler);
        if (w.area) gtk_widget_destroy(w.area);
    }
    if (w.motion) g_object_unref(w.motion);
    if (w.press) g_object_unref(w.press);
}

Rect GtkWindowHost::content_layout_rect() const { return m_content->bounds(); }

void* GtkWindowHost::overlay_widget() const { return m_widgets->overlay; }

Point GtkWindowHost::area_origin_on_screen() const {
    int ox = 0, oy = 0;
    if (auto* window = gtk_widget_get_window(m_widgets->area)) gdk_window_get_origin(window, &ox, &oy);
    return {double(ox), double(oy)};
}

Point GtkWindowHost::screen_to_window(Point screen) const {
    auto origin = area_origin_on_screen();
    return {screen.x - origin.x, m_content->frame().height - (screen.y - origin.y)};
}

Point GtkWindowHost::window_to_screen(Point window) const {
    auto origin = area_origin_on_screen();
    return {window.x + origin.x, origin.y + m_content->frame().height - window.y};
}

Point GtkWindowHost::pointer_screen_position() const {
    auto* display = gtk_widget_get_display(m_widgets->toplevel);
    auto* seat = gdk_display_get_default_seat(display);
    int x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    return {double(x), double(y)};
}

std::uint64_t GtkWindowHost::perform_after(double seconds, std::function<void()> fn) {
    auto id = m_next_id++;
    struct Call {
        GtkWindowHost* host;
        std::uint64_t id;
        std::function<void()> fn;
    };
    auto* call = new Call{this, id, std::move(fn)};
    guint source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::max(0.0, seconds * 1000)),
        +[](gpointer data) -> gboolean {
            auto* c = static_cast<Call*>(data);
            c->host->m_performs.erase(c->id);
            c->fn();
            return G_SOURCE_REMOVE;
        },
        call, +[](gpointer data) { delete static_cast<Call*>(data); });
    m_performs[id] = source;
    return id;
}

void GtkWindowHost::cancel_perform(std::uint64_t id) {
    auto it = m_performs.find(id);
    if (it == m_performs.end()) return;
    g_source_remove(it->second);
    m_performs.erase(it);
}

void GtkWindowHost::hide_cursor_until_mouse_moves() {
    auto* window = gtk_widget_get_window(m_widgets->toplevel);
    if (!window) return;
    auto* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(m_widgets->toplevel), "none");
    gdk_window_set_cursor(window, cursor);
    if (cursor) g_object_unref(cursor);
    m_cursor_hidden = true;
}

void GtkWindowHost::begin_window_drag() {
    if (!m_last_press) return;
    gtk_window_begin_move_drag(GTK_WINDOW(m_widgets->toplevel), m_last_press->button, int(m_last_press->x_root),
                               int(m_last_press->y_root), m_last_press->time);
}

std::uint64_t GtkWindowHost::add_local_mouse_down_monitor(MouseDownMonitor monitor) {
    auto id = m_next_id++;
    m_monitors.emplace(id, std::move(monitor));
    return id;
}

// The handler is owned here alone: once the entry goes, presses still queued for the main thread
// find it expired and are dropped.
struct GtkWindowHost::GlobalMonitor {
    std::shared_ptr<MouseDownMonitor> handler;
    std::unique_ptr<capture::InputMonitor> monitor;
};

std::optional<std::uint64_t> GtkWindowHost::add_global_mouse_down_monitor(MouseDownMonitor monitor) {
    if (m_closed) return std::nullopt;
    auto entry = std::make_unique<GlobalMonitor>();
    entry->handler = std::make_shared<MouseDownMonitor>(std::move(monitor));
    struct Press {
        std::weak_ptr<MouseDownMonitor> handler;
        GtkWindowHost* host;  // alive while the handler is: the host owns it (main thread)
        capture::InputEvent event;
    };
    std::weak_ptr<MouseDownMonitor> weak = entry->handler;
    auto started = capture::start_input_monitor(
        {.skip_own_windows = true}, [weak, host = this](capture::InputEvent const& e) {
            // Buttons 4 to 7 are wheel steps, not presses.
            if (e.kind != capture::InputEventKind::ButtonDown || (e.button >= 4 && e.button <= 7)) return;
            g_main_context_invoke_full(
                nullptr, G_PRIORITY_DEFAULT,
                +[](gpointer data) -> gboolean {
                    auto* press = static_cast<Press*>(data);
                    if (auto handler = press->handler.lock()) {
                        Point at = press->host->screen_to_window({press->event.root_x, press->event.root_y});
                        (*handler)({at, button_of(static_cast<guint>(press->event.button)), 0, 0});
                    }
                    return G_SOURCE_REMOVE;
                },
                new Press{weak, host, e}, +[](gpointer data) { delete static_cast<Press*>(data); });
        });
    if (!started) {
        std::fprintf(stderr, "[ui] global mouse-down monitor failed to start: %s\n", started.error().c_str());
        return std::nullopt;
    }
    entry->monitor = std::move(*started);
    auto id = m_next_id++;
    m_global_monitors.emplace(id, std::move(entry));
    return id;
}

void GtkWindowHost::remove_monitor(std::uint64_t id) {
    m_monitors.erase(id);
    // Stops and joins the monitor's thread, which never waits on this one.
    m_global_monitors.erase(id);
}

void GtkWindowHost::set_needs_display() {
    if (m_closed) return;
    // A change may have started a fade (0.2 s): keep drawing a little while.
    m_animating_until = m_clock.now() + 0.25;
    gtk_widget_queue_draw(m_widgets->area);
    update_input_shape();
}

void GtkWindowHost::update_input_shape() {
    if (m_closed) return;
    auto rects = input_rects(*m_content);
    if (rects == m_shape && m_shape_applied) return;
    double height = m_content->frame().height;
    auto* region = cairo_region_create();
    for (auto const& r : rects) {
        // The shape takes whole pixels: those the rectangle covers entirely or in part.
        int x0 = int(std::floor(r.x)), x1 = int(std::ceil(r.max_x()));
        int y0 = int(std::floor(height - r.max_y())), y1 = int(std::ceil(height - r.y));
        cairo_rectangle_int_t pixel{x0, y0, std::max(x1 - x0, 1), std::max(y1 - y0, 1)};
        cairo_region_union_rectangle(region, &pixel);
    }
    // The overlay's pass-through empties its child's input shape at each allocation; ours
    // replaces it on both the child window and the drawing's own window.
    if (auto* window = gtk_widget_get_window(m_widgets->area)) {
        gdk_window_input_shape_combine_region(window, region, 0, 0);
        if (auto* parent = gdk_window_get_parent(window); parent && parent != gtk_widget_get_window(m_widgets->overlay))
            gdk_window_input_shape_combine_region(parent, region, 0, 0);
        m_shape_applied = true;
    }
    cairo_region_destroy(region);
    m_shape = std::move(rects);
}

void GtkWindowHost::draw(void* cr, int device_height) {
    // Drawn over the page that GTK has already painted beneath: nothing is cleared.
    draw_view_tree(cr, *m_content, device_height, {.scale = 1, .now = m_clock.now(), .clear = false});
    // Fades in progress need further frames.
    if (m_animating_until > m_clock.now()) gtk_widget_queue_draw(m_widgets->area);
}

Point GtkWindowHost::area_point(double x, double y) const { return {x, m_content->frame().height - y}; }

bool GtkWindowHost::area_press(double x, double y, unsigned button, double x_root, double y_root, std::uint32_t time) {
    m_last_press = PressInfo{button, x_root, y_root, time};
    Point p = area_point(x, y);
    View* hit = m_content->hit_test(p);
    if (!hit) return FALSE;
    m_button_down = true;
    m_pressed_view = hit->weak_from_this();
    hit->mouse_down({p, button_of(button), 0, 0});
    return TRUE;
}

bool GtkWindowHost::area_release(double x, double y) {
    m_button_down = false;
    auto pressed = m_pressed_view.lock();
    m_pressed_view.reset();
    if (!pressed) return FALSE;
    pressed->mouse_up({area_point(x, y), MouseEvent::Button::Left, 0, 0});
    return TRUE;
}

void GtkWindowHost::area_drag(double x, double y) {
    if (!m_button_down) return;
    if (auto pressed = m_pressed_view.lock()) pressed->mouse_dragged({area_point(x, y), MouseEvent::Button::Left, 0, 0});
}

std::optional<Point> GtkWindowHost::toplevel_to_window(double x, double y) const {
    int ax = 0, ay = 0;
    if (!gtk_widget_translate_coordinates(m_widgets->toplevel, m_widgets->area, int(std::lround(x)), int(std::lround(y)),
                                          &ax, &ay))
        return std::nullopt;
    return area_point(ax, ay);
}

void GtkWindowHost::toplevel_motion(double x, double y) {
    auto p = toplevel_to_window(x, y);
    if (!p) return;
    MouseEvent event{*p, MouseEvent::Button::Left, m_has_pointer ? p->x - m_pointer.x : 0,
                     m_has_pointer ? m_pointer.y - p->y : 0};
    m_pointer = *p;
    m_has_pointer = true;
    if (m_cursor_hidden && (event.delta_x != 0 || event.delta_y != 0)) {
        if (auto* window = gtk_widget_get_window(m_widgets->toplevel)) gdk_window_set_cursor(window, nullptr);
        m_cursor_hidden = false;
    }
    deliver_pointer_tracking(*m_content, event, m_button_down);
    m_animating_until = m_clock.now() + 0.25;
}

void GtkWindowHost::toplevel_leave() {
    MouseEvent event{{-1e6, -1e6}, MouseEvent::Button::Left, 0, 0};
    m_has_pointer = false;
    deliver_pointer_tracking(*m_content, event, false);
    m_animating_until = m_clock.now() + 0.25;
}

void GtkWindowHost::toplevel_press(double x, double y, unsigned button) {
    auto p = toplevel_to_window(x, y);
    if (!p) return;
    MouseEvent event{*p, button_of(button), 0, 0};
    auto monitors = m_monitors;  // a monitor may remove itself
    for (auto& [id, monitor] : monitors)
        if (m_monitors.contains(id)) monitor(event);
}

void GtkWindowHost::closed() {
    if (m_closed) return;
    auto observers = std::move(m_close_observers);
    for (auto& observer : observers) observer();
    m_closed = true;
    m_monitors.clear();
    m_global_monitors.clear();
    for (auto& [id, source] : m_performs) g_source_remove(source);
    m_performs.clear();
    GtkHosts::instance().forget(m_label, this);
}

GtkHosts& GtkHosts::instance() {
    static auto* hosts = new GtkHosts;  // never destroyed, like the windows' last callbacks
    return *hosts;
}

std::shared_ptr<GtkWindowHost> GtkHosts::get_or_create(std::string const& label, shell::NativeWindow const& handles) {
    auto& slot = m_hosts[label];
    if (!slot || slot->overlay_widget() != handles.overlay) slot = std::make_shared<GtkWindowHost>(label, handles);
    return slot;
}

void GtkHosts::forget(std::string const& label, GtkWindowHost const* host) {
    auto it = m_hosts.find(label);
    if (it == m_hosts.end() || it->second.get() != host) return;
    // Freed after the destroy signal has finished with it.
    auto keep = std::move(it->second);
    m_hosts.erase(it);
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE, +[](gpointer data) -> gboolean {
            delete static_cast<std::shared_ptr<GtkWindowHost>*>(data);
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<GtkWindowHost>(std::move(keep)), nullptr);
}

}  // namespace platform::ui
