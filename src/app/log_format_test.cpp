#include "src/app/log_format.h"

#include <gtest/gtest.h>

namespace fendra_lib {
namespace {

struct Case {
    char const* name;
    std::string input;
    std::size_t limit;
    std::string expected;
};

std::string note(std::size_t original, std::size_t shown) {
    return fmt::format(" \xE2\x80\xA6 [truncated original_bytes={} shown_bytes={}]", original, shown);
}

class SanitizeLogMessage : public ::testing::TestWithParam<Case> {};

TEST_P(SanitizeLogMessage, Table) {
    auto const& c = GetParam();
    EXPECT_EQ(sanitize_and_truncate_log_message(c.input, c.limit), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    All, SanitizeLogMessage,
    ::testing::Values(
        Case{"zero_limit", "anything", 0, ""},
        Case{"exactly_the_limit", std::string(2048, 'a'), 2048, std::string(2048, 'a')},
        Case{"one_past_the_limit", std::string(2049, 'a'), 2048, std::string(2048, 'a') + note(2049, 2048)},
        Case{"multibyte_character_crosses_the_limit", std::string(2047, 'a') + "\xF0\x9F\x98\x80" + "tail", 2048,
             std::string(2047, 'a') + "\xF0\x9F\x98\x80" + note(2055, 2051)},
        Case{"line_breaks_and_tabs_escaped", "a\nb\tc\rd", 2048, "a\\nb\\tc\\rd"},
        Case{"controls_replaced", std::string("x\x01y\x7Fz\xC2\x85w", 8), 2048,
             "x\xEF\xBF\xBDy\xEF\xBF\xBDz\xEF\xBF\xBDw"},
        Case{"no_break_space_kept", "a\xC2\xA0" "b", 2048, "a\xC2\xA0" "b"},
        Case{"escape_counts_in_shown_bytes", "\n\n\nabc", 4, "\\n\\n" + note(6, 4)},
        Case{"invalid_utf8_byte_replaced", "a\xFF" "b", 2048, "a\xEF\xBF\xBD" "b"},
        Case{"truncated_sequence_replaced", "a\xE2\x82", 2048, "a\xEF\xBF\xBD\xEF\xBF\xBD"}),
    [](auto const& row) { return std::string(row.param.name); });

TEST(LogLine, HasTheUtcTimeTargetLevelAndOneLine) {
    using namespace std::chrono;
    auto when = sys_days{year{2024} / 3 / 9} + hours{7} + minutes{5} + seconds{2} + milliseconds{900};
    platform::shell::LogRecord record{"fendra::commands", platform::shell::LogLevel::Warn, "two\nlines"};
    EXPECT_EQ(format_log_line(record, when), "[2024-03-09][07:05:02][fendra::commands][WARN] two\\nlines");
    record.level = platform::shell::LogLevel::Trace;
    std::string long_message(3000, 'x');
    record.message = long_message;
    auto line = format_log_line(record, when);
    EXPECT_EQ(line, "[2024-03-09][07:05:02][fendra::commands][TRACE] " + std::string(2048, 'x') + note(3000, 2048));
}

TEST(LogLine, ThePageGivenTargetIsEscapedAndCapped) {
    using namespace std::chrono;
    auto when = sys_days{year{2024} / 3 / 9};
    platform::shell::LogRecord record{"webview:app.js\n[2024-01-01][00:00:00][fendra][ERROR] forged",
                                      platform::shell::LogLevel::Info, "m"};
    EXPECT_EQ(format_log_line(record, when),
              "[2024-03-09][00:00:00][webview:app.js\\n[2024-01-01][00:00:00][fendra][ERROR] forged][INFO] m");
    std::string long_target = "webview:" + std::string(1000, 'l');
    record.target = long_target;
    EXPECT_EQ(format_log_line(record, when), "[2024-03-09][00:00:00][webview:" + std::string(248, 'l') +
                                                 note(1008, 256) + "][INFO] m");
}

}  // namespace
}  // namespace fendra_lib
