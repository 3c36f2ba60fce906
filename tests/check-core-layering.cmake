# Keeps the core's includes running one way.
# - No include cycle anywhere in the core: a component is a module of jni/ or
#   jni/logic/ (its .h and its .cpp, or a header alone), and it depends on
#   every component whose header its files include. A cycle between
#   components fails, naming each component on it and the file that makes
#   every step.
# - The iris searches: the shared tables, the darkest-mean window and the
#   clock are leaves, and the accurate iris position (EyesSearchAids) and the
#   two-eye step use them without including the template search or the
#   interpreter library, which include them in turn.
# - The shared angle, distance and statistics functions sit below the
#   interpreter and the stages that use them (and need no clock).
# - The driver on top: no file of jni/ but the driver's own includes its
#   interface QPEX.h, so no stage can call back up into it.
# - The frame-wide modules below the stages include nothing of the core.
# Fails naming the file and the include that breaks the order. Run by ctest
# (test CoreIncludeLayering): cmake -DSOURCE_DIR=<source tree> -P check-core-layering.cmake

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
  "EyesValidator:EyesSearchStep.h,InterpreterLibrary.h"
  "SharedMath:InterpreterLibrary.h,Interpreter.h,interpreterClasses.h,filter.h,HeadPose.h,Clock.h")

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

# --- Include cycles between components ----------------------------------------
# Components by name: "X" for jni/X.h and jni/X.cpp, "logic/X" for jni/logic/.
# An include names a component by its header's file name, whatever the path
# written before it ("X.h", "../X.h", <kvelta/X.h>, <kvelta/logic/X.h>).
file(GLOB core_sources RELATIVE "${SOURCE_DIR}/jni"
     "${SOURCE_DIR}/jni/*.h" "${SOURCE_DIR}/jni/*.cpp" "${SOURCE_DIR}/jni/logic/*.h" "${SOURCE_DIR}/jni/logic/*.cpp")
list(SORT core_sources)
set(components "")
foreach(relative ${core_sources})
  string(REGEX REPLACE "\\.(h|cpp)$" "" component "${relative}")
  list(APPEND components "${component}")
  if(relative MATCHES "\\.h$")
    get_filename_component(name "${relative}" NAME)
    if(DEFINED component_of_${name})
      string(APPEND failures "  two headers of the core are named ${name}\n")
    endif()
    set(component_of_${name} "${component}")
  endif()
endforeach()
list(REMOVE_DUPLICATES components)

foreach(component ${components})
  set(deps_${component} "")
endforeach()
foreach(relative ${core_sources})
  string(REGEX REPLACE "\\.(h|cpp)$" "" component "${relative}")
  file(STRINGS "${SOURCE_DIR}/jni/${relative}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*" "\\1" header "${line}")
    get_filename_component(name "${header}" NAME)
    if(NOT DEFINED component_of_${name})
      continue()  # a system, OpenCV or generated header
    endif()
    set(target "${component_of_${name}}")
    if(target STREQUAL component)
      continue()
    endif()
    if(NOT target IN_LIST deps_${component})
      list(APPEND deps_${component} "${target}")
      set(edge_${component}__${target} "jni/${relative} includes ${header}")
    endif()
  endforeach()
endforeach()

# reach_<c>: every component c leads to (breadth first, parent links kept in
# parent_<c>__<d> for the shortest path from c to d).
foreach(component ${components})
  set(reached "")
  set(queue ${deps_${component}})
  foreach(d ${deps_${component}})
    set(parent_${component}__${d} "${component}")
  endforeach()
  while(queue)
    list(POP_FRONT queue current)
    if(current IN_LIST reached)
      continue()
    endif()
    list(APPEND reached "${current}")
    foreach(next ${deps_${current}})
      if(NOT next IN_LIST reached AND NOT DEFINED parent_${component}__${next})
        set(parent_${component}__${next} "${current}")
        list(APPEND queue "${next}")
      endif()
    endforeach()
  endwhile()
  set(reach_${component} ${reached})
endforeach()

# Each group of components that lead to each other is reported once, with
# the shortest cycle through its first member and every step's include.
set(grouped "")
foreach(component ${components})
  if(component IN_LIST grouped OR NOT component IN_LIST reach_${component})
    continue()
  endif()
  set(group "${component}")
  foreach(other ${reach_${component}})
    if(NOT other STREQUAL component AND component IN_LIST reach_${other})
      list(APPEND group "${other}")
    endif()
  endforeach()
  list(APPEND grouped ${group})
  # Walk the parent links back from the component to itself.
  set(path "${component}")
  set(current "${component}")
  while(TRUE)
    set(previous "${parent_${component}__${current}}")
    list(PREPEND path "${previous}")
    if(previous STREQUAL component)
      break()
    endif()
    set(current "${previous}")
  endwhile()
  list(JOIN path " -> " cycle_text)
  list(SORT group)
  list(JOIN group ", " group_text)
  string(APPEND failures "  include cycle ${cycle_text} (components that include each other: ${group_text})\n")
  list(LENGTH path steps)
  math(EXPR last "${steps} - 2")
  foreach(i RANGE 0 ${last})
    math(EXPR j "${i} + 1")
    list(GET path ${i} from)
    list(GET path ${j} to)
    string(APPEND failures "    ${edge_${from}__${to}}\n")
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "include layering broken:\n${failures}")
endif()
message(STATUS "include layering holds")
