#pragma once

// Speech spans from per-window speech probabilities, by the published Silero speech-timestamp
// procedure (docs/silero.md): hysteresis between the speech threshold and a lower end threshold,
// minimum speech and silence, a maximum speech duration that cuts at the longest silence seen,
// and padding shared between neighbours.

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace tarnik::silero {

struct SegmentationSettings {
    double threshold = 0.85;        // a window at or above it is speech
    double negativeThreshold = -1;  // below it ends speech; < 0: max(threshold - 0.15, 0.01)
    double minSpeechDurationS = 0.25;
    double minSilenceDurationS = 0.1;
    double maxSpeechDurationS = std::numeric_limits<double>::infinity();  // no limit
    double speechPadS = 0.03;
    double splitSilenceThreshold = 0.3;  // a cut candidate's probabilities stay below it
    double minSilenceAtMaxSpeechS = 0.098;
    bool useMaxPossibleSilenceAtMaxSpeech = true;
};

struct SpeechSegment {
    double startS = 0;
    double endS = 0;
};

inline constexpr int64_t kSileroSampleRate = 16000;
inline constexpr int64_t kSileroWindowSamples = 512;

// Segments of `sample_count` samples at 16 kHz whose 512-sample windows scored `probabilities`.
// Times in seconds, unrounded.
std::vector<SpeechSegment> speech_segments(std::span<float const> probabilities, int64_t sample_count,
                                           SegmentationSettings const& settings);

}  // namespace tarnik::silero
