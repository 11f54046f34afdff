#!/bin/sh
# Prepares what a cross test column (armhf, aarch64) needs:
#  - the target's architecture in dpkg, with its C library and liblua installed
#    beside the host's (both are multi-arch co-installable);
#  - Debian's lua5.1 and busted's C modules of that architecture unpacked into a
#    folder, since installing them would replace the host's interpreter and busted.
# Usage: tools/sysroot.sh TARGET [SYSROOT]   (default: .deps/TARGET-sysroot)
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tools/apt.sh"
. "$top/tools/target.sh"
[ $# -ge 1 ] || { echo "usage: $0 TARGET [SYSROOT]" >&2; exit 2; }
name=$1
target_vars "$name"
sysroot=${2:-$top/.deps/$name-sysroot}
a=$deb_arch
installed="libc6:$a liblua5.1-0-dev:$a"
unpacked="lua5.1:$a lua-term:$a lua-system:$a lua-filesystem:$a"

if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
  echo "$name: adding the architecture $a"
  $SUDO dpkg --add-architecture "$a"
  $SUDO apt-get update -qq
fi

apt_install "$name" $installed

# The unpacked set is keyed by the exact versions, so an upgrade re-unpacks.
want=$(apt_candidates "$name" $unpacked)
stamp=$sysroot/.unpacked
if [ -x "$sysroot/usr/bin/lua5.1" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$want" ]; then
  exit 0
fi

echo "$name: unpacking $want into $sysroot"
# unpacked beside and swapped in, so a test run using the old one is not cut short
debs=$top/.deps/$name-debs
new=$sysroot.new
rm -rf "$debs" "$new"
mkdir -p "$debs" "$new"
# apt-get download drops privileges to _apt for the transfer; run it as the
# caller instead, in a folder the caller owns
(cd "$debs" && apt-get download -q -o APT::Sandbox::User="$(id -un)" $want)
for f in "$debs"/*.deb; do dpkg -x "$f" "$new"; done
rm -rf "$debs"
[ -x "$new/usr/bin/lua5.1" ] || { echo "$name: $new/usr/bin/lua5.1 missing" >&2; exit 1; }
echo "$want" > "$new/.unpacked"
rm -rf "$sysroot.old"
[ ! -e "$sysroot" ] || mv "$sysroot" "$sysroot.old"
mv "$new" "$sysroot"
rm -rf "$sysroot.old"
