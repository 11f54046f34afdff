#!/bin/sh
# Builds runwright and the CPU-time runner, then runs the log sink benchmark against
# s6-log and svlogd (about 20 s): bench/logs.sh [build-dir] [options of bench/logs.lua]
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
[ $# -gt 0 ] && shift
case $build in /*) ;; *) build=$here/$build ;; esac
sh "$here/tools/deps.sh" base bench
[ -f "$build/CMakeCache.txt" ] || cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)" --target runwright bench_cputime
exec "${LUA:-lua5.1}" "$here/bench/logs.lua" --build "$build" "$@"
