#!/bin/sh
# Builds runwright, the benchmark's service and the C supervisor, then runs the restart
# benchmark (about 10 s): bench/restart.sh [build-dir] [options of bench/restart.lua]
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
[ $# -gt 0 ] && shift
case $build in /*) ;; *) build=$here/$build ;; esac
sh "$here/tools/deps.sh" base bench
[ -f "$build/CMakeCache.txt" ] || cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)" --target runwright bench_service bench_supervisor_c
exec "${LUA:-lua5.1}" "$here/bench/restart.lua" --build "$build" "$@"
