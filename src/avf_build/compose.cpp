#include "src/avf_build/compose.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/media/image_convert.h"
#include "src/previewserve/video_render.h"

namespace fendra::avf_build {

using platform::media::Image;
using platform::media::ImageView;
using platform::media::PixelFormat;
namespace composite = platform::media::composite;

namespace {

double round_half_away(double v) { return std::round(v); }

std::uint32_t clamp_u32(double v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(v);
}

constexpr composite::Color kBlack{0, 0, 0, 1}, kWhite{1, 1, 1, 1}, kClear{0, 0, 0, 0};

// One click ring: a gradient from the ring's colour at its radius to clear at the outer edge,
// with the hole inside blended away by a second gradient, so the opacity falls off linearly on
// both sides of the radius.
std::optional<composite::Recipe> ring_recipe(ClickRingSample const& s, double W, double H) {
    double const m = std::max(std::min(W, H), 1.0);
    auto const shape = previewserve::video_render::click_ring_shape(m, s.progress);
    double const cx = s.x * W, cy = H - s.y * H;
    double const r = shape.radius, w = shape.half_width, o = shape.opacity;
    if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(r) || !std::isfinite(w) || !std::isfinite(o) || !(o > 0) ||
        !(w > 0))
        return std::nullopt;
    auto const gradient = composite::Recipe::radial_gradient(cx, cy, r, r + w, {1, 1, 1, static_cast<float>(o)}, kClear);
    auto const hole = composite::Recipe::radial_gradient(cx, cy, std::max(r - w, 0.0), r, kWhite, kClear);
    double const reach = r + w + 1;
    return composite::Recipe::blend_with_mask(composite::Recipe::empty(), gradient, hole)
        .cropped({cx - reach, cy - reach, 2 * reach, 2 * reach});
}

}  // namespace

double bubble_fraction(float value, double fallback) {
    double const v = value;
    if (v > 0 && v <= 1) return v;
    if (v > 1) return v / 100.0;
    return fallback;
}

std::optional<BubbleGeometry> compute_bubble_geometry(double W, double H, float size_percent, float padding_percent,
                                                      previewserve::BubbleCorner corner) {
    if (!(std::min(W, H) > 0)) return std::nullopt;
    double const m = std::max(std::min(W, H), 2.0);
    double const s = bubble_fraction(size_percent, 0.24), q = bubble_fraction(padding_percent, 0.04);
    BubbleGeometry g;
    g.diameter = std::max(round_half_away(m * s), 24.0);
    double const P = std::max(round_half_away(m * q), 0.0);
    bool const right = corner == previewserve::BubbleCorner::TopRight || corner == previewserve::BubbleCorner::BottomRight;
    bool const top = corner == previewserve::BubbleCorner::TopLeft || corner == previewserve::BubbleCorner::TopRight;
    g.x = right ? std::max(W - g.diameter - P, 0.0) : P;
    g.y = top ? std::max(H - g.diameter - P, 0.0) : P;
    double const D = g.diameter;
    g.bar_width = std::max(0.01 * D, 1.5);
    double const margin = std::ceil(g.bar_width + 2);
    g.bar_extra_length = 0.04 * D;
    g.bar_min_length = 0.015 * D;
    g.ring_radius = 0.5 * D + 0.025 * D;
    double const reach = g.bar_extra_length + g.bar_min_length + g.ring_radius;
    g.cx = g.x + D / 2;
    g.cy = g.y + D / 2;
    g.canvas_ox = std::floor(g.cx - reach - margin);
    g.canvas_oy = std::floor(g.cy - reach - margin);
    g.canvas_width = clamp_u32(round_half_away(std::max(std::ceil(margin + reach + g.cx) - g.canvas_ox, 1.0)));
    g.canvas_height = clamp_u32(round_half_away(std::max(std::ceil(margin + reach + g.cy) - g.canvas_oy, 1.0)));
    g.canvas_cx = g.cx - g.canvas_ox;
    g.canvas_cy = g.cy - g.canvas_oy;
    return g;
}

platform::Result<BarsImage> rasterize_bars_rgba(BubbleGeometry const& g, std::span<float const> levels) {
    if (g.canvas_width == 0 || g.canvas_height == 0) return platform::fail("bars canvas dimensions were zero");
    unsigned __int128 const bytes = static_cast<unsigned __int128>(g.canvas_width) * g.canvas_height * 4;
    if (bytes > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()))
        return platform::fail("bars canvas dimensions overflowed");
    BarsImage img;
    img.width = g.canvas_width;
    img.height = g.canvas_height;
    img.rgba.assign(static_cast<std::size_t>(bytes), 0);
    double const half = g.bar_width / 2;
    for (int i = 0; i < kAudiogramBars; ++i) {
        double const a = static_cast<double>(i) * M_PI / 24.0;
        double const ca = std::cos(a), sa = std::sin(a);
        float const level = i < static_cast<int>(levels.size()) ? std::clamp(levels[static_cast<std::size_t>(i)], 0.0f, 1.0f) : 0.0f;
        double const r0 = g.ring_radius, r1 = g.ring_radius + g.bar_min_length + g.bar_extra_length * level;
        // Corners of the bar: along (ca, sa) across, along (-sa, ca) outwards.
        double xs[4], ys[4];
        int k = 0;
        for (double across : {-half, half})
            for (double out : {r0, r1}) {
                xs[k] = g.canvas_cx + across * ca - out * sa;
                ys[k] = g.canvas_cy + across * sa + out * ca;
                ++k;
            }
        double const c0 = std::max(std::floor(*std::min_element(xs, xs + 4)), 0.0);
        double const c1 = std::min(std::ceil(*std::max_element(xs, xs + 4)), static_cast<double>(img.width) - 1);
        double const q0 = std::max(std::floor(*std::min_element(ys, ys + 4)), 0.0);
        double const q1 = std::min(std::ceil(*std::max_element(ys, ys + 4)), static_cast<double>(img.height) - 1);
        if (c1 < c0 || q1 < q0) continue;
        for (auto r = static_cast<std::int64_t>(q0); r <= static_cast<std::int64_t>(q1); ++r)
            for (auto c = static_cast<std::int64_t>(c0); c <= static_cast<std::int64_t>(c1); ++c) {
                int inside = 0;
                for (double oy : {0.25, 0.75})
                    for (double ox : {0.25, 0.75}) {
                        double const dx = static_cast<double>(c) + ox - g.canvas_cx;
                        double const dy = static_cast<double>(r) + oy - g.canvas_cy;
                        double const across = ca * dx + sa * dy;
                        double const along = ca * dy - sa * dx;
                        if (std::abs(across) <= half && along >= r0 && along <= r1) ++inside;
                    }
                if (inside == 0) continue;
                std::uint32_t const v = (195u * inside + 2) / 4, alpha = (230u * inside + 2) / 4;
                std::uint8_t* px = img.rgba.data() + (static_cast<std::size_t>(r) * img.width + static_cast<std::size_t>(c)) * 4;
                std::uint32_t const src[4] = {v, v, v, alpha};
                for (int b = 0; b < 4; ++b) {
                    std::uint64_t const blended = (static_cast<std::uint64_t>(px[b]) * (255 - alpha) + 127) * 32897 >> 23;
                    px[b] = static_cast<std::uint8_t>(std::min<std::uint64_t>(255, src[b] + blended));
                }
            }
    }
    return img;
}

composite::Recipe bubble_disc_mask(BubbleGeometry const& g) {
    return composite::Recipe::radial_gradient(g.cx, g.cy, std::max(g.diameter / 2 - 1, 1.0), std::max(g.diameter / 2, 2.0),
                                              kWhite, kClear)
        .cropped({g.x, g.y, g.diameter, g.diameter});
}

platform::Result<void> compose_frame(ComposeInputs const& in, ImageView const& out) {
    using composite::Affine;
    using composite::Recipe;
    std::uint32_t const W = in.width, H = in.height;
    bool const format_ok = out.format == PixelFormat::Rgba || (out.format == PixelFormat::Nv12 && W % 2 == 0 && H % 2 == 0);
    if (!format_ok || out.width != static_cast<int>(W) || out.height != static_cast<int>(H) || W == 0 || H == 0)
        return platform::fail("compose_frame: the output is not an Rgba or Nv12 picture of {}x{}", W, H);
    double const Wd = W, Hd = H;
    composite::Rect const frame{0, 0, Wd, Hd};
    Recipe const canvas = Recipe::constant(kBlack).cropped(frame);
    Recipe picture = canvas;

    // Base picture: placement, then the zoom, over the black canvas. The canvas is left unzoomed:
    // a zoom of at least 1 maps the frame over itself, so only what lies outside it differs.
    if (in.base && in.base->width > 0 && in.base->height > 0) {
        Recipe base = TRY(Recipe::borrow(*in.base));
        double const ew = in.base->width, eh = in.base->height;
        double sx = Wd / ew, sy = Hd / eh;
        if (in.scaling == ScalingMode::Fill) sx = sy = std::max(sx, sy);
        else if (in.scaling == ScalingMode::Fit) sx = sy = std::min(sx, sy);
        double const tx = (Wd - ew * sx) / 2, ty = (Hd - eh * sy) / 2;
        if (!(std::abs(sx - 1) < 0.001 && std::abs(sy - 1) < 0.001 && std::abs(tx) < 0.001 && std::abs(ty) < 0.001))
            base = base.transformed({sx, 0, 0, sy, tx, ty}, in.sampling);
        base = base.cropped(frame);
        if (in.viewport && (in.viewport->width < 1 || in.viewport->height < 1) && in.viewport->width > 0 &&
            in.viewport->height > 0) {
            auto const& v = *in.viewport;
            double const s = 1.0 / v.width;
            base = base.transformed({s, 0, 0, s, -s * v.x * Wd, -s * (1 - v.y - v.height) * Hd}, in.sampling);
        }
        picture = base.over(canvas);
    }

    for (auto const& r : in.rings)
        if (auto ring = ring_recipe(r, Wd, Hd)) picture = ring->over(picture);

    if (in.bubble) {
        auto const& b = *in.bubble;
        auto const& g = b.geometry;
        if (b.bars && b.bars->width > 0 && b.bars->height > 0) {
            auto const view = platform::media::packed_rgba_view(const_cast<std::uint8_t*>(b.bars->rgba.data()),
                                                                static_cast<int>(b.bars->width), static_cast<int>(b.bars->height));
            Recipe const bars = TRY(Recipe::borrow(view));
            picture = bars.transformed(Affine::translate(g.canvas_ox, g.canvas_oy), in.sampling).over(picture);
        }
        if (b.camera.width > 0 && b.camera.height > 0) {
            double const D = g.diameter;
            double const cw = b.camera.width, ch = b.camera.height;
            double const k = std::max(D / cw, D / ch);
            Recipe const camera =
                TRY(Recipe::borrow(b.camera)).transformed({k, 0, 0, k, g.x - (cw * k - D) / 2, g.y - (ch * k - D) / 2}, in.sampling);
            picture = Recipe::blend_with_mask(camera, picture, b.mask ? *b.mask : bubble_disc_mask(g));
        }
    }
    return composite::render(picture, out);
}

}  // namespace fendra::avf_build
