#!/bin/sh
# Cross-builds the module as an embedded team would with its own SDK: a toolchain file that
# names only the compiler and the sysroot (a stand-in made by tools/sdk-sysroot.sh), no
# other option. Fails when the build would not configure or build, when the result is not
# an ARM object, or when a host folder (/usr/..., /opt, /home, ...) outside the sysroot
# shows in a compile or link command.
# Usage: tools/cross-check.sh WORKDIR
set -e
[ $# -eq 1 ] || { echo "usage: $0 WORKDIR" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
work=$(cd "$1" && pwd)
triple=arm-linux-gnueabihf
cxx=$(command -v $triple-g++) || { echo "cross-check: $triple-g++ missing (make deps)" >&2; exit 1; }
cc=$(command -v $triple-gcc) || { echo "cross-check: $triple-gcc missing (make deps)" >&2; exit 1; }
sysroot=$work/sysroot
build=$work/build
sh "$top/tools/sdk-sysroot.sh" "$sysroot" armhf

# What the SDK's toolchain file holds; the README's recipe is the same.
cat > "$work/sdk-toolchain.cmake" <<EOT
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_SYSROOT $sysroot)
set(CMAKE_C_COMPILER $cc)
set(CMAKE_CXX_COMPILER $cxx)
EOT
rm -rf "$build"
cmake -S "$top" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$work/sdk-toolchain.cmake" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$work/configure.log" 2>&1 || {
  cat "$work/configure.log"
  echo "cross-check: configure failed" >&2
  exit 1
}
cmake --build "$build" >"$work/build.log" 2>&1 || {
  cat "$work/build.log"
  echo "cross-check: build failed" >&2
  exit 1
}
so=$build/lua51/runwright.so
machine=$(LC_ALL=C readelf -h "$so" | awk -F: '/Machine:/ { gsub(/^ +/, "", $2); print $2 }')
[ "$machine" = ARM ] || { echo "cross-check: $so is for '$machine', not ARM" >&2; exit 1; }
[ ! -e "$build/luajit" ] || { echo "cross-check: a LuaJIT module was built" >&2; exit 1; }

# Every absolute path in the commands, less the compiler, the sysroot, the source and
# the build tree: what is left came from the host.
cmds=$work/commands.txt
sed -n 's/^ *"command": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" > "$cmds"
[ -s "$cmds" ] || { echo "cross-check: no compile commands" >&2; exit 1; }
find "$build" -name link.txt -exec cat {} + >> "$cmds"
leaks=$(tr ' =' '\n\n' < "$cmds" | sed 's/^-[A-Za-z]*//' | grep '^/' | sort -u |
  grep -v -x -F -e "$cxx" -e "$cc" |
  grep -v -e "^$sysroot\(/\|\$\)" -e "^$top/" -e "^$build/" || true)
if [ -n "$leaks" ]; then
  echo "cross-check: host paths in the compile or link commands:" >&2
  echo "$leaks" >&2
  exit 1
fi
echo "cross-check: $so (ARM) built with the sysroot alone; $(wc -l < "$cmds") commands clean"
