#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace platform::fs {

// Replaces the file at `path` with `bytes` so that a reader, a crash or a full disk sees either the
// old content or the new one, never a mix: writes a uniquely named temporary beside the target,
// syncs it, renames it over the target and syncs the directory. An existing target's permission
// bits are kept. On failure the temporary is removed and the target is left as it was; the error
// names the path and the system's reason. A symbolic link at `path` is replaced, not followed.
// Thread: any thread; concurrent writers of one path each land whole, the last rename wins.
Result<void> write_file_atomic(std::filesystem::path const& path, std::string_view bytes);

struct ReadOptions {
    // Files larger than this are refused instead of read (outside input must not exhaust memory).
    std::optional<std::size_t> max_bytes;
};

// The whole content of the file at `path`. Fails with the path and the reason, or when the file
// holds more than `options.max_bytes`.
Result<std::string> read_file(std::filesystem::path const& path, ReadOptions options = {});

// Creates `path` and any missing parents; an existing directory is fine.
Result<void> create_directories(std::filesystem::path const& path);

enum class CopyExisting {
    Fail,       // a file that already exists at the destination is an error, nothing is replaced
    Overwrite,  // files at the destination are replaced by the source's
};

// Copies the file or directory tree `from` to `to` (directories recursively, symbolic links as
// links). Missing parents of `to` are created.
Result<void> copy_recursive(std::filesystem::path const& from, std::filesystem::path const& to,
                            CopyExisting existing = CopyExisting::Fail);

// Removes `path` and, for a directory, everything below it; symbolic links are removed, never
// followed. A path that does not exist is not an error.
Result<void> remove_recursive(std::filesystem::path const& path);

// The system's text for an errno value (thread-safe, unlike strerror).
std::string errno_text(int error_number);

}  // namespace platform::fs
