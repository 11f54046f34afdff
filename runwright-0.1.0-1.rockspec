-- `luarocks make` in the source tree builds runwright.so with CMake (a C++ compiler, CMake
-- and the Lua headers; no tests) and installs it into the rock tree's Lua 5.1 module
-- folder (lib/lua/5.1), for Lua 5.1 and for LuaJIT. `make rock` packs a source rock of
-- the working tree without fetching anything.
rockspec_format = "3.0"
package = "runwright"
version = "0.1.0-1"
source = {
  url = "https://runwright.invalid/releases/runwright-0.1.0.tar.gz",
  dir = "runwright-0.1.0",
}
description = {
  summary = "Run and supervise services from Lua 5.1 scripts on embedded Linux",
  detailed = [[
A native Lua 5.1 module: running programs with their output captured, process control, raw
descriptor I/O, file reading and inspection, file-system changes, lock files, clocks and
sleeps, random data, a TCP reachability probe, address checks and inotify watches. Every
call is synchronous, returns failures as values and never raises a Lua error.
]],
  license = "MIT",
  homepage = "https://runwright.invalid/",
  maintainer = "The runwright authors",
}
supported_platforms = { "linux" }
dependencies = { "lua >= 5.1, < 5.5" }
build = {
  type = "cmake",
  variables = {
    CMAKE_BUILD_TYPE = "Release",
    CMAKE_INSTALL_PREFIX = "$(PREFIX)",
    BUILD_TESTING = "OFF",
    -- One module, built against the headers of the interpreter LuaRocks is set up for.
    LUA51_INCLUDE_DIR = "$(LUA_INCDIR)",
    LUAJIT_INCLUDE_DIR = "",
    RUNWRIGHT_INSTALL_CMOD = "$(LIBDIR)",
    RUNWRIGHT_INSTALL_DOC = "$(PREFIX)/doc",
  },
}
-- A smoke test of the installed module; the test matrix is `make check`.
test = {
  type = "command",
  script = "tools/rock-test.lua",
}
