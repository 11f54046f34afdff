# Install rules: runwright.so into PREFIX/lib/lua/5.1 (on the default search path of Debian's
# lua5.1 and luajit for /usr/local; for /usr only lua5.1's, so tools/deb.sh names the
# multiarch folder instead), and the reference beside the other documentation.
# `cmake --install BUILD --prefix P` and `make install PREFIX=P DESTDIR=D` use them; the
# rockspec points both folders into the rock tree.
include(GNUInstallDirs)

set(RUNWRIGHT_INSTALL_CMOD "lib/lua/5.1" CACHE STRING
  "Folder for runwright.so, relative to the install prefix or absolute")
set(RUNWRIGHT_INSTALL_DOC "${CMAKE_INSTALL_DOCDIR}" CACHE STRING
  "Folder for the reference and the editor definitions, relative to the prefix or absolute")

# The module built against the Lua 5.1 headers; it loads in LuaJIT as well.
install(TARGETS runwright LIBRARY DESTINATION ${RUNWRIGHT_INSTALL_CMOD})
install(FILES docs/reference.md docs/runwright.d.lua docs/runwright.supervise.d.lua DESTINATION ${RUNWRIGHT_INSTALL_DOC})
