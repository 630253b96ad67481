#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/result.h"
#include "src/previewserve/graph.h"

// Graph audio written to files: 16-bit PCM WAV and AAC in M4A. Every export builds its own graph
// with its own clip cache and renders in 4096-frame blocks through one reused buffer.
namespace fendra::previewserve::audio {

// A rendered value as a 16-bit sample: clamped, times 32767, rounded half away from zero, NaN 0.
std::int16_t sample_to_pcm16(float value);

// Renders the graph to a WAV file that ends with the last frame of the last audible segment.
// The file is written beside its target and renamed over it once finalised.
platform::Result<void> export_graph_wav(graph::PreviewServeGraphV1 const& graph, std::string const& path,
                                        std::uint32_t sample_rate, std::uint16_t channels);

// Renders exactly duration_ms of the graph (silence-padded, cut at the duration). `cancel` (may
// be null) is read before every block; a cancel removes the output and fails with "cancelled".
platform::Result<void> export_graph_wav_avfoundation(graph::PreviewServeGraphV1 const& graph, std::string const& path,
                                                     std::uint64_t duration_ms, std::uint32_t sample_rate,
                                                     std::uint16_t channels,
                                                     std::shared_ptr<std::atomic<bool>> cancel);

// Re-encodes an audio file as AAC in M4A; fails unless the whole file was encoded and the
// container was finalised. "cancelled" after a cancel.
platform::Result<void> rewrite_audio_file_to_m4a_avfoundation(std::string const& source, std::string const& destination,
                                                              std::uint32_t sample_rate, std::uint16_t channels,
                                                              std::uint32_t bitrate_kbps,
                                                              std::shared_ptr<std::atomic<bool>> cancel);

}  // namespace fendra::previewserve::audio
