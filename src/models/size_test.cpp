#include <gtest/gtest.h>

#include <cmath>

#include "src/models/catalogue.h"

namespace fendra::models {
namespace {

using Json = nlohmann::ordered_json;

struct SizeTextCase {
    char const* name;
    Json value;
    std::optional<double> mb;
    char const* error;
};

class DeserializeSizeMb : public ::testing::TestWithParam<SizeTextCase> {};

TEST_P(DeserializeSizeMb, Table) {
    auto const& c = GetParam();
    auto r = deserialize_size_mb(c.value);
    if (c.mb) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_DOUBLE_EQ(*r, *c.mb);
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, DeserializeSizeMb,
    ::testing::Values(
        SizeTextCase{"gb_text", "1.5 GB", 1500, ""}, SizeTextCase{"mb_text_padded", " 800mb ", 800, ""},
        SizeTextCase{"mixed_case_gb", "2 Gb", 2000, ""}, SizeTextCase{"bare_text", "512", 512, ""},
        SizeTextCase{"number", 57, 57, ""}, SizeTextCase{"negative_fraction", -0.5, -0.5, ""},
        SizeTextCase{"exponent", "1e3 MB", 1000, ""},
        SizeTextCase{"only_unit", "gb", std::nullopt, "Invalid size 'gb': cannot parse float from empty string"},
        SizeTextCase{"word", "abc", std::nullopt, "Invalid size 'abc': invalid float literal"},
        SizeTextCase{"digit_separator", "1_000", std::nullopt, "Invalid size '1_000': invalid float literal"},
        SizeTextCase{"boolean", true, std::nullopt, "Invalid size value"},
        SizeTextCase{"null", nullptr, std::nullopt, "Invalid size value"}),
    [](auto const& row) { return std::string(row.param.name); });

TEST(DeserializeSizeMb, WordsInfinityAndNan) {
    EXPECT_TRUE(std::isinf(deserialize_size_mb("inf").value()));
    EXPECT_TRUE(std::isinf(deserialize_size_mb("Infinity").value()));
    EXPECT_TRUE(std::isnan(deserialize_size_mb("NaN MB").value()));
}

TEST(LegacySizeMb, NeverFails) {
    EXPECT_DOUBLE_EQ(legacy_size_mb("1.5 GB"), 1500);
    EXPECT_DOUBLE_EQ(legacy_size_mb("800 MB"), 800);
    EXPECT_DOUBLE_EQ(legacy_size_mb("abc gb"), 0);
    EXPECT_DOUBLE_EQ(legacy_size_mb(""), 0);
}

TEST(TrimUnicode, StripsUnicodeSpaceOnly) {
    EXPECT_EQ(trim_unicode("\xE2\x80\x83 x y\xC2\xA0\t"), "x y");
    EXPECT_EQ(trim_unicode("\xC3\xA9"), "\xC3\xA9");
    EXPECT_EQ(trim_unicode("   "), "");
}

}  // namespace
}  // namespace fendra::models
