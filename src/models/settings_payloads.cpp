#include <set>

#include "platform/json/record.h"
#include "src/models/settings_commands.h"

namespace fendra::models {
namespace {

using Json = nlohmann::ordered_json;

template <class T>
Result<std::optional<T>> optional_field(Json const& object, char const* key, Json::value_t kind,
                                        char const* expected) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<T>{};
    if (it->type() != kind)
        return platform::fail("invalid type: {}, expected {}", platform::json::describe(*it), expected);
    return std::optional{it->get<T>()};
}

// A record may also come as the array of its field values in declared order.
Json payload_object(Json const& v, std::initializer_list<char const*> fields) {
    if (!v.is_array()) return v;
    Json out = Json::object();
    size_t i = 0;
    for (auto const* f : fields) {
        if (i < v.size()) out[f] = v[i];
        ++i;
    }
    return out;
}

}  // namespace

Result<SaveAppSettingsPayload> read_save_app_settings_payload(Json const& given) {
    if (given.is_array() && given.size() > 4)
        return platform::fail("invalid length {}, expected struct SaveAppSettingsPayload with 4 elements",
                              given.size());
    Json v = payload_object(given, {"audio_timeline_visualization", "include_fendra_windows_in_recording",
                               "include_camera_bubble_in_recording", "update_channel"});
    if (!v.is_object())
        return platform::fail("invalid type: {}, expected struct SaveAppSettingsPayload",
                              platform::json::describe(v));
    SaveAppSettingsPayload p;
    p.audio_timeline_visualization = TRY(
        optional_field<std::string>(v, "audio_timeline_visualization", Json::value_t::string, "a string"));
    p.include_fendra_windows_in_recording = TRY(
        optional_field<bool>(v, "include_fendra_windows_in_recording", Json::value_t::boolean, "a boolean"));
    p.include_camera_bubble_in_recording = TRY(
        optional_field<bool>(v, "include_camera_bubble_in_recording", Json::value_t::boolean, "a boolean"));
    p.update_channel =
        TRY(optional_field<std::string>(v, "update_channel", Json::value_t::string, "a string"));
    return p;
}

Result<SaveSelectionsPayload> read_save_selections_payload(Json const& given) {
    if (given.is_array() && given.size() > 3)
        return platform::fail("invalid length {}, expected struct SaveSelectionsPayload with 3 elements",
                              given.size());
    if (given.is_array() && given.size() < 2)
        return platform::fail("invalid length {}, expected struct SaveSelectionsPayload with 3 elements",
                              given.size());
    Json v = payload_object(given, {"transcribe", "tts", "basics"});
    if (!v.is_object())
        return platform::fail("invalid type: {}, expected struct SaveSelectionsPayload",
                              platform::json::describe(v));
    if (v.contains("basics") && v.contains("llm")) return platform::fail("duplicate field `basics`");
    auto required = [&](char const* key) -> Result<std::string> {
        auto it = v.find(key);
        if (it == v.end()) return platform::fail("missing field `{}`", key);
        if (!it->is_string())
            return platform::fail("invalid type: {}, expected a string", platform::json::describe(*it));
        return it->get<std::string>();
    };
    SaveSelectionsPayload p;
    p.transcribe = TRY(required("transcribe"));
    p.tts = TRY(required("tts"));
    p.basics = TRY(optional_field<std::string>(v, v.contains("llm") ? "llm" : "basics", Json::value_t::string,
                                               "a string"));
    return p;
}

}  // namespace fendra::models
