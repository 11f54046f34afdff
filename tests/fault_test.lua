-- System failures, made on purpose by the fault interposer (tests/fault/inject.c)
-- in a child interpreter: results, messages, standard-error lines, and what each
-- failing call leaves behind (descriptors, children; memory in the sanitizer column).
local rw = require "runwright"
local H = require "helpers"
local lfs = require "lfs"

local lib, why = H.fault_lib()
if not lib then
  pending("fault injection needs the interposer preloaded: " .. why)
  return
end

-- glibc's texts for the errors used below
local E = {
  EPERM = "Operation not permitted", ENOENT = "No such file or directory",
  EINTR = "Interrupted system call", EIO = "Input/output error", EBADF = "Bad file descriptor",
  ECHILD = "No child processes", EAGAIN = "Resource temporarily unavailable",
  ENOMEM = "Cannot allocate memory", EACCES = "Permission denied", EFAULT = "Bad address",
  EEXIST = "File exists", EINVAL = "Invalid argument", EMFILE = "Too many open files",
  ENOSPC = "No space left on device", ENOLCK = "No locks available",
  EAFNOSUPPORT = "Address family not supported by protocol",
  EOVERFLOW = "Value too large for defined data type",
}

-- A function is built once it returns anything for a harmless call.
local function built(probe) return select("#", probe()) > 0 end

-- Runs the cases in one child. Each case: { rules, "Lua expression of the call",
-- expect = { values... } (a string starting with "~" is a pattern), n = result count
-- (default #expect), err = standard error exactly, or err_match = a pattern, kids =
-- children left (default 0), fds = descriptors left (default 0), fired = faults that
-- must have fired (default: at least 1) }. setup is Lua code run first in the child,
-- teardown last.
local function check_cases(setup, cases, teardown)
  local code = { setup or "" }
  for i, c in ipairs(cases) do
    code[#code + 1] = string.format(
      "io.stderr:write('\\n==case %d\\n'); emit(faulted(%q, function() return %s end))\n%s\n",
      i, c[1], c[2], c.after or "")
  end
  code[#code + 1] = teardown or ""
  local rc, recs, err = H.fault_run(table.concat(code))
  assert.are.equal(0, rc, err)
  local errs = {}
  local pos = 1
  for i = 1, #cases do
    local s, e = err:find("\n==case " .. i .. "\n", pos, true)
    assert.is_not_nil(s, "no stderr marker for case " .. i .. ": " .. err)
    local nexts = err:find("\n==case " .. (i + 1) .. "\n", e, true) or (#err + 1)
    errs[i] = err:sub(e + 1, nexts - 1)
    pos = nexts
  end
  assert.are.equal(#cases, #recs, err)
  for i, c in ipairs(cases) do
    local r, what = recs[i], string.format("case %d (%s: %s)", i, c[1], c[2])
    assert.is_nil(r.err, what .. " raised: " .. tostring(r.err))
    assert.are.equal(c.n or #c.expect, r.n, what .. " result count")
    for j, want in ipairs(c.expect) do
      if type(want) == "string" and want:sub(1, 1) == "~" then
        assert.is_truthy(type(r[j]) == "string" and r[j]:match(want:sub(2)),
          what .. " result " .. j .. ": " .. tostring(r[j]))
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
    if c.err_match then
      assert.is_truthy(errs[i]:match(c.err_match), what .. " stderr: " .. errs[i])
    else
      assert.are.equal(c.err or "", errs[i], what .. " stderr")
    end
  end
  return recs, errs
end

local dir
before_each(function() dir = H.tmpdir("fault") end)
after_each(function() H.rmtree(dir) end)

describe("faults in the launcher and invoke", function()
  -- Child steps counted by call below run where the kernel cannot reset the
  -- caught signals at the clone (as under a container's filter): the child then
  -- looks them up in /proc first.
  local fallback = "F.deny_clone3()\n"

  it("reports a pipe or fork failure with the launcher's line and closes both pipe ends", function()
    check_cases(fallback, {
      { "pipe2:1:EMFILE", "rw.invoke(rw.OUTPUT, 'echo', 'x')",
        expect = { false, "Error, failed to invoke 'echo'" },
        err = "Error, failed to create pipes: " .. E.EMFILE .. "\n" },
      { "clone:1:EAGAIN", "rw.invoke(rw.OUTPUT + rw.TRIMEND, 'echo', 'x')",
        expect = { false, "Error, failed to invoke 'echo'" },
        err = "Error, failed to fork child process: " .. E.EAGAIN .. "\n" },
      { "clone:1:EAGAIN", "rw.invoke(rw.NOWAIT + rw.OUTPUT, 'echo', 'x')",
        expect = { false, "Error, failed to invoke 'echo'" },
        err = "Error, failed to fork child process: " .. E.EAGAIN .. "\n" },
      { "clone:1:ENOMEM", "rw.invoke(0, 'true')",
        expect = { false, "Error, failed to invoke 'true'" },
        err = "Error, failed to fork child process: " .. E.ENOMEM .. "\n" },
      -- the child cannot read which signals are caught: it resets them one by one
      { "open:1:EMFILE", "rw.invoke(rw.OUTPUT + rw.TRIMEND, 'echo', 'x')", expect = { 0, "x" } },
    })
  end)

  it("spares the child the look in /proc where the kernel resets the caught signals", function()
    local rc, recs, err = H.fault_run([[
      emit({ n = 1, F.clone3() })
      emit(faulted("open:1:EMFILE", rw.invoke, rw.OUTPUT + rw.TRIMEND, "echo", "x"))
      F.deny_clone3()
      emit(faulted("open:1:EMFILE", rw.invoke, rw.OUTPUT + rw.TRIMEND, "echo", "x"))
    ]])
    assert.are.equal(0, rc, err)
    -- no clone3 under qemu-user or valgrind: the child reads /proc there too
    local reset_by_kernel = recs[1][1]
    assert.are.same({ 0, "x" }, { recs[2][1], recs[2][2] })
    assert.are.equal(reset_by_kernel and 0 or 1, recs[2].fired)
    assert.are.same({ 0, "x" }, { recs[3][1], recs[3][2] })
    assert.are.equal(1, recs[3].fired)
  end)

  it("closes both pipe ends when one cannot be moved above 2", function()
    -- standard input closed: the pipe's read end would be descriptor 0
    check_cases("rw.closefd(0)\n", {
      { "fcntl/1030:1:EMFILE", "rw.invoke(rw.OUTPUT + rw.TRIMEND, 'echo', 'x')",
        expect = { false, "Error, failed to invoke 'echo'" },
        err = "Error, failed to create pipes: " .. E.EMFILE .. "\n" },
      { "fcntl/1030:1:EMFILE", "rw.invoke(rw.NOWAIT + rw.OUTPUT, 'echo', 'x')",
        expect = { false, "Error, failed to invoke 'echo'" },
        err = "Error, failed to create pipes: " .. E.EMFILE .. "\n" },
    })
  end)

  it("goes on when the pipe cannot grow, with the size line", function()
    -- buffer (31 + 1) * 4096 = 131072 is above a new pipe's 65536
    check_cases(nil, {
      { "fcntl/1031:1:EPERM", "rw.invoke(rw.OUTPUT + rw.TRIMEND + rw.BUFSIZ + 31 * 65536, 'echo', 'grown')",
        expect = { 0, "grown" },
        err_match = "^Error, failed to get/set pipe size for %d+: " .. E.EPERM .. "\n$" },
    })
  end)

  it("writes the caller's launcher lines in order with its other output and in its locale", function()
    -- F.localised marks the module's strerror texts, as another locale would change them
    local rc, recs, err = H.fault_run([[
      io.stderr:setvbuf("full")
      F.localised(true)
      io.stderr:write("first\n")
      emit(faulted("fcntl/1031:1:EPERM", rw.invoke, rw.OUTPUT + rw.TRIMEND + rw.BUFSIZ + 31 * 65536,
        "echo", "grown"))
      io.stderr:write("second\n")
      local d = rw.open("/")
      rw.closefd(d)
      rw.nonblock(d, true)
      rw.cloexec(d, true)
      rw.pipesize(d, 0)
      local pid, p = rw.invoke(rw.NOWAIT + rw.OUTPUT, "true")
      rw.pipesize(p, -1)
      rw.closefd(p)
      rw.waitpid(pid, false)
      io.stderr:write("third\n")
      io.stderr:flush()
      -- the child's line, written between clone and exec, keeps the plain text
      emit(rw.invoke(0, "/nonexistent/rw"))
      F.localised(false)
      emit(d)
    ]])
    assert.are.equal(0, rc, err)
    assert.are.same({ 0, "grown" }, { recs[1][1], recs[1][2] })
    assert.are.equal(23296, recs[2])
    local d = recs[3]
    local bad = ": [" .. E.EBADF .. "]\n"
    local want = "first\nError, failed to get/set pipe size for W: [" .. E.EPERM .. "]\nsecond\n" ..
      "Error, failed to set/get status flags for " .. d .. bad ..
      "Error, failed to set/get fd flags for " .. d .. bad ..
      "Error, failed to get/set pipe size for " .. d .. bad ..
      "Error, invalid new pipe size: -1\nthird\n" ..
      "Error, failed invoke /nonexistent/rw: " .. E.ENOENT .. "\n"
    assert.are.equal(want, (err:gsub("pipe size for %d+: %[" .. E.EPERM, "pipe size for W: [" .. E.EPERM)))
  end)

  it("keeps standard I/O when /dev/null cannot be opened or a copy onto it fails", function()
    check_cases(fallback, {
      -- the child's first open is its look at its caught signals, the second /dev/null
      { "open:2:EACCES", "rw.invoke(rw.NOSTDIO, 'echo', 'kept-1')", expect = { 0 },
        err = "Error, failed to open /dev/null: " .. E.EACCES .. "\n" },
      -- the copy onto 0 fails: nothing else is replaced, the output still shows
      { "dup2/0:1:EBADF", "rw.invoke(rw.NOSTDIO, 'echo', 'kept-2')", expect = { 0 },
        err = "Error, failed to replace stdio: " .. E.EBADF .. "\n" },
      -- 0 was replaced, 1 fails, 2 is left: the output still shows, and input is empty
      { "dup2/1:1:EBADF", "rw.invoke(rw.NOSTDIO, 'sh', '-c', 'read x || echo kept-3')", expect = { 0 },
        err = "Error, failed to replace stdio: " .. E.EBADF .. "\n" },
      { "dup2/2:1:EBADF", "rw.invoke(rw.NOSTDIO, 'sh', '-c', 'echo hidden; echo err-4 >&2')",
        expect = { 0 }, err = "Error, failed to replace stdio: " .. E.EBADF .. "\nerr-4\n" },
    })
  end)

  it("shows the children's own output where standard I/O was kept", function()
    local rc, recs, err, out = H.fault_run(fallback .. [[
      emit(faulted("open:2:EACCES", rw.invoke, rw.NOSTDIO, "echo", "kept-1"))
      emit(faulted("dup2/1:1:EBADF", rw.invoke, rw.NOSTDIO, "sh", "-c", "read x || echo kept-3"))
    ]])
    assert.are.equal(0, rc, err)
    assert.are.same({ 0, 0 }, { recs[1][1], recs[2][1] })
    assert.is_truthy(out:find("kept-1\n", 1, true), out)
    assert.is_truthy(out:find("kept-3\n", 1, true), out)
  end)

  it("ends the child with status 90 when its output cannot reach the pipe", function()
    check_cases(nil, {
      { "dup2/1:1:EBADF", "rw.invoke(rw.OUTPUT, 'echo', 'x')", expect = { 90 * 256, "" },
        err = "Error, failed replace stdout: " .. E.EBADF .. "\n" },
      -- the second copy onto 1 is the pipe's; standard error is /dev/null by then
      { "dup2/1:2:EBADF", "rw.invoke(rw.OUTPUT + rw.NOSTDIO, 'echo', 'x')", expect = { 90 * 256, "" },
        err = "" },
    })
  end)

  it("runs the command when priority or descriptor closing cannot be changed", function()
    -- an inheritable descriptor below the fallback limit of 512 and one above it
    -- (descriptor 600 needs lua-posix to be made; without it, only the low one)
    local setup = [[
      low = rw.open("/dev/null", 0)
      local ok, P = pcall(require, "posix.unistd")
      HIGH = ok and P.dup2(low, 600) == 600 and " 600" or ""
      LIST = 'for f in /proc/$$/fd/*; do printf "%s " ${f##*/}; done'
    ]] .. fallback
    check_cases(setup, {
      { "nice:*:EPERM,sched_setscheduler:*:EPERM",
        "rw.invoke(rw.OUTPUT + rw.TRIMEND + rw.LOWPRI, 'sh', '-c', 'echo ran')",
        expect = { 0, "ran" }, fired = 2 },
      -- without close_range the child closes what /proc lists (the shell then lists
      -- its own descriptors, 3 being its listing of them)
      { "syscall/436:1:ENOSYS", "rw.invoke(rw.OUTPUT + rw.TRIMEND + rw.CLOSEFD, 'sh', '-c', LIST)",
        expect = { 0, "0 1 2 3" }, fired = 1 },
      -- and without the list and a usable limit, descriptors 3 to 511
      { "syscall/436:1:ENOSYS,open:2:EMFILE,sysconf/4:1:=-1",
        "(function() local st, out = rw.invoke(rw.OUTPUT + rw.TRIMEND + rw.CLOSEFD, 'sh', '-c', LIST)" ..
          " return st, out == '0 1 2 3' .. HIGH end)()",
        expect = { 0, true }, fired = 3 },
    })
  end)

  it("runs with the words copied before a copy fails, with the line of each form", function()
    check_cases(nil, {
      { "strdup:2:ENOMEM", "rw.invoke(rw.OUTPUT + rw.TRIMEND, 'echo', 'a', 'b')", expect = { 0, "" },
        err = "Error, system out of memory: " .. E.ENOMEM .. "\n" },
      { "strdup:3:ENOMEM", "rw.invoke(rw.OUTPUT + rw.TRIMEND, 'echo', 'a', 'b')", expect = { 0, "a" },
        err = "Error, system out of memory: " .. E.ENOMEM .. "\n" },
      { "strdup:1:ENOMEM", "rw.invoke(rw.OUTPUT, 'echo', 'a')",
        expect = { false, "Error, no argument given for invoke" },
        err = "Error, system out of memory: " .. E.ENOMEM .. "\n" },
      { "strdup:3:ENOMEM", "rw.invoke(rw.OUTPUT + rw.TRIMEND, { 'echo', 'a', 'b', 'c' })",
        expect = { 0, "a" }, err = "Error, strdup(b) has failed: " .. E.ENOMEM .. "\n" },
      { "strdup:1:ENOMEM", "rw.invoke(0, { 'true' })",
        expect = { false, "Error, no argument given for invoke" },
        err = "Error, strdup(true) has failed: " .. E.ENOMEM .. "\n" },
    })
  end)

  it("waits again after EINTR, and gives up on other wait errors leaving the child", function()
    local recs = check_cases(nil, {
      { "waitpid:1-3:EINTR", "rw.invoke(0, 'sh', '-c', 'exit 3')", expect = { 768 }, fired = 3 },
      { "waitpid:1-3:EINTR", "rw.invoke(rw.OUTPUT + rw.TRIMEND, 'echo', 'x')", expect = { 0, "x" },
        fired = 3 },
      { "waitpid:1:ECHILD", "rw.invoke(0, 'true')",
        expect = { nil, "Error, failed to wait for 'true'" }, n = 2, kids = 1,
        err_match = "^Error, failed to waitpid%(%d+%): " .. E.ECHILD .. "\n$",
        after = "assert(rw.waitpid(-1, false))" },
      { "waitpid:1:EINVAL", "rw.invoke(rw.OUTPUT, 'true')",
        expect = { nil, "Error, failed to wait for 'true'" }, n = 2, kids = 1,
        err_match = "^Error, failed to waitpid%(%d+%): " .. E.EINVAL .. "\n$",
        after = "assert(rw.waitpid(-1, false))" },
    })
    assert.is_truthy(recs)
  end)

  it("gives the host's SIGCHLD handler one signal after each wait, whatever wakes the wait", function()
    -- rt_tgsigqueueinfo, by which a SIGCHLD taken from a signalfd is given back
    local f = assert(io.open(lib, "rb"))
    local machine = f:read(20):byte(19)
    f:close()
    local requeue = ({ [0x3e] = 297, [0x28] = 363 })[machine]
    local call = "(function() F.catch(17) local st, out = rw.invoke(%s) return st, out, F.caught() end)()"
    -- a background sleep holds the pipe and nothing is written: only the end of
    -- the command can wake the wait
    local held = "rw.OUTPUT, 'sh', '-c', 'sleep 3 & exec sleep 0.2'"
    local cases = {
      { "syscall/434:1000:ENOSYS", call:format(held), expect = { 0, nil, 1 }, n = 3, fired = 0 },
      -- no pidfd: the wait is woken through a signalfd, and the signal given back
      { "syscall/434:*:ENOSYS", call:format(held), expect = { 0, nil, 1 }, n = 3, fired = 1 },
      -- nor a signalfd: it looks every 10 ms
      { "syscall/434:*:ENOSYS,signalfd:1:EMFILE", call:format(held), expect = { 0, nil, 1 }, n = 3,
        fired = 2 },
      { "waitpid:1:EINTR", call:format("0, 'true'"), expect = { 0, nil, 1 }, n = 3, fired = 1 },
    }
    if requeue then
      -- the signal cannot be queued back with its details: a plain one is raised
      cases[#cases + 1] = { "syscall/434:*:ENOSYS,syscall/" .. requeue .. ":1:EPERM", call:format(held),
        expect = { 0, nil, 1 }, n = 3, fired = 2 }
    end
    check_cases(nil, cases)
  end)

  it("returns the status and empty output when the buffer cannot be had, the status alone when reading fails", function()
    check_cases(nil, {
      { "malloc:1:ENOMEM", "rw.invoke(rw.OUTPUT + rw.TRIMEND, 'echo', 'x')", expect = { 0, "" },
        err = "Error, system out of memory: " .. E.ENOMEM .. "\n" },
      { "read:*:EIO", "rw.invoke(rw.OUTPUT + rw.TRIMEND, 'echo', 'x')", expect = { 0 } },
      { "read:*:EIO", "rw.invoke(rw.OUTPUT, 'sh', '-c', 'exit 4')", expect = { 1024 } },
    })
  end)
end)

describe("faults in child status and process control", function()
  it("repeats an interrupted waitpid and reports other failures", function()
    check_cases([[pid = rw.invoke(rw.NOWAIT, "sh", "-c", "exit 5")]], {
      { "waitpid:1:EINVAL", "rw.waitpid(pid, false)", n = 2,
        expect = { nil, "~^Error, failed to waitpid%(%d+%): " .. E.EINVAL .. "$" } },
      { "waitpid:1-2:EINTR", "rw.waitpid(pid, false)", expect = { true, 5 * 256 }, fired = 2, kids = -1 },
    })
  end)

  it("gives false and the errno for failed signals, the session message, the id messages", function()
    local ids = [[
      local f = io.popen("id -g; id -u")
      gid, uid = tonumber(f:read("*l")), tonumber(f:read("*l"))
      f:close()
      pid = rw.invoke(rw.NOWAIT, "sleep", "5")
    ]]
    local recs = check_cases(ids, {
      { "kill:1:EPERM", "rw.kill(pid, 0)", expect = { false, 1 } },
      { "killpg/0:1:ESRCH", "rw.killpg(pid, 0)", expect = { false, 3 } },
      { "setsid:1:EPERM", "rw.setsid()",
        expect = { false, "Error, failed to create new session: " .. E.EPERM } },
      { "setgid:1:EPERM", "rw.setguid(gid, uid)", expect = { nil, "~^setgid%(%d+%) has failed: " .. E.EPERM .. "$" }, n = 2 },
      { "setuid:1:EAGAIN", "rw.setguid(gid, uid)", expect = { nil, "~^setuid%(%d+%) has failed: " .. E.EAGAIN .. "$" }, n = 2,
        after = "rw.kill(pid, 9); rw.waitpid(pid, false)" },
      { "prctl/15:1:EINVAL", "rw.setname('name')", expect = { nil, "cannot set thread name: 22" } },
    })
    assert.are.equal(6, #recs)
  end)

  if H.is_root() then
    it("puts the group and the supplementary groups back when the user cannot be changed", function()
      local rc, recs, err = H.fault_run([[
        local function ids()
          local f = io.open("/proc/self/status") local s = f:read("*a") f:close()
          local t = {}
          for _, k in ipairs({ "Uid", "Gid", "Groups" }) do
            t[#t + 1] = (s:match(k .. ":([^\n]*)"):gsub("%s+", " "):gsub("^ ", ""):gsub(" $", ""))
          end
          return table.concat(t, "|")
        end
        local r = faulted("setuid:1:EAGAIN", rw.setguid, 65534, 65534)
        emit({ r[1], r[2], r.fired, ids() })
        r = faulted("setgid:1:EPERM", rw.setguid, 65534, 65534)
        emit({ r[1], r[2], r.fired, ids() })
      ]], { prefix = "setpriv --groups=0,4 --" })
      assert.are.equal(0, rc, err)
      assert.are.same({ [2] = "setuid(65534) has failed: " .. E.EAGAIN, [3] = 1, [4] = "0 0 0 0|0 0 0 0|0 4" }, recs[1])
      assert.are.same({ [2] = "setgid(65534) has failed: " .. E.EPERM, [3] = 1, [4] = "0 0 0 0|0 0 0 0|0 4" }, recs[2])
    end)
  end
end)

describe("faults in descriptor I/O", function()
  local setup = [[
    path = RW_DIR .. "/data"
    local f = io.open(path, "wb"); f:write("0123456789"); f:close()
    fd = rw.open(path)
    wfd = rw.open(RW_DIR .. "/out", 577, 384)
    local p; p, rfd = rw.invoke(rw.NOWAIT + rw.OUTPUT, "true")
    rw.waitpid(p, false)
  ]]
  local function with_dir(code) return string.format("RW_DIR = %q\n", dir) .. code end

  it("reports open, allocation, seek and read failures of open and readfd", function()
    check_cases(with_dir(setup), {
      { "open:1:EMFILE", "rw.open(path)", expect = { nil, 24 }, n = 2 },
      { "malloc:1:ENOMEM", "rw.readfd(fd, 0)", expect = { nil, "Error, system out of memory: 16384" }, n = 2 },
      { "malloc:1:ENOMEM", "rw.readfd(fd, 100)", expect = { nil, "Error, system out of memory: 100" }, n = 2 },
      { "lseek/0:1:EIO", "rw.readfd(fd, 4, 0, 0)", expect = { nil, "~^Error, cannot lseek%(%d+%): " .. E.EIO .. "$" }, n = 2 },
      { "read:1:EIO", "rw.readfd(fd, 4)", expect = { nil, "~^Error, failed to read %d+: " .. E.EIO .. "$" }, n = 2 },
      -- the failed read left the position where it was
      { "read:1:EIO", "rw.readfd(fd, 4, 0, 2)", expect = { nil, "~^Error, failed to read" }, n = 2,
        after = "assert(rw.readfd(fd, 1) == '2')" },
      -- an offset past 32 bits is refused before any seek or read is made
      { "lseek:*:EIO,read:*:EIO", "rw.readfd(fd, 4, 0, 3e9)",
        expect = { nil, "~^Error, cannot lseek%(%d+%): " .. E.EOVERFLOW .. "$" }, n = 2, fired = 0 },
    })
  end)

  it("reports seek and write failures of writefd, including a write of nothing", function()
    check_cases(with_dir(setup), {
      { "lseek/0:1:EIO", "rw.writefd(wfd, 'x', 0)", expect = { nil, "~^Error, cannot lseek%(%d+%): " .. E.EIO .. "$" }, n = 2 },
      { "write:1:ENOSPC", "rw.writefd(wfd, 'x')", expect = { nil, "~^Error, failed to write%(%d+%): " .. E.ENOSPC .. "$" }, n = 2 },
      { "write:1:=0", "rw.writefd(wfd, 'x')", expect = { nil, "~^Error, failed to write%(%d+%): Success$" }, n = 2 },
      -- a partial write is its count
      { "write:1:=2", "rw.writefd(wfd, 'abcdef')", expect = { 2, 2 } },
      { "lseek:*:EIO,write:*:EIO", "rw.writefd(wfd, 'ZZZZ', 3e9)",
        expect = { nil, "~^Error, cannot lseek%(%d+%): " .. E.EOVERFLOW .. "$" }, n = 2, fired = 0 },
    })
  end)

  it("reports close, pipe-size, mode and sync failures with the routines' lines", function()
    local recs = check_cases(with_dir(setup), {
      { "close:1:EIO", "rw.closefd(fd)", expect = { false, "~^Error, failed to close%(%d+%): " .. E.EIO .. "$" }, n = 2 },
      { "fcntl/1032:1:EBADF", "rw.pipesize(rfd, 0)", expect = { false, "Error, failed to set pipesize: 9" },
        err_match = "^Error, failed to get/set pipe size for %d+: " .. E.EBADF .. "\n$" },
      { "fcntl/1031:1:EPERM", "rw.pipesize(rfd, 1048576)", expect = { false, "Error, failed to set pipesize: 1" },
        err_match = "^Error, failed to get/set pipe size for %d+: " .. E.EPERM .. "\n$" },
      { "fcntl/3:1:EIO", "rw.nonblock(rfd, true)", expect = { nil, "~^failed to set blocking mode for %d+$" }, n = 2,
        err_match = "^Error, failed to set/get status flags for %d+: " .. E.EIO .. "\n$" },
      { "fcntl/4:1:EIO", "rw.nonblock(rfd, true)", expect = { nil, "~^failed to set blocking mode for %d+$" }, n = 2,
        err_match = "^Error, failed to set/get status flags for %d+: " .. E.EIO .. "\n$" },
      { "fcntl/1:1:EIO", "rw.cloexec(rfd)", expect = { nil, "~^failed to set CLOEXEC mode for %d+$" }, n = 2,
        err_match = "^Error, failed to set/get fd flags for %d+: " .. E.EIO .. "\n$" },
      { "fcntl/2:1:EIO", "rw.cloexec(rfd, false)", expect = { nil, "~^failed to set CLOEXEC mode for %d+$" }, n = 2,
        err_match = "^Error, failed to set/get fd flags for %d+: " .. E.EIO .. "\n$" },
      { "syncfs:1:EIO", "rw.sync(wfd)", expect = { nil, 5 }, n = 2 },
    })
    assert.are.equal(8, #recs)
  end)
end)

describe("faults in file reading and path inspection", function()
  local setup = [[
    file = RW_DIR .. "/file"
    local f = io.open(file, "wb"); f:write("line\n"); f:close()
    link = RW_DIR .. "/link"
    os.execute("ln -s file " .. link)
    fd = rw.open(file)
  ]]
  local function with_dir(code) return string.format("RW_DIR = %q\n", dir) .. code end

  it("reports each failing step of readfile, readlink and realpath", function()
    local f = dir .. "/file"
    local l = dir .. "/link"
    check_cases(with_dir(setup), {
      { "stat:1:EACCES", "rw.readfile(file)", expect = { nil, "Error, cannot read " .. f .. ": " .. E.EACCES } },
      { "open:1:EMFILE", "rw.readfile(file)", expect = { nil, "Error, cannot read " .. f .. ": " .. E.EMFILE } },
      { "read:1:EIO", "rw.readfile(file)", expect = { nil, "Error, cannot read " .. f .. ": " .. E.EIO } },
      { "malloc:1:ENOMEM", "rw.readfile(file, 0, 8192)", expect = { nil, "Error, system out of memory for readfile" } },
      { "malloc:1:ENOMEM", "rw.readfile(file, 16, 5000)", expect = { nil, "Error, system out of memory for readfile" } },
      { "lstat:1:EIO", "rw.readlink(link)", expect = { nil, "Error, failed to check " .. l .. ": " .. E.EIO } },
      { "readlink:1:EIO", "rw.readlink(link)", expect = { nil, "Error, failed to find " .. l .. ": " .. E.EIO } },
      { "realpath:1:EIO", "rw.realpath(link)", expect = { nil, "Error, failed to find " .. l .. ": " .. E.EIO } },
    })
  end)

  it("gives statfile's errno and mountpoint's false for each failing call", function()
    check_cases(with_dir(setup), {
      { "fstat:1:EIO", "rw.statfile(fd)", expect = { nil, 5 }, n = 2 },
      { "stat:1:EACCES", "rw.statfile(link)", expect = { nil, 13 }, n = 2 },
      { "lstat:1:EIO", "rw.statfile(link, true)", expect = { nil, 5 }, n = 2 },
      { "lstat:1:EIO", "rw.mountpoint('/')", expect = { false } },
      { "asprintf:1:ENOMEM", "rw.mountpoint('/')", expect = { false } },
      { "stat:1:EIO", "rw.mountpoint('/')", expect = { false } },
    })
  end)
end)

describe("faults in file-system changes", function()
  it("gives nil and the failing call's number", function()
    local setup = string.format([[
      D = %q
      os.execute("mkdir " .. D .. "/sub; touch " .. D .. "/f")
    ]], dir)
    check_cases(setup, {
      { "glob:1:1", "rw.glob(D .. '/*')", expect = { nil, 1 }, n = 2 },
      { "glob:1:2", "rw.glob(D .. '/*')", expect = { nil, 2 }, n = 2 },
      -- a pattern past the bounds never reaches the system's glob
      { "glob:*:2", "rw.glob(D .. ('/*'):rep(65))", expect = { nil, 1 }, n = 2, fired = 0 },
      { "unlink:1:EROFS", "rw.unlink(D .. '/f')", expect = { nil, 30 }, n = 2 },
      { "rmdir:1:EBUSY", "rw.unlink(D .. '/sub')", expect = { nil, 16 }, n = 2 },
      { "mkdir:1:ENOSPC", "rw.mkdir(D .. '/new')", expect = { nil, 28 }, n = 2 },
      { "link:1:EMLINK", "rw.link(D .. '/f', D .. '/g')", expect = { nil, 31 }, n = 2 },
      { "symlink:1:ENOSPC", "rw.link(D .. '/f', D .. '/g', 1)", expect = { nil, 28 }, n = 2 },
      { "rename:1:EBUSY", "rw.rename(D .. '/f', D .. '/g')", expect = { nil, 16 }, n = 2 },
      { "chdir:1:EACCES", "rw.chdir(D)", expect = { nil, 13 }, n = 2 },
      { "getcwd:1:ENOMEM", "rw.getcwd()", expect = { nil, 12 }, n = 2 },
      { "setenv:1:ENOMEM", "rw.setenv('RW_X', 'y')", expect = { nil, 12 }, n = 2 },
      { "unsetenv:1:EINVAL", "rw.setenv('RW_X')", expect = { nil, 22 }, n = 2 },
    })
    -- nothing was changed by the failed calls
    assert.are.equal("file", lfs.attributes(dir .. "/f", "mode"))
    assert.is_nil(lfs.attributes(dir .. "/g", "mode"))
    assert.is_nil(lfs.attributes(dir .. "/new", "mode"))
  end)
end)

describe("faults in lock files", function()
  it("retries a racing create and an interrupted lock, and reports other failures", function()
    local setup = string.format([[
      D = %q
      local f = io.open(D .. "/full", "wb"); f:write("locked by: 1, at: 2\n"); f:close()
      function lock_and_close(path)
        local f = io.open("/proc/uptime"); local t0 = tonumber(f:read("*l"):match("^%%S+")); f:close()
        local fd, msg = rw.waitlock(path)
        f = io.open("/proc/uptime"); local t1 = tonumber(f:read("*l"):match("^%%S+")); f:close()
        if fd then rw.closefd(fd) end
        return type(fd), msg, t1 - t0
      end
    ]], dir)
    local recs = check_cases(setup, {
      { "open/1:1:EACCES", "rw.waitlock(D .. '/new1')",
        expect = { nil, "cannot create '" .. dir .. "/new1': " .. E.EACCES } },
      { "open/1:1:EEXIST", "lock_and_close(D .. '/new2')", expect = { "number" }, n = 3 },
      { "fstat:1:EIO", "lock_and_close(D .. '/full')", expect = { "number" }, n = 3 },
      { "lockf:1-3:EINTR", "lock_and_close(D .. '/full')", expect = { "number" }, n = 3, fired = 3 },
      { "lockf:1:ENOLCK", "rw.waitlock(D .. '/full')",
        expect = { nil, "failed to lock file " .. dir .. "/full: " .. E.ENOLCK } },
      -- an entry that cannot be shown to be a regular file in blocking mode is not locked
      { "fcntl/4:1:EIO", "lock_and_close(D .. '/full')", expect = { "number" }, n = 3 },
      { "fstat:*:EIO", "rw.waitlock(D .. '/full')",
        expect = { nil, "cannot open '" .. dir .. "/full': " .. E.EIO }, fired = 5 },
    })
    assert.is_true(recs[2][3] >= 0.18, "racing create pauses 200 ms: " .. recs[2][3])
    assert.is_true(recs[3][3] >= 0.18, "a failed fstat is tried again after 200 ms: " .. recs[3][3])
    assert.is_true(recs[6][3] >= 0.18, "so is a failed switch to blocking mode: " .. recs[6][3])
    assert.is_true(recs[4][3] < 0.13, "a full file with its lock retried takes no pause")
    -- the racing create made the file, with its line, after the pause
    assert.is_truthy(H.read_file(dir .. "/new2"):match("^locked by: %d+, at: %d+\n$"))
    assert.is_nil(lfs.attributes(dir .. "/new1", "mode"))
  end)
end)

describe("faults in clocks and sleeping", function()
  if not built(rw.uptime) then
    pending("clocks and sleeping are not built yet")
    return
  end

  it("falls back, reports and aborts as each clock failure demands", function()
    check_cases(nil, {
      { "clock_gettime:*:EINVAL", "rw.uptime()", expect = { 0, 0 },
        err = "Error, failed to get boottime: " .. E.EINVAL .. "\n", fired = 2 },
      { "clock_gettime/7:1:EINVAL", "(function() local s, ms = rw.uptime(); return s > 0, ms >= 0 and ms < 1000 end)()",
        expect = { true, true } },
      { "clock_gettime/0:1:EINVAL,time:1:=1234567", "rw.utctime()", expect = { 1234567, 0 }, fired = 2 },
      { "clock_gettime/0:1:EINVAL", "rw.waitsec(1)", expect = { nil }, n = 1,
        err = "Error, failed to get bootime: " .. E.EINVAL .. "\n" },
      { "nanosleep:1:EINTR", "rw.waitsec(1)", expect = { false, "waitsec has been Interrupted" } },
      { "nanosleep:1:EFAULT", "rw.waitsec(1)", expect = { nil }, n = 1,
        err = "Error, waitsec has failed to sleep: " .. E.EFAULT .. "\n" },
      { "nanosleep:1:EINTR", "rw.msleep(500)", expect = { 4 } },
      { "nanosleep:1:EFAULT", "rw.msleep(500)", expect = { 14 } },
    })
  end)

  it("ends the process when uptimsec cannot read any clock", function()
    local rc, recs, err = H.fault_run([[
      F.arm("clock_gettime:*:EINVAL")
      emit(rw.uptimsec())
    ]], { prefix = "prlimit --core=0" })
    assert.are.equal(128 + 6, rc)
    assert.are.equal(0, #recs)
    -- the line comes first; a shell or qemu-user may tell of the abort after it
    assert.are.equal("Error, failed to get system uptime: " .. E.EINVAL .. "\n", err:match("^[^\n]*\n"))
  end)
end)

describe("kernels without the 64-bit time and status calls", function()
  -- The calls the module makes itself, by this target's numbers: the 64-bit clock
  -- calls on 32-bit ARM (Linux 5.1), statx everywhere (Linux 4.11); nil where the
  -- target has no such call. A rule syscall/N:*:ENOSYS stands for an older kernel.
  local nums
  local function sysno(name)
    if not nums then
      local rc, recs, err = H.fault_run([[
        local t = {}
        for _, c in ipairs({ "clock_gettime64", "clock_nanosleep_time64", "statx", "fstatat64", "newfstatat" }) do
          t[c] = F.sysno(c) or false
        end
        emit(t)
      ]])
      assert.are.equal(0, rc, err)
      nums = recs[1]
    end
    return nums[name] or nil
  end

  -- with the C library's and the vDSO's 64-bit entries hidden when the module
  -- loads, as on a C library before 2.34 on a kernel before 5.5
  local no_entries = "dl_iterate_phdr:*:=0,getauxval/33:*:=0"

  it("reads the clocks with the 32-bit calls once the kernel refuses the 64-bit ones", function()
    local nr = sysno("clock_gettime64")
    if not nr then
      pending("this target's clock calls are 64-bit already")
      return
    end
    local rule = "syscall/" .. nr .. ":*:ENOSYS"
    local rc, recs, err = H.fault_run(string.format([[
      local before = os.time()
      emit(faulted(%q, rw.utctime))
      emit(faulted(%q, rw.utctime))
      emit({ n = 1, os.time() })
      -- the 32-bit call answers now, so the named rules meet it
      emit(faulted("clock_gettime/7:1:EINVAL", function()
        local s, ms = rw.uptime()
        local f = io.open("/proc/uptime")
        local up = tonumber(f:read("*l"):match("^%%S+"))
        f:close()
        return s, ms, up
      end))
      emit(faulted("clock_gettime/0:1:EINVAL,time:1:=1234567", rw.utctime))
      emit({ n = 1, before })
    ]], rule, rule), { rules = no_entries })
    assert.are.equal(0, rc, err)
    local first, second, after, up, stepped, before = recs[1], recs[2], recs[3][1], recs[4], recs[5], recs[6][1]
    assert.are.equal(2, first.n)
    assert.are.same({ 1, 1 }, { first.attempts, first.fired })
    assert.is_true(first[1] >= before - 1 and first[1] <= after + 1,
      string.format("%d against os.time() %d..%d", first[1], before, after))
    assert.is_true(first[2] >= 0 and first[2] <= 999999999)
    -- refused once, not asked again
    assert.are.same({ 0, 0 }, { second.attempts, second.fired })
    assert.is_true(second[1] >= first[1] and second[1] <= after + 1)
    assert.are.equal(1, up.fired)
    assert.is_true(up[2] >= 0 and up[2] <= 999)
    -- the monotonic clock stands in: it leaves out suspended time, so never ahead
    assert.is_true(up[1] > 0 and up[1] <= up[3] + 1, up[1] .. " s against /proc/uptime " .. up[3])
    assert.are.same({ 1234567, 0 }, { stepped[1], stepped[2] })
    assert.are.equal(2, stepped.fired)
  end)

  it("reads the clocks through the 64-bit entry found at load, the system call only without one", function()
    local nr = sysno("clock_gettime64")
    if not nr then
      pending("this target's clock calls are 64-bit already")
      return
    end
    -- per load and clock: raw calls made (the first rule's attempts), rules fired,
    -- and which of uptime, uptimsec and utctime read the zeroed record that "=0" leaves
    local code = string.format([[
      for _, id in ipairs({ 7, 0 }) do
        local r = faulted("syscall/%d:*:=0,clock_gettime/" .. id .. ":*:=0", function()
          local s = rw.uptime()
          local ms = rw.uptimsec()
          local u = rw.utctime()
          return s == 0, ms == 0, u == 0
        end)
        emit({ n = 5, r.attempts, r.fired, r[1], r[2], r[3] })
      end
    ]], nr)
    local f = assert(io.open("/proc/self/maps"))
    local vdso = f:read("*a"):match("%[vdso%]") ~= nil
    f:close()
    local raw = { { 3, 3, true, true, true }, { 3, 3, true, true, true } }
    local cases = {
      -- the C library's entry (glibc 2.34), which the interposer stands in front of
      { "", { { 0, 2, true, true, false }, { 0, 1, false, false, true } } },
      -- the vDSO's, which nothing stands in front of
      { "dl_iterate_phdr:*:=0", vdso and { { 0, 0, false, false, false }, { 0, 0, false, false, false } } or raw },
      { no_entries, raw },
    }
    for _, c in ipairs(cases) do
      local rc, recs, err = H.fault_run(code, { rules = c[1] ~= "" and c[1] or nil })
      assert.are.equal(0, rc, err)
      assert.are.equal(2, #recs, c[1])
      for i, want in ipairs(c[2]) do
        assert.are.same(want, { H.unpack(recs[i], 1, 5) }, c[1] .. " clock " .. (i == 1 and 7 or 0))
      end
    end
  end)

  it("sleeps with the 32-bit call once the kernel refuses the 64-bit one", function()
    local nr = sysno("clock_nanosleep_time64")
    if not nr then
      pending("this target's sleep call is 64-bit already")
      return
    end
    local rc, recs, err = H.fault_run(string.format([[
      local t0 = rw.uptimsec()
      local r = faulted("syscall/%d:*:ENOSYS", rw.msleep, 150)
      r.ms = rw.uptimsec() - t0
      emit(r)
      emit(faulted("nanosleep:1:EINTR", rw.msleep, 500))
      emit(faulted("nanosleep:1:EINTR", rw.waitsec, 1))
      t0 = rw.uptimsec()
      r = faulted("syscall/%d:*:ENOSYS", rw.msleep, 120)
      r.ms = rw.uptimsec() - t0
      emit(r)
    ]], nr, nr))
    assert.are.equal(0, rc, err)
    assert.are.same({ 0 }, { recs[1][1] })
    assert.are.same({ 1, 1 }, { recs[1].attempts, recs[1].fired })
    assert.is_true(recs[1].ms >= 140 and recs[1].ms < 2000, "slept " .. recs[1].ms .. " ms")
    assert.are.same({ 4 }, { recs[2][1] })
    assert.are.same({ false, "waitsec has been Interrupted" }, { recs[3][1], recs[3][2] })
    assert.are.same({ 0, 0, 0 }, { recs[4][1], recs[4].attempts, recs[4].fired })
    assert.is_true(recs[4].ms >= 110, "slept " .. recs[4].ms .. " ms")
  end)

  it("gives the file status of the older call where statx is refused", function()
    local nr = sysno("statx")
    local legacy_32 = sysno("fstatat64") ~= nil
    local p, l = dir .. "/f", dir .. "/l"
    H.write_file(p, "0123456789abc")
    assert.are.equal(0, (H.sh("chmod 640 " .. p .. " && ln -s f " .. l ..
      " && touch -d 2040-01-01T00:00:00Z " .. dir .. "/future")))
    local rc, o = H.sh("stat -L -c '%X %Y %Z %i %d %u %g %h' " .. p)
    assert.are.equal(0, rc)
    local s = {}
    for n in o:gmatch("%d+") do s[#s + 1] = tonumber(n) end
    local rule = "syscall/" .. nr .. ":*:ENOSYS"
    local rc2, recs, err = H.fault_run(string.format([[
      local p, l, future = %q, %q, %q
      emit(faulted(%q, rw.statfile, p))
      emit(faulted(%q, rw.statfile, l, true))
      local fd = rw.open(p)
      emit(faulted("fstat:1:EIO", rw.statfile, fd))
      emit({ n = 11, rw.statfile(fd) })
      rw.closefd(fd)
      emit(faulted("stat:1:EACCES", rw.statfile, l))
      emit(faulted("lstat:1:EIO", rw.readlink, l))
      emit({ n = 2, rw.readfile(p), rw.mountpoint("/") })
      local _, _, _, atime, mtime = rw.statfile(future)
      emit({ n = 2, atime, mtime })
    ]], p, l, dir .. "/future", rule, rule))
    assert.are.equal(0, rc2, err)
    local want = { "regular", 13, 416, s[1], s[2], s[3], s[4], s[5], s[6], s[7], 1 }
    assert.are.equal(11, recs[1].n)
    assert.are.same(want, { H.unpack(recs[1], 1, 11) })
    assert.are.same({ 1, 1 }, { recs[1].attempts, recs[1].fired })
    assert.are.equal("symlink", recs[2][1])
    assert.are.equal(0, recs[2].attempts, "statx asked again")
    assert.are.same({ nil, 5 }, { recs[3][1], recs[3][2] })
    assert.are.same(want, { H.unpack(recs[4], 1, 11) })
    assert.are.same({ nil, 13 }, { recs[5][1], recs[5][2] })
    assert.are.same({ nil, "Error, failed to check " .. l .. ": " .. E.EIO }, { recs[6][1], recs[6][2] })
    assert.are.same({ "0123456789abc", true }, { recs[7][1], recs[7][2] })
    -- the older call on 32-bit ARM has 32-bit times, read as a 32-bit system reads them
    local future = legacy_32 and 2208988800 - 2 ^ 32 or 2208988800
    assert.are.same({ future, future }, { recs[8][1], recs[8][2] })
  end)
end)

describe("faults in the random source", function()
  if not built(rw.random) then
    pending("the random source is not built yet")
    return
  end

  it("reports open, allocation and short reads and closes what it opened", function()
    check_cases(nil, {
      { "open:1:EMFILE", "rw.random()", expect = { nil, "failed to open random device" } },
      { "read:1:=2", "rw.random()", expect = { nil, "failed to read random device" } },
      { "read:1:EIO", "rw.random(10)", expect = { nil, "failed to read random device" } },
      { "open:1:EMFILE", "rw.randstr(8)", expect = { nil, "failed to open random device" } },
      { "malloc:1:ENOMEM", "rw.randstr(300)", expect = { nil, "system out of memory" } },
      { "read:1:=3", "rw.randstr(8, true)", expect = { nil, "failed to read random device" } },
    })
  end)

  it("leaves no device cached when openrandev fails at any step", function()
    check_cases(nil, {
      { "open:1:ENOENT", "rw.openrandev()", expect = { nil, "failed to open random device" } },
      -- the high number comes from one F_DUPFD_CLOEXEC (1030) from 128 up
      { "fcntl/1030:1:EMFILE", "rw.openrandev()", expect = { nil, "cannot find unused file descriptor" } },
      { "fcntl/1030:1:=1500", "rw.openrandev()", expect = { nil, "cannot find unused file descriptor" } },
      { "fcntl/1030:1:ENOMEM", "rw.openrandev()", expect = { nil, "cannot duplicate file descriptor" },
        after = "assert(rw.openrandev())" },
      -- a cached device is closed before the failing open: one descriptor less
      { "open:1:ENOENT", "rw.openrandev()", expect = { nil, "failed to open random device" },
        fds = -1 },
      -- no device cached: the next draw opens one for itself, and fails with it
      { "open:1:EMFILE", "rw.random()", expect = { nil, "failed to open random device" } },
    })
  end)
end)

describe("faults in the TCP probe", function()
  local setup = [[
    port, peer_pid = peer("accept")
  ]]

  it("reports socket, wait and resolver failures as their rows say", function()
    local socket_line = "^Error, failed to create ipv%d TCP socket: " .. E.EMFILE .. "\n"
    local recs, errs = check_cases(setup, {
      { "socket/2:1:EMFILE", "rw.tcpcheck('127.0.0.1', port)", expect = { nil, false },
        err = "Error, failed to create ipv4 TCP socket: " .. E.EMFILE .. "\n" },
      { "socket/10:1:EAFNOSUPPORT", "rw.tcpcheck('::1', port)", expect = { false, false },
        err = "Error, failed to create ipv6 TCP socket: " .. E.EAFNOSUPPORT .. "\n" },
      { "socket/10:1:EAFNOSUPPORT", "rw.tcpcheck('127.0.0.1', port)", expect = { true, false },
        err = "Error, failed to create ipv6 TCP socket: " .. E.EAFNOSUPPORT .. "\n" },
      { "poll:1:=0", "rw.tcpcheck('127.0.0.1', port)", expect = { false, false } },
      { "poll:1-3:EINTR", "rw.tcpcheck('127.0.0.1', port)", expect = { true, false }, fired = 3 },
      { "poll:1:EIO", "rw.tcpcheck('127.0.0.1', port)", expect = { false, false },
        err_match = "^Error, failed to poll%(%d+%): " .. E.EIO .. "\n$" },
      { "getsockopt/4:1:EIO", "rw.tcpcheck('127.0.0.1', port)", expect = { false, false },
        err_match = "^Error, failed to get error flag for socket %d+: " .. E.EIO .. "\n$" },
      { "getaddrinfo:1:-2", "rw.tcpcheck('localhost', port)", expect = { false, false } },
      { "connect:*:ENETUNREACH", "rw.tcpcheck('localhost', port)", expect = { false, false } },
      { "connect/2:1:ECONNREFUSED", "rw.tcpcheck('localhost', port)", expect = { false, true } },
      -- every failed resolved attempt renews its socket; here renewing fails
      { "connect:*:ENETUNREACH,socket/2:2+:EMFILE", "rw.tcpcheck('localhost', port)",
        expect = { false, false }, err_match = socket_line:gsub("%%d", "4") },
    }, "end_peer(peer_pid)")
    for line in errs[11]:gmatch("[^\n]+") do
      assert.are.equal("Error, failed to create ipv4 TCP socket: " .. E.EMFILE, line)
    end
    assert.is_truthy(recs)
  end)
end)

describe("faults in file watching", function()
  it("reports each failing step and releases what it held", function()
    local setup = string.format("D = %q\nos.execute('touch ' .. D .. '/a')\n", dir)
    check_cases(setup, {
      { "regcomp:1:12", "rw.watchfile(rw.IN_CREATE, 0, 'a', D)", expect = { nil, "Error, failed to compile regex 'a': 12" } },
      -- nor a pattern past them the system's regcomp, nor does it watch anything
      { "regcomp:*:12,inotify_init1:*:EMFILE", "rw.watchfile(rw.IN_CREATE, 0, '(){32767}', D)",
        expect = { nil, "Error, failed to compile regex '(){32767}': 15" }, fired = 0 },
      { "inotify_init1:1:EMFILE", "rw.watchfile(rw.IN_CREATE, 0, 'a', D)",
        expect = { nil, "Error, failed to init inotify: " .. E.EMFILE } },
      { "inotify_add_watch:2:ENOSPC", "rw.watchfile(rw.IN_CREATE, 0, nil, D, D .. '/a')",
        expect = { nil, "Error, failed to watch '" .. dir .. "/a': " .. E.ENOSPC .. "\n" } },
      { "poll:1:EIO", "rw.watchfile(rw.IN_CREATE, 0, nil, D)", expect = { -1, "Error, poll has failed: " .. E.EIO },
        err = "Error, failed to poll inotify: " .. E.EIO .. "\n" },
      { "poll:1:EINTR", "rw.watchfile(rw.IN_CREATE, 0, nil, D)", expect = { -1, "Error, poll has failed: " .. E.EINTR } },
      { "poll:1:=1,posix_memalign:1:ENOMEM", "rw.watchfile(rw.IN_CREATE, 0, nil, D)",
        expect = { nil, "System out of memory!" }, err = "Error, system out of memory for inotify!\n", fired = 2 },
      { "poll:1:=1", "rw.watchfile(rw.IN_CREATE, 0, nil, D)",
        expect = { -1, "~^Error, inotify read %d+ has failed: " .. E.EAGAIN .. "$" } },
      { "poll:1:=1,read:1:EIO", "rw.watchfile(rw.IN_CREATE, 0, nil, D)",
        expect = { -1, "~^Error, inotify read %d+ has failed: " .. E.EIO .. "$" }, fired = 2 },
      { "poll:1:=1,read:1:=0", "rw.watchfile(rw.IN_CREATE, 0, nil, D)", expect = { 0 }, fired = 2 },
    })
  end)
end)

describe("the interpreter running out of memory inside a call", function()
  if rawget(_G, "jit") then
    -- LuaJIT allocates from its own arena, not through the C library
    pending("LuaJIT's allocator cannot be made to fail from outside")
    return
  end

  local setup = [[
    local f = io.open(D .. "/file", "wb"); f:write(string.rep("data\n", 100)); f:close()
    os.execute("ln -s file " .. D .. "/link; touch " .. D .. "/a " .. D .. "/b")
    fd = rw.open(D .. "/file")
    port, peer_pid = peer("accept")
  ]]
  -- The k-th allocation of the interpreter itself (realloc, as PUC Lua's allocator
  -- uses) during the call fails, for k = 1, 2, ... until the call makes no more: the
  -- call either completes or raises the interpreter's memory error, and leaves
  -- nothing open or running (and, in the sanitizer column, nothing allocated).
  local function every_allocation_fails(calls)
    local rc, recs, err = H.fault_run(string.format("D = %q\n", dir) .. setup ..
      "calls = {\n" .. calls .. "\n}\n" .. [[
      for i, fn in ipairs(calls) do
        local outcomes = { ok = 0, oom = 0 }
        for k = 1, 60 do
          local r = faulted(alloc_fails(k), fn)
          if r.err then
            outcomes.oom = outcomes.oom + 1
            if not r.err:find("not enough memory", 1, true) then outcomes.other = r.err end
          else
            outcomes.ok = outcomes.ok + 1
          end
          if r.fds ~= 0 or r.kids ~= 0 then
            outcomes.left = string.format("k=%d: %d descriptors, %d children", k, r.fds, r.kids)
            break
          end
          if r.fired == 0 then break end -- no allocation left to fail
        end
        outcomes.i = i
        emit(outcomes)
      end
      end_peer(peer_pid)
    ]])
    assert.are.equal(0, rc, err)
    local points = 0
    for _, o in ipairs(recs) do
      assert.is_nil(o.left, "call " .. o.i .. " left " .. tostring(o.left))
      assert.is_nil(o.other, "call " .. o.i .. " raised " .. tostring(o.other))
      assert.is_true(o.ok >= 1, "call " .. o.i .. " never completed")
      points = points + o.oom
    end
    return recs, points
  end

  it("leaves nothing behind in the file, watch, random and network calls", function()
    local recs, points = every_allocation_fails([[
      function() return rw.readfd(fd, 0, 0, 0) end,
      function() return rw.readfile(D .. "/file") end,
      function() return rw.readlink(D .. "/link") end,
      function() return rw.realpath(D .. "/link") end,
      function() return rw.glob(D .. "/*") end,
      function() return rw.getcwd() end,
      function() return rw.mountpoint(D) end,
      function() return rw.randstr(64, true) end,
      function() return rw.watchfile(rw.IN_ALL_EVENTS, 0, "^[ab]$", D, D .. "/a") end,
      function() return rw.tcpcheck("localhost", port, 500) end,
      function() return rw.statfile(D .. "/file") end,
      function() return rw.pipesize(fd, 0) end,
      function() return rw.randstr(300) end,
      function() -- a batch with names to push
        os.execute("(sleep 0.05; touch " .. D .. "/a " .. D .. "/b) >/dev/null 2>&1 &")
        return rw.watchfile(rw.IN_ATTRIB, 2000, "^[ab]$", D)
      end,
    ]])
    assert.are.equal(14, #recs)
    assert.is_true(points >= 10, "allocation failures made: " .. points)
  end)

  it("leaves nothing behind in invoke", function()
    local recs, points = every_allocation_fails([[
      function() return rw.invoke(rw.OUTPUT + rw.TRIMEND, "echo", "some", "words") end,
      function() return rw.invoke(rw.OUTPUT, { "echo", "table", "form" }) end,
      function() return rw.invoke(rw.OUTPUT, "no-such-program-rw") end,
      function() return rw.invoke(rw.OUTPUT, "echo", 12345, 6.5) end,
      function() return rw.invoke(rw.OUTPUT, { "echo", 42 }) end,
      function()
        local pid, rfd = rw.invoke(rw.NOWAIT + rw.OUTPUT, "true", 1, 2)
        if type(pid) == "number" then
          rw.closefd(rfd)
          rw.waitpid(pid, false)
        end
        return pid
      end,
    ]])
    assert.are.equal(6, #recs)
    assert.is_true(points >= 6, "allocation failures made: " .. points)
  end)
end)

describe("stack room", function()
  -- One slot short of what it asks for first, a function is refused and returns
  -- nothing; with that room it runs (see H.assert_stack_room). Every function that
  -- asks, with the count it asks for.
  it("is asked for first by every function that asks, with its own count", function()
    local rc, out, err = H.run_lua([==[
      local H = require "helpers"
      local asks = {
        { "invoke", 3, 0, 0 }, { "exited", 2, 0 }, { "signaled", 2, 0 }, { "pipesize", 2, -1, 0 },
        { "readfd", 2, -1, 0 }, { "closefd", 2, -1 }, { "waitpid", 2, -1, true },
        { "readlink", 2, "none" }, { "realpath", 2, "none" }, { "uptime", 2 }, { "waitsec", 2, 0 },
        { "readfile", 2, "none" }, { "tcpcheck", 2, "127.0.0.1", 1, 0 }, { "kill", 2, 0, 0 },
        { "setname", 2, "rw" }, { "random", 2, 10 }, { "randstr", 2, 4 }, { "openrandev", 0 },
        { "mountpoint", 2, "/" }, { "msleep", 2, 0 }, { "uptimsec", 2 }, { "setsid", 2 },
        { "killpg", 2, 0, 0 }, { "setguid", 2, "none" }, { "watchfile", 4, 0, 0, nil, 5 },
        { "isipv4", 1, "::1" }, { "isipv6", 1, "::1" }, { "ismaskv4", 1, "255.0.0.0" },
      }
      for _, c in ipairs(asks) do
        local ok, e = pcall(H.assert_stack_room, c[2], nil, rw[c[1]], c[3], c[4], c[5], c[6])
        io.write(c[1], " ", ok and "ok" or (tostring(e):gsub("\n", " ")), "\n")
      end
    ]==])
    assert.are.equal(0, rc, err)
    local n = 0
    for name, verdict in out:gmatch("(%w+) ([^\n]*)\n") do
      n = n + 1
      assert.are.equal("ok", verdict, name)
    end
    assert.are.equal(28, n)
  end)
end)
