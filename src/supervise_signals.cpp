// Signals as events: a set of signals blocked and read through a signalfd.
#include "supervise.h"

#include <errno.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace runwright {
namespace supervise {

namespace {

// Turns chosen signals into events a script reads from a descriptor. signals checks each argument
// through collect, blocks the set, opens a signalfd over it and puts the default dispositions in
// place, saving the earlier ones. read_signals drains the descriptor into event records, which
// signals_read pushes. give_back undoes the whole arrangement, called by close or, for an object
// still open, by the collector. The shared taken_signals keeps two objects from claiming one
// signal, and SIGKILL, SIGSTOP and the signals of faults and aborts are refused.
bool takeable(int sig) {
    switch (sig) {
    case SIGKILL: case SIGSTOP:
    case SIGSEGV: case SIGBUS: case SIGFPE: case SIGILL: case SIGTRAP: case SIGABRT: case SIGSYS:
        return false;
    default:
        return true;
    }
}

// Adds the signal at idx to want; 0 or the number of results of the failure.
int collect(lua_State *L, int idx, int pos, sigset_t *want, int *count) {
    int sig = signal_arg(L, idx);
    if (sig <= 0) return signal_failure(L, idx, pos, "signals", sig);
    char buf[SIGNAL_NAME_SIZE];
    if (!takeable(sig))
        return fail(L, "Error, signal %s cannot be taken", signal_name(sig, buf, sizeof buf));
    // signals adds to taken_signals after the signalfd exists, so a signal given twice in one call
    // passes here: it counts twice but is in the set once.
    if (sigismember(&taken_signals, sig))
        return fail(L, "Error, signal %s is already taken", signal_name(sig, buf, sizeof buf));
    sigaddset(want, sig);
    ++*count;
    return 0;
}

// Gives the signals back: dispositions first, so that a signal still pending meets
// the handler it had, then the mask.
void give_back(signal_set *set) {
    sigset_t unblock;
    sigemptyset(&unblock);
    // previous is indexed by signal number, so this loop has to cover the same range as the one in
    // signals that filled it.
    for (int sig = 1; sig < SIGNAL_LIMIT && sig < NSIG; ++sig) {
        if (!sigismember(&set->taken, sig)) continue;
        ::sigaction(sig, &set->previous[sig], nullptr);
        // A signal that was blocked before the object took it stays blocked: with SIGHUP free and
        // SIGTERM blocked beforehand, only SIGHUP is unblocked.
        if (!sigismember(&set->was_blocked, sig)) sigaddset(&unblock, sig);
        sigdelset(&taken_signals, sig);
    }
    ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    ::close(set->fd);
    set->fd = -1;
    set->head.closed = true;
}

}  // namespace

int signals(lua_State *L) {
    if (!lua_checkstack(L, 3)) return 0;
    sigset_t want;
    sigemptyset(&want);
    int count = 0;
    if (lua_type(L, 1) == LUA_TTABLE) {
        for (int i = 1;; ++i) {
            // The list ends at the first nil, so entries after a hole are not read.
            lua_rawgeti(L, 1, i);
            if (lua_isnil(L, -1)) {
                lua_pop(L, 1);
                break;
            }
            int r = collect(L, -1, i, &want, &count);
            if (r) return r;
            lua_pop(L, 1);
        }
    } else {
        int top = lua_gettop(L);
        for (int i = 1; i <= top; ++i) {
            int r = collect(L, i, i, &want, &count);
            if (r) return r;
        }
    }
    if (count == 0) return fail(L, "Error, no signal given to 'signals'");

    signal_set *set = static_cast<signal_set *>(new_object(L, SIGNALS, sizeof(signal_set)));

    if (!set) return fail(L, "Error, out of memory");
    set->fd = -1;
    set->head.closed = true;  // until it holds what it must give back
    sigset_t old;
    ::sigprocmask(SIG_BLOCK, &want, &old);
    // The set is blocked by now; a signal left unblocked would act by its disposition instead of
    // waiting to be read here.
    int fd = ::signalfd(-1, &want, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd == -1) {
        int e = errno;
        sigset_t unblock;
        sigemptyset(&unblock);
        // Undoes only what this call blocked: a signal in old was blocked already and must stay
        // so.
        for (int sig = 1; sig < SIGNAL_LIMIT && sig < NSIG; ++sig)
            if (sigismember(&want, sig) && !sigismember(&old, sig)) sigaddset(&unblock, sig);
        ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
        return fail(L, "Error, failed to create signalfd: %s", strerror(e));
    }
    set->fd = fd;
    set->taken = want;
    sigemptyset(&set->was_blocked);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < SIGNAL_LIMIT && sig < NSIG; ++sig) {
        if (!sigismember(&want, sig)) continue;
        if (sigismember(&old, sig)) sigaddset(&set->was_blocked, sig);
        ::sigaction(sig, &dfl, &set->previous[sig]);
        sigaddset(&taken_signals, sig);
    }
    // From here on the object has something to give back, and signals_gc will act on it.
    set->head.closed = false;
    return 1;
}

// Stores up to room events and returns their number, 0 when nothing is pending, or -1 with errno
// set.
int read_signals(signal_set *set, event *ev, int room) {
    int n = 0;
    while (n < room) {
        struct signalfd_siginfo info[16];
        // Reads go in batches of at most 16: a room of 40 is asked for as 16, 16 and 8.
        int want = room - n < 16 ? room - n : 16;
        ssize_t r = ::read(set->fd, info, sizeof info[0] * static_cast<size_t>(want));
        if (r == -1) {
            if (errno == EINTR) continue;
            // The descriptor is non-blocking, so EAGAIN means the pending signals have run out,
            // not a failure.
            if (errno == EAGAIN) break;
            return -1;
        }
        int got = static_cast<int>(static_cast<size_t>(r) / sizeof info[0]);
        for (int i = 0; i < got; ++i) {
            event &e = ev[n++];
            memset(&e, 0, sizeof e);
            e.kind = EV_SIGNAL;
            e.a = static_cast<int32_t>(info[i].ssi_signo);
            e.b = static_cast<int32_t>(info[i].ssi_pid);
            e.c = static_cast<int32_t>(info[i].ssi_uid);
        }
        // A short batch means the queue was emptied, which saves one more read just to meet
        // EAGAIN.
        if (got < want) break;
    }
    return n;
}

int signals_read(lua_State *L) {
    int nret;
    signal_set *set = static_cast<signal_set *>(method_self(L, SIGNALS, "read", &nret));
    if (!set) return nret;
    event ev[SIGNAL_EVENT_ROOM];
    int n = read_signals(set, ev, SIGNAL_EVENT_ROOM);
    if (n < 0) return fail(L, "Error, failed to read signals: %s", strerror(errno));
    if (!push_events(L, ev, static_cast<size_t>(n))) {
        lua_pop(L, 1);
        return fail(L, "Error, out of memory");
    }
    return 1;
}

int signals_fd(lua_State *L) {
    int nret;
    signal_set *set = static_cast<signal_set *>(method_self(L, SIGNALS, "fd", &nret));
    if (!set) return nret;
    push_int(L, set->fd);
    return 1;
}

int signals_close(lua_State *L) {
    int nret;
    signal_set *set = static_cast<signal_set *>(method_self(L, SIGNALS, "close", &nret));
    if (!set) return nret;
    give_back(set);
    lua_pushboolean(L, 1);
    return 1;
}

int signals_gc(lua_State *L) {
    signal_set *set = static_cast<signal_set *>(to_object(L, 1, SIGNALS));
    // After close the descriptor number may belong to something else, so a closed object must not
    // be given back twice.
    if (set && !set->head.closed) give_back(set);
    return 0;
}

}  // namespace supervise
}  // namespace runwright
