# Proof columns: the suite against a sanitized module (asan.*), under valgrind
# memcheck (memcheck.*, label memcheck), and the fault interposer the fault tests preload.
enable_language(C)

set(PROOF_DIR ${CMAKE_BINARY_DIR}/proof)
file(MAKE_DIRECTORY ${PROOF_DIR})

# Fault interposer and its Lua control module, one shared object. Built without the
# sanitizer: it sits in front of the sanitizer runtime and forwards to it.
add_library(rwfault MODULE ${CMAKE_SOURCE_DIR}/tests/fault/inject.c)
target_include_directories(rwfault PRIVATE ${LUA51_INCLUDE_DIR})
# Plain names here, whatever offset and time widths the module is built with: the
# 64-bit host variants are defined beside them.
target_compile_options(rwfault PRIVATE -Wall -Wextra -Werror -O1 -g -fno-omit-frame-pointer
  -U_FILE_OFFSET_BITS -U_TIME_BITS)
target_link_libraries(rwfault PRIVATE dl)
# A name of its own: memcheck replaces the allocator of objects without one.
target_link_options(rwfault PRIVATE -Wl,-soname,rwfault-inject.so)
set_target_properties(rwfault PROPERTIES PREFIX "" OUTPUT_NAME inject
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fault)

# The same interposer for each Lua 5.2+ column (its control module is built against that
# version's headers), in fault/lua52 and so on.
foreach(v ${RUNWRIGHT_LUA5X_VERSIONS})
  add_library(rwfault_lua${v} MODULE ${CMAKE_SOURCE_DIR}/tests/fault/inject.c)
  foreach(p INCLUDE_DIRECTORIES COMPILE_OPTIONS LINK_LIBRARIES LINK_OPTIONS)
    get_target_property(value rwfault ${p})
    set_target_properties(rwfault_lua${v} PROPERTIES ${p} "${value}")
  endforeach()
  set_target_properties(rwfault_lua${v} PROPERTIES PREFIX "" OUTPUT_NAME inject
    INCLUDE_DIRECTORIES ${LUA${v}_INCLUDE_DIR}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fault/lua${v})
endforeach()

# The same interposer for the cross columns, built as their modules are built; on
# 64-bit targets, as on the host, with the plain names only.
foreach(cross "armhf:arm-linux-gnueabihf:-D_FILE_OFFSET_BITS=64"
    "aarch64:aarch64-linux-gnu:")
  string(REPLACE ":" ";" cross "${cross}")
  list(GET cross 0 t)
  list(GET cross 1 triple)
  list(GET cross 2 widths)
  separate_arguments(widths)
  string(TOUPPER ${t} T)
  find_program(${T}_GCC ${triple}-gcc)
  if(${T}_GCC AND TEST ${t}.fault_test)
    set(${T}_FAULTLIB ${CMAKE_BINARY_DIR}/${t}/fault/inject.so)
    add_custom_command(OUTPUT ${${T}_FAULTLIB}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/${t}/fault
      COMMAND ${${T}_GCC} -shared -fPIC -O1 -g -fno-omit-frame-pointer
        ${widths} -I${LUA51_INCLUDE_DIR} -Wall -Wextra -Werror
        -Wl,-soname,rwfault-inject.so -o ${${T}_FAULTLIB} ${CMAKE_SOURCE_DIR}/tests/fault/inject.c -ldl
      DEPENDS ${CMAKE_SOURCE_DIR}/tests/fault/inject.c VERBATIM)
    add_custom_target(rwfault_${t} ALL DEPENDS ${${T}_FAULTLIB})
  endif()
endforeach()

file(GLOB PROOF_TEST_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.lua)
set(PROOF_LUA_ENV_PATHS "LUA_PATH=${CMAKE_SOURCE_DIR}/tests/?.lua\;\;")

# The suite's own columns find the interposer next to their module folder.
foreach(column lua51 luajit)
  foreach(file ${PROOF_TEST_FILES})
    get_filename_component(stem ${file} NAME_WE)
    if(TEST ${column}.${stem})
      set_property(TEST ${column}.${stem} APPEND PROPERTY ENVIRONMENT
        "RUNWRIGHT_FAULTLIB=${CMAKE_BINARY_DIR}/fault/inject.so")
    endif()
  endforeach()
endforeach()
foreach(v ${RUNWRIGHT_LUA5X_VERSIONS})
  foreach(file ${PROOF_TEST_FILES})
    get_filename_component(stem ${file} NAME_WE)
    set_property(TEST lua${v}.${stem} APPEND PROPERTY ENVIRONMENT
      "RUNWRIGHT_FAULTLIB=${CMAKE_BINARY_DIR}/fault/lua${v}/inject.so")
  endforeach()
endforeach()

# One checked column: every test file run by `runner` (a script that runs the
# interpreter under the checker and fails on any report it left in its folder).
function(proof_column column moddir runner interp label timeout)
  set(configs)
  if(ARGN)
    set(configs CONFIGURATIONS ${ARGN})
  endif()
  foreach(file ${PROOF_TEST_FILES})
    get_filename_component(stem ${file} NAME_WE)
    add_test(NAME ${column}.${stem} ${configs}
      COMMAND ${runner} ${PROOF_DIR}/reports/${column}.${stem} ${interp}
        ${BUSTED_SCRIPT} --output=utfTerminal ${file}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(${column}.${stem} PROPERTIES
      TIMEOUT ${timeout} LABELS ${label}
      ENVIRONMENT "LUA_CPATH=${moddir}/?.so\;\;;${PROOF_LUA_ENV_PATHS};RUNWRIGHT_LUA=${interp};RUNWRIGHT_MODDIR=${moddir};RUNWRIGHT_FAULTLIB=${CMAKE_BINARY_DIR}/fault/inject.so;RUNWRIGHT_CHECKER=${column}")
  endforeach()
endfunction()

# Sanitizer column ----------------------------------------------------------
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
  OUTPUT_VARIABLE ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
if(ASAN_RUNTIME AND EXISTS "${ASAN_RUNTIME}" AND IS_ABSOLUTE "${ASAN_RUNTIME}")
  runwright_module(runwright_asan ${LUA51_INCLUDE_DIR} ${CMAKE_BINARY_DIR}/asan)
  target_compile_options(runwright_asan PRIVATE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-sanitize=vptr
    -fno-omit-frame-pointer -O1)
  target_link_options(runwright_asan PRIVATE -fsanitize=address,undefined)

  set(ASAN_LUA ${PROOF_DIR}/asan-lua)
  set(LSAN_SUPP ${CMAKE_SOURCE_DIR}/tests/fault/lsan.supp)
  # The runtime is preloaded through the loader's --preload, not LD_PRELOAD, so the
  # programs the tests start (sh, tr, perl, ...) run without it; what the caller
  # puts in LD_PRELOAD (the fault interposer) still comes first.
  execute_process(COMMAND readelf -l ${LUA51_EXE} OUTPUT_VARIABLE LUA51_PHDRS)
  string(REGEX MATCH "interpreter: ([^]]+)]" _ "${LUA51_PHDRS}")
  set(LUA51_LOADER ${CMAKE_MATCH_1})
  file(WRITE ${ASAN_LUA} "#!/bin/sh
# lua5.1 with the sanitizer runtime loaded into it, and only into it.
log=''
[ -n \"\$RW_CHECK_LOGDIR\" ] && log=\":log_path=\$RW_CHECK_LOGDIR/asan\"
ASAN_OPTIONS=\"detect_leaks=1:verify_asan_link_order=0:detect_stack_use_after_return=0:abort_on_error=0\$log\"
LSAN_OPTIONS=\"suppressions=${LSAN_SUPP}:print_suppressions=0\"
UBSAN_OPTIONS=\"print_stacktrace=1:halt_on_error=1\$log\"
export ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS
exec '${LUA51_LOADER}' --preload '${ASAN_RUNTIME}' '${LUA51_EXE}' \"\$@\"
")
  file(CHMOD ${ASAN_LUA} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  proof_column(asan ${CMAKE_BINARY_DIR}/asan ${CMAKE_SOURCE_DIR}/tests/fault/checked-run
    ${ASAN_LUA} sanitizer 600)
endif()

# Memory-check column (label memcheck; not part of the default `ctest -LE memcheck`).
find_program(VALGRIND_EXE valgrind)
if(VALGRIND_EXE)
  set(VG_LUA ${PROOF_DIR}/memcheck-lua)
  set(VG_SUPP ${CMAKE_SOURCE_DIR}/tests/fault/valgrind.supp)
  file(WRITE ${VG_LUA} "#!/bin/sh
# lua5.1 under memcheck; errors and definite leaks are left as reports in RW_CHECK_LOGDIR.
log=\${RW_CHECK_LOGDIR:-/tmp}/memcheck.%p
exec '${VALGRIND_EXE}' --tool=memcheck -q --vgdb=no --error-exitcode=97 --leak-check=full \\
  --show-leak-kinds=definite --errors-for-leak-kinds=definite \\
  --suppressions='${VG_SUPP}' --log-file=\"\$log\" '${LUA51_EXE}' \"\$@\"
")
  file(CHMOD ${VG_LUA} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  # Under memcheck the launcher's child is a fork and every wait takes far longer:
  # the column judges memory findings only; the behaviour is the other columns' job.
  # Registered for `ctest -C memcheck` only, so a plain ctest (make check) skips it.
  proof_column(memcheck ${CMAKE_BINARY_DIR}/lua51 ${CMAKE_SOURCE_DIR}/tests/fault/checked-run
    ${VG_LUA} memcheck 1800 memcheck)
  foreach(file ${PROOF_TEST_FILES})
    get_filename_component(stem ${file} NAME_WE)
    set_property(TEST memcheck.${stem} APPEND PROPERTY ENVIRONMENT "RW_CHECK_MEMORY_ONLY=1")
  endforeach()
endif()

# `cmake --build BUILD --target memcheck`: the memcheck column alone.
if(VALGRIND_EXE)
  add_custom_target(memcheck
    COMMAND ${CMAKE_CTEST_COMMAND} -C memcheck -L memcheck --output-on-failure
    DEPENDS runwright rwfault
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR} USES_TERMINAL)
endif()
