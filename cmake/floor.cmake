# The oldest C library a module loads on: the highest GLIBC_ version its dynamic
# section asks for (the loader refuses the module on an older glibc). Included, this
# file defines the check; run as a script (-P), it is the check.
#
#   runwright_symbol_floor(<target> <max-version> [FILE <module>] [LABELS <label>...])
#
# adds the test <target>.symbol_floor, which fails when the module needs a glibc
# above <max-version> and names the symbols that need it. FILE is the module when
# <target> is not a library target of this project (an ExternalProject build).

if(CMAKE_SCRIPT_MODE_FILE)
  # -DMODULE=... -DMAX=... -DREADELF=...
  execute_process(COMMAND ${READELF} -V -W ${MODULE}
    OUTPUT_VARIABLE needs RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} -V ${MODULE} failed: ${err}")
  endif()
  string(REGEX MATCHALL "Name: GLIBC_[A-Za-z0-9_.]+" names "${needs}")
  execute_process(COMMAND ${READELF} --dyn-syms -W ${MODULE} OUTPUT_VARIABLE syms)
  set(highest "")
  set(above "")
  foreach(n ${names})
    string(REPLACE "Name: GLIBC_" "" v "${n}")
    if(NOT v MATCHES "^[0-9]+(\\.[0-9]+)*$" OR v VERSION_GREATER MAX)
      # the symbols bound to that version, for the message
      string(REGEX MATCHALL "[A-Za-z0-9_.]+@GLIBC_${v}[ \n]" users "${syms}")
      string(REGEX REPLACE "@GLIBC_[^;]*" "" users "${users}")
      list(REMOVE_DUPLICATES users)
      string(REPLACE ";" " " users "${users}")
      string(APPEND above "\n  GLIBC_${v}: ${users}")
    endif()
    if(highest STREQUAL "" OR v VERSION_GREATER highest)
      set(highest ${v})
    endif()
  endforeach()
  if(above)
    message(FATAL_ERROR "${MODULE} needs glibc above ${MAX}:${above}")
  endif()
  message(STATUS "${MODULE}: needs glibc ${highest} (at most ${MAX})")
  return()
endif()

find_program(RUNWRIGHT_READELF NAMES readelf)
set(RUNWRIGHT_FLOOR_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(runwright_symbol_floor target max)
  cmake_parse_arguments(PARSE_ARGV 2 floor "" "FILE" "LABELS")
  if(floor_FILE)
    set(module ${floor_FILE})
  else()
    set(module $<TARGET_FILE:${target}>)
  endif()
  if(NOT RUNWRIGHT_READELF)
    message(STATUS "${target}.symbol_floor: off (no readelf)")
    return()
  endif()
  add_test(NAME ${target}.symbol_floor
    COMMAND ${CMAKE_COMMAND} -DMODULE=${module} -DMAX=${max} -DREADELF=${RUNWRIGHT_READELF}
      -P ${RUNWRIGHT_FLOOR_SCRIPT})
  set_tests_properties(${target}.symbol_floor PROPERTIES LABELS "checks;${floor_LABELS}")
endfunction()
