# norve_add_test(<target> SOURCES <file>... [LIBRARIES <lib>...] [INCLUDES <dir>...]
#                [DEFINITIONS <NAME=value>...] [DEPENDS <target>...] [PROPERTIES <name> <value>...])
#
# One GoogleTest program, the same way in every suite: linked with gtest_main and the shared
# norve_testing library (testing/), built with the project's warnings, and its tests registered
# with CTest as "<target>.<Suite>.<Test>". DEPENDS names programs the tests run (built first);
# PROPERTIES are extra CTest properties of every test, such as RESOURCE_LOCK for a fixed port.
include(GoogleTest)

function(norve_add_test target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" ""
    "SOURCES;LIBRARIES;INCLUDES;DEFINITIONS;DEPENDS;PROPERTIES")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "norve_add_test(${target}): no SOURCES")
  endif()
  add_executable(${target} ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} norve_testing GTest::gtest
    GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${arg_INCLUDES})
  target_compile_definitions(${target} PRIVATE ${arg_DEFINITIONS})
  if(arg_DEPENDS)
    add_dependencies(${target} ${arg_DEPENDS})
  endif()
  norve_warnings(${target})
  gtest_discover_tests(${target} TEST_PREFIX "${target}." DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 ${arg_PROPERTIES})
endfunction()
