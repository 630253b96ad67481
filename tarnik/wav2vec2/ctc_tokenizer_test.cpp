#include "tarnik/wav2vec2/ctc_tokenizer.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"

namespace tarnik::wav2vec2 {
namespace {

struct Files {
    std::string vocab;
    std::optional<std::string> tokenizer_config, special_tokens_map;
};

platform::Result<Wav2Vec2CTCTokenizer> load(Files const& f, std::optional<std::string> lang = std::nullopt) {
    auto dir = *platform::fs::TempDir::create("w2v2-tokenizer");
    EXPECT_TRUE(platform::fs::write_file_atomic(dir.path() / "vocab.json", f.vocab));
    if (f.tokenizer_config) {
        EXPECT_TRUE(platform::fs::write_file_atomic(dir.path() / "tokenizer_config.json", *f.tokenizer_config));
    }
    if (f.special_tokens_map) {
        EXPECT_TRUE(platform::fs::write_file_atomic(dir.path() / "special_tokens_map.json", *f.special_tokens_map));
    }
    return Wav2Vec2CTCTokenizer::load_from_directory(dir.path(), lang);
}

TEST(CtcTokenizerLoad, SettingsAndBothVocabularyForms) {
    auto flat = load({R"({"<pad>": 0, "|": 4, "e": 5})"});
    ASSERT_TRUE(flat) << flat.error();
    EXPECT_EQ(flat->word_delimiter_token(), "|");
    EXPECT_EQ(flat->replace_word_delimiter_char(), " ");
    EXPECT_FALSE(flat->do_lower_case());
    EXPECT_EQ(flat->pad_token_id(), 0);
    EXPECT_EQ(flat->word_delimiter_token_id(), 4);
    EXPECT_EQ(flat->unk_token(), "<unk>");
    EXPECT_EQ(flat->decoder_size(), 6);

    // tokenizer_config's pad token wins over special_tokens_map's; newer files write tokens as
    // objects with their content.
    auto both = load({R"({"<pad>": 0, "[PAD]": 1, "a": 2})", R"({"pad_token": {"content": "[PAD]", "lstrip": false}})",
                      R"({"pad_token": "<pad>", "unk_token": {"content": "[UNK]"}, "bos_token": null})"});
    ASSERT_TRUE(both) << both.error();
    EXPECT_EQ(both->pad_token(), "[PAD]");
    EXPECT_EQ(both->pad_token_id(), 1);
    EXPECT_EQ(both->unk_token(), "[UNK]");
    EXPECT_EQ(both->bos_token(), "<s>");
    EXPECT_FALSE(both->word_delimiter_token_id());

    std::string const multi = R"({"fra": {"<pad>": 0, "é": 1}, "eng": {"<pad>": 0, "e": 1, "|": 2}})";
    auto picked = load({multi, R"({"target_lang": "fra"})"});
    ASSERT_TRUE(picked) << picked.error();
    EXPECT_EQ(picked->token_for_id(1), "é");
    auto argument = load({multi, R"({"target_lang": "fra"})"}, "eng");
    ASSERT_TRUE(argument) << argument.error();
    EXPECT_EQ(argument->word_delimiter_token_id(), 2);
    auto ignored = load({R"({"<pad>": 0})"}, "deu");
    EXPECT_TRUE(ignored) << ignored.error();

    struct Case {
        Files files;
        std::optional<std::string> lang;
        char const* error;
    };
    for (Case const& c : {
             Case{{multi}, std::nullopt,
                  "vocab.json appears multilingual; please set target_lang in tokenizer_config.json or pass targetLang. "
                  "Available: eng, fra"},
             Case{{multi}, "deu", "target_lang 'deu' not found in vocab.json"},
             Case{{R"({"eng": 3, "fra": {"<pad>": 0}})"}, "eng", "target_lang 'eng' not found in vocab.json"},
             Case{{R"([1, 2])"}, std::nullopt, "Unexpected vocab.json type (expected object)"},
             Case{{R"({"<pad>": 0, "x": -3})"}, std::nullopt, "Invalid vocab entry for token 'x' (negative id -3)"},
             Case{{R"({"eng": {"<pad>": 0, "x": "1"}})"}, "eng", "Invalid vocab entry for token 'x' (expected number)"},
             Case{{R"({"a": 1})"}, std::nullopt, "pad_token '<pad>' not found in vocab"},
             Case{{R"({})"}, std::nullopt, "pad_token '<pad>' not found in vocab"},
             Case{{R"({"<pad>": 0})", R"({"do_lower_case": "yes"})"}, std::nullopt,
                  "tokenizer_config.json: `do_lower_case` must be a boolean"},
             Case{{R"({"<pad>": 0})", std::nullopt, R"({"eos_token": 5})"}, std::nullopt,
                  "special_tokens_map.json: `eos_token` must be a string"},
         }) {
        auto r = load(c.files, c.lang);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(CtcTokenizerLoad, AHugeIdDoesNotAllocateItsRange) {
    auto t = load({R"({"<pad>": 0, "a": 1, "far": 9000000000000000000})"});
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->decoder_size(), 9000000000000000001);
    EXPECT_EQ(t->token_for_id(9000000000000000000), "far");
    EXPECT_EQ(t->token_for_id(1), "a");
    EXPECT_EQ(t->decode({1, 9000000000000000000, 2}, true, false), "afar<unk>");
}

TEST(CtcTokenizerDecode, GroupingBlanksDelimitersAndOffsets) {
    // Ids 0 to 9 except 7.
    auto t = load({R"({"<pad>": 0, "a": 1, "b": 2, "|": 3, "h": 4, "i": 5, "y": 6, "o": 8, "A": 9})"});
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->decoder_size(), 10);
    EXPECT_EQ(t->token_for_id(7), "");
    EXPECT_EQ(t->decode({7}, true, false), "<unk>");
    EXPECT_EQ(t->decode({10}, true, false), "<unk>");
    EXPECT_EQ(t->decode({-1}, true, false), "<unk>");
    EXPECT_EQ(t->decode({7, 10}, true, false), "<unk>");  // one run of the same token string

    auto r = t->decode_with_offsets({1, 1, 0, 1, 2, 2}, true, false, true, false);
    EXPECT_EQ(r.text, "aab");
    EXPECT_EQ(r.char_offsets, (std::vector<Wav2Vec2CTCCharOffset>{{"a", 0, 2}, {"a", 3, 4}, {"b", 4, 6}}));
    EXPECT_TRUE(r.word_offsets.empty());
    EXPECT_EQ(t->decode({1, 1}, false, false), "aa");

    auto words = t->decode_with_offsets({3, 4, 5, 3, 3, 6, 8, 3}, true, false, false, true);
    EXPECT_EQ(words.text, "hi yo");
    EXPECT_TRUE(words.char_offsets.empty());
    EXPECT_EQ(words.word_offsets, (std::vector<Wav2Vec2CTCWordOffset>{{"hi", 1, 3}, {"yo", 5, 7}}));
    EXPECT_EQ(t->decode({4, 5}, true, true), "h i");
    EXPECT_EQ(t->decode_batch({{4, 5}, {}, {9}}, true, false), (std::vector<std::string>{"hi", "", "A"}));
    auto empty = t->decode_with_offsets({}, true, true, true, true);
    EXPECT_TRUE(empty.text.empty() && empty.char_offsets.empty() && empty.word_offsets.empty());

    auto lower = load({R"({"<pad>": 0, "A": 1, "B": 2})", R"({"do_lower_case": true})"});
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->decode({1, 2}, true, false), "ab");
}

}  // namespace
}  // namespace tarnik::wav2vec2
