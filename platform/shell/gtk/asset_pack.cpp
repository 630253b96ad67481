#include "platform/shell/gtk/asset_pack.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <system_error>

namespace platform::shell {

namespace {

constexpr std::string_view kMagic = "FNDPACK1";

struct Reader {
    std::span<std::uint8_t const> blob;
    std::size_t at = 0;

    bool take(std::size_t n, std::span<std::uint8_t const>& out) {
        if (blob.size() - at < n) return false;
        out = blob.subspan(at, n);
        at += n;
        return true;
    }
    template <class T>
    bool integer(T& out) {
        std::span<std::uint8_t const> raw;
        if (!take(sizeof(T), raw)) return false;
        out = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) out |= T(raw[i]) << (8 * i);
        return true;
    }
    bool text(std::string& out) {
        std::uint32_t length = 0;
        std::span<std::uint8_t const> raw;
        if (!integer(length) || !take(length, raw)) return false;
        out.assign(reinterpret_cast<char const*>(raw.data()), raw.size());
        return true;
    }
};

template <class T>
void put_integer(std::vector<std::uint8_t>& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(std::uint8_t(value >> (8 * i)));
}

void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
    put_integer<std::uint32_t>(out, std::uint32_t(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

}  // namespace

std::string mime_type_for(std::string_view file_name) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},         {".htm", "text/html"},
        {".js", "text/javascript"},     {".mjs", "text/javascript"},
        {".css", "text/css"},           {".json", "application/json"},
        {".map", "application/json"},   {".svg", "image/svg+xml"},
        {".png", "image/png"},          {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},        {".gif", "image/gif"},
        {".webp", "image/webp"},        {".ico", "image/x-icon"},
        {".woff", "font/woff"},         {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},           {".otf", "font/otf"},
        {".wasm", "application/wasm"},  {".txt", "text/plain"},
        {".mp4", "video/mp4"},          {".mov", "video/quicktime"},
        {".webm", "video/webm"},        {".m4a", "audio/mp4"},
        {".mp3", "audio/mpeg"},         {".wav", "audio/wav"},
        {".ogg", "audio/ogg"},          {".pdf", "application/pdf"},
    };
    auto dot = file_name.rfind('.');
    auto slash = file_name.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return "application/octet-stream";
    }
    auto extension = lower(file_name.substr(dot));
    for (auto const& [ext, type] : kTypes)
        if (ext == extension) return std::string(type);
    return "application/octet-stream";
}

Result<AssetPack> AssetPack::parse(std::span<std::uint8_t const> blob) {
    Reader reader{blob};
    std::span<std::uint8_t const> magic;
    if (!reader.take(kMagic.size(), magic) || std::memcmp(magic.data(), kMagic.data(), kMagic.size()) != 0) {
        return fail("the asset pack does not start with {}", kMagic);
    }
    std::uint32_t count = 0;
    if (!reader.integer(count)) return fail("the asset pack index is truncated");
    struct Raw {
        std::string path;
        Entry entry;
        std::uint64_t offset = 0;
        std::uint64_t compressed_size = 0;
    };
    std::vector<Raw> raw(count);
    for (auto& r : raw) {
        if (!reader.text(r.path) || !reader.text(r.entry.mime_type) || !reader.integer(r.entry.original_size) ||
            !reader.integer(r.compressed_size) || !reader.integer(r.offset)) {
            return fail("the asset pack index is truncated");
        }
    }
    auto data = blob.subspan(reader.at);
    AssetPack pack;
    for (auto& r : raw) {
        if (r.offset > data.size() || r.compressed_size > data.size() - r.offset) {
            return fail("the asset {} lies outside the asset pack", r.path);
        }
        r.entry.compressed = data.subspan(r.offset, r.compressed_size);
        if (!pack.m_entries.emplace(r.path, std::move(r.entry)).second) {
            return fail("the asset pack holds {} twice", r.path);
        }
    }
    return pack;
}

Result<AssetPack> AssetPack::parse_owned(std::vector<std::uint8_t> blob) {
    auto owned = std::make_shared<std::vector<std::uint8_t> const>(std::move(blob));
    auto pack = TRY(parse(*owned));
    pack.m_owned = std::move(owned);
    return pack;
}

std::vector<std::uint8_t> AssetPack::build(std::map<std::string, std::string> const& files) {
    std::vector<std::uint8_t> index(kMagic.begin(), kMagic.end());
    std::vector<std::uint8_t> data;
    put_integer<std::uint32_t>(index, std::uint32_t(files.size()));
    for (auto const& [path, contents] : files) {
        uLongf compressed_size = compressBound(contents.size());
        std::vector<std::uint8_t> compressed(compressed_size);
        int status = compress2(compressed.data(), &compressed_size,
                               reinterpret_cast<Bytef const*>(contents.data()), contents.size(), Z_BEST_COMPRESSION);
        VERIFY(status == Z_OK);
        put_text(index, path);
        put_text(index, mime_type_for(path));
        put_integer<std::uint64_t>(index, contents.size());
        put_integer<std::uint64_t>(index, compressed_size);
        put_integer<std::uint64_t>(index, data.size());
        data.insert(data.end(), compressed.begin(), compressed.begin() + std::ptrdiff_t(compressed_size));
    }
    index.insert(index.end(), data.begin(), data.end());
    return index;
}

Result<std::vector<std::uint8_t>> AssetPack::build_from_directory(std::filesystem::path const& root) {
    std::map<std::string, std::string> files;
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(root, error), end;
    if (error) return fail("could not read the front-end bundle {}: {}", root.string(), error.message());
    for (; it != end; it.increment(error)) {
        if (error) return fail("could not read the front-end bundle {}: {}", root.string(), error.message());
        if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        if (!in) return fail("could not read {}", it->path().string());
        std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        files[it->path().lexically_relative(root).generic_string()] = std::move(contents);
    }
    return build(files);
}

Result<std::optional<Asset>> AssetPack::read(std::string_view path) const {
    auto it = m_entries.find(path);
    if (it == m_entries.end()) return std::optional<Asset>();
    auto const& entry = it->second;
    Asset asset{entry.mime_type, std::vector<std::uint8_t>(entry.original_size)};
    uLongf size = entry.original_size;
    int status = uncompress(asset.bytes.data(), &size, entry.compressed.data(), entry.compressed.size());
    if (status != Z_OK || size != entry.original_size) {
        return fail("the embedded asset {} is damaged (zlib status {})", path, status);
    }
    return std::optional<Asset>(std::move(asset));
}

}  // namespace platform::shell
