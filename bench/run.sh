#!/bin/sh
# Builds runwright and the C limits, then runs the full benchmark (about two
# minutes): bench/run.sh [build-dir] [runner options, e.g. --smoke]
# LUA=luajit runs it under LuaJIT with the module built against its headers.
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
[ $# -gt 0 ] && shift
case $build in /*) ;; *) build=$here/$build ;; esac
lua=${LUA:-lua5.1}
sh "$here/tools/deps.sh"
[ -f "$build/CMakeCache.txt" ] || cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
mod=lua51 target=runwright
[ "$lua" = luajit ] && mod=luajit target=runwright_jit
cmake --build "$build" -j "$(nproc)" --target "$target" bench_climit
# CLOSEFD is measured under a limit of 20000 descriptors; the runner raises a lower one
# too (setrlimit), so a shell without ulimit -n loses nothing.
# shellcheck disable=SC3045
ulimit -n 20000 2>/dev/null || true
LUA_CPATH="$build/$mod/?.so;$build/bench/?.so;;" exec "$lua" "$here/bench/run.lua" "$@"
