#include "platform/ui/view.h"

#include <algorithm>

#include "platform/ui/clock.h"
#include "platform/ui/window_host.h"

namespace platform::ui {

View::View() : m_layer(std::make_shared<Layer>()) {}

View::~View() {
    for (auto& sub : m_subviews) sub->m_superview = nullptr;
}

void View::set_frame(Rect frame) {
    m_frame = frame;
    m_layer->frame = bounds();
    update_tracking_areas();
    set_needs_display();
}

void View::set_hidden(bool hidden) {
    if (m_hidden == hidden) return;
    m_hidden = hidden;
    set_needs_display();
}

void View::set_alpha(double alpha) {
    m_alpha.set(std::clamp(alpha, 0.0, 1.0), animation_clock().now(), Transaction::current_fade_duration());
    set_needs_display();
}

void View::add_subview(std::shared_ptr<View> view) {
    if (!view || view.get() == this) return;
    view->remove_from_superview();
    view->m_superview = this;
    m_subviews.push_back(view);
    view->update_tracking_areas();
    set_needs_display();
}

void View::remove_from_superview() {
    if (!m_superview) return;
    auto keep = shared_from_this();
    auto* parent = m_superview;
    auto& siblings = parent->m_subviews;
    siblings.erase(std::remove_if(siblings.begin(), siblings.end(), [this](auto const& v) { return v.get() == this; }),
                   siblings.end());
    m_superview = nullptr;
    parent->set_needs_display();
}

std::shared_ptr<View> View::view_with_tag(int wanted) const {
    for (auto const& sub : m_subviews)
        if (sub->tag() == wanted) return sub;
    return nullptr;
}

WindowHost* View::window() const {
    View const* v = this;
    while (v->m_superview) v = v->m_superview;
    return v->m_host;
}

void View::set_window_host(WindowHost* host) { m_host = host; }

Point View::convert_from_window(Point p) const {
    for (View const* v = this; v && v->m_superview; v = v->m_superview) {
        p.x -= v->m_frame.x;
        p.y -= v->m_frame.y;
    }
    return p;
}

Point View::convert_to_window(Point p) const {
    for (View const* v = this; v && v->m_superview; v = v->m_superview) {
        p.x += v->m_frame.x;
        p.y += v->m_frame.y;
    }
    return p;
}

Rect View::convert_rect_to_window(Rect r) const {
    auto origin = convert_to_window({r.x, r.y});
    return {origin.x, origin.y, r.width, r.height};
}

View* View::hit_test(Point point_in_superview) {
    if (m_hidden) return nullptr;
    if (!m_frame.contains(point_in_superview)) return nullptr;
    Point local{point_in_superview.x - m_frame.x, point_in_superview.y - m_frame.y};
    for (auto it = m_subviews.rbegin(); it != m_subviews.rend(); ++it)
        if (auto* hit = (*it)->hit_test(local)) return hit;
    return this;
}

std::vector<Rect> View::hit_regions() const {
    if (m_hidden) return {};
    return {bounds()};
}

void View::set_needs_display() {
    if (auto* host = window()) host->set_needs_display();
}

void Button::mouse_up(MouseEvent const&) {
    if (!m_pressed) return;
    m_pressed = false;
    perform_click();
}

void Button::perform_click() {
    if (action) action(*this);
}

void deliver_pointer_tracking(View& view, MouseEvent const& event, bool button_down) {
    if (auto const& area = view.tracking_area(); area && !view.hidden()) {
        Point local = view.convert_from_window(event.location_in_window);
        bool inside = area->contains(local);
        if (inside && !view.pointer_inside_tracking()) {
            view.set_pointer_inside_tracking(true);
            view.mouse_entered(event);
        } else if (!inside && view.pointer_inside_tracking()) {
            view.set_pointer_inside_tracking(false);
            view.mouse_exited(event);
        } else if (inside && !button_down) {
            view.mouse_moved(event);
        }
    }
    auto subviews = view.subviews();  // a handler may change the list
    for (auto const& sub : subviews) deliver_pointer_tracking(*sub, event, button_down);
}

bool has_symbol_glyph(std::string const& symbol) {
    return symbol == "play.fill" || symbol == "pause.fill" ||
           symbol == "arrow.down.left.and.arrow.up.right.rectangle.fill" ||
           symbol == "arrow.up.right.and.arrow.down.left.rectangle.fill";
}

}  // namespace platform::ui
