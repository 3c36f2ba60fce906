# Keeps the iris searches layered: the shared tables, the darkest-mean window
# and the clock are leaves, and the accurate iris position (EyesSearchAids)
# and the two-eye step use them without including the template search or the
# interpreter library, which include them in turn. Fails naming the file and
# the include that would close a cycle again. Run by ctest (test
# IrisSearchLayering): cmake -DSOURCE_DIR=<source tree> -P check-layering.cmake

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

if(failures)
  message(FATAL_ERROR "include layering broken:\n${failures}")
endif()
message(STATUS "include layering holds")
