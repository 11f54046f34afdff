-- What each build of the module needs of the system it runs on: the one place these
-- figures live. tools/gendocs.lua renders them into docs/reference.md and the README, and
-- check.platform fails when a C library figure is not what the built module asks for:
--   objdump -T runwright.so | grep -o 'GLIBC_[0-9.]*' | sort -V | tail -1
return {
  builds = {
    { arch = "amd64", name = "amd64 (x86-64), Debian 12's compiler", glibc = "2.28", kernel = "3.2" },
    { arch = "armhf", name = "armhf (32-bit ARM, hard float, 64-bit times through the kernel's own calls " ..
      "and entries, found when the module loads), Debian 12's cross compiler", glibc = "2.28", kernel = "3.2" },
    { arch = "aarch64", name = "aarch64 (64-bit ARM), Debian 12's cross compiler", glibc = "2.28",
      kernel = "3.7" },
  },
  notes = {
    "Tested on every change: Lua 5.1, 5.2, 5.3 and 5.4 and LuaJIT 2.1 on amd64 (Debian 12's " ..
    "interpreters; the companion `runwright.supervise` included), Lua 5.1 on armhf and on " ..
    "aarch64 (Debian's own interpreters of each architecture under qemu-user on the host's " ..
    "kernel, and under Debian 12's own Linux 6.1 armmp and arm64 kernels in qemu-system), with " ..
    "glibc 2.36 at run time; every source also compiles against musl 1.2.3's headers, untested " ..
    "at run time. Interpreters other than these that keep the Lua 5.1 to 5.4 C API should work; " ..
    "the module never links liblua.",
    "The C library figure is the newest symbol version the module calls, so it follows the C " ..
    "library the module is built against: built in an SDK against an older glibc, it asks for no " ..
    "more than that one has.",
    "The kernel figure is the floor of Debian 12's C library, which is built for Linux 3.2 and " ..
    "later (3.7 on aarch64, the first kernel of that port). The module itself needs Linux " ..
    "2.6.27 (`pipe2`, `inotify_init1`, `SOCK_CLOEXEC`); before " ..
    "2.6.35 pipe sizes can be neither read nor set (`pipesize` fails; `invoke` with `OUTPUT` writes " ..
    "its \"failed to get/set pipe size\" line and runs the command with the pipe as it is), and " ..
    "before 2.6.39 `sync(fd)` returns `ENOSYS`. Newer kernel features are used where " ..
    "the kernel has them; without them the module falls back:",
  },
  fallbacks = {
    { "`clone3` with `CLONE_CLEAR_SIGHAND` (Linux 5.5)", "`invoke` starting a program",
      "`clone`, the child resetting caught signals itself; also taken under qemu-user and where a " ..
      "seccomp filter refuses `clone3`" },
    { "`pidfd_open` (Linux 5.3)", "`invoke` with `OUTPUT`, waiting while it drains the pipe",
      "`SIGCHLD`, held blocked, read through a signalfd and given back to the host; only where no " ..
      "signalfd can be made, the child is checked every 10 ms" },
    { "`close_range` (Linux 5.9)", "`CLOSEFD`",
      "closes the descriptors `/proc/self/fd` lists; without `/proc`, every one up to the " ..
      "open-file limit" },
    { "`CLOCK_BOOTTIME` (Linux 2.6.39)", "`uptime`, `uptimsec`",
      "the monotonic clock, which stops during suspend" },
    { "the vDSO's 64-bit clock entry on 32-bit ARM (`__vdso_clock_gettime64`, Linux 5.5), " ..
      "else glibc's (`__clock_gettime64`, glibc 2.34), both looked up by name when the module loads",
      "armhf: every clock reading, in user space without a system call",
      "the kernel's 64-bit clock call, one system call per reading; a definition of " ..
      "`__clock_gettime64` preloaded ahead of glibc's is used before the vDSO's" },
    { "64-bit time calls on 32-bit ARM (`clock_gettime64`, `clock_nanosleep_time64`, Linux 5.1)",
      "armhf: clocks and sleeps",
      "the 32-bit calls, as a 32-bit system answers: clocks wrap in January 2038, a sleep is capped " ..
      "at 2147483647 s" },
    { "`statx` (Linux 4.11)", "`statfile`, `readfile`, `mountpoint`, `readlink` and every file status",
      "the kernel's older status call; on armhf its times are 32-bit (signed) as glibc 2.28 gives them" },
  },
}
