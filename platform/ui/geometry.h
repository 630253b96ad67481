#pragma once

#include <algorithm>
#include <cmath>

// Geometry of the overlay layers and views, in points. A view's own coordinates have their origin
// at its bottom-left corner and y grows upward; a backend flips once when it draws and when it
// turns pointer positions into view points.
namespace platform::ui {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(Point const&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(Size const&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(Rect const&) const = default;

    double max_x() const { return x + width; }
    double max_y() const { return y + height; }
    Size size() const { return {width, height}; }
    // Edges included.
    bool contains(Point p) const { return p.x >= x && p.x <= x + width && p.y >= y && p.y <= y + height; }
    // Grown by d on every side (shrunk for negative d).
    Rect inset(double d) const { return {x + d, y + d, width - 2 * d, height - 2 * d}; }
    Rect grown(double d) const { return inset(-d); }
    bool empty() const { return !(width > 0) || !(height > 0); }
};

inline Rect union_rect(Rect const& a, Rect const& b) {
    double x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    double x1 = std::max(a.max_x(), b.max_x()), y1 = std::max(a.max_y(), b.max_y());
    return {x0, y0, x1 - x0, y1 - y0};
}

inline Rect intersect_rect(Rect const& a, Rect const& b) {
    double x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    double x1 = std::min(a.max_x(), b.max_x()), y1 = std::min(a.max_y(), b.max_y());
    if (x1 <= x0 || y1 <= y0) return {x0, y0, 0, 0};
    return {x0, y0, x1 - x0, y1 - y0};
}

// Content of size (cw, ch) fitted into `r` keeping its aspect and centred: both sides at least 1.
inline Rect aspect_fit(Size content, Rect const& r) {
    double w = std::max(r.width, 1.0), h = std::max(r.height, 1.0);
    double cw = std::max(content.width, 1.0), ch = std::max(content.height, 1.0);
    double s = std::max(std::min(w / cw, h / ch), 0.0);
    double fw = std::max(cw * s, 1.0), fh = std::max(ch * s, 1.0);
    return {r.x + (w - fw) / 2, r.y + (h - fh) / 2, fw, fh};
}

// Content of size (cw, ch) scaled to cover `r` keeping its aspect and centred.
inline Rect aspect_fill(Size content, Rect const& r) {
    double cw = std::max(content.width, 1.0), ch = std::max(content.height, 1.0);
    double s = std::max(r.width / cw, r.height / ch);
    double fw = cw * s, fh = ch * s;
    return {r.x + (r.width - fw) / 2, r.y + (r.height - fh) / 2, fw, fh};
}

}  // namespace platform::ui
