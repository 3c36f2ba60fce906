# A library leaves the process's other libraries alone: it defines no symbol
# that a library it loads defines too (FFmpeg's setter of its log callback,
# say), since a host's calls of that name would reach the library instead
# of the other one, or the other way round. Fails when a dynamic symbol one
# of LIBRARIES defines (`nm -D --defined-only`, the same table the installed
# copies carry) is also defined by a library of its dependency closure
# (`ldd`, the libraries of this project left out). The standard library's
# template instantiations, which every C++ library built with it exports
# alike, and the symbols the static linker defines in every shared object
# are no finding.
# Run by ctest (test LibrariesDefineNoSymbolOfAnotherLibrary):
#   cmake -DNM=<nm> -DLIBRARIES=<lib.so>[;<lib.so>...] -DWORK_DIR=<scratch> -P check-foreign-symbols.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var NM LIBRARIES WORK_DIR)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()
find_program(LDD ldd REQUIRED)
find_program(GREP grep REQUIRED)
file(MAKE_DIRECTORY "${WORK_DIR}")

# The dynamic symbols `file` defines, names only (no version), one a line.
function(defined_symbols file out)
  execute_process(COMMAND ${NM} -D --defined-only --without-symbol-versions --format=just-symbols "${file}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE symbols ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${file}: ${err}")
  endif()
  set(${out} "${symbols}" PARENT_SCOPE)
endfunction()

# The standard library's own (as tests/interface/interface_scan.cpp tells
# them) and the linker's.
set(standard_library "^_Z(St|NSt|NKSt|NSa|NKSa|N9__gnu_cxx|NK9__gnu_cxx|ZSt|ZNSt|ZNKSt|GVZNSt|GVZNKSt|TVSt|TISt|TSSt|TVNSt|TINSt|TSNSt|TVN9__gnu_cxx|TIN9__gnu_cxx|TSN9__gnu_cxx)")
set(linker_symbols __bss_start _edata _end _init _fini)

set(found "")
foreach(library ${LIBRARIES})
  defined_symbols("${library}" symbols)
  string(REPLACE "\n" ";" symbols "${symbols}")
  # One line per symbol of its own, as `nm -A --format=posix` writes its
  # name: ": <name> " (after the file's name, before the symbol's type).
  set(patterns "")
  foreach(symbol ${symbols})
    if(symbol STREQUAL "" OR symbol IN_LIST linker_symbols OR symbol MATCHES "${standard_library}")
      continue()
    endif()
    string(APPEND patterns ": ${symbol} \n")
  endforeach()
  if(patterns STREQUAL "")
    message(FATAL_ERROR "${library} defines no symbol of its own: not read")
  endif()
  get_filename_component(name "${library}" NAME)
  set(patterns_file "${WORK_DIR}/${name}.patterns")
  file(WRITE "${patterns_file}" "${patterns}")

  execute_process(COMMAND ${LDD} "${library}" RESULT_VARIABLE status OUTPUT_VARIABLE closure ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "ldd failed on ${library}: ${err}")
  endif()
  string(REPLACE "\n" ";" lines "${closure}")
  set(dependencies "")
  foreach(line ${lines})
    if(line MATCHES "not found")
      message(FATAL_ERROR "${library}: a library it needs is not found: ${line}")
    else()
      set(path "")
      if(line MATCHES "=> (/[^ ]+)")
        set(path "${CMAKE_MATCH_1}")
      elseif(line MATCHES "^[ \t]*(/[^ ]+)")
        set(path "${CMAKE_MATCH_1}")
      endif()
      get_filename_component(dependency_name "${path}" NAME)
      if(path AND NOT dependency_name MATCHES "^libkvelta")  # this project's own libraries
        list(APPEND dependencies "${path}")
      endif()
    endif()
  endforeach()
  if(NOT dependencies)
    message(FATAL_ERROR "ldd names no library that ${library} needs:\n${closure}")
  endif()
  # Every dependency's symbols at once (one nm for the lot).
  execute_process(COMMAND ${NM} -A -D --defined-only --without-symbol-versions --format=posix ${dependencies}
                  COMMAND ${GREP} -F -f "${patterns_file}"
                  RESULTS_VARIABLE statuses OUTPUT_VARIABLE shared ERROR_VARIABLE err)
  list(GET statuses 0 nm_status)
  list(GET statuses 1 grep_status)
  if(NOT nm_status EQUAL 0 OR NOT grep_status MATCHES "^[01]$")
    message(FATAL_ERROR "reading the symbols of the libraries ${library} needs failed: ${err}")
  endif()
  string(REPLACE "\n" ";" shared "${shared}")
  foreach(line ${shared})
    if(line MATCHES "^(.*): ([^ ]+) ")
      get_filename_component(dependency_name "${CMAKE_MATCH_1}" NAME)
      string(APPEND found "\n  ${name} defines ${CMAKE_MATCH_2}, which ${dependency_name} defines")
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "the libraries define symbols of other libraries:${found}")
endif()
message(STATUS "no library defines a symbol of a library it loads")
