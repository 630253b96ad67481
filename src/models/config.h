#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"

namespace fendra::models {

using platform::Result;

// The selected model group id per category.
struct ModelsSelection {
    std::optional<std::string> transcribe;
    std::optional<std::string> tts;
    std::optional<std::string> basics;
};

// The user settings of config.json. After normalisation the stage, visualisation and channel are
// always one of their accepted values and the two booleans are present.
struct UserConfig {
    std::optional<std::string> model_backend;
    ModelsSelection models;
    std::optional<std::string> onboarding_stage;
    std::optional<std::string> onboarded_with_version;
    std::optional<std::string> audio_timeline_visualization;
    std::optional<bool> include_fendra_windows_in_recording;
    std::optional<bool> include_camera_bubble_in_recording;
    std::optional<std::string> update_channel;
    std::optional<bool> onboard;  // legacy; read once by normalisation, never written
    // Top-level keys the record does not know, written back after the known ones in read order.
    std::vector<std::pair<std::string, nlohmann::ordered_json>> extra;
};

// Reads and normalises <dir>/config.json; a missing file gives the defaults (nothing is created).
Result<UserConfig> load_config(std::filesystem::path const& app_data_dir);

// Fills the default backend, normalises and replaces <dir>/config.json atomically. Saves of the
// whole process are serialised, so two saves never interleave.
Result<void> save_config(std::filesystem::path const& app_data_dir, UserConfig config);

// Reads a config.json text (the parse step of load_config); errors carry no file prefix.
Result<UserConfig> parse_user_config(std::string_view text);

// The pretty text save_config writes (after the caller normalised the record).
std::string serialize_user_config(UserConfig const& config);

void normalize_user_config(UserConfig& config);
std::string normalize_onboarding_stage(std::optional<std::string> const& value);
std::string normalize_audio_timeline_visualization(std::optional<std::string> const& value);
std::string normalize_update_channel(std::optional<std::string> const& value);

}  // namespace fendra::models
