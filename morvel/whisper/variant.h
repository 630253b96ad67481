#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "morvel/commands/whisper_transcribe.h"
#include "morvel/whisper/decoding.h"
#include "morvel/whisper/error.h"
#include "morvel/whisper/result.h"
#include "morvel/whisper/tensor_variant.h"

// One window through the whole model (log-mel, encoder, cross keys and values, prompt, language,
// decoding attempts over the temperature list) and the building of a window result from one
// attempt, with word times from the cross-attention.
namespace morvel::whisper::variant {

// Temperatures tried when the caller gives none.
inline constexpr float DEFAULT_TEMPERATURES[] = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};

// The mel filter table as one rows x columns array (row-major), checked against the model's mel
// bands and FFT size: "Failed to get mel filters: {}" (AudioProcessing) otherwise.
std::expected<std::vector<float>, WhisperError> mel_filter_array(model_data::ModelData const& data);

// The previous-text prompt of a window: given ids over the text (" " + trimmed text), cut to
// max_length / 2 - 1 when max_length >= 4.
std::vector<uint32_t> window_prompt(commands::TranscribeOptions const& options, tokenizer::Tokenizer const& tokenizer,
                                    uint64_t max_length);

// The window's DecodingOptions (defaults 2.4, -1.0, 0.6 and 0.0 for what the caller left out).
DecodingOptions decoding_options(commands::TranscribeOptions const& options, std::vector<uint32_t> prompt);

// One attempt and its built result.
struct Attempt {
    DecodingResult decoding;
    result::TranscriptionResult result;
};

// The fallback loop over `temperatures`: stops at an attempt whose no-speech probability is above
// `no_speech_threshold` or whose text is not empty; else returns the last attempt's result.
std::expected<result::TranscriptionResult, WhisperError> run_temperature_fallback(
    std::vector<float> const& temperatures, float no_speech_threshold,
    std::function<std::expected<Attempt, WhisperError>(float temperature)> const& attempt);

// The token times of a window's generated text tokens from the attempt's cross-attention
// (alignment heads' mean rows, DTW, 0.02 s frames), the prompt's times dropped, and the end time.
struct TokenTimes {
    std::optional<std::vector<double>> times;
    double end = 0.0;
};
TokenTimes token_timestamps_from_attention(TensorVariant const& engine, DecodingResult const& decoding,
                                           double window_duration);

// The window result of one attempt: text, measures, rejection, one segment with its words.
result::TranscriptionResult build_result(TensorVariant const& engine, DecodingOptions const& options,
                                         DecodingResult decoding, double window_duration);

// `samples` (16 kHz; the first 30 s reach the encoder) as one window. Times are relative to the
// first sample. Each attempt owns a generator seeded from the system's entropy.
std::expected<result::TranscriptionResult, WhisperError> transcribe_audio(TensorVariant& engine,
                                                                          std::span<float const> samples,
                                                                          commands::TranscribeOptions const& options);

}  // namespace morvel::whisper::variant
