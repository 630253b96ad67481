#include "src/models/config.h"

#include <mutex>
#include <set>
#include <system_error>

#include "platform/fs/fs.h"
#include "platform/json/record.h"
#include "src/models/catalogue.h"

namespace fendra::models {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::string_view kKnownKeys[] = {"model_backend",
                                           "models",
                                           "onboarding_stage",
                                           "onboarded_with_version",
                                           "audio_timeline_visualization",
                                           "include_fendra_windows_in_recording",
                                           "include_camera_bubble_in_recording",
                                           "update_channel",
                                           "onboard"};

bool is_known_key(std::string_view key) {
    for (auto k : kKnownKeys)
        if (k == key) return true;
    return false;
}

struct DuplicateField {
    std::string name;
};

// Parses the text and refuses a known key given twice (at the top, or a selection inside
// `models`, where `llm` and `basics` are one key named `basics`).
Result<Json> parse_checked(std::string_view text) {
    std::set<std::string> top_keys, model_keys;
    std::string current_top;
    auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event != Json::parse_event_t::key) return true;
        auto const& key = parsed.get_ref<std::string const&>();
        if (depth == 1) {
            current_top = key;
            if (is_known_key(key) && !top_keys.insert(key).second) throw DuplicateField{key};
            if (key == "models") model_keys.clear();
        } else if (depth == 2 && current_top == "models") {
            std::string name = key == "llm" ? "basics" : key;
            if ((name == "transcribe" || name == "tts" || name == "basics") &&
                !model_keys.insert(name).second)
                throw DuplicateField{name};
        }
        return true;
    };
    try {
        return Json::parse(text, callback);
    } catch (DuplicateField const& d) {
        return platform::fail("duplicate field `{}`", d.name);
    } catch (nlohmann::json::exception const& e) {
        return platform::fail("{}", e.what());
    }
}

Result<std::optional<std::string>> read_string(Json const& object, char const* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string())
        return platform::fail("invalid type: {}, expected a string", platform::json::describe(*it));
    return std::optional{it->get<std::string>()};
}

Result<std::optional<bool>> read_bool(Json const& object, char const* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<bool>{};
    if (!it->is_boolean())
        return platform::fail("invalid type: {}, expected a boolean", platform::json::describe(*it));
    return std::optional{it->get<bool>()};
}

// The stage may be stored as any JSON value; only a string is read as a stage name.
std::optional<std::string> read_stage(Json const& object) {
    auto it = object.find("onboarding_stage");
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (it->is_boolean()) return std::string(it->get<bool>() ? "complete" : "none");
    if (it->is_string()) return normalize_onboarding_stage(it->get<std::string>());
    return std::string("none");
}

std::string normalize_choice(std::optional<std::string> const& value,
                             std::initializer_list<char const*> accepted, char const* fallback) {
    if (!value) return fallback;
    auto text = ascii_lower(trim_unicode(*value));
    for (auto const* a : accepted)
        if (text == a) return a;
    return fallback;
}

Json optional_json(std::optional<std::string> const& text) { return text ? Json(*text) : Json(); }

// Saves of config.json in this process take turns, so two saves never interleave their
// read-modify-write of the temporary and the rename.
std::mutex g_save_mutex;

}  // namespace

std::string normalize_onboarding_stage(std::optional<std::string> const& value) {
    return normalize_choice(value, {"complete", "permissions"}, "none");
}

std::string normalize_audio_timeline_visualization(std::optional<std::string> const& value) {
    return normalize_choice(value, {"waveform", "audiogram"}, "waveform");
}

std::string normalize_update_channel(std::optional<std::string> const& value) {
    return normalize_choice(value, {"beta"}, "stable");
}

void normalize_user_config(UserConfig& c) {
    if (!c.onboarding_stage && c.onboard) c.onboarding_stage = *c.onboard ? "complete" : "none";
    c.onboarding_stage = normalize_onboarding_stage(c.onboarding_stage);
    c.audio_timeline_visualization = normalize_audio_timeline_visualization(c.audio_timeline_visualization);
    c.include_fendra_windows_in_recording = c.include_fendra_windows_in_recording.value_or(false);
    c.include_camera_bubble_in_recording = c.include_camera_bubble_in_recording.value_or(false);
    c.update_channel = normalize_update_channel(c.update_channel);
    if (c.onboarded_with_version) {
        auto trimmed = trim_unicode(*c.onboarded_with_version);
        c.onboarded_with_version = trimmed.empty() ? std::nullopt : std::optional{trimmed};
    }
}

Result<UserConfig> parse_user_config(std::string_view text) {
    auto top = TRY(parse_checked(text));
    if (!top.is_object())
        return platform::fail("invalid type: {}, expected struct UserConfig", platform::json::describe(top));
    UserConfig c;
    c.model_backend = TRY(read_string(top, "model_backend"));
    if (auto it = top.find("models"); it != top.end() && !it->is_null()) {
        if (!it->is_object())
            return platform::fail("invalid type: {}, expected struct ModelsSelection",
                                  platform::json::describe(*it));
        c.models.transcribe = TRY(read_string(*it, "transcribe"));
        c.models.tts = TRY(read_string(*it, "tts"));
        c.models.basics = TRY(read_string(*it, it->contains("basics") ? "basics" : "llm"));
    }
    c.onboarding_stage = read_stage(top);
    c.onboarded_with_version = TRY(read_string(top, "onboarded_with_version"));
    c.audio_timeline_visualization = TRY(read_string(top, "audio_timeline_visualization"));
    c.include_fendra_windows_in_recording = TRY(read_bool(top, "include_fendra_windows_in_recording"));
    c.include_camera_bubble_in_recording = TRY(read_bool(top, "include_camera_bubble_in_recording"));
    c.update_channel = TRY(read_string(top, "update_channel"));
    c.onboard = TRY(read_bool(top, "onboard"));
    for (auto const& [key, value] : top.items())
        if (!is_known_key(key)) c.extra.emplace_back(key, value);
    normalize_user_config(c);
    return c;
}

std::string serialize_user_config(UserConfig const& c) {
    Json out;
    out["model_backend"] = optional_json(c.model_backend);
    out["models"] = Json{{"transcribe", optional_json(c.models.transcribe)},
                         {"tts", optional_json(c.models.tts)},
                         {"basics", optional_json(c.models.basics)}};
    out["onboarding_stage"] = normalize_onboarding_stage(c.onboarding_stage);
    out["onboarded_with_version"] = optional_json(c.onboarded_with_version);
    out["audio_timeline_visualization"] =
        normalize_audio_timeline_visualization(c.audio_timeline_visualization);
    out["include_fendra_windows_in_recording"] = c.include_fendra_windows_in_recording.value_or(false);
    out["include_camera_bubble_in_recording"] = c.include_camera_bubble_in_recording.value_or(false);
    out["update_channel"] = normalize_update_channel(c.update_channel);
    for (auto const& [key, value] : c.extra) out[key] = value;
    return out.dump(2);
}

Result<UserConfig> load_config(fs::path const& app_data_dir) {
    auto path = app_data_dir / "config.json";
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
        UserConfig defaults;
        normalize_user_config(defaults);
        return defaults;
    }
    auto text = platform::fs::read_regular_file(path, {.max_bytes = platform::fs::kMaxSettingsBytes});
    if (!text) return platform::fail("Failed to read config.json: {}", text.error());
    auto config = parse_user_config(*text);
    if (!config) return platform::fail("Failed to parse config.json: {}", config.error());
    return config;
}

Result<void> save_config(fs::path const& app_data_dir, UserConfig config) {
    if (!config.model_backend) config.model_backend = std::string(kDefaultBackend);
    normalize_user_config(config);
    if (auto made = platform::fs::create_directories(app_data_dir); !made)
        return platform::fail("Failed to create config directory: {}", made.error());
    std::string text;
    try {
        text = serialize_user_config(config);
    } catch (nlohmann::json::exception const& e) {
        return platform::fail("Failed to serialize config.json: {}", e.what());
    }
    std::lock_guard lock(g_save_mutex);
    if (auto written = platform::fs::write_file_atomic(app_data_dir / "config.json", text); !written)
        return platform::fail("Failed to write config.json: {}", written.error());
    return {};
}

}  // namespace fendra::models
