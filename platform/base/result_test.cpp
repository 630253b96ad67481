#include "platform/base/result.h"

#include <gtest/gtest.h>

#include "platform/base/guarded.h"

namespace platform {
namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return fail("not a digit: '{}'", c);
    return c - '0';
}

Result<int> sum_digits(char a, char b) {
    int x = TRY(parse_digit(a));
    int y = TRY(parse_digit(b));
    return x + y;
}

Result<void> require_digit(char c) {
    if (c < '0' || c > '9') return fail("not a digit: '{}'", c);
    return {};
}

Result<void> check_digit(char c) {
    TRY_VOID(require_digit(c));
    return {};
}

TEST(Result, TryPassesValuesAndFirstError) {
    EXPECT_EQ(sum_digits('3', '4').value(), 7);
    auto bad = sum_digits('3', 'x');
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "not a digit: 'x'");
    EXPECT_TRUE(check_digit('1'));
    EXPECT_EQ(check_digit('z').error(), "not a digit: 'z'");
}

TEST(Result, VerifyAbortsWithCondition) {
    EXPECT_DEATH(VERIFY(1 + 1 == 3), "VERIFY failed: 1 \\+ 1 == 3");
}

TEST(Guarded, WithLockReturnsValue) {
    Guarded<int> g(5);
    g.with_lock([](int& v) { v += 2; });
    EXPECT_EQ(g.with_lock([](int const& v) { return v; }), 7);
}

}  // namespace
}  // namespace platform
