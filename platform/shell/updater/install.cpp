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

Result<void> copy_previous(fs::path const& from, fs::path const& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("cannot copy {} to {}: {}", from.string(), to.string(), ec.message());
    return fsync_path(to, false);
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

}  // namespace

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
    // Under the lock no other install runs, so every staging folder here was left by a killed one.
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
    fs::path previous = target;
    previous += ".previous";
    std::error_code ec;
    fs::remove(previous, ec);
    if (::link(target.c_str(), previous.c_str()) != 0) TRY_VOID(copy_previous(target, previous));
    if (::rename(staged.c_str(), target.c_str()) != 0) {
        int err = errno;
        fs::remove(previous, ec);
        return fail("cannot replace {}: {}", target.string(), errno_text(err));
    }
    auto restore = [&](std::string const& why) -> Result<void> {
        if (::rename(previous.c_str(), target.c_str()) != 0)
            return fail("{}; restoring the previous version failed: {}", why, errno_text(errno));
        (void)fsync_path(folder, true);
        return fail("{}; the previous version was restored", why);
    };
    if (auto flushed = fsync_path(folder, true); !flushed) return restore(flushed.error());
    auto output = run_with_limit(target, "--version", std::chrono::seconds(10));
    if (!output) return restore(fmt::format("the new program could not be run: {}", output.error()));
    if (output->cancelled) return restore("the new program did not answer --version within 10 seconds");
    if (!output->success()) return restore(fmt::format("the new program's --version failed ({})", output->status_text()));
    if (output->stdout_bytes.find(version) == std::string::npos)
        return restore(fmt::format("the new program does not report version {}", version));
    fs::remove(previous, ec);
    return {};
}

}  // namespace platform::shell::updater
