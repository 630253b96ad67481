#include "src/effects/zoom_simulator.h"

#include <algorithm>
#include <cmath>

#include "src/effects/numeric.h"

namespace fendra::effects::zoom {
namespace {

constexpr double kBoundedMinScale = 1.001;
constexpr uint64_t kFocusWindowMs = 2200;
constexpr uint64_t kFocusOnlyWindowMs = 700;
constexpr double kFocusRectMargin = 0.04;

struct Target {
    double scale;
    double x;
    double y;
};

struct Spring {
    double p;
    double v;
};

// One critically damped step toward g; the operation order is part of the contract (preview
// and export must agree to the last bit).
void spring_step(Spring& s, double g) {
    double c = s.p - g;
    double k = (s.v + kZoomSpringOmega * c) * kZoomSpringDt;
    s.v = (s.v - kZoomSpringOmega * k) * kZoomSpringDecay;
    s.p = g + (c + k) * kZoomSpringDecay;
}

struct CursorPoint {
    double x;
    double y;
};

// What bounded follow reads of the interaction log, in time order.
struct FollowInputs {
    std::vector<RecordingInteractionCursorMove> const* moves = nullptr;
    std::vector<RecordingInteractionFocusedInput> const* inputs = nullptr;

    std::optional<CursorPoint> cursor_at(uint64_t t) const {
        if (!moves || moves->empty()) return std::nullopt;
        auto const& m = *moves;
        if (t <= m.front().time_ms) return CursorPoint{m.front().x, m.front().y};
        if (t >= m.back().time_ms) return CursorPoint{m.back().x, m.back().y};
        auto after = std::upper_bound(m.begin(), m.end(), t,
                                      [](uint64_t time, auto const& move) { return time < move.time_ms; });
        auto at_or_before = after - 1;  // exists: t > front's time
        if (at_or_before->time_ms == t) {
            // Of several moves stamped t, the first one stands for that moment.
            auto first = std::lower_bound(m.begin(), after, t,
                                          [](auto const& move, uint64_t time) { return move.time_ms < time; });
            return CursorPoint{first->x, first->y};
        }
        auto const& b = *at_or_before;
        auto const& a = *after;
        double span = static_cast<double>(std::max<uint64_t>(a.time_ms - b.time_ms, 1));
        double f = static_cast<double>(t - b.time_ms) / span;
        return CursorPoint{clamp_unit(b.x + (a.x - b.x) * f), clamp_unit(b.y + (a.y - b.y) * f)};
    }

    // The last input started at or before t, whatever its rectangle.
    RecordingInteractionFocusedInput const* focused_input_at(uint64_t t) const {
        if (!inputs || inputs->empty()) return nullptr;
        auto after = std::upper_bound(inputs->begin(), inputs->end(), t,
                                      [](uint64_t time, auto const& in) { return time < in.time_ms; });
        if (after == inputs->begin()) return nullptr;
        return &*(after - 1);
    }
};

Target bounded_follow_target(ZoomSegment const& seg, double prev_x, double prev_y, uint64_t t,
                             FollowInputs const* follow) {
    double s = seg.amount;
    double h = 0.5 / std::max(s, kBoundedMinScale);
    double H = 1.0 - h;
    auto clamp = [&](double v) { return clamp_to(clamp_unit(v), h, H); };
    auto base_of = [&](double prev, double anchor) {
        double v = std::isfinite(prev) ? prev : anchor;
        // An anchor that is not finite either would poison the spring for the rest of the
        // timeline; the frame centre is the neutral view.
        if (!std::isfinite(v)) v = 0.5;
        return clamp(v);
    };
    double bx = base_of(prev_x, seg.anchor_x);
    double by = base_of(prev_y, seg.anchor_y);
    if (!follow) return {s, bx, by};

    auto cursor = follow->cursor_at(t);
    auto cursor_follow = [&]() -> Target {
        if (!cursor) return {s, bx, by};
        auto axis = [&](double b, double c) {
            double moved;
            if (c < b - h) moved = c + h;
            else if (c > b + h) moved = c - h;
            else return b;
            if (!std::isfinite(moved)) return b;
            return clamp(moved);
        };
        return {s, axis(bx, cursor->x), axis(by, cursor->y)};
    };

    auto const* input = follow->focused_input_at(t);
    if (!input || !input->rect) return cursor_follow();
    auto const& raw = *input->rect;
    if (!is_usable_focus_rect(raw.x, raw.y, raw.width, raw.height)) return cursor_follow();
    NormalizedRect rect = fit_rect_to_unit_bounds(raw);
    uint64_t reference = input->last_active_ms.value_or(input->time_ms);
    uint64_t elapsed = saturating_sub(t, reference);
    if (elapsed > kFocusWindowMs) return cursor_follow();
    Target centre{s, clamp(rect.x + rect.width * 0.5), clamp(rect.y + rect.height * 0.5)};
    if (!cursor || elapsed <= kFocusOnlyWindowMs) return centre;
    bool inside = rect.x - kFocusRectMargin <= cursor->x && cursor->x <= rect.x + rect.width + kFocusRectMargin &&
                  rect.y - kFocusRectMargin <= cursor->y && cursor->y <= rect.y + rect.height + kFocusRectMargin;
    return inside ? centre : cursor_follow();
}

}  // namespace

GlobalZoomSimulator GlobalZoomSimulator::create(std::vector<ZoomSegment> const& segments,
                                                RecordingInteractionsFile const* interactions,
                                                uint64_t duration_ms) {
    GlobalZoomSimulator sim;
    uint64_t last_ms = std::min(duration_ms, kZoomMaxSimulatedMs);
    sim.m_samples.reserve(last_ms / kZoomSampleStepMs + 1);

    FollowInputs follow_storage;
    FollowInputs const* follow = nullptr;
    if (interactions) {
        follow_storage.moves = &interactions->cursor_moves;
        follow_storage.inputs = &interactions->focused_inputs;
        follow = &follow_storage;
    }

    Spring scale{1.0, 0.0}, ax{0.5, 0.0}, ay{0.5, 0.0};
    double prev_x = 0.5, prev_y = 0.5;
    // Samples sit at exact multiples of 16 (the step is exact in double far beyond the cap).
    for (double td = 0.0; td <= static_cast<double>(last_ms); td += 16.0) {
        auto t = static_cast<uint64_t>(td);
        ZoomSegment const* active = nullptr;
        for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
            if (it->start_ms <= t && t < it->end_ms) {
                active = &*it;
                break;
            }
        }
        Target target{1.0, 0.5, 0.5};
        if (active) {
            if (active->follow_mode == "bounded" && active->amount > kBoundedMinScale)
                target = bounded_follow_target(*active, prev_x, prev_y, t, follow);
            else
                target = {active->amount, active->anchor_x, active->anchor_y};
        }
        spring_step(scale, target.scale);
        spring_step(ax, target.x);
        spring_step(ay, target.y);
        sim.m_samples.push_back({scale.p, scale.v, ax.p, ax.v, ay.p, ay.v});
        prev_x = target.x;
        prev_y = target.y;
    }
    return sim;
}

NormalizedRect resolve_normalized_zoom_viewport(double scale, double anchor_x, double anchor_y) {
    double s = std::isfinite(scale) ? std::max(scale, 1.0) : 1.0;
    if (s <= kBoundedMinScale) return {0.0, 0.0, 1.0, 1.0};
    double size = std::min(1.0 / s, 1.0);
    double half = size / 2.0;
    auto origin = [&](double a) {
        if (!std::isfinite(a)) a = 0.5;
        a = clamp_to(clamp_unit(a), half, 1.0 - half);
        return std::min(std::max(a - half, 0.0), 1.0 - size);
    };
    return {origin(anchor_x), origin(anchor_y), size, size};
}

NormalizedRect fit_rect_to_unit_bounds(NormalizedRect rect) {
    double w = clamp_unit(rect.width);
    double h = clamp_unit(rect.height);
    return {clamp_to(rect.x, 0.0, 1.0 - w), clamp_to(rect.y, 0.0, 1.0 - h), w, h};
}

}  // namespace fendra::effects::zoom
