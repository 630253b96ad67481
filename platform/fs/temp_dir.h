#pragma once

#include <filesystem>
#include <string_view>

#include "platform/base/result.h"

namespace platform::fs {

// A freshly created, uniquely named directory that is removed with everything in it when the
// object goes away. For tests and for jobs that need scratch space.
// Thread: owned by one thread at a time; movable, not copyable.
class TempDir {
public:
    // Creates "<prefix>-XXXXXX" under `parent` (the system's temporary directory when empty).
    static Result<TempDir> create(std::string_view prefix = "fendra",
                                  std::filesystem::path const& parent = {});

    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    ~TempDir();

    // The directory's absolute path.
    std::filesystem::path const& path() const { return m_path; }
    // Stops owning the directory: it is no longer removed, and its path is returned.
    std::filesystem::path release();

private:
    explicit TempDir(std::filesystem::path path) : m_path(std::move(path)) {}
    void remove_now();

    std::filesystem::path m_path;  // empty once moved from or released
};

}  // namespace platform::fs
