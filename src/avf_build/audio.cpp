#include "src/avf_build/audio.h"

#include <algorithm>
#include <cmath>

namespace fendra::avf_build {

namespace {

std::string trimmed(std::string const& s) {
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(b, e - b + 1);
}

}  // namespace

AvfoundationAudioTrackPlan plan_audio_lanes(std::vector<previewserve::graph::PreviewServeAudioTrackV1> const& tracks) {
    AvfoundationAudioTrackPlan plan;
    for (auto const& track : tracks) {
        if (track.muted) continue;
        std::vector<AvfoundationAllocatedAudioSegment> segs;
        for (auto const& s : track.segments) {
            std::string path = trimmed(s.abs_path);
            if (path.empty() || s.comp_start_ms >= s.comp_end_ms) continue;
            segs.push_back({track.track_key, std::move(path), s.comp_start_ms, s.comp_end_ms, s.source_start_ms,
                            std::isfinite(s.playback_speed) && s.playback_speed > 0 ? s.playback_speed : 1.0f,
                            std::isfinite(s.volume) ? s.volume : 1.0f, s.stream_index});
        }
        std::stable_sort(segs.begin(), segs.end(), [](auto const& a, auto const& b) {
            if (a.comp_start_ms != b.comp_start_ms) return a.comp_start_ms < b.comp_start_ms;
            if (a.comp_end_ms != b.comp_end_ms) return a.comp_end_ms < b.comp_end_ms;
            if (a.source_start_ms != b.source_start_ms) return a.source_start_ms < b.source_start_ms;
            if (a.path != b.path) return a.path < b.path;
            return a.stream_index < b.stream_index;
        });
        for (auto& seg : segs) {
            auto lane = std::find_if(plan.lanes.begin(), plan.lanes.end(), [&](AvfoundationAudioTrackLane const& l) {
                return l.track_key == seg.track_key && l.segments.back().comp_end_ms <= seg.comp_start_ms;
            });
            if (lane == plan.lanes.end()) plan.lanes.push_back({seg.track_key, {std::move(seg)}});
            else lane->segments.push_back(std::move(seg));
        }
    }
    return plan;
}

}  // namespace fendra::avf_build
