#include "tarnik/whisper/transcript.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include "platform/fs/fs.h"

namespace tarnik::whisper {

namespace {

// The layout of the file: a small writer of its own, because the key order, the `"key" : value`
// separator and the escaped "/" are part of the format.
class Writer {
public:
    std::string out;

    void string(std::string_view s) {
        out.push_back('"');
        for (unsigned char c : s) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += "\\/"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(char(c));
                }
            }
        }
        out.push_back('"');
    }
    void number(double v) {
        if (!std::isfinite(v)) {
            out += "null";
            return;
        }
        char buf[64];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, end);
    }
    void integer(int64_t v) { out += std::to_string(v); }

    void indent() { out.append(size_t(2 * m_depth), ' '); }
    void open(char c) {
        out.push_back(c);
        ++m_depth;
        m_first.push_back(true);
    }
    void close(char c) {
        --m_depth;
        bool empty = m_first.back();
        m_first.pop_back();
        if (!empty) {
            out.push_back('\n');
            indent();
        }
        out.push_back(c);
    }
    void item() {
        if (!m_first.back()) out.push_back(',');
        m_first.back() = false;
        out.push_back('\n');
        indent();
    }
    void key(std::string_view k) {
        item();
        string(k);
        out += " : ";
    }

private:
    int m_depth = 0;
    std::vector<bool> m_first;
};

void write_word(Writer& w, WhisperWord const& word) {
    w.open('{');
    w.key("word");
    w.string(word.word);
    w.key("start");
    w.number(word.start);
    w.key("end");
    w.number(word.end);
    if (word.confidence) {
        w.key("confidence");
        w.number(*word.confidence);
    }
    w.close('}');
}

}  // namespace

WhisperJSONTranscription makeTranscription(WhisperTranscription const& transcription, std::filesystem::path const& audio,
                                           std::filesystem::path const& model, std::string const& languageCode,
                                           bool includeTokens, std::string const& alignmentMethod,
                                           std::string const& precision, std::optional<int64_t> timestamp) {
    WhisperJSONTranscription r;
    r.text = transcription.text;
    r.language = languageCode;
    for (size_t i = 0; i < transcription.segments.size(); ++i) {
        auto const& s = transcription.segments[i];
        WhisperJSONTranscription::Segment out;
        out.id = int64_t(i);
        // std::round rounds halves away from zero; a time that is not finite has no frame.
        double frames = s.start * 16000.0 / 160.0;
        if (std::isfinite(frames) && std::fabs(frames) < 9e18) out.seek = int64_t(std::round(frames));
        out.start = s.start;
        out.end = s.end;
        out.text = s.text;
        if (includeTokens) out.tokens = s.tokens;
        out.words = s.words;
        r.segments.push_back(std::move(out));
    }
    r.alignmentMethod = alignmentMethod;
    r.backend = "tarnik";
    r.backendRevision = "0.1.5";
    r.precision = precision;
    r.model = model.string();
    r.audio = audio.string();
    r.audioDuration = transcription.segments.empty() ? 0.0 : transcription.segments.back().end;
    r.timestamp = timestamp ? *timestamp
                            : int64_t(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
    return r;
}

std::string encodeTranscriptFile(WhisperJSONTranscription const& r) {
    Writer w;
    w.open('{');
    w.key("text");
    w.string(r.text);
    w.key("language");
    w.string(r.language);
    w.key("segments");
    w.open('[');
    for (auto const& s : r.segments) {
        w.item();
        w.open('{');
        w.key("id");
        w.integer(s.id);
        if (s.seek) {
            w.key("seek");
            w.integer(*s.seek);
        }
        w.key("start");
        w.number(s.start);
        w.key("end");
        w.number(s.end);
        w.key("text");
        w.string(s.text);
        if (s.tokens) {
            w.key("tokens");
            w.open('[');
            for (int64_t t : *s.tokens) {
                w.item();
                w.integer(t);
            }
            w.close(']');
        }
        if (s.words) {
            w.key("words");
            w.open('[');
            for (auto const& word : *s.words) {
                w.item();
                write_word(w, word);
            }
            w.close(']');
        }
        w.close('}');
    }
    w.close(']');
    w.key("alignment_method");
    w.string(r.alignmentMethod);
    w.key("backend");
    w.string(r.backend);
    w.key("backend_revision");
    w.string(r.backendRevision);
    w.key("precision");
    w.string(r.precision);
    w.key("model");
    w.string(r.model);
    w.key("audio");
    w.string(r.audio);
    w.key("audioDuration");
    w.number(r.audioDuration);
    w.key("timestamp");
    w.integer(r.timestamp);
    w.close('}');
    return std::move(w.out);
}

Result<void> writeTranscriptFile(std::filesystem::path const& path, WhisperJSONTranscription const& record) {
    return platform::fs::write_file_atomic(path, encodeTranscriptFile(record));
}

Result<WhisperJSONTranscription> readTranscriptFile(std::string_view text) {
    return platform::json::read_text<WhisperJSONTranscription>(text);
}

}  // namespace tarnik::whisper
