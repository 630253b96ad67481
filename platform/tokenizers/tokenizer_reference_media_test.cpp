// Runs the reference tokenizer (npm @lenml/tokenizers) under node now, on the committed corpus
// and on a seeded corpus of random mixed-script strings, and compares ids and decoded text.

#include <random>

#include <unicode/uchar.h>

#include "platform/tokenizers/node_runner.h"
#include "platform/tokenizers/reference_cases.h"
#include "platform/tokenizers/unicode.h"

namespace platform::tokenizers {
namespace {

using namespace platform::tokenizers::testing;

// Strings of random characters from many scripts, blanks and symbols, fixed seed. Unassigned code
// points are left out: the reference keeps them where BERT's rules drop them (see the docs).
std::vector<std::string> random_corpus() {
    struct Range {
        char32_t first, last;
    };
    static constexpr Range kRanges[] = {
        {'a', 'z'},        {'A', 'Z'},        {'0', '9'},        {' ', ' '},        {' ', '/'},
        {'\n', '\n'},      {0xC0, 0xFF},      {0x391, 0x3C9},    {0x410, 0x44F},    {0x300, 0x36F},
        {0x4E00, 0x4FFF},  {0x3041, 0x30FF},  {0xAC00, 0xAD00},  {0x1F600, 0x1F64F}, {0x2000, 0x206F},
        {0x0600, 0x06FF},  {0x0900, 0x097F},  {0x0E00, 0x0E7F},  {0xFF01, 0xFF5E},  {0x2581, 0x2581},
    };
    std::mt19937 rng(20241226);
    std::vector<std::string> out;
    for (int n = 0; n < 150; ++n) {
        std::string s;
        int const length = 1 + static_cast<int>(rng() % 40);
        for (int k = 0; k < length; ++k) {
            Range const r = kRanges[rng() % std::size(kRanges)];
            char32_t const c = r.first + static_cast<char32_t>(rng() % (r.last - r.first + 1));
            if (u_charType(static_cast<UChar32>(c)) == U_UNASSIGNED) continue;
            unicode::append_utf8(s, c);
        }
        out.push_back(std::move(s));
    }
    return out;
}

class TokenizerReferenceMedia : public ::testing::TestWithParam<char const*> {};

TEST_P(TokenizerReferenceMedia, AgreesWithNodeNow) {
    std::string const name = GetParam();
    if (!std::filesystem::exists(tokenizer_dir(name) / "tokenizer.json"))
        GTEST_SKIP() << "no " << (tokenizer_dir(name) / "tokenizer.json") << "; run scripts/setup";
    std::string error;
    Tokenizer const* tokenizer = load_reference_tokenizer(name, error);
    ASSERT_NE(tokenizer, nullptr) << error;

    auto const script = source_dir() / "scripts" / "tokenizers" / "reference.mjs";
    auto const committed = source_dir() / "testdata" / "tokenizers" / "corpus.json";
    auto const random = std::filesystem::temp_directory_path() / fmt::format("fendra-corpus-{}-{}.json", name, ::getpid());
    std::ofstream(random) << nlohmann::json(random_corpus()).dump();
    for (auto const& corpus : {committed, random}) {
        SCOPED_TRACE(corpus.string());
        auto out = run_node({script.string(), tokenizer_dir(name).string(), corpus.string()});
        ASSERT_TRUE(out) << out.error();
        expect_agreement(*tokenizer, nlohmann::json::parse(*out));
    }
    std::filesystem::remove(random);
}

// The GPT-2 tokenizer.json built from js-tiktoken's ranks encodes as js-tiktoken itself does.
TEST(TokenizerTiktokenMedia, Gpt2AgreesWithItsRankSource) {
    if (!std::filesystem::exists(tokenizer_dir("gpt2") / "tokenizer.json")) GTEST_SKIP() << "run scripts/setup";
    std::string error;
    Tokenizer const* tokenizer = load_reference_tokenizer("gpt2", error);
    ASSERT_NE(tokenizer, nullptr) << error;
    auto const corpus_path = source_dir() / "testdata" / "tokenizers" / "corpus.json";
    auto out = run_node({(source_dir() / "scripts" / "tokenizers" / "tiktoken_reference.mjs").string(), corpus_path.string()});
    ASSERT_TRUE(out) << out.error();
    auto const want = nlohmann::json::parse(*out);
    auto const corpus = nlohmann::json::parse(read_text(corpus_path));
    ASSERT_EQ(want.size(), corpus.size());
    int differences = 0;
    for (size_t i = 0; i < corpus.size(); ++i) {
        std::string const text = corpus[i].get<std::string>();
        // js-tiktoken shares the reference's reading of U+FEFF as white space.
        if (text.find("\xEF\xBB\xBF") != std::string::npos) continue;
        auto const ids = tokenizer->encode(text, false);
        if (ids != want[i].get<std::vector<uint32_t>>() && ++differences <= 10)
            ADD_FAILURE() << nlohmann::json(text).dump() << ": " << show(ids) << " want " << want[i].dump();
    }
    EXPECT_EQ(differences, 0);
}

INSTANTIATE_TEST_SUITE_P(All, TokenizerReferenceMedia, ::testing::Values("gpt2", "bert", "gemma3"),
                         [](auto const& param_info) { return std::string(param_info.param); });

}  // namespace
}  // namespace platform::tokenizers
