// The Whisper tokenizer's special and language ids, its required-token checks in order, the
// initial tokens and the non-speech list.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "morvel/whisper/tokenizer.h"
#include "morvel/whisper/whisper_fixture_test_util.h"

namespace morvel::whisper::tokenizer {
namespace {

namespace fs = std::filesystem;

fs::path tiny_folder() {
    auto const f = morvel::test::whisper_folder("tiny-F32", {"--dtype", "F32"});
    EXPECT_TRUE(f) << f.error();
    return f ? *f : fs::path();
}

// The GPT-2 tokenizer.json with `added` as its added tokens, in a scratch folder.
class TokenizerFolder {
public:
    explicit TokenizerFolder(nlohmann::ordered_json added) {
        auto j = nlohmann::ordered_json::parse(morvel::test::file_text(morvel::test::gpt2_tokenizer()));
        j["added_tokens"] = std::move(added);
        m_dir = fs::temp_directory_path() / fmt::format("morvel-tokenizer-{}-{}", getpid(), s_count++);
        fs::create_directories(m_dir);
        std::ofstream(m_dir / "tokenizer.json") << j.dump();
    }
    ~TokenizerFolder() { fs::remove_all(m_dir); }
    std::string path() const { return m_dir.string(); }

private:
    static inline int s_count = 0;
    fs::path m_dir;
};

nlohmann::ordered_json tokens(std::vector<std::pair<char const*, uint32_t>> const& list) {
    auto a = nlohmann::ordered_json::array();
    for (auto [content, id] : list) a.push_back({{"id", id}, {"content", content}, {"special", true}});
    return a;
}

struct LoadCase {
    char const* name;
    std::vector<std::pair<char const*, uint32_t>> added;
    char const* error;
};

class WhisperTokenizerLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(WhisperTokenizerLoad, RequiredTokensInOrder) {
    auto const& c = GetParam();
    TokenizerFolder folder(tokens(c.added));
    auto const t = Tokenizer::from_model_dir(folder.path());
    if (std::string_view(c.error).empty()) {
        ASSERT_TRUE(t) << t.error();
    } else {
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, WhisperTokenizerLoad,
    ::testing::Values(
        LoadCase{"no_start_no_translate",
                 {{"<|endoftext|>", 50256}, {"<|transcribe|>", 50259}, {"<|0.00|>", 50300}},
                 "Missing startoftranscript token"},
        LoadCase{"no_end",
                 {{"<|startoftranscript|>", 50257}, {"<|translate|>", 50258}, {"<|transcribe|>", 50259}, {"<|0.00|>", 50300}},
                 "Missing end_of_transcript token"},
        LoadCase{"no_translate",
                 {{"<|endoftext|>", 50256}, {"<|startoftranscript|>", 50257}, {"<|transcribe|>", 50259}, {"<|0.00|>", 50300}},
                 "Missing translate token"},
        LoadCase{"no_transcribe",
                 {{"<|endoftext|>", 50256}, {"<|startoftranscript|>", 50257}, {"<|translate|>", 50258}, {"<|0.00|>", 50300}},
                 "Missing transcribe token"},
        LoadCase{"later_timestamps_only",
                 {{"<|endoftext|>", 50256}, {"<|startoftranscript|>", 50257}, {"<|translate|>", 50258},
                  {"<|transcribe|>", 50259}, {"<|0.02|>", 50301}},
                 "Missing timestamp_begin token"},
        LoadCase{"first_timestamp_only",
                 {{"<|endoftext|>", 50256}, {"<|startoftranscript|>", 50257}, {"<|translate|>", 50258},
                  {"<|transcribe|>", 50259}, {"<|0.00|>", 50300}},
                 ""}),
    [](auto const& i) { return std::string(i.param.name); });

TEST(WhisperTokenizer, OptionalIdsAreZeroAndLanguagesComeFromTheTable) {
    TokenizerFolder folder(tokens({{"<|endoftext|>", 50256}, {"<|startoftranscript|>", 50257}, {"<|translate|>", 50258},
                                   {"<|transcribe|>", 50259}, {"<|0.00|>", 50300}, {"<|en|>", 50400},
                                   {"<|haw|>", 50401}, {"<|xx|>", 50402}, {"<|EN|>", 50403}, {"<|en|>", 50404}}));
    auto const t = Tokenizer::from_model_dir(folder.path());
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->no_timestamps, 0u);
    EXPECT_EQ(t->no_speech, 0u);
    EXPECT_EQ(t->no_captions, 0u);
    EXPECT_EQ(t->start_of_lm, 0u);
    EXPECT_EQ(t->start_of_prev, 0u);
    EXPECT_EQ(t->timestamp_begin, 50300u);
    // A later entry with the same code replaces the earlier id.
    std::unordered_map<std::string, uint32_t> const expected{{"en", 50404}, {"haw", 50401}};
    EXPECT_EQ(t->language_tokens, expected);
}

TEST(WhisperTokenizer, EntryWithoutIdIsAParseError) {
    auto added = tokens({{"<|endoftext|>", 50256}});
    added.push_back({{"content", "<|startoftranscript|>"}, {"special", true}});
    TokenizerFolder folder(added);
    auto const t = Tokenizer::from_model_dir(folder.path());
    ASSERT_FALSE(t);
    // The library reads the entries first and refuses the file before the engine's own reading.
    EXPECT_EQ(t.error(), fmt::format("Failed to load tokenizer from {}/tokenizer.json: added_tokens[1]: missing \"id\"",
                                     folder.path()));
}

TEST(WhisperTokenizer, FixtureIdsAndInitialTokens) {
    auto const t = Tokenizer::from_model_dir(tiny_folder().string());
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->eot, 50256u);
    EXPECT_EQ(t->sot, 50257u);
    EXPECT_EQ(t->language_tokens.size(), 100u);
    EXPECT_EQ(t->language_tokens.at("en"), 50258u);
    EXPECT_EQ(t->language_tokens.at("de"), 50260u);
    EXPECT_EQ(t->translate, 50358u);
    EXPECT_EQ(t->transcribe, 50359u);
    EXPECT_EQ(t->no_timestamps, 50363u);
    EXPECT_EQ(t->timestamp_begin, 50364u);

    struct Case {
        std::optional<std::string> language, task;
        bool timestamps, multilingual;
        std::vector<uint32_t> expected;
    };
    Case const cases[] = {
        {std::nullopt, std::nullopt, false, false, {50257, 50363}},
        {"de", "Translate", true, true, {50257, 50260, 50358}},
        {"xx", "TRANSCRIBE", true, true, {50257, 50258, 50359}},
        {std::nullopt, "summarise", false, true, {50257, 50258, 50359, 50363}},
        {"haw", std::nullopt, true, true, {50257, t->language_tokens.at("haw"), 50359}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(t->build_initial_tokens(c.language, c.task, c.timestamps, c.multilingual), c.expected)
            << c.language.value_or("-") << " " << c.task.value_or("-");
}

TEST(WhisperTokenizer, LanguageFallbackWithoutEnglishIsTheFirstCodeTheFileHas) {
    TokenizerFolder folder(tokens({{"<|endoftext|>", 50256}, {"<|startoftranscript|>", 50257}, {"<|translate|>", 50258},
                                   {"<|transcribe|>", 50259}, {"<|0.00|>", 50300}, {"<|fr|>", 50401},
                                   {"<|de|>", 50402}}));
    auto const t = Tokenizer::from_model_dir(folder.path());
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->build_initial_tokens("ja", std::nullopt, true, true), (std::vector<uint32_t>{50257, 50402, 50259}));
}

TEST(WhisperTokenizer, NonSpeechTokensAscendingAndUnique) {
    auto const t = Tokenizer::from_model_dir(tiny_folder().string());
    ASSERT_TRUE(t) << t.error();
    auto const ids = t->non_speech_tokens();
    ASSERT_FALSE(ids.empty());
    EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) == ids.end());
    // " -" and "#" are single GPT-2 tokens; every music sign's first byte token is in too.
    EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), t->encode(" -").front()));
    EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), t->encode("#").front()));
    EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), t->encode("\u266B").front()));
    EXPECT_EQ(t->decode(t->encode(" hello <|0.00|> world")), " hello <|0.00|> world");
    EXPECT_EQ(t->decode({50257, 50258, 31373}), "hello");
}

}  // namespace
}  // namespace morvel::whisper::tokenizer
