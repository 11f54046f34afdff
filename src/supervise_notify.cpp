// Readiness of a child: the notification datagrams many daemons send to
// NOTIFY_SOCKET, and a line written to a descriptor the plan named.
#include "supervise.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace runwright {
namespace supervise {

namespace {

constexpr int NOTIFY_ROOM = 8;        // datagrams one collect takes
constexpr size_t NOTIFY_MAX = 4096;   // bytes kept of one datagram
constexpr int NOTIFY_FDS = 16;        // descriptors a datagram may bring, closed at once

// One child's readiness channels, polled together. child_notify fills it by moving the descriptors
// out of the child object. From then on this object alone closes them, in notify_collect for a
// pipe that has told, or in notify_release.
struct notify_obj {
    object_head head;
    pid_t pid;
    int sock;   // -1: none, or closed
    int ready;  // the readiness pipe's read end; -1 once it has told
    int cgroup; // -1, or the plan's cgroup directory: its members are heard too
    char *buf;  // heap: NOTIFY_ROOM datagrams of NOTIFY_MAX bytes
};

// Can run twice without harm: each descriptor becomes -1 and buf null, so a second call closes and
// frees nothing. Without the reset, a second close could hit an unrelated file that had since been
// given the same number.
void notify_release(notify_obj *n) {
    if (n->sock >= 0) ::close(n->sock);
    if (n->ready >= 0) ::close(n->ready);
    if (n->cgroup >= 0) ::close(n->cgroup);
    n->sock = n->ready = n->cgroup = -1;
    ::free(n->buf);
    n->buf = nullptr;
    n->head.closed = true;
}

// "KEY=1" assignments the protocol gives as flags.
bool is_flag(const char *v, size_t len) { return len == 1 && v[0] == '1'; }

void push_notify_event(lua_State *L, const event &e) {
    lua_createtable(L, 0, 6);
    lua_pushliteral(L, "notify");
    lua_setfield(L, -2, "kind");
    set_int(L, "pid", e.a);
    // Present only when another process spoke for the child, so a script can tell the two cases
    // apart.
    if (e.b != e.a) set_int(L, "sender", e.b);
    set_text(L, "message", e.text, e.text_len);
    if (e.overflow) set_bool(L, "truncated", true);
    // The index of the event table is kept because the fields table now goes on top of it; the
    // loop writes to both.
    int evi = lua_gettop(L);
    lua_newtable(L);
    const char *p = e.text, *end = e.text + e.text_len;
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *stop = nl ? nl : end;
        const char *eq = static_cast<const char *>(memchr(p, '=', static_cast<size_t>(stop - p)));
        // A line without '=' or with an empty key is left out of fields, though message still
        // holds it. When a key comes twice, the later value replaces the earlier one in fields.
        if (eq && eq > p) {
            const char *v = eq + 1;
            size_t klen = static_cast<size_t>(eq - p), vlen = static_cast<size_t>(stop - v);
            lua_pushlstring(L, p, klen);
            lua_pushlstring(L, v, vlen);
            lua_rawset(L, -3);
            // The common ones also as typed fields of the event.
            const char *flag = nullptr;
            if (klen == 5 && memcmp(p, "READY", 5) == 0) flag = "ready";
            else if (klen == 8 && memcmp(p, "STOPPING", 8) == 0) flag = "stopping";
            else if (klen == 9 && memcmp(p, "RELOADING", 9) == 0) flag = "reloading";
            else if (klen == 8 && memcmp(p, "WATCHDOG", 8) == 0) flag = "watchdog";
            if (flag && is_flag(v, vlen)) {
                lua_pushboolean(L, 1);
                lua_setfield(L, evi, flag);
            } else if (klen == 6 && memcmp(p, "STATUS", 6) == 0) {
                lua_pushlstring(L, v, vlen);
                lua_setfield(L, evi, "status");
            } else if (klen == 7 && memcmp(p, "MAINPID", 7) == 0) {
                char num[16];
                // Room for the terminating zero that strtol needs: at most 15 characters pass, and
                // a longer value appears in fields only.
                if (vlen > 0 && vlen < sizeof num) {
                    memcpy(num, v, vlen);
                    num[vlen] = 0;
                    char *tail;
                    long pid = strtol(num, &tail, 10);
                    // strtol alone would accept leading blanks and a sign, hence the check of the
                    // first character. The tail check turns down "12a", and the range check keeps
                    // the cast to 32 bits exact.
                    if (!*tail && num[0] >= '0' && num[0] <= '9' && pid > 0 && pid <= INT32_MAX) {
                        push_int(L, static_cast<int32_t>(pid));
                        lua_setfield(L, evi, "mainpid");
                    }
                }
            }
        }
        p = stop + 1;
    }
    lua_setfield(L, evi, "fields");
}

void push_ready_event(lua_State *L, const event &e) {
    lua_createtable(L, 0, 3);
    lua_pushliteral(L, "ready");
    lua_setfield(L, -2, "kind");
    set_int(L, "pid", e.a);
    // The event's readable flag carries the outcome: true after a whole line, false when the pipe
    // ended without one.
    set_bool(L, "ready", e.readable);
}

int64_t notify_prepare(object_head *h, struct pollfd *pfd, int64_t now) {
    (void)now;
    notify_obj *n = reinterpret_cast<notify_obj *>(h);
    // Either descriptor may be -1. poll skips negative descriptors and reports no events for them,
    // so the two positions stay fixed and notify_collect can rely on them.
    pfd[0].fd = n->sock;
    pfd[0].events = POLLIN;
    pfd[1].fd = n->ready;
    pfd[1].events = POLLIN;
    return NO_DEADLINE;
}

// Whether cgroup.procs of the directory lists pid: a daemon the child forked speaks for it.
bool in_cgroup(int dir, pid_t pid) {
    // Opened anew for each question, so the answer reflects membership at this moment. A sender
    // that has exited or left the cgroup by now is not found.
    int fd = ::openat(dir, "cgroup.procs", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    char num[16];
    int len = snprintf(num, sizeof num, "%d", static_cast<int>(pid));
    bool found = false;
    size_t keep = 0;  // a number cut at the end of the last read, moved to the front
    for (;;) {
        ssize_t r = ::read(fd, buf + keep, sizeof buf - keep);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        size_t end = keep + static_cast<size_t>(r), at = 0;
        while (!found) {
            char *nl = static_cast<char *>(memchr(buf + at, '\n', end - at));
            if (!nl) break;
            size_t n = static_cast<size_t>(nl - (buf + at));
            // The lengths must agree as well, or pid 12 would match a line reading 123.
            found = n == static_cast<size_t>(len) && memcmp(buf + at, num, n) == 0;
            at += n + 1;
        }
        if (found) break;
        keep = end - at;
        memmove(buf, buf + at, keep);
    }
    ::close(fd);
    return found;
}

// One datagram into slot: 1 taken, 2 refused, 0 none waiting, -1 with errno.
int take_datagram(notify_obj *n, char *slot, event *e) {
    struct iovec iov = {slot, NOTIFY_MAX};
    // Room for one set of credentials and NOTIFY_FDS descriptors, aligned because the kernel and
    // the CMSG macros treat it as cmsghdr structures.
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred)) +
                                         CMSG_SPACE(sizeof(int) * NOTIFY_FDS)];
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got;
    // The close-on-exec flag is set as the descriptors arrive, so a program started at the same
    // moment cannot inherit them. MSG_DONTWAIT makes an empty queue return at once, which becomes
    // 0 below.
    do got = ::recvmsg(n->sock, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    bool from_child = false;
    pid_t sender = 0;
    for (struct cmsghdr *cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level != SOL_SOCKET) continue;
        if (cm->cmsg_type == SCM_CREDENTIALS && cm->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
            struct ucred cred;
            // Copied out rather than read through a cast pointer, since CMSG_DATA does not promise
            // alignment for the type.
            memcpy(&cred, CMSG_DATA(cm), sizeof cred);
            sender = cred.pid;
            // The pid comparison comes first, so the cgroup file is read only for senders other
            // than the child itself.
            from_child = cred.pid == n->pid ||
                         (n->cgroup >= 0 && cred.pid > 0 && in_cgroup(n->cgroup, cred.pid));
        } else if (cm->cmsg_type == SCM_RIGHTS) {
            // Descriptors handed in for keeping are not kept here.
            size_t k = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < k; ++i) {
                int fd;
                memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
                ::close(fd);
            }
        }
    }
    // Only what the kernel says the child sent: anyone may write to the name.
    if (!from_child) return 2;
    // The event is written only once the sender is accepted, so a refused datagram leaves both the
    // event and the slot free for the next one.
    memset(e, 0, sizeof *e);
    e->kind = EV_FD;
    e->push = push_notify_event;
    e->a = static_cast<int32_t>(n->pid);
    e->b = static_cast<int32_t>(sender);
    // Points into the object's buffer without a copy. The text lasts until a later collect reuses
    // the slot or notify_release frees the buffer, so the event must be pushed before that.
    e->text = slot;
    e->text_len = static_cast<size_t>(got) > NOTIFY_MAX ? NOTIFY_MAX : static_cast<size_t>(got);
    // A datagram of 5000 bytes gives a text of 4096 and this flag, which the script sees as
    // truncated.
    e->overflow = (msg.msg_flags & MSG_TRUNC) != 0;
    return 1;
}

int notify_collect(object_head *h, const struct pollfd *pfd, int64_t now, event *ev, int room,
                   char *why, size_t why_len) {
    (void)now;
    (void)room;
    notify_obj *n = reinterpret_cast<notify_obj *>(h);
    int count = 0;
    // Any revents bit counts, not just POLLIN: a writer that closed the pipe may show up as a
    // hangup alone, and the read below then finds the end.
    if (n->ready >= 0 && pfd[1].revents) {
        char line[256];
        ssize_t r;
        bool told = false, ready = false;
        for (;;) {
            r = ::read(n->ready, line, sizeof line);
            if (r < 0 && errno == EINTR) continue;
            // Only the newline matters; the text before it is dropped. "up" in one read and "\n"
            // in the next still means ready, while "up" followed by the end of the pipe reports
            // ready as false.
            if (r > 0 && memchr(line, '\n', static_cast<size_t>(r))) {
                told = ready = true;
                break;
            }
            if (r > 0) continue;
            // The end before a whole line: the child gave up on telling.
            told = r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
        if (told) {
            ::close(n->ready);
            // Makes the readiness event come at most once, since both notify_prepare and the check
            // above pass over -1.
            n->ready = -1;
            event &e = ev[count++];
            memset(&e, 0, sizeof e);
            e.kind = EV_FD;
            e.push = push_ready_event;
            e.a = static_cast<int32_t>(n->pid);
            e.readable = ready;
        }
    }
    if (n->sock >= 0 && pfd[0].revents) {
        // Refused datagrams take no slot; a flood of them is read on at the next wait.
        int slots = 0;
        // At most 8 datagrams are kept and 32 read in one call. The slot offset grows only with
        // kept ones: after two of them the next lands at byte 8192, and a refused one is
        // overwritten there.
        for (int tries = 0; slots < NOTIFY_ROOM && tries < 4 * NOTIFY_ROOM; ++tries) {
            int k = take_datagram(n, n->buf + static_cast<size_t>(slots) * NOTIFY_MAX, ev + count);
            if (k < 0) {
                snprintf(why, why_len, "Error, failed to read notifications of child %d: %s",
                         static_cast<int>(n->pid), strerror(errno));
                return -1;
            }
            if (k == 0) break;
            if (k == 1) {
                ++count;
                ++slots;
            }
        }
    }
    return count;
}

}  // namespace

// One collect can return nine events at most: eight datagrams and the single readiness event.
const source_ops notify_source = {NOTIFY_ROOM + 1, false, notify_prepare, notify_collect,
                                  nullptr,         nullptr, nullptr};

int notify_shown_fd(const object_head *h) {
    const notify_obj *n = reinterpret_cast<const notify_obj *>(h);
    return n->sock >= 0 ? n->sock : n->ready;
}

// Returns the bound socket and fills entry with a complete environment string, or returns -1 with
// errno set and entry untouched.
int notify_socket_open(char (&entry)[NOTIFY_ENTRY_SIZE]) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int one = 1;
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    // A bind with the family alone: the kernel picks a free abstract name.
    socklen_t len = sizeof a;
    // Credentials are switched on before the bind, so no datagram can reach the name without them;
    // take_datagram refuses those that carry none.
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(sa_family_t)) != 0 ||
        ::getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len) != 0) {
        // Saved because close may change errno before the caller reads it.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    size_t base = offsetof(struct sockaddr_un, sun_path);
    // The length of the name without its leading zero byte. A returned length of 8 with the path
    // at offset 2 gives 5 characters.
    size_t n = len > base + 1 ? len - base - 1 : 0;
    const char prefix[] = "NOTIFY_SOCKET=@";
    // sizeof prefix counts its terminating zero, so the sum covers the whole string: 16 + 5 = 21
    // bytes. A zero inside the name would cut the environment string short, so it is turned down
    // too.
    if (a.sun_path[0] != 0 || n == 0 || sizeof prefix + n > NOTIFY_ENTRY_SIZE ||
        memchr(a.sun_path + 1, 0, n)) {
        ::close(fd);
        errno = EADDRNOTAVAIL;
        return -1;
    }
    memcpy(entry, prefix, sizeof prefix - 1);
    memcpy(entry + sizeof prefix - 1, a.sun_path + 1, n);
    entry[sizeof prefix - 1 + n] = 0;
    return fd;
}

// Hands the child's readiness descriptors to a new object. This works once per child: afterwards
// the child holds -1 for both, and a second call fails with the message below.
int child_notify(lua_State *L) {
    int nret;
    child_proc *c = static_cast<child_proc *>(method_self(L, CHILD, "notify", &nret));
    if (!c) return nret;
    if (c->notify_fd < 0 && c->ready_fd < 0)
        return fail(L, "Error, child %d has no readiness to hand out", static_cast<int>(c->pid));
    notify_obj *n = static_cast<notify_obj *>(new_object(L, NOTIFY, sizeof(notify_obj)));
    if (!n) return fail(L, "Error, out of memory");
    // Set before the first failure return below, so an object left half built holds no descriptor
    // number that a release could close.
    n->sock = n->ready = n->cgroup = -1;
    if (c->notify_fd >= 0) {
        // Needed for datagrams only; with just the readiness pipe buf stays unallocated.
        n->buf = static_cast<char *>(::malloc(NOTIFY_ROOM * NOTIFY_MAX));
        if (!n->buf) return fail(L, "Error, out of memory");
        if (c->cgroup_fd >= 0) {
            // A duplicate of its own, so the membership check keeps working after the child object
            // closes its copy. The minimum of 3 keeps it clear of the standard streams.
            n->cgroup = ::fcntl(c->cgroup_fd, F_DUPFD_CLOEXEC, 3);
            if (n->cgroup < 0) {
                int e = errno;
                ::free(n->buf);
                n->buf = nullptr;
                return fail(L, "Error, failed to keep the cgroup of child %d: %s",
                            static_cast<int>(c->pid), strerror(e));
            }
        }
    }
    n->pid = c->pid;
    // The move happens after the last step that can fail. An earlier failure leaves the
    // descriptors with the child, and the call can be made again.
    n->sock = c->notify_fd;
    n->ready = c->ready_fd;
    c->notify_fd = c->ready_fd = -1;
    n->head.closed = false;
    return 1;
}

int notify_close(lua_State *L) {
    int nret;
    notify_obj *n = static_cast<notify_obj *>(method_self(L, NOTIFY, "close", &nret));
    if (!n) return nret;
    notify_release(n);
    lua_pushboolean(L, 1);
    return 1;
}

// Covers an object the script never closed; after an explicit close the closed flag makes this a
// no-op.
int notify_gc(lua_State *L) {
    notify_obj *n = static_cast<notify_obj *>(to_object(L, 1, NOTIFY));
    if (n && !n->head.closed) notify_release(n);
    return 0;
}

const luaL_Reg notify_methods[] = {{"close", notify_close}, {nullptr, nullptr}};

}  // namespace supervise
}  // namespace runwright
