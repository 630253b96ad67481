#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tarnik/wav2vec2/config.h"

// The network's time grid and input scaling, computed on the host.
namespace tarnik::wav2vec2 {

// The sample rate the network expects, in Hz.
inline constexpr double kExpectedSampleRate = 16000.0;

// Output frames for each input length: per conv layer n = floor((n - kernel) / stride) + 1 in
// double precision (a negative count stays negative through later layers), then max(n, 0),
// then at most `max_feature_length` when given. 399 samples give 0 frames, 400 give 1, 16000
// give 49 with the default layers.
std::vector<int64_t> feature_output_lengths(std::span<int64_t const> input_lengths, Wav2Vec2Config const& config,
                                            std::optional<int64_t> max_feature_length = std::nullopt);
int64_t feature_output_length(int64_t input_length, Wav2Vec2Config const& config);

// Samples one output frame sees (400 for the default layers).
int64_t receptive_field(Wav2Vec2Config const& config);

// (x - mean) / sqrt(var + 1e-7) over the samples (the biased variance). With a mask, only the
// first L = sum(mask) samples (cut toward zero, clamped to [0, N]) are normalised, over their own
// statistics, and the rest become `padding_value`; L = 0 gives N copies of it.
std::vector<float> normalize_per_utterance(std::span<float const> samples,
                                           std::optional<std::span<float const>> attention_mask,
                                           float padding_value);
// The unmasked form written into `out` (same length as `samples`), for callers that own a
// padded batch row.
void normalize_per_utterance_into(std::span<float const> samples, std::span<float> out);

}  // namespace tarnik::wav2vec2
