// invoke, child status and process control.
#include "internal.h"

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
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace runwright {

namespace {

struct argv_owner {
    char *slot[ARGV_SLOTS] = {};
    ~argv_owner() { argv_release(slot); }
};

// Reads list[i] under lua_pcall, so that an error raised by the read (an __index
// that fails or yields, or no memory for a number's text) cannot strand the words
// copied so far: they are freed before the error goes on.
int table_get(lua_State *L) {
    lua_gettable(L, 1);
    if (lua_type(L, -1) == LUA_TNUMBER) lua_tolstring(L, -1, nullptr);
    return 1;
}

// SIGCHLD stays blocked in the calling thread from the clone until the child is
// reaped, so that a host reaping in its own SIGCHLD handler cannot take our
// child first; the handler runs once the mask opens again. A SIGCHLD the wait
// took from a signalfd is given back first, so the host still sees it.
struct sigchld_hold {
    sigset_t saved;
    bool active = false;
    sigchld_handback back;
    void release() {
        if (!active) return;
        active = false;
        back.give_back();
        ::sigprocmask(SIG_SETMASK, &saved, nullptr);
    }
};

// Both waits return 0, or the errno of a failed waitpid.
int wait_child(pid_t pid, int *status) {
    *status = 0;
    return waitpid_retry(pid, status, 0) == -1 ? errno : 0;
}

// Readable when the child has ended: its pidfd, else (kernels before 5.3) a
// signalfd for the held SIGCHLD; -1 when neither can be had, and then the wait
// looks again every 10 ms.
int end_waker(pid_t pid, bool *by_signal) {
    *by_signal = false;
    int fd = pidfd_open_for(pid);
    if (fd >= 0) return fd;
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    fd = ::signalfd(-1, &chld, SFD_NONBLOCK | SFD_CLOEXEC);
    *by_signal = fd >= 0;
    return fd;
}

// Waits for the child while draining its pipe, so that a command writing more
// than the pipe holds cannot block; keeps the first `cap` bytes. Returns when the
// command itself has ended, even if a descendant still holds the write end.
// *len is what was kept, or -1 when nothing could be read at all.
int wait_draining(pid_t pid, int *status, int rfd, char *buf, size_t cap, ssize_t *len,
                  sigchld_hold &hold) {
    bool by_signal;
    fd_owner waker(end_waker(pid, &by_signal));
    size_t kept = 0;
    bool eof = false, got = false;
    char scratch[4096];
    auto drain = [&]() {
        for (;;) {
            char *dst = scratch;
            size_t room = sizeof scratch;
            if (buf && kept < cap) {
                dst = buf + kept;
                room = cap - kept;
            }
            ssize_t r = ::read(rfd, dst, room);
            if (r > 0) {
                got = true;
                if (dst != scratch) kept += static_cast<size_t>(r);
                continue;
            }
            if (r == 0) {
                eof = got = true;
            } else if (errno == EINTR) {
                continue;
            }
            return;
        }
    };
    auto take_signals = [&]() {
        signalfd_siginfo si[4];
        for (;;) {
            ssize_t r = ::read(waker.fd, si, sizeof si);
            if (r < 0 && errno == EINTR) continue;
            if (r < static_cast<ssize_t>(sizeof si[0])) return;
            size_t n = static_cast<size_t>(r) / sizeof si[0];
            for (size_t i = 0; i < n; ++i) hold.back.took(si[i], pid);
        }
    };
    for (;;) {
        *status = 0;
        pid_t r = ::waitpid(pid, status, eof ? 0 : WNOHANG);
        if (r == pid) break;
        if (r == -1) {
            if (errno == EINTR) continue;
            return errno;
        }
        struct pollfd pf[2] = {{rfd, POLLIN, 0}, {waker.fd, POLLIN, 0}};
        int n = ::poll(pf, waker.fd >= 0 ? 2 : 1, waker.fd >= 0 ? -1 : 10);
        if (n > 0 && (pf[0].revents & (POLLIN | POLLHUP | POLLERR))) drain();
        if (n > 0 && by_signal && (pf[1].revents & POLLIN)) take_signals();
    }
    if (!eof) drain();  // what the command wrote just before it ended
    *len = got || !buf ? static_cast<ssize_t>(kept) : -1;
    return 0;
}

struct word_message {
    const char *fmt;
    const char *word;
};

void push_word_message(lua_State *L, const void *ud) {
    const word_message *m = static_cast<const word_message *>(ud);
    lua_pushfstring(L, m->fmt, m->word);
}

// A failure naming the first word: its message is made under protection, so
// that the words are freed even when the interpreter runs out of memory.
int fail_naming(lua_State *L, bool as_nil, const char *fmt, argv_owner &av) {
    if (as_nil)
        lua_pushnil(L);
    else
        lua_pushboolean(L, 0);
    word_message m = {fmt, av.slot[0]};
    if (!push_protected(L, push_word_message, &m)) {
        argv_release(av.slot);
        lua_error(L);
    }
    return 2;
}

int wait_failed(lua_State *L, pid_t pid, int e, argv_owner &av) {
    error_line("Error, failed to waitpid(%ld): %s\n", static_cast<long>(pid), strerror(e));
    return fail_naming(L, true, "Error, failed to wait for '%s'", av);
}

}  // namespace

int invoke(lua_State *L) {
    if (!lua_checkstack(L, 3)) return 0;
    int argc = lua_gettop(L);
    if (argc < 2) {
        lua_pushboolean(L, 0);
        lua_pushfstring(L, "Error, invalid number of argument: %d", argc);
        return 2;
    }
    int flags = arg_is_integer(L, 1) ? arg_to_int(L, 1) : -1;
    if (flags < 0) {
        lua_pushboolean(L, 0);
        lua_pushfstring(L, "Error, invalid flags: %d", flags);
        return 2;
    }
    size_t bufsize = 16384;
    if (flags & BUFSIZ_FLAG) bufsize = ((static_cast<size_t>(flags) >> 16 & 2047) + 1) * 4096;

    argv_owner av;
    int words = 0;
    if (lua_isstring(L, 2)) {
        // Numbers become text before anything is copied: the conversion may raise.
        for (int i = 2; i <= argc && i < 2 + ARGV_WORDS && lua_isstring(L, i); ++i)
            if (lua_type(L, i) == LUA_TNUMBER) lua_tolstring(L, i, nullptr);
        for (int i = 2; i <= argc && words < ARGV_WORDS; ++i) {
            if (!lua_isstring(L, i)) break;
            const char *s = lua_tolstring(L, i, nullptr);
            char *copy = s ? ::strdup(s) : nullptr;
            if (!copy) {
                error_line("Error, system out of memory: %s\n", strerror(errno));
                break;
            }
            av.slot[words++] = copy;
        }
    } else if (lua_type(L, 2) == LUA_TTABLE) {
        lua_pushcfunction(L, table_get);  // made before any word is held
        int getter = lua_gettop(L);
        for (int i = 1; i <= ARGV_WORDS - 1; ++i) {
            lua_pushvalue(L, getter);
            lua_pushvalue(L, 2);
            lua_pushinteger(L, i);
            if (lua_pcall(L, 2, 1, 0) != 0) {
                // nothing runs with a shortened command line
                argv_release(av.slot);
                lua_error(L);
            }
            if (!lua_isstring(L, -1)) {
                lua_pop(L, 1);
                break;
            }
            const char *s = lua_tolstring(L, -1, nullptr);
            char *copy = ::strdup(s);
            if (!copy) {
                error_line("Error, strdup(%s) has failed: %s\n", s, strerror(errno));
                lua_pop(L, 1);
                break;
            }
            av.slot[words++] = copy;
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
    } else {
        lua_pushboolean(L, 0);
        lua_pushfstring(L, "Error, invalid type for invoke: %d", lua_type(L, 2));
        return 2;
    }
    if (words == 0) {
        lua_pushboolean(L, 0);
        lua_pushstring(L, "Error, no argument given for invoke");
        return 2;
    }

    int read_fd = -1;
    sigchld_hold hold;
    bool waited = !(flags & NOWAIT);
    pid_t pid = spawn_child(flags, av.slot, &read_fd, static_cast<int>(bufsize),
                            waited ? &hold.saved : nullptr);
    fd_owner rfd(read_fd);
    if (pid == -1) {
        rfd.reset();
        return fail_naming(L, false, "Error, failed to invoke '%s'", av);
    }
    if (!waited) {
        push_int(L, pid);
        push_int(L, rfd.release());
        return 2;
    }
    hold.active = true;

    int status = 0;
    if (rfd.fd == -1) {
        int e = wait_child(pid, &status);
        hold.release();
        if (e) return wait_failed(L, pid, e, av);
        push_int(L, status);
        return 1;
    }
    fd_set_nonblock(rfd.fd, 1);
    heap_owner buf(static_cast<char *>(::malloc(bufsize)));
    if (!buf.p) error_line("Error, system out of memory: %s\n", strerror(errno));
    ssize_t len = -1;
    int e = wait_draining(pid, &status, rfd.fd, buf.p, bufsize, &len, hold);
    hold.release();
    rfd.reset();
    if (e) {
        buf.reset();
        return wait_failed(L, pid, e, av);
    }
    argv_release(av.slot);  // the words are not needed for the results
    push_int(L, status);
    if (len > 0 && (flags & TRIMEND))
        len = static_cast<ssize_t>(trim_trailing_whitespace(buf.p, static_cast<size_t>(len)));
    if (len < 0) return 1;
    if (!push_protected_string(L, buf.p ? buf.p : "", static_cast<size_t>(len))) {
        buf.reset();
        lua_error(L);
    }
    return 2;
}

int exited(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    if (lua_gettop(L) < 1 || !arg_is_integer(L, 1)) {
        lua_pushnil(L);
        lua_pushstring(L, "Error, invalid argument for exited");
        return 2;
    }
    int32_t status = arg_to_int(L, 1);
    lua_pushboolean(L, (status & 127) == 0);
    push_int(L, (status >> 8) & 255);
    return 2;
}

int signaled(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    if (lua_gettop(L) < 1 || !arg_is_integer(L, 1)) {
        lua_pushnil(L);
        lua_pushstring(L, "Error, invalid argument for exited");
        return 2;
    }
    int32_t t = arg_to_int(L, 1) & 127;
    lua_pushboolean(L, (static_cast<int8_t>(t + 1) >> 1) > 0);
    push_int(L, t);
    return 2;
}

int waitpid(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    if (lua_gettop(L) < 2 || !arg_is_integer(L, 1) || lua_type(L, 2) != LUA_TBOOLEAN) {
        lua_pushnil(L);
        lua_pushstring(L, "Error, invalid argument for waitpid");
        return 2;
    }
    pid_t pid = arg_to_int(L, 1);
    int options = lua_toboolean(L, 2) ? WNOHANG : 0;
    int status;
    pid_t r;
    do {
        status = 0;
        r = ::waitpid(pid, &status, options);
    } while (r == -1 && errno == EINTR);
    if (r == -1) {
        int e = errno;
        lua_pushnil(L);
        lua_pushfstring(L, "Error, failed to waitpid(%d): %s", static_cast<int>(pid), strerror(e));
        return 2;
    }
    if (r == 0) {
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_pushboolean(L, 1);
    push_int(L, status);
    return 2;
}

namespace {

int signal_call(lua_State *L, int (*call)(pid_t, int), const char *bad) {
    if (!lua_checkstack(L, 2)) return 0;
    if (lua_gettop(L) < 2 || !arg_is_integer(L, 1) || !arg_is_integer(L, 2)) {
        lua_pushnil(L);
        lua_pushstring(L, bad);
        return 2;
    }
    if (call(arg_to_int(L, 1), arg_to_int(L, 2)) == -1) {
        int e = errno;
        lua_pushboolean(L, 0);
        push_int(L, e);
        return 2;
    }
    lua_pushboolean(L, 1);
    return 1;
}

}  // namespace

int kill(lua_State *L) { return signal_call(L, ::kill, "invalid argument(s) for runwright.kill"); }

int killpg(lua_State *L) {
    return signal_call(L, ::killpg, "invalid argument(s) for runwright.killpg");
}

int setsid(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    pid_t sid = ::setsid();
    if (sid == -1) {
        int e = errno;
        lua_pushboolean(L, 0);
        lua_pushfstring(L, "Error, failed to create new session: %s", strerror(e));
        return 2;
    }
    push_int(L, sid);
    return 1;
}

namespace {

enum class id_step { done, group, user };

// Sets all three ids (real, effective, saved) of the group or the user: without the
// privilege, a plain setgid or setuid changes the effective id only and keeps the
// way back through the saved one.
int set_all_gids(gid_t g) {
    gid_t r, e, sv;
    if (::getresgid(&r, &e, &sv) == 0 && r == g && e == g && sv == g) return 0;
    return ::setresgid(g, g, g);
}

int set_all_uids(uid_t u) {
    uid_t r, e, sv;
    if (::getresuid(&r, &e, &sv) == 0 && r == u && e == u && sv == u) return 0;
    return ::setresuid(u, u, u);
}

// The identity change of setguid, all of it or (as far as the privileges left
// allow putting it back) none of it. On failure, *err holds the error.
id_step change_ids(gid_t gid, bool with_uid, uid_t uid, int *err) {
    gid_t rg, eg, sg;
    uid_t ru, eu, su;
    if (::getresgid(&rg, &eg, &sg) != 0 || ::getresuid(&ru, &eu, &su) != 0) {
        *err = errno;
        return id_step::group;
    }
    // The supplementary groups, to give back if the user cannot be changed.
    heap_owner groups;
    int ngroups = 0;
    bool groups_set = false;
    if (with_uid) {
        ngroups = ::getgroups(0, nullptr);
        if (ngroups > 0) {
            groups.reset(static_cast<char *>(malloc(sizeof(gid_t) * static_cast<size_t>(ngroups))));
            if (!groups.p) {
                *err = ENOMEM;
                return id_step::group;
            }
            ngroups = ::getgroups(ngroups, reinterpret_cast<gid_t *>(groups.p));
        }
        if (ngroups < 0) {
            *err = errno;
            return id_step::group;
        }
        // Dropping the user must not keep root's supplementary groups; without the
        // privilege to change them (EPERM) there is nothing to drop.
        if (::setgroups(1, &gid) == 0) {
            groups_set = true;
        } else if (errno != EPERM) {
            *err = errno;
            return id_step::group;
        }
    }
    auto put_back = [&](bool user) {
        int r = 0;
        if (user) r |= ::setresuid(ru, eu, su);
        r |= ::setresgid(rg, eg, sg);
        if (groups_set)
            r |= ::setgroups(static_cast<size_t>(ngroups), reinterpret_cast<gid_t *>(groups.p));
        (void)r;  // what cannot be put back stays; the call reports its failure anyway
    };
    if (::setgid(gid) == -1 || set_all_gids(gid) == -1) {
        *err = errno;
        put_back(false);
        return id_step::group;
    }
    if (with_uid && (::setuid(uid) == -1 || set_all_uids(uid) == -1)) {
        *err = errno;
        put_back(true);
        return id_step::user;
    }
    return id_step::done;
}

}  // namespace

int setguid(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    int argc = lua_gettop(L);
    if (argc < 1 || !arg_is_integer(L, 1)) {
        lua_pushnil(L);
        lua_pushfstring(L, "invalid number or type of argument: %d", argc);
        return 2;
    }
    int gid = arg_to_int(L, 1);
    // Both ids are judged before anything changes. -1 would ask the kernel to keep an id.
    if (gid < 0) {
        lua_pushnil(L);
        lua_pushfstring(L, "setgid(%d) has failed: %s", gid, strerror(EINVAL));
        return 2;
    }
    bool with_uid = argc >= 2 && !lua_isnil(L, 2);
    int uid = -1;
    if (with_uid) {
        if (arg_is_integer(L, 2)) uid = arg_to_int(L, 2);
        if (uid < 0) {
            int t = lua_type(L, 2);
            const char *text = (t == LUA_TNUMBER || t == LUA_TSTRING) ? lua_tolstring(L, 2, nullptr)
                                                                        : lua_typename(L, t);
            lua_pushnil(L);
            lua_pushfstring(L, "invalid uid for setguid: %s", text);
            return 2;
        }
    }
    int err = 0;
    id_step failed = change_ids(static_cast<gid_t>(gid), with_uid, static_cast<uid_t>(uid), &err);
    if (failed == id_step::group) {
        lua_pushnil(L);
        lua_pushfstring(L, "setgid(%d) has failed: %s", gid, strerror(err));
        return 2;
    }
    if (failed == id_step::user) {
        lua_pushnil(L);
        lua_pushfstring(L, "setuid(%d) has failed: %s", uid, strerror(err));
        return 2;
    }
    lua_pushboolean(L, 1);
    return 1;
}

int setname(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    const char *s = nullptr;
    if (lua_gettop(L) >= 1 && lua_isstring(L, 1)) s = lua_tolstring(L, 1, nullptr);
    if (!s) {
        lua_pushnil(L);
        lua_pushstring(L, "invalid argument for setname");
        return 2;
    }
    char name[16];
    memset(name, 0, sizeof name);
    strncpy(name, s, 15);
    if (::prctl(PR_SET_NAME, name, 0, 0, 0) == -1) {
        int e = errno;
        lua_pushnil(L);
        lua_pushfstring(L, "cannot set thread name: %d", e);
        return 2;
    }
    lua_pushboolean(L, 1);
    return 1;
}

int pause(lua_State *L) {
    push_int(L, ::pause());
    return 1;
}

}  // namespace runwright
