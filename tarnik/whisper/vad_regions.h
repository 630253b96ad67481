#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "tarnik/whisper/transcript.h"

// Speech spans of the voice-activity model merged into transcription regions, the region's
// samples cut from the recording, and segments moved back onto the recording's time line.
namespace tarnik::whisper {

enum class WhisperVADModel { silero };

struct WhisperVADSegment {
    double start = 0;
    double end = 0;
};
struct WhisperTranscribeRegion {
    double start = 0;
    double end = 0;
};

// The speech spans of an audio file in seconds, from the model package at the given path.
using WhisperSpeechDetector =
    std::function<Result<std::vector<WhisperVADSegment>>(std::filesystem::path const& audio,
                                                         std::filesystem::path const& package)>;

// The Silero detector (tarnik/silero) with every option at its default, run on the calling thread.
WhisperSpeechDetector sileroSpeechDetector();

inline constexpr char const* kVadModelPathRequired = "vadModelPath is required when vadModel is set to silero.";

// `WhisperVADPlanner.makeRegions`: spans merged while the gap is at most `maxGap` and the merged
// length at most `maxRegion`; empty, reversed and NaN spans dropped; sorted by start, then end.
std::vector<WhisperTranscribeRegion> makeRegions(std::vector<WhisperVADSegment> spans, double maxGapSeconds,
                                                 double maxRegionDurationSeconds);

// `makeTranscribeRegions`: the package path (trimmed, "~" expanded) must be given; regions with a
// 1 s gap and 30 s length limit.
Result<std::vector<WhisperTranscribeRegion>> makeTranscribeRegions(std::filesystem::path const& audio,
                                                                   std::optional<std::string> const& vadModelPath,
                                                                   WhisperSpeechDetector const& detector);

// The samples [floor(start * rate), ceil(end * rate)) clamped to the recording.
std::pair<size_t, size_t> sliceBounds(size_t count, WhisperTranscribeRegion const& region, double sampleRate);
std::vector<float> slice(std::vector<float> const& samples, WhisperTranscribeRegion const& region, double sampleRate);

// Every segment and word moved by `offset` seconds.
std::vector<WhisperSegment> offsetSegments(std::vector<WhisperSegment> segments, double offset);

}  // namespace tarnik::whisper
