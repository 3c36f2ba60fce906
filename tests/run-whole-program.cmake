# Runs one GoogleTest program whole (every test of it in one process), as the
# shuffled pass and the sanitizer pass do, and makes a skipped test inside it
# visible to ctest: the program's output goes through as it comes; when the
# program passed but skipped tests, the last line names them after the
# marker "whole program passed with skipped tests:", which the ctest entry's
# SKIP_REGULAR_EXPRESSION turns into "Skipped" (and scripts/test.sh, under
# CI, into a failure). A program that fails fails, skips or not.
# Run by ctest (the entries <program>.Shuffled and <program>.Whole):
#   cmake -DPROGRAM=<test program> [-DARGS=<arguments>] -P run-whole-program.cmake
if(NOT PROGRAM)
  message(FATAL_ERROR "PROGRAM not set")
endif()
execute_process(COMMAND "${PROGRAM}" ${ARGS}
                RESULT_VARIABLE status
                OUTPUT_VARIABLE out ECHO_OUTPUT_VARIABLE
                ERROR_VARIABLE err ECHO_ERROR_VARIABLE)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "${PROGRAM} failed (${status})")
endif()
# GoogleTest's line for each skipped test: "[  SKIPPED ] Suite.Name (3 ms)".
string(REGEX MATCHALL "\\[  SKIPPED \\] [^ \n]+ \\([0-9]+ ms\\)" lines "${out}")
if(lines)
  set(names "")
  foreach(line ${lines})
    string(REGEX REPLACE "^\\[  SKIPPED \\] ([^ ]+) .*$" "\\1" name "${line}")
    string(APPEND names " ${name}")
  endforeach()
  message(STATUS "whole program passed with skipped tests:${names}")
endif()
