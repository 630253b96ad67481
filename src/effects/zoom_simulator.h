#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/effects/interaction_log.h"

// The global zoom simulator: a critically damped spring camera over a list of zoom segments,
// integrated once at construction every 16 ms, then only read. Preview and export query the
// same simulator so a preview frame and an exported frame at one time show the same view.
namespace fendra::effects::zoom {

// One zoom segment on the timeline the simulator is built for.
struct ZoomSegment {
    std::optional<std::string> follow_mode;  // exactly "bounded" follows cursor and focus
    uint64_t start_ms = 0;                   // inclusive
    uint64_t end_ms = 0;                     // exclusive
    double amount = 1.0;                     // zoom scale; 1.0 is no zoom
    double anchor_x = 0.5;                   // normalised view centre
    double anchor_y = 0.5;
    bool exact_preview = false;              // carried for the preview; not read here
    bool operator==(ZoomSegment const&) const = default;
};

// The camera at one sample; velocities in units per second.
struct SimulatedZoomState {
    double scale = 1.0;
    double scale_velocity = 0.0;
    double anchor_x = 0.5;
    double anchor_x_velocity = 0.0;
    double anchor_y = 0.5;
    double anchor_y_velocity = 0.0;
    bool operator==(SimulatedZoomState const&) const = default;
};

inline constexpr uint64_t kZoomSampleStepMs = 16;
inline constexpr double kZoomSpringOmega = 5.714285714285714;  // 2 / 0.35 per second
inline constexpr double kZoomSpringDt = 0.016;
inline constexpr double kZoomSpringDecay = 0.9126265014311828;  // e^(-omega * dt)
// A timeline longer than this keeps the camera of its last sample: it bounds the table
// (48 bytes per 16 ms, about 130 MB) whatever duration a caller passes.
inline constexpr uint64_t kZoomMaxSimulatedMs = 12ull * 3600 * 1000;

// Thread: immutable after construction; any number of threads may call state_at at once.
class GlobalZoomSimulator {
public:
    // An empty simulator: every query answers the idle state.
    GlobalZoomSimulator() = default;

    // Integrates the camera from 0 to duration_ms (inclusive, in 16 ms steps). Interactions
    // give bounded segments their cursor and focused inputs; without them such segments hold
    // their view.
    static GlobalZoomSimulator create(std::vector<ZoomSegment> const& segments,
                                      RecordingInteractionsFile const* interactions, uint64_t duration_ms);

    // The state of the last sample at or before time_ms; idle when there is none. No allocation.
    SimulatedZoomState state_at(uint64_t time_ms) const {
        if (m_samples.empty()) return SimulatedZoomState{};
        uint64_t index = time_ms / kZoomSampleStepMs;
        return m_samples[index < m_samples.size() ? index : m_samples.size() - 1];
    }

    // Number of samples (one per 16 ms, the first at 0).
    size_t sample_count() const { return m_samples.size(); }

private:
    std::vector<SimulatedZoomState> m_samples;  // sample i holds time 16·i
};

// The part of the frame that a camera with this scale and anchor shows.
NormalizedRect resolve_normalized_zoom_viewport(double scale, double anchor_x, double anchor_y);

// rect moved and shrunk to lie inside the unit square.
NormalizedRect fit_rect_to_unit_bounds(NormalizedRect rect);

}  // namespace fendra::effects::zoom
