# The public headers and where they sit under the one include folder a
# consumer puts on its path (<prefix>/include installed, <build>/include in a
# build tree), so that every header is included as <kvelta/...>:
#   jni/*.h           -> kvelta/
#   jni/logic/*.h     -> kvelta/logic/
#   host/*.h          -> kvelta/
#   host/platform/*.h -> kvelta/platform/
#   cascades/*.h      -> kvelta/cascades/  (declarations of the embedded texts)
# The headers include each other with quotes, relative to their place in this
# layout ("global.h" beside it, "../global.h" from a subfolder), so they
# resolve without any folder of their own on the include path.
#
# kvelta_public_headers(<out var>) sets <out var> to a list of pairs
# "<source file>|<folder below include/>". Globbed, so a new module's header
# is covered without touching this file. QPEXTesting.h (test hooks, debug
# getters) is for this project's tests and tools only: neither installed nor
# laid out for consumers.
function(kvelta_public_headers out_var)
  set(pairs)
  foreach(mapping "jni|kvelta" "jni/logic|kvelta/logic" "host|kvelta" "host/platform|kvelta/platform"
                  "cascades|kvelta/cascades")
    string(REPLACE "|" ";" mapping "${mapping}")
    list(GET mapping 0 source_dir)
    list(GET mapping 1 dest_dir)
    file(GLOB headers CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${source_dir}/*.h")
    list(FILTER headers EXCLUDE REGEX "/jni/QPEXTesting\\.h$")
    foreach(header ${headers})
      list(APPEND pairs "${header}|${dest_dir}")
    endforeach()
  endforeach()
  set(${out_var} ${pairs} PARENT_SCOPE)
endfunction()

# kvelta_stage_public_headers(<folder>) lays the public headers out under
# <folder> as they are installed (symbolic links to the sources, so an edited
# header is current at once; the folder is laid out afresh at every configure,
# which the glob above triggers when a header is added or removed). The build
# tree's libraries give <folder> as their include path, so a project that adds
# this source tree with add_subdirectory also writes <kvelta/...>.
function(kvelta_stage_public_headers stage_dir)
  kvelta_public_headers(pairs)
  file(REMOVE_RECURSE "${stage_dir}/kvelta")
  foreach(pair ${pairs})
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 header)
    list(GET pair 1 dest_dir)
    get_filename_component(name "${header}" NAME)
    file(MAKE_DIRECTORY "${stage_dir}/${dest_dir}")
    if(EXISTS "${stage_dir}/${dest_dir}/${name}")
      message(FATAL_ERROR "Two public headers are both installed as ${dest_dir}/${name}")
    endif()
    file(CREATE_LINK "${header}" "${stage_dir}/${dest_dir}/${name}" COPY_ON_ERROR SYMBOLIC)
  endforeach()
endfunction()
