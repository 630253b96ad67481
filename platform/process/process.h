#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/result.h"

namespace platform::process {

// What to run. The program gets exactly these arguments; no shell ever sees them.
struct Command {
    // A path, or a bare name looked up in this process's PATH.
    std::string program{};
    // argv[1...]; argv[0] is `program`.
    std::vector<std::string> args{};
    // The child's working directory; this process's own when absent.
    std::optional<std::filesystem::path> working_directory{};
    // Variables added to (or replacing in) the inherited environment.
    std::vector<std::pair<std::string, std::string>> env{};
    // Bytes fed to the child's standard input, which is then closed; /dev/null when absent.
    std::optional<std::string> stdin_bytes{};
};

// How a child ended and everything it wrote.
struct Output {
    std::optional<int> exit_code;  // set when the child exited normally
    std::optional<int> signal;     // set when a signal ended it
    bool cancelled = false;        // the cancel flag was raised and the child was killed
    std::string stdout_bytes;
    std::string stderr_bytes;

    // Exited with status 0 and was not cancelled.
    bool success() const { return exit_code == 0 && !cancelled; }
    // "exit status 3", "signal 9", for messages.
    std::string status_text() const;
};

// A started child process. Its standard output and error are pipes that wait() drains together,
// so a child writing a lot to both never blocks on a full pipe.
// No child outlives this process: the child is killed (SIGKILL) when the thread that started it
// ends, however this process ends (a crash or SIGKILL included); its process group is killed when
// wait() returns, on cancel, on an error and when a Child is dropped without wait(), so nothing it
// started stays behind either. A dropped child is reaped, never left as a zombie.
// Thread: one owner thread calls wait(); the cancel flag may be raised from any thread. Start
// children on a thread that lives as long as the child should.
class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;
    ~Child();

    pid_t pid() const { return m_pid; }

    // Feeds stdin, drains both pipes and reaps the child. When `cancel` becomes true (checked at
    // least every 50 ms) the child's process group is killed with SIGKILL and reaped, and the
    // output so far is returned with `cancelled` set. Call once.
    Result<Output> wait(std::atomic<bool> const* cancel = nullptr);

private:
    friend Result<Child> spawn(Command const& command);
    Child() = default;
    void kill_and_reap();
    void close_pipes();

    std::string m_program;
    pid_t m_pid = -1;  // -1 once reaped
    int m_stdin = -1;
    int m_stdout = -1;
    int m_stderr = -1;
    std::string m_stdin_bytes;
};

// Starts `command` in its own process group (a bare program name is searched in PATH). Fails with "Failed to start '<program>': <reason>"
// when the program cannot be found or executed.
Result<Child> spawn(Command const& command);

// Starts `command` and waits for it (see Child::wait).
Result<Output> run(Command const& command, std::atomic<bool> const* cancel = nullptr);

}  // namespace platform::process
