# package.deb: `make deb`'s packages, made afresh into the build tree by tools/deb.sh and
# checked by tools/deb-check.sh (fields, contents, Depends, loading from an unpacked
# root). The armhf package joins when the armhf column is on.
set(deb_check_args)
set(deb_archs amd64)
if(TARGET runwright_armhf)
  set(deb_check_args ${RUNWRIGHT_ARMHF_SYSROOT})
  list(APPEND deb_archs armhf)
endif()
string(REPLACE ";" " " deb_archs "${deb_archs}")
add_test(NAME package.deb
  COMMAND sh -c [=[sh "$1/tools/deb.sh" "$2" $3 && sh "$1/tools/deb-check.sh" "$2" $4]=]
    package-deb ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/deb-check "${deb_archs}" "${deb_check_args}"
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(package.deb PROPERTIES LABELS package TIMEOUT 600)
