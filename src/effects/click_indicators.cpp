#include "src/effects/click_indicators.h"

#include <algorithm>
#include <cmath>

#include "src/effects/auto_zoom.h"
#include "src/effects/numeric.h"

namespace fendra::effects::click {
namespace {

constexpr double kClickDragThreshold = 10.0;

struct Click {
    uint64_t time_ms;
    double x;
    double y;
};

}  // namespace

std::vector<ClickIndicator> derive_click_indicators(zoom::RecordingInteractionsFile const& log,
                                                    std::vector<ClickMappingSegment> const& segments, bool clip,
                                                    uint64_t clip_limit_ms, std::optional<uint64_t> duration_ms) {
    double const w = log.frame_width();
    double const h = log.frame_height();
    uint64_t const length = duration_ms ? std::max(*duration_ms, kMinClickIndicatorMs) : kDefaultClickIndicatorMs;

    std::vector<Click> clicks;
    std::optional<zoom::RecordingInteractionClick> pending;
    for (auto const& c : log.clicks) {
        if (!std::isfinite(c.x) || !std::isfinite(c.y)) continue;
        if (zoom::is_click_press_event(c)) {
            pending = c;
        } else if (pending && zoom::is_click_release_event(c) && equals_ignore_ascii_case(c.button, pending->button)) {
            if (std::hypot(w * (c.x - pending->x), h * (c.y - pending->y)) <= kClickDragThreshold)
                clicks.push_back({pending->time_ms, pending->x, pending->y});
            pending.reset();
        }
    }
    if (pending) clicks.push_back({pending->time_ms, pending->x, pending->y});

    std::vector<ClickIndicator> out;
    for (auto const& click : clicks) {
        for (auto const& seg : segments) {
            if (seg.is_freeze_frame || seg.comp_end_ms <= seg.comp_start_ms) continue;
            double s = std::isfinite(seg.playback_speed) && seg.playback_speed > 0.0 ? seg.playback_speed : 1.0;
            uint64_t span = round_to_u64(s * static_cast<double>(seg.comp_end_ms - seg.comp_start_ms));
            if (span == 0) continue;
            if (click.time_ms < seg.source_start_ms || click.time_ms >= saturating_add(seg.source_start_ms, span))
                continue;
            uint64_t offset = round_to_u64(static_cast<double>(click.time_ms - seg.source_start_ms) / s);
            uint64_t start = saturating_add(seg.comp_start_ms, offset);
            uint64_t end;
            if (clip) {
                if (start >= clip_limit_ms) continue;
                end = std::min(saturating_add(start, length), clip_limit_ms);
            } else {
                end = saturating_add(start, length);
            }
            if (end > start) out.push_back({start, end, clamp_unit(click.x), clamp_unit(click.y)});
        }
    }
    std::stable_sort(out.begin(), out.end(), [](auto const& a, auto const& b) { return a.start_ms < b.start_ms; });
    return out;
}

}  // namespace fendra::effects::click
