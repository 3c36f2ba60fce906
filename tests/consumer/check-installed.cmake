# Installs a kvelta build into a scratch prefix and builds and runs the
# consumer program against it, through the CMake package and through
# pkg-config. Run by ctest (test InstalledLibraryConsumer):
#   cmake -DKVELTA_BINARY_DIR=<build> -DCONSUMER_SOURCE_DIR=<tests/consumer>
#         -DWORK_DIR=<scratch> [-DCONFIG=<config>] [-DCXX_COMPILER=<c++>]
#         [-DC_COMPILER=<cc>] [-DGENERATOR=<generator>] [-DCONSUMER_FLAGS=<extra compile and link flags>]
#         [-DINSTALL_BINDIR=<bin>] [-DEXPECT_TOOLS=ON] [-DCLIP=<a face clip>]
#         -DVERSION=<major.minor.patch> -P check-installed.cmake
# With EXPECT_TOOLS the installed command-line tools must be there and run.
# With a CLIP that exists, kvelta_consumer_clip tracks it.
# Beside the two CMake builds, the consumer is also compiled and linked by
# hand with the flags `pkg-config --cflags --libs` gives, as a Makefile
# would, and run without LD_LIBRARY_PATH: the flags alone must let the
# program find the libraries; so is the C program, with a C compiler. The C
# program reads the library's version and must find VERSION.
# The CMake package's components (core, host) are asked for one by one, and
# an unknown one is refused.
# With -DKVELTA_SOURCE_DIR=<source tree> (and no KVELTA_BINARY_DIR) it builds
# the consumer with kvelta added through add_subdirectory instead (test
# SubdirectoryConsumer).
foreach(var CONSUMER_SOURCE_DIR WORK_DIR VERSION)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGV}")
    message(FATAL_ERROR "failed (${status}): ${command}\n${out}")
  endif()
  message(STATUS "${out}")
endfunction()

set(consumer_args)
if(CLIP AND EXISTS "${CLIP}")
  set(consumer_args "${CLIP}")
endif()

set(generator_args)
if(GENERATOR)
  set(generator_args -G "${GENERATOR}")
endif()
set(compiler_args)
if(CXX_COMPILER)
  list(APPEND compiler_args -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
endif()
if(C_COMPILER)
  list(APPEND compiler_args -DCMAKE_C_COMPILER=${C_COMPILER})
endif()

file(REMOVE_RECURSE "${WORK_DIR}")

if(KVELTA_SOURCE_DIR AND NOT KVELTA_BINARY_DIR)
  set(build "${WORK_DIR}/build-subdirectory")
  run(${CMAKE_COMMAND} -S "${CONSUMER_SOURCE_DIR}" -B "${build}" ${generator_args} ${compiler_args}
      -DCMAKE_BUILD_TYPE=Debug -DKVELTA_CONSUMER_VIA=subdirectory "-DKVELTA_SOURCE_DIR=${KVELTA_SOURCE_DIR}")
  run(${CMAKE_COMMAND} --build "${build}" --parallel 4)
  run("${build}/kvelta_consumer")
  run("${build}/kvelta_consumer_c" "${VERSION}")
  if(consumer_args)
    run("${build}/kvelta_consumer_clip" ${consumer_args})
  endif()
  return()
endif()
if(NOT KVELTA_BINARY_DIR)
  message(FATAL_ERROR "KVELTA_BINARY_DIR not set")
endif()

set(prefix "${WORK_DIR}/prefix")

set(config_args)
if(CONFIG)
  set(config_args --config ${CONFIG})
endif()
run(${CMAKE_COMMAND} --install "${KVELTA_BINARY_DIR}" --prefix "${prefix}" ${config_args})

foreach(file lib/cmake/kvelta/kveltaConfig.cmake lib/pkgconfig/kvelta.pc lib/pkgconfig/kvelta-host.pc)
  if(NOT EXISTS "${prefix}/${file}")
    file(GLOB_RECURSE found RELATIVE "${prefix}" "${prefix}/*/${file}")
    if(NOT found)
      message(FATAL_ERROR "${file} not installed under ${prefix}")
    endif()
  endif()
endforeach()

# Exactly the headers cmake/KveltaHeaders.cmake lists are installed: the
# interface, and none of the stages' headers (global.h, Settings.h,
# IrisSearch.h...) or the driver's test seams (QPEXTesting.h).
file(STRINGS "${KVELTA_BINARY_DIR}/kvelta-public-headers.txt" listed)
file(GLOB_RECURSE installed RELATIVE "${prefix}/include" "${prefix}/include/*")
list(SORT listed)
list(SORT installed)
if(NOT listed)
  message(FATAL_ERROR "${KVELTA_BINARY_DIR}/kvelta-public-headers.txt lists no header")
endif()
if(NOT listed STREQUAL installed)
  set(extra ${installed})
  list(REMOVE_ITEM extra ${listed})
  set(missing ${listed})
  list(REMOVE_ITEM missing ${installed})
  message(FATAL_ERROR "the installed headers are not the listed interface (cmake/KveltaHeaders.cmake):\n"
                      "  installed, not listed: ${extra}\n  listed, not installed: ${missing}")
endif()

# The library's own steps are declared in headers that stay in the source
# tree: no installed header offers them to a program (the core's step for a
# child of fork(), which the host layer's fork handler runs).
set(internal_names QPEXAfterFork)
foreach(header ${installed})
  file(READ "${prefix}/include/${header}" text)
  foreach(name ${internal_names})
    string(REGEX MATCH "[^A-Za-z0-9_]${name}[^A-Za-z0-9_]" found "${text}")
    if(found)
      message(FATAL_ERROR "the installed ${header} declares ${name}, the library's own step, not its interface")
    endif()
  endforeach()
endforeach()

# The tools: installed side by side in the prefix's program folder, and they
# run from there with no search path set.
if(EXPECT_TOOLS)
  if(NOT INSTALL_BINDIR)
    set(INSTALL_BINDIR bin)
  endif()
  foreach(tool kvelta-track kvelta-detect kvelta-iris)
    set(program "${prefix}/${INSTALL_BINDIR}/${tool}")
    if(NOT EXISTS "${program}")
      message(FATAL_ERROR "${tool} not installed as ${program}")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH "${program}" --version
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0 OR NOT out MATCHES "^${tool} [0-9]")
      message(FATAL_ERROR "installed ${tool} --version failed (${status}): ${out}${err}")
    endif()
  endforeach()
endif()

# The package's components: each alone gives its target (host brings core
# with it), none named gives both, an unknown one is refused (an optional
# unknown one is not).
set(probe "${WORK_DIR}/components")
file(MAKE_DIRECTORY "${probe}")
file(WRITE "${probe}/CMakeLists.txt" [=[
cmake_minimum_required(VERSION 3.25)
project(kvelta_components LANGUAGES CXX)
function(expect what)
  if(NOT (${ARGN}))
    message(FATAL_ERROR "find_package(kvelta ...): ${what}")
  endif()
endfunction()
find_package(kvelta REQUIRED COMPONENTS host)
expect("COMPONENTS host gives kvelta::host and kvelta::kvelta"
       kvelta_host_FOUND AND TARGET kvelta::host AND TARGET kvelta::kvelta)
find_package(kvelta REQUIRED COMPONENTS core)
expect("COMPONENTS core gives kvelta::kvelta" kvelta_core_FOUND AND TARGET kvelta::kvelta)
find_package(kvelta REQUIRED)
expect("no component named gives both" kvelta_FOUND AND kvelta_core_FOUND AND kvelta_host_FOUND)
find_package(kvelta QUIET COMPONENTS core nonesuch)
expect("an unknown component is refused" NOT kvelta_FOUND AND NOT kvelta_nonesuch_FOUND)
find_package(kvelta QUIET COMPONENTS core OPTIONAL_COMPONENTS nonesuch)
expect("an optional unknown component is no failure" kvelta_FOUND AND NOT kvelta_nonesuch_FOUND)
]=])
run(${CMAKE_COMMAND} -S "${probe}" -B "${probe}/build" ${generator_args} ${compiler_args}
    -DCMAKE_PREFIX_PATH=${prefix})

foreach(via package pkgconfig)
  set(build "${WORK_DIR}/build-${via}")
  # pkg-config finds kvelta.pc through PKG_CONFIG_PATH only: the prefix is
  # not handed to it through CMAKE_PREFIX_PATH.
  if(via STREQUAL "package")
    set(find_args -DCMAKE_PREFIX_PATH=${prefix})
    set(env_args)
  else()
    file(GLOB_RECURSE pc_files "${prefix}/*/kvelta.pc")
    list(GET pc_files 0 pc_file)
    get_filename_component(pc_dir "${pc_file}" DIRECTORY)
    set(find_args -DPKG_CONFIG_USE_CMAKE_PREFIX_PATH=OFF)
    set(env_args ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir})
  endif()
  # The headers themselves are checked once, through the package.
  if(via STREQUAL "package")
    set(header_check_args -DKVELTA_CONSUMER_HEADER_CHECKS=ON)
  else()
    set(header_check_args -DKVELTA_CONSUMER_HEADER_CHECKS=OFF)
  endif()
  run(${env_args} ${CMAKE_COMMAND} -S "${CONSUMER_SOURCE_DIR}" -B "${build}" ${generator_args}
      ${compiler_args} -DCMAKE_BUILD_TYPE=Debug -DKVELTA_CONSUMER_VIA=${via} ${find_args} ${header_check_args}
      "-DCMAKE_CXX_FLAGS=${CONSUMER_FLAGS}" "-DCMAKE_C_FLAGS=${CONSUMER_FLAGS}"
      "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_FLAGS}")
  run(${CMAKE_COMMAND} --build "${build}")
  run("${build}/kvelta_consumer")
  run("${build}/kvelta_consumer_c" "${VERSION}")
  if(consumer_args)
    run("${build}/kvelta_consumer_clip" ${consumer_args})
  endif()
endforeach()

file(GLOB_RECURSE pc_files "${prefix}/*/kvelta.pc")
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir "${pc_file}" DIRECTORY)

# kvelta.pc requires OpenCV exactly when an installed header includes it.
file(GLOB_RECURSE installed_headers "${prefix}/*/kvelta/*.h")
set(headers_use_opencv FALSE)
foreach(header ${installed_headers})
  file(STRINGS "${header}" opencv_includes REGEX "^#include <opencv2/")
  if(opencv_includes)
    set(headers_use_opencv TRUE)
    break()
  endif()
endforeach()
file(STRINGS "${pc_file}" requires_lines REGEX "^Requires:")
set(pc_requires_opencv FALSE)
if(requires_lines MATCHES "opencv4")
  set(pc_requires_opencv TRUE)
endif()
if(NOT headers_use_opencv STREQUAL pc_requires_opencv)
  message(FATAL_ERROR "kvelta.pc requires OpenCV: ${pc_requires_opencv}, installed headers include it: "
                      "${headers_use_opencv}")
endif()

# By hand, as a Makefile would: `c++ main.cpp $(pkg-config --cflags --libs
# kvelta kvelta-host)`, then run with no LD_LIBRARY_PATH.
find_program(PKG_CONFIG_EXECUTABLE NAMES pkg-config pkgconf REQUIRED)
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir}
                        ${PKG_CONFIG_EXECUTABLE} --cflags --libs kvelta kvelta-host
                RESULT_VARIABLE status OUTPUT_VARIABLE pc_flags ERROR_VARIABLE err
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config --cflags --libs kvelta kvelta-host failed: ${err}")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(extra_flags UNIX_COMMAND "${CONSUMER_FLAGS}")
set(compiler c++)
if(CXX_COMPILER)
  set(compiler "${CXX_COMPILER}")
endif()
set(by_hand "${WORK_DIR}/by-hand/kvelta_consumer")
file(MAKE_DIRECTORY "${WORK_DIR}/by-hand")
run(${compiler} -std=c++17 ${extra_flags} "${CONSUMER_SOURCE_DIR}/main.cpp" ${pc_flags} -o "${by_hand}")
run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH "${by_hand}")
# The C program, as a C project's Makefile would build it: `cc version.c
# $(pkg-config --cflags --libs kvelta)`.
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir}
                        ${PKG_CONFIG_EXECUTABLE} --cflags --libs kvelta
                RESULT_VARIABLE status OUTPUT_VARIABLE pc_c_flags ERROR_VARIABLE err
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config --cflags --libs kvelta failed: ${err}")
endif()
separate_arguments(pc_c_flags UNIX_COMMAND "${pc_c_flags}")
set(c_compiler cc)
if(C_COMPILER)
  set(c_compiler "${C_COMPILER}")
endif()
set(by_hand_c "${WORK_DIR}/by-hand/kvelta_consumer_c")
run(${c_compiler} -std=c99 -Wall -Wextra -Wpedantic -Werror ${extra_flags} "${CONSUMER_SOURCE_DIR}/version.c"
    ${pc_c_flags} -o "${by_hand_c}")
run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH "${by_hand_c}" "${VERSION}")
