#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "platform/tensor/array.h"
#include "platform/tensor/random.h"
#include "tarnik/gemma3/model.h"

// Continues a prompt with a Gemma 3 network: prefill, then one id per step, greedy or drawn from
// the filtered distribution at 1 / temperature.
// Thread: a generation owns its caches and its random generator (seeded from `seed`, else from the
// process-wide generator, which is never reseeded), so generations at once share nothing.
namespace tarnik::gemma3 {

struct Gemma3GenerationConfig {
    int64_t maxTokens = 1024;
    float temperature = 0;
    float topP = 1.0f;
    float minP = 0;
    int64_t topK = 0;
    int64_t minTokensToKeep = 1;
    std::optional<int64_t> seed;
};

namespace Gemma3Sampler {
// Filters log-probabilities (vocabulary on the last axis) in order top-p, min-p, top-k; removed
// entries become -inf.
pt::Tensor apply_filters(pt::Tensor const& logprobs, Gemma3GenerationConfig const& config);
}  // namespace Gemma3Sampler

namespace Gemma3Generation {
// The prompt ids followed by the generated ids, never an end id. Errors: an empty prompt, a
// negative maxTokens or seed, logits that are not finite.
Result<std::vector<int32_t>> generate(Gemma3StepModel const& model, std::vector<int32_t> const& promptTokens,
                                      std::set<int64_t> const& eosTokenIds, Gemma3GenerationConfig const& config);
}  // namespace Gemma3Generation

}  // namespace tarnik::gemma3
