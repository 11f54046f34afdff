#!/bin/sh
# Checks the packages tools/deb.sh made in OUTDIR: their control fields and contents,
# Depends against the C library versions the module's symbols ask for (objdump -T), and
# that the module loads from an unpacked root through the interpreters' own default
# search path: lua5.1 and luajit for amd64, Debian's armhf lua5.1 under qemu-arm (from
# SYSROOT, tools/armhf-sysroot.sh) for armhf.
# Usage: tools/deb-check.sh OUTDIR [SYSROOT]   (no SYSROOT: the amd64 package only)
set -e
[ $# -ge 1 ] || { echo "usage: $0 OUTDIR [SYSROOT]" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(cd "$1" && pwd)
sysroot=$2
version=$(sed -n 's/^project(runwright VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
fail() { echo "deb-check: $*" >&2; exit 1; }

load='local m = require "runwright"
local n = 0
for _ in pairs(m) do n = n + 1 end
assert(n == 70, "module table has " .. n .. " fields")
local ok, code = m.exited((m.invoke(0, "true")))
assert(ok == true and code == 0, "invoke true: " .. tostring(ok) .. " " .. tostring(code))
local sv = require "runwright.supervise"
assert(sv.pid() > 0, "runwright.supervise: no pid")'

# check_package ARCH TRIPLET OBJDUMP LUA...: LUA is the command running the interpreter
check_package() {
  arch=$1 triple=$2 objdump=$3
  shift 3
  deb=$out/runwright_${version}_$arch.deb
  [ -f "$deb" ] || fail "$deb missing"
  for f in Package:runwright "Version:$version" "Architecture:$arch" Section:interpreters \
      Multi-Arch:same; do
    got=$(dpkg-deb -f "$deb" "${f%%:*}")
    [ "$got" = "${f#*:}" ] || fail "$arch: ${f%%:*} is '$got', not '${f#*:}'"
  done
  cmod=usr/lib/$triple/lua/5.1
  want=$(printf '%s\n' ./$cmod/runwright.so ./usr/share/doc/runwright/copyright \
    ./usr/share/doc/runwright/reference.md ./usr/share/doc/runwright/runwright.d.lua \
    ./usr/share/doc/runwright/runwright.supervise.d.lua)
  got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
  [ "$got" = "$want" ] || fail "$arch: contents are
$got
not
$want"

  root=$out/root-$arch
  rm -rf "$root"
  dpkg -x "$deb" "$root"
  so=$root/$cmod/runwright.so
  floor=$($objdump -T "$so" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -1)
  depends=$(dpkg-deb -f "$deb" Depends)
  [ "$depends" = "libc6 (>= $floor)" ] || fail "$arch: Depends is '$depends', the symbols ask for libc6 (>= $floor)"
  ! $objdump -p "$so" | grep NEEDED | grep -v 'libc\.so\.6$' || fail "$arch: needs more than libc.so.6"

  for lua in "$@"; do
    # the interpreter's own search path, with / moved to the unpacked root
    cpath=$(env -u LUA_CPATH $lua -e 'print(package.cpath)')
    case ";$cpath;" in *";/$cmod/?.so;"*) ;; *)
      fail "$arch: $lua does not search /$cmod (its path: $cpath)" ;;
    esac
    rooted=$(printf '%s' "$cpath" | tr ';' '\n' | grep '^/' | sed "s|^|$root|" | tr '\n' ';')
    LUA_CPATH=$rooted $lua -e "$load" || fail "$arch: $lua cannot load the packaged module"
    echo "deb-check: $arch: $lua loads /$cmod/runwright.so from the unpacked package"
  done
  echo "deb-check: $arch: $(basename "$deb"): fields, contents and Depends: libc6 (>= $floor)"
}

check_package amd64 x86_64-linux-gnu objdump lua5.1 luajit
if [ -n "$sysroot" ]; then
  triple=arm-linux-gnueabihf
  [ -x "$sysroot/usr/bin/lua5.1" ] || fail "$sysroot/usr/bin/lua5.1 missing (tools/armhf-sysroot.sh)"
  qemu=$(command -v qemu-arm) || fail "qemu-arm missing (package qemu-user)"
  check_package armhf $triple $triple-objdump \
    "$qemu -E LD_LIBRARY_PATH=/usr/lib/$triple $sysroot/usr/bin/lua5.1"
fi
