# Install rules: the core library and the host layer, their public headers
# under include/kvelta (laid out by cmake/KveltaHeaders.cmake), a CMake
# package (find_package(kvelta) gives kvelta::kvelta and kvelta::host) and a
# pkg-config file for each library (kvelta.pc, kvelta-host.pc). A consumer
# puts only <prefix>/include on its include path and writes
# #include <kvelta/QPEX.h>.

include(CMakePackageConfigHelpers)

set(KVELTA_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/kvelta" CACHE STRING
    "Folder, relative to the prefix, for the installed CMake package")
mark_as_advanced(KVELTA_INSTALL_CMAKEDIR)

install(TARGETS kvelta kvelta_host EXPORT kveltaTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

kvelta_public_headers(header_pairs)
foreach(pair ${header_pairs})
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 header)
  list(GET pair 1 dest_dir)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dest_dir} COMPONENT development)
endforeach()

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
