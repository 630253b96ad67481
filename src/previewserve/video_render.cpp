#include "src/previewserve/video_render.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/media/image_convert.h"
#include "platform/media/media_input.h"
#include "platform/process/process.h"
#include "platform/runtime/row_pool.h"
#include "src/avf_build/compose.h"
#include "src/effects/zoom_simulator.h"
#include "src/media_tools/tool_paths.h"
#include "src/previewserve/avf_render.h"
#include "src/previewserve/source_probe.h"
#include "src/previewserve/video_config.h"

namespace fendra::previewserve::video_render {

using platform::fail;
using platform::media::ImageView;

namespace {

constexpr double kExactCopyTolerance = 0.01;

std::int64_t row_grain(std::uint32_t width) {
    return std::max<std::int64_t>(1, 65536 / std::max<std::uint32_t>(width, 1));
}

template <class Fn>
void rows(std::int64_t first, std::int64_t last_exclusive, std::uint32_t width, Fn&& fn) {
    if (last_exclusive <= first) return;
    platform::runtime::row_pool().parallel_for(last_exclusive - first, row_grain(width),
                                               [&](std::int64_t a, std::int64_t b) {
                                                   for (std::int64_t r = a; r < b; ++r) fn(first + r);
                                               });
}

std::uint8_t to_byte(float v) {
    float const r = std::round(v);
    return static_cast<std::uint8_t>(r < 0 ? 0 : (r > 255 ? 255 : r));
}

}  // namespace

void blend_pixel_rgba(std::span<std::uint8_t> frame, std::size_t i, std::uint8_t red, std::uint8_t green,
                      std::uint8_t blue, float opacity) {
    float const o = std::clamp(opacity, 0.0f, 1.0f);
    if (o == 0.0f || i + 3 >= frame.size()) return;
    std::uint8_t const colour[3] = {red, green, blue};
    for (int k = 0; k < 3; ++k)
        frame[i + k] = to_byte((1.0f - o) * static_cast<float>(frame[i + k]) + o * static_cast<float>(colour[k]));
    frame[i + 3] = 255;
}

RgbaFrame place_source_frame(ImageView const& source, std::uint32_t W, std::uint32_t H, FrameLayout layout) {
    RgbaFrame out;
    out.width = W;
    out.height = H;
    out.rgba.resize(static_cast<std::size_t>(W) * H * 4);
    ImageView canvas = platform::media::packed_rgba_view(out.rgba.data(), static_cast<int>(W), static_cast<int>(H));
    std::uint32_t const sw = static_cast<std::uint32_t>(std::max(source.width, 0));
    std::uint32_t const sh = static_cast<std::uint32_t>(std::max(source.height, 0));
    if (sw == 0 || sh == 0 || W == 0 || H == 0 || !source.data[0]) {
        platform::media::fill_rgba(canvas, 0, 0, 0, 255);
        return out;
    }

    float cx = 0, cy = 0, cw = static_cast<float>(sw), ch = static_cast<float>(sh);
    std::int64_t x = 0, y = 0, dw = W, dh = H;
    double const wd = W, hd = H, swd = sw, shd = sh;
    if (layout == FrameLayout::Fill) {
        double const s = std::max(wd / swd, hd / shd);
        double const cwd = std::max(std::min(wd / s, swd), 1.0);
        double const chd = std::max(std::min(hd / s, shd), 1.0);
        cw = static_cast<float>(cwd);
        ch = static_cast<float>(chd);
        cx = static_cast<float>(std::max((swd - cwd) * 0.5, 0.0));
        cy = static_cast<float>(std::max((shd - chd) * 0.5, 0.0));
    } else {
        double const s = std::min(wd / swd, hd / shd);
        dw = static_cast<std::int64_t>(std::max(std::round(s * swd), 1.0));
        dh = static_cast<std::int64_t>(std::max(std::round(s * shd), 1.0));
        x = std::max<std::int64_t>((static_cast<std::int64_t>(W) - dw) / 2, 0);
        y = std::max<std::int64_t>((static_cast<std::int64_t>(H) - dh) / 2, 0);
    }
    std::int64_t const row_count = std::min<std::int64_t>(static_cast<std::int64_t>(H) - y, dh);
    std::int64_t const col_count = std::min<std::int64_t>(static_cast<std::int64_t>(W) - x, dw);
    bool const exact = !(cx > 0) && !(cy > 0) && std::abs(cw - static_cast<float>(sw)) < kExactCopyTolerance &&
                       std::abs(ch - static_cast<float>(sh)) < kExactCopyTolerance && dw == sw && dh == sh;
    std::uint8_t* dst = out.rgba.data();
    std::size_t const dst_stride = static_cast<std::size_t>(W) * 4;
    // The black background, written only where the picture does not go: the same canvas as
    // filling it all first, with one pass over the frame fewer.
    std::uint32_t const black = [] {
        std::uint8_t const px[4] = {0, 0, 0, 255};
        std::uint32_t w;
        std::memcpy(&w, px, 4);
        return w;
    }();
    auto background = [&](std::int64_t row) {
        std::uint8_t* line = dst + row * dst_stride;
        bool const covered = row >= y && row < y + row_count;
        std::int64_t const from = covered ? x : 0, to = covered ? x + col_count : 0;
        for (std::int64_t c = 0; c < static_cast<std::int64_t>(W); ++c) {
            if (c == from && to > from) c = to;
            if (c >= static_cast<std::int64_t>(W)) break;
            std::memcpy(line + c * 4, &black, 4);
        }
    };
    if (exact) {
        rows(0, H, W, [&](std::int64_t row) {
            background(row);
            std::int64_t const r = row - y;
            if (r < 0 || r >= row_count) return;
            std::memcpy(dst + row * dst_stride + x * 4, source.data[0] + r * source.stride[0],
                        static_cast<std::size_t>(col_count) * 4);
        });
        return out;
    }
    // Nearest neighbour in 32-bit floats: the source sample under each canvas pixel's centre.
    auto source_index = [](float origin, float crop, std::int64_t n, std::int64_t i, std::uint32_t limit) {
        float const at = origin + (static_cast<float>(i) + 0.5f) * crop / static_cast<float>(n) - 0.5f;
        float const clamped = std::clamp(at, 0.0f, static_cast<float>(limit - 1));
        return static_cast<std::uint32_t>(std::round(clamped));
    };
    std::vector<std::uint32_t> cols(static_cast<std::size_t>(std::max<std::int64_t>(col_count, 0)));
    for (std::int64_t c = 0; c < col_count; ++c) cols[c] = source_index(cx, cw, dw, c, sw);
    rows(0, H, W, [&](std::int64_t row) {
        background(row);
        std::int64_t const r = row - y;
        if (r < 0 || r >= row_count) return;
        std::uint32_t const sy = source_index(cy, ch, dh, r, sh);
        std::uint8_t const* in = source.data[0] + static_cast<std::ptrdiff_t>(sy) * source.stride[0];
        std::uint8_t* o = dst + (y + r) * dst_stride + x * 4;
        for (std::int64_t c = 0; c < col_count; ++c) std::memcpy(o + c * 4, in + cols[c] * 4, 4);
    });
    return out;
}

void apply_zoom_effect_rgba(std::span<std::uint8_t> frame, std::uint32_t W, std::uint32_t H, FrameZoom zoom) {
    if (W == 0 || H == 0 || frame.size() < static_cast<std::size_t>(W) * H * 4) return;
    auto const v = effects::zoom::resolve_normalized_zoom_viewport(zoom.scale, zoom.anchor_x, zoom.anchor_y);
    if (v.width >= 1 && v.height >= 1) return;
    double const sx0 = v.x * W, sy0 = v.y * H;
    double const sw = std::max(v.width * W, 1.0), sh = std::max(v.height * H, 1.0);
    // The private copy the rows read from; kept per thread so a playing preview does not fault in
    // fresh pages for every frame.
    thread_local std::vector<std::uint8_t> scratch;
    scratch.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(W) * H * 4);
    // Named here: inside the row lambda the thread-local would be each worker's own.
    std::uint8_t const* const copy = scratch.data();
    std::vector<std::uint32_t> cols(W);
    for (std::uint32_t c = 0; c < W; ++c)
        cols[c] = static_cast<std::uint32_t>(std::floor(std::clamp(sx0 + (c + 0.5) * sw / W, 0.0, W - 1.0)));
    rows(0, H, W, [&](std::int64_t r) {
        auto const sy = static_cast<std::size_t>(std::floor(std::clamp(sy0 + (static_cast<double>(r) + 0.5) * sh / H, 0.0, H - 1.0)));
        std::uint8_t const* in = copy + sy * W * 4;
        std::uint8_t* out = frame.data() + static_cast<std::size_t>(r) * W * 4;
        for (std::uint32_t c = 0; c < W; ++c) std::memcpy(out + c * 4, in + cols[c] * 4, 4);
    });
}

RingShape click_ring_shape(double m, double progress) {
    double const p = std::clamp(progress, 0.0, 1.0);
    return RingShape{.radius = std::clamp(0.03 * m + 0.09 * m * p, 10.0, 70.0),
                     .half_width = std::clamp(4.0 - 2.0 * p, 1.5, 4.0),
                     .opacity = std::clamp(0.9 - 0.8 * p, 0.0, 1.0)};
}

void draw_click_indicators_rgba(std::span<std::uint8_t> frame, std::uint32_t W, std::uint32_t H,
                                std::vector<ClickIndicatorSample> const& samples) {
    if (W == 0 || H == 0 || frame.size() < static_cast<std::size_t>(W) * H * 4) return;
    double const m = std::max<double>(std::min(W, H), 1);
    for (auto const& s : samples) {
        RingShape const ring = click_ring_shape(m, s.progress);
        double const cx = s.x * W, cy = s.y * H;
        double const reach = ring.radius + ring.half_width + 1;
        if (!std::isfinite(cx) || !std::isfinite(cy)) continue;
        double const r0d = std::max(std::floor(cy - reach), 0.0), r1d = std::min(std::ceil(cy + reach), H - 1.0);
        double const c0d = std::max(std::floor(cx - reach), 0.0), c1d = std::min(std::ceil(cx + reach), W - 1.0);
        if (r1d < r0d || c1d < c0d) continue;
        auto const c0 = static_cast<std::uint32_t>(c0d), c1 = static_cast<std::uint32_t>(c1d);
        rows(static_cast<std::int64_t>(r0d), static_cast<std::int64_t>(r1d) + 1, c1 - c0 + 1, [&](std::int64_t r) {
            double const dy = static_cast<double>(r) + 0.5 - cy;
            for (std::uint32_t c = c0; c <= c1; ++c) {
                double const dx = c + 0.5 - cx;
                double const e = std::abs(std::sqrt(dx * dx + dy * dy) - ring.radius);
                if (e > ring.half_width) continue;
                auto const o = static_cast<float>(std::clamp(1.0 - e / ring.half_width, 0.0, 1.0) * ring.opacity);
                blend_pixel_rgba(frame, (static_cast<std::size_t>(r) * W + c) * 4, 255, 255, 255, o);
            }
        });
    }
}

BubbleSize camera_bubble_size(std::uint32_t W, std::uint32_t H, CameraOverlayOptions const& options) {
    float const s = static_cast<float>(std::max<std::uint32_t>(std::min(W, H), 2));
    float const d = std::round(options.bubble_size_percent * s);
    float const p = std::round(options.bubble_padding_percent_min_side * s);
    BubbleSize out;
    out.diameter = d >= static_cast<float>(kSmallestBubbleDiameter) && std::isfinite(d)
                       ? static_cast<std::uint32_t>(std::min(d, 16384.0f))
                       : kSmallestBubbleDiameter;
    out.padding = p > 0 && std::isfinite(p) ? static_cast<std::int32_t>(std::min(p, 1.0e9f)) : 0;
    return out;
}

void overlay_camera_bubble_rgba(std::span<std::uint8_t> frame, std::uint32_t W, std::uint32_t H,
                                std::span<std::uint8_t const> camera, std::uint32_t d, std::string const& position,
                                std::int32_t padding) {
    if (W == 0 || H == 0 || d == 0 || frame.size() < static_cast<std::size_t>(W) * H * 4 ||
        camera.size() < static_cast<std::size_t>(d) * d * 4)
        return;
    BubbleCorner const corner = normalize_camera_bubble_position(position);
    bool const right = corner == BubbleCorner::TopRight || corner == BubbleCorner::BottomRight;
    bool const bottom = corner == BubbleCorner::BottomLeft || corner == BubbleCorner::BottomRight;
    std::int64_t const pad = padding, dd = d;
    std::int64_t const X = std::max<std::int64_t>(right ? static_cast<std::int64_t>(W) - (pad + dd) : pad, 0);
    std::int64_t const Y = std::max<std::int64_t>(bottom ? static_cast<std::int64_t>(H) - (pad + dd) : pad, 0);
    if (X >= W || Y >= H) return;
    std::int64_t const row_count = std::min<std::int64_t>(static_cast<std::int64_t>(H) - Y, dd);
    float const half = static_cast<float>(d) / 2.0f;
    rows(0, row_count, d, [&](std::int64_t r) {
        float const dy = static_cast<float>(r) + 0.5f - half;
        for (std::int64_t c = 0; X + c < W && c < dd; ++c) {
            float const dx = static_cast<float>(c) + 0.5f - half;
            if (std::sqrt(dx * dx + dy * dy) > half) continue;
            std::uint8_t const* px = camera.data() + (static_cast<std::size_t>(r) * d + c) * 4;
            float const o = std::min(static_cast<float>(px[3]) / 255.0f, 1.0f);
            blend_pixel_rgba(frame, (static_cast<std::size_t>(Y + r) * W + (X + c)) * 4, px[0], px[1], px[2], o);
        }
    });
}

std::vector<std::string> ffmpeg_frame_arguments(std::string const& path, std::uint64_t t, std::uint32_t W,
                                                std::uint32_t H, FrameLayout layout) {
    std::vector<std::string> args = {"-hide_banner", "-nostdin", "-v", "error"};
    if (!is_still_image_path(path)) {
        args.push_back("-ss");
        args.push_back(fmt::format("{:.3f}", std::max(static_cast<double>(t) / 1000.0, 0.0)));
    }
    std::string const filter =
        layout == FrameLayout::Fit
            ? fmt::format("scale={}:{}:force_original_aspect_ratio=decrease,pad={}:{}:(ow-iw)/2:(oh-ih)/2:black,format=rgba",
                          W, H, W, H)
            : fmt::format("scale={}:{}:force_original_aspect_ratio=increase,crop={}:{},format=rgba", W, H, W, H);
    // The file protocol named outright: a graph path never reaches ffmpeg as a URL.
    for (std::string a : {std::string("-i"), "file:" + path, std::string("-vf"), filter, std::string("-frames:v"),
                          std::string("1"), std::string("-an"), std::string("-sn"), std::string("-dn"),
                          std::string("-f"), std::string("rawvideo"), std::string("-pix_fmt"), std::string("rgba"),
                          std::string("pipe:1")})
        args.push_back(std::move(a));
    return args;
}

Result<RgbaFrame> render_frame_with_ffmpeg(std::string const& ffmpeg, std::string const& path, std::uint64_t t,
                                           std::uint32_t W, std::uint32_t H, FrameLayout layout) {
    TRY_VOID(platform::media::check_media_input(path));
    auto out = platform::process::run({.program = ffmpeg, .args = ffmpeg_frame_arguments(path, t, W, H, layout)});
    if (!out) return fail("ffmpeg spawn failed: {}", out.error());
    if (!out->success()) {
        std::string err = out->stderr_bytes;
        // Invalid UTF-8 bytes become U+FFFD.
        std::string clean;
        for (std::size_t i = 0; i < err.size();) {
            unsigned char const c = static_cast<unsigned char>(err[i]);
            int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
            bool ok = len > 0 && i + len <= err.size();
            for (int k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(err[i + k]) >> 6) == 2;
            if (ok) clean.append(err, i, len), i += len;
            else clean += "\xEF\xBF\xBD", ++i;
        }
        return fail("ffmpeg failed: {}", clean);
    }
    std::size_t const want = static_cast<std::size_t>(W) * H * 4;
    if (out->stdout_bytes.size() != want)
        return fail("ffmpeg produced unexpected frame size: got {} expected {}", out->stdout_bytes.size(), want);
    RgbaFrame frame;
    frame.width = W;
    frame.height = H;
    frame.rgba.assign(out->stdout_bytes.begin(), out->stdout_bytes.end());
    return frame;
}

Result<RgbaFrame> render_source_rgba_frame_with_layout(std::string const& session_id, std::string const& path,
                                                       std::uint64_t t, std::uint32_t W, std::uint32_t H,
                                                       FrameLayout layout) {
    // Still images go to ffmpeg as they are (the render thread reads movies only).
    if (!is_still_image_path(path)) {
        auto decoded = avf_render::render_source_rgba_frame_avfoundation_threaded_for_session(session_id, path, t, W, H);
        if (decoded && decoded->image) return place_source_frame(decoded->image->view(), W, H, layout);
    }
    auto ffmpeg = utils::ffmpeg_path_prepared();
    if (!ffmpeg) return std::unexpected(ffmpeg.error());
    return render_frame_with_ffmpeg(ffmpeg->string(), path, t, W, H, layout);
}

Result<RgbaFrame> render_processed_rgba_frame(std::string const& session_id, std::string const& main_path,
                                              std::optional<std::string> const& camera_path,
                                              std::uint64_t main_source_ms,
                                              std::optional<std::uint64_t> camera_source_ms, std::uint32_t W,
                                              std::uint32_t H, std::optional<CameraOverlayOptions> const& camera_overlay,
                                              std::optional<FrameZoom> const& zoom,
                                              std::vector<ClickIndicatorSample> const& click_samples) {
    // The export's drawing (avf_build::compose_frame) on the sources at their own display size, so
    // placement, zoom and the bubble sample them as the export does: a preview frame and an
    // exported frame at one time differ only by the export's audiogram bars. A source whose size
    // cannot be read is placed at the frame size first.
    auto own_size = [](std::string const& path) -> std::pair<std::uint32_t, std::uint32_t> {
        auto info = is_still_image_path(path) ? load_still_image_metadata(path) : av_decode::video_source_display_info(path);
        if (!info || info->width == 0 || info->height == 0) return {0, 0};
        return {info->width, info->height};
    };
    auto [mw, mh] = own_size(main_path);
    if (mw == 0) mw = W, mh = H;
    RgbaFrame base = TRY(render_source_rgba_frame_with_layout(session_id, main_path, main_source_ms, mw, mh, FrameLayout::Fit));
    ImageView const base_view = platform::media::packed_rgba_view(base.rgba.data(), static_cast<int>(mw), static_cast<int>(mh));
    avf_build::ComposeInputs in;
    in.width = W;
    in.height = H;
    in.base = &base_view;
    if (zoom) {
        auto const v = effects::zoom::resolve_normalized_zoom_viewport(zoom->scale, zoom->anchor_x, zoom->anchor_y);
        if (v.width < 1 || v.height < 1) in.viewport = v;
    }
    for (auto const& s : click_samples) in.rings.push_back({s.x, s.y, s.progress});
    RgbaFrame cam;
    if (camera_overlay && camera_path && camera_source_ms && camera_overlay->enabled) {
        auto const g = avf_build::compute_bubble_geometry(W, H, camera_overlay->bubble_size_percent,
                                                          camera_overlay->bubble_padding_percent_min_side,
                                                          normalize_camera_bubble_position(camera_overlay->bubble_position));
        if (g) {
            auto [cw, ch] = own_size(*camera_path);
            if (cw == 0) cw = ch = static_cast<std::uint32_t>(g->diameter);
            cam = TRY(render_source_rgba_frame_with_layout(session_id, *camera_path, *camera_source_ms, cw, ch, FrameLayout::Fill));
            in.bubble = avf_build::ComposeBubble{
                *g, platform::media::packed_rgba_view(cam.rgba.data(), static_cast<int>(cw), static_cast<int>(ch)), nullptr, {}};
        }
    }
    RgbaFrame out;
    out.width = W;
    out.height = H;
    out.rgba.resize(static_cast<std::size_t>(W) * H * 4);
    TRY_VOID(avf_build::compose_frame(in, platform::media::packed_rgba_view(out.rgba.data(), static_cast<int>(W), static_cast<int>(H))));
    return out;
}

}  // namespace fendra::previewserve::video_render
