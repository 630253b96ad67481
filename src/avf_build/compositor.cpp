#include "src/avf_build/compositor.h"

#include <fmt/format.h>

#include <bit>
#include <chrono>
#include <cmath>

#include "platform/media/rgb_to_nv12.h"
#include "platform/runtime/row_pool.h"

namespace fendra::avf_build {

using platform::media::CompositionRequest;
using platform::media::CompositorError;

namespace {

std::uint64_t now_ms() {
    auto const d = std::chrono::system_clock::now().time_since_epoch();
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::mutex& context_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<ExportCompositorContext>& context_slot() {
    static auto* slot = new std::shared_ptr<ExportCompositorContext>;
    return *slot;
}

std::uint32_t rounded_u32(double v) {
    double const r = std::round(v);
    if (!(r > 0)) return 0;
    return r >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(r);
}
std::int32_t rounded_i32(double v) {
    double const r = std::round(v);
    if (!(r > -2147483648.0)) return INT32_MIN;
    return r >= 2147483647.0 ? INT32_MAX : static_cast<std::int32_t>(r);
}

void saturating_add(std::uint64_t& v) {
    if (v != UINT64_MAX) ++v;
}

void set_if_zero(std::atomic<std::uint64_t>& a, std::uint64_t v) {
    std::uint64_t zero = 0;
    a.compare_exchange_strong(zero, v);
}

std::atomic<bool> g_bubble_math_logged{false};

void request_failed(CompositionRequest& request, std::uint64_t t, std::uint64_t start, std::string const& reason,
                    std::int64_t code) {
    auto& s = compositor_statistics();
    std::uint64_t const now = now_ms();
    std::uint64_t const elapsed = now > start ? now - start : 0;
    s.requests_failed.fetch_add(1);
    s.last_request_finished_at_ms.store(now);
    s.last_request_elapsed_ms.store(elapsed);
    s.last_request_time_ms.store(t);
    fmt::print(stderr, "[export compositor] request_failed composition_time_ms={} elapsed_ms={} reason={}\n", t, elapsed,
               reason);
    request.finish_with_error(CompositorError{reason, "Fendra", code});
}

}  // namespace

CompositorStatistics& compositor_statistics() {
    static auto* s = new CompositorStatistics;
    return *s;
}

void install_export_context(std::shared_ptr<ExportCompositorContext> context) {
    std::shared_ptr<ExportCompositorContext> previous;
    {
        std::lock_guard lock(context_mutex());
        previous = std::exchange(context_slot(), std::move(context));
    }
    auto& s = compositor_statistics();
    for (auto* a : {&s.requests_started, &s.requests_finished, &s.requests_failed, &s.requests_cancelled,
                    &s.bars_cache_hits, &s.bars_cache_misses, &s.bars_cache_evictions, &s.first_request_started_at_ms,
                    &s.first_request_finished_at_ms, &s.last_request_started_at_ms, &s.last_request_finished_at_ms,
                    &s.last_request_elapsed_ms, &s.last_request_time_ms})
        a->store(0);
}

std::shared_ptr<ExportCompositorContext> installed_export_context() {
    std::lock_guard lock(context_mutex());
    return context_slot();
}

ExportCompositorContextGuard::~ExportCompositorContextGuard() {
    std::shared_ptr<ExportCompositorContext> previous;
    std::lock_guard lock(context_mutex());
    previous = std::move(context_slot());
    context_slot().reset();
}

std::vector<ClickRingSample> click_ring_samples(std::vector<effects::click::ClickIndicator> const& indicators,
                                                std::uint64_t t, std::optional<effects::zoom::NormalizedRect> const& v) {
    std::vector<ClickRingSample> out;
    bool const zoomed = v && v->width > 0 && v->height > 0 && (v->width < 1 || v->height < 1);
    for (auto const& c : indicators) {
        if (!(c.start_ms <= t && t < c.end_ms)) continue;
        double const p = static_cast<double>(t - c.start_ms) / static_cast<double>(c.end_ms - c.start_ms);
        double x = c.x, y = c.y;
        if (zoomed) {
            x = (x - v->x) / v->width;
            y = (y - v->y) / v->height;
        }
        if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) continue;
        out.push_back({x, y, p});
    }
    return out;
}

BubbleGeometryCacheKey bubble_geometry_key(double width, double height, CameraBubbleLayout const& layout) {
    return BubbleGeometryCacheKey{rounded_u32(width), rounded_u32(height), std::bit_cast<std::uint32_t>(layout.size_percent),
                                  std::bit_cast<std::uint32_t>(layout.padding_percent),
                                  static_cast<std::uint8_t>(layout.position)};
}

std::shared_ptr<BarsImage const> bars_image_for(ExportCompositorContext& ctx, BubbleGeometryCacheKey const& key,
                                                BubbleGeometry const& g, std::uint64_t index,
                                                std::span<float const> levels) {
    auto& stats = compositor_statistics();
    auto const entry_key = std::make_pair(key, index);
    {
        std::lock_guard lock(ctx.bars_mutex);
        auto it = ctx.bars_cache.entries.find(entry_key);
        if (it != ctx.bars_cache.entries.end()) {
            saturating_add(ctx.bars_cache.hits);
            stats.bars_cache_hits.fetch_add(1);
            return it->second;
        }
        saturating_add(ctx.bars_cache.misses);
        stats.bars_cache_misses.fetch_add(1);
    }
    auto rendered = rasterize_bars_rgba(g, levels);
    if (!rendered) {
        // Canvas sides are at least 1 for any geometry we compute, so this only reports.
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true))
            fmt::print(stderr, "[export compositor] bars_raster_fallback reason={}\n", rendered.error());
        return nullptr;
    }
    auto image = std::make_shared<BarsImage const>(std::move(*rendered));
    std::lock_guard lock(ctx.bars_mutex);
    auto& cache = ctx.bars_cache;
    auto [it, inserted] = cache.entries.emplace(entry_key, image);
    if (!inserted) return it->second;
    auto& queue = cache.order[key];
    queue.push_back(index);
    while (queue.size() > cache.max_frames_per_geometry) {
        std::uint64_t const old = queue.front();
        queue.pop_front();
        if (cache.entries.erase(std::make_pair(key, old)) > 0) {
            saturating_add(cache.evictions);
            stats.bars_cache_evictions.fetch_add(1);
        }
    }
    return image;
}

void compose_request(CompositionRequest& request) {
    auto& stats = compositor_statistics();
    auto const time = request.composition_time();
    double const t_ms = std::max(time.ms(), 0.0);
    auto const t = static_cast<std::uint64_t>(t_ms);
    std::uint64_t const start = now_ms();
    if (stats.requests_started.fetch_add(1) == 0)
        fmt::print(stderr, "[export compositor] first_request_started composition_time_ms={}\n", t);
    set_if_zero(stats.first_request_started_at_ms, start);
    stats.last_request_started_at_ms.store(start);
    stats.last_request_time_ms.store(t);

    auto ctx = installed_export_context();
    if (!ctx) return request_failed(request, t, start, "missing export compositor context", 1);

    std::shared_ptr<platform::media::Image const> main, camera;
    if (ctx->main_track_id) main = request.source_frame(static_cast<std::int32_t>(*ctx->main_track_id));
    if (ctx->camera_track_id) camera = request.source_frame(static_cast<std::int32_t>(*ctx->camera_track_id));

    std::optional<CameraBubbleLayout> layout;
    for (auto it = ctx->camera_layouts.rbegin(); it != ctx->camera_layouts.rend(); ++it)
        if (it->start_ms <= t && t < it->end_ms) {
            layout = it->layout;
            break;
        }

    double const W = ctx->render_width, H = ctx->render_height;
    ComposeInputs in;
    in.width = rounded_u32(W);
    in.height = rounded_u32(H);
    in.scaling = ctx->scaling;
    platform::media::ImageView base_view;
    bool camera_is_base = false;
    if (main) base_view = main->view();
    else if (camera && !ctx->main_track_id) base_view = camera->view(), camera_is_base = true;
    if (main || camera_is_base) in.base = &base_view;

    if (std::min(W, H) > 0 && ctx->zoom_simulator) {
        auto const z = ctx->zoom_simulator->state_at(t);
        auto const v = effects::zoom::resolve_normalized_zoom_viewport(z.scale, z.anchor_x, z.anchor_y);
        if (v.width < 1 || v.height < 1) in.viewport = v;
    }
    if (!ctx->click_indicators.empty()) in.rings = click_ring_samples(ctx->click_indicators, t, in.viewport);

    std::shared_ptr<BarsImage const> bars;
    std::shared_ptr<platform::media::composite::Recipe const> mask;
    if (camera && layout && layout->visible && !camera_is_base) {
        auto const key = bubble_geometry_key(W, H, *layout);
        std::optional<BubbleGeometry> geometry;
        {
            std::lock_guard lock(ctx->geometry_mutex);
            auto it = ctx->bubble_geometry_cache.find(key);
            if (it != ctx->bubble_geometry_cache.end()) geometry = it->second;
        }
        if (!geometry) {
            geometry = compute_bubble_geometry(W, H, layout->size_percent, layout->padding_percent, layout->position);
            // A layout that cannot be placed is an error of this frame, never a cancellation.
            if (!geometry) return request_failed(request, t, start, "missing camera bubble layout", 2);
            std::lock_guard lock(ctx->geometry_mutex);
            ctx->bubble_geometry_cache.emplace(key, *geometry);
        }
        auto const& g = *geometry;
        int const cw = std::max(camera->width(), 1), ch = std::max(camera->height(), 1);
        double const k = std::max(g.diameter / cw, g.diameter / ch);
        if (!g_bubble_math_logged.exchange(true))
            fmt::print(stderr,
                       "[export compositor] BUBBLE MATH | cam: {}x{} | size: {:.1f} | pos: ({:.1f}, {:.1f}) | tx: {:.1f}, "
                       "ty: {:.1f}, scale: {:.3f}\n",
                       cw, ch, g.diameter, g.x, g.y, g.x - (cw * k - g.diameter) / 2, g.y - (ch * k - g.diameter) / 2, k);
        BubbleMaskCacheKey const mkey{rounded_u32(W), rounded_u32(H), rounded_u32(g.diameter), rounded_i32(g.x),
                                      rounded_i32(g.y)};
        {
            std::lock_guard lock(ctx->mask_mutex);
            auto it = ctx->bubble_mask_cache.find(mkey);
            if (it != ctx->bubble_mask_cache.end()) mask = it->second;
        }
        if (!mask) {
            mask = std::make_shared<platform::media::composite::Recipe const>(bubble_disc_mask(g));
            std::lock_guard lock(ctx->mask_mutex);
            ctx->bubble_mask_cache[mkey] = mask;
        }
        std::uint64_t index = 0;
        std::span<float const> levels;
        if (ctx->audio_simulator && !ctx->audio_simulator->frames.empty()) {
            auto const& sim = *ctx->audio_simulator;
            index = std::min<std::uint64_t>(t / std::max<std::uint64_t>(sim.frame_duration_ms, 1), sim.frames.size() - 1);
            levels = sim.frames[index];
        }
        bars = bars_image_for(*ctx, key, g, index, levels);
        in.bubble = ComposeBubble{g, camera->view(), bars.get(), *mask};
    }

    auto buffer = request.render_context().new_pixel_buffer();
    if (!buffer) return request_failed(request, t, start, "failed to allocate an output frame", 3);
    auto drawn = compose_frame(in, buffer->view());
    if (!drawn) return request_failed(request, t, start, drawn.error(), 3);
    request.finish(std::move(buffer));

    std::uint64_t const now = now_ms();
    std::uint64_t const elapsed = now > start ? now - start : 0;
    if (stats.requests_finished.fetch_add(1) == 0)
        fmt::print(stderr, "[export compositor] first_request_finished composition_time_ms={} elapsed_ms={}\n", t, elapsed);
    set_if_zero(stats.first_request_finished_at_ms, now);
    stats.last_request_finished_at_ms.store(now);
    stats.last_request_elapsed_ms.store(elapsed);
    stats.last_request_time_ms.store(t);
}

void FendraCompositor::start_request(std::shared_ptr<CompositionRequest> request) {
    platform::runtime::row_pool().post([request = std::move(request)] { compose_request(*request); });
}

void FendraCompositor::cancel_all_pending_requests() {
    std::uint64_t const n = compositor_statistics().requests_cancelled.fetch_add(1) + 1;
    fmt::print(stderr, "[export compositor] cancel_all_pending_requests count={}\n", n);
}

platform::Result<platform::media::VideoCompositorFactory> fendra_compositor_class() {
    static platform::Result<platform::media::VideoCompositorFactory> const registered =
        platform::media::VideoCompositorFactory([] { return std::make_shared<FendraCompositor>(); });
    return registered;
}

}  // namespace fendra::avf_build
