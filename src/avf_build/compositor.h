#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "platform/media/composition.h"
#include "platform/media/video_compositor.h"
#include "src/avf_build/audio_audiogram.h"
#include "src/avf_build/compose.h"
#include "src/effects/click_indicators.h"
#include "src/effects/zoom_simulator.h"

// The export's video compositor: every output frame drawn by compose_frame from the installed
// export context (track ids, bubble layouts over time, zoom simulator, audiogram, caches), with
// process-wide counters for the export watchdog.
namespace fendra::avf_build {

struct CameraBubbleLayout {
    float size_percent = 0;
    float padding_percent = 0;
    previewserve::BubbleCorner position = previewserve::BubbleCorner::BottomRight;
    bool visible = false;
};

struct CameraBubbleLayoutSegment {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;  // exclusive
    std::optional<CameraBubbleLayout> layout;
};

struct BubbleGeometryCacheKey {
    std::uint32_t width = 0, height = 0;
    std::uint32_t size_bits = 0, padding_bits = 0;
    std::uint8_t position = 0;
    auto tie() const { return std::tie(width, height, size_bits, padding_bits, position); }
    bool operator<(BubbleGeometryCacheKey const& o) const { return tie() < o.tie(); }
    bool operator==(BubbleGeometryCacheKey const& o) const { return tie() == o.tie(); }
};

struct BubbleMaskCacheKey {
    std::uint32_t width = 0, height = 0, diameter = 0;
    std::int32_t x = 0, y = 0;
    auto tie() const { return std::tie(width, height, diameter, x, y); }
    bool operator<(BubbleMaskCacheKey const& o) const { return tie() < o.tie(); }
};

// Bars images per geometry and audiogram frame, at most 4 frames per geometry (first in, first out).
struct BarsImageCache {
    std::map<std::pair<BubbleGeometryCacheKey, std::uint64_t>, std::shared_ptr<BarsImage const>> entries;
    std::map<BubbleGeometryCacheKey, std::deque<std::uint64_t>> order;
    std::size_t max_frames_per_geometry = 4;
    std::uint64_t hits = 0, misses = 0, evictions = 0;
};

struct ExportCompositorContext {
    std::vector<CameraBubbleLayoutSegment> camera_layouts;
    std::vector<effects::click::ClickIndicator> click_indicators;
    std::optional<std::uint32_t> main_track_id;
    std::optional<std::uint32_t> camera_track_id;
    std::shared_ptr<effects::zoom::GlobalZoomSimulator const> zoom_simulator;
    std::shared_ptr<GlobalAudioSimulator const> audio_simulator;
    double render_width = 0;
    double render_height = 0;
    ScalingMode scaling = ScalingMode::Fit;

    // Each behind its own mutex, held for a look-up or an insertion only.
    std::mutex mask_mutex;
    std::map<BubbleMaskCacheKey, std::shared_ptr<platform::media::composite::Recipe const>> bubble_mask_cache;
    std::mutex geometry_mutex;
    std::map<BubbleGeometryCacheKey, BubbleGeometry> bubble_geometry_cache;
    std::mutex bars_mutex;
    BarsImageCache bars_cache;
};

// Process-wide counters (Unix ms for the times; 0 unset).
struct CompositorStatistics {
    std::atomic<std::uint64_t> requests_started{0}, requests_finished{0}, requests_failed{0}, requests_cancelled{0};
    std::atomic<std::uint64_t> bars_cache_hits{0}, bars_cache_misses{0}, bars_cache_evictions{0};
    std::atomic<std::uint64_t> first_request_started_at_ms{0}, first_request_finished_at_ms{0};
    std::atomic<std::uint64_t> last_request_started_at_ms{0}, last_request_finished_at_ms{0};
    std::atomic<std::uint64_t> last_request_elapsed_ms{0}, last_request_time_ms{0};
};
CompositorStatistics& compositor_statistics();

// Installs the context for the running export (replacing any) and zeroes the statistics.
void install_export_context(std::shared_ptr<ExportCompositorContext> context);
std::shared_ptr<ExportCompositorContext> installed_export_context();

// Clears the installed context when dropped.
class ExportCompositorContextGuard {
public:
    ExportCompositorContextGuard() = default;
    ExportCompositorContextGuard(ExportCompositorContextGuard const&) = delete;
    ExportCompositorContextGuard& operator=(ExportCompositorContextGuard const&) = delete;
    ~ExportCompositorContextGuard();
};

// The click rings of frame time t: each indicator with start <= t < end at progress
// (t - start) / (end - start), its position mapped through the zoom viewport; positions outside
// the viewport give none.
std::vector<ClickRingSample> click_ring_samples(std::vector<effects::click::ClickIndicator> const& indicators,
                                                std::uint64_t t_ms,
                                                std::optional<effects::zoom::NormalizedRect> const& viewport);

// The geometry key of a render size and layout.
BubbleGeometryCacheKey bubble_geometry_key(double width, double height, CameraBubbleLayout const& layout);

// Looks the bars image up (or renders and stores it), counting hits, misses and evictions.
std::shared_ptr<BarsImage const> bars_image_for(ExportCompositorContext& context, BubbleGeometryCacheKey const& key,
                                                BubbleGeometry const& geometry, std::uint64_t frame_index,
                                                std::span<float const> levels);

// Draws one request's frame (the frame work); finishes it on every path.
void compose_request(platform::media::CompositionRequest& request);

// The compositor: each request becomes one task on the row pool.
class FendraCompositor final : public platform::media::VideoCompositor {
public:
    void start_request(std::shared_ptr<platform::media::CompositionRequest> request) override;
    void cancel_all_pending_requests() override;
};

// The compositor factory, made once per process (its error, if any, answered every time).
platform::Result<platform::media::VideoCompositorFactory> fendra_compositor_class();

}  // namespace fendra::avf_build
