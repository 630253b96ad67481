#include "platform/shell/payload_nesting.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

namespace platform::shell {

std::size_t text_nesting_depth(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > deepest) deepest = depth;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return deepest;
}

std::size_t value_nesting_depth(Json const& value) {
    std::size_t deepest = 0;
    std::vector<std::pair<Json const*, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured()) continue;
        if (depth + 1 > deepest) deepest = depth + 1;
        for (auto const& child : *node) pending.emplace_back(&child, depth + 1);
    }
    return deepest;
}

std::string payload_too_deep_message(std::string_view command) {
    return fmt::format("the payload of {} nests deeper than {} levels", command, kMaxPayloadNesting);
}

}  // namespace platform::shell
