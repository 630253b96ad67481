#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "src/effects/interaction_log.h"

// Click indicators: short-lived rings on the composition timeline where the user clicked
// during the recording, mapped from recording time through the edit's main video segments.
namespace fendra::effects::click {

// The timing of one main video segment of the edit.
struct ClickMappingSegment {
    uint64_t comp_start_ms = 0;    // on the composition timeline
    uint64_t comp_end_ms = 0;      // exclusive
    uint64_t source_start_ms = 0;  // in the recording
    double playback_speed = 1.0;   // source ms per composition ms
    bool is_freeze_frame = false;
};

struct ClickIndicator {
    uint64_t start_ms = 0;  // composition time
    uint64_t end_ms = 0;
    double x = 0.0;  // normalised, y = 0 at the top
    double y = 0.0;
    bool operator==(ClickIndicator const&) const = default;
};

inline constexpr uint64_t kDefaultClickIndicatorMs = 420;
inline constexpr uint64_t kMinClickIndicatorMs = 120;

// The indicators of the log's clicks (drags left out), one per segment whose source range
// holds the click, sorted by start. With clip set nothing starts at or after clip_limit_ms and
// nothing ends after it. duration_ms defaults to 420 and is raised to at least 120.
std::vector<ClickIndicator> derive_click_indicators(zoom::RecordingInteractionsFile const& log,
                                                    std::vector<ClickMappingSegment> const& segments, bool clip,
                                                    uint64_t clip_limit_ms, std::optional<uint64_t> duration_ms);

}  // namespace fendra::effects::click
