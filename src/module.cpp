// Module entry: the function table, the constants and the integer test.
#include "internal.h"

#include <stdarg.h>
#include <stdio.h>

namespace runwright {

// Builds the Lua module table from a list of C functions and a list of integer constants, and
// holds small helpers for argument checks, error output and trimming. The protected push helpers
// pass a callback and its data through call_protected to run_protected, which parks the callback's
// value in the registry. push_protected then moves that value to the caller's stack and empties
// the slot.
int random_fd = -1;

// lua_isnumber also accepts numeric strings, so "42" passes like 42. 2147483648 fails the range
// test, and NaN fails it too because the comparison is negated.
int arg_is_integer(lua_State *L, int idx) {
    if (!lua_isnumber(L, idx)) return 0;
    lua_Number d = lua_tonumber(L, idx);
    // Range first: converting an out-of-range double is undefined behaviour.
    if (!(d >= -2147483648.0 && d <= 2147483647.0)) return 0;
    // The round trip through int32_t drops any fraction: 2.5 becomes 2 and no longer compares
    // equal.
    return d == static_cast<lua_Number>(static_cast<int32_t>(d)) ? 1 : 0;
}

// No newline is added, so the format must carry its own.
void error_line(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fflush(stderr);
}

// Returns a shorter length and leaves the bytes alone: "ab \n" with count 4 gives 2. Empty or
// all-blank input gives 0.
size_t trim_trailing_whitespace(const char *data, size_t count) {
    while (count > 0) {
        char c = data[count - 1];
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t') break;
        --count;
    }
    return count;
}

namespace {

// Registry slot through which a protected push hands its value back.
char protected_key;

struct protected_call {
    void (*fn)(lua_State *, const void *);
    const void *ud;
};

// The key goes on the stack before fn runs because lua_rawset expects it just below the value. fn
// must therefore push exactly one value. If it raises, the store is skipped.
int run_protected(lua_State *L) {
    const protected_call *c = static_cast<const protected_call *>(lua_touserdata(L, 1));
    lua_pushlightuserdata(L, &protected_key);
    c->fn(L, c->ud);
    lua_rawset(L, LUA_REGISTRYINDEX);
    return 0;
}

struct byte_span {
    const char *data;
    size_t len;
};

void push_span(lua_State *L, const void *ud) {
    const byte_span *b = static_cast<const byte_span *>(ud);
    lua_pushlstring(L, b->data, b->len);
}

}  // namespace

// Fetching and clearing an existing registry slot allocates nothing, so nothing
// here raises outside the protected call.
bool push_protected(lua_State *L, void (*fn)(lua_State *, const void *), const void *ud) {
    protected_call c = {fn, ud};
    if (call_protected(L, run_protected, &c) != 0) return false;
    lua_pushlightuserdata(L, &protected_key);
    lua_rawget(L, LUA_REGISTRYINDEX);
    // Clearing the slot keeps the registry from holding the value alive; the fetched copy stays on
    // the stack as the result.
    lua_pushlightuserdata(L, &protected_key);
    lua_pushnil(L);
    lua_rawset(L, LUA_REGISTRYINDEX);
    return true;
}

bool push_protected_string(lua_State *L, const char *data, size_t len) {
    byte_span b = {data, len};
    return push_protected(L, push_span, &b);
}

namespace {

const luaL_Reg functions[] = {
    {"invoke", invoke},       {"exited", exited},         {"signaled", signaled},
    {"pipesize", pipesize},   {"readfd", readfd},         {"closefd", closefd},
    {"waitpid", waitpid},     {"readlink", readlink},     {"realpath", realpath},
    {"uptime", uptime},       {"waitsec", waitsec},       {"readfile", readfile},
    {"tcpcheck", tcpcheck},   {"kill", kill},             {"setname", setname},
    {"random", random},       {"randstr", randstr},       {"openrandev", openrandev},
    {"mountpoint", mountpoint}, {"msleep", msleep},       {"uptimsec", uptimsec},
    {"setsid", setsid},       {"killpg", killpg},         {"setguid", setguid},
    {"watchfile", watchfile}, {"pause", pause},           {"isipv4", isipv4},
    {"isipv6", isipv6},       {"ismaskv4", ismaskv4},     {"waitlock", waitlock},
    {"open", open},           {"writefd", writefd},       {"utctime", utctime},
    {"statfile", statfile},   {"sync", sync},             {"setenv", setenv},
    {"chdir", chdir},         {"getcwd", getcwd},         {"glob", glob},
    {"unlink", unlink},       {"mkdir", mkdir},           {"link", link},
    {"rename", rename},       {"nonblock", nonblock},     {"cloexec", cloexec},
    {nullptr, nullptr},
};

struct constant {
    const char *name;
    uint32_t value;
};

// The two groups overlap, for example OUTPUT and IN_ACCESS are both 0x1, so flags from one must
// not be mixed with the other.
const constant constants[] = {
    {"OUTPUT", 0x1},           {"NOWAIT", 0x2},
    {"BUFSIZ", 0x4},           {"NOSTDIO", 0x8},
    {"TRIMEND", 0x10},         {"CLOSEFD", 0x20},
    {"NOFORK", 0x40},          {"LOWPRI", 0x80},
    {"IN_ACCESS", 0x1},        {"IN_ATTRIB", 0x4},
    {"IN_CLOSE_WRITE", 0x8},   {"IN_CLOSE_NOWRITE", 0x10},
    {"IN_CREATE", 0x100},      {"IN_DELETE", 0x200},
    {"IN_DELETE_SELF", 0x400}, {"IN_MODIFY", 0x2},
    {"IN_MOVE_SELF", 0x800},   {"IN_MOVED_FROM", 0x40},
    {"IN_MOVED_TO", 0x80},     {"IN_OPEN", 0x20},
    {"IN_ALL_EVENTS", 0xfff},  {"IN_DONT_FOLLOW", 0x2000000},
    {"IN_MASK_ADD", 0x20000000}, {"IN_ONESHOT", 0x80000000},
    {"IN_ONLYDIR", 0x1000000},
};

}  // namespace
}  // namespace runwright

extern "C" __attribute__((visibility("default"))) int luaopen_runwright(lua_State *L) {
    using namespace runwright;
    random_fd = -1;
    register_module(L, "runwright", functions);
    for (const constant &c : constants) {
        // The cast turns 0x80000000 into -2147483648, which arg_is_integer accepts, while
        // 2147483648 would be refused.
        push_int(L, static_cast<int32_t>(c.value));
        // Index -2 is the module table beneath the new value; lua_setfield pops the value, leaving
        // the table on top for the return.
        lua_setfield(L, -2, c.name);
    }
    return 1;
}
