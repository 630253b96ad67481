#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

namespace platform::fs {

// A process-wide path that is fixed once and then only read.
// Thread: set() and get() from any thread; the first set() wins and later ones leave it unchanged.
class SetOncePath {
public:
    // Records `path` unless a value is already recorded; true when this call recorded it.
    bool set(std::filesystem::path path);
    // The recorded path, or nothing while unset.
    std::optional<std::filesystem::path> get() const;

private:
    mutable std::mutex m_mutex;                    // guards m_value
    std::optional<std::filesystem::path> m_value;  // written once under m_mutex
};

// The application data directory, recorded by start-up once the shell knows it.
inline SetOncePath APP_DATA_DIR;
// The application resource directory, recorded by start-up once the shell knows it.
inline SetOncePath RESOURCE_DIR;

}  // namespace platform::fs
