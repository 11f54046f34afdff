// Clocks and sleeping.
#include "internal.h"
#include "sys.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace runwright {

namespace {

// Boot time counts suspend; kernels without it still have the monotonic clock.
int read_boottime(sys::timespec64 *ts) {
    if (sys::clock_gettime(CLOCK_BOOTTIME, ts) == 0) return 0;
    return sys::clock_gettime(CLOCK_MONOTONIC, ts);
}

// 1 and the count when the number converts to a signed 64-bit count without
// undefined behaviour (NaN, infinities and values beyond 2^63 do not).
int number_to_count(lua_Number d, int64_t *count) {
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return 0;
    *count = static_cast<int64_t>(d);
    return 1;
}

void push_bad_msleep(lua_State *L, int64_t count) {
    char text[24];
    snprintf(text, sizeof text, "%" PRId64, count);
    lua_pushnil(L);
    lua_pushfstring(L, "invalid argument for msleep => %s", text);
}

}  // namespace

int uptime(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    sys::timespec64 ts = {0, 0};
    if (read_boottime(&ts) != 0) {
        error_line("Error, failed to get boottime: %s\n", strerror(errno));
    }
    push_int(L, static_cast<int32_t>(ts.tv_sec));
    push_int(L, static_cast<int32_t>(ts.tv_nsec / 1000000));
    return 2;
}

int uptimsec(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    sys::timespec64 ts = {0, 0};
    if (read_boottime(&ts) != 0) {
        int e = errno;
        error_line("Error, failed to get system uptime: %s\n", strerror(e));
        errno = e;
        abort();
    }
    int64_t ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    // A double holds it exactly up to 2^53; a 32-bit lua_Integer would wrap at 24.8 days.
    lua_pushnumber(L, static_cast<lua_Number>(ms));
    return 1;
}

int utctime(lua_State *L) {
    sys::timespec64 ts;
    if (sys::clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        ts.tv_sec = sys::time();
        ts.tv_nsec = 0;
    }
    // As a double, not a 32-bit integer, so it stays right after January 2038.
    lua_pushnumber(L, static_cast<lua_Number>(ts.tv_sec));
    push_int(L, static_cast<int32_t>(ts.tv_nsec));
    return 2;
}

int waitsec(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    if (!arg_is_integer(L, 1)) {
        lua_pushnil(L);
        lua_pushstring(L, "Error, invalid argument given for waitsec");
        return 2;
    }
    int32_t n = arg_to_int(L, 1);
    if (n < 1 || n > 2591999) {
        lua_pushnil(L);
        lua_pushfstring(L, "Error, invalid argument %d for waitsec", static_cast<int>(n));
        return 2;
    }
    sys::timespec64 now = {0, 0};
    if (sys::clock_gettime(CLOCK_REALTIME, &now) != 0) {
        error_line("Error, failed to get bootime: %s\n", strerror(errno));
        lua_pushnil(L);
        return 1;
    }
    // Up to the n-th whole second of the wall clock; the sleep itself is relative,
    // so a clock step while sleeping does not move its end.
    sys::timespec64 req;
    if (now.tv_nsec == 0) {
        req.tv_sec = n;
        req.tv_nsec = 0;
    } else {
        req.tv_sec = n - 1;
        req.tv_nsec = 1000000000L - now.tv_nsec;
    }
    if (sys::nanosleep(&req) == 0) {
        lua_pushboolean(L, 1);
        return 1;
    }
    int e = errno;
    if (e == EINTR) {
        lua_pushboolean(L, 0);
        lua_pushstring(L, "waitsec has been Interrupted");
        return 2;
    }
    error_line("Error, waitsec has failed to sleep: %s\n", strerror(e));
    lua_pushnil(L);
    return 1;
}

int msleep(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    int64_t count = -1;
    if (lua_gettop(L) >= 1) {
        if (arg_is_integer(L, 1)) {
            count = arg_to_int(L, 1);
        } else if (lua_isnumber(L, 1)) {
            // NaN, infinities and numbers beyond 64 bits name no count: refused as -1.
            if (!number_to_count(lua_tonumber(L, 1), &count)) count = -1;
        }
    }
    if (count < 0) {
        push_bad_msleep(L, count);
        return 2;
    }
    if (count == 0) {
        push_int(L, 0);
        return 1;
    }
    sys::timespec64 req;
    req.tv_sec = count / 1000;
    req.tv_nsec = static_cast<long>(count % 1000) * 1000000L;
    if (sys::nanosleep(&req) == 0) {
        push_int(L, 0);
        return 1;
    }
    int e = errno;
    push_int(L, e);
    return 1;
}

}  // namespace runwright
