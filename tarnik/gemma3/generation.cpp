#include "tarnik/gemma3/generation.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "platform/tensor/ops.h"

namespace tarnik::gemma3 {

using platform::fail;

namespace Gemma3Sampler {

namespace {

// Filters run over f32 vectors of V values: the vocabulary vector of one step.
pt::Tensor top_p(pt::Tensor const& logprobs, float p) {
    pt::Tensor probs = pt::exp(logprobs);
    pt::Tensor order = pt::argsort(logprobs, -1);
    pt::Tensor sorted = pt::take_along_axis(probs, order, -1);
    pt::Tensor cum = pt::cumsum(sorted, -1);
    // The cumulative value at each token's own position.
    pt::Tensor back = pt::put_along_axis(pt::zeros(cum.shape(), cum.dtype()), order, cum, -1);
    return pt::where(pt::greater(back, pt::scalar(1.0 - double(p), pt::Dtype::f32)), logprobs, -INFINITY);
}

}  // namespace

pt::Tensor apply_filters(pt::Tensor const& logprobs_in, Gemma3GenerationConfig const& c) {
    pt::Tensor logprobs = logprobs_in;
    int64_t v = logprobs.shape(-1);
    if (c.topP > 0 && c.topP < 1) logprobs = top_p(logprobs, c.topP);
    if (c.minP > 0 && c.minP <= 1 && c.minTokensToKeep < v) {
        pt::Tensor order = pt::argsort(pt::negative(logprobs), -1);  // descending
        pt::Tensor sorted = pt::take_along_axis(logprobs, order, -1);
        pt::Tensor top = pt::slice(sorted, -1, 0, 1);
        pt::Tensor threshold = pt::add(top, pt::scalar(std::log(double(c.minP)), pt::Dtype::f32));
        pt::Tensor removed = pt::less(sorted, threshold);
        // The first minTokensToKeep of the descending order always stay.
        pt::Tensor rank = pt::arange(0, double(v), 1, pt::Dtype::i32);
        removed = pt::logical_and(removed, pt::greater_equal(rank, pt::scalar(double(std::max<int64_t>(c.minTokensToKeep, 0)), pt::Dtype::i32)));
        pt::Tensor kept = pt::where(removed, -INFINITY, sorted);
        logprobs = pt::put_along_axis(logprobs, order, kept, -1);
    }
    if (c.topK > 0 && c.topK < v) {
        pt::Tensor part = pt::argpartition(pt::negative(logprobs), int(c.topK - 1), -1);
        pt::Tensor outside = pt::slice(part, -1, c.topK, v);
        pt::Tensor ninf = pt::full(outside.shape(), -INFINITY, logprobs.dtype());
        logprobs = pt::put_along_axis(logprobs, outside, ninf, -1);
    }
    return logprobs;
}

}  // namespace Gemma3Sampler

namespace Gemma3Generation {

Result<std::vector<int32_t>> generate(Gemma3StepModel const& model, std::vector<int32_t> const& prompt,
                                      std::set<int64_t> const& eos, Gemma3GenerationConfig const& c) {
    if (prompt.empty()) return fail("Gemma 3 generation needs at least one prompt token");
    if (c.maxTokens < 0) return fail("maxTokens must be >= 0");
    if (c.seed && *c.seed < 0) return fail("seed must be >= 0");
    std::vector<int32_t> out = prompt;
    if (c.maxTokens == 0) return out;
    // The generation's own draws: a seed restarts only this generator.
    pt::random::Generator generator(c.seed ? uint64_t(*c.seed)
                                           : uint64_t(pt::random::default_generator().randint(0, INT32_MAX, {1}, pt::Dtype::i64).to_vector<int64_t>()[0]));
    Gemma3Cache cache = model.make_cache(int64_t(prompt.size()) + c.maxTokens);
    int64_t n = int64_t(prompt.size());
    if (n >= 2) model.prefill(std::vector<int32_t>(prompt.begin(), prompt.end() - 1), cache);
    pt::Tensor logits = model.step(prompt.back(), cache);
    int64_t appended = 0;
    while (appended < c.maxTokens) {
        std::vector<float> values = logits.to_vector<float>();
        for (float x : values)
            if (!std::isfinite(x)) return fail("Gemma 3 produced logits that are not finite numbers");
        int32_t id;
        if (c.temperature == 0) {
            id = int32_t(std::max_element(values.begin(), values.end()) - values.begin());
        } else {
            pt::Tensor lp = pt::subtract(logits, pt::logsumexp(logits, -1, true));
            lp = Gemma3Sampler::apply_filters(lp, c);
            pt::Tensor scaled = pt::multiply(lp, pt::scalar(1.0f / c.temperature, pt::Dtype::f32));
            id = generator.categorical(scaled, -1).item<int32_t>();
        }
        if (eos.contains(id)) break;
        out.push_back(id);
        ++appended;
        if (appended < c.maxTokens) logits = model.step(id, cache);
    }
    return out;
}

}  // namespace Gemma3Generation

}  // namespace tarnik::gemma3
