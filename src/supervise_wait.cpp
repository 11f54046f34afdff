// One wait for everything: children, descriptors, watch sets, signal sets and the
// plugged-in sources in one poll; and wait sets, which keep their sources in an
// epoll set between waits so that a wait's cost stays flat in their number.
#include "supervise.h"
#include "sys.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

namespace runwright {
namespace supervise {

namespace {

enum source_kind { SRC_CHILD, SRC_SIGNALS, SRC_WATCH, SRC_FD, SRC_PLUGGED };

struct source {
    source_kind kind;
    object_head *obj;  // null for a descriptor
    int fd;
    int64_t due;  // when its collect is due without an event
    bool always;  // a descriptor epoll refuses (a regular file): always ready, as poll says
};

const char *const SOURCE_WORDS = "source";

const source_ops *ops_of(const source &s) { return class_table[s.obj->cls].source; }

// A terminated child's SIGKILL, which the waits send at its deadline.
int64_t kill_due(const child_proc *c) {
    return c->kill_at && !c->reaped && !c->lost ? c->kill_at : NO_DEADLINE;
}

int slots_of(const source &s) { return s.kind == SRC_PLUGGED ? SOURCE_FDS : 1; }

bool reaps_last(const source &s) { return s.kind == SRC_PLUGGED && s.obj->cls == REAPER; }

size_t room_of(const source &s) {
    switch (s.kind) {
    case SRC_SIGNALS: return SIGNAL_EVENT_ROOM;
    case SRC_WATCH: return WATCH_EVENTS_PER_WAIT;
    case SRC_PLUGGED: {
        const source_ops *ops = ops_of(s);
        return ops->room_of ? ops->room_of(s.obj) : static_cast<size_t>(ops->room);
    }
    default: return 1;
    }
}

bool wants_sigchld(const source &s) {
    if (s.kind == SRC_CHILD) return s.fd == -1;
    if (s.kind != SRC_PLUGGED) return false;
    const source_ops *ops = ops_of(s);
    return ops->wants_sigchld ? ops->wants_sigchld(s.obj) : ops->sigchld;
}

// Checks the value at idx as a source. 0 with *out filled (out->obj null and out->fd
// -1 for a child already reported, which is left out), or the number of results of
// the failure pushed.
int check_source(lua_State *L, int idx, int pos, const char *fname, source *out) {
    if (idx < 0) idx = lua_gettop(L) + idx + 1;
    *out = {SRC_FD, nullptr, -1, NO_DEADLINE, false};
    if (lua_type(L, idx) == LUA_TNUMBER) {
        if (!arg_is_integer(L, idx) || arg_to_int(L, idx) < 0)
            return bad_argument(L, pos, fname, SOURCE_WORDS);
        out->fd = arg_to_int(L, idx);
        return 0;
    }
    object_head *h = any_object(L, idx);
    if (!h || h->cls == LOCK) return bad_argument(L, pos, fname, SOURCE_WORDS);
    if (h->closed) return closed_failure(L, h->cls);
    out->obj = h;
    switch (h->cls) {
    case CHILD: {
        child_proc *c = reinterpret_cast<child_proc *>(h);
        out->kind = SRC_CHILD;
        out->fd = c->pidfd;
        if (c->reported) out->obj = nullptr;
        break;
    }
    case SIGNALS:
        out->kind = SRC_SIGNALS;
        out->fd = reinterpret_cast<signal_set *>(h)->fd;
        break;
    case WATCH:
        out->kind = SRC_WATCH;
        out->fd = reinterpret_cast<watch_set *>(h)->fd;
        break;
    default:
        if (!class_table[h->cls].source) return bad_argument(L, pos, fname, SOURCE_WORDS);
        out->kind = SRC_PLUGGED;
        break;
    }
    return 0;
}

// Fills p (slots_of(s) entries) and returns when the source is due without an event:
// at once (now) for what is to be told already.
int64_t prepare_source(source &s, struct pollfd *p, int64_t now) {
    if (s.kind == SRC_PLUGGED) {
        for (int k = 0; k < SOURCE_FDS; ++k) p[k] = {-1, 0, 0};
        return ops_of(s)->prepare(s.obj, p, now);
    }
    *p = {s.fd, POLLIN, 0};
    if (s.always) return now;
    if (s.kind == SRC_WATCH)
        return watch_pending(reinterpret_cast<watch_set *>(s.obj)) ? now : NO_DEADLINE;
    if (s.kind != SRC_CHILD) return NO_DEADLINE;
    child_proc *c = reinterpret_cast<child_proc *>(s.obj);
    // An end reaped elsewhere, not yet reported; or, without a pidfd, an exit before
    // SIGCHLD was blocked, which left no signal behind.
    if (c->reported) return NO_DEADLINE;
    if (c->lost || c->reaped || (s.fd == -1 && child_reap(c) != 0)) return now;
    return kill_due(c);
}

// What one round of collecting gathered: events, and the first failure, which the
// wait tells only when the round has no event (and then marks told).
struct round {
    event *ev;
    size_t got;
    bool failed;
    source failed_src;
    char why[256];
};

void child_failure(round &r, const source &s, int e) {
    if (r.failed) return;
    r.failed = true;
    r.failed_src = s;
    snprintf(r.why, sizeof r.why, "Error, failed to waitpid(%d): %s",
             static_cast<int>(reinterpret_cast<child_proc *>(s.obj)->pid), strerror(e));
}

void tell_failure(const source &s) {
    if (s.kind == SRC_CHILD) {
        child_proc *c = reinterpret_cast<child_proc *>(s.obj);
        if (c->lost) c->reported = true;
    } else if (s.kind == SRC_PLUGGED && ops_of(s)->told) {
        ops_of(s)->told(s.obj);
    }
}

// Collects what the source has to tell after a poll (p holds its revents).
void collect_source(source &s, struct pollfd *p, int64_t now, bool chld_came, round &r) {
    short re = p->revents;
    switch (s.kind) {
    case SRC_PLUGGED: {
        const source_ops *ops = ops_of(s);
        bool any = false;
        for (int k = 0; k < SOURCE_FDS; ++k) any = any || p[k].revents;
        if (!any && s.due > now && !(chld_came && wants_sigchld(s))) return;
        char why[sizeof r.why];
        int k = ops->collect(s.obj, p, now, r.ev + r.got, static_cast<int>(room_of(s)), why,
                             sizeof why);
        if (k < 0) {
            if (!r.failed) {
                r.failed = true;
                r.failed_src = s;
                memcpy(r.why, why, sizeof why);
            }
            return;
        }
        r.got += static_cast<size_t>(k);
        s.due = prepare_source(s, p, now);
        return;
    }
    case SRC_CHILD: {
        child_proc *c = reinterpret_cast<child_proc *>(s.obj);
        if (c->reported) return;
        if (kill_due(c) <= now) {
            c->kill_at = 0;
            child_send(c, SIGKILL);
        }
        s.due = kill_due(c);
        if (!c->reaped && !c->lost) {
            if (s.fd != -1 && !re) return;
            if (child_reap(c) == 0) return;
        }
        if (!c->reaped) {
            // Reaped elsewhere (or the reap failed).
            child_failure(r, s, c->lost ? ECHILD : errno);
            return;
        }
        c->reported = true;
        s.due = NO_DEADLINE;
        event &e = r.ev[r.got++];
        memset(&e, 0, sizeof e);
        e.kind = EV_EXIT;
        e.a = static_cast<int32_t>(c->pid);
        e.b = c->status;
        return;
    }
    case SRC_SIGNALS: {
        if (!re) return;
        int k = read_signals(reinterpret_cast<signal_set *>(s.obj), r.ev + r.got,
                             SIGNAL_EVENT_ROOM);
        if (k > 0) r.got += static_cast<size_t>(k);
        return;
    }
    case SRC_WATCH: {
        watch_set *w = reinterpret_cast<watch_set *>(s.obj);
        if (!re && !watch_pending(w)) return;
        int k = read_watch(w, r.ev + r.got, WATCH_EVENTS_PER_WAIT);
        if (k > 0) r.got += static_cast<size_t>(k);
        s.due = watch_pending(w) ? now : NO_DEADLINE;
        return;
    }
    case SRC_FD: {
        if (s.always) re = POLLIN;
        if (!re) return;
        event &e = r.ev[r.got++];
        memset(&e, 0, sizeof e);
        e.kind = EV_FD;
        e.a = s.fd;
        e.readable = (re & (POLLIN | POLLPRI)) != 0;
        e.hangup = (re & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        return;
    }
    }
}

// Checks the sources of a wait's arguments from 2 to top (values or lists of them)
// and, when out is given, records them (within cap). 0, or the number of results of
// the failure pushed.
int take_sources(lua_State *L, int top, source *out, int cap, int *n) {
    source s;
    for (int i = 2; i <= top; ++i) {
        int t = lua_type(L, i);
        if (t == LUA_TNIL) continue;
        if (t != LUA_TTABLE) {
            int r = check_source(L, i, i, "wait", &s);
            if (r) return r;
            if (s.kind == SRC_CHILD && !s.obj) continue;
            if (out && *n < cap) out[*n] = s;
            if (!out || *n < cap) ++*n;
            continue;
        }
        for (int k = 1;; ++k) {
            lua_rawgeti(L, i, k);
            if (lua_isnil(L, -1)) {
                lua_pop(L, 1);
                break;
            }
            int r = lua_type(L, -1) == LUA_TTABLE ? bad_argument(L, i, "wait", SOURCE_WORDS)
                                                  : check_source(L, -1, i, "wait", &s);
            if (r) return r;
            lua_pop(L, 1);
            if (s.kind == SRC_CHILD && !s.obj) continue;
            if (out && *n < cap) out[*n] = s;
            if (!out || *n < cap) ++*n;
        }
    }
    return 0;
}

}  // namespace

void sweep_set(lua_State *L, object_head *h);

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
    reaper_wait_begins();
    // What sets hold and can tell nothing more leaves them here, where Lua is at hand.
    for (int i = 0; i < n; ++i)
        if (src[i].obj && src[i].obj->cls == WAIT_SET && !src[i].obj->closed) sweep_set(L, src[i].obj);
    size_t room = 0;
    bool need_chld = false;
    int slots = 0;
    for (int i = 0; i < n; ++i) {
        room += room_of(src[i]);
        if (wants_sigchld(src[i])) need_chld = true;
        slots += slots_of(src[i]);
    }
    struct pollfd *pfd =
        static_cast<struct pollfd *>(lua_newuserdata(L, sizeof(struct pollfd) * (slots + 1)));
    // The events' room is the C heap's: a set's may be large, and collecting it each
    // wait would cost the collector; freed before any push below.
    event *ev = static_cast<event *>(::malloc(sizeof(event) * (room + 1)));
    if (!ev) return fail(L, "Error, out of memory");
    round rd;
    rd.ev = ev;
    rd.got = 0;
    rd.failed = false;

    // No Lua call from here until the SIGCHLD reader is closed: a push may raise.
    enum { OK, WAIT_FAILED, NOT_OPEN, FAILED } outcome = OK;
    int failed_errno = 0;
    int bad_fd = -1;
    {
        sigchld_reader chld;
        int npoll = slots;
        int64_t now = monotonic_ms();
        if (need_chld && chld.open() != 0) {
            outcome = WAIT_FAILED;
            failed_errno = errno;
        }
        int64_t due = NO_DEADLINE;  // the earliest any source is due at
        for (int i = 0, slot = 0; i < n && outcome == OK; slot += slots_of(src[i]), ++i) {
            src[i].due = prepare_source(src[i], pfd + slot, now);
            if (src[i].due < due) due = src[i].due;
        }
        if (need_chld && outcome == OK) {
            pfd[npoll].fd = chld.fd;
            pfd[npoll].events = POLLIN;
            ++npoll;
        }
        int64_t deadline = timeout > 0 ? now + timeout : 0;
        int wait_ms = timeout;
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
            for (int i = 0, slot = 0; i < n && pr > 0; slot += slots_of(src[i]), ++i)
                if (src[i].kind != SRC_PLUGGED && pfd[slot].fd >= 0 &&
                    (pfd[slot].revents & POLLNVAL)) {
                    outcome = NOT_OPEN;
                    bad_fd = pfd[slot].fd;
                }
            if (outcome != OK) break;
            now = monotonic_ms();
            due = NO_DEADLINE;
            // Reapers last: the children of the wait are reaped by then, and what a
            // reaper finds first is then an adopted one, not a zombie of the script's.
            for (int pass = 0; pass < 2 && pr >= 0; ++pass)
                for (int i = 0, slot = 0; i < n; slot += slots_of(src[i]), ++i) {
                    if (reaps_last(src[i]) != (pass == 1)) continue;
                    collect_source(src[i], pfd + slot, now, chld_came, rd);
                    if (src[i].due < due) due = src[i].due;
                }
            // With other events of the moment a failure waits for the next wait, which
            // tells it at once: never lost, and no event lost for it.
            if (rd.failed && rd.got == 0) {
                outcome = FAILED;
                tell_failure(rd.failed_src);
                break;
            }
            if (rd.got || rd.failed || timeout == 0) break;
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
    if (outcome != OK) ::free(ev);
    switch (outcome) {
    case WAIT_FAILED: return fail(L, "Error, failed to wait: %s", strerror(failed_errno));
    case NOT_OPEN: return fail(L, "Error, descriptor %d is not open", bad_fd);
    case FAILED: return fail(L, "%s", rd.why);
    case OK: break;
    }
    bool ok = push_events(L, ev, rd.got);
    ::free(ev);
    for (int i = 0; i < n; ++i)
        if (src[i].kind == SRC_WATCH) watch_prune(reinterpret_cast<watch_set *>(src[i].obj));
    if (!ok) {
        lua_pop(L, 1);
        return fail(L, "Error, out of memory");
    }
    return 1;
}

// Wait sets. The descriptors of the members stay registered in an epoll set between
// waits; a wait polls that one descriptor and asks only the members epoll names, the
// members due, and (after a SIGCHLD) the children without a pidfd.
namespace {

struct wait_set {
    object_head head;
    int epfd;
    int count, capacity;
    source *members;     // heap
    struct pollfd *reg;  // heap, SOURCE_FDS per member: what epoll has, and revents
    int *dynamic;        // heap, capacity: the members asked at every wait, ndynamic of them
    int ndynamic;
    bool dynamic_stale;  // members changed since dynamic was made
    int *turn;           // heap, capacity: the last collect that took the member
    int turns;
    int *todo;           // heap, capacity: the members one collect takes
    size_t room;
    int anchor;          // registry reference of the table that keeps members alive
    int chld_members;    // members that want SIGCHLD
    bool failed;         // a member's failure is to be told: failed_src, why
    source failed_src;
    char why[256];
};

const char *const SET_SOURCE_WORDS = "source";

// Members whose descriptors or deadline can change: asked at every wait. The others
// (descriptors, signal sets) wait in epoll alone.
bool is_dynamic(const source &s) {
    // children too: a terminate may give one a deadline at any time
    return s.kind == SRC_PLUGGED || s.kind == SRC_WATCH || s.always || s.kind == SRC_CHILD;
}

uint32_t epoll_bits(short events) {
    uint32_t e = 0;
    if (events & POLLIN) e |= EPOLLIN;
    if (events & POLLPRI) e |= EPOLLPRI;
    if (events & POLLOUT) e |= EPOLLOUT;
    return e;
}

// Registers (or moves) the member's slot k in epoll as p asks; false with errno.
bool register_slot(wait_set *set, int i, int k, const struct pollfd &p) {
    struct pollfd &r = set->reg[i * SOURCE_FDS + k];
    if (r.fd == p.fd && r.events == p.events) return true;
    if (r.fd >= 0) ::epoll_ctl(set->epfd, EPOLL_CTL_DEL, r.fd, nullptr);
    r.fd = -1;
    r.events = 0;
    if (p.fd < 0) return true;
    struct epoll_event ee;
    memset(&ee, 0, sizeof ee);
    ee.events = epoll_bits(p.events);
    ee.data.u64 = static_cast<uint64_t>(i) * SOURCE_FDS + static_cast<uint64_t>(k);
    if (::epoll_ctl(set->epfd, EPOLL_CTL_ADD, p.fd, &ee) != 0) return false;
    r.fd = p.fd;
    r.events = p.events;
    return true;
}

// Takes member i out; the last one moves into its place, its registrations along.
void drop_member(wait_set *set, int i) {
    source &gone = set->members[i];
    if (wants_sigchld(gone)) --set->chld_members;
    set->room -= room_of(gone);
    // A closed object's descriptors left epoll with their files; their numbers may be
    // another member's by now, whose registration a delete would take.
    bool closed = gone.obj && gone.obj->closed;
    for (int k = 0; k < SOURCE_FDS; ++k) {
        struct pollfd &r = set->reg[i * SOURCE_FDS + k];
        if (r.fd >= 0 && !closed) ::epoll_ctl(set->epfd, EPOLL_CTL_DEL, r.fd, nullptr);
        r = {-1, 0, 0};
    }
    int last = set->count - 1;
    if (i != last) {
        set->members[i] = set->members[last];
        set->turn[i] = set->turn[last];
        for (int k = 0; k < SOURCE_FDS; ++k) {
            struct pollfd r = set->reg[last * SOURCE_FDS + k];
            set->reg[last * SOURCE_FDS + k] = {-1, 0, 0};
            if (r.fd < 0) continue;
            struct epoll_event ee;
            memset(&ee, 0, sizeof ee);
            ee.events = epoll_bits(r.events);
            ee.data.u64 = static_cast<uint64_t>(i) * SOURCE_FDS + static_cast<uint64_t>(k);
            if (::epoll_ctl(set->epfd, EPOLL_CTL_MOD, r.fd, &ee) == 0)
                set->reg[i * SOURCE_FDS + k] = {r.fd, r.events, 0};
        }
    }
    set->count = last;
    set->dynamic_stale = true;
}

// A member that can tell nothing more: closed, or a child whose end was told.
bool member_done(const source &s) {
    if (!s.obj) return false;
    if (s.obj->closed) return true;
    return s.kind == SRC_CHILD && reinterpret_cast<const child_proc *>(s.obj)->reported;
}

void refresh_dynamic(wait_set *set) {
    if (!set->dynamic_stale) return;
    set->ndynamic = 0;
    for (int i = 0; i < set->count; ++i)
        if (is_dynamic(set->members[i])) set->dynamic[set->ndynamic++] = i;
    set->dynamic_stale = false;
}

int64_t set_prepare(object_head *obj, struct pollfd *pfd, int64_t now) {
    wait_set *set = reinterpret_cast<wait_set *>(obj);
    pfd[0] = {set->epfd, POLLIN, 0};
    int64_t due = set->failed ? now : NO_DEADLINE;
    // Members done with left at the wait's sweep, before this.
    refresh_dynamic(set);
    for (int j = 0; j < set->ndynamic; ++j) {
        int i = set->dynamic[j];
        source &s = set->members[i];
        struct pollfd p[SOURCE_FDS];
        s.due = prepare_source(s, p, now);
        if (s.kind == SRC_PLUGGED)
            for (int k = 0; k < SOURCE_FDS; ++k)
                if (!register_slot(set, i, k, p[k])) s.due = now;  // asked at once instead
        if (s.due < due) due = s.due;
    }
    return due;
}

int set_collect(object_head *obj, const struct pollfd *pfd, int64_t now, event *ev, int room,
                char *why, size_t why_len) {
    wait_set *set = reinterpret_cast<wait_set *>(obj);
    if (set->failed) {
        snprintf(why, why_len, "%s", set->why);
        return -1;
    }
    int turn = ++set->turns;
    int ntodo = 0;
    if (pfd[0].revents & POLLIN) {
        struct epoll_event ready[64];
        for (;;) {
            int k = ::epoll_wait(set->epfd, ready, 64, 0);
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) {
                snprintf(why, why_len, "Error, failed to wait: %s", strerror(errno));
                return -1;
            }
            for (int j = 0; j < k; ++j) {
                uint64_t at = ready[j].data.u64;
                if (at >= static_cast<uint64_t>(set->count) * SOURCE_FDS) continue;
                short re = 0;
                if (ready[j].events & EPOLLIN) re |= POLLIN;
                if (ready[j].events & EPOLLPRI) re |= POLLPRI;
                if (ready[j].events & EPOLLOUT) re |= POLLOUT;
                if (ready[j].events & EPOLLHUP) re |= POLLHUP;
                if (ready[j].events & EPOLLERR) re |= POLLERR;
                set->reg[at].revents = re;
                int i = static_cast<int>(at / SOURCE_FDS);
                if (set->turn[i] != turn) {
                    set->turn[i] = turn;
                    set->todo[ntodo++] = i;
                }
            }
            if (k < 64) break;
        }
    }
    bool chld = set->chld_members > 0;
    refresh_dynamic(set);
    for (int j = 0; j < set->ndynamic; ++j) {
        int i = set->dynamic[j];
        const source &s = set->members[i];
        if (set->turn[i] == turn || (s.due > now && !(chld && wants_sigchld(s)))) continue;
        set->turn[i] = turn;
        set->todo[ntodo++] = i;
    }
    round rd;
    rd.ev = ev;
    rd.got = 0;
    rd.failed = false;
    for (int pass = 0; pass < 2; ++pass)
    for (int j = 0; j < ntodo; ++j) {
        int i = set->todo[j];
        source &s = set->members[i];
        if (reaps_last(s) != (pass == 1)) continue;
        struct pollfd *r = set->reg + i * SOURCE_FDS;
        struct pollfd p[SOURCE_FDS];
        for (int k = 0; k < SOURCE_FDS; ++k) {
            p[k] = r[k];
            r[k].revents = 0;
        }
        // No room left for it: level-triggered, or due at once, it comes again.
        if (member_done(s) || rd.got + room_of(s) > static_cast<size_t>(room)) continue;
        if (s.kind != SRC_PLUGGED) p[0].fd = s.fd;
        collect_source(s, p, now, chld && wants_sigchld(s), rd);
        if (s.kind == SRC_WATCH) watch_prune(reinterpret_cast<watch_set *>(s.obj));
    }
    // Members told their last leave at the next wait's sweep, which lets their objects go.
    if (rd.failed && rd.got == 0) {
        set->failed = true;
        set->failed_src = rd.failed_src;
        memcpy(set->why, rd.why, sizeof set->why);
        snprintf(why, why_len, "%s", rd.why);
        return -1;
    }
    return static_cast<int>(rd.got);
}

void set_told(object_head *obj) {
    wait_set *set = reinterpret_cast<wait_set *>(obj);
    if (!set->failed) return;
    set->failed = false;
    tell_failure(set->failed_src);
}

// Most events one wait takes from a set: its room is memory each wait allocates, so
// it stays bounded however many members there are; the rest are told by the next.
constexpr size_t SET_ROOM = 512;
static_assert(SET_ROOM >= WATCH_EVENTS_PER_WAIT && SET_ROOM >= SIGNAL_EVENT_ROOM,
              "a set has room for any one member");

size_t set_room(const object_head *obj) {
    size_t room = reinterpret_cast<const wait_set *>(obj)->room;
    return room < SET_ROOM ? room : SET_ROOM;
}

bool set_wants_sigchld(const object_head *obj) {
    return reinterpret_cast<const wait_set *>(obj)->chld_members > 0;
}

void set_release(lua_State *L, wait_set *set) {
    if (set->head.closed) return;
    set->head.closed = true;
    ::close(set->epfd);
    set->epfd = -1;
    ::free(set->members);
    ::free(set->reg);
    ::free(set->dynamic);
    ::free(set->turn);
    ::free(set->todo);
    set->members = nullptr;
    set->reg = nullptr;
    set->dynamic = set->turn = set->todo = nullptr;
    set->count = set->capacity = 0;
    luaL_unref(L, LUA_REGISTRYINDEX, set->anchor);
    set->anchor = LUA_NOREF;
}

// The anchor of a member object: keyed by its block, so that it can be let go of
// where only the block is at hand.
void unanchor(lua_State *L, wait_set *set, object_head *obj) {
    if (!obj) return;
    lua_rawgeti(L, LUA_REGISTRYINDEX, set->anchor);
    lua_pushlightuserdata(L, obj);
    lua_pushnil(L);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

// Drops the members that can tell nothing more and lets their objects go: of the kinds
// asked at every wait, or, with all, every member (closed descriptors and signal sets
// are never named by epoll again, so only a full look finds them). Sets no key and
// makes nothing: it cannot raise.
void sweep_members(lua_State *L, wait_set *set, bool all) {
    if (!all) refresh_dynamic(set);
    // From the top down: a drop moves the last member into the place it frees.
    for (int j = (all ? set->count : set->ndynamic) - 1; j >= 0; --j) {
        int i = all ? j : set->dynamic[j];
        if (!member_done(set->members[i])) continue;
        object_head *obj = set->members[i].obj;
        drop_member(set, i);
        unanchor(L, set, obj);
    }
}

// The members' index of the source at idx, or -1.
int find_member(const wait_set *set, const source &s) {
    for (int i = 0; i < set->count; ++i) {
        const source &m = set->members[i];
        if (s.obj ? m.obj == s.obj : (!m.obj && m.fd == s.fd)) return i;
    }
    return -1;
}

// Adds one checked source; 0, or the results of the failure pushed. The object is
// anchored first: a failure after leaves it anchored, harmless until removed.
int add_member(lua_State *L, wait_set *set, int idx, const source &s) {
    if (find_member(set, s) >= 0) return 0;
    // Before the room grows, what is done with gives its own back.
    if (set->count == set->capacity) sweep_members(L, set, true);
    if (s.obj) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, set->anchor);
        lua_pushlightuserdata(L, s.obj);
        lua_pushvalue(L, idx);
        lua_rawset(L, -3);
        lua_pop(L, 1);
    }
    if (set->count == set->capacity) {
        int cap = set->capacity ? set->capacity * 2 : 8;
        size_t n = static_cast<size_t>(cap);
        source *m = static_cast<source *>(::realloc(set->members, sizeof(source) * n));
        if (m) set->members = m;
        struct pollfd *r = m ? static_cast<struct pollfd *>(
                                   ::realloc(set->reg, sizeof(struct pollfd) * n * SOURCE_FDS))
                             : nullptr;
        if (r) set->reg = r;
        int *lists[3] = {set->dynamic, set->turn, set->todo};
        for (int k = 0; k < 3 && r; ++k) {
            int *q = static_cast<int *>(::realloc(lists[k], sizeof(int) * n));
            if (!q) r = nullptr;
            else lists[k] = q;
        }
        set->dynamic = lists[0];
        set->turn = lists[1];
        set->todo = lists[2];
        if (!r) return fail(L, "Error, out of memory");
        set->capacity = cap;
    }
    int i = set->count;
    for (int k = 0; k < SOURCE_FDS; ++k) set->reg[i * SOURCE_FDS + k] = {-1, 0, 0};
    set->members[i] = s;
    set->members[i].due = NO_DEADLINE;
    set->turn[i] = 0;
    // Descriptors that never change are registered once, here.
    if (s.kind != SRC_PLUGGED && s.fd >= 0) {
        struct pollfd p = {s.fd, POLLIN, 0};
        if (!register_slot(set, i, 0, p)) {
            int e = errno;
            if (e == EPERM && s.kind == SRC_FD) {
                set->members[i].always = true;
            } else if (e == EBADF) {
                return fail(L, "Error, descriptor %d is not open", s.fd);
            } else if (e == EEXIST) {
                return fail(L, "Error, descriptor %d is in the wait set already", s.fd);
            } else {
                return fail(L, "Error, failed to add descriptor %d to the wait set: %s", s.fd,
                            strerror(e));
            }
        }
    }
    ++set->count;
    if (wants_sigchld(s)) ++set->chld_members;
    set->room += room_of(s);
    set->dynamic_stale = true;
    return 0;
}

}  // namespace

void sweep_set(lua_State *L, object_head *h) { sweep_members(L, reinterpret_cast<wait_set *>(h), false); }

const source_ops wait_set_source = {0,       false,   set_prepare,       set_collect,
                                    set_room, set_wants_sigchld, set_told};

int wait_set_shown_fd(const object_head *h) { return reinterpret_cast<const wait_set *>(h)->epfd; }

int set(lua_State *L) {
    if (!lua_checkstack(L, 3)) return 0;
    wait_set *ws = static_cast<wait_set *>(new_object(L, WAIT_SET, sizeof(wait_set)));
    if (!ws) return fail(L, "Error, out of memory");
    ws->epfd = -1;
    ws->anchor = LUA_NOREF;
    lua_newtable(L);
    ws->anchor = luaL_ref(L, LUA_REGISTRYINDEX);
    int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        luaL_unref(L, LUA_REGISTRYINDEX, ws->anchor);
        ws->anchor = LUA_NOREF;
        return fail(L, "Error, failed to make a wait set: %s", strerror(e));
    }
    ws->epfd = fd;
    ws->head.closed = false;
    return 1;
}

int set_add(lua_State *L) {
    int nret;
    wait_set *ws = static_cast<wait_set *>(method_self(L, WAIT_SET, "add", &nret));
    if (!ws) return nret;
    int top = lua_gettop(L);
    for (int i = 2; i <= top; ++i) {
        source s;
        int r = check_source(L, i, i, "add", &s);
        if (r) return r;
        if (s.obj && s.obj->cls == WAIT_SET) return bad_argument(L, i, "add", SET_SOURCE_WORDS);
        if (s.kind == SRC_CHILD && !s.obj) continue;
        r = add_member(L, ws, i, s);
        if (r) return r;
    }
    lua_pushboolean(L, 1);
    return 1;
}

int set_remove(lua_State *L) {
    int nret;
    wait_set *ws = static_cast<wait_set *>(method_self(L, WAIT_SET, "remove", &nret));
    if (!ws) return nret;
    int top = lua_gettop(L);
    for (int i = 2; i <= top; ++i) {
        source s;
        object_head *h = any_object(L, i);
        if (h && h->closed) {
            s = {SRC_PLUGGED, h, -1, NO_DEADLINE, false};
        } else {
            int r = check_source(L, i, i, "remove", &s);
            if (r) return r;
            if (s.kind == SRC_CHILD) s.obj = h;
        }
        int at = find_member(ws, s);
        if (at < 0) continue;
        drop_member(ws, at);
        if (s.obj) unanchor(L, ws, s.obj);
    }
    lua_pushboolean(L, 1);
    return 1;
}

int set_count(lua_State *L) {
    int nret;
    wait_set *ws = static_cast<wait_set *>(method_self(L, WAIT_SET, "count", &nret));
    if (!ws) return nret;
    sweep_members(L, ws, true);
    push_int(L, ws->count);
    return 1;
}

int set_fd(lua_State *L) {
    int nret;
    wait_set *ws = static_cast<wait_set *>(method_self(L, WAIT_SET, "fd", &nret));
    if (!ws) return nret;
    push_int(L, ws->epfd);
    return 1;
}

int set_close(lua_State *L) {
    int nret;
    wait_set *ws = static_cast<wait_set *>(method_self(L, WAIT_SET, "close", &nret));
    if (!ws) return nret;
    set_release(L, ws);
    lua_pushboolean(L, 1);
    return 1;
}

int set_gc(lua_State *L) {
    wait_set *ws = static_cast<wait_set *>(to_object(L, 1, WAIT_SET));
    if (ws) set_release(L, ws);
    return 0;
}

}  // namespace supervise
}  // namespace runwright
