#pragma once

#include <filesystem>
#include <string>

#include "platform/base/result.h"
#include "platform/shell/updater/minisign.h"

// Installing a downloaded package: the steps after the download, each its own function so tests
// can stop between them.
namespace platform::shell::updater {

// The name of the program inside a package, at its root.
inline constexpr char const* kProgramName = "fendra";

// Holds the install lock for the install path's folder and a fresh staging folder inside it
// (made by mkdtemp, so on the same file system); stale staging folders of killed installs are
// removed. The staging folder goes with the object.
class InstallSession {
public:
    // Fails with "an update is already being installed" while another install holds the lock,
    // and "cannot write {folder}: {reason}" when the folder refuses a staging folder.
    static Result<InstallSession> begin(std::filesystem::path const& install_path);
    InstallSession(InstallSession&& other) noexcept;
    InstallSession& operator=(InstallSession&&) = delete;
    ~InstallSession();

    std::filesystem::path const& target() const { return m_target; }  // the install path, symlinks resolved
    std::filesystem::path const& staging() const { return m_staging; }
    std::filesystem::path package_path() const { return m_staging / "package.tar.gz"; }

private:
    InstallSession() = default;
    std::filesystem::path m_target;
    std::filesystem::path m_staging;
    int m_lock_fd = -1;
};

// Checks every entry of the tar.gz and writes its program into the staging folder; returns the
// staged program's path. Links, absolute or climbing names and special files are refused.
Result<std::filesystem::path> unpack_program(std::filesystem::path const& package, std::filesystem::path const& staging);

// A regular 64-bit little-endian x86-64 ELF executable or shared object.
Result<void> check_program(std::filesystem::path const& program);

// Gives the staged program the target's permission bits (without set-id bits), flushes it, keeps
// the target as "<name>.previous", renames the staged program over the target, and runs it once
// with --version, requiring `version` in its output. Rolls back on any failure after the rename.
Result<void> replace_program(std::filesystem::path const& staged, std::filesystem::path const& target,
                             std::string const& version);

}  // namespace platform::shell::updater
