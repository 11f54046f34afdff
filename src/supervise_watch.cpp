// Watch sets: inotify kept between calls, names filtered by a pattern, read into
// events by wait or by the set's own read.
#include "supervise.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace runwright {
namespace supervise {

namespace {

constexpr uint32_t WATCH_REMOVED = IN_IGNORED;  // 32768
// Events on a watched path itself rather than on an entry in it: the pattern is for
// entry names, and a set that dropped these would go deaf, or follow a moved path,
// without telling.
constexpr uint32_t WATCH_ITSELF = IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF;

void watch_release(watch_set *set) {
    if (set->fd != -1) ::close(set->fd);
    set->fd = -1;
    if (set->has_pattern) regfree(&set->pattern);
    set->has_pattern = false;
    for (int i = 0; i < set->count; ++i) ::free(set->entries[i].path);
    ::free(set->entries);
    set->entries = nullptr;
    set->count = set->capacity = 0;
    ::free(set->buffer);
    set->buffer = nullptr;
    set->head.closed = true;
}

watch_entry *find_entry(watch_set *set, int wd) {
    for (int i = 0; i < set->count; ++i)
        if (set->entries[i].wd == wd) return &set->entries[i];
    return nullptr;
}

// 0, or -1 with errno set (the watch is then not kept).
int add_path(watch_set *set, const char *path) {
    int wd = ::inotify_add_watch(set->fd, path, set->mask);
    if (wd == -1) return -1;
    if (find_entry(set, wd)) return 0;
    if (set->count == set->capacity) {
        int cap = set->capacity ? set->capacity * 2 : 4;
        void *p = ::realloc(set->entries, sizeof(watch_entry) * static_cast<size_t>(cap));
        if (!p) {
            ::inotify_rm_watch(set->fd, wd);
            errno = ENOMEM;
            return -1;
        }
        set->entries = static_cast<watch_entry *>(p);
        set->capacity = cap;
    }
    char *copy = ::strdup(path);
    if (!copy) {
        ::inotify_rm_watch(set->fd, wd);
        errno = ENOMEM;
        return -1;
    }
    set->entries[set->count].wd = wd;
    set->entries[set->count].path = copy;
    ++set->count;
    return 0;
}

// nil and the whole message: a pattern or a path may be longer than fail's buffer,
// which would cut off the code or the error text at the end.
int fail_whole(lua_State *L, const char *fmt, ...) {
    lua_pushnil(L);
    va_list ap;
    va_start(ap, fmt);
    lua_pushvfstring(L, fmt, ap);
    va_end(ap);
    return 2;
}

bool path_arg(lua_State *L, int idx, const char **path) {
    if (lua_type(L, idx) != LUA_TSTRING) return false;
    size_t len;
    const char *s = lua_tolstring(L, idx, &len);
    if (len == 0 || strlen(s) != len) return false;
    *path = s;
    return true;
}

}  // namespace

// Entries whose watch the kernel removed: freed once their events were handed over.
void watch_prune(watch_set *set) {
    int j = 0;
    for (int i = 0; i < set->count; ++i) {
        if (set->entries[i].wd == -1)
            ::free(set->entries[i].path);
        else
            set->entries[j++] = set->entries[i];
    }
    set->count = j;
}

bool watch_pending(const watch_set *set) { return set->buf_off + WATCH_RECORD_HEADER <= set->buf_len; }

int watch(lua_State *L) {
    if (!lua_checkstack(L, 3)) return 0;
    if (!arg_is_integer(L, 1)) return bad_argument(L, 1, "watch", "integer");
    int t = lua_type(L, 2);
    if (t != LUA_TNONE && t != LUA_TNIL && t != LUA_TSTRING)
        return bad_argument(L, 2, "watch", "string");
    int top = lua_gettop(L);
    for (int i = 3; i <= top; ++i) {
        const char *p;
        if (!path_arg(L, i, &p)) return bad_argument(L, i, "watch", "path");
    }
    uint32_t mask = static_cast<uint32_t>(arg_to_int(L, 1));
    const char *pattern = t == LUA_TSTRING ? lua_tostring(L, 2) : nullptr;

    watch_set *set = static_cast<watch_set *>(new_object(L, WATCH, sizeof(watch_set)));

    if (!set) return fail(L, "Error, out of memory");
    set->fd = -1;
    set->head.closed = true;
    set->mask = mask;
    // Everything is released before a message is pushed: a push may raise.
    if (pattern && *pattern) {
        int rc = regex_compile_bounded(&set->pattern, pattern);
        if (rc != 0) {
            watch_release(set);
            return fail_whole(L, "Error, failed to compile regex '%s': %d", pattern, rc);
        }
        set->has_pattern = true;
    }
    set->buffer = static_cast<char *>(::malloc(WATCH_BUFFER));
    if (!set->buffer) {
        watch_release(set);
        return fail(L, "Error, out of memory");
    }
    set->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (set->fd == -1) {
        int e = errno;
        watch_release(set);
        return fail(L, "Error, failed to init inotify: %s", strerror(e));
    }
    for (int i = 3; i <= top; ++i) {
        const char *p = lua_tostring(L, i);
        if (add_path(set, p) != 0) {
            int e = errno;
            watch_release(set);
            return fail_whole(L, "Error, failed to watch '%s': %s", p, strerror(e));
        }
    }
    set->head.closed = false;
    return 1;
}

int watch_add(lua_State *L) {
    int nret;
    watch_set *set = static_cast<watch_set *>(method_self(L, WATCH, "add", &nret));
    if (!set) return nret;
    const char *p;
    if (!path_arg(L, 2, &p)) return bad_argument(L, 2, "add", "path");
    if (add_path(set, p) != 0)
        return fail_whole(L, "Error, failed to watch '%s': %s", p, strerror(errno));
    lua_pushboolean(L, 1);
    return 1;
}

int read_watch(watch_set *set, event *ev, int room) {
    if (set->buf_off >= set->buf_len) {
        set->buf_off = set->buf_len = 0;
        ssize_t r;
        do r = ::read(set->fd, set->buffer, WATCH_BUFFER - 1);
        while (r == -1 && errno == EINTR);
        if (r == -1) return errno == EAGAIN ? 0 : -1;
        set->buf_off = 0;
        set->buf_len = static_cast<size_t>(r);
    }
    int n = 0;
    while (n < room && set->buf_off + WATCH_RECORD_HEADER <= set->buf_len) {
        const char *rec = set->buffer + set->buf_off;
        struct inotify_event head;
        memcpy(&head, rec, WATCH_RECORD_HEADER);
        size_t next = set->buf_off + WATCH_RECORD_HEADER + head.len;
        if (next > set->buf_len) next = set->buf_len;
        set->buf_off = next;
        if (head.mask & IN_Q_OVERFLOW) {
            event &e = ev[n++];
            memset(&e, 0, sizeof e);
            e.kind = EV_WATCH;
            e.overflow = true;
            e.a = static_cast<int32_t>(head.mask);
            continue;
        }
        watch_entry *entry = find_entry(set, head.wd);
        if (!entry) continue;
        const char *name = entry->path;
        size_t name_len = strlen(name);
        if (head.len > 0 && rec[WATCH_RECORD_HEADER] != 0) {
            name = rec + WATCH_RECORD_HEADER;
            name_len = strnlen(name, head.len);
        }
        if (head.mask & WATCH_REMOVED) entry->wd = -1;
        if (set->has_pattern && !(head.mask & WATCH_ITSELF)) {
            // The name must end inside the record for regexec: copy the rare one that does not.
            char tmp[NAME_MAX + 1];
            const char *subject = name;
            if (name != entry->path && name_len == head.len) {
                size_t k = name_len < NAME_MAX ? name_len : NAME_MAX;
                memcpy(tmp, name, k);
                tmp[k] = 0;
                subject = tmp;
            }
            regmatch_t m[1];
            memset(m, 0, sizeof m);
            if (regexec(&set->pattern, subject, 1, m, 0) != 0) continue;
        }
        event &e = ev[n++];
        memset(&e, 0, sizeof e);
        e.kind = EV_WATCH;
        e.a = static_cast<int32_t>(head.mask);
        e.name = name;
        e.name_len = name_len;
        e.path = entry->path;
    }
    return n;
}

int watch_read(lua_State *L) {
    int nret;
    watch_set *set = static_cast<watch_set *>(method_self(L, WATCH, "read", &nret));
    if (!set) return nret;
    event *ev = static_cast<event *>(lua_newuserdata(L, sizeof(event) * WATCH_EVENT_ROOM));
    int n = read_watch(set, ev, WATCH_EVENT_ROOM);
    if (n < 0) return fail(L, "Error, inotify read %d has failed: %s", set->fd, strerror(errno));
    bool ok = push_events(L, ev, static_cast<size_t>(n));
    watch_prune(set);
    if (!ok) {
        lua_pop(L, 1);
        return fail(L, "Error, out of memory");
    }
    return 1;
}

int watch_fd(lua_State *L) {
    int nret;
    watch_set *set = static_cast<watch_set *>(method_self(L, WATCH, "fd", &nret));
    if (!set) return nret;
    push_int(L, set->fd);
    return 1;
}

int watch_close(lua_State *L) {
    int nret;
    watch_set *set = static_cast<watch_set *>(method_self(L, WATCH, "close", &nret));
    if (!set) return nret;
    watch_release(set);
    lua_pushboolean(L, 1);
    return 1;
}

int watch_gc(lua_State *L) {
    // An open set always has its buffer. Without one it is a zero-filled object whose
    // making failed before it began: its descriptor field 0 is not the set's to close.
    watch_set *set = static_cast<watch_set *>(to_object(L, 1, WATCH));
    if (set && !set->head.closed && set->buffer) watch_release(set);
    return 0;
}

}  // namespace supervise
}  // namespace runwright
