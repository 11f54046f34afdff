#!/bin/sh
# The rockspec as LuaRocks sees it: lint, a source rock packed offline (tools/rock.sh), built
# and installed from that rock into a tree of its own, and `luarocks test` against it. With
# unshare(1) allowed (as root) the build and the test run without a network, so neither can
# reach anything. The rockspec's version must be the project's.
# Usage: tools/rock-check.sh WORKDIR
set -e
[ $# -eq 1 ] || { echo "usage: $0 WORKDIR" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
rm -rf "$1"
mkdir -p "$1"
work=$(cd "$1" && pwd)
cd "$top"
spec=$(ls runwright-*.rockspec)
project=$(sed -n 's/^project(runwright VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
case $spec in "runwright-$project-"*.rockspec) ;; *)
  echo "rock-check: $spec does not carry the project's version $project" >&2; exit 1 ;;
esac
luarocks lint "$spec"
sh tools/rock.sh "$work/rock"
offline=""
if unshare -n true 2>/dev/null; then offline="unshare -n"; fi
cd "$work"
$offline luarocks build --tree "$work/tree" "$work/rock/${spec%.rockspec}.src.rock" >build.log 2>&1 || {
  cat build.log; echo "rock-check: luarocks build failed" >&2; exit 1; }
eval "$(luarocks path --tree "$work/tree")"
# the test runs in the rock's unpacked sources
luarocks unpack "$work/rock/${spec%.rockspec}.src.rock" >/dev/null
cd "$work/${spec%.rockspec}/runwright-$project"
$offline luarocks test --tree "$work/tree" "$spec"
echo "rock-check: lint, pack, build and test of $spec${offline:+ (without a network)}"
