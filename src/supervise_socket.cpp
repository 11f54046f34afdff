// Sockets as objects and wait sources: UNIX-domain stream and datagram sockets
// with the peer's credentials and descriptor passing, TCP, and a connect whose
// outcome a wait reports instead of blocking for it.
#include "supervise.h"
#include "sys.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace runwright {
namespace supervise {

namespace {

// Gives scripts non-blocking sockets that a wait can watch. listen and datagram go through
// make_bound, which reads the address and options, creates the object, then opens and binds the
// descriptor; connect starts an attempt and leaves its outcome to the wait. The wait calls
// socket_prepare for what to poll and until when, then socket_collect, which makes an event and
// moves a connecting socket to stream or failed. That state decides what accept, send and recv
// allow. socket_release, shared by close, the collector and failed set-up, removes the bound path
// and closes the descriptor.
enum socket_state { SK_LISTEN, SK_STREAM, SK_DGRAM, SK_CONNECTING, SK_FAILED };

// head must stay the first member: the wait hands over an object_head pointer, and the functions
// below cast it back to socket_obj.
struct socket_obj {
    object_head head;
    int fd;
    socket_state state;
    bool unix_family;
    bool settled;     // connecting: the outcome came with the call, in error
    // The errno of a settled connect, 0 when it succeeded at once; read only while settled is set.
    int error;
    int64_t deadline;  // connecting: NO_DEADLINE for none
    // A path this socket bound, removed again at close while it is still this socket's.
    char path[sizeof(((struct sockaddr_un *)nullptr)->sun_path)];
    // Device and inode of the bound entry, compared at close so that another file since put under
    // the name is left alone.
    uint64_t path_dev, path_ino;
};

// Sizes the descriptor arrays and control buffers of send and recv. The argument message in
// socket_recv spells out 64, so the two change together.
constexpr int MAX_PASSED_FDS = 64;
constexpr int DEFAULT_CONNECT_MS = 3000;
constexpr int DEFAULT_BACKLOG = 128;
constexpr int DEFAULT_RECV = 65536;
// 1 << 20 is 1048576, the number written out in the argument message of socket_recv.
constexpr int MAX_RECV = 1 << 20;

// The values index outcome_words, so both lists keep the same order.
enum connect_outcome { OUT_CONNECTED, OUT_REFUSED, OUT_TIMEOUT, OUT_FAILED };
const char *const outcome_words[] = {"connected", "refused", "timeout", "failed"};

// One buffer for every family: sa and len are what bind, connect and sendmsg take. abstract has a
// meaning only with is_unix set.
struct address {
    union {
        struct sockaddr sa;
        struct sockaddr_un un;
        struct sockaddr_in in4;
        struct sockaddr_in6 in6;
        struct sockaddr_storage ss;
    } u;
    socklen_t len;
    bool is_unix, abstract;
};

// A UNIX address: "@name" abstract, anything else a path. 0, or -1 when too long.
int unix_address(const char *s, size_t n, address *a) {
    // The zeroes matter later: they supply the leading byte of an abstract name and the terminator
    // of a path.
    memset(a, 0, sizeof *a);
    a->is_unix = true;
    a->u.un.sun_family = AF_UNIX;
    size_t room = sizeof a->u.un.sun_path;
    if (s[0] == '@') {
        a->abstract = true;
        // On Linux sun_path holds 108 bytes, so '@' and 107 characters just fit; no terminator is
        // needed.
        if (n > room) return -1;  // the leading zero byte takes the '@''s place
        memcpy(a->u.un.sun_path + 1, s + 1, n - 1);
        // An abstract name is delimited by the length alone. "@abc" has n = 4: the zero byte and
        // three characters. Counting one byte more would make it a different name.
        a->len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + n);
        return 0;
    }
    // A path also needs its terminating zero, so with 108 bytes of room 107 characters is the
    // longest accepted.
    if (n >= room) return -1;
    memcpy(a->u.un.sun_path, s, n);
    a->len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + n + 1);
    return 0;
}

// A numeric IPv4 or IPv6 address; false when host is neither. Names are not looked
// up: the resolver would block the loop.
bool inet_address(const char *host, int port, address *a) {
    // The caller has checked that port lies in 0 to 65535, so the cast below loses nothing.
    memset(a, 0, sizeof *a);
    uint16_t p = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &a->u.in4.sin_addr) == 1) {
        a->u.in4.sin_family = AF_INET;
        a->u.in4.sin_port = p;
        a->len = sizeof a->u.in4;
        return true;
    }
    if (inet_pton(AF_INET6, host, &a->u.in6.sin6_addr) == 1) {
        a->u.in6.sin6_family = AF_INET6;
        a->u.in6.sin6_port = p;
        a->len = sizeof a->u.in6;
        return true;
    }
    return false;
}

// The text at idx if it is a non-empty string without zero bytes.
const char *text_arg(lua_State *L, int idx, size_t *len) {
    // Numbers are refused, not converted: lua_tolstring would otherwise change the value on the
    // stack in place.
    if (lua_type(L, idx) != LUA_TSTRING) return nullptr;
    const char *s = lua_tolstring(L, idx, len);
    // A zero byte inside makes strlen stop early: "ab", a zero and "cd" give 2 against a length of
    // 5. Such text would be cut silently in a path.
    return *len > 0 && strlen(s) == *len ? s : nullptr;
}

// A path needs a slash to be known as one: "./sock" is a path, while "sock" is taken for a host
// and fails as a non-numeric address.
bool is_unix_text(const char *s) { return s[0] == '@' || strchr(s, '/') != nullptr; }

// Reads the address of a constructor: a UNIX address at pos, or a numeric host and
// a port at pos and pos + 1. Sets *next to the position after it; 0 or a failure.
int address_args(lua_State *L, int pos, const char *fname, address *a, int *next) {
    size_t len = 0;
    const char *s = text_arg(L, pos, &len);
    if (!s) return bad_argument(L, pos, fname, "address");
    if (is_unix_text(s)) {
        *next = pos + 1;
        if (unix_address(s, len, a) != 0) return fail(L, "Error, socket address '%s' is too long", s);
        return 0;
    }
    // Port 0 is allowed: on bind the kernel then picks a free port, which the name method reports.
    if (!arg_is_integer(L, pos + 1) || arg_to_int(L, pos + 1) < 0 || arg_to_int(L, pos + 1) > 65535)
        return bad_argument(L, pos + 1, fname, "port");
    *next = pos + 2;
    if (!inet_address(s, arg_to_int(L, pos + 1), a))
        return fail(L, "Error, '%s' is not a numeric address", s);
    return 0;
}

// The has flags are separate because 0 is a valid mode, uid and gid and could not stand for "not
// given".
struct bind_options {
    bool has_mode, has_uid, has_gid;
    int mode, uid, gid, backlog;
};

// The options table at idx (nil: none), read in one pass. 0 or a failure.
int read_options(lua_State *L, int idx, const char *fname, bool listening, bind_options *o) {
    memset(o, 0, sizeof *o);
    o->backlog = DEFAULT_BACKLOG;
    int t = lua_type(L, idx);
    if (t == LUA_TNIL || t == LUA_TNONE) return 0;
    if (t != LUA_TTABLE) return bad_argument(L, idx, fname, "table");
    lua_pushnil(L);
    while (lua_next(L, idx)) {
        // The type is tested first because lua_tostring turns a numeric key into a string in
        // place, which would confuse the next lua_next.
        const char *k = lua_type(L, -2) == LUA_TSTRING ? lua_tostring(L, -2) : nullptr;
        bool isint = arg_is_integer(L, -1) != 0;
        int v = isint ? arg_to_int(L, -1) : -1;
        if (k && strcmp(k, "mode") == 0) {
            if (!isint || v < 0 || v > 07777)
                return fail(L, "Error, bad field 'mode' to '%s' (mode expected)", fname);
            o->has_mode = true;
            o->mode = v;
        } else if (k && (strcmp(k, "uid") == 0 || strcmp(k, "gid") == 0)) {
            // Refusing negatives also keeps out -1, which fchownat takes as "leave unchanged".
            if (!isint || v < 0)
                return fail(L, "Error, bad field '%s' to '%s' (integer expected)", k, fname);
            if (k[0] == 'u') {
                o->has_uid = true;
                o->uid = v;
            } else {
                o->has_gid = true;
                o->gid = v;
            }
        } else if (k && listening && strcmp(k, "backlog") == 0) {
            if (!isint || v < 0)
                return fail(L, "Error, bad field 'backlog' to '%s' (integer expected)", fname);
            o->backlog = v;
        } else {
            // With the value gone the key is on top, so luaL_typename below names the type of the
            // key. A 'backlog' given to datagram lands here too, since listening is false.
            lua_pop(L, 1);
            if (!k) return fail(L, "Error, unknown field '%s' to '%s'", luaL_typename(L, -1), fname);
            return fail(L, "Error, unknown field '%s' to '%s'", k, fname);
        }
        // Drops the value and leaves the key, from which lua_next continues.
        lua_pop(L, 1);
    }
    return 0;
}

// Starts with no descriptor: fd is -1 so that socket_release has nothing to close if set-up stops
// early. Null when the object cannot be made.
socket_obj *new_socket(lua_State *L) {
    socket_obj *s = static_cast<socket_obj *>(new_object(L, SOCKET, sizeof(socket_obj)));
    if (s) {
        s->fd = -1;
        s->deadline = NO_DEADLINE;
    }
    return s;
}

// Removes the path the socket bound if the entry is still that socket's file.
void unlink_own_path(socket_obj *s) {
    if (!s->path[0]) return;
    sys::file_status st;
    // lstat does not follow a link put under the name, and type, device and inode must all match
    // before anything is removed.
    if (sys::lstat(s->path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == s->path_dev &&
        st.st_ino == s->path_ino)
        ::unlink(s->path);
    // Cleared so that a second release does not look at the path again.
    s->path[0] = 0;
}

// The path goes first, while the open socket still keeps its inode in use, so the number compared
// cannot have passed to a new file. The calls here may change errno; callers that report it save
// it beforehand.
void socket_release(socket_obj *s) {
    unlink_own_path(s);
    if (s->fd >= 0) ::close(s->fd);
    s->fd = -1;
    s->head.closed = true;
}

// Binds fd to a, with a path's mode and owner in place before anyone can connect:
// the mode comes from the umask the bind runs under, the owner is set before listen.
// 0, or -1 with errno and *step ("bind", "chown").
int bind_address(socket_obj *s, const address &a, const bind_options &o, const char **step) {
    *step = "bind";
    int r;
    if (o.has_mode) {
        // A new socket file gets 0777 without the umask bits, so mode 0660 becomes umask 0117. The
        // umask belongs to the whole process and is put back straight after the bind.
        mode_t old = ::umask(static_cast<mode_t>(~o.mode & 0777));
        r = ::bind(s->fd, &a.u.sa, a.len);
        int e = errno;
        ::umask(old);
        errno = e;
    } else {
        r = ::bind(s->fd, &a.u.sa, a.len);
    }
    if (r != 0) return -1;
    // TCP addresses and abstract names have no file, hence no owner to set and no path to remove.
    if (!a.is_unix || a.abstract) return 0;
    // The socket named once, by a descriptor: a writer of the directory could put
    // another file under the name between a look and a change by path.
    fd_owner entry(open_entry(a.u.un.sun_path));
    sys::file_status st;
    bool ours = entry.fd >= 0 && sys::fstat(entry.fd, &st) == 0 && S_ISSOCK(st.st_mode);
    if (ours) {
        // Copying the full array takes the terminator along, since unix_address refuses a path
        // that leaves no room for it. From here a release removes the file.
        memcpy(s->path, a.u.un.sun_path, sizeof s->path);
        s->path_dev = st.st_dev;
        s->path_ino = st.st_ino;
    }
    if (o.has_uid || o.has_gid) {
        *step = "chown";
        if (!ours) {
            // An entry that opened but did not prove to be a socket gets an errno of its own; if
            // the open failed, errno is left alone.
            if (entry.fd >= 0) errno = ENOTSOCK;
            return -1;
        }
        // An id that was not given is passed as -1, which leaves that half of the ownership as it
        // is.
        if (::fchownat(entry.fd, "", o.has_uid ? static_cast<uid_t>(o.uid) : static_cast<uid_t>(-1),
                       o.has_gid ? static_cast<gid_t>(o.gid) : static_cast<gid_t>(-1),
                       AT_EMPTY_PATH) != 0)
            return -1;
    }
    return 0;
}

// The address as scripts write it, into buf: a path, "@name", or a numeric host.
const char *address_text(const address &a, char *buf, size_t len) {
    if (a.is_unix) {
        if (a.abstract) {
            // The inverse of unix_address: for "@abc" the length covers four bytes of sun_path,
            // and taking off the zero byte leaves n = 3.
            size_t n = a.len - offsetof(struct sockaddr_un, sun_path) - 1;
            // Leaves two bytes for the '@' and the terminator; a longer name is cut.
            if (n + 2 > len) n = len - 2;
            buf[0] = '@';
            memcpy(buf + 1, a.u.un.sun_path + 1, n);
            buf[n + 1] = 0;
            return buf;
        }
        // This points into a, not into buf, so the address must outlive the text.
        return a.u.un.sun_path;
    }
    const void *raw = a.u.sa.sa_family == AF_INET ? static_cast<const void *>(&a.u.in4.sin_addr)
                                                  : static_cast<const void *>(&a.u.in6.sin6_addr);
    if (!inet_ntop(a.u.sa.sa_family, raw, buf, static_cast<socklen_t>(len))) buf[0] = 0;
    return buf;
}

// Enough for '@', 107 characters and a terminator, 109 bytes in all; the longest IPv6 text is
// shorter still.
constexpr size_t TEXT_ROOM = 128;

// Shared by listen and datagram: the socket made, bound and (stream) listening.
int make_bound(lua_State *L, const char *fname, int type) {
    if (!lua_checkstack(L, 4)) return 0;
    address a;
    int next = 0;
    int r = address_args(L, 1, fname, &a, &next);
    if (r) return r;
    bind_options o;
    // next is 2 after a UNIX address and 3 after a host and port. Only a stream socket accepts a
    // backlog.
    r = read_options(L, next, fname, type == SOCK_STREAM, &o);
    if (r) return r;
    if ((o.has_mode || o.has_uid || o.has_gid) && (!a.is_unix || a.abstract))
        return fail(L, "Error, only a socket path has a mode and an owner");
    if (!a.is_unix && type == SOCK_DGRAM) return bad_argument(L, 1, fname, "UNIX address");
    // The object is made before the descriptor, so that running out of memory cannot leave a
    // descriptor without an owner.
    socket_obj *s = new_socket(L);
    if (!s) return fail(L, "Error, out of memory");
    char shown[TEXT_ROOM];
    const char *text = address_text(a, shown, sizeof shown);
    int family = a.is_unix ? AF_UNIX : a.u.sa.sa_family;
    // No Lua call while the descriptor is held outside the object.
    int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(L, "Error, failed to create socket: %s", strerror(errno));
    s->fd = fd;
    s->unix_family = a.is_unix;
    const int one = 1;
    // SO_PASSCRED makes the kernel attach the sender's credentials, which socket_recv looks for.
    // It is set before the bind, so the first datagram to arrive has them too.
    if (type == SOCK_DGRAM && ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0) {
        int e = errno;
        socket_release(s);
        return fail(L, "Error, failed to create socket: %s", strerror(e));
    }
    // Lets a restarted listener bind while old connections on the port linger in TIME_WAIT. The
    // result is not checked; a port still in use shows up as a bind error.
    if (!a.is_unix) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const char *step = "bind";
    // The comma expression changes step just before listen runs, so the message names the call
    // that failed. bind_address sets its own step.
    if (bind_address(s, a, o, &step) != 0 ||
        (type == SOCK_STREAM && (step = "listen on", ::listen(fd, o.backlog) != 0))) {
        // Saved first, because releasing the socket unlinks and closes. If listen failed, this
        // also removes the path just bound.
        int e = errno;
        socket_release(s);
        return fail(L, "Error, failed to %s '%s': %s", step, text, strerror(e));
    }
    s->state = type == SOCK_STREAM ? SK_LISTEN : SK_DGRAM;
    // Opened last, once the object is complete; from here socket_gc releases it if the script does
    // not.
    s->head.closed = false;
    return 1;
}

// The descriptors list at idx (nil: none) into fds; the count, or -1 after a failure
// was pushed (*nret results).
int read_fds(lua_State *L, int idx, const char *fname, int *fds, int *nret) {
    int t = lua_type(L, idx);
    if (t == LUA_TNIL || t == LUA_TNONE) return 0;
    if (t != LUA_TTABLE) {
        *nret = bad_argument(L, idx, fname, "list of descriptors");
        return -1;
    }
    int n = 0;
    for (int k = 1;; ++k) {
        // The list ends at the first nil: of {3, nil, 5} only 3 is taken.
        lua_rawgeti(L, idx, k);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            break;
        }
        bool ok = arg_is_integer(L, -1) && arg_to_int(L, -1) >= 0;
        int v = ok ? arg_to_int(L, -1) : -1;
        lua_pop(L, 1);
        if (!ok) {
            *nret = bad_argument(L, idx, fname, "list of descriptors");
            return -1;
        }
        // Tested before the store, so 64 entries pass and the 65th is refused without running past
        // the array.
        if (n == MAX_PASSED_FDS) {
            *nret = fail(L, "Error, more than %d descriptors given to '%s'", MAX_PASSED_FDS, fname);
            return -1;
        }
        fds[n++] = v;
    }
    return n;
}

// Carries everything through push_protected's single pointer. data and fds are borrowed from
// socket_recv and must live until the push returns.
struct received {
    const char *data;
    size_t len;
    int *fds;
    int nfds;
    bool has_cred, truncated, ctrunc;
    struct ucred cred;
};

// Runs under push_protected because building strings and tables can raise a memory error, which
// would skip the clean-up in socket_recv.
void push_received(lua_State *L, const void *ud) {
    const received *r = static_cast<const received *>(ud);
    lua_pushlstring(L, r->data, r->len);
    lua_createtable(L, 0, 4);
    lua_createtable(L, r->nfds, 0);
    for (int i = 0; i < r->nfds; ++i) {
        push_int(L, r->fds[i]);
        lua_rawseti(L, -2, i + 1);
    }
    lua_setfield(L, -2, "fds");
    if (r->has_cred) {
        set_int(L, "pid", static_cast<int32_t>(r->cred.pid));
        set_int(L, "uid", static_cast<int32_t>(r->cred.uid));
        set_int(L, "gid", static_cast<int32_t>(r->cred.gid));
    }
    if (r->truncated) set_bool(L, "truncated", true);
    if (r->ctrunc) set_bool(L, "ctrunc", true);
    // One value for push_protected: the pair travels as a table's two slots.
    lua_createtable(L, 2, 0);
    // The stack goes from data, info, pair to pair, data, info. Then info goes into slot 2 and
    // data into slot 1, leaving the pair alone on top.
    lua_insert(L, -3);
    lua_rawseti(L, -3, 2);
    lua_rawseti(L, -2, 1);
}

// Reads what socket_collect stored: the descriptor in a, the outcome in b and the errno in c. The
// error text is added for "failed" alone, as the other words explain themselves.
void push_connect_event(lua_State *L, const event &e) {
    lua_createtable(L, 0, 4);
    lua_pushliteral(L, "connect");
    lua_setfield(L, -2, "kind");
    set_int(L, "fd", e.a);
    lua_pushstring(L, outcome_words[e.b]);
    lua_setfield(L, -2, "outcome");
    if (e.b == OUT_FAILED) {
        lua_pushstring(L, strerror(e.c));
        lua_setfield(L, -2, "error");
    }
}

// Fills in what to poll and returns the time by which the socket needs attention, NO_DEADLINE if
// it has none.
int64_t socket_prepare(object_head *h, struct pollfd *pfd, int64_t now) {
    socket_obj *s = reinterpret_cast<socket_obj *>(h);
    switch (s->state) {
    case SK_CONNECTING:
        // The outcome is known already, so the deadline is now and the descriptor need not be
        // polled.
        if (s->settled) return now;
        pfd[0].fd = s->fd;
        // A non-blocking connect reports its end, good or bad, by making the socket writable.
        pfd[0].events = POLLOUT;
        return s->deadline;
    // A failed socket has nothing more to report, so it is neither polled nor timed.
    case SK_FAILED: return NO_DEADLINE;
    default:
        pfd[0].fd = s->fd;
        pfd[0].events = POLLIN;
        return NO_DEADLINE;
    }
}

// Returns the number of events stored, 0 or 1, and changes the state when a connect ends.
int socket_collect(object_head *h, const struct pollfd *pfd, int64_t now, event *ev, int room,
                   char *why, size_t why_len) {
    (void)room;
    (void)why;
    (void)why_len;
    socket_obj *s = reinterpret_cast<socket_obj *>(h);
    event &e = ev[0];
    memset(&e, 0, sizeof e);
    e.kind = EV_FD;
    e.a = s->fd;
    if (s->state != SK_CONNECTING) {
        short re = pfd[0].revents;
        if (!re) return 0;
        // Told as the wait tells a descriptor: an "fd" event.
        e.readable = (re & (POLLIN | POLLPRI)) != 0;
        e.hangup = (re & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        return 1;
    }
    int err;
    // The order matters: a poll result is looked at before the deadline, so a connect that
    // finishes just as its time runs out counts by its real outcome.
    if (s->settled) {
        err = s->error;
    } else if (pfd[0].revents) {
        err = 0;
        socklen_t len = sizeof err;
        // SO_ERROR holds the result of the finished attempt, 0 for success, and reading it clears
        // it.
        if (::getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        // Woken without an error and yet not writable, for example by a bare hangup: there is no
        // connection, so it counts as reset.
        if (err == 0 && !(pfd[0].revents & POLLOUT)) err = ECONNRESET;
    } else if (now >= s->deadline) {
        err = ETIMEDOUT;
    } else {
        return 0;
    }
    e.push = push_connect_event;
    if (err == 0) {
        e.b = OUT_CONNECTED;
        // As a stream the socket may send and receive, and later waits poll it for input.
        s->state = SK_STREAM;
    } else {
        // A timed-out attempt is dropped by the kernel only when the socket closes;
        // until then it may still complete, so the socket stays failed.
        e.b = err == ECONNREFUSED ? OUT_REFUSED : err == ETIMEDOUT && !s->settled ? OUT_TIMEOUT
                                                                                 : OUT_FAILED;
        // ECONNREFUSED becomes "refused", and ETIMEDOUT becomes "timeout" unless connect itself
        // returned it. Any other errno, such as ENOENT for a missing path, becomes "failed", with
        // c giving the error text.
        e.c = err;
        s->state = SK_FAILED;
    }
    return 1;
}

// For a call that would have to wait: false, "nothing yet"; else its failure.
int not_now_or_fail(lua_State *L, const char *what, int fd) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        lua_pushboolean(L, 0);
        return 1;
    }
    return fail(L, "Error, failed to %s on %d: %s", what, fd, strerror(errno));
}

// On null, *nret holds the number of results the method must return.
socket_obj *socket_self(lua_State *L, const char *fname, int *nret) {
    return static_cast<socket_obj *>(method_self(L, SOCKET, fname, nret));
}

}  // namespace

// Hands the wait the two functions above; the hooks left null are not provided for sockets.
const source_ops socket_source = {1, false, socket_prepare, socket_collect, nullptr, nullptr, nullptr};

int socket_shown_fd(const object_head *h) { return reinterpret_cast<const socket_obj *>(h)->fd; }

int listen(lua_State *L) { return make_bound(L, "listen", SOCK_STREAM); }

int datagram(lua_State *L) {
    // Without an address the socket stays unbound, which is enough to send to a named one. Linux
    // may give it an abstract name of its own, since SO_PASSCRED is set.
    if (lua_isnoneornil(L, 1)) {
        if (!lua_checkstack(L, 3)) return 0;
        // Options describe a bound path, so without an address they are refused, and the missing
        // address is what gets reported.
        if (!lua_isnoneornil(L, 2)) return bad_argument(L, 1, "datagram", "address");
        socket_obj *s = new_socket(L);
        if (!s) return fail(L, "Error, out of memory");
        int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return fail(L, "Error, failed to create socket: %s", strerror(errno));
        s->fd = fd;
        s->unix_family = true;
        const int one = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0) {
            int e = errno;
            socket_release(s);
            return fail(L, "Error, failed to create socket: %s", strerror(e));
        }
        s->state = SK_DGRAM;
        s->head.closed = false;
        return 1;
    }
    return make_bound(L, "datagram", SOCK_DGRAM);
}

// Starts the attempt and returns the object at once; success or failure to connect is told by a
// wait, even if it is known already.
int connect(lua_State *L) {
    if (!lua_checkstack(L, 3)) return 0;
    address a;
    int next = 0;
    int r = address_args(L, 1, "connect", &a, &next);
    if (r) return r;
    int timeout = DEFAULT_CONNECT_MS;
    // The timeout follows the address: argument 2 after a UNIX address, 3 after a host and port.
    if (!lua_isnoneornil(L, next)) {
        if (!arg_is_integer(L, next)) return bad_argument(L, next, "connect", "integer");
        timeout = arg_to_int(L, next);
    }
    socket_obj *s = new_socket(L);
    if (!s) return fail(L, "Error, out of memory");
    int family = a.is_unix ? AF_UNIX : a.u.sa.sa_family;
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(L, "Error, failed to create socket: %s", strerror(errno));
    s->fd = fd;
    s->unix_family = a.is_unix;
    s->state = SK_CONNECTING;
    int64_t now = monotonic_ms();
    // With now at 5000 and a timeout of 200 the deadline is 5200. A negative timeout waits without
    // limit; 0 is due at the first wait.
    s->deadline = timeout < 0 ? NO_DEADLINE : now + timeout;
    int c;
    do c = ::connect(fd, &a.u.sa, a.len);
    while (c != 0 && errno == EINTR && a.is_unix);
    // An interrupted TCP connect goes on in the kernel, as one in progress does.
    if (c == 0 || (errno != EINPROGRESS && !(errno == EINTR && !a.is_unix))) {
        s->settled = true;
        s->error = c == 0 ? 0 : errno;
    }
    s->head.closed = false;
    return 1;
}

int socket_accept(lua_State *L) {
    int nret;
    socket_obj *s = socket_self(L, "accept", &nret);
    if (!s) return nret;
    if (!lua_checkstack(L, 4)) return 0;
    if (s->state != SK_LISTEN) return fail(L, "Error, socket %d is not listening", s->fd);
    // Made before the accept, so that running out of memory leaves the connection in the queue.
    socket_obj *c = new_socket(L);
    if (!c) return fail(L, "Error, out of memory");
    int fd;
    for (;;) {
        fd = ::accept4(s->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // A connection the peer dropped before it was taken is no connection.
        if (fd >= 0 || (errno != EINTR && errno != ECONNABORTED)) break;
    }
    // The unused object stays below the result on the stack; only the top value is returned, and
    // the collector takes the object later.
    if (fd < 0) return not_now_or_fail(L, "accept", s->fd);
    c->fd = fd;
    c->unix_family = s->unix_family;
    c->state = SK_STREAM;
    c->head.closed = false;
    // A TCP peer has no credentials, so the socket is the only result; a UNIX peer adds pid, uid
    // and gid.
    if (!s->unix_family) return 1;
    struct ucred cred;
    socklen_t len = sizeof cred;
    // These are the credentials the peer had when it connected, not those it may have taken on
    // since.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        int e = errno;
        socket_release(c);
        return fail(L, "Error, failed to read the peer's credentials: %s", strerror(e));
    }
    push_int(L, static_cast<int32_t>(cred.pid));
    push_int(L, static_cast<int32_t>(cred.uid));
    push_int(L, static_cast<int32_t>(cred.gid));
    return 4;
}

// All arguments are read before the state is checked, so a malformed call is reported as such even
// on a socket that cannot send.
int socket_send(lua_State *L) {
    int nret;
    socket_obj *s = socket_self(L, "send", &nret);
    if (!s) return nret;
    if (!lua_checkstack(L, 3)) return 0;
    if (lua_type(L, 2) != LUA_TSTRING) return bad_argument(L, 2, "send", "string");
    size_t len;
    const char *data = lua_tolstring(L, 2, &len);
    int fds[MAX_PASSED_FDS];
    int nfds = read_fds(L, 3, "send", fds, &nret);
    if (nfds < 0) return nret;
    address to;
    bool has_to = !lua_isnoneornil(L, 4);
    if (has_to) {
        size_t tlen = 0;
        const char *t = text_arg(L, 4, &tlen);
        if (!t || !is_unix_text(t)) return bad_argument(L, 4, "send", "UNIX address");
        if (unix_address(t, tlen, &to) != 0)
            return fail(L, "Error, socket address '%s' is too long", t);
    }
    if (s->state != SK_STREAM && s->state != SK_DGRAM)
        return fail(L, "Error, socket %d is not connected", s->fd);
    // On a stream, descriptors travel attached to data, and an empty send transmits nothing. An
    // empty datagram is still a message and can carry them.
    if (nfds > 0 && len == 0 && s->state == SK_STREAM)
        return fail(L, "Error, descriptors need at least one byte of data");
    struct iovec iov = {const_cast<char *>(data), len};
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (has_to) {
        msg.msg_name = &to.u.sa;
        msg.msg_namelen = to.len;
    }
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_PASSED_FDS)];
    if (nfds > 0) {
        memset(control, 0, sizeof control);
        msg.msg_control = control;
        // The space includes the padding after the data, the length does not. On 64-bit Linux the
        // header takes 16 bytes, so three descriptors give a length of 28 and a space of 32.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<size_t>(nfds));
        struct cmsghdr *cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<size_t>(nfds));
        memcpy(CMSG_DATA(cm), fds, sizeof(int) * static_cast<size_t>(nfds));
    }
    ssize_t n;
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that could end
    // the process.
    do n = ::sendmsg(s->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0) return not_now_or_fail(L, "send", s->fd);
    // On a stream this may be less than len; sending the rest is up to the script.
    push_int(L, static_cast<int32_t>(n));
    return 1;
}

int socket_recv(lua_State *L) {
    int nret;
    socket_obj *s = socket_self(L, "recv", &nret);
    if (!s) return nret;
    if (!lua_checkstack(L, 4)) return 0;
    int max = DEFAULT_RECV;
    if (!lua_isnoneornil(L, 2)) {
        if (!arg_is_integer(L, 2) || arg_to_int(L, 2) < 1 || arg_to_int(L, 2) > MAX_RECV)
            return bad_argument(L, 2, "recv", "size from 1 to 1048576");
        max = arg_to_int(L, 2);
    }
    int maxfds = MAX_PASSED_FDS;
    if (!lua_isnoneornil(L, 3)) {
        if (!arg_is_integer(L, 3) || arg_to_int(L, 3) < 0 || arg_to_int(L, 3) > MAX_PASSED_FDS)
            return bad_argument(L, 3, "recv", "count from 0 to 64");
        maxfds = arg_to_int(L, 3);
    }
    if (s->state != SK_STREAM && s->state != SK_DGRAM)
        return fail(L, "Error, socket %d is not connected", s->fd);
    // Freed by its destructor on a normal return. A raised Lua error may jump past that, so the
    // paths that push a message reset it first.
    heap_owner buf(static_cast<char *>(::malloc(static_cast<size_t>(max))));
    if (!buf.p) return fail(L, "Error, out of memory");
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_PASSED_FDS) +
                                         CMSG_SPACE(sizeof(struct ucred))];
    struct iovec iov = {buf.p, static_cast<size_t>(max)};
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // The buffer has room for the largest case; the length set next is what limits the kernel.
    // CMSG_LEN matters there: with maxfds 1, the padding in CMSG_SPACE would let a second
    // descriptor in.
    msg.msg_control = control;
    // Room for exactly maxfds: the kernel fits what it can and cuts (and closes) the rest.
    msg.msg_controllen = CMSG_LEN(sizeof(int) * static_cast<size_t>(maxfds));
    // Datagram sockets have SO_PASSCRED set, so credentials need room of their own beside the
    // descriptors.
    if (s->state == SK_DGRAM) msg.msg_controllen += CMSG_SPACE(sizeof(struct ucred));
    ssize_t n;
    // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec as they arrive, leaving no moment
    // in which a new program could inherit them.
    do n = ::recvmsg(s->fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        // The buffer goes before the message is pushed: a push may raise.
        int e = errno;
        buf.reset();
        errno = e;
        return not_now_or_fail(L, "receive", s->fd);
    }
    int fds[MAX_PASSED_FDS + 1];
    received r;
    memset(&r, 0, sizeof r);
    r.data = buf.p;
    // On a stream 0 means the peer has finished sending; it is returned as empty data, not as a
    // failure.
    r.len = static_cast<size_t>(n);
    r.fds = fds;
    r.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    r.ctrunc = (msg.msg_flags & MSG_CTRUNC) != 0;
    for (struct cmsghdr *cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level != SOL_SOCKET) continue;
        if (cm->cmsg_type == SCM_RIGHTS) {
            // The count follows from the length: on 64-bit Linux 24 bytes less a 16-byte header is
            // 8, two descriptors.
            size_t k = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            const unsigned char *p = CMSG_DATA(cm);
            for (size_t i = 0; i < k; ++i) {
                int fd;
                // Copied byte by byte, as the control data is not promised to be aligned for an
                // int.
                memcpy(&fd, p + i * sizeof(int), sizeof fd);
                // More than the control room holds cannot come; a second list would
                // be the kernel's, closed rather than lost in this process.
                if (r.nfds < MAX_PASSED_FDS) fds[r.nfds++] = fd;
                else ::close(fd);
            }
        } else if (cm->cmsg_type == SCM_CREDENTIALS &&
                   cm->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
            memcpy(&r.cred, CMSG_DATA(cm), sizeof r.cred);
            r.has_cred = true;
        }
    }
    if (!push_protected(L, push_received, &r)) {
        // The script never got these descriptors and could not close them, so they are closed
        // here.
        for (int i = 0; i < r.nfds; ++i) ::close(fds[i]);
        buf.reset();
        lua_pop(L, 1);
        return fail(L, "Error, out of memory");
    }
    // Unpacks the pair into the two results. lua_rawgeti allocates nothing, so no error can come
    // between here and the freeing of the buffer.
    lua_rawgeti(L, -1, 1);
    lua_rawgeti(L, -2, 2);
    return 2;
}

int socket_name(lua_State *L) {
    int nret;
    socket_obj *s = socket_self(L, "name", &nret);
    if (!s) return nret;
    address a;
    memset(&a, 0, sizeof a);
    // Goes in as the room available and comes back as the length of the address.
    a.len = sizeof a.u;
    if (::getsockname(s->fd, &a.u.sa, &a.len) != 0)
        return fail(L, "Error, failed to read the address of socket %d: %s", s->fd, strerror(errno));
    char buf[TEXT_ROOM];
    if (a.u.sa.sa_family == AF_UNIX) {
        size_t base = offsetof(struct sockaddr_un, sun_path);
        // An unbound UNIX socket yields just the family, so there is no name to look at.
        if (a.len <= base) {
            lua_pushliteral(L, "");
            return 1;
        }
        a.is_unix = true;
        a.abstract = a.u.un.sun_path[0] == 0;
        if (a.abstract) {
            size_t n = a.len - base;  // the zero byte and the name
            lua_pushliteral(L, "@");
            // The length sets the end, as an abstract name may hold zero bytes: for "@abc" n is 4
            // and three bytes follow the '@'.
            lua_pushlstring(L, a.u.un.sun_path + 1, n - 1);
            lua_concat(L, 2);
            return 1;
        }
        // The union is larger than sockaddr_un and was zeroed, so even a path filling all of
        // sun_path ends in a zero.
        lua_pushstring(L, a.u.un.sun_path);
        return 1;
    }
    int port = a.u.sa.sa_family == AF_INET ? ntohs(a.u.in4.sin_port) : ntohs(a.u.in6.sin6_port);
    lua_pushstring(L, address_text(a, buf, sizeof buf));
    push_int(L, port);
    return 2;
}

int socket_fd(lua_State *L) {
    int nret;
    socket_obj *s = socket_self(L, "fd", &nret);
    if (!s) return nret;
    // The object still owns the descriptor and will close it; the number is for use alongside, as
    // with a poll.
    push_int(L, s->fd);
    return 1;
}

int socket_close(lua_State *L) {
    int nret;
    socket_obj *s = socket_self(L, "close", &nret);
    if (!s) return nret;
    socket_release(s);
    lua_pushboolean(L, 1);
    return 1;
}

int socket_gc(lua_State *L) {
    socket_obj *s = static_cast<socket_obj *>(to_object(L, 1, SOCKET));
    // A closed object is skipped, since its path and descriptor are gone already.
    if (s && !s->head.closed) socket_release(s);
    return 0;
}

// The null pair ends the list for Lua. The collector is kept out of it, as it is not a method for
// scripts to call by name.
const luaL_Reg socket_methods[] = {
    {"accept", socket_accept}, {"send", socket_send}, {"recv", socket_recv},
    {"name", socket_name},     {"fd", socket_fd},     {"close", socket_close},
    {nullptr, nullptr},
};

}  // namespace supervise
}  // namespace runwright
