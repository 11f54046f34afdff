/* The C limits the benchmark measures runwright against: the least work that
 * gives the same result, called from Lua through the same interface. Also the
 * clock, the descriptor limit and the loopback fixtures the runner needs. */
#define _GNU_SOURCE
#include <lua.h>
#include <lauxlib.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_WORDS 48

/* Words from stack index `first` on, borrowed from the Lua strings. */
static int collect_argv(lua_State *L, int first, char **argv) {
    int top = lua_gettop(L), n = 0;
    for (int i = first; i <= top && n < MAX_WORDS; ++i) argv[n++] = (char *)luaL_checkstring(L, i);
    argv[n] = NULL;
    if (n == 0) return luaL_error(L, "no command");
    return n;
}

static int wait_status(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) return -1;
    }
    return status;
}

static int use_fork(lua_State *L, int idx) {
    const char *mode = luaL_checkstring(L, idx);
    if (strcmp(mode, "fork") == 0) return 1;
    if (strcmp(mode, "vfork") == 0) return 0;
    return luaL_error(L, "mode is vfork or fork");
}

/* spawn(mode, path, args...) -> wait status */
static int l_spawn(lua_State *L) {
    char *argv[MAX_WORDS + 1];
    int fork_mode = use_fork(L, 1);
    collect_argv(L, 2, argv);
    pid_t pid = fork_mode ? fork() : vfork();
    if (pid == 0) {
        execv(argv[0], argv);
        _exit(127);
    }
    if (pid < 0) return luaL_error(L, "spawn: %s", strerror(errno));
    lua_pushinteger(L, wait_status(pid));
    return 1;
}

/* spawn_closeall(path, args...) -> wait status: vfork, then the child closes
 * every descriptor from 3 to the open-file limit one by one, as a kernel
 * without close_range makes it. */
static int l_spawn_closeall(lua_State *L) {
    char *argv[MAX_WORDS + 1];
    collect_argv(L, 1, argv);
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit < 3) limit = 512;
    pid_t pid = vfork();
    if (pid == 0) {
        for (long fd = 3; fd < limit; ++fd) close((int)fd);
        execv(argv[0], argv);
        _exit(127);
    }
    if (pid < 0) return luaL_error(L, "spawn: %s", strerror(errno));
    lua_pushinteger(L, wait_status(pid));
    return 1;
}

struct clone_plan {
    char **argv;
    sigset_t mask;
    int restore_mask;
    int reset_handlers;
    unsigned long long caught; /* with reset_handlers 2: the signals to reset */
};

/* The caught signals as /proc/self/status shows them (SigCgt), ~0 when unknown. */
static unsigned long long caught_signals(void) {
    char buf[4096];
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ~0ULL;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return ~0ULL;
    buf[n] = 0;
    const char *p = strstr(buf, "SigCgt:");
    return p ? strtoull(p + 7, NULL, 16) : ~0ULL;
}

static int clone_main(void *arg) {
    const struct clone_plan *p = arg;
    if (p->reset_handlers) {
        for (int sig = 1; sig < NSIG; ++sig) {
            if (p->reset_handlers == 2 && sig <= 64 && !((p->caught >> (sig - 1)) & 1)) continue;
            struct sigaction sa;
            if (sigaction(sig, NULL, &sa) != 0) continue;
            if (sa.sa_handler == SIG_IGN || sa.sa_handler == SIG_DFL) continue;
            sa.sa_handler = SIG_DFL;
            sa.sa_flags = 0;
            sigemptyset(&sa.sa_mask);
            sigaction(sig, &sa, NULL);
        }
    }
    if (p->restore_mask) sigprocmask(SIG_SETMASK, &p->mask, NULL);
    execv(p->argv[0], p->argv);
    _exit(127);
}


/* The clone3 system call as the module's launcher makes it on each target, the
 * child running fn(arg) on the given stack; -errno on failure, -ENOSYS where
 * this file has no such entry. */
static long clone3_call(uint64_t *args, size_t size, int (*fn)(void *), void *arg) {
#if defined(__x86_64__)
    long ret;
    register void *r8 __asm__("r8") = arg;
    __asm__ volatile(
        "syscall\n\t"
        "test %%rax, %%rax\n\t"
        "jnz 1f\n\t"
        "xor %%ebp, %%ebp\n\t"
        "mov %%r8, %%rdi\n\t"
        "call *%%rdx\n\t"
        "mov %%eax, %%edi\n\t"
        "mov $60, %%eax\n\t"
        "syscall\n\t"
        "hlt\n"
        "1:"
        : "=a"(ret)
        : "0"(435L), "D"(args), "S"(size), "d"(fn), "r"(r8)
        : "rcx", "r11", "memory", "cc");
    return ret;
#elif defined(__aarch64__)
    register long x0 __asm__("x0") = (long)args;
    register long x1 __asm__("x1") = (long)size;
    register long x2 __asm__("x2") = (long)fn;
    register long x3 __asm__("x3") = (long)arg;
    register long x8 __asm__("x8") = 435;
    __asm__ volatile(
        "svc #0\n\t"
        "cbnz x0, 1f\n\t"
        "mov x29, xzr\n\t"
        "mov x0, x3\n\t"
        "blr x2\n\t"
        "mov x8, #93\n\t"
        "svc #0\n"
        "1:"
        : "+r"(x0)
        : "r"(x1), "r"(x2), "r"(x3), "r"(x8)
        : "memory", "cc");
    return x0;
#elif defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7
    register long r0 __asm__("r0") = (long)args;
    register long r1 __asm__("r1") = (long)size;
    register long r2 __asm__("r2") = (long)fn;
    register long r3 __asm__("r3") = (long)arg;
    __asm__ volatile(
        "mov ip, r7\n\t"
        "movw r7, #435\n\t"
        "svc #0\n\t"
        "cmp r0, #0\n\t"
        "bne 1f\n\t"
        "mov r0, r3\n\t"
        "blx r2\n\t"
        "movs r7, #1\n\t"
        "svc #0\n"
        "1:\n\t"
        "mov r7, ip"
        : "+r"(r0)
        : "r"(r1), "r"(r2), "r"(r3)
        : "ip", "lr", "memory", "cc");
    return r0;
#else
    (void)args; (void)size; (void)fn; (void)arg;
    return -ENOSYS;
#endif
}

/* spawn_steps(steps, path, args...) -> wait status
 * clone(CLONE_VM|CLONE_VFORK) as the module's launcher does it, step by step:
 * on a fresh mmap'd stack with a guard page, or with "l" on a stack carved from
 * this frame (the caller is suspended until the exec); "m" blocks all signals
 * around the clone and restores the mask in the child; "r" resets caught
 * signals to their default in the child, "p" only those /proc/self/status
 * lists as caught, read before the clone; "k" makes the child with clone3 and
 * CLONE_CLEAR_SIGHAND, the kernel resetting them. Shows what
 * each step costs. */
static int l_spawn_steps(lua_State *L) {
    char *argv[MAX_WORDS + 1];
    const char *steps = luaL_checkstring(L, 1);
    collect_argv(L, 2, argv);
    struct clone_plan plan;
    plan.argv = argv;
    plan.restore_mask = strchr(steps, 'm') != NULL;
    plan.reset_handlers = strchr(steps, 'p') ? 2 : strchr(steps, 'r') != NULL;
    plan.caught = plan.reset_handlers == 2 ? caught_signals() : 0;
    int local = strchr(steps, 'l') != NULL;
    _Alignas(16) char here[32 * 1024];
    long page = sysconf(_SC_PAGESIZE);
    size_t total = 128 * 1024 + (size_t)page;
    char *top = here + sizeof here;
    void *mem = NULL;
    if (!local) {
        mem = mmap(NULL, total, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
        if (mem == MAP_FAILED) return luaL_error(L, "mmap: %s", strerror(errno));
        mprotect(mem, (size_t)page, PROT_NONE);
        top = (char *)mem + total;
    }
    sigset_t all;
    sigfillset(&all);
    if (plan.restore_mask) sigprocmask(SIG_BLOCK, &all, &plan.mask);
    pid_t pid;
    int e;
    if (strchr(steps, 'k')) {
        uint64_t args[8] = {0};
        args[0] = CLONE_VM | CLONE_VFORK | 0x100000000ULL;
        args[4] = SIGCHLD;
        args[5] = (uintptr_t)(top - 32 * 1024);
        args[6] = 32 * 1024;
        long r = clone3_call(args, sizeof args, clone_main, &plan);
        pid = r < 0 ? -1 : (pid_t)r;
        e = r < 0 ? (int)-r : 0;
    } else {
        pid = clone(clone_main, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
        e = errno;
    }
    if (plan.restore_mask) sigprocmask(SIG_SETMASK, &plan.mask, NULL);
    if (mem) munmap(mem, total);
    if (pid < 0) return luaL_error(L, "clone: %s", strerror(e));
    lua_pushinteger(L, wait_status(pid));
    return 1;
}

struct start_plan {
    char **argv;
    const char *steps;
    int report;
    sigset_t mask;
};

static int has_step(const char *steps, char c) { return strchr(steps, c) != NULL; }

static int start_main(void *arg) {
    const struct start_plan *p = arg;
    if (has_step(p->steps, 'g')) setpgid(0, 0);
    if (has_step(p->steps, 'c')) {
        if (p->report > 3) syscall(SYS_close_range, 3U, (unsigned)p->report - 1, 0U);
        syscall(SYS_close_range, (unsigned)(p->report >= 3 ? p->report + 1 : 3), ~0U, 0U);
    }
    if (has_step(p->steps, 'm')) sigprocmask(SIG_SETMASK, &p->mask, NULL);
    execv(p->argv[0], p->argv);
    _exit(127);
}

/* start_steps(steps, path, args...) -> wait status
 * The system calls of the module's start, wait and close, each behind a letter,
 * so that a run can add them one at a time to vfork+execv+waitpid:
 *   d  the SIGCHLD disposition queried     r  the report pipe, read to its end
 *   P  getpid for the parent-death check   m  every signal blocked around the
 *   i  /proc/self/status read (SigIgn)        clone, the mask set in the child
 *   k  clone3 with CLONE_CLEAR_SIGHAND     g  setpgid in the child
 *   c  close_range around the report pipe  o  pidfd_open after the clone
 *   w  poll on the pidfd, waitid(P_PIDFD, WNOWAIT), waitpid(WNOHANG)
 *   K  SIGKILL to the group before the reap
 * The child runs on a stack in this frame, as the module's does. "dmikgcowK" is
 * what the module's start, wait and close make on a kernel with clone3 and
 * pidfds: the second limit of the start pair, the least a start that resets the
 * ignored signals and leads its group can do. "drPmikgcowK" was the module with its
 * report pipe. */
static int l_start_steps(lua_State *L) {
    char *argv[MAX_WORDS + 1];
    const char *steps = luaL_checkstring(L, 1);
    collect_argv(L, 2, argv);
    struct start_plan plan;
    plan.argv = argv;
    plan.steps = steps;
    plan.report = -1;
    sigemptyset(&plan.mask);
    if (has_step(steps, 'd')) {
        struct sigaction sa;
        sigaction(SIGCHLD, NULL, &sa);
    }
    int report[2] = {-1, -1};
    if (has_step(steps, 'r')) {
        if (pipe2(report, O_CLOEXEC) == -1) return luaL_error(L, "pipe: %s", strerror(errno));
        plan.report = report[1];
    }
    if (has_step(steps, 'P')) (void)getpid();
    sigset_t all, caller;
    sigfillset(&all);
    if (has_step(steps, 'm')) sigprocmask(SIG_BLOCK, &all, &caller);
    if (has_step(steps, 'i')) {
        char buf[4096];
        int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t r = read(fd, buf, sizeof buf - 1);
            (void)r;
            close(fd);
        }
    }
    _Alignas(64) char stack[32 * 1024];
    pid_t pid;
    int e = 0;
    if (has_step(steps, 'k')) {
        uint64_t args[8] = {0};
        args[0] = CLONE_VM | CLONE_VFORK | 0x100000000ULL;
        args[4] = SIGCHLD;
        args[5] = (uintptr_t)stack;
        args[6] = sizeof stack;
        long r = clone3_call(args, sizeof args, start_main, &plan);
        pid = r < 0 ? -1 : (pid_t)r;
        e = r < 0 ? (int)-r : 0;
    } else {
        pid = clone(start_main, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
        e = errno;
    }
    if (has_step(steps, 'm')) sigprocmask(SIG_SETMASK, &caller, NULL);
    if (pid < 0) {
        if (report[0] >= 0) {
            close(report[0]);
            close(report[1]);
        }
        return luaL_error(L, "clone: %s", strerror(e));
    }
    if (report[0] >= 0) {
        int note[2];
        close(report[1]);
        ssize_t r;
        do r = read(report[0], note, sizeof note);
        while (r == -1 && errno == EINTR);
    }
    int pidfd = has_step(steps, 'o') ? (int)syscall(434, pid, 0) : -1;
    if (report[0] >= 0) close(report[0]);
    int status = 0;
    if (pidfd >= 0 && has_step(steps, 'w')) {
        struct pollfd p = {pidfd, POLLIN, 0};
        while (poll(&p, 1, -1) == -1 && errno == EINTR) {
        }
        siginfo_t info;
        memset(&info, 0, sizeof info);
        waitid((idtype_t)3, (id_t)pidfd, &info, WEXITED | WNOHANG | WNOWAIT);
        if (has_step(steps, 'K')) kill(-pid, SIGKILL);
        waitpid(pid, &status, WNOHANG);
    } else {
        if (has_step(steps, 'K')) {
            siginfo_t info;
            waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT);
            kill(-pid, SIGKILL);
        }
        status = wait_status(pid);
    }
    if (pidfd >= 0) close(pidfd);
    lua_pushinteger(L, status);
    return 1;
}

/* step(which) -> 0: one of the launcher's extra steps alone, in this process:
 * "reset" queries every signal's disposition (and resets the caught ones, as
 * the child does), "stack" maps a stack with a guard page, touches its top two
 * pages and unmaps it, "mask" blocks all signals and restores the mask. */
static int l_step(lua_State *L) {
    const char *which = luaL_checkstring(L, 1);
    if (strcmp(which, "reset") == 0) {
        int caught = 0;
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction sa;
            if (sigaction(sig, NULL, &sa) != 0) continue;
            if (sa.sa_handler == SIG_IGN || sa.sa_handler == SIG_DFL) continue;
            ++caught;
            sigaction(sig, &sa, NULL); /* the same call count, keeping the handler */
        }
        lua_pushinteger(L, caught);
    } else if (strcmp(which, "sigcgt") == 0) {
        /* the caught set from /proc, in place of 64 queries: open, read, close */
        char buf[2048];
        int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return luaL_error(L, "open: %s", strerror(errno));
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        buf[n > 0 ? n : 0] = 0;
        const char *p = strstr(buf, "SigCgt:");
        unsigned long long mask = p ? strtoull(p + 7, NULL, 16) : 0;
        int caught = 0;
        for (int sig = 1; sig < 64; ++sig) caught += (mask >> (sig - 1)) & 1;
        lua_pushinteger(L, caught);
    } else if (strcmp(which, "stack") == 0) {
        long page = sysconf(_SC_PAGESIZE);
        size_t total = 128 * 1024 + (size_t)page;
        char *mem = mmap(NULL, total, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
        if (mem == MAP_FAILED) return luaL_error(L, "mmap: %s", strerror(errno));
        mprotect(mem, (size_t)page, PROT_NONE);
        ((volatile char *)mem)[total - 1] = 1;
        ((volatile char *)mem)[total - 1 - (size_t)page] = 1;
        munmap(mem, total);
        lua_pushinteger(L, 0);
    } else if (strcmp(which, "mask") == 0) {
        sigset_t all, old;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &old);
        sigprocmask(SIG_SETMASK, &old, NULL);
        lua_pushinteger(L, 0);
    } else {
        return luaL_error(L, "step is reset, stack or mask");
    }
    return 1;
}

/* pipe_grows(size) -> whether a new pipe can be grown to size bytes here */
static int l_pipe_grows(lua_State *L) {
    int size = (int)luaL_checkinteger(L, 1);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == -1) return luaL_error(L, "pipe: %s", strerror(errno));
    int ok = fcntl(fds[1], F_SETPIPE_SZ, size) != -1;
    close(fds[0]);
    close(fds[1]);
    lua_pushboolean(L, ok);
    return 1;
}

/* capture(mode, bufsize, pipesize, path, args...) -> wait status, output
 * Standard output through a pipe (grown to pipesize when that is not 0), read
 * in a loop until end of file; the first bufsize bytes are kept. */
static int l_capture(lua_State *L) {
    char *argv[MAX_WORDS + 1];
    int fork_mode = use_fork(L, 1);
    size_t cap = (size_t)luaL_checkinteger(L, 2);
    int pipesize = (int)luaL_checkinteger(L, 3);
    collect_argv(L, 4, argv);
    char *buf = malloc(cap ? cap : 1);
    if (!buf) return luaL_error(L, "out of memory");
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == -1) {
        free(buf);
        return luaL_error(L, "pipe: %s", strerror(errno));
    }
    if (pipesize > 0) fcntl(fds[1], F_SETPIPE_SZ, pipesize);
    pid_t pid = fork_mode ? fork() : vfork();
    if (pid == 0) {
        if (dup2(fds[1], 1) == -1) _exit(126);
        execv(argv[0], argv);
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        free(buf);
        return luaL_error(L, "spawn: %s", strerror(errno));
    }
    size_t kept = 0;
    char scratch[4096];
    for (;;) {
        char *dst = kept < cap ? buf + kept : scratch;
        size_t room = kept < cap ? cap - kept : sizeof scratch;
        ssize_t r = read(fds[0], dst, room);
        if (r > 0) {
            if (dst != scratch) kept += (size_t)r;
            continue;
        }
        if (r == -1 && errno == EINTR) continue;
        break;
    }
    close(fds[0]);
    int status = wait_status(pid);
    lua_pushinteger(L, status);
    lua_pushlstring(L, buf, kept);
    free(buf);
    return 2;
}

/* readfile(path) -> content: stat, open, one read, close. */
static int l_readfile(lua_State *L) {
    const char *path = luaL_checkstring(L, 1);
    struct stat st;
    if (stat(path, &st) != 0) return luaL_error(L, "stat %s: %s", path, strerror(errno));
    size_t size = st.st_size ? (size_t)st.st_size : 16384;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return luaL_error(L, "open %s: %s", path, strerror(errno));
    char *buf = malloc(size + 1);
    if (!buf) {
        close(fd);
        return luaL_error(L, "out of memory");
    }
    ssize_t n = read(fd, buf, size);
    close(fd);
    if (n < 0) {
        free(buf);
        return luaL_error(L, "read %s failed", path);
    }
    lua_pushlstring(L, buf, (size_t)n);
    free(buf);
    return 1;
}

static int rand_fd = -1;

struct span {
    const char *p;
    size_t n;
};

static int push_span(lua_State *L) {
    const struct span *s = lua_touserdata(L, 1);
    lua_pushlstring(L, s->p, s->n);
    return 1;
}

/* rand_open([path]) -> descriptor kept for rand_read */
static int l_rand_open(lua_State *L) {
    const char *path = luaL_optstring(L, 1, "/dev/urandom");
    if (rand_fd != -1) close(rand_fd);
    rand_fd = open(path, O_RDWR | O_CLOEXEC);
    if (rand_fd < 0) return luaL_error(L, "open %s: %s", path, strerror(errno));
    lua_pushinteger(L, rand_fd);
    return 1;
}

/* rand_read(n) -> n random bytes, one read on the kept descriptor */
static int l_rand_read(lua_State *L) {
    size_t n = (size_t)luaL_checkinteger(L, 1);
    char small[256];
    char *buf = n <= sizeof small ? small : malloc(n);
    if (!buf) return luaL_error(L, "out of memory");
    ssize_t r = read(rand_fd, buf, n);
    if (r != (ssize_t)n) {
        if (buf != small) free(buf);
        return luaL_error(L, "short read from the random device");
    }
    lua_pushlstring(L, buf, n);
    if (buf != small) free(buf);
    return 1;
}

/* tcpprobe(ipv4, port, timeout) -> connected, refused
 * The IPv4 and IPv6 sockets made up front, a non-blocking connect on the IPv4
 * one, a poll for its end, the pending error, both sockets closed. */
static int l_tcpprobe(lua_State *L) {
    const char *host = luaL_checkstring(L, 1);
    int port = (int)luaL_checkinteger(L, 2);
    int timeout = (int)luaL_optinteger(L, 3, 3000);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, host, &a.sin_addr) != 1) return luaL_error(L, "not an IPv4 literal");
    int s4 = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    int s6 = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s4 < 0) return luaL_error(L, "socket: %s", strerror(errno));
    int outcome = 0;
    if (connect(s4, (struct sockaddr *)&a, sizeof a) != 0) {
        outcome = errno;
        if (outcome == EINPROGRESS) {
            struct pollfd p = {s4, POLLPRI | POLLOUT | POLLERR, 0};
            int n;
            while ((n = poll(&p, 1, timeout)) < 0 && errno == EINTR) {
            }
            if (n < 0) {
                outcome = errno;
            } else if (n == 0) {
                outcome = ETIMEDOUT;
            } else {
                int pending = 0;
                socklen_t len = sizeof pending;
                outcome = getsockopt(s4, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 ? pending : errno;
            }
        }
    }
    close(s4);
    if (s6 >= 0) close(s6);
    lua_pushboolean(L, outcome == 0);
    lua_pushboolean(L, outcome == ECONNREFUSED);
    return 2;
}

static int bound_socket(lua_State *L, int *port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return luaL_error(L, "socket: %s", strerror(errno));
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, (struct sockaddr *)&a, sizeof a) != 0 ||
        getsockname(s, (struct sockaddr *)&a, &len) != 0) {
        int e = errno;
        close(s);
        return luaL_error(L, "bind: %s", strerror(e));
    }
    *port = ntohs(a.sin_port);
    return s;
}

/* listener() -> pid, port: a child that accepts and closes connections on
 * 127.0.0.1 until it is stopped or its parent ends. */
static int l_listener(lua_State *L) {
    int port;
    int s = bound_socket(L, &port);
    if (listen(s, 4096) != 0) {
        int e = errno;
        close(s);
        return luaL_error(L, "listen: %s", strerror(e));
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        for (;;) {
            int c = accept4(s, NULL, NULL, SOCK_CLOEXEC);
            if (c >= 0) close(c);
        }
    }
    close(s);
    if (pid < 0) return luaL_error(L, "fork: %s", strerror(errno));
    lua_pushinteger(L, pid);
    lua_pushinteger(L, port);
    return 2;
}

/* stop(pid): ends and reaps a child started by listener() */
static int l_stop(lua_State *L) {
    pid_t pid = (pid_t)luaL_checkinteger(L, 1);
    kill(pid, SIGKILL);
    wait_status(pid);
    return 0;
}

/* closed_port() -> a loopback port that nothing listens on */
static int l_closed_port(lua_State *L) {
    int port;
    int s = bound_socket(L, &port);
    close(s);
    lua_pushinteger(L, port);
    return 1;
}

/* nofile([n]) -> soft limit, hard limit; raises the soft limit to n (and the
 * hard one when allowed) first. */
static int l_nofile(lua_State *L) {
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return luaL_error(L, "getrlimit: %s", strerror(errno));
    if (!lua_isnoneornil(L, 1)) {
        rlim_t want = (rlim_t)luaL_checkinteger(L, 1);
        struct rlimit n = r;
        if (n.rlim_max < want) n.rlim_max = want;
        n.rlim_cur = want;
        if (setrlimit(RLIMIT_NOFILE, &n) != 0) {
            n.rlim_max = r.rlim_max;
            n.rlim_cur = want < r.rlim_max ? want : r.rlim_max;
            setrlimit(RLIMIT_NOFILE, &n);
        }
        getrlimit(RLIMIT_NOFILE, &r);
    }
    lua_pushnumber(L, (lua_Number)r.rlim_cur);
    lua_pushnumber(L, (lua_Number)r.rlim_max);
    return 2;
}

/* now() -> monotonic seconds */
static int l_now(lua_State *L) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    lua_pushnumber(L, (lua_Number)ts.tv_sec + (lua_Number)ts.tv_nsec * 1e-9);
    return 1;
}

/* The clocks as the module's entries give them, read through the C library (on
 * 32-bit ARM built with 64-bit time, so glibc's 64-bit entry and its vDSO call):
 *   uptime() -> seconds, milliseconds of the boot-time clock
 *   uptimsec() -> milliseconds of the boot-time clock, a number
 *   utctime() -> seconds (a number), nanoseconds of the wall clock
 *   msleep(ms) -> 0 after a relative sleep of ms milliseconds */
static int l_uptime(lua_State *L) {
    struct timespec ts;
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return luaL_error(L, "clock_gettime");
    lua_pushinteger(L, (lua_Integer)ts.tv_sec);
    lua_pushinteger(L, (lua_Integer)(ts.tv_nsec / 1000000));
    return 2;
}

static int l_uptimsec(lua_State *L) {
    struct timespec ts;
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return luaL_error(L, "clock_gettime");
    lua_pushnumber(L, (lua_Number)((int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000));
    return 1;
}

static int l_utctime(lua_State *L) {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return luaL_error(L, "clock_gettime");
    lua_pushnumber(L, (lua_Number)ts.tv_sec);
    lua_pushinteger(L, (lua_Integer)ts.tv_nsec);
    return 2;
}

static int l_msleep(lua_State *L) {
    long ms = (long)luaL_checkinteger(L, 1);
    struct timespec req = {ms / 1000, (ms % 1000) * 1000000L};
    lua_pushinteger(L, nanosleep(&req, NULL) == 0 ? 0 : errno);
    return 1;
}

/* rand_read_guarded(n) -> n random bytes as rand_read, but through a heap
 * buffer and a protected push (a C function pushed and called with lua_pcall),
 * the way the module keeps its buffer from leaking on a memory error. */
static int l_rand_read_guarded(lua_State *L) {
    size_t n = (size_t)luaL_checkinteger(L, 1);
    lua_pushcfunction(L, push_span);
    char *buf = malloc(n);
    if (!buf) return luaL_error(L, "out of memory");
    ssize_t r = read(rand_fd, buf, n);
    if (r != (ssize_t)n) {
        free(buf);
        return luaL_error(L, "short read from the random device");
    }
    struct span s = {buf, n};
    lua_pushlightuserdata(L, &s);
    int failed = lua_pcall(L, 1, 1, 0);
    free(buf);
    if (failed) return lua_error(L);
    return 1;
}

/* rand_read_checked(n [, alphabet]) -> n random bytes: the module's argument
 * checks (stack room, integer test, length range, alphabet type), then a read
 * into a buffer on the C stack and a plain push, which cannot leak anything
 * when it raises since nothing is held by then. */
static int l_rand_read_checked(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    int nargs = lua_gettop(L);
    if (!lua_isnumber(L, 1)) return luaL_error(L, "invalid argument for randstr");
    lua_Number d = lua_tonumber(L, 1);
    lua_Integer i = lua_tointeger(L, 1);
    if (d != (lua_Number)i || d < -2147483648.0 || d > 2147483647.0) return luaL_error(L, "invalid argument");
    unsigned length = (unsigned)(int)d;
    if (length == 0 || length >= 524288) return luaL_error(L, "invalid random length");
    const char *alpha = NULL;
    size_t alpha_len = 0;
    if (nargs >= 2 && lua_type(L, 2) == LUA_TSTRING) alpha = lua_tolstring(L, 2, &alpha_len);
    char small[256];
    if (length > sizeof small) return luaL_error(L, "only short strings here");
    if (read(rand_fd, small, length) != (ssize_t)length) return luaL_error(L, "failed to read random device");
    if (alpha && alpha_len)
        for (unsigned k = 0; k < length; ++k) small[k] = alpha[(unsigned char)small[k] % alpha_len];
    lua_pushlstring(L, small, length);
    return 1;
}

static const luaL_Reg functions[] = {
    {"rand_read_guarded", l_rand_read_guarded},
    {"rand_read_checked", l_rand_read_checked},
    {"spawn", l_spawn},
    {"spawn_closeall", l_spawn_closeall},
    {"spawn_steps", l_spawn_steps},
    {"start_steps", l_start_steps},
    {"pipe_grows", l_pipe_grows},
    {"step", l_step},
    {"capture", l_capture},
    {"readfile", l_readfile},
    {"rand_open", l_rand_open},
    {"rand_read", l_rand_read},
    {"tcpprobe", l_tcpprobe},
    {"listener", l_listener},
    {"stop", l_stop},
    {"closed_port", l_closed_port},
    {"nofile", l_nofile},
    {"now", l_now},
    {"uptime", l_uptime},
    {"uptimsec", l_uptimsec},
    {"utctime", l_utctime},
    {"msleep", l_msleep},
    {NULL, NULL},
};

int luaopen_climit(lua_State *L) {
    luaL_register(L, "climit", functions);
    return 1;
}
