# RUNWRIGHT_REQUIRE_ALL=ON (`make check` sets it): configure fails, naming what is
# missing, unless every column and check the README promises is there, so that none is
# dropped without a word. RUNWRIGHT_REQUIRED_COLUMNS lists the columns, each with the
# packages that bring it; a column counts as there when its tests are registered.
option(RUNWRIGHT_REQUIRE_ALL "Fail configuring when a column or check of the matrix is missing" OFF)
set(RUNWRIGHT_REQUIRED_COLUMNS
  "lua51|lua5.1, liblua5.1-0-dev, lua-busted"
  "luajit|luajit, libluajit-5.1-dev"
  "lua52|lua5.2, liblua5.2-dev"
  "lua53|lua5.3, liblua5.3-dev"
  "lua54|lua5.4, liblua5.4-dev"
  "armhf|crossbuild-essential-armhf, qemu-user, tools/sysroot.sh armhf"
  "aarch64|crossbuild-essential-arm64, qemu-user, tools/sysroot.sh aarch64"
  "asan|libasan (g++)"
  ${RUNWRIGHT_REQUIRED_COLUMNS})
execute_process(COMMAND id -u OUTPUT_VARIABLE required_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(required_uid STREQUAL "0")
  list(APPEND RUNWRIGHT_REQUIRED_COLUMNS "lua51-nobody|setpriv (util-linux)")
endif()

if(RUNWRIGHT_REQUIRE_ALL)
  set(required_missing "")
  list(GET RUNWRIGHT_TEST_FILES 0 required_first)
  get_filename_component(required_first ${required_first} NAME_WE)
  foreach(entry ${RUNWRIGHT_REQUIRED_COLUMNS})
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 column)
    list(GET entry 1 from)
    if(NOT TEST ${column}.${required_first})
      string(APPEND required_missing "\n  column ${column} (${from})")
    endif()
  endforeach()
  foreach(entry "LUACHECK_EXE|check.luacheck (lua-check)" "LUAROCKS_EXE|check.rockspec (luarocks)"
      "VALGRIND_EXE|memcheck (valgrind)")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 var)
    list(GET entry 1 what)
    if(NOT ${var})
      string(APPEND required_missing "\n  ${what}")
    endif()
  endforeach()
  foreach(test package.deb cross.sdk)
    if(NOT TEST ${test})
      string(APPEND required_missing "\n  ${test} (crossbuild-essential-armhf)")
    endif()
  endforeach()
  if(required_missing)
    message(FATAL_ERROR "The test matrix is incomplete (RUNWRIGHT_REQUIRE_ALL=ON); missing:"
      "${required_missing}\nmake deps installs them.")
  endif()
  message(STATUS "test matrix: complete")
endif()
