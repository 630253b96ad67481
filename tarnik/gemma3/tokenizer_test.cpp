#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs/temp_dir.h"
#include "platform/tokenizers/node_runner.h"
#include "platform/tokenizers/reference_cases.h"
#include "tarnik/gemma3/tokenizer.h"

namespace tarnik::gemma3 {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::ordered_json;
using Ids = std::vector<int64_t>;

// A small hand-made folder: ids 0..5 special, then single symbols and a few merges.
struct Folder {
    platform::fs::TempDir dir;
    Folder(Json tokenizer, Json config, std::optional<std::string> jinja = {}, std::optional<Json> generation = {})
        : dir(*platform::fs::TempDir::create("gemma3-tok")) {
        std::ofstream(dir.path() / "tokenizer.json") << tokenizer.dump();
        std::ofstream(dir.path() / "tokenizer_config.json") << config.dump();
        if (jinja) std::ofstream(dir.path() / "chat_template.jinja") << *jinja;
        if (generation) std::ofstream(dir.path() / "generation_config.json") << generation->dump();
    }
    std::shared_ptr<Gemma3Tokenizer const> load() const {
        auto t = Gemma3Tokenizer::load(dir.path());
        EXPECT_TRUE(t) << t.error();
        return t ? *t : nullptr;
    }
};

Json specials_decoder() {
    Json d = Json::object();
    char const* names[] = {"<pad>", "<eos>", "<bos>", "<unk>", "<start_of_turn>", "<end_of_turn>"};
    for (int i = 0; i < 6; ++i) d[std::to_string(i)] = {{"content", names[i]}, {"special", true}};
    return d;
}

Json base_config() {
    return {{"added_tokens_decoder", specials_decoder()}, {"bos_token", "<bos>"}, {"eos_token", "<eos>"},
            {"pad_token", "<pad>"}, {"unk_token", "<unk>"}};
}

Json base_tokenizer(bool byte_tokens = false) {
    Json vocab = Json::object();
    char const* names[] = {"<pad>", "<eos>", "<bos>", "<unk>", "<start_of_turn>", "<end_of_turn>"};
    for (int i = 0; i < 6; ++i) vocab[names[i]] = i;
    int64_t next = 6;
    for (char const* s : {"a", "b", "\xE2\x96\x81", "H", "i", "\n", "ab", "\xE2\x96\x81" "a", "c", "\r"}) vocab[s] = next++;
    if (byte_tokens)
        for (int b = 0; b < 256; ++b) vocab[fmt::format("<0x{:02X}>", b)] = next++;
    vocab["big"] = 1e30;  // out of range: skipped
    vocab["text"] = "7";  // not a number: skipped
    Json added = Json::array();
    for (int i = 0; i < 6; ++i) added.push_back({{"id", i}, {"content", names[i]}, {"special", true}});
    Json merges = Json::array({Json::array({"a", "b"}), Json::array({"\xE2\x96\x81", "a"}), Json::array({"x"})});
    return {{"added_tokens", added}, {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
}

TEST(Gemma3TokenizerMetadata, EndIdsComeFromTheEndTokenTurnTokenAndGenerationConfig) {
    Folder plain(base_tokenizer(), base_config());
    auto m = Gemma3TokenizerMetadata::load(plain.dir.path());
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->eosTokenIds, (Ids{1, 5}));
    EXPECT_EQ(m->bosTokenId, 2);
    EXPECT_EQ(m->unkTokenId, 3);
    EXPECT_EQ(m->vocabSize, 6);
    EXPECT_FALSE(m->chatTemplate);

    Json config = base_config();
    config["eos_token"] = {{"content", "<eos>"}};
    Folder object_eos(base_tokenizer(), config, std::nullopt, Json{{"eos_token_id", Json::array({1, 5, 3})}});
    m = Gemma3TokenizerMetadata::load(object_eos.dir.path());
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->eosTokenIds, (Ids{5, 1, 3}));

    Json with_template = base_config();
    with_template["chat_template"] = "{{ messages }}";
    Folder in_config(base_tokenizer(), with_template, std::nullopt, Json{{"eos_token_id", 4}, {"chat_template", "g"}});
    m = Gemma3TokenizerMetadata::load(in_config.dir.path());
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->chatTemplate, "{{ messages }}");
    EXPECT_EQ(m->eosTokenIds, (Ids{1, 5, 4}));
}

TEST(Gemma3Tokenizer, ConstructionErrorsSayWhatIsMissing) {
    struct Case {
        Json tokenizer;
        std::string message;
    } cases[] = {
        {Json::array(), "tokenizer.json must contain a top-level 'model' object"},
        {{{"model", {{"type", "Unigram"}}}}, "Gemma3Tokenizer expects a BPE model in tokenizer.json"},
        {{{"model", {{"type", "BPE"}, {"vocab", Json::array()}}}}, "Gemma3Tokenizer requires model.vocab in tokenizer.json"},
        {{{"model", {{"type", "BPE"}, {"vocab", Json::object()}}}}, "Gemma3Tokenizer requires model.merges in tokenizer.json"},
        {{{"model", {{"type", "BPE"}, {"vocab", Json::object()}, {"merges", Json::array({"a b"})}}}},
         "Gemma3Tokenizer requires model.merges in tokenizer.json"},
    };
    for (auto const& c : cases) {
        Folder f(c.tokenizer, base_config());
        auto t = Gemma3Tokenizer::load(f.dir.path());
        ASSERT_FALSE(t) << c.tokenizer.dump();
        EXPECT_EQ(t.error(), c.message);
    }
    Folder array_config(base_tokenizer(), Json::array());
    auto t = Gemma3Tokenizer::load(array_config.dir.path());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "tokenizer_config.json must be a JSON object");
}

TEST(Gemma3Tokenizer, EncodingCases) {
    Folder f(base_tokenizer(), base_config());
    auto t = f.load();
    ASSERT_TRUE(t);
    // a, <end_of_turn>, b: an added token splits a word.
    EXPECT_EQ(t->encode("a<end_of_turn>b", false), (Ids{6, 5, 7}));
    EXPECT_EQ(t->encode(" ", false), (Ids{8}));
    EXPECT_EQ(t->decode({8}), " ");
    EXPECT_EQ(t->encode("", false), Ids{});
    EXPECT_EQ(t->encode("", true), (Ids{2}));
    // Merges: "ab" (rank 0), then "▁a" (rank 1); no leading mark is added.
    EXPECT_EQ(t->encode("ab a", false), (Ids{12, 13}));
    // A character no vocabulary entry holds is the unknown id (no byte tokens here).
    EXPECT_EQ(t->encode("a\xE2\x82\xAC" "b", false), (Ids{6, 3, 7}));
    // "\r\n" is two symbols, so the "\n" meets its own id.
    EXPECT_EQ(t->encode("\r\n", false), (Ids{15, 11}));
    EXPECT_EQ(t->decode({6, 999, 5}), "a<end_of_turn>");
    EXPECT_EQ(t->token_id("big"), std::nullopt);
    EXPECT_EQ(t->token_id("text"), std::nullopt);

    Json no_unk = base_config();
    no_unk.erase("unk_token");
    Folder dropped(base_tokenizer(), no_unk);
    EXPECT_EQ(dropped.load()->encode("a\xE2\x82\xAC" "b", false), (Ids{6, 7}));

    // With the 256 byte tokens an unknown symbol is spelled in bytes, and decodes back.
    Folder bytes(base_tokenizer(true), base_config());
    auto bt = bytes.load();
    Ids euro = bt->encode("\xE2\x82\xAC", false);
    ASSERT_EQ(euro.size(), 3u);
    EXPECT_EQ(euro[0], 16 + 0xE2);
    EXPECT_EQ(bt->decode(euro), "\xE2\x82\xAC");
    // An ill-formed run decodes to one U+FFFD per maximal part.
    EXPECT_EQ(bt->decode({16 + 0xE2, 16 + 0x82, 6}), "\xEF\xBF\xBD" "a");
}

TEST(Gemma3Tokenizer, ChatRenderingCases) {
    Folder f(base_tokenizer(), base_config(), std::string("{{ template }}"));
    auto t = f.load();
    ASSERT_TRUE(t);
    using M = Gemma3Tokenizer::ChatMessage;
    EXPECT_EQ(t->apply_chat_template({M{"system", "S"}, M{"user", "  Hi  "}}, true, false),
              "<bos><start_of_turn>user\nS\n\nHi<end_of_turn>\n<start_of_turn>model\n");
    EXPECT_EQ(t->apply_chat_template({M{"user", "Hi"}, M{"assistant", "Sure"}}, false, true),
              "<bos><start_of_turn>user\nHi<end_of_turn>\n<start_of_turn>model\nSure");
    EXPECT_EQ(t->apply_chat_template({M{"user", "Hi"}, M{"assistant", "  "}}, false, true),
              "<bos><start_of_turn>user\nHi<end_of_turn>\n<start_of_turn>model\n<end_of_turn>\n");
    EXPECT_EQ(t->apply_chat_template({M{"system", "S"}}, true, false), "<bos><start_of_turn>model\n");
    EXPECT_EQ(t->apply_chat_template({M{"system", ""}, M{"user", "Hi"}}, false, false),
              "<bos><start_of_turn>user\n\n\nHi<end_of_turn>\n");
    EXPECT_EQ(t->apply_chat_template({M{"user", "a"}, M{"system", "b"}}, false, false),
              "<bos><start_of_turn>user\na<end_of_turn>\n<start_of_turn>system\nb<end_of_turn>\n");
    EXPECT_EQ(t->apply_chat_template({}, true, false), "<bos><start_of_turn>model\n");
    // With a template the prompt is rendered; ignoring it, or having none, encodes it bare.
    EXPECT_EQ(t->format_prompt_tokens("ab", std::nullopt, std::nullopt, false),
              t->encode("<bos><start_of_turn>user\nab<end_of_turn>\n<start_of_turn>model\n", false));
    EXPECT_EQ(t->format_prompt_tokens("ab", std::string("S"), std::nullopt, true), (Ids{2, 12}));
    Folder bare(base_tokenizer(), base_config());
    EXPECT_EQ(bare.load()->format_prompt_tokens("ab", std::string("S"), std::string("P"), false), (Ids{2, 12}));
}

// ---- the real Gemma 3 tokenizer ----------------------------------------------------------------

std::shared_ptr<Gemma3Tokenizer const> real_tokenizer() {
    static auto t = [] {
        auto r = Gemma3Tokenizer::load(platform::tokenizers::testing::tokenizer_dir("gemma3"));
        return r ? *r : nullptr;
    }();
    return t;
}

// Texts where a grapheme-cluster or per-word BPE goes wrong, and a whole transcript as one unit.
std::vector<std::string> hard_texts() {
    std::string transcript;
    while (transcript.size() < 100000)
        transcript += "00:01:02,500 --> 00:01:04,000\nSo we record the screen, then we edit it.\r\n\n";
    return {"line one\r\nline two\r\n", "x<end_of_turn>y and word<start_of_turn>word",
            "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87 \xE0\xA4\xA6\xE0\xA5\x81\xE0\xA4\xA8\xE0\xA4\xBF\xE0\xA4\xAF\xE0\xA4\xBE",
            "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD \xF0\x9F\x87\xA9\xE2\x80\x8D\xF0\x9F\x87\xAA",
            "e\xCC\x81t\xCC\x88 \xEF\xBF\xBF \xF4\x8F\xBF\xBD \xF0\x9F\x98\x80", transcript};
}

TEST(Gemma3TokenizerReal, IdsAndDecodingsEqualTheNodeReferenceOverTheCorpus) {
    auto t = real_tokenizer();
    if (!t) GTEST_SKIP() << "the real tokenizer is not in the test data cache (scripts/fetch-testdata)";
    std::ifstream in(stdfs::path(FENDRA_SOURCE_DIR) / "testdata" / "tokenizers" / "golden" / "gemma3.json");
    Json golden = Json::parse(in);
    int mismatches = 0;
    for (auto const& c : golden["cases"]) {
        std::string text = c["text"];
        Ids ids = t->encode(text, false), framed = t->encode(text, true);
        if (Json(ids) != c["ids"] || Json(framed) != c["framed"]) {
            if (++mismatches < 5) ADD_FAILURE() << Json(text).dump() << ": " << Json(ids).dump() << " want " << c["ids"].dump();
        }
        EXPECT_EQ(t->decode(c["framed"].get<Ids>()), c["decoded"].get<std::string>()) << Json(text).dump();
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(Gemma3TokenizerReal, HardTextsEqualTheSharedLibrary) {
    auto t = real_tokenizer();
    std::string error;
    auto const* shared = platform::tokenizers::testing::load_reference_tokenizer("gemma3", error);
    if (!t || !shared) GTEST_SKIP() << "the real tokenizer is not in the test data cache (scripts/fetch-testdata)";
    for (std::string const& text : hard_texts()) {
        Ids ids = t->encode(text, false);
        std::vector<uint32_t> want = shared->encode(text, false);
        EXPECT_EQ(Json(ids), Json(want)) << Json(text.substr(0, 60)).dump();
        EXPECT_EQ(t->decode(ids), text) << Json(text.substr(0, 60)).dump();
    }
}

TEST(Gemma3TokenizerRealMedia, HardTextsEqualTheNodeReference) {
    auto t = real_tokenizer();
    if (!t) GTEST_SKIP() << "the real tokenizer is not in the test data cache (scripts/fetch-testdata)";
    auto tmp = platform::fs::TempDir::create("gemma3-node");
    ASSERT_TRUE(tmp);
    std::ofstream(tmp->path() / "corpus.json") << Json(hard_texts()).dump();
    auto out = platform::tokenizers::testing::run_node(
        {(stdfs::path(FENDRA_SOURCE_DIR) / "scripts" / "tokenizers" / "reference.mjs").string(),
         platform::tokenizers::testing::tokenizer_dir("gemma3").string(), (tmp->path() / "corpus.json").string()});
    ASSERT_TRUE(out) << out.error();
    Json cases = Json::parse(*out);
    if (cases.is_object()) cases = cases["cases"];
    ASSERT_EQ(cases.size(), hard_texts().size());
    for (auto const& c : cases) {
        std::string text = c["text"];
        EXPECT_EQ(Json(t->encode(text, false)), c["ids"]) << Json(text.substr(0, 60)).dump();
        EXPECT_EQ(t->decode(c["framed"].get<Ids>()), c["decoded"].get<std::string>()) << Json(text.substr(0, 60)).dump();
    }
}

}  // namespace
}  // namespace tarnik::gemma3
