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
