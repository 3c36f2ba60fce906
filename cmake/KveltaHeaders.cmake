# The public headers: the library's installed interface, listed one by one,
# and where they sit under the one include folder a consumer puts on its path
# (<prefix>/include installed, <build>/include in a build tree), so that every
# header is included as <kvelta/...>:
#   jni/<name>.h           -> kvelta/<name>.h
#   jni/logic/<name>.h     -> kvelta/logic/<name>.h
#   host/<name>.h          -> kvelta/<name>.h
#   host/platform/<name>.h -> kvelta/platform/<name>.h
# The headers include each other with quotes, relative to their place in this
# layout ("KveltaTypes.h" beside it, "../KveltaExport.h" from a subfolder), so
# they resolve without any folder of their own on the include path.
#
# Only the interface is installed: the driver's header, its result record,
# the eye record and the conventions they follow, the debug reads, the
# one-frame detection and iris search, the value types they use, the export
# mark and the log handler; the host layer's engine (with its output and
# frame-error codes), delegate, exported functions, capture controller,
# motion start-up and filters, device table, analytics and recording, and
# the platform services a host configures. Every other header of jni/ and
# host/ (the stages, the host layer's own steps such as the engine's state
# and result queue, QPEXTesting.h with the driver's internals and test seams)
# stays in the source tree for the project's own programs.
#
# Adding a header to the interface: add its source path below. The tests
# check what that promises: InstalledLibraryConsumer compiles every listed
# header alone and all of them together beside an application's own names,
# and finds exactly these headers installed; InstalledInterfaceExported finds
# every function and variable they declare exported by the shared libraries
# (or inline) and every name at global scope prefixed.
set(KVELTA_PUBLIC_HEADERS
  # The core
  jni/KveltaExport.h
  jni/KveltaLog.h
  jni/KveltaTypes.h
  jni/QPEXConventions.h
  jni/QPEXEyes.h
  jni/QPEXResult.h
  jni/QPEX.h
  jni/QPEXDebug.h
  jni/QPEXDetect.h
  # The host layer
  host/AccelerometerFilter.h
  host/Device.h
  host/EngineOutput.h
  host/FrameError.h
  host/Initializer.h
  host/KVeltaDelegate.h
  host/KVeltaEngine.h
  host/KVeltaInterface.h
  host/KveltaAnalytics.h
  host/KveltaVersion.h
  host/MovieRecording.h
  host/Reciever.h
  # The platform services
  host/platform/CallbackScope.h
  host/platform/CameraFrame.h
  host/platform/DisplayLink.h
  host/platform/EventLoop.h
  host/platform/FrameSource.h
  host/platform/HostClock.h
  host/platform/HostConfig.h
  host/platform/Machine.h
  host/platform/MotionSource.h
  host/platform/MovieWriter.h
  host/platform/PictureFolder.h
  host/platform/PictureHeader.h
  host/platform/VideoFileReader.h)

# kvelta_public_headers(<out var>) sets <out var> to a list of pairs
# "<source file>|<folder below include/>", one per listed header.
function(kvelta_public_headers out_var)
  set(pairs)
  foreach(relative ${KVELTA_PUBLIC_HEADERS})
    set(header "${PROJECT_SOURCE_DIR}/${relative}")
    if(NOT EXISTS "${header}")
      message(FATAL_ERROR "cmake/KveltaHeaders.cmake lists ${relative}, which does not exist")
    endif()
    get_filename_component(source_dir "${relative}" DIRECTORY)
    if(source_dir STREQUAL "jni" OR source_dir STREQUAL "host")
      set(dest_dir "kvelta")
    elseif(source_dir STREQUAL "jni/logic")
      set(dest_dir "kvelta/logic")
    elseif(source_dir STREQUAL "host/platform")
      set(dest_dir "kvelta/platform")
    else()
      message(FATAL_ERROR "cmake/KveltaHeaders.cmake: ${relative} is outside jni/ and host/")
    endif()
    list(APPEND pairs "${header}|${dest_dir}")
  endforeach()
  set(${out_var} ${pairs} PARENT_SCOPE)
endfunction()

# kvelta_stage_public_headers(<folder>) lays the public headers out under
# <folder> as they are installed (symbolic links to the sources, so an edited
# header is current at once; the folder is laid out afresh at every
# configure) and writes <build>/kvelta-public-headers.txt, the installed
# paths below include/ one a line, for the tests. The build tree's libraries
# give <folder> as their include path, so a project that adds this source
# tree with add_subdirectory also writes <kvelta/...>.
function(kvelta_stage_public_headers stage_dir)
  kvelta_public_headers(pairs)
  file(REMOVE_RECURSE "${stage_dir}/kvelta")
  set(listing "")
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
    string(APPEND listing "${dest_dir}/${name}\n")
  endforeach()
  file(WRITE "${PROJECT_BINARY_DIR}/kvelta-public-headers.txt" "${listing}")
endfunction()
