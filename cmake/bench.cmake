# Benchmark: the C limit module the runner measures against, and a short smoke
# run of the runner (bench.smoke) that fails only when the runner errors.
enable_language(C)
add_library(bench_climit MODULE ${CMAKE_SOURCE_DIR}/bench/climit.c)
target_include_directories(bench_climit PRIVATE ${LUA51_INCLUDE_DIR})
target_compile_options(bench_climit PRIVATE -O2 -Wall -Wextra -Werror)
set_target_properties(bench_climit PROPERTIES
  PREFIX "" OUTPUT_NAME climit
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)

add_test(NAME bench.smoke
  COMMAND ${LUA51_EXE} ${CMAKE_SOURCE_DIR}/bench/run.lua --smoke
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
set_tests_properties(bench.smoke PROPERTIES
  TIMEOUT 300 LABELS bench
  ENVIRONMENT "LUA_CPATH=${CMAKE_BINARY_DIR}/lua51/?.so\;${CMAKE_BINARY_DIR}/bench/?.so\;\;")

# The core ratios (bench/core.lua, also run in the ARM guests): one short round.
add_test(NAME bench.core.smoke
  COMMAND ${LUA51_EXE} ${CMAKE_SOURCE_DIR}/bench/core.lua --rounds 1 --batch 2 --tag smoke
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
set_tests_properties(bench.core.smoke PROPERTIES
  TIMEOUT 120 LABELS bench
  ENVIRONMENT "LUA_CPATH=${CMAKE_BINARY_DIR}/lua51/?.so\;${CMAKE_BINARY_DIR}/bench/?.so\;\;")

# The supervisor benchmark (bench/supervise.lua): the service its supervisors keep
# running, and a short smoke run of every step that fails only when a step fails.
add_executable(bench_service ${CMAKE_SOURCE_DIR}/bench/service.c)
target_compile_options(bench_service PRIVATE -O2 -Wall -Wextra -Werror)
set_target_properties(bench_service PROPERTIES
  OUTPUT_NAME service RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_test(NAME bench.supervise.smoke
  COMMAND ${LUA51_EXE} ${CMAKE_SOURCE_DIR}/bench/supervise.lua --smoke --build ${CMAKE_BINARY_DIR}
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
set_tests_properties(bench.supervise.smoke PROPERTIES TIMEOUT 120 LABELS bench)

# One wait against the number of its sources, as a list and as a wait set.
add_test(NAME bench.waitset.smoke
  COMMAND ${LUA51_EXE} ${CMAKE_SOURCE_DIR}/bench/waitset.lua --smoke --build ${CMAKE_BINARY_DIR}
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
set_tests_properties(bench.waitset.smoke PROPERTIES TIMEOUT 60 LABELS bench)

# Restart latency of examples/supervisor.lua against the least a supervisor does in C
# (bench/supervisor_c.c) and against the benchmark's runwright supervisor.
add_executable(bench_supervisor_c ${CMAKE_SOURCE_DIR}/bench/supervisor_c.c)
target_compile_options(bench_supervisor_c PRIVATE -O2 -Wall -Wextra -Werror)
set_target_properties(bench_supervisor_c PROPERTIES
  OUTPUT_NAME supervisor_c RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_test(NAME bench.restart.smoke
  COMMAND ${LUA51_EXE} ${CMAKE_SOURCE_DIR}/bench/restart.lua --smoke --build ${CMAKE_BINARY_DIR}
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
set_tests_properties(bench.restart.smoke PROPERTIES TIMEOUT 120 LABELS bench)

# The log sink benchmark (bench/logs.lua): the CPU time of each logger through wait4,
# and a short smoke run that fails when a step fails or the sink loses a line.
add_executable(bench_cputime ${CMAKE_SOURCE_DIR}/bench/cputime.c)
target_compile_options(bench_cputime PRIVATE -O2 -Wall -Wextra -Werror)
set_target_properties(bench_cputime PROPERTIES
  OUTPUT_NAME cputime RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_test(NAME bench.logs.smoke
  COMMAND ${LUA51_EXE} ${CMAKE_SOURCE_DIR}/bench/logs.lua --smoke --build ${CMAKE_BINARY_DIR}
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
set_tests_properties(bench.logs.smoke PROPERTIES TIMEOUT 120 LABELS bench)

# A start with service options against a plain one and the shell wrapper it replaces,
# and the forking-daemon race of the group kill (bench/options.lua): a short run.
add_test(NAME bench.options.smoke
  COMMAND ${LUA51_EXE} ${CMAKE_SOURCE_DIR}/bench/options.lua --smoke --build ${CMAKE_BINARY_DIR}
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
set_tests_properties(bench.options.smoke PROPERTIES TIMEOUT 120 LABELS bench)
