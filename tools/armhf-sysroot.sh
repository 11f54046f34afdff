#!/bin/sh
# Prepares what the armhf test column needs:
#  - the armhf architecture in dpkg, with the armhf C library and liblua installed
#    beside the host's (both are multi-arch co-installable);
#  - Debian's armhf lua5.1 and busted's armhf C modules unpacked into a folder, since
#    installing them would replace the host's interpreter and busted.
# Usage: tools/armhf-sysroot.sh [SYSROOT]   (default: .deps/armhf-sysroot)
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
sysroot=${1:-$top/.deps/armhf-sysroot}
installed="libc6:armhf liblua5.1-0-dev:armhf"
unpacked="lua5.1:armhf lua-term:armhf lua-system:armhf lua-filesystem:armhf"

. "$top/tools/apt.sh"

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  echo "armhf: adding the architecture"
  $SUDO dpkg --add-architecture armhf
  $SUDO apt-get update -qq
fi

apt_install armhf $installed

# The unpacked set is keyed by the exact versions, so an upgrade re-unpacks.
want=$(apt_candidates armhf $unpacked)
stamp=$sysroot/.unpacked
if [ -x "$sysroot/usr/bin/lua5.1" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$want" ]; then
  exit 0
fi

echo "armhf: unpacking $want into $sysroot"
# unpacked beside and swapped in, so a test run using the old one is not cut short
debs=$top/.deps/armhf-debs
new=$sysroot.new
rm -rf "$debs" "$new"
mkdir -p "$debs" "$new"
# apt-get download drops privileges to _apt for the transfer; run it as the
# caller instead, in a folder the caller owns
(cd "$debs" && apt-get download -q -o APT::Sandbox::User="$(id -un)" $want)
for f in "$debs"/*.deb; do dpkg -x "$f" "$new"; done
rm -rf "$debs"
[ -x "$new/usr/bin/lua5.1" ] || { echo "armhf: $new/usr/bin/lua5.1 missing" >&2; exit 1; }
echo "$want" > "$new/.unpacked"
rm -rf "$sysroot.old"
[ ! -e "$sysroot" ] || mv "$sysroot" "$sysroot.old"
mv "$new" "$sysroot"
rm -rf "$sysroot.old"
