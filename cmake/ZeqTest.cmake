# How test code is compiled and test programs are registered (ZEQ_BUILD_TESTS).
include(GoogleTest)

# zeq_test_code(TARGET) compiles a target of test code without optimisation
# (-O0), since it runs once and the code under test keeps the build's level
# (optimising the tables of cases costs far more to compile than it saves).
function(zeq_test_code target)
  target_compile_options(${target} PRIVATE -O0)
endfunction()

# zeq_test(NAME SOURCES... LIBS ... [PROPERTIES ...]) builds one GoogleTest
# program and registers its cases, with the given test properties. Each case
# is registered under the name GoogleTest gives it (what --gtest_filter
# takes), without the parameter's value, which would make the name and every
# ctest line as long as the value's printed bytes.
function(zeq_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  zeq_test_code(${name})
  zeq_precompile_headers(${name} REUSE_FROM zeq_testing)
  zeq_test_program(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} zeq_testing GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    ZEQ_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ZEQ_BINARY_DIR="${PROJECT_BINARY_DIR}"
    ZEQ_YAML2OBJ="${YAML2OBJ}"
    ZEQ_CAPNP_TOOL="${CAPNP_TOOL}")
  gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 900 ${T_PROPERTIES})
endfunction()
