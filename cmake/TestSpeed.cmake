# What makes the test suite build and run faster, with the same product:
# scripts/test (and scripts/main, whose build directory scripts/test reuses)
# turn it on with -DZEQ_TEST_SPEED=ON; a plain build goes without it.
#
# - Precompiled headers: the product libraries share one of fmt and the common
#   standard headers, the tests one of GoogleTest's too (zeq_precompile_headers,
#   called where each target is defined).
# - Each test program is compiled as one unit (zeq_test_program): its files
#   instantiate much the same templates (GoogleTest's, the standard library's,
#   JSON's), which separate files would each generate again, unoptimised and
#   instrumented. So the names a test file declares outside its functions, in
#   its unnamed namespace too, must differ from those of the other files of its
#   program. Without ZEQ_TEST_SPEED each file is compiled by itself, with its
#   own entry in compile_commands.json, and one that does not include what it
#   uses fails.
# - g++'s garbage collector runs only past 1 GB.
# - The test programs, and every program of a sanitized build, are linked with
#   lld where it is installed; the sanitized programs are not position
#   independent.
option(ZEQ_TEST_SPEED "Build the tests faster: precompiled headers, unity builds, lld (see cmake/TestSpeed.cmake)" OFF)

if(ZEQ_TEST_SPEED)
  # g++ collects its garbage whenever its heap has doubled, from 128 MB on,
  # which is a large part of an unoptimised compile. No file of this project
  # needs much more than a gigabyte (the largest is a test program compiled as
  # one unit, instrumented), so g++ collects only past 1 GB, and then once the
  # heap has grown fivefold: memory spent instead of time. The objects are the
  # same.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(--param=ggc-min-heapsize=1048576 --param=ggc-min-expand=400)
  endif()
  # lld links the large instrumented programs much faster than GNU ld; the
  # installed programs of a normal build keep the default linker.
  find_program(ZEQ_LLD NAMES ld.lld)
  if(ZEQ_SANITIZE)
    if(ZEQ_LLD)
      add_link_options(-fuse-ld=lld)
    endif()
    # Every program of a sanitized build, tests and tools alike, is dynamic
    # and starts once per test case or command, thousands of times a run.
    # Linked at a fixed address, a program starts without relocating the
    # instrumentation's many pointers.
    add_link_options(-no-pie)
  endif()
endif()

# zeq_precompile_headers(TARGET HEADERS HEADER... | REUSE_FROM OTHER
#                        [SKIP SOURCE...]) compiles TARGET with the given
# headers precompiled once, or with OTHER's. The set is kept small, since a
# file pays for loading all of it, whatever it uses. g++ 12 reports the false
# -Wstringop-overflow alarms of libstdc++'s inlined string code (see
# -Wno-restrict) when their header comes from a precompiled one, as if it were
# not a system header; the SKIP sources, where it does, parse their headers
# themselves. A fuzzing build (clang, with its own forced include) parses them
# too.
function(zeq_precompile_headers target)
  cmake_parse_arguments(P "" "REUSE_FROM" "HEADERS;SKIP" ${ARGN})
  if(NOT ZEQ_TEST_SPEED OR ZEQ_BUILD_FUZZERS)
    return()
  endif()
  if(P_REUSE_FROM)
    target_precompile_headers(${target} REUSE_FROM ${P_REUSE_FROM})
  else()
    target_precompile_headers(${target} PRIVATE ${P_HEADERS})
  endif()
  if(P_SKIP)
    set_source_files_properties(${P_SKIP} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                                PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# zeq_test_program(TARGET) compiles a test program as one unit and links it
# with lld where it is installed.
function(zeq_test_program target)
  if(NOT ZEQ_TEST_SPEED)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  if(ZEQ_LLD AND NOT ZEQ_SANITIZE)
    target_link_options(${target} PRIVATE -fuse-ld=lld)
  endif()
endfunction()
