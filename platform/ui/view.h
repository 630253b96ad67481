#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/geometry.h"
#include "platform/ui/layer.h"

// Views over the layer tree: frames, hiding, alpha, tagged subviews, hit testing and pointer
// events. A view's frame is in its superview's coordinates; its own coordinates have the origin
// at its bottom-left corner (no view is flipped).
//
// Thread: main thread only.
namespace platform::ui {

class WindowHost;

struct MouseEvent {
    enum class Button { Left, Right, Other };
    Point location_in_window;  // window coordinates (origin bottom-left of the content view)
    Button button = Button::Left;
    double delta_x = 0;  // pointer movement since the previous event, in points (y down, as pointers move)
    double delta_y = 0;
};

class View : public std::enable_shared_from_this<View> {
public:
    View();
    virtual ~View();
    View(View const&) = delete;
    View& operator=(View const&) = delete;

    Rect frame() const { return m_frame; }
    void set_frame(Rect frame);
    Rect bounds() const { return {0, 0, m_frame.width, m_frame.height}; }
    bool hidden() const { return m_hidden; }
    void set_hidden(bool hidden);
    // Alpha; set_alpha fades when an animating transaction is open (the view's animator).
    double alpha() const { return m_alpha.to; }
    double presented_alpha(double now) const { return m_alpha.at(now); }
    void set_alpha(double alpha);
    int tag() const { return m_tag; }
    void set_tag(int tag) { m_tag = tag; }
    std::optional<std::string> const& tooltip() const { return m_tooltip; }
    void set_tooltip(std::optional<std::string> tooltip) { m_tooltip = std::move(tooltip); }

    // The backing layer: the view's own style and the sublayers its owner adds. Its frame follows
    // the view's bounds; its z orders the view among its superview's layers and subviews.
    Layer& layer() { return *m_layer; }
    Layer const& layer() const { return *m_layer; }

    std::vector<std::shared_ptr<View>> const& subviews() const { return m_subviews; }
    // Adds the view last, that is above every other subview (removing it first when present).
    void add_subview(std::shared_ptr<View> view);
    void remove_from_superview();
    View* superview() const { return m_superview; }
    // The first subview with the tag, in subview order, or null.
    std::shared_ptr<View> view_with_tag(int tag) const;

    // The host the view's tree is attached to, or null.
    WindowHost* window() const;

    // Point conversions between this view and the window (content view) coordinates.
    Point convert_from_window(Point p) const;
    Point convert_to_window(Point p) const;
    Rect convert_rect_to_window(Rect r) const;

    // Hit test of a point in the superview's coordinates: the deepest view that takes it, or null
    // when the click passes through. The default takes points inside an unhidden view's frame.
    virtual View* hit_test(Point point_in_superview);
    // Where, in view coordinates, hit_test can answer with this view or one of its subviews; a
    // view that overrides hit_test overrides this to match it exactly (it becomes the GTK input
    // shape). The default: the bounds of an unhidden view.
    virtual std::vector<Rect> hit_regions() const;

    virtual void mouse_down(MouseEvent const&) {}
    virtual void mouse_dragged(MouseEvent const&) {}
    virtual void mouse_up(MouseEvent const&) {}
    virtual void mouse_entered(MouseEvent const&) {}
    virtual void mouse_exited(MouseEvent const&) {}
    virtual void mouse_moved(MouseEvent const&) {}
    // Called when the view's frame or attachment changes; a view replaces its tracking area here.
    virtual void update_tracking_areas() {}

    // One tracking area (in view coordinates) or none: entered, exited and moved events come for it.
    void set_tracking_area(std::optional<Rect> area) { m_tracking = area; }
    std::optional<Rect> const& tracking_area() const { return m_tracking; }
    bool pointer_inside_tracking() const { return m_pointer_inside; }
    void set_pointer_inside_tracking(bool inside) { m_pointer_inside = inside; }

    // Asks the host to draw again and to recompute where clicks land.
    void set_needs_display();

    // Called by a host when the tree is attached to it or detached.
    void set_window_host(WindowHost* host);

    // Drawing hook for views that draw more than their layers (buttons), called with the context
    // in the view's coordinates (origin bottom-left, points); cairo stays out of this header.
    virtual void draw_content(void* cairo_context, double now) const {
        (void)cairo_context;
        (void)now;
    }

private:
    Rect m_frame;
    bool m_hidden = false;
    FadingValue m_alpha;
    int m_tag = 0;
    std::optional<std::string> m_tooltip;
    std::shared_ptr<Layer> m_layer;
    std::vector<std::shared_ptr<View>> m_subviews;
    View* m_superview = nullptr;
    WindowHost* m_host = nullptr;  // set on the root by its host, read through the superviews
    std::optional<Rect> m_tracking;
    bool m_pointer_inside = false;
};

// A push button drawn by us: an optional glyph by symbol name, an optional title, a tint.
// The action runs on mouse up after a mouse down on the button.
class Button : public View {
public:
    std::function<void(Button&)> action;
    // Symbol names with our own glyphs: "play.fill", "pause.fill",
    // "arrow.down.left.and.arrow.up.right.rectangle.fill" and
    // "arrow.up.right.and.arrow.down.left.rectangle.fill". Others draw nothing.
    std::optional<std::string> symbol;
    std::optional<std::string> title;
    Color tint = Color::white(1);
    bool bordered = false;

    void mouse_down(MouseEvent const&) override { m_pressed = true; }
    void mouse_up(MouseEvent const&) override;
    // Runs the action as a click would.
    void perform_click();
    void draw_content(void* cairo_context, double now) const override;

private:
    bool m_pressed = false;
};

// Delivers a pointer position to the tracking areas of the tree: entered, exited, and moved (not
// while a button is down, when the pressed view gets dragged events instead).
void deliver_pointer_tracking(View& root, MouseEvent const& event, bool button_down);

// Whether a glyph exists for the symbol name.
bool has_symbol_glyph(std::string const& symbol);

}  // namespace platform::ui
