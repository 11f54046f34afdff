# Cross builds (a toolchain file, or CMAKE_SYSTEM_NAME given): the Lua headers come from
# the target's sysroot, not the host's /usr/include; there is no LuaJIT module unless its
# headers are named; the tests, which run host interpreters and busted, are off unless
# asked for. Read before the defaults in CMakeLists.txt, which leave set entries alone.
if(CMAKE_CROSSCOMPILING)
  # the sysroot's layout: Debian's lua5.1/ folder, or lua.h right in usr/include
  find_path(LUA51_INCLUDE_DIR lua.h PATH_SUFFIXES lua5.1 lua51
    NO_CMAKE_ENVIRONMENT_PATH NO_SYSTEM_ENVIRONMENT_PATH DOC "Lua 5.1 headers")
  if(NOT LUA51_INCLUDE_DIR AND NOT CMAKE_SYSROOT)
    # Debian's cross compilers: the target's headers are the multiarch /usr/include
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-multiarch
      OUTPUT_VARIABLE multiarch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(multiarch AND EXISTS /usr/include/${multiarch}/lua5.1-deb-multiarch.h)
      set(LUA51_INCLUDE_DIR /usr/include/lua5.1 CACHE PATH "Lua 5.1 headers" FORCE)
    endif()
  endif()
  if(NOT LUA51_INCLUDE_DIR)
    message(FATAL_ERROR "Lua 5.1 headers (lua.h) not found for the target (CMAKE_SYSROOT "
      "'${CMAKE_SYSROOT}', CMAKE_FIND_ROOT_PATH '${CMAKE_FIND_ROOT_PATH}'): set "
      "LUA51_INCLUDE_DIR to the target's folder holding them")
  endif()
  set(LUAJIT_INCLUDE_DIR "" CACHE PATH "LuaJIT headers (empty: no LuaJIT build)")
  option(BUILD_TESTING "Build the tests (a cross build runs none)" OFF)
endif()
