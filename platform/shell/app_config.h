#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::shell {

using Json = nlohmann::ordered_json;

// A window the shell creates (from the configuration at start, or later on request).
struct WindowConfig {
    std::string label;
    std::string url;  // page of the embedded front end ("index.html", "/")
    std::string title;
    double width = 800;   // inner size, logical pixels
    double height = 600;
    bool visible = true;
};

// The application configuration embedded at build time.
struct AppConfig {
    std::string product_name;
    std::string version;
    std::string description;
    std::string identifier;  // reverse-domain; names the per-user directories
    std::vector<WindowConfig> windows;
    std::vector<std::string> asset_scope;  // patterns such as "$APPDATA/**/*"
    // Configuration blocks of the facilities, by block name ("cli", "sql", ...).
    std::map<std::string, Json> plugins;

    // The block of one facility, or nothing.
    Json const* plugin_block(std::string const& name) const {
        auto it = plugins.find(name);
        return it == plugins.end() ? nullptr : &it->second;
    }
};

// Directories that replace the per-user ones (tests, the developer harness). Unset ones come
// from the identifier and the XDG variables.
struct PathOverrides {
    std::optional<std::filesystem::path> app_data_dir;
    std::optional<std::filesystem::path> app_config_dir;
    std::optional<std::filesystem::path> app_log_dir;
    std::optional<std::filesystem::path> resource_dir;
    std::optional<std::filesystem::path> applications_dir;  // where desktop entries are written
};

// Everything the application is built from.
struct Context {
    AppConfig config;
    std::vector<std::string> args;  // the process arguments, program name first
    PathOverrides paths;
};

}  // namespace platform::shell
