#include "platform/ui/render.h"

#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "platform/media/image_convert.h"
#include "platform/runtime/row_pool.h"

namespace platform::ui {

namespace {

std::mutex g_stats_mutex;  // guards g_stats
DrawStats g_stats;

std::shared_ptr<void> wrap_surface(cairo_surface_t* surface) {
    return std::shared_ptr<void>(surface, [](void* s) { cairo_surface_destroy(static_cast<cairo_surface_t*>(s)); });
}

cairo_surface_t* as_surface(std::shared_ptr<void> const& p) { return static_cast<cairo_surface_t*>(p.get()); }

// Straight RGBA bytes into cairo's premultiplied native-endian ARGB, rows on the row pool.
void rgba_rows_to_cairo(std::uint8_t const* src, int src_stride, std::uint8_t* dst, int dst_stride, int width,
                        int height, bool premultiply) {
    runtime::row_pool().parallel_for(height, 16, [&](std::int64_t begin, std::int64_t end) {
        for (auto y = begin; y < end; ++y) {
            auto const* s = src + y * src_stride;
            auto* d = reinterpret_cast<std::uint32_t*>(dst + y * dst_stride);
            for (int x = 0; x < width; ++x) {
                std::uint32_t r = s[4 * x], g = s[4 * x + 1], b = s[4 * x + 2], a = s[4 * x + 3];
                if (premultiply && a != 255) {
                    r = (r * a + 127) / 255;
                    g = (g * a + 127) / 255;
                    b = (b * a + 127) / 255;
                }
                d[x] = (a << 24) | (r << 16) | (g << 8) | b;
            }
        }
    });
}

std::shared_ptr<void> surface_from_rgba(media::Image const& image) {
    if (image.format() == media::PixelFormat::Nv12 || image.empty()) return nullptr;
    auto* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width(), image.height());
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    cairo_surface_flush(surface);
    auto const* src = image.plane(0);
    std::vector<std::uint8_t> swapped;
    if (image.format() == media::PixelFormat::Bgra) {
        // Bgra in memory is already cairo's order on little-endian machines, apart from premultiplying.
        swapped.resize(static_cast<std::size_t>(image.width()) * image.height() * 4);
        for (int y = 0; y < image.height(); ++y) {
            auto const* s = src + static_cast<std::size_t>(y) * image.stride(0);
            auto* d = swapped.data() + static_cast<std::size_t>(y) * image.width() * 4;
            for (int x = 0; x < image.width(); ++x) {
                d[4 * x] = s[4 * x + 2];
                d[4 * x + 1] = s[4 * x + 1];
                d[4 * x + 2] = s[4 * x];
                d[4 * x + 3] = s[4 * x + 3];
            }
        }
        rgba_rows_to_cairo(swapped.data(), image.width() * 4, cairo_image_surface_get_data(surface),
                           cairo_image_surface_get_stride(surface), image.width(), image.height(), true);
    } else {
        rgba_rows_to_cairo(src, image.stride(0), cairo_image_surface_get_data(surface),
                           cairo_image_surface_get_stride(surface), image.width(), image.height(), true);
    }
    cairo_surface_mark_dirty(surface);
    return wrap_surface(surface);
}

// An NV12 frame converted at the device size it is drawn at (sides of the unrotated picture).
std::shared_ptr<void> surface_from_nv12(media::Image const& image, int device_width, int device_height) {
    auto rgba = media::Image::create(media::PixelFormat::Rgba, device_width, device_height);
    if (!rgba) return nullptr;
    if (!media::yuv420_to_rgba(media::yuv420_view(image.view()), rgba->view())) return nullptr;
    auto* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, device_width, device_height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    cairo_surface_flush(surface);
    rgba_rows_to_cairo(rgba->plane(0), rgba->stride(0), cairo_image_surface_get_data(surface),
                       cairo_image_surface_get_stride(surface), device_width, device_height, false);
    cairo_surface_mark_dirty(surface);
    return wrap_surface(surface);
}

void rounded_rect_path(cairo_t* cr, Rect r, double radius) {
    radius = std::clamp(radius, 0.0, std::min(r.width, r.height) / 2);
    cairo_new_sub_path(cr);
    if (radius <= 0) {
        cairo_rectangle(cr, r.x, r.y, r.width, r.height);
        return;
    }
    cairo_arc(cr, r.x + r.width - radius, r.y + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, r.x + r.width - radius, r.y + r.height - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, r.x + radius, r.y + r.height - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, r.x + radius, r.y + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

void set_color(cairo_t* cr, Color c, double alpha) {
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, std::clamp(c.alpha * alpha, 0.0, 1.0));
}

// The user-space to device scale (points to pixels) now in effect.
double device_scale(cairo_t* cr) {
    double x = 1, y = 0;
    cairo_user_to_device_distance(cr, &x, &y);
    return std::hypot(x, y);
}

// Draws an image surface of sw x sh over rect r, upright (the context's y grows upward).
void paint_surface(cairo_t* cr, cairo_surface_t* surface, int sw, int sh, Rect r, int rotation, double alpha) {
    cairo_save(cr);
    cairo_translate(cr, r.x + r.width / 2, r.y + r.height / 2);
    // Clockwise on screen is a negative angle in y-up user space.
    cairo_rotate(cr, -rotation * M_PI / 180.0);
    bool swapped = rotation == 90 || rotation == 270;
    double w = swapped ? r.height : r.width, h = swapped ? r.width : r.height;
    cairo_scale(cr, w / sw, -h / sh);
    cairo_translate(cr, -sw / 2.0, -sh / 2.0);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
    if (alpha >= 1)
        cairo_paint(cr);
    else
        cairo_paint_with_alpha(cr, alpha);
    cairo_restore(cr);
}

void draw_display_frame(cairo_t* cr, DisplayLayer& layer, Rect bounds, double alpha, double now) {
    auto const& frame = layer.current_frame();
    if (!frame) return;
    auto upright = *layer.upright_size();
    Rect shown = layer.gravity == VideoGravity::ResizeAspect ? aspect_fit(upright, bounds) : aspect_fill(upright, bounds);
    double scale = device_scale(cr);
    bool swapped = frame->rotation_degrees == 90 || frame->rotation_degrees == 270;
    int dw = std::max(1, static_cast<int>(std::lround((swapped ? shown.height : shown.width) * scale)));
    int dh = std::max(1, static_cast<int>(std::lround((swapped ? shown.width : shown.height) * scale)));
    dw = std::min(dw, frame->image->width() * 4);
    dh = std::min(dh, frame->image->height() * 4);
    auto& converted = layer.converted();
    if (converted.source != frame->image.get() || converted.device_width != dw || converted.device_height != dh ||
        !converted.surface) {
        auto started = std::chrono::steady_clock::now();
        converted = {frame->image.get(), dw, dh, surface_from_nv12(*frame->image, dw, dh)};
        std::lock_guard lock(g_stats_mutex);
        ++g_stats.conversions;
        (void)started;
    }
    if (converted.surface) {
        cairo_save(cr);
        if (layer.gravity == VideoGravity::ResizeAspectFill) {
            cairo_rectangle(cr, bounds.x, bounds.y, bounds.width, bounds.height);
            cairo_clip(cr);
        }
        paint_surface(cr, as_surface(converted.surface), dw, dh, shown, frame->rotation_degrees, alpha);
        cairo_restore(cr);
    }
    layer.mark_drawn(now);
}

void draw_layer(cairo_t* cr, Layer& layer, double now, double parent_alpha);
void draw_view(cairo_t* cr, View& view, double now, double parent_alpha);

// Shadow of a layer with a shape of its own (a background or a border): a few widening soft edges.
void draw_shadow(cairo_t* cr, Layer const& layer, Rect bounds, double alpha) {
    double a = layer.shadow_opacity * layer.shadow_color.alpha * alpha;
    if (a <= 0 || (!layer.background && layer.border_width <= 0)) return;
    Rect r{bounds.x + layer.shadow_offset.x, bounds.y + layer.shadow_offset.y, bounds.width, bounds.height};
    int steps = std::max(1, static_cast<int>(std::ceil(layer.shadow_radius)));
    for (int i = steps; i >= 1; --i) {
        double grow = layer.shadow_radius * i / steps;
        rounded_rect_path(cr, r.grown(grow / 2), layer.corner_radius + grow / 2);
        set_color(cr, {layer.shadow_color.red, layer.shadow_color.green, layer.shadow_color.blue, 1},
                  a / (steps + 1));
        cairo_fill(cr);
    }
    rounded_rect_path(cr, r, layer.corner_radius);
    set_color(cr, {layer.shadow_color.red, layer.shadow_color.green, layer.shadow_color.blue, 1}, a / (steps + 1));
    cairo_fill(cr);
}

void draw_layer_body(cairo_t* cr, Layer& layer, Rect bounds, double now, double alpha) {
    draw_shadow(cr, layer, bounds, alpha);
    if (layer.background) {
        rounded_rect_path(cr, bounds, layer.corner_radius);
        set_color(cr, *layer.background, alpha);
        cairo_fill(cr);
    }
    bool clip = layer.masks_to_bounds;
    if (clip) {
        cairo_save(cr);
        rounded_rect_path(cr, bounds, layer.corner_radius);
        cairo_clip(cr);
    }
    if (layer.kind() == LayerKind::Display) {
        draw_display_frame(cr, static_cast<DisplayLayer&>(layer), bounds, alpha, now);
    } else if (layer.contents) {
        auto& cache = layer.contents_cache;
        if (cache.source.lock() != layer.contents || !cache.surface) {
            cache.source = layer.contents;
            cache.surface = surface_from_rgba(*layer.contents);
            std::lock_guard lock(g_stats_mutex);
            ++g_stats.conversions;
        }
        if (cache.surface)
            paint_surface(cr, as_surface(cache.surface), layer.contents->width(), layer.contents->height(), bounds, 0,
                          alpha);
    }
    if (clip) cairo_restore(cr);
}

void draw_border(cairo_t* cr, Layer const& layer, Rect bounds, double alpha) {
    if (layer.border_width <= 0) return;
    double w = layer.border_width;
    rounded_rect_path(cr, bounds.inset(w / 2), std::max(layer.corner_radius - w / 2, 0.0));
    set_color(cr, layer.border_color, alpha);
    cairo_set_line_width(cr, w);
    cairo_stroke(cr);
}

using Item = std::variant<Layer*, View*>;

// Sublayers and subviews of a view, by z then insertion (layers first at equal z: the view's
// own sublayers sit below subviews of the same z, as a view's layer is added after them).
std::vector<Item> children_by_z(Layer& layer, View* view) {
    std::vector<std::pair<double, Item>> items;
    for (auto const& sub : layer.sublayers()) items.push_back({sub->z, sub.get()});
    if (view)
        for (auto const& sub : view->subviews()) items.push_back({sub->layer().z, sub.get()});
    std::stable_sort(items.begin(), items.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    std::vector<Item> out;
    for (auto& [z, item] : items) out.push_back(item);
    return out;
}

void draw_children(cairo_t* cr, Layer& layer, View* view, Rect bounds, double now, double alpha) {
    bool clip = layer.masks_to_bounds;
    if (clip) {
        cairo_save(cr);
        rounded_rect_path(cr, bounds, layer.corner_radius);
        cairo_clip(cr);
    }
    for (auto& item : children_by_z(layer, view)) {
        if (auto* sub = std::get_if<Layer*>(&item))
            draw_layer(cr, **sub, now, alpha);
        else
            draw_view(cr, *std::get<View*>(item), now, alpha);
    }
    if (clip) cairo_restore(cr);
}

void draw_layer(cairo_t* cr, Layer& layer, double now, double parent_alpha) {
    if (layer.hidden) return;
    double alpha = parent_alpha * layer.presented_opacity(now);
    if (alpha <= 0) return;
    cairo_save(cr);
    cairo_translate(cr, layer.frame.x, layer.frame.y);
    Rect bounds = layer.bounds();
    draw_layer_body(cr, layer, bounds, now, alpha);
    draw_children(cr, layer, nullptr, bounds, now, alpha);
    draw_border(cr, layer, bounds, alpha);
    cairo_restore(cr);
}

void draw_view(cairo_t* cr, View& view, double now, double parent_alpha) {
    if (view.hidden()) return;
    double alpha = parent_alpha * view.presented_alpha(now) * view.layer().presented_opacity(now);
    if (alpha <= 0) return;
    cairo_save(cr);
    cairo_translate(cr, view.frame().x, view.frame().y);
    Rect bounds = view.bounds();
    auto& layer = view.layer();
    if (!layer.hidden) {
        draw_layer_body(cr, layer, bounds, now, alpha);
        if (alpha < 1) {
            cairo_push_group(cr);
            view.draw_content(cr, now);
            cairo_pop_group_to_source(cr);
            cairo_paint_with_alpha(cr, alpha);
        } else {
            view.draw_content(cr, now);
        }
        draw_children(cr, layer, &view, bounds, now, alpha);
        draw_border(cr, layer, bounds, alpha);
    }
    cairo_restore(cr);
}

void collect_regions(View& view, Point origin, std::vector<Rect>& out) {
    if (view.hidden()) return;
    Point here{origin.x + view.frame().x, origin.y + view.frame().y};
    for (auto const& r : view.hit_regions())
        if (r.width > 0 && r.height > 0) out.push_back({here.x + r.x, here.y + r.y, r.width, r.height});
}

// Two arrows along the diagonal of a w x h box: outward (expand) or inward (restore).
void diagonal_arrows(cairo_t* cr, Rect box, bool outward) {
    double cx = box.x + box.width / 2, cy = box.y + box.height / 2;
    double dx = box.width * 0.30, dy = box.height * 0.30, head = std::min(box.width, box.height) * 0.16;
    for (int sign : {1, -1}) {
        // Tip and tail along (sign*dx, sign*dy) from the centre.
        double tx = outward ? cx + sign * dx : cx + sign * dx * 0.15;
        double ty = outward ? cy + sign * dy : cy + sign * dy * 0.15;
        double fx = outward ? cx + sign * dx * 0.15 : cx + sign * dx;
        double fy = outward ? cy + sign * dy * 0.15 : cy + sign * dy;
        cairo_move_to(cr, fx, fy);
        cairo_line_to(cr, tx, ty);
        cairo_stroke(cr);
        double ux = (tx - fx), uy = (ty - fy), len = std::hypot(ux, uy);
        if (len <= 0) continue;
        ux /= len;
        uy /= len;
        cairo_move_to(cr, tx - std::copysign(head, ux), ty);
        cairo_line_to(cr, tx, ty);
        cairo_line_to(cr, tx, ty - std::copysign(head, uy));
        cairo_stroke(cr);
    }
}

void draw_glyph(cairo_t* cr, std::string const& symbol, Rect b, Color tint) {
    double side = std::min(b.width, b.height) * 0.6;
    Rect g{b.x + (b.width - side) / 2, b.y + (b.height - side) / 2, side, side};
    cairo_set_source_rgba(cr, tint.red, tint.green, tint.blue, tint.alpha);
    if (symbol == "play.fill") {
        cairo_move_to(cr, g.x + side * 0.18, g.y);
        cairo_line_to(cr, g.x + side * 0.18, g.y + side);
        cairo_line_to(cr, g.x + side, g.y + side / 2);
        cairo_close_path(cr);
        cairo_fill(cr);
    } else if (symbol == "pause.fill") {
        double bar = side * 0.3;
        cairo_rectangle(cr, g.x + side * 0.1, g.y, bar, side);
        cairo_rectangle(cr, g.x + side * 0.9 - bar, g.y, bar, side);
        cairo_fill(cr);
    } else if (has_symbol_glyph(symbol)) {
        Rect r{g.x, g.y + side * 0.12, side, side * 0.76};
        rounded_rect_path(cr, r, side * 0.12);
        cairo_fill(cr);
        // The arrows are cut out of the filled rectangle.
        cairo_save(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_set_line_width(cr, side * 0.08);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        diagonal_arrows(cr, r.inset(side * 0.06),
                        symbol == "arrow.down.left.and.arrow.up.right.rectangle.fill");
        cairo_restore(cr);
    }
}

}  // namespace

void Button::draw_content(void* cairo_context, double now) const {
    (void)now;
    auto* cr = static_cast<cairo_t*>(cairo_context);
    Rect b = bounds();
    if (bordered) {
        rounded_rect_path(cr, b.inset(0.5), 6);
        cairo_set_source_rgba(cr, tint.red, tint.green, tint.blue, 0.6 * tint.alpha);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
    }
    if (symbol) {
        // Glyphs cut out with CLEAR need their own group so they do not punch through what is below.
        cairo_push_group(cr);
        draw_glyph(cr, *symbol, b, tint);
        cairo_pop_group_to_source(cr);
        cairo_paint(cr);
    }
    if (title) {
        cairo_save(cr);
        cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        cairo_set_font_size(cr, std::clamp(b.height * 0.42, 8.0, 18.0));
        cairo_text_extents_t extents;
        cairo_text_extents(cr, title->c_str(), &extents);
        // Text runs with y down: flip locally around the baseline.
        double x = b.x + (b.width - extents.width) / 2 - extents.x_bearing;
        double y = b.y + (b.height - extents.height) / 2 + (extents.height + extents.y_bearing);
        cairo_translate(cr, x, y);
        cairo_scale(cr, 1, -1);
        cairo_move_to(cr, 0, 0);
        cairo_set_source_rgba(cr, tint.red, tint.green, tint.blue, tint.alpha);
        cairo_show_text(cr, title->c_str());
        cairo_restore(cr);
    }
}

void draw_view_tree(void* cairo_context, View& root, int device_height, DrawOptions const& options) {
    auto started = std::chrono::steady_clock::now();
    auto* cr = static_cast<cairo_t*>(cairo_context);
    cairo_save(cr);
    if (options.clear) {
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    }
    // Points with y up: one flip for the whole tree.
    cairo_translate(cr, 0, device_height);
    cairo_scale(cr, options.scale, -options.scale);
    cairo_translate(cr, -root.frame().x, -root.frame().y);
    draw_view(cr, root, options.now, 1);
    cairo_restore(cr);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::lock_guard lock(g_stats_mutex);
    ++g_stats.draws;
    g_stats.draw_seconds += seconds;
}

Result<media::Image> rasterize(View& root, DrawOptions const& options) {
    int w = std::max(1, static_cast<int>(std::lround(root.frame().width * options.scale)));
    int h = std::max(1, static_cast<int>(std::lround(root.frame().height * options.scale)));
    auto* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return fail("cannot make a {} x {} drawing surface", w, h);
    }
    auto* cr = cairo_create(surface);
    draw_view_tree(cr, root, h, options);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    auto image = TRY(media::Image::create(media::PixelFormat::Rgba, w, h));
    auto const* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < h; ++y) {
        auto const* s = reinterpret_cast<std::uint32_t const*>(data + static_cast<std::size_t>(y) * stride);
        auto* d = image.plane(0) + static_cast<std::size_t>(y) * image.stride(0);
        for (int x = 0; x < w; ++x) {
            std::uint32_t p = s[x];
            std::uint32_t a = p >> 24, r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
            if (a != 0 && a != 255) {
                r = std::min<std::uint32_t>(255, (r * 255 + a / 2) / a);
                g = std::min<std::uint32_t>(255, (g * 255 + a / 2) / a);
                b = std::min<std::uint32_t>(255, (b * 255 + a / 2) / a);
            }
            d[4 * x] = static_cast<std::uint8_t>(r);
            d[4 * x + 1] = static_cast<std::uint8_t>(g);
            d[4 * x + 2] = static_cast<std::uint8_t>(b);
            d[4 * x + 3] = static_cast<std::uint8_t>(a);
        }
    }
    cairo_surface_destroy(surface);
    return image;
}

Result<void> write_png(media::Image const& image, std::filesystem::path const& path) {
    if (image.format() == media::PixelFormat::Nv12) return fail("write_png needs an Rgba image");
    auto surface = surface_from_rgba(image);
    if (!surface) return fail("cannot convert a {} x {} image", image.width(), image.height());
    auto temporary = path;
    temporary += ".tmp";
    if (cairo_surface_write_to_png(as_surface(surface), temporary.c_str()) != CAIRO_STATUS_SUCCESS)
        return fail("failed to write '{}'", path.string());
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec) return fail("failed to write '{}': {}", path.string(), ec.message());
    return {};
}

DrawStats draw_stats() {
    std::lock_guard lock(g_stats_mutex);
    return g_stats;
}

std::vector<Rect> input_rects(View& root) {
    std::vector<Rect> out;
    if (root.hidden()) return out;
    for (auto const& sub : root.subviews()) collect_regions(*sub, {0, 0}, out);
    return out;
}

}  // namespace platform::ui
