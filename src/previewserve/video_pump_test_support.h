#pragma once

// Test support for the frame pump's tests: a 4 s tone and the graph that plays it under an
// index-coded clip.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/process/process.h"

namespace fendra::previewserve::testing {

// A 4 s 440 Hz WAV at 48 kHz, written by ffmpeg; false when ffmpeg failed.
inline bool make_tone(std::string const& path) {
    auto out = platform::process::run(
        {"ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=4", path}});
    return out && out->success();
}

// The tone for 4 s and the clip from 0 to `video_end_ms`, with the given zoom effects.
inline nlohmann::ordered_json tone_and_clip_graph(std::string const& tone, std::string const& clip,
                                                  std::uint64_t video_end_ms,
                                                  nlohmann::ordered_json zoom = nlohmann::ordered_json::array()) {
    return {{"version", 1},
            {"audioTracks",
             {{{"trackKey", "tone"},
               {"muted", false},
               {"segments",
                {{{"absPath", tone}, {"compStartMs", 0}, {"compEndMs", 4000}, {"sourceStartMs", 0},
                  {"playbackSpeed", 1}, {"volume", 0.5}}}}}}},
            {"videoMain",
             {{{"absPath", clip}, {"compStartMs", 0}, {"compEndMs", video_end_ms}, {"sourceStartMs", 0},
               {"playbackSpeed", 1}, {"kind", "normal"}}}},
            {"videoCamera", nlohmann::ordered_json::array()},
            {"videoMainZoomEffects", std::move(zoom)},
            {"videoMainClickIndicators", nlohmann::ordered_json::array()}};
}

}  // namespace fendra::previewserve::testing
