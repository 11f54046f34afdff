#!/bin/sh
# Runs the launcher check (tests/vm/launcher_check.lua) on a real 32-bit ARM kernel:
# Debian's armmp kernel under qemu-system-arm (-M virt), booted into an initramfs that
# holds busybox, Debian's armhf lua5.1 with its libraries, the cross-built module and
# the fault interposer. qemu-user has no clone3, so only a real kernel takes the
# launcher's clone3 path on ARM.
#
# Usage: tools/armhf-vm.sh MODULE INJECT [WORKDIR]   (WORKDIR: .deps/armhf-vm/run)
#        tools/armhf-vm.sh --prepare                  (installs and downloads only)
# MODULE is the armhf runwright.so, INJECT the armhf inject.so. WORKDIR receives the
# initramfs and the guest's console log; the kernel and busybox are kept in
# .deps/armhf-vm/guest. The armhf lua5.1 comes from RUNWRIGHT_ARMHF_SYSROOT
# (.deps/armhf-sysroot, made by tools/armhf-sysroot.sh).
# RUNWRIGHT_VM_TIMEOUT bounds the boot and the check (seconds, default 420).
# Exits 0 only when the guest's check ends with "N passed, 0 failed", N > 0.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
triple=arm-linux-gnueabihf

cache=$top/.deps/armhf-vm
prepare_only=""
if [ "$1" = "--prepare" ]; then
  prepare_only=1
else
  if [ $# -lt 2 ]; then
    echo "usage: $0 MODULE INJECT [WORKDIR] | $0 --prepare [WORKDIR]" >&2
    exit 2
  fi
  module=$1 inject=$2
  work=${3:-$cache/run}
  for f in "$module" "$inject"; do
    [ -f "$f" ] || { echo "armhf-vm: $f missing (build the armhf module and interposer)" >&2; exit 1; }
  done
fi
sysroot=${RUNWRIGHT_ARMHF_SYSROOT:-$top/.deps/armhf-sysroot}
limit=${RUNWRIGHT_VM_TIMEOUT:-420}

. "$top/tools/apt.sh"

# --- Host tools: the system emulator and cpio for the initramfs.
apt_install armhf-vm qemu-system-arm cpio

# --- Guest kernel and busybox: extracted from their armhf packages, keyed by the exact
# versions so that a new kernel or busybox is fetched again.
kernel_pkg=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
  awk '$1 == "Depends:" && $2 ~ /^linux-image-.*-armmp(:armhf)?$/ { print $2; exit }')
if [ -z "$kernel_pkg" ]; then
  $SUDO apt-get update -qq
  kernel_pkg=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-.*-armmp(:armhf)?$/ { print $2; exit }')
fi
[ -n "$kernel_pkg" ] || { echo "armhf-vm: no armmp kernel package for armhf (apt-get update?)" >&2; exit 1; }
kernel_pkg=${kernel_pkg%:armhf}:armhf
guest_pkgs="$kernel_pkg busybox-static:armhf"
want=$(apt_candidates armhf-vm $guest_pkgs)
guest=$cache/guest
if [ ! -f "$guest/vmlinuz" ] || [ ! -x "$guest/busybox" ] ||
   [ "$(cat "$guest/.unpacked" 2>/dev/null)" != "$want" ]; then
  echo "armhf-vm: fetching $want"
  debs=$cache/debs.$$
  new=$guest.new.$$
  rm -rf "$debs" "$new"
  mkdir -p "$debs" "$new/x"
  # apt-get download drops privileges to _apt for the transfer; run it as the
  # caller instead, in a folder the caller owns
  (cd "$debs" && apt-get download -q -o APT::Sandbox::User="$(id -un)" $want)
  # only the kernel image and the busybox binary: the modules are not needed
  for f in "$debs"/*.deb; do
    dpkg-deb --fsys-tarfile "$f" |
      tar -x -C "$new/x" --wildcards './boot/vmlinuz-*' './boot/config-*' './bin/busybox' 2>/dev/null || true
  done
  rm -rf "$debs"
  set -- "$new"/x/boot/vmlinuz-*
  [ -f "$1" ] || { echo "armhf-vm: no /boot/vmlinuz-* in $kernel_pkg" >&2; exit 1; }
  mv "$1" "$new/vmlinuz"
  mv "$new"/x/boot/config-* "$new/config" 2>/dev/null || true
  [ -x "$new/x/bin/busybox" ] || { echo "armhf-vm: no /bin/busybox in busybox-static:armhf" >&2; exit 1; }
  mv "$new/x/bin/busybox" "$new/busybox"
  rm -rf "$new/x"
  echo "$want" > "$new/.unpacked"
  rm -rf "$guest.old.$$"
  [ ! -e "$guest" ] || mv "$guest" "$guest.old.$$"
  mv "$new" "$guest"
  rm -rf "$guest.old.$$"
fi
[ -z "$prepare_only" ] || exit 0

# --- The initramfs, made anew at every run from the current module and check.
lua=$sysroot/usr/bin/lua5.1
[ -x "$lua" ] || { echo "armhf-vm: $lua missing; run tools/armhf-sysroot.sh" >&2; exit 1; }
cc=$(command -v $triple-gcc || true)
[ -n "$cc" ] || { echo "armhf-vm: $triple-gcc missing (crossbuild-essential-armhf)" >&2; exit 1; }
readelf=$(command -v readelf || command -v $triple-readelf || true)
[ -n "$readelf" ] || { echo "armhf-vm: readelf missing (binutils)" >&2; exit 1; }

root=$work/root
mkdir -p "$work"
rm -rf "$root"
mkdir -p "$root/bin" "$root/sbin" "$root/usr/bin" "$root/usr/sbin" "$root/lib/$triple" \
  "$root/proc" "$root/sys" "$root/dev" "$root/tmp" "$root/opt/rw"
cp "$guest/busybox" "$root/bin/busybox"
cp "$lua" "$root/usr/bin/lua5.1"
cp "$module" "$root/opt/rw/runwright.so"
cp "$inject" "$root/opt/rw/inject.so"
cp "$top/tests/vm/launcher_check.lua" "$root/opt/rw/launcher_check.lua"
$cc -O2 -Wall -Wextra -Werror -o "$root/opt/rw/sigblock" "$top/tests/vm/sigblock.c"

# The shared libraries the armhf programs need, found the way the target's loader
# would: the unpacked sysroot first, then the multiarch armhf libraries of the host.
libdirs="$sysroot/lib/$triple $sysroot/usr/lib/$triple /lib/$triple /usr/lib/$triple"
copy_needed() {
  for lib in $("$readelf" -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    [ -e "$root/lib/$triple/$lib" ] && continue
    found=""
    for d in $libdirs; do
      if [ -e "$d/$lib" ]; then found=$d/$lib; break; fi
    done
    [ -n "$found" ] || { echo "armhf-vm: $lib (needed by ${1##*/}) not found in $libdirs" >&2; exit 1; }
    cp -L "$found" "$root/lib/$triple/$lib"
    copy_needed "$root/lib/$triple/$lib"
  done
}
for elf in "$root/usr/bin/lua5.1" "$root/opt/rw/runwright.so" "$root/opt/rw/inject.so" \
    "$root/opt/rw/sigblock"; do
  copy_needed "$elf"
done
interp=$("$readelf" -l "$lua" | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p')
[ "$interp" = /lib/ld-linux-armhf.so.3 ] || { echo "armhf-vm: unexpected loader '$interp'" >&2; exit 1; }
[ -e "$root/lib/$triple/ld-linux-armhf.so.3" ] || cp -L /lib/$triple/ld-linux-armhf.so.3 "$root/lib/$triple/"
ln -s $triple/ld-linux-armhf.so.3 "$root/lib/ld-linux-armhf.so.3"

cat > "$root/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox mount -t proc proc /proc
/bin/busybox --install -s
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# kernel messages from now on would cut into the check's lines
echo 1 > /proc/sys/kernel/printk
exec </dev/null >/dev/console 2>&1
export PATH=/bin:/sbin:/usr/bin:/usr/sbin HOME=/root TMPDIR=/tmp
echo "vm: kernel $(uname -r) $(uname -m), up $(cut -d' ' -f1 /proc/uptime) s"
echo "vm: check begins"
cd /tmp
LUA_CPATH='/opt/rw/?.so' lua5.1 /opt/rw/launcher_check.lua /opt/rw/inject.so /opt/rw/sigblock
echo "vm: check ends, status $?, up $(cut -d' ' -f1 /proc/uptime) s"
poweroff -f
EOF
chmod 755 "$root/init"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) > "$work/initrd.cpio"

# --- Boot. The guest powers off after the check; a panic reboots, which -no-reboot
# turns into qemu's exit; the timeout covers a guest that hangs.
log=$work/console.log
echo "armhf-vm: booting $(sed 's/ .*//' "$guest/.unpacked") (timeout ${limit}s)"
start=$(date +%s)
rc=0
timeout -k 10 "$limit" qemu-system-arm -M virt -cpu cortex-a15 -smp 2 -m 256 \
  -nographic -monitor none -nic none -no-reboot \
  -kernel "$guest/vmlinuz" -initrd "$work/initrd.cpio" \
  -append "console=ttyAMA0 rdinit=/init panic=-1" </dev/null >"$log" 2>&1 || rc=$?
end=$(date +%s)
tr -d '\r' < "$log" > "$log.txt"
mv "$log.txt" "$log"

section=$(sed -n '/^vm: check begins$/,/^vm: check ends/p' "$log" | sed '1d')
sed -n '/^vm: kernel /p' "$log"
[ -z "$section" ] || echo "$section"
echo "armhf-vm: qemu ran $((end - start)) s, exit status $rc"
# the check's own last line, then the end mark with the interpreter's status 0
if echo "$section" | tail -n 1 | grep -q '^vm: check ends, status 0,' &&
   echo "$section" | tail -n 2 | head -n 1 | grep -Eq '^[1-9][0-9]* passed, 0 failed$'; then
  exit 0
fi
if grep -q '^vm: check ends' "$log"; then
  echo "armhf-vm: the check failed (console: $log)" >&2
else
  echo "armhf-vm: the guest did not finish the check; the end of its console ($log):" >&2
  tail -n 40 "$log" >&2
fi
exit 1
