#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "platform/media/image.h"
#include "platform/ui/render.h"
#include "platform/ui/window_host.h"

// The host without a display: one per shell window label, drawn on demand into RGBA or PNG, with
// a manual clock for timers and fades and synthetic pointer events. Presses that no view takes
// count as clicks on the page.
//
// Thread: main thread (tests call it from the thread that runs the shell loop, or from the test's
// own thread when no loop runs).
namespace platform::ui {

class HeadlessWindowHost final : public WindowHost {
public:
    HeadlessWindowHost(std::string label, Size content_size);
    ~HeadlessWindowHost() override;

    std::string const& label() const override { return m_label; }
    View& content_view() override { return *m_content; }
    Rect content_layout_rect() const override { return m_layout_rect; }
    void set_content_layout_rect(Rect rect) { m_layout_rect = rect; }
    Point screen_to_window(Point screen) const override;
    Point window_to_screen(Point window) const override;
    Point pointer_screen_position() const override { return window_to_screen(m_pointer); }
    std::uint64_t perform_after(double seconds, std::function<void()> fn) override;
    void cancel_perform(std::uint64_t id) override;
    void hide_cursor_until_mouse_moves() override { m_cursor_hidden = true; }
    void begin_window_drag() override { ++m_window_drags; }
    std::uint64_t add_local_mouse_down_monitor(MouseDownMonitor monitor) override;
    // There are no other applications here.
    std::optional<std::uint64_t> add_global_mouse_down_monitor(MouseDownMonitor) override { return std::nullopt; }
    void remove_monitor(std::uint64_t id) override;
    void on_close(std::function<void()> observer) override { m_close_observers.push_back(std::move(observer)); }
    void set_needs_display() override;
    Clock& clock() override { return *m_clock; }

    // The window's top-left corner on the screen (screen coordinates, y down).
    void set_screen_origin(Point origin) { m_screen_origin = origin; }

    // Moves the manual clock and runs the performs that come due, in order.
    void advance(double seconds);
    ManualClock& manual_clock() { return *m_clock; }

    // Synthetic pointer, in window coordinates (origin bottom-left). move delivers entered, exited
    // and moved (dragged while a button is down); press runs the monitors, then the hit test.
    void move_pointer(Point window_point);
    void press(Point window_point, MouseEvent::Button button = MouseEvent::Button::Left);
    void release(Point window_point);
    void click(Point window_point, MouseEvent::Button button = MouseEvent::Button::Left);
    // Presses that no view took.
    int page_clicks() const { return m_page_clicks; }
    bool cursor_hidden() const { return m_cursor_hidden; }
    int window_drags() const { return m_window_drags; }

    // Drawing. With auto display on, every set_needs_display draws at once (so display layers see
    // their frames drawn as they arrive); off, drawing happens only through rasterize().
    void set_auto_display(bool on) { m_auto_display = on; }
    void set_scale(double scale) { m_scale = scale; }
    Result<media::Image> rasterize();
    Result<void> write_png(std::filesystem::path const& path);
    int draws() const { return m_draws; }

    // Closes the window: observers run, the tree is detached.
    void close();

private:
    struct Perform {
        double due = 0;
        std::uint64_t id = 0;
        std::function<void()> fn;
    };

    std::string m_label;
    std::shared_ptr<View> m_content;
    Rect m_layout_rect;
    Point m_screen_origin{0, 0};
    Point m_pointer{-1e9, -1e9};
    std::shared_ptr<ManualClock> m_clock;
    std::vector<Perform> m_performs;
    std::uint64_t m_next_id = 1;
    std::map<std::uint64_t, MouseDownMonitor> m_monitors;
    std::vector<std::function<void()>> m_close_observers;
    std::weak_ptr<View> m_pressed_view;
    bool m_button_down = false;
    bool m_cursor_hidden = false;
    int m_page_clicks = 0;
    int m_window_drags = 0;
    bool m_auto_display = false;
    double m_scale = 1;
    int m_draws = 0;
    bool m_closed = false;
};

// Headless hosts by shell label, for window_host_for on the headless backend. Content size of a
// new host: the shell window's size (800 x 600 when it has none).
class HeadlessHosts {
public:
    static HeadlessHosts& instance();
    std::shared_ptr<HeadlessWindowHost> get_or_create(std::string const& label, Size content_size);
    std::shared_ptr<HeadlessWindowHost> find(std::string const& label) const;
    // Closes and forgets the host of the label (tests; a closed shell window).
    void close(std::string const& label);
    void clear();

private:
    mutable std::mutex m_mutex;  // guards m_hosts; the hosts themselves are main-thread objects
    std::map<std::string, std::shared_ptr<HeadlessWindowHost>> m_hosts;
};

}  // namespace platform::ui
