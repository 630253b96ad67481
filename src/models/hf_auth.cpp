#include "src/models/hf_auth.h"

#include <set>

#include "platform/fs/fs.h"
#include "src/models/catalogue.h"

namespace fendra::models {
namespace {

using Json = nlohmann::ordered_json;

struct Duplicate {};

}  // namespace

std::optional<HfAuthState> load_hf_auth(std::filesystem::path const& app_data_dir) {
    // The file is tiny; anything larger is not ours.
    auto text = platform::fs::read_file(app_data_dir / "hf.json", {.max_bytes = platform::fs::kMaxSettingsBytes});
    if (!text) return std::nullopt;
    std::set<std::string> keys;
    auto no_duplicates = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1 &&
            !keys.insert(parsed.get_ref<std::string const&>()).second)
            throw Duplicate{};
        return true;
    };
    Json doc;
    try {
        doc = Json::parse(*text, no_duplicates);
    } catch (...) {
        return std::nullopt;
    }
    if (!doc.is_object()) return std::nullopt;
    HfAuthState state;
    for (auto const& [key, value] : doc.items()) {
        if (key == "access_token" || key == "username") {
            if (!value.is_null() && !value.is_string()) return std::nullopt;
            auto& field = key == "access_token" ? state.access_token : state.username;
            if (value.is_string()) field = value.get<std::string>();
        } else if (key == "expires_at") {
            state.expires_at = value;
        }
    }
    return state;
}

std::optional<std::string> usable_hf_token(std::optional<HfAuthState> const& auth) {
    if (!auth || !auth->access_token) return std::nullopt;
    auto const& token = *auth->access_token;
    if (trim_unicode(token).empty()) return std::nullopt;
    for (unsigned char c : token)
        if (c < 0x20 || c == 0x7F) return std::nullopt;
    return token;
}

}  // namespace fendra::models
