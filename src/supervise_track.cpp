// What a service becomes: orphans adopted as a subreaper and reaped, a process known
// by pid followed through its pidfd, and a cgroup killed and watched until empty.
#include "supervise.h"
#include "sys.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace runwright {
namespace supervise {

namespace {

constexpr long NR_PIDFD_SEND_SIGNAL = 424;  // the same on every architecture

int send_by_pidfd(int fd, int sig) {
    return static_cast<int>(::syscall(NR_PIDFD_SEND_SIGNAL, fd, sig, nullptr, 0));
}

// ---- Children launched here, so that a reaper leaves them to the script.
//
// Each launch is recorded with a pidfd for it. While that pidfd's process exists
// (running or a zombie: pidfd_send_signal of 0 does not say ESRCH), the pid is
// that process's own, so a zombie child with a recorded pid is one launched here:
// exact, whatever reaped what before. Kernels without pidfd record the pid alone,
// dropped once waitid no longer finds it among this process's children.

struct launch_record {
    pid_t pid;
    int pidfd;  // -1: the kernel has none
};

bool tracking = false;
launch_record *launches = nullptr;  // heap, launch_count used of launch_cap
int launch_count = 0, launch_cap = 0;

bool record_gone(const launch_record &r) {
    if (r.pidfd >= 0) return send_by_pidfd(r.pidfd, 0) == -1 && errno == ESRCH;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    int rc;
    do rc = ::waitid(P_PID, static_cast<id_t>(r.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    while (rc == -1 && errno == EINTR);
    return rc == -1 && errno == ECHILD;
}

void prune_launches() {
    int e = errno;
    int k = 0;
    for (int i = 0; i < launch_count; ++i) {
        if (record_gone(launches[i])) {
            if (launches[i].pidfd >= 0) ::close(launches[i].pidfd);
            continue;
        }
        launches[k++] = launches[i];
    }
    launch_count = k;
    errno = e;
}

bool launched_here(pid_t pid) {
    for (int i = 0; i < launch_count; ++i)
        if (launches[i].pid == pid && !record_gone(launches[i])) return true;
    return false;
}

void record_launch(pid_t pid) {
    int e = errno;
    if (launch_count == launch_cap) {
        prune_launches();
        if (launch_count == launch_cap) {
            int cap = launch_cap ? launch_cap * 2 : 16;
            void *p = ::realloc(launches, sizeof(launch_record) * static_cast<size_t>(cap));
            if (!p) {
                errno = e;
                return;
            }
            launches = static_cast<launch_record *>(p);
            launch_cap = cap;
        }
    }
    launches[launch_count++] = {pid, pidfd_open_for(pid)};
    errno = e;
}

// The interpreter unloads the module at its close: the table goes with it.
__attribute__((destructor)) void drop_launches() {
    for (int i = 0; i < launch_count; ++i)
        if (launches[i].pidfd >= 0) ::close(launches[i].pidfd);
    ::free(launches);
    launches = nullptr;
    launch_count = launch_cap = 0;
}

// The pid, parent and state letter from /proc/<name>/stat; false when unreadable.
bool read_stat(const char *name, pid_t *ppid, char *state) {
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%s/stat", name);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n;
    do n = ::read(fd, buf, sizeof buf - 1);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    // The name in parentheses may hold anything, ")" included: the last one ends it.
    char *close_paren = strrchr(buf, ')');
    if (!close_paren || close_paren[1] != ' ' || !close_paren[2]) return false;
    *state = close_paren[2];
    *ppid = static_cast<pid_t>(strtol(close_paren + 3, nullptr, 10));
    return true;
}

// Every child of this process now present, by a look through /proc; calls fn with
// each pid and its state letter. false when /proc cannot be read.
template <typename F> bool each_child(F fn) {
    int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    pid_t self = ::getpid();
    alignas(8) char buf[4096];
    for (;;) {
        ssize_t n = sys::dir_entries(dir, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
            const sys::dir_record *d = reinterpret_cast<const sys::dir_record *>(buf + off);
            off += d->d_reclen;
            if (d->d_name[0] < '1' || d->d_name[0] > '9') continue;
            pid_t parent = 0;
            char state = 0;
            if (read_stat(d->d_name, &parent, &state) && parent == self)
                fn(static_cast<pid_t>(strtol(d->d_name, nullptr, 10)), state);
        }
    }
    ::close(dir);
    return true;
}

// Children present when tracking begins count as launched here: before it, none
// was adopted by this module's doing.
void begin_tracking() {
    if (tracking) return;
    tracking = true;
    each_child([](pid_t p, char) {
        if (!launched_here(p)) record_launch(p);
    });
}

// A zombie launched here that waitid showed first, behind which a look through /proc
// found no adopted one in this wait: not looked behind again until a SIGCHLD or a due
// collect of the same wait. Every wait begins without it (reaper_wait_begins).
pid_t clear_blocker = 0;

// Ended children not launched here (adopted ones), at most cap into out: their count.
// The first zombie waitid shows is the usual answer. When that one is the script's,
// its owner most likely reaps it in this very wait: without scan the answer is then
// -1 (others may be behind it), or 0 where a look of this wait found none behind it;
// with scan one look through /proc, a read of every process's stat, finds them, and
// *looked says it was made.
int adopted_zombies(pid_t *out, int cap, bool scan, bool *looked) {
    *looked = false;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    int rc;
    do rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    while (rc == -1 && errno == EINTR);
    if (rc == -1 || info.si_pid == 0 || !launched_here(info.si_pid)) {
        clear_blocker = 0;
        if (rc == -1 || info.si_pid == 0) return 0;
        out[0] = info.si_pid;
        return 1;
    }
    if (!scan) return info.si_pid == clear_blocker ? 0 : -1;
    int n = 0;
    each_child([&n, out, cap](pid_t p, char state) {
        if (n < cap && state == 'Z' && !launched_here(p)) out[n++] = p;
    });
    *looked = true;
    clear_blocker = n ? 0 : info.si_pid;
    return n;
}

// ---- Reaper

struct reaper_obj {
    object_head head;
};

void push_adopted(lua_State *L, const event &e) {
    lua_createtable(L, 0, 4);
    lua_pushliteral(L, "exit");
    lua_setfield(L, -2, "kind");
    set_int(L, "pid", e.a);
    set_int(L, "status", e.b);
    set_bool(L, "adopted", true);
}

constexpr int REAPER_ROOM = 64;

// No pruning of the record here: a call per launch at every wait. launched_here checks
// the one it finds, and a full record prunes itself before it grows.
int64_t reaper_prepare(object_head *, struct pollfd *, int64_t now) {
    pid_t one;
    bool looked;
    return adopted_zombies(&one, 1, false, &looked) ? now : NO_DEADLINE;
}

int reaper_collect(object_head *, const struct pollfd *, int64_t, event *ev, int room, char *,
                   size_t) {
    int got = 0;
    bool looked = false;
    // After a look through /proc the rest waits for the next wait: a second look would
    // find only what ended since.
    while (got < room && !looked) {
        pid_t found[REAPER_ROOM];
        int n = adopted_zombies(found, room - got < REAPER_ROOM ? room - got : REAPER_ROOM, true,
                                &looked);
        if (n <= 0) break;
        int before = got;
        for (int i = 0; i < n; ++i) {
            int st = 0;
            if (waitpid_retry(found[i], &st, WNOHANG) != found[i]) continue;
            event &e = ev[got++];
            memset(&e, 0, sizeof e);
            e.kind = EV_EXIT;
            e.a = static_cast<int32_t>(found[i]);
            e.b = st;
            e.push = push_adopted;
        }
        if (got == before) break;  // taken by another meanwhile
    }
    return got;
}

// ---- Process known by pid

struct process_ref {
    object_head head;
    pid_t pid;
    int pidfd;
    bool reported;  // its end was handed out by a wait
};

void push_end(lua_State *L, const event &e) {
    lua_createtable(L, 0, 2);
    lua_pushliteral(L, "end");
    lua_setfield(L, -2, "kind");
    set_int(L, "pid", e.a);
}

int64_t process_prepare(object_head *h, struct pollfd *pfd, int64_t) {
    process_ref *p = reinterpret_cast<process_ref *>(h);
    if (!p->reported) pfd[0] = {p->pidfd, POLLIN, 0};
    return NO_DEADLINE;
}

int process_collect(object_head *h, const struct pollfd *pfd, int64_t, event *ev, int, char *,
                    size_t) {
    process_ref *p = reinterpret_cast<process_ref *>(h);
    if (p->reported || !pfd[0].revents) return 0;
    p->reported = true;
    memset(ev, 0, sizeof *ev);
    ev->a = static_cast<int32_t>(p->pid);
    ev->push = push_end;
    return 1;
}

bool process_ended(process_ref *p, int ms) {
    struct pollfd q = {p->pidfd, POLLIN, 0};
    int64_t deadline = monotonic_ms() + ms;
    for (;;) {
        int64_t left = deadline - monotonic_ms();
        int r = ::poll(&q, 1, left > 0 ? static_cast<int>(left) : 0);
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

// ---- Cgroup

struct cgroup_dir {
    object_head head;
    int dir;
    int events;     // cgroup.events, for POLLPRI
    bool populated;  // as last reported (or seen when made)
    char *path;     // heap, as given
};

// "populated" of cgroup.events: 1, 0, or -1 with errno.
int read_populated(int fd) {
    char buf[256];
    ssize_t n;
    do n = ::pread(fd, buf, sizeof buf - 1, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    buf[n] = 0;
    const char *s = strstr(buf, "populated ");
    if (!s) {
        errno = EINVAL;
        return -1;
    }
    return s[10] == '1' ? 1 : 0;
}

void push_cgroup(lua_State *L, const event &e) {
    lua_createtable(L, 0, 3);
    lua_pushliteral(L, "cgroup");
    lua_setfield(L, -2, "kind");
    set_text(L, "path", e.text, e.text_len);
    set_bool(L, "populated", e.d != 0);
}

int64_t cgroup_prepare(object_head *h, struct pollfd *pfd, int64_t now) {
    cgroup_dir *g = reinterpret_cast<cgroup_dir *>(h);
    pfd[0] = {g->events, POLLPRI, 0};
    // Reading resets the file's notice, so a change after it wakes the poll.
    int p = read_populated(g->events);
    return p >= 0 && (p == 1) != g->populated ? now : NO_DEADLINE;
}

int cgroup_collect(object_head *h, const struct pollfd *, int64_t, event *ev, int, char *why,
                   size_t why_len) {
    cgroup_dir *g = reinterpret_cast<cgroup_dir *>(h);
    int p = read_populated(g->events);
    if (p < 0) {
        snprintf(why, why_len, "Error, failed to read '%s/cgroup.events': %s", g->path,
                 strerror(errno));
        return -1;
    }
    if ((p == 1) == g->populated) return 0;
    g->populated = p == 1;
    memset(ev, 0, sizeof *ev);
    ev->text = g->path;
    ev->text_len = strlen(g->path);
    ev->d = g->populated;
    ev->push = push_cgroup;
    return 1;
}

void cgroup_release(cgroup_dir *g) {
    if (g->dir >= 0) ::close(g->dir);
    if (g->events >= 0) ::close(g->events);
    g->dir = g->events = -1;
    ::free(g->path);
    g->path = nullptr;
    g->head.closed = true;
}

bool in_cgroup2(const char *path) {
    struct statfs fs;
    return ::statfs(path, &fs) == 0 && static_cast<long>(fs.f_type) == CGROUP2_MAGIC;
}

// The pids listed in the cgroup's cgroup.procs, at most cap into out; the count, or
// -1 with errno.
int read_procs(int dir, pid_t *out, int cap, bool *more) {
    int fd = ::openat(dir, "cgroup.procs", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int n = 0;
    long cur = -1;
    char buf[4096];
    *more = false;
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
        if (r == 0) break;
        for (ssize_t i = 0; i < r; ++i) {
            char c = buf[i];
            if (c >= '0' && c <= '9') {
                cur = (cur < 0 ? 0 : cur * 10) + (c - '0');
            } else if (cur >= 0) {
                if (n < cap) out[n++] = static_cast<pid_t>(cur);
                else *more = true;
                cur = -1;
            }
        }
    }
    if (cur >= 0) {
        if (n < cap) out[n++] = static_cast<pid_t>(cur);
        else *more = true;
    }
    ::close(fd);
    return n;
}

int write_text(int fd, const char *s) {
    size_t len = strlen(s);
    ssize_t w;
    do w = ::write(fd, s, len);
    while (w < 0 && errno == EINTR);
    return w == static_cast<ssize_t>(len) ? 0 : -1;
}

constexpr int PROCS_CHUNK = 256;
constexpr int KILL_ROUNDS = 100;

// One round of SIGKILL to the members listed: the count listed (0: empty), or -1
// with errno. Each is signalled through a pidfd opened first and only if its pid
// is still listed after: while the pidfd's process is not reaped its pid is its
// own, and once reaped the signal finds nothing, so no process that took the pid
// outside the group is hit.
int kill_round(int dir) {
    pid_t listed[PROCS_CHUNK], still[PROCS_CHUNK];
    int fds[PROCS_CHUNK];
    bool more = false;
    int n = read_procs(dir, listed, PROCS_CHUNK, &more);
    if (n <= 0) return n;
    for (int i = 0; i < n; ++i) {
        fds[i] = pidfd_open_for(listed[i]);
        if (fds[i] < 0 && errno == ENOSYS) ::kill(listed[i], SIGKILL);
    }
    int m = read_procs(dir, still, PROCS_CHUNK, &more);
    int e = errno;
    for (int i = 0; i < n; ++i) {
        if (fds[i] < 0) continue;
        bool member = false;
        for (int j = 0; j < m && !member; ++j) member = still[j] == listed[i];
        if (member) send_by_pidfd(fds[i], SIGKILL);
        ::close(fds[i]);
    }
    errno = e;
    return m < 0 ? -1 : n;
}

}  // namespace

void reaper_wait_begins() { clear_blocker = 0; }

void track_launch(pid_t pid) {
    if (tracking) record_launch(pid);
}

void track_reaped(pid_t pid) {
    for (int i = 0; i < launch_count; ++i) {
        if (launches[i].pid != pid) continue;
        if (launches[i].pidfd >= 0) ::close(launches[i].pidfd);
        launches[i] = launches[--launch_count];
        return;
    }
}

int cgroup_kill_all(int dir, bool each) {
    if (!each) {
        int fd = ::openat(dir, "cgroup.kill", O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            int r = write_text(fd, "1");
            int e = errno;
            ::close(fd);
            errno = e;
            return r == 0 ? 0 : KILL_WRITE;
        }
        if (errno != ENOENT) return KILL_WRITE;
    }
    // No cgroup.kill (before Linux 5.14): SIGKILL to every member, in rounds, as
    // members may fork meanwhile, until the list is empty.
    for (int round = 0; round < KILL_ROUNDS; ++round) {
        int n = kill_round(dir);
        if (n < 0) return KILL_READ;
        if (n == 0) return 0;
        sys::timespec64 ts = {0, 10 * 1000 * 1000};
        sys::nanosleep(&ts);
    }
    errno = EBUSY;
    return KILL_STILL;
}

// ---- Lua entries

int subreaper(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    if (lua_type(L, 1) != LUA_TBOOLEAN) return bad_argument(L, 1, "subreaper", "boolean");
    bool on = lua_toboolean(L, 1) != 0;
    if (on) begin_tracking();
    if (::prctl(PR_SET_CHILD_SUBREAPER, on ? 1 : 0, 0, 0, 0) != 0)
        return fail(L, "Error, failed to set the subreaper: %s", strerror(errno));
    lua_pushboolean(L, 1);
    return 1;
}

int reaper(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    reaper_obj *r = static_cast<reaper_obj *>(new_object(L, REAPER, sizeof(reaper_obj)));
    if (!r) return fail(L, "Error, out of memory");
    begin_tracking();
    r->head.closed = false;
    return 1;
}

namespace {

int reaper_close(lua_State *L) {
    int nret;
    reaper_obj *r = static_cast<reaper_obj *>(method_self(L, REAPER, "close", &nret));
    if (!r) return nret;
    r->head.closed = true;
    lua_pushboolean(L, 1);
    return 1;
}

process_ref *process_self(lua_State *L, const char *fname, int *nret) {
    return static_cast<process_ref *>(method_self(L, PROCESS, fname, nret));
}

int process_pid(lua_State *L) {
    int nret;
    process_ref *p = process_self(L, "pid", &nret);
    if (!p) return nret;
    push_int(L, static_cast<int32_t>(p->pid));
    return 1;
}

int process_fd(lua_State *L) {
    int nret;
    process_ref *p = process_self(L, "fd", &nret);
    if (!p) return nret;
    push_int(L, p->pidfd);
    return 1;
}

int process_signal(lua_State *L) {
    int nret;
    process_ref *p = process_self(L, "signal", &nret);
    if (!p) return nret;
    int sig = signal_arg(L, 2);
    if (sig <= 0) return signal_failure(L, 2, 2, "signal", sig);
    if (send_by_pidfd(p->pidfd, sig) != 0) {
        int e = errno;
        if (e == ESRCH) return fail(L, "Error, process %d has ended", static_cast<int>(p->pid));
        return fail(L, "Error, failed to signal %d: %s", static_cast<int>(p->pid), strerror(e));
    }
    lua_pushboolean(L, 1);
    return 1;
}

constexpr int KILL_WAIT_MS = 5000;

int process_stop(lua_State *L) {
    int nret;
    process_ref *p = process_self(L, "stop", &nret);
    if (!p) return nret;
    int grace, sig;
    int bad = stop_arguments(L, "stop", &grace, &sig);
    if (bad) return bad;
    if (!process_ended(p, 0)) {
        int r = send_by_pidfd(p->pidfd, sig);
        if (r == 0 && sig != SIGKILL && sig != SIGCONT) send_by_pidfd(p->pidfd, SIGCONT);
        if (r != 0 && errno != ESRCH)
            return fail(L, "Error, failed to signal %d: %s", static_cast<int>(p->pid),
                        strerror(errno));
        if (!process_ended(p, grace)) {
            if (send_by_pidfd(p->pidfd, SIGKILL) != 0 && errno != ESRCH)
                return fail(L, "Error, failed to signal %d: %s", static_cast<int>(p->pid),
                            strerror(errno));
            if (!process_ended(p, KILL_WAIT_MS))
                return fail(L, "Error, process %d did not end", static_cast<int>(p->pid));
        }
    }
    lua_pushboolean(L, 1);
    return 1;
}

int process_close(lua_State *L) {
    int nret;
    process_ref *p = process_self(L, "close", &nret);
    if (!p) return nret;
    ::close(p->pidfd);
    p->pidfd = -1;
    p->head.closed = true;
    lua_pushboolean(L, 1);
    return 1;
}

cgroup_dir *cgroup_self(lua_State *L, const char *fname, int *nret) {
    return static_cast<cgroup_dir *>(method_self(L, CGROUP, fname, nret));
}

int cgroup_path(lua_State *L) {
    int nret;
    cgroup_dir *g = cgroup_self(L, "path", &nret);
    if (!g) return nret;
    lua_pushstring(L, g->path);
    return 1;
}

int cgroup_fd(lua_State *L) {
    int nret;
    cgroup_dir *g = cgroup_self(L, "fd", &nret);
    if (!g) return nret;
    push_int(L, g->events);
    return 1;
}

int cgroup_populated(lua_State *L) {
    int nret;
    cgroup_dir *g = cgroup_self(L, "populated", &nret);
    if (!g) return nret;
    int p = read_populated(g->events);
    if (p < 0)
        return fail(L, "Error, failed to read '%s/cgroup.events': %s", g->path, strerror(errno));
    lua_pushboolean(L, p);
    return 1;
}

void push_pid_list(lua_State *L, const void *ud) {
    const pid_t *const *list = static_cast<const pid_t *const *>(ud);
    const pid_t *pids = list[0];
    int n = static_cast<int>(list[1] - list[0]);
    lua_createtable(L, n, 0);
    for (int i = 0; i < n; ++i) {
        push_int(L, static_cast<int32_t>(pids[i]));
        lua_rawseti(L, -2, i + 1);
    }
}

int cgroup_procs(lua_State *L) {
    int nret;
    cgroup_dir *g = cgroup_self(L, "procs", &nret);
    if (!g) return nret;
    // Sized by a first count; processes that join between the two reads are left
    // for the next call, as any list of a moving set is.
    pid_t chunk[PROCS_CHUNK];
    bool more = false;
    int n = read_procs(g->dir, chunk, PROCS_CHUNK, &more);
    if (n < 0) return fail(L, "Error, failed to read '%s/cgroup.procs': %s", g->path, strerror(errno));
    const pid_t *list[2] = {chunk, chunk + n};
    heap_owner big;
    if (more) {
        int cap = PROCS_CHUNK * 4;
        for (;;) {
            big.reset(static_cast<char *>(::malloc(sizeof(pid_t) * static_cast<size_t>(cap))));
            if (!big.p) return fail(L, "Error, out of memory");
            pid_t *pids = reinterpret_cast<pid_t *>(big.p);
            n = read_procs(g->dir, pids, cap, &more);
            if (n < 0) {
                int e = errno;
                big.reset();
                return fail(L, "Error, failed to read '%s/cgroup.procs': %s", g->path, strerror(e));
            }
            list[0] = pids;
            list[1] = pids + n;
            if (!more || cap >= (1 << 22)) break;
            cap *= 4;
        }
    }
    if (!push_protected(L, push_pid_list, list)) {
        big.reset();
        lua_pop(L, 1);
        return fail(L, "Error, out of memory");
    }
    return 1;
}

int cgroup_add(lua_State *L) {
    int nret;
    cgroup_dir *g = cgroup_self(L, "add", &nret);
    if (!g) return nret;
    pid_t pid = 0;
    child_proc *c = static_cast<child_proc *>(to_object(L, 2, CHILD));
    if (c) {
        if (c->head.closed) return closed_failure(L, CHILD);
        // Only while its pid is provably its own.
        if (c->reaped || c->lost || child_probe(c) == PROBE_GONE)
            return fail(L, "Error, child %d has ended", static_cast<int>(c->pid));
        pid = c->pid;
    } else if (arg_is_integer(L, 2) && arg_to_int(L, 2) > 0) {
        pid = static_cast<pid_t>(arg_to_int(L, 2));
    } else {
        return bad_argument(L, 2, "add", "pid or child");
    }
    char text[24];
    snprintf(text, sizeof text, "%d", static_cast<int>(pid));
    int fd = ::openat(g->dir, "cgroup.procs", O_WRONLY | O_CLOEXEC);
    int r = fd < 0 ? -1 : write_text(fd, text);
    int e = errno;
    if (fd >= 0) ::close(fd);
    if (r != 0)
        return fail(L, "Error, failed to move %d into '%s': %s", static_cast<int>(pid), g->path,
                    strerror(e));
    lua_pushboolean(L, 1);
    return 1;
}

int cgroup_kill(lua_State *L) {
    int nret;
    cgroup_dir *g = cgroup_self(L, "kill", &nret);
    if (!g) return nret;
    switch (cgroup_kill_all(g->dir, lua_toboolean(L, 2) != 0)) {
    case 0: break;
    case KILL_WRITE: return fail(L, "Error, failed to kill '%s': %s", g->path, strerror(errno));
    case KILL_READ:
        return fail(L, "Error, failed to read '%s/cgroup.procs': %s", g->path, strerror(errno));
    default: return fail(L, "Error, '%s' is still populated after SIGKILL", g->path);
    }
    lua_pushboolean(L, 1);
    return 1;
}

int cgroup_close(lua_State *L) {
    int nret;
    cgroup_dir *g = cgroup_self(L, "close", &nret);
    if (!g) return nret;
    cgroup_release(g);
    lua_pushboolean(L, 1);
    return 1;
}

}  // namespace

int process(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    if (!arg_is_integer(L, 1) || arg_to_int(L, 1) <= 0) return bad_argument(L, 1, "process", "pid");
    pid_t pid = static_cast<pid_t>(arg_to_int(L, 1));
    process_ref *p = static_cast<process_ref *>(new_object(L, PROCESS, sizeof(process_ref)));
    if (!p) return fail(L, "Error, out of memory");
    p->pidfd = -1;
    int fd = pidfd_open_for(pid);
    if (fd < 0) {
        int e = errno;
        if (e == ESRCH) return fail(L, "Error, no process %d", static_cast<int>(pid));
        if (e == ENOSYS)
            return fail(L, "Error, this kernel has no pidfd_open: process %d cannot be followed",
                        static_cast<int>(pid));
        return fail(L, "Error, failed to open process %d: %s", static_cast<int>(pid), strerror(e));
    }
    p->pid = pid;
    p->pidfd = fd;
    p->head.closed = false;
    return 1;
}

int cgroup(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    size_t len = 0;
    const char *path = lua_type(L, 1) == LUA_TSTRING ? lua_tolstring(L, 1, &len) : nullptr;
    if (!path || len == 0 || strlen(path) != len) return bad_argument(L, 1, "cgroup", "path");
    if (!lua_isnoneornil(L, 2) && lua_type(L, 2) != LUA_TBOOLEAN)
        return bad_argument(L, 2, "cgroup", "boolean");
    bool create = lua_toboolean(L, 2) != 0;
    cgroup_dir *g = static_cast<cgroup_dir *>(new_object(L, CGROUP, sizeof(cgroup_dir)));
    if (!g) return fail(L, "Error, out of memory");
    g->dir = g->events = -1;
    if (create) {
        // The parent is checked first, so that no directory is made elsewhere.
        char parent[4096];
        if (len >= sizeof parent) return fail(L, "Error, cannot create cgroup '%s': %s", path,
                                              strerror(ENAMETOOLONG));
        memcpy(parent, path, len + 1);
        for (size_t k = len; k > 1 && parent[k - 1] == '/'; --k) parent[k - 1] = 0;
        char *slash = strrchr(parent, '/');
        if (slash == parent) slash[1] = 0;
        else if (slash) *slash = 0;
        else strcpy(parent, ".");
        if (!in_cgroup2(parent)) return fail(L, "Error, '%s' is not in a cgroup2 file system", path);
        if (::mkdir(path, 0755) != 0 && errno != EEXIST)
            return fail(L, "Error, cannot create cgroup '%s': %s", path, strerror(errno));
    }
    fd_owner dir(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return fail(L, "Error, cannot open cgroup '%s': %s", path, strerror(errno));
    struct statfs fs;
    if (::fstatfs(dir.fd, &fs) != 0 || static_cast<long>(fs.f_type) != CGROUP2_MAGIC) {
        dir.reset();
        return fail(L, "Error, '%s' is not in a cgroup2 file system", path);
    }
    fd_owner events(::openat(dir.fd, "cgroup.events", O_RDONLY | O_CLOEXEC));
    int p = events.fd < 0 ? -1 : read_populated(events.fd);
    if (p < 0) {
        int e = errno;
        dir.reset();
        events.reset();
        return fail(L, "Error, cannot read '%s/cgroup.events': %s", path, strerror(e));
    }
    char *copy = ::strdup(path);
    if (!copy) {
        dir.reset();
        events.reset();
        return fail(L, "Error, out of memory");
    }
    g->populated = p == 1;
    g->dir = dir.release();
    g->events = events.release();
    g->path = copy;
    g->head.closed = false;
    return 1;
}

const luaL_Reg reaper_methods[] = {{"close", reaper_close}, {nullptr, nullptr}};
const luaL_Reg process_methods[] = {{"pid", process_pid},   {"signal", process_signal},
                                    {"stop", process_stop}, {"fd", process_fd},
                                    {"close", process_close}, {nullptr, nullptr}};
const luaL_Reg cgroup_methods[] = {{"path", cgroup_path},   {"procs", cgroup_procs},
                                   {"add", cgroup_add},     {"kill", cgroup_kill},
                                   {"populated", cgroup_populated}, {"fd", cgroup_fd},
                                   {"close", cgroup_close}, {nullptr, nullptr}};

int reaper_gc(lua_State *L) {
    reaper_obj *r = static_cast<reaper_obj *>(to_object(L, 1, REAPER));
    if (r) r->head.closed = true;
    return 0;
}

int process_gc(lua_State *L) {
    process_ref *p = static_cast<process_ref *>(to_object(L, 1, PROCESS));
    if (p && !p->head.closed) {
        ::close(p->pidfd);
        p->pidfd = -1;
        p->head.closed = true;
    }
    return 0;
}

int cgroup_gc(lua_State *L) {
    cgroup_dir *g = static_cast<cgroup_dir *>(to_object(L, 1, CGROUP));
    if (g && !g->head.closed) cgroup_release(g);
    return 0;
}

int reaper_shown_fd(const object_head *) { return -1; }
int process_shown_fd(const object_head *h) { return reinterpret_cast<const process_ref *>(h)->pidfd; }
int cgroup_shown_fd(const object_head *h) { return reinterpret_cast<const cgroup_dir *>(h)->events; }

const source_ops reaper_source = {REAPER_ROOM, true,    reaper_prepare, reaper_collect,
                                  nullptr,     nullptr, nullptr};
const source_ops process_source = {1,       false,   process_prepare, process_collect,
                                   nullptr, nullptr, nullptr};
const source_ops cgroup_source = {1,       false,   cgroup_prepare, cgroup_collect,
                                  nullptr, nullptr, nullptr};

}  // namespace supervise
}  // namespace runwright
