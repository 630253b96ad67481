#include <gtest/gtest.h>

#include "platform/tokenizers/unicode.h"

namespace platform::tokenizers::unicode {
namespace {

TEST(UnicodeSegments, ClustersWhiteSpaceSetsAndSentences) {
    // e + combining acute, a flag (two regional indicators), CR LF: one cluster each.
    std::string const text = "e\u0301\U0001F1EB\U0001F1F7\r\nx";
    EXPECT_EQ(grapheme_clusters(text),
              (std::vector<std::string_view>{"e\u0301", "\U0001F1EB\U0001F1F7", "\r\n", "x"}));
    EXPECT_TRUE(grapheme_clusters("").empty());

    EXPECT_TRUE(is_in_whitespaces(U'\t'));
    EXPECT_TRUE(is_in_whitespaces(0x3000));
    EXPECT_TRUE(is_in_whitespaces(0xA0));
    EXPECT_FALSE(is_in_whitespaces(U'\n'));
    EXPECT_TRUE(is_in_whitespaces_and_newlines(U'\n'));
    EXPECT_TRUE(is_in_whitespaces_and_newlines(0x2028));
    EXPECT_FALSE(is_in_whitespaces_and_newlines(0x200B));
    EXPECT_EQ(trim_whitespaces("\t a b \u3000\n"), "a b \u3000\n");
    EXPECT_EQ(trim_whitespaces_and_newlines("\n\t a b \u3000\n"), "a b");

    auto two = sentence_ranges("Hi there. How are you? ");
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].begin_byte, 0u);
    EXPECT_EQ(two[0].end_byte, 10u);  // the space after the full stop stays with its sentence
    EXPECT_EQ(two[1].first_cluster, 10u);
    EXPECT_EQ(two[1].end_cluster, 23u);
    auto one = sentence_ranges("no stop here");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].end_cluster, 12u);
    // Offsets count clusters, not bytes.
    auto accented = sentence_ranges("e\u0301. Be");
    ASSERT_EQ(accented.size(), 2u);
    EXPECT_EQ(accented[1].first_cluster, 3u);
    EXPECT_EQ(accented[1].begin_byte, 5u);
    EXPECT_TRUE(sentence_ranges("").empty());
}

}  // namespace
}  // namespace platform::tokenizers::unicode
