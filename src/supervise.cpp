// Entry of the companion module runwright.supervise: its table, its classes, and
// the routines its files share (argument checks, signal names, events).
#include "supervise.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace runwright {

// Builds the Lua module table and one metatable per class, and wraps the functions and methods so
// that running out of memory comes back as nil and a message. An object is a userdata block that
// begins with an object_head; new_object makes it closed, and method_self checks its class and
// closed state before a method uses it. class_table ties a class number to its names, methods,
// finalizer and descriptor getter. Loading registers the metatables under the addresses in
// class_keys first, because new_object and any_object look them up there. Pending events arrive as
// plain structs and become Lua tables in one protected step.
sigset_t taken_signals;

namespace supervise {

namespace {

// Registry keys of the metatables, one per class.
char class_keys[CLASS_COUNT];


struct signal_entry {
    int number;
    const char *name;
};

// Names carry no SIG prefix because signal_arg strips it before comparing. A signal has one row,
// so aliases left out here, such as POLL for IO, are refused as names.
const signal_entry signal_table[] = {
    {SIGHUP, "HUP"},     {SIGINT, "INT"},       {SIGQUIT, "QUIT"},     {SIGILL, "ILL"},
    {SIGTRAP, "TRAP"},   {SIGABRT, "ABRT"},     {SIGBUS, "BUS"},       {SIGFPE, "FPE"},
    {SIGKILL, "KILL"},   {SIGUSR1, "USR1"},     {SIGSEGV, "SEGV"},     {SIGUSR2, "USR2"},
    {SIGPIPE, "PIPE"},   {SIGALRM, "ALRM"},     {SIGTERM, "TERM"},     {SIGSTKFLT, "STKFLT"},
    {SIGCHLD, "CHLD"},   {SIGCONT, "CONT"},     {SIGSTOP, "STOP"},     {SIGTSTP, "TSTP"},
    {SIGTTIN, "TTIN"},   {SIGTTOU, "TTOU"},     {SIGURG, "URG"},       {SIGXCPU, "XCPU"},
    {SIGXFSZ, "XFSZ"},   {SIGVTALRM, "VTALRM"}, {SIGPROF, "PROF"},     {SIGWINCH, "WINCH"},
    {SIGIO, "IO"},       {SIGPWR, "PWR"},       {SIGSYS, "SYS"},
};

// "RTMIN", "RTMIN+n", "RTMAX", "RTMAX-n"; 0 when it is none of them or out of range.
int realtime_number(const char *s) {
    int base, dir;
    // The limits are read at each call: the C library may keep the first realtime signals for
    // itself, so SIGRTMIN need not be a compile-time constant.
    if (strncmp(s, "RTMIN", 5) == 0) {
        base = SIGRTMIN;
        dir = 1;
    } else if (strncmp(s, "RTMAX", 5) == 0) {
        base = SIGRTMAX;
        dir = -1;
    } else {
        return 0;
    }
    s += 5;
    int off = 0;
    if (*s) {
        // The sign must lead into the range: "RTMIN-1" and "RTMAX+1" are refused here.
        if (*s != (dir > 0 ? '+' : '-')) return 0;
        ++s;
        if (*s < '0' || *s > '9') return 0;
        for (; *s >= '0' && *s <= '9'; ++s) {
            off = off * 10 + (*s - '0');
            // Checked after each digit, so off is at most 64 before the next multiplication and a
            // long run of digits cannot overflow it.
            if (off > 64) return 0;
        }
        if (*s) return 0;
    }
    int sig = base + dir * off;
    // With limits of 34 and 64, "RTMIN+30" gives 64, while "RTMIN+31" gives 65 and so returns 0.
    return sig >= SIGRTMIN && sig <= SIGRTMAX ? sig : 0;
}

int tostring(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    // Uses any_object and not method_self, so that a closed object can still be printed. The class
    // number it returns has been checked and may index class_table.
    object_head *h = any_object(L, 1);
    if (!h) return fail(L, "Error, bad argument #1 to '__tostring' (object expected)");
    const char *name = class_table[h->cls].name;
    if (h->closed)
        lua_pushfstring(L, "%s (closed)", name);
    else if (h->cls == CHILD)
        lua_pushfstring(L, "%s (pid %d)", name,
                        static_cast<int>(reinterpret_cast<child_proc *>(h)->pid));
    else
        lua_pushfstring(L, "%s (fd %d)", name, class_table[h->cls].shown_fd(h));
    return 1;
}

const luaL_Reg functions[] = {
    {"signals", signals}, {"signame", signame}, {"signum", signum}, {"watch", watch},
    {"wait", wait},       {"start", start},     {"lock", lock},     {"pid", pid},
    {"ppid", ppid},       {"pipe", pipe},       {"mkfifo", mkfifo}, {"chmod", chmod},
    {"chown", chown},     {"fsync", fsync},     {"fdatasync", fdatasync},
    {"writeall", writeall}, {"read", read},     {"set", set},
    {"listen", listen},   {"connect", connect}, {"datagram", datagram},
    {"log", log},         {"lines", lines},
    {"subreaper", subreaper}, {"reaper", reaper}, {"process", process}, {"cgroup", cgroup},
    {nullptr, nullptr},
};

const luaL_Reg signals_methods[] = {
    {"read", signals_read}, {"fd", signals_fd}, {"close", signals_close}, {nullptr, nullptr}};
const luaL_Reg watch_methods[] = {{"add", watch_add},     {"read", watch_read},
                                  {"fd", watch_fd},       {"close", watch_close},
                                  {nullptr, nullptr}};
const luaL_Reg child_methods[] = {
    {"pid", child_pid}, {"status", child_status},   {"signal", child_signal},
    {"stop", child_stop}, {"fd", child_fd},         {"closefd", child_closefd},
    {"close", child_close}, {"notify", child_notify}, {"terminate", child_terminate},
    {nullptr, nullptr}};
const luaL_Reg lock_methods[] = {{"fd", lock_fd}, {"close", lock_close}, {nullptr, nullptr}};
const luaL_Reg set_methods[] = {{"add", set_add}, {"remove", set_remove}, {"count", set_count},
                                {"fd", set_fd},   {"close", set_close},   {nullptr, nullptr}};
const luaL_Reg log_methods[] = {{"attach", log_attach}, {"write", log_write},
                                {"stats", log_stats},   {"fd", log_fd},
                                {"close", log_close},   {nullptr, nullptr}};
const luaL_Reg lines_methods[] = {
    {"read", lines_read}, {"fd", lines_fd}, {"close", lines_close}, {nullptr, nullptr}};

// These getters cast the head back to the full object, which holds only while object_head comes
// first in it and the class matches. Their place in class_table gives tostring that match without
// a switch.
int signals_shown_fd(const object_head *h) { return reinterpret_cast<const signal_set *>(h)->fd; }
int watch_shown_fd(const object_head *h) { return reinterpret_cast<const watch_set *>(h)->fd; }
int child_shown_fd(const object_head *h) { return reinterpret_cast<const child_proc *>(h)->pidfd; }
int lock_shown_fd(const object_head *h) { return reinterpret_cast<const lock_file *>(h)->fd; }

}  // namespace

// Rows are picked by class number, so their order must follow class_id: two swapped rows would
// give objects the wrong methods and finalizer. The first string must be unique too, since
// luaL_newmetatable returns the existing table for a name it already knows.
const class_info class_table[CLASS_COUNT] = {
    {"runwright.supervise.signals", "signal set", signals_methods, signals_gc, signals_shown_fd,
     nullptr},
    {"runwright.supervise.watch", "watch set", watch_methods, watch_gc, watch_shown_fd, nullptr},
    {"runwright.supervise.child", "child", child_methods, child_gc, child_shown_fd, nullptr},
    {"runwright.supervise.lock", "lock", lock_methods, lock_gc, lock_shown_fd, nullptr},
    {"runwright.supervise.set", "wait set", set_methods, set_gc, wait_set_shown_fd,
     &wait_set_source},
    {"runwright.supervise.socket", "socket", socket_methods, socket_gc, socket_shown_fd,
     &socket_source},
    {"runwright.supervise.notify", "notification", notify_methods, notify_gc, notify_shown_fd,
     &notify_source},
    {"runwright.supervise.log", "log sink", log_methods, log_gc, log_shown_fd, &log_source},
    {"runwright.supervise.lines", "line reader", lines_methods, lines_gc, lines_shown_fd,
     &lines_source},
    {"runwright.supervise.reaper", "reaper", reaper_methods, reaper_gc, reaper_shown_fd,
     &reaper_source},
    {"runwright.supervise.process", "process", process_methods, process_gc, process_shown_fd,
     &process_source},
    {"runwright.supervise.cgroup", "cgroup", cgroup_methods, cgroup_gc, cgroup_shown_fd,
     &cgroup_source},
};

namespace {

// Every entry and method runs under a protected call: the interpreter running out
// of memory anywhere in one becomes its failure result instead of an error. The
// entries release what they hold before each push, so nothing leaks on that path.
int guarded(lua_State *L) {
    int n = lua_gettop(L);
    // The real function is the closure's only upvalue. It is moved below the n arguments, the
    // layout lua_pcall expects.
    lua_pushvalue(L, lua_upvalueindex(1));  // within the slots every C call has
    lua_insert(L, 1);
    int st = lua_pcall(L, n, LUA_MULTRET, 0);
    // The call has replaced the function and its arguments with its results, so the stack height
    // is the result count: nil and a message give 2.
    if (st == 0) return lua_gettop(L);
    // Other errors go on unchanged, with the error value still on top.
    if (st != LUA_ERRMEM) return lua_error(L);
    lua_settop(L, 0);
    return fail(L, "Error, out of memory");
}

// Expects the target table on top of the stack and leaves it there. The list ends at the entry
// with a null name.
void set_guarded(lua_State *L, const luaL_Reg *fns) {
    for (const luaL_Reg *r = fns; r->name; ++r) {
        lua_pushcfunction(L, r->func);
        lua_pushcclosure(L, guarded, 1);
        lua_setfield(L, -2, r->name);
    }
}

void register_class(lua_State *L, class_id cls) {
    luaL_newmetatable(L, class_table[cls].name);
    lua_newtable(L);
    set_guarded(L, class_table[cls].methods);
    lua_setfield(L, -2, "__index");
    // The finalizer goes on the metatable and not into the __index table, so obj.__gc finds
    // nothing and a script cannot call it as a method.
    lua_pushcfunction(L, class_table[cls].gc);
    lua_setfield(L, -2, "__gc");
    lua_pushcfunction(L, tostring);
    lua_setfield(L, -2, "__tostring");
    // With this field set, getmetatable gives a script the string instead of the table, and
    // setmetatable raises an error.
    lua_pushliteral(L, "locked");
    lua_setfield(L, -2, "__metatable");
    // The address of a static byte is the key, so no string key in the registry can collide with
    // it. any_object compares against this entry.
    lua_pushlightuserdata(L, &class_keys[cls]);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
    lua_pop(L, 1);
}

// Carries both arguments of push_events through the single pointer that push_protected passes on.
struct event_list {
    const event *ev;
    size_t count;
};

// Runs under push_protected, as every table and string made here may raise. Leaves one array on
// the stack, with event i at index i + 1.
void build_events(lua_State *L, const void *ud) {
    const event_list *list = static_cast<const event_list *>(ud);
    lua_createtable(L, static_cast<int>(list->count), 0);
    for (size_t i = 0; i < list->count; ++i) {
        const event &e = list->ev[i];
        char buf[SIGNAL_NAME_SIZE];
        // An event with its own push function builds its own value. It must leave exactly one on
        // the stack, or lua_rawseti would store into the wrong slot.
        if (e.push) {
            e.push(L, e);
            lua_rawseti(L, -2, static_cast<int>(i + 1));
            continue;
        }
        switch (e.kind) {
        case EV_EXIT:
            lua_createtable(L, 0, 3);
            lua_pushliteral(L, "exit");
            lua_setfield(L, -2, "kind");
            set_int(L, "pid", e.a);
            set_int(L, "status", e.b);
            break;
        case EV_SIGNAL:
            lua_createtable(L, 0, 5);
            lua_pushliteral(L, "signal");
            lua_setfield(L, -2, "kind");
            lua_pushstring(L, signal_name(e.a, buf, sizeof buf));
            lua_setfield(L, -2, "signal");
            set_int(L, "number", e.a);
            set_int(L, "pid", e.b);
            set_int(L, "uid", e.c);
            break;
        case EV_WATCH:
            lua_createtable(L, 0, 4);
            lua_pushliteral(L, "watch");
            lua_setfield(L, -2, "kind");
            set_int(L, "mask", e.a);
            // An overflow event has no path or name to report, so those two fields are neither
            // read nor set.
            if (e.overflow) {
                set_bool(L, "overflow", true);
            } else {
                lua_pushstring(L, e.path);
                lua_setfield(L, -2, "path");
                lua_pushlstring(L, e.name, e.name_len);
                lua_setfield(L, -2, "name");
            }
            break;
        case EV_FD:
            lua_createtable(L, 0, 4);
            lua_pushliteral(L, "fd");
            lua_setfield(L, -2, "kind");
            set_int(L, "fd", e.a);
            set_bool(L, "readable", e.readable);
            set_bool(L, "hangup", e.hangup);
            break;
        }
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
}

}  // namespace

const char *class_words(class_id cls) { return class_table[cls].words; }

// Like the two setters after it, expects the table on top; once the value is pushed, the table is
// at -2.
void set_int(lua_State *L, const char *key, int32_t v) {
    push_int(L, v);
    lua_setfield(L, -2, key);
}

void set_bool(lua_State *L, const char *key, bool v) {
    lua_pushboolean(L, v);
    lua_setfield(L, -2, key);
}

void set_text(lua_State *L, const char *key, const char *s, size_t len) {
    lua_pushlstring(L, s, len);
    lua_setfield(L, -2, key);
}

namespace {
struct object_request {
    class_id cls;
    size_t size;
    // Filled in by make_object; the other two fields are its input.
    void *made;
};

void make_object(lua_State *L, const void *ud) {
    // push_protected passes a const pointer, but the request is a non-const local of new_object,
    // so writing the result through it is allowed.
    object_request *rq = static_cast<object_request *>(const_cast<void *>(ud));
    void *p = lua_newuserdata(L, rq->size);
    // Cleared before the metatable is attached, so the finalizer never sees leftover bytes.
    memset(p, 0, rq->size);
    static_cast<object_head *>(p)->cls = rq->cls;
    // Closed until its constructor has filled it: a failure after the metatable is
    // set leaves an object whose __gc must find nothing to release.
    static_cast<object_head *>(p)->closed = true;
    lua_pushlightuserdata(L, &class_keys[rq->cls]);
    lua_rawget(L, LUA_REGISTRYINDEX);
    lua_setmetatable(L, -2);
    rq->made = p;
}
}  // namespace

// On success the new userdata is on top of the stack, and the returned block lives only as long as
// Lua can reach it. On failure the error value is popped, so the stack is as it was before.
void *new_object(lua_State *L, class_id cls, size_t size) {
    object_request rq = {cls, size, nullptr};
    if (push_protected(L, make_object, &rq)) return rq.made;
    lua_pop(L, 1);
    return nullptr;
}

void *to_object(lua_State *L, int idx, class_id cls) {
    object_head *h = any_object(L, idx);
    return h && h->cls == cls ? h : nullptr;
}

object_head *any_object(lua_State *L, int idx) {
    // The class is read from the block before the metatable vouches for it: any
    // bytes then, so only as a number to check, and in a block large enough.
    if (lua_type(L, idx) != LUA_TUSERDATA || raw_length(L, idx) < sizeof(object_head))
        return nullptr;
    object_head *h = static_cast<object_head *>(lua_touserdata(L, idx));
    unsigned cls;
    static_assert(sizeof(h->cls) == sizeof cls, "a class is read as an unsigned");
    // Copied as bytes because a foreign block may hold a value that is no valid class_id.
    memcpy(&cls, &h->cls, sizeof cls);
    // lua_getmetatable pushes nothing when there is no metatable, so this return leaves the stack
    // balanced.
    if (cls >= CLASS_COUNT || !lua_getmetatable(L, idx))
        return nullptr;
    lua_pushlightuserdata(L, &class_keys[cls]);
    lua_rawget(L, LUA_REGISTRYINDEX);
    // Identity with the registered metatable decides. A foreign userdata whose first bytes happen
    // to read as 2 passes the range check but is refused here.
    bool ours = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    return ours ? h : nullptr;
}

// Returns the count of values pushed, so callers can return it directly. Messages longer than 511
// bytes are cut, and va_end comes before the pushes because they may raise and leave the function.
int fail(lua_State *L, const char *fmt, ...) {
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    lua_pushnil(L);
    lua_pushstring(L, msg);
    return 2;
}

int bad_argument(lua_State *L, int pos, const char *fname, const char *expected) {
    return fail(L, "Error, bad argument #%d to '%s' (%s expected)", pos, fname, expected);
}

int closed_failure(lua_State *L, class_id cls) {
    return fail(L, "Error, the %s is closed", class_table[cls].words);
}

// On null the caller returns *nret at once, as the failure results are already pushed: a closed
// lock gives nil, "Error, the lock is closed" and a count of 2. On success *nret is not written.
void *method_self(lua_State *L, class_id cls, const char *fname, int *nret) {
    if (!lua_checkstack(L, 3)) {
        *nret = 0;
        return nullptr;
    }
    object_head *h = static_cast<object_head *>(to_object(L, 1, cls));
    if (!h) {
        *nret = bad_argument(L, 1, fname, class_table[cls].words);
        return nullptr;
    }
    if (h->closed) {
        *nret = closed_failure(L, cls);
        return nullptr;
    }
    return h;
}

// Returns the signal number, 0 for a number or name that is no usable signal, or -1 for an
// argument of the wrong type. signal_failure turns the last two into different messages. The
// string "9" is looked up as a name, not converted, and gives 0.
int signal_arg(lua_State *L, int idx) {
    int t = lua_type(L, idx);
    if (t == LUA_TNUMBER) {
        if (!arg_is_integer(L, idx)) return -1;
        int n = arg_to_int(L, idx);
        if (n < 1 || n > SIGRTMAX) return 0;
        if (n >= 32 && n < SIGRTMIN) return 0;  // kept by the C library for its threads
        return n;
    }
    if (t != LUA_TSTRING) return -1;
    size_t len;
    const char *s = lua_tolstring(L, idx, &len);
    // A zero byte inside the string would end strcmp early and let "HUP" followed by other bytes
    // pass as HUP.
    if (strlen(s) != len) return 0;
    if (strncmp(s, "SIG", 3) == 0) s += 3;
    for (const signal_entry &e : signal_table)
        if (strcmp(e.name, s) == 0) return e.number;
    return realtime_number(s);
}

// The result is either a constant from the table or buf itself, so use or copy it while buf is
// alive.
const char *signal_name(int sig, char *buf, size_t len) {
    for (const signal_entry &e : signal_table)
        if (e.number == sig) return e.name;
    // Realtime signals are named by their distance from SIGRTMIN: with limits of 34 and 64,
    // signame("RTMAX") returns "RTMIN+30".
    if (sig == SIGRTMIN)
        snprintf(buf, len, "RTMIN");
    else
        snprintf(buf, len, "RTMIN+%d", sig - SIGRTMIN);
    return buf;
}

int signal_failure(lua_State *L, int idx, int pos, const char *fname, int code) {
    if (code < 0) return bad_argument(L, pos, fname, "signal");
    if (lua_type(L, idx) == LUA_TNUMBER)
        return fail(L, "Error, unknown signal '%d'", arg_to_int(L, idx));
    // Only a string gets here, since signal_arg returns 0 for numbers and strings alone, so
    // lua_tostring has text to give.
    return fail(L, "Error, unknown signal '%s'", lua_tostring(L, idx));
}

// Returns 0 when both values are set, else the count of failure results already pushed. An absent
// or nil argument keeps its default: nil and "KILL" give 5000 and SIGKILL. A grace of 0 is
// accepted, a negative one is not.
int stop_arguments(lua_State *L, const char *fname, int *grace, int *sig) {
    *grace = 5000;
    if (!lua_isnoneornil(L, 2)) {
        if (!arg_is_integer(L, 2) || arg_to_int(L, 2) < 0) return bad_argument(L, 2, fname, "integer");
        *grace = arg_to_int(L, 2);
    }
    *sig = SIGTERM;
    if (!lua_isnoneornil(L, 3)) {
        *sig = signal_arg(L, 3);
        if (*sig <= 0) return signal_failure(L, 3, 3, fname, *sig);
    }
    return 0;
}

// On true the array of events is on top, empty when count is 0; on false an error value is there
// instead, and the caller can release what it holds before going on.
bool push_events(lua_State *L, const event *ev, size_t count) {
    event_list list = {ev, count};
    return push_protected(L, build_events, &list);
}

int pid(lua_State *L) {
    if (!lua_checkstack(L, 1)) return 0;
    push_int(L, static_cast<int32_t>(::getpid()));
    return 1;
}

int ppid(lua_State *L) {
    if (!lua_checkstack(L, 1)) return 0;
    push_int(L, static_cast<int32_t>(::getppid()));
    return 1;
}

int signame(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    // Takes a number or a name, so it also normalises: 15 and "SIGTERM" both return "TERM".
    int sig = signal_arg(L, 1);
    if (sig <= 0) return signal_failure(L, 1, 1, "signame", sig);
    char buf[SIGNAL_NAME_SIZE];
    lua_pushstring(L, signal_name(sig, buf, sizeof buf));
    return 1;
}

int signum(lua_State *L) {
    if (!lua_checkstack(L, 2)) return 0;
    int sig = signal_arg(L, 1);
    if (sig <= 0) return signal_failure(L, 1, 1, "signum", sig);
    push_int(L, sig);
    return 1;
}

}  // namespace supervise
}  // namespace runwright

// require looks for this exact symbol, with the dot of the module name turned into an underscore,
// so it needs C linkage and default visibility.
extern "C" __attribute__((visibility("default"))) int luaopen_runwright_supervise(lua_State *L) {
    using namespace runwright::supervise;
    for (int c = 0; c < CLASS_COUNT; ++c) register_class(L, static_cast<class_id>(c));
    // 27 is the number of entries in functions and only sizes the table in advance.
    lua_createtable(L, 0, 27);
    set_guarded(L, functions);
    return 1;
}
