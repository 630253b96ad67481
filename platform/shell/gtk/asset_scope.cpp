#include "platform/shell/gtk/asset_scope.h"

#include <system_error>

namespace platform::shell {

namespace {

std::vector<std::string> split_segments(std::string_view path) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= path.size()) {
        auto slash = path.find('/', at);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > at) out.emplace_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return out;
}

// A glob within one segment: "*" matches any run of characters, everything else itself.
bool match_segment(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool match_path(std::vector<std::string> const& pattern, std::size_t p, std::vector<std::string> const& path,
                std::size_t t) {
    if (p == pattern.size()) return t == path.size();
    if (pattern[p] == "**") {
        for (std::size_t skip = t; skip <= path.size(); ++skip)
            if (match_path(pattern, p + 1, path, skip)) return true;
        return false;
    }
    if (t == path.size() || !match_segment(pattern[p], path[t])) return false;
    return match_path(pattern, p + 1, path, t + 1);
}

std::filesystem::path canonical_or_normal(std::filesystem::path const& path) {
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (!error) return canonical;
    return path.lexically_normal();
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        char decoded = char(high * 16 + low);
        if (decoded == '\0') return std::nullopt;
        out.push_back(decoded);
        i += 2;
    }
    return out;
}

AssetScope::AssetScope(std::vector<std::string> const& patterns, std::filesystem::path const& app_data_dir) {
    auto base = canonical_or_normal(app_data_dir).generic_string();
    constexpr std::string_view kAppData = "$APPDATA";
    for (auto const& pattern : patterns) {
        if (!pattern.starts_with(kAppData)) continue;
        auto rest = std::string_view(pattern).substr(kAppData.size());
        if (!rest.empty() && rest.front() != '/') continue;
        auto segments = split_segments(base);
        for (auto& s : split_segments(rest)) {
            // "." and ".." in a pattern would let it reach outside the directory it names.
            if (s == "." || s == "..") {
                segments.clear();
                break;
            }
            segments.push_back(std::move(s));
        }
        if (!segments.empty()) m_patterns.push_back(std::move(segments));
    }
}

bool AssetScope::allows(std::filesystem::path const& canonical) const {
    auto path = split_segments(canonical.generic_string());
    for (auto const& pattern : m_patterns)
        if (match_path(pattern, 0, path, 0)) return true;
    return false;
}

std::expected<std::filesystem::path, AssetScopeError> AssetScope::resolve(std::string_view requested) const {
    auto refuse = [&](AssetRefusal refusal, std::string message) {
        return std::unexpected(AssetScopeError{refusal, std::move(message)});
    };
    if (requested.empty() || requested.front() != '/' || requested.find('\0') != std::string_view::npos) {
        return refuse(AssetRefusal::Forbidden, fmt::format("asset path is not absolute: {}", requested));
    }
    std::error_code error;
    auto canonical = std::filesystem::canonical(std::filesystem::path(requested), error);
    if (error) return refuse(AssetRefusal::NotFound, fmt::format("asset not found: {}", requested));
    if (!allows(canonical)) {
        return refuse(AssetRefusal::Forbidden, fmt::format("asset path not allowed by the scope: {}", requested));
    }
    if (!std::filesystem::is_regular_file(canonical, error)) {
        return refuse(AssetRefusal::NotFound, fmt::format("asset is not a file: {}", requested));
    }
    return canonical;
}

}  // namespace platform::shell
