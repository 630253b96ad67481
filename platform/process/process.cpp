#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

extern char** environ;

namespace platform::process {

namespace {

std::string errno_text(int error_number) {
    return std::error_code(error_number, std::generic_category()).message();
}

// Poll timeout: the longest a raised cancel flag goes unnoticed.
constexpr int kPollMs = 50;

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writing to a pipe whose reader is gone raises SIGPIPE, which would end this whole process. The
// signal is blocked for this thread during the write and a SIGPIPE it caused is consumed, so the
// caller only sees EPIPE and no process-wide signal disposition changes.
ssize_t write_without_sigpipe(int fd, char const* data, std::size_t size) {
    sigset_t pipe_set, old_mask, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigpending(&pending);
    bool const was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    ssize_t n = ::write(fd, data, size);
    int const err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
        timespec zero{};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = err;
    return n;
}

// Reads what is available now into `out`, at most a few pipe-fulls so that a flooding child cannot
// keep the caller from noticing a cancel; closes `fd` at end of file or on a read error.
void drain_available(int& fd, std::string& out) {
    char buffer[65536];
    for (int reads = 0; fd >= 0 && reads < 64; ++reads) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        close_fd(fd);
    }
}

void record_status(int status, Output& out) {
    if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
}

pid_t wait_blocking(pid_t pid, int& status) {
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

// The program a bare name stands for: the first executable regular file named so in a folder of
// PATH (an empty entry is the working directory), as the shell finds it. Searched before forking,
// since the forked child may only make async-signal-safe calls.
std::string find_program(std::string const& program, int& error) {
    error = 0;
    if (program.find('/') != std::string::npos) return program;
    char const* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    int first_error = ENOENT;
    for (;;) {
        auto const colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        std::string candidate = dir.empty() ? program : fmt::format("{}/{}", dir, program);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            first_error = EACCES;
        }
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    error = first_error;
    return {};
}

// Writes the errno of a failed step to the parent through the close-on-exec pipe and ends.
[[noreturn]] void child_fail(int report_fd, int error_number) {
    while (::write(report_fd, &error_number, sizeof error_number) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Everything the forked child needs, prepared by the parent.
struct ChildSetup {
    char const* path;
    char* const* argv;
    char* const* envp;
    char const* working_directory;  // null: unchanged
    int stdin_fd;                   // -1: /dev/null
    int stdout_fd;
    int stderr_fd;
    int report_fd;
    pid_t parent;
};

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void exec_child(ChildSetup const& s) {
    // Its own process group, so that a kill of the group also ends whatever the child starts.
    ::setpgid(0, 0);
    // The child dies with the thread that started it, even when this process is killed outright;
    // if that already happened before the request took effect, it ends at once.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != s.parent) child_fail(s.report_fd, ECHILD);
    // Default signal handling and an empty mask, whatever this process ignores or blocks.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGXFSZ, SIGUSR1, SIGUSR2, SIGALRM})
        ::sigaction(sig, &defaults, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);

    int const in = s.stdin_fd >= 0 ? s.stdin_fd : ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(s.stdout_fd, 1) < 0 || ::dup2(s.stderr_fd, 2) < 0)
        child_fail(s.report_fd, errno);
    // Descriptors this process opened without close-on-exec must not leak into children; the
    // report pipe is close-on-exec and stays open until the exec.
    for (int fd = 3; fd < s.report_fd; ++fd) ::close(fd);
    ::close_range(static_cast<unsigned>(s.report_fd) + 1, ~0u, 0);
    if (s.working_directory && ::chdir(s.working_directory) != 0) child_fail(s.report_fd, errno);
    ::execve(s.path, s.argv, s.envp);
    child_fail(s.report_fd, errno);
}

}  // namespace

std::string Output::status_text() const {
    if (cancelled) return "cancelled";
    if (exit_code) return fmt::format("exit status {}", *exit_code);
    if (signal) return fmt::format("signal {}", *signal);
    return "unknown status";
}

Result<Child> spawn(Command const& command) {
    std::string const& program = command.program;
    if (program.empty()) return fail("Failed to start '': empty program name");
    if (command.working_directory) {
        struct stat st {};
        if (::stat(command.working_directory->c_str(), &st) != 0)
            return fail("Failed to start '{}': working directory '{}': {}", program,
                        command.working_directory->string(), errno_text(errno));
        if (!S_ISDIR(st.st_mode))
            return fail("Failed to start '{}': working directory '{}': {}", program,
                        command.working_directory->string(), errno_text(ENOTDIR));
    }
    for (auto const& [name, value] : command.env)
        if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
            return fail("Failed to start '{}': invalid environment variable name '{}'", program, name);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto const& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env_storage;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (auto const& added : command.env) replaced = replaced || added.first == name;
        if (!replaced) env_storage.emplace_back(entry);
    }
    for (auto const& [name, value] : command.env) env_storage.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);

    int path_error = 0;
    std::string const path = find_program(program, path_error);
    if (path_error != 0) return fail("Failed to start '{}': {}", program, errno_text(path_error));

    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, report_pipe[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {in_pipe, out_pipe, err_pipe, report_pipe}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    if ((command.stdin_bytes && ::pipe2(in_pipe, O_CLOEXEC) != 0) || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(report_pipe, O_CLOEXEC) != 0) {
        int err = errno;
        close_all();
        return fail("Failed to start '{}': {}", program, errno_text(err));
    }

    ChildSetup const setup{.path = path.c_str(),
                           .argv = argv.data(),
                           .envp = envp.data(),
                           .working_directory = command.working_directory ? command.working_directory->c_str() : nullptr,
                           .stdin_fd = in_pipe[0],
                           .stdout_fd = out_pipe[1],
                           .stderr_fd = err_pipe[1],
                           .report_fd = report_pipe[1],
                           .parent = ::getpid()};
    pid_t const pid = ::fork();
    if (pid < 0) {
        int err = errno;
        close_all();
        return fail("Failed to start '{}': {}", program, errno_text(err));
    }
    if (pid == 0) exec_child(setup);

    // From here the child is owned, so every way out of this function kills and reaps it.
    Child child;
    child.m_program = program;
    child.m_pid = pid;
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    close_fd(report_pipe[1]);
    // The report pipe closes at the exec; an errno arriving on it means the exec did not happen.
    int child_error = 0;
    ssize_t got;
    do {
        got = ::read(report_pipe[0], &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    close_fd(report_pipe[0]);
    if (got == static_cast<ssize_t>(sizeof child_error)) {
        int status = 0;
        wait_blocking(pid, status);
        child.m_pid = -1;
        close_all();
        return fail("Failed to start '{}': {}", program, errno_text(child_error));
    }

    child.m_stdin = in_pipe[1];
    child.m_stdout = out_pipe[0];
    child.m_stderr = err_pipe[0];
    if (command.stdin_bytes) child.m_stdin_bytes = *command.stdin_bytes;
    return child;
}

Child::Child(Child&& other) noexcept
    : m_program(std::move(other.m_program)),
      m_pid(std::exchange(other.m_pid, -1)),
      m_stdin(std::exchange(other.m_stdin, -1)),
      m_stdout(std::exchange(other.m_stdout, -1)),
      m_stderr(std::exchange(other.m_stderr, -1)),
      m_stdin_bytes(std::move(other.m_stdin_bytes)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        if (m_pid > 0) kill_and_reap();
        close_pipes();
        m_program = std::move(other.m_program);
        m_pid = std::exchange(other.m_pid, -1);
        m_stdin = std::exchange(other.m_stdin, -1);
        m_stdout = std::exchange(other.m_stdout, -1);
        m_stderr = std::exchange(other.m_stderr, -1);
        m_stdin_bytes = std::move(other.m_stdin_bytes);
    }
    return *this;
}

Child::~Child() {
    if (m_pid > 0) kill_and_reap();
    close_pipes();
}

void Child::close_pipes() {
    close_fd(m_stdin);
    close_fd(m_stdout);
    close_fd(m_stderr);
}

void Child::kill_and_reap() {
    ::kill(-m_pid, SIGKILL);
    ::kill(m_pid, SIGKILL);
    int status = 0;
    wait_blocking(m_pid, status);
    m_pid = -1;
}

Result<Output> Child::wait(std::atomic<bool> const* cancel) {
    if (m_pid <= 0) return fail("Failed to wait for '{}': the process was already waited for", m_program);
    Output out;
    for (int fd : {m_stdin, m_stdout, m_stderr})
        if (fd >= 0) set_nonblocking(fd);
    std::size_t stdin_offset = 0;
    if (m_stdin >= 0 && m_stdin_bytes.empty()) close_fd(m_stdin);
    // A pidfd turns readable when the child exits, so the exit is seen at once rather than at the
    // next poll tick. Without one (old kernels) the 50 ms tick still finds it.
    int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
    struct ExitFdCloser {
        int& fd;
        ~ExitFdCloser() { close_fd(fd); }
    } exit_fd_closer{exit_fd};

    for (;;) {
        if (cancel && cancel->load(std::memory_order_acquire)) {
            ::kill(-m_pid, SIGKILL);
            ::kill(m_pid, SIGKILL);
            int status = 0;
            wait_blocking(m_pid, status);
            m_pid = -1;
            record_status(status, out);
            out.cancelled = true;
            drain_available(m_stdout, out.stdout_bytes);
            drain_available(m_stderr, out.stderr_bytes);
            break;
        }

        pollfd fds[4];
        nfds_t count = 0;
        if (exit_fd >= 0) fds[count++] = {exit_fd, POLLIN, 0};
        if (m_stdout >= 0) fds[count++] = {m_stdout, POLLIN, 0};
        if (m_stderr >= 0) fds[count++] = {m_stderr, POLLIN, 0};
        if (m_stdin >= 0) fds[count++] = {m_stdin, POLLOUT, 0};
        int ready = ::poll(fds, count, kPollMs);
        if (ready < 0 && errno != EINTR) {
            int err = errno;
            kill_and_reap();
            close_pipes();
            return fail("Failed to wait for '{}': {}", m_program, errno_text(err));
        }
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == m_stdout)
                drain_available(m_stdout, out.stdout_bytes);
            else if (fds[i].fd == m_stderr)
                drain_available(m_stderr, out.stderr_bytes);
            else if (fds[i].fd == m_stdin) {
                if (fds[i].revents & (POLLERR | POLLHUP)) {
                    close_fd(m_stdin);
                    continue;
                }
                std::size_t chunk = std::min<std::size_t>(m_stdin_bytes.size() - stdin_offset, 65536);
                ssize_t n = write_without_sigpipe(m_stdin, m_stdin_bytes.data() + stdin_offset, chunk);
                if (n > 0) stdin_offset += static_cast<std::size_t>(n);
                // A child that stops reading its input (EPIPE) simply does not get the rest.
                else if (n < 0 && errno != EAGAIN && errno != EINTR)
                    close_fd(m_stdin);
                if (stdin_offset == m_stdin_bytes.size()) close_fd(m_stdin);
            }
        }

        // Looked at without reaping: while the ended child is a zombie its process group still
        // exists, so whatever it left running can be killed with it before the pid is released.
        siginfo_t info{};
        int const seen = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (seen == 0 && info.si_pid == m_pid) {
            ::kill(-m_pid, SIGKILL);
            int status = 0;
            wait_blocking(m_pid, status);
            m_pid = -1;
            record_status(status, out);
            // The child is gone, so everything it wrote is already in the pipes. Whatever it left
            // running was killed and may still hold them open a moment; that is not waited for.
            drain_available(m_stdout, out.stdout_bytes);
            drain_available(m_stderr, out.stderr_bytes);
            break;
        }
        if (seen < 0 && errno != EINTR) {
            int err = errno;
            kill_and_reap();
            close_pipes();
            return fail("Failed to wait for '{}': {}", m_program, errno_text(err));
        }
    }
    close_pipes();
    m_stdin_bytes.clear();
    return out;
}

Result<Output> run(Command const& command, std::atomic<bool> const* cancel) {
    Child child = TRY(spawn(command));
    return child.wait(cancel);
}

}  // namespace platform::process
