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

// Checks the value at idx and, when out is given, records it (within cap). 0, or
// the number of results of the failure pushed. Children already reported are left out.
int take_source(lua_State *L, int idx, int pos, source *out, int cap, int *n) {
    if (idx < 0) idx = lua_gettop(L) + idx + 1;
    int t = lua_type(L, idx);
    if (t == LUA_TNUMBER) {
        if (!arg_is_integer(L, idx) || arg_to_int(L, idx) < 0)
            return bad_argument(L, pos, "wait", SOURCE_WORDS);
        int fd = arg_to_int(L, idx);
        if (out && *n < cap) out[*n] = {SRC_FD, nullptr, fd};
        if (!out || *n < cap) ++*n;
        return 0;
    }
    object_head *h = any_object(L, idx);
    if (!h || h->cls == LOCK) return bad_argument(L, pos, "wait", SOURCE_WORDS);
    if (h->closed) return closed_failure(L, h->cls);
    source s = {SRC_FD, h, -1};
    switch (h->cls) {
    case CHILD: {
        child_proc *c = reinterpret_cast<child_proc *>(h);
        if (c->reported) return 0;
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
    if (out && *n < cap) out[*n] = s;
    if (!out || *n < cap) ++*n;
    return 0;
}

int take_sources(lua_State *L, int top, source *out, int cap, int *n) {
    for (int i = 2; i <= top; ++i) {
        int t = lua_type(L, i);
        if (t == LUA_TNIL) continue;
        if (t != LUA_TTABLE) {
            int r = take_source(L, i, i, out, cap, n);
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
                                                  : take_source(L, -1, i, out, cap, n);
            if (r) return r;
            lua_pop(L, 1);
        }
    }
    return 0;
}

}  // namespace

int wait(lua_State *L) {
    if (!lua_checkstack(L, 4)) return 0;
    if (!arg_is_integer(L, 1)) return bad_argument(L, 1, "wait", "integer");
    int timeout = arg_to_int(L, 1);
    int count = 0;
    int top = lua_gettop(L);
    int r = take_sources(L, top, nullptr, 0, &count);
    if (r) return r;
    if (count == 0 && timeout < 0) return fail(L, "Error, nothing to wait for");

    // Scratch memory the collector owns, so that nothing leaks if the interpreter
    // raises. The sources are recorded within the count the block was made for: a
    // finalizer run by the allocation may have grown a list since.
    source *src = static_cast<source *>(lua_newuserdata(L, sizeof(source) * (count + 1)));
    int n = 0;
    r = take_sources(L, top, src, count, &n);
    if (r) return r;
    size_t room = 0;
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

    // No Lua call from here until the SIGCHLD reader is closed: a push may raise.
    enum { OK, WAIT_FAILED, NOT_OPEN, REAP_FAILED } outcome = OK;
    int failed_errno = 0;
    pid_t failed_pid = 0;
    int bad_fd = -1;
    {
        sigchld_reader chld;
        int npoll = n;
        bool ready_now = false;
        if (need_chld && chld.open() != 0) {
            outcome = WAIT_FAILED;
            failed_errno = errno;
        }
        for (int i = 0; i < n && outcome == OK; ++i) {
            pfd[i].fd = src[i].fd;
            pfd[i].events = POLLIN;
            if (src[i].kind == SRC_WATCH && watch_pending(static_cast<watch_set *>(src[i].obj)))
                ready_now = true;
            if (src[i].kind != SRC_CHILD) continue;
            child_proc *c = static_cast<child_proc *>(src[i].obj);
            // An end reaped elsewhere, not yet reported; or, without a pidfd, an exit
            // before SIGCHLD was blocked, which left no signal behind.
            if (c->lost || (src[i].fd == -1 && child_reap(c) != 0)) ready_now = true;
        }
        if (need_chld && outcome == OK) {
            pfd[npoll].fd = chld.fd;
            pfd[npoll].events = POLLIN;
            ++npoll;
        }
        int wait_ms = ready_now ? 0 : timeout;
        int64_t deadline = timeout > 0 ? monotonic_ms() + timeout : 0;
        while (outcome == OK) {
            for (int i = 0; i < npoll; ++i) pfd[i].revents = 0;
            int pr = ::poll(pfd, static_cast<nfds_t>(npoll), wait_ms);
            if (pr < 0 && errno != EINTR) {
                outcome = WAIT_FAILED;
                failed_errno = errno;
                break;
            }
            if (pr > 0 && need_chld && pfd[npoll - 1].revents) chld.drain(0);
            // A descriptor that is not open: poll says so at once, with no call of its own.
            for (int i = 0; i < n && pr > 0; ++i)
                if (pfd[i].fd >= 0 && (pfd[i].revents & POLLNVAL)) {
                    outcome = NOT_OPEN;
                    bad_fd = pfd[i].fd;
                }
            if (outcome != OK) break;
            child_proc *failed = nullptr;
            for (int i = 0; i < n && pr >= 0; ++i) {
                const source &s = src[i];
                short re = pfd[i].revents;
                switch (s.kind) {
                case SRC_CHILD: {
                    child_proc *c = static_cast<child_proc *>(s.obj);
                    if (c->reported) break;
                    if (!c->reaped && !c->lost) {
                        if (s.fd != -1 && !re) break;
                        if (child_reap(c) == 0) break;
                    }
                    if (!c->reaped) {
                        // Reaped elsewhere (or the reap failed): told as a failure,
                        // the first such child of the moment.
                        if (!failed) {
                            failed = c;
                            failed_errno = c->lost ? ECHILD : errno;
                        }
                        break;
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
            // With other events of the moment the failure waits for the next wait,
            // which tells it at once: never lost, and no event lost for it.
            if (failed && got == 0) {
                outcome = REAP_FAILED;
                failed_pid = failed->pid;
                if (failed->lost) failed->reported = true;
                break;
            }
            if (got || failed || pr == 0 || timeout == 0) break;
            // Woken for nothing of ours (another child's SIGCHLD, a stop or a
            // continue, a watch event the pattern drops, a handled signal): the
            // wait goes on for the time left.
            if (timeout > 0) {
                int64_t left = deadline - monotonic_ms();
                if (left <= 0) break;
                wait_ms = static_cast<int>(left);
            } else {
                wait_ms = -1;
            }
        }
    }
    switch (outcome) {
    case WAIT_FAILED: return fail(L, "Error, failed to wait: %s", strerror(failed_errno));
    case NOT_OPEN: return fail(L, "Error, descriptor %d is not open", bad_fd);
    case REAP_FAILED:
        return fail(L, "Error, failed to waitpid(%d): %s", static_cast<int>(failed_pid),
                    strerror(failed_errno));
    case OK: break;
    }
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
