// Random integers and strings from the kernel random device.
#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

namespace runwright {

namespace {

const char default_device[] = "/dev/urandom";
const char builtin_alphabet[] =
    "0123456789abcdefghijklmnopqrstvuwxyzABCDEFGHIJKLMNOPQRSTVUWXYZ_&";
static_assert(sizeof builtin_alphabet - 1 == 64, "the alphabet has 64 characters");

constexpr uint32_t max_random_length = 524288;
constexpr int high_fd_first = 128;
constexpr int high_fd_last = 1023;

// The cached device, or a fresh one that *owner closes.
int device_for_draw(fd_owner *owner) {
    if (random_fd != -1) return random_fd;
    owner->reset(::open(default_device, O_RDWR | O_CLOEXEC));
    return owner->fd;
}

int push_failure(lua_State *L, const char *message) {
    lua_pushnil(L);
    lua_pushstring(L, message);
    return 2;
}

}  // namespace

int random(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    uint32_t bound = 2147483648u;
    if (arg_is_integer(L, 1)) bound = static_cast<uint32_t>(arg_to_int(L, 1));
    fd_owner own;
    int fd = device_for_draw(&own);
    if (fd < 0) return push_failure(L, "failed to open random device");
    uint32_t value = 0;
    ssize_t got = ::read(fd, &value, sizeof value);
    own.reset();
    if (got != static_cast<ssize_t>(sizeof value)) return push_failure(L, "failed to read random device");
    if (bound != 0 && value >= bound) value %= bound;
    push_int(L, static_cast<int32_t>(value));
    return 1;
}

int randstr(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    int nargs = lua_gettop(L);
    if (!arg_is_integer(L, 1)) return push_failure(L, "invalid argument for randstr");
    uint32_t length = static_cast<uint32_t>(arg_to_int(L, 1));
    if (length == 0 || length >= max_random_length) return push_failure(L, "invalid random length");
    // Short strings live on the stack and are pushed plainly once the descriptor is
    // closed: nothing is left to leak if the push raises.
    char small[256];
    bool on_heap = length > sizeof small;
    fd_owner own;
    int fd = device_for_draw(&own);
    if (fd < 0) return push_failure(L, "failed to open random device");
    heap_owner buf;
    char *p = small;
    if (on_heap) {
        buf.p = static_cast<char *>(malloc(length));
        if (!buf.p) {
            own.reset();
            return push_failure(L, "system out of memory");
        }
        p = buf.p;
    }
    ssize_t got = ::read(fd, p, length);
    own.reset();
    if (got != static_cast<ssize_t>(length)) return push_failure(L, "failed to read random device");
    const char *alpha = nullptr;
    size_t alpha_len = 0;
    if (nargs >= 2) {
        if (lua_type(L, 2) == LUA_TBOOLEAN) {
            if (lua_toboolean(L, 2)) {
                alpha = builtin_alphabet;
                alpha_len = sizeof builtin_alphabet - 1;
            }
        } else if (lua_type(L, 2) == LUA_TSTRING) {
            alpha = lua_tolstring(L, 2, &alpha_len);
        }
    }
    if (alpha && alpha_len != 0) {
        for (uint32_t i = 0; i < length; ++i) {
            p[i] = alpha[static_cast<unsigned char>(p[i]) % alpha_len];
        }
    }
    if (!on_heap) {
        lua_pushlstring(L, p, length);
        return 1;
    }
    // A long string goes through a protected push, so that an out-of-memory error
    // cannot skip freeing its buffer.
    if (!push_protected_string(L, p, length)) {
        buf.reset();
        return lua_error(L);  // the interpreter's own error, passed on
    }
    return 1;
}

int openrandev(lua_State *L) {
    if (!lua_checkstack(L, 0)) return 0;
    const char *path = default_device;
    if (lua_type(L, 1) == LUA_TSTRING) {
        size_t len = 0;
        const char *s = lua_tolstring(L, 1, &len);
        if (len != 0) path = s;
    }
    if (random_fd != -1) {
        ::close(random_fd);
        random_fd = -1;
    }
    fd_owner first(::open(path, O_RDWR | O_CLOEXEC));
    if (first.fd < 0) return push_failure(L, "failed to open random device");
    // The kernel hands out the lowest free number from 128 up in one call.
    int high = ::fcntl(first.fd, F_DUPFD_CLOEXEC, high_fd_first);
    if (high < 0) {
        int e = errno;
        first.reset();
        // With the descriptor limit past 1023, no number in the range is free. Below
        // it, the numbers from the limit up are unused but cannot take a duplicate.
        struct rlimit lim;
        bool range_full = (e == EMFILE || e == EINVAL) && ::getrlimit(RLIMIT_NOFILE, &lim) == 0 &&
                          lim.rlim_cur > static_cast<rlim_t>(high_fd_last);
        return push_failure(L, range_full ? "cannot find unused file descriptor"
                                          : "cannot duplicate file descriptor");
    }
    if (high > high_fd_last) {
        ::close(high);
        first.reset();
        return push_failure(L, "cannot find unused file descriptor");
    }
    first.reset();
    random_fd = high;
    push_int(L, high);
    return 1;
}

}  // namespace runwright
