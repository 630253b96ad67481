#include "src/voice_library/voice_library.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/fs/process_paths.h"
#include "platform/json/json.h"

namespace fendra::voice_library {

namespace {

std::string collapse_white_space(std::string_view text) {
    std::string out;
    bool pending_space = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out += c;
    }
    return out;
}

}  // namespace

platform::Result<std::filesystem::path> voice_tmp_path(std::string_view prefix, std::string_view extension) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return platform::fail("failed to read system time: the clock reads before 1970-01-01");
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    std::filesystem::path base = platform::fs::APP_DATA_DIR.get().value_or(".");
    return base / "data" / "voices" / "tmp" /
           fmt::format("{}-{}-{}.{}", prefix, ns / 1'000'000'000, ns % 1'000'000'000, extension);
}

std::string extract_transcript_text(std::string_view transcript_json) {
    auto value = platform::json::parse_value(transcript_json);
    if (!value || !value->is_object()) return {};
    auto const& doc = *value;
    if (auto it = doc.find("text"); it != doc.end() && it->is_string()) {
        std::string text = collapse_white_space(it->get<std::string>());
        if (!text.empty()) return text;
    }
    std::string joined;
    if (auto it = doc.find("segments"); it != doc.end() && it->is_array()) {
        for (auto const& segment : *it) {
            if (!segment.is_object()) continue;
            auto t = segment.find("text");
            if (t == segment.end() || !t->is_string()) continue;
            std::string text = collapse_white_space(t->get<std::string>());
            if (text.empty()) continue;
            if (!joined.empty()) joined += ' ';
            joined += text;
        }
    }
    return collapse_white_space(joined);
}

std::string voices_tmp_dir_error(std::string_view reason) {
    return fmt::format("failed to create voices tmp dir: {}", reason);
}

}  // namespace fendra::voice_library
