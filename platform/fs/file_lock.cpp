#include "platform/fs/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/fs/fs.h"

namespace platform::fs {

Result<FileLock> FileLock::acquire(std::filesystem::path const& lock_path) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail("Failed to lock '{}': {}", lock_path.string(), errno_text(errno));
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int error = errno;
        ::close(fd);
        return fail("Failed to lock '{}': {}", lock_path.string(), errno_text(error));
    }
    return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    // Closing the only descriptor of the open file releases its lock.
    if (m_fd >= 0) ::close(m_fd);
}

}  // namespace platform::fs
