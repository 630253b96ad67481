#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/json.h"

// The recogniser's transcript records and the transcript file every speech job writes
// (docs/transcript-file.md). One writer serves the Whisper and Parakeet jobs.
namespace tarnik::whisper {

using platform::Result;

struct WhisperWord {
    std::string word;
    double start = 0;
    double end = 0;
    std::optional<double> confidence;
};

struct WhisperSegment {
    double start = 0;
    double end = 0;
    std::string text;
    std::vector<int64_t> tokens;  // text tokens only: no timestamp, start or end tokens
    std::optional<std::vector<WhisperWord>> words;
};

struct WhisperTranscription {
    std::string text;
    std::vector<WhisperSegment> segments;
};

// The transcript file, keys in this order.
struct WhisperJSONTranscription {
    struct Segment {
        int64_t id = 0;
        std::optional<int64_t> seek;
        double start = 0;
        double end = 0;
        std::string text;
        std::optional<std::vector<int64_t>> tokens;
        std::optional<std::vector<WhisperWord>> words;
    };
    std::string text;
    std::string language;
    std::vector<Segment> segments;
    std::string alignmentMethod;
    std::string backend;
    std::string backendRevision;
    std::string precision;
    std::string model;
    std::string audio;
    double audioDuration = 0;
    int64_t timestamp = 0;
};

// `WhisperJSON.makeTranscription`: ids from 0, seek = round(start * 100) with halves away from
// zero (left out for a start that is not finite), tokens only when asked, audioDuration = the
// last segment's end, backend "tarnik" revision "0.1.5", timestamp = now in whole seconds (or
// `timestamp` when given).
WhisperJSONTranscription makeTranscription(WhisperTranscription const& transcription,
                                           std::filesystem::path const& audio, std::filesystem::path const& model,
                                           std::string const& languageCode, bool includeTokens,
                                           std::string const& alignmentMethod, std::string const& precision,
                                           std::optional<int64_t> timestamp = std::nullopt);

// The file's text: keys in record order, two-space indentation with `"key" : value`, "/" written
// as "\/", numbers in their shortest round-trip form, a number that is not finite as null.
std::string encodeTranscriptFile(WhisperJSONTranscription const& record);

// Writes the file through a temporary beside `path` renamed over it, so a failed write leaves
// the previous file and no temporary.
Result<void> writeTranscriptFile(std::filesystem::path const& path, WhisperJSONTranscription const& record);

// Reads a transcript file (every key required except seek, tokens, words and confidence;
// unknown keys ignored).
Result<WhisperJSONTranscription> readTranscriptFile(std::string_view text);

inline auto const& json_schema(WhisperWord const*) {
    using platform::json::field;
    static auto const s = platform::json::record<WhisperWord>(
        "WhisperWord", field("word", &WhisperWord::word), field("start", &WhisperWord::start),
        field("end", &WhisperWord::end), field("confidence", &WhisperWord::confidence).omit_when_absent());
    return s;
}

inline auto const& json_schema(WhisperJSONTranscription::Segment const*) {
    using platform::json::field;
    using S = WhisperJSONTranscription::Segment;
    static auto const s = platform::json::record<S>(
        "WhisperJSONTranscription.Segment", field("id", &S::id), field("seek", &S::seek).omit_when_absent(),
        field("start", &S::start), field("end", &S::end), field("text", &S::text),
        field("tokens", &S::tokens).omit_when_absent(), field("words", &S::words).omit_when_absent());
    return s;
}

inline auto const& json_schema(WhisperJSONTranscription const*) {
    using platform::json::field;
    using T = WhisperJSONTranscription;
    static auto const s = platform::json::record<T>(
        "WhisperJSONTranscription", field("text", &T::text), field("language", &T::language),
        field("segments", &T::segments), field("alignment_method", &T::alignmentMethod),
        field("backend", &T::backend), field("backend_revision", &T::backendRevision),
        field("precision", &T::precision), field("model", &T::model), field("audio", &T::audio),
        field("audioDuration", &T::audioDuration), field("timestamp", &T::timestamp));
    return s;
}

}  // namespace tarnik::whisper
