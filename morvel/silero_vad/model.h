#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "platform/base/result.h"

// Speech spans of 16 kHz mono audio from the Silero voice-activity model: one speech probability
// per 512-sample window (the scorer shared with the model-package route), then hysteresis,
// minimum durations, an optional longest span and a pad around each span.
namespace morvel::silero_vad {

struct DetectConfig {
    std::string model_dir;
    float threshold = 0.5f;
    uint32_t min_speech_duration_ms = 250;
    float max_speech_duration_s = std::numeric_limits<float>::infinity();
    uint32_t min_silence_duration_ms = 100;
    uint32_t speech_pad_ms = 30;
    uint32_t sampling_rate = 16000;  // the detector works at 16000 whatever this says
    bool return_seconds = true;
};

// A span of speech: seconds (rounded to a tenth) or sample positions.
struct SpeechSpan {
    float start = 0.0f;
    float end = 0.0f;
    bool operator==(SpeechSpan const&) const = default;
};

// dir/onnx/model.onnx, or why it cannot be used.
platform::Result<std::string> resolve_vad_model_path(std::string const& model_dir);

// The speech spans of `samples` in time order. Loads the model afresh for the call.
platform::Result<std::vector<SpeechSpan>> detect(std::span<float const> samples, DetectConfig const& config);

// The spans of the window probabilities `probs` over `audio_length_samples` samples.
std::vector<SpeechSpan> probs_to_timestamps(std::vector<float> const& probs, DetectConfig const& config,
                                            float audio_length_samples);

}  // namespace morvel::silero_vad
