// Child launcher: starts a program with the chosen standard streams, descriptors and
// priority, sharing the caller's memory until it executes. Shared by invoke and the
// companion modules.
#include "internal.h"
#include "sys.h"

#include <atomic>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

extern char **environ;

namespace runwright {

namespace {

constexpr long NR_PIDFD_OPEN = 434;  // the same on every architecture

// Error text that needs no locale data and no allocation, so the child may use it.
const char *child_strerror(int e, char *buf, size_t len) {
    const char *s = sys::error_text(e);
    if (s) return s;
    snprintf(buf, len, "Unknown error %d", e);
    return buf;
}

// One line on standard error from a bounded format, with a single write(2):
// usable between clone and exec, where stdio must not run.
void raw_line(const char *fmt, int num, int err) {
    char ebuf[32];
    char line[256];
    int n = snprintf(line, sizeof line, fmt, num, child_strerror(err, ebuf, sizeof ebuf));
    if (n < 0) return;
    if (n >= static_cast<int>(sizeof line)) n = sizeof line - 1;
    ssize_t w = ::write(2, line, static_cast<size_t>(n));
    (void)w;
}

void raw_line_text(const char *prefix, int err) {
    char ebuf[32];
    const char *text = child_strerror(err, ebuf, sizeof ebuf);
    struct iovec iov[3] = {
        {const_cast<char *>(prefix), strlen(prefix)},
        {const_cast<char *>(text), strlen(text)},
        {const_cast<char *>("\n"), 1},
    };
    ssize_t w = ::writev(2, iov, 3);
    (void)w;
}

constexpr const char *CLOEXEC_LINE = "Error, failed to set/get fd flags for %d: %s\n";
constexpr const char *NONBLOCK_LINE = "Error, failed to set/get status flags for %d: %s\n";

// The child between clone and exec writes its line raw, without locale or
// stdio; the caller formats it through stdio in the order of its other output.
int fd_mode(int fd, int on, int get_cmd, int set_cmd, int bit, const char *fmt, bool in_child) {
    int old = ::fcntl(fd, get_cmd);
    int want = on ? (old | bit) : (old & ~bit);
    if (old != -1 && (want == old || ::fcntl(fd, set_cmd, want) != -1)) return 0;
    int e = errno;
    if (in_child)
        raw_line(fmt, fd, e);
    else
        error_line(fmt, fd, strerror(e));
    return -1;
}

__attribute__((no_sanitize_address)) int child_cloexec(int fd, int on) {
    return fd_mode(fd, on, F_GETFD, F_SETFD, FD_CLOEXEC, CLOEXEC_LINE, true);
}

__attribute__((no_sanitize_address)) int child_nonblock(int fd, int on) {
    return fd_mode(fd, on, F_GETFL, F_SETFL, O_NONBLOCK, NONBLOCK_LINE, true);
}

// What the cloned process needs before it enters the child routine.
struct launch_plan {
    const child_description *d;
    bool shared;            // set by the child: its writes reach the caller's memory
    sigset_t mask;  // the program's mask, set just before the exec
    bool handlers_cleared;  // the kernel reset the caught signals at the clone
    bool in_cgroup;         // the kernel started it in the plan's cgroup
    bool ignored_known;     // ignored holds what the host ignores (read before the clone)
    uint64_t ignored;
};

bool kept(int fd, const int *keep, int nkeep) {
    for (int i = 0; i < nkeep; ++i)
        if (keep[i] == fd) return true;
    return false;
}

// Closes only what is open, as /proc lists it: on kernels without close_range a
// loop up to a high limit costs many times a whole spawn.
bool close_listed_from(int first, const int *keep, int nkeep) {
    int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir == -1) return false;
    alignas(8) char buf[2048];
    ssize_t n;
    while ((n = sys::dir_entries(dir, buf, sizeof buf)) > 0) {
        for (ssize_t off = 0; off < n;) {
            const sys::dir_record *d = reinterpret_cast<const sys::dir_record *>(buf + off);
            off += d->d_reclen;
            int fd = 0;
            const char *c = d->d_name;
            if (*c < '0' || *c > '9') continue;
            for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
            if (fd >= first && fd != dir && !kept(fd, keep, nkeep)) ::close(fd);
        }
    }
    ::close(dir);
    return n == 0;
}

// Every descriptor from first up but the kept ones (at most CHILD_FDS + 2).
void close_from(int first, const int *keep, int nkeep) {
#ifdef SYS_close_range
    int sorted[CHILD_FDS + 2];
    int n = 0;
    for (int i = 0; i < nkeep && n < CHILD_FDS + 2; ++i) {
        int v = keep[i], j = n++;
        for (; j > 0 && sorted[j - 1] > v; --j) sorted[j] = sorted[j - 1];
        sorted[j] = v;
    }
    unsigned lo = static_cast<unsigned>(first);
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
        unsigned k = static_cast<unsigned>(sorted[i]);
        if (k < lo) continue;
        if (k > lo) ok = ::syscall(SYS_close_range, lo, k - 1, 0U) == 0;
        lo = k + 1;
    }
    if (ok && ::syscall(SYS_close_range, lo, ~0U, 0U) == 0) return;
#endif
    if (close_listed_from(first, keep, nkeep)) return;
    long limit = ::sysconf(_SC_OPEN_MAX);
    if (limit < 3) limit = 512;
    for (long fd = first; fd < limit; ++fd)
        if (!kept(static_cast<int>(fd), keep, nkeep)) ::close(static_cast<int>(fd));
}

// The lowest priority a process can give itself: nice 19 and the idle class.
void lowest_priority() {
    errno = 0;
    int cur = ::nice(0);
    if (errno == 0 && cur <= 18) {
        int r = ::nice(19 - cur);
        (void)r;
    }
    struct sched_param sp;
    memset(&sp, 0, sizeof sp);
    ::sched_setscheduler(0, SCHED_IDLE, &sp);
}

// The kernel's form of a signal action: all zero is SIG_DFL with nothing blocked.
struct kernel_sigaction {
    void *handler;
    unsigned long flags;
    void *restorer;
    unsigned long mask[64 / (8 * sizeof(unsigned long))];  // the kernel's 64 signals
};

// Identity calls kept outside the C library's wrappers: those may look at the
// caller's threads, whose memory the child shares.
__attribute__((no_sanitize_address)) long raw_setgroups0() {
#ifdef SYS_setgroups32
    return ::syscall(SYS_setgroups32, 0, nullptr);
#else
    return ::syscall(SYS_setgroups, 0, nullptr);
#endif
}

__attribute__((no_sanitize_address)) long raw_setgroups(int n, const gid_t *g) {
#ifdef SYS_setgroups32
    return ::syscall(SYS_setgroups32, n, g);
#else
    return ::syscall(SYS_setgroups, n, g);
#endif
}

__attribute__((no_sanitize_address)) long raw_getgroups(int n, gid_t *g) {
#ifdef SYS_getgroups32
    return ::syscall(SYS_getgroups32, n, g);
#else
    return ::syscall(SYS_getgroups, n, g);
#endif
}

__attribute__((no_sanitize_address)) long raw_setgid(gid_t g) {
#ifdef SYS_setgid32
    return ::syscall(SYS_setgid32, g);
#else
    return ::syscall(SYS_setgid, g);
#endif
}

__attribute__((no_sanitize_address)) long raw_setuid(uid_t u) {
#ifdef SYS_setuid32
    return ::syscall(SYS_setuid32, u);
#else
    return ::syscall(SYS_setuid, u);
#endif
}

constexpr int STATUS_STDOUT = 90;
constexpr int STATUS_EXEC = 91;
constexpr int STATUS_REPORTED = 127;
constexpr int STATUS_PARENT_GONE = 93;

// Ends the child at a failed step: the record into the caller's memory and down
// the report pipe, or invoke's line and status.
[[noreturn]] __attribute__((no_sanitize_address)) void child_fail(const child_description &d,
                                                                   int report, int step, int err) {
    if (d.note) {
        d.note->step = step;
        d.note->err = err;
    }
    if (report >= 0) {
        child_report note = {step, err};
        ssize_t w = ::write(report, &note, sizeof note);
        (void)w;
    }
    if (d.note || report >= 0) ::_exit(STATUS_REPORTED);
    if (step == STEP_STDOUT) {
        raw_line_text("Error, failed replace stdout: ", err);
        ::_exit(STATUS_STDOUT);
    }
    char ebuf[32];
    const char *text = child_strerror(err, ebuf, sizeof ebuf);
    const char *cmd = d.argv[0];
    struct iovec iov[5] = {
        {const_cast<char *>("Error, failed invoke "), 21},
        {const_cast<char *>(cmd), strlen(cmd)},
        {const_cast<char *>(": "), 2},
        {const_cast<char *>(text), strlen(text)},
        {const_cast<char *>("\n"), 1},
    };
    ssize_t w = ::writev(2, iov, 5);
    (void)w;
    ::_exit(STATUS_EXEC);
}

// invoke's standard I/O on "/dev/null": each failure is a line, and the child goes on.
__attribute__((no_sanitize_address)) void null_stdio() {
    int nul = ::open("/dev/null", O_RDWR);
    if (nul == -1) {
        raw_line_text("Error, failed to open /dev/null: ", errno);
        return;
    }
    for (int target = 0; target <= 2; ++target) {
        if (target == nul) continue;
        if (::dup2(nul, target) == -1) {
            raw_line_text("Error, failed to replace stdio: ", errno);
            break;
        }
    }
    if (nul > 2) ::close(nul);
    for (int target = 0; target <= 2; ++target) child_cloexec(target, 0);
}

// Whether the process already has exactly these supplementary groups (in any order):
// a caller that may not set them loses nothing by keeping them.
__attribute__((no_sanitize_address)) bool has_groups(const gid_t *want, int n) {
    gid_t cur[CHILD_GROUPS];
    long m = raw_getgroups(CHILD_GROUPS, cur);
    if (m < 0) return false;
    for (long i = 0; i < m; ++i) {
        bool found = false;
        for (int j = 0; j < n && !found; ++j) found = want[j] == cur[i];
        if (!found) return false;
    }
    for (int j = 0; j < n; ++j) {
        bool found = false;
        for (long i = 0; i < m && !found; ++i) found = want[j] == cur[i];
        if (!found) return false;
    }
    return true;
}

// Limits, priority, placement and umask: all before the identity changes, which
// may take the privilege to raise a limit or lower the nice value.
__attribute__((no_sanitize_address)) void apply_resources(const child_description &d,
                                                         const child_options &o, int report) {
    for (int i = 0; i < o.nlimits; ++i) {
        uint64_t lim[2] = {o.limits[i].soft, o.limits[i].hard};
        if (::syscall(SYS_prlimit64, 0, o.limits[i].resource, lim, nullptr) == -1)
            child_fail(d, report, STEP_LIMITS, errno);
    }
    if (o.sched >= 0) {
        struct sched_param sp;
        memset(&sp, 0, sizeof sp);
        if (::sched_setscheduler(0, o.sched, &sp) == -1) child_fail(d, report, STEP_SCHED, errno);
    }
    if (o.set_nice && ::setpriority(PRIO_PROCESS, 0, o.nice) == -1)
        child_fail(d, report, STEP_NICE, errno);
    if (o.set_cpus && ::sched_setaffinity(0, sizeof o.cpus, &o.cpus) == -1)
        child_fail(d, report, STEP_CPUS, errno);
    if (o.oom_text[0]) {
        int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
        size_t len = strlen(o.oom_text);
        if (fd == -1 || ::write(fd, o.oom_text, len) != static_cast<ssize_t>(len))
            child_fail(d, report, STEP_OOM, errno);
        ::close(fd);
    }
    if (o.set_umask) ::umask(o.umask);
}

// The bounding set down to the kept capabilities; the kernel's last one ends the loop.
__attribute__((no_sanitize_address)) int reduce_bounding(uint64_t keep) {
    for (int cap = 0; cap < 64; ++cap) {
        int r = ::prctl(PR_CAPBSET_READ, static_cast<unsigned long>(cap), 0, 0, 0);
        if (r == -1) return errno == EINVAL && cap > 0 ? 0 : -1;
        if (r == 0 || (keep >> cap & 1)) continue;
        if (::prctl(PR_CAPBSET_DROP, static_cast<unsigned long>(cap), 0, 0, 0) == -1) return -1;
    }
    return 0;
}

// The kernel's capability sets, version 3 (two words of 32 bits), without its headers.
struct cap_header {
    uint32_t version;
    int pid;
};
struct cap_data {
    uint32_t effective, permitted, inheritable;
};
constexpr uint32_t CAP_VERSION_3 = 0x20080522;
#ifndef PR_CAP_AMBIENT
#define PR_CAP_AMBIENT 47
#define PR_CAP_AMBIENT_RAISE 2
#endif

// After the uid change (capabilities kept over it): the kept ones are all the
// process holds, permitted, inheritable and effective, and raised as ambient so that
// they pass the exec of an ordinary program.
__attribute__((no_sanitize_address)) int raise_ambient(uint64_t caps) {
    cap_header head = {CAP_VERSION_3, 0};
    cap_data data[2];
    memset(data, 0, sizeof data);
    for (int i = 0; i < 2; ++i) {
        uint32_t w = static_cast<uint32_t>(caps >> (32 * i));
        data[i].effective = data[i].permitted = data[i].inheritable = w;
    }
    if (::syscall(SYS_capset, &head, data) == -1) return -1;
    for (int cap = 0; cap < 64; ++cap)
        if ((caps >> cap & 1) &&
            ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, static_cast<unsigned long>(cap), 0, 0) == -1)
            return -1;
    return 0;
}

// The child routine: the only code between the clone (every signal blocked) and
// the exec. Only async-signal-safe calls: it runs in the caller's memory. Left out
// of address checking: it ends in exec or _exit on a stack the checker does not know.
[[noreturn]] __attribute__((no_sanitize_address)) void child_routine(const child_description &d,
                                                                      const sigset_t &mask,
                                                                      const launch_plan *plan) {
    const child_options *o = d.opts;
    // Numbers above every placed descriptor: the copies and the report pipe wait
    // there until the descriptors are placed.
    int above = 3;
    if (o)
        for (int i = 0; i < o->nfds; ++i)
            if (o->fds[i].target >= above) above = o->fds[i].target + 1;
    if (d.extra_target >= above) above = d.extra_target + 1;
    bool placing = (o && o->nfds) || d.extra_target >= 0;
    // The report pipe keeps clear of the standard descriptors about to be replaced.
    int report = d.report;
    if (report >= 0 && (report <= 2 || (placing && report < above))) {
        int moved = ::fcntl(d.report, F_DUPFD_CLOEXEC, above);
        // No room above a target past the descriptor limit: that target's dup2
        // would fail so, and the pipe can still tell it from where it is.
        if (moved == -1 && report > 2)
            child_fail(d, report, d.extra_target == above - 1 ? STEP_EXTRA_FD : STEP_FDS, EBADF);
        if (moved == -1) ::_exit(STATUS_REPORTED);
        report = moved;
    } else if (report < 0 && d.note && placing) {
        // The same refusal with no pipe to move: copies could not wait above a
        // target past the descriptor limit.
        uint64_t lim[2];
        if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, lim) == 0 &&
            static_cast<uint64_t>(above) >= lim[0])
            child_fail(d, report, d.extra_target == above - 1 ? STEP_EXTRA_FD : STEP_FDS, EBADF);
    }
    if (d.reset_ignored) {
        // Every action back to the default, the C library's own signals too, so
        // nothing the host ignores reaches the program. Where the kernel already
        // reset the caught ones, only the ignored ones are left.
        kernel_sigaction dfl;
        memset(&dfl, 0, sizeof dfl);
        bool only_ignored = plan && plan->handlers_cleared && plan->ignored_known;
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig == SIGKILL || sig == SIGSTOP) continue;
            if (only_ignored && (sig > 64 || !(plan->ignored >> (sig - 1) & 1))) continue;
            ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
        }
    }
    if (o && o->cgroup_procs >= 0 && !(plan && plan->in_cgroup) &&
        ::write(o->cgroup_procs, "0", 1) != 1)
        child_fail(d, report, STEP_CGROUP, errno);
    if (d.group == CHILD_GROUP_SESSION && ::setsid() == -1)
        child_fail(d, report, STEP_SESSION, errno);
    if (d.group == CHILD_GROUP_PGROUP && ::setpgid(0, 0) == -1)
        child_fail(d, report, STEP_PGROUP, errno);

    // The caller's descriptors to place, copied while they are still the caller's:
    // a source among 0..2 is about to become a stream.
    int copies[CHILD_FDS];
    int ncopies = o ? o->nfds : 0;
    for (int i = 0; i < ncopies; ++i) {
        copies[i] = ::fcntl(o->fds[i].source, F_DUPFD_CLOEXEC, above);
        if (copies[i] == -1) child_fail(d, report, STEP_FDS, errno);
    }
    int extra_copy = -1;
    if (d.extra_target >= 0) {
        extra_copy = ::fcntl(d.extra_fd, F_DUPFD_CLOEXEC, above);
        if (extra_copy == -1) child_fail(d, report, STEP_EXTRA_FD, errno);
    }

    if (d.null_stdio) null_stdio();
    // Sources among 0..2 are copied out of the way first, so no target clobbers one.
    int src[3];
    for (int t = 0; t < 3; ++t) {
        if (d.stream_peer[t] >= 0) ::close(d.stream_peer[t]);
        src[t] = d.stream[t];
        if (src[t] >= 0 && src[t] <= 2 && src[t] != t) {
            src[t] = ::fcntl(src[t], F_DUPFD_CLOEXEC, 3);
            if (src[t] == -1) child_fail(d, report, STEP_STDIN + t, errno);
        }
    }
    for (int t = 0; t < 3; ++t) {
        int s = src[t] == CHILD_AS_STDOUT ? 1 : src[t];
        if (s < 0) continue;
        if (s == t) {
            if (::fcntl(t, F_SETFD, 0) == -1) child_fail(d, report, STEP_STDIN + t, errno);
        } else if (::dup2(s, t) == -1) {
            child_fail(d, report, STEP_STDIN + t, errno);
        }
        if (d.clear_modes) {
            if (s != t && s > 2) ::close(s);
            child_cloexec(t, 0);
            child_nonblock(t, 0);
        }
    }

    if (o) {
        apply_resources(d, *o, report);
        // Into the new root before anything is looked up in it; the old working
        // directory would be a way out.
        if (o->chroot && (::chroot(o->chroot) == -1 || ::chdir("/") == -1))
            child_fail(d, report, STEP_CHROOT, errno);
        if (o->set_bounding && reduce_bounding(o->bounding) == -1)
            child_fail(d, report, STEP_CAPABILITIES, errno);
        if (o->ambient && d.set_uid && ::prctl(PR_SET_KEEPCAPS, 1UL, 0, 0, 0) == -1)
            child_fail(d, report, STEP_AMBIENT, errno);
    }
    // Credentials before the parent-death signal: changing them clears it.
    if (o && o->set_groups) {
        // Never more groups than asked: a caller that may not set them goes on only
        // if it has exactly those already.
        if (raw_setgroups(o->ngroups, o->groups) == -1) {
            int e = errno;
            if (e != EPERM || !has_groups(o->groups, o->ngroups)) child_fail(d, report, STEP_GROUPS, e);
        }
    } else if (d.set_gid || d.set_uid) {
        if (raw_setgroups0() == -1 && errno != EPERM) child_fail(d, report, STEP_GROUPS, errno);
    }
    if (d.set_gid && raw_setgid(d.gid) == -1) child_fail(d, report, STEP_GID, errno);
    if (d.set_uid && raw_setuid(d.uid) == -1) child_fail(d, report, STEP_UID, errno);
    if (o && o->ambient && raise_ambient(o->ambient) == -1)
        child_fail(d, report, STEP_AMBIENT, errno);
    if (o && o->no_new_privs && ::prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0, 0, 0) == -1)
        child_fail(d, report, STEP_NO_NEW_PRIVS, errno);
    if (d.pdeathsig) {
        if (::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(d.pdeathsig)) == -1)
            child_fail(d, report, STEP_PDEATHSIG, errno);
        // The parent may have ended before the signal was armed.
        if (::getppid() != d.parent) ::_exit(STATUS_PARENT_GONE);
    }
    if (d.cwd && ::chdir(d.cwd) == -1) child_fail(d, report, STEP_CWD, errno);
    int keep[CHILD_FDS + 2];
    int nkeep = 0;
    for (int i = 0; i < ncopies; ++i) {
        // dup2 leaves the placed descriptor open across the exec
        int t = o->fds[i].target;
        if (::dup2(copies[i], t) == -1) child_fail(d, report, STEP_FDS, errno);
        ::close(copies[i]);
        keep[nkeep++] = t;
    }
    if (extra_copy >= 0) {
        if (::dup2(extra_copy, d.extra_target) == -1) child_fail(d, report, STEP_EXTRA_FD, errno);
        ::close(extra_copy);
        keep[nkeep++] = d.extra_target;
    }
    if (d.close_from > 0) {
        // The report pipe outlives the sweep; it closes at exec.
        if (report >= 0) keep[nkeep++] = report;
        close_from(d.close_from, keep, nkeep);
    }
    if (d.lowpri) lowest_priority();
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    // The search skips, without a word, each PATH entry too long for a path name
    // (longer than PATH_MAX): when it could try none, that is the cause, not
    // whatever the steps above (or the caller) left in errno.
    errno = 0;
    char **envp = d.envp ? d.envp : environ;
    if (d.search)
        ::execvp(d.path, d.argv);
    else
        ::execve(d.path, d.argv, envp);
    if (errno == ENOEXEC && d.script_argv) ::execve("/bin/sh", d.script_argv, envp);
    child_fail(d, report, STEP_EXEC, errno ? errno : ENAMETOOLONG);
}

void reset_to_default(int sig) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    ::sigaction(sig, &sa, nullptr);
}

// A signal set of /proc/self/status ("SigCgt", "SigIgn"): one read instead of a
// query per signal.
bool status_signals(const char *key, uint64_t *set) {
    char tag[16];
    snprintf(tag, sizeof tag, "\n%s:", key);
    int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd == -1) return false;
    char buf[4096];
    size_t len = 0;
    ssize_t r;
    const char *p = nullptr;
    // Read until the line is whole: the first read has it all, and the call that
    // would only see the end is one more costly system call on an emulated machine.
    while (len < sizeof buf - 1 && (r = ::read(fd, buf + len, sizeof buf - 1 - len)) > 0) {
        len += static_cast<size_t>(r);
        buf[len] = 0;
        p = strstr(buf, tag);
        if (p && strchr(p + 1, '\n')) break;
    }
    ::close(fd);
    buf[len] = 0;
    p = strstr(buf, tag);
    if (!p) return false;
    p += strlen(tag);
    while (*p == ' ' || *p == '\t') ++p;
    uint64_t v = 0;
    int digits = 0;
    for (; digits < 16; ++digits, ++p) {
        int d;
        if (*p >= '0' && *p <= '9') d = *p - '0';
        else if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
        else break;
        v = v << 4 | static_cast<uint64_t>(d);
    }
    if (digits != 16) return false;
    *set = v;
    return true;
}

// Puts the caught signals back to their default: no handler of the host may run
// in the shared memory once the mask opens.
void reset_caught_signals() {
    uint64_t caught;
    if (status_signals("SigCgt", &caught)) {
        for (int sig = 1; sig <= 64 && sig < NSIG; ++sig)
            if (caught >> (sig - 1) & 1) reset_to_default(sig);
        return;
    }
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa;
        if (::sigaction(sig, nullptr, &sa) != 0) continue;
        if (sa.sa_handler == SIG_IGN || sa.sa_handler == SIG_DFL) continue;
        reset_to_default(sig);
    }
}

// Entry of the cloned child.
__attribute__((no_sanitize_address)) int child_main(void *arg) {
    launch_plan &p = *static_cast<launch_plan *>(arg);
    p.shared = true;
    if (!p.handlers_cleared) reset_caught_signals();
    child_routine(*p.d, p.mask, &p);
}

// Enough for the child's bounded work: the /proc read, one formatted line and
// execvp's path buffer (at most PATH_MAX).
constexpr size_t CHILD_STACK = 32 * 1024;

#if defined(__x86_64__) || defined(__aarch64__) || \
    (defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7)
#define RW_HAVE_CLONE3 1
#endif

#ifdef RW_HAVE_CLONE3
// The first fields of the kernel's clone3 arguments.
struct clone3_args {
    uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
    uint64_t set_tid, set_tid_size, cgroup;
};
constexpr size_t CLONE3_BASE_SIZE = 64;             // up to tls: what Linux 5.3 takes
constexpr uint64_t CLEAR_SIGHAND = 0x100000000ULL;  // Linux 5.5
constexpr uint64_t INTO_CGROUP = 0x200000000ULL;    // Linux 5.7
constexpr long NR_CLONE3 = 435;

// Set once the kernel (or a filter, or an emulator) has refused clone3.
std::atomic<bool> clone3_refused{false};
// Set once it has refused to start a child in a cgroup: the child joins it then.
std::atomic<bool> into_cgroup_refused{false};
#endif

// Set once a child was seen writing to our memory. Under valgrind or qemu-user a
// shared-memory clone is a fork, and its record must come through a pipe.
std::atomic<bool> memory_shared{false};

#ifdef RW_HAVE_CLONE3
// clone3 has no library wrapper: the child starts on its own stack right after
// the system call, so the call and the jump into fn are one block of assembly.
// The child never comes back out of it.
long clone3_raw(clone3_args *args, size_t size, int (*fn)(void *), void *arg) {
#if defined(__x86_64__)
    long ret;
    register void *r8 asm("r8") = arg;
    asm volatile(
        "syscall\n\t"
        "test %%rax, %%rax\n\t"
        "jnz 1f\n\t"
        "xor %%ebp, %%ebp\n\t"
        "mov %%r8, %%rdi\n\t"
        "call *%%rdx\n\t"
        "mov %%eax, %%edi\n\t"
        "mov $60, %%eax\n\t"  // exit
        "syscall\n\t"
        "hlt\n"
        "1:"
        : "=a"(ret)
        : "0"(NR_CLONE3), "D"(args), "S"(size), "d"(fn), "r"(r8)
        : "rcx", "r11", "memory", "cc");
    return ret;
#elif defined(__aarch64__)
    // The child's x0 is 0; the other registers are the parent's, sp the new stack.
    register long x0 asm("x0") = reinterpret_cast<long>(args);
    register long x1 asm("x1") = static_cast<long>(size);
    register long x2 asm("x2") = reinterpret_cast<long>(fn);
    register long x3 asm("x3") = reinterpret_cast<long>(arg);
    register long x8 asm("x8") = NR_CLONE3;
    asm volatile(
        "svc #0\n\t"
        "cbnz x0, 1f\n\t"
        "mov x29, xzr\n\t"
        "mov x0, x3\n\t"
        "blr x2\n\t"
        "mov x8, #93\n\t"  // exit
        "svc #0\n"
        "1:"
        : "+r"(x0)
        : "r"(x1), "r"(x2), "r"(x3), "r"(x8)
        : "memory", "cc");
    return x0;
#else
    // r7 carries the call number but may be the frame pointer: kept in ip.
    register long r0 asm("r0") = reinterpret_cast<long>(args);
    register long r1 asm("r1") = static_cast<long>(size);
    register long r2 asm("r2") = reinterpret_cast<long>(fn);
    register long r3 asm("r3") = reinterpret_cast<long>(arg);
    asm volatile(
        "mov ip, r7\n\t"
        "movw r7, #435\n\t"
        "svc #0\n\t"
        "cmp r0, #0\n\t"
        "bne 1f\n\t"
        "mov r0, r3\n\t"
        "blx r2\n\t"
        "movs r7, #1\n\t"  // exit
        "svc #0\n"
        "1:\n\t"
        "mov r7, ip"
        : "+r"(r0)
        : "r"(r1), "r"(r2), "r"(r3)
        : "ip", "lr", "memory", "cc");
    return r0;
#endif
}
#endif

// The child with its caught signals reset by the kernel itself, which spares it
// reading them. -1 when clone3 or the flag is not there (older kernels, seccomp
// filters, emulators): then the caller falls back to clone.
// With a cgroup the kernel starts it there, so that nothing it runs is ever outside.
pid_t clone3_child(launch_plan &plan, char *stack, size_t size, int cgroup) {
#ifdef RW_HAVE_CLONE3
    if (clone3_refused.load(std::memory_order_relaxed)) return -1;
    clone3_args args;
    memset(&args, 0, sizeof args);
    args.flags = CLONE_VM | CLONE_VFORK | CLEAR_SIGHAND;
    args.exit_signal = SIGCHLD;
    args.stack = reinterpret_cast<uintptr_t>(stack);
    args.stack_size = size;
    long r;
    if (cgroup >= 0 && !into_cgroup_refused.load(std::memory_order_relaxed)) {
        args.flags |= INTO_CGROUP;
        args.cgroup = static_cast<uint64_t>(cgroup);
        plan.in_cgroup = true;
        r = clone3_raw(&args, sizeof args, child_main, &plan);
        if (r > 0) return static_cast<pid_t>(r);
        plan.in_cgroup = false;
        if (r == -ENOSYS) {
            clone3_refused.store(true, std::memory_order_relaxed);
            return -1;
        }
        // The kernel's own refusal of this cgroup comes back from the child's join.
        if (r == -EINVAL || r == -E2BIG) into_cgroup_refused.store(true, std::memory_order_relaxed);
        args.flags &= ~INTO_CGROUP;
        args.cgroup = 0;
    }
    r = clone3_raw(&args, CLONE3_BASE_SIZE, child_main, &plan);
    if (r > 0) return static_cast<pid_t>(r);
    if (r == -ENOSYS || r == -EINVAL || r == -E2BIG || r == -EPERM)
        clone3_refused.store(true, std::memory_order_relaxed);
#else
    (void)plan;
    (void)stack;
    (void)size;
    (void)cgroup;
#endif
    return -1;
}


// Whether a clone may reset the caught signals itself.
bool clone3_usable() {
#ifdef RW_HAVE_CLONE3
    return !clone3_refused.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

// The caller's mask less the signals taken as events: those are the caller's
// alone, so the program gets them as usual.
void program_mask(const child_description &d, const sigset_t &caller, sigset_t *mask) {
    if (d.mask) {
        *mask = *d.mask;
        return;
    }
    *mask = caller;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&taken_signals, sig) == 1) sigdelset(mask, sig);
}

}  // namespace

void child_options_init(child_options *o) {
    memset(o, 0, sizeof *o);
    o->cgroup_dir = o->cgroup_procs = -1;
    o->sched = -1;
}

void child_description_init(child_description *d) {
    memset(d, 0, sizeof *d);
    for (int t = 0; t < 3; ++t) d->stream[t] = d->stream_peer[t] = -1;
    d->group = CHILD_GROUP_INHERIT;
    d->report = -1;
    d->extra_fd = d->extra_target = -1;
}

// Starts the child sharing our memory until it executes (or exits): no copy
// of the interpreter's page tables, whatever its size. Its stack lies in this
// frame, which stays put while we are suspended in the clone.
pid_t launch_child(const child_description &d, const sigset_t *hold, sigset_t *saved) {
    alignas(64) char stack[CHILD_STACK];
    launch_plan plan;
    plan.d = &d;
    plan.shared = false;
    sigset_t all, caller;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &caller);
    program_mask(d, caller, &plan.mask);
    plan.handlers_cleared = true;
    plan.in_cgroup = false;
    // The kernel resets the caught signals at the clone; the child then needs to
    // know only which ones the host ignores.
    plan.ignored = 0;
    plan.ignored_known = d.reset_ignored && clone3_usable() && status_signals("SigIgn", &plan.ignored);
    int cgroup = d.opts ? d.opts->cgroup_dir : -1;
    pid_t pid = clone3_child(plan, stack, sizeof stack, cgroup);
    if (pid == -1) {
        plan.handlers_cleared = false;
        pid = ::clone(child_main, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    }
    int e = errno;
    sigset_t after = caller;
    if (pid != -1 && hold) sigorset(&after, &caller, hold);
    ::sigprocmask(SIG_SETMASK, &after, nullptr);
    if (saved) *saved = caller;
#if defined(__SANITIZE_ADDRESS__)
    // The child's instrumented frames poisoned parts of this buffer.
    __asan_unpoison_memory_region(stack, sizeof stack);
#endif
    if (pid != -1) note_new_child(pid);
    if (plan.shared) memory_shared.store(true, std::memory_order_relaxed);
    errno = e;
    return pid;
}

bool launch_shares_memory() { return memory_shared.load(std::memory_order_relaxed); }

void become_child(const child_description &d) {
    sigset_t caller, mask;
    ::sigprocmask(SIG_SETMASK, nullptr, &caller);
    program_mask(d, caller, &mask);
    child_routine(d, mask, nullptr);
}

pid_t waitpid_retry(pid_t pid, int *status, int options) {
    pid_t r;
    do r = ::waitpid(pid, status, options);
    while (r == -1 && errno == EINTR);
    return r;
}

int pidfd_open_for(pid_t pid) {
    // close-on-exec, as every pidfd is
    return static_cast<int>(::syscall(NR_PIDFD_OPEN, pid, 0));
}

void sigchld_handback::took(const signalfd_siginfo &s, pid_t ours) {
    bool was_ours = static_cast<pid_t>(info.ssi_pid) == ours;
    if (!consumed || (was_ours && static_cast<pid_t>(s.ssi_pid) != ours)) info = s;
    consumed = true;
}

void sigchld_handback::give_back() {
    if (!consumed) return;
    consumed = false;
    siginfo_t si;
    memset(&si, 0, sizeof si);
    si.si_signo = SIGCHLD;
    si.si_errno = info.ssi_errno;
    si.si_code = info.ssi_code;
    si.si_pid = static_cast<pid_t>(info.ssi_pid);
    si.si_uid = static_cast<uid_t>(info.ssi_uid);
    si.si_status = info.ssi_status;
    si.si_utime = static_cast<clock_t>(info.ssi_utime);
    si.si_stime = static_cast<clock_t>(info.ssi_stime);
    // queued to this thread with its details; a plain one where that is refused
    if (::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), ::syscall(SYS_gettid), SIGCHLD, &si) == -1)
        ::raise(SIGCHLD);
}

int sigchld_reader::open() {
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    if (::sigprocmask(SIG_BLOCK, &chld, &old) != 0) return -1;
    unblock = sigismember(&old, SIGCHLD) == 0;
    fd = ::signalfd(-1, &chld, SFD_NONBLOCK | SFD_CLOEXEC);
    return fd == -1 ? -1 : 0;
}

bool sigchld_reader::drain(pid_t ours) {
    bool any = false;
    signalfd_siginfo si[8];
    for (;;) {
        ssize_t r = ::read(fd, si, sizeof si);
        if (r < 0 && errno == EINTR) continue;
        if (r < static_cast<ssize_t>(sizeof si[0])) return any;
        any = true;
        for (size_t i = 0; i < static_cast<size_t>(r) / sizeof si[0]; ++i) back.took(si[i], ours);
    }
}

void sigchld_reader::close() {
    if (fd != -1) ::close(fd);
    fd = -1;
    back.give_back();
    if (unblock) {
        unblock = false;
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        ::sigprocmask(SIG_UNBLOCK, &chld, nullptr);
    }
}

int64_t monotonic_ms() {
    sys::timespec64 ts = {0, 0};
    sys::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int fd_set_cloexec(int fd, int on) {
    return fd_mode(fd, on, F_GETFD, F_SETFD, FD_CLOEXEC, CLOEXEC_LINE, false);
}

int fd_set_nonblock(int fd, int on) {
    return fd_mode(fd, on, F_GETFL, F_SETFL, O_NONBLOCK, NONBLOCK_LINE, false);
}

int pipe_set_size(int fd, int size) {
    int cap = ::fcntl(fd, F_GETPIPE_SZ);
    if (cap == -1) {
        int e = errno;
        error_line("Error, failed to get/set pipe size for %d: %s\n", fd, strerror(e));
        errno = e;
        return -1;
    }
    if (size == 0) return cap;
    if (size < 0 || size > 8388608) {
        error_line("Error, invalid new pipe size: %d\n", size);
        errno = EINVAL;
        return -1;
    }
    if (size < cap) return cap;
    if (::fcntl(fd, F_SETPIPE_SZ, size) == -1) {
        int e = errno;
        error_line("Error, failed to get/set pipe size for %d: %s\n", fd, strerror(e));
        errno = e;
        return -1;
    }
    return size;
}

pid_t spawn_child(int flags, char **argv, int *read_fd_out, int pipe_size, sigset_t *held) {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    if (flags & NOFORK) flags &= ~OUTPUT;
    child_description d;
    child_description_init(&d);
    d.path = argv[0];
    d.argv = argv;
    d.search = argv[0][0] != '/';
    d.null_stdio = (flags & NOSTDIO) != 0;
    d.clear_modes = true;
    d.close_from = (flags & CLOSEFD) ? 3 : 0;
    d.lowpri = (flags & LOWPRI) != 0;

    int fds[2] = {-1, -1};
    if (flags & OUTPUT) {
        if (::pipe2(fds, O_CLOEXEC) == -1) {
            error_line("Error, failed to create pipes: %s\n", strerror(errno));
            return -1;
        }
        // Both ends above 2: the child's standard descriptors are made from them,
        // and a caller with 0, 1 or 2 closed would see them land there.
        for (int &end : fds) {
            if (end > 2) continue;
            int high = ::fcntl(end, F_DUPFD_CLOEXEC, 3);
            if (high == -1) {
                int e = errno;
                ::close(fds[0]);
                ::close(fds[1]);
                error_line("Error, failed to create pipes: %s\n", strerror(e));
                return -1;
            }
            ::close(end);
            end = high;
        }
        d.stream[1] = fds[1];
        d.stream_peer[1] = fds[0];
        pipe_set_size(fds[1], pipe_size);
    }

    if (flags & NOFORK) become_child(d);

    pid_t pid = launch_child(d, held ? &chld : nullptr, held);
    if (pid == -1) {
        int e = errno;
        if (fds[0] != -1) {
            ::close(fds[0]);
            ::close(fds[1]);
        }
        error_line("Error, failed to fork child process: %s\n", strerror(e));
        return -1;
    }
    if (fds[0] != -1) {
        *read_fd_out = fds[0];
        ::close(fds[1]);
    }
    return pid;
}

void argv_release(char **argv) {
    for (int i = 0; i < ARGV_WORDS; ++i) {
        if (argv[i]) {
            ::free(argv[i]);
            argv[i] = nullptr;
        }
    }
}


}  // namespace runwright
