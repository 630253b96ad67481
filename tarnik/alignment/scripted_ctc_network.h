#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "tarnik/wav2vec2/ctc_network.h"

namespace tarnik::alignment {

// A CTC network whose output is written into its input: `render` makes a waveform in which each
// frame of the network's grid carries one class as the position of a spike, and `logits` reads
// it back (10 for the frame's class, 0 for every other), so tests and benchmarks know the true
// time of every emission. Per-utterance normalisation keeps the spike where it was. A frame
// without a spike (silence, padding) is the blank. Segments must start on the frame grid
// (multiples of inputs_to_logits_ratio samples) for their frames to line up with the render.
// Thread: logits() may be called from any thread; the call log is guarded.
class ScriptedCtcNetwork : public wav2vec2::CtcNetwork {
public:
    ScriptedCtcNetwork(wav2vec2::Wav2Vec2Config config, int64_t blank_id);

    // Samples whose frame t carries class frame_classes[t] (the blank: nothing), padded with
    // silence to at least `min_samples`.
    std::vector<float> render(std::vector<int64_t> const& frame_classes, int64_t min_samples = 0) const;
    // The centre of frame t's receptive field, in seconds from the start of the input.
    double frame_centre_seconds(int64_t t, double sample_rate) const;

    platform::tensor::Tensor logits(platform::tensor::Tensor const& samples,
                                    std::optional<platform::tensor::Tensor> const& mask) const override;
    wav2vec2::Wav2Vec2Config const& config() const override { return m_config; }

    struct Call {
        int64_t batch = 0;
        int64_t samples = 0;
        std::optional<std::vector<int64_t>> mask_ones;  // per item, when a mask was given
    };
    std::vector<Call> calls() const;

private:
    int64_t class_of_window(float const* row, int64_t start) const;

    wav2vec2::Wav2Vec2Config m_config;
    int64_t m_blank_id;
    int64_t m_ratio;
    int64_t m_offset;  // where frame t's class window starts after t * ratio
    mutable std::mutex m_mutex;
    mutable std::vector<Call> m_calls;  // guarded by m_mutex
};

}  // namespace tarnik::alignment
