#include "platform/base/text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace platform {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string name, text, trimmed;
    };
    for (auto const& c : std::vector<Case>{
             {"empty", "", ""},
             {"only_space", " \t\n\r\v\f", ""},
             {"ascii", "  a b \n", "a b"},
             {"no_break_space", "\xC2\xA0x\xC2\xA0", "x"},
             {"ideographic_and_line_separator", "\xE3\x80\x80x\xE2\x80\xA8", "x"},
             {"next_line", "\xC2\x85x", "x"},
             {"zero_width_space_is_kept", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
             {"inner_kept", "a\xC2\xA0 b", "a\xC2\xA0 b"},
             {"broken_tail_kept", "x \xE2\x80", "x \xE2\x80"},
             {"lone_continuation_kept", "\x80 x", "\x80 x"},
             {"letter_with_accent", " \xC3\xA9 ", "\xC3\xA9"},
         }) {
        EXPECT_EQ(trim(c.text), c.trimmed) << c.name;
    }
}

TEST(FormatDoubleWithPoint, ShortestRoundTripKeepingAFractionDigit) {
    struct Case {
        double value;
        char const* text;
    };
    for (Case c : {Case{44100.0, "44100.0"}, Case{16000.0, "16000.0"}, Case{0.0, "0.0"}, Case{-2.0, "-2.0"},
                   Case{0.1, "0.1"}, Case{2.5, "2.5"}, Case{1.0 / 3.0, "0.3333333333333333"}, Case{1e300, "1e+300"},
                   Case{1e-7, "1e-07"}, Case{std::numeric_limits<double>::infinity(), "inf"}}) {
        EXPECT_EQ(format_double_with_point(c.value), c.text) << c.value;
    }
}

}  // namespace
}  // namespace platform
