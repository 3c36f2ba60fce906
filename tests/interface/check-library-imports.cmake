# A library reports through its interface (results, error texts, the log
# handler a host may set): it never writes to the standard streams and never
# ends its host. Fails when a shared library calls one of the C or C++
# functions that do, by the undefined symbols it takes from the system.
# Run by ctest (test LibrariesNeitherPrintNorEndTheProcess):
#   cmake -DNM=<nm> -DLIBRARIES=<lib.so>[;<lib.so>...] -P check-library-imports.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var NM LIBRARIES)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()

# stdout/stderr and std::cout/cerr/clog (and their wide forms), the C
# printing functions, and the ways out of the process.
set(forbidden
  stdout stderr _ZSt4cout _ZSt4cerr _ZSt4clog _ZSt5wcout _ZSt5wcerr _ZSt5wclog
  printf vprintf puts putchar perror __printf_chk __vprintf_chk
  fprintf vfprintf fputs fputc putc fwrite __fprintf_chk __vfprintf_chk
  abort exit _exit _Exit quick_exit)

set(found "")
foreach(library ${LIBRARIES})
  execute_process(COMMAND ${NM} -D --undefined-only "${library}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE symbols ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${library}: ${err}")
  endif()
  string(REPLACE "\n" ";" lines "${symbols}")
  foreach(line ${lines})
    # "                 U name@VERSION"
    string(REGEX REPLACE "^[ \t]*[A-Za-z][ \t]+([^@ \t]+).*$" "\\1" name "${line}")
    if(name IN_LIST forbidden)
      string(APPEND found "\n  ${library}: ${name}")
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "the libraries print or end the process on their own:${found}")
endif()
message(STATUS "no library calls a printing or exiting function")
