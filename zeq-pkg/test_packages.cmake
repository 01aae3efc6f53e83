# Builds the packages that zeq-pkg's end-to-end tests read, once per test run
# (ctest runs it first, as the fixture the tests require), into OUT, which is
# made afresh. Every test process copies OUT instead of building them again.
#
#   p64, p128, p1472   the default runtime at 64, 128 and 1472 tiles
#                      (p1472.sym: its symbols file)
#   q64                a runtime that differs from it in one instruction
#   loop64             a runtime whose completion routine branches back to its
#                      start instead of parking the tile: it runs forever
#   trap64             a runtime that branches through m12 (the completion
#                      address) instead: into the completion word, which is data
#
# Each build's summary line goes to NAME.summary beside the package.
#
#   cmake -DCODEGEN=<zeq-codegen> -DSDK=<SDK root> -DRUNTIME=<runtime source> -DOUT=<dir> -P test_packages.cmake

foreach(variable CODEGEN SDK RUNTIME OUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "test_packages.cmake: -D${variable}=... is missing")
  endif()
endforeach()

file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
file(READ "${RUNTIME}" runtime)

# Writes the runtime with the one line `from` replaced by `to` to OUT/NAME.
function(edited_runtime name from to)
  string(FIND "${runtime}" "${from}" first)
  string(FIND "${runtime}" "${from}" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "test_packages.cmake: the line '${from}' must occur once in ${RUNTIME}")
  endif()
  string(REPLACE "${from}" "${to}" edited "${runtime}")
  file(WRITE "${OUT}/${name}" "${edited}")
endfunction()

edited_runtime(changed.S "        setzi   m14, 1\n" "        setzi   m14, 2\n")
set(parking "        brz     m15, .Lparked           # m15 is 0: stays here\n")
edited_runtime(loop.S "${parking}" "        brz     m15, zeq_stack_static_complete\n")
edited_runtime(trap.S "${parking}" "        br      m12\n")

# Builds OUT/NAME with the tests' environment: a kernel cache of its own, no
# SDK from the environment, no event log.
function(build name)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env --unset=KVASSEL_SDK_ENABLED --unset=ZEQ_LOG "TMPDIR=${OUT}"
            "ZEQ_KERNEL_CACHE=${OUT}/cache" "${CODEGEN}" ${name} --sdk "${SDK}" ${ARGN}
    WORKING_DIRECTORY "${OUT}"
    OUTPUT_FILE "${OUT}/${name}.summary"
    ERROR_VARIABLE errors
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "test_packages.cmake: building ${name} failed (${status}):\n${errors}")
  endif()
endfunction()

build(p64.zeqexe --tiles 64)
build(p128.zeqexe --tiles 128)
build(p1472.zeqexe --symbols p1472.sym)
build(q64.zeqexe --tiles 64 --runtime-source changed.S)
build(loop64.zeqexe --tiles 64 --runtime-source loop.S)
build(trap64.zeqexe --tiles 64 --runtime-source trap.S)
