# Install rules: the core library and the host layer, their public headers
# under include/kvelta, a CMake package (find_package(kvelta) gives
# kvelta::kvelta and kvelta::host) and a pkg-config file for each library
# (kvelta.pc, kvelta-host.pc).
#
# Headers are installed by glob, so a new module's header in jni/ or
# jni/logic/ is covered without touching this file:
#   jni/*.h        -> include/kvelta/
#   jni/logic/*.h  -> include/kvelta/logic/
#   host/*.h       -> include/kvelta/
#   host/platform/*.h -> include/kvelta/platform/
#   cascades/*.h   -> include/kvelta/cascades/  (declarations of the embedded texts)
# The include paths of kvelta::kvelta are all three folders, so a consumer
# includes "QPEX.h" (or <kvelta/QPEX.h> with only the prefix's include/ on its path).

include(CMakePackageConfigHelpers)

set(KVELTA_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/kvelta" CACHE STRING
    "Folder, relative to the prefix, for the installed CMake package")
mark_as_advanced(KVELTA_INSTALL_CMAKEDIR)

install(TARGETS kvelta kvelta_host EXPORT kveltaTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

# QPEXTesting.h (test hooks, debug getters) is for this project's tests and tools only.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/jni/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvelta
        COMPONENT development FILES_MATCHING PATTERN "*.h" PATTERN "QPEXTesting.h" EXCLUDE)
# The logic/ folder is on the include path even while jni/logic/ has no header.
install(DIRECTORY DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvelta/logic COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvelta
        COMPONENT development FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/cascades/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvelta/cascades
        COMPONENT development FILES_MATCHING PATTERN "*.h" PATTERN "data" EXCLUDE)

install(EXPORT kveltaTargets NAMESPACE kvelta:: DESTINATION ${KVELTA_INSTALL_CMAKEDIR}
        COMPONENT development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kveltaConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kveltaConfig.cmake
  INSTALL_DESTINATION ${KVELTA_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kveltaConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kveltaConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/kveltaConfigVersion.cmake
        DESTINATION ${KVELTA_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config: the prefix is found from the .pc file's own folder (pcfiledir),
# so the file is right whatever prefix `cmake --install --prefix` chooses.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "kvelta.pc needs CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR relative to the prefix")
endif()
file(RELATIVE_PATH KVELTA_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" KVELTA_PC_TO_PREFIX "${KVELTA_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kvelta.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kvelta.pc @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kvelta-host.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kvelta-host.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kvelta.pc ${CMAKE_CURRENT_BINARY_DIR}/kvelta-host.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
