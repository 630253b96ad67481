#pragma once

// T3's token choice: repetition penalty, top-p and min-p filters, and the sampler for one setting
// (a plain function per key: nothing is cached process-wide).

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/tensor/random.h"
#include "platform/tensor/tensor.h"

namespace tarnik::chatterbox {

using platform::tensor::Tensor;

namespace ChatterboxT3Sampling {

// The settings that decide a sampler; -0 and +0 compare equal.
struct SamplerKey {
    float temperature = 1.0f;
    float topP = 1.0f;
    float minP = 0.0f;
    int64_t minTokensToKeep = 1;
    bool operator==(SamplerKey const&) const = default;
};

// Logits [1, V] with each generated token's logit x (of the last contextSize) made x * penalty when
// negative, else x / penalty; penalty 0 or 1 leaves them. Tokens outside [0, V) are skipped.
Tensor applyRepetitionPenalty(Tensor const& logits, std::vector<int64_t> const& generatedIDs, float penalty,
                              int64_t contextSize);
// Keeps the logits whose ascending cumulative probability exceeds 1 - topP (others -inf); only for
// 0 < topP < 1, else unchanged.
Tensor rawApplyTopP(Tensor const& logits, float topP);
// Keeps the logits at least max + ln(minP) and the top minTokensToKeep (others -inf); only for
// 0 < minP <= 1 and minTokensToKeep < V, else unchanged.
Tensor rawApplyMinP(Tensor const& logits, float minP, int64_t minTokensToKeep);
// A scalar -inf of the dtype.
Tensor negativeInfinity(platform::tensor::Dtype dtype);

// The sampler of a key: top-p, then min-p, then logits / temperature drawn from `generator` -> i32 [1].
using Sampler = std::function<Tensor(Tensor const& logits, platform::tensor::random::Generator& generator)>;
Sampler compiledSampler(SamplerKey key);

}  // namespace ChatterboxT3Sampling

}  // namespace tarnik::chatterbox
