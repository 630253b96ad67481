#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "morvel/commands/whisper_transcribe.h"
#include "morvel/whisper/error.h"
#include "platform/json/json.h"

// The records of a finished transcription, the result document the engine writes, its SRT form
// and the progress lines on standard output.
namespace morvel::whisper::result {

using platform::json::Json;

struct WordTimestamp {
    std::string word;
    double start = 0.0;
    double end = 0.0;
    float confidence = 0.0f;  // the mean probability of the word's tokens

    Json serialize() const;
};

struct TranscriptionSegment {
    uint64_t id = 0;
    std::optional<uint64_t> seek;
    double start = 0.0;
    double end = 0.0;
    std::string text;
    std::vector<uint32_t> tokens;
    float temperature = 0.0f;
    float avg_logprob = 0.0f;
    float compression_ratio = 0.0f;
    float no_speech_prob = 0.0f;
    std::optional<std::vector<WordTimestamp>> words;

    Json serialize() const;
};

struct TranscriptionResult {
    std::string text;
    std::string language;
    std::vector<TranscriptionSegment> segments;
    std::optional<std::vector<uint32_t>> tokens;  // generated text ids of an accepted window; never written
    double normalize_time = 0.0;
    // The language the window was decoded in when it was given or detected; empty when `language`
    // is only the "en" a window falls back to. Never written.
    std::optional<std::string> decided_language;
};

// A job's transcription with the two times the routes measure.
struct TranscriptionOutcome {
    TranscriptionResult result;
    double inference_time = 0.0;
    double vad_time = 0.0;
};

// The job's times, seconds.
struct TimeLogs {
    double inference = 0.0;
    double model_load = 0.0;
    double total = 0.0;
    double vad = 0.0;
};

// The result document: keys ascending at every level. `now` gives "timestamp" (whole seconds since
// 1970, 0 before it).
Json format_transcription_result(TranscriptionOutcome const& outcome, commands::TranscribeOptions const& options,
                                 bool vad_enabled, std::string const& device, std::string const& backend,
                                 bool is_fp16, double audio_duration, TimeLogs const& times,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Writes the log-file copy (JSON), then the output (JSON or SRT) to `options.output` or standard
// output. Files are replaced through a temporary and a rename.
std::expected<void, WhisperError> handle_output(Json const& document,
                                                std::vector<TranscriptionSegment> const& segments,
                                                commands::TranscribeOptions const& options);

// One cue per word over all segments, numbered from 1; empty when there is no word.
std::string srt_text(std::vector<TranscriptionSegment> const& segments);

// HH:MM:SS,mmm of `seconds` (halves away from zero; negative and non-finite as 0).
std::string srt_time(double seconds);

// `value` with the keys of every object in ascending byte order.
Json sorted_keys(Json const& value);

// Progress lines on standard output, one compact JSON object each; nothing when disabled.
// Thread: the job's thread only.
class StreamOutput {
public:
    explicit StreamOutput(bool enabled) : m_enabled(enabled) {}

    void info(size_t total_chunks, size_t completed_chunks) const;
    void segment(TranscriptionSegment const& segment) const;
    void complete(std::optional<std::string> const& output_path) const;

    bool enabled() const { return m_enabled; }

private:
    void line(Json const& object) const;
    bool m_enabled = false;
};

}  // namespace morvel::whisper::result
