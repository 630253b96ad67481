#include "morvel/whisper/transcribe_utils.h"

#include <algorithm>
#include <array>

#include <zlib.h>

#include "morvel/normalizer/regex.h"
#include "morvel/normalizer/unicode_props.h"
#include "platform/base/text.h"
#include "platform/tokenizers/unicode.h"

namespace morvel::whisper::transcribe_utils {

namespace {

using normalizer::Regex;

constexpr std::array<std::string_view, 20> PLACEHOLDER_TEXTS{
    "blank",       "noise",     "music",       "[blank",       "[blank]",         "[noise]",
    "[music]",     "silence",   "applause",    "laughter",     "no audio",        "no sound",
    "[silence]",   "inaudible", "[applause]",  "[laughter]",   "[inaudible]",     "camera audio",
    "from the camera", "audio not available"};

Regex const& timestamp_text_pattern() {
    static Regex const r = Regex::compile(R"(<\|\d+\.\d+\|>)");
    return r;
}
Regex const& whitespace_pattern() {
    static Regex const r = Regex::compile(R"(\s+)");
    return r;
}
Regex const& placeholder_pattern() {
    static Regex const r = Regex::compile(R"(^\s*[\[\(<][a-z\s\.\,]{1,50}[\)\]>]?\s*$)");
    return r;
}

// The text split at Unicode white space, empty pieces dropped.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    for (size_t i = 0; i < text.size();) {
        size_t const at = i;
        char32_t const cp = platform::tokenizers::unicode::next_code_point(text, i);
        if (platform::is_white_space(cp)) {
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
        } else {
            current.append(text.substr(at, i - at));
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

}  // namespace

std::string clean_timestamp_tokens(std::string_view text) {
    std::string const stripped = timestamp_text_pattern().replace_all(text, "");
    return whitespace_pattern().replace_all(platform::trim(stripped), " ");
}

bool is_placeholder_text(std::string_view text) {
    std::string_view const trimmed = platform::trim(text);
    if (trimmed.empty()) return true;
    std::string const lower = platform::tokenizers::unicode::to_lower(trimmed);
    if (std::find(PLACEHOLDER_TEXTS.begin(), PLACEHOLDER_TEXTS.end(), lower) != PLACEHOLDER_TEXTS.end()) return true;
    bool alphanumeric = false;
    size_t count = 0;
    for (size_t i = 0; i < trimmed.size(); ++count) {
        char32_t const cp = platform::tokenizers::unicode::next_code_point(trimmed, i);
        if (normalizer::props::is_alphabetic(cp) || normalizer::props::is_numeric(cp)) alphanumeric = true;
    }
    if (!alphanumeric && count < 4) return true;
    // The pattern is anchored at both ends, so a match takes the whole text.
    std::string const lower_text = platform::tokenizers::unicode::to_lower(text);
    return placeholder_pattern().replace_all(lower_text, "").empty();
}

float compression_ratio(std::string_view text) {
    if (text.empty()) return 0.0f;
    uLongf size = compressBound(uLong(text.size()));
    std::vector<Bytef> out(size);
    if (compress2(out.data(), &size, reinterpret_cast<Bytef const*>(text.data()), uLong(text.size()), 6) != Z_OK ||
        size == 0)
        return 0.0f;
    return float(text.size()) / float(size);
}

std::vector<result::WordTimestamp> distribute_token_timestamps_to_words(std::vector<uint32_t> const& ids,
                                                                        tokenizer::Tokenizer const& tokenizer,
                                                                        std::vector<double> const& times, double end,
                                                                        std::vector<float> const& token_probs) {
    std::vector<uint32_t> text_ids;
    std::vector<float> text_probs;
    for (size_t k = 0; k < ids.size(); ++k) {
        if (ids[k] >= tokenizer.eot) continue;
        text_ids.push_back(ids[k]);
        if (token_probs.size() == ids.size()) text_probs.push_back(token_probs[k]);
    }
    size_t const usable = std::min(times.size(), text_ids.size());
    if (usable == 0) return {};
    std::vector<std::string> const words = split_words(tokenizer.decode(text_ids));
    std::vector<result::WordTimestamp> out;
    size_t j = 0;
    for (auto const& word : words) {
        if (j >= text_ids.size()) break;
        std::vector<uint32_t> run;
        bool matched = false;
        for (size_t i = j; i < text_ids.size(); ++i) {
            run.push_back(text_ids[i]);
            std::string const decoded = tokenizer.decode(run);
            if (platform::trim(decoded) != word) continue;
            float confidence = 0.0f;
            if (!text_probs.empty()) {
                double sum = 0;
                for (size_t k = j; k <= i; ++k) sum += text_probs[k];
                confidence = float(sum / double(i - j + 1));
            }
            out.push_back({word, j < usable ? times[j] : 0.0, i + 1 < usable ? times[i + 1] : end, confidence});
            j = i + 1;
            matched = true;
            break;
        }
        if (!matched) ++j;
    }
    return out;
}

}  // namespace morvel::whisper::transcribe_utils
