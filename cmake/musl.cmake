# Every source file compiles against musl's headers (Debian's musl-dev), for systems
# built on musl: a syntax check, with the compiler's own headers and libstdc++'s.
# libstdc++'s headers are configured for glibc; the one glibc macro they test
# (__GLIBC_PREREQ) is answered "no", as for any other C library.
string(REPLACE "-gnu" "-musl" musl_triple "${CMAKE_LIBRARY_ARCHITECTURE}")
set(RUNWRIGHT_MUSL_INCLUDE /usr/include/${musl_triple} CACHE PATH "musl's headers (musl-dev)")

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR NOT EXISTS ${RUNWRIGHT_MUSL_INCLUDE}/stdlib.h)
  add_test(NAME check.musl
    COMMAND ${CMAKE_COMMAND} -E echo "no musl headers in ${RUNWRIGHT_MUSL_INCLUDE} (or no g++): run tools/deps.sh (package musl-dev)")
  set_tests_properties(check.musl PROPERTIES WILL_FAIL ON LABELS checks)
  return()
endif()

# The compiler's search list, less the C library's folders: its C++ and own headers.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -xc++ -E -v /dev/null
  OUTPUT_QUIET ERROR_VARIABLE search)
string(REGEX REPLACE ".*#include <...> search starts here:\n" "" search "${search}")
string(REGEX REPLACE "End of search list.*" "" search "${search}")
string(REGEX REPLACE "[ \t]*\n[ \t]*" ";" search "${search}")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
  OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
set(musl_flags -std=c++17 -fsyntax-only -nostdinc)
foreach(d ${search})
  string(STRIP "${d}" d)
  if(d MATCHES "/c\\+\\+/")
    list(APPEND musl_flags -isystem ${d})
  endif()
endforeach()
list(APPEND musl_flags -isystem ${gcc_include} -isystem ${RUNWRIGHT_MUSL_INCLUDE}
  "-D__GLIBC_PREREQ(a,b)=0" -D_FILE_OFFSET_BITS=64 -I${LUA51_INCLUDE_DIR}
  -Wall -Wextra -Werror -fno-exceptions -fno-rtti)
# Debian's Lua headers keep one part in the multiarch folder, beside glibc's headers:
# that file alone joins the search, last.
find_file(LUA51_MULTIARCH_H lua5.1-deb-multiarch.h
  PATHS /usr/include/${CMAKE_LIBRARY_ARCHITECTURE} NO_DEFAULT_PATH)
if(LUA51_MULTIARCH_H)
  file(COPY ${LUA51_MULTIARCH_H} DESTINATION ${CMAKE_BINARY_DIR}/musl-lua)
  list(APPEND musl_flags -idirafter ${CMAKE_BINARY_DIR}/musl-lua)
endif()

foreach(src ${RUNWRIGHT_SOURCES})
  get_filename_component(stem ${src} NAME_WE)
  add_test(NAME check.musl.${stem}
    COMMAND ${CMAKE_CXX_COMPILER} ${musl_flags} ${CMAKE_SOURCE_DIR}/${src})
  set_tests_properties(check.musl.${stem} PROPERTIES LABELS checks TIMEOUT 120)
endforeach()
