// A stand-in for a packaged program: prints its version for --version, or fails when built with
// UPDATER_TEST_FAIL.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
#ifdef UPDATER_TEST_FAIL
    (void)argc;
    (void)argv;
    std::fputs("broken build\n", stderr);
    return 3;
#else
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) std::puts("fendra 0.6.15");
    return 0;
#endif
}
