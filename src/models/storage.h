#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "src/models/catalogue.h"
#include "src/models/entries.h"

namespace fendra::models {

inline constexpr char const* kRevisionFileName = "revision.fen.txt";

// Whether models/<member id> holds a complete download of the catalogue's revision. Every file
// system failure answers false.
bool is_model_downloaded(std::filesystem::path const& app_data_dir, ModelInGroup const& member);

// Whether every member of the group is downloaded.
bool is_group_downloaded(std::filesystem::path const& app_data_dir, ModelGroupResolved const& group);

// Writes the trimmed revision and a line feed to <dir>/revision.fen.txt; nothing for a blank one.
Result<void> write_model_revision_file(std::filesystem::path const& model_dir,
                                       std::optional<std::string> const& revision);

// One category of the listing: rows of the backend's groups and the selected group id.
struct CategoryState {
    std::vector<ModelEntry> models;
    std::optional<std::string> selected;
};

CategoryState build_category_state(std::vector<ModelGroupResolved> const& groups, std::string_view backend,
                                   std::filesystem::path const& app_data_dir,
                                   std::optional<std::string> const& saved_selection);

nlohmann::ordered_json to_json(CategoryState const& state);

}  // namespace fendra::models
