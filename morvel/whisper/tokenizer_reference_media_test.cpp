// The Whisper tokenizer against the reference tokenizer (npm @lenml/tokenizers under node) on the
// Whisper-shaped tokenizer.json: the tokenizer library's corpus plus special and timestamp texts
// give the same ids and decoded text, and the non-speech list equals the one node derives.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "morvel/whisper/tokenizer.h"
#include "morvel/whisper/whisper_fixture_test_util.h"
#include "platform/tokenizers/node_runner.h"

namespace morvel::whisper::tokenizer {
namespace {

namespace fs = std::filesystem;
using platform::tokenizers::testing::run_node;

TEST(WhisperTokenizerReferenceMedia, IdsDecodingAndNonSpeechList) {
    auto const folder = morvel::test::whisper_folder("tiny-F32", {"--dtype", "F32"});
    ASSERT_TRUE(folder) << folder.error();
    auto const t = Tokenizer::from_model_dir(folder->string());
    ASSERT_TRUE(t) << t.error();

    auto corpus = nlohmann::json::parse(
        morvel::test::file_text(fs::path(FENDRA_SOURCE_DIR) / "testdata" / "tokenizers" / "corpus.json"));
    for (char const* text : {"<|startoftranscript|><|en|><|transcribe|> Hello<|0.00|> world<|1.40|>",
                             " <|30.00|>end<|endoftext|>", "<|nospeech|> <|notimestamps|>a<|startofprev|> b",
                             "<|en|>", " <|haw|>x<|yue|>", "♪ music ♫ <|2.22|>", "<|0.00 |>"})
        corpus.push_back(text);
    auto const corpus_path = fs::temp_directory_path() / fmt::format("morvel-whisper-corpus-{}.json", getpid());
    std::ofstream(corpus_path) << corpus.dump();
    auto const source = fs::path(FENDRA_SOURCE_DIR) / "scripts" / "tokenizers";
    auto const out = run_node({(source / "reference.mjs").string(), folder->string(), corpus_path.string()});
    fs::remove(corpus_path);
    ASSERT_TRUE(out) << out.error();
    auto const cases = nlohmann::json::parse(*out)["cases"];
    ASSERT_EQ(cases.size(), corpus.size());
    for (auto const& c : cases) {
        auto const text = c["text"].get<std::string>();
        if (c.contains("reference_fault")) continue;
        auto const ids = c["ids"].get<std::vector<uint32_t>>();
        EXPECT_EQ(t->encode(text), ids) << text;
        EXPECT_EQ(t->decode(ids), c["decoded_skip"].get<std::string>()) << text;
    }

    auto const listed = run_node({(source / "whisper_non_speech.mjs").string(), folder->string()});
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(t->non_speech_tokens(), nlohmann::json::parse(*listed).get<std::vector<uint32_t>>());
}

}  // namespace
}  // namespace morvel::whisper::tokenizer
