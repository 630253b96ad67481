#include "src/effects/zoom_simulator.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace fendra::effects::zoom {
namespace {

constexpr double kH15 = 0.5 / 1.5;  // half view at scale 1.5
constexpr double kTop15 = 1.0 - kH15;

struct Targets {
    double scale;
    double x;
    double y;
};

// The camera integrated by hand from idle with the spring's own formula, for a target chosen
// per sample time: what the simulator must reproduce bit for bit.
std::vector<SimulatedZoomState> integrate(uint64_t duration_ms, std::function<Targets(uint64_t)> const& target) {
    double const w = 40.0 / 7.0, dt = 0.016, decay = std::exp(-w * dt);
    std::vector<SimulatedZoomState> out;
    double p[3] = {1.0, 0.5, 0.5}, v[3] = {0, 0, 0};
    for (uint64_t t = 0; t <= duration_ms; t += 16) {
        Targets g = target(t);
        double gs[3] = {g.scale, g.x, g.y};
        for (int i = 0; i < 3; ++i) {
            double c = p[i] - gs[i];
            double k = (v[i] + w * c) * dt;
            v[i] = (v[i] - w * k) * decay;
            p[i] = gs[i] + (c + k) * decay;
        }
        out.push_back({p[0], v[0], p[1], v[1], p[2], v[2]});
    }
    return out;
}

void expect_states(GlobalZoomSimulator const& sim, std::vector<SimulatedZoomState> const& expected) {
    ASSERT_EQ(sim.sample_count(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        auto got = sim.state_at(i * 16);
        ASSERT_EQ(got, expected[i]) << "sample at " << i * 16 << " ms: scale " << got.scale << " x " << got.anchor_x
                                    << " y " << got.anchor_y;
    }
}

ZoomSegment segment(uint64_t start, uint64_t end, double amount, double ax, double ay,
                    std::optional<std::string> mode = std::nullopt) {
    return {std::move(mode), start, end, amount, ax, ay, false};
}

TEST(ZoomSimulator, ConstantsAreTheSpringOfTheDesign) {
    EXPECT_EQ(kZoomSpringOmega, 40.0 / 7.0);
    EXPECT_EQ(kZoomSpringDecay, std::exp(-kZoomSpringOmega * kZoomSpringDt));
}

TEST(ZoomSimulator, DurationZeroHoldsOneStepFromIdle) {
    auto sim = GlobalZoomSimulator::create({segment(0, 1000, 2.0, 0.25, 0.75)}, nullptr, 0);
    ASSERT_EQ(sim.sample_count(), 1u);
    // One step by hand: c = -1, k = -ω·0.016, v = -ω·k·decay, p = 2 + (c + k)·decay.
    auto s = sim.state_at(0);
    EXPECT_EQ(s.scale, 1.003933361295109);
    EXPECT_EQ(s.scale_velocity, 0.47680078442118945);
    EXPECT_EQ(s.anchor_x, 0.4990166596762228);
    EXPECT_EQ(s.anchor_x_velocity, -0.11920019610529736);
    EXPECT_EQ(s.anchor_y, 0.5009833403237772);
    EXPECT_EQ(s.anchor_y_velocity, 0.11920019610529736);
}

TEST(ZoomSimulator, FirstStepsMatchHandComputedValues) {
    auto sim = GlobalZoomSimulator::create({segment(0, 1000, 2.0, 0.25, 0.75)}, nullptr, 40);
    ASSERT_EQ(sim.sample_count(), 3u);  // 0, 16, 32
    EXPECT_EQ(sim.state_at(16).scale, 1.0148135077673954);
    EXPECT_EQ(sim.state_at(16).scale_velocity, 0.8702820635319075);
    EXPECT_EQ(sim.state_at(32).scale, 1.0313964817827985);
    EXPECT_EQ(sim.state_at(32).anchor_x, 0.49215087955430037);
    EXPECT_EQ(sim.state_at(32).anchor_y_velocity, 0.2978409280872882);
}

TEST(ZoomSimulator, StateAtTakesTheSampleAtOrBefore) {
    auto sim = GlobalZoomSimulator::create({segment(0, 1000, 2.0, 0.25, 0.75)}, nullptr, 100);
    ASSERT_EQ(sim.sample_count(), 7u);  // 0 .. 96
    EXPECT_EQ(sim.state_at(17), sim.state_at(16));
    EXPECT_EQ(sim.state_at(31), sim.state_at(16));
    EXPECT_NE(sim.state_at(32), sim.state_at(16));
    EXPECT_EQ(sim.state_at(100), sim.state_at(96));
    EXPECT_EQ(sim.state_at(std::numeric_limits<uint64_t>::max()), sim.state_at(96));
    EXPECT_EQ(GlobalZoomSimulator{}.state_at(500), SimulatedZoomState{});
}

TEST(ZoomSimulator, SegmentEndIsExclusiveAndLaterSegmentsWin) {
    std::vector<ZoomSegment> segs = {segment(0, 320, 2.0, 0.2, 0.2), segment(160, 240, 3.0, 0.7, 0.6)};
    auto sim = GlobalZoomSimulator::create(segs, nullptr, 640);
    expect_states(sim, integrate(640, [](uint64_t t) -> Targets {
                      if (t >= 160 && t < 240) return {3.0, 0.7, 0.6};
                      if (t < 320) return {2.0, 0.2, 0.2};
                      return {1.0, 0.5, 0.5};
                  }));
}

// Anything but exactly "bounded" above 1.001 uses the segment's own anchor, unclamped.
TEST(ZoomSimulator, FixedAnchorModes) {
    for (auto mode : std::vector<std::optional<std::string>>{std::nullopt, "static", "Bounded", "BOUNDED"}) {
        auto sim = GlobalZoomSimulator::create({segment(0, 500, 1.5, 0.02, 0.99, mode)}, nullptr, 480);
        expect_states(sim, integrate(480, [](uint64_t) { return Targets{1.5, 0.02, 0.99}; }));
    }
    auto weak = GlobalZoomSimulator::create({segment(0, 500, 1.001, 0.02, 0.99, "bounded")}, nullptr, 480);
    expect_states(weak, integrate(480, [](uint64_t) { return Targets{1.001, 0.02, 0.99}; }));
}

// Without interactions a bounded segment keeps the previous target (clamped into the view
// bounds): after idle that is the frame centre, not the segment's anchor.
TEST(ZoomSimulator, BoundedWithoutInteractionsHoldsTheView) {
    std::vector<ZoomSegment> segs = {segment(0, 320, 1.5, 0.9, 0.1), segment(320, 800, 1.5, 0.0, 0.0, "bounded")};
    auto sim = GlobalZoomSimulator::create(segs, nullptr, 800);
    expect_states(sim, integrate(800, [](uint64_t t) -> Targets {
                      if (t < 320) return {1.5, 0.9, 0.1};
                      if (t >= 800) return {1.0, 0.5, 0.5};
                      return {1.5, kTop15, kH15};  // the static target, clamped to [1/3, 2/3]
                  }));
    auto from_idle = GlobalZoomSimulator::create({segment(0, 800, 1.5, 0.0, 0.0, "bounded")}, nullptr, 400);
    expect_states(from_idle, integrate(400, [](uint64_t) { return Targets{1.5, 0.5, 0.5}; }));
}

RecordingInteractionsFile log_with(std::vector<RecordingInteractionCursorMove> moves,
                                   std::vector<RecordingInteractionFocusedInput> inputs = {}) {
    RecordingInteractionsFile f;
    f.metadata = RecordingInteractionsMetadata{1920, 1080, 1};
    f.cursor_moves = std::move(moves);
    f.focused_inputs = std::move(inputs);
    return f;
}

RecordingInteractionFocusedInput input_at(uint64_t start, NormalizedRect rect, std::optional<uint64_t> active = {}) {
    RecordingInteractionFocusedInput in;
    in.time_ms = start;
    in.rect = rect;
    in.last_active_ms = active;
    in.id = "focus-input-1";
    return in;
}

// The view moves only as far as needed to bring the cursor back to its edge, and never
// beyond [h, 1 − h].
TEST(ZoomSimulator, BoundedFollowsTheInterpolatedCursor) {
    auto log = log_with({{"arrow", 0, 0.5, 0.5}, {"arrow", 1000, 0.9, 0.5}, {"arrow", 3000, 0.9, 0.5}});
    double const h = 0.5 / 10.0;
    auto sim = GlobalZoomSimulator::create({segment(0, 5000, 10.0, 0.5, 0.5, "bounded")}, &log, 2000);
    double prev = 0.5;
    expect_states(sim, integrate(2000, [&](uint64_t t) -> Targets {
                      // Linear between the first two moves, then resting.
                      double c = t >= 1000 ? 0.9 : 0.5 + 0.4 * (static_cast<double>(t) / 1000.0);
                      double x = c > prev + h ? c - h : prev;
                      prev = x;
                      return {10.0, x, 0.5};
                  }));

    auto edge = log_with({{"arrow", 0, 1.0, 0.0}});
    auto clamped = GlobalZoomSimulator::create({segment(0, 5000, 1.5, 0.5, 0.5, "bounded")}, &edge, 3000);
    expect_states(clamped, integrate(3000, [](uint64_t) { return Targets{1.5, kTop15, kH15}; }));
}

// A focused input pulls the view to its centre for 700 ms whatever the cursor does; up to
// 2200 ms only while the cursor stays within its 0.04 margin.
TEST(ZoomSimulator, FocusedInputWindows) {
    NormalizedRect rect{0.1, 0.15, 0.2, 0.1};  // centre (0.2, 0.2), clamped to (1/3, 1/3)
    auto far = log_with({{"arrow", 0, 1.0, 1.0}}, {input_at(1000, rect)});
    auto sim = GlobalZoomSimulator::create({segment(0, 4000, 1.5, 0.5, 0.5, "bounded")}, &far, 4400);
    expect_states(sim, integrate(4400, [](uint64_t t) -> Targets {
                      if (t >= 4000) return {1.0, 0.5, 0.5};
                      if (t >= 1000 && t <= 1700) return {1.5, kH15, kH15};
                      return {1.5, kTop15, kTop15};  // cursor follow toward the far corner
                  }));

    auto inside = log_with({{"arrow", 0, 0.21, 0.21}}, {input_at(1000, rect)});
    auto held = GlobalZoomSimulator::create({segment(0, 4000, 1.5, 0.5, 0.5, "bounded")}, &inside, 3600);
    expect_states(held, integrate(3600, [](uint64_t t) -> Targets {
                      if (t < 1000) return {1.5, 0.5, 0.5};  // the cursor is inside the view
                      return {1.5, kH15, kH15};              // centre, then held there
                  }));

    // Activity restarts the window; an invalid rectangle on the latest input hides earlier ones.
    auto active = log_with({}, {input_at(0, rect, 3000)});
    auto late = GlobalZoomSimulator::create({segment(0, 9000, 1.5, 0.5, 0.5, "bounded")}, &active, 6000);
    expect_states(late, integrate(6000, [](uint64_t) { return Targets{1.5, kH15, kH15}; }));
    auto shadowed = log_with({{"arrow", 0, 1.0, 1.0}}, {input_at(0, rect), input_at(10, {0.5, 0.5, 0.0, 0.1})});
    auto none = GlobalZoomSimulator::create({segment(0, 9000, 1.5, 0.5, 0.5, "bounded")}, &shadowed, 640);
    expect_states(none, integrate(640, [](uint64_t t) -> Targets {
                      if (t < 10) return {1.5, kH15, kH15};
                      return {1.5, kTop15, kTop15};  // cursor follow, the first input not consulted
                  }));
}

// Past 700 ms the cursor decides: inside the rectangle grown by 0.04 the view stays on the
// field; just outside that margin it follows the cursor.
TEST(ZoomSimulator, FocusMarginAfter700Ms) {
    NormalizedRect rect{0.1, 0.15, 0.2, 0.1};
    double const cx = rect.x + rect.width * 0.5, cy = rect.y + rect.height * 0.5, h = 0.5 / 10.0;
    auto run = [&](double cursor_x) {
        auto log = log_with({{"arrow", 0, cursor_x, cy}}, {input_at(0, rect)});
        return GlobalZoomSimulator::create({segment(0, 9000, 10.0, 0.5, 0.5, "bounded")}, &log, 3000);
    };
    expect_states(run(0.335), integrate(3000, [&](uint64_t t) -> Targets {
                      return {10.0, t <= 2200 ? cx : 0.335 - h, cy};
                  }));
    expect_states(run(0.345), integrate(3000, [&](uint64_t t) -> Targets {
                      return {10.0, t <= 700 ? cx : 0.345 - h, cy};
                  }));
}

TEST(ZoomSimulator, HugeDurationIsBounded) {
    auto sim = GlobalZoomSimulator::create({}, nullptr, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(sim.sample_count(), kZoomMaxSimulatedMs / 16 + 1);
    EXPECT_EQ(sim.state_at(std::numeric_limits<uint64_t>::max()), SimulatedZoomState{});
}

struct ViewportCase {
    char const* name;
    double scale, ax, ay;
    NormalizedRect expected;
};

class ZoomViewport : public ::testing::TestWithParam<ViewportCase> {};

TEST_P(ZoomViewport, Table) {
    auto const& c = GetParam();
    EXPECT_EQ(resolve_normalized_zoom_viewport(c.scale, c.ax, c.ay), c.expected);
}

constexpr double kQuietNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(All, ZoomViewport,
                         ::testing::Values(ViewportCase{"scale2_top_left", 2.0, 0.0, 0.0, {0, 0, 0.5, 0.5}},
                                           ViewportCase{"scale2_centre", 2.0, 0.5, 0.5, {0.25, 0.25, 0.5, 0.5}},
                                           ViewportCase{"scale4_bottom_right", 4.0, 1.0, 1.0, {0.75, 0.75, 0.25, 0.25}},
                                           ViewportCase{"below_threshold", 1.0005, 0.0, 0.0, {0, 0, 1, 1}},
                                           ViewportCase{"threshold", 1.001, 0.9, 0.9, {0, 0, 1, 1}},
                                           ViewportCase{"shrink", 0.5, 0.1, 0.1, {0, 0, 1, 1}},
                                           ViewportCase{"nan_scale", kQuietNaN, 0.1, 0.1, {0, 0, 1, 1}},
                                           ViewportCase{"infinite_scale", kInf, 0.1, 0.1, {0, 0, 1, 1}},
                                           ViewportCase{"nan_anchor", 2.0, kQuietNaN, kInf, {0.25, 0.25, 0.5, 0.5}},
                                           ViewportCase{"outside_anchor", 2.0, -3.0, 7.0, {0, 0.5, 0.5, 0.5}}),
                         [](auto const& row) { return std::string(row.param.name); });

TEST(ZoomViewport, FitRectToUnitBounds) {
    EXPECT_EQ(fit_rect_to_unit_bounds({0.9, -0.2, 0.5, 1.4}), (NormalizedRect{0.5, 0, 0.5, 1}));
    EXPECT_EQ(fit_rect_to_unit_bounds({0.2, 0.3, 0.1, 0.1}), (NormalizedRect{0.2, 0.3, 0.1, 0.1}));
    EXPECT_EQ(fit_rect_to_unit_bounds({-1, 2, -0.5, 0.25}), (NormalizedRect{0, 0.75, 0, 0.25}));
}

}  // namespace
}  // namespace fendra::effects::zoom
