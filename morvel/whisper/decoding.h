#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "morvel/whisper/error.h"
#include "morvel/whisper/tensor_variant.h"
#include "platform/tensor/random.h"

// One decoding attempt of a 30-second window at one temperature: the initial sequence, prefill
// against the self cache, then token by token with the cached masks and, in timestamp mode, the
// timestamp rules and the cross-attention weights for word timing.
namespace morvel::whisper::variant {

struct DecodingOptions {
    std::string task = "transcribe";
    std::vector<uint32_t> prompt_tokens;
    std::optional<std::string> language;
    std::optional<float> compression_ratio_threshold;
    std::optional<float> log_prob_threshold;
    std::optional<float> no_speech_threshold;
    float temperature = 0.0f;
    bool word_timestamps = false;
    bool include_tokens = false;
};

struct DecodingResult {
    std::vector<uint32_t> tokens;  // initial and generated tokens; the end-of-text is not included
    // Timestamp mode only: per decoder layer the alignment heads' summed weights [T * F] (the full
    // [H * T * F] weights when no heads are configured; empty for a layer without heads).
    std::optional<std::vector<std::vector<float>>> cross_attention;
    std::optional<std::string> language;
    size_t seq_len = 0;
    size_t sample_begin = 0;
    float sum_logprob = 0.0f;
    float no_speech_prob = 0.0f;
    // Timestamp mode only: per generated token (in `tokens` order from sample_begin on) its
    // probability under the step's raw logits, for word confidences.
    std::vector<float> token_probs;
};

// What one step's logit shaping needs to know, host side.
struct StepRules {
    uint32_t vocab = 0;
    uint32_t eot = 0;
    uint32_t timestamp_begin = 0;
    uint32_t no_timestamps = 0;
    int32_t max_initial_timestamp_index = -1;
    bool word_timestamps = false;
};

// The final logits of a step: raw + the step's cached mask, then (timestamp mode) the timestamp
// rules over the generated part of `tokens` (from sample_begin on). Masks apply to f32 logits in
// both engines.
std::vector<float> shape_logits(std::vector<float> const& raw, std::vector<float> const& mask,
                                std::vector<uint32_t> const& tokens, size_t sample_begin, StepRules const& rules);

// The forced token for a sequence of `length` tokens: the first pair whose position matches, whose
// token is present and below `vocab` (pairs naming a token outside the vocabulary are ignored).
std::optional<uint32_t> forced_token(std::vector<std::vector<std::optional<uint32_t>>> const& forced, size_t length,
                                     uint32_t vocab);

// Greedy: the first index of the largest logit. Sampled (temperature != 0): the largest of
// logits / T + Gumbel noise from `uniform` (V numbers in [0, 1), clamped to [1e-6, 0.999999]).
uint32_t choose_token(std::vector<float> const& logits, float temperature, std::vector<float> const* uniform);

// The window's language from one decoder pass over [sot, sot]: the most probable language token
// with a probability above 0.01 (ties keep LANGUAGE_CODES order); none when the tokenizer has
// fewer than two languages or none passes. The caller runs it only when no language was given.
std::optional<std::string> detect_language(TensorVariant const& engine, platform::tensor::Tensor const& audio_features);

// The attempt. `audio_features` is the window's encoder output, whose cross keys and values the
// decoder already holds. Sampling (temperature != 0) draws from `generator`, which the attempt
// owns. Fails only for a prompt token outside the vocabulary.
std::expected<DecodingResult, WhisperError> decode_tokens_from_audio_features(
    TensorVariant& engine, platform::tensor::Tensor const& audio_features,
    std::optional<std::string> const& detected_language, DecodingOptions const& options,
    platform::tensor::random::Generator& generator);

}  // namespace morvel::whisper::variant
