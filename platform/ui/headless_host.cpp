#include "platform/ui/headless_host.h"

#include <algorithm>

namespace platform::ui {

namespace {

// The content view: the page below it takes what no subview takes.
class ContentView final : public View {
public:
    View* hit_test(Point point) override {
        View* hit = View::hit_test(point);
        return hit == this ? nullptr : hit;
    }
    std::vector<Rect> hit_regions() const override { return {}; }
};

}  // namespace


HeadlessWindowHost::HeadlessWindowHost(std::string label, Size content_size)
    : m_label(std::move(label)), m_content(std::make_shared<ContentView>()),
      m_clock(std::make_shared<ManualClock>()) {
    m_content->set_frame({0, 0, content_size.width, content_size.height});
    m_content->set_window_host(this);
    m_layout_rect = {0, 0, content_size.width, content_size.height};
    set_animation_clock(m_clock);
}

HeadlessWindowHost::~HeadlessWindowHost() {
    m_content->set_window_host(nullptr);
}

Point HeadlessWindowHost::screen_to_window(Point screen) const {
    return {screen.x - m_screen_origin.x, m_content->frame().height - (screen.y - m_screen_origin.y)};
}

Point HeadlessWindowHost::window_to_screen(Point window) const {
    return {window.x + m_screen_origin.x, m_screen_origin.y + m_content->frame().height - window.y};
}

std::uint64_t HeadlessWindowHost::perform_after(double seconds, std::function<void()> fn) {
    auto id = m_next_id++;
    m_performs.push_back({m_clock->now() + std::max(seconds, 0.0), id, std::move(fn)});
    return id;
}

void HeadlessWindowHost::cancel_perform(std::uint64_t id) {
    std::erase_if(m_performs, [id](Perform const& p) { return p.id == id; });
}

void HeadlessWindowHost::advance(double seconds) {
    double target = m_clock->now() + seconds;
    for (;;) {
        auto due = std::min_element(m_performs.begin(), m_performs.end(), [](auto const& a, auto const& b) {
            return a.due < b.due || (a.due == b.due && a.id < b.id);
        });
        if (due == m_performs.end() || due->due > target) break;
        auto perform = std::move(*due);
        m_performs.erase(due);
        m_clock->set(std::max(m_clock->now(), perform.due));
        perform.fn();
    }
    m_clock->set(target);
}

std::uint64_t HeadlessWindowHost::add_local_mouse_down_monitor(MouseDownMonitor monitor) {
    auto id = m_next_id++;
    m_monitors.emplace(id, std::move(monitor));
    return id;
}

void HeadlessWindowHost::remove_monitor(std::uint64_t id) { m_monitors.erase(id); }

void HeadlessWindowHost::set_needs_display() {
    if (m_auto_display && !m_closed) (void)rasterize();
}

void HeadlessWindowHost::move_pointer(Point window_point) {
    MouseEvent event{window_point, MouseEvent::Button::Left, window_point.x - m_pointer.x,
                     m_pointer.y - window_point.y};
    if (m_pointer.x < -1e8) event.delta_x = event.delta_y = 0;
    if (event.delta_x != 0 || event.delta_y != 0) m_cursor_hidden = false;
    m_pointer = window_point;
    if (m_button_down) {
        if (auto pressed = m_pressed_view.lock()) pressed->mouse_dragged(event);
    }
    deliver_pointer_tracking(*m_content, event, m_button_down);
}

void HeadlessWindowHost::press(Point window_point, MouseEvent::Button button) {
    if (window_point != m_pointer) move_pointer(window_point);
    MouseEvent event{window_point, button, 0, 0};
    auto monitors = m_monitors;  // a monitor may remove itself
    for (auto& [id, monitor] : monitors)
        if (m_monitors.contains(id)) monitor(event);
    View* hit = m_content->hit_test(window_point);
    m_button_down = true;
    if (!hit) {
        m_pressed_view.reset();
        ++m_page_clicks;
        return;
    }
    m_pressed_view = hit->weak_from_this();
    hit->mouse_down(event);
}

void HeadlessWindowHost::release(Point window_point) {
    if (window_point != m_pointer) move_pointer(window_point);
    m_button_down = false;
    if (auto pressed = m_pressed_view.lock()) pressed->mouse_up({window_point, MouseEvent::Button::Left, 0, 0});
    m_pressed_view.reset();
}

void HeadlessWindowHost::click(Point window_point, MouseEvent::Button button) {
    press(window_point, button);
    release(window_point);
}

Result<media::Image> HeadlessWindowHost::rasterize() {
    ++m_draws;
    return ui::rasterize(*m_content, {.scale = m_scale, .now = m_clock->now()});
}

Result<void> HeadlessWindowHost::write_png(std::filesystem::path const& path) {
    auto image = TRY(rasterize());
    return ui::write_png(image, path);
}

void HeadlessWindowHost::close() {
    if (m_closed) return;
    m_closed = true;
    auto observers = std::move(m_close_observers);
    for (auto& observer : observers) observer();
    m_performs.clear();
    m_monitors.clear();
}

HeadlessHosts& HeadlessHosts::instance() {
    // Never destroyed: work posted to the main thread may still reach it while the process exits.
    static auto* hosts = new HeadlessHosts;
    return *hosts;
}

std::shared_ptr<HeadlessWindowHost> HeadlessHosts::get_or_create(std::string const& label, Size content_size) {
    std::lock_guard lock(m_mutex);
    auto& slot = m_hosts[label];
    if (!slot) slot = std::make_shared<HeadlessWindowHost>(label, content_size);
    return slot;
}

std::shared_ptr<HeadlessWindowHost> HeadlessHosts::find(std::string const& label) const {
    std::lock_guard lock(m_mutex);
    auto it = m_hosts.find(label);
    return it == m_hosts.end() ? nullptr : it->second;
}

void HeadlessHosts::close(std::string const& label) {
    std::shared_ptr<HeadlessWindowHost> host;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_hosts.find(label);
        if (it == m_hosts.end()) return;
        host = std::move(it->second);
        m_hosts.erase(it);
    }
    host->close();
}

void HeadlessHosts::clear() {
    std::map<std::string, std::shared_ptr<HeadlessWindowHost>> hosts;
    {
        std::lock_guard lock(m_mutex);
        hosts.swap(m_hosts);
    }
    for (auto& [label, host] : hosts) host->close();
}

}  // namespace platform::ui
