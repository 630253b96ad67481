#include "src/effects/auto_zoom.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "src/effects/numeric.h"
#include "src/project/project_data.h"

namespace fendra::effects::zoom {
namespace {

// The fixed tuning of the generator.
constexpr double kAmount = 1.5;
constexpr uint64_t kLeadInMs = 500;
constexpr uint64_t kHoldMs = 1500;
constexpr uint64_t kMovementWindowMs = 1500;
constexpr uint64_t kMovementWindowSkipMs = 100;
constexpr uint64_t kMovementLeadMs = 300;
constexpr uint64_t kMovementHoldMs = 1500;
constexpr double kMovementBlockMargin = 0.05;
constexpr double kClickBoxWidth = 800.0;
constexpr double kClickBoxHeight = 600.0;
constexpr double kDragMargin = 100.0;
constexpr double kDragThreshold = 10.0;

enum class ZoomCandidateKind { Pointer = 0, Movement = 1, Text = 2 };

struct ZoomCandidate {
    uint64_t start;
    uint64_t end;
    NormalizedRect rect;
    ZoomCandidateKind kind;
};

struct Point {
    double x;
    double y;
};

double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

Point clamped_centre(NormalizedRect const& r) {
    return {clamp_unit(r.x + r.width * 0.5), clamp_unit(r.y + r.height * 0.5)};
}

bool is_valid_rect(std::optional<NormalizedRect> const& r) {
    return r && is_usable_focus_rect(r->x, r->y, r->width, r->height);
}

std::optional<std::string_view> trimmed_nonempty(std::optional<std::string> const& s) {
    if (!s) return std::nullopt;
    auto t = trim_white_space(*s);
    if (t.empty()) return std::nullopt;
    return t;
}

class Generator {
public:
    Generator(RecordingInteractionsFile const& log, bool include_movement)
        : m_log(log), m_include_movement(include_movement), m_w(log.frame_width()), m_h(log.frame_height()) {}

    std::vector<ZoomSegment> run() {
        pair_clicks();
        merge_click_list();
        for (auto const& c : m_merged_clicks) m_final.push_back(c);
        add_focused_inputs();
        std::stable_sort(m_final.begin(), m_final.end(),
                         [](auto const& a, auto const& b) { return a.start < b.start; });
        return build_segments(merge_candidates());
    }

private:
    NormalizedRect click_box(Point p) const {
        return {std::max(p.x - (kClickBoxWidth / 2) / m_w, 0.0), std::max(p.y - (kClickBoxHeight / 2) / m_h, 0.0),
                std::min(kClickBoxWidth / m_w, 1.0), std::min(kClickBoxHeight / m_h, 1.0)};
    }

    void pair_clicks() {
        std::optional<RecordingInteractionClick> pending;
        for (auto const& click : m_log.clicks) {
            if (is_zoomable_click_press_event(click)) {
                pending = click;
            } else if (pending && is_click_release_event(click) &&
                       equals_ignore_ascii_case(click.button, pending->button)) {
                auto press = std::move(*pending);
                pending.reset();
                add_click(press, click);
            }
        }
    }

    void add_click(RecordingInteractionClick const& p, RecordingInteractionClick const& r) {
        double dx = r.x - p.x, dy = r.y - p.y;
        if (std::hypot(m_w * dx, m_h * dy) > kDragThreshold) {
            m_final.push_back({p.time_ms, r.time_ms,
                               {std::max(std::min(p.x, r.x) - kDragMargin / m_w, 0.0),
                                std::max(std::min(p.y, r.y) - kDragMargin / m_h, 0.0),
                                std::min(2 * kDragMargin / m_w + std::abs(dx), 1.0),
                                std::min(2 * kDragMargin / m_h + std::abs(dy), 1.0)},
                               ZoomCandidateKind::Pointer});
            return;
        }

        std::optional<std::string_view> cursor = trimmed_nonempty(p.cursor_type);
        if (!cursor) cursor = trimmed_nonempty(r.cursor_type);
        bool text_cursor = cursor && equals_ignore_ascii_case(*cursor, "text");

        bool is_text;
        std::string_view interaction = p.interaction_type ? trim_white_space(*p.interaction_type) : "";
        if (interaction == "click" || interaction == "double-click")
            is_text = text_cursor;
        else if (interaction == "right-click" || interaction == "middle-click" || interaction == "mouseup")
            is_text = false;
        else
            is_text = p.is_down && equals_ignore_ascii_case(p.button, "left") && text_cursor;

        if (!is_text && m_include_movement && !text_cursor) {
            if (auto settle = settling_point(p, r, cursor)) {
                m_final.push_back({saturating_sub(settle->time_ms, kMovementLeadMs),
                                   saturating_add(settle->time_ms, kMovementHoldMs), click_box({settle->x, settle->y}),
                                   ZoomCandidateKind::Movement});
                return;
            }
        }
        m_clicks.push_back({p.time_ms, r.time_ms, click_box({p.x, p.y}),
                            is_text ? ZoomCandidateKind::Text : ZoomCandidateKind::Pointer});
    }

    // Where the cursor came to rest after a pointer click, when it moved down there on
    // purpose (mostly vertical travel, a steady end) and not into a focused input.
    std::optional<RecordingInteractionCursorMove> settling_point(RecordingInteractionClick const& p,
                                                                 RecordingInteractionClick const& r,
                                                                 std::optional<std::string_view> click_cursor) const {
        uint64_t t = std::max(p.time_ms, r.time_ms);
        uint64_t lo = saturating_add(t, kMovementWindowSkipMs);
        uint64_t hi = saturating_add(t, kMovementWindowMs);
        auto const& moves = m_log.cursor_moves;
        auto first = std::upper_bound(moves.begin(), moves.end(), lo,
                                      [](uint64_t time, auto const& m) { return time < m.time_ms; });
        std::vector<RecordingInteractionCursorMove const*> window;
        for (auto it = first; it != moves.end() && it->time_ms <= hi; ++it) {
            std::optional<std::string_view> type = trimmed_nonempty(it->cursor_type);
            if (!type) type = click_cursor;
            if (type && (*type == "pointer" || *type == "arrow")) window.push_back(&*it);
        }
        if (window.size() < 3) return std::nullopt;
        auto const& last = *window.back();
        Point lp{last.x, last.y};
        RecordingInteractionCursorMove const* earliest_near = nullptr;
        size_t near = 0;
        for (auto const* m : window) {
            if (distance({m->x, m->y}, lp) <= 0.018) {
                ++near;
                if (!earliest_near) earliest_near = m;
            }
        }
        if (near < 2 || !(last.time_ms - earliest_near->time_ms > 119)) return std::nullopt;
        if (!(last.y - p.y > 0.025)) return std::nullopt;
        double sum_x = 0.0, sum_y = 0.0;
        for (auto const* m : window) {
            sum_x += std::abs(m->x - p.x);
            sum_y += std::abs(m->y - p.y);
        }
        if (!(sum_y > 1.25 * sum_x)) return std::nullopt;

        uint64_t block_lo = saturating_sub(last.time_ms, kMovementLeadMs);
        uint64_t block_hi = saturating_add(last.time_ms, kMovementHoldMs);
        for (auto const& input : m_log.focused_inputs) {
            if (!is_valid_rect(input.rect)) continue;
            uint64_t span_end = std::max(input.time_ms, input.last_active_ms.value_or(input.time_ms));
            if (input.time_ms > block_hi || span_end < block_lo) continue;
            auto f = fit_rect_to_unit_bounds(*input.rect);
            if (f.x - kMovementBlockMargin <= last.x && last.x <= f.x + f.width + kMovementBlockMargin &&
                f.y - kMovementBlockMargin <= last.y && last.y <= f.y + f.height + kMovementBlockMargin)
                return std::nullopt;
        }
        return last;
    }

    static NormalizedRect union_rect(NormalizedRect const& a, NormalizedRect const& b) {
        double x0 = clamp_unit(std::min(a.x, b.x));
        double y0 = clamp_unit(std::min(a.y, b.y));
        double x1 = std::max(std::max(std::min(a.x + a.width, 1.0), std::min(b.x + b.width, 1.0)), x0);
        double y1 = std::max(std::max(std::min(a.y + a.height, 1.0), std::min(b.y + b.height, 1.0)), y0);
        return {x0, y0, x1 - x0, y1 - y0};
    }

    void merge_click_list() {
        for (auto const& c : m_clicks) {
            if (!m_merged_clicks.empty()) {
                auto& m = m_merged_clicks.back();
                if (c.kind == m.kind && saturating_sub(c.start, m.end) <= 2500 &&
                    distance(clamped_centre(c.rect), clamped_centre(m.rect)) <= 0.15) {
                    m.start = std::min(m.start, c.start);
                    m.end = std::max(m.end, c.end);
                    m.rect = union_rect(m.rect, c.rect);
                    continue;
                }
            }
            m_merged_clicks.push_back(c);
        }
    }

    void add_focused_inputs() {
        for (auto const& input : m_log.focused_inputs) {
            if (!is_valid_rect(input.rect)) continue;
            auto r = fit_rect_to_unit_bounds(*input.rect);
            double cx = r.x + r.width * 0.5, cy = r.y + r.height * 0.5;
            double w = r.width * 1.5, h = r.height * 1.5;
            r = fit_rect_to_unit_bounds({cx - w * 0.5, cy - h * 0.5, w, h});
            uint64_t end = std::max(input.time_ms, input.last_active_ms.value_or(input.time_ms));
            m_final.push_back({input.time_ms, end, r, ZoomCandidateKind::Text});
        }
    }

    std::vector<ZoomCandidate> merge_candidates() const {
        std::vector<ZoomCandidate> merged;
        for (auto const& c : m_final) {
            if (merged.empty()) {
                merged.push_back(c);
                continue;
            }
            auto& m = merged.back();
            bool close = saturating_sub(c.start, m.end) <= 2000;
            bool near = distance(clamped_centre(c.rect), clamped_centre(m.rect)) <= 0.2;
            bool c_text = c.kind == ZoomCandidateKind::Text, m_text = m.kind == ZoomCandidateKind::Text;
            if (!c_text && m_text && c.start >= m.start) {
                if (c.start <= m.end || (close && near)) m.end = std::max(m.end, c.end);
                else merged.push_back(c);
                continue;
            }
            bool merge;
            if (c_text && !m_text && saturating_sub(c.start, m.start) <= 500 && c.start >= m.start)
                merge = near;
            else
                merge = close && near;
            if (!merge) {
                merged.push_back(c);
                continue;
            }
            m.end = std::max(m.end, c.end);
            if (c.kind > m.kind) {
                m.rect = c.rect;
                m.kind = c.kind;
            } else if (c_text && m_text) {
                m.rect = c.rect;
            }
        }
        return merged;
    }

    static std::vector<ZoomSegment> build_segments(std::vector<ZoomCandidate> const& candidates) {
        std::vector<ZoomSegment> out;
        for (auto const& c : candidates) {
            Point anchor = clamped_centre(c.rect);
            ZoomSegment seg{
                .follow_mode = c.kind == ZoomCandidateKind::Pointer ? "bounded" : "static",
                .start_ms = saturating_sub(c.start, kLeadInMs),
                .end_ms = saturating_add(c.end, kHoldMs),
                .amount = kAmount,
                .anchor_x = anchor.x,
                .anchor_y = anchor.y,
                .exact_preview = false,
            };
            if (!out.empty()) {
                auto& s = out.back();
                double d = distance({seg.anchor_x, seg.anchor_y}, {s.anchor_x, s.anchor_y});
                if (seg.start_ms <= s.end_ms) {
                    if (d <= 0.18) {
                        s.end_ms = std::max(s.end_ms, seg.end_ms);
                        continue;
                    }
                    if (seg.start_ms <= s.start_ms) {
                        s.end_ms = std::max(s.end_ms, seg.end_ms);
                        s.anchor_x = seg.anchor_x;
                        s.anchor_y = seg.anchor_y;
                        continue;
                    }
                    s.end_ms = seg.start_ms;
                } else if (seg.start_ms - s.end_ms <= 1200) {
                    if (d <= 0.18) {
                        s.end_ms = seg.end_ms;
                        continue;
                    }
                    s.end_ms = seg.start_ms;
                }
            }
            out.push_back(std::move(seg));
        }
        return out;
    }

    RecordingInteractionsFile const& m_log;
    bool m_include_movement;
    double m_w;
    double m_h;
    std::vector<ZoomCandidate> m_clicks;         // plain clicks, in click order
    std::vector<ZoomCandidate> m_merged_clicks;  // the same after joining nearby ones
    std::vector<ZoomCandidate> m_final;          // drags and movements, then clicks, then inputs
};

bool is_press_type(std::string_view t) {
    return t == "click" || t == "right-click" || t == "double-click" || t == "middle-click";
}

}  // namespace

bool is_click_press_event(RecordingInteractionClick const& click) {
    if (click.interaction_type) {
        auto t = trim_white_space(*click.interaction_type);
        if (is_press_type(t)) return true;
        if (t == "mouseup") return false;
    }
    return click.is_down;
}

bool is_click_release_event(RecordingInteractionClick const& click) {
    if (click.interaction_type) {
        auto t = trim_white_space(*click.interaction_type);
        if (t == "mouseup") return true;
        if (is_press_type(t)) return false;
    }
    return !click.is_down;
}

bool is_zoomable_click_press_event(RecordingInteractionClick const& click) {
    if (!is_click_press_event(click)) return false;
    auto b = trim_white_space(click.button);
    return equals_ignore_ascii_case(b, "left") || equals_ignore_ascii_case(b, "right");
}

nlohmann::ordered_json to_json(TimelineZoomEffectSegment const& s) {
    nlohmann::ordered_json params;
    params["amount"] = s.amount;
    params["mode"] = "auto";
    params["anchorX"] = s.anchor_x;
    params["anchorY"] = s.anchor_y;
    if (s.follow_mode) params["followMode"] = *s.follow_mode;
    nlohmann::ordered_json out;
    out["id"] = s.id;
    out["type"] = "zoomEffect";
    out["start"] = s.start;
    out["end"] = s.end;
    out["params"] = std::move(params);
    return out;
}

std::vector<ZoomSegment> build_auto_zoom_segments(RecordingInteractionsFile const& log, bool include_movement) {
    return Generator(log, include_movement).run();
}

std::vector<TimelineZoomEffectSegment> clip_auto_zoom_segments(std::vector<ZoomSegment> const& segments,
                                                               uint64_t import_start_ms,
                                                               std::optional<uint64_t> max_duration_ms) {
    std::vector<TimelineZoomEffectSegment> out;
    for (size_t i = 0; i < segments.size(); ++i) {
        auto const& s = segments[i];
        uint64_t start = saturating_sub(s.start_ms, import_start_ms);
        uint64_t end = saturating_sub(s.end_ms, import_start_ms);
        if (max_duration_ms) {
            if (start >= *max_duration_ms) continue;
            end = std::min(end, *max_duration_ms);
        }
        if (end <= start) continue;
        out.push_back({fmt::format("zoom-auto-{}", i), start, end, s.amount, s.anchor_x, s.anchor_y, s.follow_mode});
    }
    return out;
}

bool read_auto_zoom_include_movement(std::string const& log_path) {
    std::filesystem::path project_dir = std::filesystem::path(log_path).parent_path().parent_path();
    if (project_dir.empty()) return false;
    auto text = fendra::read_project_text(project_dir);
    if (!text) return false;
    auto doc = fendra::parse_project_data(*text);
    if (!doc || !doc->zoom) return false;
    return doc->zoom->auto_zoom_include_movement.value_or(false);
}

platform::Result<std::vector<TimelineZoomEffectSegment>> generate_recording_zoom_effects(
    GenerateRecordingZoomEffectsArgs const& args) {
    std::string path(trim_white_space(args.recording_interactions_path));
    if (path.empty()) return std::vector<TimelineZoomEffectSegment>{};
    auto log = RecordingInteractionsFile::load_from_path(path);
    if (!log) return platform::fail("Failed to parse recording interactions jsonl at {}", path);
    bool include_movement = read_auto_zoom_include_movement(path);
    auto segments = build_auto_zoom_segments(*log, include_movement);
    return clip_auto_zoom_segments(segments, args.import_start_ms.value_or(0), args.max_duration_ms);
}

}  // namespace fendra::effects::zoom
