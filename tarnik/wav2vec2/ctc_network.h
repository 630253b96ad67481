#pragma once

#include <optional>

#include "platform/tensor/array.h"
#include "tarnik/wav2vec2/config.h"

namespace tarnik::wav2vec2 {

// What the aligner needs of a CTC acoustic model: logits for a padded batch of samples, and the
// configuration that fixes its frame rate and whether a padding mask applies. Wav2Vec2ForCtc is
// the real one; tests and benchmarks script their own.
// Thread: logits() is called from one thread at a time per job.
class CtcNetwork {
public:
    virtual ~CtcNetwork() = default;
    // Logits [B, T, V] (f32) for samples [B, N] (f32) and an optional mask [B, N] (i32, 1 for a
    // real sample), T being feature_output_lengths of N.
    virtual platform::tensor::Tensor logits(platform::tensor::Tensor const& samples,
                                            std::optional<platform::tensor::Tensor> const& mask) const = 0;
    virtual Wav2Vec2Config const& config() const = 0;
};

}  // namespace tarnik::wav2vec2
