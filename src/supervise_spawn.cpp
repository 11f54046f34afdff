// Children with a plan: words, environment, directory, streams, group, identity
// and a parent-death signal, started by the shared launcher; and stopping a
// child's whole group.
#include "supervise.h"
#include "sys.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define NO_ASAN __attribute__((no_sanitize_address))
#else
#define NO_ASAN
#endif

extern char **environ;

namespace runwright {
namespace supervise {

namespace {

constexpr long NR_PIDFD_OPEN = 434;  // the same on every architecture
constexpr int EXEC_FAILED = 127;
constexpr int PARENT_GONE = 93;

// 1 works, 0 refused by the kernel (ENOSYS), -1 not yet known.
int pidfd_state = -1;

enum stream_mode { S_INHERIT, S_NULL, S_PIPE, S_FD, S_FILE, S_MERGE };
enum group_mode { G_PGROUP, G_SESSION, G_INHERIT };

// The steps a child can fail at, as the message names them.
enum step { ST_STDIN, ST_STDOUT, ST_STDERR, ST_SESSION, ST_PGROUP, ST_PDEATHSIG, ST_GROUPS,
            ST_GID, ST_UID, ST_CWD, ST_EXEC };
const char *const step_words[] = {"stdin", "stdout", "stderr", "session", "pgroup", "pdeathsig",
                                  "groups", "gid", "uid", "cwd", "exec"};

struct stream_spec {
    stream_mode mode;
    int fd;  // S_FD: the caller's descriptor
    const char *path;
    bool append;
};

// Everything the child needs, made before the clone: it only copies descriptors,
// makes system calls and executes.
struct spawn_plan {
    const char *exe;
    char **argv;
    char **envp;
    const char *cwd;
    int src[3];  // descriptor that becomes 0, 1, 2; -1 leaves it; -2 for stderr: as stdout
    group_mode group;
    int pdeathsig;
    pid_t parent;
    bool set_gid, set_uid;
    gid_t gid;
    uid_t uid;
    bool lowpri, keepfds;
    int report;  // write end of the close-on-exec pipe that carries a failure back
};

struct failure_note {
    int step;
    int err;
};

NO_ASAN [[noreturn]] void child_fail(int report, int st) {
    failure_note note = {st, errno};
    ssize_t w = ::write(report, &note, sizeof note);
    (void)w;
    ::_exit(EXEC_FAILED);
}

// The kernel's form of a signal action: all zero is SIG_DFL with nothing blocked.
struct kernel_sigaction {
    void *handler;
    unsigned long flags;
    void *restorer;
    unsigned long mask[64 / (8 * sizeof(unsigned long))];  // the kernel's 64 signals
};

// Kept outside the C library's wrappers: they may look at the caller's threads.
NO_ASAN long raw_setgroups0() {
#ifdef SYS_setgroups32
    return ::syscall(SYS_setgroups32, 0, nullptr);
#else
    return ::syscall(SYS_setgroups, 0, nullptr);
#endif
}

NO_ASAN long raw_setgid(gid_t g) {
#ifdef SYS_setgid32
    return ::syscall(SYS_setgid32, g);
#else
    return ::syscall(SYS_setgid, g);
#endif
}

NO_ASAN long raw_setuid(uid_t u) {
#ifdef SYS_setuid32
    return ::syscall(SYS_setuid32, u);
#else
    return ::syscall(SYS_setuid, u);
#endif
}

// The child, between the clone (every signal blocked) and exec.
NO_ASAN int child_entry(void *arg) {
    const spawn_plan &p = *static_cast<const spawn_plan *>(arg);
    // The report pipe keeps clear of the standard descriptors about to be replaced.
    int report = p.report;
    if (report <= 2) {
        report = ::fcntl(p.report, F_DUPFD_CLOEXEC, 3);
        if (report == -1) ::_exit(EXEC_FAILED);
    }
    // Every action back to the default, the C library's own signals too, so nothing
    // ignored here reaches the program.
    kernel_sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);

    if (p.group == G_SESSION && ::setsid() == -1) child_fail(report, ST_SESSION);
    if (p.group == G_PGROUP && ::setpgid(0, 0) == -1) child_fail(report, ST_PGROUP);

    // Sources among 0..2 are copied out of the way first, so no target clobbers one.
    int src[3];
    for (int t = 0; t < 3; ++t) {
        src[t] = p.src[t];
        if (src[t] >= 0 && src[t] <= 2 && src[t] != t) {
            src[t] = ::fcntl(src[t], F_DUPFD_CLOEXEC, 3);
            if (src[t] == -1) child_fail(report, ST_STDIN + t);
        }
    }
    for (int t = 0; t < 3; ++t) {
        int s = src[t] == -2 ? 1 : src[t];
        if (s < 0) continue;
        if (s == t) {
            if (::fcntl(t, F_SETFD, 0) == -1) child_fail(report, ST_STDIN + t);
        } else if (::dup2(s, t) == -1) {
            child_fail(report, ST_STDIN + t);
        }
    }

    // Credentials before the parent-death signal: changing them clears it.
    if (p.set_gid || p.set_uid) {
        if (raw_setgroups0() == -1 && errno != EPERM) child_fail(report, ST_GROUPS);
        if (p.set_gid && raw_setgid(p.gid) == -1) child_fail(report, ST_GID);
        if (p.set_uid && raw_setuid(p.uid) == -1) child_fail(report, ST_UID);
    }
    if (p.pdeathsig) {
        if (::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(p.pdeathsig)) == -1)
            child_fail(report, ST_PDEATHSIG);
        // The parent may have ended before the signal was armed.
        if (::getppid() != p.parent) ::_exit(PARENT_GONE);
    }
    if (p.cwd && ::chdir(p.cwd) == -1) child_fail(report, ST_CWD);
    if (p.lowpri) child_lowest_priority();
    if (!p.keepfds) {
        // The report pipe outlives the sweep as descriptor 3; it closes itself at exec.
        if (report != 3) {
            if (::dup3(report, 3, O_CLOEXEC) == -1) child_fail(report, ST_EXEC);
            report = 3;
        }
        close_descriptors_from(4);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(p.exe, p.argv, p.envp);
    child_fail(report, ST_EXEC);
}

// ---------------------------------------------------------------- reading the plan

// Values the plan's strings are kept alive by: an anchor table at this index.
constexpr int ANCHOR = 2;

struct plan_reader {
    lua_State *L;
    int anchored = 0;
    // Keeps the value at the top alive and pops it; returns its text.
    const char *keep() {
        const char *s = lua_tostring(L, -1);
        lua_rawseti(L, ANCHOR, ++anchored);
        return s;
    }
};

// Pushes t[name] without metamethods: a plan is data, not code to run.
void raw_field(lua_State *L, int idx, const char *name) {
    if (idx < 0) idx = lua_gettop(L) + idx + 1;
    lua_pushstring(L, name);
    lua_rawget(L, idx);
}

int bad_field(lua_State *L, const char *field, const char *expected) {
    return fail(L, "Error, bad field '%s' to 'start' (%s expected)", field, expected);
}

const char *const known_fields[] = {"env",    "clearenv", "cwd",     "stdin",  "stdout",
                                    "stderr", "group",    "pdeathsig", "uid", "gid",
                                    "lowpri", "keepfds"};

// A boolean field (nil: false); -1 when of another type.
int bool_field(lua_State *L, const char *name) {
    raw_field(L, 1, name);
    int t = lua_type(L, -1);
    int v = t == LUA_TNIL ? 0 : t == LUA_TBOOLEAN ? lua_toboolean(L, -1) : -1;
    lua_pop(L, 1);
    return v;
}

bool text_value(lua_State *L, int idx) {
    int t = lua_type(L, idx);
    if (t == LUA_TNUMBER) return true;
    if (t != LUA_TSTRING) return false;
    size_t len;
    const char *s = lua_tolstring(L, idx, &len);
    return strlen(s) == len;
}

// 0, or the results of a failure.
int read_stream(lua_State *L, plan_reader &rd, const char *name, stream_spec *out) {
    memset(out, 0, sizeof *out);
    out->mode = S_INHERIT;
    out->fd = -1;
    raw_field(L, 1, name);
    int t = lua_type(L, -1);
    const char *expected = strcmp(name, "stderr") == 0
                               ? "\"inherit\", \"null\", \"pipe\", \"stdout\", descriptor or file"
                               : "\"inherit\", \"null\", \"pipe\", descriptor or file";
    if (t == LUA_TNIL) {
        lua_pop(L, 1);
        return 0;
    }
    if (t == LUA_TSTRING) {
        const char *s = lua_tostring(L, -1);
        if (strcmp(s, "inherit") == 0) out->mode = S_INHERIT;
        else if (strcmp(s, "null") == 0) out->mode = S_NULL;
        else if (strcmp(s, "pipe") == 0) out->mode = S_PIPE;
        else if (strcmp(s, "stdout") == 0 && strcmp(name, "stderr") == 0) out->mode = S_MERGE;
        else return bad_field(L, name, expected);
        lua_pop(L, 1);
        return 0;
    }
    if (t == LUA_TNUMBER) {
        if (!arg_is_integer(L, -1) || arg_to_int(L, -1) < 0) return bad_field(L, name, expected);
        out->mode = S_FD;
        out->fd = arg_to_int(L, -1);
        lua_pop(L, 1);
        if (::fcntl(out->fd, F_GETFD) == -1)
            return fail(L, "Error, descriptor %d is not open", out->fd);
        return 0;
    }
    if (t != LUA_TTABLE) return bad_field(L, name, expected);
    raw_field(L, -1, "path");
    size_t len = 0;
    if (lua_type(L, -1) != LUA_TSTRING || (lua_tolstring(L, -1, &len), len == 0) ||
        strlen(lua_tostring(L, -1)) != len)
        return bad_field(L, name, expected);
    out->path = rd.keep();
    raw_field(L, -1, "append");
    int at = lua_type(L, -1);
    if (at != LUA_TNIL && at != LUA_TBOOLEAN) return bad_field(L, name, expected);
    out->append = lua_toboolean(L, -1) != 0;
    lua_pop(L, 2);
    out->mode = S_FILE;
    return 0;
}

struct env_change {
    const char *name;
    size_t name_len;
    const char *entry;  // "NAME=value", or nullptr to remove
};

bool same_name(const char *entry, const char *name, size_t len) {
    return strncmp(entry, name, len) == 0 && entry[len] == '=';
}

// The PATH the program is looked up in, from the child's environment.
const char *path_of(char **envp) {
    for (char **e = envp; *e; ++e)
        if (same_name(*e, "PATH", 4)) return *e + 5;
    return nullptr;
}

// Looks the program up as execvp would, into buf. 0, or an errno value.
int resolve(const char *prog, const char *path, char *buf, size_t size) {
    bool denied = false;
    const char *p = path;
    size_t plen = strlen(prog);
    for (;;) {
        const char *colon = strchr(p, ':');
        size_t dlen = colon ? static_cast<size_t>(colon - p) : strlen(p);
        const char *dir = dlen ? p : ".";
        if (!dlen) dlen = 1;
        if (dlen + 1 + plen + 1 <= size) {
            memcpy(buf, dir, dlen);
            buf[dlen] = '/';
            memcpy(buf + dlen + 1, prog, plen + 1);
            sys::file_status st;
            if (sys::stat(buf, &st) == 0 && S_ISREG(st.st_mode)) {
                if (::access(buf, X_OK) == 0) return 0;
                denied = true;
            }
        }
        if (!colon) break;
        p = colon + 1;
    }
    return denied ? EACCES : ENOENT;
}

void close_if(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Descriptors of one start, closed on every path out.
struct start_fds {
    int child_end[3] = {-1, -1, -1};  // what the child's streams come from
    int parent_end[3] = {-1, -1, -1};
    int null_fd = -1;
    int report[2] = {-1, -1};
    ~start_fds() {
        for (int i = 0; i < 3; ++i) {
            close_if(child_end[i]);
            close_if(parent_end[i]);
        }
        close_if(null_fd);
        close_if(report[0]);
        close_if(report[1]);
    }
};

bool open_pidfd(child_proc *c) {
    if (pidfd_state == 0) return false;
    long fd = ::syscall(NR_PIDFD_OPEN, c->pid, 0);
    if (fd >= 0) {
        pidfd_state = 1;
        c->pidfd = static_cast<int>(fd);
        ::fcntl(c->pidfd, F_SETFD, FD_CLOEXEC);
        return true;
    }
    if (errno == ENOSYS) pidfd_state = 0;
    return false;
}

int waitpid_retry(pid_t pid, int *status, int options) {
    int r;
    do r = ::waitpid(pid, status, options);
    while (r == -1 && errno == EINTR);
    return r;
}

void release_child(child_proc *c) {
    close_if(c->pidfd);
    for (int i = 0; i < 3; ++i) close_if(c->pipes[i]);
    c->head.closed = true;
}

// Sends sig to the child's group (or the child alone); 0 or -1 with errno.
int send(child_proc *c, int sig) {
    return c->leads_group ? ::killpg(c->pid, sig) : ::kill(c->pid, sig);
}

int64_t now_ms() {
    sys::timespec64 ts = {0, 0};
    sys::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// 1 when the child has ended and is not reaped yet (so its id still names its
// group), 0 while it runs, -1 when the system cannot tell (errno set).
int ended_unreaped(child_proc *c) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    int r;
    do r = ::waitid(P_PID, static_cast<id_t>(c->pid), &info, WEXITED | WNOHANG | WNOWAIT);
    while (r == -1 && errno == EINTR);
    if (r == -1) return -1;
    return info.si_pid == c->pid ? 1 : 0;
}

// Has the child ended (or can the system not tell)?
bool has_ended(child_proc *c) { return ended_unreaped(c) != 0; }

// Waits up to ms for the child to end, without reaping it.
void await_end(child_proc *c, int ms) {
    int64_t deadline = now_ms() + ms;
    if (c->pidfd >= 0) {
        struct pollfd p = {c->pidfd, POLLIN, 0};
        for (;;) {
            int left = static_cast<int>(deadline - now_ms());
            if (left < 0) left = 0;
            int r = ::poll(&p, 1, left);
            if (r >= 0 || errno != EINTR) return;
        }
    }
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &chld, &old);
    int sfd = ::signalfd(-1, &chld, SFD_NONBLOCK | SFD_CLOEXEC);
    while (!has_ended(c)) {
        int left = static_cast<int>(deadline - now_ms());
        if (left <= 0) break;
        if (sfd == -1) {
            sys::timespec64 ts = {0, 10 * 1000 * 1000};  // no signalfd: a short nap
            sys::nanosleep(&ts);
            continue;
        }
        struct pollfd p = {sfd, POLLIN, 0};
        if (::poll(&p, 1, left) > 0) {
            struct signalfd_siginfo info[8];
            while (::read(sfd, info, sizeof info) > 0) {
            }
        }
    }
    if (sfd != -1) ::close(sfd);
    if (!sigismember(&old, SIGCHLD)) ::sigprocmask(SIG_UNBLOCK, &chld, nullptr);
}

// Records what a wait for c gave: its status (1), or -1 with errno, marking the
// child lost when another waiter took it (ECHILD).
int settle(child_proc *c, int r, int st) {
    if (r == -1) {
        if (errno == ECHILD) {
            c->lost = true;
            close_if(c->pidfd);
        }
        return -1;
    }
    c->status = st;
    c->reaped = true;
    close_if(c->pidfd);
    return 1;
}

// Kills what is left and reaps. 0, or -1 with errno.
int finish(child_proc *c) {
    if (c->leads_group)
        ::killpg(c->pid, SIGKILL);
    else if (!has_ended(c))
        ::kill(c->pid, SIGKILL);
    int st = 0;
    int r = waitpid_retry(c->pid, &st, 0);
    return settle(c, r, st) == 1 ? 0 : -1;
}

}  // namespace

bool pidfd_supported() { return pidfd_state != 0; }

int child_reap(child_proc *c) {
    if (c->reaped) return 1;
    if (c->leads_group) {
        // The rest of a group goes with its leader, while the ended leader, still
        // unreaped, holds the group's id: no process that took the id since can be
        // hit. Not knowing whether it has ended, it is reaped as it stands.
        int ended = ended_unreaped(c);
        if (ended == 0) return 0;
        if (ended == 1) ::killpg(c->pid, SIGKILL);
    }
    int st = 0;
    int r = waitpid_retry(c->pid, &st, WNOHANG);
    if (r == 0) return 0;
    return settle(c, r, st);
}

int start(lua_State *L) {
    if (!lua_checkstack(L, 8)) return 0;
    if (lua_type(L, 1) != LUA_TTABLE) return bad_argument(L, 1, "start", "table");
    lua_settop(L, 1);
    lua_newtable(L);  // ANCHOR
    plan_reader rd{L};

    // Unknown names are refused: a misspelt field would otherwise be a silent default.
    lua_pushnil(L);
    while (lua_next(L, 1)) {
        lua_pop(L, 1);
        if (lua_type(L, -1) == LUA_TNUMBER) continue;
        if (lua_type(L, -1) != LUA_TSTRING)
            return fail(L, "Error, unknown field '%s' to 'start'", luaL_typename(L, -1));
        const char *k = lua_tostring(L, -1);
        bool known = false;
        for (const char *f : known_fields) known = known || strcmp(f, k) == 0;
        if (!known) return fail(L, "Error, unknown field '%s' to 'start'", k);
    }

    int words = 0;
    for (;; ++words) {
        lua_rawgeti(L, 1, words + 1);
        bool end = lua_isnil(L, -1);
        lua_pop(L, 1);
        if (end) break;
    }
    if (words == 0) return fail(L, "Error, no program given to 'start'");
    char **argv = static_cast<char **>(lua_newuserdata(L, sizeof(char *) * (words + 1)));
    lua_rawseti(L, ANCHOR, ++rd.anchored);
    for (int i = 0; i < words; ++i) {
        lua_rawgeti(L, 1, i + 1);
        if (!text_value(L, -1)) return fail(L, "Error, bad word %d to 'start' (string expected)", i + 1);
        argv[i] = const_cast<char *>(rd.keep());
    }
    argv[words] = nullptr;

    int clearenv = bool_field(L, "clearenv");
    if (clearenv < 0) return bad_field(L, "clearenv", "boolean");
    int lowpri = bool_field(L, "lowpri");
    if (lowpri < 0) return bad_field(L, "lowpri", "boolean");
    int keepfds = bool_field(L, "keepfds");
    if (keepfds < 0) return bad_field(L, "keepfds", "boolean");

    // The environment: the inherited one (unless cleared) with the plan's changes.
    int changes = 0;
    raw_field(L, 1, "env");
    int et = lua_type(L, -1);
    if (et != LUA_TNIL && et != LUA_TTABLE) return bad_field(L, "env", "table");
    const char *env_expected = "names with string, number or false values";
    if (et == LUA_TTABLE) {
        lua_pushnil(L);
        while (lua_next(L, -2)) {
            lua_pop(L, 1);
            ++changes;
        }
    }
    env_change *chg = static_cast<env_change *>(lua_newuserdata(L, sizeof(env_change) * (changes + 1)));
    lua_rawseti(L, ANCHOR, ++rd.anchored);
    int nchg = 0;
    if (et == LUA_TTABLE) {
        lua_pushnil(L);
        while (lua_next(L, -2)) {
            size_t klen = 0;
            const char *k = lua_type(L, -2) == LUA_TSTRING ? lua_tolstring(L, -2, &klen) : nullptr;
            if (!k || klen == 0 || strlen(k) != klen || strchr(k, '='))
                return bad_field(L, "env", env_expected);
            int vt = lua_type(L, -1);
            const char *entry = nullptr;
            if (vt == LUA_TBOOLEAN && !lua_toboolean(L, -1)) {
                lua_pop(L, 1);
            } else if (text_value(L, -1)) {
                lua_pushfstring(L, "%s=%s", k, lua_tostring(L, -1));
                entry = rd.keep();
                lua_pop(L, 1);
            } else {
                return bad_field(L, "env", env_expected);
            }
            chg[nchg++] = {k, klen, entry};
        }
    }
    lua_pop(L, 1);  // env
    int inherited = 0;
    if (!clearenv)
        for (char **e = environ; e && *e; ++e) ++inherited;
    char **envp = static_cast<char **>(lua_newuserdata(L, sizeof(char *) * (inherited + nchg + 1)));
    lua_rawseti(L, ANCHOR, ++rd.anchored);
    int ne = 0;
    if (!clearenv) {
        for (char **e = environ; e && *e; ++e) {
            bool changed = false;
            for (int i = 0; i < nchg && !changed; ++i)
                changed = same_name(*e, chg[i].name, chg[i].name_len);
            if (!changed) envp[ne++] = *e;
        }
    }
    for (int i = 0; i < nchg; ++i)
        if (chg[i].entry) envp[ne++] = const_cast<char *>(chg[i].entry);
    envp[ne] = nullptr;

    spawn_plan plan;
    memset(&plan, 0, sizeof plan);
    plan.argv = argv;
    plan.envp = envp;
    plan.lowpri = lowpri != 0;
    plan.keepfds = keepfds != 0;
    plan.report = -1;

    raw_field(L, 1, "cwd");
    if (!lua_isnil(L, -1)) {
        size_t len = 0;
        if (lua_type(L, -1) != LUA_TSTRING || (lua_tolstring(L, -1, &len), len == 0) ||
            strlen(lua_tostring(L, -1)) != len)
            return bad_field(L, "cwd", "path");
        plan.cwd = rd.keep();
    } else {
        lua_pop(L, 1);
    }

    stream_spec streams[3];
    const char *const stream_names[3] = {"stdin", "stdout", "stderr"};
    for (int i = 0; i < 3; ++i) {
        int r = read_stream(L, rd, stream_names[i], &streams[i]);
        if (r) return r;
    }

    raw_field(L, 1, "group");
    plan.group = G_PGROUP;
    if (!lua_isnil(L, -1)) {
        const char *g = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
        if (strcmp(g, "pgroup") == 0) plan.group = G_PGROUP;
        else if (strcmp(g, "session") == 0) plan.group = G_SESSION;
        else if (strcmp(g, "inherit") == 0) plan.group = G_INHERIT;
        else return bad_field(L, "group", "\"pgroup\", \"session\" or \"inherit\"");
    }
    lua_pop(L, 1);

    raw_field(L, 1, "pdeathsig");
    if (!lua_isnil(L, -1)) {
        int sig = signal_arg(L, -1);
        if (sig <= 0) return bad_field(L, "pdeathsig", "signal");
        plan.pdeathsig = sig;
    }
    lua_pop(L, 1);

    const char *const id_names[2] = {"gid", "uid"};
    for (int i = 0; i < 2; ++i) {
        raw_field(L, 1, id_names[i]);
        if (!lua_isnil(L, -1)) {
            if (!arg_is_integer(L, -1) || arg_to_int(L, -1) < 0)
                return bad_field(L, id_names[i], "integer");
            if (i == 0) {
                plan.set_gid = true;
                plan.gid = static_cast<gid_t>(arg_to_int(L, -1));
            } else {
                plan.set_uid = true;
                plan.uid = static_cast<uid_t>(arg_to_int(L, -1));
            }
        }
        lua_pop(L, 1);
    }

    // The program's path, looked up now: the child must not search.
    const char *prog = argv[0];
    if (strchr(prog, '/')) {
        plan.exe = prog;
    } else {
        const char *path = path_of(envp);
        if (!path) path = ::getenv("PATH");
        if (!path) path = "/bin:/usr/bin";
        char *buf = static_cast<char *>(lua_newuserdata(L, 4096));
        lua_rawseti(L, ANCHOR, ++rd.anchored);
        int e = resolve(prog, path, buf, 4096);
        if (e) return fail(L, "Error, failed to start '%s' (exec): %s", prog, strerror(e));
        plan.exe = buf;
    }

    // From here on descriptors are held: no Lua call until they are closed or owned.
    child_proc *c = static_cast<child_proc *>(new_object(L, CHILD, sizeof(child_proc)));
    if (!c) return fail(L, "Error, out of memory");
    c->pidfd = -1;
    c->pipes[0] = c->pipes[1] = c->pipes[2] = -1;
    c->head.closed = true;
    char msg[512];
    msg[0] = 0;
    {
        start_fds fds;
        for (int i = 0; i < 3 && !msg[0]; ++i) {
            const stream_spec &s = streams[i];
            switch (s.mode) {
            case S_INHERIT: plan.src[i] = -1; break;
            case S_MERGE: plan.src[i] = -2; break;
            case S_FD: plan.src[i] = s.fd; break;
            case S_NULL:
                if (fds.null_fd == -1) fds.null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
                if (fds.null_fd == -1)
                    snprintf(msg, sizeof msg, "Error, failed to open '/dev/null': %s", strerror(errno));
                plan.src[i] = fds.null_fd;
                break;
            case S_FILE: {
                int flags = i == 0 ? O_RDONLY
                                   : O_WRONLY | O_CREAT | (s.append ? O_APPEND : O_TRUNC);
                fds.child_end[i] = ::open(s.path, flags | O_CLOEXEC | O_NOCTTY, 0644);
                if (fds.child_end[i] == -1)
                    snprintf(msg, sizeof msg, "Error, failed to open '%s': %s", s.path, strerror(errno));
                plan.src[i] = fds.child_end[i];
                break;
            }
            case S_PIPE: {
                int p[2];
                if (::pipe2(p, O_CLOEXEC) == -1) {
                    snprintf(msg, sizeof msg, "Error, failed to create pipes: %s", strerror(errno));
                    break;
                }
                fds.child_end[i] = i == 0 ? p[0] : p[1];
                fds.parent_end[i] = i == 0 ? p[1] : p[0];
                plan.src[i] = fds.child_end[i];
                break;
            }
            }
        }
        if (!msg[0] && ::pipe2(fds.report, O_CLOEXEC) == -1)
            snprintf(msg, sizeof msg, "Error, failed to create pipes: %s", strerror(errno));
        if (!msg[0]) {
            plan.report = fds.report[1];
            plan.parent = ::getpid();
            sigset_t all;
            sigfillset(&all);
            pid_t pid = launch_child(child_entry, &plan, &all, nullptr, nullptr);
            if (pid == -1) {
                snprintf(msg, sizeof msg, "Error, failed to fork child process: %s", strerror(errno));
            } else {
                close_if(fds.report[1]);
                failure_note note;
                ssize_t r;
                do r = ::read(fds.report[0], &note, sizeof note);
                while (r == -1 && errno == EINTR);
                if (r == static_cast<ssize_t>(sizeof note)) {
                    int st;
                    waitpid_retry(pid, &st, 0);
                    int k = note.step >= 0 && note.step <= ST_EXEC ? note.step : ST_EXEC;
                    snprintf(msg, sizeof msg, "Error, failed to start '%s' (%s): %s", prog,
                             step_words[k], strerror(note.err));
                } else {
                    c->pid = pid;
                    c->leads_group = plan.group != G_INHERIT;
                    open_pidfd(c);
                    for (int i = 0; i < 3; ++i) {
                        c->pipes[i] = fds.parent_end[i];
                        fds.parent_end[i] = -1;
                    }
                    c->head.closed = false;
                }
            }
        }
    }
    if (msg[0]) {
        lua_pushnil(L);
        lua_pushstring(L, msg);
        return 2;
    }
    return 1;
}

// ---------------------------------------------------------------- methods

int child_pid(lua_State *L) {
    int nret;
    child_proc *c = static_cast<child_proc *>(method_self(L, CHILD, "pid", &nret));
    if (!c) return nret;
    push_int(L, static_cast<int32_t>(c->pid));
    return 1;
}

int child_status(lua_State *L) {
    int nret;
    child_proc *c = static_cast<child_proc *>(method_self(L, CHILD, "status", &nret));
    if (!c) return nret;
    int r = c->lost ? -1 : child_reap(c);
    if (r < 0) {
        int e = c->lost ? ECHILD : errno;
        return fail(L, "Error, failed to waitpid(%d): %s", static_cast<int>(c->pid), strerror(e));
    }
    if (r == 0) {
        lua_pushboolean(L, 0);
        return 1;
    }
    c->reported = true;
    push_int(L, c->status);
    return 1;
}

int child_signal(lua_State *L) {
    int nret;
    child_proc *c = static_cast<child_proc *>(method_self(L, CHILD, "signal", &nret));
    if (!c) return nret;
    int sig = signal_arg(L, 2);
    if (sig <= 0) return signal_failure(L, 2, 2, "signal", sig);
    if (c->reaped || c->lost) return fail(L, "Error, child %d has ended", static_cast<int>(c->pid));
    if (send(c, sig) != 0)
        return fail(L, "Error, failed to signal %d: %s", static_cast<int>(c->pid), strerror(errno));
    lua_pushboolean(L, 1);
    return 1;
}

int child_stop(lua_State *L) {
    int nret;
    child_proc *c = static_cast<child_proc *>(method_self(L, CHILD, "stop", &nret));
    if (!c) return nret;
    int grace = 5000;
    if (!lua_isnoneornil(L, 2)) {
        if (!arg_is_integer(L, 2) || arg_to_int(L, 2) < 0) return bad_argument(L, 2, "stop", "integer");
        grace = arg_to_int(L, 2);
    }
    int sig = SIGTERM;
    if (!lua_isnoneornil(L, 3)) {
        sig = signal_arg(L, 3);
        if (sig <= 0) return signal_failure(L, 3, 3, "stop", sig);
    }
    if (!c->reaped && !c->lost) {
        if (!has_ended(c)) {
            send(c, sig);
            // A stopped child acts on the signal only once it runs again.
            if (sig != SIGKILL && sig != SIGCONT) send(c, SIGCONT);
            if (grace > 0) await_end(c, grace);
        }
        if (finish(c) != 0) {
            int e = errno;
            return fail(L, "Error, failed to waitpid(%d): %s", static_cast<int>(c->pid), strerror(e));
        }
    }
    if (c->lost)
        return fail(L, "Error, failed to waitpid(%d): %s", static_cast<int>(c->pid), strerror(ECHILD));
    c->reported = true;
    push_int(L, c->status);
    return 1;
}

namespace {
int stream_arg(lua_State *L) {
    if (lua_type(L, 2) != LUA_TSTRING) return -1;
    const char *s = lua_tostring(L, 2);
    if (strcmp(s, "stdin") == 0) return 0;
    if (strcmp(s, "stdout") == 0) return 1;
    if (strcmp(s, "stderr") == 0) return 2;
    return -1;
}
const char *const stream_words[3] = {"stdin", "stdout", "stderr"};
}  // namespace

int child_fd(lua_State *L) {
    int nret;
    child_proc *c = static_cast<child_proc *>(method_self(L, CHILD, "fd", &nret));
    if (!c) return nret;
    int s = stream_arg(L);
    if (s < 0) return bad_argument(L, 2, "fd", "stream");
    if (c->pipes[s] < 0) return fail(L, "Error, no pipe for %s", stream_words[s]);
    push_int(L, c->pipes[s]);
    return 1;
}

int child_closefd(lua_State *L) {
    int nret;
    child_proc *c = static_cast<child_proc *>(method_self(L, CHILD, "closefd", &nret));
    if (!c) return nret;
    int s = stream_arg(L);
    if (s < 0) return bad_argument(L, 2, "closefd", "stream");
    if (c->pipes[s] < 0) return fail(L, "Error, no pipe for %s", stream_words[s]);
    close_if(c->pipes[s]);
    lua_pushboolean(L, 1);
    return 1;
}

int child_close(lua_State *L) {
    int nret;
    child_proc *c = static_cast<child_proc *>(method_self(L, CHILD, "close", &nret));
    if (!c) return nret;
    if (!c->reaped && !c->lost && child_reap(c) == 0)
        return fail(L, "Error, child %d is still running", static_cast<int>(c->pid));
    release_child(c);
    lua_pushboolean(L, 1);
    return 1;
}

int child_gc(lua_State *L) {
    child_proc *c = static_cast<child_proc *>(to_object(L, 1, CHILD));
    if (!c || c->head.closed) return 0;
    // Dropped while running: it must not outlive its object.
    if (!c->reaped && !c->lost) finish(c);
    release_child(c);
    return 0;
}

}  // namespace supervise
}  // namespace runwright
