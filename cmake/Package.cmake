# The installed package of the library, included where the `norve` targets are made: the library,
# its headers with the generated version header, the CMake package (find_package(norve)) and the
# pkg-config file. The pkg-config file asks for no language standard: users pick C++20 or later.
# Each file belongs to an install component, which the Debian packages follow (cmake/Debian.cmake):
# `runtime` the shared library, `dev` everything to build against it.
include(CMakePackageConfigHelpers)
include(${PROJECT_SOURCE_DIR}/cmake/JsonAbi.cmake)

if(TARGET norve_shared)
  # Only the names of namespace norve are exported (cmake/libnorve.map).
  target_link_options(norve_shared PRIVATE
    "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/libnorve.map")
  set_property(TARGET norve_shared APPEND PROPERTY LINK_DEPENDS
    ${PROJECT_SOURCE_DIR}/cmake/libnorve.map)
  install(TARGETS norve_shared EXPORT norveTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()
install(TARGETS norve EXPORT norveTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/norve DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT dev)
install(FILES ${NORVE_VERSION_HEADER} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/norve COMPONENT dev)

set(norve_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/norve)
install(EXPORT norveTargets NAMESPACE norve:: DESTINATION ${norve_cmake_dir} COMPONENT dev)
# The package checks that a project sees nlohmann/json's namespace as the library does.
norve_json_namespace(NORVE_JSON_NAMESPACE)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/norveConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/norveConfig.cmake
  INSTALL_DESTINATION ${norve_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/norveConfigVersion.cmake
  VERSION ${norve_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/norveConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/norveConfigVersion.cmake ${NORVE_JSON_NAMESPACE_PROBE}
  DESTINATION ${norve_cmake_dir} COMPONENT dev)

# A static library needs its own dependencies on every consumer's link line; beside a shared one,
# they are what `pkg-config --static` adds.
if(BUILD_SHARED_LIBS)
  set(NORVE_PC_REQUIRES "nlohmann_json")
  set(NORVE_PC_REQUIRES_PRIVATE "libsodium libcurl simdjson")
  set(NORVE_PC_LIBS "")
  set(NORVE_PC_LIBS_PRIVATE "-pthread")
else()
  set(NORVE_PC_REQUIRES "nlohmann_json libsodium libcurl simdjson")
  set(NORVE_PC_REQUIRES_PRIVATE "")
  set(NORVE_PC_LIBS "-pthread")
  set(NORVE_PC_LIBS_PRIVATE "")
endif()
# Plain paths under the prefix of the install (`cmake --install --prefix` included), so that
# pkg-config recognises the system's include and library folders and leaves them out of its flags.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(NORVE_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(NORVE_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
# nlohmann/json's namespace in norve's names follows its version from 3.11 on (cmake/JsonAbi.cmake).
if(NORVE_JSON_NAMESPACE STREQUAL "nlohmann")
  set(NORVE_PC_JSON "nlohmann_json < 3.11")
else()
  set(NORVE_PC_JSON "nlohmann_json = ${nlohmann_json_VERSION}")
endif()
string(REPLACE "nlohmann_json" "${NORVE_PC_JSON}" NORVE_PC_REQUIRES "${NORVE_PC_REQUIRES}")
set(NORVE_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")  # left for the install step to fill in
configure_file(${PROJECT_SOURCE_DIR}/cmake/norve.pc.in ${CMAKE_CURRENT_BINARY_DIR}/norve.pc.in @ONLY)
# The prefix is known only when installing; the file is written then, and installed.
install(CODE "configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/norve.pc.in\"
  \"${CMAKE_CURRENT_BINARY_DIR}/norve.pc\" @ONLY)" COMPONENT dev)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/norve.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)
