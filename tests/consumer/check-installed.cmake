# Installs a kvelta build into a scratch prefix and builds and runs the
# consumer program against it, through the CMake package and through
# pkg-config. Run by ctest (test InstalledLibraryConsumer):
#   cmake -DKVELTA_BINARY_DIR=<build> -DCONSUMER_SOURCE_DIR=<tests/consumer>
#         -DWORK_DIR=<scratch> [-DCONFIG=<config>] [-DCXX_COMPILER=<c++>]
#         [-DGENERATOR=<generator>] [-DCONSUMER_FLAGS=<extra compile and link flags>]
#         [-DINSTALL_BINDIR=<bin>] [-DEXPECT_TOOLS=ON] [-DCLIP=<a face clip>]
#         -P check-installed.cmake
# With EXPECT_TOOLS the installed command-line tools must be there and run.
# With a CLIP that exists, kvelta_consumer_clip tracks it.
# Beside the two CMake builds, the consumer is also compiled and linked by
# hand with the flags `pkg-config --cflags --libs` gives, as a Makefile
# would, and run without LD_LIBRARY_PATH: the flags alone must let the
# program find the libraries.
# With -DKVELTA_SOURCE_DIR=<source tree> (and no KVELTA_BINARY_DIR) it builds
# the consumer with kvelta added through add_subdirectory instead (test
# SubdirectoryConsumer).
foreach(var CONSUMER_SOURCE_DIR WORK_DIR)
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
  set(compiler_args -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
endif()

file(REMOVE_RECURSE "${WORK_DIR}")

if(KVELTA_SOURCE_DIR AND NOT KVELTA_BINARY_DIR)
  set(build "${WORK_DIR}/build-subdirectory")
  run(${CMAKE_COMMAND} -S "${CONSUMER_SOURCE_DIR}" -B "${build}" ${generator_args} ${compiler_args}
      -DCMAKE_BUILD_TYPE=Debug -DKVELTA_CONSUMER_VIA=subdirectory "-DKVELTA_SOURCE_DIR=${KVELTA_SOURCE_DIR}")
  run(${CMAKE_COMMAND} --build "${build}" --parallel 4)
  run("${build}/kvelta_consumer")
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

foreach(header kvelta/QPEX.h kvelta/global.h kvelta/Clock.h kvelta/IrisSearch.h kvelta/Reciever.h
               kvelta/platform/FrameSource.h lib/cmake/kvelta/kveltaConfig.cmake lib/pkgconfig/kvelta.pc
               lib/pkgconfig/kvelta-host.pc)
  if(NOT EXISTS "${prefix}/${header}" AND NOT EXISTS "${prefix}/include/${header}")
    file(GLOB_RECURSE found RELATIVE "${prefix}" "${prefix}/*/${header}")
    if(NOT found)
      message(FATAL_ERROR "${header} not installed under ${prefix}")
    endif()
  endif()
endforeach()

# The driver's test hooks and debug getters stay out of the installed headers.
file(GLOB_RECURSE testing_headers "${prefix}/*/QPEXTesting.h")
if(testing_headers)
  message(FATAL_ERROR "QPEXTesting.h installed: ${testing_headers}")
endif()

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
  run(${env_args} ${CMAKE_COMMAND} -S "${CONSUMER_SOURCE_DIR}" -B "${build}" ${generator_args}
      ${compiler_args} -DCMAKE_BUILD_TYPE=Debug -DKVELTA_CONSUMER_VIA=${via} ${find_args}
      "-DCMAKE_CXX_FLAGS=${CONSUMER_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_FLAGS}")
  run(${CMAKE_COMMAND} --build "${build}")
  run("${build}/kvelta_consumer")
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
