# Every C++ snippet of the README builds against the library, as an
# application would build it: read from README.md when the test runs, each
# fenced block marked cpp (or c++) is a source file of its own, compiled with
# only the library's include folder (<kvelta/...>) and OpenCV's on the path,
# and linked into a shared object against the shared libraries (and the
# OpenCV libraries they bring) with every symbol resolved (-Wl,--no-undefined),
# so a name the library does not declare, a missing include or a call that
# does not link fails. The snippet's inline functions (a class written in
# the snippet) are emitted too (-fkeep-inline-functions), so their calls are
# linked as well.
# Run by ctest (test ReadmeSnippetsBuild):
#   cmake -DREADME=<README.md> -DWORK_DIR=<scratch> -DCXX_COMPILER=<c++>
#         -DINCLUDE_DIR=<build>/include [-DSYSTEM_INCLUDE_DIRS=<dirs>]
#         -DLIBRARIES=<libkvelta.so;libkvelta_host.so;OpenCV's> [-DFLAGS=<extra compile and link flags>]
#         -P check-readme-snippets.cmake
foreach(var README WORK_DIR CXX_COMPILER INCLUDE_DIR LIBRARIES)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# The snippets with the README line each starts on, the text walked line by
# line (not as a CMake list, which would split at semicolons and join lines
# across square brackets).
file(READ "${README}" text)
string(LENGTH "${text}" length)
set(position 0)
set(count 0)
set(inside FALSE)
set(line_number 0)
set(snippet_files)
while(position LESS length)
  string(SUBSTRING "${text}" ${position} -1 rest)
  string(FIND "${rest}" "\n" end)
  if(end EQUAL -1)
    set(line "${rest}")
    set(position ${length})
  else()
    string(SUBSTRING "${rest}" 0 ${end} line)
    math(EXPR position "${position} + ${end} + 1")
  endif()
  math(EXPR line_number "${line_number} + 1")
  if(NOT inside AND line MATCHES "^[ \t]*```[ \t]*(cpp|c\\+\\+|C\\+\\+)[ \t]*$")
    set(inside TRUE)
    math(EXPR count "${count} + 1")
    math(EXPR first "${line_number} + 1")
    set(source "${WORK_DIR}/readme-line-${first}.cpp")
    # A line directive: the compiler's messages name the README's own lines.
    file(WRITE "${source}" "#line ${first} \"README.md\"\n")
    list(APPEND snippet_files "${source}")
  elseif(inside AND line MATCHES "^[ \t]*```[ \t]*$")
    set(inside FALSE)
  elseif(inside)
    file(APPEND "${source}" "${line}\n")
  endif()
endwhile()
if(inside)
  message(FATAL_ERROR "${README}: the C++ snippet from line ${first} is not closed")
endif()
if(count EQUAL 0)
  message(FATAL_ERROR "${README}: no C++ snippet found (a fenced block marked cpp); the test would check nothing")
endif()

set(include_args -I "${INCLUDE_DIR}")
foreach(dir ${SYSTEM_INCLUDE_DIRS})
  list(APPEND include_args -isystem "${dir}")
endforeach()
separate_arguments(extra_flags UNIX_COMMAND "${FLAGS}")
set(failures "")
foreach(source ${snippet_files})
  get_filename_component(stem "${source}" NAME_WE)
  execute_process(COMMAND "${CXX_COMPILER}" -std=c++17 -Wall -Wextra -Wpedantic -Werror -fPIC -shared
                          -fkeep-inline-functions
                          ${extra_flags} ${include_args} "${source}" -o "${WORK_DIR}/${stem}.so"
                          -Wl,--no-undefined ${LIBRARIES}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(APPEND failures "\n${stem}:\n${out}${err}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "C++ snippets of ${README} do not build:${failures}")
endif()
message(STATUS "${count} C++ snippets of the README build and link against the library")
