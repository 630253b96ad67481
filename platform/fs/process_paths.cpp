#include "platform/fs/process_paths.h"

namespace platform::fs {

bool SetOncePath::set(std::filesystem::path path) {
    std::lock_guard lock(m_mutex);
    if (m_value) return false;
    m_value = std::move(path);
    return true;
}

std::optional<std::filesystem::path> SetOncePath::get() const {
    std::lock_guard lock(m_mutex);
    return m_value;
}

}  // namespace platform::fs
