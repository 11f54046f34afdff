// start: a plan read into the launcher's description of a child, and the call.
#include "supervise.h"
#include "sys.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

namespace runwright {
namespace supervise {

namespace {

enum stream_mode { S_INHERIT, S_NULL, S_PIPE, S_FD, S_FILE, S_MERGE };

const char *const step_words[STEP_COUNT] = {"stdin",     "stdout", "stderr", "session",
                                            "pgroup",    "pdeathsig", "groups", "gid",
                                            "uid",       "cwd",    "exec",   "ready_fd"};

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

const char *const known_fields[] = {"env",    "clearenv", "cwd",     "stdin",  "stdout",
                                    "stderr", "group",    "pdeathsig", "uid", "gid",
                                    "lowpri", "keepfds", "notify", "ready_fd"};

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
// one its exec finds. 0, or an errno value.
int resolve(const char *prog, const char *path, const char *cwd, char *buf, size_t size) {
    bool denied = false;
    const char *p = path;
    size_t plen = strlen(prog);
    size_t clen = cwd ? strlen(cwd) : 0;
    for (;;) {
        const char *colon = strchr(p, ':');
        size_t dlen = colon ? static_cast<size_t>(colon - p) : strlen(p);
        const char *dir = dlen ? p : ".";
        if (!dlen) dlen = 1;
        // As the caller sees it: through cwd when the entry is relative.
        size_t pre = dir[0] != '/' && cwd ? clen + 1 : 0;
        if (pre + dlen + 1 + plen + 1 <= size) {
            if (pre) {
                memcpy(buf, cwd, clen);
                buf[clen] = '/';
            }
            memcpy(buf + pre, dir, dlen);
            buf[pre + dlen] = '/';
            memcpy(buf + pre + dlen + 1, prog, plen + 1);
            sys::file_status st;
            if (sys::stat(buf, &st) == 0 && S_ISREG(st.st_mode)) {
                if (::access(buf, X_OK) == 0) {
                    // The child, in cwd, names it without the prefix.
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
    ~start_fds() {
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
        if (!arg_is_integer(L, -1) || arg_to_int(L, -1) < 3)
            return bad_field(L, "ready_fd", "descriptor from 3");
        ready_target = arg_to_int(L, -1);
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

    const char *const id_names[2] = {"gid", "uid"};
    for (int i = 0; i < 2; ++i) {
        raw_field(L, 1, id_names[i]);
        if (!lua_isnil(L, -1)) {
            if (!arg_is_integer(L, -1) || arg_to_int(L, -1) < 0)
                return bad_field(L, id_names[i], "integer");
            if (i == 0) {
                d.set_gid = true;
                d.gid = static_cast<gid_t>(arg_to_int(L, -1));
            } else {
                d.set_uid = true;
                d.uid = static_cast<uid_t>(arg_to_int(L, -1));
            }
        }
        lua_pop(L, 1);
    }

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
        int e = resolve(prog, path, d.cwd, buf, 4096);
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
        if (!msg[0] && ::pipe2(fds.report, O_CLOEXEC) == -1)
            snprintf(msg, sizeof msg, "Error, failed to create pipes: %s", strerror(errno));
        if (!msg[0]) {
            d.report = fds.report[1];
            d.parent = ::getpid();
            pid_t pid = launch_child(d, nullptr, nullptr);
            if (pid == -1) {
                snprintf(msg, sizeof msg, "Error, failed to fork child process: %s", strerror(errno));
            } else {
                close_if(fds.report[1]);
                child_report note;
                ssize_t r;
                do r = ::read(fds.report[0], &note, sizeof note);
                while (r == -1 && errno == EINTR);
                if (r == static_cast<ssize_t>(sizeof note)) {
                    int st;
                    waitpid_retry(pid, &st, 0);
                    int k = note.step >= 0 && note.step < STEP_COUNT ? note.step : STEP_EXEC;
                    snprintf(msg, sizeof msg, "Error, failed to start '%s' (%s): %s",
                             fit(prog, namebuf), step_words[k], strerror(note.err));
                } else {
                    c->pid = pid;
                    c->leads_group = d.group != CHILD_GROUP_INHERIT;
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
