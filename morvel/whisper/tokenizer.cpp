#include "morvel/whisper/tokenizer.h"

#include <algorithm>
#include <set>

#include "morvel/whisper/model_config.h"
#include "platform/tokenizers/unicode.h"

namespace morvel::whisper::tokenizer {

std::array<std::string_view, 100> const LANGUAGE_CODES = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue",
};

std::array<std::string_view, 47> const NON_SPEECH_SYMBOLS = {
    "\"", "#", "(", ")", "*", "+", "/", ":", ";", "<", "=", ">", "@", "[", "\\", "]",
    "^", "_", "`", "{", "|", "}", "~", "\u300C", "\u300D", "\u300E", "\u300F", "<<", ">>", "<<<", ">>>", "--",
    "---", "-(", "-[", "('", "(\"", "((", "))", "(((", ")))", "[[", "]]", "{{", "}}", "\u266A\u266A",
    "\u266A\u266A\u266A",
};

std::array<std::string_view, 7> const MUSIC_SIGNS = {"\u2669", "\u266A", "\u266B", "\u266C",
                                                     "\u266D", "\u266E", "\u266F"};

platform::Result<Tokenizer> Tokenizer::from_model_dir(std::string const& dir) {
    std::string const path = dir + "/tokenizer.json";
    auto inner = platform::tokenizers::Tokenizer::from_file(path);
    if (!inner) return platform::fail("Failed to load tokenizer from {}: {}", path, inner.error());
    Tokenizer t(std::move(*inner));
    TRY_VOID(t.load_special_tokens(path));
    return t;
}

platform::Result<void> Tokenizer::load_special_tokens(std::string const& path) {
    auto text = model_config::read_text_file(path);
    if (!text) return platform::fail("Failed to read tokenizer.json: {}", text.error());
    auto parsed = platform::json::read_text<TokenizerJson>(*text);
    if (!parsed) return platform::fail("Failed to parse tokenizer.json: {}", parsed.error());

    struct Special {
        std::string_view text;
        uint32_t Tokenizer::* field;
    };
    static constexpr Special specials[] = {
        {"<|startoftranscript|>", &Tokenizer::sot}, {"<|endoftext|>", &Tokenizer::eot},
        {"<|translate|>", &Tokenizer::translate},  {"<|transcribe|>", &Tokenizer::transcribe},
        {"<|nocaptions|>", &Tokenizer::no_captions}, {"<|nospeech|>", &Tokenizer::no_speech},
        {"<|notimestamps|>", &Tokenizer::no_timestamps}, {"<|startoflm|>", &Tokenizer::start_of_lm},
        {"<|startofprev|>", &Tokenizer::start_of_prev}, {"<|0.00|>", &Tokenizer::timestamp_begin},
    };
    // Required ids are tracked apart from their values: an id of 0 is a valid token.
    bool found[std::size(specials)] = {};
    for (AddedToken const& token : parsed->added_tokens) {
        max_added_id = std::max(max_added_id, token.id);
        auto const special = std::find_if(std::begin(specials), std::end(specials),
                                          [&](Special const& s) { return s.text == token.content; });
        if (special != std::end(specials)) {
            this->*(special->field) = token.id;
            found[special - std::begin(specials)] = true;
            continue;
        }
        std::string_view const c = token.content;
        if (c.size() >= 4 && c.starts_with("<|") && c.ends_with("|>")) {
            std::string_view const code = c.substr(2, c.size() - 4);
            if (std::find(LANGUAGE_CODES.begin(), LANGUAGE_CODES.end(), code) != LANGUAGE_CODES.end())
                language_tokens[std::string(code)] = token.id;
        }
    }
    if (!found[0]) return platform::fail("Missing startoftranscript token");
    if (!found[1]) return platform::fail("Missing end_of_transcript token");
    if (!found[2]) return platform::fail("Missing translate token");
    if (!found[3]) return platform::fail("Missing transcribe token");
    if (!found[9]) return platform::fail("Missing timestamp_begin token");
    return {};
}

std::vector<uint32_t> Tokenizer::encode(std::string_view text) const {
    return inner.encode(text, false);
}

std::string Tokenizer::decode(std::vector<uint32_t> const& ids) const {
    return inner.decode(ids, true);
}

std::vector<uint32_t> Tokenizer::non_speech_tokens() const {
    std::set<uint32_t> ids;
    for (std::string_view prefix : {" -", " '"}) {
        auto const e = encode(prefix);
        if (!e.empty()) ids.insert(e.front());
    }
    auto add = [&](std::string_view symbol, bool music) {
        for (std::string const& text : {std::string(symbol), " " + std::string(symbol)}) {
            auto const e = encode(text);
            if (e.size() == 1 || (music && !e.empty())) ids.insert(e.front());
        }
    };
    for (std::string_view s : NON_SPEECH_SYMBOLS) add(s, false);
    for (std::string_view s : MUSIC_SIGNS) add(s, true);
    return {ids.begin(), ids.end()};
}

std::optional<uint32_t> Tokenizer::language_token(std::optional<std::string> const& language) const {
    if (language) {
        if (auto it = language_tokens.find(*language); it != language_tokens.end()) return it->second;
    }
    if (auto it = language_tokens.find("en"); it != language_tokens.end()) return it->second;
    // A fixed id would be the start token in multilingual vocabularies: the first language the
    // file has stands in for English instead.
    for (std::string_view code : LANGUAGE_CODES) {
        if (auto it = language_tokens.find(std::string(code)); it != language_tokens.end()) return it->second;
    }
    return std::nullopt;
}

std::vector<uint32_t> Tokenizer::build_initial_tokens(std::optional<std::string> const& language,
                                                      std::optional<std::string> const& task, bool timestamps,
                                                      bool multilingual) const {
    std::vector<uint32_t> tokens{sot};
    if (multilingual) {
        if (auto const id = language_token(language)) tokens.push_back(*id);
        bool const translating =
            task && platform::tokenizers::unicode::to_lower(*task) == "translate";
        tokens.push_back(translating ? translate : transcribe);
    }
    if (!timestamps) tokens.push_back(no_timestamps);
    return tokens;
}

}  // namespace morvel::whisper::tokenizer
