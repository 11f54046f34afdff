// Descriptor I/O, file reading, file-system changes and lock files.
#include "internal.h"
#include "sys.h"

#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>

namespace runwright {

namespace {

// O_LARGEFILE is 0 in 64-bit userspace headers and 0x20000 on 32-bit ARM.
constexpr int default_open_flags = O_RDONLY | O_LARGEFILE | O_CLOEXEC;
constexpr int default_open_mode = 0644;
constexpr int32_t default_read_size = 16384;
constexpr int32_t max_readfd_size = 33554432;
constexpr int32_t max_readfile_size = 8388608;
constexpr int readlink_buffer = 1537;
constexpr int cwd_buffer = 768;
// Attempts that find a lock entry which exists yet cannot be opened for writing.
constexpr int lock_refusals = 5;
// The C library's glob recurses once per directory level and once per brace group,
// with a copy of the pattern on the stack each time. Within these bounds the
// deepest expansion needs under 256 KiB of stack; past them, 1 MiB can run out.
constexpr size_t glob_max_length = 4096;
constexpr int glob_max_slashes = 64;
constexpr int glob_max_braces = 32;

struct glob_owner {
    glob_t g;
    glob_owner() { memset(&g, 0, sizeof g); }
    glob_owner(const glob_owner &) = delete;
    glob_owner &operator=(const glob_owner &) = delete;
    ~glob_owner() { release(); }
    void release() {
        globfree(&g);
        memset(&g, 0, sizeof g);
    }
};

void push_paths(lua_State *L, const void *ud) {
    const glob_t *g = static_cast<const glob_t *>(ud);
    lua_createtable(L, static_cast<int>(g->gl_pathc), 0);
    for (size_t i = 0; i < g->gl_pathc; ++i) {
        lua_pushstring(L, g->gl_pathv[g->gl_offs + i]);
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
}

// Pushes len bytes of buf, freeing buf whether or not the push succeeds.
void push_buffer(lua_State *L, heap_owner &buf, size_t len) {
    if (!push_protected_string(L, buf.p, len)) {
        buf.reset();
        lua_error(L);
    }
    buf.reset();
}

// Text of a Lua string argument (numbers refused), nullptr otherwise or when empty.
const char *arg_string(lua_State *L, int idx, bool allow_empty = false) {
    if (lua_type(L, idx) != LUA_TSTRING) return nullptr;
    size_t len = 0;
    const char *s = lua_tolstring(L, idx, &len);
    if (len == 0 && !allow_empty) return nullptr;
    return s;
}

// Text of a string or number argument, nullptr when absent or empty.
const char *arg_path(lua_State *L, int idx) {
    if (lua_gettop(L) < idx || !lua_isstring(L, idx)) return nullptr;
    size_t len = 0;
    const char *s = lua_tolstring(L, idx, &len);
    return (s && len > 0) ? s : nullptr;
}

// Offset arguments are numbers only, truncated toward zero. A negative offset
// means no seek (NaN reads as 0); one past the 32-bit range cannot be reached,
// so it is refused as lseek refuses it rather than moved to another byte.
enum class offset_arg { none, seek, too_far };

offset_arg arg_offset(lua_State *L, int idx, int32_t *out) {
    if (lua_type(L, idx) != LUA_TNUMBER) return offset_arg::none;
    lua_Number d = lua_tonumber(L, idx);
    if (d != d) {
        *out = 0;
        return offset_arg::seek;
    }
    if (d >= 2147483648.0) return offset_arg::too_far;
    if (d <= -1.0) return offset_arg::none;
    *out = static_cast<int32_t>(d);
    return offset_arg::seek;
}

// Seeks to an offset argument; false with errno set when the seek fails.
bool seek_offset(lua_State *L, int idx, int fd) {
    int32_t offset = 0;
    switch (arg_offset(L, idx, &offset)) {
        case offset_arg::none: return true;
        case offset_arg::too_far: errno = EOVERFLOW; return false;
        case offset_arg::seek: break;
    }
    return ::lseek(fd, offset, SEEK_SET) == offset;
}

// Offset after a transfer; 0 where a 32-bit lseek could not report it.
int32_t current_position(int fd) {
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos < 0 || pos > INT32_MAX) return 0;
    return static_cast<int32_t>(pos);
}

int push_nil_errno(lua_State *L, int err) {
    lua_pushnil(L);
    push_int(L, err);
    return 2;
}

int push_zero(lua_State *L) {
    push_int(L, 0);
    return 1;
}

void pause_ns(long ns) {
    sys::timespec64 ts = {0, ns};
    sys::nanosleep(&ts);
}

bool glob_within_bounds(const char *pattern, int flags) {
    int slashes = 0, braces = 0;
    size_t len = 0;
    for (const char *c = pattern; *c; ++c, ++len) {
        if (len >= glob_max_length) return false;
        if (*c == '/' && ++slashes > glob_max_slashes) return false;
#ifdef GLOB_BRACE
        if (*c == '{' && (flags & GLOB_BRACE) && ++braces > glob_max_braces) return false;
#else
        (void)flags;
        (void)braces;
#endif
    }
    return true;
}

const char *type_name(uint32_t mode) {
    switch (mode & 0xf000) {
        case 0x8000: return "regular";
        case 0x4000: return "directory";
        case 0x2000: return "character";
        case 0x6000: return "blockdev";
        case 0x1000: return "pipe";
        case 0xa000: return "symlink";
        case 0xc000: return "socket";
        default: return "unknown";
    }
}

// Records the creator; a waiter that finds fewer than 10 bytes pauses for it.
void write_lock_line(int fd) {
    char line[LOCK_LINE_SIZE];
    size_t n = format_lock_line(line);
    if (n == 0) return;
    ssize_t w = ::write(fd, line, n);
    (void)w;
    ::fsync(fd);
    ::lseek(fd, 0, SEEK_SET);
}

int lock_descriptor(lua_State *L, int fd, const char *path) {
    for (;;) {
        if (::lockf(fd, F_LOCK, LOCK_REGION) == 0) {
            push_int(L, fd);
            return 1;
        }
        int err = errno;
        if (err == EINTR) continue;
        ::close(fd);
        lua_pushnil(L);
        lua_pushfstring(L, "failed to lock file %s: %s", path, strerror(err));
        return 2;
    }
}

// Lock files are opened never as a controlling terminal nor through a symbolic
// link, and non-blocking, so that a fifo planted in their place cannot hang the open.
constexpr int lock_open_flags = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;

// File systems whose files are the kernel's interfaces, not storage: a write there
// can change the system (a sysctl, a firmware variable), so none is a lock file.
constexpr uint32_t kernel_fs_magic[] = {
    0x9fa0,      // proc
    0x62656572,  // sysfs
    0x64626720,  // debugfs
    0x74726163,  // tracefs
    0x73636673,  // securityfs
    0x0027e0eb,  // cgroup
    0x63677270,  // cgroup2
    0x62656570,  // configfs
    0xde5e81e4,  // efivarfs
    0xcafe4a11,  // bpf
    0x6165676c,  // pstore
    0x42494e4d,  // binfmt_misc
    0xf97cff8c,  // selinuxfs
    0x43415d53,  // smackfs
    0x65735543,  // fusectl
    0x6e736673,  // nsfs
};

bool on_kernel_fs(const struct statfs &fs) {
    // f_type is a signed word on 32-bit targets: compare the low 32 bits.
    uint32_t magic = static_cast<uint32_t>(fs.f_type);
    for (uint32_t m : kernel_fs_magic)
        if (m == magic) return true;
    return false;
}

// The status of the directory that holds the last component of path.
int parent_status(const char *path, sys::file_status *st) {
    const char *slash = strrchr(path, '/');
    if (!slash) return sys::stat(".", st);
    if (slash == path) return sys::stat("/", st);
    char dir[PATH_MAX];
    size_t n = static_cast<size_t>(slash - path);
    if (n >= sizeof dir) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(dir, path, n);
    dir[n] = '\0';
    return sys::stat(dir, st);
}

int refuse(lock_refusal *why, lock_refusal r, int err) {
    *why = r;
    errno = err;
    return -1;
}

// After an exclusive create found the entry: true when the read-write open did
// not fail for want of the entry (a directory, no write permission), or when the
// entry is a dangling symbolic link, which no create can ever replace.
bool entry_unopenable(const char *path, int open_err) {
    if (open_err != ENOENT) return true;
    sys::file_status st;
    return sys::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

size_t format_lock_line(char (&buf)[LOCK_LINE_SIZE]) {
    sys::timespec64 now;
    long secs = 0;
    if (sys::clock_gettime(CLOCK_MONOTONIC, &now) == 0) secs = static_cast<long>(now.tv_sec);
    int n = snprintf(buf, sizeof buf, "locked by: %ld, at: %ld\n", static_cast<long>(::getpid()),
                     secs);
    if (n <= 0) return 0;
    return n >= static_cast<int>(sizeof buf) ? sizeof buf - 1 : static_cast<size_t>(n);
}

int check_lock_descriptor(int fd, const sys::file_status *before, sys::file_status *st,
                          lock_refusal *why) {
    if (sys::fstat(fd, st) != 0) return refuse(why, LOCK_FAILED, errno);
    if (before && (st->st_dev != before->st_dev || st->st_ino != before->st_ino))
        return refuse(why, LOCK_REPLACED, EAGAIN);
    if (!S_ISREG(st->st_mode)) return refuse(why, LOCK_NOT_REGULAR, EINVAL);
    if (st->st_nlink > 1) return refuse(why, LOCK_LINKED, EMLINK);
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0) return refuse(why, LOCK_FAILED, errno);
    if (on_kernel_fs(fs)) return refuse(why, LOCK_NOT_REGULAR, EINVAL);
    int fl = ::fcntl(fd, F_GETFL);
    if (fl == -1 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1)
        return refuse(why, LOCK_FAILED, errno);
    return 0;
}

int open_lock_file(const char *path, sys::file_status *st, lock_refusal *why) {
    // Looked at before it is opened: opening a device can have effects of its own,
    // and a fifo or a kernel file is no lock file.
    sys::file_status seen;
    if (sys::lstat(path, &seen) != 0) return refuse(why, LOCK_FAILED, errno);
    if (S_ISLNK(seen.st_mode)) return refuse(why, LOCK_FAILED, ELOOP);
    if (S_ISDIR(seen.st_mode)) return refuse(why, LOCK_FAILED, EISDIR);
    if (!S_ISREG(seen.st_mode))
        return refuse(why, LOCK_NOT_REGULAR, S_ISSOCK(seen.st_mode) ? ENXIO : EINVAL);
    // A second name may be a link to a file the caller must not lock or write.
    if (seen.st_nlink > 1) return refuse(why, LOCK_LINKED, EMLINK);
    struct statfs fs;
    if (::statfs(path, &fs) != 0) return refuse(why, LOCK_FAILED, errno);
    if (on_kernel_fs(fs)) return refuse(why, LOCK_NOT_REGULAR, EINVAL);
    // In a sticky directory anyone may write, the file's owner can remove it or put
    // another in its place while the lock is held.
    if (seen.st_uid != static_cast<uint32_t>(::geteuid())) {
        sys::file_status dir;
        if (parent_status(path, &dir) != 0) return refuse(why, LOCK_FAILED, errno);
        if ((dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH))
            return refuse(why, LOCK_FOREIGN, EACCES);
    }
    int fd = ::open(path, O_RDWR | O_NONBLOCK | lock_open_flags);
    if (fd < 0) return refuse(why, LOCK_FAILED, errno);
    if (check_lock_descriptor(fd, &seen, st, why) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// ---- descriptor I/O ----

int open(lua_State *L) {
    const char *path = arg_string(L, 1);
    if (!path) return push_nil_errno(L, EINVAL);
    int flags = arg_is_integer(L, 2) ? arg_to_int(L, 2) : default_open_flags;
    int mode = arg_is_integer(L, 3) ? arg_to_int(L, 3) : default_open_mode;
    int fd = ::open(path, flags, static_cast<mode_t>(mode));
    if (fd < 0) return push_nil_errno(L, errno);
    push_int(L, fd);
    return 1;
}

int readfd(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    int top = lua_gettop(L);
    if (top < 2 || !arg_is_integer(L, 1) || !arg_is_integer(L, 2)) {
        lua_pushnil(L);
        lua_pushstring(L, "Error, invalid argument for readfd");
        return 2;
    }
    int fd = arg_to_int(L, 1);
    int32_t size = arg_to_int(L, 2);
    int flags = (top > 2 && arg_is_integer(L, 3)) ? arg_to_int(L, 3) : 0;
    if (size <= 0) {
        size = default_read_size;
    } else if (size > max_readfd_size) {
        lua_pushnil(L);
        lua_pushfstring(L, "Error, invalid buffer size: %d", static_cast<int>(size));
        return 2;
    }
    heap_owner buf(static_cast<char *>(malloc(static_cast<size_t>(size) + 1)));
    if (!buf.p) {
        lua_pushnil(L);
        lua_pushfstring(L, "Error, system out of memory: %d", static_cast<int>(size));
        return 2;
    }
    if (!seek_offset(L, 4, fd)) {
        int err = errno;
        buf.reset();
        lua_pushnil(L);
        lua_pushfstring(L, "Error, cannot lseek(%d): %s", fd, strerror(err));
        return 2;
    }
    ssize_t n = ::read(fd, buf.p, static_cast<size_t>(size));
    if (n < 0) {
        int err = errno;
        buf.reset();
        lua_pushnil(L);
        lua_pushfstring(L, "Error, failed to read %d: %s", fd, strerror(err));
        return 2;
    }
    size_t count = static_cast<size_t>(n);
    if (count > 0 && (flags & TRIMEND)) count = trim_trailing_whitespace(buf.p, count);
    push_buffer(L, buf, count);
    push_int(L, current_position(fd));
    return 2;
}

int writefd(lua_State *L) {
    int fd = arg_is_integer(L, 1) ? arg_to_int(L, 1) : -1;
    if (fd < 0) return push_nil_errno(L, EBADF);
    if (lua_type(L, 2) != LUA_TSTRING) return push_nil_errno(L, EINVAL);
    size_t len = 0;
    const char *data = lua_tolstring(L, 2, &len);
    if (len == 0) return push_nil_errno(L, EINVAL);
    if (!seek_offset(L, 3, fd)) {
        int err = errno;
        lua_pushnil(L);
        lua_pushfstring(L, "Error, cannot lseek(%d): %s", fd, strerror(err));
        return 2;
    }
    errno = 0;
    ssize_t n = ::write(fd, data, len);
    if (n <= 0) {
        int err = errno;
        lua_pushnil(L);
        lua_pushfstring(L, "Error, failed to write(%d): %s", fd, strerror(err));
        return 2;
    }
    // Linux writes at most 0x7ffff000 bytes at once, so the count fits.
    push_int(L, static_cast<int32_t>(n));
    push_int(L, current_position(fd));
    return 2;
}

int closefd(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    if (lua_gettop(L) < 1 || !arg_is_integer(L, 1)) {
        lua_pushnil(L);
        lua_pushstring(L, "Error, invalid argument for closefd");
        return 2;
    }
    int fd = arg_to_int(L, 1);
    if (::close(fd) == -1) {
        int err = errno;
        lua_pushboolean(L, 0);
        lua_pushfstring(L, "Error, failed to close(%d): %s", fd, strerror(err));
        return 2;
    }
    lua_pushboolean(L, 1);
    return 1;
}

int pipesize(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    if (lua_gettop(L) < 2 || !arg_is_integer(L, 1) || !arg_is_integer(L, 2)) {
        lua_pushnil(L);
        lua_pushstring(L, "Error, invalid argument for pipesize");
        return 2;
    }
    int r = pipe_set_size(arg_to_int(L, 1), arg_to_int(L, 2));
    if (r < 0) {
        int err = errno;
        lua_pushboolean(L, 0);
        lua_pushfstring(L, "Error, failed to set pipesize: %d", err);
        return 2;
    }
    push_int(L, r);
    return 1;
}

namespace {

// Shared body of nonblock and cloexec: one descriptor-mode routine per entry.
int fd_mode_entry(lua_State *L, int (*set)(int, int), const char *bad, const char *failed) {
    int fd = arg_is_integer(L, 1) ? arg_to_int(L, 1) : -1;
    if (fd < 0) {
        lua_pushnil(L);
        lua_pushstring(L, bad);
        return 2;
    }
    int on = lua_gettop(L) >= 2 ? lua_toboolean(L, 2) : 0;
    if (set(fd, on) < 0) {
        lua_pushnil(L);
        lua_pushfstring(L, failed, fd);
        return 2;
    }
    return push_zero(L);
}

}  // namespace

int nonblock(lua_State *L) {
    return fd_mode_entry(L, fd_set_nonblock, "invalid file descriptor for nonblock",
                         "failed to set blocking mode for %d");
}

int cloexec(lua_State *L) {
    return fd_mode_entry(L, fd_set_cloexec, "invalid file descriptor for cloexec",
                         "failed to set CLOEXEC mode for %d");
}

int sync(lua_State *L) {
    int fd = arg_is_integer(L, 1) ? arg_to_int(L, 1) : -1;
    if (fd >= 0) {
        if (::syncfs(fd) != 0) return push_nil_errno(L, errno);
    } else {
        ::sync();
    }
    return push_zero(L);
}

// ---- file reading and path inspection ----

int readfile(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    const char *path = arg_path(L, 1);
    if (!path) {
        lua_pushnil(L);
        lua_pushstring(L, "Error, invalid argument for readfile");
        return 2;
    }
    int top = lua_gettop(L);
    int flags = (top > 1 && arg_is_integer(L, 2)) ? arg_to_int(L, 2) : 0;
    int32_t size;
    if (top > 2 && arg_is_integer(L, 3)) {
        size = arg_to_int(L, 3);
    } else {
        sys::file_status st;
        int err = 0;
        if (sys::stat(path, &st) != 0)
            err = errno;
        else if (st.st_size > INT32_MAX)
            err = EOVERFLOW;  // what a 32-bit stat answers
        if (err) {
            lua_pushnil(L);
            lua_pushfstring(L, "Error, cannot read %s: %s", path, strerror(err));
            return 2;
        }
        size = static_cast<int32_t>(st.st_size);
    }
    if (size == 0) {
        size = default_read_size;
    } else if (static_cast<uint32_t>(size) > static_cast<uint32_t>(max_readfile_size)) {
        lua_pushnil(L);
        lua_pushfstring(L, "Error, invalid read size for %s: %d", path, static_cast<int>(size));
        return 2;
    }
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        lua_pushnil(L);
        lua_pushfstring(L, "Error, cannot read %s: %s", path, strerror(err));
        return 2;
    }
    // Small files are read onto the stack and pushed plainly once the descriptor is
    // closed: a raising push then has nothing to leak.
    char small[4096];
    bool on_heap = static_cast<size_t>(size) > sizeof small;
    heap_owner buf(on_heap ? static_cast<char *>(malloc(static_cast<size_t>(size) + 1)) : nullptr);
    if (on_heap && !buf.p) {
        ::close(fd);
        lua_pushnil(L);
        lua_pushstring(L, "Error, system out of memory for readfile");
        return 2;
    }
    char *p = on_heap ? buf.p : small;
    ssize_t n = ::read(fd, p, static_cast<size_t>(size));
    if (n < 0) {
        int err = errno;
        buf.reset();
        ::close(fd);
        lua_pushnil(L);
        lua_pushfstring(L, "Error, cannot read %s: %s", path, strerror(err));
        return 2;
    }
    ::close(fd);
    size_t count = static_cast<size_t>(n);
    if (count > 0 && (flags & TRIMEND)) count = trim_trailing_whitespace(p, count);
    if (!on_heap) {
        lua_pushlstring(L, p, count);
        return 1;
    }
    push_buffer(L, buf, count);
    return 1;
}

int readlink(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    const char *path = arg_path(L, 1);
    if (!path) {
        lua_pushnil(L);
        lua_pushstring(L, "Error, invalid argument for readlink");
        return 2;
    }
    sys::file_status st;
    if (sys::lstat(path, &st) != 0) {
        int err = errno;
        lua_pushnil(L);
        lua_pushfstring(L, "Error, failed to check %s: %s", path, strerror(err));
        return 2;
    }
    if ((st.st_mode & 0xf000) != 0xa000) {
        lua_settop(L, 1);  // already in its text form
        return 1;
    }
    char buf[readlink_buffer];
    ssize_t n = ::readlink(path, buf, readlink_buffer - 1);
    if (n < 0) {
        int err = errno;
        lua_pushnil(L);
        lua_pushfstring(L, "Error, failed to find %s: %s", path, strerror(err));
        return 2;
    }
    if (n >= readlink_buffer - 1) n = readlink_buffer - 2;
    buf[n] = '\0';
    lua_pushlstring(L, buf, static_cast<size_t>(n));
    return 1;
}

int realpath(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    const char *path = arg_path(L, 1);
    if (!path) {
        lua_pushnil(L);
        lua_pushstring(L, "Error, invalid argument for realpath");
        return 2;
    }
    char buf[4096];
    memset(buf, 0, sizeof buf);
    if (!::realpath(path, buf)) {
        int err = errno;
        lua_pushnil(L);
        lua_pushfstring(L, "Error, failed to find %s: %s", path, strerror(err));
        return 2;
    }
    lua_pushstring(L, buf);
    return 1;
}

int statfile(lua_State *L) {
    int fd = -1;
    const char *path = nullptr;
    size_t len = 0;
    if (lua_type(L, 1) == LUA_TSTRING)
        path = lua_tolstring(L, 1, &len);
    else if (arg_is_integer(L, 1))
        fd = arg_to_int(L, 1);
    bool nofollow = false;
    if (lua_type(L, 2) == LUA_TBOOLEAN) {
        nofollow = lua_toboolean(L, 2) != 0;
    } else if (lua_type(L, 2) == LUA_TNUMBER) {
        lua_Number d = lua_tonumber(L, 2);
        nofollow = d >= 1.0 || d <= -1.0;  // non-zero once truncated
    }
    if (fd < 0 && (!path || len == 0)) return push_nil_errno(L, EINVAL);
    sys::file_status st;
    memset(&st, 0, sizeof st);
    int rc = fd >= 0     ? sys::fstat(fd, &st)
             : nofollow ? sys::lstat(path, &st)
                        : sys::stat(path, &st);
    if (rc != 0) return push_nil_errno(L, errno);
    // The results keep their 32-bit form; a 32-bit stat refuses what does not fit.
    if (st.st_size > INT32_MAX || static_cast<uint64_t>(st.st_ino) > UINT32_MAX)
        return push_nil_errno(L, EOVERFLOW);
    lua_pushstring(L, type_name(st.st_mode));
    push_int(L, static_cast<int32_t>(st.st_size));
    push_int(L, static_cast<int32_t>(st.st_mode & 0xfff));
    lua_pushnumber(L, static_cast<lua_Number>(st.atime_sec));
    lua_pushnumber(L, static_cast<lua_Number>(st.mtime_sec));
    lua_pushnumber(L, static_cast<lua_Number>(st.ctime_sec));
    lua_pushnumber(L, static_cast<lua_Number>(static_cast<uint32_t>(st.st_ino)));
    lua_pushnumber(L, static_cast<lua_Number>(static_cast<uint64_t>(st.st_dev)));
    push_int(L, static_cast<int32_t>(st.st_uid));
    push_int(L, static_cast<int32_t>(st.st_gid));
    push_int(L, static_cast<int32_t>(st.st_nlink));
    return 11;
}

int mountpoint(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    const char *path = arg_path(L, 1);
    if (!path) {
        lua_pushnil(L);
        lua_pushstring(L, "invalid argument for mountpoint");
        return 2;
    }
    bool answer = false;
    sys::file_status st;
    if (sys::lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        dev_t dev = st.st_dev;
        ino_t ino = st.st_ino;
        char *parent = nullptr;
        if (asprintf(&parent, "%s/..", path) >= 0) {
            sys::file_status up;
            if (sys::stat(parent, &up) == 0) answer = !(up.st_dev == dev && up.st_ino != ino);
            free(parent);
        }
    }
    lua_pushboolean(L, answer);
    return 1;
}

// ---- file-system changes and process environment ----

int glob(lua_State *L) {
    const char *pattern = arg_string(L, 1);
    if (!pattern) pattern = "*";
    int flags = arg_is_integer(L, 2) ? arg_to_int(L, 2) : 0;
    // No directory functions are provided, so glob must read directories itself.
#ifdef GLOB_ALTDIRFUNC
    flags &= ~GLOB_ALTDIRFUNC;
#endif
    // With no offset slots the flag changes nothing, but the C library (2.36) leaks its
    // vector when it recurses for a pattern ending in '/'.
    flags &= ~GLOB_DOOFFS;
    // Refused as the C library reports running out of room, before it can overflow the stack.
    if (!glob_within_bounds(pattern, flags)) {
        lua_pushnil(L);
        push_int(L, GLOB_NOSPACE);
        return 2;
    }
    glob_owner owner;
    int rc = ::glob(pattern, flags, nullptr, &owner.g);
    if (rc != 0) {
        owner.release();
        lua_pushnil(L);
        push_int(L, rc);
        return 2;
    }
    if (!push_protected(L, push_paths, &owner.g)) {
        owner.release();
        lua_error(L);
    }
    owner.release();
    return 1;
}

int unlink(lua_State *L) {
    const char *path = arg_string(L, 1);
    if (!path) return push_nil_errno(L, EINVAL);
    if (::unlink(path) == 0) return push_zero(L);
    int err = errno;
    if (err == EISDIR) {
        if (::rmdir(path) == 0) return push_zero(L);
        err = errno;
    }
    return push_nil_errno(L, err);
}

int mkdir(lua_State *L) {
    const char *path = arg_string(L, 1);
    if (!path) return push_nil_errno(L, EINVAL);
    int mode = arg_is_integer(L, 2) ? arg_to_int(L, 2) : 0755;
    if (::mkdir(path, static_cast<mode_t>(mode)) != 0) return push_nil_errno(L, errno);
    return push_zero(L);
}

int link(lua_State *L) {
    const char *oldpath = arg_string(L, 1, true);
    const char *newpath = arg_string(L, 2, true);
    if (!oldpath || !newpath) return push_nil_errno(L, EINVAL);
    int symbolic = arg_is_integer(L, 3) ? arg_to_int(L, 3) : 0;
    int rc = symbolic ? ::symlink(oldpath, newpath) : ::link(oldpath, newpath);
    if (rc != 0) return push_nil_errno(L, errno);
    return push_zero(L);
}

int rename(lua_State *L) {
    const char *oldpath = arg_string(L, 1, true);
    const char *newpath = arg_string(L, 2, true);
    if (!oldpath || !newpath) return push_nil_errno(L, EINVAL);
    if (::rename(oldpath, newpath) != 0) return push_nil_errno(L, errno);
    return push_zero(L);
}

int chdir(lua_State *L) {
    const char *path = arg_string(L, 1);
    if (!path) return push_nil_errno(L, EINVAL);
    if (::chdir(path) != 0) return push_nil_errno(L, errno);
    return push_zero(L);
}

int getcwd(lua_State *L) {
    char buf[cwd_buffer];
    memset(buf, 0, sizeof buf);
    if (!::getcwd(buf, cwd_buffer - 1)) return push_nil_errno(L, errno);
    lua_pushstring(L, buf);
    return 1;
}

int setenv(lua_State *L) {
    const char *name = arg_string(L, 1);
    if (!name) return push_nil_errno(L, EINVAL);
    const char *value = arg_string(L, 2, true);
    int rc = value ? ::setenv(name, value, 1) : ::unsetenv(name);
    if (rc != 0) return push_nil_errno(L, errno);
    return push_zero(L);
}

// ---- lock file ----

int waitlock(lua_State *L) {
    const char *path = arg_string(L, 1);
    if (!path) {
        lua_pushnil(L);
        return 1;
    }
    int refusals = 0;
    for (;;) {
        sys::file_status st;
        lock_refusal why;
        int fd = open_lock_file(path, &st, &why);
        if (fd >= 0) {
            // A creator that has not written its line yet gets a moment to do so.
            if (st.st_size <= 9) pause_ns(150000000L);
            return lock_descriptor(L, fd, path);
        }
        int open_err = errno;
        fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | lock_open_flags, 0644);
        if (fd >= 0) {
            write_lock_line(fd);
            return lock_descriptor(L, fd, path);
        }
        int err = errno;
        if (err != EEXIST) {
            lua_pushnil(L);
            lua_pushfstring(L, "cannot create '%s': %s", path, strerror(err));
            return 2;
        }
        // A racing creator is waited out; an entry that stays unopenable is not.
        if (entry_unopenable(path, open_err) && ++refusals >= lock_refusals) {
            lua_pushnil(L);
            lua_pushfstring(L, "cannot open '%s': %s", path, strerror(open_err));
            return 2;
        }
        pause_ns(200000000L);
    }
}

}  // namespace runwright
