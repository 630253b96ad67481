#pragma once

#include <filesystem>
#include <string_view>

#include "platform/base/result.h"

namespace fendra {

// Where the catalogue's models live: `models/<model id>` under the application data directory.
// The settings and catalogue module provides the real resolver; this is all the jobs need of it.
class ModelDirectories {
public:
    virtual ~ModelDirectories() = default;
    // The directory of catalogue model `model_id`, without touching the file system, or the
    // error text when the application data directory is unknown.
    virtual platform::Result<std::filesystem::path> get_model_path(std::string_view model_id) const = 0;
};

// The resolver over a known application data directory.
class AppDataModelDirectories final : public ModelDirectories {
public:
    explicit AppDataModelDirectories(std::filesystem::path app_data_dir) : m_app_data_dir(std::move(app_data_dir)) {}
    platform::Result<std::filesystem::path> get_model_path(std::string_view model_id) const override {
        return m_app_data_dir / "models" / std::filesystem::path(std::string(model_id));
    }

private:
    std::filesystem::path m_app_data_dir;
};

}  // namespace fendra
