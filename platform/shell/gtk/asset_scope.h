#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace platform::shell {

// Why a file asked for by path may not be served.
enum class AssetRefusal { NotFound, Forbidden };

struct AssetScopeError {
    AssetRefusal refusal = AssetRefusal::NotFound;
    std::string message;
};

// The files the web views may load by path: glob patterns over absolute paths ("*" within one
// segment, "**" any number of segments), with "$APPDATA" standing for the application data
// directory. A request is judged on its canonical path, so ".." and symbolic links that lead
// outside the scope are refused like any other path outside it.
//
// Thread: immutable after construction; resolve() from any thread.
class AssetScope {
public:
    AssetScope() = default;
    // Patterns naming another variable than $APPDATA are ignored, since nothing else is granted.
    AssetScope(std::vector<std::string> const& patterns, std::filesystem::path const& app_data_dir);

    // The canonical path of a regular file within the scope.
    std::expected<std::filesystem::path, AssetScopeError> resolve(std::string_view requested) const;

    // True when the canonical path matches one of the patterns.
    bool allows(std::filesystem::path const& canonical) const;

private:
    std::vector<std::vector<std::string>> m_patterns;  // split into segments, literal parts canonical
};

// Decodes %XX escapes; nothing for a malformed escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace platform::shell
