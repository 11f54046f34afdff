#!/bin/sh
# Makes a small stand-in for a vendor SDK's sysroot from Debian's armhf packages: the C
# library's headers and libraries, the kernel headers and the Lua 5.1 headers, copied
# with their paths. Nothing else of the host is in it.
# Usage: tools/sdk-sysroot.sh SYSROOT [ARCH]   (ARCH: a dpkg architecture, default armhf)
set -e
[ $# -ge 1 ] || { echo "usage: $0 SYSROOT [ARCH]" >&2; exit 2; }
sysroot=$1
arch=${2:-armhf}
new=$sysroot.new
rm -rf "$new"
mkdir -p "$new"
for pkg in libc6 libc6-dev linux-libc-dev liblua5.1-0-dev; do
  dpkg-query -W -f='${Status}' "$pkg:$arch" 2>/dev/null | grep -q "install ok installed" || {
    echo "sdk-sysroot: $pkg:$arch is not installed (make deps installs it)" >&2
    exit 1
  }
  # headers, and the C library's objects; not liblua: the module does not link it
  dpkg -L "$pkg:$arch" > "$new/.list"
  while read -r f; do
    case $f in
      /usr/share/*|/etc/*) continue ;;
      *liblua5.1*) continue ;;
    esac
    [ -d "$f" ] && continue
    [ -e "$f" ] || [ -L "$f" ] || continue
    # under the folder's real name: /lib is /usr/lib on a merged host, and in the copy
    dir=$(readlink -f "${f%/*}")
    mkdir -p "$new$dir"
    cp -P "$f" "$new$dir/"
  done < "$new/.list"
done
rm -f "$new/.list"
[ -e "$new/lib" ] || ln -s usr/lib "$new/lib"
[ -f "$new/usr/include/lua5.1/lua.h" ] || { echo "sdk-sysroot: no lua.h copied" >&2; exit 1; }
rm -rf "$sysroot"
mv "$new" "$sysroot"
