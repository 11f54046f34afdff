#!/bin/sh
# Builds runwright and the benchmark's service, then runs the supervisor benchmark
# (about 30 s): bench/supervise.sh [build-dir] [options of bench/supervise.lua]
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
[ $# -gt 0 ] && shift
case $build in /*) ;; *) build=$here/$build ;; esac
sh "$here/tools/deps.sh" base bench
[ -f "$build/CMakeCache.txt" ] || cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)" --target runwright bench_service
exec "${LUA:-lua5.1}" "$here/bench/supervise.lua" --build "$build" "$@"
