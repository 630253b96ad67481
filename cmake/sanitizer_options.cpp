// Defaults of the sanitizer runtimes, compiled into every executable of a sanitizer build so the
// test binaries, the harness and every child they start report alike without an environment.
// Findings end the process with a failing status, so a test that trips one fails.

extern "C" char const* __asan_default_options() {
    return "abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0:strict_string_checks=1:"
           "check_initialization_order=1:detect_leaks=1:suppressions=" FENDRA_SANITIZER_SUPPRESSIONS_DIR "/asan.supp";
}

extern "C" char const* __lsan_default_options() {
    return "suppressions=" FENDRA_SANITIZER_SUPPRESSIONS_DIR "/lsan.supp";
}

extern "C" char const* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
