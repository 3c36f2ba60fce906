# Installs a kvelta build into a scratch prefix and builds and runs the
# consumer program against it, through the CMake package and through
# pkg-config. Run by ctest (test InstalledLibraryConsumer):
#   cmake -DKVELTA_BINARY_DIR=<build> -DCONSUMER_SOURCE_DIR=<tests/consumer>
#         -DWORK_DIR=<scratch> [-DCONFIG=<config>] [-DCXX_COMPILER=<c++>]
#         [-DGENERATOR=<generator>] [-DCONSUMER_FLAGS=<extra compile and link flags>]
#         [-DCLIP=<a face clip the consumer tracks, when it exists>] -P check-installed.cmake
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
  run("${build}/kvelta_consumer" ${consumer_args})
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
  run("${build}/kvelta_consumer" ${consumer_args})
endforeach()
