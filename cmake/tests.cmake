# The test matrix: every busted file under every interpreter column.
#   lua51.<stem>, luajit.<stem>  host interpreters
#   lua52.<stem>, lua53.<stem>, lua54.<stem>
#                                the same against Lua 5.2, 5.3 and 5.4 (RUNWRIGHT_LUA5X)
#   armhf.<stem>                 Debian's armhf lua5.1 under qemu-arm, with the cross-built module
#   aarch64.<stem>               Debian's arm64 lua5.1 under qemu-aarch64, likewise
#                                (both: cmake/target-columns.cmake)
#   lua51-nobody.<stem>          lua5.1 as uid/gid 65534 (only when configured as root)
# Each column is a CTest label: `ctest -L armhf`.
find_program(BUSTED_SCRIPT busted REQUIRED)
include(${CMAKE_SOURCE_DIR}/cmake/floor.cmake)
find_program(LUA51_EXE lua5.1 REQUIRED)
find_program(LUAJIT_EXE luajit)
# Each version whose headers gave a module needs its interpreter.
foreach(v ${RUNWRIGHT_LUA5X_VERSIONS})
  string(REGEX REPLACE "^5" "5." dotted ${v})
  find_program(LUA${v}_EXE lua${dotted})
  if(NOT LUA${v}_EXE)
    message(FATAL_ERROR "lua${v} column: ${LUA${v}_INCLUDE_DIR} is there but not lua${dotted}; "
      "run tools/deps.sh (or configure with -DRUNWRIGHT_LUA5X=OFF)")
  endif()
endforeach()

set(RUNWRIGHT_ARMHF AUTO CACHE STRING "armhf column: AUTO (when the tools are there), ON (required), OFF")
set_property(CACHE RUNWRIGHT_ARMHF PROPERTY STRINGS AUTO ON OFF)
set(RUNWRIGHT_ARMHF_SYSROOT ${CMAKE_SOURCE_DIR}/.deps/armhf-sysroot CACHE PATH
  "Unpacked armhf lua5.1 and busted's C modules (tools/sysroot.sh armhf)")
set(RUNWRIGHT_AARCH64 AUTO CACHE STRING "aarch64 column: AUTO (when the tools are there), ON (required), OFF")
set_property(CACHE RUNWRIGHT_AARCH64 PROPERTY STRINGS AUTO ON OFF)
set(RUNWRIGHT_AARCH64_SYSROOT ${CMAKE_SOURCE_DIR}/.deps/aarch64-sysroot CACHE PATH
  "Unpacked arm64 lua5.1 and busted's C modules (tools/sysroot.sh aarch64)")
set(RUNWRIGHT_NOBODY AUTO CACHE STRING "lua51-nobody column: AUTO (when root), ON (required), OFF")
set_property(CACHE RUNWRIGHT_NOBODY PROPERTY STRINGS AUTO ON OFF)

file(GLOB RUNWRIGHT_TEST_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.lua)

# runwright_test_column(column moddir interp... [RUNNER cmd...] [TREE dir] [TIMEOUT s]
#                       [FIXTURES name] [ENV var=value...])
#   moddir: folder of runwright.so; interp: command that runs a Lua script, also handed
#   to the tests (RUNWRIGHT_LUA) for child interpreters; RUNNER: put before interp for
#   the busted run only; TREE: folder holding tests/ (the source tree).
function(runwright_test_column column moddir)
  cmake_parse_arguments(PARSE_ARGV 2 col "" "TREE;TIMEOUT;FIXTURES" "RUNNER;ENV")
  set(interp ${col_UNPARSED_ARGUMENTS})
  string(REPLACE ";" " " interp_words "${interp}")
  set(tree ${CMAKE_SOURCE_DIR})
  if(col_TREE)
    set(tree ${col_TREE})
  endif()
  set(timeout 300)
  if(col_TIMEOUT)
    set(timeout ${col_TIMEOUT})
  endif()
  set(env "LUA_CPATH=${moddir}/?.so\;\;;LUA_PATH=${tree}/tests/?.lua\;\;;RUNWRIGHT_LUA=${interp_words};RUNWRIGHT_MODDIR=${moddir}")
  foreach(e ${col_ENV})
    string(APPEND env ";${e}")
  endforeach()
  foreach(file ${RUNWRIGHT_TEST_FILES})
    get_filename_component(name ${file} NAME)
    get_filename_component(stem ${file} NAME_WE)
    add_test(NAME ${column}.${stem}
      COMMAND ${col_RUNNER} ${interp} ${BUSTED_SCRIPT} --output=utfTerminal ${tree}/tests/${name}
      WORKING_DIRECTORY ${tree})
    set_tests_properties(${column}.${stem} PROPERTIES
      TIMEOUT ${timeout} LABELS ${column} ENVIRONMENT "${env}")
    if(col_FIXTURES)
      set_tests_properties(${column}.${stem} PROPERTIES FIXTURES_REQUIRED ${col_FIXTURES})
    endif()
  endforeach()
endfunction()

function(runwright_column_unavailable option column why)
  if(${option} STREQUAL "ON")
    message(FATAL_ERROR "${column} column required (${option}=ON) but ${why}")
  endif()
  message(STATUS "${column} column: off (${why})")
endfunction()

# --- The cross columns (cmake/target-columns.cmake): armhf_on, aarch64_on.
include(${CMAKE_CURRENT_LIST_DIR}/target-columns.cmake)
set(cross_targets armhf aarch64)
foreach(t ${cross_targets})
  runwright_cross_detect(${t})
endforeach()

# --- Run as root, tests drop privileges for some children (setpriv), and the
# lua51-nobody column runs as uid 65534 throughout. That user must reach the tests, the
# modules and the armhf runtime. A tree it cannot reach (a clone under /root) is copied,
# at every ctest run, to a folder under /tmp it can; all columns then run from the copy.
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(SETPRIV_EXE setpriv)
set(drop ${SETPRIV_EXE} --reuid=65534 --regid=65534 --clear-groups)
set(nobody_on FALSE)
set(runroot ${CMAKE_BINARY_DIR})  # where the armhf wrapper goes
set(tree ${CMAKE_SOURCE_DIR})
set(mod_lua51 ${CMAKE_BINARY_DIR}/lua51)
set(mod_luajit ${CMAKE_BINARY_DIR}/luajit)
foreach(v ${RUNWRIGHT_LUA5X_VERSIONS})
  set(mod_lua${v} ${CMAKE_BINARY_DIR}/lua${v})
endforeach()
foreach(t ${cross_targets})
  string(TOUPPER ${t} T)
  set(mod_${t} ${CMAKE_BINARY_DIR}/${t}/lua51)
  set(${t}_sys ${RUNWRIGHT_${T}_SYSROOT})
endforeach()
set(tree_fixture "")
if(uid STREQUAL "0" AND SETPRIV_EXE)
  set(probe test -r ${CMAKE_SOURCE_DIR}/tests/helpers.lua -a -x ${CMAKE_BINARY_DIR})
  foreach(t ${cross_targets})
    if(${t}_on)
      list(APPEND probe -a -r ${${t}_sys}/usr/bin/lua5.1)
    endif()
  endforeach()
  execute_process(COMMAND ${drop} ${probe} RESULT_VARIABLE reach)
  set(public ${CMAKE_BINARY_DIR}/public)
  if(NOT reach EQUAL 0)
    string(MD5 tag ${CMAKE_BINARY_DIR})
    string(SUBSTRING ${tag} 0 12 tag)
    set(public /tmp/runwright-${tag})
    set(runroot ${public})
    set(tree ${public})
    set(mod_lua51 ${public}/lua51)
    set(mod_luajit ${public}/luajit)
    foreach(v ${RUNWRIGHT_LUA5X_VERSIONS})
      set(mod_lua${v} ${public}/lua${v})
    endforeach()
    foreach(t ${cross_targets})
      set(mod_${t} ${public}/${t})
      set(${t}_sys ${public}/${t}-sysroot)
    endforeach()
  endif()
  file(MAKE_DIRECTORY ${public})
  # a folder under /tmp someone else made first is not ours to fill as root
  execute_process(COMMAND stat -c %u ${public} OUTPUT_VARIABLE owner OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT owner STREQUAL "0")
    message(FATAL_ERROR "${public} is not owned by root; remove it")
  endif()

  set(copy_args -DPUBLIC=${public})
  if(NOT reach EQUAL 0)
    list(APPEND copy_args -DSOURCE=${CMAKE_SOURCE_DIR} -DMOD_LUA51=$<TARGET_FILE:runwright>)
    if(TARGET runwright_jit)
      list(APPEND copy_args -DMOD_LUAJIT=$<TARGET_FILE:runwright_jit>)
    endif()
    foreach(v ${RUNWRIGHT_LUA5X_VERSIONS})
      list(APPEND copy_args -DMOD_LUA${v}=$<TARGET_FILE:runwright_lua${v}>)
    endforeach()
    foreach(t ${cross_targets})
      if(${t}_on)
        string(TOUPPER ${t} T)
        list(APPEND copy_args -DMOD_${T}=${CMAKE_BINARY_DIR}/${t}/lua51/runwright.so
          -DSYSROOT_${T}=${RUNWRIGHT_${T}_SYSROOT})
      endif()
    endforeach()
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/public-tree.cmake [=[
# Makes the folder uid 65534 works in (run by ctest before the tests): its TMPDIR, and,
# when it cannot reach the build, copies of the tests, the modules and the cross runtimes.
file(MAKE_DIRECTORY ${PUBLIC}/tmp)
set(modes "0755|." "1777|tmp")
if(SOURCE)
  file(REMOVE_RECURSE ${PUBLIC}/tests)
  file(COPY ${SOURCE}/tests DESTINATION ${PUBLIC})
  foreach(m LUA51 LUAJIT LUA52 LUA53 LUA54 ARMHF AARCH64)
    if(MOD_${m})
      string(TOLOWER ${m} dir)
      file(COPY ${MOD_${m}} DESTINATION ${PUBLIC}/${dir})
      list(APPEND modes "-R|u+rwX,go+rX,go-w|${dir}")
    endif()
  endforeach()
  foreach(m ARMHF AARCH64)
    if(SYSROOT_${m})
      string(TOLOWER ${m} dir)
      file(COPY ${SYSROOT_${m}}/ DESTINATION ${PUBLIC}/${dir}-sysroot)
      list(APPEND modes "-R|u+rwX,go+rX,go-w|${dir}-sysroot")
    endif()
  endforeach()
  list(APPEND modes "-R|u+rwX,go+rX,go-w|tests")
endif()
foreach(mode_paths ${modes})
  string(REPLACE "|" ";" mode_paths "${mode_paths}")
  execute_process(COMMAND chmod ${mode_paths} WORKING_DIRECTORY ${PUBLIC} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "chmod ${mode_paths} in ${PUBLIC} failed")
  endif()
endforeach()
]=])
  add_test(NAME public.tree
    COMMAND ${CMAKE_COMMAND} ${copy_args} -P ${CMAKE_BINARY_DIR}/public-tree.cmake)
  set_tests_properties(public.tree PROPERTIES FIXTURES_SETUP runwright_public)
  if(NOT reach EQUAL 0)
    set(tree_fixture FIXTURES runwright_public)
    message(STATUS "test tree: ${public} (uid 65534 cannot reach ${CMAKE_BINARY_DIR})")
  endif()

  if(NOT RUNWRIGHT_NOBODY STREQUAL "OFF")
    set(nobody_on TRUE)
  endif()
elseif(NOT RUNWRIGHT_NOBODY STREQUAL "OFF")
  if(NOT uid STREQUAL "0")
    runwright_column_unavailable(RUNWRIGHT_NOBODY lua51-nobody "not configured as root")
  else()
    runwright_column_unavailable(RUNWRIGHT_NOBODY lua51-nobody "setpriv (util-linux) missing")
  endif()
endif()

# --- Host columns.
runwright_test_column(lua51 ${mod_lua51} ${LUA51_EXE} TREE ${tree} ${tree_fixture})
if(TARGET runwright_jit AND LUAJIT_EXE)
  runwright_test_column(luajit ${mod_luajit} ${LUAJIT_EXE} TREE ${tree} ${tree_fixture})
endif()
foreach(v ${RUNWRIGHT_LUA5X_VERSIONS})
  runwright_test_column(lua${v} ${mod_lua${v}} ${LUA${v}_EXE} TREE ${tree} ${tree_fixture})
  message(STATUS "lua${v} column: on (${LUA${v}_EXE})")
endforeach()

# --- The cross columns: armhf and aarch64, each its module and its interpreter.
foreach(t ${cross_targets})
  if(${t}_on)
    runwright_cross_column(${t} ${mod_${t}} ${${t}_sys} ${runroot} ${tree_fixture})
  endif()
endforeach()

if(armhf_on)
  # The target module loads on glibc 2.28 and later.
  runwright_symbol_floor(runwright_armhf 2.28
    FILE ${CMAKE_BINARY_DIR}/armhf/lua51/runwright.so LABELS armhf)

  # Y2038: time_t is 32-bit in the target build, so only src/sys.cpp, which makes the
  # kernel's 64-bit time calls, may call a C-library entry whose arguments carry a
  # time; and no object calls the 32-bit-offset entries.
  set(time32 "time|clock_gettime|clock_settime|clock_getres|clock_nanosleep|nanosleep|gettimeofday|settimeofday|adjtime|getitimer|setitimer|timer_settime|timer_gettime|timerfd_settime|timerfd_gettime")
  set(stat32 "stat|fstat|lstat|fstatat|stat64|fstat64|lstat64|fstatat64|statx|__xstat|__fxstat|__lxstat|__fxstatat|__xstat64|__fxstat64|__lxstat64|__fxstatat64")
  set(wait32 "utime|utimes|utimensat|futimens|futimes|lutimes|select|pselect|ppoll|epoll_pwait2|recvmmsg|wait3|wait4|getrusage|sigtimedwait|sched_rr_get_interval|sem_timedwait|pthread_cond_timedwait|pthread_mutex_timedlock|mq_timedsend|mq_timedreceive|semtimedop|aio_suspend")
  set(conv32 "difftime|mktime|timegm|timelocal|localtime|localtime_r|gmtime|gmtime_r|ctime|ctime_r|asctime|strftime|strptime")
  set(off32 "lseek|open|openat|creat|fcntl|lockf|ftruncate|truncate|pread|pwrite|preadv|pwritev|mmap|glob|globfree|readdir|readdir_r|scandir|statfs|fstatfs|statvfs|fstatvfs|posix_fallocate|posix_fadvise|fallocate|getrlimit|setrlimit|prlimit|sendfile|fopen|freopen|tmpfile|fseeko|ftello|fgetpos|fsetpos|mkstemp|mkostemp")
  set(y2038_objects "")
  foreach(src ${RUNWRIGHT_SOURCES})
    if(NOT src STREQUAL "src/sys.cpp")
      list(APPEND y2038_objects ${CMAKE_BINARY_DIR}/armhf/CMakeFiles/runwright.dir/${src}.o)
    endif()
  endforeach()
  add_test(NAME armhf.y2038_abi
    COMMAND ${ARMHF_NM} --undefined-only --format=posix ${y2038_objects})
  set_tests_properties(armhf.y2038_abi PROPERTIES LABELS armhf
    FAIL_REGULAR_EXPRESSION "(^|\n)(${time32}|${stat32}|${wait32}|${conv32}|${off32}) ")
  set(sys_object ${CMAKE_BINARY_DIR}/armhf/CMakeFiles/runwright.dir/src/sys.cpp.o)
  add_test(NAME armhf.y2038_sys
    COMMAND ${ARMHF_NM} --undefined-only --format=posix ${sys_object})
  set_tests_properties(armhf.y2038_sys PROPERTIES LABELS armhf
    FAIL_REGULAR_EXPRESSION "(^|\n)(${stat32}|${wait32}|${conv32}|${off32}) "
    PASS_REGULAR_EXPRESSION "(^|\n)syscall ")
endif()
if(aarch64_on)
  runwright_symbol_floor(runwright_aarch64 2.28
    FILE ${CMAKE_BINARY_DIR}/aarch64/lua51/runwright.so LABELS aarch64)
endif()

# --- lua51-nobody: the lua51 column again as uid/gid 65534, so that a test passing only
# as root shows. It writes only its own TMPDIR.
if(nobody_on)
  # the user's own PATH: without folders it cannot search (root's home), where execvp
  # would fail with EACCES instead of ENOENT
  set(nobody_path "")
  string(REPLACE ":" ";" path_dirs "$ENV{PATH}")
  foreach(d ${path_dirs})
    execute_process(COMMAND ${drop} test -x ${d} RESULT_VARIABLE reach_dir)
    if(reach_dir EQUAL 0)
      list(APPEND nobody_path ${d})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES nobody_path)
  string(REPLACE ";" ":" nobody_path "${nobody_path}")
  runwright_test_column(lua51-nobody ${mod_lua51} ${LUA51_EXE}
    RUNNER ${drop} TREE ${tree} FIXTURES runwright_public
    ENV TMPDIR=${public}/tmp HOME=${public}/tmp USER=nobody LOGNAME=nobody PATH=${nobody_path})
  message(STATUS "lua51-nobody column: on (TMPDIR ${public}/tmp)")
endif()
