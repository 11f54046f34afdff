// One-shot inotify wait with name filtering.
#include "internal.h"

#include <errno.h>
#include <poll.h>
#include <regex.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>

// musl has no REG_ESIZE: there a pattern too large is one out of room.
#ifndef REG_ESIZE
#define REG_ESIZE REG_ESPACE
#endif

namespace runwright {

namespace {

constexpr size_t EVENT_BUFFER_SIZE = 65536;
constexpr size_t EVENT_BUFFER_ALIGN = 4096;
constexpr size_t EVENT_HEADER = 16;
constexpr uint32_t NAME_LIMIT = 1024;

// The C library compiles an expression by recursion: through nested groups, and
// along chains of empty-matching parts, which intervals multiply ("(){32767}" is a
// chain of 32767). Patterns within these bounds compile in under 256 KiB of stack.
constexpr int REGEX_MAX_DEPTH = 32;
constexpr uint64_t REGEX_MAX_SIZE = 2048;
constexpr uint64_t REGEX_COUNT_CAP = 100000;  // past any repeat count the library accepts

// Reads an interval "{n}", "{n,}", "{,m}" or "{n,m}" at p; its multiplier (how many
// copies the library makes) and its end, or false when p holds no interval.
bool read_interval(const char *p, uint64_t *copies, const char **end) {
    const char *q = p + 1;
    uint64_t n = 0, m = 0;
    bool has_n = false, has_m = false, comma = false;
    for (; *q >= '0' && *q <= '9'; ++q, has_n = true)
        if (n < REGEX_COUNT_CAP) n = n * 10 + static_cast<uint64_t>(*q - '0');
    if (*q == ',') {
        comma = true;
        for (++q; *q >= '0' && *q <= '9'; ++q, has_m = true)
            if (m < REGEX_COUNT_CAP) m = m * 10 + static_cast<uint64_t>(*q - '0');
    }
    if (*q != '}' || (!has_n && !comma)) return false;
    uint64_t k = has_m ? (m > n ? m : n) : comma ? n + 1 : n;
    *copies = k > 0 ? k : 1;
    *end = q + 1;
    return true;
}

// The end of a bracket expression that starts at p.
const char *skip_bracket(const char *p) {
    ++p;
    if (*p == '^') ++p;
    if (*p == ']') ++p;
    while (*p && *p != ']') {
        if (*p == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
            char kind = p[1];
            const char *q = p + 2;
            while (*q && !(q[0] == kind && q[1] == ']')) ++q;
            p = *q ? q + 2 : q;
        } else {
            ++p;
        }
    }
    return *p ? p + 1 : p;
}

// An upper estimate of the nodes the library builds, every interval expanded, and
// the nesting of groups: false when either is past its bound.
bool regex_within_bounds(const char *p) {
    uint64_t group[REGEX_MAX_DEPTH + 1];  // size of each open group so far
    uint64_t last[REGEX_MAX_DEPTH + 1];   // size of the part a repeat would apply to
    int depth = 0;
    uint64_t total = 0;
    group[0] = last[0] = 0;
    auto add = [&](uint64_t n) {
        total += n;
        group[depth] += n;
    };
    while (*p) {
        char c = *p;
        if (c == '(') {
            if (depth == REGEX_MAX_DEPTH) return false;
            ++depth;
            group[depth] = last[depth] = 0;
            ++p;
            continue;
        }
        if (c == ')' && depth > 0) {
            // A group costs the library more than its two nodes: it recurses twice
            // as deep through a chain of empty groups as through one of starred atoms.
            uint64_t size = group[depth] + 4;
            --depth;
            total += 4;
            group[depth] += size;
            last[depth] = size;
            ++p;
        } else if (c == '|') {
            add(1);
            last[depth] = 0;
            ++p;
        } else if (c == '*' || c == '+' || c == '?') {
            if (last[depth] == 0) add(last[depth] = 1);
            add(1);
            last[depth] += 1;
            ++p;
        } else if (uint64_t copies; c == '{' && read_interval(p, &copies, &p)) {
            if (last[depth] == 0) add(last[depth] = 1);
            add(last[depth] * (copies - 1) + 1);
            last[depth] = last[depth] * copies + 1;
        } else {
            if (c == '[')
                p = skip_bracket(p);
            else
                p += (c == '\\' && p[1]) ? 2 : 1;
            add(last[depth] = 1);
        }
        if (total > REGEX_MAX_SIZE) return false;
    }
    return true;
}

// Releases a compiled expression on scope exit; set compiled only after regcomp succeeded.
struct regex_owner {
    regex_t re;
    bool compiled = false;
    regex_owner() { memset(&re, 0, sizeof re); }
    regex_owner(const regex_owner &) = delete;
    regex_owner &operator=(const regex_owner &) = delete;
    ~regex_owner() { reset(); }
    void reset() {
        if (compiled) regfree(&re);
        compiled = false;
    }
};

struct watch_state {
    fd_owner ifd;
    heap_owner buffer;
    heap_owner remembered;
    regex_owner expr;

    // Release order: descriptor, buffer, remembered path, expression.
    void release() {
        ifd.reset();
        buffer.reset();
        remembered.reset();
        expr.reset();
    }
};

// Every failure path releases what the call holds before its values are pushed,
// so an allocation error while pushing leaks nothing.
int failure(lua_State *L, watch_state &st, bool as_nil, const char *fmt, ...) {
    st.release();
    if (as_nil)
        lua_pushnil(L);
    else
        push_int(L, -1);
    va_list ap;
    va_start(ap, fmt);
    lua_pushvfstring(L, fmt, ap);
    va_end(ap);
    return 2;
}

// The name a record carries, or null when it has none to report.
const char *record_name(const char *record, uint32_t len, int watch_count, const char *remembered) {
    if (len >= 1 && len < NAME_LIMIT) return record + EVENT_HEADER;
    if (len == 0 && watch_count == 1) return remembered;
    return nullptr;
}

struct name_walk {
    const char *buf;
    size_t size;
    int watch_count;
    const char *remembered;
    regex_t *re;  // null without a pattern
    int count;    // set by gather_names
};

// Pushes a table of the names to report, in record order.
void gather_names(lua_State *L, const void *ud) {
    name_walk &w = *static_cast<name_walk *>(const_cast<void *>(ud));
    lua_newtable(L);
    for (size_t off = 0; off + EVENT_HEADER <= w.size;) {
        uint32_t len;
        memcpy(&len, w.buf + off + 12, sizeof len);
        const char *name = record_name(w.buf + off, len, w.watch_count, w.remembered);
        bool report = name && name[0];
        if (report && w.re) {
            regmatch_t match[1];
            memset(match, 0, sizeof match);
            report = regexec(w.re, name, 1, match, 0) == 0;
        }
        if (report) {
            lua_pushstring(L, name);
            lua_rawseti(L, -2, ++w.count);
        }
        // In 64 bits: a huge length must end the walk, not wrap the offset.
        uint64_t next = static_cast<uint64_t>(off) + EVENT_HEADER + len;
        if (next > w.size) break;
        off = static_cast<size_t>(next);
    }
}

}  // namespace

int regex_compile_bounded(regex_t *re, const char *pattern) {
    if (!regex_within_bounds(pattern)) return REG_ESIZE;
    return regcomp(re, pattern, REG_EXTENDED);
}

int watchfile(lua_State *L) {
    watch_state st;
    if (!lua_checkstack(L, 4)) return 0;

    int argc = lua_gettop(L);
    if (argc < 4) {
        lua_pushnil(L);
        lua_pushfstring(L, "Error, invalid number of arguments: %d", argc);
        return 2;
    }
    if (!arg_is_integer(L, 1) || !arg_is_integer(L, 2)) {
        lua_pushnil(L);
        lua_pushstring(L, "Error, invalid type of watch mask");
        return 2;
    }
    uint32_t mask = static_cast<uint32_t>(arg_to_int(L, 1));
    int timeout = arg_to_int(L, 2);

    if (lua_type(L, 3) == LUA_TSTRING) {
        const char *pattern = lua_tolstring(L, 3, nullptr);
        if (pattern[0]) {
            int rc = regex_compile_bounded(&st.expr.re, pattern);
            if (rc != 0)
                return failure(L, st, true, "Error, failed to compile regex '%s': %d", pattern,
                               rc);
            st.expr.compiled = true;
        }
    }

    st.ifd.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (st.ifd.fd < 0) {
        int err = errno;
        return failure(L, st, true, "Error, failed to init inotify: %s", strerror(err));
    }

    int watch_count = 0;
    for (int i = 4; i <= argc; ++i) {
        if (lua_type(L, i) != LUA_TSTRING) continue;
        const char *path = lua_tolstring(L, i, nullptr);
        if (!path[0]) continue;
        if (inotify_add_watch(st.ifd.fd, path, mask) < 0) {
            int err = errno;
            return failure(L, st, true, "Error, failed to watch '%s': %s\n", path, strerror(err));
        }
        ++watch_count;
        if (!st.remembered.p) st.remembered.reset(strdup(path));
    }
    if (watch_count == 0) return failure(L, st, true, "No file to watch.");

    struct pollfd p;
    p.fd = st.ifd.fd;
    p.events = POLLIN;
    p.revents = 0;
    int n = ::poll(&p, 1, timeout);
    if (n == 0) {
        st.release();
        push_int(L, 0);
        return 1;
    }
    if (n < 0) {
        int err = errno;  // not retried: an interrupted wait returns to the script
        if (err != EINTR) error_line("Error, failed to poll inotify: %s\n", strerror(err));
        return failure(L, st, false, "Error, poll has failed: %s", strerror(err));
    }

    void *mem = nullptr;
    if (posix_memalign(&mem, EVENT_BUFFER_ALIGN, EVENT_BUFFER_SIZE) != 0) {
        static const char oom[] = "Error, system out of memory for inotify!\n";
        fwrite(oom, 1, sizeof oom - 1, stderr);
        fflush(stderr);
        return failure(L, st, true, "System out of memory!");
    }
    st.buffer.reset(static_cast<char *>(mem));

    // One byte short of the buffer, so a terminator always fits after the data.
    ssize_t got = ::read(st.ifd.fd, st.buffer.p, EVENT_BUFFER_SIZE - 1);
    if (got < 0) {
        int err = errno;
        return failure(L, st, false, "Error, inotify read %d has failed: %s", st.ifd.fd,
                       strerror(err));
    }
    st.ifd.reset();
    st.buffer.p[got] = '\0';

    // The names are gathered into a table under protection, so that an allocation
    // error there still finds the buffer, the path and the expression to release;
    // once they are gone, the names move from the table onto the stack.
    name_walk w = {st.buffer.p, static_cast<size_t>(got), watch_count, st.remembered.p,
                   st.expr.compiled ? &st.expr.re : nullptr, 0};
    if (!push_protected(L, gather_names, &w)) {
        st.release();
        lua_error(L);
    }
    st.release();
    int names = lua_gettop(L);
    if (w.count == 0) {
        lua_pop(L, 1);
        push_int(L, 0);
        return 1;
    }
    if (!lua_checkstack(L, w.count + 1)) {
        // Half a batch would pass for all of it: report the loss instead.
        lua_pop(L, 1);
        push_int(L, -1);
        lua_pushfstring(L, "Error, no Lua stack room for %d names", w.count);
        return 2;
    }
    push_int(L, w.count);
    for (int i = 1; i <= w.count; ++i) lua_rawgeti(L, names, i);
    lua_remove(L, names);
    return w.count + 1;
}

}  // namespace runwright
