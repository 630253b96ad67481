#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "src/previewserve/audio/graph_audio.h"
#include "src/previewserve/graph.h"

// The microphone audiogram of an export: 48 band levels every 30 ms of composition time, read by
// the compositor to size the bars around the camera bubble.
namespace fendra::avf_build {

struct GlobalAudioSimulator {
    std::vector<std::vector<float>> frames;  // 48 levels each, 0..1, lowest band first
    std::uint64_t frame_duration_ms = 30;

    // One frame of 48 zeros.
    static GlobalAudioSimulator empty();
};

// Whether a track key or file path names microphone audio.
bool normalized_contains_mic_marker(std::string const& text);

// Mixes the graph's microphone tracks (by the graph audio source) and analyses them: Hann
// window, forward real transform of N (power of two >= max(hop, 1024)) every 30 ms, 48 log-spaced
// bands from 40 Hz, levels normalised by the largest through a square root. The empty simulator
// when the graph has no microphone track. Errors: "failed to prepare mic audiogram source: {}",
// "audiogram sample rate is zero".
platform::Result<std::shared_ptr<GlobalAudioSimulator const>> prepare_export_audio_simulator_avfoundation(
    previewserve::graph::PreviewServeGraphV1 const& graph, std::uint64_t duration_ms, std::uint32_t sample_rate,
    std::uint16_t channels, std::shared_ptr<previewserve::audio::AudioClipCache> clip_cache);

// The analysis alone, over mono samples at rate r (for tests and the preparation above).
platform::Result<GlobalAudioSimulator> analyse_audiogram(std::vector<float> const& mono, std::uint32_t rate,
                                                         std::uint64_t duration_ms);

}  // namespace fendra::avf_build
