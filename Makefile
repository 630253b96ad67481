# The two commands: `make test` and `make demo`. Both set up the machine first.
# `make test` runs the whole suite twice: in $(BUILD), and in $(SAN_BUILD) built with
# AddressSanitizer and UndefinedBehaviorSanitizer (a memory fault fails a test there).
BUILD ?= build
SAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
# Paths inside the tree are hashed relative to it, so builds in fresh clones (CI) reuse the cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: setup build build-sanitize test test-plain test-sanitize demo clean

setup:
	scripts/setup

# The build here usually starts cold (a fresh clone, CI): precompiled headers on (FENDRA_PCH,
# CMakeLists.txt), unity batches (FENDRA_UNITY, a third less CPU) and line tables only (-g1: stacks
# and sanitizer reports still name file and line, the compile is about a quarter cheaper and the
# test binaries a quarter of their size). A plain `cmake -S . -B build` keeps CMake's defaults, so a
# warm shared compiler cache stays valid. docs/shell.md has what each of these saves.
COLD_BUILD := -DFENDRA_PCH=ON -DFENDRA_UNITY=ON
LINE_TABLES := -DCMAKE_C_FLAGS_RELWITHDEBINFO='-O2 -g1 -DNDEBUG' -DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O2 -g1 -DNDEBUG'
# The instrumented build optimises at -Og: the same checks as at -O2 in about two fifths of the
# compile time (-O1 takes 40% off -O2, -Og a further quarter to a third), and its tests run as fast
# as with the libraries at -O1 (docs/shell.md). It is never shipped; the plain build runs the code as
# shipped. Targets that set their own level (the kernels) keep it. The instrumented configure compiles only
# what its run runs: no benchmarks (FENDRA_NO_BENCH), no test file whose tests are all window or
# slow tests, no program only the window tests start (cmake/Fendra.cmake, docs/shell.md).
SAN_LINE_TABLES := -DCMAKE_C_FLAGS_RELWITHDEBINFO='-Og -g1 -DNDEBUG' -DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-Og -g1 -DNDEBUG'
# The plain build also compiles the test binaries' own units at -Og, as the instrumented build does
# (FENDRA_TEST_OPTIMIZE, CMakeLists.txt: an eighth to a quarter cheaper than -O1, which took a fifth
# off -O2; their unit tests take about a tenth more CPU; the libraries under test keep -O2), and
# batches up to 16 units of a module (a fifth cheaper than 8 where a module has more than 8; a
# batch's compiler peaks at about 1.4 GB instead of 1.2). docs/shell.md has the figures.
PLAIN_COLD_BUILD := -DFENDRA_TEST_OPTIMIZE=-Og -DFENDRA_UNITY_BATCH=16
build: setup
	cmake -S . -B $(BUILD) -G Ninja $(COLD_BUILD) $(LINE_TABLES) $(PLAIN_COLD_BUILD)
	cmake --build $(BUILD) -j $(JOBS)

# The instrumented build batches up to 16 units of a module too: 18% cheaper than 8 where a module
# has more than 8, a batch's compiler peaking at about 1.7 GB instead of 1.35 (docs/shell.md).
SAN_COLD_BUILD := -DFENDRA_UNITY_BATCH=16
build-sanitize: setup
	cmake -S . -B $(SAN_BUILD) -G Ninja -DFENDRA_SANITIZE=ON -DFENDRA_NO_BENCH=ON $(COLD_BUILD) $(SAN_LINE_TABLES) $(SAN_COLD_BUILD)
	cmake --build $(SAN_BUILD) -j $(JOBS)

# Every test must pass on its one run. Only the real-time tests (labels *-realtime, listed in
# cmake/realtime_tests.cmake: audio against the clock, a kill at a moment) get one more run when
# they fail, announced on a "rerun:" line (scripts/run-tests). The real-model check (label
# real-models) is run on its own (docs/models.md).
test-plain: build
	scripts/run-tests $(BUILD) $(JOBS) real-models

# Left out of the sanitizer run: the window tests (label gui) and the death tests. Under the
# sanitizer runtime glibc's regexec deadlocks inside its interceptor, and both call it (the GL
# driver's configuration matching, the death tests' message match): they would only wait for the
# timeout. The first run covers them; the instrumented build does not register the death tests at
# all (FENDRA_UNINSTRUMENTED_TESTS, cmake/Fendra.cmake). The real-time tests get their one rerun
# here too (they run several times slower instrumented); every other test must pass on its one run.
# The slow tests (whole model runs on longer audio) run only in the first run: instrumented they take
# many times longer and exercise the same code the short tests already cover under the sanitizers.
# The instrumented build runs each suite in one process (cmake/suite_tests.cmake): an instrumented
# process costs about a second to start and end, more than most tests take. The same 2676 tests in
# 525 processes instead of 2678: 41 CPU-min instead of 72, the summed test times 4997 s instead of
# 8976 (docs/shell.md). The real-time tests stay one process each, for their rerun.
test-sanitize: build-sanitize
	scripts/run-tests $(SAN_BUILD) $(JOBS) 'gui|slow'

test: test-plain test-sanitize

demo: build
	@echo "demo: built $(BUILD)"
	scripts/demo-mp4 $(BUILD)

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
