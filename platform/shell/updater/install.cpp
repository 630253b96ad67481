#include "platform/shell/updater/install.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/archive/archive.h"
#include "platform/fs/fs.h"
#include "platform/shell/log.h"
#include "platform/process/process.h"
#include "platform/shell/updater/updater.h"

namespace platform::shell::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagingPrefix = ".fendra-update-";

// Installs in this process; the folder lock covers other processes.
std::atomic<bool> g_installing{false};

std::string errno_text(int err) { return std::strerror(err); }

Result<void> fsync_path(fs::path const& path, bool directory) {
    int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return fail("cannot open {}: {}", path.string(), errno_text(errno));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return fail("cannot flush {}: {}", path.string(), errno_text(err));
    return {};
}

// Where a copy of the previous program is made before it takes its name.
fs::path partial_of(fs::path const& previous) {
    fs::path partial = previous;
    partial += ".partial";
    return partial;
}

// Keeps `from` as `to` on a file system without hard links. The copy is made under another name
// and renamed once whole and flushed: a start-up that finds `to` puts it back over the install
// path, so `to` must never be a half-written copy.
Result<void> copy_previous(fs::path const& from, fs::path const& to) {
    fs::path partial = partial_of(to);
    std::error_code ec;
    fs::copy_file(from, partial, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        fs::remove(partial, ec);
        return fail("cannot copy {} to {}: {}", from.string(), to.string(), ec.message());
    }
    if (auto flushed = fsync_path(partial, false); !flushed) {
        fs::remove(partial, ec);
        return flushed;
    }
    if (::rename(partial.c_str(), to.c_str()) != 0) {
        int err = errno;
        fs::remove(partial, ec);
        return fail("cannot copy {} to {}: {}", from.string(), to.string(), errno_text(err));
    }
    return {};
}

// Runs the program with one argument, killed after `limit`.
Result<process::Output> run_with_limit(fs::path const& program, std::string argument, std::chrono::seconds limit) {
    std::atomic<bool> cancel{false};
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::thread timer([&] {
        std::unique_lock lock(mutex);
        if (!done_cv.wait_for(lock, limit, [&] { return done; })) cancel = true;
    });
    auto output = process::run({.program = program.string(), .args = {std::move(argument)}}, &cancel);
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    done_cv.notify_one();
    timer.join();
    return output;
}

fs::path previous_of(fs::path const& target) {
    fs::path previous = target;
    previous += ".previous";
    return previous;
}

// Writes the marker through a temporary and a rename, and flushes the folder: once it is there,
// every later step of the install can be found and undone.
Result<void> write_marker(fs::path const& marker, std::string const& version) {
    fs::path temporary = marker;
    temporary += ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail("cannot write {}: {}", temporary.string(), errno_text(errno));
    std::string text = Json{{"version", version}}.dump() + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    int err = errno;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), marker.c_str()) != 0) {
        if (ok) err = errno;
        ::unlink(temporary.c_str());
        return fail("cannot write {}: {}", marker.string(), errno_text(err));
    }
    return fsync_path(marker.parent_path(), true);
}

bool same_file(fs::path const& a, fs::path const& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Under the folder's install lock: finishes or rolls back what an interrupted install left.
// `new_program_running` says the caller is the program the marker names, started from the
// install path: it has run, so the install is finished. Otherwise the previous program returns.
std::optional<std::string> settle_install(fs::path const& target, bool new_program_running) {
    fs::path marker = install_marker(target);
    fs::path previous = previous_of(target);
    std::error_code ec;
    // A copy of the previous program cut off before it was whole is of no use to anyone.
    fs::remove(partial_of(previous), ec);
    if (!fs::exists(marker, ec)) return std::nullopt;
    fs::path folder = target.parent_path();
    std::string what;
    if (!fs::exists(previous, ec)) {
        // The marker is written before "<name>.previous": the swap never began.
        what = "an install that never began its swap was discarded";
    } else if (new_program_running) {
        fs::remove(previous, ec);
        what = "an install cut off before its check was finished by the new program's start";
    } else {
        // Both names may be links of one file (cut between the link and the rename); rename()
        // then leaves both, and the extra name goes.
        if (::rename(previous.c_str(), target.c_str()) != 0)
            return fmt::format("rolling back an unfinished install failed: {}", errno_text(errno));
        fs::remove(previous, ec);
        what = "an unfinished install was rolled back to the previous program";
    }
    (void)fsync_path(folder, true);
    fs::remove(marker, ec);
    (void)fsync_path(folder, true);
    return what;
}

}  // namespace

fs::path install_marker(fs::path const& target) {
    fs::path marker = target.parent_path() / ("." + target.filename().string() + ".update-pending");
    return marker;
}

std::optional<std::string> finish_unfinished_install(fs::path const& install_path, std::string const& running_version) {
    if (install_path.empty()) return std::nullopt;
    std::error_code ec;
    fs::path target = fs::canonical(install_path, ec);
    if (ec || !fs::exists(install_marker(target), ec)) return std::nullopt;
    bool expected = false;
    if (!g_installing.compare_exchange_strong(expected, true)) return std::nullopt;
    struct Release {
        ~Release() { g_installing = false; }
    } release;
    int fd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // An install in progress elsewhere holds the lock and will settle its own marker.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    bool new_program = false;
    auto text = platform::fs::read_file(install_marker(target));
    if (text) {
        Json marker = Json::parse(*text, nullptr, false);
        std::error_code self_ec;
        fs::path self = fs::read_symlink("/proc/self/exe", self_ec);
        new_program = marker.is_object() && marker.contains("version") && marker["version"] == running_version &&
                      !self_ec && same_file(self, target);
    }
    auto what = settle_install(target, new_program);
    ::close(fd);
    return what;
}

Result<InstallSession> InstallSession::begin(fs::path const& install_path) {
    if (install_path.empty()) return fail("the install path is not known");
    std::error_code ec;
    fs::path target = fs::canonical(install_path, ec);
    if (ec) return fail("cannot read {}: {}", install_path.string(), ec.message());
    if (!fs::is_regular_file(target, ec)) return fail("{} is not a regular file", target.string());
    fs::path folder = target.parent_path();
    if (::access(folder.c_str(), W_OK) != 0) return fail("cannot write {}: {}", folder.string(), errno_text(errno));

    bool expected = false;
    if (!g_installing.compare_exchange_strong(expected, true)) return fail("an update is already being installed");
    InstallSession session;
    session.m_target = target;
    session.m_lock_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (session.m_lock_fd < 0) return fail("cannot write {}: {}", folder.string(), errno_text(errno));
    if (::flock(session.m_lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return fail("an update is already being installed");
        return fail("cannot lock {}: {}", folder.string(), errno_text(errno));
    }
    // Under the lock no other install runs: whatever an earlier one left is settled first (its
    // previous program back in place when it did not pass its check), and a "<name>.previous"
    // without a marker is what a finished install had not yet removed.
    if (auto what = settle_install(target, false)) log_format(LogLevel::Warn, "updater", "{}", *what);
    if (!fs::exists(install_marker(target), ec)) fs::remove(previous_of(target), ec);
    // Every staging folder here was left by a killed install.
    for (auto const& entry : fs::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with(kStagingPrefix) && entry.is_directory(ec) && !entry.is_symlink(ec))
            fs::remove_all(entry.path(), ec);
    }
    std::string pattern = (folder / (std::string(kStagingPrefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return fail("cannot write {}: {}", folder.string(), errno_text(errno));
    session.m_staging = pattern;
    return session;
}

InstallSession::InstallSession(InstallSession&& other) noexcept
    : m_target(std::move(other.m_target)), m_staging(std::move(other.m_staging)), m_lock_fd(other.m_lock_fd) {
    other.m_staging.clear();
    other.m_lock_fd = -2;  // moved from: owns nothing, releases nothing
}

InstallSession::~InstallSession() {
    if (m_lock_fd == -2) return;
    std::error_code ec;
    if (!m_staging.empty()) fs::remove_all(m_staging, ec);
    if (m_lock_fd >= 0) ::close(m_lock_fd);
    g_installing = false;
}

Result<fs::path> unpack_program(fs::path const& package, fs::path const& staging) {
    auto reader = archive::Reader::open(package, archive::Format::TarGz);
    if (!reader) return fail("the package is not a readable tar.gz: {}", reader.error());
    fs::path program = staging / kProgramName;
    bool found = false;
    uint64_t written = 0;
    while (true) {
        auto next = (*reader)->next();
        if (!next) return fail("the package is not a readable tar.gz: {}", next.error());
        if (!*next) break;
        archive::Entry const& entry = **next;
        if (!archive::is_safe_relative_path(entry.pathname) || entry.pathname.starts_with('/'))
            return fail("the package holds an unsafe name: {}", entry.pathname);
        if (entry.kind == archive::EntryKind::Directory) continue;
        if (entry.kind != archive::EntryKind::File)
            return fail("the package holds {}, which is not a regular file or folder", entry.pathname);
        std::string name = entry.pathname;
        if (name.starts_with("./")) name.erase(0, 2);
        if (name != kProgramName) continue;
        if (found) return fail("the package holds {} twice", kProgramName);
        found = true;
        int fd = ::open(program.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return fail("cannot write {}: {}", program.string(), errno_text(errno));
        auto sunk = (*reader)->read_data([&](std::string_view block) -> Result<void> {
            written += block.size();
            if (written > kMaxPackageBytes) return fail("the packaged program is larger than {} bytes", kMaxPackageBytes);
            for (size_t done = 0; done < block.size();) {
                ssize_t n = ::write(fd, block.data() + done, block.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return fail("cannot write {}: {}", program.string(), errno_text(errno));
                done += static_cast<size_t>(n);
            }
            return {};
        });
        int closed = ::close(fd);
        if (!sunk) return fail("cannot unpack {}: {}", kProgramName, sunk.error());
        if (closed != 0) return fail("cannot write {}: {}", program.string(), errno_text(errno));
    }
    if (!found) return fail("the package has no {} at its root", kProgramName);
    return program;
}

Result<void> check_program(fs::path const& program) {
    struct stat st {};
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("the packaged program is not a regular file");
    int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("cannot read {}: {}", program.string(), errno_text(errno));
    Elf64_Ehdr header{};
    ssize_t n = ::read(fd, &header, sizeof header);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return fail("the packaged program is not an ELF file");
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_machine != EM_X86_64 ||
        (header.e_type != ET_EXEC && header.e_type != ET_DYN))
        return fail("the packaged program is not an x86-64 Linux executable");
    return {};
}

Result<void> replace_program(fs::path const& staged, fs::path const& target, std::string const& version) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return fail("cannot read {}: {}", target.string(), errno_text(errno));
    if (::chmod(staged.c_str(), st.st_mode & 01777) != 0)
        return fail("cannot set the permissions of {}: {}", staged.string(), errno_text(errno));
    TRY_VOID(fsync_path(staged, false));
    fs::path folder = target.parent_path();
    fs::path previous = previous_of(target);
    fs::path marker = install_marker(target);
    std::error_code ec;
    // The session settled any earlier install, so a previous program here is a leftover.
    fs::remove(previous, ec);
    // The marker goes first: from here on, a start-up that finds it settles the install.
    TRY_VOID(write_marker(marker, version));
    auto drop_marker = [&] {
        fs::remove(marker, ec);
        (void)fsync_path(folder, true);
    };
    if (::link(target.c_str(), previous.c_str()) != 0) {
        if (auto copied = copy_previous(target, previous); !copied) {
            fs::remove(previous, ec);
            drop_marker();
            return std::unexpected(copied.error());
        }
    }
    if (auto flushed = fsync_path(folder, true); !flushed) {
        fs::remove(previous, ec);
        drop_marker();
        return std::unexpected(flushed.error());
    }
    if (::rename(staged.c_str(), target.c_str()) != 0) {
        int err = errno;
        fs::remove(previous, ec);
        drop_marker();
        return fail("cannot replace {}: {}", target.string(), errno_text(err));
    }
    auto restore = [&](std::string const& why) -> Result<void> {
        if (::rename(previous.c_str(), target.c_str()) != 0)
            return fail("{}; restoring the previous version failed: {}", why, errno_text(errno));
        (void)fsync_path(folder, true);
        drop_marker();
        return fail("{}; the previous version was restored", why);
    };
    if (auto flushed = fsync_path(folder, true); !flushed) return restore(flushed.error());
    auto output = run_with_limit(target, "--version", std::chrono::seconds(10));
    if (!output) return restore(fmt::format("the new program could not be run: {}", output.error()));
    if (output->cancelled) return restore("the new program did not answer --version within 10 seconds");
    if (!output->success()) return restore(fmt::format("the new program's --version failed ({})", output->status_text()));
    // The version must be one word of the answer exactly: "0.6.15" is not "0.6.15-rc.1".
    bool reported = false;
    std::string_view words = output->stdout_bytes;
    while (!words.empty() && !reported) {
        auto start = words.find_first_not_of(" \t\r\n");
        if (start == std::string_view::npos) break;
        words.remove_prefix(start);
        auto end = words.find_first_of(" \t\r\n");
        reported = words.substr(0, end) == version;
        words.remove_prefix(end == std::string_view::npos ? words.size() : end);
    }
    if (!reported) return restore(fmt::format("the new program does not report version {}", version));
    // Checked: the marker goes before the previous program, which is never needed again.
    drop_marker();
    fs::remove(previous, ec);
    return {};
}

}  // namespace platform::shell::updater
