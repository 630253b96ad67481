#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tensor/tensor.h"
#include "tarnik/whisper/model.h"
#include "tarnik/whisper/tokenizer.h"
#include "tarnik/whisper/transcript.h"

// Word times from the decoder's cross-attention: the alignment heads' attention over the audio
// frames, normalised and median-filtered, a monotone path by dynamic time warping, tokens grouped
// into words, punctuation merged into neighbours, and long words at pauses and segment edges
// shortened by the median word duration.
namespace tarnik::whisper {

namespace pt = platform::tensor;

// A segment of the windowed loop while it is built; word timing rewrites its times and words.
struct SegmentBuilder {
    double start = 0;
    double end = 0;
    std::string text;
    std::vector<int64_t> tokens;     // text tokens
    std::vector<int64_t> rawTokens;  // as decoded, timestamps included
    std::optional<std::vector<WhisperWord>> words;
};

struct WhisperWordTiming {
    std::string word;
    std::vector<int64_t> tokens;
    double start = 0;  // seconds from the window start
    double end = 0;
    float probability = 0;
};

inline constexpr char const* kPrependPunctuations = "\"'\u201c\u00bf([{-";
inline constexpr char const* kAppendPunctuations = "\"'.\u3002,\uff0c!\uff01?\uff1f:\uff1a\u201d)]}\u3001";

namespace word_alignment {

// In place on [heads][tokens][frames]; the width is odd. Edges reflect without repeating the
// edge value; a row of one frame keeps its value.
void medianFilter(std::vector<float>& data, int64_t heads, int64_t tokens, int64_t frames, int width);

// The path through a [rows, cols] cost (row-major) from (0, 0) to the end: text and time indices.
// Ties go to the diagonal step.
std::pair<std::vector<int64_t>, std::vector<int64_t>> dtw(std::vector<float> const& cost, int64_t rows, int64_t cols);

// Merges prepended punctuation into the following word and appended punctuation into the one
// before, leaving empty timings where words moved.
void mergePunctuations(std::vector<WhisperWordTiming>& alignment, std::string_view prepend, std::string_view append);

// The timings of `textTokens` over one window; `audioFeatures` may be invalid (then the window's
// mel is encoded). `numFrames` is the window's mel frame count.
std::vector<WhisperWordTiming> findAlignment(WhisperModel const& model, WhisperTokenizer const& tokenizer,
                                             std::vector<int64_t> const& textTokens, pt::Tensor const& mel,
                                             pt::Tensor const& audioFeatures, int64_t numFrames, int medfiltWidth,
                                             float qkScale);

// Assigns the window's timings to its segments (words and adjusted times, in place).
void applyTimings(std::vector<SegmentBuilder>& segments, std::vector<WhisperWordTiming> timings, int64_t eot,
                  std::string_view prepend, std::string_view append, double timeOffset, double lastSpeechTimestamp);

// `addWordTimestamps`: aligns all segments' text tokens at once and applies the timings.
void addWordTimestamps(std::vector<SegmentBuilder>& segments, WhisperModel const& model,
                       WhisperTokenizer const& tokenizer, pt::Tensor const& mel, pt::Tensor const& audioFeatures,
                       int64_t numFrames, std::string_view prepend, std::string_view append, double timeOffset,
                       double lastSpeechTimestamp);

}  // namespace word_alignment
}  // namespace tarnik::whisper
