#include "tarnik/chatterbox/text.h"

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "tarnik/chatterbox/testing/fixtures.h"

namespace tarnik::chatterbox {
namespace {

struct NormCase {
    char const* name;
    char const* in;
    char const* out;
};

class ChatterboxPuncNorm : public ::testing::TestWithParam<NormCase> {};

TEST_P(ChatterboxPuncNorm, Table) { EXPECT_EQ(chatterbox_puncNorm(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    All, ChatterboxPuncNorm,
    ::testing::Values(NormCase{"empty", "", "You need to add some text for me to talk."},
                      NormCase{"spaces_only", "   ", ""},
                      NormCase{"capital_and_stop", "hello world", "Hello world."},
                      NormCase{"line_break", "Hello\nworld", "Hello world."},
                      NormCase{"exclamation_kept", "Hi!", "Hi!"},
                      NormCase{"ellipsis_two_spaces", "Wait... what", "Wait,  what."},
                      NormCase{"spaced_dash", "a - b", "A, b."},
                      NormCase{"space_comma", "Hello ,", "Hello,"},
                      NormCase{"curly_quotes", "\u201Cword\u201D", "\"word\"."},
                      NormCase{"left_single_kept", "\u2018Tis", "\u2018Tis."},
                      NormCase{"semicolon_end", "end;", "End,"},
                      NormCase{"colon", "note: this", "Note, this."},
                      NormCase{"unicode_ellipsis", "so\u2026 yes", "So,  yes."},
                      NormCase{"dashes", "a\u2014b\u2013c-", "A-b-c-"},
                      NormCase{"apostrophe", "it\u2019s", "It's."},
                      NormCase{"sharp_s_grows", "\u00DFtra\u00DFe", "SStra\u00DFe."},
                      NormCase{"combining_mark", "e\u0301t\u00E9", "E\u0301t\u00E9."},
                      NormCase{"unicode_spaces", "a\u3000b\u2028c\u00A0\t", "A b c."},
                      // The first character is upper-cased before white space is collapsed.
                      NormCase{"leading_space_not_capitalised", "  why? ", "why?"},
                      NormCase{"digit_first", "3 cats", "3 cats."}),
    [](auto const& i) { return std::string(i.param.name); });

TEST(ChatterboxText, SpeechTokenFilters) {
    using V = std::vector<int64_t>;
    struct Case {
        V in, out;
    };
    for (Case const& c : {Case{{6561, 10, 20, 6562, 30}, {10, 20}}, Case{{10, 20}, {10, 20}}, Case{{6561, 10}, {10}},
                          Case{{6562, 6561, 5}, {}}, Case{{6561}, {}}, Case{{}, {}}, Case{{5, 6561, 6, 6561, 7}, {6, 6561, 7}}})
        EXPECT_EQ(chatterbox_dropInvalidSpeechTokens(c.in), c.out);
    EXPECT_EQ(chatterbox_filterSpeechTokens({5, 6561, 7000, -1, 6560}), (V{5, 6560}));
}

class ChatterboxTokenizer : public ::testing::Test {
protected:
    void SetUp() override {
        auto t = ChatterboxEnglishTokenizer::from_json(nlohmann::json::parse(testing::fixture_tokenizer_json()));
        ASSERT_TRUE(t) << t.error();
        m_tokenizer.emplace(std::move(*t));
    }
    std::optional<ChatterboxEnglishTokenizer> m_tokenizer;
};

TEST_F(ChatterboxTokenizer, IdsAgreeWithTheReferenceTokenizer) {
    // Ids of the node reference (@lenml/tokenizers, scripts/tokenizers/reference.mjs) on the
    // fixture tokenizer for the texts after the space-token replacement.
    struct Case {
        char const* text;
        std::vector<int64_t> ids;
    };
    for (Case const& c : {Case{"Hello world.", {75, 18, 2, 77, 15, 7, 66}}, Case{"the thing, in", {79, 2, 78, 81, 67, 2, 80}},
                          Case{"Hi! 42?", {37, 12, 68, 2, 60, 58, 69}},
                          Case{"Wait,  what.", {52, 4, 12, 23, 67, 2, 2, 26, 11, 4, 23, 66}}}) {
        EXPECT_EQ(m_tokenizer->encode(c.text), c.ids) << c.text;
    }
}

TEST_F(ChatterboxTokenizer, SpaceIsOneTokenAndDecodeDropsMarkers) {
    auto const space = m_tokenizer->tokenizer().token_to_id("[SPACE]");
    ASSERT_TRUE(space);
    EXPECT_EQ(m_tokenizer->encode(" "), std::vector<int64_t>{int64_t(*space)});
    std::vector<int64_t> ids = m_tokenizer->encode("Hello world");
    ids.push_back(0);  // "[STOP]"
    ids.push_back(1);  // "[UNK]"
    ids.push_back(-5);
    EXPECT_EQ(m_tokenizer->decode(ids), "Hello world");
}

TEST(ChatterboxText, TokenizerFileErrors) {
    auto dir = platform::fs::TempDir::create("chatter-tok");
    ASSERT_TRUE(dir) << dir.error();
    struct Case {
        char const* name;
        char const* content;  // nullptr: no file
        std::string error;
    };
    std::string const path = (dir->path() / "tokenizer.json").string();
    for (Case const& c : {Case{"array", "[1, 2]", "tokenizer.json is not a JSON object"},
                          Case{"malformed", "{\"model\": ", "Failed to parse '" + path + "'"},
                          Case{"rejected", R"({"model": {"type": "Nope"}})", "Failed to load '" + path + "'"},
                          Case{"missing", nullptr, path}}) {
        std::filesystem::remove(path);
        if (c.content) {
            ASSERT_TRUE(platform::fs::write_file_atomic(path, c.content));
        }
        auto r = ChatterboxEnglishTokenizer::load(path);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    }
    ASSERT_TRUE(platform::fs::write_file_atomic(path, testing::fixture_tokenizer_json()));
    EXPECT_TRUE(ChatterboxEnglishTokenizer::load(path));
}

}  // namespace
}  // namespace tarnik::chatterbox
