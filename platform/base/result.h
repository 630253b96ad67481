#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace platform {

// A value or the human-readable message of what went wrong, built once where the facts are.
template <class T>
using Result = std::expected<T, std::string>;

// The error side of a Result, for `return fail("...{}...", x);`.
template <class... Args>
std::unexpected<std::string> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(fmt::format(format, std::forward<Args>(args)...));
}

// Aborts with file, line and the failed condition: for broken invariants, never for input.
[[noreturn]] void verify_failed(char const* condition, char const* file, int line);

}  // namespace platform

// Unwraps a Result or returns its error from the enclosing function (which returns a Result).
#define TRY(expr)                                                                          \
    ({                                                                                     \
        auto&& try_result_ = (expr);                                                       \
        if (!try_result_) return std::unexpected(std::move(try_result_).error());          \
        std::move(try_result_).value();                                                    \
    })

// TRY for Result<void>.
#define TRY_VOID(expr)                                                                     \
    do {                                                                                   \
        auto&& try_result_ = (expr);                                                       \
        if (!try_result_) return std::unexpected(std::move(try_result_).error());          \
    } while (0)

#define VERIFY(cond)                                                                       \
    do {                                                                                   \
        if (!(cond)) ::platform::verify_failed(#cond, __FILE__, __LINE__);                 \
    } while (0)

#define VERIFY_NOT_REACHED() ::platform::verify_failed("not reached", __FILE__, __LINE__)
