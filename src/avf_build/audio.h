#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/previewserve/graph.h"

namespace fendra::avf_build {

// One usable audio segment of the graph.
struct AvfoundationAllocatedAudioSegment {
    std::string track_key;
    std::string path;  // trimmed
    std::uint64_t comp_start_ms = 0;
    std::uint64_t comp_end_ms = 0;
    std::uint64_t source_start_ms = 0;
    float speed = 1.0f;   // finite and above 0, else 1
    float volume = 1.0f;  // finite, else 1
    std::optional<std::int32_t> stream_index;  // absent: the file's default audio stream
};

// Segments of one track key that do not overlap, in time order.
struct AvfoundationAudioTrackLane {
    std::string track_key;
    std::vector<AvfoundationAllocatedAudioSegment> segments;
};

struct AvfoundationAudioTrackPlan {
    std::vector<AvfoundationAudioTrackLane> lanes;  // in the order they were opened
};

// The graph's unmuted audio segments laid into lanes: a segment goes to the first lane of its
// key whose last segment ends at or before its start, else to a new lane.
AvfoundationAudioTrackPlan plan_audio_lanes(std::vector<previewserve::graph::PreviewServeAudioTrackV1> const& tracks);

}  // namespace fendra::avf_build
