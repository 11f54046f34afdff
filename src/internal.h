// Shared routines and state of the runwright module. Nothing here is exported:
// the library is built with hidden visibility and only luaopen_runwright is public.
#pragma once

#include "compat.h"
#include <regex.h>
#include <sched.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

namespace runwright {

// invoke flags
constexpr int OUTPUT = 1;
constexpr int NOWAIT = 2;
constexpr int BUFSIZ_FLAG = 4;
constexpr int NOSTDIO = 8;
constexpr int TRIMEND = 16;
constexpr int CLOSEFD = 32;
constexpr int NOFORK = 64;
constexpr int LOWPRI = 128;

// Descriptor of the cached random device, -1 when none.
extern int random_fd;

// Signals taken by the signal sets of runwright.supervise: blocked in this process,
// unblocked in every program the launcher starts.
extern sigset_t taken_signals;

// 1 when the value at idx is a number (or numeric string) that is integral and
// fits in 32 signed bits, else 0.
int arg_is_integer(lua_State *L, int idx);

// Reads an argument that passed arg_is_integer.
inline int32_t arg_to_int(lua_State *L, int idx) {
    return static_cast<int32_t>(lua_tonumber(L, idx));
}

// Integer results are 32-bit signed on every build.
inline void push_int(lua_State *L, int32_t v) {
    lua_pushinteger(L, static_cast<lua_Integer>(v));
}

// Descriptor-mode routines: 0 on success, -1 after a line on standard error.
int fd_set_cloexec(int fd, int on);
int fd_set_nonblock(int fd, int on);
// Capacity with size 0, else grows the pipe to at least size; -1 with errno set.
int pipe_set_size(int fd, int size);

// One description of a child, with no Lua state in it: invoke fills it from its
// flags, runwright.supervise's start from its plan, and one child routine
// (launcher.cpp) is the only code that runs between the clone and the exec.
enum child_group { CHILD_GROUP_INHERIT, CHILD_GROUP_PGROUP, CHILD_GROUP_SESSION };

// The steps a child can fail at; with a report pipe the failing one comes back.
enum child_step { STEP_STDIN, STEP_STDOUT, STEP_STDERR, STEP_SESSION, STEP_PGROUP,
                  STEP_PDEATHSIG, STEP_GROUPS, STEP_GID, STEP_UID, STEP_CWD, STEP_EXEC,
                  STEP_EXTRA_FD, STEP_CGROUP, STEP_LIMITS, STEP_NICE, STEP_SCHED, STEP_CPUS,
                  STEP_OOM, STEP_CHROOT, STEP_CAPABILITIES, STEP_AMBIENT, STEP_NO_NEW_PRIVS,
                  STEP_FDS, STEP_COUNT };

// What a failing child writes to its report pipe.
struct child_report {
    int step;
    int err;
};

// A stream source that is the child's own standard output (2>&1).
constexpr int CHILD_AS_STDOUT = -2;

// What a service plan adds to a child, all of it computed before the clone: the
// child reads it in place, with no allocation and no lookup.
constexpr int CHILD_LIMITS = 16;   // the kernel's resource limits
constexpr int CHILD_GROUPS = 64;   // supplementary groups of a plan
constexpr int CHILD_FDS = 32;      // descriptors placed at chosen numbers

struct child_limit {
    int resource;
    uint64_t soft, hard;  // ~0: unlimited
};

struct child_fd_place {
    int target, source;
};

struct child_options {
    int cgroup_dir;    // -1, or the cgroup v2 directory (O_PATH) the child starts in
    int cgroup_procs;  // its cgroup.procs, written by a child the clone could not place
    int nlimits;
    child_limit limits[CHILD_LIMITS];
    bool set_nice;
    int nice;
    int sched;         // -1: the caller's class; else SCHED_OTHER, SCHED_BATCH, SCHED_IDLE
    bool set_cpus;
    cpu_set_t cpus;
    char oom_text[8];  // empty: the caller's; else the score written as it is
    bool set_umask;
    mode_t umask;
    const char *chroot;
    bool set_groups;   // supplementary groups replaced by groups[0..ngroups)
    int ngroups;
    gid_t groups[CHILD_GROUPS];
    bool set_bounding;  // bounding set reduced to bounding (a bit per capability)
    uint64_t bounding;
    uint64_t ambient;   // kept across the identity change and raised as ambient
    bool no_new_privs;
    int nfds;
    child_fd_place fds[CHILD_FDS];
};

void child_options_init(child_options *o);

struct child_description {
    // The program: path as given to execve, or with search a name execvp looks up
    // in PATH (in the child, after the steps below).
    const char *path;
    char **argv;
    char **envp;          // null: the caller's environment
    bool search;
    // Not null: an exec refused as no executable format (a script without "#!")
    // runs /bin/sh with these words instead ("sh", path, the arguments...).
    char **script_argv;
    // Streams: the descriptor that becomes 0, 1, 2 (CHILD_AS_STDOUT for 2); -1
    // leaves it. null_stdio first points 0 to 2 at "/dev/null" (its failures are
    // lines, and it goes on); clear_modes clears close-on-exec and non-blocking on
    // a placed stream with the mode routines' lines (for a descriptor the child alone
    // holds: the mode is shared with every copy).
    int stream[3];
    int stream_peer[3];   // the other end of a stream's pipe, closed in the child
    bool null_stdio;
    bool clear_modes;
    int close_from;       // 0: nothing; else every descriptor from this one up
    // One more descriptor the program gets at number extra_target (>= 3), kept by
    // close_from, close-on-exec cleared; -1: none.
    int extra_fd, extra_target;
    child_group group;
    // With set_gid or set_uid and no options the supplementary groups are cleared
    // where the caller may (invoke's setguid); options say which groups exactly.
    bool set_gid, set_uid;
    gid_t gid;
    uid_t uid;
    int pdeathsig;        // 0: none; armed after the identity change
    pid_t parent;         // the caller, to tell it has not ended before that
    const char *cwd;
    bool lowpri;
    // Dispositions: the host's ignored signals back to the default too (caught
    // ones always are).
    bool reset_ignored;
    const sigset_t *mask; // the program's signal mask; null: the caller's less the taken signals
    const child_options *opts;  // null: none of a service plan's options
    // Failures: with report -1 and no note a line on standard error and the exit
    // statuses of invoke (90 for standard output, 91 for the exec); else the child
    // exits with 127 after writing one child_report to note (in the caller's memory,
    // which it shares until the exec) and to report, a close-on-exec pipe for where
    // the clone is a fork after all (launch_shares_memory).
    int report;
    child_report *note;
};

// A description with nothing chosen: the caller's streams, group, identity and
// directory, no report pipe, the caller's mask less the signals taken as events.
void child_description_init(child_description *d);

// Starts the described child in a new process that shares this one's memory until
// it executes or exits (clone3 with CLONE_CLEAR_SIGHAND where the kernel has it,
// else clone; CLONE_VM | CLONE_VFORK, exit signal SIGCHLD). The caller is suspended
// until then, with every signal blocked from before the clone; it resumes with its
// mask on entry plus the signals of *hold (null: none), so that, say, SIGCHLD stays
// blocked until it has reaped; its mask on entry goes to *saved (when not null) for
// it to restore. After a failure nothing is held.
// Returns the child's id, or -1 with errno set.
pid_t launch_child(const child_description &d, const sigset_t *hold, sigset_t *saved);

// Whether a child has been seen sharing this process's memory until its exec: not
// under valgrind or qemu-user, whose clone of shared memory is a fork.
bool launch_shares_memory();

// The child routine itself, for NOFORK: the calling process becomes the program.
[[noreturn]] void become_child(const child_description &d);

// Launcher. argv has 49 slots (at most 48 words, slot 48 always null). With held
// not null SIGCHLD stays blocked in the caller after a start, and *held receives
// the mask to restore once the child is reaped.
constexpr int ARGV_SLOTS = 49;
constexpr int ARGV_WORDS = 48;
pid_t spawn_child(int flags, char **argv, int *read_fd_out, int pipe_size, sigset_t *held);
void argv_release(char **argv);

// Waiting for a child's end, shared by invoke and runwright.supervise.
// waitpid, again after EINTR.
pid_t waitpid_retry(pid_t pid, int *status, int options);
// A pidfd for the process (close-on-exec), or -1 with errno set (ENOSYS before 5.3).
int pidfd_open_for(pid_t pid);
// Milliseconds of the monotonic clock.
int64_t monotonic_ms();
// Called with every new child's pid: an object of runwright.supervise whose child
// had that pid was reaped elsewhere.
void note_new_child(pid_t pid);

// SIGCHLD read from a signalfd while it is blocked. What was read is given back
// (queued again with its details) before the mask opens, so that the host's own
// handler still runs once.
struct sigchld_handback {
    bool consumed = false;
    signalfd_siginfo info;
    // Keeps s unless one about another child than ours is already kept: that is
    // what the host must hear of.
    void took(const signalfd_siginfo &s, pid_t ours);
    void give_back();
};

// Blocks SIGCHLD and reads it through a signalfd; closing gives back what was read
// and opens the mask again if it was open.
struct sigchld_reader {
    int fd = -1;
    bool unblock = false;
    sigchld_handback back;
    sigchld_reader() = default;
    sigchld_reader(const sigchld_reader &) = delete;
    sigchld_reader &operator=(const sigchld_reader &) = delete;
    ~sigchld_reader() { close(); }
    // 0, or -1 with errno (SIGCHLD stays blocked until close then).
    int open();
    // Reads what is there; true when any signal came.
    bool drain(pid_t ours);
    void close();
};

// Drops bytes 13, 10, 32 and 9 from the end; returns the new count.
size_t trim_trailing_whitespace(const char *data, size_t count);

// Writes one line to standard error and flushes it. Safe only outside a child.
void error_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Pushes the one value that fn(L, ud) pushes, under protection: an out-of-memory
// error then returns false, with the error value on the stack, while the caller
// still owns what it must release before raising it again with lua_error.
bool push_protected(lua_State *L, void (*fn)(lua_State *, const void *), const void *ud);
// The common case: len bytes as a Lua string.
bool push_protected_string(lua_State *L, const char *data, size_t len);

// Compiles pattern as an extended expression for both watchers. One past the bounds
// that keep the library's recursive compile on a small stack is refused with
// REG_ESIZE (REG_ESPACE where the library has no REG_ESIZE) before regcomp sees it.
// 0 with re compiled, or the regcomp-style code with nothing held.
int regex_compile_bounded(regex_t *re, const char *pattern);

namespace sys {
struct file_status;
}

// The one lock that waitlock and the companion's lock both take, so that each
// excludes the other: a POSIX record lock on bytes 0 to 9 (lockf from offset 0,
// or fcntl with this length).
constexpr off_t LOCK_REGION = 10;

// The lock file's line for people: "locked by: PID, at: SECONDS\n", the seconds of
// the monotonic clock (0 when it cannot be read). Returns the length put into buf.
constexpr size_t LOCK_LINE_SIZE = 128;
size_t format_lock_line(char (&buf)[LOCK_LINE_SIZE]);

// Why an existing lock entry was refused. Each comes with errno set as well, for
// waitlock's messages: the error of the call that failed (ENOENT: no entry; a
// symbolic link ELOOP and a directory EISDIR, as an open would give), EINVAL for
// what is not a regular file (ENXIO for a socket), EMLINK for a second link, EACCES
// for another user's file, EAGAIN for an entry replaced while it was being opened.
enum lock_refusal {
    LOCK_FAILED,
    LOCK_NOT_REGULAR,  // a fifo, device or socket, or a file of a kernel file system
    LOCK_LINKED,       // more than one link: it may be another file's name as well
    LOCK_FOREIGN,      // not the caller's, in a sticky directory that anyone may write
    LOCK_REPLACED,     // the open found another entry than the one looked at
};

// Opens the existing lock file at path read-write, close-on-exec and in blocking
// mode, having looked at the entry without opening it first: no link is followed,
// and only a regular file with a single link, on no kernel file system, is opened,
// in a sticky directory that anyone may write only the caller's own. -1 with errno
// and *why set.
int open_lock_file(const char *path, sys::file_status *st, lock_refusal *why);
// The same checks of a descriptor just opened at a lock entry, against the status
// the entry had before the open (null: it was created by that open). Leaves the
// descriptor in blocking mode; -1 with errno and *why set, the descriptor still open.
int check_lock_descriptor(int fd, const sys::file_status *before, sys::file_status *st,
                          lock_refusal *why);

// Closes a descriptor on scope exit unless released.
struct fd_owner {
    int fd = -1;
    fd_owner() = default;
    explicit fd_owner(int f) : fd(f) {}
    fd_owner(const fd_owner &) = delete;
    fd_owner &operator=(const fd_owner &) = delete;
    ~fd_owner() { reset(); }
    void reset(int f = -1) {
        if (fd >= 0) ::close(fd);
        fd = f;
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Frees a malloc'd block on scope exit.
struct heap_owner {
    char *p = nullptr;
    heap_owner() = default;
    explicit heap_owner(char *q) : p(q) {}
    heap_owner(const heap_owner &) = delete;
    heap_owner &operator=(const heap_owner &) = delete;
    ~heap_owner() { reset(); }
    void reset(char *q = nullptr) {
        ::free(p);
        p = q;
    }
};

// Lua entries, in registration order.
int invoke(lua_State *L);
int exited(lua_State *L);
int signaled(lua_State *L);
int pipesize(lua_State *L);
int readfd(lua_State *L);
int closefd(lua_State *L);
int waitpid(lua_State *L);
int readlink(lua_State *L);
int realpath(lua_State *L);
int uptime(lua_State *L);
int waitsec(lua_State *L);
int readfile(lua_State *L);
int tcpcheck(lua_State *L);
int kill(lua_State *L);
int setname(lua_State *L);
int random(lua_State *L);
int randstr(lua_State *L);
int openrandev(lua_State *L);
int mountpoint(lua_State *L);
int msleep(lua_State *L);
int uptimsec(lua_State *L);
int setsid(lua_State *L);
int killpg(lua_State *L);
int setguid(lua_State *L);
int watchfile(lua_State *L);
int pause(lua_State *L);
int isipv4(lua_State *L);
int isipv6(lua_State *L);
int ismaskv4(lua_State *L);
int waitlock(lua_State *L);
int open(lua_State *L);
int writefd(lua_State *L);
int utctime(lua_State *L);
int statfile(lua_State *L);
int sync(lua_State *L);
int setenv(lua_State *L);
int chdir(lua_State *L);
int getcwd(lua_State *L);
int glob(lua_State *L);
int unlink(lua_State *L);
int mkdir(lua_State *L);
int link(lua_State *L);
int rename(lua_State *L);
int nonblock(lua_State *L);
int cloexec(lua_State *L);

}  // namespace runwright
