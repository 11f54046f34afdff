#!/bin/sh
# Packs a source rock of the tracked files into OUTDIR without fetching anything: a tarball
# as the release would be, and a copy of the rockspec whose source is that tarball.
# Usage: tools/rock.sh OUTDIR
set -e
[ $# -eq 1 ] || { echo "usage: $0 OUTDIR" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
spec=$(cd "$top" && ls runwright-*.rockspec)
version=${spec#runwright-}
version=${version%.rockspec}
upstream=${version%-*}
name=runwright-$upstream
rm -rf "${out:?}/$name" "$out/$name.tar.gz"
mkdir -p "$out/$name"
(cd "$top" && git ls-files -z | xargs -0 cp --parents -t "$out/$name")
(cd "$out" && tar -czf "$name.tar.gz" "$name" && rm -rf "$name")
sed "s|^  url = .*|  url = \"file://$out/$name.tar.gz\",|" "$top/$spec" > "$out/$spec"
(cd "$out" && luarocks pack "$out/$spec" >/dev/null)
[ -f "$out/runwright-$version.src.rock" ] || { echo "rock: no source rock made" >&2; exit 1; }
echo "rock: $out/runwright-$version.src.rock"
