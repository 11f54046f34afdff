# Checks beyond the busted matrix: the generated reference, lint, the install tree and the
# examples. Included from CMakeLists.txt when testing is on.
find_program(LUACHECK_EXE luacheck)

# The reference must cover the loaded module's 70 fields and the committed files must be
# what tools/gendocs.lua renders from docs/reference.lua.
add_test(NAME check.docs
  COMMAND ${LUA51_EXE} ${CMAKE_SOURCE_DIR}/tools/gendocs.lua --check ${CMAKE_BINARY_DIR}/gendocs-check
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(check.docs PROPERTIES
  TIMEOUT 60
  ENVIRONMENT "LUA_CPATH=${CMAKE_BINARY_DIR}/lua51/?.so")

# Every Lua file of the project, configured by .luacheckrc.
if(LUACHECK_EXE)
  add_test(NAME check.luacheck
    COMMAND ${LUACHECK_EXE} --no-color --quiet .
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
else()
  add_test(NAME check.luacheck
    COMMAND ${CMAKE_COMMAND} -E echo "luacheck not found: run tools/deps.sh (package lua-check)")
  set_tests_properties(check.luacheck PROPERTIES WILL_FAIL ON)
endif()
set_tests_properties(check.luacheck PROPERTIES TIMEOUT 120)

# The install rules: a staged install (DESTDIR) must hold the module in PREFIX/lib/lua/5.1,
# loadable from there alone by lua5.1 and by luajit, and the reference.
set(RUNWRIGHT_STAGE ${CMAKE_BINARY_DIR}/install-check)
set(RUNWRIGHT_LOAD_CHECK [=[
local m = require "runwright"
local n = 0
for _ in pairs(m) do n = n + 1 end
assert(n == 70, "module table has " .. n .. " fields")
assert(package.loaded.runwright == m)
local s = require "runwright.supervise"
assert(type(s.wait) == "function" and s.pid() > 0, "the companion does not load")
]=])
set(RUNWRIGHT_INTERPRETERS ${LUA51_EXE})
if(LUAJIT_EXE)
  list(APPEND RUNWRIGHT_INTERPRETERS ${LUAJIT_EXE})
endif()
add_test(NAME check.install
  COMMAND sh -c [=[
set -e
stage=$1 build=$2 code=$3; shift 3
rm -rf "$stage"
DESTDIR="$stage" "$CMAKE" --install "$build" --prefix /usr/local >/dev/null
test -f "$stage/usr/local/lib/lua/5.1/runwright.so"
test -f "$stage/usr/local/share/doc/runwright/reference.md"
test -f "$stage/usr/local/share/doc/runwright/runwright.supervise.d.lua"
for lua in "$@"; do
  LUA_CPATH="$stage/usr/local/lib/lua/5.1/?.so" "$lua" -e "$code"
  echo "$lua: loads runwright from the staged tree"
done
rm -rf "$stage"
]=] check-install ${RUNWRIGHT_STAGE} ${CMAKE_BINARY_DIR} ${RUNWRIGHT_LOAD_CHECK} ${RUNWRIGHT_INTERPRETERS})
set_tests_properties(check.install PROPERTIES
  TIMEOUT 120
  ENVIRONMENT "CMAKE=${CMAKE_COMMAND}")

# Every example runs to its end under each interpreter (the supervisor in its demo mode).
set(RUNWRIGHT_EXAMPLE_COLUMNS "lua51|${LUA51_EXE}|${CMAKE_BINARY_DIR}/lua51")
if(TARGET runwright_jit AND LUAJIT_EXE)
  list(APPEND RUNWRIGHT_EXAMPLE_COLUMNS "luajit|${LUAJIT_EXE}|${CMAKE_BINARY_DIR}/luajit")
endif()
set(RUNWRIGHT_EXAMPLES "run_command|" "background|" "single_instance|" "wait_port|" "config_reload|"
  "filter_lines|" "many_sources|" "supervisor|--demo")
foreach(column ${RUNWRIGHT_EXAMPLE_COLUMNS})
  string(REPLACE "|" ";" column "${column}")
  list(GET column 0 name)
  list(GET column 1 interp)
  list(GET column 2 moddir)
  foreach(example ${RUNWRIGHT_EXAMPLES})
    string(REPLACE "|" ";" example "${example}")
    list(GET example 0 script)
    list(GET example 1 args)
    add_test(NAME example.${name}.${script}
      COMMAND ${interp} ${CMAKE_SOURCE_DIR}/examples/${script}.lua ${args}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    # ";;" keeps the interpreter's own folders, where wait_port's demo server finds luaposix.
    set_tests_properties(example.${name}.${script} PROPERTIES
      TIMEOUT 60
      ENVIRONMENT "LUA_CPATH=${moddir}/?.so\;\;")
  endforeach()
endforeach()

# The rockspec: lint, an offline source rock, built, installed and tested by LuaRocks.
find_program(LUAROCKS_EXE luarocks)
if(LUAROCKS_EXE)
  add_test(NAME check.rockspec
    COMMAND sh ${CMAKE_SOURCE_DIR}/tools/rock-check.sh ${CMAKE_BINARY_DIR}/rock-check
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(check.rockspec PROPERTIES TIMEOUT 300)
endif()

# The cookbook's code blocks are lines of the example scripts CI runs.
add_test(NAME check.cookbook
  COMMAND ${LUA51_EXE} ${CMAKE_SOURCE_DIR}/tools/cookbook-check.lua
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(check.cookbook PROPERTIES TIMEOUT 60)

# The oldest C library each build needs, as docs/platform.lua states it, against the modules.
set(platform_modules amd64=$<TARGET_FILE:runwright>)
foreach(t armhf aarch64)
  if(TARGET runwright_${t})
    list(APPEND platform_modules ${t}=${CMAKE_BINARY_DIR}/${t}/lua51/runwright.so)
  endif()
endforeach()
add_test(NAME check.platform
  COMMAND ${LUA51_EXE} ${CMAKE_SOURCE_DIR}/tools/platform.lua --check ${platform_modules}
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(check.platform PROPERTIES TIMEOUT 60)
