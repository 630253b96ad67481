#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "src/models/catalogue.h"

namespace fendra::models {

// The `settings` argument of app_save_settings: absent fields keep the stored value.
struct SaveAppSettingsPayload {
    std::optional<std::string> audio_timeline_visualization;
    std::optional<bool> include_fendra_windows_in_recording;
    std::optional<bool> include_camera_bubble_in_recording;
    std::optional<std::string> update_channel;
};

// The `selections` argument of save_models_selection.
struct SaveSelectionsPayload {
    std::string transcribe;
    std::string tts;
    std::optional<std::string> basics;
};

// Reads the argument records strictly (wrong types, missing required fields, duplicate keys are
// errors; unknown keys are ignored; `llm` is another name for `basics`).
Result<SaveAppSettingsPayload> read_save_app_settings_payload(nlohmann::ordered_json const& value);
Result<SaveSelectionsPayload> read_save_selections_payload(nlohmann::ordered_json const& value);

// The settings and model-state commands; each answers its JSON reply or its error text.
// Thread: any thread; saves of config.json are serialised process-wide.
Result<nlohmann::ordered_json> app_get_settings(AppDataDirFn const& app_data_dir);
Result<nlohmann::ordered_json> app_save_settings(AppDataDirFn const& app_data_dir,
                                                 SaveAppSettingsPayload const& settings);
Result<nlohmann::ordered_json> app_get_onboarding_state(AppDataDirFn const& app_data_dir);
Result<nlohmann::ordered_json> app_complete_permissions_onboarding(AppDataDirFn const& app_data_dir);

Result<nlohmann::ordered_json> list_models_state(AppDataDirFn const& app_data_dir);
Result<nlohmann::ordered_json> delete_model(AppDataDirFn const& app_data_dir, std::string const& id);
// `app_version` is the version of the application's embedded configuration.
Result<nlohmann::ordered_json> save_models_selection(AppDataDirFn const& app_data_dir,
                                                     SaveSelectionsPayload const& selections,
                                                     std::string const& app_version);
Result<nlohmann::ordered_json> models_onboarding_state(AppDataDirFn const& app_data_dir);

}  // namespace fendra::models
