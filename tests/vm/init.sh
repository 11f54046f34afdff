#!/bin/busybox sh
# The guest's init (tools/vm.sh): mounts what the kernel does not, then runs the
# launcher check, the bench (bench/core.lua) or, when the test tree is there, the
# suite, and powers off.
# Lines starting with "vm: " are the marks tools/vm.sh reads on the console.
/bin/busybox mount -t proc proc /proc
# busybox fills in what the guest's own packages do not provide: its links go into
# a folder of their own, last on PATH, so that they shadow none of the packages'
if [ -d /opt/rw/tree ]; then
  /bin/busybox mkdir -p /opt/busybox
  /bin/busybox --install -s /opt/busybox
  export PATH=/usr/sbin:/usr/bin:/sbin:/bin:/opt/busybox
else
  /bin/busybox --install -s
  export PATH=/bin:/sbin:/usr/bin:/usr/sbin
fi
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# kernel messages from now on would cut into the run's lines
echo 1 > /proc/sys/kernel/printk
exec </dev/null >/dev/console 2>&1
export HOME=/root TMPDIR=/tmp
echo "vm: kernel $(uname -r) $(uname -m), $(nproc) processors, up $(cut -d' ' -f1 /proc/uptime) s"
cd /tmp

if [ -f /opt/rw/core.lua ]; then
  echo "vm: bench begins"
  LUA_CPATH='/opt/rw/?.so' lua5.1 /opt/rw/core.lua $(cat /opt/rw/bench.args)
  echo "vm: bench ends, status $?, up $(cut -d' ' -f1 /proc/uptime) s"
  poweroff -f
fi

if [ ! -d /opt/rw/tree ]; then
  echo "vm: check begins"
  LUA_CPATH='/opt/rw/?.so' lua5.1 /opt/rw/launcher_check.lua /opt/rw/inject.so /opt/rw/sigblock
  echo "vm: check ends, status $?, up $(cut -d' ' -f1 /proc/uptime) s"
  poweroff -f
fi

# The suite, as a column runs it: Debian's PATH order; loopback up; a tmpfs beside
# the root's for the tests that want a second file system.
export USER=root LOGNAME=root
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
# cgroup v2 where a systemd machine has it, for the tests that make and kill groups
mount -t cgroup2 cgroup2 /sys/fs/cgroup
hostname "$(cat /etc/hostname)"
ip link set lo up
export LUA_CPATH='/opt/rw/lua51/?.so;;' LUA_PATH='/opt/rw/tree/tests/?.lua;;'
export RUNWRIGHT_LUA=lua5.1 RUNWRIGHT_MODDIR=/opt/rw/lua51 RUNWRIGHT_FAULTLIB=/opt/rw/fault/inject.so
cd /opt/rw/tree
# the longest files first, so that none of them ends the run alone
files=""
for f in fuzz stress network fault; do [ -f tests/${f}_test.lua ] && files="$files tests/${f}_test.lua"; done
for f in tests/*_test.lua; do case " $files " in *" $f "*) ;; *) files="$files $f" ;; esac; done
echo "vm: suite begins"
mkdir -p /tmp/vm/claim /tmp/vm/out
# one worker per processor, each taking the next file nobody has claimed (mkdir is atomic)
worker() {
  for f in $files; do
    stem=${f#tests/}
    stem=${stem%.lua}
    mkdir /tmp/vm/claim/$stem 2>/dev/null || continue
    t0=$(cut -d' ' -f1 /proc/uptime)
    # a background job of a script starts with SIGINT and SIGQUIT ignored; the tests
    # want them as a column has them (coreutils' env: this shell runs busybox's own
    # applets before PATH)
    /usr/bin/env --default-signal=INT,QUIT timeout 1200 lua5.1 /usr/bin/busted --output=plainTerminal "$f" >/tmp/vm/out/$stem.log 2>&1
    rc=$?
    echo "$rc $t0 $(cut -d' ' -f1 /proc/uptime)" > /tmp/vm/out/$stem.rc
  done
}
n=0
for _ in $(seq "$(nproc)"); do worker & n=$((n + 1)); done
wait
count=0
for f in $files; do
  stem=${f#tests/}
  stem=${stem%.lua}
  echo "vm: file $stem begins"
  cat /tmp/vm/out/$stem.log 2>/dev/null
  set -- $(cat /tmp/vm/out/$stem.rc 2>/dev/null || echo "none 0 0")
  echo "vm: file $stem status $1, from $2 s to $3 s"
  count=$((count + 1))
done
echo "vm: suite ends, $count files, $n workers, up $(cut -d' ' -f1 /proc/uptime) s"
poweroff -f
