-- runwright.supervise under system failures made by the fault interposer: results,
-- messages, and what a failing call leaves behind (descriptors, children, masks).
local H = require "helpers"

local lib, why = H.fault_lib()
if not lib then
  pending("fault injection needs the interposer preloaded: " .. why)
  return
end

-- System call and fcntl numbers differ between the targets: by the interposer's ELF
-- machine (x86-64, 32-bit ARM, AArch64).
local machine = H.read_file(lib):byte(19)
local NR = ({
  [0x3e] = { setgroups = 116, setgid = 106, setuid = 105, F_GETLK = 5, F_SETLK = 6, prlimit64 = 302, capset = 126,
    F_GETFL = 3, F_SETFL = 4 },
  [0x28] = { setgroups = 206, setgid = 214, setuid = 213, F_GETLK = 12, F_SETLK = 13, prlimit64 = 369, capset = 185,
    F_GETFL = 3, F_SETFL = 4 },
  [0xb7] = { setgroups = 159, setgid = 144, setuid = 146, F_GETLK = 5, F_SETLK = 6, prlimit64 = 261, capset = 91,
    F_GETFL = 3, F_SETFL = 4 },
})[machine]
assert(NR, "no system call numbers for ELF machine " .. tostring(machine))

local E = {
  EPERM = "Operation not permitted", ENOENT = "No such file or directory", EIO = "Input/output error",
  ECHILD = "No child processes", EAGAIN = "Resource temporarily unavailable",
  ENOMEM = "Cannot allocate memory", EACCES = "Permission denied", EINVAL = "Invalid argument",
  EMFILE = "Too many open files", ENOSPC = "No space left on device", ENOLCK = "No locks available",
  EBADF = "Bad file descriptor", ESRCH = "No such process",
}

-- Runs the cases in one child interpreter. Each case: { rules, "Lua expression",
-- expect = { values }, fired = faults that must fire (default: at least one), fds and
-- kids left (default 0) }. The expression may be a function body's return list.
local function check_cases(setup, cases)
  local code = { 'sv = require "runwright.supervise"\n', setup or "" }
  for _, c in ipairs(cases) do
    code[#code + 1] = string.format("emit(faulted(%q, function() return %s end))\n", c[1], c[2])
  end
  local rc, recs, err = H.fault_run(table.concat(code))
  assert.are.equal(0, rc, err)
  assert.are.equal(#cases, #recs, err)
  for i, c in ipairs(cases) do
    local r, what = recs[i], string.format("case %d (%s: %s)", i, c[1], c[2])
    assert.is_nil(r.err, what .. " raised: " .. tostring(r.err))
    assert.are.equal(#c.expect, r.n, what .. " result count")
    for j, want in ipairs(c.expect) do
      if type(want) == "string" and want:sub(1, 1) == "~" then
        assert.is_truthy(type(r[j]) == "string" and r[j]:match(want:sub(2)), what .. " result " .. j .. ": " .. tostring(r[j]))
      else
        assert.are.same(want, r[j], what .. " result " .. j)
      end
    end
    if c.fired then
      assert.are.equal(c.fired, r.fired, what .. " faults fired")
    else
      assert.is_true(r.fired >= 1, what .. " no fault fired")
    end
    assert.are.equal(c.fds or 0, r.fds, what .. " descriptors left")
    assert.are.equal(c.kids or 0, r.kids, what .. " children left")
  end
  return recs
end

local dir
before_each(function() dir = H.tmpdir("svfault") end)
after_each(function() H.rmtree(dir) end)

-- Lua code for the child: starts plan, and for a child that started, stops and closes
-- it, returning "started" and the status; otherwise the failure.
local starter = [[
function started(plan)
  local c, e = sv.start(plan)
  if not c then return c, e end
  local st = c:stop(5000)
  c:close()
  return "started", st
end
-- starts plan, waits for its end and returns "ended" and the status
function finished(plan)
  local c, e = sv.start(plan)
  if not c then return c, e end
  local ev = sv.wait(-1, c)
  c:close()
  return "ended", ev[1].status
end
-- a new child's events: how many, the first status, and whether SIGCHLD stays blocked
function exit_of(plan, pause)
  local c = assert(sv.start(plan))
  if pause then rw.msleep(pause) end
  local ev = sv.wait(-1, c)
  c:close()
  return #ev, ev[1].status, mask_has(17)
end
-- the wait's failure for a new child (with its pid shown as PID), the next wait's,
-- and whether SIGCHLD stays blocked
function wait_fails(plan)
  local c = assert(sv.start(plan))
  local pid = c:pid()
  local r = { sv.wait(-1, c) }
  local again = { sv.wait(-1, c) }
  c:stop(1000)
  c:close()
  rw.waitpid(pid, false)
  return r[1], (r[2]:gsub(pid, "PID")), again[2], mask_has(17)
end
-- the results of signalling a new child (its pid shown as PID), which is then stopped
function signal_of(plan, sig)
  local c = assert(sv.start(plan))
  local pid = c:pid()
  local r = { c:signal(sig) }
  c:stop(5000)
  c:close()
  return r[1], (tostring(r[2]):gsub(pid, "PID"))
end
-- lock(path), closing a lock that was taken
function try_lock(path)
  local function keep(...)
    local l = ...
    if l then
      l:close()
      return "locked"
    end
    return ...
  end
  return keep(sv.lock(path))
end
-- a new watch set's read
function watch_read(path)
  local w = assert(sv.watch(256, nil, path))
  local r = { w:read() }
  w:close()
  return r[1], r[2]
end
-- whether signal n is blocked, as /proc shows it (false under qemu-user, whose
-- /proc shows its own mask, not its guest's)
function mask_has(n)
  local f = io.open("/proc/self/status")
  local status = f:read("*a")
  f:close()
  if status:match("^Name:%s*qemu") then return false end
  local hex = status:match("SigBlk:%s*(%x+)")
  local i = #hex - math.floor((n - 1) / 4)
  return math.floor(tonumber(hex:sub(i, i), 16) / 2 ^ ((n - 1) % 4)) % 2 == 1
end
]]

describe("faults in signal sets", function()
  it("take nothing when the signalfd cannot be made, and report a failing read", function()
    check_cases(starter, {
      { "signalfd:1:EMFILE", "sv.signals('USR1')", expect = { nil, "Error, failed to create signalfd: " .. E.EMFILE } },
      -- nothing was taken: the signal can be taken afterwards
      { "read:1:EIO", "(function() local s = assert(sv.signals('USR1')); local r = { s:read() }; s:close(); return unpack(r) end)()",
        expect = { nil, "Error, failed to read signals: " .. E.EIO } },
      { "read:1:EINTR", "(function() local s = assert(sv.signals('USR1')); local r = s:read(); s:close(); return #r end)()",
        expect = { 0 } },
    })
  end)
end)

describe("faults in watch sets", function()
  it("release everything when a part of the set cannot be had", function()
    check_cases(starter, {
      { "malloc:1:ENOMEM", string.format("sv.watch(256, nil, %q)", dir), expect = { nil, "Error, out of memory" } },
      { "inotify_init1:1:EMFILE", string.format("sv.watch(256, nil, %q)", dir),
        expect = { nil, "Error, failed to init inotify: " .. E.EMFILE } },
      { "inotify_add_watch:2:ENOSPC", string.format("sv.watch(256, nil, %q, '/')", dir),
        expect = { nil, "Error, failed to watch '/': " .. E.ENOSPC } },
      { "strdup:1:ENOMEM", string.format("sv.watch(256, nil, %q)", dir),
        expect = { nil, "Error, failed to watch '" .. dir .. "': " .. E.ENOMEM } },
      { "realloc:1:ENOMEM", string.format("sv.watch(256, nil, %q)", dir),
        expect = { nil, "Error, failed to watch '" .. dir .. "': " .. E.ENOMEM } },
      { "regcomp:1:12", "sv.watch(256, 'x')", expect = { nil, "Error, failed to compile regex 'x': 12" } },
      { "read:1:EIO", string.format("watch_read(%q)", dir),
        expect = { nil, "~^Error, inotify read %d+ has failed: " .. E.EIO .. "$" } },
    })
  end)
end)

describe("faults in the wait", function()
  it("resumes an interrupted wait and reports a failing one", function()
    check_cases(starter, {
      { "poll:1:EINTR", "#sv.wait(0)", expect = { 0 } },
      { "poll:1:EIO", "sv.wait(0)", expect = { nil, "Error, failed to wait: " .. E.EIO } },
      { "poll:1:=0", "#sv.wait(10)", expect = { 0 } },
    })
  end)

  it("tells a child's end through SIGCHLD where pidfd_open is refused, and puts the mask back", function()
    local recs = check_cases(starter, {
      { "syscall/434:*:ENOSYS",
        "exit_of{ 'sh', '-c', 'exit 4' }",
        expect = { 1, 1024, false } },
      -- from the first refusal on, the module asks no more: no fault fires below
      -- a child that ends before the wait blocks SIGCHLD is found by the look before it
      { "syscall/434:*:ENOSYS",
        "exit_of({ 'true' }, 200)", expect = { 1, 0, false }, fired = 0 },
      { "syscall/434:*:ENOSYS,signalfd:1:EMFILE",
        "wait_fails{ 'true' }",
        expect = { nil, "Error, failed to wait: " .. E.EMFILE, "Error, failed to wait: " .. E.EMFILE, false }, fired = 1 },
      -- the stop's grace waits through SIGCHLD too
      { "syscall/434:*:ENOSYS",
        "(function() local c = assert(sv.start{ 'sleep', '30' }); local st = c:stop(5000); c:close(); return st, mask_has(17) end)()",
        expect = { 15, false }, fired = 0 },
    })
    assert.is_not_nil(recs)
  end)

  it("resumes an interrupted reap, and drops a child the system no longer has", function()
    check_cases(starter, {
      { "waitpid:1:EINTR",
        "(function() local c = assert(sv.start{ 'true' }); local ev = sv.wait(-1, c); c:close(); return #ev, ev[1].status end)()",
        expect = { 1, 0 } },
      { "waitpid:1:ECHILD",
        "wait_fails{ 'true' }",
        expect = { nil, "Error, failed to waitpid(PID): " .. E.ECHILD, "Error, nothing to wait for", false } },
    })
  end)
end)

describe("faults in start", function()
  it("closes what it opened when the parent's part fails", function()
    check_cases(starter, {
      { "pipe2:1:EMFILE", "started{ 'true', stdout = 'pipe' }", expect = { nil, "Error, failed to create pipes: " .. E.EMFILE } },
      { "pipe2:2:EMFILE", "started{ 'true', stdout = 'pipe' }", expect = { nil, "Error, failed to create pipes: " .. E.EMFILE } },
      { "pipe2:1:EMFILE", "started{ 'true' }", expect = { nil, "Error, failed to create pipes: " .. E.EMFILE } },
      { "open:1:EMFILE", "started{ 'true', stdin = 'null', stdout = 'pipe' }",
        expect = { nil, "Error, failed to open '/dev/null': " .. E.EMFILE } },
      { "open/1:1:ENOSPC", string.format("started{ 'true', stdout = { path = %q } }", dir .. "/out"),
        expect = { nil, "Error, failed to open '" .. dir .. "/out': " .. E.ENOSPC } },
      { "clone:1:EAGAIN", "started{ 'true', stdout = 'pipe' }",
        expect = { nil, "Error, failed to fork child process: " .. E.EAGAIN } },
      { "syscall/434:1:EMFILE", "finished{ 'sh', '-c', 'exit 2' }", expect = { "ended", 512 } },
    })
  end)

  it("reports the child's step that failed, and reaps the child", function()
    check_cases(starter, {
      { "setsid:1:EPERM", "started{ 'true', group = 'session' }",
        expect = { nil, "Error, failed to start 'true' (session): " .. E.EPERM } },
      { "dup2:1:EBADF", "started{ 'true', stdin = 'null' }", expect = { nil, "Error, failed to start 'true' (stdin): " .. E.EBADF } },
      { "dup2:1:EBADF", "started{ 'true', stdout = 'null' }", expect = { nil, "Error, failed to start 'true' (stdout): " .. E.EBADF } },
      { "dup2:1:EBADF", "started{ 'true', stderr = 'stdout' }", expect = { nil, "Error, failed to start 'true' (stderr): " .. E.EBADF } },
      { "prctl/1:1:EINVAL", "started{ 'true', pdeathsig = 'TERM' }",
        expect = { nil, "Error, failed to start 'true' (pdeathsig): " .. E.EINVAL } },
      { "chdir:1:EACCES", "started{ 'true', cwd = '/' }", expect = { nil, "Error, failed to start 'true' (cwd): " .. E.EACCES } },
      { "syscall/" .. NR.setgroups .. ":1:EINVAL", "started{ 'true', gid = 0 }",
        expect = { nil, "Error, failed to start 'true' (groups): " .. E.EINVAL } },
      { "syscall/" .. NR.setgid .. ":1:EPERM", "started{ 'true', gid = 0 }",
        expect = { nil, "Error, failed to start 'true' (gid): " .. E.EPERM } },
      -- (no groups: a caller that may not set them has exactly those)
      { "syscall/" .. NR.setuid .. ":1:EPERM", "started{ 'true', uid = 65534, groups = {} }",
        expect = { nil, "Error, failed to start 'true' (uid): " .. E.EPERM } },
      { "syscall/" .. NR.prlimit64 .. ":1:EPERM", "started{ 'true', limits = { core = 0 } }",
        expect = { nil, "Error, failed to start 'true' (limits): " .. E.EPERM } },
      { "sched_setscheduler:1:EPERM", "started{ 'true', sched = 'batch' }",
        expect = { nil, "Error, failed to start 'true' (sched): " .. E.EPERM } },
      { "prctl/24:1:EPERM", "started{ 'true', capabilities = { 'kill' } }",
        expect = { nil, "Error, failed to start 'true' (capabilities): " .. E.EPERM } },
      { "prctl/8:1:EINVAL", "started{ 'true', uid = 65534, groups = {}, ambient = { 'kill' } }",
        expect = { nil, "Error, failed to start 'true' (ambient): " .. E.EINVAL } },
      { "syscall/" .. NR.capset .. ":1:EPERM", "started{ 'true', ambient = { 'kill' } }",
        expect = { nil, "Error, failed to start 'true' (ambient): " .. E.EPERM } },
      { "prctl/38:1:EINVAL", "started{ 'true', no_new_privs = true }",
        expect = { nil, "Error, failed to start 'true' (no_new_privs): " .. E.EINVAL } },
      -- a lower priority refused leaves the child running as it is
      { "nice:*:EPERM,sched_setscheduler:1:EPERM", "finished{ 'sh', '-c', 'exit 6', lowpri = true }",
        expect = { "ended", 1536 } },
    })
  end)

  it("reports a failing signal and goes on stopping", function()
    check_cases(starter, {
      { "killpg:1:EPERM", "signal_of({ 'sleep', '30' }, 'TERM')",
        expect = { nil, "Error, failed to signal PID: " .. E.EPERM } },
      -- a child alone is signalled through its pidfd, or by pid where there is none
      { "syscall/424:1:EPERM", "signal_of({ 'sleep', '30', group = 'inherit' }, 'TERM')",
        expect = { nil, "Error, failed to signal PID: " .. E.EPERM } },
      { "syscall/434:*:ENOSYS,kill:1:EPERM", "signal_of({ 'sleep', '30', group = 'inherit' }, 'TERM')",
        expect = { nil, "Error, failed to signal PID: " .. E.EPERM }, fired = 2 },
      { "killpg/15:1:EPERM", "(function() local c = assert(sv.start{ 'sleep', '30' }); local st = c:stop(200); c:close(); return st end)()",
        expect = { 9 } },
      { "waitpid:1:EINTR", "(function() local c = assert(sv.start{ 'sleep', '30' }); local st = c:stop(5000); c:close(); return st end)()",
        expect = { 15 } },
      -- a child that ignores TERM, so that the grace is surely waited for
      { "poll:1:EINTR", "(function() local c = assert(sv.start{ 'perl', '-e', " ..
        "'$SIG{TERM} = q(IGNORE); $| = 1; print qq(r\\n); sleep 30', stdout = 'pipe' }); " ..
        "rw.nonblock(c:fd('stdout'), false); rw.readfd(c:fd('stdout'), 2); " ..
        "local st = c:stop(300); c:close(); return st end)()",
        expect = { 9 } },
      -- the kill of a reaped leader's group refused: the exit is reported all the same
      { "killpg/9:1:EPERM", "finished{ 'sh', '-c', 'exit 4' }", expect = { "ended", 1024 }, fired = 1 },
      { "killpg/9:1:EPERM", "(function() local c = assert(sv.start{ 'sh', '-c', 'exit 5' }); " ..
        "local st = c:status(); while not st do rw.msleep(5); st = c:status() end; c:close(); return st end)()",
        expect = { 1280 }, fired = 1 },
      -- a leader left in the caller's group is reaped without a kill
      { "killpg:*:EPERM,kill:*:EPERM", "finished{ 'sh', '-c', 'exit 4', group = 'inherit' }",
        expect = { "ended", 1024 }, fired = 0 },
    })
  end)
end)

describe("faults in a cgroup's kill", function()
  it("empties the cgroup one process at a time where the kernel has no cgroup.kill", function()
    local lfs = require "lfs"
    local base
    for mnt in (H.read_file("/proc/mounts") or ""):gmatch("%S+ (%S+) cgroup2 ") do
      if not base and H.is_root() and lfs.mkdir(mnt .. "/rw-fault-" .. H.pid()) then base = mnt end
    end
    if not base then
      pending("needs root and a writable cgroup v2 mount")
      return
    end
    local cg_dir = base .. "/rw-fault-" .. H.pid()
    -- the first openat of the module is the start's cgroup.procs, the second the stop's
    -- cgroup.kill
    local ok, err = pcall(check_cases, string.format([[
      D = %q
      function procs()
        local f = io.open(D .. "/cgroup.procs")
        local n = 0
        for _ in f:read("*a"):gmatch("%%d+") do n = n + 1 end
        f:close()
        return n
      end
      function in_cgroup()
        local c = assert(sv.start{ "sh", "-c", "setsid sleep 60 & sleep 60 & wait", cgroup = D })
        for _ = 1, 1000 do
          if procs() == 3 then break end
          os.execute("sleep 0.01")
        end
        local st = c:stop(100)
        c:close()
        for _ = 1, 1000 do
          if procs() == 0 then break end
          os.execute("sleep 0.01")
        end
        return st, procs()
      end
    ]], cg_dir), {
      { "openat:2:ENOENT", "in_cgroup()", expect = { 15, 0 }, fired = 1 },
    })
    H.wait_until(function() return lfs.rmdir(cg_dir) end, 5000)
    assert(ok, err)
  end)
end)

describe("faults in the lock", function()
  it("closes the file when opening or locking it fails", function()
    local p = dir .. "/lock"
    local function try(extra)
      return string.format("try_lock(%q)%s", p, extra or "")
    end
    check_cases(starter, {
      { "open:1:EMFILE", try(), expect = { nil, "Error, cannot open '" .. p .. "': " .. E.EMFILE } },
      { "fstat:1:EIO", try(), expect = { nil, "Error, cannot open '" .. p .. "': " .. E.EIO } },
      { "fcntl/" .. NR.F_SETLK .. ":1:ENOLCK", try(), expect = { nil, "Error, failed to lock '" .. p .. "': " .. E.ENOLCK } },
      -- refused, and free when asked who holds it: tried again
      { "fcntl/" .. NR.F_SETLK .. ":1:EAGAIN", try(), expect = { "locked" } },
      { "fcntl/" .. NR.F_SETLK .. ":*:EAGAIN", try(), expect = { nil, "Error, failed to lock '" .. p .. "': " .. E.EAGAIN } },
      { "fcntl/" .. NR.F_SETLK .. ":1:EAGAIN,fcntl/" .. NR.F_GETLK .. ":1:EIO", try(),
        expect = { nil, "Error, failed to lock '" .. p .. "': " .. E.EIO } },
    })
  end)
end)

describe("faults in pipes, syncs, reads and writes", function()
  local plumbing = [[
local function packed(...) return { n = select("#", ...), ... } end
-- a pipe's ends after pipe(mode), or its failure
function pipe_of(mode)
  local r, w = sv.pipe(mode)
  if not r then return r, w end
  rw.closefd(r)
  rw.closefd(w)
  return "made"
end
-- writeall of n bytes to a new pipe (full first when full is true): its results with
-- the descriptor shown as FD, and whether the reader then got exactly what it reports
function write_of(n, timeout, full)
  local r, w = assert(sv.pipe(full and "write" or nil))
  assert(rw.pipesize(w, 65536))
  if full then assert(rw.writefd(w, string.rep("f", 65536))) end
  local data = string.rep("0123456789", n / 10)
  local res = packed(sv.writeall(w, data, timeout))
  rw.nonblock(r, true)
  local got = {}
  while true do
    local d = sv.read(r)
    if not d then break end
    got[#got + 1] = d
  end
  got = table.concat(got):sub(full and 65537 or 1)
  rw.closefd(r)
  rw.closefd(w)
  local sent = res[1] or res[3]
  if type(res[2]) == "string" then res[2] = res[2]:gsub(w, "FD") end
  return got == data:sub(1, sent), unpack(res, 1, res.n)
end
-- read of a pipe holding "abc", its descriptor shown as FD
function read_of(size)
  local r, w = assert(sv.pipe())
  assert(rw.writefd(w, "abc"))
  local res = packed(sv.read(r, size))
  rw.closefd(r)
  rw.closefd(w)
  if type(res[2]) == "string" then res[2] = res[2]:gsub(r, "FD") end
  return unpack(res, 1, res.n)
end
function sync_of(path)
  local fd = assert(rw.open(path, 66))
  local res = packed(sv.fsync(fd))
  rw.closefd(fd)
  if type(res[2]) == "string" then res[2] = res[2]:gsub(fd, "FD") end
  return unpack(res, 1, res.n)
end
]]

  it("closes both ends when a pipe cannot be finished", function()
    check_cases(plumbing, {
      { "pipe2:1:EMFILE", "pipe_of()", expect = { nil, "Error, failed to make a pipe: " .. E.EMFILE } },
      { "fcntl/" .. NR.F_SETFL .. ":1:EIO", "pipe_of('read')", expect = { nil, "Error, failed to make a pipe: " .. E.EIO } },
      { "fcntl/" .. NR.F_GETFL .. ":1:EIO", "pipe_of('write')", expect = { nil, "Error, failed to make a pipe: " .. E.EIO } },
      { "fcntl:*:EIO", "pipe_of(true)", expect = { "made" }, fired = 0 },
    })
  end)

  it("writes on across short and interrupted writes and says how much went before a failure", function()
    check_cases(plumbing, {
      { "write:*:=1000", "write_of(5000)", expect = { true, 5000 }, fired = 5 },
      { "write:1-3:EINTR", "write_of(5000)", expect = { true, 5000 }, fired = 3 },
      { "write:1:=1000,write:2:EIO", "write_of(5000)",
        expect = { true, nil, "Error, failed to write(FD): " .. E.EIO, 1000, "error" }, fired = 2 },
      { "write:1:=1000,write:2:ENOSPC", "write_of(5000, -1)",
        expect = { true, nil, "Error, failed to write(FD): " .. E.ENOSPC, 1000, "error" }, fired = 2 },
      -- a write that takes nothing and names no error is not asked again
      { "write:1:=0", "write_of(100)", expect = { true, nil, "Error, failed to write(FD): " .. E.EIO, 0, "error" } },
      { "poll:1:EIO", "write_of(100, -1, true)",
        expect = { true, nil, "Error, failed to write(FD): " .. E.EIO, 0, "error" } },
      { "poll:1:EINTR", "write_of(100, 30, true)",
        expect = { true, nil, "Error, timed out writing to FD", 0, "again" } },
      { "poll:1:=1", "write_of(100, 30, true)",
        expect = { true, nil, "Error, timed out writing to FD", 0, "again" } },
    })
  end)

  it("reads on after an interruption and reports a failing read and buffer", function()
    check_cases(plumbing, {
      { "read:1:EINTR", "read_of()", expect = { "abc" } },
      { "read:1:EIO", "read_of()", expect = { nil, "Error, failed to read(FD): " .. E.EIO, "error" } },
      { "read:1:EAGAIN", "read_of()", expect = { nil, "Error, failed to read(FD): " .. E.EAGAIN, "again" } },
      { "read:1:=2", "read_of(3)", expect = { "ab" } },
      { "malloc:1:ENOMEM", "read_of()", expect = { nil, "Error, out of memory" } },
      { "fsync:1:EINTR", string.format("sync_of(%q)", dir .. "/f"), expect = { true } },
      { "fsync:1:EIO", string.format("sync_of(%q)", dir .. "/f"), expect = { nil, "Error, failed to fsync(FD): " .. E.EIO } },
    })
  end)
end)

describe("the interpreter running out of memory inside a call", function()
  if rawget(_G, "jit") then
    pending("LuaJIT's allocator cannot be made to fail from outside")
    return
  end
  -- The k-th allocation of the interpreter fails, for k = 1, 2, ... until the call
  -- makes no more: inside the module every such failure is "Error, out of memory",
  -- never an error, and nothing is left open or running.
  it("gives a failure result, never an error, and leaves nothing behind", function()
    local rc, recs, err = H.fault_run(string.format("D = %q\n", dir) .. [[
      sv = require "runwright.supervise"
      -- what the calls take is made beforehand: only the module may meet the failures
      local lockpath, plan = D .. "/oom.lock", { "true", env = { A = "1", B = "2" }, stdout = "pipe" }
      local pr, pw = assert(sv.pipe())
      local sockpath, name = D .. "/oom.sock", "@rw-oom-" .. sv.pid()
      local ready_plan = { "true", notify = true, ready_fd = 3 }
      local me = sv.pid()
      -- a method may fail for want of memory too: tried again until it is done
      -- (no result at all: the stack could not grow for the call); nothing allocated here
      local function settled(...)
        local ok, e = ...
        return select("#", ...) > 0 and (ok or e ~= "Error, out of memory"), ok, e
      end
      local function done(o, m, ...)
        local fin, ok, e = settled(o[m](o, ...))
        while not fin do fin, ok, e = settled(o[m](o, ...)) end
        return ok, e
      end
      -- Objects a call holds across further calls. The interpreter may raise for want
      -- of memory between two of them (growing its stack): what the call held is then
      -- released after it, once nothing fails, and not counted as left by the module.
      local held = { false, false, false, child = false }
      local function release()
        local c = held.child
        held.child = false
        if c then done(c, "stop", 2000); done(c, "close") end
        for i = 1, 3 do
          local o = held[i]
          held[i] = false
          if o then done(o, "close") end
        end
      end
      local function holding(body)
        return function()
          local a, b = body()
          release()
          return a, b
        end
      end
      local calls = {
        function() local s, e = sv.signals("USR1", "USR2"); if s then done(s, "close") end; return s and true, e end,
        function() local w, e = sv.watch(256, "^x", D); if w then done(w, "close") end; return w and true, e end,
        function() local l, e = sv.lock(lockpath); if l then done(l, "close") end; return l and true, e end,
        function()
          local c, e = sv.start(plan)
          if not c then return nil, e end
          local st = done(c, "stop", 2000); done(c, "close"); return st
        end,
        function() return sv.wait(0) end,
        function()
          -- halves of what is written: no string the interpreter already holds
          if not rw.writefd(pw, "qwertyuiop") then return nil, "no room" end
          local d, e = sv.read(pr, 5)
          return d and true, e
        end,
        holding(function()
          local l, e = sv.listen(sockpath)
          if not l then return nil, e end
          held[1] = l
          local c, e2 = sv.connect(sockpath)
          if not c then return nil, e2 end
          held[2] = c
          local s = done(l, "accept")
          held[3] = s
          return s and true
        end),
        holding(function()
          local c, e = sv.connect("127.0.0.1", 1, 100)
          if not c then return nil, e end
          held[1] = c
          local ev, e2 = sv.wait(1000, c)
          return ev and true, e2
        end),
        holding(function()
          local r, e = sv.datagram(name)
          if not r then return nil, e end
          held[1] = r
          local sent, e2 = done(r, "send", "x", nil, name)
          if not sent then return nil, e2 end
          local d, e3 = r:recv()
          return d and true, e3
        end),
        holding(function()
          local c, e = sv.start(ready_plan)
          if not c then return nil, e end
          held.child = c
          local n, e2 = done(c, "notify")
          held[1] = n
          return n and true, e2
        end),
        function() local p, e = sv.process(me); if p then done(p, "close") end; return p and true, e end,
        -- last: from the first reaper on, each start keeps a pidfd until its child is reaped
        function()
          local r, e = sv.reaper()
          if not r then return nil, e end
          local c, ce = sv.start(plan)
          if not c then done(r, "close"); return nil, ce end
          local st = done(c, "stop", 2000); done(c, "close"); done(r, "close"); return st
        end,
      }
      for i, fn in ipairs(calls) do
        local out = { ok = 0, oom = 0, i = i }
        for k = 1, 80 do
          collectgarbage() -- what an earlier round dropped is not counted in this one
          local r = faulted(alloc_fails(k), fn)
          if r.err then
            local f0, k0 = nfds(), nkids()
            release()
            r.fds, r.kids = r.fds - (f0 - nfds()), r.kids - (k0 - nkids())
          end
          -- the interpreter's own call of the function may fail before it runs
          if r.err then
            if not r.err:find("not enough memory", 1, true) then out.raised = r.err end
          elseif r[1] == nil and r[2] == "Error, out of memory" then out.oom = out.oom + 1
          elseif r[1] ~= nil then out.ok = out.ok + 1
          else out.other = tostring(r[2]) end
          if r.fds ~= 0 or r.kids ~= 0 then out.left = string.format("k=%d: %d fds, %d kids", k, r.fds, r.kids) end
          if out.raised or out.left or r.fired == 0 then break end
        end
        emit(out)
      end
    ]])
    assert.are.equal(0, rc, err)
    assert.are.equal(12, #recs, err)
    for _, o in ipairs(recs) do
      assert.is_nil(o.raised, "call " .. o.i .. " raised " .. tostring(o.raised))
      assert.is_nil(o.left, "call " .. o.i .. " left " .. tostring(o.left))
      assert.is_nil(o.other, "call " .. o.i .. " failed with " .. tostring(o.other))
      assert.is_true(o.ok >= 1, "call " .. o.i .. " never completed")
      assert.is_true(o.oom >= 1, "call " .. o.i .. " met no failing allocation")
    end
  end)
end)
