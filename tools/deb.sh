#!/bin/sh
# Builds the Debian packages runwright_VERSION_ARCH.deb into OUTDIR: the module alone,
# optimised and stripped, in the folder Debian's lua5.1 and luajit search
# (/usr/lib/TRIPLET/lua/5.1), with the reference and the copyright in
# /usr/share/doc/runwright. Depends names the C library at the oldest version whose
# symbols the module calls, read from the module itself.
# Usage: tools/deb.sh OUTDIR [ARCH ...]   (ARCH: amd64, armhf; default both)
set -e
[ $# -ge 1 ] || { echo "usage: $0 OUTDIR [ARCH ...]" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
shift
archs=${*:-amd64 armhf}
version=$(sed -n 's/^project(runwright VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
[ -n "$version" ] || { echo "deb: no version in CMakeLists.txt" >&2; exit 1; }

for arch in $archs; do
  case $arch in
    amd64) triple=x86_64-linux-gnu toolchain="" ;;
    armhf) triple=arm-linux-gnueabihf toolchain=-DCMAKE_TOOLCHAIN_FILE=$top/cmake/armhf-toolchain.cmake
      command -v $triple-g++ >/dev/null || {
        echo "deb: $triple-g++ missing: install crossbuild-essential-armhf (make deps)" >&2; exit 1; }
      [ -f /usr/include/$triple/lua5.1-deb-multiarch.h ] || {
        echo "deb: liblua5.1-0-dev:armhf missing (tools/armhf-sysroot.sh installs it)" >&2; exit 1; } ;;
    *) echo "deb: unknown architecture $arch" >&2; exit 2 ;;
  esac
  build=$out/build-$arch
  stage=$out/stage-$arch
  cmod=lib/$triple/lua/5.1
  cmake -S "$top" -B "$build" $toolchain -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DLUAJIT_INCLUDE_DIR= -DRUNWRIGHT_INSTALL_CMOD=$cmod \
    -DRUNWRIGHT_INSTALL_DOC=share/doc/runwright >"$out/configure-$arch.log" 2>&1 || {
    cat "$out/configure-$arch.log"; exit 1; }
  cmake --build "$build" --target runwright >"$out/build-$arch.log" 2>&1 || {
    cat "$out/build-$arch.log"; exit 1; }
  rm -rf "$stage"
  DESTDIR=$stage cmake --install "$build" --prefix /usr --strip >/dev/null
  so=$stage/usr/$cmod/runwright.so
  [ -f "$so" ] || { echo "deb: $so not installed" >&2; exit 1; }
  doc=$stage/usr/share/doc/runwright
  { echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    echo "Upstream-Name: runwright"
    echo ""
    echo "Files: *"
    echo "Copyright: The runwright authors"
    echo "License: MIT"
    sed 's/^$/./; s/^/ /' "$top/LICENSE"
  } > "$doc/copyright"

  # The module links the C library only (libstdc++ and libgcc are linked in).
  needed=$(LC_ALL=C readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  [ "$needed" = "libc.so.6 " ] || { echo "deb: $so needs '$needed', not only libc.so.6" >&2; exit 1; }
  floor=$(LC_ALL=C readelf --dyn-syms -W "$so" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' |
    sort -V | tail -1)
  [ -n "$floor" ] || { echo "deb: no C library version in $so" >&2; exit 1; }

  mkdir -p "$stage/DEBIAN"
  (cd "$stage" && find usr -type f | sort | xargs md5sum) > "$stage/DEBIAN/md5sums"
  size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
  cat > "$stage/DEBIAN/control" <<EOT
Package: runwright
Version: $version
Architecture: $arch
Maintainer: The runwright authors
Installed-Size: $size
Depends: libc6 (>= $floor)
Provides: lua5.1-runwright
Multi-Arch: same
Section: interpreters
Priority: optional
Homepage: https://runwright.invalid/
Description: run and supervise services from Lua 5.1 scripts
 A native module for Lua 5.1 and LuaJIT: running programs with their output
 captured, process control, raw descriptor I/O, file reading and inspection,
 file-system changes, lock files, clocks and sleeps, random data, a TCP
 reachability probe, address checks and inotify watches. Every call is
 synchronous, returns failures as values and never raises a Lua error.
EOT
  deb=$out/runwright_${version}_$arch.deb
  dpkg-deb --root-owner-group --build "$stage" "$deb" >/dev/null
  echo "deb: $deb (Depends: libc6 (>= $floor))"
done
