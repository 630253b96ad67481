#include <algorithm>

#include "platform/tokenizers/components.h"
#include "platform/tokenizers/onig_regex.h"
#include "platform/tokenizers/unicode.h"

namespace platform::tokenizers::detail {

namespace {

enum class Behavior { removed, isolated, merged_with_previous, merged_with_next, contiguous };

Result<Behavior> parse_behavior(Json const& config, std::string_view where, Behavior fallback) {
    auto name = TRY(optional_string(config, "behavior", where));
    if (!name) return fallback;
    if (*name == "Removed") return Behavior::removed;
    if (*name == "Isolated") return Behavior::isolated;
    if (*name == "MergedWithPrevious") return Behavior::merged_with_previous;
    if (*name == "MergedWithNext") return Behavior::merged_with_next;
    if (*name == "Contiguous") return Behavior::contiguous;
    return fail("{}.behavior: unknown split behavior \"{}\"", where, *name);
}

struct Span {
    size_t begin, end;
    bool is_match;
};

// Splits one piece at the given delimiter matches, the delimiters treated as `behavior` says,
// and appends the non-empty results.
void split_piece(std::string_view piece, std::vector<std::pair<size_t, size_t>> const& matches, bool invert,
                 Behavior behavior, std::vector<std::string>& out) {
    std::vector<Span> spans;
    spans.reserve(matches.size() * 2 + 1);
    size_t prev = 0;
    for (auto [b, e] : matches) {
        if (b > prev) spans.push_back({prev, b, invert});
        spans.push_back({b, e, !invert});
        prev = e;
    }
    if (prev < piece.size()) spans.push_back({prev, piece.size(), invert});

    std::vector<std::pair<size_t, size_t>> kept;
    kept.reserve(spans.size());
    switch (behavior) {
    case Behavior::removed:
        for (auto const& s : spans)
            if (!s.is_match) kept.emplace_back(s.begin, s.end);
        break;
    case Behavior::isolated:
        for (auto const& s : spans) kept.emplace_back(s.begin, s.end);
        break;
    case Behavior::merged_with_previous: {
        bool previous_match = false;
        for (auto const& s : spans) {
            if (s.is_match && !previous_match && !kept.empty())
                kept.back().second = s.end;
            else
                kept.emplace_back(s.begin, s.end);
            previous_match = s.is_match;
        }
        break;
    }
    case Behavior::merged_with_next: {
        bool previous_match = false;
        for (size_t k = spans.size(); k-- > 0;) {
            auto const& s = spans[k];
            if (s.is_match && !previous_match && !kept.empty())
                kept.back().first = s.begin;
            else
                kept.emplace_back(s.begin, s.end);
            previous_match = s.is_match;
        }
        std::reverse(kept.begin(), kept.end());
        break;
    }
    case Behavior::contiguous: {
        bool previous_match = false;
        for (auto const& s : spans) {
            if (s.is_match == previous_match && !kept.empty())
                kept.back().second = s.end;
            else
                kept.emplace_back(s.begin, s.end);
            previous_match = s.is_match;
        }
        break;
    }
    }
    for (auto [b, e] : kept)
        if (e > b) out.emplace_back(piece.substr(b, e - b));
}

template <class Find>
void split_all(std::vector<std::string>& pieces, bool invert, Behavior behavior, Find const& find) {
    std::vector<std::string> out;
    out.reserve(pieces.size());
    std::vector<std::pair<size_t, size_t>> matches;
    for (auto const& piece : pieces) {
        matches.clear();
        find(piece, matches);
        if (matches.empty() && !invert) {
            if (!piece.empty()) out.push_back(piece);
            continue;
        }
        split_piece(piece, matches, invert, behavior, out);
    }
    pieces = std::move(out);
}

// Every character for which pred holds becomes a one-character delimiter.
template <class Pred>
void char_matches(std::string_view text, Pred const& pred, std::vector<std::pair<size_t, size_t>>& out) {
    size_t i = 0;
    while (i < text.size()) {
        size_t const start = i;
        if (pred(unicode::next_code_point(text, i))) out.emplace_back(start, i);
    }
}

// Runs of characters for which pred holds become delimiters.
template <class Pred>
void run_matches(std::string_view text, Pred const& pred, std::vector<std::pair<size_t, size_t>>& out) {
    size_t i = 0;
    size_t run = std::string_view::npos;
    while (i < text.size()) {
        size_t const start = i;
        bool const hit = pred(unicode::next_code_point(text, i));
        if (hit && run == std::string_view::npos) run = start;
        if (!hit && run != std::string_view::npos) {
            out.emplace_back(run, start);
            run = std::string_view::npos;
        }
    }
    if (run != std::string_view::npos) out.emplace_back(run, text.size());
}

constexpr std::string_view kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

OnigRegex const& gpt2_regex() {
    static OnigRegex const regex = [] {
        auto r = OnigRegex::compile(kGpt2Pattern);
        VERIFY(r.has_value());
        return std::move(*r);
    }();
    return regex;
}

class ByteLevelPreTokenizer final : public PreTokenizer {
public:
    bool add_prefix_space = true;
    bool use_regex = true;

    void pre_tokenize(std::vector<std::string>& pieces, PreTokenizeContext const&) const override {
        if (add_prefix_space)
            for (auto& piece : pieces)
                if (!piece.starts_with(' ')) piece.insert(piece.begin(), ' ');
        if (use_regex) {
            split_all(pieces, false, Behavior::isolated, [](std::string_view text, auto& out) {
                gpt2_regex().for_each_match(text, [&](size_t b, size_t e) { out.emplace_back(b, e); });
            });
        }
        for (auto& piece : pieces) {
            std::string mapped;
            mapped.reserve(piece.size() * 2);
            for (char c : piece) unicode::append_utf8(mapped, byte_to_char(static_cast<uint8_t>(c)));
            piece = std::move(mapped);
        }
    }
};

OnigRegex const& word_regex() {
    static OnigRegex const regex = [] {
        auto r = OnigRegex::compile(R"(\w+|[^\w\s]+)");
        VERIFY(r.has_value());
        return std::move(*r);
    }();
    return regex;
}

// The pieces are the runs of word characters and the runs of other non-blank characters.
class WhitespacePreTokenizer final : public PreTokenizer {
public:
    void pre_tokenize(std::vector<std::string>& pieces, PreTokenizeContext const&) const override {
        split_all(pieces, true, Behavior::removed, [](std::string_view text, auto& out) {
            word_regex().for_each_match(text, [&](size_t b, size_t e) { out.emplace_back(b, e); });
        });
    }
};

class WhitespaceSplitPreTokenizer final : public PreTokenizer {
public:
    void pre_tokenize(std::vector<std::string>& pieces, PreTokenizeContext const&) const override {
        split_all(pieces, false, Behavior::removed,
                  [](std::string_view text, auto& out) { run_matches(text, unicode::is_whitespace, out); });
    }
};

class BertPreTokenizer final : public PreTokenizer {
public:
    void pre_tokenize(std::vector<std::string>& pieces, PreTokenizeContext const&) const override {
        split_all(pieces, false, Behavior::removed,
                  [](std::string_view text, auto& out) { run_matches(text, unicode::is_whitespace, out); });
        split_all(pieces, false, Behavior::isolated,
                  [](std::string_view text, auto& out) { char_matches(text, unicode::is_punctuation, out); });
    }
};

class PunctuationPreTokenizer final : public PreTokenizer {
public:
    Behavior behavior = Behavior::isolated;
    void pre_tokenize(std::vector<std::string>& pieces, PreTokenizeContext const&) const override {
        split_all(pieces, false, behavior,
                  [](std::string_view text, auto& out) { char_matches(text, unicode::is_punctuation, out); });
    }
};

class DigitsPreTokenizer final : public PreTokenizer {
public:
    bool individual = false;
    void pre_tokenize(std::vector<std::string>& pieces, PreTokenizeContext const&) const override {
        auto const digit = [](char32_t c) { return unicode::is_number(c); };
        split_all(pieces, false, individual ? Behavior::isolated : Behavior::contiguous,
                  [&](std::string_view text, auto& out) { char_matches(text, digit, out); });
    }
};

class MetaspacePreTokenizer final : public PreTokenizer {
public:
    enum class Prepend { always, first, never };
    std::string replacement = "\xE2\x96\x81";
    Prepend prepend = Prepend::always;
    bool split = true;

    void pre_tokenize(std::vector<std::string>& pieces, PreTokenizeContext const& context) const override {
        for (size_t k = 0; k < pieces.size(); ++k) {
            std::string& piece = pieces[k];
            std::string replaced;
            replaced.reserve(piece.size() + replacement.size());
            for (char c : piece) {
                if (c == ' ')
                    replaced += replacement;
                else
                    replaced.push_back(c);
            }
            bool const add = prepend == Prepend::always || (prepend == Prepend::first && k == 0 && context.first_section);
            if (add && !replaced.starts_with(replacement)) replaced.insert(0, replacement);
            piece = std::move(replaced);
        }
        if (split) {
            std::string const rep = replacement;
            split_all(pieces, false, Behavior::merged_with_next, [&](std::string_view text, auto& out) {
                size_t pos = 0;
                while ((pos = text.find(rep, pos)) != std::string_view::npos) {
                    out.emplace_back(pos, pos + rep.size());
                    pos += rep.size();
                }
            });
        }
    }
};

class SplitPreTokenizer final : public PreTokenizer {
public:
    std::shared_ptr<PatternMatcher const> pattern;
    Behavior behavior = Behavior::isolated;
    bool invert = false;
    void pre_tokenize(std::vector<std::string>& pieces, PreTokenizeContext const&) const override {
        split_all(pieces, invert, behavior, [&](std::string_view text, auto& out) { pattern->find_all(text, out); });
    }
};

class SequencePreTokenizer final : public PreTokenizer {
public:
    std::vector<std::unique_ptr<PreTokenizer>> parts;
    void pre_tokenize(std::vector<std::string>& pieces, PreTokenizeContext const& context) const override {
        for (auto const& part : parts) part->pre_tokenize(pieces, context);
    }
};

}  // namespace

Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(Json const& config, std::string const& where) {
    std::string const type = TRY(type_of(config, where));
    if (type == "ByteLevel") {
        auto p = std::make_unique<ByteLevelPreTokenizer>();
        p->add_prefix_space = TRY(bool_member(config, "add_prefix_space", true, where));
        p->use_regex = TRY(bool_member(config, "use_regex", true, where));
        return std::unique_ptr<PreTokenizer>(std::move(p));
    }
    if (type == "Whitespace") return std::unique_ptr<PreTokenizer>(std::make_unique<WhitespacePreTokenizer>());
    if (type == "WhitespaceSplit") return std::unique_ptr<PreTokenizer>(std::make_unique<WhitespaceSplitPreTokenizer>());
    if (type == "BertPreTokenizer") return std::unique_ptr<PreTokenizer>(std::make_unique<BertPreTokenizer>());
    if (type == "Punctuation") {
        auto p = std::make_unique<PunctuationPreTokenizer>();
        p->behavior = TRY(parse_behavior(config, where, Behavior::isolated));
        return std::unique_ptr<PreTokenizer>(std::move(p));
    }
    if (type == "Digits") {
        auto p = std::make_unique<DigitsPreTokenizer>();
        p->individual = TRY(bool_member(config, "individual_digits", false, where));
        return std::unique_ptr<PreTokenizer>(std::move(p));
    }
    if (type == "Metaspace") {
        auto p = std::make_unique<MetaspacePreTokenizer>();
        auto replacement = TRY(optional_string(config, "replacement", where));
        if (replacement) {
            if (unicode::code_point_count(*replacement) != 1)
                return fail("{}.replacement: expected one character, found \"{}\"", where, *replacement);
            p->replacement = *replacement;
        }
        if (auto scheme = TRY(optional_string(config, "prepend_scheme", where))) {
            if (*scheme == "always") p->prepend = MetaspacePreTokenizer::Prepend::always;
            else if (*scheme == "first") p->prepend = MetaspacePreTokenizer::Prepend::first;
            else if (*scheme == "never") p->prepend = MetaspacePreTokenizer::Prepend::never;
            else return fail("{}.prepend_scheme: unknown scheme \"{}\"", where, *scheme);
        } else if (!TRY(bool_member(config, "add_prefix_space", true, where))) {
            p->prepend = MetaspacePreTokenizer::Prepend::never;
        }
        p->split = TRY(bool_member(config, "split", true, where));
        return std::unique_ptr<PreTokenizer>(std::move(p));
    }
    if (type == "Split") {
        auto p = std::make_unique<SplitPreTokenizer>();
        p->pattern = TRY(make_pattern(config, where));
        p->behavior = TRY(parse_behavior(config, where, Behavior::isolated));
        p->invert = TRY(bool_member(config, "invert", false, where));
        return std::unique_ptr<PreTokenizer>(std::move(p));
    }
    if (type == "Sequence") {
        Json const* list = TRY(member(config, "pretokenizers", where));
        if (!list->is_array()) return fail("{}.pretokenizers: expected an array", where);
        auto seq = std::make_unique<SequencePreTokenizer>();
        for (size_t i = 0; i < list->size(); ++i)
            seq->parts.push_back(TRY(make_pre_tokenizer((*list)[i], fmt::format("{}.pretokenizers[{}]", where, i))));
        return std::unique_ptr<PreTokenizer>(std::move(seq));
    }
    return fail("{}: unsupported pre-tokenizer type \"{}\"", where, type);
}

}  // namespace platform::tokenizers::detail
