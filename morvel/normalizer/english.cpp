#include "morvel/normalizer/english.h"

#include "morvel/normalizer/unicode_props.h"
#include "platform/tokenizers/unicode.h"

namespace morvel::normalizer {

namespace uc = platform::tokenizers::unicode;

namespace {

Regex const& filler_words() {
    static Regex const r = Regex::compile("\\b(hmm|mm|mhm|mmm|uh|um)\\b");
    return r;
}

constexpr std::u32string_view KEEP_SYMBOLS = U".%$\u00A2\u20AC\u00A3";

}  // namespace

std::vector<std::pair<char const*, char const*>> const& EnglishTextNormalizer::CONTRACTIONS() {
    static std::vector<std::pair<char const*, char const*>> const table{
        {"\\bwon't\\b", "will not"},      {"\\bcan't\\b", "can not"},       {"\\blet's\\b", "let us"},
        {"\\bain't\\b", "aint"},          {"\\by'all\\b", "you all"},       {"\\bwanna\\b", "want to"},
        {"\\bgotta\\b", "got to"},        {"\\bgonna\\b", "going to"},      {"\\bi'ma\\b", "i am going to"},
        {"\\bimma\\b", "i am going to"},  {"\\bwoulda\\b", "would have"},   {"\\bcoulda\\b", "could have"},
        {"\\bshoulda\\b", "should have"}, {"\\bma'am\\b", "madam"},         {"\\bmr\\b", "mister "},
        {"\\bmrs\\b", "missus "},         {"\\bst\\b", "saint "},           {"\\bdr\\b", "doctor "},
        {"\\bprof\\b", "professor "},     {"\\bcapt\\b", "captain "},       {"\\bgov\\b", "governor "},
        {"\\bgen\\b", "general "},        {"\\bsen\\b", "senator "},        {"\\brep\\b", "representative "},
        {"\\bpres\\b", "president "},     {"\\brev\\b", "reverend "},       {"\\bhon\\b", "honorable "},
        {"\\blt\\b", "lieutenant "},      {"\\bcol\\b", "colonel "},        {"\\bjr\\b", "junior "},
        {"\\bsr\\b", "senior "},          {"\\besq\\b", "esquire "},        {"'d been\\b", " had been"},
        {"'s been\\b", " has been"},      {"'d gone\\b", " had gone"},      {"'s gone\\b", " has gone"},
        {"'d done\\b", " had done"},      {"'s got\\b", " has got"},        {"n't\\b", " not"},
        {"'re\\b", " are"},               {"'s\\b", " is"},                 {"'d\\b", " would"},
        {"'ll\\b", " will"},              {"'t\\b", " not"},                {"'ve\\b", " have"},
        {"'m\\b", " am"},
    };
    return table;
}

EnglishTextNormalizer::EnglishTextNormalizer(NormalizerConfig config)
    : m_config(config),
      m_basic(config),
      m_digit_comma_pattern(Regex::compile("(\\d),(\\d)")),
      m_period_pattern(Regex::compile("\\.([^0-9]|$)")),
      m_currency_pattern(Regex::compile("[.$\u00A2\u20AC\u00A3]([^0-9])")),
      m_percent_pattern(Regex::compile("([^0-9])%")),
      m_apostrophe_space_pattern(Regex::compile("\\s+'")),
      m_whitespace_pattern(Regex::compile("\\s+")) {
    for (auto const& [pattern, replacement] : CONTRACTIONS())
        if (auto r = Regex::try_compile(pattern)) m_contraction_rules.emplace_back(std::move(*r), replacement);
}

std::string EnglishTextNormalizer::normalize(std::string_view text) const {
    std::string s = m_basic.normalize(uc::to_lower(text));
    s = filler_words().replace_all(s, "");
    s = m_apostrophe_space_pattern.replace_all(s, "'");
    for (auto const& [rule, replacement] : m_contraction_rules) s = rule.replace_all(s, replacement);
    s = m_digit_comma_pattern.replace_all(s, "$1$2");
    s = m_period_pattern.replace_all(s, " $1");
    std::string kept;
    for (size_t i = 0; i < s.size();) {
        char32_t const c = props::next(s, i);
        bool const keep = KEEP_SYMBOLS.find(c) != std::u32string_view::npos || props::is_alphabetic(c) ||
                          props::is_numeric(c) || uc::is_whitespace(c);
        if (keep) uc::append_utf8(kept, c);
        else kept += ' ';
    }
    s = std::move(kept);
    if (m_config.normalize_numbers) s = m_number.normalize(s);
    s = m_currency_pattern.replace_all(s, " $1");
    s = m_percent_pattern.replace_all(s, "$1 ");
    return m_whitespace_pattern.replace_all(props::trim(s), " ");
}

std::unique_ptr<TextNormalizer> create_normalizer(NormalizerConfig config) {
    if (!config.enabled) return std::make_unique<PassThroughNormalizer>();
    if (config.basic_only) return std::make_unique<BasicTextNormalizer>(std::move(config));
    if (config.language == "en") return std::make_unique<EnglishTextNormalizer>(std::move(config));
    return std::make_unique<BasicTextNormalizer>(std::move(config));
}

}  // namespace morvel::normalizer
