#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace platform::tensor::detail {

// Prints "tensor: <message>" with file and line and aborts.
[[noreturn]] void check_failed(char const* file, int line, std::string const& message);

}  // namespace platform::tensor::detail

// Shape, axis and dtype errors in op arguments are caller bugs (model code checks the weights it
// loads, with Result, before any op runs): they abort with a message naming the op and the shapes.
#define TENSOR_CHECK(cond, ...)                                                                \
    do {                                                                                       \
        if (!(cond)) [[unlikely]]                                                              \
            ::platform::tensor::detail::check_failed(__FILE__, __LINE__, fmt::format(__VA_ARGS__)); \
    } while (0)
