#include "tarnik/wav2vec2/frames.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tarnik::wav2vec2 {

int64_t feature_output_length(int64_t input_length, Wav2Vec2Config const& config) {
    double n = static_cast<double>(input_length);
    size_t layers = std::min(config.conv_kernel.size(), config.conv_stride.size());
    for (size_t i = 0; i < layers; ++i)
        n = std::floor((n - static_cast<double>(config.conv_kernel[i])) / static_cast<double>(config.conv_stride[i])) +
            1.0;
    return n <= 0 ? 0 : static_cast<int64_t>(n);
}

std::vector<int64_t> feature_output_lengths(std::span<int64_t const> input_lengths, Wav2Vec2Config const& config,
                                            std::optional<int64_t> max_feature_length) {
    std::vector<int64_t> out;
    out.reserve(input_lengths.size());
    for (int64_t n : input_lengths) {
        int64_t frames = feature_output_length(n, config);
        if (max_feature_length) frames = std::min(frames, *max_feature_length);
        out.push_back(frames);
    }
    return out;
}

int64_t receptive_field(Wav2Vec2Config const& config) {
    int64_t field = 1, jump = 1;
    for (size_t i = 0; i < config.conv_kernel.size() && i < config.conv_stride.size(); ++i) {
        field += (config.conv_kernel[i] - 1) * jump;
        jump *= config.conv_stride[i];
    }
    return field;
}

namespace {

// The 32-bit float nearest to 1e-7, as the network's own normaliser uses it.
constexpr float kNormEpsilon = std::bit_cast<float>(0x33D6BF95u);

void normalize(std::span<float const> x, std::span<float> out) {
    if (x.empty()) return;
    // Accumulated in double, so that an hour of samples loses no precision to the running sum.
    double sum = 0;
    for (float v : x) sum += v;
    float const mean = static_cast<float>(sum / static_cast<double>(x.size()));
    double sq = 0;
    for (float v : x) {
        float d = v - mean;
        sq += static_cast<double>(d) * d;
    }
    float const var = static_cast<float>(sq / static_cast<double>(x.size()));
    float const scale = 1.0f / std::sqrt(var + kNormEpsilon);
    for (size_t i = 0; i < x.size(); ++i) out[i] = (x[i] - mean) * scale;
}

}  // namespace

void normalize_per_utterance_into(std::span<float const> samples, std::span<float> out) { normalize(samples, out); }

std::vector<float> normalize_per_utterance(std::span<float const> samples,
                                           std::optional<std::span<float const>> attention_mask,
                                           float padding_value) {
    std::vector<float> out(samples.size(), padding_value);
    size_t length = samples.size();
    if (attention_mask) {
        double total = 0;
        for (float m : *attention_mask) total += m;
        double cut = std::trunc(static_cast<double>(static_cast<float>(total)));
        length = cut <= 0 ? 0 : static_cast<size_t>(std::min(cut, static_cast<double>(samples.size())));
    }
    normalize(samples.first(length), std::span<float>(out).first(length));
    return out;
}

}  // namespace tarnik::wav2vec2
