// Files and descriptors a supervisor sets up for its services: pipes, FIFOs, modes
// and owners of paths, syncs, and reads and writes that say plainly what happened.
#include "supervise.h"
#include "sys.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace runwright {
namespace supervise {

namespace {

constexpr int32_t max_read_size = 33554432;
constexpr int32_t default_read_size = 65536;
constexpr int default_fifo_mode = 0600;
// Entries of the user and group databases larger than this are not looked up.
constexpr size_t max_entry_buffer = 1048576;

// A non-empty string without an embedded zero at idx, else nullptr.
const char *path_arg(lua_State *L, int idx) {
    size_t len = 0;
    const char *s = lua_type(L, idx) == LUA_TSTRING ? lua_tolstring(L, idx, &len) : nullptr;
    return s && len > 0 && strlen(s) == len ? s : nullptr;
}

// A descriptor number at idx, else -1.
int fd_arg(lua_State *L, int idx) {
    if (!arg_is_integer(L, idx)) return -1;
    return arg_to_int(L, idx) >= 0 ? arg_to_int(L, idx) : -1;
}

// A mode at idx: an integer up to 07777, or its octal digits as a string ("0644").
// -1 when it is neither.
int mode_arg(lua_State *L, int idx) {
    if (lua_type(L, idx) == LUA_TNUMBER) {
        if (!arg_is_integer(L, idx)) return -1;
        int m = arg_to_int(L, idx);
        return m >= 0 && m <= 07777 ? m : -1;
    }
    size_t len = 0;
    const char *s = lua_type(L, idx) == LUA_TSTRING ? lua_tolstring(L, idx, &len) : nullptr;
    if (!s || len == 0 || len > 6) return -1;
    int m = 0;
    for (size_t i = 0; i < len; ++i) {
        if (s[i] < '0' || s[i] > '7') return -1;
        m = m * 8 + (s[i] - '0');
    }
    return m <= 07777 ? m : -1;
}


// Whether the owner argument at idx is one: nil (left as it is), an integer from 0,
// or a name.
bool owner_valid(lua_State *L, int idx) {
    int t = lua_type(L, idx);
    if (t == LUA_TNONE || t == LUA_TNIL) return true;
    if (t == LUA_TSTRING) return path_arg(L, idx) != nullptr;
    return t == LUA_TNUMBER && arg_is_integer(L, idx) && arg_to_int(L, idx) >= 0;
}

// The id of a valid owner argument (-1 for nil). Returns 0 with *id set, or the
// failure's result count after pushing it.
int owner_id(lua_State *L, int idx, bool user, uint32_t *id) {
    int t = lua_type(L, idx);
    if (t == LUA_TNONE || t == LUA_TNIL) {
        *id = static_cast<uint32_t>(-1);
        return 0;
    }
    if (t == LUA_TNUMBER) {
        *id = static_cast<uint32_t>(arg_to_int(L, idx));
        return 0;
    }
    const char *name = lua_tostring(L, idx);
    const char *what = user ? "user" : "group";
    id_lookup r = name_id(name, user, id);
    if (r == ID_FOUND) return 0;
    int e = errno;
    if (r == ID_UNKNOWN) return fail(L, "Error, unknown %s '%s'", what, name);
    return fail(L, "Error, cannot look up %s '%s': %s", what, name, strerror(e));
}

// Failures of read and writeall carry a word a script can branch on.
int fail_with_code(lua_State *L, int nret, const char *code) {
    lua_pushstring(L, code);
    return nret + 1;
}

}  // namespace

// The entry itself, never what a symbolic link in its place names: a link planted
// where a root supervisor changes a service's file must not pass the change on.
// A descriptor that only names the file (O_PATH), or -1 with errno set.
int open_entry(const char *path) {
    int fd = ::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    sys::file_status st;
    int e = sys::fstat(fd, &st) != 0 ? errno : S_ISLNK(st.st_mode) ? ELOOP : 0;
    if (e != 0) {
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

id_lookup name_id(const char *name, bool user, uint32_t *id) {
    char small[1024];
    heap_owner big;
    char *buf = small;
    size_t size = sizeof small;
    for (;;) {
        bool found = false;
        int r;
        if (user) {
            struct passwd pw, *p = nullptr;
            r = ::getpwnam_r(name, &pw, buf, size, &p);
            if (r == 0 && p) {
                *id = static_cast<uint32_t>(p->pw_uid);
                found = true;
            }
        } else {
            struct group gr, *g = nullptr;
            r = ::getgrnam_r(name, &gr, buf, size, &g);
            if (r == 0 && g) {
                *id = static_cast<uint32_t>(g->gr_gid);
                found = true;
            }
        }
        if (found) return ID_FOUND;
        // the C library's ways of saying there is no such entry
        if (r == 0 || r == ENOENT || r == ESRCH || r == EBADF || r == EPERM) return ID_UNKNOWN;
        if (r != ERANGE || size >= max_entry_buffer) {
            errno = r;
            return ID_FAILED;
        }
        size *= 2;
        big.reset(static_cast<char *>(::malloc(size)));
        if (!big.p) {
            errno = ENOMEM;
            return ID_FAILED;
        }
        buf = big.p;
    }
}


int pipe(lua_State *L) {
    if (!lua_checkstack(L, 3)) return 0;
    // which ends do not block: none, both, or one of them
    bool rd = false, wr = false;
    int t = lua_type(L, 1);
    if (t == LUA_TBOOLEAN) {
        rd = wr = lua_toboolean(L, 1) != 0;
    } else if (t == LUA_TSTRING) {
        size_t len = 0;
        const char *s = lua_tolstring(L, 1, &len);
        if (len == 4 && strcmp(s, "read") == 0)
            rd = true;
        else if (len == 5 && strcmp(s, "write") == 0)
            wr = true;
        else
            return bad_argument(L, 1, "pipe", "boolean, 'read' or 'write'");
    } else if (t != LUA_TNONE && t != LUA_TNIL) {
        return bad_argument(L, 1, "pipe", "boolean, 'read' or 'write'");
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | (rd && wr ? O_NONBLOCK : 0)) != 0)
        return fail(L, "Error, failed to make a pipe: %s", strerror(errno));
    fd_owner r(fds[0]), w(fds[1]);
    if (rd != wr) {
        int fd = rd ? r.fd : w.fd;
        int fl = ::fcntl(fd, F_GETFL);
        if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
            int e = errno;
            r.reset();
            w.reset();
            return fail(L, "Error, failed to make a pipe: %s", strerror(e));
        }
    }
    push_int(L, r.release());
    push_int(L, w.release());
    return 2;
}

int mkfifo(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    const char *path = path_arg(L, 1);
    if (!path) return bad_argument(L, 1, "mkfifo", "path");
    int mode = lua_isnoneornil(L, 2) ? default_fifo_mode : mode_arg(L, 2);
    if (mode < 0) return bad_argument(L, 2, "mkfifo", "mode");
    if (::mkfifo(path, static_cast<mode_t>(mode)) != 0)
        return fail(L, "Error, failed to mkfifo '%s': %s", path, strerror(errno));
    lua_pushboolean(L, 1);
    return 1;
}

int chmod(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    const char *path = path_arg(L, 1);
    if (!path) return bad_argument(L, 1, "chmod", "path");
    int mode = mode_arg(L, 2);
    if (mode < 0) return bad_argument(L, 2, "chmod", "mode");
    fd_owner fd(open_entry(path));
    int e = 0;
    if (fd.fd < 0) {
        e = errno;
    } else {
        // No call changes the mode of a descriptor that only names its file; its
        // entry in /proc does, and names that very file.
        char proc[40];
        snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd.fd);
        if (::chmod(proc, static_cast<mode_t>(mode)) != 0) e = errno;
        fd.reset();
    }
    if (e != 0) return fail(L, "Error, failed to chmod '%s': %s", path, strerror(e));
    lua_pushboolean(L, 1);
    return 1;
}

int chown(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    const char *path = path_arg(L, 1);
    if (!path) return bad_argument(L, 1, "chown", "path");
    if (!owner_valid(L, 2)) return bad_argument(L, 2, "chown", "user");
    if (!owner_valid(L, 3)) return bad_argument(L, 3, "chown", "group");
    uint32_t uid, gid;
    int nret = owner_id(L, 2, true, &uid);
    if (nret) return nret;
    nret = owner_id(L, 3, false, &gid);
    if (nret) return nret;
    fd_owner fd(open_entry(path));
    int e = 0;
    if (fd.fd < 0) {
        e = errno;
    } else {
        if (::fchownat(fd.fd, "", static_cast<uid_t>(uid), static_cast<gid_t>(gid), AT_EMPTY_PATH) != 0)
            e = errno;
        fd.reset();
    }
    if (e != 0) return fail(L, "Error, failed to chown '%s': %s", path, strerror(e));
    lua_pushboolean(L, 1);
    return 1;
}

namespace {

int sync_entry(lua_State *L, const char *fname, int (*sync)(int)) {
    if (!lua_checkstack(L, 2)) return 0;
    int fd = fd_arg(L, 1);
    if (fd < 0) return bad_argument(L, 1, fname, "descriptor");
    int r;
    do {
        r = sync(fd);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return fail(L, "Error, failed to %s(%d): %s", fname, fd, strerror(errno));
    lua_pushboolean(L, 1);
    return 1;
}

}  // namespace

int fsync(lua_State *L) { return sync_entry(L, "fsync", ::fsync); }

int fdatasync(lua_State *L) { return sync_entry(L, "fdatasync", ::fdatasync); }

int writeall(lua_State *L) {
    if (!lua_checkstack(L, 4)) return 0;
    int fd = fd_arg(L, 1);
    if (fd < 0) return bad_argument(L, 1, "writeall", "descriptor");
    if (lua_type(L, 2) != LUA_TSTRING) return bad_argument(L, 2, "writeall", "string");
    size_t len = 0;
    const char *data = lua_tolstring(L, 2, &len);
    if (len > 0x7fffffff) return bad_argument(L, 2, "writeall", "string");
    int timeout = 0;
    if (!lua_isnoneornil(L, 3)) {
        if (!arg_is_integer(L, 3) || arg_to_int(L, 3) < -1)
            return bad_argument(L, 3, "writeall", "time-out");
        timeout = arg_to_int(L, 3);
    }
    int64_t deadline = timeout > 0 ? monotonic_ms() + timeout : 0;
    size_t done = 0;
    int e = 0;
    bool timed_out = false;
    while (done < len) {
        ssize_t n = ::write(fd, data + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            e = EIO;  // nothing taken and no reason given: asking again would spin
            break;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN || timeout == 0) {
            e = errno;
            break;
        }
        int wait_ms = -1;
        if (timeout > 0) {
            int64_t left = deadline - monotonic_ms();
            if (left <= 0) {
                timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(left);
        }
        struct pollfd p = {fd, POLLOUT, 0};
        int r = ::poll(&p, 1, wait_ms);
        if (r < 0 && errno != EINTR) {
            e = errno;
            break;
        }
        // readiness, an error or a hangup: the next write tells which
    }
    if (done == len) {
        push_int(L, static_cast<int32_t>(done));
        return 1;
    }
    int nret = timed_out ? fail(L, "Error, timed out writing to %d", fd)
                         : fail(L, "Error, failed to write(%d): %s", fd, strerror(e));
    push_int(L, static_cast<int32_t>(done));
    return fail_with_code(L, nret + 1, timed_out || e == EAGAIN ? "again" : "error");
}

int read(lua_State *L) {
    if (!lua_checkstack(L, 3)) return 0;
    int fd = fd_arg(L, 1);
    if (fd < 0) return bad_argument(L, 1, "read", "descriptor");
    int32_t size = default_read_size;
    if (!lua_isnoneornil(L, 2)) {
        if (!arg_is_integer(L, 2) || arg_to_int(L, 2) < 1 || arg_to_int(L, 2) > max_read_size)
            return bad_argument(L, 2, "read", "size from 1 to 33554432");
        size = arg_to_int(L, 2);
    }
    heap_owner buf(static_cast<char *>(::malloc(static_cast<size_t>(size))));
    if (!buf.p) return fail(L, "Error, out of memory");
    ssize_t n;
    do {
        n = ::read(fd, buf.p, static_cast<size_t>(size));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        int e = n < 0 ? errno : 0;
        buf.reset();
        if (n == 0) return fail_with_code(L, fail(L, "Error, end of file on %d", fd), "eof");
        return fail_with_code(L, fail(L, "Error, failed to read(%d): %s", fd, strerror(e)),
                              e == EAGAIN ? "again" : "error");
    }
    if (!push_protected_string(L, buf.p, static_cast<size_t>(n))) {
        buf.reset();
        lua_pop(L, 1);
        return fail(L, "Error, out of memory");
    }
    return 1;
}

}  // namespace supervise
}  // namespace runwright
