#include "platform/tokenizers/tokenizer.h"

#include <atomic>
#include <fstream>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/tokenizers/unicode.h"

namespace platform::tokenizers {
namespace {

using Json = nlohmann::json;
using Ids = std::vector<uint32_t>;

// Byte-level vocabulary: the 256 byte characters, then the merges' results.
Json byte_level_tokenizer(bool pair_merges) {
    Json vocab = Json::object();
    auto byte_char = [](int b) {
        int n = 0;
        for (int k = 0; k < b; ++k) {
            bool const printable = (k >= 0x21 && k <= 0x7E) || (k >= 0xA1 && k <= 0xAC) || (k >= 0xAE && k <= 0xFF);
            if (!printable) ++n;
        }
        bool const printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        std::string s;
        unicode::append_utf8(s, printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n));
        return s;
    };
    for (int b = 0; b < 256; ++b) vocab[byte_char(b)] = b;
    std::vector<std::pair<std::string, std::string>> merges = {
        {"h", "e"}, {"l", "l"}, {"he", "ll"}, {"hell", "o"}, {"\xC4\xA0", "w"}, {"o", "r"}, {"\xC4\xA0w", "or"},
        {"\xC4\xA0wor", "l"}, {"\xC4\xA0worl", "d"}, {"\xC3\x83", "\xC2\xA9"}};
    uint32_t next = 256;
    Json merge_list = Json::array();
    for (auto const& [a, b] : merges) {
        vocab[a + b] = next++;
        if (pair_merges)
            merge_list.push_back(Json::array({a, b}));
        else
            merge_list.push_back(a + " " + b);
    }
    vocab["<|endoftext|>"] = next;
    return Json{
        {"added_tokens", Json::array({Json{{"id", next}, {"content", "<|endoftext|>"}, {"special", true}},
                                      Json{{"id", next + 1}, {"content", "<|0.00|>"}, {"special", false}}})},
        {"normalizer", nullptr},
        {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}}},
        {"post_processor", {{"type", "ByteLevel"}}},
        {"decoder", {{"type", "ByteLevel"}}},
        {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merge_list}}}};
}

Tokenizer make(Json const& json, TokenizerConfig const& config = {}) {
    auto t = Tokenizer::from_json(json, config, false);
    EXPECT_TRUE(t.has_value()) << t.error();
    if (!t) std::abort();
    return std::move(*t);
}

TEST(TokenizerByteLevel, BothMergeFormsGiveTheSameIds) {
    Tokenizer const strings = make(byte_level_tokenizer(false));
    Tokenizer const pairs = make(byte_level_tokenizer(true));
    for (std::string_view text : {"hello world", "hello", " world!", "héllo wörld", ""}) {
        EXPECT_EQ(strings.encode(text, false), pairs.encode(text, false)) << text;
    }
    EXPECT_EQ(strings.encode("hello world", false), (Ids{259, 264}));
    EXPECT_EQ(strings.decode(strings.encode("hello world", false), false), "hello world");
}

TEST(TokenizerByteLevel, AddedTokensAndSpecialSkipping) {
    Tokenizer const t = make(byte_level_tokenizer(false));
    uint32_t const eot = *t.token_to_id("<|endoftext|>");
    uint32_t const ts = *t.token_to_id("<|0.00|>");
    EXPECT_EQ(t.encode("hello<|endoftext|>", false), (Ids{259, eot}));
    EXPECT_TRUE(t.is_special(eot));
    EXPECT_FALSE(t.is_special(ts));
    Ids const ids{ts, 259, eot};
    EXPECT_EQ(t.decode(ids, false), "<|0.00|>hello<|endoftext|>");
    // Only tokens marked special are skipped; the timestamp text stays.
    EXPECT_EQ(t.decode(ids, true), "<|0.00|>hello");
    EXPECT_EQ(t.id_to_token(259), "hello");
    EXPECT_EQ(t.id_to_token(999999), std::nullopt);
    EXPECT_EQ(t.token_to_id("not a token"), std::nullopt);
}

TEST(TokenizerByteLevel, PartialCharactersDecodeToReplacement) {
    Tokenizer const t = make(byte_level_tokenizer(false));
    // "é" is C3 A9, one merged token; "ü" is C3 BC, two byte tokens.
    Ids const e = t.encode("\xC3\xA9", false);
    ASSERT_EQ(e.size(), 1u);
    Ids const u = t.encode("\xC3\xBC", false);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(t.decode(Ids{u[0]}, false), "\xEF\xBF\xBD");
    EXPECT_EQ(t.decode(u, false), "\xC3\xBC");
    // Unknown ids are left out rather than failing the decode.
    EXPECT_EQ(t.decode(Ids{u[0], 4000000, u[1]}, false), "\xC3\xBC");
    EXPECT_EQ(t.decode(Ids{}, false), "");
}

TEST(TokenizerByteLevel, InvalidInputBytesEncodeAsReplacement) {
    Tokenizer const t = make(byte_level_tokenizer(false));
    EXPECT_EQ(t.encode("a\xFF", false), t.encode("a\xEF\xBF\xBD", false));
}

TEST(TokenizerTemplate, TokensBeforeAndAfterTheSequence) {
    Json json = byte_level_tokenizer(false);
    uint32_t const eot = json["model"]["vocab"]["<|endoftext|>"].get<uint32_t>();
    uint32_t const sot = eot + 2, notimestamps = eot + 3;
    json["added_tokens"].push_back(Json{{"id", sot}, {"content", "<|startoftranscript|>"}, {"special", true}});
    json["added_tokens"].push_back(Json{{"id", notimestamps}, {"content", "<|notimestamps|>"}, {"special", true}});
    auto special = [](char const* name) { return Json{{"SpecialToken", {{"id", name}, {"type_id", 0}}}}; };
    json["post_processor"] = {
        {"type", "TemplateProcessing"},
        {"single", Json::array({special("<|startoftranscript|>"), special("<|notimestamps|>"),
                                Json{{"Sequence", {{"id", "A"}, {"type_id", 0}}}}, special("<|endoftext|>")})},
        {"special_tokens",
         {{"<|startoftranscript|>", {{"id", "<|startoftranscript|>"}, {"ids", {sot}}, {"tokens", {"<|startoftranscript|>"}}}},
          {"<|notimestamps|>", {{"id", "<|notimestamps|>"}, {"ids", {notimestamps}}, {"tokens", {"<|notimestamps|>"}}}},
          {"<|endoftext|>", {{"id", "<|endoftext|>"}, {"ids", {eot}}, {"tokens", {"<|endoftext|>"}}}}}}};
    Tokenizer const t = make(json);
    EXPECT_EQ(t.encode("hello", true), (Ids{sot, notimestamps, 259, eot}));
    EXPECT_EQ(t.encode("hello", false), (Ids{259}));
    EXPECT_EQ(t.decode(Ids{sot, notimestamps, eot + 1, 259, eot}, true), "<|0.00|>hello");
}

// SentencePiece-style BPE with byte fallback, shaped like the Gemma file.
Json sentencepiece_tokenizer() {
    Json vocab = {{"<pad>", 0}, {"<eos>", 1}, {"<bos>", 2}, {"<unk>", 3}};
    for (int b = 0; b < 256; ++b) vocab[fmt::format("<0x{:02X}>", b)] = 4 + b;
    uint32_t next = 260;
    for (char const* t : {"\xE2\x96\x81", "h", "i", "\xE2\x96\x81h", "\xE2\x96\x81hi", "\xE4\xBD\xA0"}) vocab[t] = next++;
    return Json{
        {"added_tokens", Json::array({Json{{"id", 0}, {"content", "<pad>"}, {"special", true}},
                                      Json{{"id", 1}, {"content", "<eos>"}, {"special", true}},
                                      Json{{"id", 2}, {"content", "<bos>"}, {"special", true}}})},
        {"normalizer", {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\xE2\x96\x81"}}},
        {"pre_tokenizer", {{"type", "Split"}, {"pattern", {{"String", " "}}}, {"behavior", "MergedWithPrevious"}}},
        {"post_processor",
         {{"type", "TemplateProcessing"},
          {"single", Json::array({Json{{"SpecialToken", {{"id", "<bos>"}, {"type_id", 0}}}},
                                  Json{{"Sequence", {{"id", "A"}, {"type_id", 0}}}}})},
          {"special_tokens", {{"<bos>", {{"id", "<bos>"}, {"ids", {2}}, {"tokens", {"<bos>"}}}}}}}},
        {"decoder",
         {{"type", "Sequence"},
          {"decoders", Json::array({Json{{"type", "Replace"}, {"pattern", {{"String", "\xE2\x96\x81"}}}, {"content", " "}},
                                    Json{{"type", "ByteFallback"}}, Json{{"type", "Fuse"}}})}}},
        {"model",
         {{"type", "BPE"}, {"unk_token", "<unk>"}, {"byte_fallback", true}, {"fuse_unk", true}, {"vocab", vocab},
          {"merges", Json::array({Json::array({"\xE2\x96\x81", "h"}), Json::array({"\xE2\x96\x81h", "i"})})}}}};
}

TEST(TokenizerSentencePiece, ByteFallbackAndTemplate) {
    Tokenizer const t = make(sentencepiece_tokenizer());
    // "好" is not in the vocabulary: its three bytes E5 A5 BD become byte tokens.
    Ids const ids = t.encode(" hi\xE4\xBD\xA0\xE5\xA5\xBD", false);
    EXPECT_EQ(ids, (Ids{264, 265, 4 + 0xE5, 4 + 0xA5, 4 + 0xBD}));
    EXPECT_EQ(t.encode(" hi", true), (Ids{2, 264}));
    EXPECT_EQ(t.decode(ids, false), " hi\xE4\xBD\xA0\xE5\xA5\xBD");
    EXPECT_EQ(t.decode(Ids{2, 264}, false), "<bos> hi");
    EXPECT_EQ(t.decode(Ids{2, 264}, true), " hi");
    // A byte run cut inside a character is one U+FFFD per maximal ill-formed part.
    EXPECT_EQ(t.decode(Ids{264, 4 + 0xE5, 4 + 0xA5}, false), " hi\xEF\xBF\xBD");
    EXPECT_EQ(t.decode(Ids{4 + 0xA5, 4 + 0xA5}, false), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TokenizerSentencePiece, UnknownWithoutByteTokensFusesToOneUnk) {
    Json json = sentencepiece_tokenizer();
    json["model"]["byte_fallback"] = false;
    Tokenizer const t = make(json);
    EXPECT_EQ(t.encode("h\xE5\xA5\xBD\xE5\xA5\xBDh", false), (Ids{261, 3, 261}));
}

Json wordpiece_tokenizer(Json pre_tokenizer = {{"type", "BertPreTokenizer"}}) {
    Json vocab = {{"[UNK]", 0}, {"[CLS]", 1}, {"[SEP]", 2}, {"[MASK]", 3}, {"un", 4},  {"##aff", 5}, {"##able", 6},
                  {"hello", 7}, {",", 8},     {"a", 9},     {"a-", 10},   {"b", 11},  {"b-", 12},   {"-", 13},
                  {"c", 14},    {"-c", 15},   {"-b", 16},   {"--", 17},   {"'", 18},  {"s", 19},    {"cafe", 20},
                  {"\xE4\xBD\xA0", 21}, {"\xE5\xA5\xBD", 22}, {"x", 23}, {"##x", 24}, {"\xE2\x96\x81", 25},
                  {"\xE2\x96\x81" "a", 26}, {"\xE2\x96\x81" "b", 27}};
    auto special = [](uint32_t id, char const* content) {
        return Json{{"id", id}, {"content", content}, {"special", true}, {"normalized", false}};
    };
    return Json{
        {"added_tokens", Json::array({special(0, "[UNK]"), special(1, "[CLS]"), special(2, "[SEP]"), special(3, "[MASK]")})},
        {"normalizer", {{"type", "BertNormalizer"}, {"lowercase", true}}},
        {"pre_tokenizer", pre_tokenizer},
        {"post_processor", {{"type", "BertProcessing"}, {"cls", {"[CLS]", 1}}, {"sep", {"[SEP]", 2}}}},
        {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}},
        {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"max_input_chars_per_word", 12}, {"vocab", vocab}}}};
}

TEST(TokenizerWordPiece, GreedyLongestPiecesAndUnknowns) {
    Tokenizer const t = make(wordpiece_tokenizer());
    EXPECT_EQ(t.encode("Unaffable", false), (Ids{4, 5, 6}));
    EXPECT_EQ(t.encode("Unaffable", true), (Ids{1, 4, 5, 6, 2}));
    EXPECT_EQ(t.encode("hello, zzz", false), (Ids{7, 8, 0}));  // a word with no pieces is one [UNK]
    EXPECT_EQ(t.encode("xxxxxxxxxxxxx", false), (Ids{0}));     // longer than max_input_chars_per_word
    EXPECT_EQ(t.encode("xxxxxxxxxxxx", false).size(), 12u);
    EXPECT_EQ(t.encode("Café", false), (Ids{20}));              // lower-cased, accent stripped
    EXPECT_EQ(t.encode("\xE4\xBD\xA0\xE5\xA5\xBD", false), (Ids{21, 22}));  // CJK split into characters
    EXPECT_EQ(t.encode("a [MASK] b", false), (Ids{9, 3, 11}));
    // Control, format and unassigned characters are dropped before splitting.
    EXPECT_EQ(t.encode("a\xCD\xB8\xE2\x80\x8B\x07", false), (Ids{9}));
    EXPECT_EQ(t.decode(Ids{1, 4, 5, 6, 8, 7, 2}, false), "[CLS] unaffable, hello [SEP]");
    EXPECT_EQ(t.decode(Ids{1, 4, 5, 6, 8, 7, 2}, true), "unaffable, hello");
}

TEST(TokenizerWordPiece, ConfigCleanUpAppliesToTheWholeText) {
    TokenizerConfig config;
    config.clean_up_tokenization_spaces = true;
    Json json = wordpiece_tokenizer();
    json["decoder"]["cleanup"] = false;
    EXPECT_EQ(make(json).decode(Ids{7, 8, 19}, false), "hello , s");
    EXPECT_EQ(make(json, config).decode(Ids{7, 8, 19}, false), "hello, s");
}

struct SplitCase {
    char const* name;
    char const* behavior;
    bool invert;
    Ids ids;
};
class TokenizerSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(TokenizerSplit, Behaviors) {
    auto const& c = GetParam();
    Json json = wordpiece_tokenizer({{"type", "Split"}, {"pattern", {{"Regex", "-"}}}, {"behavior", c.behavior},
                                     {"invert", c.invert}});
    json["normalizer"] = nullptr;
    EXPECT_EQ(make(json).encode("a-b--c", false), c.ids);
}

INSTANTIATE_TEST_SUITE_P(All, TokenizerSplit,
                         ::testing::Values(SplitCase{"removed", "Removed", false, {9, 11, 14}},
                                           SplitCase{"isolated", "Isolated", false, {9, 13, 11, 13, 13, 14}},
                                           SplitCase{"merged_with_previous", "MergedWithPrevious", false, {10, 12, 13, 14}},
                                           SplitCase{"merged_with_next", "MergedWithNext", false, {9, 16, 13, 15}},
                                           SplitCase{"contiguous", "Contiguous", false, {9, 13, 11, 17, 14}},
                                           SplitCase{"removed_inverted", "Removed", true, {13, 13, 13}}),
                         [](auto const& param_info) { return std::string(param_info.param.name); });

TEST(TokenizerMetaspace, PrependSchemesAndDecoding) {
    auto with_scheme = [](char const* scheme) {
        Json json = wordpiece_tokenizer({{"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}, {"prepend_scheme", scheme}});
        json["normalizer"] = nullptr;
        json["decoder"] = {{"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}, {"prepend_scheme", scheme}};
        return make(json);
    };
    EXPECT_EQ(with_scheme("always").encode("a b", false), (Ids{26, 27}));
    EXPECT_EQ(with_scheme("never").encode("a b", false), (Ids{9, 27}));
    EXPECT_EQ(with_scheme("first").encode("a[MASK]b", false), (Ids{26, 3, 11}));
    EXPECT_EQ(with_scheme("always").encode("a[MASK]b", false), (Ids{26, 3, 27}));
    EXPECT_EQ(with_scheme("always").decode(Ids{26, 27}, false), "a b");
    EXPECT_EQ(with_scheme("never").decode(Ids{26, 27}, false), " a b");
}

TEST(TokenizerAddedTokens, StripAndSingleWordFlags) {
    Json json = wordpiece_tokenizer();
    json["normalizer"] = nullptr;
    json["added_tokens"] = Json::array(
        {Json{{"id", 3}, {"content", "[MASK]"}, {"lstrip", true}, {"rstrip", true}, {"special", true}},
         Json{{"id", 25}, {"content", "x"}, {"single_word", true}, {"special", false}}});
    Tokenizer const t = make(json);
    EXPECT_EQ(t.encode("a   [MASK]   b", false), (Ids{9, 3, 11}));
    // "x" stands alone as the added token, but inside a word it is an ordinary piece.
    EXPECT_EQ(t.encode("a x b", false), (Ids{9, 25, 11}));
    EXPECT_EQ(t.encode("xx", false), (Ids{23, 24}));
}

TEST(TokenizerAddedTokens, NormalizedTokensMatchTheNormalizedText) {
    Json json = wordpiece_tokenizer();
    json["added_tokens"].push_back(Json{{"id", 26}, {"content", "Hello"}, {"normalized", true}, {"special", false}});
    json["added_tokens"].push_back(Json{{"id", 27}, {"content", "CAFE"}, {"normalized", false}, {"special", false}});
    Tokenizer const t = make(json);
    EXPECT_EQ(t.encode("HELLO cafe", false), (Ids{26, 20}));
    EXPECT_EQ(t.encode("CAFE cafe", false), (Ids{27, 20}));
}

struct MalformedCase {
    char const* name;
    std::string text;
    std::string error;
};
class TokenizerMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(TokenizerMalformed, NamesTheProblem) {
    auto const& c = GetParam();
    auto t = Tokenizer::from_json_text(c.text);
    ASSERT_FALSE(t.has_value());
    EXPECT_NE(t.error().find(c.error), std::string::npos) << t.error();
}

std::string with(std::function<void(Json&)> const& edit) {
    Json json = byte_level_tokenizer(false);
    edit(json);
    return json.dump();
}

INSTANTIATE_TEST_SUITE_P(
    All, TokenizerMalformed,
    ::testing::Values(
        MalformedCase{"not_json", "{\"model\": ", "tokenizer.json is not valid JSON"},
        MalformedCase{"top_level_array", "[]", "tokenizer.json: expected an object at the top level"},
        MalformedCase{"no_model", "{}", "tokenizer.json: missing \"model\""},
        MalformedCase{"unknown_model", with([](Json& j) { j["model"]["type"] = "Unigram"; }),
                      "model: unsupported model type \"Unigram\""},
        MalformedCase{"vocab_array", with([](Json& j) { j["model"]["vocab"] = Json::array(); }),
                      "model.vocab: expected an object"},
        MalformedCase{"vocab_negative_id", with([](Json& j) { j["model"]["vocab"]["h"] = -1; }),
                      "model.vocab[\"h\"]: expected a token id"},
        MalformedCase{"vocab_huge_id", with([](Json& j) { j["model"]["vocab"]["zz"] = 4000000000u; }),
                      "is far beyond the vocabulary size"},
        MalformedCase{"merge_three_parts", with([](Json& j) { j["model"]["merges"][0] = "h e l"; }),
                      "model.merges[0]: expected two tokens separated by one space"},
        MalformedCase{"merge_number", with([](Json& j) { j["model"]["merges"][1] = 7; }),
                      "model.merges[1]: expected \"a b\" or [\"a\", \"b\"]"},
        MalformedCase{"merge_unknown_token", with([](Json& j) { j["model"]["merges"][0] = "h \xE2\x82\xAC"; }),
                      "model.merges[0]: token \"\xE2\x82\xAC\" is not in the vocabulary"},
        MalformedCase{"merge_result_unknown", with([](Json& j) { j["model"]["merges"][0] = "x y"; }),
                      "model.merges[0]: merged token \"xy\" is not in the vocabulary"},
        MalformedCase{"unk_not_in_vocab", with([](Json& j) { j["model"]["unk_token"] = "<nope>"; }),
                      "model.unk_token: \"<nope>\" is not in the vocabulary"},
        MalformedCase{"added_token_without_id", with([](Json& j) { j["added_tokens"][0].erase("id"); }),
                      "added_tokens[0]: missing \"id\""},
        MalformedCase{"added_token_empty", with([](Json& j) { j["added_tokens"][1]["content"] = ""; }),
                      "added_tokens[1].content: an added token cannot be empty"},
        MalformedCase{"unknown_pre_tokenizer", with([](Json& j) { j["pre_tokenizer"] = {{"type", "Fancy"}}; }),
                      "pre_tokenizer: unsupported pre-tokenizer type \"Fancy\""},
        MalformedCase{"bad_regex",
                      with([](Json& j) {
                          j["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(unclosed"}}}};
                      }),
                      "pre_tokenizer.pattern.Regex: invalid regular expression \"(unclosed\""},
        MalformedCase{"bad_behavior",
                      with([](Json& j) {
                          j["pre_tokenizer"] = {
                              {"type", "Split"}, {"pattern", {{"String", " "}}}, {"behavior", "Sideways"}};
                      }),
                      "pre_tokenizer.behavior: unknown split behavior \"Sideways\""},
        MalformedCase{"nested_decoder",
                      with([](Json& j) {
                          j["decoder"] = {{"type", "Sequence"}, {"decoders", Json::array({Json{{"type", "Fuse"}}, 3})}};
                      }),
                      "decoder.decoders[1]: expected an object"},
        MalformedCase{"template_unknown_special",
                      with([](Json& j) {
                          j["post_processor"] = {{"type", "TemplateProcessing"},
                                                 {"single", Json::array({Json{{"SpecialToken", {{"id", "<s>"}}}},
                                                                         Json{{"Sequence", {{"id", "A"}}}}})}};
                      }),
                      "post_processor.single[0]: special token \"<s>\" is neither in special_tokens nor in the "
                      "vocabulary"}),
    [](auto const& param_info) { return std::string(param_info.param.name); });

class TokenizerModelDir : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() / fmt::format("fendra-tokenizers-{}", ::getpid());
        std::filesystem::create_directories(m_dir);
        write("tokenizer.json", wordpiece_tokenizer().dump());
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    void write(char const* name, std::string const& text) { std::ofstream(m_dir / name) << text; }
    std::filesystem::path m_dir;
};

TEST_F(TokenizerModelDir, ReadsTheConfigBesideTheFile) {
    write("tokenizer_config.json", R"({"tokenizer_class": "BertTokenizer", "clean_up_tokenization_spaces": true})");
    auto t = Tokenizer::from_model_dir(m_dir, true);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->encode("hello", false), (Ids{7}));
}

TEST_F(TokenizerModelDir, StrictRefusesAnUnknownClass) {
    write("tokenizer_config.json", R"({"tokenizer_class": "MysteryTokenizer"})");
    auto strict = Tokenizer::from_model_dir(m_dir, true);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error(), "unsupported tokenizer class \"MysteryTokenizer\"");
    EXPECT_TRUE(Tokenizer::from_model_dir(m_dir, false));
}

TEST_F(TokenizerModelDir, BadConfigAndMissingFile) {
    write("tokenizer_config.json", "[1]");
    auto t = Tokenizer::from_model_dir(m_dir, false);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "tokenizer_config.json: expected an object");
    auto missing = Tokenizer::from_file(m_dir / "absent.json");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("cannot read"), std::string::npos) << missing.error();
}

// Every member of the fixtures, replaced by a value of every other JSON kind, and every prefix of
// a file: each load must end in a tokenizer or an error (and a loaded one must still encode).
void collect_pointers(Json const& node, Json::json_pointer const& at, std::vector<Json::json_pointer>& out) {
    out.push_back(at);
    if (node.is_object()) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            if (!at.empty() && at.back() == "vocab" && out.size() % 16 != 0) continue;  // a sample of the vocabulary suffices
            collect_pointers(it.value(), at / it.key(), out);
        }
    } else if (node.is_array()) {
        for (size_t i = 0; i < node.size() && i < 3; ++i) collect_pointers(node[i], at / i, out);
    }
}

TEST(TokenizerMalformedSweep, NoValueOfAnyKindCrashesTheLoader) {
    Json const replacements = Json::array({nullptr, 0, -1, 1e30, "x", "", Json::array(), Json::object(), true,
                                           Json::array({1, 2}), Json{{"type", "Sequence"}}});
    size_t loads = 0;
    for (Json const& fixture : {byte_level_tokenizer(false), sentencepiece_tokenizer(), wordpiece_tokenizer()}) {
        std::vector<Json::json_pointer> pointers;
        collect_pointers(fixture, Json::json_pointer(), pointers);
        for (auto const& pointer : pointers) {
            if (pointer.empty()) continue;
            for (auto const& value : replacements) {
                Json broken = fixture;
                broken[pointer] = value;
                auto t = Tokenizer::from_json(broken, {}, false);
                if (t) (void)t->decode(t->encode("hello wörld [MASK] <|endoftext|>", true), true);
                ++loads;
            }
        }
        std::string const text = fixture.dump();
        for (size_t cut = 0; cut < text.size(); cut += 97) {
            auto t = Tokenizer::from_json_text(std::string_view(text).substr(0, cut));
            EXPECT_FALSE(t.has_value());
        }
    }
    EXPECT_GT(loads, 500u);
}

TEST(TokenizerThreads, ConcurrentEncodingAgrees) {
    Tokenizer const t = make(byte_level_tokenizer(false));
    std::string text;
    for (int i = 0; i < 200; ++i) text += fmt::format("hello world {} h\xC3\xA9llo ", i);
    Ids const want = t.encode(text, false);
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&] {
            for (int r = 0; r < 20; ++r)
                if (t.encode(text, false) != want) ++bad;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace platform::tokenizers
