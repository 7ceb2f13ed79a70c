# Debian packages of a build with the shared library, made by CPack's DEB generator (`cpack` in
# the build tree; scripts/package.sh does it all). One package per install component:
#
#   runtime  libnorve0     the shared library (its name follows the soname, libnorve.so.0)
#   dev      libnorve-dev  headers, the static library, the CMake package and norve.pc
#   tools    norve-tools   the norve command and norve-devserver (with their man pages and
#                          completion when the programs install them)
#
# Every package carries its copyright file and a Debian change log (libnorve-dev the project's
# CHANGELOG.md too); run-time dependencies come from dpkg-shlibdeps, and libnorve0 declares its
# soname in a shlibs file, so that programs built against it depend on this version or a later
# one of the same soname.
if(NOT BUILD_SHARED_LIBS)
  return()  # the packages hold the shared library; the static one alone makes none
endif()

include(${PROJECT_SOURCE_DIR}/cmake/JsonAbi.cmake)

set(NORVE_PACKAGE_MAINTAINER "norve maintainers <maintainers@norve.example>"
  CACHE STRING "The Maintainer field of the Debian packages: Name <address>")
set(NORVE_COPYRIGHT "2026 The norve authors")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norve)
set(CPACK_PACKAGE_VENDOR "The norve authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${NORVE_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
if(NORVE_BUILD_PROGRAMS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NORVE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE norve)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs link the library of this build, which no installed package holds yet.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/sdk/norve)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libnorve${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The shlibs file (programs built against 0.N depend on libnorve0 >= 0.N), the symbols file
# (cmake/debian/symbols: what dpkg-shlibdeps reads first, and what scripts/package.sh
# checks the library against), and the trigger that has the system run ldconfig once after
# installing or removing it, with no maintainer scripts of its own (cmake/debian/
# finish_packages.cmake takes out the ones CPack writes to call ldconfig).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers
  ${PROJECT_SOURCE_DIR}/cmake/debian/symbols)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_NORVE_LDCONFIG_TRIGGERED libnorve${PROJECT_VERSION_MAJOR})
# The library and its development files can be installed for several architectures at once.
set(CPACK_NORVE_MULTI_ARCH_SAME libnorve${PROJECT_VERSION_MAJOR} libnorve-dev)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/finish_packages.cmake)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "client SDK for the norve assertion server
norve is a C++20 client library for an assertion server. Agents build
claims (subject, predicate, object, confidence, source), validate them,
sign them with Ed25519 over a BLAKE2b-256 digest of their content and post
them, and ask the server for its skeptic analysis of a subject and
predicate: the competing values, their weight shares, a conflict score and
a resolution status.

This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libnorve-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
# What the headers include (nlohmann/json) and what norve.pc and the static library name. The
# library's names carry nlohmann/json's namespace, which from 3.11 on changes with every version
# (cmake/JsonAbi.cmake): the development files need the very version the library was built with.
norve_json_namespace(norve_json_namespace)
if(norve_json_namespace STREQUAL "nlohmann")
  set(norve_json_depends "nlohmann-json3-dev (>= ${nlohmann_json_VERSION}), nlohmann-json3-dev (<< 3.11~)")
else()
  string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)\\.([0-9]+).*" "\\1;\\2;\\3" json_parts
    "${nlohmann_json_VERSION}")
  list(GET json_parts 2 json_patch)
  math(EXPR json_patch "${json_patch} + 1")
  list(GET json_parts 0 json_major)
  list(GET json_parts 1 json_minor)
  set(norve_json_depends "nlohmann-json3-dev (>= ${nlohmann_json_VERSION}), \
nlohmann-json3-dev (<< ${json_major}.${json_minor}.${json_patch}~)")
endif()
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "${norve_json_depends}, libsodium-dev, libcurl4-openssl-dev | libcurl-dev, libsimdjson-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "client SDK for the norve assertion server (development files)
norve is a C++20 client library for an assertion server: agents build,
validate, sign and post claims, and ask the server for its analysis of
the competing values asserted for a subject and predicate.

This package holds the headers, the static library, the CMake package
(find_package(norve)) and the pkg-config file (norve.pc). Code that uses
it is C++20 or later.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME norve-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "command line and local server for the norve assertion SDK
Two programs built on the norve client library. norve is a command line
that makes agent keys, signs and posts assertions, queries the server's
skeptic analysis and checks signatures offline. norve-devserver is a local
stand-in for the assertion server, in memory or kept in an SQLite file,
so that programs using the SDK run end to end on one machine.")

# python3-norve: the Python package, for the python3 it was built with (its extension module's ABI).
if(TARGET norve_python)
  list(APPEND CPACK_COMPONENTS_ALL python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-norve)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
  # Its byte-compiled modules are made on install and removed on removal (py3compile, py3clean),
  # so a purge leaves no __pycache__ behind.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/python3-norve/postinst
    ${PROJECT_SOURCE_DIR}/cmake/debian/python3-norve/prerm)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  math(EXPR norve_python_next "${Python3_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), python3 (<< ${Python3_VERSION_MAJOR}.${norve_python_next})")
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION
    "Python bindings of the norve assertion SDK
The norve client SDK as the Python package norve: sign claims, post them
and read the server's skeptic analysis, synchronously or with asyncio
(norve.aio), with the C++ library's wire format, signatures and errors.
norve.testing starts norve-devserver (from norve-tools) for tests.")
endif()

# Each package's /usr/share/doc/<package>: the copyright file and the Debian change log.
set(norve_debian_dir ${PROJECT_BINARY_DIR}/debian)
string(TIMESTAMP NORVE_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${norve_debian_dir}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${norve_debian_dir}/changelog @ONLY)
# The project's own change log goes with the development files.
configure_file(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${norve_debian_dir}/CHANGELOG.md COPYONLY)
find_program(NORVE_GZIP gzip REQUIRED)
foreach(file changelog CHANGELOG.md)
  execute_process(COMMAND ${NORVE_GZIP} -9nf --keep ${norve_debian_dir}/${file}
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  install(FILES ${norve_debian_dir}/copyright ${norve_debian_dir}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
    COMPONENT ${component})
endforeach()
install(FILES ${norve_debian_dir}/CHANGELOG.md.gz
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_DEV_PACKAGE_NAME} COMPONENT dev)

include(CPack)
