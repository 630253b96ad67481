#include "src/models/install.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/archive/archive.h"
#include "platform/coreml/package_writer.h"
#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"

namespace fendra::models {
namespace {

namespace fs = std::filesystem;
using platform::archive::EntryKind;

Result<void> fresh_dir(fs::path const& model_dir) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(model_dir, ec))) {
        if (auto removed = platform::fs::remove_recursive(model_dir); !removed)
            return platform::fail("Failed to clear existing model directory '{}': {}", model_dir.string(),
                                  removed.error());
    }
    if (auto made = platform::fs::create_directories(model_dir); !made)
        return platform::fail("Failed to create model directory '{}': {}", model_dir.string(), made.error());
    return {};
}

// Writes one archive entry's data to a new file; never follows a link at the destination.
Result<void> write_entry(platform::archive::Reader& reader, fs::path const& out, mode_t mode,
                         std::function<std::string(std::string const&)> const& on_error) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return platform::fail("Failed to create '{}': {}", out.string(), platform::fs::errno_text(errno));
    auto written = reader.read_data([&](std::string_view bytes) -> Result<void> {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return platform::fail("{}", platform::fs::errno_text(errno));
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return {};
    });
    // close() can report a write the kernel deferred (a full disk, a network file system).
    int closed = ::close(fd) == 0 ? 0 : errno;
    if (!written) return std::unexpected(on_error(written.error()));
    if (closed != 0) return std::unexpected(on_error(platform::fs::errno_text(closed)));
    return {};
}

bool ends_with(std::string const& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A folder's entries in listing order, each with its kind read without following links.
Result<std::vector<std::pair<fs::directory_entry, fs::file_status>>> list_dir(fs::path const& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return platform::fail("Failed to read directory '{}': {}", dir.string(), ec.message());
    std::vector<std::pair<fs::directory_entry, fs::file_status>> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return platform::fail("Failed to read directory entry: {}", ec.message());
        auto status = it->symlink_status(ec);
        if (ec)
            return platform::fail("Failed to read file type for '{}': {}", it->path().string(),
                                  ec.message());
        entries.emplace_back(*it, status);
    }
    if (ec) return platform::fail("Failed to read directory entry: {}", ec.message());
    return entries;
}

}  // namespace

Result<void> copy_dir_recursive(fs::path const& from, fs::path const& to) {
    std::error_code ec;
    for (auto const& [entry, status] : TRY(list_dir(from))) {
        auto dest = to / entry.path().filename();
        if (fs::is_directory(status)) {
            fs::create_directories(dest, ec);
            if (ec) return platform::fail("Failed to create directory '{}': {}", dest.string(), ec.message());
            TRY_VOID(copy_dir_recursive(entry.path(), dest));
        } else {
            fs::copy_file(entry.path(), dest, fs::copy_options::overwrite_existing, ec);
            if (ec) return platform::fail("Failed to copy file to '{}': {}", dest.string(), ec.message());
        }
    }
    return {};
}

Result<void> materialize_snapshot(fs::path const& snapshot_dir, fs::path const& model_dir) {
    std::error_code ec;
    if (!fs::exists(snapshot_dir, ec))
        return platform::fail("Snapshot directory '{}' does not exist after download", snapshot_dir.string());
    TRY_VOID(fresh_dir(model_dir));
    return copy_dir_recursive(snapshot_dir, model_dir);
}

Result<void> collect_files_recursive(fs::path const& root, fs::path const& dir, std::vector<fs::path>& out) {
    std::error_code ec;
    for (auto const& [entry, status] : TRY(list_dir(dir))) {
        if (fs::is_directory(status)) {
            TRY_VOID(collect_files_recursive(root, entry.path(), out));
        } else if (fs::is_regular_file(status)) {
            auto rel = entry.path().lexically_relative(root);
            if (rel.empty())
                return platform::fail("Failed to compute relative path for '{}' from '{}': {}",
                                      entry.path().string(), root.string(), "not below the root");
            out.push_back(rel);
        }
    }
    return {};
}

Result<void> extract_tar_gz_archive(fs::path const& archive, fs::path const& model_dir) {
    auto fail_extract = [&](std::string const& detail) {
        return fmt::format("Failed to extract tar.gz archive '{}' into '{}': {}", archive.string(),
                           model_dir.string(), detail);
    };
    auto reader = platform::archive::Reader::open(archive, platform::archive::Format::TarGz);
    if (!reader)
        return platform::fail("Failed to open '{}' for extraction: {}", archive.string(), reader.error());
    if (auto made = platform::fs::create_directories(model_dir); !made)
        return platform::fail("Failed to create model directory '{}': {}", model_dir.string(), made.error());
    while (true) {
        auto next = (*reader)->next();
        if (!next) return std::unexpected(fail_extract(next.error()));
        if (!*next) return {};
        auto const& e = **next;
        std::string name = e.pathname;
        while (name.starts_with("./")) name.erase(0, 2);
        if (name.empty() || name == ".") continue;
        if (e.kind == EntryKind::Symlink || e.kind == EntryKind::Hardlink)
            return std::unexpected(
                fail_extract(fmt::format("entry {} ('{}') is a link", e.index, e.pathname)));
        if (!platform::archive::is_safe_relative_path(name) || platform::archive::has_parent_component(name))
            return std::unexpected(
                fail_extract(fmt::format("entry {} has an unsafe path '{}'", e.index, e.pathname)));
        auto out = model_dir / name;
        if (e.kind == EntryKind::Directory) {
            if (auto made = platform::fs::create_directories(out); !made)
                return std::unexpected(fail_extract(made.error()));
            continue;
        }
        if (e.kind != EntryKind::File)
            return std::unexpected(
                fail_extract(fmt::format("entry {} ('{}') is not a file", e.index, e.pathname)));
        if (auto made = platform::fs::create_directories(out.parent_path()); !made)
            return std::unexpected(fail_extract(made.error()));
        // Keep the executable bits of the tools; nothing else of the stored mode.
        mode_t mode = (e.mode & 0111) ? 0755 : 0644;
        TRY_VOID(write_entry(**reader, out, mode, fail_extract));
    }
}

Result<void> extract_zip_archive(fs::path const& archive, fs::path const& model_dir) {
    // Opening the file and reading its central directory fail apart: a missing file is not a
    // malformed archive.
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return platform::fail("Failed to open '{}' for extraction: {}", archive.string(),
                              platform::fs::errno_text(errno));
    ::close(fd);
    auto reader = platform::archive::Reader::open(archive, platform::archive::Format::Zip);
    if (!reader) return platform::fail("Failed to parse zip archive '{}': {}", archive.string(), reader.error());
    if (auto made = platform::fs::create_directories(model_dir); !made)
        return platform::fail("Failed to create model directory '{}': {}", model_dir.string(), made.error());
    for (size_t index = 0;; ++index) {
        auto next = (*reader)->next();
        if (!next)
            return platform::fail("Failed to read zip entry {} from '{}': {}", index, archive.string(),
                                  next.error());
        if (!*next) return {};
        auto const& e = **next;
        if (e.encrypted)
            return platform::fail("Failed to read zip entry {} from '{}': {}", index, archive.string(),
                                  "the entry is encrypted");
        if (!platform::archive::is_safe_relative_path(e.pathname))
            return platform::fail("Zip archive '{}' contains an unsafe path at entry {}", archive.string(),
                                  index);
        if (e.kind == EntryKind::Symlink || e.kind == EntryKind::Hardlink || e.kind == EntryKind::Other)
            return platform::fail("Zip archive '{}' contains a link or special file at entry {}",
                                  archive.string(), index);
        auto out = model_dir / e.pathname;
        if (e.kind == EntryKind::Directory) {
            if (auto made = platform::fs::create_directories(out); !made)
                return platform::fail("Failed to create extracted directory '{}': {}", out.string(),
                                      made.error());
            continue;
        }
        if (auto made = platform::fs::create_directories(out.parent_path()); !made)
            return platform::fail("Failed to create extracted directory '{}': {}", out.parent_path().string(),
                                  made.error());
        TRY_VOID(write_entry(**reader, out, 0644, [&](std::string const& detail) {
            return fmt::format("Failed to extract zip entry '{}' to '{}': {}", e.pathname, out.string(),
                               detail);
        }));
    }
}

Result<void> wrap_as_model_package(fs::path const& model_dir, std::string const& source,
                                   std::string const& package_name) {
    fs::path name(package_name);
    if (package_name.empty() || name.has_parent_path() || name.extension() != ".mlpackage")
        return platform::fail("Invalid model package name '{}'", package_name);
    fs::path relative = fs::path(source).lexically_normal();
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..")
        return platform::fail("Invalid model package source '{}'", source);
    fs::path file = model_dir / relative;
    TRY_VOID(platform::coreml::make_onnx_package(file, model_dir / name));
    std::error_code ec;
    fs::remove(file, ec);
    for (fs::path dir = file.parent_path(); dir != model_dir && fs::is_empty(dir, ec); dir = dir.parent_path())
        fs::remove(dir, ec);
    return {};
}

Result<void> materialize_direct_download(fs::path const& download_dir, fs::path const& model_dir) {
    std::vector<fs::path> files;
    TRY_VOID(collect_files_recursive(download_dir, download_dir, files));
    TRY_VOID(fresh_dir(model_dir));
    for (auto const& rel : files) {
        auto source = download_dir / rel;
        std::string name = rel.string();
        if (ends_with(name, ".tar.gz") || ends_with(name, ".tgz")) {
            TRY_VOID(extract_tar_gz_archive(source, model_dir));
        } else if (ends_with(name, ".zip")) {
            TRY_VOID(extract_zip_archive(source, model_dir));
        } else {
            auto dest = model_dir / rel;
            std::error_code ec;
            fs::create_directories(dest.parent_path(), ec);
            if (ec)
                return platform::fail("Failed to create model subdirectory '{}': {}",
                                      dest.parent_path().string(), ec.message());
            fs::copy_file(source, dest, fs::copy_options::overwrite_existing, ec);
            if (ec)
                return platform::fail("Failed to copy model file '{}' to '{}': {}", source.string(),
                                      dest.string(), ec.message());
        }
    }
    return {};
}

namespace {

// The staging folders of a model folder are ".<name>.partial-<pid>-XXXXXX" beside it: the pid
// tells a crashed run's leftovers from a running download's folder.
std::string staging_prefix(fs::path const& model_dir) { return "." + model_dir.filename().string() + ".partial-"; }

bool install_process_alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Removes staging folders of `model_dir` left by runs that ended without cleaning up.
void remove_stale_staging(fs::path const& model_dir) {
    auto prefix = staging_prefix(model_dir);
    std::error_code ec;
    for (fs::directory_iterator it(model_dir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        auto rest = name.substr(prefix.size());
        auto dash = rest.find('-');
        if (dash == std::string::npos || dash == 0 || rest.find_first_not_of("0123456789") != dash) continue;
        long pid = std::strtol(rest.substr(0, dash).c_str(), nullptr, 10);
        if (pid == ::getpid() || install_process_alive(static_cast<pid_t>(pid))) continue;
        (void)platform::fs::remove_recursive(it->path());
    }
}

}  // namespace

int exchange_paths(fs::path const& a, fs::path const& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

Result<void> replace_folder(fs::path const& fresh, fs::path const& target, fs::path const& aside,
                            std::function<int(fs::path const&, fs::path const&)> const& exchange) {
    int error = exchange(fresh, target);
    if (error == 0) return {};
    // Without an atomic exchange (some file systems lack it): move the old folder aside, then the
    // new one in; the old one comes back if the second step fails, so the target is never lost.
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP && error != EOPNOTSUPP)
        return platform::fail("Failed to move the new model into '{}': {}", target.string(),
                              platform::fs::errno_text(error));
    if (::rename(target.c_str(), aside.c_str()) != 0)
        return platform::fail("Failed to move the new model into '{}': {}", target.string(),
                              platform::fs::errno_text(errno));
    if (::rename(fresh.c_str(), target.c_str()) != 0) {
        int moved = errno;
        (void)::rename(aside.c_str(), target.c_str());
        return platform::fail("Failed to move the new model into '{}': {}", target.string(),
                              platform::fs::errno_text(moved));
    }
    return {};
}

Result<void> install_model_folder(fs::path const& model_dir,
                                  std::function<Result<void>(fs::path const& staging)> const& fill) {
    auto parent = model_dir.parent_path();
    if (auto made = platform::fs::create_directories(parent); !made)
        return platform::fail("Failed to create model directory '{}': {}", parent.string(), made.error());
    remove_stale_staging(model_dir);
    auto staging = platform::fs::TempDir::create(staging_prefix(model_dir) + std::to_string(::getpid()), parent);
    if (!staging)
        return platform::fail("Failed to create model directory '{}': {}", model_dir.string(),
                              staging.error());
    auto folder = staging->path() / "content";
    TRY_VOID(fill(folder));

    std::error_code ec;
    bool exists = fs::exists(fs::symlink_status(model_dir, ec));
    if (!exists) {
        fs::rename(folder, model_dir, ec);
        if (ec)
            return platform::fail("Failed to move the new model into '{}': {}", model_dir.string(),
                                  ec.message());
        return {};
    }
    // Swap old and new; the old content then goes with the staging folder.
    return replace_folder(folder, model_dir, staging->path() / "old", exchange_paths);
}

}  // namespace fendra::models
