# Installs a kvelta build into a scratch prefix, builds an example against
# the installed package and runs it on a clip standing in for the camera.
# What the example prints must match every regular expression of
# EXPECT_OUTPUT and none of REJECT_OUTPUT (each a list).
# When the clip is not fetched the example is built but not run, and the
# script says "SKIPPED:" (the test's skip expression): a test that could not
# run the example does not pass. Run by ctest (test InstalledExample):
#   cmake -DKVELTA_BINARY_DIR=<build> -DEXAMPLE_SOURCE_DIR=<examples/...>
#         -DEXAMPLE=<target> -DWORK_DIR=<scratch> [-DCONFIG=<config>]
#         [-DCXX_COMPILER=<c++>] [-DGENERATOR=<generator>] [-DEXAMPLE_FLAGS=<flags>]
#         [-DCLIP=<video file>] [-DEXPECT_OUTPUT=<regexes>] [-DREJECT_OUTPUT=<regexes>]
#         -P check-example.cmake
foreach(var KVELTA_BINARY_DIR EXAMPLE_SOURCE_DIR EXAMPLE WORK_DIR)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()

# Runs a command that must succeed; its output is left in run_output.
function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGV}")
    message(FATAL_ERROR "failed (${status}): ${command}\n${out}")
  endif()
  message(STATUS "${out}")
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(extra)
if(GENERATOR)
  list(APPEND extra -G "${GENERATOR}")
endif()
if(CXX_COMPILER)
  list(APPEND extra -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
endif()
set(config_args)
if(CONFIG)
  set(config_args --config ${CONFIG})
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run(${CMAKE_COMMAND} --install "${KVELTA_BINARY_DIR}" --prefix "${prefix}" ${config_args})
set(build "${WORK_DIR}/build")
run(${CMAKE_COMMAND} -S "${EXAMPLE_SOURCE_DIR}" -B "${build}" ${extra} -DCMAKE_BUILD_TYPE=Debug
    -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_CXX_FLAGS=${EXAMPLE_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXAMPLE_FLAGS}")
run(${CMAKE_COMMAND} --build "${build}")
if(CLIP AND EXISTS "${CLIP}")
  run("${build}/${EXAMPLE}" "${CLIP}" 2)
  foreach(expected IN LISTS EXPECT_OUTPUT)
    if(NOT run_output MATCHES "${expected}")
      message(FATAL_ERROR "${EXAMPLE} printed nothing that matches '${expected}'")
    endif()
  endforeach()
  foreach(rejected IN LISTS REJECT_OUTPUT)
    if(run_output MATCHES "${rejected}")
      message(FATAL_ERROR "${EXAMPLE} printed '${CMAKE_MATCH_0}' (matching '${rejected}')")
    endif()
  endforeach()
else()
  message(STATUS "SKIPPED: built ${EXAMPLE} but did not run it: the clip '${CLIP}' is absent "
                 "(scripts/fetch-test-data.sh fetches it)")
endif()
