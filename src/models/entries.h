#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "src/models/catalogue.h"

namespace fendra::models {

// One member row of a listed group.
struct ModelMemberEntry {
    std::string id;
    std::string name;
    std::string license;
    std::string size;
    bool downloaded = false;
};

// One listed group.
struct ModelEntry {
    std::string id;
    std::string name;
    std::string huggingface;  // the source label
    bool requires_auth = false;
    std::string size;
    std::string license;
    std::string languages;
    uint8_t rating = 0;
    bool preferred = false;
    std::string slug;
    bool downloaded = false;
    std::optional<std::string> pending_download_size;
    std::vector<ModelMemberEntry> members;
};

// The row of a group with the caller's downloaded flag; none for a group without members.
std::optional<ModelEntry> model_entry_from_group(ModelGroupResolved const& group, bool downloaded,
                                                 std::filesystem::path const& app_data_dir);

// The row of a group whose flag is every member downloaded; none for a group without members.
std::optional<ModelEntry> model_entry_with_state(ModelGroupResolved const& group,
                                                 std::filesystem::path const& app_data_dir);

// "483 MB", "2.5 GB", "25 GB"; "–" for a negative or not-a-number size.
std::string format_size_mb(double size_mb);

// ASCII letters and digits kept, everything else "_", outer "_" removed.
std::string slug_for_model(std::string_view text);

nlohmann::ordered_json to_json(ModelEntry const& entry);

}  // namespace fendra::models
