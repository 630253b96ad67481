#include "platform/base/result.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

void verify_failed(char const* condition, char const* file, int line) {
    std::fprintf(stderr, "VERIFY failed: %s at %s:%d\n", condition, file, line);
    std::fflush(stderr);
    std::abort();
}

}  // namespace platform
