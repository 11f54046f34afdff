# Cross build for the target: 32-bit ARM, hard float, glibc (Debian armhf).
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
# The compiler comes from crossbuild-essential-armhf. The Lua 5.1 headers are the
# host's (/usr/include/lua5.1); their multiarch part is in liblua5.1-0-dev:armhf.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(RUNWRIGHT_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${RUNWRIGHT_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${RUNWRIGHT_CROSS_TRIPLE}-g++)

# Libraries and headers of the target only; programs (the build's own tools) of the host.
set(CMAKE_FIND_ROOT_PATH /usr/${RUNWRIGHT_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
