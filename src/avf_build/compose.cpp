#include "src/avf_build/compose.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/media/image_convert.h"
#include "platform/runtime/row_pool.h"
#include "src/previewserve/video_render.h"

namespace fendra::avf_build {

using platform::media::Image;
using platform::media::ImageView;
using platform::media::PixelFormat;

namespace {

double round_half_away(double v) { return std::round(v); }

std::uint32_t clamp_u32(double v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(v);
}

template <class Fn>
void rows(std::int64_t n, std::uint32_t width, Fn&& fn) {
    if (n <= 0) return;
    std::int64_t const grain = std::max<std::int64_t>(1, 65536 / std::max<std::uint32_t>(width, 1));
    platform::runtime::row_pool().parallel_for(n, grain, [&](std::int64_t a, std::int64_t b) {
        for (std::int64_t r = a; r < b; ++r) fn(r);
    });
}

// An Rgba copy of an Nv12 picture (a packed one is used as it is).
struct RgbaSource {
    ImageView view;
    Image owned;
};

platform::Result<void> as_rgba(ImageView const& in, RgbaSource& out) {
    if (in.format == PixelFormat::Rgba) {
        out.view = in;
        return {};
    }
    if (in.format != PixelFormat::Nv12) return platform::fail("compose_frame: unsupported source format");
    out.owned = TRY(Image::create(PixelFormat::Rgba, in.width, in.height));
    TRY_VOID(platform::media::yuv420_to_rgba(platform::media::yuv420_view(in), out.owned.view()));
    out.view = out.owned.view();
    return {};
}

// Bilinear weights of one axis: for output sample i the two source indices (either may lie
// outside the picture, which counts as transparent) and the weight of the second.
struct Tap {
    int i0;
    float f;
};

inline void sample_bilinear(ImageView const& src, Tap tx, Tap ty, float out[4]) {
    float acc[4] = {0, 0, 0, 0};
    float const wx[2] = {1.0f - tx.f, tx.f}, wy[2] = {1.0f - ty.f, ty.f};
    for (int j = 0; j < 2; ++j) {
        int const y = ty.i0 + j;
        if (y < 0 || y >= src.height || wy[j] == 0.0f) continue;
        std::uint8_t const* line = src.data[0] + static_cast<std::ptrdiff_t>(y) * src.stride[0];
        for (int i = 0; i < 2; ++i) {
            int const x = tx.i0 + i;
            if (x < 0 || x >= src.width || wx[i] == 0.0f) continue;
            float const w = wx[i] * wy[j];
            std::uint8_t const* p = line + x * 4;
            for (int k = 0; k < 4; ++k) acc[k] += w * static_cast<float>(p[k]);
        }
    }
    for (int k = 0; k < 4; ++k) out[k] = acc[k];
}

inline Tap tap(double coordinate) {
    double const fl = std::floor(coordinate);
    double const clamped = std::clamp(fl, -2.0, 1.0e8);
    return Tap{static_cast<int>(clamped), static_cast<float>(coordinate - fl)};
}

inline std::uint8_t byte_of(float v) { return static_cast<std::uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)); }

// Premultiplied source-over of one pixel.
inline void over(std::uint8_t* dst, float const src[4]) {
    float const keep = 1.0f - src[3] / 255.0f;
    for (int k = 0; k < 4; ++k) dst[k] = byte_of(src[k] + static_cast<float>(dst[k]) * keep);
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

std::vector<float> bubble_disc_mask(BubbleGeometry const& g) {
    auto const d = static_cast<std::size_t>(std::max(g.diameter, 0.0));
    std::vector<float> mask(d * d);
    double const r0 = std::max(g.diameter / 2 - 1, 1.0), r1 = std::max(g.diameter / 2, 2.0), c = g.diameter / 2;
    for (std::size_t r = 0; r < d; ++r)
        for (std::size_t k = 0; k < d; ++k) {
            double const dx = static_cast<double>(k) + 0.5 - c, dy = static_cast<double>(r) + 0.5 - c;
            double const dist = std::sqrt(dx * dx + dy * dy);
            mask[r * d + k] = static_cast<float>(dist <= r0 ? 1.0 : dist >= r1 ? 0.0 : (r1 - dist) / (r1 - r0));
        }
    return mask;
}

platform::Result<void> compose_frame(ComposeInputs const& in, ImageView const& out) {
    std::uint32_t const W = in.width, H = in.height;
    if (out.format != PixelFormat::Rgba || out.width != static_cast<int>(W) || out.height != static_cast<int>(H) || W == 0 ||
        H == 0)
        return platform::fail("compose_frame: the output is not an Rgba picture of {}x{}", W, H);
    double const Wd = W, Hd = H;

    // Base picture: placement then zoom, one affine map (ax, bx), (ay, by) from source to output
    // coordinates (origin bottom-left).
    RgbaSource base;
    bool drawn = false;
    if (in.base && in.base->width > 0 && in.base->height > 0) {
        TRY_VOID(as_rgba(*in.base, base));
        double const ew = base.view.width, eh = base.view.height;
        double sx = Wd / ew, sy = Hd / eh;
        if (in.scaling == ScalingMode::Fill) sx = sy = std::max(sx, sy);
        else if (in.scaling == ScalingMode::Fit) sx = sy = std::min(sx, sy);
        double tx = (Wd - ew * sx) / 2, ty = (Hd - eh * sy) / 2;
        if (std::abs(sx - 1) < 0.001 && std::abs(sy - 1) < 0.001 && std::abs(tx) < 0.001 && std::abs(ty) < 0.001)
            sx = sy = 1, tx = ty = 0;
        double ax = sx, bx = tx, ay = sy, by = ty;
        if (in.viewport && (in.viewport->width < 1 || in.viewport->height < 1) && in.viewport->width > 0 &&
            in.viewport->height > 0) {
            auto const& v = *in.viewport;
            double const s = 1.0 / v.width;
            double const zx = -s * v.x * Wd, zy = -s * (1 - v.y - v.height) * Hd;
            ax = s * sx, bx = s * tx + zx;
            ay = s * sy, by = s * ty + zy;
        }
        ImageView const src = base.view;
        bool const exact = ax == 1 && ay == 1 && bx == 0 && by == 0 && src.width == static_cast<int>(W) &&
                           src.height == static_cast<int>(H);
        if (exact) {
            rows(H, W, [&](std::int64_t r) {
                std::uint8_t* o = out.data[0] + r * out.stride[0];
                std::memcpy(o, src.data[0] + r * src.stride[0], static_cast<std::size_t>(W) * 4);
                for (std::uint32_t c = 0; c < W; ++c) o[c * 4 + 3] = 255;
            });
        } else {
            std::vector<Tap> cols(W);
            for (std::uint32_t c = 0; c < W; ++c) cols[c] = tap(((c + 0.5) - bx) / ax - 0.5);
            rows(H, W, [&](std::int64_t r) {
                double const y = Hd - static_cast<double>(r) - 0.5;
                Tap const ty2 = tap((eh - (y - by) / ay) - 0.5);
                std::uint8_t* o = out.data[0] + r * out.stride[0];
                for (std::uint32_t c = 0; c < W; ++c) {
                    float px[4];
                    sample_bilinear(src, cols[c], ty2, px);
                    // Over the opaque black canvas: the premultiplied colour itself.
                    o[c * 4 + 0] = byte_of(px[0]);
                    o[c * 4 + 1] = byte_of(px[1]);
                    o[c * 4 + 2] = byte_of(px[2]);
                    o[c * 4 + 3] = 255;
                }
            });
        }
        drawn = true;
    }
    if (!drawn) platform::media::fill_rgba(out, 0, 0, 0, 255);

    if (!in.rings.empty()) {
        std::vector<previewserve::video_render::ClickIndicatorSample> samples;
        for (auto const& r : in.rings) samples.push_back({r.x, r.y, r.progress});
        std::span<std::uint8_t> frame(out.data[0], static_cast<std::size_t>(out.stride[0]) * H);
        // The ring drawing expects packed rows.
        if (out.stride[0] == static_cast<int>(W) * 4) previewserve::video_render::draw_click_indicators_rgba(frame, W, H, samples);
    }

    if (in.bubble) {
        auto const& b = *in.bubble;
        auto const& g = b.geometry;
        if (b.bars) {
            auto const ox = static_cast<std::int64_t>(g.canvas_ox), oy = static_cast<std::int64_t>(g.canvas_oy);
            auto const bh = static_cast<std::int64_t>(b.bars->height), bw = static_cast<std::int64_t>(b.bars->width);
            std::int64_t const top = static_cast<std::int64_t>(H) - oy - bh;
            for (std::int64_t r = 0; r < bh; ++r) {
                std::int64_t const R = top + r;
                if (R < 0 || R >= static_cast<std::int64_t>(H)) continue;
                std::uint8_t const* line = b.bars->rgba.data() + r * bw * 4;
                std::uint8_t* o = out.data[0] + R * out.stride[0];
                for (std::int64_t c = 0; c < bw; ++c) {
                    std::int64_t const C = ox + c;
                    if (C < 0 || C >= static_cast<std::int64_t>(W) || line[c * 4 + 3] == 0) continue;
                    float const src[4] = {static_cast<float>(line[c * 4]), static_cast<float>(line[c * 4 + 1]),
                                          static_cast<float>(line[c * 4 + 2]), static_cast<float>(line[c * 4 + 3])};
                    over(o + C * 4, src);
                }
            }
        }
        RgbaSource cam;
        if (b.camera.width > 0 && b.camera.height > 0) {
            TRY_VOID(as_rgba(b.camera, cam));
            double const D = g.diameter;
            double const cw = std::max(cam.view.width, 1), ch = std::max(cam.view.height, 1);
            double const k = std::max(D / cw, D / ch);
            double const tx = g.x - (cw * k - D) / 2, ty = g.y - (ch * k - D) / 2;
            std::vector<float> own_mask;
            std::span<float const> mask = b.mask;
            auto const d = static_cast<std::int64_t>(D);
            if (mask.size() != static_cast<std::size_t>(d * d)) {
                own_mask = bubble_disc_mask(g);
                mask = own_mask;
            }
            auto const X = static_cast<std::int64_t>(g.x);
            std::int64_t const top = static_cast<std::int64_t>(H) - static_cast<std::int64_t>(g.y) - d;
            ImageView const src = cam.view;
            std::vector<Tap> cols(static_cast<std::size_t>(d));
            for (std::int64_t c = 0; c < d; ++c) cols[static_cast<std::size_t>(c)] = tap(((X + c + 0.5) - tx) / k - 0.5);
            rows(d, static_cast<std::uint32_t>(d), [&](std::int64_t r) {
                std::int64_t const R = top + r;
                if (R < 0 || R >= static_cast<std::int64_t>(H)) return;
                double const y = Hd - static_cast<double>(R) - 0.5;
                Tap const ty2 = tap((ch - (y - ty) / k) - 0.5);
                std::uint8_t* o = out.data[0] + R * out.stride[0];
                for (std::int64_t c = 0; c < d; ++c) {
                    std::int64_t const C = X + c;
                    float const m = mask[static_cast<std::size_t>(r * d + c)];
                    if (C < 0 || C >= static_cast<std::int64_t>(W) || m <= 0.0f) continue;
                    float px[4];
                    sample_bilinear(src, cols[static_cast<std::size_t>(c)], ty2, px);
                    std::uint8_t* p = o + C * 4;
                    for (int q = 0; q < 4; ++q) p[q] = byte_of(px[q] * m + static_cast<float>(p[q]) * (1.0f - m));
                }
            });
        }
    }
    return {};
}

}  // namespace fendra::avf_build
