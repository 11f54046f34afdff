// start: a plan read into the launcher's description of a child, and the call.
#include "supervise.h"
#include "sys.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

extern char **environ;

namespace runwright {
namespace supervise {

namespace {

enum stream_mode { S_INHERIT, S_NULL, S_PIPE, S_FD, S_FILE, S_MERGE };

const char *const step_words[STEP_COUNT] = {
    "stdin",  "stdout", "stderr", "session", "pgroup", "pdeathsig", "groups",
    "gid",    "uid",    "cwd",    "exec",    "ready_fd", "cgroup", "limits",
    "nice",   "sched",  "cpus",   "oom_score_adj",     "chroot", "capabilities",
    "ambient", "no_new_privs",    "fds"};

struct stream_spec {
    stream_mode mode;
    int fd;  // S_FD: the caller's descriptor
    const char *path;
    bool append;
};

// Values the plan's strings are kept alive by: an anchor table at this index.
constexpr int ANCHOR = 2;

struct plan_reader {
    lua_State *L;
    int anchored = 0;
    // Keeps the value at the top alive and pops it; returns its text.
    const char *keep() {
        const char *s = lua_tostring(L, -1);
        lua_rawseti(L, ANCHOR, ++anchored);
        return s;
    }
};

// Pushes t[name] without metamethods: a plan is data, not code to run.
void raw_field(lua_State *L, int idx, const char *name) {
    if (idx < 0) idx = lua_gettop(L) + idx + 1;
    lua_pushstring(L, name);
    lua_rawget(L, idx);
}

int bad_field(lua_State *L, const char *field, const char *expected) {
    return fail(L, "Error, bad field '%s' to 'start' (%s expected)", field, expected);
}

const char *const known_fields[] = {
    "env",    "clearenv", "cwd",    "stdin",  "stdout",       "stderr",  "group",
    "pdeathsig", "uid",   "gid",    "lowpri", "keepfds",      "limits",  "umask",
    "nice",   "sched",    "oom_score_adj",    "cpus",         "user",    "groups",
    "no_new_privs", "capabilities", "ambient", "chroot",      "cgroup",  "fds",
    "groupkill", "notify", "ready_fd"};

// Is the string at idx exactly word (no zero byte inside)?
bool is_word(lua_State *L, int idx, const char *word) {
    size_t len;
    const char *s = lua_tolstring(L, idx, &len);
    return len == strlen(word) && memcmp(s, word, len) == 0;
}

// A boolean field (nil: false); -1 when of another type.
int bool_field(lua_State *L, const char *name) {
    raw_field(L, 1, name);
    int t = lua_type(L, -1);
    int v = t == LUA_TNIL ? 0 : t == LUA_TBOOLEAN ? lua_toboolean(L, -1) : -1;
    lua_pop(L, 1);
    return v;
}

bool text_value(lua_State *L, int idx) {
    int t = lua_type(L, idx);
    if (t == LUA_TNUMBER) return true;
    if (t != LUA_TSTRING) return false;
    size_t len;
    const char *s = lua_tolstring(L, idx, &len);
    return strlen(s) == len;
}

bool path_value(lua_State *L, int idx) {
    size_t len = 0;
    return lua_type(L, idx) == LUA_TSTRING && (lua_tolstring(L, idx, &len), len > 0) &&
           strlen(lua_tostring(L, idx)) == len;
}

// 0, or the results of a failure.
int read_stream(lua_State *L, plan_reader &rd, const char *name, stream_spec *out) {
    memset(out, 0, sizeof *out);
    out->mode = S_INHERIT;
    out->fd = -1;
    raw_field(L, 1, name);
    int t = lua_type(L, -1);
    bool is_stderr = strcmp(name, "stderr") == 0;
    const char *expected = is_stderr
                               ? "\"inherit\", \"null\", \"pipe\", \"stdout\", descriptor or file"
                               : "\"inherit\", \"null\", \"pipe\", descriptor or file";
    if (t == LUA_TNIL) {
        lua_pop(L, 1);
        return 0;
    }
    if (t == LUA_TSTRING) {
        if (is_word(L, -1, "inherit")) out->mode = S_INHERIT;
        else if (is_word(L, -1, "null")) out->mode = S_NULL;
        else if (is_word(L, -1, "pipe")) out->mode = S_PIPE;
        else if (is_stderr && is_word(L, -1, "stdout")) out->mode = S_MERGE;
        else return bad_field(L, name, expected);
        lua_pop(L, 1);
        return 0;
    }
    if (t == LUA_TNUMBER) {
        if (!arg_is_integer(L, -1) || arg_to_int(L, -1) < 0) return bad_field(L, name, expected);
        out->mode = S_FD;
        out->fd = arg_to_int(L, -1);
        lua_pop(L, 1);
        if (::fcntl(out->fd, F_GETFD) == -1)
            return fail(L, "Error, descriptor %d is not open", out->fd);
        return 0;
    }
    if (t != LUA_TTABLE) return bad_field(L, name, expected);
    // A misspelt key of the file table would otherwise be a silent default.
    lua_pushnil(L);
    while (lua_next(L, -2)) {
        lua_pop(L, 1);
        bool known = lua_type(L, -1) == LUA_TSTRING &&
                     (is_word(L, -1, "path") || is_word(L, -1, "append"));
        if (!known) {
            if (lua_type(L, -1) != LUA_TSTRING)
                return fail(L, "Error, unknown field '%s' in '%s' to 'start'",
                            luaL_typename(L, -1), name);
            return fail(L, "Error, unknown field '%s' in '%s' to 'start'", lua_tostring(L, -1),
                        name);
        }
    }
    raw_field(L, -1, "path");
    if (!path_value(L, -1)) return bad_field(L, name, expected);
    out->path = rd.keep();
    raw_field(L, -1, "append");
    int at = lua_type(L, -1);
    if (at != LUA_TNIL && at != LUA_TBOOLEAN) return bad_field(L, name, expected);
    out->append = lua_toboolean(L, -1) != 0;
    lua_pop(L, 2);
    out->mode = S_FILE;
    return 0;
}

struct env_change {
    const char *name;
    size_t name_len;
    const char *entry;  // "NAME=value", or nullptr to remove
};

bool same_name(const char *entry, const char *name, size_t len) {
    return strncmp(entry, name, len) == 0 && entry[len] == '=';
}

// The PATH the program is looked up in, from the child's environment.
const char *path_of(char **envp) {
    for (char **e = envp; *e; ++e)
        if (same_name(*e, "PATH", 4)) return *e + 5;
    return nullptr;
}

// Looks the program up as execvp would, into buf. A relative entry (an empty one is
// ".") names a directory of the child, which runs in cwd: the file checked is the
// one its exec finds. With a new root, every entry is one of that root's. 0, or an
// errno value.
int resolve(const char *prog, const char *path, const char *root, const char *cwd, char *buf,
            size_t size) {
    bool denied = false;
    const char *p = path;
    size_t plen = strlen(prog);
    size_t clen = cwd ? strlen(cwd) : 0;
    size_t rlen = root ? strlen(root) : 0;
    for (;;) {
        const char *colon = strchr(p, ':');
        size_t dlen = colon ? static_cast<size_t>(colon - p) : strlen(p);
        const char *dir = dlen ? p : ".";
        if (!dlen) dlen = 1;
        // As the caller sees it: through the root, and through cwd when the entry
        // is relative.
        bool through_cwd = dir[0] != '/' && cwd;
        size_t pre = rlen + (root ? 1 : 0) + (through_cwd ? clen + 1 : 0);
        if (pre + dlen + 1 + plen + 1 <= size) {
            size_t at = 0;
            if (root) {
                memcpy(buf, root, rlen);
                buf[rlen] = '/';
                at = rlen + 1;
            }
            if (through_cwd) {
                memcpy(buf + at, cwd, clen);
                buf[at + clen] = '/';
            }
            memcpy(buf + pre, dir, dlen);
            buf[pre + dlen] = '/';
            memcpy(buf + pre + dlen + 1, prog, plen + 1);
            sys::file_status st;
            if (sys::stat(buf, &st) == 0 && S_ISREG(st.st_mode)) {
                if (::access(buf, X_OK) == 0) {
                    // The child, in cwd (and the root), names it without the prefix.
                    if (pre) memmove(buf, buf + pre, dlen + 1 + plen + 1);
                    return 0;
                }
                denied = true;
            }
        }
        if (!colon) break;
        p = colon + 1;
    }
    return denied ? EACCES : ENOENT;
}

// A name cut to fit a message: its last bytes after "...", so the step and the
// error text that follow it are never lost.
constexpr size_t NAME_ROOM = 200;
const char *fit(const char *name, char *buf) {
    size_t len = strlen(name);
    if (len <= NAME_ROOM) return name;
    memcpy(buf, "...", 3);
    memcpy(buf + 3, name + len - (NAME_ROOM - 3), NAME_ROOM - 3 + 1);
    return buf;
}

void close_if(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Descriptors of one start, closed on every path out.
struct start_fds {
    int child_end[3] = {-1, -1, -1};  // what the child's streams come from
    int parent_end[3] = {-1, -1, -1};
    int null_fd = -1;
    int report[2] = {-1, -1};
    int notify = -1;
    int ready[2] = {-1, -1};
    int cgroup_dir = -1, cgroup_procs = -1;
    ~start_fds() {
        close_if(cgroup_dir);
        close_if(cgroup_procs);
        for (int i = 0; i < 3; ++i) {
            close_if(child_end[i]);
            close_if(parent_end[i]);
        }
        close_if(null_fd);
        close_if(report[0]);
        close_if(report[1]);
        close_if(notify);
        close_if(ready[0]);
        close_if(ready[1]);
    }
};

// Opens a plan's file without waiting for a peer (a FIFO nobody reads or writes
// would hold the open for ever), then makes it blocking for the child. -1 with errno.
int open_plan_file(const char *path, int flags) {
    int fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd == -1) return -1;
    int fl = ::fcntl(fd, F_GETFL);
    if (fl == -1 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Whether the kernel would discard the child's exit status (SIGCHLD ignored, or
// SA_NOCLDWAIT): nothing could then tell its end.
bool statuses_discarded() {
    struct sigaction sa;
    if (::sigaction(SIGCHLD, nullptr, &sa) != 0) return false;
    return sa.sa_handler == SIG_IGN || (sa.sa_flags & SA_NOCLDWAIT);
}

// Service options ---------------------------------------------------------------

const struct {
    const char *name;
    int resource;
} limit_names[] = {
    {"cpu", RLIMIT_CPU},         {"fsize", RLIMIT_FSIZE},           {"data", RLIMIT_DATA},
    {"stack", RLIMIT_STACK},     {"core", RLIMIT_CORE},             {"rss", RLIMIT_RSS},
    {"nproc", RLIMIT_NPROC},     {"nofile", RLIMIT_NOFILE},         {"memlock", RLIMIT_MEMLOCK},
    {"as", RLIMIT_AS},           {"locks", RLIMIT_LOCKS},           {"sigpending", RLIMIT_SIGPENDING},
    {"msgqueue", RLIMIT_MSGQUEUE}, {"nice", RLIMIT_NICE},           {"rtprio", RLIMIT_RTPRIO},
    {"rttime", RLIMIT_RTTIME},
};

// The kernel's names, numbered as in linux/capability.h.
const char *const capability_names[] = {
    "chown",          "dac_override",    "dac_read_search", "fowner",        "fsetid",
    "kill",           "setgid",          "setuid",          "setpcap",       "linux_immutable",
    "net_bind_service", "net_broadcast", "net_admin",       "net_raw",       "ipc_lock",
    "ipc_owner",      "sys_module",      "sys_rawio",       "sys_chroot",    "sys_ptrace",
    "sys_pacct",      "sys_admin",       "sys_boot",        "sys_nice",      "sys_resource",
    "sys_time",       "sys_tty_config",  "mknod",           "lease",         "audit_write",
    "audit_control",  "setfcap",         "mac_override",    "mac_admin",     "syslog",
    "wake_alarm",     "block_suspend",   "audit_read",      "perfmon",       "bpf",
    "checkpoint_restore"};
constexpr int CAPABILITY_COUNT = sizeof capability_names / sizeof capability_names[0];

// What the options leave for start itself: the identity looked up, the cgroup to
// open and the reaping choice.
struct plan_options {
    const char *cgroup;
    group_kill groupkill;
};

// A non-negative integral number below 2^63 (a limit); false for anything else.
bool limit_number(lua_State *L, int idx, uint64_t *out) {
    if (lua_type(L, idx) == LUA_TSTRING && is_word(L, idx, "unlimited")) {
        *out = ~0ULL;
        return true;
    }
    if (lua_type(L, idx) != LUA_TNUMBER) return false;
    lua_Number v = lua_tonumber(L, idx);
    if (!(v >= 0 && v < 9.2e18) || v != static_cast<lua_Number>(static_cast<uint64_t>(v))) return false;
    *out = static_cast<uint64_t>(v);
    return true;
}

// An integer in [lo, hi]: a number, not a numeric string (those are names elsewhere).
bool int_in(lua_State *L, int idx, int lo, int hi, int *out) {
    if (lua_type(L, idx) != LUA_TNUMBER || !arg_is_integer(L, idx)) return false;
    int v = arg_to_int(L, idx);
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

int read_limits(lua_State *L, child_options *o) {
    const char *expected = "limit names with a number, \"unlimited\" or {soft, hard}";
    raw_field(L, 1, "limits");
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        return 0;
    }
    if (lua_type(L, -1) != LUA_TTABLE) return bad_field(L, "limits", expected);
    lua_pushnil(L);
    while (lua_next(L, -2)) {
        int res = -1;
        if (lua_type(L, -2) == LUA_TSTRING)
            for (const auto &n : limit_names)
                if (is_word(L, -2, n.name)) res = n.resource;
        if (res < 0 || o->nlimits >= CHILD_LIMITS) return bad_field(L, "limits", expected);
        child_limit &l = o->limits[o->nlimits++];
        l.resource = res;
        if (lua_type(L, -1) == LUA_TTABLE) {
            lua_rawgeti(L, -1, 1);
            lua_rawgeti(L, -2, 2);
            lua_rawgeti(L, -3, 3);
            bool ok = lua_isnil(L, -1) && limit_number(L, -3, &l.soft) && limit_number(L, -2, &l.hard);
            lua_pop(L, 3);
            if (!ok || l.soft > l.hard) return bad_field(L, "limits", expected);
        } else {
            if (!limit_number(L, -1, &l.soft)) return bad_field(L, "limits", expected);
            l.hard = l.soft;
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return 0;
}

// A capability by name ("net_bind_service", "CAP_NET_BIND_SERVICE") or number; -1.
int capability_arg(lua_State *L, int idx) {
    int n;
    if (int_in(L, idx, 0, CAPABILITY_COUNT - 1, &n)) return n;
    if (lua_type(L, idx) != LUA_TSTRING) return -1;
    size_t len;
    const char *s = lua_tolstring(L, idx, &len);
    if (len > 4 && strncasecmp(s, "cap_", 4) == 0) {
        s += 4;
        len -= 4;
    }
    for (int i = 0; i < CAPABILITY_COUNT; ++i)
        if (strlen(capability_names[i]) == len && strncasecmp(s, capability_names[i], len) == 0)
            return i;
    return -1;
}

// A list of capabilities as a bit set; 0 with *mask filled, else the failure.
int read_capabilities(lua_State *L, const char *field, bool *given, uint64_t *mask) {
    *given = false;
    *mask = 0;
    raw_field(L, 1, field);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        return 0;
    }
    if (lua_type(L, -1) != LUA_TTABLE) return bad_field(L, field, "list of capability names");
    lua_pushnil(L);
    while (lua_next(L, -2)) {
        if (lua_type(L, -2) != LUA_TNUMBER) return bad_field(L, field, "list of capability names");
        int cap = capability_arg(L, -1);
        if (cap < 0) {
            if (lua_type(L, -1) == LUA_TSTRING)
                return fail(L, "Error, unknown capability '%s' in '%s' to 'start'", lua_tostring(L, -1), field);
            return bad_field(L, field, "list of capability names");
        }
        *mask |= 1ULL << cap;
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    *given = true;
    return 0;
}

// Room for the C library's lookups of users and groups, grown on ERANGE: the
// interpreter's memory, held by the plan's anchor, so that a Lua call raising an
// error later leaves nothing behind.
struct lookup_buffer {
    plan_reader &rd;
    char *p = nullptr;
    size_t size = 0;
    explicit lookup_buffer(plan_reader &r) : rd(r) {}
    bool grow() {
        if (size >= (1u << 22)) return false;
        size = size ? size * 2 : 16384;
        p = static_cast<char *>(lua_newuserdata(rd.L, size));
        lua_rawseti(rd.L, ANCHOR, ++rd.anchored);
        return true;
    }
};

// Looks up a user by name (or by uid when name is null). 1 found, 0 none, -1 with
// errno. pw's strings live in buf.
int find_user(const char *name, uid_t uid, struct passwd *pw, lookup_buffer &buf) {
    for (;;) {
        if (!buf.p && !buf.grow()) return (errno = ENOMEM), -1;
        struct passwd *res = nullptr;
        int r = name ? ::getpwnam_r(name, pw, buf.p, buf.size, &res)
                     : ::getpwuid_r(uid, pw, buf.p, buf.size, &res);
        if (r == ERANGE) {
            if (!buf.grow()) return (errno = ENOMEM), -1;
            continue;
        }
        if (r == 0 || r == ENOENT || r == ESRCH || r == EBADF || r == EPERM) return res ? 1 : 0;
        errno = r;
        return -1;
    }
}

// A group by name or number at idx: 0 with *gid, else the failure.
int group_arg(lua_State *L, int idx, const char *field, const char *expected, gid_t *gid) {
    int n;
    if (int_in(L, idx, 0, 0x7fffffff, &n)) {
        *gid = static_cast<gid_t>(n);
        return 0;
    }
    if (!path_value(L, idx)) return bad_field(L, field, expected);
    const char *name = lua_tostring(L, idx);
    char namebuf[NAME_ROOM + 1];
    uint32_t id = 0;
    id_lookup r = name_id(name, false, &id);
    *gid = static_cast<gid_t>(id);
    if (r == ID_FOUND) return 0;
    if (r == ID_UNKNOWN) return fail(L, "Error, unknown group '%s'", fit(name, namebuf));
    return fail(L, "Error, failed to look up group '%s': %s", fit(name, namebuf), strerror(errno));
}

// The identity: user (by name or uid) with its primary and supplementary groups,
// an explicit group and an explicit list. Every plan that names any of them sets
// the supplementary groups exactly, so no group of the caller is kept by default.
int read_identity(lua_State *L, plan_reader &rd, child_description *d, child_options *o) {
    // The user's entry stays in buf: its name is needed for the group list.
    lookup_buffer buf(rd);
    char namebuf[NAME_ROOM + 1];
    raw_field(L, 1, "user");
    raw_field(L, 1, "uid");
    if (!lua_isnil(L, -1) && !lua_isnil(L, -2))
        return fail(L, "Error, fields 'user' and 'uid' to 'start' exclude each other");
    const char *field = lua_isnil(L, -1) ? "user" : "uid";
    if (lua_isnil(L, -1)) lua_remove(L, -1);
    else lua_remove(L, -2);
    struct passwd pw;
    int have_pw = 0;
    const char *user_name = nullptr;
    if (!lua_isnil(L, -1)) {
        int n;
        bool by_name = strcmp(field, "user") == 0 && lua_type(L, -1) == LUA_TSTRING &&
                       !int_in(L, -1, 0, 0x7fffffff, &n);
        if (by_name) {
            if (!path_value(L, -1)) return bad_field(L, field, "user name or uid");
            user_name = lua_tostring(L, -1);
            have_pw = find_user(user_name, 0, &pw, buf);
            if (have_pw == 0) return fail(L, "Error, unknown user '%s'", fit(user_name, namebuf));
            if (have_pw < 0)
                return fail(L, "Error, failed to look up user '%s': %s", fit(user_name, namebuf),
                            strerror(errno));
        } else {
            if (!int_in(L, -1, 0, 0x7fffffff, &n))
                return bad_field(L, field, strcmp(field, "user") == 0 ? "user name or uid" : "integer");
            have_pw = find_user(nullptr, static_cast<uid_t>(n), &pw, buf);
            if (have_pw < 0)
                return fail(L, "Error, failed to look up uid %d: %s", n, strerror(errno));
        }
        d->set_uid = true;
        d->uid = have_pw ? pw.pw_uid : static_cast<uid_t>(n);
    }
    lua_pop(L, 1);

    raw_field(L, 1, "gid");
    if (!lua_isnil(L, -1)) {
        int r = group_arg(L, -1, "gid", "group name or gid", &d->gid);
        if (r) return r;
        d->set_gid = true;
    }
    lua_pop(L, 1);

    raw_field(L, 1, "groups");
    bool listed = !lua_isnil(L, -1);
    if (listed) {
        const char *expected = "list of at most 64 group names or gids";
        if (lua_type(L, -1) != LUA_TTABLE) return bad_field(L, "groups", expected);
        lua_pushnil(L);
        while (lua_next(L, -2)) {
            if (lua_type(L, -2) != LUA_TNUMBER || o->ngroups >= CHILD_GROUPS)
                return bad_field(L, "groups", expected);
            int r = group_arg(L, -1, "groups", expected, &o->groups[o->ngroups]);
            if (r) return r;
            ++o->ngroups;
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);

    if (!d->set_uid && !d->set_gid && !listed) return 0;
    o->set_groups = true;
    if (d->set_uid && !d->set_gid) {
        // The user's own group, as a login gives it; without one the plan must say.
        if (!have_pw)
            return fail(L, "Error, no user with uid %d: 'start' needs 'gid' with it",
                        static_cast<int>(d->uid));
        d->set_gid = true;
        d->gid = pw.pw_gid;
    }
    if (d->set_uid && !listed && have_pw) {
        int n = CHILD_GROUPS;
        if (::getgrouplist(pw.pw_name, d->gid, o->groups, &n) == -1)
            return fail(L, "Error, user '%s' is in more than %d groups", fit(pw.pw_name, namebuf),
                        CHILD_GROUPS);
        o->ngroups = n;
    }
    return 0;
}

// Every option of a service plan into d and o: 0, or the failure's results.
int read_options(lua_State *L, plan_reader &rd, child_description *d, child_options *o,
                 plan_options *po) {
    int r = read_limits(L, o);
    if (r) return r;

    raw_field(L, 1, "umask");
    if (!lua_isnil(L, -1)) {
        int v = -1;
        const char *expected = "mode from 0 to 0777 (number or octal digits)";
        if (lua_type(L, -1) == LUA_TSTRING) {
            size_t len;
            const char *s = lua_tolstring(L, -1, &len);
            v = 0;
            for (size_t i = 0; i < len && v >= 0; ++i)
                v = s[i] >= '0' && s[i] <= '7' && len <= 4 ? v * 8 + (s[i] - '0') : -1;
            if (len == 0) v = -1;
        } else if (!int_in(L, -1, 0, 0777, &v)) {
            v = -1;
        }
        if (v < 0 || v > 0777) return bad_field(L, "umask", expected);
        o->set_umask = true;
        o->umask = static_cast<mode_t>(v);
    }
    lua_pop(L, 1);

    raw_field(L, 1, "nice");
    if (!lua_isnil(L, -1)) {
        if (!int_in(L, -1, -20, 19, &o->nice)) return bad_field(L, "nice", "integer from -20 to 19");
        o->set_nice = true;
    }
    lua_pop(L, 1);

    raw_field(L, 1, "sched");
    if (!lua_isnil(L, -1)) {
        bool str = lua_type(L, -1) == LUA_TSTRING;
        if (str && is_word(L, -1, "other")) o->sched = SCHED_OTHER;
        else if (str && is_word(L, -1, "batch")) o->sched = SCHED_BATCH;
        else if (str && is_word(L, -1, "idle")) o->sched = SCHED_IDLE;
        else return bad_field(L, "sched", "\"other\", \"batch\" or \"idle\"");
    }
    lua_pop(L, 1);
    if (d->lowpri && (o->set_nice || o->sched >= 0))
        return fail(L, "Error, fields 'lowpri' and '%s' to 'start' exclude each other",
                    o->set_nice ? "nice" : "sched");

    raw_field(L, 1, "oom_score_adj");
    if (!lua_isnil(L, -1)) {
        int v;
        if (!int_in(L, -1, -1000, 1000, &v))
            return bad_field(L, "oom_score_adj", "integer from -1000 to 1000");
        snprintf(o->oom_text, sizeof o->oom_text, "%d", v);
    }
    lua_pop(L, 1);

    raw_field(L, 1, "cpus");
    if (!lua_isnil(L, -1)) {
        const char *expected = "list of CPU numbers";
        if (lua_type(L, -1) != LUA_TTABLE) return bad_field(L, "cpus", expected);
        CPU_ZERO(&o->cpus);
        lua_pushnil(L);
        while (lua_next(L, -2)) {
            int cpu;
            if (lua_type(L, -2) != LUA_TNUMBER || !int_in(L, -1, 0, CPU_SETSIZE - 1, &cpu))
                return bad_field(L, "cpus", expected);
            CPU_SET(cpu, &o->cpus);
            o->set_cpus = true;
            lua_pop(L, 1);
        }
        if (!o->set_cpus) return bad_field(L, "cpus", expected);
    }
    lua_pop(L, 1);

    r = read_identity(L, rd, d, o);
    if (r) return r;

    int nnp = bool_field(L, "no_new_privs");
    if (nnp < 0) return bad_field(L, "no_new_privs", "boolean");
    o->no_new_privs = nnp != 0;

    r = read_capabilities(L, "capabilities", &o->set_bounding, &o->bounding);
    if (r) return r;
    bool amb_given;
    r = read_capabilities(L, "ambient", &amb_given, &o->ambient);
    if (r) return r;
    if (o->set_bounding && (o->ambient & ~o->bounding))
        return bad_field(L, "ambient", "capabilities within 'capabilities'");

    const char *const path_fields[2] = {"chroot", "cgroup"};
    for (const char *f : path_fields) {
        raw_field(L, 1, f);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            continue;
        }
        if (!path_value(L, -1)) return bad_field(L, f, "path");
        (f[1] == 'h' ? o->chroot : po->cgroup) = rd.keep();
    }

    raw_field(L, 1, "fds");
    if (!lua_isnil(L, -1)) {
        const char *expected = "descriptor numbers from 3 with open descriptors";
        if (lua_type(L, -1) != LUA_TTABLE) return bad_field(L, "fds", expected);
        lua_pushnil(L);
        while (lua_next(L, -2)) {
            int target, source;
            if (!int_in(L, -2, 3, 65535, &target) || !int_in(L, -1, 0, 0x7fffffff, &source) ||
                o->nfds >= CHILD_FDS)
                return bad_field(L, "fds", expected);
            if (::fcntl(source, F_GETFD) == -1) return fail(L, "Error, descriptor %d is not open", source);
            o->fds[o->nfds++] = {target, source};
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);

    po->groupkill = KILL_ALWAYS;
    raw_field(L, 1, "groupkill");
    if (!lua_isnil(L, -1)) {
        bool str = lua_type(L, -1) == LUA_TSTRING;
        if (str && is_word(L, -1, "always")) po->groupkill = KILL_ALWAYS;
        else if (str && is_word(L, -1, "never")) po->groupkill = KILL_NEVER;
        else if (str && is_word(L, -1, "cgroup")) po->groupkill = KILL_CGROUP;
        else return bad_field(L, "groupkill", "\"always\", \"never\" or \"cgroup\"");
        if (po->groupkill == KILL_CGROUP && !po->cgroup)
            return fail(L, "Error, groupkill \"cgroup\" to 'start' needs 'cgroup'");
    }
    lua_pop(L, 1);
    return 0;
}

// The plan's cgroup: its directory (kept by the child object) and its cgroup.procs
// for a child the kernel cannot start there. 0, an errno value, or -1 when it is not
// a cgroup v2 directory.
int open_cgroup(const char *path, int *dir, int *procs) {
    *dir = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*dir == -1) return errno;
    struct statfs sf;
    if (::fstatfs(*dir, &sf) == -1) return errno;
    if (static_cast<long>(sf.f_type) != CGROUP2_MAGIC) return -1;
    *procs = ::openat(*dir, "cgroup.procs", O_WRONLY | O_CLOEXEC);
    if (*procs == -1) return errno;
    return 0;
}

}  // namespace

int start(lua_State *L) {
    if (!lua_checkstack(L, 8)) return 0;
    if (lua_type(L, 1) != LUA_TTABLE) return bad_argument(L, 1, "start", "table");
    lua_settop(L, 1);
    lua_newtable(L);  // ANCHOR
    plan_reader rd{L};

    int words = 0;
    for (;; ++words) {
        lua_rawgeti(L, 1, words + 1);
        bool end = lua_isnil(L, -1);
        lua_pop(L, 1);
        if (end) break;
    }
    // Unknown names are refused: a misspelt field would otherwise be a silent
    // default; so is a number key that is not one of the words.
    lua_pushnil(L);
    while (lua_next(L, 1)) {
        lua_pop(L, 1);
        if (lua_type(L, -1) == LUA_TNUMBER) {
            lua_Number k = lua_tonumber(L, -1);
            if (k >= 1 && k <= words && k == static_cast<lua_Number>(static_cast<int>(k))) continue;
            lua_pushvalue(L, -1);  // its text is made on a copy: next needs the key as it is
            return fail(L, "Error, unknown field '%s' to 'start'", lua_tostring(L, -1));
        }
        if (lua_type(L, -1) != LUA_TSTRING)
            return fail(L, "Error, unknown field '%s' to 'start'", luaL_typename(L, -1));
        bool known = false;
        for (const char *f : known_fields) known = known || is_word(L, -1, f);
        if (!known) return fail(L, "Error, unknown field '%s' to 'start'", lua_tostring(L, -1));
    }
    if (words == 0) return fail(L, "Error, no program given to 'start'");
    // The words, and room for a script run by /bin/sh: "sh", the path, the rest.
    char **argv = static_cast<char **>(lua_newuserdata(L, sizeof(char *) * (2 * words + 3)));
    lua_rawseti(L, ANCHOR, ++rd.anchored);
    char **script_argv = argv + words + 1;
    for (int i = 0; i < words; ++i) {
        lua_rawgeti(L, 1, i + 1);
        if (!text_value(L, -1)) return fail(L, "Error, bad word %d to 'start' (string expected)", i + 1);
        argv[i] = const_cast<char *>(rd.keep());
    }
    argv[words] = nullptr;

    int clearenv = bool_field(L, "clearenv");
    if (clearenv < 0) return bad_field(L, "clearenv", "boolean");
    int lowpri = bool_field(L, "lowpri");
    if (lowpri < 0) return bad_field(L, "lowpri", "boolean");
    int keepfds = bool_field(L, "keepfds");
    if (keepfds < 0) return bad_field(L, "keepfds", "boolean");
    // Readiness: a notification socket named in the environment, a descriptor to
    // write a line to; both made with the other descriptors below.
    int notify = bool_field(L, "notify");
    if (notify < 0) return bad_field(L, "notify", "boolean");
    char notify_entry[NOTIFY_ENTRY_SIZE] = "NOTIFY_SOCKET=";
    int ready_target = -1;
    raw_field(L, 1, "ready_fd");
    if (!lua_isnil(L, -1)) {
        // Short of the largest int: the child counts one above it.
        if (!int_in(L, -1, 3, 0x7ffffffe, &ready_target))
            return bad_field(L, "ready_fd", "descriptor from 3");
    }
    lua_pop(L, 1);

    // The environment: the inherited one (unless cleared) with the plan's changes.
    // Every list is filled within the count its block was made for: a finalizer run
    // by an allocation may grow the table or the environment between the two.
    int changes = 0;
    raw_field(L, 1, "env");
    int et = lua_type(L, -1);
    if (et != LUA_TNIL && et != LUA_TTABLE) return bad_field(L, "env", "table");
    const char *env_expected = "names with string, number or false values";
    if (et == LUA_TTABLE) {
        lua_pushnil(L);
        while (lua_next(L, -2)) {
            lua_pop(L, 1);
            ++changes;
        }
    }
    env_change *chg = static_cast<env_change *>(lua_newuserdata(L, sizeof(env_change) * (changes + 1)));
    lua_rawseti(L, ANCHOR, ++rd.anchored);
    int nchg = 0;
    if (et == LUA_TTABLE) {
        lua_pushnil(L);
        while (nchg < changes && lua_next(L, -2)) {
            size_t klen = 0;
            const char *k = lua_type(L, -2) == LUA_TSTRING ? lua_tolstring(L, -2, &klen) : nullptr;
            if (!k || klen == 0 || strlen(k) != klen || strchr(k, '='))
                return bad_field(L, "env", env_expected);
            int vt = lua_type(L, -1);
            const char *entry = nullptr;
            if (vt == LUA_TBOOLEAN && !lua_toboolean(L, -1)) {
                lua_pop(L, 1);
            } else if (text_value(L, -1)) {
                lua_pushfstring(L, "%s=%s", k, lua_tostring(L, -1));
                entry = rd.keep();
                lua_pop(L, 1);
            } else {
                return bad_field(L, "env", env_expected);
            }
            chg[nchg++] = {k, klen, entry};
        }
        if (nchg == changes) lua_settop(L, 3);  // the traversal may have been cut short
    }
    lua_pop(L, 1);  // env
    int inherited = 0;
    if (!clearenv)
        for (char **e = environ; e && *e; ++e) ++inherited;
    char **envp =
        static_cast<char **>(lua_newuserdata(L, sizeof(char *) * (inherited + nchg + 2)));
    lua_rawseti(L, ANCHOR, ++rd.anchored);
    int ne = 0;
    if (!clearenv) {
        for (char **e = environ; e && *e && ne < inherited; ++e) {
            bool changed = false;
            for (int i = 0; i < nchg && !changed; ++i)
                changed = same_name(*e, chg[i].name, chg[i].name_len);
            if (!changed) envp[ne++] = *e;
        }
    }
    for (int i = 0; i < nchg; ++i)
        if (chg[i].entry) envp[ne++] = const_cast<char *>(chg[i].entry);
    if (notify) {
        int kept = 0;
        for (int i = 0; i < ne; ++i)
            if (!same_name(envp[i], "NOTIFY_SOCKET", 13)) envp[kept++] = envp[i];
        ne = kept;
        envp[ne++] = notify_entry;  // filled when the socket is made
    }
    envp[ne] = nullptr;

    child_description d;
    child_description_init(&d);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    d.argv = argv;
    d.envp = envp;
    d.lowpri = lowpri != 0;
    d.close_from = keepfds ? 0 : 3;
    d.reset_ignored = true;
    d.mask = &no_signals;
    d.group = CHILD_GROUP_PGROUP;

    raw_field(L, 1, "cwd");
    if (!lua_isnil(L, -1)) {
        if (!path_value(L, -1)) return bad_field(L, "cwd", "path");
        d.cwd = rd.keep();
    } else {
        lua_pop(L, 1);
    }

    stream_spec streams[3];
    const char *const stream_names[3] = {"stdin", "stdout", "stderr"};
    for (int i = 0; i < 3; ++i) {
        int r = read_stream(L, rd, stream_names[i], &streams[i]);
        if (r) return r;
    }

    raw_field(L, 1, "group");
    if (!lua_isnil(L, -1)) {
        bool str = lua_type(L, -1) == LUA_TSTRING;
        if (str && is_word(L, -1, "pgroup")) d.group = CHILD_GROUP_PGROUP;
        else if (str && is_word(L, -1, "session")) d.group = CHILD_GROUP_SESSION;
        else if (str && is_word(L, -1, "inherit")) d.group = CHILD_GROUP_INHERIT;
        else return bad_field(L, "group", "\"pgroup\", \"session\" or \"inherit\"");
    }
    lua_pop(L, 1);

    raw_field(L, 1, "pdeathsig");
    if (!lua_isnil(L, -1)) {
        int sig = signal_arg(L, -1);
        if (sig <= 0) return bad_field(L, "pdeathsig", "signal");
        d.pdeathsig = sig;
    }
    lua_pop(L, 1);

    child_options opts;
    child_options_init(&opts);
    plan_options po = {nullptr, KILL_ALWAYS};
    int r = read_options(L, rd, &d, &opts, &po);
    if (r) return r;
    d.opts = &opts;
    for (int i = 0; i < opts.nfds; ++i)
        if (opts.fds[i].target == ready_target)
            return fail(L, "Error, fields 'ready_fd' and 'fds' to 'start' both give descriptor %d",
                        ready_target);

    if (statuses_discarded())
        return fail(L, "Error, SIGCHLD is ignored: the system would discard the child's exit");

    // The program's path, looked up now: the child must not search.
    const char *prog = argv[0];
    char namebuf[NAME_ROOM + 1];
    if (strchr(prog, '/')) {
        d.path = prog;
    } else {
        const char *path = path_of(envp);
        if (!path) path = ::getenv("PATH");
        if (!path) path = "/bin:/usr/bin";
        char *buf = static_cast<char *>(lua_newuserdata(L, 4096));
        lua_rawseti(L, ANCHOR, ++rd.anchored);
        int e = resolve(prog, path, opts.chroot, d.cwd, buf, 4096);
        if (e) return fail(L, "Error, failed to start '%s' (exec): %s", fit(prog, namebuf), strerror(e));
        d.path = buf;
    }
    script_argv[0] = const_cast<char *>("sh");
    script_argv[1] = const_cast<char *>(d.path);
    for (int i = 1; i <= words; ++i) script_argv[i + 1] = argv[i];
    d.script_argv = script_argv;

    // From here on descriptors are held: no Lua call until they are closed or owned.
    child_proc *c = static_cast<child_proc *>(new_object(L, CHILD, sizeof(child_proc)));
    if (!c) return fail(L, "Error, out of memory");
    c->pidfd = -1;
    c->cgroup_fd = -1;
    c->pipes[0] = c->pipes[1] = c->pipes[2] = -1;
    c->notify_fd = c->ready_fd = -1;
    c->head.closed = true;
    char msg[512];
    msg[0] = 0;
    {
        start_fds fds;
        for (int i = 0; i < 3 && !msg[0]; ++i) {
            const stream_spec &s = streams[i];
            switch (s.mode) {
            case S_INHERIT: d.stream[i] = -1; break;
            case S_MERGE: d.stream[i] = CHILD_AS_STDOUT; break;
            case S_FD: d.stream[i] = s.fd; break;
            case S_NULL:
                if (fds.null_fd == -1) fds.null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
                if (fds.null_fd == -1)
                    snprintf(msg, sizeof msg, "Error, failed to open '/dev/null': %s", strerror(errno));
                d.stream[i] = fds.null_fd;
                break;
            case S_FILE: {
                int flags = i == 0 ? O_RDONLY
                                   : O_WRONLY | O_CREAT | (s.append ? O_APPEND : O_TRUNC);
                fds.child_end[i] = open_plan_file(s.path, flags);
                if (fds.child_end[i] == -1)
                    snprintf(msg, sizeof msg, "Error, failed to open '%s': %s", fit(s.path, namebuf),
                             strerror(errno));
                d.stream[i] = fds.child_end[i];
                break;
            }
            case S_PIPE: {
                int p[2];
                if (::pipe2(p, O_CLOEXEC) == -1) {
                    snprintf(msg, sizeof msg, "Error, failed to create pipes: %s", strerror(errno));
                    break;
                }
                fds.child_end[i] = i == 0 ? p[0] : p[1];
                fds.parent_end[i] = i == 0 ? p[1] : p[0];
                d.stream[i] = fds.child_end[i];
                break;
            }
            }
        }
        if (!msg[0] && notify && (fds.notify = notify_socket_open(notify_entry)) == -1)
            snprintf(msg, sizeof msg, "Error, failed to create the notification socket: %s",
                     strerror(errno));
        if (!msg[0] && ready_target >= 0) {
            // The reader does not block the wait; the child's end is its own to set.
            if (::pipe2(fds.ready, O_CLOEXEC) == -1 ||
                ::fcntl(fds.ready[0], F_SETFL, O_NONBLOCK) == -1)
                snprintf(msg, sizeof msg, "Error, failed to create pipes: %s", strerror(errno));
            // Clear of the standard streams, which the child replaces first.
            int moved = fds.ready[1] <= 2 ? ::fcntl(fds.ready[1], F_DUPFD_CLOEXEC, 3) : fds.ready[1];
            if (!msg[0] && moved == -1)
                snprintf(msg, sizeof msg, "Error, failed to create pipes: %s", strerror(errno));
            if (moved != fds.ready[1] && moved != -1) {
                ::close(fds.ready[1]);
                fds.ready[1] = moved;
            }
            d.extra_fd = fds.ready[1];
            d.extra_target = ready_target;
        }
        if (!msg[0] && po.cgroup) {
            int e = open_cgroup(po.cgroup, &fds.cgroup_dir, &fds.cgroup_procs);
            if (e == -1)
                snprintf(msg, sizeof msg, "Error, '%s' is not a cgroup v2 directory",
                         fit(po.cgroup, namebuf));
            else if (e)
                snprintf(msg, sizeof msg, "Error, failed to open cgroup '%s': %s",
                         fit(po.cgroup, namebuf), strerror(e));
            opts.cgroup_dir = fds.cgroup_dir;
            opts.cgroup_procs = fds.cgroup_procs;
        }
        // A failing child's record comes back in our memory, which it shares; a pipe
        // until that is seen to hold (under valgrind or qemu-user it is a fork).
        if (!msg[0] && !launch_shares_memory() && ::pipe2(fds.report, O_CLOEXEC) == -1)
            snprintf(msg, sizeof msg, "Error, failed to create pipes: %s", strerror(errno));
        if (!msg[0]) {
            child_report note = {-1, 0};
            d.note = &note;
            d.report = fds.report[1];
            if (d.pdeathsig) d.parent = ::getpid();
            pid_t pid = launch_child(d, nullptr, nullptr);
            if (pid == -1) {
                snprintf(msg, sizeof msg, "Error, failed to fork child process: %s", strerror(errno));
            } else {
                if (fds.report[0] >= 0) {
                    close_if(fds.report[1]);
                    child_report sent;
                    ssize_t r;
                    do r = ::read(fds.report[0], &sent, sizeof sent);
                    while (r == -1 && errno == EINTR);
                    if (note.step < 0 && r == static_cast<ssize_t>(sizeof sent)) note = sent;
                }
                if (note.step >= 0) {
                    int st;
                    waitpid_retry(pid, &st, 0);
                    track_reaped(pid);
                    int k = note.step >= 0 && note.step < STEP_COUNT ? note.step : STEP_EXEC;
                    snprintf(msg, sizeof msg, "Error, failed to start '%s' (%s): %s",
                             fit(prog, namebuf), step_words[k], strerror(note.err));
                } else {
                    c->pid = pid;
                    c->leads_group = d.group != CHILD_GROUP_INHERIT;
                    c->groupkill = po.groupkill;
                    c->cgroup_fd = fds.cgroup_dir;
                    fds.cgroup_dir = -1;
                    c->pidfd = child_pidfd(pid);
                    for (int i = 0; i < 3; ++i) {
                        c->pipes[i] = fds.parent_end[i];
                        fds.parent_end[i] = -1;
                    }
                    c->notify_fd = fds.notify;
                    c->ready_fd = fds.ready[0];
                    fds.notify = fds.ready[0] = -1;
                    c->head.closed = false;
                    child_register(c);
                }
            }
        }
    }
    if (msg[0]) return fail(L, "%s", msg);
    return 1;
}

}  // namespace supervise
}  // namespace runwright
