// The normalisers' tables (the display form's changed rows included), the factory, and the basic
// normaliser against a Python twin over mixed-script strings.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "morvel/normalizer/basic.h"
#include "morvel/normalizer/english.h"
#include "morvel/normalizer/punctuation.h"
#include "platform/process/process.h"

namespace morvel::normalizer {
namespace {

struct Case {
    char const* name;
    char const* input;
    char const* output;
};

std::string case_name(::testing::TestParamInfo<Case> const& i) {
    return i.param.name;
}

NormalizerConfig config(bool remove_diacritics, bool numbers = true) {
    NormalizerConfig c;
    c.remove_diacritics = remove_diacritics;
    c.normalize_numbers = numbers;
    return c;
}

class BasicRemovingDiacritics : public ::testing::TestWithParam<Case> {};
TEST_P(BasicRemovingDiacritics, Table) {
    EXPECT_EQ(BasicTextNormalizer(config(true)).normalize(GetParam().input), GetParam().output);
}
INSTANTIATE_TEST_SUITE_P(
    All, BasicRemovingDiacritics,
    ::testing::Values(Case{"asides", "  Hello   [MUSIC] (laughs) world ", "hello world"},
                      Case{"accents", "Café naïve façade", "cafe naive facade"},
                      Case{"letters", "Œuvre Ærø Straße þorn Łódź đ", "oeuvre aero strasse thorn lodz d"},
                      Case{"fraction", "½ cup", "1 2 cup"}, Case{"trade_mark", "\u2122", "TM"},
                      Case{"spans", "(a) () [] <> x", "x"}, Case{"nested", "[a [b] c] d", "c d"},
                      Case{"currency", "e.g. 3.5% $4 €5", "e g 3 5 4 5"}, Case{"inverted", "¿Qué?", "¿que"},
                      Case{"empty", "", ""}, Case{"only_symbols", " \t!!  ** ", ""},
                      Case{"final_sigma", "ΟΔΟΣ ΟΔΟΣ.", "οδος οδος"}),
    case_name);

class BasicKeepingDiacritics : public ::testing::TestWithParam<Case> {};
TEST_P(BasicKeepingDiacritics, Table) {
    EXPECT_EQ(BasicTextNormalizer(config(false)).normalize(GetParam().input), GetParam().output);
}
INSTANTIATE_TEST_SUITE_P(All, BasicKeepingDiacritics,
                         ::testing::Values(Case{"accents", "Café naïve façade", "café naïve façade"},
                                           Case{"letters", "Œuvre Ærø Straße þorn Łódź đ",
                                                "œuvre ærø straße þorn łódź đ"},
                                           Case{"fraction", "½ cup", "1 2 cup"}, Case{"trade_mark", "\u2122", "TM"},
                                           Case{"inverted", "¿Qué?", "¿qué"}),
                         case_name);

class PunctuationForm : public ::testing::TestWithParam<Case> {};
TEST_P(PunctuationForm, Table) {
    EXPECT_EQ(PunctuationTextNormalizer(NormalizerConfig{}).normalize(GetParam().input), GetParam().output);
}
INSTANTIATE_TEST_SUITE_P(
    All, PunctuationForm,
    ::testing::Values(
        Case{"spaces", "hello , world . how are you ? fine", "Hello, world. How are you? Fine"},
        Case{"glued_capital", "end.Next", "End. Next"}, Case{"digit_first", "1st place. the end", "1st place. The end"},
        Case{"decimal", "3 .5", "3.5"}, Case{"parentheses", "( hello ) world", "(Hello) world"},
        Case{"ellipsis", "wait ... what ?! yes", "Wait... What?! Yes"},
        Case{"spanish", "¿qué? sí.", "¿Qué? Sí."}, Case{"curly_quotes", "\u201C hi \u201D there", "\u201CHi\u201D there"},
        Case{"ideographic", "a \u3001 b \u3002 c", "A\u3001 b\u3002 c"},
        Case{"umlauts", "über. ärger", "Über. Ärger"}, Case{"sharp_s", "ß", "SS"}, Case{"empty", "", ""},
        Case{"blank", "   ", ""}, Case{"line_break", "one\ntwo", "One two"},
        // Rows whose result changes with the ASCII quotation mark, apostrophe and hyphen-minus out
        // of both space sets and the sentence gap only before a capital.
        Case{"quoted_word", "he said \"stop\" now", "He said \"stop\" now"},
        Case{"domain", "see example.com now", "See example.com now"},
        Case{"apostrophes", "it's 'fine' ok", "It's 'fine' ok"}, Case{"abbreviation", "e.g. 3.5% $4 €5", "E.g. 3.5% $4 €5"},
        Case{"glued_marks", "ok.  ok!ok?Ok", "Ok. Ok!ok? Ok"}, Case{"hyphen", "well - known", "Well - known"}),
    case_name);

class EnglishForm : public ::testing::TestWithParam<Case> {};
TEST_P(EnglishForm, Table) {
    EXPECT_EQ(EnglishTextNormalizer(config(true)).normalize(GetParam().input), GetParam().output);
}
INSTANTIATE_TEST_SUITE_P(
    All, EnglishForm,
    ::testing::Values(
        Case{"titles", "Um, I wanna go to St. Louis with Dr. Smith", "i want to go to saint louis with doctor smith"},
        Case{"abbreviations", "gonna imma capt lt col jr sr esq",
             "going to i am going to captain lieutenant colonel junior senior esquire"},
        Case{"fillers", "uhm hmm mmm mhm uh um", "uhm"},
        Case{"numbers", "He is twenty five years old and a half", "he is 20 5 years old point 5"},
        Case{"ordinals", "the first and the twentieth of one hundred", "the 1st and the 20th of 1 100"},
        Case{"zeros", "o oh zero one two", "0 0 0 1 2"}, Case{"hyphenated", "Ninety-nine", "90 9"},
        Case{"big_ordinals", "the hundredth and trillionth", "the 100th and 1000000000000th"},
        Case{"pound", "£5", "£5"}, Case{"pound_space", "£ 5", "5"}, Case{"cent_each", "5¢ each", "5 each"},
        Case{"cent_end", "5¢", "5¢"}, Case{"german", "Zwölf Café", "zwolf cafe"}, Case{"empty", "", ""}),
    case_name);

TEST(EnglishForm, SwitchesAndNumberWords) {
    EXPECT_EQ(EnglishTextNormalizer(config(true, false)).normalize("He is twenty five years old and a half"),
              "he is twenty five years old and a half");
    EXPECT_EQ(EnglishTextNormalizer(config(false)).normalize("Zwölf Café"), "zwölf café");
    NumberNormalizer const n;
    EXPECT_EQ(n.normalize("Five and a half"), "Five point 5");
    EXPECT_EQ(n.normalize("twenty  five"), "20 5");
    EXPECT_EQ(n.normalize("one,two"), "one,two");
    EXPECT_EQ(n.normalize("sixes"), "sixes");
    EXPECT_EQ(n.normalize(""), "");
    EXPECT_EQ(EnglishTextNormalizer::CONTRACTIONS().size(), 46u);
}

TEST(NormalizerFactory, Choice) {
    auto kind = [](NormalizerConfig c) {
        auto const n = create_normalizer(std::move(c));
        if (dynamic_cast<PassThroughNormalizer const*>(n.get())) return "pass";
        if (dynamic_cast<BasicTextNormalizer const*>(n.get())) return "basic";
        if (dynamic_cast<EnglishTextNormalizer const*>(n.get())) return "english";
        return "?";
    };
    NormalizerConfig c;
    EXPECT_STREQ(kind(c), "english");
    c.basic_only = true;
    EXPECT_STREQ(kind(c), "basic");
    c.enabled = false;
    EXPECT_STREQ(kind(c), "pass");
    for (char const* language : {"EN", "en-US", ""}) {
        NormalizerConfig o;
        o.language = language;
        EXPECT_STREQ(kind(o), "basic") << language;
    }
    EXPECT_EQ(PassThroughNormalizer().normalize(" A\xff b "), " A\xff b ");
}

TEST(BasicTextNormalizerTwin, MatchesPythonOverMixedScripts) {
    platform::process::Command c{"/usr/bin/python3",
                                 {std::string(FENDRA_SOURCE_DIR) + "/scripts/golden/morvel_normalizer_reference.py"}};
    auto const out = platform::process::run(c);
    ASSERT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error());
    BasicTextNormalizer const removing(config(true)), keeping(config(false));
    std::istringstream lines(out->stdout_bytes);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        auto const j = nlohmann::json::parse(line);
        auto const text = j["text"].get<std::string>();
        EXPECT_EQ(removing.normalize(text), j["diacritics_removed"].get<std::string>()) << text;
        EXPECT_EQ(keeping.normalize(text), j["diacritics_kept"].get<std::string>()) << text;
    }
    EXPECT_GT(count, 250);
}

}  // namespace
}  // namespace morvel::normalizer
