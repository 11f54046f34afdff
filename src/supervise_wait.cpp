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

enum source_kind { SRC_CHILD, SRC_SIGNALS, SRC_WATCH, SRC_FD, SRC_PLUGGED };

struct source {
    source_kind kind;
    void *obj;
    int fd;
    int first;  // its first slot of the poll list
    int64_t due;  // plugged: when its collect is due without an event
};

const char *const SOURCE_WORDS = "source";

int64_t kill_due(const child_proc *c) {
    return c->kill_at && !c->reaped && !c->lost ? c->kill_at : NO_DEADLINE;
}

// Checks the value at idx and, when out is given, records it (within cap). 0, or
// the number of results of the failure pushed. Children already reported are left out.
int take_source(lua_State *L, int idx, int pos, source *out, int cap, int *n) {
    if (idx < 0) idx = lua_gettop(L) + idx + 1;
    int t = lua_type(L, idx);
    if (t == LUA_TNUMBER) {
        if (!arg_is_integer(L, idx) || arg_to_int(L, idx) < 0)
            return bad_argument(L, pos, "wait", SOURCE_WORDS);
        int fd = arg_to_int(L, idx);
        if (out && *n < cap) out[*n] = {SRC_FD, nullptr, fd, 0, NO_DEADLINE};
        if (!out || *n < cap) ++*n;
        return 0;
    }
    object_head *h = any_object(L, idx);
    if (!h || h->cls == LOCK) return bad_argument(L, pos, "wait", SOURCE_WORDS);
    if (h->closed) return closed_failure(L, h->cls);
    source s = {SRC_FD, h, -1, 0, NO_DEADLINE};
    if (class_table[h->cls].source) {
        s.kind = SRC_PLUGGED;
        if (out && *n < cap) out[*n] = s;
        if (!out || *n < cap) ++*n;
        return 0;
    }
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
    int slots = 0;
    for (int i = 0; i < n; ++i) {
        src[i].first = slots;
        if (src[i].kind == SRC_PLUGGED) {
            const source_ops *ops = class_table[static_cast<object_head *>(src[i].obj)->cls].source;
            room += static_cast<size_t>(ops->room);
            if (ops->sigchld) need_chld = true;
            slots += SOURCE_FDS;
            continue;
        }
        ++slots;
        switch (src[i].kind) {
        case SRC_CHILD:
            room += 1;
            if (src[i].fd == -1) need_chld = true;
            break;
        case SRC_SIGNALS: room += SIGNAL_EVENT_ROOM; break;
        case SRC_WATCH: room += WATCH_EVENTS_PER_WAIT; break;
        case SRC_FD: room += 1; break;
        case SRC_PLUGGED: break;
        }
    }
    struct pollfd *pfd =
        static_cast<struct pollfd *>(lua_newuserdata(L, sizeof(struct pollfd) * (slots + 1)));
    event *ev = static_cast<event *>(lua_newuserdata(L, sizeof(event) * (room + 1)));
    size_t got = 0;

    // No Lua call from here until the SIGCHLD reader is closed: a push may raise.
    enum { OK, WAIT_FAILED, NOT_OPEN, REAP_FAILED, SOURCE_FAILED } outcome = OK;
    char why[256] = "";
    int failed_errno = 0;
    pid_t failed_pid = 0;
    int bad_fd = -1;
    {
        sigchld_reader chld;
        int npoll = slots;
        bool ready_now = false;
        int64_t now = monotonic_ms();
        if (need_chld && chld.open() != 0) {
            outcome = WAIT_FAILED;
            failed_errno = errno;
        }
        for (int i = 0; i < n && outcome == OK; ++i) {
            struct pollfd *p = pfd + src[i].first;
            if (src[i].kind == SRC_PLUGGED) {
                object_head *h = static_cast<object_head *>(src[i].obj);
                for (int k = 0; k < SOURCE_FDS; ++k) p[k] = {-1, 0, 0};
                src[i].due = class_table[h->cls].source->prepare(h, p, now);
                if (src[i].due <= now) ready_now = true;
                continue;
            }
            p->fd = src[i].fd;
            p->events = POLLIN;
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
        int64_t deadline = timeout > 0 ? now + timeout : 0;
        // The earliest a plugged source is due at, or a terminated child's SIGKILL.
        int64_t due = NO_DEADLINE;
        for (int i = 0; i < n; ++i) {
            if (src[i].kind == SRC_CHILD) src[i].due = kill_due(static_cast<child_proc *>(src[i].obj));
            if ((src[i].kind == SRC_PLUGGED || src[i].kind == SRC_CHILD) && src[i].due < due)
                due = src[i].due;
        }
        int wait_ms = ready_now ? 0 : timeout;
        while (outcome == OK) {
            if (due != NO_DEADLINE && wait_ms != 0) {
                int64_t left = due - monotonic_ms();
                if (left < 0) left = 0;
                if (wait_ms < 0 || left < wait_ms) wait_ms = static_cast<int>(left);
            }
            for (int i = 0; i < npoll; ++i) pfd[i].revents = 0;
            int pr = ::poll(pfd, static_cast<nfds_t>(npoll), wait_ms);
            if (pr < 0 && errno != EINTR) {
                outcome = WAIT_FAILED;
                failed_errno = errno;
                break;
            }
            bool chld_came = false;
            if (pr > 0 && need_chld && pfd[npoll - 1].revents) chld_came = chld.drain(0);
            // A descriptor that is not open: poll says so at once, with no call of its own.
            for (int i = 0; i < n && pr > 0; ++i)
                if (src[i].kind != SRC_PLUGGED && pfd[src[i].first].fd >= 0 &&
                    (pfd[src[i].first].revents & POLLNVAL)) {
                    outcome = NOT_OPEN;
                    bad_fd = pfd[src[i].first].fd;
                }
            if (outcome != OK) break;
            child_proc *failed = nullptr;
            now = monotonic_ms();
            due = NO_DEADLINE;
            for (int i = 0; i < n && pr >= 0 && outcome == OK; ++i) {
                source &s = src[i];
                short re = pfd[s.first].revents;
                switch (s.kind) {
                case SRC_PLUGGED: {
                    object_head *h = static_cast<object_head *>(s.obj);
                    const source_ops *ops = class_table[h->cls].source;
                    struct pollfd *p = pfd + s.first;
                    bool any = false;
                    for (int k = 0; k < SOURCE_FDS; ++k) any = any || p[k].revents;
                    if (any || s.due <= now || (ops->sigchld && chld_came)) {
                        int k = ops->collect(h, p, now, ev + got, ops->room, why, sizeof why);
                        if (k < 0) {
                            outcome = SOURCE_FAILED;
                            break;
                        }
                        got += static_cast<size_t>(k);
                        for (int j = 0; j < SOURCE_FDS; ++j) p[j] = {-1, 0, 0};
                        s.due = ops->prepare(h, p, now);
                    }
                    if (s.due < due) due = s.due;
                    break;
                }
                case SRC_CHILD: {
                    child_proc *c = static_cast<child_proc *>(s.obj);
                    if (c->reported) break;
                    if (c->kill_at && !c->reaped && !c->lost && now >= c->kill_at) {
                        c->kill_at = 0;
                        child_send(c, SIGKILL);
                    }
                    s.due = kill_due(c);
                    if (s.due < due) due = s.due;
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
            if (outcome != OK) break;
            // With other events of the moment the failure waits for the next wait,
            // which tells it at once: never lost, and no event lost for it.
            if (failed && got == 0) {
                outcome = REAP_FAILED;
                failed_pid = failed->pid;
                if (failed->lost) failed->reported = true;
                break;
            }
            if (got || failed || timeout == 0) break;
            // Woken for nothing of ours (another child's SIGCHLD, a stop or a
            // continue, a watch event the pattern drops, a handled signal, a source
            // due with nothing to tell): the wait goes on for the time left.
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
    case SOURCE_FAILED: return fail(L, "%s", why);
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
