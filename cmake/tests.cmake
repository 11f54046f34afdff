# The test matrix: every busted file under every interpreter column.
find_program(BUSTED_SCRIPT busted REQUIRED)
find_program(LUA51_EXE lua5.1 REQUIRED)
find_program(LUAJIT_EXE luajit)

file(GLOB RUNWRIGHT_TEST_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.lua)

# column: name; interp: command list that runs a Lua script; moddir: folder of runwright.so
function(runwright_test_column column moddir)
  set(interp ${ARGN})
  string(REPLACE ";" " " interp_words "${interp}")
  foreach(file ${RUNWRIGHT_TEST_FILES})
    get_filename_component(stem ${file} NAME_WE)
    add_test(NAME ${column}.${stem}
      COMMAND ${interp} ${BUSTED_SCRIPT} --output=utfTerminal ${file}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(${column}.${stem} PROPERTIES
      TIMEOUT 300
      ENVIRONMENT "LUA_CPATH=${moddir}/?.so\;\;;LUA_PATH=${CMAKE_SOURCE_DIR}/tests/?.lua\;\;;RUNWRIGHT_LUA=${interp_words};RUNWRIGHT_MODDIR=${moddir}")
  endforeach()
endfunction()

runwright_test_column(lua51 ${CMAKE_BINARY_DIR}/lua51 ${LUA51_EXE})
if(TARGET runwright_jit AND LUAJIT_EXE)
  runwright_test_column(luajit ${CMAKE_BINARY_DIR}/luajit ${LUAJIT_EXE})
endif()
