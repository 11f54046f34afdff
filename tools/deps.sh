#!/bin/sh
# Installs the Debian packages listed in tools/packages/*.list (or only the lists named
# as arguments, e.g. "base"), when any is missing.
set -e
cd "$(dirname "$0")"
lists=""
for name in "$@"; do lists="$lists packages/$name.list"; done
[ -n "$lists" ] || lists=$(echo packages/*.list)
pkgs=$(cat $lists | sed 's/#.*//' | tr -s ' \n' '\n' | sort -u)
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
