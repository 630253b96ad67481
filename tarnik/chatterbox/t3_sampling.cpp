#include "tarnik/chatterbox/t3_sampling.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_set>

namespace tarnik::chatterbox::ChatterboxT3Sampling {

namespace tn = platform::tensor;

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

std::vector<float> row(Tensor const& logits) { return tn::astype(logits, tn::Dtype::f32).to_vector<float>(); }

Tensor back(std::vector<float> const& v, Tensor const& like) {
    return tn::astype(tn::from_vector<float>(v, like.shape()), like.dtype());
}

}  // namespace

Tensor negativeInfinity(tn::Dtype dtype) { return tn::astype(tn::scalar(double(kNegInf)), dtype); }

Tensor applyRepetitionPenalty(Tensor const& logits, std::vector<int64_t> const& generatedIDs, float penalty,
                              int64_t contextSize) {
    if (penalty == 0.0f || penalty == 1.0f || generatedIDs.empty()) return logits;
    std::vector<float> v = row(logits);
    int64_t const vocab = int64_t(v.size());
    size_t const first = contextSize >= int64_t(generatedIDs.size()) ? 0 : generatedIDs.size() - size_t(std::max<int64_t>(contextSize, 0));
    std::unordered_set<int64_t> seen;
    for (size_t i = first; i < generatedIDs.size(); ++i) {
        int64_t const t = generatedIDs[i];
        if (t < 0 || t >= vocab || !seen.insert(t).second) continue;
        float& x = v[size_t(t)];
        x = x < 0.0f ? x * penalty : x / penalty;
    }
    return back(v, logits);
}

Tensor rawApplyTopP(Tensor const& logits, float topP) {
    if (!(topP > 0.0f && topP < 1.0f)) return logits;
    std::vector<float> v = row(logits);
    size_t const n = v.size();
    float const peak = *std::max_element(v.begin(), v.end());
    std::vector<double> p(n);
    double total = 0;
    for (size_t i = 0; i < n; ++i) total += p[i] = std::exp(double(v[i]) - double(peak));
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return v[a] < v[b]; });
    double c = 0;
    float const threshold = 1.0f - topP;
    std::vector<float> out(n);
    for (size_t i : order) {
        c += p[i] / total;
        out[i] = float(c) > threshold ? v[i] : kNegInf;
    }
    return back(out, logits);
}

Tensor rawApplyMinP(Tensor const& logits, float minP, int64_t minTokensToKeep) {
    std::vector<float> v = row(logits);
    int64_t const n = int64_t(v.size());
    if (!(minP > 0.0f && minP <= 1.0f) || minTokensToKeep >= n) return logits;
    std::vector<size_t> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return v[a] > v[b]; });
    float const threshold = v[order[0]] + std::log(minP);
    std::vector<float> out = v;
    for (int64_t r = std::max<int64_t>(minTokensToKeep, 0); r < n; ++r)
        if (v[order[size_t(r)]] < threshold) out[order[size_t(r)]] = kNegInf;
    return back(out, logits);
}

Sampler compiledSampler(SamplerKey key) {
    return [key](Tensor const& logits, tn::random::Generator& generator) {
        Tensor x = rawApplyTopP(logits, key.topP);
        x = rawApplyMinP(x, key.minP, key.minTokensToKeep);
        float const inv_temperature = 1.0f / key.temperature;
        return generator.categorical(x * double(inv_temperature), -1);
    };
}

}  // namespace tarnik::chatterbox::ChatterboxT3Sampling
