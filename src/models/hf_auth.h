#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace fendra::models {

// The model-hub credentials of hf.json, read only. The token is never logged or shown.
struct HfAuthState {
    std::optional<std::string> access_token;
    nlohmann::ordered_json expires_at;  // read, not used
    std::optional<std::string> username;
};

// Reads <dir>/hf.json; none when the file is missing, unreadable or not of the expected form.
std::optional<HfAuthState> load_hf_auth(std::filesystem::path const& app_data_dir);

// The token to send as a bearer token: present, with a non-white-space character and no control
// character (a line break would end up inside the request header). Used exactly as stored.
std::optional<std::string> usable_hf_token(std::optional<HfAuthState> const& auth);

}  // namespace fendra::models
