-- The launcher on a real kernel, as root, in the guest that tools/vm.sh boots.
-- Every case runs twice, each time in a fresh interpreter with the fault interposer
-- preloaded: once as it comes (the kernel's clone3 resets the caught signals) and once
-- after a seccomp filter has made clone3 fail with ENOSYS (clone, and the child's own
-- reset). Prints "ok - ..." / "not ok - ..." lines and ends with "N passed, M failed".
--
--   lua5.1 launcher_check.lua INJECT SIGBLOCK                      all cases
--   lua5.1 launcher_check.lua INJECT SIGBLOCK --worker CASE PATH  one case, one path
-- INJECT is the interposer, SIGBLOCK the program that starts another with signals
-- blocked (tests/vm/sigblock.c). The module comes from package.cpath.

local INJECT, SIGBLOCK, mode, case_name, path = ...
assert(INJECT and SIGBLOCK, "usage: launcher_check.lua INJECT SIGBLOCK [--worker CASE PATH]")
local SELF = arg[0]
local PATHS = { "clone3", "fallback" }

local function show(v)
  if type(v) == "string" then return (string.format("%q", v):gsub("\\\n", "\\n")) end
  if type(v) ~= "table" then return tostring(v) end
  local parts = {}
  for i = 1, v.n or #v do parts[i] = show(v[i]) end
  return "{" .. table.concat(parts, ", ") .. "}"
end

local function pack(...) return { n = select("#", ...), ... } end

local function read_file(name)
  local f = io.open(name, "r")
  if not f then return nil end
  local s = f:read("*a")
  f:close()
  return s
end

-- --------------------------------------------------------------- the cases

-- run(t, rw, F, path) makes the checks; t.is(what, want, got) prints one line.
-- stderr: what the worker must have written on standard error (default nothing).
-- blocked: signals (numbers) the worker starts with blocked.
local cases = {}

local function sorted_fds(rw, pid)
  local list = {}
  for _, p in ipairs(rw.glob("/proc/" .. pid .. "/fd/*")) do list[#list + 1] = tonumber(p:match("(%d+)$")) end
  table.sort(list)
  return table.concat(list, " ")
end

cases[#cases + 1] = { name = "kernel", run = function(t, _, F, p)
  if p == "clone3" then
    t.is("the kernel makes a child with clone3 and CLONE_CLEAR_SIGHAND", true, F.clone3())
  else
    t.is("clone3 is refused under the filter", false, F.clone3())
  end
end }

cases[#cases + 1] = { name = "results", run = function(t, rw)
  t.is("invoke(0, '/bin/true')", { 0 }, { rw.invoke(0, "/bin/true") })
  t.is("invoke(OUTPUT + TRIMEND, 'echo', 'hi')", { 0, "hi" }, { rw.invoke(rw.OUTPUT + rw.TRIMEND, "echo", "hi") })
  t.is("invoke(OUTPUT, 'echo', 'hi')", { 0, "hi\n" }, { rw.invoke(rw.OUTPUT, "echo", "hi") })
  t.is("invoke(0, 'sh', '-c', 'exit 3')", { 768 }, { rw.invoke(0, "sh", "-c", "exit 3") })
  t.is("a child killed by SIGKILL", { true, 9 }, { rw.signaled(rw.invoke(0, "sh", "-c", "kill -9 $$")) })
  local pid, fd = rw.invoke(rw.NOWAIT, "true")
  t.is("NOWAIT gives a pid and no descriptor", { "number", true, -1 }, { type(pid), (tonumber(pid) or 0) > 0, fd })
  t.is("waitpid reaps the NOWAIT child with status 0", { true, 0 }, { rw.waitpid(pid, false) })
end }

cases[#cases + 1] = {
  name = "missing",
  stderr = "Error, failed invoke no-such-program-rw: No such file or directory\n" ..
    "Error, failed invoke /nonexistent/prog: No such file or directory\n",
  run = function(t, rw)
    t.is("a command not on PATH: status 91", { 91 * 256 }, { rw.invoke(0, "no-such-program-rw") })
    t.is("a missing absolute path, with OUTPUT: status 91", { 91 * 256, "" },
      { rw.invoke(rw.OUTPUT, "/nonexistent/prog") })
  end,
}

-- A child that stays (sleep) is looked at in /proc from here, then killed and reaped.
cases[#cases + 1] = { name = "stdio", run = function(t, rw)
  local function running(flags, what, fn)
    local pid = rw.invoke(rw.NOWAIT + flags, "sleep", "30")
    if type(pid) ~= "number" then
      t.is(what .. ": the child started", "a pid", pid)
      return
    end
    fn(pid)
    rw.kill(pid, 9)
    t.is(what .. ": the child is reaped", { true, 9 }, { rw.waitpid(pid, false) })
  end
  local function targets(pid)
    local r = {}
    for fd = 0, 2 do r[#r + 1] = rw.readlink("/proc/" .. pid .. "/fd/" .. fd) end
    return r
  end
  local own = targets("self")
  running(0, "plain", function(pid)
    t.is("plain: the child has the caller's 0, 1, 2", own, targets(pid))
  end)
  running(rw.NOSTDIO, "NOSTDIO", function(pid)
    t.is("NOSTDIO: the child has /dev/null on 0, 1, 2", { "/dev/null", "/dev/null", "/dev/null" }, targets(pid))
  end)

  local name = os.tmpname()
  local keep = assert(io.open(name, "w")) -- inheritable: stdio opens without O_CLOEXEC
  local inherited
  for _, p in ipairs(rw.glob("/proc/self/fd/*")) do
    if rw.readlink(p) == name then inherited = tonumber(p:match("(%d+)$")) end
  end
  running(0, "without CLOSEFD", function(pid)
    t.is("without CLOSEFD: the child keeps an inheritable descriptor", name,
      inherited and rw.readlink("/proc/" .. pid .. "/fd/" .. inherited))
  end)
  running(rw.CLOSEFD, "CLOSEFD", function(pid)
    t.is("CLOSEFD: the child has 0, 1, 2 only", "0 1 2", sorted_fds(rw, pid))
  end)
  keep:close()
  os.remove(name)

  local function nice_policy(pid)
    local rest = (read_file("/proc/" .. pid .. "/stat") or ""):match("%) (.*)$") or ""
    local fields = {}
    for w in rest:gmatch("%S+") do fields[#fields + 1] = w end
    return (fields[19 - 2] or "?") .. " " .. (fields[41 - 2] or "?") -- after pid and name
  end
  running(0, "without LOWPRI", function(pid)
    t.is("without LOWPRI: nice 0, SCHED_OTHER", "0 0", nice_policy(pid))
  end)
  running(rw.LOWPRI, "LOWPRI", function(pid)
    t.is("LOWPRI: nice 19, SCHED_IDLE", "19 5", nice_policy(pid))
  end)
end }

cases[#cases + 1] = { name = "mask", blocked = "12", run = function(t, rw)
  local function blocked() return (read_file("/proc/self/status") or ""):match("SigBlk:%s*(%x+)") end
  local mine = blocked()
  t.is("the caller runs with SIGUSR2 blocked", "0000000000000800", mine)
  local st, out = rw.invoke(rw.OUTPUT + rw.TRIMEND, "grep", "^SigBlk", "/proc/self/status")
  t.is("the child starts with the caller's signal mask", { 0, mine }, { st, out and out:match("SigBlk:%s*(%x+)") })
  t.is("the caller's mask is back after invoke", mine, blocked())
end }

cases[#cases + 1] = { name = "open", run = function(t, rw, F, p)
  local r = pack(F.call("open:1:EMFILE", rw.invoke, rw.OUTPUT + rw.TRIMEND, "echo", "x"))
  t.is("invoke with the module's first open failing", { true, 0, "x" }, r)
  if p == "clone3" then
    t.is("the child opens nothing before exec", 0, F.fired(1))
  else
    t.is("the child looks in /proc once before exec", 1, F.fired(1))
  end
end }

-- A host that reaps whatever has ended in its SIGCHLD handler, with and without
-- pidfd_open (kernels before 5.3 have none): invoke's own wait still reaps its child,
-- and the handler still hears of a child of the host's own.
cases[#cases + 1] = { name = "reaper", run = function(t, rw, F)
  F.reaper()
  for _, rules in ipairs({ "", "syscall/434:*:ENOSYS" }) do
    local what = rules == "" and "with pidfd_open" or "without pidfd_open"
    if rules ~= "" then F.arm(rules) end
    local _, reaped0 = F.reaped()
    local bad = 0
    for i = 1, 20 do
      local st, out = rw.invoke(rw.OUTPUT + rw.TRIMEND, "echo", "r" .. i)
      if st ~= 0 or out ~= "r" .. i then bad = bad + 1 end
      if rw.invoke(0, "sh", "-c", "exit 3") ~= 768 then bad = bad + 1 end
    end
    local _, reaped = F.reaped()
    t.is(what .. ": every invoke has its results, none reaped by the host", { 0, 0 }, { bad, reaped - reaped0 })
    local pid = rw.invoke(rw.NOWAIT, "true")
    local st, out = rw.invoke(rw.OUTPUT, "sh", "-c", "sleep 0.3; echo late")
    local _, reaped2, last = F.reaped()
    F.disarm()
    t.is(what .. ": the host reaps its own child during a wait", { 0, "late\n", 1, true },
      { st, out, reaped2 - reaped, last == pid })
  end
end }

-- A process of the same group, which ignores it, sends SIGUSR1 to the whole group all
-- the time; each child looks for "true" through 300 missing folders first, so many
-- signals land between its clone and its exec. Such a child must die of the signal
-- or never see it, never run the caller's handler in the caller's memory. The sender
-- pauses between signals: without a pause a child that runs handlers gets nothing
-- else done. The children's loop stops after a minute, so that a fault fails the
-- check instead of using up the worker's time.
cases[#cases + 1] = { name = "storm", run = function(t, rw, F)
  local me = tonumber((read_file("/proc/self/stat") or ""):match("^%d+"))
  t.is("the worker leads a session of its own", me, rw.setsid())
  F.catch(10)
  local storm = rw.invoke(rw.NOWAIT, "/bin/sh", "-c", string.format(
    "trap '' USR1; while kill -0 %d 2>/dev/null; do kill -USR1 -%d; usleep 100; done", me, me))
  local waited = 0
  while F.caught() == 0 and waited < 1000 do
    rw.msleep(10)
    waited = waited + 1
  end
  local dirs = {}
  for i = 1, 300 do dirs[i] = "/nonexistent/" .. i end
  rw.setenv("PATH", table.concat(dirs, ":") .. ":/bin")
  local ok, killed, other = 0, 0, {}
  local t0 = os.time()
  for _ = 1, 300 do
    local st = rw.invoke(0, "true")
    if st == 0 then ok = ok + 1 elseif st == 10 then killed = killed + 1 else other[#other + 1] = st end
    if os.time() - t0 > 60 then break end
  end
  local secs = os.time() - t0
  rw.kill(storm, 9)
  rw.waitpid(storm, false)
  print(string.format("%d children exited 0, %d were killed by SIGUSR1, in %d s; the caller caught %d signals",
    ok, killed, secs, F.caught()))
  t.is("handlers of the caller run in children", 0, F.foreign())
  t.is("300 children ran, each exiting 0 or killed by SIGUSR1", { 300 }, { ok + killed, unpack(other) })
  t.is("signals reached children", true, killed > 0)
  t.is("signals reached the caller", true, F.caught() > 0)
end }

-- --------------------------------------------------------------- the worker

local function deep_equal(a, b)
  if type(a) ~= "table" or type(b) ~= "table" then return a == b end
  local na, nb = a.n or #a, b.n or #b
  if na ~= nb then return false end
  for i = 1, na do
    if not deep_equal(a[i], b[i]) then return false end
  end
  return true
end

if mode == "--worker" then
  io.stdout:setvbuf("line")
  local t = {}
  function t.is(what, want, got)
    if deep_equal(want, got) then
      print("ok - " .. what)
    else
      print("not ok - " .. what .. ": want " .. show(want) .. ", got " .. show(got))
    end
  end
  local c
  for _, x in ipairs(cases) do
    if x.name == case_name then c = x end
  end
  local loaded, F = pcall(function() return assert(package.loadlib(INJECT, "luaopen_rwfault"))() end)
  if not c or not loaded then
    print("not ok - worker set-up: " .. (c and tostring(F) or "no case " .. tostring(case_name)))
    os.exit(1)
  end
  if path == "fallback" and not F.deny_clone3() then
    print("not ok - the seccomp filter refusing clone3 is installed")
    os.exit(1)
  end
  local rw = require "runwright"
  local ran, err = pcall(c.run, t, rw, F, path)
  if not ran then print("not ok - " .. case_name .. " raised: " .. tostring(err)) end
  os.exit(0)
end

-- --------------------------------------------------------------- the driver

local passed, failed = 0, 0
local function line(ok, text)
  print((ok and "ok - " or "not ok - ") .. text)
  if ok then passed = passed + 1 else failed = failed + 1 end
end

local tmp = os.getenv("TMPDIR") or "/tmp"
for _, p in ipairs(PATHS) do
  for _, c in ipairs(cases) do
    local tag = p .. " " .. c.name
    local out, err = tmp .. "/vm-worker.out", tmp .. "/vm-worker.err"
    local wrap = c.blocked and SIGBLOCK .. " " .. c.blocked or ""
    -- stdin from /dev/zero: not the /dev/null that NOSTDIO gives
    local cmd = string.format("timeout 120 %s env LD_PRELOAD=%s lua5.1 %s %s %s --worker %s %s <%s >%s 2>%s",
      wrap, INJECT, SELF, INJECT, SIGBLOCK, c.name, p, "/dev/zero", out, err)
    local status = os.execute(cmd)
    local lines = 0
    for l in (read_file(out) or ""):gmatch("[^\n]+") do
      local ok, what = l:match("^ok %- (.*)$"), l:match("^not ok %- (.*)$")
      if ok or what then
        line(ok ~= nil, p .. ": " .. (ok or what))
        lines = lines + 1
      else
        print("# " .. tag .. ": " .. l)
      end
    end
    local got_err = read_file(err) or ""
    local want_err = c.stderr or ""
    line(status == 0 and lines > 0 and got_err == want_err,
      p .. ": " .. c.name .. " ran to its end with the expected standard error" ..
      (status == 0 and lines > 0 and got_err == want_err and "" or
        string.format(": status %s, %d lines, stderr %s", tostring(status), lines, show(got_err))))
    os.remove(out)
    os.remove(err)
  end
end
print(string.format("%d passed, %d failed", passed, failed))
os.exit(failed == 0 and 0 or 1)
