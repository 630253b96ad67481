#pragma once

// For tests only: one Xvfb server for the whole test process, on a display number Xvfb picks
// itself, with DISPLAY and a private XDG_RUNTIME_DIR set for everything that follows. The server
// is stopped when the process ends. Header-only so that production code never carries it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/base/result.h"

namespace platform::shell::testing {

class TestDisplay {
public:
    // The display (":N"), starting the server on first use.
    static Result<std::string> ensure() {
        static TestDisplay instance;
        if (!instance.m_error.empty()) return fail("{}", instance.m_error);
        return instance.m_display;
    }

private:
    TestDisplay() {
        int fds[2];
        if (::pipe(fds) != 0) {
            m_error = "could not make a pipe for Xvfb";
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            // The server goes with the test process, however that ends, and holds none of its files:
            // a server left holding the test runner's output pipe would keep the runner waiting.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            int null_fd = ::open("/dev/null", O_RDWR);
            if (null_fd >= 0) {
                ::dup2(null_fd, 1);
                ::dup2(null_fd, 2);
            }
            for (int other = 3; other < 1024; ++other)
                if (other != fds[1]) ::close(other);
            auto fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                     "-noreset", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c;
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(fds[0]);
        if (number.empty()) {
            m_error = "Xvfb did not start (is it installed?)";
            return;
        }
        m_display = ":" + number;
        ::setenv("DISPLAY", m_display.c_str(), 1);
        // The web view starts much faster without compositing under Xvfb.
        ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        char runtime[] = "/tmp/fendra-xdg-XXXXXX";
        if (::mkdtemp(runtime)) {
            m_runtime_dir = runtime;
            ::setenv("XDG_RUNTIME_DIR", runtime, 1);
        }
    }

    ~TestDisplay() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (!m_runtime_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_runtime_dir, ignored);
        }
    }

    pid_t m_pid = -1;
    std::string m_display;
    std::string m_runtime_dir;
    std::string m_error;
};

}  // namespace platform::shell::testing
