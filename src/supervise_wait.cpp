// One wait for everything: children, descriptors, watch sets and signal sets in
// one poll.
#include "supervise.h"
#include "sys.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

namespace runwright {
namespace supervise {

namespace {

enum source_kind { SRC_CHILD, SRC_SIGNALS, SRC_WATCH, SRC_FD };

struct source {
    source_kind kind;
    void *obj;
    int fd;
};

const char *const SOURCE_WORDS = "source";

// Checks the value at idx and, when out is given, records it. 0, or the number of
// results of the failure pushed. Reaped children are left out.
int take_source(lua_State *L, int idx, int pos, source *out, int *n) {
    if (idx < 0) idx = lua_gettop(L) + idx + 1;
    int t = lua_type(L, idx);
    if (t == LUA_TNUMBER) {
        if (!arg_is_integer(L, idx) || arg_to_int(L, idx) < 0)
            return bad_argument(L, pos, "wait", SOURCE_WORDS);
        int fd = arg_to_int(L, idx);
        if (out) out[*n] = {SRC_FD, nullptr, fd};
        ++*n;
        return 0;
    }
    object_head *h = any_object(L, idx);
    if (!h || h->cls == LOCK) return bad_argument(L, pos, "wait", SOURCE_WORDS);
    if (h->closed) return closed_failure(L, h->cls);
    source s = {SRC_FD, h, -1};
    switch (h->cls) {
    case CHILD: {
        child_proc *c = reinterpret_cast<child_proc *>(h);
        if (c->reported || c->lost) return 0;
        s.kind = SRC_CHILD;
        s.fd = c->pidfd;
        break;
    }
    case SIGNALS:
        s.kind = SRC_SIGNALS;
        s.fd = reinterpret_cast<signal_set *>(h)->fd;
        break;
    default:
        s.kind = SRC_WATCH;
        s.fd = reinterpret_cast<watch_set *>(h)->fd;
        break;
    }
    if (out) out[*n] = s;
    ++*n;
    return 0;
}

int take_sources(lua_State *L, source *out, int *n) {
    int top = lua_gettop(L);
    for (int i = 2; i <= top; ++i) {
        int t = lua_type(L, i);
        if (t == LUA_TNIL) continue;
        if (t != LUA_TTABLE) {
            int r = take_source(L, i, i, out, n);
            if (r) return r;
            continue;
        }
        for (int k = 1;; ++k) {
            lua_rawgeti(L, i, k);
            if (lua_isnil(L, -1)) {
                lua_pop(L, 1);
                break;
            }
            int r = lua_type(L, -1) == LUA_TTABLE ? bad_argument(L, i, "wait", SOURCE_WORDS)
                                                  : take_source(L, -1, i, out, n);
            if (r) return r;
            lua_pop(L, 1);
        }
    }
    return 0;
}

int64_t now_ms() {
    sys::timespec64 ts = {0, 0};
    sys::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Children without a pidfd are told by SIGCHLD, read from a signalfd made for the
// wait; SIGCHLD is blocked meanwhile so that no exit slips between the check and poll.
struct chld_watch {
    int fd = -1;
    bool unblock = false;
    int open() {
        sigset_t chld, old;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        if (::sigprocmask(SIG_BLOCK, &chld, &old) != 0) return -1;
        unblock = sigismember(&old, SIGCHLD) == 0;
        fd = ::signalfd(-1, &chld, SFD_NONBLOCK | SFD_CLOEXEC);
        return fd == -1 ? -1 : 0;
    }
    void drain() {
        struct signalfd_siginfo info[8];
        while (::read(fd, info, sizeof info) > 0) {
        }
    }
    ~chld_watch() {
        if (fd != -1) ::close(fd);
        if (unblock) {
            sigset_t chld;
            sigemptyset(&chld);
            sigaddset(&chld, SIGCHLD);
            ::sigprocmask(SIG_UNBLOCK, &chld, nullptr);
        }
    }
};

}  // namespace

int wait(lua_State *L) {
    if (!lua_checkstack(L, 4)) return 0;
    if (!arg_is_integer(L, 1)) return bad_argument(L, 1, "wait", "integer");
    int timeout = arg_to_int(L, 1);
    int count = 0;
    int r = take_sources(L, nullptr, &count);
    if (r) return r;
    if (count == 0 && timeout < 0) return fail(L, "Error, nothing to wait for");

    // Scratch memory the collector owns, so that nothing leaks if the interpreter raises.
    size_t room = 0;
    source *src = static_cast<source *>(lua_newuserdata(L, sizeof(source) * (count + 1)));
    int n = 0;
    take_sources(L, src, &n);
    bool need_chld = false;
    for (int i = 0; i < n; ++i) {
        switch (src[i].kind) {
        case SRC_CHILD:
            room += 1;
            if (src[i].fd == -1) need_chld = true;
            break;
        case SRC_SIGNALS: room += SIGNAL_EVENT_ROOM; break;
        case SRC_WATCH: room += WATCH_EVENTS_PER_WAIT; break;
        case SRC_FD: room += 1; break;
        }
    }
    struct pollfd *pfd =
        static_cast<struct pollfd *>(lua_newuserdata(L, sizeof(struct pollfd) * (n + 1)));
    event *ev = static_cast<event *>(lua_newuserdata(L, sizeof(event) * (room + 1)));
    size_t got = 0;

    chld_watch chld;
    int npoll = 0;
    bool ready_now = false;
    if (need_chld) {
        if (chld.open() != 0) {
            int e = errno;
            return fail(L, "Error, failed to wait: %s", strerror(e));
        }
    }
    for (int i = 0; i < n; ++i) {
        pfd[i].fd = src[i].fd;
        pfd[i].events = POLLIN;
        pfd[i].revents = 0;
        if (src[i].kind == SRC_WATCH) {
            watch_set *w = static_cast<watch_set *>(src[i].obj);
            if (watch_pending(w)) ready_now = true;
        }
    }
    npoll = n;
    if (need_chld) {
        pfd[npoll].fd = chld.fd;
        pfd[npoll].events = POLLIN;
        pfd[npoll].revents = 0;
        ++npoll;
        // An exit before SIGCHLD was blocked left no signal behind: look once.
        for (int i = 0; i < n; ++i) {
            if (src[i].kind != SRC_CHILD || src[i].fd != -1) continue;
            child_proc *c = static_cast<child_proc *>(src[i].obj);
            if (child_reap(c) != 0) ready_now = true;
        }
    }

    int wait_ms = ready_now ? 0 : timeout;
    int64_t deadline = timeout > 0 ? now_ms() + timeout : 0;
    int pr;
    for (;;) {
        pr = ::poll(pfd, static_cast<nfds_t>(npoll), wait_ms);
        if (pr >= 0 || errno != EINTR) break;
        if (wait_ms > 0) {
            int64_t left = deadline - now_ms();
            wait_ms = left > 0 ? static_cast<int>(left) : 0;
        }
    }
    if (pr < 0) {
        int e = errno;
        return fail(L, "Error, failed to wait: %s", strerror(e));
    }
    if (need_chld && pfd[npoll - 1].revents) chld.drain();
    // A descriptor that is not open: poll says so at once, with no call of its own.
    for (int i = 0; i < n; ++i)
        if (pfd[i].fd >= 0 && (pfd[i].revents & POLLNVAL))
            return fail(L, "Error, descriptor %d is not open", pfd[i].fd);

    int failed_errno = 0;
    pid_t failed_pid = 0;
    for (int i = 0; i < n; ++i) {
        const source &s = src[i];
        short re = pfd[i].revents;
        switch (s.kind) {
        case SRC_CHILD: {
            child_proc *c = static_cast<child_proc *>(s.obj);
            if (c->reported || c->lost) break;
            if (!c->reaped) {
                if (s.fd != -1 && !re) break;
                int k = child_reap(c);
                if (k < 0 && !failed_errno) {
                    failed_errno = errno;
                    failed_pid = c->pid;
                }
                if (k <= 0) break;
            }
            c->reported = true;
            event &e = ev[got++];
            memset(&e, 0, sizeof e);
            e.kind = EV_EXIT;
            e.a = static_cast<int32_t>(c->pid);
            e.b = c->status;
            break;
        }
        case SRC_SIGNALS: {
            if (!re) break;
            int k = read_signals(static_cast<signal_set *>(s.obj), ev + got, SIGNAL_EVENT_ROOM);
            if (k > 0) got += static_cast<size_t>(k);
            break;
        }
        case SRC_WATCH: {
            watch_set *w = static_cast<watch_set *>(s.obj);
            if (!re && !watch_pending(w)) break;
            int k = read_watch(w, ev + got, WATCH_EVENTS_PER_WAIT);
            if (k > 0) got += static_cast<size_t>(k);
            break;
        }
        case SRC_FD:
            if (!re) break;
            event &e = ev[got++];
            memset(&e, 0, sizeof e);
            e.kind = EV_FD;
            e.a = s.fd;
            e.readable = (re & (POLLIN | POLLPRI)) != 0;
            e.hangup = (re & (POLLHUP | POLLERR | POLLNVAL)) != 0;
            break;
        }
    }
    if (failed_errno && got == 0)
        return fail(L, "Error, failed to waitpid(%d): %s", static_cast<int>(failed_pid),
                    strerror(failed_errno));
    bool ok = push_events(L, ev, got);
    for (int i = 0; i < n; ++i)
        if (src[i].kind == SRC_WATCH) watch_prune(static_cast<watch_set *>(src[i].obj));
    if (!ok) {
        lua_pop(L, 1);
        return fail(L, "Error, out of memory");
    }
    return 1;
}

}  // namespace supervise
}  // namespace runwright
