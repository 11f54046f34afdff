#!/bin/sh
# The core ratios (bench/core.lua) on the host, then inside the armhf and aarch64
# guests (tools/vm.sh TARGET --bench: Debian's kernels under qemu-system, TCG), each
# against C in the same process and round. About 3 minutes on a fresh cache, which
# fetches the kernels first.
#   bench/core.sh [BUILD-DIR] [core.lua options, e.g. --rounds 11]
# BENCH_TARGETS="host armhf aarch64" picks where it runs.
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
[ $# -gt 0 ] && shift
case $build in /*) ;; *) build=$here/$build ;; esac
targets=${BENCH_TARGETS:-host armhf aarch64}
sh "$here/tools/deps.sh"
cross=""
for t in $targets; do
  case $t in
    host) ;;
    armhf|aarch64)
      sh "$here/tools/sysroot.sh" "$t"
      upper=$(echo "$t" | tr a-z A-Z)
      cross="$cross -DRUNWRIGHT_$upper=ON" ;;
    *) echo "unknown target '$t' (host, armhf or aarch64)" >&2; exit 2 ;;
  esac
done
# an existing build keeps its options; the cross builds are switched on in it
if [ ! -f "$build/CMakeCache.txt" ] || [ -n "$cross" ]; then
  # shellcheck disable=SC2086
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo $cross >/dev/null
fi
want="runwright bench_climit"
for t in $targets; do [ "$t" = host ] || want="$want runwright_$t"; done
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc)" --target $want >/dev/null
rc=0
for t in $targets; do
  if [ "$t" = host ]; then
    LUA_CPATH="$build/lua51/?.so;$build/bench/?.so;;" lua5.1 "$here/bench/core.lua" --tag host "$@" || rc=1
  else
    RUNWRIGHT_VM_BENCH="$*" sh "$here/tools/vm.sh" "$t" --bench "$build/$t/lua51/runwright.so" \
      "$build/$t-vm-bench" || rc=1
  fi
done
exit $rc
