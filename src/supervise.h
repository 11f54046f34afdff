// Shared routines of the companion module runwright.supervise: its objects, its
// argument checks, signal names and the events it hands to scripts.
#pragma once

#include "internal.h"

#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <stdint.h>

namespace runwright {
namespace supervise {

// Object classes. Each has a metatable registered under "runwright.supervise.<name>",
// described by its entry in class_table (supervise.cpp).
enum class_id { SIGNALS, WATCH, CHILD, LOCK, WAIT_SET, SOCKET, NOTIFY, LOG, LINES, REAPER,
                PROCESS, CGROUP, CLASS_COUNT };

// Every object begins with this head; closed objects keep their memory until collected.
struct object_head {
    class_id cls;
    bool closed;
};

constexpr int SIGNAL_LIMIT = 65;  // signal numbers 1..64

struct signal_set {
    object_head head;
    int fd;
    sigset_t taken;
    sigset_t was_blocked;  // of the taken ones, those the caller had blocked already
    struct sigaction previous[SIGNAL_LIMIT];
};

struct watch_entry {
    int wd;
    char *path;
};

constexpr size_t WATCH_BUFFER = 65536;

struct watch_set {
    object_head head;
    int fd;
    uint32_t mask;
    bool has_pattern;
    regex_t pattern;
    watch_entry *entries;  // heap, count used of capacity
    int count, capacity;
    char *buffer;  // heap, WATCH_BUFFER bytes, for one read of events
    size_t buf_off, buf_len;  // records of the last read not yet handed out
};

enum stream_id { STDIN_STREAM, STDOUT_STREAM, STDERR_STREAM };

// What reaping an ended leader does to the rest of what it started.
enum group_kill { KILL_ALWAYS, KILL_NEVER, KILL_CGROUP };

struct child_proc {
    object_head head;
    pid_t pid;
    int pidfd;  // -1 where the kernel has no pidfd: SIGCHLD tells then
    int pipes[3];
    bool leads_group;
    group_kill groupkill;  // on reaping the ended leader: its group, nothing, or the cgroup
    int cgroup_fd;  // -1, or the plan's cgroup directory: emptied when the child is stopped
    bool reaped;    // waited for: status holds its wait status
    bool reported;  // its end was handed out: an exit event, a status, or its loss
    bool lost;      // reaped elsewhere (or its pid taken since): never signalled again
    int status;
    int notify_fd;  // the plan's notification socket and readiness pipe until notify()
    int ready_fd;
    int64_t kill_at;  // terminate's deadline for SIGKILL (monotonic ms), 0: none
    bool linked;    // in the list of live children
    child_proc *prev, *next;
};

struct lock_file {
    object_head head;
    int fd;
};

// What a class is called in messages: "signal set", "watch set", "child", "lock".
const char *class_words(class_id cls);

// A new object of the class, zero-filled, with its metatable, on the stack top;
// nullptr, with nothing pushed, when the interpreter has no memory for it.
void *new_object(lua_State *L, class_id cls, size_t size);
// The object at idx if it is of the class (open or closed), else nullptr.
void *to_object(lua_State *L, int idx, class_id cls);
// The object at idx if it is one of the module's, else nullptr.
object_head *any_object(lua_State *L, int idx);

// Failure results: nil and a message. Both return 2.
int fail(lua_State *L, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int bad_argument(lua_State *L, int pos, const char *fname, const char *expected);
// "Error, the %s is closed"
int closed_failure(lua_State *L, class_id cls);

// The open object of method fname, or nullptr after pushing the failure (2 results).
void *method_self(lua_State *L, class_id cls, const char *fname, int *nret);

// Signals: a number from a name ("TERM", "SIGTERM", "RTMIN+2") or number at idx.
// 0 when the value is a string or integer that names no signal, -1 when it is
// neither a string nor an integer.
int signal_arg(lua_State *L, int idx);
// The short name of a valid signal into buf, which holds SIGNAL_NAME_SIZE bytes
// (room for "RTMIN+" and any int, as the compiler reckons it).
constexpr size_t SIGNAL_NAME_SIZE = 24;
const char *signal_name(int sig, char *buf, size_t len);
// The failure for a signal argument that signal_arg refused.
int signal_failure(lua_State *L, int idx, int pos, const char *fname, int code);
// A stop's optional grace (#2, milliseconds, default 5000) and signal (#3, default
// TERM): 0, or the number of results of the failure pushed.
int stop_arguments(lua_State *L, const char *fname, int *grace, int *sig);

// Events handed to scripts.
enum event_kind { EV_EXIT, EV_SIGNAL, EV_WATCH, EV_FD };

struct event {
    event_kind kind;
    bool readable, hangup, overflow;
    int32_t a;  // exit: pid; signal: number; watch: mask; fd: descriptor
    int32_t b;  // exit: status; signal: sender's pid
    int32_t c;  // signal: sender's uid
    const char *name;  // watch: the reported name (into the set's buffer or entry)
    size_t name_len;
    const char *path;  // watch: the watched path
    // Events of the plugged-in sources: push builds the event's table (exactly one
    // value, under the protection of push_events) from the fields here; the texts
    // point into the source's own memory, which lives until the wait returns.
    void (*push)(lua_State *L, const event &e);
    int64_t d;
    const char *text;
    size_t text_len;
};

// Sets key of the table on the top.
void set_int(lua_State *L, const char *key, int32_t v);
void set_bool(lua_State *L, const char *key, bool v);
void set_text(lua_State *L, const char *key, const char *s, size_t len);

// Pushes the list of events under protection; false (with the error value on the
// stack) when the interpreter has no memory for it.
bool push_events(lua_State *L, const event *ev, size_t count);

// Reading a set's pending items into events, without waiting. Each returns the count
// added (at most room), or -1 with errno set.
int read_signals(signal_set *set, event *ev, int room);
int read_watch(watch_set *set, event *ev, int room);
// Most events one wait takes from one watch set (the rest stay buffered for the next).
constexpr int WATCH_EVENTS_PER_WAIT = 256;
constexpr size_t WATCH_RECORD_HEADER = 16;
// Whether records of the last read are still to be handed out.
bool watch_pending(const watch_set *set);
// Frees the entries whose watch the kernel removed, once their events were handed over.
void watch_prune(watch_set *set);
// Most events one read of a watch set can give.
constexpr int WATCH_EVENT_ROOM = static_cast<int>(WATCH_BUFFER / 16);
// Most signals one read of a signal set takes.
constexpr int SIGNAL_EVENT_ROOM = 64;

// A wait source of a class beyond the wait's own kinds (children, signal sets, watch
// sets, descriptors): the class brings its descriptors, its deadline and its events.
// No Lua call in either routine: they run while the wait holds SIGCHLD.
constexpr int SOURCE_FDS = 4;
constexpr int64_t NO_DEADLINE = INT64_MAX;
struct source_ops {
    int room;      // most events one collect gives
    bool sigchld;  // collect whenever a SIGCHLD came (the wait holds a reader for it)
    // Fills pfd[0..SOURCE_FDS) (fd -1: unused) and returns the monotonic milliseconds
    // at which collect is due even with nothing polled: NO_DEADLINE for none, now or
    // earlier for at once.
    int64_t (*prepare)(object_head *obj, struct pollfd *pfd, int64_t now);
    // After each poll, with the revents of its descriptors (all zero when woken by
    // another source, time or SIGCHLD): its events into ev (at most room), the count;
    // or -1 with a message in why, which the wait returns as its failure.
    int (*collect)(object_head *obj, const struct pollfd *pfd, int64_t now, event *ev,
                   int room, char *why, size_t why_len);
    // Optional, for a source whose needs change with its state: its room and whether
    // it wants SIGCHLD now (in place of room and sigchld); and what to do once its
    // failure was told (a failure is told only by a wait with no event; until then the
    // source fails again).
    size_t (*room_of)(const object_head *obj);
    bool (*wants_sigchld)(const object_head *obj);
    void (*told)(object_head *obj);
};

struct class_info {
    const char *name;        // of the metatable: "runwright.supervise.<name>"
    const char *words;       // in messages: "signal set"
    const luaL_Reg *methods;
    lua_CFunction gc;
    int (*shown_fd)(const object_head *h);  // for __tostring: "<name> (fd N)"
    const source_ops *source;  // nullptr: not a source, or one of the wait's own kinds
};
extern const class_info class_table[CLASS_COUNT];

// Children. What the system says of one without reaping it: running, ended (ours,
// unreaped, so its pid and group id are still its own), gone (reaped elsewhere:
// marked lost), or it cannot tell (errno set).
enum child_state { PROBE_RUNNING, PROBE_ENDED, PROBE_GONE, PROBE_ERROR };
int child_probe(child_proc *c);
// Reap without waiting. 1 reaped (status stored), 0 running, -1 with errno (ECHILD
// and marked lost when it was reaped elsewhere).
int child_reap(child_proc *c);
// Sends sig to the child's group (or the child alone, through its pidfd where there
// is one) only while it is provably still ours; 0, or -1 with errno (ESRCH when gone).
int child_send(child_proc *c, int sig);
// Waits up to ms for the child to end, without reaping it.
void await_end(child_proc *c, int ms);
// A pidfd for a new child, or -1 (the kernel has none, learnt at the first try).
int child_pidfd(pid_t pid);
// Module-wide: whether pidfd_open works here; probed at the first start.
bool pidfd_supported();
// Links a started child into the list of live ones; release unlinks it, closes its
// descriptors and marks it closed.
void child_register(child_proc *c);
// A new child has this pid: a live object with the same one was reaped elsewhere.
void note_new_child_pid(pid_t pid);
void child_release(child_proc *c);
// The entry at path itself, never what a symbolic link there names: an O_PATH
// descriptor, or -1 with errno (supervise_fs.cpp).
int open_entry(const char *path);

// The file system type of a cgroup v2 directory (statfs).
constexpr long CGROUP2_MAGIC = 0x63677270;
// How killing a cgroup whole failed: writing cgroup.kill, reading cgroup.procs, or
// members still listed after the last round.
enum cgroup_kill_failure { KILL_WRITE = 1, KILL_READ, KILL_STILL };
// Kills every process of the cgroup at dir: cgroup.kill where the kernel has it (unless
// each), else SIGKILL to each member of cgroup.procs, in rounds until none is left
// (see supervise_track.cpp). 0, or a cgroup_kill_failure with errno.
int cgroup_kill_all(int dir, bool each);

// Processes this one launched, told apart from adopted ones once tracking began
// (subreaper or reaper): see supervise_track.cpp.
void track_launch(pid_t pid);
// The companion reaped it: its record goes at once.
void track_reaped(pid_t pid);
// A wait begins: what a reaper learnt of the zombies in the last one no longer holds.
void reaper_wait_begins();

// A user's (or group's) id by name through the reentrant lookups, with a buffer
// that grows while the database says it is too small. errno is set for ID_FAILED.
enum id_lookup { ID_FOUND, ID_UNKNOWN, ID_FAILED };
id_lookup name_id(const char *name, bool user, uint32_t *id);

// Lua entries.
int signals(lua_State *L);
int signame(lua_State *L);
int signum(lua_State *L);
int watch(lua_State *L);
int wait(lua_State *L);
int set(lua_State *L);
int start(lua_State *L);
int lock(lua_State *L);
int pid(lua_State *L);
int ppid(lua_State *L);
int pipe(lua_State *L);
int mkfifo(lua_State *L);
int chmod(lua_State *L);
int chown(lua_State *L);
int fsync(lua_State *L);
int fdatasync(lua_State *L);
int writeall(lua_State *L);
int read(lua_State *L);
int listen(lua_State *L);
int connect(lua_State *L);
int datagram(lua_State *L);

// Sockets and readiness (supervise_socket.cpp, supervise_notify.cpp).
extern const luaL_Reg socket_methods[];
extern const source_ops socket_source;
int socket_gc(lua_State *L);
int socket_shown_fd(const object_head *h);
extern const luaL_Reg notify_methods[];
extern const source_ops notify_source;
int notify_gc(lua_State *L);
int notify_shown_fd(const object_head *h);
int child_notify(lua_State *L);
// A datagram socket for a child's notifications, bound to an abstract name the
// kernel picks, which goes into entry as "NOTIFY_SOCKET=@name"; -1 with errno.
constexpr size_t NOTIFY_ENTRY_SIZE = 64;
int notify_socket_open(char (&entry)[NOTIFY_ENTRY_SIZE]);
int subreaper(lua_State *L);
int reaper(lua_State *L);
int process(lua_State *L);
int cgroup(lua_State *L);

// Methods, by class.
int signals_read(lua_State *L);
int signals_fd(lua_State *L);
int signals_close(lua_State *L);
int signals_gc(lua_State *L);
int watch_add(lua_State *L);
int watch_read(lua_State *L);
int watch_fd(lua_State *L);
int watch_close(lua_State *L);
int watch_gc(lua_State *L);
int child_pid(lua_State *L);
int child_status(lua_State *L);
int child_signal(lua_State *L);
int child_stop(lua_State *L);
int child_fd(lua_State *L);
int child_closefd(lua_State *L);
int child_close(lua_State *L);
int child_terminate(lua_State *L);
int child_gc(lua_State *L);
int set_add(lua_State *L);
int set_remove(lua_State *L);
int set_count(lua_State *L);
int set_fd(lua_State *L);
int set_close(lua_State *L);
int set_gc(lua_State *L);
extern const source_ops wait_set_source;
int wait_set_shown_fd(const object_head *h);
int lock_fd(lua_State *L);
int lock_close(lua_State *L);
int lock_gc(lua_State *L);
int log(lua_State *L);
int log_attach(lua_State *L);
int log_write(lua_State *L);
int log_stats(lua_State *L);
int log_fd(lua_State *L);
int log_close(lua_State *L);
int log_gc(lua_State *L);
int lines(lua_State *L);
int lines_read(lua_State *L);
int lines_fd(lua_State *L);
int lines_close(lua_State *L);
int lines_gc(lua_State *L);
extern const source_ops log_source, lines_source;
int log_shown_fd(const object_head *h);
int lines_shown_fd(const object_head *h);
extern const luaL_Reg reaper_methods[], process_methods[], cgroup_methods[];
int reaper_gc(lua_State *L);
int process_gc(lua_State *L);
int cgroup_gc(lua_State *L);
int reaper_shown_fd(const object_head *h);
int process_shown_fd(const object_head *h);
int cgroup_shown_fd(const object_head *h);
extern const source_ops reaper_source, process_source, cgroup_source;

}  // namespace supervise
}  // namespace runwright
