#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/backend.h"
#include "platform/ui/window_host.h"

// The host of a GTK shell window: one drawing-area child of the GtkOverlay that wraps the
// window's web view, drawn with the tree's cairo drawing. Clicks pass through to the page except
// where the views' hit regions lie (the input shape, recomputed after every change); pointer
// tracking and the local monitor use capture-phase controllers on the toplevel, so they see the
// pointer over the page too.
//
// Thread: main thread (GTK's); a global monitor's thread only posts to it.
namespace platform::ui {

class GtkWindowHost final : public WindowHost {
public:
    GtkWindowHost(std::string label, shell::NativeWindow handles);
    ~GtkWindowHost() override;

    std::string const& label() const override { return m_label; }
    View& content_view() override { return *m_content; }
    Rect content_layout_rect() const override;
    Point screen_to_window(Point screen) const override;
    Point window_to_screen(Point window) const override;
    Point pointer_screen_position() const override;
    std::uint64_t perform_after(double seconds, std::function<void()> fn) override;
    void cancel_perform(std::uint64_t id) override;
    void hide_cursor_until_mouse_moves() override;
    void begin_window_drag() override;
    std::uint64_t add_local_mouse_down_monitor(MouseDownMonitor monitor) override;
    // Through the X input monitor of platform/capture, which leaves out our own windows.
    std::optional<std::uint64_t> add_global_mouse_down_monitor(MouseDownMonitor monitor) override;
    void remove_monitor(std::uint64_t id) override;
    void on_close(std::function<void()> observer) override { m_close_observers.push_back(std::move(observer)); }
    void set_needs_display() override;
    Clock& clock() override { return m_clock; }

    void* overlay_widget() const;
    // The input shape now applied, in window coordinates (tests compare it with the hit test).
    std::vector<Rect> const& input_shape() const { return m_shape; }

private:
    struct Widgets;
    struct PressInfo {
        unsigned button = 1;
        double x_root = 0;
        double y_root = 0;
        std::uint32_t time = 0;
    };
    void draw(void* cr, int device_height);
    void update_input_shape();
    Point area_point(double x, double y) const;
    Point area_origin_on_screen() const;
    std::optional<Point> toplevel_to_window(double x, double y) const;
    bool area_press(double x, double y, unsigned button, double x_root, double y_root, std::uint32_t time);
    bool area_release(double x, double y);
    void area_drag(double x, double y);
    void toplevel_motion(double x, double y);
    void toplevel_leave();
    void toplevel_press(double x, double y, unsigned button);
    void closed();

    std::string m_label;
    std::shared_ptr<View> m_content;
    std::unique_ptr<Widgets> m_widgets;
    SteadyClock m_clock;
    std::map<std::uint64_t, unsigned> m_performs;  // id -> GLib source
    std::map<std::uint64_t, MouseDownMonitor> m_monitors;
    struct GlobalMonitor;
    std::map<std::uint64_t, std::unique_ptr<GlobalMonitor>> m_global_monitors;
    std::vector<std::function<void()>> m_close_observers;
    std::uint64_t m_next_id = 1;
    std::vector<Rect> m_shape;
    bool m_shape_applied = false;
    std::weak_ptr<View> m_pressed_view;
    bool m_button_down = false;
    std::optional<PressInfo> m_last_press;
    Point m_pointer;
    bool m_has_pointer = false;
    bool m_cursor_hidden = false;
    double m_animating_until = 0;
    bool m_closed = false;
};

// GTK hosts by label (main thread). A window whose overlay widget changed gets a new host.
class GtkHosts {
public:
    static GtkHosts& instance();
    std::shared_ptr<GtkWindowHost> get_or_create(std::string const& label, shell::NativeWindow const& handles);
    void forget(std::string const& label, GtkWindowHost const* host);

private:
    std::map<std::string, std::shared_ptr<GtkWindowHost>> m_hosts;
};

}  // namespace platform::ui
