#include "platform/fs/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/fs/fs.h"

namespace platform::fs {

Result<TempDir> TempDir::create(std::string_view prefix, std::filesystem::path const& parent) {
    std::filesystem::path base = parent;
    if (base.empty()) {
        std::error_code ec;
        base = std::filesystem::temp_directory_path(ec);
        if (ec) return fail("Failed to create a temporary directory: {}", ec.message());
    }
    if (prefix.find('/') != std::string_view::npos)
        return fail("Failed to create a temporary directory: invalid prefix '{}'", prefix);
    std::string pattern = (base / fmt::format("{}-XXXXXX", prefix)).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return fail("Failed to create a temporary directory in '{}': {}", base.string(), errno_text(errno));
    std::error_code ec;
    auto absolute = std::filesystem::absolute(pattern, ec);
    return TempDir(ec ? std::filesystem::path(pattern) : absolute);
}

TempDir::TempDir(TempDir&& other) noexcept : m_path(other.release()) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        remove_now();
        m_path = other.release();
    }
    return *this;
}

TempDir::~TempDir() { remove_now(); }

std::filesystem::path TempDir::release() {
    std::filesystem::path out = std::move(m_path);
    m_path.clear();
    return out;
}

void TempDir::remove_now() {
    // A destructor has no one to report to; a directory that cannot be removed is left behind.
    if (!m_path.empty()) (void)remove_recursive(m_path);
    m_path.clear();
}

}  // namespace platform::fs
