# Cross build for the 64-bit target: AArch64, glibc (Debian arm64).
#   cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-toolchain.cmake
# The compiler comes from crossbuild-essential-arm64. The Lua 5.1 headers are the
# host's (/usr/include/lua5.1); their multiarch part is in liblua5.1-0-dev:arm64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(RUNWRIGHT_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${RUNWRIGHT_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${RUNWRIGHT_CROSS_TRIPLE}-g++)

# Libraries and headers of the target only; programs (the build's own tools) of the host.
set(CMAKE_FIND_ROOT_PATH /usr/${RUNWRIGHT_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
