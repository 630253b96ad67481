#include "platform/tokenizers/components.h"
#include "platform/tokenizers/unicode.h"

namespace platform::tokenizers::detail {

namespace {

class BertNormalizer final : public Normalizer {
public:
    bool clean_text = true;
    bool handle_chinese_chars = true;
    std::optional<bool> strip_accents;
    bool lowercase = true;

    std::string normalize(std::string text) const override {
        if (clean_text || handle_chinese_chars) text = clean_and_space(text);
        if (strip_accents.value_or(lowercase)) {
            std::string decomposed = unicode::normalize(text, unicode::NormalForm::nfd);
            text.clear();
            size_t i = 0;
            while (i < decomposed.size()) {
                size_t const start = i;
                char32_t const cp = unicode::next_code_point(decomposed, i);
                if (!unicode::is_nonspacing_mark(cp)) text.append(decomposed, start, i - start);
            }
        }
        if (lowercase) text = unicode::to_lower(text);
        return text;
    }

private:
    std::string clean_and_space(std::string_view text) const {
        std::string out;
        out.reserve(text.size());
        size_t i = 0;
        while (i < text.size()) {
            size_t const start = i;
            char32_t const cp = unicode::next_code_point(text, i);
            if (clean_text) {
                bool const blank = cp == '\t' || cp == '\n' || cp == '\r';
                if (cp == 0 || cp == 0xFFFD || (!blank && unicode::is_other(cp))) continue;
                if (blank || unicode::is_whitespace(cp)) {
                    out.push_back(' ');
                    continue;
                }
            }
            if (handle_chinese_chars && unicode::is_cjk_ideograph(cp)) {
                out.push_back(' ');
                out.append(text.substr(start, i - start));
                out.push_back(' ');
                continue;
            }
            out.append(text.substr(start, i - start));
        }
        return out;
    }
};

class ReplaceNormalizer final : public Normalizer {
public:
    ReplaceNormalizer(std::shared_ptr<PatternMatcher const> pattern, std::string content)
        : m_pattern(std::move(pattern)), m_content(std::move(content)) {}
    std::string normalize(std::string text) const override { return replace_all(*m_pattern, text, m_content); }

private:
    std::shared_ptr<PatternMatcher const> m_pattern;
    std::string m_content;
};

class UnicodeFormNormalizer final : public Normalizer {
public:
    explicit UnicodeFormNormalizer(unicode::NormalForm form) : m_form(form) {}
    std::string normalize(std::string text) const override { return unicode::normalize(text, m_form); }

private:
    unicode::NormalForm m_form;
};

class LowercaseNormalizer final : public Normalizer {
public:
    std::string normalize(std::string text) const override { return unicode::to_lower(text); }
};

class StripNormalizer final : public Normalizer {
public:
    bool left = true;
    bool right = true;
    std::string normalize(std::string text) const override {
        size_t begin = 0, end = text.size();
        if (left) {
            while (begin < end) {
                size_t next = begin;
                if (!unicode::is_whitespace(unicode::next_code_point(text, next))) break;
                begin = next;
            }
        }
        if (right) {
            while (end > begin) {
                size_t start = end - 1;
                while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
                size_t probe = start;
                if (!unicode::is_whitespace(unicode::next_code_point(text, probe))) break;
                end = start;
            }
        }
        return text.substr(begin, end - begin);
    }
};

class StripAccentsNormalizer final : public Normalizer {
public:
    std::string normalize(std::string text) const override {
        std::string out;
        out.reserve(text.size());
        size_t i = 0;
        while (i < text.size()) {
            size_t const start = i;
            if (!unicode::is_mark(unicode::next_code_point(text, i))) out.append(text, start, i - start);
        }
        return out;
    }
};

class PrependNormalizer final : public Normalizer {
public:
    explicit PrependNormalizer(std::string prefix) : m_prefix(std::move(prefix)) {}
    std::string normalize(std::string text) const override { return text.empty() ? text : m_prefix + text; }

private:
    std::string m_prefix;
};

class SequenceNormalizer final : public Normalizer {
public:
    std::vector<std::unique_ptr<Normalizer>> parts;
    std::string normalize(std::string text) const override {
        for (auto const& part : parts) text = part->normalize(std::move(text));
        return text;
    }
};

}  // namespace

Result<std::unique_ptr<Normalizer>> make_normalizer(Json const& config, std::string const& where) {
    std::string const type = TRY(type_of(config, where));
    if (type == "BertNormalizer") {
        auto n = std::make_unique<BertNormalizer>();
        n->clean_text = TRY(bool_member(config, "clean_text", true, where));
        n->handle_chinese_chars = TRY(bool_member(config, "handle_chinese_chars", true, where));
        n->lowercase = TRY(bool_member(config, "lowercase", true, where));
        if (auto it = config.find("strip_accents"); it != config.end() && !it->is_null()) {
            if (!it->is_boolean()) return fail("{}.strip_accents: expected a boolean or null", where);
            n->strip_accents = it->get<bool>();
        }
        return std::unique_ptr<Normalizer>(std::move(n));
    }
    if (type == "Replace") {
        auto pattern = TRY(make_pattern(config, where));
        std::string content = TRY(string_member(config, "content", where));
        return std::unique_ptr<Normalizer>(std::make_unique<ReplaceNormalizer>(std::move(pattern), std::move(content)));
    }
    if (type == "NFC") return std::unique_ptr<Normalizer>(std::make_unique<UnicodeFormNormalizer>(unicode::NormalForm::nfc));
    if (type == "NFD") return std::unique_ptr<Normalizer>(std::make_unique<UnicodeFormNormalizer>(unicode::NormalForm::nfd));
    if (type == "NFKC")
        return std::unique_ptr<Normalizer>(std::make_unique<UnicodeFormNormalizer>(unicode::NormalForm::nfkc));
    if (type == "NFKD")
        return std::unique_ptr<Normalizer>(std::make_unique<UnicodeFormNormalizer>(unicode::NormalForm::nfkd));
    if (type == "Lowercase") return std::unique_ptr<Normalizer>(std::make_unique<LowercaseNormalizer>());
    if (type == "StripAccents") return std::unique_ptr<Normalizer>(std::make_unique<StripAccentsNormalizer>());
    if (type == "Strip") {
        auto n = std::make_unique<StripNormalizer>();
        n->left = TRY(bool_member(config, "strip_left", true, where));
        n->right = TRY(bool_member(config, "strip_right", true, where));
        return std::unique_ptr<Normalizer>(std::move(n));
    }
    if (type == "Prepend") {
        std::string prefix = TRY(string_member(config, "prepend", where));
        return std::unique_ptr<Normalizer>(std::make_unique<PrependNormalizer>(std::move(prefix)));
    }
    if (type == "Sequence") {
        Json const* list = TRY(member(config, "normalizers", where));
        if (!list->is_array()) return fail("{}.normalizers: expected an array", where);
        auto seq = std::make_unique<SequenceNormalizer>();
        for (size_t i = 0; i < list->size(); ++i) {
            std::string const at = fmt::format("{}.normalizers[{}]", where, i);
            if ((*list)[i].is_null()) continue;
            seq->parts.push_back(TRY(make_normalizer((*list)[i], at)));
        }
        return std::unique_ptr<Normalizer>(std::move(seq));
    }
    return fail("{}: unsupported normalizer type \"{}\"", where, type);
}

}  // namespace platform::tokenizers::detail
