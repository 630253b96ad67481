# Module helpers. A module folder calls
#
#   fendra_module(<target> BODY <platform|src|morvel|tarnik>
#                 [SOURCES ...] [DEPS ...] [TEST_DEPS ...])
#
# Without SOURCES, every *.cpp of the folder (recursively) that is not a *_test.cpp is compiled
# into the static library <target>. Every *_test.cpp joins the body's single GoogleTest binary
# (<body>_tests), which links <target>, its DEPS and TEST_DEPS.
#
# Test labels come from the suite name: suites ending in "Media", "Gui" or "Slow" get the label
# media, gui or slow; all others are unit. So `ctest -L unit` needs no servers. The tests listed in
# cmake/realtime_tests.cmake get the label unit-realtime, media-realtime or gui-realtime instead,
# which `-L unit` (a regular expression) still selects, as `-L realtime` does: the only tests
# `make test` reruns.

set(FENDRA_BODIES platform src morvel tarnik)

# Precompiled headers (with FENDRA_PCH) for the test binaries: most of a test unit's front-end
# time goes to the same standard, fmt, JSON and GoogleTest headers and the platform/json record
# templates, so each test binary compiles them once (about one unit's time, 150 MB on disk). A
# library's units save too little to pay for their own header (a precompiled header is specific to
# its target's flags). The headers are include-guarded and define nothing a unit relies on not
# having, so the units compile as before.
set(FENDRA_PCH_TEST_HEADERS
    <algorithm> <chrono> <cstdint> <filesystem> <fstream> <functional> <map> <memory> <mutex>
    <optional> <sstream> <string> <string_view> <thread> <vector>
    <fmt/format.h> <nlohmann/json.hpp> <gtest/gtest.h>
    "${CMAKE_SOURCE_DIR}/platform/base/result.h" "${CMAKE_SOURCE_DIR}/platform/json/json.h")

# The libraries' units share one precompiled header (with FENDRA_PCH): since their units are compiled
# in batches, a batch's header parse is its largest part, and the standard, fmt and JSON headers and
# the record templates are common to nearly all of them. It is built once, in a target of its own,
# and reused by every library whose flags are the build's own; a library with options of its own
# (the kernels' levels, an uninstrumented folder) parses its headers as before. No GoogleTest: a
# library must not compile only because the tests' header is there.
set(FENDRA_PCH_LIBRARY_HEADERS
    <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex>
    <optional> <string> <string_view> <vector>
    <fmt/format.h> <nlohmann/json.hpp>
    "${CMAKE_SOURCE_DIR}/platform/base/result.h" "${CMAKE_SOURCE_DIR}/platform/json/json.h")

function(fendra_precompile target)
    if(NOT FENDRA_PCH)
        return()
    endif()
    set(headers)
    foreach(h ${ARGN})
        list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
    endforeach()
    target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

function(fendra_module target)
    cmake_parse_arguments(M "" "BODY" "SOURCES;DEPS;TEST_DEPS" ${ARGN})
    if(NOT M_BODY)
        message(FATAL_ERROR "fendra_module(${target}): BODY is required")
    endif()
    if(NOT M_SOURCES)
        file(GLOB_RECURSE M_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp"
             "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
        list(FILTER M_SOURCES EXCLUDE REGEX "_test\\.cpp$")
        list(FILTER M_SOURCES EXCLUDE REGEX "_main\\.cpp$")
    endif()
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
    if(M_SOURCES)
        add_library(${target} STATIC ${M_SOURCES})
        set(scope PUBLIC)
    else()
        add_library(${target} INTERFACE)
        set(scope INTERFACE)
    endif()
    # The libraries' precompiled headers are chosen at the end of the configure by the flags each
    # library takes from its dependencies (fendra_finish_library_pch), so the pkg-config targets
    # its folder imports must be visible there: once the folder's list is read, they are made global.
    if(FENDRA_PCH)
        cmake_language(DEFER CALL fendra_share_pkg_config_targets)
    endif()
    target_include_directories(${target} ${scope} ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} ${scope} fmt::fmt nlohmann_json::nlohmann_json Threads::Threads
                          ${M_DEPS})
    if(tests)
        set_property(GLOBAL APPEND PROPERTY FENDRA_TESTS_${M_BODY} ${tests})
        set_property(GLOBAL APPEND PROPERTY FENDRA_TESTLIBS_${M_BODY} ${target} ${M_TEST_DEPS})
    endif()
endfunction()

function(fendra_share_pkg_config_targets)
    get_property(imported DIRECTORY PROPERTY IMPORTED_TARGETS)
    foreach(target ${imported})
        if(target MATCHES "^PkgConfig::")
            get_target_property(global ${target} IMPORTED_GLOBAL)
            if(NOT global)
                set_property(TARGET ${target} PROPERTY IMPORTED_GLOBAL TRUE)
            endif()
        endif()
    endforeach()
endfunction()

function(fendra_finish_test_binaries)
    # The real-time tests (cmake/realtime_tests.cmake), sorted by the label their suite name gives.
    include(${CMAKE_SOURCE_DIR}/cmake/realtime_tests.cmake)
    foreach(name ${FENDRA_REALTIME_TESTS})
        string(REGEX REPLACE "\\..*$" "" suite ${name})
        if(suite MATCHES "Media$")
            list(APPEND realtime_media ${name})
        elseif(suite MATCHES "Gui$")
            list(APPEND realtime_gui ${name})
        elseif(suite MATCHES "Slow$")
            list(APPEND realtime_slow ${name})
        else()
            list(APPEND realtime_unit ${name})
        endif()
    endforeach()
    list(JOIN FENDRA_REALTIME_TESTS ":" realtime_all)
    set(realtime_out "")
    if(realtime_all)
        set(realtime_out ":${realtime_all}")
    endif()
    # The trees' paths for the tests (cmake/test_dirs.h), in one unit of their own.
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/test_dirs.cpp CONTENT
        "char const* fendra_test_source_dir() { return \"${CMAKE_SOURCE_DIR}\"; }\n\
char const* fendra_test_build_dir() { return \"${CMAKE_BINARY_DIR}\"; }\n")
    add_library(fendra_test_dirs STATIC ${CMAKE_BINARY_DIR}/generated/test_dirs.cpp)
    foreach(body ${FENDRA_BODIES})
        get_property(tests GLOBAL PROPERTY FENDRA_TESTS_${body})
        get_property(libs GLOBAL PROPERTY FENDRA_TESTLIBS_${body})
        if(NOT tests)
            continue()
        endif()
        if(FENDRA_SANITIZE)
            fendra_drop_uninstrumented_tests(tests)
        endif()
        set(bin ${body}_tests)
        add_executable(${bin} ${tests})
        target_include_directories(${bin} PRIVATE ${CMAKE_SOURCE_DIR})
        target_link_libraries(${bin} PRIVATE ${libs} GTest::gtest GTest::gmock GTest::gtest_main)
        target_link_libraries(${bin} PRIVATE fendra_test_dirs)
        # Instrumented, a test unit compiles in about three times its plain time at -O1; at -Og it
        # takes about 40% less, with every check the same (docs/shell.md). The code under test is
        # compiled in its libraries at the build's own level.
        if(FENDRA_SANITIZE)
            target_compile_options(${bin} PRIVATE -Og)
            # Linked at a fixed address: the sanitizer's record of each global holds pointers, so a
            # position-independent test binary has the loader apply millions of relative
            # relocations at each start (5.2 M in src_tests), a third of an empty run's CPU
            # (docs/shell.md). The plain test binaries have few (18 000) and gain nothing
            # measurable; the programs the tests start are linked as shipped.
            target_link_options(${bin} PRIVATE -no-pie)
        elseif(FENDRA_TEST_OPTIMIZE)
            # The plain build's test units at a level of their own (CMakeLists.txt).
            target_compile_options(${bin} PRIVATE ${FENDRA_TEST_OPTIMIZE})
        endif()
        # A precompiled header must come before any other text of a unit, so with one the trees'
        # header joins it; without, the build forces it in.
        if(FENDRA_PCH)
            fendra_precompile(${bin} ${FENDRA_PCH_TEST_HEADERS} "${CMAKE_SOURCE_DIR}/cmake/test_dirs.h")
        else()
            target_compile_options(${bin} PRIVATE -include ${CMAKE_SOURCE_DIR}/cmake/test_dirs.h)
        endif()
        if(FENDRA_SANITIZE)
            fendra_register_suites(${bin})
            continue()
        endif()
        # Parameterised tests are named by their instantiation's names (NO_PRETTY_VALUES), never by
        # a dump of the parameter's bytes.
        gtest_discover_tests(${bin} TEST_FILTER "-*Media.*:*Gui.*:*Slow.*${realtime_out}" NO_PRETTY_VALUES
            PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
        foreach(kind Media Gui Slow)
            string(TOLOWER ${kind} label)
            gtest_discover_tests(${bin} TEST_FILTER "*${kind}.*-${realtime_all}" NO_PRETTY_VALUES
                PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
        endforeach()
        # One label that both selections match (`-L gui` and `-L realtime` are regular
        # expressions): the discovery writes a list-valued property as separate arguments.
        foreach(label unit media gui slow)
            if(realtime_${label})
                list(JOIN realtime_${label} ":" filter)
                gtest_discover_tests(${bin} TEST_FILTER "${filter}" NO_PRETTY_VALUES
                    PROPERTIES LABELS ${label}-realtime DISCOVERY_TIMEOUT 60)
            endif()
        endforeach()
    endforeach()
endfunction()

# The instrumented build registers its tests per suite (cmake/suite_tests.cmake, after each link):
# one process per suite but for the real-time tests, which keep one each for their rerun.
# A suite's timeout: the longest suite took 324 s on a loaded machine (docs/shell.md), so this
# leaves room for a two-core one while a hung test still ends its run.
set(FENDRA_SUITE_TIMEOUT 1800)
# Not registered in the instrumented build at all: the death tests. Under the sanitizer runtime
# glibc's regexec deadlocks inside its interceptor and a death test's message match calls it, so
# they would only wait for the timeout; the plain run covers them. GoogleTest patterns.
set(FENDRA_UNINSTRUMENTED_TESTS *DeathTest* *VerifyAbortsWithCondition*)
function(fendra_register_suites bin)
    list(JOIN FENDRA_REALTIME_TESTS ":" realtime)
    list(JOIN FENDRA_UNINSTRUMENTED_TESTS ":" left_out)
    set(script ${CMAKE_SOURCE_DIR}/cmake/suite_tests.cmake)
    set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${bin}_suites.cmake)
    add_custom_command(TARGET ${bin} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -DTEST_EXECUTABLE=$<TARGET_FILE:${bin}> -DCTEST_FILE=${ctest_file}
                -DWORKING_DIR=${CMAKE_CURRENT_BINARY_DIR} -DSUITE_TIMEOUT=${FENDRA_SUITE_TIMEOUT}
                "-DREALTIME=${realtime}" "-DLEFT_OUT=${left_out}" -P ${script}
        VERBATIM)
    # A change to the registration relinks, so the list is written again.
    set_property(TARGET ${bin} APPEND PROPERTY LINK_DEPENDS ${script})
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${bin}_suites_include.cmake)
    file(WRITE ${include_file}
        "if(EXISTS \"${ctest_file}\")\n  include(\"${ctest_file}\")\nelse()\n"
        "  add_test(${bin}_NOT_BUILT ${bin}_NOT_BUILT)\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# The instrumented run leaves out the window and slow tests (labels gui and slow: suite names
# ending in "Gui" or "Slow"), so a sanitizer build compiles no test file whose every test is one
# of them: each would only cost an instrumented compile. A file with any other test, or with a test
# whose suite cannot be read off its line, stays.
function(fendra_drop_uninstrumented_tests tests_var)
    set(kept)
    foreach(test_file ${${tests_var}})
        file(STRINGS ${test_file} lines REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\(")
        set(needed FALSE)
        set(seen FALSE)
        foreach(line ${lines})
            if(NOT line MATCHES "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\(")
                continue()
            endif()
            set(seen TRUE)
            if(NOT line MATCHES "\\([ \t]*[A-Za-z0-9_]*(Gui|Slow)[ \t]*,")
                set(needed TRUE)
            endif()
        endforeach()
        if(needed OR NOT seen)
            list(APPEND kept ${test_file})
        endif()
    endforeach()
    set(${tests_var} ${kept} PARENT_SCOPE)
endfunction()

# Unity builds (FENDRA_UNITY): a target's units are batched by module folder (its first two
# folders, src/export), up to FENDRA_UNITY_BATCH at a time, so a batch never mixes two modules'
# units and taking a unit out reshapes only its own module's batches. The units listed in
# cmake/unity_skip.txt are compiled on their own: scripts/check-unity-batches (run by the unit test
# UnityBatchCheck) finds the units whose file-scope names or directives would reach the next unit.
# The units listed in cmake/unity_macro_units.txt include X11 or Oniguruma, whose macros would break
# the headers of any other unit after them: they share batches of their own, one module's with
# each other only.
file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/unity_skip.txt FENDRA_UNITY_SKIP REGEX "^[^#]")
file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/unity_macro_units.txt FENDRA_UNITY_MACRO_UNITS REGEX "^[^#]")
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/cmake/unity_skip.txt ${CMAKE_SOURCE_DIR}/cmake/unity_macro_units.txt)

function(fendra_finish_unity_build)
    fendra_collect_targets(${CMAKE_SOURCE_DIR} all_targets)
    foreach(target ${all_targets})
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "INTERFACE_LIBRARY")
            continue()
        endif()
        set_property(TARGET ${target} PROPERTY UNITY_BUILD_MODE GROUP)
        get_target_property(sources ${target} SOURCES)
        get_target_property(source_dir ${target} SOURCE_DIR)
        foreach(source ${sources})
            if(NOT source MATCHES "\\.(cpp|cc|c)$")
                continue()
            endif()
            cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE absolute)
            cmake_path(RELATIVE_PATH absolute BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE relative)
            if(relative IN_LIST FENDRA_UNITY_SKIP OR relative MATCHES "^\\.\\.")
                continue()
            endif()
            # A unit with flags of its own (silero_kernels.cpp at -O3) keeps them.
            foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
                get_property(own SOURCE ${source} TARGET_DIRECTORY ${target} PROPERTY ${property})
                if(own)
                    set(relative "")
                endif()
            endforeach()
            if(relative STREQUAL "")
                continue()
            endif()
            # The module: the first two folders (src/export), or the one folder above the file.
            string(REGEX MATCH "^[^/]+/[^/]+/" module "${relative}")
            if(NOT module)
                cmake_path(GET relative PARENT_PATH module)
            endif()
            string(MAKE_C_IDENTIFIER "${module}" key)
            if(relative IN_LIST FENDRA_UNITY_MACRO_UNITS)
                string(APPEND key "_macros")
            endif()
            set(counter count_${target}_${key})  # units of this module in this target so far
            if(NOT DEFINED ${counter})
                set(${counter} 0)
            endif()
            math(EXPR batch "${${counter}} / ${FENDRA_UNITY_BATCH}")
            math(EXPR ${counter} "${${counter}} + 1")
            set_property(SOURCE ${source} TARGET_DIRECTORY ${target} PROPERTY UNITY_GROUP "${key}${batch}")
        endforeach()
    endforeach()
endfunction()

# Every target defined in `dir` and the folders below it.
function(fendra_collect_targets dir out)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(sub ${subdirs})
        fendra_collect_targets(${sub} sub_targets)
        list(APPEND targets ${sub_targets})
    endforeach()
    set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The sanitizer build: the targets of the listed folders lose their instrumentation, and every
# executable gets the runtimes' default options (cmake/sanitizer_options.cpp).
function(fendra_finish_sanitizer_build)
    foreach(folder ${FENDRA_UNSANITIZED_FOLDERS})
        if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${folder}/CMakeLists.txt)
            continue()
        endif()
        fendra_collect_targets(${CMAKE_SOURCE_DIR}/${folder} plain_targets)
        foreach(target ${plain_targets})
            get_target_property(type ${target} TYPE)
            if(NOT type STREQUAL "INTERFACE_LIBRARY")
                target_compile_options(${target} PRIVATE -fno-sanitize=all)
            endif()
        endforeach()
    endforeach()
    fendra_collect_targets(${CMAKE_SOURCE_DIR} all_targets)
    foreach(target ${all_targets})
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "EXECUTABLE")
            target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/sanitizer_options.cpp)
            set_property(SOURCE ${CMAKE_SOURCE_DIR}/cmake/sanitizer_options.cpp TARGET_DIRECTORY ${target}
                         APPEND PROPERTY COMPILE_DEFINITIONS
                         FENDRA_SANITIZER_SUPPRESSIONS_DIR="${CMAKE_SOURCE_DIR}/cmake")
        endif()
    endforeach()
endfunction()

# The libraries' shared precompiled headers (FENDRA_PCH_LIBRARY_HEADERS above), each built by a
# target of one empty unit with the libraries' common flags and reused by every static library that
# adds no compile options or definitions of its own. A header is only valid for units that define
# the same macros it was built with: the libraries that reach a -pthread through their
# dependencies (GTK's pkg-config flags) define _REENTRANT, so they get a second header built so.
function(fendra_finish_library_pch)
    if(NOT FENDRA_PCH)
        return()
    endif()
    set(unit ${CMAKE_BINARY_DIR}/generated/library_pch.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "// Compiles the libraries' precompiled header.\n")
    foreach(variant fendra_library_pch fendra_library_pch_threads)
        add_library(${variant} STATIC ${unit})
        target_include_directories(${variant} PRIVATE ${CMAKE_SOURCE_DIR})
        target_link_libraries(${variant} PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
        fendra_precompile(${variant} ${FENDRA_PCH_LIBRARY_HEADERS})
    endforeach()
    target_compile_options(fendra_library_pch_threads PRIVATE -pthread)
    # A target starts with its folder's options (the build's own, set at the top); any it adds
    # make the header unusable for it.
    get_property(common DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY COMPILE_OPTIONS)
    fendra_collect_targets(${CMAKE_SOURCE_DIR} all_targets)
    foreach(target ${all_targets})
        get_target_property(type ${target} TYPE)
        if(NOT type STREQUAL "STATIC_LIBRARY" OR target MATCHES "^fendra_(test_dirs|library_pch.*)$")
            continue()
        endif()
        get_target_property(options ${target} COMPILE_OPTIONS)
        get_target_property(definitions ${target} COMPILE_DEFINITIONS)
        if(NOT "${options}" STREQUAL "${common}" OR definitions)
            continue()
        endif()
        get_target_property(links ${target} LINK_LIBRARIES)
        fendra_interface_flags("${links}" flags)
        if(flags MATCHES "(^|;)(-pthread|-D_REENTRANT|_REENTRANT)(;|$)")
            target_precompile_headers(${target} REUSE_FROM fendra_library_pch_threads)
        else()
            target_precompile_headers(${target} REUSE_FROM fendra_library_pch)
        endif()
        # A unit with flags of its own (silero_kernels.cpp at -O3) parses its headers: a header
        # built at another level is not meant for it, and in the instrumented build (-Og header,
        # -O3 unit) g++ 12 crashes on it.
        get_target_property(sources ${target} SOURCES)
        foreach(source ${sources})
            foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS)
                get_property(own SOURCE ${source} TARGET_DIRECTORY ${target} PROPERTY ${property})
                if(own)
                    set_property(SOURCE ${source} TARGET_DIRECTORY ${target} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
                endif()
            endforeach()
        endforeach()
    endforeach()
endfunction()

# The compile options and definitions that the targets in `links` pass on to what links them, with
# theirs in turn (each target's answer kept, as the libraries share most of their dependencies).
function(fendra_interface_flags links out)
    set(flags)
    foreach(link ${links})
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
        if(NOT TARGET ${link})
            continue()
        endif()
        string(MAKE_C_IDENTIFIER "${link}" key)
        get_property(known GLOBAL PROPERTY FENDRA_IFLAGS_DONE_${key})
        if(NOT known)
            set_property(GLOBAL PROPERTY FENDRA_IFLAGS_DONE_${key} TRUE)  # a cycle ends here
            set(own)
            foreach(property INTERFACE_COMPILE_OPTIONS INTERFACE_COMPILE_DEFINITIONS)
                get_target_property(values ${link} ${property})
                if(values)
                    list(APPEND own ${values})
                endif()
            endforeach()
            get_target_property(next ${link} INTERFACE_LINK_LIBRARIES)
            set(below)
            if(next)
                fendra_interface_flags("${next}" below)
                list(APPEND own ${below})
            endif()
            set_property(GLOBAL PROPERTY FENDRA_IFLAGS_${key} "${own}")
        endif()
        get_property(theirs GLOBAL PROPERTY FENDRA_IFLAGS_${key})
        list(APPEND flags ${theirs})
    endforeach()
    list(REMOVE_DUPLICATES flags)
    set(${out} ${flags} PARENT_SCOPE)
endfunction()
