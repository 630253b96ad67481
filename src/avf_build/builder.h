#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/base/result.h"
#include "platform/media/composition.h"
#include "src/avf_build/audio.h"
#include "src/previewserve/graph.h"

namespace fendra::avf_build {

// What the export session exports: the composition (main video id 1, camera 2, audio lane k
// id k + 3), its video composition (the compositor, frame duration, render size, one instruction
// per stretch with both video tracks as layers where they exist) and the audio mix.
struct CompositionPackage {
    std::shared_ptr<platform::media::Composition const> composition;
    std::shared_ptr<platform::media::VideoComposition const> video_composition;
    std::shared_ptr<platform::media::AudioMix const> audio_mix;  // none without audio tracks
    std::optional<std::int32_t> main_track_id;
    std::optional<std::int32_t> camera_track_id;
    AvfoundationAudioTrackPlan audio_plan;
};

// Builds the package, opening the graph's files. Errors: the frame-rate texts of
// frame_duration_for_fps, "export source '{}' cannot be used: {}" for a file that does not open,
// lacks the needed track or whose edit is refused, "audio mix spec/track mismatch: specs={}
// tracks={}".
platform::Result<CompositionPackage> build_composition_package(previewserve::graph::PreviewServeGraphV1 const& graph,
                                                               std::uint64_t duration_ms, std::uint32_t width,
                                                               std::uint32_t height, double fps);

}  // namespace fendra::avf_build
