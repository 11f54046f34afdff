// Locks and identity: a lock attempt that names the holder from the kernel's lock.
#include "supervise.h"
#include "sys.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace runwright {
namespace supervise {

namespace {

void set_region(struct flock *fl, short type) {
    memset(fl, 0, sizeof *fl);
    fl->l_type = type;
    fl->l_whence = SEEK_SET;
    fl->l_start = 0;
    fl->l_len = LOCK_REGION;
}

// The holder's line, for people reading the file; nothing here reads it back.
void write_holder(int fd) {
    char line[LOCK_LINE_SIZE];
    size_t n = format_lock_line(line);
    if (::ftruncate(fd, 0) != 0) return;
    ssize_t w = ::pwrite(fd, line, n, 0);
    (void)w;
}

// The lock file, opened read-write in blocking mode: an existing one if it passes
// open_lock_file's checks, else a new one. An entry that appears between the look
// and the exclusive create is looked at afresh.
int open_or_create(const char *path, lock_refusal *why) {
    sys::file_status st;
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = open_lock_file(path, &st, why);
        if (fd >= 0 || *why != LOCK_FAILED || errno != ENOENT) return fd;
        fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
                    0644);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) {
            *why = LOCK_FAILED;
            return -1;
        }
        if (check_lock_descriptor(fd, nullptr, &st, why) == 0) return fd;
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    *why = LOCK_FAILED;
    errno = EEXIST;
    return -1;
}

int refusal_failure(lua_State *L, const char *path, lock_refusal why, int e) {
    switch (why) {
    case LOCK_NOT_REGULAR: return fail(L, "Error, '%s' is not a regular file", path);
    case LOCK_LINKED: return fail(L, "Error, '%s' has more than one link", path);
    case LOCK_FOREIGN:
        return fail(L, "Error, '%s' belongs to another user in a sticky directory", path);
    case LOCK_REPLACED: return fail(L, "Error, '%s' was replaced while being opened", path);
    default: return fail(L, "Error, cannot open '%s': %s", path, strerror(e));
    }
}

int fail_closing(lua_State *L, fd_owner &fd, const char *fmt, const char *path, int e) {
    fd.reset();
    return fail(L, fmt, path, strerror(e));
}

}  // namespace

int lock(lua_State *L) {
    if (!lua_checkstack(L, 3)) return 0;
    size_t len = 0;
    const char *path = lua_type(L, 1) == LUA_TSTRING ? lua_tolstring(L, 1, &len) : nullptr;
    if (!path || len == 0 || strlen(path) != len) return bad_argument(L, 1, "lock", "path");

    lock_file *lk = static_cast<lock_file *>(new_object(L, LOCK, sizeof(lock_file)));

    if (!lk) return fail(L, "Error, out of memory");
    lk->fd = -1;
    lk->head.closed = true;
    // Descriptors are closed before any message is pushed: a push may raise.
    lock_refusal why = LOCK_FAILED;
    fd_owner fd(open_or_create(path, &why));
    if (fd.fd == -1) return refusal_failure(L, path, why, errno);

    // The holder may let go between the refusal and the question: try again then.
    for (int attempt = 0; attempt < 8; ++attempt) {
        struct flock fl;
        set_region(&fl, F_WRLCK);
        if (::fcntl(fd.fd, F_SETLK, &fl) == 0) {
            write_holder(fd.fd);
            lk->fd = fd.release();
            lk->head.closed = false;
            return 1;
        }
        int e = errno;
        if (e == EINTR) continue;
        if (e != EACCES && e != EAGAIN)
            return fail_closing(L, fd, "Error, failed to lock '%s': %s", path, e);
        set_region(&fl, F_WRLCK);
        if (::fcntl(fd.fd, F_GETLK, &fl) != 0)
            return fail_closing(L, fd, "Error, failed to lock '%s': %s", path, errno);
        if (fl.l_type == F_UNLCK) continue;
        // An open-file lock has no owning process: the kernel gives -1.
        int32_t holder = fl.l_pid > 0 ? static_cast<int32_t>(fl.l_pid) : 0;
        fd.reset();
        lua_pushboolean(L, 0);
        push_int(L, holder);
        lua_pushfstring(L, "Error, '%s' is locked by %d", path, static_cast<int>(holder));
        return 3;
    }
    return fail_closing(L, fd, "Error, failed to lock '%s': %s", path, EAGAIN);
}

int lock_fd(lua_State *L) {
    int nret;
    lock_file *lk = static_cast<lock_file *>(method_self(L, LOCK, "fd", &nret));
    if (!lk) return nret;
    push_int(L, lk->fd);
    return 1;
}

int lock_close(lua_State *L) {
    int nret;
    lock_file *lk = static_cast<lock_file *>(method_self(L, LOCK, "close", &nret));
    if (!lk) return nret;
    ::close(lk->fd);
    lk->fd = -1;
    lk->head.closed = true;
    lua_pushboolean(L, 1);
    return 1;
}

int lock_gc(lua_State *L) {
    lock_file *lk = static_cast<lock_file *>(to_object(L, 1, LOCK));
    if (lk && !lk->head.closed) {
        ::close(lk->fd);
        lk->fd = -1;
        lk->head.closed = true;
    }
    return 0;
}

}  // namespace supervise
}  // namespace runwright
