-- The runwright reference, as data. tools/gendocs.lua renders docs/reference.md and the
-- editor definition file docs/runwright.d.lua from it; edit this file, then run
-- `lua5.1 tools/gendocs.lua` and commit all three.
--
-- Each function entry:
--   name, family, summary        name in the module table, family id, one-line summary
--   signature                    call form as written in the text (optional brackets)
--   params                       { name, type, text } in order; a type ending in "?" is optional;
--                                "..." as the name takes the remaining arguments
--   forms                        further call forms: { signature, params, text }
--   stack                        stack slots asked for first (no results when refused)
--   results                      every result shape: { shape, when }; a shape lists the values:
--                                "name: type", or a literal nil, true, false or integer; a type
--                                ending in "..." stands for any number of such values;
--                                "" is no result at all
--   failures                     { when, results, message, filled-with }: every failure row
--   stderr                       { line, when }: lines written to standard error
--   blocks                       what the call waits for, when it can wait
--   flags                        { name, text }: what each flag or mode bit does
--   notes                        further facts, one string each

local R = { module = "runwright", version = "0.1.0" }

R.intro = {
  "runwright is a native Lua module for scripts that run and supervise services on embedded " ..
  "Linux. It works in Lua 5.1 and LuaJIT, and in Lua 5.2, 5.3 and 5.4 (the section Lua " ..
  "versions says what differs). Load it with " ..
  "`local runwright = require \"runwright\"`; the module table holds 45 functions and 25 integer " ..
  "constants (70 fields), and `require` also sets the global `runwright`.",
  "Every call is synchronous: it runs on the calling thread, makes its system calls and returns. " ..
  "No function raises a Lua error; failures come back as results, in the shapes listed for each " ..
  "function (the one exception: an error raised by the script's own code that `invoke` runs, an " ..
  "`__index` of its word table, goes on as the plain read would raise it). Messages are exact " ..
  "and stable, so scripts may compare them; in the tables below `%d` and `%s` mark the values " ..
  "filled in.",
}

R.conventions = {
  { "Integer arguments",
    "An integer argument is a number, or a string that Lua converts to a number, whose value is " ..
    "integral and within -2147483648 to 2147483647. `5`, `5.0` and `\"5\"` pass; `5.5`, " ..
    "`2147483648`, `nil`, booleans, tables and non-numeric strings do not. Integer results are " ..
    "32-bit signed values on every platform: `IN_ONESHOT` reads as -2147483648." },
  { "Times and C libraries",
    "Times are exact past January 2038 on every build: `statfile`'s times, `utctime`, the clocks " ..
    "and the sleeps. The module loads on glibc 2.28 or later; on 32-bit ARM it makes the kernel's " ..
    "64-bit time calls itself (Linux 5.1 and later; `statx`, for `statfile`, from 4.11). On an " ..
    "older kernel it answers as a 32-bit system does: 32-bit times, and sleeps of at most " ..
    "2147483647 seconds (68 years)." },
  { "Text arguments",
    "Each function says whether it takes a *string or number* (a number is used in its text " ..
    "form) or a *string* only (a number is refused). Paths and names are used up to their first " ..
    "zero byte unless the entry says otherwise." },
  { "Optional arguments",
    "An optional integer argument that is not an integer counts as absent: the default applies " ..
    "and no message is given. Arguments beyond those a function uses are ignored." },
  { "Result shapes",
    "On success a function returns the values listed for it. On failure it returns one of four " ..
    "pairs: `nil` and a message, `false` and a message, `nil` and an `errno` number, or `false` " ..
    "and an `errno` number; a few functions have further shapes (a single `nil`, -1 and a " ..
    "message, a bare number), listed in their entries. An `errno` number is the system's error " ..
    "code, for example 2 (`ENOENT`) or 22 (`EINVAL`); where a message contains the system's " ..
    "error text it is the text of `strerror`, for example \"No such file or directory\"." },
  { "Stack room",
    "Most functions first ask the interpreter for a few stack slots. When the interpreter " ..
    "refuses, the function returns nothing at all. This only happens when Lua itself is out of " ..
    "memory." },
  { "Standard error",
    "Some calls also write one line to standard error, beginning \"Error, \" and ending with a " ..
    "line feed, flushed at once. Those lines are listed per function. There is no other log. " ..
    "Lines of the calling process go through the C library's standard error stream, after what " ..
    "the script wrote there before (`io.stderr`), with the error text of the process's locale. " ..
    "Lines of a child that `invoke` starts, written before the program takes over, are written " ..
    "directly, with the untranslated text." },
  { "Ownership",
    "Descriptors handed to the script (from `open`, `waitlock`, `openrandev`, and the read " ..
    "descriptor of a `NOWAIT` child from `invoke`) belong to the script, which closes them with " ..
    "`closefd`. Children started with `NOWAIT` belong to the script, which reaps them with " ..
    "`waitpid`. Everything else a call opens or allocates is released before it returns." },
  { "Blocking",
    "These calls can wait: `invoke` while its command runs, `waitpid` without `nohang`, " ..
    "`pause`, `waitlock` until the lock is granted, `waitsec` and `msleep`, `readfd`, " ..
    "`readfile` and `writefd` on blocking descriptors or named pipes, `sync`, `tcpcheck` (up to " ..
    "one time-out per address tried) and `watchfile` (up to its time-out). All other calls " ..
    "return promptly." },
  { "Signals",
    "The module installs no signal handlers. A signal caught by a handler of the host " ..
    "interrupts `pause`, `waitsec`, `msleep` and the wait of `watchfile`, which then return " ..
    "early as their entries say; `invoke`, `waitpid`, `waitlock` and the connect wait of " ..
    "`tcpcheck` resume waiting. While `invoke` waits for its command, `SIGCHLD` stays blocked " ..
    "in the calling thread until the module has reaped the command, so a host handler that " ..
    "reaps children (`waitpid(-1, WNOHANG)`) cannot take it first; that handler runs once when " ..
    "the wait ends, with a `SIGCHLD` the wait took from the kernel handed back to it." },
  { "Calls that end the process",
    "`invoke` with `NOFORK` replaces the calling process with the command (or ends it with exit " ..
    "status 91 when the command cannot be started), and `uptimsec` aborts the process when no " ..
    "clock can be read." },
  { "State",
    "The module keeps one piece of state: the random device cached by `openrandev`, one per " ..
    "process. Loading the module in a further interpreter state of the same process forgets " ..
    "(without closing) a device cached before." },
}

-- What differs between the interpreters, all in one place.
R.versions = {
  title = "Lua versions",
  text = {
    "One source builds against the headers of Lua 5.1, LuaJIT 2.1, Lua 5.2, Lua 5.3 and Lua " ..
    "5.4. Build the module against the headers of the interpreter that loads it: the build " ..
    "for Lua 5.1 loads in Lua 5.1 and LuaJIT, a build for 5.2, 5.3 or 5.4 in that version " ..
    "only. The module behaves the same in each: the same 45 functions and 25 constants, the " ..
    "global `runwright` set as Lua 5.1's `luaL_register` sets it (a table already in that " ..
    "global is filled, any other value there makes `require` fail with \"name conflict for " ..
    "module 'runwright'\"), the same integer test, 32-bit integer results, messages and " ..
    "result shapes. Where the interpreters themselves differ, so does what a script sees:",
  },
  items = {
    { "Integer and float results (5.3, 5.4)",
      "Results given as `integer` in this reference are Lua integers: `math.type` says " ..
      "\"integer\" and `IN_ONESHOT` reads -2147483648. Results given as `number` (the times, " ..
      "inode and device of `statfile`, the seconds of `utctime`, `uptimsec`) are floats with " ..
      "whole values: `math.type` says \"float\" and `tostring` or `..` writes " ..
      "\"1798113479.0\". `string.format(\"%d\", x)` and `math.tointeger(x)` give the plain " ..
      "digits; comparisons, arithmetic and table keys treat them as the equal integers." },
    { "Numbers used as text (5.3, 5.4)",
      "Where a function takes a *string or number*, a number is used in the interpreter's own " ..
      "text form, that of `tostring`: a float carries its fraction even when it is whole " ..
      "(`invoke(0, \"sleep\", 2.0)` passes \"2.0\", `invoke(0, \"sleep\", 2)` passes " ..
      "\"2\"). In 5.1, LuaJIT and 5.2 both are \"2\"." },
    { "Strings used as integers (5.3, 5.4)",
      "A string passes the integer test when the interpreter converts it (as `tonumber` does) " ..
      "to an integral value within 32 bits. From 5.3 on a hexadecimal string is read as a " ..
      "64-bit integer that wraps around: \"0xffffffffffffffff\" is -1 and passes, where 5.1, " ..
      "LuaJIT and 5.2 read 18446744073709551615 and refuse it." },
    { "Stack room (5.2, 5.3, 5.4)",
      "Lua 5.1 and LuaJIT let one native call hold 8000 values, its arguments included, and a " ..
      "function refuses to run when its first request for room goes past that. Later versions " ..
      "limit a coroutine's stack as a whole (1000000 slots) and start every native call with " ..
      "at least 20 free slots, or raise \"stack overflow\" before the call when they cannot: " ..
      "the first requests of 0 to 4 slots are then always granted. Within about 40 slots of " ..
      "that limit, the functions that push what they read or gathered (`invoke`, `readfd`, " ..
      "`readfile`, `glob`, `randstr`, `watchfile`) need more room than the call has, and the " ..
      "interpreter raises its \"stack overflow\" there, as it raises a memory error. " ..
      "`watchfile`'s room for its names is refused only near the limit." },
    { "Coroutines",
      "No function yields, and every one may be called from a coroutine. A metamethod of " ..
      "`invoke`'s word table that yields ends the words there, as one that raises an error " ..
      "does, in every version." },
  },
}

R.families = {
  { id = "process", title = "Running programs and process control",
    text = "Start external programs, decode their wait statuses, wait for and signal " ..
           "processes, and change the calling process's session, identity and thread name." },
  { id = "fd", title = "Descriptor I/O",
    text = "Plain integer file descriptors: open, read, write, close, pipe capacity, " ..
           "descriptor modes and flushing." },
  { id = "file", title = "Reading files and inspecting paths",
    text = "Whole-file reads, symbolic links, resolved paths, file status and mount points." },
  { id = "fs", title = "File-system changes and process environment",
    text = "Globbing, removing, creating, linking and renaming files, the working directory " ..
           "and the environment. These share one result scheme: a value on success, `nil` and " ..
           "a number on failure." },
  { id = "lock", title = "Lock files",
    text = "An exclusive lock between processes, held through a lock file that names its " ..
           "creator." },
  { id = "time", title = "Clocks and sleeping",
    text = "The boot-time clock, the wall clock, and sleeping by seconds or milliseconds." },
  { id = "random", title = "Random data",
    text = "Random integers and strings from the kernel's random device, and a cached device " ..
           "descriptor." },
  { id = "net", title = "Network checks",
    text = "A TCP reachability probe and IPv4/IPv6 address checks." },
  { id = "watch", title = "File watching",
    text = "A one-shot wait for inotify events with name filtering." },
}

-- In the order the module stores them.
R.constants = {
  { "OUTPUT", 1, "`invoke`: capture the command's standard output through a pipe" },
  { "NOWAIT", 2, "`invoke`: do not wait; return the process id and the read descriptor" },
  { "BUFSIZ", 4, "`invoke`: take the buffer size from bits 16 to 26 of the flags" },
  { "NOSTDIO", 8, "`invoke`: connect the command's standard input, output and error to " ..
                  "\"/dev/null\"" },
  { "TRIMEND", 16, "`invoke`, `readfd`, `readfile`: drop trailing carriage returns, line " ..
                   "feeds, spaces and tabs from the data read" },
  { "CLOSEFD", 32, "`invoke`: close descriptors 3 and up in the command's process" },
  { "NOFORK", 64, "`invoke`: run the command in place of the calling process" },
  { "LOWPRI", 128, "`invoke`: run the command at nice value 19 under `SCHED_IDLE`" },
  { "IN_ACCESS", 1, "`watchfile` event: file read" },
  { "IN_ATTRIB", 4, "`watchfile` event: metadata changed (permissions, times, links, owner)" },
  { "IN_CLOSE_WRITE", 8, "`watchfile` event: file opened for writing was closed" },
  { "IN_CLOSE_NOWRITE", 16, "`watchfile` event: file not opened for writing was closed" },
  { "IN_CREATE", 256, "`watchfile` event: entry created in a watched directory" },
  { "IN_DELETE", 512, "`watchfile` event: entry deleted from a watched directory" },
  { "IN_DELETE_SELF", 1024, "`watchfile` event: the watched file or directory itself was deleted" },
  { "IN_MODIFY", 2, "`watchfile` event: file written" },
  { "IN_MOVE_SELF", 2048, "`watchfile` event: the watched file or directory itself was moved" },
  { "IN_MOVED_FROM", 64, "`watchfile` event: entry moved out of a watched directory" },
  { "IN_MOVED_TO", 128, "`watchfile` event: entry moved into a watched directory" },
  { "IN_OPEN", 32, "`watchfile` event: file opened" },
  { "IN_ALL_EVENTS", 4095, "`watchfile`: all twelve event bits above" },
  { "IN_DONT_FOLLOW", 33554432, "`watchfile` option: do not follow a symbolic link given as path" },
  { "IN_MASK_ADD", 536870912, "`watchfile` option: add to the mask of an existing watch" },
  { "IN_ONESHOT", -2147483648, "`watchfile` option: report one event, then remove the watch " ..
                               "(bit pattern 0x80000000, negative in Lua)" },
  { "IN_ONLYDIR", 16777216, "`watchfile` option: watch the path only if it is a directory" },
}

R.functions = {}
local function fn(entry) R.functions[#R.functions + 1] = entry end

---------------------------------------------------------------------------------------------
-- Running programs and process control
---------------------------------------------------------------------------------------------

fn {
  name = "invoke", family = "process",
  summary = "Runs an external program with its arguments as separate words, without a shell.",
  signature = "invoke(flags, command [, argument ...])",
  params = {
    { "flags", "integer", "sum of the flag constants (see Flags); must not be negative" },
    { "command", "string|number", "the program: a path beginning with a slash is run as it " ..
      "is, any other name is looked up in `PATH` (a name with a slash elsewhere is a relative " ..
      "path)" },
    { "...", "string|number", "its arguments, each taken as text. The words end at the first " ..
      "argument that is neither a string nor a number (a `nil` ends them), and after 48 words " ..
      "in all" },
  },
  forms = {
    { "invoke(flags, list)",
      { { "flags", "integer", "as above" },
        { "list", "(string|number)[]", "the words: `list[1]` is the program, `list[2]`... its " ..
          "arguments, read with ordinary indexing (an `__index` metamethod is honoured); they " ..
          "end at the first element that is neither a string nor a number, and after " ..
          "`list[47]`. When a read raises (an `__index` that errors or yields), nothing runs, " ..
          "the words read are released and the error goes on, as the plain read would raise it" } },
      "Table form, used when the second argument is a table." },
  },
  stack = 3,
  results = {
    { "status: integer", "waited, without `OUTPUT`: the raw wait status, for `exited` and " ..
      "`signaled`" },
    { "status: integer, output: string", "waited, with `OUTPUT`: the status and the captured " ..
      "output (possibly empty), at most one buffer size" },
    { "status: integer", "waited, with `OUTPUT`, when nothing could be read (the command wrote " ..
      "nothing and a descendant still holds its output open)" },
    { "pid: integer, fd: integer", "with `NOWAIT`: the process id and the read descriptor of " ..
      "its output pipe, -1 without `OUTPUT`" },
    { "", "with `NOFORK`: the call does not return" },
    { "false, message: string", "bad arguments, or the command could not be started (pipe or " ..
      "fork failed)" },
    { "nil, message: string", "waiting for the command failed" },
  },
  failures = {
    { "fewer than 2 arguments", "`false`, message",
      "Error, invalid number of argument: %d", "the argument count" },
    { "`flags` not an integer, or negative", "`false`, message",
      "Error, invalid flags: %d", "-1 for a non-integer, else the value" },
    { "argument 2 neither string, number nor table", "`false`, message",
      "Error, invalid type for invoke: %d", "its Lua type code: 0 nil, 1 boolean, 2 light " ..
      "userdata, 6 function, 7 userdata, 8 thread" },
    { "no word collected (empty table, or its first element not a string or number)",
      "`false`, message", "Error, no argument given for invoke" },
    { "the pipe or the fork fails", "`false`, message",
      "Error, failed to invoke '%s'", "the program" },
    { "waiting fails (for example `ECHILD` when `SIGCHLD` is ignored, so that the kernel " ..
      "reaps the child, or when another thread reaps it first)",
      "`nil`, message", "Error, failed to wait for '%s'", "the program" },
    { "the program cannot be executed", "the ordinary results, with exit status 91 in the " ..
      "wait status (23296)" },
  },
  stderr = {
    { "Error, failed invoke %s: %s\n", "written by the child when the program cannot be " ..
      "executed (program, error text); to \"/dev/null\" under `NOSTDIO`. When the search of " ..
      "`PATH` could try no directory, each entry being longer than `PATH_MAX`, the text is " ..
      "\"File name too long\" (`ENAMETOOLONG`)" },
    { "Error, failed replace stdout: %s\n", "by the child when its output cannot be pointed " ..
      "at the pipe; it then exits with status 90" },
    { "Error, failed to create pipes: %s\n", "the output pipe cannot be made" },
    { "Error, failed to fork child process: %s\n", "no child can be started" },
    { "Error, failed to waitpid(%ld): %s\n", "waiting fails (process id, error text)" },
    { "Error, failed to open /dev/null: %s\n", "by the child under `NOSTDIO`; its standard " ..
      "I/O is then left as it was" },
    { "Error, failed to replace stdio: %s\n", "by the child under `NOSTDIO` when a " ..
      "descriptor cannot be replaced" },
    { "Error, system out of memory: %s\n", "a word or the output buffer cannot be allocated; " ..
      "the command runs with the words before it, or the output is empty" },
    { "Error, strdup(%s) has failed: %s\n", "a word of the table form cannot be copied" },
    { "Error, failed to get/set pipe size for %d: %s\n", "the pipe cannot be grown to the " ..
      "buffer size; the command still runs" },
  },
  blocks = "Without `NOWAIT`, until the command ends, with no time limit; signals caught " ..
           "meanwhile do not end the wait. A descendant of the command that keeps its output " ..
           "open does not hold the call back. The end of the command wakes the wait through a " ..
           "process descriptor (`pidfd_open`, Linux 5.3) or, on older kernels, through `SIGCHLD` " ..
           "read from a `signalfd`: a long command costs a handful of system calls whatever its " ..
           "length.",
  flags = {
    { "OUTPUT (1)", "The command's standard output goes to a pipe. Waiting, `invoke` returns " ..
      "what the command wrote, up to the buffer size (more is read and discarded, so a " ..
      "command with much output does not stall). With `NOWAIT` the read end is returned, " ..
      "blocking and close-on-exec, for `readfd` and `closefd`." },
    { "NOWAIT (2)", "Return at once with the process id and the read descriptor. The script " ..
      "reaps the child with `waitpid`." },
    { "BUFSIZ (4)", "The buffer size is (field + 1) × 4096 bytes, where the field is bits 16 " ..
      "to 26 of the flags (0 to 2047): from 4096 up to 8388608 bytes. Without it the buffer " ..
      "is 16384 bytes. The pipe is grown to at least the buffer size, with `NOWAIT` too. " ..
      "Example: `OUTPUT + BUFSIZ + 15 * 65536` captures up to 65536 bytes." },
    { "NOSTDIO (8)", "Standard input, output and error of the command are \"/dev/null\": it " ..
      "reads end of file at once and its output is discarded. With `OUTPUT`, standard output " ..
      "still goes to the pipe." },
    { "TRIMEND (16)", "Drop trailing carriage returns, line feeds, spaces and tabs from the " ..
      "captured output. Leading and inner white space stays." },
    { "CLOSEFD (32)", "The command starts with only descriptors 0, 1 and 2 open. Without it, " ..
      "descriptors that are not close-on-exec are inherited." },
    { "NOFORK (64)", "No child: the calling process itself becomes the command, after the " ..
      "`NOSTDIO`, `CLOSEFD` and `LOWPRI` preparation. `OUTPUT` is ignored. If the command " ..
      "cannot be executed, the process exits with status 91." },
    { "LOWPRI (128)", "The command runs at nice value 19 under the `SCHED_IDLE` policy." },
  },
  notes = {
    "Bits 8 to 15 and 27 to 30 of the flags have no meaning.",
    "A command that cannot be executed shows as exit status 91 in the wait status (status " ..
    "23296), together with the child's line on standard error.",
    "A word with a zero byte inside is cut at that byte.",
    "The command inherits the environment and the working directory of the calling process.",
    "Every flag keeps its effect when the calling process has descriptor 0, 1 or 2 closed " ..
    "(as daemons do): the pipe's ends are kept above 2, the caller's closed descriptors stay " ..
    "closed, and the command inherits them closed only where no flag gives it a replacement.",
    "Example: `local status, out = runwright.invoke(runwright.OUTPUT + runwright.TRIMEND, " ..
    "\"uname\", \"-r\")`.",
  },
}

fn {
  name = "exited", family = "process",
  summary = "Decodes a wait status: did the process exit normally, and with which status?",
  params = { { "status", "integer", "a wait status from `invoke` or `waitpid`" } },
  stack = 2,
  results = {
    { "normal: boolean, code: integer", "`normal` is true when the process exited rather " ..
      "than being ended by a signal; `code` is bits 8 to 15 of the status: the exit status, " ..
      "or the stop signal of a stopped process" },
    { "nil, message: string", "no argument, or not an integer" },
  },
  failures = {
    { "no argument, or not an integer", "`nil`, message", "Error, invalid argument for exited" },
  },
  notes = {
    "`exited(0)` is `true, 0`; `exited(768)` is `true, 3`; `exited(9)` (ended by signal 9) is " ..
    "`false, 0`.",
  },
}

fn {
  name = "signaled", family = "process",
  summary = "Decodes a wait status: was the process ended by a signal, and which?",
  params = { { "status", "integer", "a wait status from `invoke` or `waitpid`" } },
  stack = 2,
  results = {
    { "bysignal: boolean, signal: integer", "`bysignal` is true when a signal ended the " ..
      "process; `signal` is the low 7 bits of the status (127 for a stopped process)" },
    { "nil, message: string", "no argument, or not an integer" },
  },
  failures = {
    { "no argument, or not an integer", "`nil`, message", "Error, invalid argument for exited",
      "the message names `exited`" },
  },
  notes = {
    "`signaled(9)` is `true, 9`; `signaled(137)` (signal 9 with a core dump) is `true, 9`; " ..
    "`signaled(768)` is `false, 0`.",
  },
}

fn {
  name = "waitpid", family = "process",
  summary = "Waits for a child process, or polls it, and returns its wait status.",
  params = {
    { "pid", "integer", "passed to the system unchanged: a process id; -1 any child; 0 any " ..
      "child in the caller's process group; below -1 any child in the group whose id is its " ..
      "absolute value" },
    { "nohang", "boolean", "required, and must be a boolean: `true` returns at once when no " ..
      "child has changed state" },
  },
  stack = 2,
  results = {
    { "true, status: integer", "a child was reaped; its wait status" },
    { "false", "`nohang` is `true` and no child has ended yet" },
    { "nil, message: string", "bad arguments, or the wait failed" },
  },
  failures = {
    { "fewer than 2 arguments, `pid` not an integer, or `nohang` not a boolean",
      "`nil`, message", "Error, invalid argument for waitpid" },
    { "the wait fails (for example `ECHILD` for a process that is not a child)",
      "`nil`, message", "Error, failed to waitpid(%d): %s", "`pid`, error text" },
  },
  blocks = "Without `nohang`, until a child ends, with no time limit; interrupted waits resume.",
  notes = {
    "Stopped children are not reported.",
    "The process id that ended is not returned, so with -1 the script cannot tell which " ..
    "child it was.",
  },
}

fn {
  name = "kill", family = "process",
  summary = "Sends a signal to a process.",
  params = {
    { "pid", "integer", "the process id, passed to the system unchanged" },
    { "signal", "integer", "the signal number; 0 only tests whether the process exists and " ..
      "may be signalled" },
  },
  stack = 2,
  results = {
    { "true", "the signal was sent" },
    { "false, errno: integer", "the system refused: for example 3 (`ESRCH`) for no such " ..
      "process, 1 (`EPERM`) for one that may not be signalled" },
    { "nil, message: string", "bad arguments" },
  },
  failures = {
    { "fewer than 2 arguments, or one not an integer", "`nil`, message",
      "invalid argument(s) for runwright.kill" },
    { "the system call fails", "`false`, `errno` number" },
  },
}

fn {
  name = "killpg", family = "process",
  summary = "Sends a signal to a process group.",
  params = {
    { "pgrp", "integer", "the process group id" },
    { "signal", "integer", "the signal number; 0 only tests" },
  },
  stack = 2,
  results = {
    { "true", "the signal was sent" },
    { "false, errno: integer", "the system refused, for example 3 (`ESRCH`)" },
    { "nil, message: string", "bad arguments" },
  },
  failures = {
    { "fewer than 2 arguments, or one not an integer", "`nil`, message",
      "invalid argument(s) for runwright.killpg" },
    { "the system call fails", "`false`, `errno` number" },
  },
}

fn {
  name = "setsid", family = "process",
  summary = "Starts a new session with the calling process as its leader.",
  params = {},
  stack = 2,
  results = {
    { "sid: integer", "the new session id" },
    { "false, message: string", "the system refused, for example when the caller already " ..
      "leads a process group" },
  },
  failures = {
    { "the system call fails", "`false`, message",
      "Error, failed to create new session: %s", "error text" },
  },
  notes = { "Arguments are ignored. It changes the whole process." },
}

fn {
  name = "setguid", family = "process",
  summary = "Changes the group identity, and optionally the user identity, of the process.",
  signature = "setguid(gid [, uid])",
  params = {
    { "gid", "integer", "the new group id, 0 or more; always changed first" },
    { "uid", "integer?", "the new user id, 0 or more; absent or `nil` changes only the group. " ..
      "Any other value that is not such an integer (a name, a fraction, a number past " ..
      "2147483647, a negative one) is refused before anything changes" },
  },
  stack = 2,
  results = {
    { "true", "the identity was changed: real, effective and saved ids alike" },
    { "nil, message: string", "bad arguments, or a change was refused" },
  },
  failures = {
    { "no argument, or `gid` not an integer", "`nil`, message",
      "invalid number or type of argument: %d", "the argument count" },
    { "`gid` negative (the text of `EINVAL`; nothing changes)", "`nil`, message",
      "setgid(%d) has failed: %s", "`gid`, error text" },
    { "`uid` present but not an integer of 0 or more; nothing changes", "`nil`, message",
      "invalid uid for setguid: %s", "the argument as text (a number or string), else its " ..
      "type name" },
    { "the group cannot be changed; the user is then not touched and the supplementary " ..
      "groups are put back", "`nil`, message", "setgid(%d) has failed: %s",
      "`gid`, error text" },
    { "the user cannot be changed; the group and the supplementary groups are put back",
      "`nil`, message", "setuid(%d) has failed: %s", "`uid`, error text" },
  },
  notes = {
    "With a `uid`, the supplementary groups are first set to `gid` alone, so that dropping " ..
    "root keeps none of root's groups. A process without the privilege to change them keeps " ..
    "its groups as they are; any other failure to set them is reported as the `setgid` " ..
    "failure.",
    "The change is whole: after `true`, the real, effective and saved group ids are `gid` " ..
    "and, with a `uid`, the three user ids are `uid`, so no way back to the ids before " ..
    "remains (`setgid` and `setuid` alone would keep the real and saved ids of a process " ..
    "that has already given up its effective root id). A failure puts back what the call " ..
    "changed, as far as the privileges left allow.",
  },
}

fn {
  name = "setname", family = "process",
  summary = "Names the calling thread (the interpreter's), as shown in /proc and by ps.",
  params = { { "name", "string|number", "the name; cut to its first 15 bytes" } },
  stack = 2,
  results = {
    { "true", "the name was set" },
    { "nil, message: string", "bad argument, or the system refused" },
  },
  failures = {
    { "no argument, or not a string or number", "`nil`, message",
      "invalid argument for setname" },
    { "the system call fails", "`nil`, message", "cannot set thread name: %d",
      "`errno` number" },
  },
}

fn {
  name = "pause", family = "process",
  summary = "Sleeps until a signal is caught by a handler.",
  params = {},
  results = {
    { "-1", "after a caught signal" },
  },
  blocks = "Until a signal is caught, with no time limit. A signal whose action ends the " ..
           "process ends it here.",
  notes = { "Arguments are ignored. There is no failure result." },
}

---------------------------------------------------------------------------------------------
-- Descriptor I/O
---------------------------------------------------------------------------------------------

fn {
  name = "open", family = "fd",
  summary = "Opens a file and returns its descriptor, which the script then owns.",
  signature = "open(path [, flags [, mode]])",
  params = {
    { "path", "string", "the file; must be a non-empty string (a number is refused)" },
    { "flags", "integer?", "open flags as the system's numbers, replacing the default whole; " ..
      "default 655360 on 32-bit ARM (read-only, large-file, close-on-exec). The module defines " ..
      "no names for them: take the numbers from the system you run on" },
    { "mode", "integer?", "permission bits for a created file, default 420 (octal 0644); the " ..
      "umask applies" },
  },
  results = {
    { "fd: integer", "the new descriptor" },
    { "nil, errno: integer", "bad path, or the open failed" },
  },
  failures = {
    { "path missing, not a string, or empty", "`nil`, 22 (`EINVAL`)" },
    { "the open fails, for example 2 (`ENOENT`)", "`nil`, `errno` number" },
  },
  notes = {
    "A descriptor opened with explicit flags is close-on-exec only when they contain the " ..
    "close-on-exec flag (524288).",
    "Close the descriptor with `closefd`.",
  },
}

fn {
  name = "readfd", family = "fd",
  summary = "Reads once from a descriptor, optionally after an absolute seek.",
  signature = "readfd(fd, size [, flags [, offset]])",
  params = {
    { "fd", "integer", "the descriptor" },
    { "size", "integer", "bytes to read; 0 or negative means 16384; at most 33554432" },
    { "flags", "integer?", "`TRIMEND` (16) drops trailing white space; other bits are " ..
      "ignored; default 0" },
    { "offset", "number?", "an absolute position to seek to first, used only when it is a " ..
      "number (a numeric string is ignored); a negative offset reads on from the current " ..
      "position; fractions are cut toward zero (2.9 seeks to 2, -0.5 to 0) and NaN seeks to " ..
      "0; an offset of 2147483648 or more (an infinity included) is refused as a failed seek" },
  },
  stack = 2,
  results = {
    { "data: string, position: integer", "the bytes of one read (the empty string at end of " ..
      "file), and the descriptor's offset afterwards (0 for pipes, sockets and terminals, and " ..
      "for an offset beyond 2147483647, as a 32-bit system reports it)" },
    { "nil, message: string", "bad arguments, or the seek or the read failed" },
  },
  failures = {
    { "fewer than 2 arguments, or `fd` or `size` not an integer", "`nil`, message",
      "Error, invalid argument for readfd" },
    { "`size` above 33554432", "`nil`, message", "Error, invalid buffer size: %d", "`size`" },
    { "the buffer cannot be allocated", "`nil`, message", "Error, system out of memory: %d",
      "`size`" },
    { "the seek fails (for example on a pipe), or `offset` is 2147483648 or more (the text " ..
      "of `EOVERFLOW`; nothing is sought or read)", "`nil`, message",
      "Error, cannot lseek(%d): %s", "`fd`, error text" },
    { "the read fails; on an empty non-blocking descriptor with the text of `EAGAIN`",
      "`nil`, message", "Error, failed to read %d: %s", "`fd`, error text" },
  },
  blocks = "On a blocking descriptor, until the read returns.",
  notes = {
    "There is a single read: fewer bytes than asked come back as they came.",
    "This is how a script reads the output of a program started with `NOWAIT` + `OUTPUT`.",
    "Positions beyond 2147483647 can neither be reached nor reported.",
  },
}

fn {
  name = "writefd", family = "fd",
  summary = "Writes once to a descriptor, optionally after an absolute seek.",
  signature = "writefd(fd, data [, offset])",
  params = {
    { "fd", "integer", "the descriptor; must not be negative" },
    { "data", "string", "the bytes to write, zero bytes included; must be a non-empty string" },
    { "offset", "number?", "an absolute position to seek to first, as for `readfd`" },
  },
  results = {
    { "count: integer, position: integer", "the bytes written (a partial write is reported " ..
      "by its count) and the descriptor's offset afterwards (0 for pipes and sockets, and for " ..
      "an offset beyond 2147483647)" },
    { "nil, errno: integer", "bad descriptor or data" },
    { "nil, message: string", "the seek or the write failed" },
  },
  failures = {
    { "`fd` missing, not an integer, or negative", "`nil`, 9 (`EBADF`)" },
    { "`data` missing, not a string, or empty", "`nil`, 22 (`EINVAL`)" },
    { "the seek fails, or `offset` is 2147483648 or more (the text of `EOVERFLOW`; nothing " ..
      "is sought or written)", "`nil`, message", "Error, cannot lseek(%d): %s",
      "`fd`, error text" },
    { "the write returns 0 or less", "`nil`, message", "Error, failed to write(%d): %s",
      "`fd`, error text" },
  },
  blocks = "On a blocking descriptor, until the write returns.",
  notes = {
    "There is a single write; writing the rest of a partial write is the script's business.",
    "A seek past the end of a regular file leaves a hole.",
  },
}

fn {
  name = "closefd", family = "fd",
  summary = "Closes a descriptor.",
  params = { { "fd", "integer", "the descriptor" } },
  stack = 2,
  results = {
    { "true", "closed" },
    { "nil, message: string", "bad argument" },
    { "false, message: string", "the close failed, for example a descriptor already closed" },
  },
  failures = {
    { "no argument, or not an integer", "`nil`, message", "Error, invalid argument for closefd" },
    { "the close fails", "`false`, message", "Error, failed to close(%d): %s",
      "`fd`, error text" },
  },
  notes = { "Closing a `waitlock` descriptor releases the lock." },
}

fn {
  name = "pipesize", family = "fd",
  summary = "Reads a pipe's capacity, or grows it.",
  params = {
    { "fd", "integer", "a pipe descriptor" },
    { "size", "integer", "0 to read the capacity; otherwise the capacity wanted, at most " ..
      "8388608" },
  },
  stack = 2,
  results = {
    { "capacity: integer", "with `size` 0 the current capacity; otherwise the current " ..
      "capacity when it is larger than `size`, or `size` itself after growing (the kernel " ..
      "may round the real capacity up)" },
    { "nil, message: string", "bad arguments" },
    { "false, message: string", "the size is out of range or the system refused" },
  },
  failures = {
    { "fewer than 2 arguments, or one not an integer", "`nil`, message",
      "Error, invalid argument for pipesize" },
    { "`size` negative or above 8388608, no pipe, or the kernel refuses", "`false`, message",
      "Error, failed to set pipesize: %d", "`errno` number: 22 for a size out of range, " ..
      "else the system's, for example 9 for a closed descriptor" },
  },
  stderr = {
    { "Error, failed to get/set pipe size for %d: %s\n", "the capacity cannot be read or set" },
    { "Error, invalid new pipe size: %d\n", "`size` negative or above 8388608" },
  },
  notes = { "A pipe is never shrunk." },
}

fn {
  name = "nonblock", family = "fd",
  summary = "Sets or clears a descriptor's non-blocking mode.",
  signature = "nonblock(fd [, on])",
  params = {
    { "fd", "integer", "the descriptor" },
    { "on", "any?", "any value but `nil` and `false` sets the mode (so does the number 0); " ..
      "absent, `nil` or `false` clears it" },
  },
  results = {
    { "0", "the mode is as asked (also when it already was)" },
    { "nil, message: string", "bad descriptor, or the system refused" },
  },
  failures = {
    { "`fd` missing, not an integer, or negative", "`nil`, message",
      "invalid file descriptor for nonblock" },
    { "the mode cannot be read or set", "`nil`, message", "failed to set blocking mode for %d",
      "`fd`" },
  },
  stderr = {
    { "Error, failed to set/get status flags for %d: %s\n", "the mode cannot be read or set" },
  },
}

fn {
  name = "cloexec", family = "fd",
  summary = "Sets or clears a descriptor's close-on-exec mode.",
  signature = "cloexec(fd [, on])",
  params = {
    { "fd", "integer", "the descriptor" },
    { "on", "any?", "any value but `nil` and `false` sets the mode; absent, `nil` or `false` " ..
      "clears it, so that programs started by `invoke` inherit the descriptor" },
  },
  results = {
    { "0", "the mode is as asked (also when it already was)" },
    { "nil, message: string", "bad descriptor, or the system refused" },
  },
  failures = {
    { "`fd` missing, not an integer, or negative", "`nil`, message",
      "invalid file descriptor for cloexec" },
    { "the mode cannot be read or set", "`nil`, message", "failed to set CLOEXEC mode for %d",
      "`fd`" },
  },
  stderr = {
    { "Error, failed to set/get fd flags for %d: %s\n", "the mode cannot be read or set" },
  },
}

fn {
  name = "sync", family = "fd",
  summary = "Flushes the file system holding an open file, or all file systems.",
  signature = "sync([fd])",
  params = {
    { "fd", "integer?", "a descriptor of a file on the file system to flush; absent, not an " ..
      "integer or negative flushes every file system" },
  },
  results = {
    { "0", "flushed" },
    { "nil, errno: integer", "the descriptor's file system could not be flushed, for " ..
      "example 9 (`EBADF`)" },
  },
  failures = {
    { "flushing one file system fails", "`nil`, `errno` number" },
  },
  blocks = "Until the flush is done.",
}

---------------------------------------------------------------------------------------------
-- Reading files and inspecting paths
---------------------------------------------------------------------------------------------

fn {
  name = "readfile", family = "file",
  summary = "Reads a small file whole, in one call.",
  signature = "readfile(path [, flags [, size]])",
  params = {
    { "path", "string|number", "the file; must not be empty" },
    { "flags", "integer?", "`TRIMEND` (16) drops trailing white space; default 0" },
    { "size", "integer?", "bytes to read; default the file's size. 0 (what files under /proc " ..
      "report) means 16384; at most 8388608" },
  },
  stack = 2,
  results = {
    { "content: string", "the bytes of one read (the empty string for an empty file)" },
    { "nil, message: string", "bad arguments, or the file could not be read" },
  },
  failures = {
    { "no argument, not a string or number, or empty", "`nil`, message",
      "Error, invalid argument for readfile" },
    { "the file cannot be examined, opened or read (a directory fails in the read with the " ..
      "text of `EISDIR`)", "`nil`, message", "Error, cannot read %s: %s", "path, error text" },
    { "the size is above 8388608 or negative", "`nil`, message",
      "Error, invalid read size for %s: %d", "path, size" },
    { "the buffer cannot be allocated (sizes over 4096 bytes; smaller reads use no heap)",
      "`nil`, message", "Error, system out of memory for readfile" },
  },
  blocks = "On a named pipe, until a writer opens it.",
  notes = {
    "There is a single read: a file larger than the size yields its first `size` bytes.",
  },
}

fn {
  name = "readlink", family = "file",
  summary = "Returns the target of a symbolic link, or the path itself when it is no link.",
  params = { { "path", "string|number", "the path; must not be empty" } },
  stack = 2,
  results = {
    { "target: string", "the link's target exactly as stored (one level, relative or " ..
      "absolute, existing or not); for anything that is not a symbolic link, the path itself" },
    { "nil, message: string", "bad argument, or the path could not be examined" },
  },
  failures = {
    { "no argument, not a string or number, or empty", "`nil`, message",
      "Error, invalid argument for readlink" },
    { "the path cannot be examined (for example it does not exist)", "`nil`, message",
      "Error, failed to check %s: %s", "path, error text" },
    { "the link cannot be read", "`nil`, message", "Error, failed to find %s: %s",
      "path, error text" },
  },
  notes = { "A target of 1536 bytes or more is cut to its first 1535 bytes." },
}

fn {
  name = "realpath", family = "file",
  summary = "Returns the absolute path with every symbolic link, `.` and `..` resolved.",
  params = { { "path", "string|number", "the path; every component must exist" } },
  stack = 2,
  results = {
    { "resolved: string", "the absolute path" },
    { "nil, message: string", "bad argument, or the path could not be resolved" },
  },
  failures = {
    { "no argument, not a string or number, or empty", "`nil`, message",
      "Error, invalid argument for realpath" },
    { "the path cannot be resolved", "`nil`, message", "Error, failed to find %s: %s",
      "path, error text" },
  },
}

fn {
  name = "statfile", family = "file",
  summary = "Returns eleven facts about a file given by path or by descriptor.",
  signature = "statfile(target [, nofollow])",
  params = {
    { "target", "string|integer", "a path (a string is always a path, even of digits) or an " ..
      "open descriptor (an integer)" },
    { "nofollow", "boolean|integer?", "`true` or a non-zero integer describes a symbolic " ..
      "link itself instead of its target; anything else follows links" },
  },
  results = {
    { "type: string, size: integer, perms: integer, atime: number, mtime: number, " ..
      "ctime: number, inode: number, device: number, uid: integer, gid: integer, " ..
      "nlink: integer",
      "the type name (\"regular\", \"directory\", \"character\", \"blockdev\", \"pipe\", " ..
      "\"symlink\", \"socket\" or \"unknown\"), the size in bytes, the permission bits " ..
      "(with set-user-id, set-group-id and sticky; 420 for 0644), the last access, " ..
      "modification and status-change times in whole seconds since the epoch (exact after " ..
      "January 2038 too: the times are 64-bit on every build, 32-bit ARM included), the inode " ..
      "number, the device number of the file system, the owner and group ids and the number " ..
      "of hard links" },
    { "nil, errno: integer", "no usable target, or the file could not be examined" },
  },
  failures = {
    { "neither a non-empty path nor a descriptor of 0 or more", "`nil`, 22 (`EINVAL`)" },
    { "the file cannot be examined, for example 2 (`ENOENT`); a size of 2 GiB or more, " ..
      "or an inode number above 4294967295, gives 75 (`EOVERFLOW`) on every build, as a " ..
      "32-bit system answers", "`nil`, `errno` number" },
  },
}

fn {
  name = "mountpoint", family = "file",
  summary = "Tells whether a directory is a mount point.",
  params = { { "path", "string|number", "the directory; must not be empty" } },
  stack = 2,
  results = {
    { "answer: boolean", "true for a directory whose parent lies on another device, and for " ..
      "the root directory; false for anything else, including paths that cannot be examined, " ..
      "files and symbolic links" },
    { "nil, message: string", "bad argument" },
  },
  failures = {
    { "no argument, not a string or number, or empty", "`nil`, message",
      "invalid argument for mountpoint" },
  },
  notes = { "A bind mount of a directory from the same file system is not recognised." },
}

---------------------------------------------------------------------------------------------
-- File-system changes and process environment
---------------------------------------------------------------------------------------------

fn {
  name = "glob", family = "fs",
  summary = "Lists the paths matching a shell-style pattern.",
  signature = "glob([pattern [, flags]])",
  params = {
    { "pattern", "string?", "the pattern; absent, empty or not a string means \"*\", the " ..
      "non-hidden names of the working directory" },
    { "flags", "integer?", "the system's `glob` flags, passed unchanged (for example 2 " ..
      "`GLOB_MARK`, 4 `GLOB_NOSORT`, 16 `GLOB_NOCHECK`); default 0" },
  },
  results = {
    { "paths: string[]", "the matching paths, sorted unless `GLOB_NOSORT` is given" },
    { "nil, code: integer", "1 (`GLOB_NOSPACE`) out of memory, 2 (`GLOB_ABORTED`) read " ..
      "error, 3 (`GLOB_NOMATCH`) no match" },
  },
  failures = {
    { "the system's `glob` fails", "`nil`, its return code (1, 2 or 3)" },
    { "the pattern is longer than 4096 bytes, holds more than 64 slashes, or (with " ..
      "`GLOB_BRACE`) more than 32 `{`; the system's `glob` is not called", "`nil`, 1 " ..
      "(`GLOB_NOSPACE`)" },
  },
  flags = {
    { "GLOB_MARK (2)", "each directory in the list ends with a slash" },
    { "GLOB_NOSORT (4)", "the paths come in directory order" },
    { "GLOB_NOCHECK (16)", "a pattern that matches nothing is returned itself" },
    { "GLOB_ALTDIRFUNC (512)", "ignored: directories are always read by the system itself" },
    { "GLOB_DOOFFS (8)", "ignored: the list has no offset slots, so it would change nothing" },
    { "GLOB_BRACE (1024)", "expands `{a,b}` alternatives" },
  },
  notes = {
    "The system's `glob` recurses once per directory level and once per brace group; the " ..
    "bounds keep the deepest pattern it is given within 256 KiB of stack, so no pattern can " ..
    "overflow even a 1 MiB stack.",
  },
}

fn {
  name = "unlink", family = "fs",
  summary = "Removes a file, or an empty directory.",
  params = { { "path", "string", "the path; must be a non-empty string" } },
  results = {
    { "0", "removed" },
    { "nil, errno: integer", "bad path, or the removal failed" },
  },
  failures = {
    { "path missing, not a string, or empty", "`nil`, 22 (`EINVAL`)" },
    { "a directory that cannot be removed, for example 39 (`ENOTEMPTY`)",
      "`nil`, `errno` number" },
    { "any other failure, for example 2 (`ENOENT`)", "`nil`, `errno` number" },
  },
}

fn {
  name = "mkdir", family = "fs",
  summary = "Creates a directory (only the last component).",
  signature = "mkdir(path [, mode])",
  params = {
    { "path", "string", "the new directory; must be a non-empty string" },
    { "mode", "integer?", "permission bits, default 493 (octal 0755); the umask applies" },
  },
  results = {
    { "0", "created" },
    { "nil, errno: integer", "bad path, or the creation failed: 17 (`EEXIST`), 2 (`ENOENT`) " ..
      "below a missing directory, ..." },
  },
  failures = {
    { "path missing, not a string, or empty", "`nil`, 22 (`EINVAL`)" },
    { "the creation fails", "`nil`, `errno` number" },
  },
}

fn {
  name = "link", family = "fs",
  summary = "Creates a hard link, or a symbolic link.",
  signature = "link(oldpath, newpath [, symbolic])",
  params = {
    { "oldpath", "string", "the existing file, or for a symbolic link the text it holds " ..
      "(which need not name an existing file)" },
    { "newpath", "string", "the new name" },
    { "symbolic", "integer?", "a non-zero integer makes a symbolic link; default 0, a hard " ..
      "link (a boolean is no integer: `true` makes a hard link)" },
  },
  results = {
    { "0", "linked" },
    { "nil, errno: integer", "bad names, or the link failed" },
  },
  failures = {
    { "either name missing or not a string", "`nil`, 22 (`EINVAL`)" },
    { "the link fails (the empty string as a name gives 2, `ENOENT`)",
      "`nil`, `errno` number" },
  },
}

fn {
  name = "rename", family = "fs",
  summary = "Renames or moves a file, replacing an existing target.",
  params = {
    { "oldpath", "string", "the current name" },
    { "newpath", "string", "the new name" },
  },
  results = {
    { "0", "renamed" },
    { "nil, errno: integer", "bad names, or the rename failed: 18 (`EXDEV`) across file " ..
      "systems, 2 (`ENOENT`), ..." },
  },
  failures = {
    { "either name missing or not a string", "`nil`, 22 (`EINVAL`)" },
    { "the rename fails", "`nil`, `errno` number" },
  },
}

fn {
  name = "chdir", family = "fs",
  summary = "Changes the working directory of the process.",
  params = { { "path", "string", "the directory; must be a non-empty string" } },
  results = {
    { "0", "changed" },
    { "nil, errno: integer", "bad path, or the change failed" },
  },
  failures = {
    { "path missing, not a string, or empty", "`nil`, 22 (`EINVAL`)" },
    { "the change fails, for example 2 (`ENOENT`)", "`nil`, `errno` number" },
  },
  notes = { "Later relative paths of every call, and programs started by `invoke`, use the " ..
            "new directory." },
}

fn {
  name = "getcwd", family = "fs",
  summary = "Returns the working directory of the process.",
  params = {},
  results = {
    { "cwd: string", "the absolute path" },
    { "nil, errno: integer", "it cannot be read, for example 34 (`ERANGE`) when it is longer " ..
      "than 766 bytes" },
  },
  failures = {
    { "the directory cannot be read", "`nil`, `errno` number" },
  },
  notes = { "Arguments are ignored." },
}

fn {
  name = "setenv", family = "fs",
  summary = "Sets or removes an environment variable of the process.",
  signature = "setenv(name [, value])",
  params = {
    { "name", "string", "the variable; must be a non-empty string" },
    { "value", "string?", "the new value, replacing any old one; absent, `nil`, a number or " ..
      "any other non-string removes the variable" },
  },
  results = {
    { "0", "set or removed (removing a variable that does not exist succeeds)" },
    { "nil, errno: integer", "bad name, or the system refused" },
  },
  failures = {
    { "name missing, not a string, or empty", "`nil`, 22 (`EINVAL`)" },
    { "the change fails (22 for a name holding an equals sign)", "`nil`, `errno` number" },
  },
  notes = { "Programs started afterwards by `invoke` see the change." },
}

---------------------------------------------------------------------------------------------
-- Lock files
---------------------------------------------------------------------------------------------

fn {
  name = "waitlock", family = "lock",
  summary = "Waits for an exclusive lock held through a lock file, creating the file if needed.",
  params = { { "path", "string", "the lock file; must be a non-empty string" } },
  results = {
    { "fd: integer", "the lock is held; it lasts while this descriptor stays open" },
    { "nil", "path missing, not a string, or empty" },
    { "nil, message: string", "the file could not be created, opened or locked" },
  },
  failures = {
    { "path missing, not a string, or empty", "a single `nil`" },
    { "the file does not exist and cannot be created (for example a missing directory)",
      "`nil`, message", "cannot create '%s': %s", "path, error text" },
    { "the path exists but is no regular file the caller may open for reading and writing, " ..
      "after about one second of retries: a directory (the text of `EISDIR`), a symbolic " ..
      "link, even one to a regular file (`ELOOP`), a fifo, terminal, device or socket " ..
      "(`EINVAL`; a socket `ENXIO`), a file of a kernel file system such as /proc or /sys " ..
      "(`EINVAL`), a file with more than one link (`EMLINK`), another user's file in a sticky " ..
      "directory that anyone may write, such as /tmp (`EACCES`), a file the caller may not " ..
      "write (`EACCES`), one whose status cannot be read (that error), or an entry replaced " ..
      "between the look at it and its open on every attempt (`EAGAIN`)", "`nil`, message",
      "cannot open '%s': %s", "path, error text" },
    { "the lock cannot be taken; the descriptor is closed", "`nil`, message",
      "failed to lock file %s: %s", "path, error text" },
  },
  blocks = "Until the lock is granted, with no time limit; interrupted waits resume.",
  notes = {
    "The lock is a POSIX record lock on the first 10 bytes, released when the process closes " ..
    "the descriptor (`closefd`) or ends. Such locks belong to the process: a second " ..
    "`waitlock` on the same path in the same process returns at once, and closing either " ..
    "descriptor releases the lock.",
    "A created file (mode 0644 less the umask) holds one line, \"locked by: PID, at: SECONDS\" " ..
    "and a line feed, naming the creating process and the monotonic clock's seconds at " ..
    "creation. An existing file is never read, truncated or rewritten, and the file stays on " ..
    "disk.",
    "The descriptor is close-on-exec; it is write-only when this call created the file, read " ..
    "and write otherwise.",
    "An existing file shorter than 10 bytes is locked after a pause of 150 ms, giving its " ..
    "creator time to write its line.",
    "The path is never followed through a symbolic link in its last component and never " ..
    "becomes the caller's controlling terminal, so an entry planted in a shared lock " ..
    "directory can neither make the call open another file nor give the caller a terminal; " ..
    "a fifo cannot make the open wait.",
    "An existing entry is looked at before it is opened, and only a regular file is opened: " ..
    "no device, fifo or socket, and no file of the kernel's own file systems (proc, sysfs, " ..
    "debugfs, tracefs, securityfs, cgroup, configfs, efivarfs, bpf, pstore, binfmt_misc, " ..
    "selinuxfs, smackfs, fusectl, nsfs). A file with a second link may be another file's name " ..
    "too, and in a sticky directory that anyone may write, another user's file can be removed " ..
    "or replaced by its owner while the lock is held: neither is taken. After the open the " ..
    "descriptor must show the same file, still with one link.",
  },
}

---------------------------------------------------------------------------------------------
-- Clocks and sleeping
---------------------------------------------------------------------------------------------

fn {
  name = "uptime", family = "time",
  summary = "Returns the time since boot in seconds and milliseconds.",
  params = {},
  stack = 2,
  results = {
    { "seconds: integer, milliseconds: integer", "the boot-time clock (suspend included; the " ..
      "monotonic clock where it is missing): whole seconds, and milliseconds within the " ..
      "second (0 to 999); 0, 0 when no clock can be read" },
  },
  stderr = {
    { "Error, failed to get boottime: %s\n", "no clock can be read" },
  },
  notes = { "Arguments are ignored." },
}

fn {
  name = "uptimsec", family = "time",
  summary = "Returns the time since boot in milliseconds.",
  params = {},
  stack = 2,
  results = {
    { "milliseconds: number", "seconds × 1000 plus milliseconds of the boot-time clock, as a " ..
      "Lua number: exact beyond 2147483647 (24.8 days of uptime)" },
  },
  stderr = {
    { "Error, failed to get system uptime: %s\n", "no clock can be read; the process then " ..
      "aborts" },
  },
  notes = { "Arguments are ignored. When no clock can be read the process ends with " ..
            "`SIGABRT`." },
}

fn {
  name = "utctime", family = "time",
  summary = "Returns the wall-clock time in seconds since the epoch and nanoseconds.",
  params = {},
  results = {
    { "seconds: number, nanoseconds: integer", "seconds since 1970-01-01 00:00:00 UTC, and " ..
      "nanoseconds within the second (0 to 999999999); when the precise clock cannot be read, " ..
      "the seconds of `time` and 0. The seconds are exact after January 2038 too, on every " ..
      "build" },
  },
  notes = { "Arguments are ignored. `os.date(\"!%Y-%m-%dT%H:%M:%SZ\", seconds)` formats the " ..
            "seconds." },
}

fn {
  name = "waitsec", family = "time",
  summary = "Sleeps until the n-th whole second of the wall clock from now.",
  params = { { "n", "integer", "seconds, 1 to 2591999" } },
  stack = 2,
  results = {
    { "true", "the full sleep" },
    { "false, message: string", "a caught signal ended the sleep early" },
    { "nil, message: string", "bad argument" },
    { "nil", "the clock could not be read, or the sleep failed otherwise" },
  },
  failures = {
    { "no argument, or not an integer", "`nil`, message",
      "Error, invalid argument given for waitsec" },
    { "`n` below 1 or above 2591999", "`nil`, message", "Error, invalid argument %d for waitsec",
      "`n`" },
    { "a signal ended the sleep", "`false`, message", "waitsec has been Interrupted" },
    { "the clock cannot be read, or the sleep fails otherwise", "a single `nil`" },
  },
  stderr = {
    { "Error, failed to get bootime: %s\n", "the wall clock cannot be read" },
    { "Error, waitsec has failed to sleep: %s\n", "the sleep fails other than by a signal" },
  },
  blocks = "For the sleep. An interrupted sleep is not resumed.",
  notes = {
    "The sleep ends on a whole-second boundary of the wall clock: `waitsec(1)` called 300 ms " ..
    "into a second sleeps about 700 ms; a call exactly on a boundary sleeps `n` full seconds. " ..
    "Changing the wall clock during the sleep does not move its end.",
  },
}

fn {
  name = "msleep", family = "time",
  summary = "Sleeps for a number of milliseconds.",
  params = { { "ms", "number", "milliseconds; a fraction or a numeric string is cut toward " ..
               "zero (2.9 sleeps 2 ms, -0.5 does not sleep)" } },
  stack = 2,
  results = {
    { "0", "the sleep completed (at once for 0)" },
    { "errno: integer", "the sleep ended early: 4 (`EINTR`) when a caught signal ended it" },
    { "nil, message: string", "a negative or unusable count, a missing argument or one that " ..
      "is no number" },
  },
  failures = {
    { "the count is negative; a missing argument, one that is no number, NaN, an infinity or " ..
      "a number beyond the signed 64-bit range counts as -1", "`nil`, message",
      "invalid argument for msleep => %d", "the count" },
    { "the sleep fails or is interrupted", "the `errno` number alone" },
  },
  blocks = "For the sleep. An interrupted sleep is not resumed.",
  notes = { "Any count of 0 or more sleeps; on 32-bit ARM with a kernel older than Linux 5.1 " ..
            "a sleep lasts at most 2147483647 seconds (68 years)." },
}

---------------------------------------------------------------------------------------------
-- Random data
---------------------------------------------------------------------------------------------

fn {
  name = "random", family = "random",
  summary = "Returns a random integer below a bound, from the kernel's random device.",
  signature = "random([bound])",
  params = {
    { "bound", "integer?", "taken as an unsigned 32-bit number (a negative bound b means " ..
      "2^32 + b); 0 means no bound; default 2147483648; a value that is not an integer " ..
      "leaves the default" },
  },
  stack = 2,
  results = {
    { "value: integer", "the random value modulo the bound (the raw 32-bit value with 0), as " ..
      "a signed 32-bit integer: values of 2^31 or more, possible only with a bound of 0 or a " ..
      "negative one, arrive negative. The default bound gives 0 to 2147483647" },
    { "nil, message: string", "the device could not be opened or read" },
  },
  failures = {
    { "no device is cached and \"/dev/urandom\" cannot be opened", "`nil`, message",
      "failed to open random device" },
    { "the read does not return 4 bytes (also after the cached descriptor was closed)",
      "`nil`, message", "failed to read random device" },
  },
}

fn {
  name = "randstr", family = "random",
  summary = "Returns a random string of raw bytes, or of characters from an alphabet.",
  signature = "randstr(length [, alphabet])",
  params = {
    { "length", "integer", "bytes, 1 to 524287" },
    { "alphabet", "string|true?", "`true` for the built-in 64 characters " ..
      "\"0123456789abcdefghijklmnopqrstvuwxyzABCDEFGHIJKLMNOPQRSTVUWXYZ_&\"; a non-empty " ..
      "string for its bytes (each random byte b picks the byte at position b mod its length, " ..
      "so only its first 256 bytes can appear); anything else, the empty string included, " ..
      "gives raw bytes" },
  },
  stack = 2,
  results = {
    { "data: string", "exactly `length` bytes" },
    { "nil, message: string", "bad arguments, or the device could not be opened or read" },
  },
  failures = {
    { "no argument, or not an integer", "`nil`, message", "invalid argument for randstr" },
    { "`length` 0, negative, or 524288 and more", "`nil`, message", "invalid random length" },
    { "no device is cached and \"/dev/urandom\" cannot be opened", "`nil`, message",
      "failed to open random device" },
    { "the buffer cannot be allocated (strings over 256 bytes; shorter ones use no heap)",
      "`nil`, message", "system out of memory" },
    { "the read does not return `length` bytes", "`nil`, message",
      "failed to read random device" },
  },
}

fn {
  name = "openrandev", family = "random",
  summary = "Opens a random device once and caches it on a high descriptor for later draws.",
  signature = "openrandev([path])",
  params = {
    { "path", "string?", "the device, default \"/dev/urandom\" (also for the empty string or " ..
      "a non-string)" },
  },
  stack = 0,
  results = {
    { "fd: integer", "the cached descriptor, 128 to 1023, close-on-exec" },
    { "nil, message: string", "the device could not be opened or placed; no device is cached" },
  },
  failures = {
    { "the device cannot be opened", "`nil`, message", "failed to open random device" },
    { "no free descriptor number from 128 to 1023", "`nil`, message",
      "cannot find unused file descriptor" },
    { "the descriptor cannot be duplicated", "`nil`, message",
      "cannot duplicate file descriptor" },
  },
  notes = {
    "A device cached before is closed first, so after a failure none is cached and `random` " ..
    "and `randstr` open \"/dev/urandom\" per call again.",
    "With a device cached, each draw is a single read. If the script closes the cached " ..
    "descriptor, draws fail with \"failed to read random device\" until `openrandev` is " ..
    "called again.",
  },
}

---------------------------------------------------------------------------------------------
-- Network checks
---------------------------------------------------------------------------------------------

fn {
  name = "tcpcheck", family = "net",
  summary = "Tells whether a TCP connection to a host and port opens within a time limit.",
  signature = "tcpcheck(host, port [, timeout])",
  params = {
    { "host", "string|number", "an IPv4 or IPv6 address literal, tried directly, or a name, " ..
      "resolved and tried address by address; must not be empty" },
    { "port", "integer", "the port; only its low 16 bits are used (65616 is port 80, -1 is " ..
      "65535)" },
    { "timeout", "integer?", "milliseconds for each connection wait, default 3000; 0 does " ..
      "not wait, a negative value waits without limit" },
  },
  stack = 2,
  results = {
    { "connected: boolean, refused: boolean", "`true, false`: a connection was established " ..
      "(and dropped again; no data is sent); `false, true`: the peer refused; `false, false`: " ..
      "anything else (time-out, unreachable, name not resolved)" },
    { "nil, false", "no IPv4 socket could be created" },
    { "nil", "bad arguments" },
  },
  failures = {
    { "fewer than 2 arguments, host not a string or number or empty, port not an integer",
      "a single `nil`" },
    { "no IPv4 socket can be created", "`nil`, `false`" },
    { "a name that does not resolve", "`false`, `false`" },
  },
  stderr = {
    { "Error, failed to create ipv%d TCP socket: %s\n", "a socket cannot be created (4 or 6); " ..
      "without IPv6 sockets, IPv6 attempts simply fail" },
    { "Error, failed to poll(%d): %s\n", "the wait fails (socket, error text)" },
    { "Error, failed to get error flag for socket %d: %s\n", "the connection's outcome cannot " ..
      "be read" },
    { "Error, unknown host address length: %u\n", "a resolved address of an unknown kind is " ..
      "skipped" },
  },
  blocks = "Up to one time-out per address tried; an interrupted wait goes on with what is " ..
           "left of its time-out, so signals cannot keep the probe waiting.",
  notes = {
    "Resolved addresses are tried in the resolver's order until one connects or refuses: a " ..
    "refusal ends the walk even if a later address would accept.",
  },
}

fn {
  name = "isipv4", family = "net",
  summary = "Tells whether a string is an IPv4 address literal (dotted decimal, four parts).",
  params = { { "address", "string", "the text; a number or any other type is `false`" } },
  stack = 1,
  results = {
    { "valid: boolean", "true for a literal such as \"192.168.1.1\"; false for anything else, " ..
      "a missing or empty argument included" },
  },
}

fn {
  name = "isipv6", family = "net",
  summary = "Tells whether a string is an IPv6 address literal.",
  params = { { "address", "string", "the text; a number or any other type is `false`" } },
  stack = 1,
  results = {
    { "valid: boolean", "true for the standard textual forms, such as \"::1\" and " ..
      "\"::ffff:192.168.1.1\"; false for anything else, zone suffixes (\"%eth0\") included" },
  },
}

fn {
  name = "ismaskv4", family = "net",
  summary = "Returns the prefix length of an IPv4 net mask.",
  params = { { "mask", "string", "the mask in dotted decimal" } },
  stack = 1,
  results = {
    { "prefix: integer", "0 to 32: \"255.255.255.0\" gives 24, \"0.0.0.0\" gives 0" },
    { "nil", "not an IPv4 literal, not a run of one bits from the top (\"255.0.255.0\"), or " ..
      "not a string" },
  },
}

---------------------------------------------------------------------------------------------
-- File watching
---------------------------------------------------------------------------------------------

fn {
  name = "watchfile", family = "watch",
  summary = "Waits, with a time limit, for inotify events on paths and returns the names " ..
            "they carry.",
  signature = "watchfile(mask, timeout, pattern, path [, path ...])",
  params = {
    { "mask", "integer", "the events to watch, a sum of the `IN_` constants, for every path" },
    { "timeout", "integer", "milliseconds; 0 returns at once when nothing is pending, a " ..
      "negative value waits without limit" },
    { "pattern", "string|nil", "a POSIX extended regular expression the names must match " ..
      "(anywhere, unless anchored); `nil`, the empty string or any non-string means no " ..
      "filtering. The position must be filled" },
    { "path", "string", "a file or directory to watch" },
    { "...", "string", "further paths; arguments that are not non-empty strings are skipped" },
  },
  stack = 4,
  results = {
    { "count: integer, names: string...", "events arrived: the number of names, then the " ..
      "names in the order of the events, one per event (a name may repeat)" },
    { "0", "the time-out passed, or the events carried no reportable name" },
    { "nil, message: string", "bad arguments, or the watch could not be set up" },
    { "-1, message: string", "the wait or the read failed (an interrupted wait included)" },
  },
  failures = {
    { "fewer than 4 arguments", "`nil`, message", "Error, invalid number of arguments: %d",
      "the argument count" },
    { "`mask` or `timeout` not an integer", "`nil`, message",
      "Error, invalid type of watch mask" },
    { "the pattern does not compile, or is past the bounds below (code 15, `REG_ESIZE`, and " ..
      "nothing is watched)", "`nil`, message",
      "Error, failed to compile regex '%s': %d", "pattern, the regular-expression error code" },
    { "inotify cannot be set up", "`nil`, message", "Error, failed to init inotify: %s",
      "error text" },
    { "a path cannot be watched (missing, or a mask of 0); no path after it is tried",
      "`nil`, message", "Error, failed to watch '%s': %s\n",
      "path, error text; the message ends with a line feed" },
    { "no argument from the fourth on is a non-empty string", "`nil`, message",
      "No file to watch." },
    { "the wait fails, or is interrupted by a signal", "-1, message",
      "Error, poll has failed: %s", "error text" },
    { "the buffer cannot be allocated", "`nil`, message", "System out of memory!" },
    { "the read fails", "-1, message", "Error, inotify read %d has failed: %s",
      "the inotify descriptor, error text" },
    { "the interpreter cannot grant stack room for all the names", "-1, message",
      "Error, no Lua stack room for %d names", "the number of names" },
  },
  stderr = {
    { "Error, failed to poll inotify: %s\n", "the wait fails other than by a signal" },
    { "Error, system out of memory for inotify!\n", "the buffer cannot be allocated" },
  },
  blocks = "Up to the time-out (without limit when it is negative). An interrupted wait is " ..
           "not resumed.",
  notes = {
    "Each call is one-shot: it sets up its watches, waits once, reads one batch of events and " ..
    "releases everything. Events while no call is waiting are not seen.",
    "With exactly one path watched, an event without a name (on a watched file itself, or a " ..
    "directory itself) reports that path as the script spelled it. With several, such events " ..
    "are dropped. Events inside a watched directory report the entry name, without the " ..
    "directory.",
    "The kind of event is not reported; watch the events you care about.",
    "Patterns are bounded, so that compiling one cannot exhaust even a 1 MiB stack: groups " ..
    "nest at most 32 deep, and the pattern may count at most 2048 nodes with every interval " ..
    "expanded. Each character, bracket expression, escape, `|`, `*`, `+` and `?` counts 1, a " ..
    "group 4 besides its contents, and `{n,m}` (or `{n}`, `{,m}`, `{n,}`) repeats what it " ..
    "follows m times (n times, m times, n + 1 times) and counts 1 more: \"^[a-z0-9]{1,64}$\" " ..
    "counts 67, \"(){32767}\" is refused.",
    "To follow a configuration file that editors replace by renaming, watch its directory " ..
    "with `IN_CLOSE_WRITE + IN_MOVED_TO` and a pattern matching its name.",
  },
}

---------------------------------------------------------------------------------------------
-- The companion module runwright.supervise
---------------------------------------------------------------------------------------------
-- Same entry fields as above, plus:
--   class                        for a method: the class id whose objects it is called on
-- Class entries: { id, title, text }; a class id is also a type name in params and results.

local S = { module = "runwright.supervise", var = "supervise", anchor = "supervise" }
R.companions = { S }

S.intro = {
  "`runwright.supervise` is the companion for supervisors: signals read as values, one wait " ..
  "for children, descriptors, file watches and signals together, children started from a " ..
  "plan that cannot outlive their supervisor, what those become (orphans adopted and reaped, " ..
  "processes followed by pidfd, cgroups killed whole and seen empty), their readiness, " ..
  "sockets with the peer's credentials, a lock that names its holder, log sinks that write " ..
  "and rotate services' output with no line passing through the script, and the pipes, " ..
  "FIFOs, modes, owners and whole writes that setting a service up takes. Load it with " ..
  "`local supervise = require \"runwright.supervise\"`. It is built into the same " ..
  "`runwright.so` (entry `luaopen_runwright_supervise`), which Lua's all-in-one loader finds " ..
  "on `package.cpath`; `require \"runwright\"` is not changed by it. It sets no global.",
  "The conventions of `runwright` hold: every call is synchronous and raises no Lua error; " ..
  "every failure, bad arguments included, is `nil` and a message, except a refused lock " ..
  "(`false`, the holder's pid and a message); the failures of `read` and `writeall` add a " ..
  "word to branch on (and, for `writeall`, the count written) after the message. There are " ..
  "no callbacks and no threads.",
}

S.conventions = {
  { "Objects",
    "Signal sets, watch sets, children, locks, wait sets, sockets, notifications, log sinks " ..
    "and line readers are userdata holding kernel resources. Each " ..
    "has a `close` method and a `__gc` metamethod, so nothing leaks when a script drops one. " ..
    "A closed object refuses every method, `close` included, with `nil` and \"Error, the %s " ..
    "is closed\" (`signal set`, `watch set`, `child`, `lock`, `wait set`, `socket`, " ..
    "`notification`, `log sink`, `line reader`, `reaper`, `process`, `cgroup`); a " ..
    "method called on anything " ..
    "else gives \"Error, bad argument #1 to '%s' (%s expected)\" (method name, class). " ..
    "`tostring` names the class and its resource, for example \"runwright.supervise.child (pid " ..
    "812)\"." },
  { "Bad arguments",
    "An argument of the wrong kind gives \"Error, bad argument #%d to '%s' (%s expected)\": " ..
    "its position (the object of a method is #1), the function or method name, and what was " ..
    "expected. Integers follow the rule of `runwright` (integral, 32-bit signed)." },
  { "Signals",
    "A signal is given as a name, with or without \"SIG\" (`\"TERM\"`, `\"SIGTERM\"`), or " ..
    "as a number. Names reported are the short ones. An unknown one gives \"Error, unknown " ..
    "signal '%s'\" (the argument as text)." },
  { "Taken signals and runwright's sleeps",
    "A signal taken by a signal set is blocked and arrives only as an event: it no longer " ..
    "interrupts `runwright.pause`, `runwright.waitsec`, `runwright.msleep` or the wait of " ..
    "`runwright.watchfile`, and no handler of the host runs for it. Those calls sleep on and " ..
    "the signal waits, pending, until `read` or `wait` takes it. `pause` then returns only " ..
    "for a signal that is not taken; a supervisor waits with `wait` instead. Programs started " ..
    "by `runwright.invoke` or by `start` begin with the taken signals unblocked." },
  { "No periodic wake",
    "`wait` makes one blocking `poll` and no other system call while nothing happens: each " ..
    "child is watched through a pidfd, or, on kernels without `pidfd_open`, through " ..
    "`SIGCHLD` read from a signalfd made for that wait (with `SIGCHLD` blocked meanwhile). " ..
    "No call polls on a timer. A `SIGCHLD` such a wait reads is given back (queued again " ..
    "with its details) before it returns, so a handler of the host still runs once. In " ..
    "that fallback a `CHLD` taken by a signal set may be " ..
    "consumed by a wait that watches children: take `CHLD` only where a pidfd is at hand, " ..
    "or do not rely on its events." },
  { "State",
    "The companion keeps, per process: the set of signals its open sets have taken, " ..
    "whether the kernel has `pidfd_open` (learnt at the first start), and, once `subreaper` " ..
    "or `reaper` was first called, a record of every process it launched (`invoke`, `start`) " ..
    "with a pidfd for each, dropped once the process is reaped (at once when this module " ..
    "reaps it, else when a reaper or the next launch looks). Objects hold the rest." },
  { "Events",
    "`wait`, `signals:read` and `watch:read` return a list (possibly empty) of event tables, " ..
    "each with a `kind` field: `\"exit\"` (`pid`, `status`: a child was reaped; decode " ..
    "`status` with `runwright.exited` and `runwright.signaled`; `adopted` is true for a " ..
    "process a reaper reaped), `\"end\"` (`pid`: a process followed by `process` ended), " ..
    "`\"cgroup\"` (`path`: as given to `cgroup`, `populated`: whether the cgroup now holds " ..
    "a process), `\"signal\"` (`signal`: the " ..
    "short name, `number`, and `pid` and `uid` of the sender: 0 for the kernel, the child's " ..
    "for `CHLD`), " ..
    "`\"watch\"` (`path`: the watched path as it was given, `name`: the entry name for an " ..
    "event inside a watched directory or else the watched path itself, as `watchfile` " ..
    "reports them, `mask`: the event's bits, the `IN_*` constants of `runwright` and the " ..
    "kernel's own: 8192 when the watched path's file system was unmounted, 32768 when the " ..
    "watch was removed, 1073741824 when the event is about a directory; an overflowed queue " ..
    "gives one event with `overflow` true, `mask` 16384 and no `path` or `name`), `\"fd\"` " ..
    "(`fd`, `readable`: data is waiting, `hangup`: the other end is closed, so what is left " ..
    "can be read and then end of file, or the descriptor has an error; a socket gives these " ..
    "too: `readable` when it has data, a listener when a connection waits), " ..
    "`\"connect\"` (`fd`, `outcome`: \"connected\", \"refused\", \"timeout\" or \"failed\", with " ..
    "`error`, the error text, for \"failed\"; see `connect`), `\"notify\"` and `\"ready\"` " ..
    "(a child's readiness, see `notify`), `\"log\"` (a log " ..
    "sink's: `dir`, the directory as given, and one of three shapes: `error`, the message of " ..
    "the first write that failed, with `dropped`, the lines dropped since; `recovered` true, " ..
    "with `dropped`, every line the failure cost; `ended` true, with `fd`, the descriptor as " ..
    "it was attached, and `name` when it was given one: that stream reached its end and is " ..
    "detached), `\"lines\"` (a line reader's: `fd`, as given to `lines`, and `eof`: the " ..
    "writers are gone; a line, or the end, is there for `read`). Events hold plain " ..
    "values only: a script finds its child by `pid`. " ..
    "A watch set's pattern does not hold back the events that tell what became of a watched " ..
    "path itself, those with bit 32768 (removed), 8192 (unmounted), `IN_DELETE_SELF` or " ..
    "`IN_MOVE_SELF`, nor an overflow: a supervisor learns that a watch went away or now " ..
    "follows a moved path, whatever names it filters for." },
}

S.families = {
  { id = "supervise-signal-events", title = "Signals as events",
    text = "Take signals into a set: from then on they are blocked and read as events." },
  { id = "supervise-one-wait", title = "One wait for everything",
    text = "Wait for the first of child exits, readable descriptors, watched file events, " ..
           "taken signals and a time-out, and get every event of that moment at once." },
  { id = "supervise-children", title = "Children with a plan",
    text = "Start a program with its environment, directory, standard streams, group and " ..
           "identity, and stop its whole group." },
  { id = "supervise-sockets", title = "Sockets",
    text = "UNIX-domain stream and datagram sockets with the peer's credentials and descriptor " ..
           "passing, TCP, and connects whose outcome the wait tells, none of them blocking." },
  { id = "supervise-readiness", title = "Readiness",
    text = "A child tells it is ready through the notification socket named in its " ..
           "`NOTIFY_SOCKET`, or by a line written to a descriptor its plan names." },
  { id = "supervise-track", title = "Tracking what a service becomes",
    text = "Orphans adopted and reaped, a process known by pid followed to its end, a " ..
           "cgroup that holds whatever a service forks, killed whole and reported empty." },
  { id = "supervise-locks", title = "Locks and identity",
    text = "A lock attempt that names the holder, and the process's own ids." },
  { id = "supervise-files", title = "Pipes and files",
    text = "Pipes and FIFOs, the mode and owner of an entry, syncs, a write of everything and " ..
           "a read that tells nothing yet from end of file and failure. Descriptors here are " ..
           "plain integers, closed with `runwright.closefd`." },
  { id = "supervise-logs", title = "Logs",
    text = "Lines of services' pipes stamped, written and rotated by the waits alone, and " ..
           "pipes read line by line for scripts that filter." },
}

S.classes = {
  { id = "signals", title = "signal set", text = "Signals taken by `signals`." },
  { id = "watch", title = "watch set", text = "A persistent inotify instance made by `watch`." },
  { id = "child", title = "child", text = "A program started by `start`." },
  { id = "lock", title = "lock", text = "A lock held through a lock file, from `lock`." },
  { id = "set", title = "wait set", text = "Sources kept between waits, made by `set`." },
  { id = "socket", title = "socket", text = "A socket from `listen`, `connect`, `datagram` " ..
    "or `accept`: non-blocking and close-on-exec, a `wait` source." },
  { id = "notify", title = "notification", text = "A child's readiness, from `child:notify`: " ..
    "a `wait` source." },
  { id = "log", title = "log sink", text = "A log directory written by `log`'s sink." },
  { id = "lines", title = "line reader", text = "A descriptor read line by line, from `lines`." },
  { id = "reaper", title = "reaper",
    text = "A wait source for the ends of adopted processes, from `reaper`." },
  { id = "process", title = "process", text = "A process known by pid, through its pidfd, " ..
    "from `process`." },
  { id = "cgroup", title = "cgroup", text = "A cgroup v2 directory, from `cgroup`." },
}

S.constants = {}

S.functions = {}
local function sfn(entry) S.functions[#S.functions + 1] = entry end

local closed_row = function(class)
  return { "the object is closed", "`nil`, message", "Error, the %s is closed", class }
end

sfn {
  name = "signals", family = "supervise-signal-events",
  summary = "Takes a set of signals: blocks them and makes them readable as events.",
  signature = "signals(signal [, signal ...])",
  params = {
    { "...", "string|integer", "the signals to take: names or numbers, at least one; the " ..
      "same signal twice counts once" },
  },
  forms = {
    { "signals(list)", { { "list", "(string|number)[]", "the signals as a list" } },
      "Table form, used when the first argument is a table." },
  },
  results = {
    { "set: signals", "the signals are taken" },
    { "nil, message: string", "bad arguments, or a signal cannot be taken" },
  },
  failures = {
    { "no signal given (no argument, or an empty list)", "`nil`, message",
      "Error, no signal given to 'signals'" },
    { "an argument or element is neither a string nor an integer", "`nil`, message",
      "Error, bad argument #%d to 'signals' (signal expected)", "the argument position; for " ..
      "a list, the element's index" },
    { "an unknown name or number", "`nil`, message", "Error, unknown signal '%s'" },
    { "`KILL`, `STOP`, or a signal the kernel sends for faults (`SEGV`, `BUS`, `FPE`, " ..
      "`ILL`, `TRAP`, `ABRT`, `SYS`)", "`nil`, message", "Error, signal %s cannot be taken",
      "its short name" },
    { "a signal already taken by an open set", "`nil`, message",
      "Error, signal %s is already taken", "its short name" },
    { "the signalfd cannot be made", "`nil`, message", "Error, failed to create signalfd: %s",
      "error text" },
  },
  notes = {
    "Taking blocks the signals in the calling thread and sets their dispositions to the " ..
    "default (an ignored `CHLD` would make the kernel reap children itself). `close` and " ..
    "`__gc` put back the mask bits and the dispositions as they were; a taken signal still " ..
    "pending then is handled as the restored disposition says.",
    "Takeable: `HUP`, `INT`, `QUIT`, `USR1`, `USR2`, `PIPE`, `ALRM`, `TERM`, `CHLD`, `CONT`, " ..
    "`STKFLT`, `TSTP`, `TTIN`, `TTOU`, `URG`, `XCPU`, `XFSZ`, `VTALRM`, `PROF`, `WINCH`, `IO`, " ..
    "`PWR`, and the real-time signals (`\"RTMIN\"`, `\"RTMIN+n\"`, `\"RTMAX-n\"`, `\"RTMAX\"`, or " ..
    "their numbers).",
    "Standard signals that arrive again before they are read count once, as the kernel " ..
    "keeps them.",
  },
}

sfn {
  name = "read", class = "signals", family = "supervise-signal-events",
  summary = "Reads the taken signals that have arrived, without waiting.",
  signature = "set:read()",
  params = {},
  results = {
    { "events: table", "a list of `\"signal\"` events, empty when none is pending" },
    { "nil, message: string", "closed object, or the read failed" },
  },
  failures = {
    closed_row("signal set"),
    { "the read fails", "`nil`, message", "Error, failed to read signals: %s", "error text" },
  },
}

sfn {
  name = "fd", class = "signals", family = "supervise-signal-events",
  summary = "Returns the set's signalfd, readable while a taken signal is pending.",
  signature = "set:fd()",
  params = {},
  results = {
    { "fd: integer", "the descriptor; it belongs to the set, which closes it" },
    { "nil, message: string", "closed object" },
  },
  failures = { closed_row("signal set") },
}

sfn {
  name = "close", class = "signals", family = "supervise-signal-events",
  summary = "Gives the signals back: mask bits and dispositions as they were before.",
  signature = "set:close()",
  params = {},
  results = {
    { "true", "released" },
    { "nil, message: string", "already closed" },
  },
  failures = { closed_row("signal set") },
}

sfn {
  name = "watch", family = "supervise-one-wait",
  summary = "Makes a persistent watch set: inotify watches kept from one wait to the next.",
  signature = "watch(mask [, pattern [, path ...]])",
  params = {
    { "mask", "integer", "the inotify event mask for every path of the set, from the `IN_*` " ..
      "constants of `runwright`" },
    { "pattern", "string?", "a POSIX extended regular expression; only events whose name " ..
      "it matches (anywhere in the name) are reported, except those that tell what became of " ..
      "a watched path itself (see below). `nil` or `\"\"`: no filtering" },
    { "...", "string", "paths to watch; more can be added with `add`" },
  },
  results = {
    { "set: watch", "the watches are in place" },
    { "nil, message: string", "bad arguments, or a watch could not be added" },
  },
  failures = {
    { "`mask` not an integer", "`nil`, message",
      "Error, bad argument #1 to 'watch' (integer expected)" },
    { "`pattern` neither `nil` nor a string", "`nil`, message",
      "Error, bad argument #2 to 'watch' (string expected)" },
    { "a path not a non-empty string", "`nil`, message",
      "Error, bad argument #%d to 'watch' (path expected)", "its position" },
    { "the pattern does not compile, or is past the bounds of `watchfile`'s patterns (code " ..
      "15, `REG_ESIZE`)", "`nil`, message",
      "Error, failed to compile regex '%s': %d", "the pattern, the code of `regcomp`" },
    { "the event buffer cannot be allocated, or the interpreter has no memory for the set",
      "`nil`, message", "Error, out of memory" },
    { "the inotify instance cannot be made", "`nil`, message",
      "Error, failed to init inotify: %s", "error text" },
    { "a path cannot be watched; nothing is kept", "`nil`, message",
      "Error, failed to watch '%s': %s", "path, error text" },
  },
  notes = {
    "Events that happen between two waits are kept by the kernel and reported by the next " ..
    "wait or `read`.",
    "The pattern is matched against the name an event reports: the entry name inside a " ..
    "watched directory, the watched path as given for an event on the path itself. Events " ..
    "that tell what became of a watched path pass whatever the pattern: bit 32768 (the " ..
    "kernel removed the watch; the set forgets it after handing the event over), 8192 (its " ..
    "file system was unmounted; 32768 follows), `IN_DELETE_SELF` (deleted; 32768 follows) " ..
    "and `IN_MOVE_SELF` (moved: the watch goes on under the old spelling, at the new place), " ..
    "the last two only when the mask asks for them. They carry no name of their own, so a " ..
    "pattern written for entry names would drop them and the set would lose its watch " ..
    "without telling.",
    "Patterns are bounded as `watchfile`'s are, by the same check, so that compiling one " ..
    "cannot exhaust the stack: groups nest at most 32 deep and the pattern counts at most " ..
    "2048 nodes with every interval expanded; past that the result is code 15 and nothing " ..
    "is watched. \"(){32767}\" is refused.",
    "To follow a configuration file that editors replace by renaming, watch its directory " ..
    "with `IN_CLOSE_WRITE + IN_MOVED_TO` and a pattern matching its name.",
  },
}

sfn {
  name = "add", class = "watch", family = "supervise-one-wait",
  summary = "Adds a path to a watch set.",
  signature = "set:add(path)",
  params = { { "path", "string", "the path, a non-empty string" } },
  results = {
    { "true", "the path is watched" },
    { "nil, message: string", "closed object, bad path, or the kernel refused" },
  },
  failures = {
    closed_row("watch set"),
    { "path not a non-empty string", "`nil`, message",
      "Error, bad argument #2 to 'add' (path expected)" },
    { "the path cannot be watched", "`nil`, message", "Error, failed to watch '%s': %s",
      "path, error text" },
  },
  notes = { "A path added twice (or two spellings of one file) shares one watch and reports " ..
    "the spelling given first. A watch the kernel removes (the path was deleted, or the file " ..
    "system unmounted) gives an event with bit 32768 in its `mask`, whatever the set's " ..
    "pattern, and is then forgotten: the path can be added again." },
}

sfn {
  name = "read", class = "watch", family = "supervise-one-wait",
  summary = "Reads the events the watch set has seen, without waiting.",
  signature = "set:read()",
  params = {},
  results = {
    { "events: table", "a list of `\"watch\"` events, empty when none is pending" },
    { "nil, message: string", "closed object, or the read failed" },
  },
  failures = {
    closed_row("watch set"),
    { "the read fails", "`nil`, message", "Error, inotify read %d has failed: %s",
      "the inotify descriptor, error text" },
  },
}

sfn {
  name = "fd", class = "watch", family = "supervise-one-wait",
  summary = "Returns the set's inotify descriptor.",
  signature = "set:fd()",
  params = {},
  results = {
    { "fd: integer", "the descriptor; it belongs to the set" },
    { "nil, message: string", "closed object" },
  },
  failures = { closed_row("watch set") },
}

sfn {
  name = "close", class = "watch", family = "supervise-one-wait",
  summary = "Removes every watch of the set and closes its descriptor.",
  signature = "set:close()",
  params = {},
  results = {
    { "true", "released" },
    { "nil, message: string", "already closed" },
  },
  failures = { closed_row("watch set") },
}

sfn {
  name = "wait", family = "supervise-one-wait",
  summary = "Blocks until something happens, then returns every event of that moment.",
  signature = "wait(timeout [, source ...])",
  params = {
    { "timeout", "integer", "milliseconds; 0 returns at once, a negative value waits " ..
      "without limit" },
    { "...", "any", "what to wait for: a child (its exit), a signal set (a taken signal), " ..
      "a watch set (its events), a log sink (its streams' lines, which it writes itself; its " ..
      "failures and ends), a line reader (a line to read), a reaper (adopted processes' " ..
      "exits), a process (its end), a cgroup (a change of `populated`), a descriptor number " ..
      "(readable or hung up), or a list of these (not nested). `nil` arguments are skipped" },
  },
  results = {
    { "events: table", "the list of events, in the order of the sources; empty after the " ..
      "time-out" },
    { "nil, message: string", "bad arguments, or the wait failed" },
  },
  failures = {
    { "`timeout` not an integer", "`nil`, message",
      "Error, bad argument #1 to 'wait' (integer expected)" },
    { "a source of another kind, or a negative number", "`nil`, message",
      "Error, bad argument #%d to 'wait' (source expected)", "its position; the position " ..
      "of the list for an element of a list" },
    { "a closed object", "`nil`, message", "Error, the %s is closed", "its class" },
    { "a descriptor that is not open", "`nil`, message", "Error, descriptor %d is not open" },
    { "nothing to wait for (no source, or only children already reported) and a negative " ..
      "time-out",
      "`nil`, message", "Error, nothing to wait for" },
    { "the wait fails, or its signalfd for `SIGCHLD` cannot be made", "`nil`, message",
      "Error, failed to wait: %s", "error text" },
    { "a cgroup's `cgroup.events` cannot be read (for example its directory was removed)",
      "`nil`, message", "Error, failed to read '%s/cgroup.events': %s", "path, error text" },
    { "a child cannot be reaped (for example the host reaped it first: then the error is " ..
      "No child processes, and the child is not waited for again); told by the first wait " ..
      "that includes it, at once, or, when other events came at that moment, by the next " ..
      "one, so neither is lost", "`nil`, message",
      "Error, failed to waitpid(%d): %s", "pid, error text" },
    { "the interpreter has no memory for the events", "`nil`, message",
      "Error, out of memory", "reaped children keep their status for `status`" },
  },
  blocks = "Until an event or the time-out; a signal caught by a handler of the host, or a " ..
           "wake for nothing among the sources (another child's `SIGCHLD`, a stop or " ..
           "continue, watch events the pattern drops), does not end the wait (it resumes " ..
           "for the time left).",
  notes = {
    "A child's exit is reported once: the child is reaped by the wait, and `status` returns " ..
    "the status afterwards. A child whose exit was reported, or whose status `status` or " ..
    "`stop` returned, is skipped.",
    "Reaping a child that leads its group sends the rest of the group `SIGKILL` first " ..
    "(see `start`).",
    "A descriptor stays ready until the script reads it (`runwright.readfd`) or stops " ..
    "passing it: a pipe whose writers have all closed reports `hangup` on every wait.",
    "One wait takes at most 64 signals from a signal set and 256 events from a watch set; " ..
    "what is left is there for the next wait, which returns at once.",
    "A child given to `terminate` is sent `SIGKILL` by a wait that includes it once its " ..
    "grace has passed: the wait's time-out is shortened to that moment, and the wait goes on " ..
    "for the time left after sending it.",
    "Example: `local events = supervise.wait(-1, sigs, config, children)`.",
    "A wait's cost grows with the sources it is given; with many, keep them in a wait set " ..
    "(`set`), whose cost stays flat in their number.",
  },
}

sfn {
  name = "set", family = "supervise-one-wait",
  summary = "Makes a wait set: sources kept between waits, for a wait whose cost stays flat " ..
            "in their number.",
  signature = "set()",
  params = {},
  results = {
    { "set: set", "an empty set; give it to `wait` as a source" },
    { "nil, message: string", "no epoll instance could be made" },
  },
  failures = {
    { "the system refuses an epoll instance", "`nil`, message",
      "Error, failed to make a wait set: %s", "error text" },
  },
  notes = {
    "A set holds the descriptors of its sources in an epoll instance between waits, so a " ..
    "wait asks only the sources the kernel names as ready, those due (a watch set with " ..
    "events left over) and, after a `SIGCHLD`, the children without a pidfd. Its events are " ..
    "those each source would give to `wait` alone, in no set order.",
    "One wait takes at most 512 events from a set; a source whose events do not fit is left " ..
    "for the next wait, which returns at once.",
    "A child leaves the set once its exit was reported, a closed object at the next wait " ..
    "(a closed signal set at the latest when the set next grows, or at `count`), and the set " ..
    "then lets it be collected; a descriptor the object had, whose number another member may " ..
    "have taken since, is left alone. A descriptor number stays until removed: remove it " ..
    "before closing it (a closed descriptor leaves the kernel's set by itself and is never " ..
    "ready again, even when its number is reused).",
    "A descriptor the kernel cannot poll in a set (a regular file) is ready at every wait, as " ..
    "`poll` reports it.",
    "The set keeps its objects from being collected while they are in it, and no longer.",
    "Example: `local all = supervise.set(); all:add(sigs, config); all:add(child)` then " ..
    "`supervise.wait(-1, all)`.",
  },
}

sfn {
  name = "add", class = "set", family = "supervise-one-wait",
  summary = "Adds sources to the set; a source already in it is left as it is.",
  signature = "set:add(source ...)",
  params = {
    { "...", "any", "children, signal sets, watch sets, descriptor numbers, or other objects " ..
      "`wait` takes; not lists, not wait sets. A child whose exit was reported is skipped" },
  },
  results = {
    { "true", "added" },
    { "nil, message: string", "closed set, a bad source, or the system refused it; the " ..
      "sources before it were added" },
  },
  failures = {
    closed_row("wait set"),
    { "not a source (a lock, a wait set, a negative number, ...)", "`nil`, message",
      "Error, bad argument #%d to 'add' (source expected)", "its position" },
    { "a closed object", "`nil`, message", "Error, the %s is closed", "its class" },
    { "a descriptor that is not open", "`nil`, message", "Error, descriptor %d is not open" },
    { "a descriptor already in the set under another source (a number and an object that " ..
      "share it)", "`nil`, message", "Error, descriptor %d is in the wait set already" },
    { "the kernel refuses the descriptor otherwise", "`nil`, message",
      "Error, failed to add descriptor %d to the wait set: %s", "descriptor, error text" },
    { "no memory for the set", "`nil`, message", "Error, out of memory" },
  },
}

sfn {
  name = "remove", class = "set", family = "supervise-one-wait",
  summary = "Takes sources out of the set; one not in it is ignored.",
  signature = "set:remove(source ...)",
  params = {
    { "...", "any", "sources as `add` takes them; closed objects too" },
  },
  results = {
    { "true", "removed" },
    { "nil, message: string", "closed set or a bad source" },
  },
  failures = {
    closed_row("wait set"),
    { "not a source", "`nil`, message", "Error, bad argument #%d to 'remove' (source expected)",
      "its position" },
  },
}

sfn {
  name = "count", class = "set", family = "supervise-one-wait",
  summary = "Returns how many sources the set holds.",
  signature = "set:count()",
  params = {},
  results = {
    { "count: integer", "its sources, less children reported and objects closed" },
    { "nil, message: string", "closed object" },
  },
  failures = { closed_row("wait set") },
}

sfn {
  name = "fd", class = "set", family = "supervise-one-wait",
  summary = "Returns the set's epoll descriptor, readable when a source may be.",
  signature = "set:fd()",
  params = {},
  results = {
    { "fd: integer", "the descriptor; it belongs to the set" },
    { "nil, message: string", "closed object" },
  },
  failures = { closed_row("wait set") },
}

sfn {
  name = "close", class = "set", family = "supervise-one-wait",
  summary = "Empties the set and closes its descriptor; its sources stay open.",
  signature = "set:close()",
  params = {},
  results = {
    { "true", "released" },
    { "nil, message: string", "already closed" },
  },
  failures = { closed_row("wait set") },
}

sfn {
  name = "start", family = "supervise-children",
  summary = "Starts a program from a plan: its words, environment, directory, streams and group.",
  signature = "start(plan)",
  params = {
    { "plan", "table", "the plan, read with raw access (metamethods are not used); its " ..
      "fields are below" },
  },
  flags = {
    { "[1], [2], ...", "The program and its arguments, strings or numbers, up to the first " ..
      "`nil`; no limit on their number. A program without a slash is looked up in the `PATH` " ..
      "of the child's environment (or of the caller when the plan does not set one), before " ..
      "the child is made; a relative path with a slash is taken from the child's `cwd`, and so " ..
      "is a relative `PATH` entry (an empty one is \".\"): the file checked is the one that " ..
      "runs. A file the kernel cannot execute for want of `#!` is run by `/bin/sh`, as " ..
      "`runwright.invoke` runs a name it looks up. Number keys other than the words are " ..
      "refused." },
    { "env", "A table of names and values (strings or numbers) added to the inherited " ..
      "environment; a value `false` removes the name." },
    { "clearenv", "`true`: start from an empty environment, so `env` is all of it." },
    { "cwd", "The working directory of the child." },
    { "stdin, stdout, stderr", "Each `\"inherit\"` (the default), `\"null\"` (\"/dev/null\"), " ..
      "`\"pipe\"` (a pipe whose other end the child object holds, see `fd`), a descriptor " ..
      "number of the caller (duplicated), or a file `{ path = \"...\", append = true }` " ..
      "(created with mode 0644 less the umask; without `append` it is truncated; `stdin` " ..
      "opens it for reading; the open does not wait for a peer, so a FIFO nobody reads gives " ..
      "the open's failure, No such device or address; keys other than `path` and `append` " ..
      "are refused). `stderr` also takes `\"stdout\"`: merged into standard output." },
    { "group", "`\"pgroup\"` (the default): the child leads a new process group; " ..
      "`\"session\"`: it leads a new session (no controlling terminal); `\"inherit\"`: it stays " ..
      "in the caller's group, and `signal` and `stop` reach it alone." },
    { "pdeathsig", "A signal the kernel sends the child when the caller's thread ends (for " ..
      "example `\"KILL\"`), armed after every identity change of the plan (`user`, `uid`, " ..
      "`gid`, `groups`, `ambient`, `no_new_privs`). It reaches the started process alone, not " ..
      "the rest of its group. The kernel clears it whenever the program itself changes its " ..
      "user or group id (setuid, setgid, or exec of a set-user-id program): a service that " ..
      "drops its own privileges after the start, and what it forks, then outlives a " ..
      "SIGKILLed supervisor. Let the plan make the change instead (`user`, `ambient` for the " ..
      "capabilities it must keep), or give it a `cgroup` that is emptied when it is stopped. " ..
      "If the caller ended before the signal was set, the child exits with status 93 without " ..
      "running the program." },
    { "user", "A user name, looked up before the child is made, or a uid: the child takes its " ..
      "uid, its primary group (unless `gid` is given) and its supplementary groups as a login " ..
      "would (`getgrouplist`; unless `groups` is given). A uid without a user entry needs " ..
      "`gid`. `uid` is the same for a number; the two exclude each other." },
    { "uid, gid", "`uid`: an integer, as `user`. `gid`: a group name or an integer, the " ..
      "child's group; alone, the supplementary groups become empty (or `groups`)." },
    { "groups", "A list of group names or numbers (at most 64): exactly the supplementary " ..
      "groups of the child, instead of the user's own; `{}` for none." },
    { "capabilities", "A list of capability names (`\"net_bind_service\"`, " ..
      "`\"CAP_NET_BIND_SERVICE\"`, any case) or numbers: the bounding set is reduced to them " ..
      "before the identity changes (needs `CAP_SETPCAP`), so neither the program nor what it " ..
      "executes can ever gain another." },
    { "ambient", "A list of capabilities, as `capabilities` (within it when both are given), " ..
      "kept across the change of user and raised as ambient: the program, run as an ordinary " ..
      "user, holds exactly these (permitted, effective, inheritable and ambient), for example " ..
      "`net_bind_service` to bind port 80. The caller must hold them." },
    { "no_new_privs", "`true`: the program and all it executes can never gain privileges " ..
      "(set-user-id bits and file capabilities are ignored)." },
    { "limits", "Resource limits by name: `cpu`, `fsize`, `data`, `stack`, `core`, `rss`, " ..
      "`nproc`, `nofile`, `memlock`, `as`, `locks`, `sigpending`, `msgqueue`, `nice`, " ..
      "`rtprio`, `rttime` (units as `setrlimit`), each a number (soft and hard), " ..
      "`\"unlimited\"`, or `{ soft, hard }` with soft not above hard; set before the identity " ..
      "changes, so a privileged caller may raise a hard limit for an ordinary user." },
    { "umask", "The file mode creation mask: a number (`18` is 022) or octal digits " ..
      "(`\"027\"`)." },
    { "nice", "The nice value, -20 to 19 (lower than the caller's needs `CAP_SYS_NICE`)." },
    { "sched", "The scheduling class: `\"other\"`, `\"batch\"` or `\"idle\"`." },
    { "oom_score_adj", "The OOM killer's adjustment, -1000 to 1000 (lower than the caller's " ..
      "needs `CAP_SYS_RESOURCE`)." },
    { "cpus", "A list of processor numbers the program may run on." },
    { "chroot", "A directory that becomes the child's root before anything else is looked " ..
      "up in it (needs `CAP_SYS_CHROOT`): the working directory is then `/`, or `cwd` taken " ..
      "inside the new root, and a program without a slash is looked up in the `PATH` as it is " ..
      "inside. The plan's files are opened by the caller, before." },
    { "cgroup", "A cgroup v2 directory (`\"/sys/fs/cgroup/unified/web\"`, made and delegated " ..
      "by the caller): the child starts in it, placed by the kernel at the clone where it can " ..
      "(Linux 5.7), else joining it as its first step, so nothing it forks is ever outside. " ..
      "Stopping the child (`stop`, or collecting its object) kills every process of the " ..
      "cgroup (`cgroup.kill`, or before Linux 5.14 each pid of `cgroup.procs` until none is " ..
      "left)." },
    { "groupkill", "What reaping the ended leader does to the rest: `\"always\"` (the " ..
      "default) sends its process group `SIGKILL`; `\"never\"` leaves it (a daemon that forks, " ..
      "exits and calls `setsid` in its child would otherwise be killed when the race goes " ..
      "against it); `\"cgroup\"` (needs `cgroup`) kills every process of the plan's cgroup " ..
      "instead, whatever group or session they made. `signal` and `stop` still reach the " ..
      "group." },
    { "fds", "A table `{ [3] = fd, ... }`: each caller's descriptor fd (at most 32) is placed " ..
      "at its number (3 and above) in the child, open across the exec, as a readiness " ..
      "descriptor or a passed socket needs; numbers may swap. They are taken before the " ..
      "streams are replaced, so `[3] = 1` is the caller's standard output." },
    { "lowpri", "`true`: nice value 19 under `SCHED_IDLE`; excludes `nice` and `sched`." },
    { "keepfds", "`true`: the child inherits the caller's descriptors that are not " ..
      "close-on-exec. By default it has only 0, 1 and 2 (and what the plan gives it, `fds`)." },
    { "notify", "`true`: a datagram socket for the child's notifications, bound to an " ..
      "abstract name the kernel picks, which the child finds in `NOTIFY_SOCKET` (\"@\" and " ..
      "the name; it replaces one inherited or set by `env`). See `notify`." },
    { "ready_fd", "An integer from 3: the write end of a pipe the child gets at that number " ..
      "(blocking, not close-on-exec, kept whatever `keepfds` says); a line written to it " ..
      "tells the child is ready. See `notify`." },
  },
  results = {
    { "child: child", "the program is running (it has executed)" },
    { "nil, message: string", "a bad plan, or the program could not be started" },
  },
  failures = {
    { "`plan` not a table", "`nil`, message",
      "Error, bad argument #1 to 'start' (table expected)" },
    { "no program word", "`nil`, message", "Error, no program given to 'start'" },
    { "a word neither a string nor a number", "`nil`, message",
      "Error, bad word %d to 'start' (string expected)", "its index" },
    { "a field of the wrong kind", "`nil`, message",
      "Error, bad field '%s' to 'start' (%s expected)", "field name, what it takes" },
    { "a string key that is not a field (a misspelt name would otherwise be a silent " ..
      "default), or a key of another type", "`nil`, message",
      "Error, unknown field '%s' to 'start'", "the key, or its type name" },
    { "a key of a stream's file table other than `path` and `append`", "`nil`, message",
      "Error, unknown field '%s' in '%s' to 'start'", "the key (or its type name), the stream" },
    { "a stream or an `fds` entry given as a descriptor that is not open", "`nil`, message",
      "Error, descriptor %d is not open" },
    { "`user` and `uid`, or `lowpri` and `nice` or `sched`, together", "`nil`, message",
      "Error, fields '%s' and '%s' to 'start' exclude each other", "the two fields" },
    { "`ready_fd` the number of an `fds` entry too", "`nil`, message",
      "Error, fields 'ready_fd' and 'fds' to 'start' both give descriptor %d", "the number" },
    { "a user name with no entry", "`nil`, message", "Error, unknown user '%s'", "the name" },
    { "a group name with no entry (`gid`, `groups`)", "`nil`, message",
      "Error, unknown group '%s'", "the name" },
    { "the user database cannot be read", "`nil`, message",
      "Error, failed to look up user '%s': %s", "the name, error text" },
    { "the user database cannot be read for a uid", "`nil`, message",
      "Error, failed to look up uid %d: %s", "the uid, error text" },
    { "the group database cannot be read", "`nil`, message",
      "Error, failed to look up group '%s': %s", "the name, error text" },
    { "a uid without a user entry and no `gid`", "`nil`, message",
      "Error, no user with uid %d: 'start' needs 'gid' with it", "the uid" },
    { "a user in more groups than a plan holds", "`nil`, message",
      "Error, user '%s' is in more than 64 groups", "the user" },
    { "a capability name that is not the kernel's", "`nil`, message",
      "Error, unknown capability '%s' in '%s' to 'start'", "the name, the field" },
    { "`groupkill = \"cgroup\"` without `cgroup`", "`nil`, message",
      "Error, groupkill \"cgroup\" to 'start' needs 'cgroup'" },
    { "`cgroup` is not a directory of a cgroup v2 file system (not mounted there, or v1)",
      "`nil`, message", "Error, '%s' is not a cgroup v2 directory", "the path" },
    { "`cgroup` or its `cgroup.procs` cannot be opened", "`nil`, message",
      "Error, failed to open cgroup '%s': %s", "the path, error text" },
    { "`SIGCHLD` is ignored (`SIG_IGN`, or `SA_NOCLDWAIT`), so the kernel would discard the " ..
      "child's exit status", "`nil`, message",
      "Error, SIGCHLD is ignored: the system would discard the child's exit" },
    { "a file of the plan, or \"/dev/null\", cannot be opened", "`nil`, message",
      "Error, failed to open '%s': %s", "path, error text" },
    { "the pipes cannot be made", "`nil`, message", "Error, failed to create pipes: %s",
      "error text" },
    { "the notification socket cannot be made", "`nil`, message",
      "Error, failed to create the notification socket: %s", "error text" },
    { "no child can be made", "`nil`, message", "Error, failed to fork child process: %s",
      "error text" },
    { "a step of the child fails, or the program cannot be found or executed; the child " ..
      "is reaped", "`nil`, message", "Error, failed to start '%s' (%s): %s",
      "the program, the step (`cgroup`, `session`, `pgroup`, `fds`, `ready_fd`, `stdin`, `stdout`, " ..
      "`stderr`, `limits`, `sched`, `nice`, `cpus`, `oom_score_adj`, `chroot`, " ..
      "`capabilities`, `ambient`, `groups`, `gid`, `uid`, `no_new_privs`, `pdeathsig`, " ..
      "`cwd`, `exec`, in the order they run), error text; a program or path " ..
      "longer than 200 bytes is shown as \"...\" and its last 197 bytes, so the step and the " ..
      "error text are never cut" },
    { "the interpreter has no memory for the call", "`nil`, message", "Error, out of memory" },
  },
  notes = {
    "The launcher is the one of `runwright.invoke`: the child shares the caller's memory " ..
    "until it executes, so a start costs the same whatever the interpreter's size. Every " ..
    "word, the environment and the paths are prepared before the child is made.",
    "The child object holds the child: once it is collected (dropped, or still held when " ..
    "the interpreter closes) a child still running is killed with its group. Keep the " ..
    "object for as long as the child should run.",
    "A child that leads its group (`\"pgroup\"` or `\"session\"`) takes the rest of the " ..
    "group with it: whenever the companion reaps it (`wait`, `status`, `stop`, `close`, " ..
    "collection), it first sends what is left of the group `SIGKILL`, while the ended " ..
    "leader, not yet reaped, still holds the group's id (so the signal cannot reach a group " ..
    "that took the id since). A leader that exits or is killed leaves no member running. " ..
    "With `\"inherit\"` nothing is sent. `groupkill = \"never\"` leaves the group when the " ..
    "leader is reaped (a classic daemon), `\"cgroup\"` empties the plan's cgroup instead; " ..
    "`stop` and collection still end the group (and the cgroup).",
    "The child begins with an empty signal mask and every signal at its default action, the " ..
    "ones the host ignores too (a service must not inherit an ignored `SIGPIPE`); " ..
    "`runwright.invoke`'s program keeps what the host ignores, as a forked program does.",
    "The child joins its cgroup first, then makes its group or session, takes the `fds` " ..
    "copies, replaces the streams, sets the limits, class, nice value, processors, OOM " ..
    "score and umask, enters the new root, reduces the bounding set, changes the identity " ..
    "(groups, group, user, then the ambient capabilities and `no_new_privs`), arms the " ..
    "parent-death signal (after the identity: changing it clears the signal), changes the " ..
    "working directory, places the `fds`, and closes the other descriptors last. Every " ..
    "name is looked up, and every file opened, by the caller before the child is made.",
    "Whenever `user`, `uid`, `gid` or `groups` is given the child gets exactly the " ..
    "identity they say or is not started: groups, then group, then user, each a step that " ..
    "fails with its own word. A caller that may not set groups (no `CAP_SETGID`) goes on only " ..
    "when it already has exactly the groups asked for; it never keeps gid 0 or root's groups " ..
    "behind a plan that names another user.",
    "Its signal actions: the kernel resets the caught ones at the clone where it can " ..
    "(Linux 5.5); the child then resets only those the host ignores, read before the clone.",
    "Example: `supervise.start{ \"/usr/sbin/httpd\", \"-f\", stdout = \"pipe\", stderr = " ..
    "\"stdout\", pdeathsig = \"KILL\" }`.",
  },
}

sfn {
  name = "pid", class = "child", family = "supervise-children",
  summary = "Returns the child's process id.",
  signature = "child:pid()",
  params = {},
  results = {
    { "pid: integer", "the process id (also after the child was reaped)" },
    { "nil, message: string", "closed object" },
  },
  failures = { closed_row("child") },
}

sfn {
  name = "status", class = "child", family = "supervise-children",
  summary = "Returns the child's wait status if it has ended, reaping it without waiting.",
  signature = "child:status()",
  params = {},
  results = {
    { "status: integer", "the child has ended: its raw wait status" },
    { "false", "it is still running" },
    { "nil, message: string", "closed object, or the system refused" },
  },
  failures = {
    closed_row("child"),
    { "the reap fails", "`nil`, message", "Error, failed to waitpid(%d): %s",
      "pid, error text" },
  },
  notes = { "Reaping a child that leads its group sends the rest of the group `SIGKILL` " ..
    "first (see `start`)." },
}

sfn {
  name = "signal", class = "child", family = "supervise-children",
  summary = "Sends a signal to the child's group (to the child alone with `group = \"inherit\"`).",
  signature = "child:signal(signal)",
  params = { { "signal", "string|integer", "the signal" } },
  results = {
    { "true", "sent" },
    { "nil, message: string", "closed object, bad signal, reaped child, or the system refused" },
  },
  failures = {
    closed_row("child"),
    { "`signal` neither a string nor an integer", "`nil`, message",
      "Error, bad argument #2 to 'signal' (signal expected)" },
    { "unknown signal", "`nil`, message", "Error, unknown signal '%s'" },
    { "the child was reaped, here or elsewhere (its pid may be another process's now)",
      "`nil`, message", "Error, child %d has ended" },
    { "the system call fails", "`nil`, message", "Error, failed to signal %d: %s",
      "pid, error text" },
  },
  notes = { "The group is signalled only while the child, its leader, is provably not reaped " ..
    "(`waitid` with `WNOWAIT`, on its pidfd where the kernel has one), so the id cannot name " ..
    "another group. A child alone is signalled through its pidfd (`pidfd_send_signal`); " ..
    "without pidfd, only while `waitid` shows it is still this process's unreaped child. " ..
    "A child reaped elsewhere is never signalled again, even when its pid was taken since: " ..
    "by a stranger, or by a child this module started, which marks the old object as ended." },
}

sfn {
  name = "stop", class = "child", family = "supervise-children",
  summary = "Stops the child's whole group: a signal, a grace period, SIGKILL, reaped.",
  signature = "child:stop([grace [, signal]])",
  params = {
    { "grace", "integer?", "milliseconds to wait for the child after the signal, default " ..
      "5000; 0 kills at once" },
    { "signal", "string|integer?", "the first signal, default `TERM`" },
  },
  results = {
    { "status: integer", "the child's raw wait status; the group has been sent `SIGKILL`" },
    { "nil, message: string", "closed object, bad arguments, or the system refused" },
  },
  failures = {
    closed_row("child"),
    { "`grace` given but not an integer, or negative", "`nil`, message",
      "Error, bad argument #2 to 'stop' (integer expected)" },
    { "`signal` given but neither a string nor an integer", "`nil`, message",
      "Error, bad argument #3 to 'stop' (signal expected)" },
    { "unknown signal", "`nil`, message", "Error, unknown signal '%s'" },
    { "the wait fails", "`nil`, message", "Error, failed to waitpid(%d): %s",
      "pid, error text" },
  },
  blocks = "Up to `grace` for the child to end, then while the killed child is reaped.",
  notes = {
    "Once the child has ended (before it is reaped, while its id still names the group), " ..
    "what is left of its group is sent `SIGKILL`, so no member of the group survives a stop, " ..
    "whatever the plan's `groupkill`. A child started in a `cgroup` takes the whole cgroup " ..
    "with it as well: every process in it is killed, those that made a session of their own too.",
    "A child already reaped returns its status; nothing is sent (what was left of its " ..
    "group was sent `SIGKILL` when it was reaped, as the plan's `groupkill` says).",
  },
}

sfn {
  name = "terminate", class = "child", family = "supervise-children",
  summary = "Stops the child without blocking: the signal now, SIGKILL at the deadline by the " ..
    "waits.",
  signature = "child:terminate([grace [, signal]])",
  params = {
    { "grace", "integer?", "milliseconds after which a wait that includes the child sends " ..
      "it `SIGKILL`, default 5000; 0 sends `SIGKILL` now" },
    { "signal", "string|integer?", "the signal sent now, default `TERM`" },
  },
  results = {
    { "true", "sent; the end comes as the child's `\"exit\"` event (or from `status`)" },
    { "nil, message: string", "closed object, bad arguments, ended child, or the system " ..
      "refused" },
  },
  failures = {
    closed_row("child"),
    { "`grace` given but not an integer, or negative", "`nil`, message",
      "Error, bad argument #2 to 'terminate' (integer expected)" },
    { "`signal` given but neither a string nor an integer", "`nil`, message",
      "Error, bad argument #3 to 'terminate' (signal expected)" },
    { "unknown signal", "`nil`, message", "Error, unknown signal '%s'" },
    { "the child was reaped, here or elsewhere", "`nil`, message", "Error, child %d has ended" },
    { "the system call fails", "`nil`, message", "Error, failed to signal %d: %s",
      "pid, error text" },
  },
  notes = {
    "The signal goes where `signal` sends it (the group, or the child alone with " ..
    "`group = \"inherit\"`), followed by `CONT` as `stop` does; the `SIGKILL` too.",
    "Only a wait given the child sends the `SIGKILL`, and only while the child is not " ..
    "reaped; `status` and `stop` do not. A second `terminate` sets a new deadline. The end " ..
    "is reaped and reported as any exit is, with what is left of the group killed.",
    "Example: `child:terminate(3000)` and then `supervise.wait(-1, sigs, children)` as " ..
    "usual: the exit event comes within about 3 s.",
  },
}

sfn {
  name = "fd", class = "child", family = "supervise-children",
  summary = "Returns the caller's end of one of the child's pipes.",
  signature = "child:fd(stream)",
  params = { { "stream", "string", "`\"stdin\"`, `\"stdout\"` or `\"stderr\"`" } },
  results = {
    { "fd: integer", "the descriptor (write end for `stdin`, read end otherwise), blocking " ..
      "and close-on-exec; it belongs to the child object" },
    { "nil, message: string", "closed object, bad name, or no open pipe for that stream" },
  },
  failures = {
    closed_row("child"),
    { "`stream` not one of the three names", "`nil`, message",
      "Error, bad argument #2 to 'fd' (stream expected)" },
    { "the plan gave that stream no pipe, or it was closed", "`nil`, message",
      "Error, no pipe for %s", "the stream" },
  },
}

sfn {
  name = "closefd", class = "child", family = "supervise-children",
  summary = "Closes the caller's end of one of the child's pipes (on stdin: end of input).",
  signature = "child:closefd(stream)",
  params = { { "stream", "string", "`\"stdin\"`, `\"stdout\"` or `\"stderr\"`" } },
  results = {
    { "true", "closed" },
    { "nil, message: string", "as for `fd`" },
  },
  failures = {
    closed_row("child"),
    { "`stream` not one of the three names", "`nil`, message",
      "Error, bad argument #2 to 'closefd' (stream expected)" },
    { "no open pipe for that stream", "`nil`, message", "Error, no pipe for %s", "the stream" },
  },
}

sfn {
  name = "close", class = "child", family = "supervise-children",
  summary = "Releases an ended child: its pidfd and pipes.",
  signature = "child:close()",
  params = {},
  results = {
    { "true", "released" },
    { "nil, message: string", "already closed, or still running" },
  },
  failures = {
    closed_row("child"),
    { "the child is still running (an ended child is reaped by `close`)", "`nil`, message",
      "Error, child %d is still running", "pid" },
  },
  notes = { "`__gc` of a child still running sends its group `SIGKILL` and reaps it.",
    "Reaping a child that leads its group sends the rest of the group `SIGKILL` first " ..
    "(see `start`)." },
}

local address_params = {
  { "address", "string", "a UNIX address: \"@name\" for an abstract name, any other text " ..
    "with a slash for a path (\"./ctl\" for one in the working directory); or a numeric IPv4 " ..
    "or IPv6 host, followed by `port`" },
  { "port", "integer?", "with a numeric host only: the port, 0 to 65535" },
}

local address_failures = {
  { "`address` not a non-empty string", "`nil`, message",
    "Error, bad argument #1 to '%s' (address expected)", "the function" },
  { "a host without a port from 0 to 65535", "`nil`, message",
    "Error, bad argument #2 to '%s' (port expected)", "the function" },
  { "a host that is not a numeric address (names are not looked up: the resolver would " ..
    "block the loop)", "`nil`, message", "Error, '%s' is not a numeric address" },
  { "a path of 108 bytes or more, an abstract name of 108 or more", "`nil`, message",
    "Error, socket address '%s' is too long" },
  { "the socket cannot be made", "`nil`, message", "Error, failed to create socket: %s",
    "error text" },
}

local function with(list, ...)
  local out = {}
  for _, r in ipairs(list) do out[#out + 1] = r end
  for _, r in ipairs({ ... }) do out[#out + 1] = r end
  return out
end

local option_failures = {
  { "`options` neither `nil` nor a table", "`nil`, message",
    "Error, bad argument #%d to '%s' (table expected)", "its position, the function" },
  { "`mode` not an integer from 0 to 4095", "`nil`, message",
    "Error, bad field 'mode' to '%s' (mode expected)", "the function" },
  { "`uid`, `gid` (or `backlog` of `listen`) not a non-negative integer", "`nil`, message",
    "Error, bad field '%s' to '%s' (integer expected)", "the field, the function" },
  { "another key", "`nil`, message", "Error, unknown field '%s' to '%s'",
    "the key (or its type name), the function" },
  { "`mode`, `uid` or `gid` for an abstract name or a host", "`nil`, message",
    "Error, only a socket path has a mode and an owner" },
  { "the bind, the owner's change or the listen fails; a path made is removed again",
    "`nil`, message", "Error, failed to %s '%s': %s",
    "`bind`, `chown` or `listen on`, the address, error text (an existing path: Address " ..
    "already in use; remove a stale one first)" },
  { "the interpreter has no memory for the call", "`nil`, message", "Error, out of memory" },
}

local option_param = { "options", "table?", "for a path: `mode` (the file's permission " ..
  "bits, default 0777 less the umask), `uid`, `gid` (its owner); for `listen` also " ..
  "`backlog` (the queue of connections not yet accepted, default 128; 0 takes one)" }

sfn {
  name = "listen", family = "supervise-sockets",
  summary = "Makes a listening stream socket on a UNIX path, an abstract name, or a TCP port.",
  signature = "listen(address [, port] [, options])",
  params = with(address_params, option_param),
  results = {
    { "socket: socket", "listening: an `\"fd\"` event of `wait`, readable, when a connection " ..
      "waits, taken by `accept`" },
    { "nil, message: string", "bad arguments, or the socket could not be made" },
  },
  failures = with(address_failures, (table.unpack or unpack)(option_failures)),
  notes = {
    "A path gets its mode and owner before anyone can connect: the bind runs under a umask " ..
    "that leaves exactly `mode`, the owner is changed next, and only then does the socket " ..
    "listen (a connect before that is refused). Keep the directory the supervisor's own: " ..
    "the owner is set through the path.",
    "`close` and `__gc` remove the path, if it is still this socket's file. An abstract " ..
    "name has no file, mode or owner: any process of the network namespace may connect; " ..
    "check the credentials `accept` gives.",
    "A TCP socket is made with `SO_REUSEADDR`; port 0 takes a free one, which `name` tells.",
  },
}

sfn {
  name = "connect", family = "supervise-sockets",
  summary = "Starts a stream connect without waiting: `wait` tells its outcome.",
  signature = "connect(address [, port] [, timeout])",
  params = with(address_params,
    { "timeout", "integer?", "milliseconds before the outcome is \"timeout\", default 3000; " ..
      "a negative value sets no limit" }),
  results = {
    { "socket: socket", "the attempt is under way (or already decided): the next `wait` " ..
      "that includes the socket reports a `\"connect\"` event, once" },
    { "nil, message: string", "bad arguments, or the socket could not be made" },
  },
  failures = with(address_failures,
    { "`timeout` given but not an integer", "`nil`, message",
      "Error, bad argument #%d to 'connect' (integer expected)", "its position" },
    { "the interpreter has no memory for the call", "`nil`, message", "Error, out of memory" }),
  notes = {
    "The outcomes make the distinction `runwright.tcpcheck` makes: \"connected\" (the socket " ..
    "is now a connected stream), \"refused\" (the host answered that nothing listens: " ..
    "`ECONNREFUSED`; for a UNIX address a name nobody listens on), \"timeout\" (no answer " ..
    "within `timeout`: a silent or unreachable peer, or a listener whose queue is full), " ..
    "\"failed\" with `error` (anything else, for example \"No such file or directory\" for a " ..
    "missing path, \"Network is unreachable\", or \"Resource temporarily unavailable\" for " ..
    "a UNIX listener whose queue is full).",
    "The deadline is the socket's `due` in the wait: a probe costs the loop one descriptor " ..
    "and no system call while it waits. A socket that did not connect stays open, refusing " ..
    "`send` and `recv`, and gives no further event: close it.",
  },
}

sfn {
  name = "datagram", family = "supervise-sockets",
  summary = "Makes a UNIX datagram socket that receives its senders' credentials.",
  signature = "datagram([address] [, options])",
  params = {
    { "address", "string?", "a path or \"@name\" to bind to; none: unbound until it sends " ..
      "(the kernel then gives it an abstract name, which `name` tells)" },
    option_param,
  },
  results = {
    { "socket: socket", "made, with `SO_PASSCRED`: `recv` gives each datagram's sender" },
    { "nil, message: string", "bad arguments, or the socket could not be made" },
  },
  failures = with(address_failures,
    { "a host and port", "`nil`, message",
      "Error, bad argument #1 to 'datagram' (UNIX address expected)" },
    { "options without an address", "`nil`, message",
      "Error, bad argument #1 to 'datagram' (address expected)" },
    (table.unpack or unpack)(option_failures)),
}

sfn {
  name = "accept", class = "socket", family = "supervise-sockets",
  summary = "Takes a waiting connection, with the peer's credentials for a UNIX socket.",
  signature = "socket:accept()",
  params = {},
  results = {
    { "conn: socket, pid: integer, uid: integer, gid: integer", "a UNIX connection and its " ..
      "peer's process, user and group ids as the kernel recorded them at the connect " ..
      "(`SO_PEERCRED`)" },
    { "conn: socket", "a TCP connection" },
    { "false", "no connection is waiting" },
    { "nil, message: string", "closed object, not a listener, or the system refused" },
  },
  failures = {
    closed_row("socket"),
    { "the socket does not listen", "`nil`, message", "Error, socket %d is not listening",
      "its descriptor" },
    { "accept fails (a connection dropped by its peer before it was taken is skipped)",
      "`nil`, message", "Error, failed to accept on %d: %s", "descriptor, error text" },
    { "the credentials cannot be read; the connection is closed", "`nil`, message",
      "Error, failed to read the peer's credentials: %s", "error text" },
    { "the interpreter has no memory for the call", "`nil`, message", "Error, out of memory" },
  },
  notes = { "The credentials are the kernel's, not the peer's word: a process with " ..
    "`CAP_SYS_ADMIN` alone can name another pid (and `CAP_SETUID`, `CAP_SETGID` other ids)." },
}

sfn {
  name = "send", class = "socket", family = "supervise-sockets",
  summary = "Sends data, and descriptors with it, without waiting.",
  signature = "socket:send(data [, fds [, to]])",
  params = {
    { "data", "string", "the bytes; a datagram is sent whole" },
    { "fds", "table?", "a list of descriptors to pass (`SCM_RIGHTS`), at most 64; the receiver " ..
      "gets copies, the caller keeps its own" },
    { "to", "string?", "for a datagram socket: the UNIX address to send to" },
  },
  results = {
    { "sent: integer", "the bytes sent (a stream may take fewer than given)" },
    { "false", "the socket cannot take it now: nothing was sent" },
    { "nil, message: string", "closed object, bad arguments, or the system refused" },
  },
  failures = {
    closed_row("socket"),
    { "`data` not a string", "`nil`, message", "Error, bad argument #2 to 'send' (string expected)" },
    { "`fds` neither `nil` nor a list of non-negative integers", "`nil`, message",
      "Error, bad argument #3 to 'send' (list of descriptors expected)" },
    { "more than 64 descriptors", "`nil`, message",
      "Error, more than 64 descriptors given to 'send'" },
    { "`to` not a UNIX address", "`nil`, message",
      "Error, bad argument #4 to 'send' (UNIX address expected)" },
    { "`to` too long", "`nil`, message", "Error, socket address '%s' is too long" },
    { "a listener, or a connect not (or not yet) connected", "`nil`, message",
      "Error, socket %d is not connected", "its descriptor" },
    { "descriptors with no data on a stream", "`nil`, message",
      "Error, descriptors need at least one byte of data" },
    { "the send fails (the peer closed: Broken pipe, no signal is raised; a datagram to a " ..
      "name nobody holds: Connection refused or No such file or directory)", "`nil`, message",
      "Error, failed to send on %d: %s", "descriptor, error text" },
  },
}

sfn {
  name = "recv", class = "socket", family = "supervise-sockets",
  summary = "Receives what is there, with passed descriptors and the sender's credentials.",
  signature = "socket:recv([max [, maxfds]])",
  params = {
    { "max", "integer?", "most bytes to take, 1 to 1048576, default 65536; the rest of a " ..
      "datagram is lost" },
    { "maxfds", "integer?", "most descriptors to take, 0 to 64, default 64" },
  },
  results = {
    { "data: string, info: table", "what came: for a stream \"\" means the peer closed (a " ..
      "datagram may be empty). `info.fds`: the descriptors passed with it, new numbers of " ..
      "this process, close-on-exec, the caller's to close; `pid`, `uid`, `gid`: the sender, " ..
      "for a datagram socket; `truncated`: true when a datagram was longer than `max`; " ..
      "`ctrunc`: true when more descriptors came than `maxfds` (the kernel closed the rest)" },
    { "false", "nothing is there yet" },
    { "nil, message: string", "closed object, bad arguments, or the system refused" },
  },
  failures = {
    closed_row("socket"),
    { "`max` not an integer from 1 to 1048576", "`nil`, message",
      "Error, bad argument #2 to 'recv' (size from 1 to 1048576 expected)" },
    { "`maxfds` not an integer from 0 to 64", "`nil`, message",
      "Error, bad argument #3 to 'recv' (count from 0 to 64 expected)" },
    { "a listener, or a connect not (or not yet) connected", "`nil`, message",
      "Error, socket %d is not connected", "its descriptor" },
    { "the receive fails", "`nil`, message", "Error, failed to receive on %d: %s",
      "descriptor, error text" },
    { "the interpreter has no memory for the result; passed descriptors are closed",
      "`nil`, message", "Error, out of memory" },
  },
  notes = { "qemu-user fits a list of descriptors to the room itself: it reports no " ..
    "`ctrunc` and leaves the descriptors beyond `maxfds` open in the process." },
}

sfn {
  name = "name", class = "socket", family = "supervise-sockets",
  summary = "Returns the socket's own address.",
  signature = "socket:name()",
  params = {},
  results = {
    { "address: string", "a UNIX socket's path or \"@name\"; \"\" for one not bound" },
    { "host: string, port: integer", "a TCP socket's numeric host and port" },
    { "nil, message: string", "closed object, or the system refused" },
  },
  failures = {
    closed_row("socket"),
    { "the address cannot be read", "`nil`, message",
      "Error, failed to read the address of socket %d: %s", "descriptor, error text" },
  },
}

sfn {
  name = "fd", class = "socket", family = "supervise-sockets",
  summary = "Returns the socket's descriptor, the `fd` of its events.",
  signature = "socket:fd()",
  params = {},
  results = {
    { "fd: integer", "the descriptor; it belongs to the socket" },
    { "nil, message: string", "closed object" },
  },
  failures = { closed_row("socket") },
}

sfn {
  name = "close", class = "socket", family = "supervise-sockets",
  summary = "Closes the socket; a listener's or a datagram socket's path is removed.",
  signature = "socket:close()",
  params = {},
  results = {
    { "true", "closed" },
    { "nil, message: string", "already closed" },
  },
  failures = { closed_row("socket") },
  notes = { "The path goes only while it is still the file this socket made: a file put " ..
    "there since stays." },
}

sfn {
  name = "notify", class = "child", family = "supervise-readiness",
  summary = "Hands out the child's readiness: its notification socket and readiness pipe.",
  signature = "child:notify()",
  params = {},
  results = {
    { "notification: notify", "a `wait` source for what the plan's `notify` and `ready_fd` " ..
      "set up; the child object no longer holds them" },
    { "nil, message: string", "closed object, or nothing to hand out" },
  },
  failures = {
    closed_row("child"),
    { "the plan had neither `notify` nor `ready_fd`, or they were handed out already",
      "`nil`, message", "Error, child %d has no readiness to hand out", "pid" },
    { "the plan's cgroup cannot be kept open for it (no descriptor left)", "`nil`, message",
      "Error, failed to keep the cgroup of child %d: %s", "pid, error text" },
    { "the interpreter has no memory for the object", "`nil`, message", "Error, out of memory" },
  },
  notes = {
    "`wait` reports, for each datagram the child sends to `NOTIFY_SOCKET`, a `\"notify\"` " ..
    "event: `pid`, `message` (the datagram as sent, up to 4096 bytes, `truncated` true when " ..
    "it was longer), `fields` (every `KEY=value` line: a table of strings, the last of a key " ..
    "kept), and the common ones typed: `ready`, `reloading`, `stopping`, `watchdog` (true " ..
    "for `READY=1`, `RELOADING=1`, `STOPPING=1`, `WATCHDOG=1`), `status` (`STATUS=`), " ..
    "`mainpid` (`MAINPID=`, an integer). Descriptors sent along (`FDSTORE=1`) are closed.",
    "Only datagrams whose sender the kernel names as the child itself (`SCM_CREDENTIALS`, " ..
    "its pid) are reported, or, when the plan gave a `cgroup`, a process that the cgroup's " ..
    "`cgroup.procs` lists when the wait reads the datagram (a daemon the child forked, after " ..
    "the child has ended too; one that has left the cgroup, or ended, by then is not heard); " ..
    "such an event has `sender`, that process's pid. The rest, from other processes (anyone " ..
    "may send to the name), the child's own children outside a cgroup and a `MAINPID` it " ..
    "named included, are dropped without an event. A process with `CAP_SYS_ADMIN` can claim " ..
    "any pid. Without a cgroup, once the child is reaped its pid may go to another process, " ..
    "which would then be heard: close the notification when the child's `\"exit\"` event " ..
    "comes.",
    "For `ready_fd` it reports one `\"ready\"` event: `pid`, `ready` true once the child " ..
    "wrote a line feed (what follows is ignored), false when it closed the descriptor (or " ..
    "ended) before one. The pipe is closed then: a later write of the child meets a closed " ..
    "pipe (`SIGPIPE`, or `EPIPE` where it ignores the signal).",
    "A wait takes at most 8 datagrams of the child at a time; the rest wait for the next. " ..
    "The notification stays usable after the child ended; close it when done.",
  },
}

sfn {
  name = "close", class = "notify", family = "supervise-readiness",
  summary = "Closes the notification socket and the readiness pipe.",
  signature = "notification:close()",
  params = {},
  results = {
    { "true", "closed" },
    { "nil, message: string", "already closed" },
  },
  failures = { closed_row("notification"),
    { "(in `wait`) a notification cannot be read", "`nil`, message",
      "Error, failed to read notifications of child %d: %s", "pid, error text" } },
}

sfn {
  name = "subreaper", family = "supervise-track",
  summary = "Makes this process a child subreaper (or not): orphaned descendants come to it.",
  signature = "subreaper(on)",
  params = { { "on", "boolean", "true to become a subreaper, false to stop being one" } },
  results = {
    { "true", "set" },
    { "nil, message: string", "bad argument, or the system refused" },
  },
  failures = {
    { "`on` not a boolean", "`nil`, message",
      "Error, bad argument #1 to 'subreaper' (boolean expected)" },
    { "the system call fails (some emulators refuse it: `Invalid argument`)", "`nil`, message",
      "Error, failed to set the subreaper: %s", "error text" },
  },
  notes = {
    "`PR_SET_CHILD_SUBREAPER`: a process whose parent ends is given to the nearest " ..
    "ancestor that is a subreaper instead of to init; pass a `reaper` to `wait` to reap them.",
    "The first call with `true` begins the record of launched processes (see `reaper`).",
  },
}

sfn {
  name = "reaper", family = "supervise-track",
  summary = "Makes a wait source that reaps adopted processes and reports their ends.",
  signature = "reaper()",
  params = {},
  results = {
    { "reaper: reaper", "the source" },
    { "nil, message: string", "no memory" },
  },
  failures = { { "no memory", "`nil`, message", "Error, out of memory" } },
  notes = {
    "A wait given the reaper reaps every ended child of this process that it did not " ..
    "launch itself and reports each as `{ kind = \"exit\", pid = ..., status = ..., " ..
    "adopted = true }`, at most 64 per wait (the rest at once in the next). It looks each " ..
    "time a `SIGCHLD` comes during the wait, and when the wait begins. A wait collects its " ..
    "reapers after its other sources, so a child of the script's that the same wait reaps " ..
    "does not stand in front of the adopted ones; a zombie of the script's left unreaped " ..
    "makes each look read every process's `/proc/<pid>/stat` to find what is behind it (once " ..
    "a wait, and again at each `SIGCHLD`).",
    "Processes launched here are never reaped by it: a child of `start` (with or without " ..
    "its object), one of `invoke` with `NOWAIT` (reaped by the script's `waitpid`), and " ..
    "every child present when the record began (the first `subreaper(true)` or `reaper()`). " ..
    "Each launch is recorded with a pidfd: while the pidfd's process exists, running or " ..
    "ended and unreaped, its pid is its own, so the test is exact even when pids are " ..
    "reused. On kernels without `pidfd_open` the pid alone is recorded and dropped once " ..
    "`waitid` no longer finds that child.",
    "Without `subreaper(true)` a reaper still reaps what comes to this process by other " ..
    "means (as process 1, or the init of a pid namespace).",
    "Only `invoke` and `start` record their children: a process this one forks another way " ..
    "(`io.popen`, a C library's own fork) looks adopted and is reaped, so `io.popen`'s " ..
    "close loses its status. `os.execute` waits for its command itself and is not " ..
    "affected.",
    "Example: `supervise.subreaper(true); local orphans = supervise.reaper()` and then " ..
    "`supervise.wait(-1, sigs, orphans, children)`.",
  },
}

sfn {
  name = "close", class = "reaper", family = "supervise-track",
  summary = "Closes the reaper; adopted processes are left unreaped until another reaps them.",
  signature = "reaper:close()",
  params = {},
  results = {
    { "true", "closed" },
    { "nil, message: string", "already closed" },
  },
  failures = { closed_row("reaper") },
}

sfn {
  name = "process", family = "supervise-track",
  summary = "Follows a process given by pid (read from a pid file) through a pidfd.",
  signature = "process(pid)",
  params = { { "pid", "integer", "the process id, above 0" } },
  results = {
    { "process: process", "the process, as it is now: later reuse of its pid cannot be " ..
      "mistaken for it" },
    { "nil, message: string", "bad argument, no such process, or no pidfd here" },
  },
  failures = {
    { "`pid` not an integer above 0", "`nil`, message",
      "Error, bad argument #1 to 'process' (pid expected)" },
    { "no process has that pid", "`nil`, message", "Error, no process %d", "pid" },
    { "the kernel has no `pidfd_open` (before Linux 5.3, some emulators)", "`nil`, message",
      "Error, this kernel has no pidfd_open: process %d cannot be followed", "pid" },
    { "the system refuses otherwise", "`nil`, message", "Error, failed to open process %d: %s",
      "pid, error text" },
  },
  notes = {
    "A wait given the process reports its end once, as `{ kind = \"end\", pid = ... }`; it " ..
    "does not reap it. A child of this process is reaped by whoever reaps it (`wait` on its " ..
    "child object, a reaper, `waitpid`), which has its status.",
    "A pid read from a file names whatever has that pid when `process` is called; check " ..
    "the process (for example its `/proc` entry) after the call, not before.",
  },
}

sfn {
  name = "pid", class = "process", family = "supervise-track",
  summary = "Returns the process id.",
  signature = "process:pid()",
  params = {},
  results = {
    { "pid: integer", "the pid given" },
    { "nil, message: string", "closed object" },
  },
  failures = { closed_row("process") },
}

sfn {
  name = "signal", class = "process", family = "supervise-track",
  summary = "Sends a signal to the process through its pidfd.",
  signature = "process:signal(signal)",
  params = { { "signal", "string|integer", "the signal" } },
  results = {
    { "true", "sent" },
    { "nil, message: string", "closed object, bad signal, ended process, or the system refused" },
  },
  failures = {
    closed_row("process"),
    { "`signal` neither a string nor an integer", "`nil`, message",
      "Error, bad argument #2 to 'signal' (signal expected)" },
    { "unknown signal", "`nil`, message", "Error, unknown signal '%s'" },
    { "the process has ended and was reaped", "`nil`, message",
      "Error, process %d has ended", "pid" },
    { "the system call fails (for example no permission)", "`nil`, message",
      "Error, failed to signal %d: %s", "pid, error text" },
  },
  notes = { "`pidfd_send_signal`: never another process that took the pid since. An ended " ..
    "process not yet reaped can still be sent a signal, which does nothing." },
}

sfn {
  name = "stop", class = "process", family = "supervise-track",
  summary = "Stops the process: a signal, a grace period, SIGKILL, until it has ended.",
  signature = "process:stop([grace [, signal]])",
  params = {
    { "grace", "integer?", "milliseconds to wait after the signal, default 5000; 0 kills " ..
      "at once" },
    { "signal", "string|integer?", "the first signal, default `TERM`" },
  },
  results = {
    { "true", "the process has ended (it was sent `SIGKILL` if the grace ran out); it is " ..
      "not reaped" },
    { "nil, message: string", "closed object, bad arguments, or the system refused" },
  },
  failures = {
    closed_row("process"),
    { "`grace` given but not an integer, or negative", "`nil`, message",
      "Error, bad argument #2 to 'stop' (integer expected)" },
    { "`signal` given but neither a string nor an integer", "`nil`, message",
      "Error, bad argument #3 to 'stop' (signal expected)" },
    { "unknown signal", "`nil`, message", "Error, unknown signal '%s'" },
    { "a signal cannot be sent", "`nil`, message", "Error, failed to signal %d: %s",
      "pid, error text" },
    { "still there 5 s after `SIGKILL`", "`nil`, message", "Error, process %d did not end",
      "pid" },
  },
  blocks = "Up to `grace` after the signal, then up to 5 s after `SIGKILL`.",
  notes = { "The signal is followed by `CONT`, as for a child. A process that has already " ..
    "ended returns true; nothing is sent." },
}

sfn {
  name = "fd", class = "process", family = "supervise-track",
  summary = "Returns the pidfd: readable once the process has ended.",
  signature = "process:fd()",
  params = {},
  results = {
    { "fd: integer", "the pidfd, close-on-exec; it belongs to the object" },
    { "nil, message: string", "closed object" },
  },
  failures = { closed_row("process") },
}

sfn {
  name = "close", class = "process", family = "supervise-track",
  summary = "Closes the pidfd; the process is not touched.",
  signature = "process:close()",
  params = {},
  results = {
    { "true", "closed" },
    { "nil, message: string", "already closed" },
  },
  failures = { closed_row("process") },
}

sfn {
  name = "cgroup", family = "supervise-track",
  summary = "Opens (or makes) a cgroup v2 directory: to hold a service, kill it whole and " ..
    "see it empty.",
  signature = "cgroup(path [, create])",
  params = {
    { "path", "string", "the cgroup's directory, in a cgroup2 file system (for example " ..
      "`/sys/fs/cgroup/unified/web` or `/sys/fs/cgroup/web`)" },
    { "create", "boolean?", "true makes the directory when it is missing (mode 0755 less " ..
      "the umask); the caller removes it, with `os.remove`, once empty" },
  },
  results = {
    { "cgroup: cgroup", "the cgroup" },
    { "nil, message: string", "bad arguments, not a cgroup2 directory, or the system refused" },
  },
  failures = {
    { "`path` not a non-empty string", "`nil`, message",
      "Error, bad argument #1 to 'cgroup' (path expected)" },
    { "`create` given but not a boolean", "`nil`, message",
      "Error, bad argument #2 to 'cgroup' (boolean expected)" },
    { "the path (with `create`, its parent) is not in a cgroup2 file system: none is " ..
      "mounted there; nothing is made", "`nil`, message",
      "Error, '%s' is not in a cgroup2 file system", "path" },
    { "with `create`, the directory cannot be made (for example `Permission denied` where " ..
      "the cgroup is not delegated to this user)", "`nil`, message",
      "Error, cannot create cgroup '%s': %s", "path, error text" },
    { "the directory cannot be opened", "`nil`, message", "Error, cannot open cgroup '%s': %s",
      "path, error text" },
    { "its `cgroup.events` cannot be read (the root cgroup has none)", "`nil`, message",
      "Error, cannot read '%s/cgroup.events': %s", "path, error text" },
  },
  notes = {
    "A wait given the cgroup reports each change of its `populated` state (from " ..
    "`cgroup.events`, through `POLLPRI`) since the last one reported, or since the cgroup " ..
    "was opened: `{ kind = \"cgroup\", path = ..., populated = false }` once the last " ..
    "process in it, or in a cgroup below it, has ended. So a daemon that double-forks is " ..
    "followed to its end.",
  },
}

sfn {
  name = "path", class = "cgroup", family = "supervise-track",
  summary = "Returns the path as given.",
  signature = "cgroup:path()",
  params = {},
  results = {
    { "path: string", "the path" },
    { "nil, message: string", "closed object" },
  },
  failures = { closed_row("cgroup") },
}

sfn {
  name = "procs", class = "cgroup", family = "supervise-track",
  summary = "Lists the processes in the cgroup (`cgroup.procs`).",
  signature = "cgroup:procs()",
  params = {},
  results = {
    { "pids: integer[]", "the pids, possibly none, in the kernel's order" },
    { "nil, message: string", "closed object, or the read failed" },
  },
  failures = {
    closed_row("cgroup"),
    { "`cgroup.procs` cannot be read", "`nil`, message",
      "Error, failed to read '%s/cgroup.procs': %s", "path, error text" },
    { "no memory for a long list", "`nil`, message", "Error, out of memory" },
  },
  notes = { "Processes that have ended are not listed, reaped or not." },
}

sfn {
  name = "add", class = "cgroup", family = "supervise-track",
  summary = "Moves a process into the cgroup: what it forks from then on stays in it.",
  signature = "cgroup:add(member)",
  params = { { "member", "integer|child", "a pid, or a child of `start` (moved only while " ..
    "not reaped, so its pid is its own)" } },
  results = {
    { "true", "moved" },
    { "nil, message: string", "bad argument, ended child, or the kernel refused" },
  },
  failures = {
    closed_row("cgroup"),
    { "neither an integer above 0 nor a child", "`nil`, message",
      "Error, bad argument #2 to 'add' (pid or child expected)" },
    { "a closed child", "`nil`, message", "Error, the child is closed" },
    { "the child was reaped, here or elsewhere", "`nil`, message",
      "Error, child %d has ended", "pid" },
    { "the write to `cgroup.procs` fails (`No such process`, `Permission denied`, ...)",
      "`nil`, message", "Error, failed to move %d into '%s': %s", "pid, path, error text" },
  },
  notes = { "Only the process itself moves; what it forked before stays where it is. A " ..
    "child moved right after `start` may have forked already: a program that must start " ..
    "inside should be held back until it is moved (for example reading its standard input)." },
}

sfn {
  name = "kill", class = "cgroup", family = "supervise-track",
  summary = "Sends SIGKILL to every process in the cgroup and below.",
  signature = "cgroup:kill([each])",
  params = { { "each", "boolean?", "true sends to each listed process in turn even where " ..
    "the kernel has `cgroup.kill`" } },
  results = {
    { "true", "sent; the end is reported by a wait given the cgroup (`populated` false)" },
    { "nil, message: string", "closed object, or the kernel refused" },
  },
  failures = {
    closed_row("cgroup"),
    { "writing `cgroup.kill` fails", "`nil`, message", "Error, failed to kill '%s': %s",
      "path, error text" },
    { "`cgroup.procs` cannot be read", "`nil`, message",
      "Error, failed to read '%s/cgroup.procs': %s", "path, error text" },
    { "member by member: processes are still listed after 100 rounds", "`nil`, message",
      "Error, '%s' is still populated after SIGKILL", "path" },
  },
  blocks = "With `cgroup.kill` (Linux 5.14), not at all. Member by member, until " ..
    "`cgroup.procs` lists none: rounds 10 ms apart, at most 100.",
  notes = { "Member by member, each listed pid is signalled through a pidfd opened for it, " ..
    "and only when `cgroup.procs` still lists it once the pidfd is open, so a process that " ..
    "took a member's pid outside the cgroup is not hit (plain `kill` on kernels without " ..
    "pidfd). Processes forked meanwhile are caught by the next round." },
}

sfn {
  name = "populated", class = "cgroup", family = "supervise-track",
  summary = "Tells whether any process is in the cgroup or below it now.",
  signature = "cgroup:populated()",
  params = {},
  results = {
    { "populated: boolean", "`populated` of `cgroup.events`" },
    { "nil, message: string", "closed object, or the read failed" },
  },
  failures = {
    closed_row("cgroup"),
    { "`cgroup.events` cannot be read", "`nil`, message",
      "Error, failed to read '%s/cgroup.events': %s", "path, error text" },
  },
  notes = { "It does not change what the next wait reports: that compares with the last " ..
    "state a wait reported." },
}

sfn {
  name = "fd", class = "cgroup", family = "supervise-track",
  summary = "Returns the descriptor of its `cgroup.events` (`POLLPRI` on a change).",
  signature = "cgroup:fd()",
  params = {},
  results = {
    { "fd: integer", "the descriptor, close-on-exec; it belongs to the object" },
    { "nil, message: string", "closed object" },
  },
  failures = { closed_row("cgroup") },
}

sfn {
  name = "close", class = "cgroup", family = "supervise-track",
  summary = "Closes its descriptors; the cgroup and its processes stay.",
  signature = "cgroup:close()",
  params = {},
  results = {
    { "true", "closed" },
    { "nil, message: string", "already closed" },
  },
  failures = { closed_row("cgroup") },
}

sfn {
  name = "lock", family = "supervise-locks",
  summary = "Tries once to take a lock file; when refused, says which process holds it.",
  params = { { "path", "string", "the lock file, created when missing" } },
  results = {
    { "lock: lock", "the lock is held; the file now holds one line naming this process" },
    { "false, holder: integer, message: string", "another process holds it: its pid as the " ..
      "kernel's lock gives it (0 when it cannot tell, for a holder in another pid namespace " ..
      "or one holding an open-file lock)" },
    { "nil, message: string", "bad argument, or the file could not be opened or locked" },
  },
  failures = {
    { "`path` not a non-empty string", "`nil`, message",
      "Error, bad argument #1 to 'lock' (path expected)" },
    { "the file cannot be opened or created (a symbolic link is refused with the text of " ..
      "`ELOOP`, a directory with that of `EISDIR`)", "`nil`, message",
      "Error, cannot open '%s': %s", "path, error text" },
    { "the path is a fifo, device or socket, or a file of a kernel file system such as /proc " ..
      "or /sys; it is not opened", "`nil`, message", "Error, '%s' is not a regular file",
      "path" },
    { "the file has more than one link; it is not opened", "`nil`, message",
      "Error, '%s' has more than one link", "path" },
    { "another user's file in a sticky directory that anyone may write, such as /tmp; it is " ..
      "not opened", "`nil`, message",
      "Error, '%s' belongs to another user in a sticky directory", "path" },
    { "the entry was replaced between the look at it and its open", "`nil`, message",
      "Error, '%s' was replaced while being opened", "path" },
    { "held by another process", "`false`, pid, message", "Error, '%s' is locked by %d",
      "path, holder's pid" },
    { "the lock call fails otherwise", "`nil`, message", "Error, failed to lock '%s': %s",
      "path, error text" },
  },
  notes = {
    "The lock is a POSIX record lock on the first 10 bytes, the lock `runwright.waitlock` " ..
    "takes, so the two exclude each other. It is not inherited by children. As with every " ..
    "such lock, it belongs to the process: a second `lock` of the same file in the same " ..
    "process succeeds, and closing any descriptor of the file in this process releases it.",
    "An existing entry is looked at before it is opened, as `runwright.waitlock` looks at " ..
    "it: it is opened only when it is a regular file with one link on no kernel file system " ..
    "and, in a sticky directory that anyone may write, the caller's own; then with " ..
    "`O_NOFOLLOW` and `O_NOCTTY` and without blocking, and the descriptor must show the same " ..
    "file, still with one link. A missing file is created (mode 0644 less the umask), never through an " ..
    "entry that appears meanwhile. So no file is truncated through another name of it, and " ..
    "none whose owner could remove it under the lock.",
    "Once locked, the file is truncated and holds the line `runwright.waitlock` writes when " ..
    "it creates one, \"locked by: PID, at: SECONDS\" and a line feed (monotonic clock), for " ..
    "people; the holder is never read from it.",
  },
}

sfn {
  name = "fd", class = "lock", family = "supervise-locks",
  summary = "Returns the lock file's descriptor.",
  signature = "lock:fd()",
  params = {},
  results = {
    { "fd: integer", "the descriptor; it belongs to the lock" },
    { "nil, message: string", "closed object" },
  },
  failures = { closed_row("lock") },
}

sfn {
  name = "close", class = "lock", family = "supervise-locks",
  summary = "Releases the lock (the file stays).",
  signature = "lock:close()",
  params = {},
  results = {
    { "true", "released" },
    { "nil, message: string", "already closed" },
  },
  failures = { closed_row("lock") },
}

local LOG_OPTIONS = "`stamp`: \"tai64n\" (the default), \"iso\" or \"none\"; `size`: bytes " ..
  "`current` may reach before it is rotated, from 256 (default 1048576); `keep`: rotated files " ..
  "kept, 0 to 100000 (default 10); `age`: seconds after its first line that `current` is " ..
  "rotated even below its size, 0 for never (the default); `line`: the longest line, 16 to " ..
  "65536 bytes (default 2048); `sync`: true to `fdatasync` after every batch of lines " ..
  "(default false); `mode`: the directory's mode when it is made, 0 to 4095 (default 0750)"

sfn {
  name = "log", family = "supervise-logs",
  summary = "Makes a log sink: a directory whose `current` gets stamped lines, rotated by size " ..
    "and age.",
  signature = "log(dir [, options])",
  params = {
    { "dir", "string", "the log directory; made when missing (not its parents)" },
    { "options", "table?", LOG_OPTIONS },
  },
  results = {
    { "sink: log", "the directory is locked and `current` is open for appending" },
    { "nil, message: string", "bad arguments, or the directory cannot be made, opened or locked" },
  },
  failures = {
    { "`dir` not a non-empty string of at most 4000 bytes", "`nil`, message",
      "Error, bad argument #1 to 'log' (path expected)" },
    { "`options` neither `nil` nor a table", "`nil`, message",
      "Error, bad argument #2 to 'log' (table expected)" },
    { "a key of `options` that is none of the above", "`nil`, message",
      "Error, unknown field '%s' to 'log'", "the key, or its type name when not a string" },
    { "a value out of its range or of another type", "`nil`, message",
      "Error, bad field '%s' to 'log' (%s expected)", "the key, what it takes" },
    { "the directory cannot be made, opened, or its `lock` file opened, or `current` opened",
      "`nil`, message", "Error, failed to %s log directory '%s': %s",
      "\"create\", \"open\" or \"lock\", the path, error text" },
    { "another sink, in this process or another, holds the directory", "`nil`, message",
      "Error, log directory '%s' is locked by another sink", "the path" },
    { "no memory for the sink's buffers", "`nil`, message", "Error, out of memory" },
  },
  notes = {
    "A line is written as the stamp and a space (none with \"none\"), the stream's name and " ..
    "\": \" when it has one, the text and a line feed. \"tai64n\" is \"@\" and 24 lower-case " ..
    "hexadecimal digits: 2^62 + 10 + the seconds of the system clock since 1970, in 16, and " ..
    "the nanoseconds in 8; \"iso\" is the UTC time as \"2026-12-25T18:30:00.123456Z\". The " ..
    "lines of one read share its stamp.",
    "A line longer than `line` bytes is cut into pieces of `line` bytes, each followed by " ..
    "\" [cut]\", and the rest, shorter, is the last piece; each piece is a line of the file.",
    "A line that would take `current` past `size` first rotates it (unless it is empty), so " ..
    "every file holds whole lines and at most `size` bytes, or one line alone. Rotation syncs " ..
    "`current`, renames it to \"@\", its stamp in \"tai64n\" form and \".s\" (names sort in " ..
    "time order, and never two alike), opens a new `current`, removes the oldest rotated " ..
    "files beyond `keep`, and syncs the directory. An existing `current` is appended to and " ..
    "counts toward `size`.",
    "The directory is made with `mode` exactly (the umask does not apply); `current` and " ..
    "`lock` with `mode` less its execute bits, less the umask. The lock is a `flock` on " ..
    "`lock`, held until the sink is closed: it excludes a second sink in this process too. " ..
    "As with every `flock`, a process forked meanwhile holds it too until it executes or ends.",
    "A write that fails (a full disk: `No space left on device`) loses no loop time and " ..
    "raises nothing: the batch's lines are dropped and counted, what the write left of them " ..
    "is cut off again so the file keeps whole lines, and the next wait tells it once with a " ..
    "`\"log\"` event with `error`. Every later batch is tried again; the first that is " ..
    "written is told with a `\"log\"` event with `recovered`. Attached streams are read on " ..
    "meanwhile, so a service never blocks on its full pipe.",
    "Memory is fixed when the sink and its streams are made: about 64 KiB and `line` bytes " ..
    "for the sink's output, `line` and 32 KiB bytes for each attached stream.",
    "Example: `local log = supervise.log(\"/var/log/httpd\", { stamp = \"iso\", size = 4e6 })`.",
  },
}

sfn {
  name = "attach", class = "log", family = "supervise-logs",
  summary = "Feeds the sink from a descriptor, which every wait on the sink then reads.",
  signature = "sink:attach(fd [, name])",
  params = {
    { "fd", "integer", "a descriptor to read lines from, such as `child:fd(\"stdout\")`" },
    { "name", "string?", "put before each of its lines, with \": \"; at most 63 bytes" },
  },
  forms = {
    { "sink:attach(child, stream [, name])", {
        { "child", "child", "a child started with a pipe for the stream" },
        { "stream", "string", "`\"stdout\"` or `\"stderr\"`: that pipe is read" },
        { "name", "string?", "as above" },
      }, "the same as `sink:attach(child:fd(stream), name)`" },
  },
  results = {
    { "true", "attached" },
    { "nil, message: string", "closed object, bad arguments, or no room" },
  },
  failures = {
    closed_row("log sink"),
    { "`fd` neither a non-negative integer nor a child", "`nil`, message",
      "Error, bad argument #2 to 'attach' (descriptor or child expected)" },
    { "the child is closed", "`nil`, message", "Error, the child is closed" },
    { "`stream` neither \"stdout\" nor \"stderr\"", "`nil`, message",
      "Error, bad argument #3 to 'attach' (\"stdout\" or \"stderr\" expected)" },
    { "the child has no pipe for the stream (or it was closed)", "`nil`, message",
      "Error, no pipe for %s", "the stream" },
    { "`name` neither `nil` nor a string of at most 63 bytes without a zero byte",
      "`nil`, message", "Error, bad argument #%d to 'attach' (name of at most 63 bytes expected)",
      "3, or 4 after a child and its stream" },
    { "four streams are attached already", "`nil`, message",
      "Error, the log sink has 4 streams already" },
    { "`fd` is not open", "`nil`, message", "Error, descriptor %d is not open" },
    { "it cannot be duplicated otherwise", "`nil`, message",
      "Error, failed to attach descriptor %d: %s", "descriptor, error text" },
    { "no memory for the stream's buffer", "`nil`, message", "Error, out of memory" },
  },
  notes = {
    "The sink reads its own close-on-exec duplicate of `fd`, so the script may close `fd` " ..
    "(`child:closefd`) at once. Each wait that includes the sink reads what is there and " ..
    "writes the whole lines; such a wait goes on without returning, as it does for a wake " ..
    "with nothing to tell.",
    "At the end of the stream (every writer closed, or a read error) the rest is written as " ..
    "a last line, the duplicate is closed and the wait returns a `\"log\"` event with " ..
    "`ended`; the slot is free again.",
  },
}

sfn {
  name = "write", class = "log", family = "supervise-logs",
  summary = "Writes the script's own lines to the sink at once.",
  signature = "sink:write(text [, name])",
  params = {
    { "text", "string|integer", "one line, or several separated by line feeds (a final " ..
      "line feed ends the last; `\"\"` is an empty line)" },
    { "name", "string?", "put before each line, with \": \"; at most 63 bytes" },
  },
  results = {
    { "true", "written" },
    { "nil, message: string", "closed object, bad arguments, or the lines were dropped" },
  },
  failures = {
    closed_row("log sink"),
    { "`text` neither a string nor a number", "`nil`, message",
      "Error, bad argument #2 to 'write' (string expected)" },
    { "`name` neither `nil` nor a string of at most 63 bytes without a zero byte",
      "`nil`, message", "Error, bad argument #3 to 'write' (name of at most 63 bytes expected)" },
    { "the lines were dropped: the write failed, now or since a failure not yet recovered " ..
      "from (the next wait tells the failure once)", "`nil`, message",
      "Error, failed to %s '%s/current': %s",
      "\"write\", \"open\", \"sync\" or \"rotate\", the directory, error text of the first failure" },
  },
}

sfn {
  name = "stats", class = "log", family = "supervise-logs",
  summary = "Returns the sink's counts.",
  signature = "sink:stats()",
  params = {},
  results = {
    { "counts: table", "`written` and `dropped` lines, `cut` pieces, `rotated` files, `size` " ..
      "of `current` in bytes, attached `streams`; each stays at 2147483647 past it" },
    { "nil, message: string", "closed object" },
  },
  failures = { closed_row("log sink") },
}

sfn {
  name = "fd", class = "log", family = "supervise-logs",
  summary = "Returns the descriptor of `current`.",
  signature = "sink:fd()",
  params = {},
  results = {
    { "fd: integer", "the descriptor (-1 while `current` cannot be opened); it belongs to the " ..
      "sink" },
    { "nil, message: string", "closed object" },
  },
  failures = { closed_row("log sink") },
}

sfn {
  name = "close", class = "log", family = "supervise-logs",
  summary = "Writes what its streams hold, syncs `current` and releases the directory.",
  signature = "sink:close()",
  params = {},
  results = {
    { "true", "released" },
    { "nil, message: string", "already closed" },
  },
  failures = { closed_row("log sink") },
  notes = { "What each stream's descriptor holds at that moment is read without waiting " ..
    "(so a service that has ended loses no line), the part of a line left is written as a " ..
    "last line, and the streams' duplicates are closed. A sink that is collected does the " ..
    "same." },
}

sfn {
  name = "lines", family = "supervise-logs",
  summary = "Makes a line reader: a descriptor read line by line, never blocking.",
  signature = "lines(fd [, max])",
  params = {
    { "fd", "integer", "the descriptor, for example a child's pipe" },
    { "max", "integer?", "the longest line handed out whole, 1 to 1048576 (default 4096)" },
  },
  results = {
    { "reader: lines", "made" },
    { "nil, message: string", "bad arguments" },
  },
  failures = {
    { "`fd` not a non-negative integer", "`nil`, message",
      "Error, bad argument #1 to 'lines' (descriptor expected)" },
    { "`max` out of range", "`nil`, message",
      "Error, bad argument #2 to 'lines' (integer from 1 to 1048576 expected)" },
    { "`fd` is not open", "`nil`, message", "Error, descriptor %d is not open" },
    { "it cannot be duplicated otherwise", "`nil`, message",
      "Error, failed to read descriptor %d: %s", "descriptor, error text" },
    { "no memory for its buffer", "`nil`, message", "Error, out of memory" },
  },
  notes = {
    "The reader reads its own close-on-exec duplicate of `fd`, and only when `poll` says a " ..
    "read returns at once, so a blocking descriptor never blocks it. Its buffer holds `max` " ..
    "and 4 KiB bytes.",
    "As a source of `wait` it wakes the wait only for a whole line, a piece of a long one, " ..
    "or the end: a `\"lines\"` event, given again by every wait until `read` has taken them.",
  },
}

sfn {
  name = "read", class = "lines", family = "supervise-logs",
  summary = "Returns the next line, without its line feed, or says there is none yet.",
  signature = "reader:read()",
  params = {},
  results = {
    { "line: string", "the next whole line" },
    { "piece: string, true", "the first `max` bytes of a longer line; its rest follows" },
    { "false", "no whole line yet: the writer has not finished one" },
    { "nil", "end of file, everything handed out (the last line may lack its line feed)" },
    { "nil, message: string", "closed object, or the read failed" },
  },
  failures = {
    closed_row("line reader"),
    { "the read fails (the lines before it are handed out first); a later call reads again",
      "`nil`, message", "Error, failed to read descriptor %d: %s",
      "the descriptor as given, error text" },
  },
}

sfn {
  name = "fd", class = "lines", family = "supervise-logs",
  summary = "Returns the reader's own descriptor.",
  signature = "reader:fd()",
  params = {},
  results = {
    { "fd: integer", "the duplicate it reads; it belongs to the reader" },
    { "nil, message: string", "closed object" },
  },
  failures = { closed_row("line reader") },
}

sfn {
  name = "close", class = "lines", family = "supervise-logs",
  summary = "Closes the reader's descriptor; what it held unread is gone.",
  signature = "reader:close()",
  params = {},
  results = {
    { "true", "released" },
    { "nil, message: string", "already closed" },
  },
  failures = { closed_row("line reader") },
}

sfn {
  name = "pid", family = "supervise-locks",
  summary = "Returns the calling process's id.",
  params = {},
  results = { { "pid: integer", "always" } },
}

sfn {
  name = "ppid", family = "supervise-locks",
  summary = "Returns the parent's process id (1 or a subreaper's once the parent has ended).",
  params = {},
  results = { { "pid: integer", "always" } },
}

sfn {
  name = "signame", family = "supervise-signal-events",
  summary = "Turns a signal number or name into its short name.",
  params = { { "signal", "string|integer", "a signal" } },
  results = {
    { "name: string", "the short name, for example `\"TERM\"` for 15" },
    { "nil, message: string", "not a signal" },
  },
  failures = {
    { "neither a string nor an integer", "`nil`, message",
      "Error, bad argument #1 to 'signame' (signal expected)" },
    { "unknown", "`nil`, message", "Error, unknown signal '%s'" },
  },
  notes = { "Real-time signals are named `\"RTMIN+n\"`." },
}

sfn {
  name = "signum", family = "supervise-signal-events",
  summary = "Turns a signal name or number into its number.",
  params = { { "signal", "string|integer", "a signal" } },
  results = {
    { "number: integer", "the number, for example 15 for `\"TERM\"`" },
    { "nil, message: string", "not a signal" },
  },
  failures = {
    { "neither a string nor an integer", "`nil`, message",
      "Error, bad argument #1 to 'signum' (signal expected)" },
    { "unknown", "`nil`, message", "Error, unknown signal '%s'" },
  },
}

local function fd_row(fname)
  return { "`fd` not an integer from 0", "`nil`, message",
    "Error, bad argument #1 to '" .. fname .. "' (descriptor expected)" }
end

local mode_text = "the mode bits: an integer up to 4095 (`420` or `tonumber(\"644\", 8)` for " ..
  "0644), or a string of up to six octal digits (`\"0644\"`, `\"644\"`, `\"4755\"`); a string " ..
  "is always read as octal"

sfn {
  name = "pipe", family = "supervise-files",
  summary = "Makes a pipe; both ends close on exec, and either or both may be non-blocking.",
  signature = "pipe([nonblock])",
  params = {
    { "nonblock", "boolean|string?", "which ends do not block: `nil` or `false` neither, " ..
      "`true` both, `\"read\"` the read end only, `\"write\"` the write end only" },
  },
  results = {
    { "read: integer, write: integer", "the two ends" },
    { "nil, message: string", "bad argument, or no pipe could be made" },
  },
  failures = {
    { "`nonblock` is none of those", "`nil`, message",
      "Error, bad argument #1 to 'pipe' (boolean, 'read' or 'write' expected)" },
    { "the pipe cannot be made (no descriptor left, say) or an end's mode set; nothing is " ..
      "left open", "`nil`, message", "Error, failed to make a pipe: %s", "error text" },
  },
  notes = {
    "Both ends have `O_CLOEXEC`: a program started later gets one only as a stream of its " ..
    "plan (`stdin = read`, say), where the copy it is given has no such flag. The " ..
    "non-blocking mode is each end's own, so a supervisor can keep its read end " ..
    "non-blocking while the child writes to a blocking one. An end given to a child keeps " ..
    "its mode there: the mode belongs to the end, shared by every copy of it.",
    "The ends are plain descriptors: nothing closes them when they are dropped.",
  },
}

sfn {
  name = "mkfifo", family = "supervise-files",
  summary = "Makes a FIFO (named pipe) at a path.",
  signature = "mkfifo(path [, mode])",
  params = {
    { "path", "string", "where; a non-empty string; an existing entry is not replaced" },
    { "mode", "integer|string?", mode_text .. "; less the umask; default 0600" },
  },
  results = {
    { "true", "made" },
    { "nil, message: string", "bad argument, or it could not be made" },
  },
  failures = {
    { "`path` not a non-empty string without a zero byte", "`nil`, message",
      "Error, bad argument #1 to 'mkfifo' (path expected)" },
    { "`mode` given and not a mode", "`nil`, message",
      "Error, bad argument #2 to 'mkfifo' (mode expected)" },
    { "the call fails (the entry exists, the directory is missing or not writable)",
      "`nil`, message", "Error, failed to mkfifo '%s': %s", "path, error text" },
  },
}

sfn {
  name = "chmod", family = "supervise-files",
  summary = "Sets the mode bits of an entry, never of what a symbolic link in its place names.",
  signature = "chmod(path, mode)",
  params = {
    { "path", "string", "the entry; a non-empty string" },
    { "mode", "integer|string", mode_text .. "; set exactly, the umask does not apply" },
  },
  results = {
    { "true", "set" },
    { "nil, message: string", "bad argument, or the mode could not be set" },
  },
  failures = {
    { "`path` not a non-empty string without a zero byte", "`nil`, message",
      "Error, bad argument #1 to 'chmod' (path expected)" },
    { "`mode` not a mode", "`nil`, message", "Error, bad argument #2 to 'chmod' (mode expected)" },
    { "the entry is a symbolic link: nothing is changed (the text of `ELOOP`); or it is " ..
      "missing, or the caller may not change it", "`nil`, message",
      "Error, failed to chmod '%s': %s", "path, error text" },
  },
  notes = {
    "Symbolic links in the directories on the way are followed; one at the end is refused, " ..
    "so a link that a service's user plants where its supervisor sets a mode does not pass " ..
    "the change on to another file. The entry is named through a descriptor that only " ..
    "names it (`O_PATH`): a FIFO or device is not opened, and the mode is set through that " ..
    "descriptor's entry in `/proc/self/fd`, which must be mounted.",
    "As `chmod(2)`: without `CAP_FSETID` the kernel clears the set-group-ID bit of a file " ..
    "whose group is not one of the caller's.",
  },
}

sfn {
  name = "chown", family = "supervise-files",
  summary = "Sets the owner and group of an entry, by number or name, never through a " ..
    "symbolic link in its place.",
  signature = "chown(path, user, group)",
  params = {
    { "path", "string", "the entry; a non-empty string" },
    { "user", "integer|string?", "the new owner: a uid from 0, or a user name (a string is " ..
      "always a name, digits too); `nil` leaves the owner" },
    { "group", "integer|string?", "the new group: a gid from 0, or a group name; `nil` " ..
      "leaves the group" },
  },
  results = {
    { "true", "set" },
    { "nil, message: string", "bad argument, unknown name, or the owner could not be set" },
  },
  failures = {
    { "`path` not a non-empty string without a zero byte", "`nil`, message",
      "Error, bad argument #1 to 'chown' (path expected)" },
    { "`user` neither `nil`, an integer from 0, nor a non-empty string without a zero byte",
      "`nil`, message", "Error, bad argument #2 to 'chown' (user expected)" },
    { "`group` the same", "`nil`, message", "Error, bad argument #3 to 'chown' (group expected)" },
    { "no user or group of that name; nothing is changed", "`nil`, message",
      "Error, unknown %s '%s'", "`user` or `group`, the name" },
    { "the user or group database cannot be read", "`nil`, message",
      "Error, cannot look up %s '%s': %s", "`user` or `group`, the name, error text" },
    { "the entry is a symbolic link: nothing is changed (the text of `ELOOP`); or it is " ..
      "missing, or the caller may not give it away (`EPERM` without `CAP_CHOWN`)",
      "`nil`, message", "Error, failed to chown '%s': %s", "path, error text" },
  },
  notes = {
    "Both arguments are checked before either name is looked up (`getpwnam_r`, " ..
    "`getgrnam_r`, so through the system's name services). A name gives that user's uid " ..
    "only, not its primary group: name the group as well.",
    "Symbolic links on the way are followed and one at the end is refused, as for `chmod`: " ..
    "neither the link nor its target changes hands. The change is made through a descriptor " ..
    "that only names the entry, so a FIFO or device is not opened. As `chown(2)`, it clears " ..
    "the set-user-ID and set-group-ID bits of an executable file.",
  },
}

sfn {
  name = "fsync", family = "supervise-files",
  summary = "Flushes a descriptor's file, data and status, to its device.",
  signature = "fsync(fd)",
  params = { { "fd", "integer", "the descriptor" } },
  results = {
    { "true", "flushed" },
    { "nil, message: string", "bad argument, or the flush failed" },
  },
  failures = {
    fd_row("fsync"),
    { "the call fails: `EINVAL` for a pipe, FIFO or socket, `EBADF` for a closed descriptor, " ..
      "`EIO` for a write the device lost", "`nil`, message", "Error, failed to fsync(%d): %s",
      "descriptor, error text" },
  },
  blocks = "Until the device has the data.",
}

sfn {
  name = "fdatasync", family = "supervise-files",
  summary = "Flushes a descriptor's data, and only the status it needs to read it back.",
  signature = "fdatasync(fd)",
  params = { { "fd", "integer", "the descriptor" } },
  results = {
    { "true", "flushed" },
    { "nil, message: string", "bad argument, or the flush failed" },
  },
  failures = {
    fd_row("fdatasync"),
    { "the call fails, as for `fsync`", "`nil`, message", "Error, failed to fdatasync(%d): %s",
      "descriptor, error text" },
  },
  blocks = "Until the device has the data.",
}

sfn {
  name = "writeall", family = "supervise-files",
  summary = "Writes all of a string, across short writes and interruptions; on a failure " ..
    "says how much went.",
  signature = "writeall(fd, data [, timeout])",
  params = {
    { "fd", "integer", "the descriptor" },
    { "data", "string", "the bytes; `\"\"` writes nothing and returns 0" },
    { "timeout", "integer?", "for a non-blocking descriptor: milliseconds to wait in all " ..
      "for room when it is full; -1 waits without a limit; `nil` or 0 does not wait" },
  },
  results = {
    { "count: integer", "everything was written: `count` is the length of `data`" },
    { "nil, message: string, written: integer, code: string", "not everything: `written` " ..
      "bytes went (the first ones of `data`); `code` is `\"again\"` when the descriptor was " ..
      "full (and the time-out, if any, passed), so the rest may be written later, else " ..
      "`\"error\"`" },
    { "nil, message: string", "bad argument; nothing was written" },
  },
  failures = {
    fd_row("writeall"),
    { "`data` not a string", "`nil`, message",
      "Error, bad argument #2 to 'writeall' (string expected)" },
    { "`timeout` given and not an integer from -1", "`nil`, message",
      "Error, bad argument #3 to 'writeall' (time-out expected)" },
    { "a non-blocking descriptor is full and `timeout` is `nil` or 0", "`nil`, message, " ..
      "written, `\"again\"`", "Error, failed to write(%d): %s",
      "descriptor, the text of `EAGAIN`" },
    { "a non-blocking descriptor stayed full until the time-out", "`nil`, message, written, " ..
      "`\"again\"`", "Error, timed out writing to %d", "descriptor" },
    { "a write fails otherwise (`EPIPE` for a pipe with no reader, `EBADF`, `ENOSPC`, ...)",
      "`nil`, message, written, `\"error\"`", "Error, failed to write(%d): %s",
      "descriptor, error text" },
  },
  blocks = "On a blocking descriptor, until everything is written (the kernel's wait; " ..
    "`timeout` does not bound it). On a non-blocking one, up to `timeout` in all, in `poll`; " ..
    "an interrupted write or poll goes on for the time left.",
  notes = {
    "A write to a pipe or socket whose reader has gone raises `SIGPIPE`, which ends the " ..
    "process by default. Take `PIPE` into a signal set (or ignore it) and the write reports " ..
    "`EPIPE` instead, with the count written before it.",
    "The descriptor's offset moves as `write(2)` moves it; nothing is seeked.",
  },
}

sfn {
  name = "read", family = "supervise-files",
  summary = "Reads what a descriptor has, up to a size; tells nothing yet, end of file and " ..
    "a failure apart by a word.",
  signature = "read(fd [, size])",
  params = {
    { "fd", "integer", "the descriptor" },
    { "size", "integer?", "most bytes to take, 1 to 33554432; default 65536" },
  },
  results = {
    { "data: string", "1 to `size` bytes, as one `read(2)` gave them" },
    { "nil, message: string, code: string", "no data: `code` is `\"again\"` (a non-blocking " ..
      "descriptor has nothing yet), `\"eof\"` (end of file: every writer of a pipe is gone, " ..
      "or the file is read to its end) or `\"error\"` (the read failed)" },
    { "nil, message: string", "bad argument" },
  },
  failures = {
    fd_row("read"),
    { "`size` given and not an integer from 1 to 33554432", "`nil`, message",
      "Error, bad argument #2 to 'read' (size from 1 to 33554432 expected)" },
    { "the buffer cannot be allocated, or the interpreter has no memory for the data (the " ..
      "bytes read are then lost)", "`nil`, message", "Error, out of memory" },
    { "a non-blocking descriptor has nothing yet", "`nil`, message, `\"again\"`",
      "Error, failed to read(%d): %s", "descriptor, the text of `EAGAIN`" },
    { "end of file", "`nil`, message, `\"eof\"`", "Error, end of file on %d", "descriptor" },
    { "the read fails otherwise (`EBADF`, `EISDIR`, `EIO`, ...)", "`nil`, message, " ..
      "`\"error\"`", "Error, failed to read(%d): %s", "descriptor, error text" },
  },
  blocks = "On a blocking descriptor, until data or end of file (an interrupted read goes " ..
    "on). Wait for a descriptor with `wait` first to read without blocking.",
  notes = {
    "Example: `local data, err, code = supervise.read(fd)`, then `if code == \"again\" then` " ..
    "wait for more, `if code == \"eof\" then` close it.",
  },
}

return R
