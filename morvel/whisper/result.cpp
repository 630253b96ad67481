#include "morvel/whisper/result.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "platform/fs/fs.h"

namespace morvel::whisper::result {

namespace pj = platform::json;

namespace {

Json token_list(std::vector<uint32_t> const& tokens) {
    Json list = Json::array();
    for (uint32_t t : tokens) list.push_back(t);
    return list;
}

// 32-bit values are widened first, so 0.2f is written as the double it is.
Json wide(float value) { return Json(double(value)); }

std::expected<std::string, WhisperError> json_text_of(Json const& value, pj::Style style) {
    auto text = pj::dump(value, style);
    if (!text) return std::unexpected(WhisperError::json(text.error()));
    return *text;
}

std::expected<void, WhisperError> write_file(std::string const& path, std::string_view bytes) {
    auto done = platform::fs::write_file_atomic(path, bytes);
    if (!done) return std::unexpected(WhisperError::io(done.error()));
    return {};
}

void print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

Json sorted_keys(Json const& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (auto const& e : value) out.push_back(sorted_keys(e));
        return out;
    }
    if (!value.is_object()) return value;
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (auto const& k : keys) out[k] = sorted_keys(value.at(k));
    return out;
}

Json WordTimestamp::serialize() const {
    return sorted_keys(Json{{"word", word}, {"start", start}, {"end", end}, {"confidence", wide(confidence)}});
}

Json TranscriptionSegment::serialize() const {
    Json list = nullptr;
    if (words) {
        list = Json::array();
        for (auto const& w : *words) list.push_back(w.serialize());
    }
    return sorted_keys(Json{{"id", id},
                            {"seek", seek ? Json(*seek) : Json(nullptr)},
                            {"start", start},
                            {"end", end},
                            {"text", text},
                            {"tokens", token_list(tokens)},
                            {"temperature", wide(temperature)},
                            {"avg_logprob", wide(avg_logprob)},
                            {"compression_ratio", wide(compression_ratio)},
                            {"no_speech_prob", wide(no_speech_prob)},
                            {"words", list}});
}

Json format_transcription_result(TranscriptionOutcome const& outcome, commands::TranscribeOptions const& options,
                                 bool vad_enabled, std::string const& device, std::string const& backend,
                                 bool is_fp16, double audio_duration, TimeLogs const& times,
                                 std::chrono::system_clock::time_point now) {
    Json segments = Json::array();
    for (auto const& s : outcome.result.segments) segments.push_back(s.serialize());
    int64_t const seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    Json const timelogs{{"inference", times.inference},
                        {"modelLoad", times.model_load},
                        {"normalize", outcome.result.normalize_time},
                        {"total", times.total},
                        {"vad", times.vad}};
    return sorted_keys(Json{
        {"audio", options.audio},
        {"audioDuration", audio_duration},
        {"backend", backend},
        {"language", outcome.result.language.empty() ? std::string("en") : outcome.result.language},
        {"model", options.model},
        {"precision", is_fp16 ? "fp16" : "fp32"},
        {"segments", segments},
        {"text", outcome.result.text},
        {"timelogs", timelogs},
        {"timestamp", std::max<int64_t>(seconds, 0)},
        {"transcribeDevice", device},
        {"vad_enabled", vad_enabled},
        {"variant", "tensor"},
    });
}

std::string srt_time(double seconds) {
    uint64_t total = 0;
    if (std::isfinite(seconds) && seconds >= 0.0) {
        double const ms = std::round(seconds * 1000.0);
        total = ms >= 1.8e19 ? UINT64_MAX : uint64_t(ms);
    }
    return fmt::format("{:02}:{:02}:{:02},{:03}", total / 3600000, (total % 3600000) / 60000, (total % 60000) / 1000,
                       total % 1000);
}

std::string srt_text(std::vector<TranscriptionSegment> const& segments) {
    std::vector<std::string> lines;
    size_t cue = 0;
    for (auto const& s : segments) {
        if (!s.words) continue;
        for (auto const& w : *s.words) {
            lines.push_back(std::to_string(++cue));
            lines.push_back(srt_time(w.start) + " --> " + srt_time(w.end));
            lines.push_back(w.word);
            lines.emplace_back();
        }
    }
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

std::expected<void, WhisperError> handle_output(Json const& document, std::vector<TranscriptionSegment> const& segments,
                                                commands::TranscribeOptions const& options) {
    // A writer failure (text that is not UTF-8) is a JSON error here as on the final return.
    auto const json_text = json_text_of(document, pj::Style::Pretty);
    if (!json_text) return std::unexpected(json_text.error());
    if (options.logfile) {
        if (auto done = write_file(*options.logfile, *json_text); !done) return done;
    }
    std::string text;
    if (options.format == commands::OutputFormat::Srt) {
        text = srt_text(segments);
        if (text.empty())
            return std::unexpected(WhisperError::morvel(
                "SRT output requested but word timestamps were not generated. Re-run with --word-timestamps."));
    } else {
        text = *json_text;
    }
    if (options.output) return write_file(*options.output, text);
    print(text + "\n");
    return {};
}

void StreamOutput::line(Json const& object) const {
    auto text = pj::dump(sorted_keys(object), pj::Style::Compact);
    // A segment whose text is not UTF-8 cannot be shown as a progress line; the result reports it.
    if (!text) return;
    print(*text + "\n");
}

void StreamOutput::info(size_t total_chunks, size_t completed_chunks) const {
    if (!m_enabled) return;
    line(Json{{"completed_chunks", completed_chunks}, {"total_chunks", total_chunks}, {"type", "info"}});
}

void StreamOutput::segment(TranscriptionSegment const& segment) const {
    if (!m_enabled) return;
    line(Json{{"segment", segment.serialize()}, {"type", "segment"}});
}

void StreamOutput::complete(std::optional<std::string> const& output_path) const {
    if (!m_enabled) return;
    Json object{{"type", "complete"}};
    if (output_path) object["output_path"] = *output_path;
    line(object);
}

}  // namespace morvel::whisper::result
