#include "platform/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>

namespace platform::archive {

struct Reader::Impl {
    struct archive* a = nullptr;
    size_t index = 0;
    bool started = false;
    ~Impl() {
        if (a) archive_read_free(a);
    }
};

namespace {

std::string describe(struct archive* a) {
    char const* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

}  // namespace

Result<std::unique_ptr<Reader>> Reader::open(std::filesystem::path const& path, Format format) {
    std::unique_ptr<Reader> reader(new Reader());
    reader->m_impl = std::make_unique<Impl>();
    auto* a = archive_read_new();
    reader->m_impl->a = a;
    if (format == Format::TarGz) {
        archive_read_support_filter_gzip(a);
        archive_read_support_format_tar(a);
    } else {
        // The seekable reader works from the central directory, as zip readers should: entries
        // written with data descriptors and archives with leading junk read correctly.
        archive_read_support_format_zip_seekable(a);
    }
    if (archive_read_open_filename(a, path.c_str(), 1 << 16) != ARCHIVE_OK) return fail("{}", describe(a));
    return reader;
}

Reader::~Reader() = default;

Result<std::optional<Entry>> Reader::next() {
    auto* a = m_impl->a;
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) return std::optional<Entry>{};
    if (r < ARCHIVE_WARN) return fail("{}", describe(a));
    Entry entry;
    entry.index = m_impl->index++;
    char const* name = archive_entry_pathname(e);
    entry.pathname = name ? name : "";
    if (archive_entry_hardlink(e)) {
        entry.kind = EntryKind::Hardlink;
    } else {
        switch (archive_entry_filetype(e)) {
            case AE_IFREG:
                entry.kind = EntryKind::File;
                break;
            case AE_IFDIR:
                entry.kind = EntryKind::Directory;
                break;
            case AE_IFLNK:
                entry.kind = EntryKind::Symlink;
                break;
            default:
                entry.kind = EntryKind::Other;
                break;
        }
    }
    if (archive_entry_size_is_set(e)) entry.size = static_cast<uint64_t>(archive_entry_size(e));
    entry.mode = static_cast<uint32_t>(archive_entry_perm(e));
    entry.encrypted = archive_entry_is_encrypted(e);
    return std::optional{entry};
}

Result<void> Reader::read_data(std::function<Result<void>(std::string_view)> const& sink) {
    auto* a = m_impl->a;
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t written = 0;
    static const std::string zeros(1 << 16, '\0');
    while (true) {
        int r = archive_read_data_block(a, &block, &size, &offset);
        if (r == ARCHIVE_EOF) return {};
        if (r < ARCHIVE_WARN) return fail("{}", describe(a));
        // Sparse entries skip ahead: fill the hole with zeros so the output stays in order.
        while (written < offset) {
            size_t n = static_cast<size_t>(std::min<la_int64_t>(offset - written, la_int64_t(zeros.size())));
            TRY_VOID(sink(std::string_view(zeros.data(), n)));
            written += static_cast<la_int64_t>(n);
        }
        TRY_VOID(sink(std::string_view(static_cast<char const*>(block), size)));
        written += static_cast<la_int64_t>(size);
    }
}

bool is_safe_relative_path(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos || name.front() == '/') return false;
    long depth = 0;
    size_t pos = 0;
    while (pos <= name.size()) {
        size_t end = name.find('/', pos);
        if (end == std::string_view::npos) end = name.size();
        auto part = name.substr(pos, end - pos);
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        pos = end + 1;
    }
    return true;
}

bool has_parent_component(std::string_view name) {
    size_t pos = 0;
    while (pos <= name.size()) {
        size_t end = name.find('/', pos);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(pos, end - pos) == "..") return true;
        pos = end + 1;
    }
    return false;
}

}  // namespace platform::archive
