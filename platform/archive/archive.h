#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

// Reading tar.gz and zip archives entry by entry over libarchive. Nothing is written to disk here:
// callers decide where each entry goes, after checking its path.
//
// Thread: a reader belongs to one thread at a time.
namespace platform::archive {

enum class Format { TarGz, Zip };

enum class EntryKind { File, Directory, Symlink, Hardlink, Other };

struct Entry {
    size_t index = 0;      // position in the archive, from 0
    std::string pathname;  // as stored
    EntryKind kind = EntryKind::Other;
    std::optional<uint64_t> size;
    uint32_t mode = 0;  // permission bits as stored
    bool encrypted = false;
};

class Reader {
public:
    // Opens the archive file; errors carry libarchive's description.
    static Result<std::unique_ptr<Reader>> open(std::filesystem::path const& path, Format format);
    ~Reader();

    // The next entry, or none at the end.
    Result<std::optional<Entry>> next();
    // Streams the current entry's data to `sink` in blocks.
    Result<void> read_data(std::function<Result<void>(std::string_view)> const& sink);

private:
    Reader() = default;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Whether an entry name is a safe relative path: not empty, no NUL, not absolute, and no ".." that
// climbs above its own start ("a/../b" is fine, "../b" and "a/../../b" are not).
bool is_safe_relative_path(std::string_view name);

// Whether any component of the name is "..".
bool has_parent_component(std::string_view name);

}  // namespace platform::archive
