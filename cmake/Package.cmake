# The installed package of the library, included where the `norve` targets are made: the library,
# its headers with the generated version header, the CMake package (find_package(norve)) and the
# pkg-config file. The pkg-config file asks for no language standard: users pick C++20 or later.
# Each file belongs to an install component, which the Debian packages follow (cmake/Debian.cmake):
# `runtime` the shared library, `dev` everything to build against it.
include(CMakePackageConfigHelpers)

if(TARGET norve_shared)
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
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/norveConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/norveConfig.cmake
  INSTALL_DESTINATION ${norve_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/norveConfigVersion.cmake
  VERSION ${norve_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/norveConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/norveConfigVersion.cmake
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
# The file finds its prefix from where it lies (lib/pkgconfig, or lib/<multiarch>/pkgconfig when
# installed under /usr), so an installed tree can be moved; absolute directories stay as given.
file(RELATIVE_PATH NORVE_PC_PREFIX_FROM_PCFILEDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(NORVE_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(NORVE_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/norve.pc.in ${CMAKE_CURRENT_BINARY_DIR}/norve.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/norve.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)
