# Install rules: runwright.so where Lua 5.1 and LuaJIT look for native modules
# (PREFIX/lib/lua/5.1, on their default search path for /usr/local and /usr), and the
# reference beside the other documentation. `cmake --install BUILD --prefix P` and
# `make install PREFIX=P DESTDIR=D` use them; the rockspec points both folders into the
# rock tree.
include(GNUInstallDirs)

set(RUNWRIGHT_INSTALL_CMOD "lib/lua/5.1" CACHE STRING
  "Folder for runwright.so, relative to the install prefix or absolute")
set(RUNWRIGHT_INSTALL_DOC "${CMAKE_INSTALL_DOCDIR}" CACHE STRING
  "Folder for the reference and the editor definitions, relative to the prefix or absolute")

# The module built against the Lua 5.1 headers; it loads in LuaJIT as well.
install(TARGETS runwright LIBRARY DESTINATION ${RUNWRIGHT_INSTALL_CMOD})
install(FILES docs/reference.md docs/runwright.d.lua docs/runwright.supervise.d.lua DESTINATION ${RUNWRIGHT_INSTALL_DOC})
