# What the installed headers promise, against what the shared libraries
# export. Installs a kvelta build into a scratch prefix, parses one
# translation unit that includes every installed header with clang (its JSON
# syntax tree, the system headers in a precompiled header so that the tree
# holds only kvelta's declarations) and hands it to kvelta_interface_scan,
# which fails on
# - a function, static data member or global variable declared in an
#   installed header that neither shared library exports and that is not
#   inline (a program that uses it fails to link);
# - a class with virtual functions defined in a library whose virtual table
#   or type information is not exported;
# - a name at global scope without the KV / QPEX prefix (an application may
#   define it too), unless tests/interface/allowed-global-names.txt lists it.
# Run by ctest (test InstalledInterfaceExported):
#   cmake -DKVELTA_BINARY_DIR=<build> -DWORK_DIR=<scratch> -DCLANGXX=<clang++>
#         -DSCAN=<kvelta_interface_scan> -DALLOWED_NAMES=<allowed-global-names.txt>
#         [-DOPENCV_INCLUDE_DIRS=<dirs>] [-DCONFIG=<config>] -P check-interface.cmake
foreach(var KVELTA_BINARY_DIR WORK_DIR SCAN ALLOWED_NAMES)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()
if(NOT CLANGXX OR NOT EXISTS "${CLANGXX}")
  message(FATAL_ERROR "clang++ not found: it parses the installed headers (scripts/install-deps.sh installs it)")
endif()

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGV}")
    message(FATAL_ERROR "failed (${status}): ${command}\n${out}${err}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
set(config_args)
if(CONFIG)
  set(config_args --config ${CONFIG})
endif()
run(${CMAKE_COMMAND} --install "${KVELTA_BINARY_DIR}" --prefix "${prefix}" ${config_args})

file(GLOB_RECURSE headers RELATIVE "${prefix}/include" "${prefix}/include/kvelta/*.h")
list(SORT headers)
if(NOT headers)
  message(FATAL_ERROR "no header installed under ${prefix}/include/kvelta")
endif()

# The system and OpenCV headers the installed headers include, precompiled.
set(system_includes "")
foreach(header ${headers})
  file(STRINGS "${prefix}/include/${header}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*<")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>.*" "\\1" included "${line}")
    if(NOT included MATCHES "^kvelta/")
      list(APPEND system_includes "${included}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES system_includes)
list(SORT system_includes)
set(pch_text "")
foreach(included ${system_includes})
  string(APPEND pch_text "#include <${included}>\n")
endforeach()
file(WRITE "${WORK_DIR}/system.h" "${pch_text}")

set(include_args -I "${prefix}/include")
foreach(dir ${OPENCV_INCLUDE_DIRS})
  list(APPEND include_args -isystem "${dir}")
endforeach()
set(clang_args -std=c++17 ${include_args})
run(${CLANGXX} ${clang_args} -x c++-header "${WORK_DIR}/system.h" -o "${WORK_DIR}/system.pch")

set(tu_text "")
foreach(header ${headers})
  string(APPEND tu_text "#include <${header}>\n")
endforeach()
file(WRITE "${WORK_DIR}/every-header.cpp" "${tu_text}")
execute_process(COMMAND ${CLANGXX} ${clang_args} -include-pch "${WORK_DIR}/system.pch"
                        -Xclang -ast-dump=json -fsyntax-only "${WORK_DIR}/every-header.cpp"
                OUTPUT_FILE "${WORK_DIR}/every-header.json" ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "clang++ could not parse the installed headers:\n${err}")
endif()

# The dynamic symbols the shared libraries define.
file(GLOB libraries "${prefix}/lib*/libkvelta.so" "${prefix}/lib*/*/libkvelta.so"
                    "${prefix}/lib*/libkvelta_host.so" "${prefix}/lib*/*/libkvelta_host.so")
list(LENGTH libraries count)
if(NOT count EQUAL 2)
  message(FATAL_ERROR "expected libkvelta.so and libkvelta_host.so under ${prefix}, found: ${libraries}")
endif()
set(symbols "")
foreach(library ${libraries})
  execute_process(COMMAND nm -D --defined-only --format=posix "${library}"
                  OUTPUT_VARIABLE out RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm failed on ${library}: ${err}")
  endif()
  string(REGEX REPLACE "([^ \n]+) [^\n]*" "\\1" names "${out}")
  string(APPEND symbols "${names}")
endforeach()
file(WRITE "${WORK_DIR}/symbols.txt" "${symbols}")

execute_process(COMMAND "${SCAN}" "${WORK_DIR}/every-header.json" "${prefix}/include/kvelta/"
                        "${WORK_DIR}/symbols.txt" "${ALLOWED_NAMES}"
                OUTPUT_VARIABLE findings ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  string(REPLACE "${prefix}/include/" "" findings "${findings}")
  message(FATAL_ERROR "the installed headers promise what the libraries do not give:\n${findings}${err}")
endif()
list(LENGTH headers header_count)
message(STATUS "${header_count} installed headers: every declaration exported or inline, every global name prefixed")
