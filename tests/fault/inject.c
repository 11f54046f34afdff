/* Fault interposer for the runwright tests, preloaded into a child interpreter.
 *
 * Rules, from the environment variable RW_FAULT at load time or from the Lua
 * control module (rwfault.arm), separated by commas:
 *
 *   NAME[/KEY]:WHEN:RESULT[@any]
 *
 *   NAME    an interposed call (malloc, read, clone, fcntl, ...); a clone
 *           rule also makes the kernel refuse clone3 (see deny_clone3)
 *   KEY     only calls whose key argument equals it count (fcntl: command,
 *           clock_gettime: clock, socket: domain, dup2/dup3: target, syscall:
 *           number, open and openat: 1 when O_CREAT is given, else 0,
 *           getauxval: type)
 *   WHEN    attempts that fail, counted per rule from 1: "3", "2-4", "3+", "*"
 *   RESULT  an errno number or name (EIO): the call fails with it as the call
 *           reports failures (-1/errno, NULL/errno, or the code itself for
 *           posix_memalign); for glob, regcomp and getaddrinfo the number is
 *           the return code; "=N": read and write transfer at most N bytes,
 *           every other call returns N without being made.
 *   @any    count calls from anywhere; by default only calls made from the
 *           runwright module itself count, so the interpreter and the C
 *           library's own use of the same calls never trip a rule.
 *   @main   count calls from the program itself (the interpreter), such as
 *           the reallocs of its allocator.
 *
 * The same object is the Lua module rwfault (package.loadlib(path,
 * "luaopen_rwfault")): arm, disarm, attempts, fired, and the signal storm.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <link.h>
#include <malloc.h>
#include <netdb.h>
#include <poll.h>
#include <regex.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>

#include <lauxlib.h>
#include <lua.h>

#define EXPORT __attribute__((visibility("default")))

/* ---------------------------------------------------------------- rules */

enum {
    F_MALLOC, F_CALLOC, F_REALLOC, F_POSIX_MEMALIGN, F_STRDUP, F_ASPRINTF,
    F_PIPE2, F_FORK, F_CLONE, F_OPEN, F_READ, F_WRITE, F_CLOSE, F_POLL,
    F_SOCKET, F_CONNECT, F_GETSOCKOPT, F_INOTIFY_INIT1, F_INOTIFY_ADD_WATCH,
    F_DUP2, F_DUP3, F_NANOSLEEP, F_CLOCK_GETTIME, F_REGCOMP, F_GLOB,
    F_FCNTL, F_LSEEK, F_STAT, F_LSTAT, F_FSTAT, F_LOCKF, F_FSYNC, F_GETCWD,
    F_WAITPID, F_MMAP, F_SYSCALL, F_SYSCONF, F_GETADDRINFO, F_TIME,
    F_READLINK, F_REALPATH, F_SETENV, F_UNSETENV, F_PRCTL, F_SETSID,
    F_SETGID, F_SETUID, F_NICE, F_SCHED_SETSCHEDULER, F_SYNCFS, F_UNLINK,
    F_RMDIR, F_MKDIR, F_LINK, F_SYMLINK, F_RENAME, F_CHDIR, F_KILL, F_KILLPG,
    F_SIGNALFD, F_DL_ITERATE_PHDR, F_GETAUXVAL, F_OPENAT, F_COUNT
};

static const char *const fn_names[F_COUNT] = {
    "malloc", "calloc", "realloc", "posix_memalign", "strdup", "asprintf",
    "pipe2", "fork", "clone", "open", "read", "write", "close", "poll",
    "socket", "connect", "getsockopt", "inotify_init1", "inotify_add_watch",
    "dup2", "dup3", "nanosleep", "clock_gettime", "regcomp", "glob",
    "fcntl", "lseek", "stat", "lstat", "fstat", "lockf", "fsync", "getcwd",
    "waitpid", "mmap", "syscall", "sysconf", "getaddrinfo", "time",
    "readlink", "realpath", "setenv", "unsetenv", "prctl", "setsid",
    "setgid", "setuid", "nice", "sched_setscheduler", "syncfs", "unlink",
    "rmdir", "mkdir", "link", "symlink", "rename", "chdir", "kill", "killpg",
    "signalfd", "dl_iterate_phdr", "getauxval", "openat",
};

struct rule {
    int fn;
    int has_key;
    long key;
    long from, to; /* attempts from..to fail; to < 0: no end */
    int value;     /* errno or return code */
    int is_return; /* "=N" */
    int any_caller;
    long attempts, fired;
};

#define MAX_RULES 32
/* Shared with forked children: under memcheck the launcher's child is a fork,
 * and what it counts must still be seen by the parent. */
struct rule_table {
    struct rule r[MAX_RULES];
    int count;
};
static struct rule_table boot_table;
static struct rule_table *table = &boot_table;
#define rules (table->r)
#define rule_count (table->count)
static volatile int armed;
static volatile int inside; /* our own calls into the library never count */

struct errname { const char *name; int value; };
static const struct errname errnames[] = {
    {"EPERM", EPERM}, {"ENOENT", ENOENT}, {"ESRCH", ESRCH}, {"EINTR", EINTR},
    {"EIO", EIO}, {"ENXIO", ENXIO}, {"E2BIG", E2BIG}, {"ENOEXEC", ENOEXEC},
    {"EBADF", EBADF}, {"ECHILD", ECHILD}, {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM},
    {"EACCES", EACCES}, {"EFAULT", EFAULT}, {"EBUSY", EBUSY}, {"EEXIST", EEXIST},
    {"EXDEV", EXDEV}, {"ENOTDIR", ENOTDIR}, {"EISDIR", EISDIR}, {"EINVAL", EINVAL},
    {"ENFILE", ENFILE}, {"EMFILE", EMFILE}, {"ENOSPC", ENOSPC}, {"ESPIPE", ESPIPE},
    {"EROFS", EROFS}, {"EMLINK", EMLINK}, {"EPIPE", EPIPE}, {"ERANGE", ERANGE},
    {"EDEADLK", EDEADLK}, {"ENAMETOOLONG", ENAMETOOLONG}, {"ENOLCK", ENOLCK},
    {"ENOSYS", ENOSYS}, {"ENOTEMPTY", ENOTEMPTY}, {"ELOOP", ELOOP},
    {"EOVERFLOW", EOVERFLOW}, {"ENOTSOCK", ENOTSOCK}, {"EAFNOSUPPORT", EAFNOSUPPORT},
    {"EADDRNOTAVAIL", EADDRNOTAVAIL}, {"ENETUNREACH", ENETUNREACH},
    {"ENOBUFS", ENOBUFS}, {"ETIMEDOUT", ETIMEDOUT}, {"ECONNREFUSED", ECONNREFUSED},
    {"EHOSTUNREACH", EHOSTUNREACH}, {"EINPROGRESS", EINPROGRESS},
    {"EDQUOT", EDQUOT}, {"EPROTONOSUPPORT", EPROTONOSUPPORT}, {"ENODEV", ENODEV},
};

static int parse_long(const char **p, long *out) {
    char *end;
    errno = 0;
    long v = strtol(*p, &end, 10);
    if (end == *p || errno) return 0;
    *p = end;
    *out = v;
    return 1;
}

/* Parses one rule from s up to a comma or the end; returns the end or NULL. */
static const char *parse_rule(const char *s, struct rule *r) {
    memset(r, 0, sizeof *r);
    size_t n = strcspn(s, ":/,");
    r->fn = -1;
    for (int i = 0; i < F_COUNT; ++i)
        if (strlen(fn_names[i]) == n && strncmp(fn_names[i], s, n) == 0) r->fn = i;
    if (r->fn < 0) return NULL;
    s += n;
    if (*s == '/') {
        ++s;
        if (!parse_long(&s, &r->key)) return NULL;
        r->has_key = 1;
    }
    if (*s++ != ':') return NULL;
    if (*s == '*') {
        r->from = 1;
        r->to = -1;
        ++s;
    } else {
        if (!parse_long(&s, &r->from) || r->from < 1) return NULL;
        r->to = r->from;
        if (*s == '+') {
            r->to = -1;
            ++s;
        } else if (*s == '-') {
            ++s;
            if (!parse_long(&s, &r->to) || r->to < r->from) return NULL;
        }
    }
    if (*s++ != ':') return NULL;
    long v;
    if (*s == '=') {
        ++s;
        if (!parse_long(&s, &v)) return NULL;
        r->is_return = 1;
        r->value = (int)v;
    } else if (*s == '-' || (*s >= '0' && *s <= '9')) {
        if (!parse_long(&s, &v)) return NULL;
        r->value = (int)v;
    } else {
        size_t m = strcspn(s, ",@");
        int found = 0;
        for (size_t i = 0; i < sizeof errnames / sizeof errnames[0]; ++i)
            if (strlen(errnames[i].name) == m && strncmp(errnames[i].name, s, m) == 0) {
                r->value = errnames[i].value;
                found = 1;
            }
        if (!found) return NULL;
        s += m;
    }
    if (strncmp(s, "@any", 4) == 0) {
        r->any_caller = 1;
        s += 4;
    } else if (strncmp(s, "@main", 5) == 0) {
        r->any_caller = 2;
        s += 5;
    }
    if (*s != ',' && *s != '\0') return NULL;
    return s;
}

/* Makes the kernel refuse clone3 with ENOSYS, as container filters do, so that
 * the launcher takes clone, which rules can fail. The assembly that makes the
 * clone3 call cannot be interposed. Best effort: an emulator may refuse filters,
 * and it has no clone3 anyway. */
static int deny_clone3(void) {
    static int denied;
    if (denied) return 1;
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 435, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {sizeof code / sizeof code[0], code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 0;
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) return 0;
    denied = 1;
    return 1;
}

static int parse_rules(const char *spec) {
    struct rule parsed[MAX_RULES];
    int n = 0;
    const char *s = spec;
    while (*s) {
        if (n == MAX_RULES) return 0;
        s = parse_rule(s, &parsed[n]);
        if (!s) return 0;
        ++n;
        if (*s == ',') ++s;
    }
    armed = 0;
    memcpy(rules, parsed, sizeof parsed);
    rule_count = n;
    for (int i = 0; i < n; ++i)
        if (rules[i].fn == F_CLONE) deny_clone3();
    return 1;
}

/* ------------------------------------------------ where a call comes from */

static uintptr_t mod_lo[4], mod_hi[4];
static int mod_count;
static uintptr_t main_lo, main_hi;

static void object_range(struct dl_phdr_info *info, uintptr_t *lo_out, uintptr_t *hi_out) {
    uintptr_t lo = UINTPTR_MAX, hi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
        if (ph->p_type != PT_LOAD) continue;
        uintptr_t a = info->dlpi_addr + ph->p_vaddr;
        if (a < lo) lo = a;
        if (a + ph->p_memsz > hi) hi = a + ph->p_memsz;
    }
    *lo_out = lo;
    *hi_out = hi;
}

static int find_module(struct dl_phdr_info *info, size_t size, void *data) {
    (void)size;
    int *first = data;
    const char *name = info->dlpi_name;
    if (*first) { /* the program itself comes first */
        *first = 0;
        object_range(info, &main_lo, &main_hi);
        return 0;
    }
    const char *want = getenv("RW_FAULT_MODULE");
    if (!want) want = "/runwright.so";
    if (!name || !strstr(name, want) || mod_count == 4) return 0;
    object_range(info, &mod_lo[mod_count], &mod_hi[mod_count]);
    ++mod_count;
    return 0;
}

static int (*get_dl_iterate_phdr(void))(int (*)(struct dl_phdr_info *, size_t, void *), void *);

static void scan_modules(void) {
    int first = 1;
    mod_count = 0;
    get_dl_iterate_phdr()(find_module, &first);
}

static int from_module(const void *caller) {
    if (mod_count == 0) scan_modules();
    uintptr_t a = (uintptr_t)caller;
    for (int i = 0; i < mod_count; ++i)
        if (a >= mod_lo[i] && a < mod_hi[i]) return 1;
    return 0;
}

/* The rule that makes this attempt fail, or NULL. Counts the attempt. */
static struct rule *check(int fn, long key, const void *caller) {
    if (!armed || inside) return NULL;
    struct rule *hit = NULL;
    int from_mod = -1;
    for (int i = 0; i < rule_count; ++i) {
        struct rule *r = &rules[i];
        if (r->fn != fn || (r->has_key && r->key != key)) continue;
        if (r->any_caller == 0) {
            if (from_mod < 0) from_mod = from_module(caller);
            if (!from_mod) continue;
        } else if (r->any_caller == 2) {
            if (main_hi == 0) scan_modules();
            if ((uintptr_t)caller < main_lo || (uintptr_t)caller >= main_hi) continue;
        }
        long n = ++r->attempts;
        if (!hit && n >= r->from && (r->to < 0 || n <= r->to)) {
            ++r->fired;
            hit = r;
        }
    }
    return hit;
}

#define CALLER __builtin_return_address(0)

/* ---------------------------------------------------- reaching the library */

/* dlsym may allocate; those early blocks come from here and are never freed. */
static char boot_arena[65536] __attribute__((aligned(16)));
static size_t boot_used;
static volatile int resolving;

static void *boot_alloc(size_t n) {
    n = (n + 15) & ~(size_t)15;
    if (boot_used + n > sizeof boot_arena) return NULL;
    void *p = boot_arena + boot_used;
    boot_used += n;
    return p;
}

static int in_boot(const void *p) {
    return (const char *)p >= boot_arena && (const char *)p < boot_arena + sizeof boot_arena;
}

/* Set once the constructor has resolved every call: until then (the sanitizer
 * runtime initialises before us) blocks come from the arena. */
static volatile int ready;

/* The library's definition after ours. Our own definition is looked up by its
 * address, so that a name the headers redirect (open to open64, fcntl to fcntl64
 * with 64-bit offsets) is the one asked for. */
static void *next_symbol(void *self, const char *name) {
    ++resolving;
    Dl_info info;
    if (self && dladdr(self, &info) && info.dli_sname) name = info.dli_sname;
    void *p = dlsym(RTLD_NEXT, name);
    --resolving;
    return p;
}


#define REAL(ret, name, params)                                           \
    static ret(*real_##name) params;                                      \
    static ret(*get_##name(void)) params {                                \
        if (!real_##name)                                                 \
            *(void **)&real_##name = next_symbol((void *)&name, #name);   \
        return real_##name;                                               \
    }

REAL(void *, malloc, (size_t))
REAL(void *, calloc, (size_t, size_t))
REAL(void *, realloc, (void *, size_t))
REAL(void, free, (void *))
REAL(int, posix_memalign, (void **, size_t, size_t))
REAL(char *, strdup, (const char *))
REAL(int, vasprintf, (char **, const char *, va_list))
REAL(int, pipe2, (int *, int))
REAL(pid_t, fork, (void))
REAL(int, clone, (int (*)(void *), void *, int, void *, ...))
REAL(int, open, (const char *, int, ...))
REAL(int, openat, (int, const char *, int, ...))
/* On 64-bit hosts the 64 names are symbols of their own, which a module built
 * with 64-bit offsets calls; on 32-bit ARM this file is built as the module is,
 * and the headers turn the plain names into those the module calls. */
#if defined(__LP64__)
#define RW_LARGE64 1
REAL(int, open64, (const char *, int, ...))
REAL(int, openat64, (int, const char *, int, ...))
REAL(int, fcntl64, (int, int, ...))
REAL(off64_t, lseek64, (int, off64_t, int))
REAL(int, stat64, (const char *, struct stat64 *))
REAL(int, lstat64, (const char *, struct stat64 *))
REAL(int, fstat64, (int, struct stat64 *))
REAL(int, lockf64, (int, int, off64_t))
REAL(int, glob64, (const char *, int, int (*)(const char *, int), glob64_t *))
REAL(void *, mmap64, (void *, size_t, int, int, int, off64_t))
#endif
REAL(ssize_t, read, (int, void *, size_t))
REAL(ssize_t, write, (int, const void *, size_t))
REAL(int, close, (int))
REAL(int, poll, (struct pollfd *, nfds_t, int))
REAL(int, socket, (int, int, int))
REAL(int, connect, (int, const struct sockaddr *, socklen_t))
REAL(int, getsockopt, (int, int, int, void *, socklen_t *))
REAL(int, inotify_init1, (int))
REAL(int, signalfd, (int, const sigset_t *, int))
REAL(char *, strerror, (int))
REAL(int, inotify_add_watch, (int, const char *, uint32_t))
REAL(int, dup2, (int, int))
REAL(int, dup3, (int, int, int))
REAL(int, nanosleep, (const struct timespec *, struct timespec *))
REAL(int, clock_gettime, (clockid_t, struct timespec *))
REAL(int, regcomp, (regex_t *, const char *, int))
REAL(int, glob, (const char *, int, int (*)(const char *, int), glob_t *))
REAL(int, fcntl, (int, int, ...))
REAL(off_t, lseek, (int, off_t, int))
REAL(int, stat, (const char *, struct stat *))
REAL(int, lstat, (const char *, struct stat *))
REAL(int, fstat, (int, struct stat *))
REAL(int, lockf, (int, int, off_t))
REAL(int, fsync, (int))
REAL(char *, getcwd, (char *, size_t))
REAL(pid_t, waitpid, (pid_t, int *, int))
REAL(void *, mmap, (void *, size_t, int, int, int, off_t))
REAL(long, syscall, (long, ...))
REAL(long, sysconf, (int))
REAL(int, dl_iterate_phdr, (int (*)(struct dl_phdr_info *, size_t, void *), void *))
REAL(unsigned long, getauxval, (unsigned long))
REAL(int, getaddrinfo, (const char *, const char *, const struct addrinfo *, struct addrinfo **))
REAL(time_t, time, (time_t *))
REAL(ssize_t, readlink, (const char *, char *, size_t))
REAL(char *, realpath, (const char *, char *))
REAL(int, setenv, (const char *, const char *, int))
REAL(int, unsetenv, (const char *))
REAL(int, prctl, (int, ...))
REAL(pid_t, setsid, (void))
REAL(int, setgid, (gid_t))
REAL(int, setuid, (uid_t))
REAL(int, nice, (int))
REAL(int, sched_setscheduler, (pid_t, int, const struct sched_param *))
REAL(int, syncfs, (int))
REAL(int, unlink, (const char *))
REAL(int, rmdir, (const char *))
REAL(int, mkdir, (const char *, mode_t))
REAL(int, link, (const char *, const char *))
REAL(int, symlink, (const char *, const char *))
REAL(int, rename, (const char *, const char *))
REAL(int, chdir, (const char *))
REAL(int, kill, (pid_t, int))
REAL(int, killpg, (pid_t, int))

/* Failing as a call that returns -1 and sets errno; "=N" returns N. */
#define FAIL_INT(r) return (r)->is_return ? (r)->value : (errno = (r)->value, -1)
#define FAIL_PTR(r) return (r)->is_return ? NULL : (errno = (r)->value, NULL)

/* ------------------------------------------------------------- memory */

EXPORT void *malloc(size_t n) {
    if (resolving || !ready) return boot_alloc(n);
    struct rule *r = check(F_MALLOC, 0, CALLER);
    if (r) FAIL_PTR(r);
    void *(*real)(size_t) = get_malloc();
    return real ? real(n) : boot_alloc(n); /* asked while the loader resolves */
}

EXPORT void *calloc(size_t n, size_t m) {
    if (resolving || !ready) {
        void *p = boot_alloc(n * m);
        if (p) memset(p, 0, n * m);
        return p;
    }
    struct rule *r = check(F_CALLOC, 0, CALLER);
    if (r) FAIL_PTR(r);
    void *(*real)(size_t, size_t) = get_calloc();
    if (real) return real(n, m);
    void *p = boot_alloc(n * m);
    if (p) memset(p, 0, n * m);
    return p;
}

EXPORT void *realloc(void *p, size_t n) {
    if (resolving || !ready || in_boot(p) || !get_realloc()) {
        void *q = resolving || !ready || !get_malloc() ? boot_alloc(n) : get_malloc()(n);
        if (q && p) memcpy(q, p, n); /* arena blocks are never larger than asked */
        return q;
    }
    /* A block that shrinks, or stays within what it has, never fails in the C library,
     * and an interpreter may shrink its stack where nothing catches an error (after a
     * pcall failed): such a call is not one to fail, nor counted. */
    if (p && n > 0 && n <= malloc_usable_size(p)) return get_realloc()(p, n);
    struct rule *r = check(F_REALLOC, 0, CALLER);
    if (r) FAIL_PTR(r);
    return get_realloc()(p, n);
}

EXPORT void free(void *p) {
    if (!p || in_boot(p) || !ready) return;
    get_free()(p);
}

EXPORT int posix_memalign(void **out, size_t align, size_t n) {
    struct rule *r = check(F_POSIX_MEMALIGN, 0, CALLER);
    if (r) return r->is_return ? r->value : r->value;
    return get_posix_memalign()(out, align, n);
}

EXPORT char *strdup(const char *s) {
    struct rule *r = check(F_STRDUP, 0, CALLER);
    if (r) FAIL_PTR(r);
    return get_strdup()(s);
}

EXPORT int asprintf(char **out, const char *fmt, ...) {
    struct rule *r = check(F_ASPRINTF, 0, CALLER);
    if (r) FAIL_INT(r);
    va_list ap;
    va_start(ap, fmt);
    int n = get_vasprintf()(out, fmt, ap);
    va_end(ap);
    return n;
}

EXPORT void *mmap(void *a, size_t n, int prot, int flags, int fd, off_t off) {
    struct rule *r = check(F_MMAP, 0, CALLER);
    if (r) {
        errno = r->value;
        return MAP_FAILED;
    }
    return get_mmap()(a, n, prot, flags, fd, off);
}

/* -------------------------------------------------------- processes */

EXPORT int pipe2(int fds[2], int flags) {
    struct rule *r = check(F_PIPE2, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_pipe2()(fds, flags);
}

EXPORT pid_t fork(void) {
    struct rule *r = check(F_FORK, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_fork()();
}

EXPORT int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...) {
    va_list ap;
    va_start(ap, arg);
    void *ptid = va_arg(ap, void *);
    void *tls = va_arg(ap, void *);
    void *ctid = va_arg(ap, void *);
    va_end(ap);
    struct rule *r = check(F_CLONE, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_clone()(fn, stack, flags, arg, ptid, tls, ctid);
}

EXPORT pid_t waitpid(pid_t pid, int *status, int options) {
    struct rule *r = check(F_WAITPID, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_waitpid()(pid, status, options);
}

/* The named call a raw system call of the module stands for, so that a rule for
 * stat or clock_gettime fails it whichever way the module reaches the kernel; -1
 * for none. *key is set as the named call's key. */
static int named_call(long nr, const long *a, long *key) {
    *key = 0;
#ifdef SYS_statx
    if (nr == SYS_statx) {
        int flags = (int)a[2];
        const char *path = (const char *)a[1];
        if ((flags & AT_EMPTY_PATH) && path && !*path) return F_FSTAT;
        return (flags & AT_SYMLINK_NOFOLLOW) ? F_LSTAT : F_STAT;
    }
#endif
#if defined(SYS_fstatat64) || defined(SYS_newfstatat)
#ifdef SYS_fstatat64
    if (nr == SYS_fstatat64) {
#else
    if (nr == SYS_newfstatat) {
#endif
        int flags = (int)a[3];
        const char *path = (const char *)a[1];
        if ((flags & AT_EMPTY_PATH) && path && !*path) return F_FSTAT;
        return (flags & AT_SYMLINK_NOFOLLOW) ? F_LSTAT : F_STAT;
    }
#endif
#ifdef SYS_clock_gettime64
    if (nr == SYS_clock_gettime64) {
        *key = a[0];
        return F_CLOCK_GETTIME;
    }
#endif
#ifdef SYS_clock_nanosleep_time64
    if (nr == SYS_clock_nanosleep_time64) return F_NANOSLEEP;
#endif
    return -1;
}

/* A rule for syscall/NR comes first: with ENOSYS it stands for a kernel without
 * the call, and the module's fallback then meets the named rules. */
EXPORT long syscall(long nr, ...) {
    va_list ap;
    va_start(ap, nr);
    long a[6];
    for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
    va_end(ap);
    struct rule *r = check(F_SYSCALL, nr, CALLER);
    if (r) FAIL_INT(r);
    long key;
    int named = named_call(nr, a, &key);
    if (named >= 0) {
        r = check(named, key, CALLER);
        if (r) FAIL_INT(r);
    }
    return get_syscall()(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
}

EXPORT long sysconf(int name) {
    struct rule *r = check(F_SYSCONF, name, CALLER);
    if (r) FAIL_INT(r);
    return get_sysconf()(name);
}

EXPORT int prctl(int option, ...) {
    va_list ap;
    va_start(ap, option);
    unsigned long a[4];
    for (int i = 0; i < 4; ++i) a[i] = va_arg(ap, unsigned long);
    va_end(ap);
    struct rule *r = check(F_PRCTL, option, CALLER);
    if (r) FAIL_INT(r);
    return get_prctl()(option, a[0], a[1], a[2], a[3]);
}

EXPORT pid_t setsid(void) {
    struct rule *r = check(F_SETSID, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_setsid()();
}

EXPORT int setgid(gid_t g) {
    struct rule *r = check(F_SETGID, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_setgid()(g);
}

EXPORT int setuid(uid_t u) {
    struct rule *r = check(F_SETUID, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_setuid()(u);
}

EXPORT int nice(int inc) {
    struct rule *r = check(F_NICE, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_nice()(inc);
}

EXPORT int sched_setscheduler(pid_t pid, int policy, const struct sched_param *p) {
    struct rule *r = check(F_SCHED_SETSCHEDULER, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_sched_setscheduler()(pid, policy, p);
}

/* With localised(true) the module's strerror texts are marked, as another
 * locale's would differ: the lines that must carry the caller's locale show it. */
static volatile int localised;

EXPORT char *strerror(int e) {
    char *text = get_strerror()(e);
    if (!localised || !ready || !from_module(CALLER)) return text;
    static char buf[160];
    snprintf(buf, sizeof buf, "[%s]", text);
    return buf;
}

EXPORT int kill(pid_t pid, int sig) {
    struct rule *r = check(F_KILL, sig, CALLER);
    if (r) FAIL_INT(r);
    return get_kill()(pid, sig);
}

EXPORT int killpg(pid_t pg, int sig) {
    struct rule *r = check(F_KILLPG, sig, CALLER);
    if (r) FAIL_INT(r);
    return get_killpg()(pg, sig);
}

/* ------------------------------------------------------- descriptors */

static int open_common(int (*real)(const char *, int, ...), const char *path, int flags,
                       va_list ap, const void *caller) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) mode = (mode_t)va_arg(ap, int);
    struct rule *r = check(F_OPEN, (flags & O_CREAT) ? 1 : 0, caller);
    if (r) FAIL_INT(r);
    return real(path, flags, mode);
}

static int openat_common(int (*real)(int, const char *, int, ...), int dir, const char *path,
                         int flags, va_list ap, const void *caller) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) mode = (mode_t)va_arg(ap, int);
    struct rule *r = check(F_OPENAT, (flags & O_CREAT) ? 1 : 0, caller);
    if (r) FAIL_INT(r);
    return real(dir, path, flags, mode);
}

EXPORT int openat(int dir, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int fd = openat_common(get_openat(), dir, path, flags, ap, CALLER);
    va_end(ap);
    return fd;
}

EXPORT int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int fd = open_common(get_open(), path, flags, ap, CALLER);
    va_end(ap);
    return fd;
}

#ifdef RW_LARGE64
EXPORT int openat64(int dir, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int fd = openat_common(get_openat64(), dir, path, flags, ap, CALLER);
    va_end(ap);
    return fd;
}

EXPORT int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int fd = open_common(get_open64(), path, flags, ap, CALLER);
    va_end(ap);
    return fd;
}

EXPORT int fcntl64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    long arg = va_arg(ap, long);
    va_end(ap);
    struct rule *r = check(F_FCNTL, cmd, CALLER);
    if (r) FAIL_INT(r);
    return get_fcntl64()(fd, cmd, arg);
}

EXPORT off64_t lseek64(int fd, off64_t off, int whence) {
    struct rule *r = check(F_LSEEK, whence, CALLER);
    if (r) FAIL_INT(r);
    return get_lseek64()(fd, off, whence);
}

EXPORT int stat64(const char *path, struct stat64 *st) {
    struct rule *r = check(F_STAT, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_stat64()(path, st);
}

EXPORT int lstat64(const char *path, struct stat64 *st) {
    struct rule *r = check(F_LSTAT, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_lstat64()(path, st);
}

EXPORT int fstat64(int fd, struct stat64 *st) {
    struct rule *r = check(F_FSTAT, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_fstat64()(fd, st);
}

EXPORT int lockf64(int fd, int cmd, off64_t len) {
    struct rule *r = check(F_LOCKF, cmd, CALLER);
    if (r) FAIL_INT(r);
    return get_lockf64()(fd, cmd, len);
}

EXPORT int glob64(const char *pat, int flags, int (*errfn)(const char *, int), glob64_t *g) {
    struct rule *r = check(F_GLOB, 0, CALLER);
    if (r) return r->value;
    return get_glob64()(pat, flags, errfn, g);
}

EXPORT void *mmap64(void *a, size_t n, int prot, int flags, int fd, off64_t off) {
    struct rule *r = check(F_MMAP, 0, CALLER);
    if (r) {
        errno = r->value;
        return MAP_FAILED;
    }
    return get_mmap64()(a, n, prot, flags, fd, off);
}
#endif

EXPORT ssize_t read(int fd, void *buf, size_t n) {
    struct rule *r = check(F_READ, fd, CALLER);
    if (r) {
        if (!r->is_return) {
            errno = r->value;
            return -1;
        }
        if ((size_t)r->value < n) n = (size_t)r->value;
        if (n == 0) return 0; /* end of file, whatever the descriptor */
    }
    return get_read()(fd, buf, n);
}

EXPORT ssize_t write(int fd, const void *buf, size_t n) {
    struct rule *r = check(F_WRITE, fd, CALLER);
    if (r) {
        if (!r->is_return) {
            errno = r->value;
            return -1;
        }
        if ((size_t)r->value < n) n = (size_t)r->value;
        if (n == 0) return 0;
    }
    return get_write()(fd, buf, n);
}

EXPORT int close(int fd) {
    struct rule *r = check(F_CLOSE, fd, CALLER);
    if (r) FAIL_INT(r);
    return get_close()(fd);
}

EXPORT int poll(struct pollfd *p, nfds_t n, int timeout) {
    struct rule *r = check(F_POLL, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_poll()(p, n, timeout);
}

EXPORT int socket(int domain, int type, int proto) {
    struct rule *r = check(F_SOCKET, domain, CALLER);
    if (r) FAIL_INT(r);
    return get_socket()(domain, type, proto);
}

EXPORT int connect(int fd, const struct sockaddr *a, socklen_t n) {
    struct rule *r = check(F_CONNECT, a ? a->sa_family : 0, CALLER);
    if (r) FAIL_INT(r);
    return get_connect()(fd, a, n);
}

EXPORT int getsockopt(int fd, int level, int name, void *val, socklen_t *len) {
    struct rule *r = check(F_GETSOCKOPT, name, CALLER);
    if (r) FAIL_INT(r);
    return get_getsockopt()(fd, level, name, val, len);
}

EXPORT int inotify_init1(int flags) {
    struct rule *r = check(F_INOTIFY_INIT1, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_inotify_init1()(flags);
}

EXPORT int signalfd(int fd, const sigset_t *mask, int flags) {
    struct rule *r = check(F_SIGNALFD, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_signalfd()(fd, mask, flags);
}

EXPORT int inotify_add_watch(int fd, const char *path, uint32_t mask) {
    struct rule *r = check(F_INOTIFY_ADD_WATCH, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_inotify_add_watch()(fd, path, mask);
}

EXPORT int dup2(int a, int b) {
    struct rule *r = check(F_DUP2, b, CALLER);
    if (r) FAIL_INT(r);
    return get_dup2()(a, b);
}

EXPORT int dup3(int a, int b, int flags) {
    struct rule *r = check(F_DUP3, b, CALLER);
    if (r) FAIL_INT(r);
    return get_dup3()(a, b, flags);
}

EXPORT int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    long arg = va_arg(ap, long);
    va_end(ap);
    struct rule *r = check(F_FCNTL, cmd, CALLER);
    if (r) FAIL_INT(r);
    return get_fcntl()(fd, cmd, arg);
}

EXPORT off_t lseek(int fd, off_t off, int whence) {
    struct rule *r = check(F_LSEEK, whence, CALLER);
    if (r) FAIL_INT(r);
    return get_lseek()(fd, off, whence);
}

EXPORT int stat(const char *path, struct stat *st) {
    struct rule *r = check(F_STAT, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_stat()(path, st);
}

EXPORT int lstat(const char *path, struct stat *st) {
    struct rule *r = check(F_LSTAT, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_lstat()(path, st);
}

EXPORT int fstat(int fd, struct stat *st) {
    struct rule *r = check(F_FSTAT, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_fstat()(fd, st);
}

EXPORT int lockf(int fd, int cmd, off_t len) {
    struct rule *r = check(F_LOCKF, cmd, CALLER);
    if (r) FAIL_INT(r);
    return get_lockf()(fd, cmd, len);
}

EXPORT int fsync(int fd) {
    struct rule *r = check(F_FSYNC, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_fsync()(fd);
}

EXPORT int syncfs(int fd) {
    struct rule *r = check(F_SYNCFS, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_syncfs()(fd);
}

/* ------------------------------------------------------ file system */

EXPORT char *getcwd(char *buf, size_t n) {
    struct rule *r = check(F_GETCWD, 0, CALLER);
    if (r) FAIL_PTR(r);
    return get_getcwd()(buf, n);
}

EXPORT ssize_t readlink(const char *path, char *buf, size_t n) {
    struct rule *r = check(F_READLINK, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_readlink()(path, buf, n);
}

EXPORT char *realpath(const char *path, char *out) {
    struct rule *r = check(F_REALPATH, 0, CALLER);
    if (r) FAIL_PTR(r);
    return get_realpath()(path, out);
}

EXPORT int setenv(const char *name, const char *value, int over) {
    struct rule *r = check(F_SETENV, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_setenv()(name, value, over);
}

EXPORT int unsetenv(const char *name) {
    struct rule *r = check(F_UNSETENV, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_unsetenv()(name);
}

EXPORT int unlink(const char *p) {
    struct rule *r = check(F_UNLINK, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_unlink()(p);
}

EXPORT int rmdir(const char *p) {
    struct rule *r = check(F_RMDIR, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_rmdir()(p);
}

EXPORT int mkdir(const char *p, mode_t m) {
    struct rule *r = check(F_MKDIR, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_mkdir()(p, m);
}

EXPORT int link(const char *a, const char *b) {
    struct rule *r = check(F_LINK, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_link()(a, b);
}

EXPORT int symlink(const char *a, const char *b) {
    struct rule *r = check(F_SYMLINK, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_symlink()(a, b);
}

EXPORT int rename(const char *a, const char *b) {
    struct rule *r = check(F_RENAME, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_rename()(a, b);
}

EXPORT int chdir(const char *p) {
    struct rule *r = check(F_CHDIR, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_chdir()(p);
}

EXPORT int glob(const char *pat, int flags, int (*errfn)(const char *, int), glob_t *g) {
    struct rule *r = check(F_GLOB, 0, CALLER);
    if (r) return r->value;
    return get_glob()(pat, flags, errfn, g);
}

EXPORT int regcomp(regex_t *re, const char *pat, int flags) {
    struct rule *r = check(F_REGCOMP, 0, CALLER);
    if (r) return r->value;
    return get_regcomp()(re, pat, flags);
}

EXPORT int getaddrinfo(const char *node, const char *svc, const struct addrinfo *hints,
                       struct addrinfo **res) {
    struct rule *r = check(F_GETADDRINFO, 0, CALLER);
    if (r) return r->value;
    return get_getaddrinfo()(node, svc, hints, res);
}

/* ------------------------------------------------------------ time */

EXPORT int nanosleep(const struct timespec *req, struct timespec *rem) {
    struct rule *r = check(F_NANOSLEEP, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_nanosleep()(req, rem);
}

EXPORT int clock_gettime(clockid_t id, struct timespec *ts) {
    struct rule *r = check(F_CLOCK_GETTIME, id, CALLER);
    if (r) FAIL_INT(r);
    return get_clock_gettime()(id, ts);
}

/* 32-bit ARM: the C library's 64-bit entry (glibc 2.34), which the module finds
 * by name at load; its record has a 32-bit tv_nsec. */
#if defined(SYS_clock_gettime64) && !defined(__LP64__)
struct timespec64_libc { int64_t tv_sec; int32_t tv_nsec; int32_t pad; };
static int (*real_clock_gettime64)(clockid_t, struct timespec64_libc *);
EXPORT int __clock_gettime64(clockid_t id, struct timespec64_libc *ts) {
    struct rule *r = check(F_CLOCK_GETTIME, id, CALLER);
    if (r) FAIL_INT(r);
    if (!real_clock_gettime64) {
        ++resolving;
        *(void **)&real_clock_gettime64 = dlvsym(RTLD_NEXT, "__clock_gettime64", "GLIBC_2.34");
        --resolving;
    }
    if (!real_clock_gettime64) return errno = ENOSYS, -1;
    return real_clock_gettime64(id, ts);
}
#endif

/* The module looks up its clock entries with these when it is loaded: a rule
 * armed from RW_FAULT hides the C library's entries ("dl_iterate_phdr:*:=0") or
 * the vDSO ("getauxval/33:*:=0"). */
EXPORT int dl_iterate_phdr(int (*fn)(struct dl_phdr_info *, size_t, void *), void *data) {
    struct rule *r = check(F_DL_ITERATE_PHDR, 0, CALLER);
    if (r) FAIL_INT(r);
    return get_dl_iterate_phdr()(fn, data);
}

EXPORT unsigned long getauxval(unsigned long type) {
    struct rule *r = check(F_GETAUXVAL, (long)type, CALLER);
    if (r) return r->is_return ? (unsigned long)r->value : (errno = r->value, 0UL);
    return get_getauxval()(type);
}

EXPORT time_t time(time_t *t) {
    struct rule *r = check(F_TIME, 0, CALLER);
    if (r) {
        if (r->is_return) {
            if (t) *t = r->value;
            return r->value;
        }
        errno = r->value;
        return (time_t)-1;
    }
    return get_time()(t);
}

/* --------------------------------------------------------- the storm */

static volatile sig_atomic_t caught;
/* Handlers run by a process other than the one that installed them: a child
 * sharing our memory (the launcher's, before its exec) that kept our handler. */
static volatile sig_atomic_t foreign;
static pid_t handler_owner;

static void count_signal(int sig) {
    (void)sig;
    int e = errno;
    if (getpid() != handler_owner) ++foreign;
    ++caught;
    errno = e;
}

static int install_handler(int sig) {
    handler_owner = getpid();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; /* no SA_RESTART: every wait sees EINTR */
    return sigaction(sig, &sa, NULL);
}

static int l_localised(lua_State *L) {
    localised = lua_toboolean(L, 1);
    return 0;
}

/* ------------------------------------------------- a reaping host */

/* What hosts that supervise children do: reap whatever has ended, in the
 * SIGCHLD handler itself. */
static volatile sig_atomic_t reaper_runs, reaper_reaped;
static volatile pid_t reaper_last;

static void reap_all(int sig) {
    (void)sig;
    int e = errno;
    ++reaper_runs;
    pid_t p;
    int st;
    while ((p = get_waitpid()(-1, &st, WNOHANG)) > 0) {
        ++reaper_reaped;
        reaper_last = p;
    }
    errno = e;
}

/* reaper(): installs that handler (SA_RESTART, SA_NOCLDSTOP). */
static int l_reaper(lua_State *L) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = reap_all;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    reaper_runs = reaper_reaped = 0;
    reaper_last = 0;
    if (sigaction(SIGCHLD, &sa, NULL) != 0) return luaL_error(L, "sigaction failed");
    lua_pushboolean(L, 1);
    return 1;
}

/* reaped(): handler runs, children it reaped, the last one's id. */
static int l_reaped(lua_State *L) {
    lua_pushinteger(L, reaper_runs);
    lua_pushinteger(L, reaper_reaped);
    lua_pushinteger(L, reaper_last);
    return 3;
}

/* ---------------------------------------------------- the Lua module */

static long fired_total(void) {
    long total = 0;
    for (int i = 0; i < rule_count; ++i) total += rules[i].fired;
    return total;
}

static int l_arm(lua_State *L) {
    const char *spec = luaL_checkstring(L, 1);
    ++inside;
    int ok = parse_rules(spec);
    --inside;
    if (!ok) {
        lua_pushnil(L);
        lua_pushfstring(L, "bad fault rules: %s", spec);
        return 2;
    }
    scan_modules();
    armed = 1;
    lua_pushboolean(L, 1);
    return 1;
}

/* call(rules, fn, ...): like pcall(fn, ...) with the rules armed exactly around
 * the call, so that nothing the caller's code allocates before or after counts. */
static int l_call(lua_State *L) {
    const char *spec = luaL_checkstring(L, 1);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    ++inside;
    int ok = parse_rules(spec);
    --inside;
    if (!ok) return luaL_error(L, "bad fault rules: %s", spec);
    scan_modules();
    int nargs = lua_gettop(L) - 2;
    armed = 1;
    int status = lua_pcall(L, nargs, LUA_MULTRET, 0);
    armed = 0;
    /* room for the status is asked only now: the call may take all there is */
    luaL_checkstack(L, 1, "fault call");
    lua_pushboolean(L, status == 0);
    lua_replace(L, 1);
    return lua_gettop(L);
}

static int l_disarm(lua_State *L) {
    armed = 0;
    lua_pushinteger(L, fired_total());
    return 1;
}

static int rule_field(lua_State *L, int attempts) {
    int i = (int)luaL_optinteger(L, 1, 1);
    if (i < 1 || i > rule_count) return 0;
    lua_pushinteger(L, attempts ? rules[i - 1].attempts : rules[i - 1].fired);
    return 1;
}

static int l_attempts(lua_State *L) { return rule_field(L, 1); }
static int l_fired(lua_State *L) { return rule_field(L, 0); }

/* storm(usec [, signal]): a caught signal every usec microseconds (ITIMER_REAL). */
static int l_storm(lua_State *L) {
    long usec = (long)luaL_checkinteger(L, 1);
    caught = 0;
    if (install_handler(SIGALRM) != 0) return luaL_error(L, "sigaction failed");
    struct itimerval it;
    it.it_interval.tv_sec = usec / 1000000;
    it.it_interval.tv_usec = usec % 1000000;
    it.it_value = it.it_interval;
    if (setitimer(ITIMER_REAL, &it, NULL) != 0) return luaL_error(L, "setitimer failed");
    lua_pushboolean(L, 1);
    return 1;
}

/* calm(): stops the storm; returns how many signals were caught. */
static int l_calm(lua_State *L) {
    struct itimerval it;
    memset(&it, 0, sizeof it);
    setitimer(ITIMER_REAL, &it, NULL);
    lua_pushinteger(L, caught);
    return 1;
}

/* catch(sig): counts sig with a handler (no SA_RESTART). */
static int l_catch(lua_State *L) {
    int sig = (int)luaL_checkinteger(L, 1);
    caught = 0;
    if (install_handler(sig) != 0) return luaL_error(L, "sigaction failed");
    lua_pushboolean(L, 1);
    return 1;
}

static int l_caught(lua_State *L) {
    lua_pushinteger(L, caught);
    return 1;
}

static int l_foreign(lua_State *L) {
    lua_pushinteger(L, foreign);
    return 1;
}

/* sysno(name): this target's number of a system call the module makes directly
 * (or, for clock_gettime, one a test refuses), or nil where the target has no such
 * call. */
static int l_sysno(lua_State *L) {
    static const struct { const char *name; long nr; } calls[] = {
#ifdef SYS_statx
        {"statx", SYS_statx},
#endif
#ifdef SYS_fstatat64
        {"fstatat64", SYS_fstatat64},
#endif
#ifdef SYS_newfstatat
        {"newfstatat", SYS_newfstatat},
#endif
#if defined(SYS_clock_gettime64) && !defined(__LP64__)
        {"clock_gettime64", SYS_clock_gettime64},
#endif
#if defined(SYS_clock_nanosleep_time64) && !defined(__LP64__)
        {"clock_nanosleep_time64", SYS_clock_nanosleep_time64},
#endif
        {"getdents64", SYS_getdents64},
#ifdef SYS_clock_gettime
        {"clock_gettime", SYS_clock_gettime},
#endif
    };
    const char *name = luaL_checkstring(L, 1);
    for (size_t i = 0; i < sizeof calls / sizeof calls[0]; ++i)
        if (strcmp(calls[i].name, name) == 0) {
            lua_pushinteger(L, calls[i].nr);
            return 1;
        }
    lua_pushnil(L);
    return 1;
}

/* clone3(): whether the kernel makes a child with the caught signals reset
 * (clone3 with CLONE_CLEAR_SIGHAND, Linux 5.5), as the launcher would ask. */
static int l_clone3(lua_State *L) {
    uint64_t args[8] = {0};
    args[0] = 0x100000000ULL; /* CLONE_CLEAR_SIGHAND */
    args[4] = SIGCHLD;
    long pid = get_syscall()(435, args, sizeof args);
    if (pid == 0) get_syscall()(SYS_exit, 0);
    if (pid > 0) get_waitpid()((pid_t)pid, NULL, 0);
    lua_pushboolean(L, pid > 0);
    return 1;
}

/* refuse_syscalls(errno, nr...): the kernel refuses those calls with errno from
 * now on, in this process and its children; false where filters are refused (an
 * emulator). No call of the C library can then reach them unseen. */
static int l_refuse_syscalls(lua_State *L) {
    int e = (int)luaL_checkinteger(L, 1);
    int n = lua_gettop(L) - 1;
    if (n < 1 || n > 8) return luaL_error(L, "1 to 8 call numbers");
    struct sock_filter code[2 + 2 * 8 + 1];
    int k = 0;
    code[k++] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr));
    for (int i = 0; i < n; ++i) {
        code[k++] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
                                                 (uint32_t)luaL_checkinteger(L, i + 2), 0, 1);
        code[k++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (e & 0xffff));
    }
    code[k++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    struct sock_fprog prog = {(unsigned short)k, code};
    lua_pushboolean(L, prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0);
    return 1;
}

/* libc_clock(id): whether the C library reads the clock (its plain entry). */
static int l_libc_clock(lua_State *L) {
    struct timespec ts;
    lua_pushboolean(L, get_clock_gettime()((clockid_t)luaL_checkinteger(L, 1), &ts) == 0);
    return 1;
}

static int l_deny_clone3(lua_State *L) {
    lua_pushboolean(L, deny_clone3());
    return 1;
}

/* alarm_after(usec): one SIGALRM (caught) after usec microseconds. */
static int l_alarm_after(lua_State *L) {
    long usec = (long)luaL_checkinteger(L, 1);
    caught = 0;
    if (install_handler(SIGALRM) != 0) return luaL_error(L, "sigaction failed");
    struct itimerval it;
    memset(&it, 0, sizeof it);
    it.it_value.tv_sec = usec / 1000000;
    it.it_value.tv_usec = usec % 1000000;
    setitimer(ITIMER_REAL, &it, NULL);
    lua_pushboolean(L, 1);
    return 1;
}

/* resident(): resident set size in kilobytes, from /proc/self/statm. */
static int l_resident(lua_State *L) {
    long pages = 0, rss = 0;
    ++inside;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
        fclose(f);
    }
    --inside;
    lua_pushinteger(L, rss * (sysconf(_SC_PAGESIZE) / 1024));
    return 1;
}

EXPORT int luaopen_rwfault(lua_State *L) {
    static const luaL_Reg fns[] = {
        {"arm", l_arm},           {"call", l_call},     {"disarm", l_disarm},
        {"attempts", l_attempts},
        {"fired", l_fired},       {"storm", l_storm},   {"calm", l_calm},
        {"catch", l_catch},       {"caught", l_caught}, {"alarm_after", l_alarm_after},
        {"resident", l_resident}, {"foreign", l_foreign},
        {"clone3", l_clone3},     {"deny_clone3", l_deny_clone3},
        {"sysno", l_sysno},
        {"refuse_syscalls", l_refuse_syscalls}, {"libc_clock", l_libc_clock},
        {"reaper", l_reaper},     {"reaped", l_reaped},
        {"localised", l_localised},
        {NULL, NULL},
    };
    lua_newtable(L);
#if LUA_VERSION_NUM >= 502
    luaL_setfuncs(L, fns, 0);
#else
    luaL_register(L, NULL, fns);
#endif
    return 1;
}

/* ------------------------------------------------------------ loading */

__attribute__((constructor)) static void load(void) {
    void *shared = get_mmap()(NULL, sizeof(struct rule_table), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared != MAP_FAILED) {
        memcpy(shared, table, sizeof(struct rule_table));
        table = shared;
    }
    /* Everything is resolved here: the launcher's child, which shares our
     * memory, must not enter the loader. */
    get_malloc();
    get_calloc();
    get_realloc();
    get_free();
    get_posix_memalign();
    get_strdup();
    get_vasprintf();
    get_pipe2();
    get_fork();
    get_clone();
    get_open();
#ifdef RW_LARGE64
    get_open64();
    get_fcntl64();
    get_lseek64();
    get_stat64();
    get_lstat64();
    get_fstat64();
    get_lockf64();
    get_glob64();
    get_mmap64();
#endif
    get_read();
    get_write();
    get_close();
    get_poll();
    get_socket();
    get_connect();
    get_getsockopt();
    get_inotify_init1();
    get_signalfd();
    get_strerror();
    get_inotify_add_watch();
    get_dup2();
    get_dup3();
    get_nanosleep();
    get_clock_gettime();
    get_regcomp();
    get_glob();
    get_fcntl();
    get_lseek();
    get_stat();
    get_lstat();
    get_fstat();
    get_lockf();
    get_fsync();
    get_getcwd();
    get_waitpid();
    get_mmap();
    get_syscall();
    get_sysconf();
    get_dl_iterate_phdr();
    get_getauxval();
    get_getaddrinfo();
    get_time();
    get_readlink();
    get_realpath();
    get_setenv();
    get_unsetenv();
    get_prctl();
    get_setsid();
    get_setgid();
    get_setuid();
    get_nice();
    get_sched_setscheduler();
    get_syncfs();
    get_unlink();
    get_rmdir();
    get_mkdir();
    get_link();
    get_symlink();
    get_rename();
    get_chdir();
    get_kill();
    get_killpg();
    ready = 1;
    const char *spec = getenv("RW_FAULT");
    if (spec && *spec) {
        if (parse_rules(spec)) {
            armed = 1;
        } else {
            static const char msg[] = "rwfault: bad RW_FAULT rules\n";
            ssize_t w = get_write()(2, msg, sizeof msg - 1);
            (void)w;
        }
    }
    /* Programs an interpreter starts do not inherit the interposer (a shell
     * wrapper in front of the interpreter must pass it on, though). */
    if (!getenv("RW_FAULT_INHERIT") && dlsym(RTLD_DEFAULT, "lua_newstate"))
        unsetenv("LD_PRELOAD");
}
