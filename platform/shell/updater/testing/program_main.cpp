// A stand-in for a packaged program: prints its version for --version, or fails when built with
// UPDATER_TEST_FAIL. With UPDATER_TEST_HOLD_VERSION naming a file that does not exist yet, the
// first --version creates it (its pid and a line break) and then waits to be killed, so a test can stop an
// installer exactly while it checks the new program. UPDATER_TEST_REPORT_VERSION replaces the
// version it reports.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
#ifdef UPDATER_TEST_FAIL
    (void)argc;
    (void)argv;
    std::fputs("broken build\n", stderr);
    return 3;
#else
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        if (char const* hold = std::getenv("UPDATER_TEST_HOLD_VERSION"); hold && *hold) {
            int fd = ::open(hold, O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd >= 0) {
                std::string pid = std::to_string(::getpid()) + "\n";
                (void)!::write(fd, pid.data(), pid.size());
                ::close(fd);
                for (int i = 0; i < 600; ++i) ::usleep(100000);
                return 4;
            }
        }
        char const* reported = std::getenv("UPDATER_TEST_REPORT_VERSION");
        std::printf("fendra %s\n", reported && *reported ? reported : "0.6.15");
    }
    return 0;
#endif
}
