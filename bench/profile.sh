#!/bin/sh
# Instructions per call of one benchmark contender, by function, from two
# callgrind runs of N and 2N calls (the difference leaves out start-up):
#   bench/profile.sh BUILD-DIR CONTENDER [N]
# Contender names are the keys in bench/run.lua (inv_true, rs_kept, c_rand16...).
# Children are not followed: for spawns this is the parent's side only.
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
build=$1 name=$2 n=${3:-20000}
[ -n "$name" ] || { echo "usage: $0 BUILD-DIR CONTENDER [N]" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export LUA_CPATH="$build/lua51/?.so;$build/bench/?.so;;"
for k in 1 2; do
  valgrind --tool=callgrind --callgrind-out-file="$out/cg.$k" \
    lua5.1 "$here/bench/run.lua" --loop "$name" $((n * k)) >"$out/log.$k" 2>&1
  callgrind_annotate --threshold=100 "$out/cg.$k" | awk '
    /^ *[0-9,]+ +\(/ && !/PROGRAM TOTALS/ { c = $1; gsub(",", "", c); $1 = ""; $2 = ""; sub(/^ +/, ""); print c "\t" $0 }
    /PROGRAM TOTALS/ { c = $1; gsub(",", "", c); print c "\tTOTAL" }' >"$out/f.$k"
done
grep "per call" "$out/log.1" || cat "$out/log.1"
awk -F '\t' -v n="$n" '
  FNR == NR { a[$2] = $1; next }
  { d = ($1 - a[$2]) / n; if (d >= 1 || d <= -1) printf "%10.1f  %s\n", d, $2 }' \
  "$out/f.1" "$out/f.2" | sort -rn | head -25
