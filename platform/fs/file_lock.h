#pragma once

#include <filesystem>

#include "platform/base/result.h"

namespace platform::fs {

// An exclusive advisory lock (flock) on a lock file, held across processes until the object goes
// away. The lock file is created when missing and left in place afterwards: removing it would let
// a second process lock a new file while a third still holds the old one. A link at the lock
// file's path is refused, never followed.
// Flock locks belong to the open file, so two holders in one process exclude each other as well;
// callers that also serialise threads keep their own mutex beside it.
// Thread: owned by one thread at a time; movable.
class FileLock {
public:
    // Blocks until the lock is held. Fails with "Failed to lock '<path>': <reason>".
    static Result<FileLock> acquire(std::filesystem::path const& lock_path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(FileLock const&) = delete;
    FileLock& operator=(FileLock const&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

}  // namespace platform::fs
