# Registers an instrumented test binary's tests with CTest one process per GoogleTest suite
# (run after each link, `cmake -P`, from fendra_finish_test_binaries). An instrumented process
# costs about a second to start and end (relocations, the sanitizers' registration of globals,
# the leak scan at exit), more than most tests take, so the suites that are neither real-time nor
# window or slow tests run as one ctest test each, named "<suite>.* (<binary>)" (a suite name can
# recur in two binaries), with the label their suite name gives. The real-time tests (their one
# rerun must be of that test alone) and the window and slow tests (not run instrumented) stay one
# ctest test each, named and labelled as the plain build's. The tests the instrumented run leaves
# out are not registered at all.
#
#   cmake -DTEST_EXECUTABLE=... -DCTEST_FILE=... -DWORKING_DIR=... -DSUITE_TIMEOUT=<s>
#         -DREALTIME=<pattern:pattern...> -DLEFT_OUT=<pattern:pattern...> -P suite_tests.cmake
#
# Patterns are GoogleTest's (full names, `*` and `?`). A suite's ctest test passes when its
# process ends with status 0; gtest's own summary in the output names a failing test. No skip
# expression for a suite: one skipped test must not hide the others' results. A suite's cost is
# its number of tests, so a run without earlier timings starts the largest suites first.

cmake_minimum_required(VERSION 3.25)

# A GoogleTest name pattern as a regular expression over the full name.
function(fendra_pattern_regex pattern out)
    string(REGEX REPLACE "([.+^$()|])" "\\\\\\1" regex "${pattern}")
    string(REPLACE "*" ".*" regex "${regex}")
    string(REPLACE "?" "." regex "${regex}")
    set(${out} "^${regex}$" PARENT_SCOPE)
endfunction()

# Whether a full test name matches any of a list of such regular expressions (CMake's regular
# expressions take at most nine groups, so the patterns are not joined into one).
function(fendra_matches_any name regexes out)
    foreach(regex ${regexes})
        if(name MATCHES "${regex}")
            set(${out} TRUE PARENT_SCOPE)
            return()
        endif()
    endforeach()
    set(${out} FALSE PARENT_SCOPE)
endfunction()

function(fendra_patterns_regexes patterns out)
    set(regexes)
    string(REPLACE ":" ";" patterns "${patterns}")
    foreach(pattern ${patterns})
        fendra_pattern_regex("${pattern}" regex)
        list(APPEND regexes "${regex}")
    endforeach()
    set(${out} "${regexes}" PARENT_SCOPE)
endfunction()

# Test names come from suite and test names (identifiers, `/` and digits), so a bracket argument
# with one `=` always quotes them.
function(fendra_add_ctest name)
    list(JOIN ARGN " " arguments)
    string(APPEND script "add_test([=[${name}]=] [=[${TEST_EXECUTABLE}]=] ${arguments})\n")
    set(script "${script}" PARENT_SCOPE)
endfunction()

fendra_patterns_regexes("${REALTIME}" realtime_regexes)
fendra_patterns_regexes("${LEFT_OUT}" left_out_regexes)

execute_process(
    COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${WORKING_DIR}"
    TIMEOUT 120
    OUTPUT_VARIABLE listing
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${listing}")
endif()
# The comments after the names (a parameter's or type's printed value) can hold any text.
string(REGEX REPLACE " +#[^\n]*" "" listing "${listing}")
if(listing MATCHES "[][;\\\\]")
    message(FATAL_ERROR "${TEST_EXECUTABLE} lists a test name this script cannot quote:\n${listing}")
endif()

get_filename_component(binary "${TEST_EXECUTABLE}" NAME)
set(script "")
set(suites)
string(REPLACE "\n" ";" lines "${listing}")
foreach(line ${lines})
    if(line MATCHES "^[^ ].*\\.$")
        string(REGEX REPLACE "\\.$" "" suite "${line}")
        continue()
    elseif(NOT line MATCHES "^  [^ ]")
        continue()
    endif()
    string(STRIP "${line}" test)
    set(name "${suite}.${test}")
    fendra_matches_any("${name}" "${left_out_regexes}" is_left_out)
    fendra_matches_any("${name}" "${realtime_regexes}" is_realtime)
    if(is_left_out)
        # The suite's process must not run it either.
        string(MD5 key "${suite}")
        list(APPEND left_out_${key} "${name}")
        continue()
    elseif(suite MATCHES "Media$")
        set(kind media)
    elseif(suite MATCHES "Gui$")
        set(kind gui)
    elseif(suite MATCHES "Slow$")
        set(kind slow)
    else()
        set(kind unit)
    endif()
    if(is_realtime)
        set(label ${kind}-realtime)
    elseif(kind STREQUAL "gui" OR kind STREQUAL "slow")
        set(label ${kind})
    else()
        string(MD5 key "${suite}")
        if(NOT DEFINED suite_${key})
            set(suite_${key} "${suite}")
            set(label_${key} ${kind})
            set(count_${key} 0)
            list(APPEND suites ${key})
        endif()
        math(EXPR count_${key} "${count_${key}} + 1")
        continue()
    endif()
    # One process for this test alone, as the plain build registers it. A name starting with
    # DISABLED_ is registered disabled, as GoogleTest's own discovery does.
    fendra_add_ctest("${name}" "--gtest_filter=${name}" --gtest_also_run_disabled_tests)
    string(APPEND script "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY [=[${WORKING_DIR}]=] "
                         "SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==] LABELS ${label})\n")
    if(suite MATCHES "^DISABLED_" OR test MATCHES "^DISABLED_")
        string(APPEND script "set_tests_properties([=[${name}]=] PROPERTIES DISABLED TRUE)\n")
    endif()
    string(MD5 key "${suite}")
    list(APPEND alone_${key} "${name}")
endforeach()

# A suite's process runs every test of the suite but those registered alone or left out.
foreach(key ${suites})
    set(filter "${suite_${key}}.*")
    set(others ${alone_${key}} ${left_out_${key}})
    if(others)
        list(JOIN others ":" others)
        string(APPEND filter "-${others}")
    endif()
    set(name "${suite_${key}}.* (${binary})")
    fendra_add_ctest("${name}" "--gtest_filter=${filter}")
    string(APPEND script "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY [=[${WORKING_DIR}]=] "
                         "LABELS ${label_${key}} TIMEOUT ${SUITE_TIMEOUT} COST ${count_${key}})\n")
endforeach()

# Written whole and renamed, so ctest never reads half a list.
file(WRITE "${CTEST_FILE}.tmp" "${script}")
file(RENAME "${CTEST_FILE}.tmp" "${CTEST_FILE}")
