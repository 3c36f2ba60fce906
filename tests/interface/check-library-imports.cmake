# A library reports through its interface (results, error texts, the log
# handler a host may set): it never writes to the standard streams and never
# ends its host. Fails when a shared library calls one of the C or C++
# functions that do, by the undefined symbols it takes from the system, or
# writes to descriptor 2 (or 1) itself: a call of write or writev whose first
# argument is set to the constant 2 (or 1) just before it, found in the
# library's machine code (x86-64; elsewhere only the symbols are checked).
# Run by ctest (test LibrariesNeitherPrintNorEndTheProcess):
#   cmake -DNM=<nm> [-DOBJDUMP=<objdump>] -DLIBRARIES=<lib.so>[;<lib.so>...]
#         -P check-library-imports.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var NM LIBRARIES)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()

set(forbidden
  # The standard streams: C's stdout / stderr (and glibc's names of the
  # same objects), C++'s std::cout / cerr / clog and their wide forms.
  stdout stderr _IO_2_1_stdout_ _IO_2_1_stderr_
  _ZSt4cout _ZSt4cerr _ZSt4clog _ZSt5wcout _ZSt5wcerr _ZSt5wclog
  # Printing to standard output, or to a descriptor.
  printf vprintf puts putchar putchar_unlocked __printf_chk __vprintf_chk
  dprintf vdprintf __dprintf_chk __vdprintf_chk
  # Printing to a stream (here only ever a standard one: a library that
  # writes a file goes through a descriptor).
  fprintf vfprintf fputs fputc putc _IO_putc fwrite __fprintf_chk __vfprintf_chk
  fputs_unlocked fputc_unlocked putc_unlocked fwrite_unlocked
  # The C library's own reports to standard error (and syslog's, which falls
  # back to it).
  perror psignal psiginfo herror err errx verr verrx warn warnx vwarn vwarnx error error_at_line
  syslog vsyslog __syslog_chk __vsyslog_chk openlog
  # Failed assertions print and abort.
  __assert_fail __assert_perror_fail __assert
  # The ways out of the process.
  abort exit _exit _Exit quick_exit)

set(found "")
foreach(library ${LIBRARIES})
  execute_process(COMMAND ${NM} -D --undefined-only "${library}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE symbols ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${library}: ${err}")
  endif()
  string(REPLACE "\n" ";" lines "${symbols}")
  set(imports_write FALSE)
  foreach(line ${lines})
    # "                 U name@VERSION"
    string(REGEX REPLACE "^[ \t]*[A-Za-z][ \t]+([^@ \t]+).*$" "\\1" name "${line}")
    if(name IN_LIST forbidden)
      string(APPEND found "\n  ${library}: ${name}")
    endif()
    if(name STREQUAL "write" OR name STREQUAL "writev")
      set(imports_write TRUE)
    endif()
  endforeach()

  # write / writev to descriptor 1 or 2: the instructions before each call,
  # the last one that sets the first argument (%edi / %rdi) deciding.
  if(imports_write AND OBJDUMP)
    execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn "${library}"
                    COMMAND grep -E -B16 "(call|jmp)[ \t]+[0-9a-f]+ <(write|writev)@plt>"
                    RESULT_VARIABLE status OUTPUT_VARIABLE code ERROR_VARIABLE err)
    # grep's status is 1 when nothing matched: a library that imports
    # write calls it somewhere, so no match means the disassembly was not
    # read.
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "no call of write found in the machine code of ${library} (${OBJDUMP}): ${err}")
    endif()
    string(REPLACE ";" "," code "${code}")
    string(REPLACE "\n" ";" lines "${code}")
    set(descriptor "")
    foreach(line ${lines})
      if(line STREQUAL "--")
        set(descriptor "")
      elseif(line MATCHES "^ *([0-9a-f]+):[ \t]+(call|jmp)[ \t]+[0-9a-f]+ <(write|writev)@plt>")
        if(descriptor STREQUAL "1" OR descriptor STREQUAL "2")
          string(APPEND found "\n  ${library}: ${CMAKE_MATCH_3} to descriptor ${descriptor} at 0x${CMAKE_MATCH_1}")
        endif()
        set(descriptor "")
      elseif(line MATCHES "[ \t]call[ \t]")
        set(descriptor "")  # the first argument does not survive another call
      elseif(line MATCHES "[ \t]mov[lq]?[ \t]+\\$0x([0-9a-f]+),%[er]di$")
        set(descriptor "${CMAKE_MATCH_1}")
      elseif(line MATCHES ",%([er]di|dil)$")
        set(descriptor "")  # set from something else
      endif()
    endforeach()
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "the libraries print or end the process on their own:${found}")
endif()
message(STATUS "no library calls a printing or exiting function")
