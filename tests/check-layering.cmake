# Keeps the core's includes running one way.
# - The iris searches: the shared tables, the darkest-mean window and the
#   clock are leaves, and the accurate iris position (EyesSearchAids) and the
#   two-eye step use them without including the template search or the
#   interpreter library, which include them in turn.
# - The driver on top: no file of jni/ but the driver's own includes its
#   interface QPEX.h, so no stage can call back up into it.
# - The frame-wide modules below the stages include nothing of the core.
# Fails naming the file and the include that breaks the order. Run by ctest
# (test IrisSearchLayering): cmake -DSOURCE_DIR=<source tree> -P check-layering.cmake

cmake_minimum_required(VERSION 3.25)

# <module> <headers its .h and .cpp must not include>
set(rules
  "Clock:IrisSearch.h,EyesSearchAids.h,InterpreterLibrary.h,EyesSearchStep.h,QPEX.h"
  "IrisTables:IrisSearch.h,EyesSearchAids.h,DarkestMean.h,InterpreterLibrary.h"
  "DarkestMean:IrisSearch.h,EyesSearchAids.h,IrisTables.h,InterpreterLibrary.h"
  "EyesSearchAids:IrisSearch.h,EyesSearchStep.h,InterpreterLibrary.h"
  "EyesSearchStep:InterpreterLibrary.h"
  "EyeSearchGeometry:IrisSearch.h,EyesSearchAids.h,EyesSearchStep.h,InterpreterLibrary.h,QPEX.h"
  "EyeOpening:EyesSearchStep.h,InterpreterLibrary.h"
  "BlinkBands:EyesSearchStep.h,InterpreterLibrary.h"
  "EyesValidator:EyesSearchStep.h,InterpreterLibrary.h")

# The files of jni/ that may include QPEX.h: the driver, its interface and its
# test seams.
set(driver_files "QPEX.h" "QPEX.cpp" "QPEXTesting.h")

# Frame-wide modules below the stages: their .h and .cpp include no header of
# the core but their own.
set(leaf_modules "ForcedLoss")

set(failures "")
foreach(rule ${rules})
  string(REGEX REPLACE ":.*" "" module "${rule}")
  string(REGEX REPLACE "^[^:]*:" "" forbidden "${rule}")
  string(REPLACE "," ";" forbidden "${forbidden}")
  foreach(ext h cpp)
    set(file "${SOURCE_DIR}/jni/${module}.${ext}")
    if(NOT EXISTS "${file}")
      continue()
    endif()
    file(STRINGS "${file}" includes REGEX "^#include \"")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
      if(header IN_LIST forbidden)
        string(APPEND failures "  jni/${module}.${ext} includes ${header}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

file(GLOB_RECURSE core_files RELATIVE "${SOURCE_DIR}/jni" "${SOURCE_DIR}/jni/*.h" "${SOURCE_DIR}/jni/*.cpp")
foreach(relative ${core_files})
  if(relative IN_LIST driver_files)
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/jni/${relative}" includes REGEX "^#include [\"<]([^\">]*/)?QPEX\\.h[\">]")
  if(includes)
    string(APPEND failures "  jni/${relative} includes QPEX.h: only the driver may\n")
  endif()
endforeach()

foreach(module ${leaf_modules})
  foreach(ext h cpp)
    set(file "${SOURCE_DIR}/jni/${module}.${ext}")
    if(NOT EXISTS "${file}")
      if(ext STREQUAL "h")
        string(APPEND failures "  jni/${module}.h is missing\n")
      endif()
      continue()
    endif()
    # Quoted includes, and the core's own headers in angle brackets.
    file(STRINGS "${file}" includes REGEX "^#include (\"|<kvelta/)")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include [\"<]([^\">]+)[\">].*" "\\1" header "${line}")
      get_filename_component(name "${header}" NAME)
      if(NOT name STREQUAL "${module}.h")
        string(APPEND failures "  jni/${module}.${ext} includes ${header}: it sits below every stage\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "include layering broken:\n${failures}")
endif()
message(STATUS "include layering holds")
