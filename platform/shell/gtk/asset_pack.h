#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace platform::shell {

// One file of the front-end bundle, decompressed.
struct Asset {
    std::string mime_type;
    std::vector<std::uint8_t> bytes;
};

// The front-end bundle as it is embedded in the executable: an index of paths ("index.html",
// "assets/app.js", forward slashes, no leading slash) over zlib-compressed file bodies.
//
// Layout: "FNDPACK1", u32 count, then per entry u32 path length, path, u32 MIME length, MIME,
// u64 original size, u64 compressed size, u64 offset into the data area; then the data area.
// All integers little-endian.
//
// Thread: immutable once parsed; lookups from any thread.
class AssetPack {
public:
    AssetPack() = default;

    // Reads the index of a pack; the bytes must outlive the pack (the embedded blob does).
    static Result<AssetPack> parse(std::span<std::uint8_t const> blob);
    // Reads a pack that keeps its own bytes (packs made at run time, tests).
    static Result<AssetPack> parse_owned(std::vector<std::uint8_t> blob);
    // Builds a pack from files (path -> contents); MIME types come from the extensions.
    static std::vector<std::uint8_t> build(std::map<std::string, std::string> const& files);
    // Builds a pack from every regular file below `root` (links are not followed).
    static Result<std::vector<std::uint8_t>> build_from_directory(std::filesystem::path const& root);

    bool empty() const { return m_entries.empty(); }
    std::size_t size() const { return m_entries.size(); }
    bool contains(std::string_view path) const { return m_entries.contains(std::string(path)); }
    // The decompressed file, nothing for a path the pack does not hold, an error for a damaged
    // entry.
    Result<std::optional<Asset>> read(std::string_view path) const;

private:
    struct Entry {
        std::string mime_type;
        std::uint64_t original_size = 0;
        std::span<std::uint8_t const> compressed;
    };
    std::map<std::string, Entry, std::less<>> m_entries;
    std::shared_ptr<std::vector<std::uint8_t> const> m_owned;  // the bytes, when the pack keeps them
};

// The MIME type served for a file name, by its extension ("application/octet-stream" when
// unknown).
std::string mime_type_for(std::string_view file_name);

// The bundle embedded at build time (empty when no front-end bundle was built in).
AssetPack const& embedded_front_end();

}  // namespace platform::shell
