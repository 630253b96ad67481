#pragma once

// Speech stretches of an audio file by the Silero voice-activity model, shipped as a model
// package: options checked, the compiled copy loaded through the model cache (base name
// "SileroVad", in the package's parent), the file decoded to 16 kHz mono, every window scored and
// the probabilities segmented (docs/silero.md).
//
//   auto spans = TRY(tarnik::silero::SileroVad::detectFile(audio, package, {}));
//
// Thread: any thread, several calls at once; calls share nothing but the compiled copy on disk.

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/base/result.h"

namespace tarnik::silero {

struct SileroVad {
    // Every field optional; an absent one takes its default.
    struct DetectOptions {
        std::optional<float> threshold;               // 0.85
        std::optional<int64_t> minSpeechDurationMs;   // 250
        std::optional<float> maxSpeechDurationS;      // infinity
        std::optional<int64_t> minSilenceDurationMs;  // 100
        std::optional<int64_t> speechPadMs;           // 30
        std::optional<bool> returnSeconds;            // true
    };

    // In seconds, or in 16 kHz sample positions (whole numbers as floats) when returnSeconds is false.
    struct SpeechTimestamp {
        float start = 0;
        float end = 0;
    };

    static constexpr float kDefaultThreshold = 0.85f;

    // A span in seconds as reported: seconds, or 16 kHz sample positions rounded half away from
    // zero; both narrowed to 32-bit floats (positions past 2^24 samples are no longer exact).
    static SpeechTimestamp timestamp(double startS, double endS, bool returnSeconds);

    // The speech stretches of `audio` in order; empty when there is no speech. Errors: "Input audio
    // file not found: {path}", "Model package path must be an existing .mlpackage directory: {path}",
    // the option messages (checked after the model is loaded), and those of the model cache, the
    // decoder and the model, unchanged.
    static platform::Result<std::vector<SpeechTimestamp>> detectFile(
        std::filesystem::path const& audio, std::filesystem::path const& modelPackage,
        DetectOptions const& options);
};

}  // namespace tarnik::silero
