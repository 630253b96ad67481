#include "src/models/settings_commands.h"

#include <cmath>
#include <limits>

#include "platform/fs/fs.h"
#include "src/models/config.h"
#include "src/models/hf_auth.h"
#include "src/models/storage.h"

namespace fendra::models {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

Result<fs::path> resolve_dir(AppDataDirFn const& app_data_dir) {
    auto dir = app_data_dir();
    if (!dir) return platform::fail("Failed to get app data directory: {}", dir.error());
    return *dir;
}

Json optional_text(std::optional<std::string> const& text) { return text ? Json(*text) : Json(); }

Json settings_response(UserConfig const& config) {
    return {
        {"audio_timeline_visualization",
         normalize_audio_timeline_visualization(config.audio_timeline_visualization)},
        {"include_fendra_windows_in_recording", config.include_fendra_windows_in_recording.value_or(false)},
        {"include_camera_bubble_in_recording", config.include_camera_bubble_in_recording.value_or(false)},
        {"update_channel", normalize_update_channel(config.update_channel)}};
}

std::string backend_of(UserConfig const& config) {
    return config.model_backend.value_or(std::string(kDefaultBackend));
}

ModelGroupResolved const* find_group(std::vector<ModelGroupResolved> const& list, std::string_view id) {
    for (auto const& group : list)
        if (group.id == id) return &group;
    return nullptr;
}

// Megabytes to whole bytes, truncated toward zero; negative or not-a-number gives 0 and too large
// the maximum (a plain cast would be undefined there).
uint64_t mb_to_bytes(double mb) {
    double bytes = mb * 1'000'000.0;
    if (!(bytes > 0)) return 0;
    if (bytes >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(bytes);
}

uint64_t settings_saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

struct States {
    CategoryState transcribe, tts, basics;
};

States build_states(RawModelsConfig const& catalogue, UserConfig const& config, fs::path const& dir) {
    auto backend = backend_of(config);
    return {build_category_state(catalogue.transcribe, backend, dir, config.models.transcribe),
            build_category_state(catalogue.tts, backend, dir, config.models.tts),
            build_category_state(catalogue.basics, backend, dir, config.models.basics)};
}

Result<void> check_selection(std::vector<ModelGroupResolved> const& list, std::string const& id,
                             char const* category, fs::path const& dir) {
    auto const* group = find_group(list, id);
    if (!group) return platform::fail("Unknown model group '{}' for '{}'", id, category);
    if (!is_group_downloaded(dir, *group))
        return platform::fail("Cannot save settings: model group '{}' for '{}' is not fully downloaded yet.",
                              id, category);
    return {};
}

}  // namespace

Result<Json> app_get_settings(AppDataDirFn const& app_data_dir) {
    auto dir = TRY(resolve_dir(app_data_dir));
    return settings_response(TRY(load_config(dir)));
}

Result<Json> app_save_settings(AppDataDirFn const& app_data_dir, SaveAppSettingsPayload const& settings) {
    auto dir = TRY(resolve_dir(app_data_dir));
    auto config = TRY(load_config(dir));
    if (settings.audio_timeline_visualization)
        config.audio_timeline_visualization =
            normalize_audio_timeline_visualization(settings.audio_timeline_visualization);
    if (settings.include_fendra_windows_in_recording)
        config.include_fendra_windows_in_recording = settings.include_fendra_windows_in_recording;
    if (settings.include_camera_bubble_in_recording)
        config.include_camera_bubble_in_recording = settings.include_camera_bubble_in_recording;
    if (settings.update_channel) config.update_channel = normalize_update_channel(settings.update_channel);
    auto reply = settings_response(config);
    TRY_VOID(save_config(dir, std::move(config)));
    return reply;
}

Result<Json> app_get_onboarding_state(AppDataDirFn const& app_data_dir) {
    auto dir = TRY(resolve_dir(app_data_dir));
    auto config = TRY(load_config(dir));
    return Json{{"onboarding_stage", normalize_onboarding_stage(config.onboarding_stage)},
                {"onboarded_with_version", optional_text(config.onboarded_with_version)}};
}

Result<Json> app_complete_permissions_onboarding(AppDataDirFn const& app_data_dir) {
    auto dir = TRY(resolve_dir(app_data_dir));
    auto config = TRY(load_config(dir));
    if (normalize_onboarding_stage(config.onboarding_stage) == "none") {
        config.onboarding_stage = "permissions";
        TRY_VOID(save_config(dir, std::move(config)));
    }
    return Json();
}

Result<Json> list_models_state(AppDataDirFn const& app_data_dir) {
    auto dir = TRY(resolve_dir(app_data_dir));
    std::error_code ec;
    bool config_missing = !fs::exists(fs::symlink_status(dir / "config.json", ec)) || ec;
    auto catalogue = TRY(load_raw_models());
    auto config = TRY(load_config(dir));
    auto backend = backend_of(config);
    auto states = build_states(catalogue, config, dir);

    // The first listing records the defaults it showed, so later lookups agree with it. A failed
    // save is not the listing's failure.
    if (config_missing) {
        UserConfig defaults = config;
        defaults.model_backend = backend;
        if (!defaults.models.transcribe) defaults.models.transcribe = states.transcribe.selected;
        if (!defaults.models.tts) defaults.models.tts = states.tts.selected;
        if (!defaults.models.basics) defaults.models.basics = states.basics.selected;
        (void)save_config(dir, std::move(defaults));
    } else if (!config.models.basics && states.basics.selected) {
        UserConfig filled = config;
        filled.models.basics = states.basics.selected;
        (void)save_config(dir, std::move(filled));
    }

    bool signed_in = usable_hf_token(load_hf_auth(dir)).has_value();
    return Json{{"backend", backend},
                {"signed_in", signed_in},
                {"transcribe", to_json(states.transcribe)},
                {"tts", to_json(states.tts)},
                {"basics", to_json(states.basics)}};
}

Result<Json> delete_model(AppDataDirFn const& app_data_dir, std::string const& id) {
    auto dir = TRY(resolve_dir(app_data_dir));
    auto catalogue = TRY(load_raw_models());
    auto const* group = find_group(catalogue.transcribe, id);
    if (!group) group = find_group(catalogue.tts, id);
    if (!group) group = find_group(catalogue.basics, id);
    if (!group) return platform::fail("Unknown model group '{}'", id);
    for (auto const& member : group->models) {
        auto path = dir / "models" / member.id;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path, ec))) continue;
        if (auto removed = platform::fs::remove_recursive(path); !removed)
            return platform::fail("Failed to delete model directory: {}", removed.error());
    }
    return Json();
}

Result<Json> save_models_selection(AppDataDirFn const& app_data_dir, SaveSelectionsPayload const& selections,
                                   std::string const& app_version) {
    auto dir = TRY(resolve_dir(app_data_dir));
    auto config = TRY(load_config(dir));
    if (!config.model_backend) config.model_backend = std::string(kDefaultBackend);
    auto catalogue = TRY(load_raw_models());
    TRY_VOID(check_selection(catalogue.transcribe, selections.transcribe, "transcribe", dir));
    TRY_VOID(check_selection(catalogue.tts, selections.tts, "tts", dir));
    std::optional<std::string> basics = selections.basics ? selections.basics : config.models.basics;
    if (!basics && !catalogue.basics.empty()) basics = catalogue.basics.front().id;
    if (basics) TRY_VOID(check_selection(catalogue.basics, *basics, "basics", dir));
    config.models.transcribe = selections.transcribe;
    config.models.tts = selections.tts;
    if (basics) config.models.basics = basics;
    config.onboarding_stage = "complete";
    config.onboarded_with_version = app_version;
    TRY_VOID(save_config(dir, std::move(config)));
    return Json();
}

Result<Json> models_onboarding_state(AppDataDirFn const& app_data_dir) {
    auto dir = TRY(resolve_dir(app_data_dir));
    auto catalogue = TRY(load_raw_models());
    auto config = TRY(load_config(dir));
    auto states = build_states(catalogue, config, dir);

    Json selected = Json::object(), missing = Json::object();
    uint64_t total = 0;
    bool any_missing = false;
    auto visit = [&](char const* category, std::vector<ModelGroupResolved> const& list,
                     CategoryState const& state) {
        selected[category] = nullptr;
        missing[category] = nullptr;
        if (!state.selected) return;
        auto const* group = find_group(list, *state.selected);
        if (!group) return;
        bool downloaded = is_group_downloaded(dir, *group);
        if (auto entry = model_entry_from_group(*group, downloaded, dir))
            selected[category] = to_json(*entry);
        if (downloaded) return;
        any_missing = true;
        if (auto entry = model_entry_from_group(*group, false, dir)) missing[category] = to_json(*entry);
        double group_mb = 0;
        for (auto const& member : group->models) group_mb += member.metadata.size;
        total = settings_saturating_add(total, mb_to_bytes(group_mb));
    };
    visit("transcribe", catalogue.transcribe, states.transcribe);
    visit("tts", catalogue.tts, states.tts);
    visit("basics", catalogue.basics, states.basics);
    bool needs = any_missing && normalize_onboarding_stage(config.onboarding_stage) != "complete";
    return Json{{"needs_onboarding", needs},
                {"selected", std::move(selected)},
                {"missing", std::move(missing)},
                {"total_size_bytes", total}};
}

}  // namespace fendra::models
