// Children after their start: told apart from whatever later takes their pid,
// signalled, stopped with their group, reaped once and reported once.
#include "supervise.h"
#include "sys.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace runwright {
namespace supervise {

namespace {

constexpr long NR_PIDFD_SEND_SIGNAL = 424;  // the same on every architecture
constexpr int ID_PIDFD = 3;                 // waitid's P_PIDFD, Linux 5.4

// 1 works, 0 refused by the kernel (ENOSYS), -1 not yet known.
int pidfd_state = -1;
// 1 waitid takes a pidfd, 0 it does not (Linux 5.3), -1 not yet known.
int waitid_pidfd_state = -1;

// Children with an object, so that a new child taking the pid of one that was
// reaped elsewhere marks that one gone.
child_proc *live_children = nullptr;

void unlink_child(child_proc *c) {
    if (!c->linked) return;
    if (c->prev) c->prev->next = c->next;
    else live_children = c->next;
    if (c->next) c->next->prev = c->prev;
    c->prev = c->next = nullptr;
    c->linked = false;
}

void close_if(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void mark_lost(child_proc *c) {
    c->lost = true;
    close_if(c->pidfd);
}

// Reaps the child (its pid is its own: a probe said it is ours and unreaped) and
// records what the wait gave: 1 reaped, 0 still running (WNOHANG), -1 with errno,
// marked lost when another waiter took it.
int settle(child_proc *c, int options) {
    int st = 0;
    pid_t r = waitpid_retry(c->pid, &st, options);
    if (r == 0) return 0;
    if (r == -1) {
        if (errno == ECHILD) mark_lost(c);
        return -1;
    }
    c->status = st;
    c->reaped = true;
    close_if(c->pidfd);
    track_reaped(c->pid);
    return 1;
}

int waitid_retry(int idtype, id_t id, siginfo_t *info, int options) {
    memset(info, 0, sizeof *info);
    int r;
    do r = ::waitid(static_cast<idtype_t>(idtype), id, info, options);
    while (r == -1 && errno == EINTR);
    return r;
}

}  // namespace

bool pidfd_supported() { return pidfd_state != 0; }

int child_pidfd(pid_t pid) {
    if (pidfd_state == 0) return -1;
    int fd = pidfd_open_for(pid);
    if (fd >= 0) pidfd_state = 1;
    else if (errno == ENOSYS) pidfd_state = 0;
    return fd;
}

void child_register(child_proc *c) {
    c->prev = nullptr;
    c->next = live_children;
    if (live_children) live_children->prev = c;
    live_children = c;
    c->linked = true;
}

void note_new_child_pid(pid_t pid) {
    track_launch(pid);
    for (child_proc *c = live_children; c; c = c->next)
        if (c->pid == pid && !c->reaped && !c->lost) mark_lost(c);
}

int child_probe(child_proc *c) {
    if (c->reaped) return PROBE_ENDED;
    if (c->lost) return PROBE_GONE;
    siginfo_t info;
    int r = -1;
    if (c->pidfd >= 0 && waitid_pidfd_state != 0) {
        r = waitid_retry(ID_PIDFD, static_cast<id_t>(c->pidfd), &info,
                         WEXITED | WNOHANG | WNOWAIT);
        if (r == -1 && errno == EINVAL && waitid_pidfd_state == -1) waitid_pidfd_state = 0;
        else waitid_pidfd_state = 1;
    }
    if (waitid_pidfd_state == 0 || c->pidfd < 0) {
        // Without waitid on a pidfd the pidfd still tells whether the process is
        // there: while it is (running or a zombie), its pid is its own.
        if (c->pidfd >= 0 && ::syscall(NR_PIDFD_SEND_SIGNAL, c->pidfd, 0, nullptr, 0) == -1 &&
            errno == ESRCH) {
            mark_lost(c);
            return PROBE_GONE;
        }
        r = waitid_retry(P_PID, static_cast<id_t>(c->pid), &info, WEXITED | WNOHANG | WNOWAIT);
    }
    if (r == -1) {
        if (errno != ECHILD) return PROBE_ERROR;
        mark_lost(c);
        return PROBE_GONE;
    }
    return info.si_pid == c->pid ? PROBE_ENDED : PROBE_RUNNING;
}

int child_reap(child_proc *c) {
    if (c->reaped) return 1;
    int p = child_probe(c);
    if (p == PROBE_RUNNING) return 0;
    if (p == PROBE_GONE) {
        errno = ECHILD;
        return -1;
    }
    // The rest of a group goes with its leader, while the ended leader, still
    // unreaped, holds the group's id: no process that took the id since can be
    // hit. Not knowing whether it has ended, it is reaped as it stands. A plan may
    // instead leave the group alone (a daemon that forks, exits and has yet to call
    // setsid would be killed), or empty its cgroup.
    if (p == PROBE_ENDED) {
        if (c->groupkill == KILL_ALWAYS && c->leads_group) ::killpg(c->pid, SIGKILL);
        else if (c->groupkill == KILL_CGROUP && c->cgroup_fd >= 0) cgroup_kill_all(c->cgroup_fd, false);
    }
    return settle(c, WNOHANG);
}

int child_send(child_proc *c, int sig) {
    int p = child_probe(c);
    if (p == PROBE_GONE || (p == PROBE_ENDED && c->reaped)) {
        errno = ESRCH;
        return -1;
    }
    if (c->leads_group) return ::killpg(c->pid, sig);
    if (c->pidfd >= 0) {
        long r = ::syscall(NR_PIDFD_SEND_SIGNAL, c->pidfd, sig, nullptr, 0);
        if (r == 0 || errno != ENOSYS) return r == 0 ? 0 : -1;
    }
    return ::kill(c->pid, sig);
}

// Waits up to ms for the child to end, without reaping it.
void await_end(child_proc *c, int ms) {
    int64_t deadline = monotonic_ms() + ms;
    if (c->pidfd >= 0) {
        struct pollfd p = {c->pidfd, POLLIN, 0};
        for (;;) {
            int64_t left = deadline - monotonic_ms();
            int r = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
            if (r >= 0 || errno != EINTR) return;
        }
    }
    sigchld_reader chld;
    bool by_signal = chld.open() == 0;
    for (;;) {
        int p = child_probe(c);
        if (p != PROBE_RUNNING) break;
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) break;
        if (!by_signal) {
            // no signalfd: a short nap
            sys::timespec64 ts = {0, 10 * 1000 * 1000};
            sys::nanosleep(&ts);
            continue;
        }
        struct pollfd pf = {chld.fd, POLLIN, 0};
        if (::poll(&pf, 1, static_cast<int>(left)) > 0) chld.drain(c->pid);
    }
}

void child_release(child_proc *c) {
    close_if(c->pidfd);
    close_if(c->cgroup_fd);
    for (int i = 0; i < 3; ++i) close_if(c->pipes[i]);
    close_if(c->notify_fd);
    close_if(c->ready_fd);
    unlink_child(c);
    c->head.closed = true;
}

namespace {

// Kills what is left and reaps: 0, or -1 with errno.
int finish(child_proc *c) {
    int p = child_probe(c);
    if (p == PROBE_GONE) {
        errno = ECHILD;
        return -1;
    }
    if (p == PROBE_RUNNING || p == PROBE_ENDED) {
        if (c->leads_group) ::killpg(c->pid, SIGKILL);
        else if (p == PROBE_RUNNING) child_send(c, SIGKILL);
    }
    // Stopping a service in a cgroup ends all of it, what left the group too.
    if (c->cgroup_fd >= 0) cgroup_kill_all(c->cgroup_fd, false);
    return settle(c, 0) == 1 ? 0 : -1;
}

int reaped_elsewhere(lua_State *L, child_proc *c) {
    c->reported = true;
    return fail(L, "Error, failed to waitpid(%d): %s", static_cast<int>(c->pid), strerror(ECHILD));
}

int stream_arg(lua_State *L) {
    if (lua_type(L, 2) != LUA_TSTRING) return -1;
    size_t len;
    const char *s = lua_tolstring(L, 2, &len);
    const char *const names[3] = {"stdin", "stdout", "stderr"};
    for (int i = 0; i < 3; ++i)
        if (len == strlen(names[i]) && memcmp(s, names[i], len) == 0) return i;
    return -1;
}

const char *const stream_words[3] = {"stdin", "stdout", "stderr"};

}  // namespace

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
    int r = child_reap(c);
    if (r < 0) {
        int e = errno;
        if (c->lost) return reaped_elsewhere(L, c);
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
    if (child_send(c, sig) != 0) {
        int e = errno;
        if (c->lost) return fail(L, "Error, child %d has ended", static_cast<int>(c->pid));
        return fail(L, "Error, failed to signal %d: %s", static_cast<int>(c->pid), strerror(e));
    }
    lua_pushboolean(L, 1);
    return 1;
}

int child_stop(lua_State *L) {
    int nret;
    child_proc *c = static_cast<child_proc *>(method_self(L, CHILD, "stop", &nret));
    if (!c) return nret;
    int grace, sig;
    int bad = stop_arguments(L, "stop", &grace, &sig);
    if (bad) return bad;
    if (!c->reaped && !c->lost) {
        if (child_probe(c) == PROBE_RUNNING) {
            child_send(c, sig);
            // A stopped child acts on the signal only once it runs again.
            if (sig != SIGKILL && sig != SIGCONT) child_send(c, SIGCONT);
            if (grace > 0) await_end(c, grace);
        }
        if (finish(c) != 0) {
            int e = errno;
            if (c->lost) return reaped_elsewhere(L, c);
            return fail(L, "Error, failed to waitpid(%d): %s", static_cast<int>(c->pid), strerror(e));
        }
    }
    if (c->lost) return reaped_elsewhere(L, c);
    c->reported = true;
    push_int(L, c->status);
    return 1;
}

int child_terminate(lua_State *L) {
    int nret;
    child_proc *c = static_cast<child_proc *>(method_self(L, CHILD, "terminate", &nret));
    if (!c) return nret;
    int grace, sig;
    int bad = stop_arguments(L, "terminate", &grace, &sig);
    if (bad) return bad;
    if (c->reaped || c->lost) return fail(L, "Error, child %d has ended", static_cast<int>(c->pid));
    if (grace == 0) sig = SIGKILL;
    if (child_send(c, sig) != 0) {
        int e = errno;
        if (c->lost || e == ESRCH) return fail(L, "Error, child %d has ended", static_cast<int>(c->pid));
        return fail(L, "Error, failed to signal %d: %s", static_cast<int>(c->pid), strerror(e));
    }
    if (sig != SIGKILL && sig != SIGCONT) child_send(c, SIGCONT);
    // The waits that are given the child send SIGKILL once this passes.
    c->kill_at = sig == SIGKILL ? 0 : monotonic_ms() + grace;
    lua_pushboolean(L, 1);
    return 1;
}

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
    child_release(c);
    lua_pushboolean(L, 1);
    return 1;
}

int child_gc(lua_State *L) {
    child_proc *c = static_cast<child_proc *>(to_object(L, 1, CHILD));
    if (!c || c->head.closed) return 0;
    // Dropped while running: it must not outlive its object.
    if (!c->reaped && !c->lost) finish(c);
    child_release(c);
    return 0;
}

}  // namespace supervise

void note_new_child(pid_t pid) { supervise::note_new_child_pid(pid); }

}  // namespace runwright
