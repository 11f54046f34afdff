-- `luarocks make` in the source tree builds runwright.so with CMake and installs it into the
-- rock tree's Lua 5.1 module folder (lib/lua/5.1), for Lua 5.1 and for LuaJIT.
rockspec_format = "3.0"
package = "runwright"
version = "0.1.0-1"
source = {
  url = "git+file://./",
}
description = {
  summary = "Run and supervise services from Lua 5.1 scripts on embedded Linux",
  detailed = [[
A native Lua 5.1 module: running programs with their output captured, process control, raw
descriptor I/O, file reading and inspection, file-system changes, lock files, clocks and
sleeps, random data, a TCP reachability probe, address checks and inotify watches. Every
call is synchronous, returns failures as values and never raises a Lua error.
]],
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
