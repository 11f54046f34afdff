#!/bin/sh
# Runs the module on a real ARM kernel: Debian's kernel for the target under qemu-system
# (-M virt, TCG), booted into an initramfs that holds busybox, Debian's lua5.1 of that
# architecture with its libraries, the cross-built module and the fault interposer.
# qemu-user runs ARM code on the host's 64-bit kernel: only a real kernel shows the
# target's own system call ABI (on armhf the compat calls and the time64 ones), its
# /proc, inotify and pipes, and the launcher's clone3 path (qemu-user has no clone3).
#   launcher  the launcher check (tests/vm/launcher_check.lua), in a small guest
#   --suite   the whole suite (every tests/*_test.lua under busted), in a guest that
#             also holds dash, bash, coreutils, perl-base, procps' ps, util-linux's
#             setpriv, unshare, prlimit and setsid, and getconf and ldd, all from Debian's
#             packages of the target, since the tests start those programs;
#             RUNWRIGHT_VM_FILES="time fault" runs only those test files
#   --bench   bench/core.lua, the core ratios against C (climit.c built for the
#             target here), in the small guest; RUNWRIGHT_VM_BENCH passes options
#
# Usage: tools/vm.sh TARGET [--suite] MODULE INJECT [WORKDIR]   (WORKDIR: .deps/TARGET-vm/run)
#        tools/vm.sh TARGET --bench MODULE [WORKDIR]
#        tools/vm.sh TARGET --prepare                  (installs and downloads only)
# TARGET is armhf (armmp kernel, qemu-system-arm, cortex-a15) or aarch64 (arm64
# kernel, qemu-system-aarch64, cortex-a57). MODULE is the target's runwright.so,
# INJECT its inject.so. WORKDIR receives the initramfs and the guest's console log;
# the kernel, busybox and the suite's packages are kept in .deps/TARGET-vm. The lua5.1
# comes from RUNWRIGHT_<TARGET>_SYSROOT (.deps/TARGET-sysroot, tools/sysroot.sh).
# RUNWRIGHT_VM_TIMEOUT bounds the boot and the run (seconds; default 420 for the
# launcher check and the bench, 1500 for the suite). RUNWRIGHT_VM_CACHE moves
# .deps/TARGET-vm elsewhere.
# Exits 0 only when the guest's run ends as it must: the launcher check with
# "N passed, 0 failed", N > 0; the suite with every test file's busted status 0.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tools/apt.sh"
. "$top/tools/target.sh"
[ $# -ge 2 ] || { echo "usage: $0 TARGET [--suite] MODULE INJECT [WORKDIR] | $0 TARGET --prepare" >&2; exit 2; }
name=$1
shift
target_vars "$name"
tag=$name-vm

cache=${RUNWRIGHT_VM_CACHE:-$top/.deps}/$name-vm
prepare_only="" suite="" bench=""
if [ "$1" = "--prepare" ]; then
  prepare_only=1
elif [ "$1" = "--bench" ]; then
  bench=1
  shift
  [ $# -ge 1 ] || { echo "usage: $0 TARGET --bench MODULE [WORKDIR]" >&2; exit 2; }
  module=$1
  work=${2:-$cache/bench}
  [ -f "$module" ] || { echo "$tag: $module missing (build the $name module)" >&2; exit 1; }
else
  if [ "$1" = "--suite" ]; then suite=1; shift; fi
  if [ $# -lt 2 ]; then
    echo "usage: $0 TARGET [--suite] MODULE INJECT [WORKDIR] | $0 TARGET --prepare" >&2
    exit 2
  fi
  module=$1 inject=$2
  work=${3:-$cache/run}
  for f in "$module" "$inject"; do
    [ -f "$f" ] || { echo "$tag: $f missing (build the $name module and interposer)" >&2; exit 1; }
  done
fi
upper=$(echo "$name" | tr a-z A-Z)
eval "sysroot=\${RUNWRIGHT_${upper}_SYSROOT:-$top/.deps/$name-sysroot}"
if [ -n "$suite" ]; then
  limit=${RUNWRIGHT_VM_TIMEOUT:-1500} cpus=4 mem=1024
elif [ -n "$bench" ]; then
  limit=${RUNWRIGHT_VM_TIMEOUT:-420} cpus=2 mem=512
else
  limit=${RUNWRIGHT_VM_TIMEOUT:-420} cpus=2 mem=256
fi

# --- Host tools: the system emulator and cpio for the initramfs.
apt_install "$tag" qemu-system-arm cpio

# --- Unpacked packages of the target, keyed by the exact versions so that a new
# one is fetched again. unpack DIR PKG...: dpkg -x of each into DIR/PKG, swapped in whole.
unpack() {
  dir=$1
  shift
  want=$(apt_candidates "$tag" "$@")
  [ "$(cat "$dir/.unpacked" 2>/dev/null)" != "$want" ] || return 0
  echo "$tag: fetching $want"
  debs=$cache/debs.$$
  new=$dir.new.$$
  rm -rf "$debs" "$new"
  mkdir -p "$debs" "$new"
  # apt-get download drops privileges to _apt for the transfer; run it as the
  # caller instead, in a folder the caller owns
  (cd "$debs" && apt-get download -q -o APT::Sandbox::User="$(id -un)" $want)
  # one folder per package: only chosen parts of some go into the guest
  for f in "$debs"/*.deb; do dpkg -x "$f" "$new/$(dpkg-deb -f "$f" Package)"; done
  rm -rf "$debs"
  echo "$want" > "$new/.unpacked"
  rm -rf "$dir.old.$$"
  [ ! -e "$dir" ] || mv "$dir" "$dir.old.$$"
  mv "$new" "$dir"
  rm -rf "$dir.old.$$"
}

# The guest kernel (only its image: the modules are not needed) and busybox.
kernel_pkg=""
find_kernel() {
  kernel_pkg=$(apt-cache depends "$vm_kernel_meta:$deb_arch" 2>/dev/null |
    awk -v m="$vm_kernel_meta" '$1 == "Depends:" {
      p = $2; sub(/:.*/, "", p); f = m; sub(/^linux-image-/, "", f)
      if (p ~ "^linux-image-.*-" f "$") { print p; exit } }')
}
find_kernel
if [ -z "$kernel_pkg" ]; then
  $SUDO apt-get update -qq
  find_kernel
fi
[ -n "$kernel_pkg" ] || { echo "$tag: no kernel package for $deb_arch ($vm_kernel_meta; apt-get update?)" >&2; exit 1; }
guest=$cache/guest
want=$(apt_candidates "$tag" "$kernel_pkg:$deb_arch" "busybox-static:$deb_arch")
if [ ! -f "$guest/vmlinuz" ] || [ ! -x "$guest/busybox" ] ||
   [ "$(cat "$guest/.unpacked" 2>/dev/null)" != "$want" ]; then
  echo "$tag: fetching $want"
  debs=$cache/debs.$$
  new=$guest.new.$$
  rm -rf "$debs" "$new"
  mkdir -p "$debs" "$new/x"
  (cd "$debs" && apt-get download -q -o APT::Sandbox::User="$(id -un)" $want)
  for f in "$debs"/*.deb; do
    dpkg-deb --fsys-tarfile "$f" |
      tar -x -C "$new/x" --wildcards './boot/vmlinuz-*' './boot/config-*' './bin/busybox' 2>/dev/null || true
  done
  rm -rf "$debs"
  set -- "$new"/x/boot/vmlinuz-*
  [ -f "$1" ] || { echo "$tag: no /boot/vmlinuz-* in $kernel_pkg" >&2; exit 1; }
  mv "$1" "$new/vmlinuz"
  mv "$new"/x/boot/config-* "$new/config" 2>/dev/null || true
  [ -x "$new/x/bin/busybox" ] || { echo "$tag: no /bin/busybox in busybox-static:$deb_arch" >&2; exit 1; }
  mv "$new/x/bin/busybox" "$new/busybox"
  rm -rf "$new/x"
  echo "$want" > "$new/.unpacked"
  rm -rf "$guest.old.$$"
  [ ! -e "$guest" ] || mv "$guest" "$guest.old.$$"
  mv "$new" "$guest"
  rm -rf "$guest.old.$$"
fi

# The programs the suite starts, and the libraries they need beyond libc.
suite_pkgs="dash bash coreutils perl-base util-linux libc-bin procps
  libacl1 libattr1 libgmp10 libselinux1 libpcre2-8-0 libcrypt1 libcap-ng0 libsmartcols1
  libtinfo6 libproc2-0 libsystemd0 libcap2 libgcrypt20 libgpg-error0 liblz4-1 liblzma5 libzstd1"
pkgs=$cache/suite-pkgs
if [ -n "$prepare_only" ] || [ -n "$suite" ]; then
  unpack "$pkgs" $(for p in $suite_pkgs; do echo "$p:$deb_arch"; done)
fi
[ -z "$prepare_only" ] || exit 0

# --- The initramfs, made anew at every run from the current module and tests.
lua=$sysroot/usr/bin/lua5.1
[ -x "$lua" ] || { echo "$tag: $lua missing; run tools/sysroot.sh $name" >&2; exit 1; }
cc=$(command -v "$triple-gcc" || true)
[ -n "$cc" ] || { echo "$tag: $triple-gcc missing (crossbuild-essential-$deb_arch)" >&2; exit 1; }
readelf=$(command -v readelf || command -v "$triple-readelf" || true)
[ -n "$readelf" ] || { echo "$tag: readelf missing (binutils)" >&2; exit 1; }

root=$work/root
mkdir -p "$work"
rm -rf "$root"
mkdir -p "$root/bin" "$root/sbin" "$root/usr/bin" "$root/usr/sbin" "$root/lib/$triple" \
  "$root/proc" "$root/sys" "$root/dev" "$root/tmp" "$root/root" "$root/etc" "$root/opt/rw"
chmod 1777 "$root/tmp"
cp "$guest/busybox" "$root/bin/busybox"
cp "$lua" "$root/usr/bin/lua5.1"
cp "$module" "$root/opt/rw/runwright.so"
if [ -n "$bench" ]; then
  # the C limits with 64-bit time, as a program built today has them
  $cc -O2 -Wall -Wextra -Werror -shared -fPIC -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 \
    -I/usr/include/lua5.1 -o "$root/opt/rw/climit.so" "$top/bench/climit.c"
  cp "$top/bench/core.lua" "$root/opt/rw/core.lua"
  printf '%s\n' "--tag $name-vm ${RUNWRIGHT_VM_BENCH:-}" > "$root/opt/rw/bench.args"
  elves="$root/usr/bin/lua5.1 $root/opt/rw/runwright.so $root/opt/rw/climit.so"
else
  cp "$inject" "$root/opt/rw/inject.so"
  elves="$root/usr/bin/lua5.1 $root/opt/rw/runwright.so $root/opt/rw/inject.so"
fi
if [ -n "$bench" ]; then
  :
elif [ -z "$suite" ]; then
  cp "$top/tests/vm/launcher_check.lua" "$root/opt/rw/launcher_check.lua"
  $cc -O2 -Wall -Wextra -Werror -o "$root/opt/rw/sigblock" "$top/tests/vm/sigblock.c"
  elves="$elves $root/opt/rw/sigblock"
else
  # the module and the interposer where the columns keep them: lua51/ and fault/
  mkdir -p "$root/opt/rw/lua51" "$root/opt/rw/fault" "$root/opt/rw/tree"
  mv "$root/opt/rw/runwright.so" "$root/opt/rw/lua51/runwright.so"
  mv "$root/opt/rw/inject.so" "$root/opt/rw/fault/inject.so"
  elves="$root/usr/bin/lua5.1 $root/opt/rw/lua51/runwright.so $root/opt/rw/fault/inject.so"
  cp -R "$top/tests" "$root/opt/rw/tree/"
  if [ -n "${RUNWRIGHT_VM_FILES:-}" ]; then
    for f in $RUNWRIGHT_VM_FILES; do
      [ -f "$top/tests/${f}_test.lua" ] || { echo "$tag: no tests/${f}_test.lua" >&2; exit 1; }
    done
    for f in "$root"/opt/rw/tree/tests/*_test.lua; do
      stem=${f##*/}
      case " $RUNWRIGHT_VM_FILES " in *" ${stem%_test.lua} "*) ;; *) rm "$f" ;; esac
    done
  fi
  # busted's pure-Lua part is the host's (the same for every architecture); its C
  # modules and their Lua halves come from the sysroot
  mkdir -p "$root/usr/share/lua" "$root/usr/lib/$triple"
  cp -R /usr/share/lua/5.1 "$root/usr/share/lua/5.1"
  cp -R "$sysroot/usr/share/lua/5.1/." "$root/usr/share/lua/5.1/"
  cp -a "$sysroot/usr/lib/$triple/." "$root/usr/lib/$triple/"
  cp /usr/bin/busted "$root/usr/bin/busted"
  for m in lfs term/core system/core; do elves="$elves $root/usr/lib/$triple/lua/5.1/$m.so"; done
  # the target's programs: GNU coreutils whole, dash as sh, perl with its modules,
  # and the few of util-linux and libc-bin that tests start
  cp -a "$pkgs/coreutils/bin/." "$root/bin/"
  cp -a "$pkgs/coreutils/usr/bin/." "$root/usr/bin/"
  cp -a "$pkgs/dash/bin/dash" "$pkgs/bash/bin/bash" "$pkgs/procps/bin/ps" "$root/bin/"
  cp -a "$pkgs/perl-base/usr/bin/perl" "$root/usr/bin/"
  cp -a "$pkgs/perl-base/usr/lib/$triple/perl-base" "$root/usr/lib/$triple/"
  for p in setpriv unshare prlimit setsid; do cp -a "$pkgs/util-linux/usr/bin/$p" "$root/usr/bin/"; done
  cp -a "$pkgs/libc-bin/usr/bin/getconf" "$pkgs/libc-bin/usr/bin/ldd" "$root/usr/bin/"
  ln -sf dash "$root/bin/sh"
  for b in $root/bin/* $root/usr/bin/*; do
    [ -L "$b" ] || ! "$readelf" -h "$b" >/dev/null 2>&1 || elves="$elves $b"
  done
  cat > "$root/etc/passwd" <<'EOF'
root:x:0:0:root:/root:/bin/sh
nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin
EOF
  cat > "$root/etc/group" <<'EOF'
root:x:0:
nogroup:x:65534:
EOF
  # names resolve as they do for the columns on this machine (the tests' peers listen
  # where the host's localhost points)
  if [ -r /etc/hosts ]; then cp /etc/hosts "$root/etc/hosts"; else
    printf '127.0.0.1\tlocalhost\n' > "$root/etc/hosts"; fi
  echo rwvm > "$root/etc/hostname"
  printf 'passwd: files\ngroup: files\nhosts: files dns\n' > "$root/etc/nsswitch.conf"
  # as Debian has it: every address of a name in the hosts file, not only the first
  echo "multi on" > "$root/etc/host.conf"
fi
cp "$top/tests/vm/init.sh" "$root/init"
chmod 755 "$root/init"

# The shared libraries the programs need, found the way the target's loader would:
# the unpacked sysroot first, then the unpacked packages, then the host's multiarch
# libraries of the target.
libdirs="$sysroot/lib/$triple $sysroot/usr/lib/$triple"
for p in $suite_pkgs; do
  case $p in lib*) libdirs="$libdirs $pkgs/$p/lib/$triple $pkgs/$p/usr/lib/$triple" ;; esac
done
libdirs="$libdirs /lib/$triple /usr/lib/$triple"
copy_needed() {
  for lib in $("$readelf" -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    [ -e "$root/lib/$triple/$lib" ] && continue
    found=""
    for d in $libdirs; do
      if [ -e "$d/$lib" ]; then found=$d/$lib; break; fi
    done
    [ -n "$found" ] || { echo "$tag: $lib (needed by ${1##*/}) not found in $libdirs" >&2; exit 1; }
    cp -L "$found" "$root/lib/$triple/$lib"
    copy_needed "$root/lib/$triple/$lib"
  done
}
for elf in $elves; do copy_needed "$elf"; done
interp=$("$readelf" -l "$lua" | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p')
[ "$interp" = "$loader" ] || { echo "$tag: unexpected loader '$interp'" >&2; exit 1; }
base=${loader##*/}
[ -e "$root/lib/$triple/$base" ] || cp -L "/lib/$triple/$base" "$root/lib/$triple/"
ln -s "$triple/$base" "$root/lib/$base"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) > "$work/initrd.cpio"

# Debian's arm64 kernel backs anonymous memory with huge pages whenever it can, which
# makes resident sizes move in 2 MiB steps; the suite's leak bounds assume the
# madvise policy of Debian's other kernels.
append=""
[ "$name" != aarch64 ] || append="transparent_hugepage=madvise"

# --- Boot. The guest powers off after the run; a panic reboots, which -no-reboot
# turns into qemu's exit; the timeout covers a guest that hangs.
log=$work/console.log
echo "$tag: booting $(sed 's/ .*//' "$guest/.unpacked") with $cpus processors, ${mem} MiB (timeout ${limit}s)"
start=$(date +%s)
rc=0
timeout -k 10 "$limit" "$vm_qemu" -M "$vm_machine" -cpu "$vm_cpu" -smp "$cpus" -m "$mem" \
  -nographic -monitor none -nic none -no-reboot \
  -kernel "$guest/vmlinuz" -initrd "$work/initrd.cpio" \
  -append "console=$vm_console rdinit=/init panic=-1 $append" </dev/null >"$log" 2>&1 || rc=$?
end=$(date +%s)
tr -d '\r' < "$log" > "$log.txt"
mv "$log.txt" "$log"
sed -n '/^vm: kernel /p' "$log"

if [ -n "$bench" ]; then
  section=$(sed -n '/^vm: bench begins$/,/^vm: bench ends/p' "$log" | sed '1d')
  [ -z "$section" ] || echo "$section" | sed '$d'
  echo "$tag: qemu ran $((end - start)) s, exit status $rc"
  if echo "$section" | tail -n 1 | grep -q '^vm: bench ends, status 0,'; then exit 0; fi
  mark='^vm: bench ends'
elif [ -z "$suite" ]; then
  section=$(sed -n '/^vm: check begins$/,/^vm: check ends/p' "$log" | sed '1d')
  [ -z "$section" ] || echo "$section"
  echo "$tag: qemu ran $((end - start)) s, exit status $rc"
  # the check's own last line, then the end mark with the interpreter's status 0
  if echo "$section" | tail -n 1 | grep -q '^vm: check ends, status 0,' &&
     echo "$section" | tail -n 2 | head -n 1 | grep -Eq '^[1-9][0-9]* passed, 0 failed$'; then
    exit 0
  fi
  mark='^vm: check ends'
else
  # every file's summary; the whole output of those that failed
  want=$(cd "$root/opt/rw/tree/tests" && ls *_test.lua | wc -l)
  passed=0
  for f in "$root"/opt/rw/tree/tests/*_test.lua; do
    stem=${f##*/}
    stem=${stem%.lua}
    st=$(sed -n "s/^vm: file $stem status \([^,]*\),.*/\1/p" "$log")
    sed -n "/^vm: file $stem status /p" "$log"
    if [ "$st" = 0 ]; then
      passed=$((passed + 1))
      sed -n "/^vm: file $stem begins$/,/^vm: file $stem status /p" "$log" |
        grep -E '^[0-9]+ success(es)? / ' || true
    else
      sed -n "/^vm: file $stem begins$/,/^vm: file $stem status /p" "$log" | sed '1d;$d'
    fi
  done
  sed -n '/^vm: suite ends/p' "$log"
  echo "$tag: $passed of $want test files passed; qemu ran $((end - start)) s, exit status $rc"
  if [ "$passed" = "$want" ] && grep -q "^vm: suite ends, $want files," "$log"; then
    exit 0
  fi
  mark='^vm: suite ends'
fi
if grep -q "$mark" "$log"; then
  echo "$tag: the run failed (console: $log)" >&2
else
  echo "$tag: the guest did not finish the run; the end of its console ($log):" >&2
  tail -n 40 "$log" >&2
fi
exit 1
