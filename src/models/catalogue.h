#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace fendra::models {

using platform::Result;

// Where the application data directory comes from: the shell answers it, or an error text.
using AppDataDirFn = std::function<Result<std::filesystem::path>()>;

// One model description of the catalogue. Sizes are megabytes.
struct ModelMetadata {
    std::string id;
    std::string name;
    std::string license;
    std::optional<std::string> huggingface;
    std::optional<std::string> url;
    std::optional<std::string> revision;
    std::optional<std::string> languages;
    std::optional<std::vector<std::string>> download_only;
    // SHA-256 (hex) of direct-download files, keyed by their `download_only` entry.
    std::optional<std::vector<std::pair<std::string, std::string>>> sha256;
    // When set, the member's one downloaded ONNX file is installed wrapped as a model package of
    // this name (docs/models.md: the voice-activity member on this system).
    std::optional<std::string> model_package;
    double size = 0;
};

// One member of a group; `id` is also its directory name under models/.
struct ModelInGroup {
    std::string id;
    std::string type;
    ModelMetadata metadata;
    bool primary = false;
};

// A catalogue group with its members resolved; a self-contained copy.
struct ModelGroupResolved {
    std::string id;
    std::vector<std::string> impl;
    std::vector<ModelInGroup> models;
    bool preferred = false;
    uint8_t rating = 0;
};

// The three category lists, each in catalogue order.
struct RawModelsConfig {
    std::vector<ModelGroupResolved> transcribe;
    std::vector<ModelGroupResolved> tts;
    std::vector<ModelGroupResolved> basics;
};

// The built-in catalogue text (grouped form).
std::string_view builtin_models_json();

// Reads a catalogue text in any of its forms (grouped, legacy A, legacy B).
Result<RawModelsConfig> load_raw_models_from(std::string_view text);

// The catalogue built into the executable; parsed afresh on every call.
Result<RawModelsConfig> load_raw_models();

// The list of a category ("transcribe", "tts", "basics"), or null for any other text.
std::vector<ModelGroupResolved> const* category_list(RawModelsConfig const& config,
                                                     std::string_view category);

// Reader of a `size` value: megabytes, or "Invalid size '{}': {}" / "Invalid size value".
Result<double> deserialize_size_mb(nlohmann::ordered_json const& value);

// The size of a legacy size text such as "1.5 GB"; 0 when it does not parse.
double legacy_size_mb(std::string_view text);

// The chosen group among candidates in order, for an optional selection.
std::optional<ModelGroupResolved> select_group(std::vector<ModelGroupResolved> const& candidates,
                                               std::optional<std::string> const& selection);

// The group a job uses for a category, on the user's backend and selection; none when no group
// of the category runs on that backend.
Result<std::optional<ModelGroupResolved>> get_model_group(AppDataDirFn const& app_data_dir,
                                                          std::string_view category);

// The named group of a category on the user's backend; no fallback.
Result<std::optional<ModelGroupResolved>> get_model_group_by_id(AppDataDirFn const& app_data_dir,
                                                                std::string_view category,
                                                                std::string_view group_id);

// <app data>/models/<model id>; neither created nor checked.
Result<std::filesystem::path> get_model_path(AppDataDirFn const& app_data_dir, std::string_view model_id);

// Whether a model downloads from the model hub (a direct address wins).
bool model_uses_huggingface(ModelMetadata const& metadata);

// Where a model comes from: its direct address, else its hub repository, else its id.
std::string model_source_label(ModelMetadata const& metadata);

// The primary member: first with primary set, else the first; null for an empty group.
ModelInGroup const* primary_member(ModelGroupResolved const& group);

// The first member of the given type, or null.
ModelInGroup const* member_of_type(ModelGroupResolved const& group, std::string_view type);

// The backend of the settings, "tarnik" when none is stored.
inline constexpr std::string_view kDefaultBackend = "tarnik";

// Text helpers shared by the catalogue and the settings: Unicode white space trim, ASCII lower.
std::string trim_unicode(std::string_view text);
std::string ascii_lower(std::string_view text);

}  // namespace fendra::models
