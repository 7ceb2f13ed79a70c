# The nlohmann/json namespace that norve's interface carries. `norve::Value` is `nlohmann::json`,
# so the library's exported names mention it, and nlohmann/json 3.11 names its namespace after its
# version and settings (nlohmann::json_abi_v3_11_2; json_abi_diag_v3_11_2 with JSON_DIAGNOSTICS=1).
# A program that sees another namespace than the library's fails to link against it, so the CMake
# package (norveConfig.cmake) and the Debian package (cmake/Debian.cmake) check it up front.
#
# norve_json_namespace(<out-var>) sets <out-var> to that namespace as the library's sources see
# it, "nlohmann" for a version without such names, from a probe compiled with the project's flags
# and nlohmann_json::nlohmann_json's usage requirements (cmake/json_namespace_probe.cpp).
set(NORVE_JSON_NAMESPACE_PROBE ${CMAKE_CURRENT_LIST_DIR}/json_namespace_probe.cpp)

function(norve_json_namespace out)
  set(key "${nlohmann_json_VERSION}|${CMAKE_CXX_COMPILER}|${CMAKE_CXX_FLAGS}")
  if(DEFINED CACHE{NORVE_JSON_NAMESPACE} AND "$CACHE{NORVE_JSON_NAMESPACE_KEY}" STREQUAL key)
    set(${out} "$CACHE{NORVE_JSON_NAMESPACE}" PARENT_SCOPE)
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/CMakeFiles/norve_json_namespace)
  try_compile(built ${dir} SOURCES ${NORVE_JSON_NAMESPACE_PROBE}
    LINK_LIBRARIES nlohmann_json::nlohmann_json
    CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
    COPY_FILE ${dir}/probe
    OUTPUT_VARIABLE log
    NO_CACHE)
  if(NOT built)
    message(FATAL_ERROR "norve: cannot compile a program with nlohmann/json:\n${log}")
  endif()
  file(STRINGS ${dir}/probe found REGEX "norve-json-namespace=[^!]*!" LIMIT_COUNT 1)
  string(REGEX REPLACE ".*norve-json-namespace=([^!]*)!.*" "\\1" namespace "${found}")
  string(REGEX REPLACE "[ \t]" "" namespace "${namespace}")
  if(NOT namespace MATCHES "^nlohmann(::[A-Za-z0-9_]+)?$")
    message(FATAL_ERROR "norve: cannot tell nlohmann/json's namespace (the probe says '${found}')")
  endif()
  set(NORVE_JSON_NAMESPACE "${namespace}" CACHE INTERNAL "nlohmann/json's namespace in norve's names")
  set(NORVE_JSON_NAMESPACE_KEY "${key}" CACHE INTERNAL "")
  set(${out} "${namespace}" PARENT_SCOPE)
endfunction()
