#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

// Programming errors inside the audio front end (wrong axes, layouts, broken invariants) end the
// process with a message; nothing from outside reaches these checks.
#define MORVEL_FATAL(...)                                                                         \
    do {                                                                                          \
        fmt::print(stderr, "morvel: {} ({}:{})\n", fmt::format(__VA_ARGS__), __FILE__, __LINE__); \
        std::abort();                                                                             \
    } while (0)

#define MORVEL_ASSERT(cond)                              \
    do {                                                 \
        if (!(cond)) [[unlikely]]                        \
            MORVEL_FATAL("assertion failed: {}", #cond); \
    } while (0)
