-- What bench/restart.lua and bench/supervise.lua share: supervisors started in a fresh
-- directory, each keeping services of bench/service.c running that report to one FIFO
-- (the service writes its name, pid and CLOCK_MONOTONIC at the top of main), their
-- restarts timed from the kill to that report, their stops, and the clean-up.

local B = require "common"
local P = B.posix { "unistd", "sys.wait", "signal", "sys.stat", "fcntl", "poll", "stdlib" }

local M = {}

-- Code for `lua -e` that fails where one of runwright.supervise's `functions` is a stub.
function M.supervise_probe(functions)
  return ([[local S = require "runwright.supervise"
      for _, f in ipairs { "%s" } do
        local _, e = S[f]()
        assert(not tostring(e):match("not available"), "runwright.supervise." .. f .. " is not built yet")
      end]]):format(table.concat(functions, '", "'))
end

-- Runs `code` in `interp` (with LUA_CPATH where `cpath` is given): true where it says
-- nothing and succeeds, else false and the first line it said.
function M.probe(interp, code, cpath)
  local env = cpath and ("LUA_CPATH=" .. B.shell_quote(cpath) .. " ") or ""
  local p = io.popen(("%s%s -e %s 2>&1"):format(env, interp, B.shell_quote(code)))
  local said = p:read("*a")
  local r = p:close()
  if said == "" and (r == nil or r == true or r == 0) then return true end
  return false, said:match("[^\n]*")
end

-- The contenders that `usable(c)` lets run (true, or false and why not), the peer among
-- them, and a note for each one left out.
function M.usable(contenders, usable)
  local list, notes, peer = {}, {}, nil
  for _, c in ipairs(contenders) do
    local ok, why = usable(c)
    if ok then
      list[#list + 1] = c
      if c.peer then peer = c end
    else
      notes[#notes + 1] = ("%s left out: %s"):format(c.label, why)
    end
  end
  return list, notes, peer
end

-- The last lines of a report: its notes, then the load average.
function M.report_end(notes)
  for _, n in ipairs(notes) do print("note: " .. n) end
  print("")
  print("load average at the end: " .. B.loadavg())
end

-- The options of both supervisor benchmarks, and `more` of the caller's own.
function M.options(more)
  local spec = {
    ["--build"] = { "build", "DIR" },
    ["--rounds"] = { "rounds", "N", tonumber },
    ["--services"] = { "services", "N", tonumber },
  }
  for k, v in pairs(more) do spec[k] = v end
  return spec
end

function M.service_names(c, prefix, n)
  local names = {}
  for i = 1, n do names[i] = ("%s.%s%d"):format(c.id, prefix, i) end
  return names
end

local Run = {}
Run.__index = Run

-- A run in a fresh directory under TMPDIR named `name`-XXXXXX, with the service binary
-- `service_bin`. `output_tail`: how much of a failed supervisor's output its error
-- quotes (the end of it), all where nil.
function M.new(name, service_bin, output_tail)
  local dir = assert(P.stdlib.mkdtemp((os.getenv("TMPDIR") or "/tmp") .. "/" .. name .. "-XXXXXX"))
  local fifo = dir .. "/report"
  assert(P.stat.mkfifo(fifo, 384))
  return setmetatable({
    dir = dir, fifo = fifo, service_bin = service_bin, output_tail = output_tail,
    -- read-write: never at end of file, and the services' non-blocking opens always find a reader
    report_fd = assert(P.fcntl.open(fifo, P.fcntl.O_RDWR + P.fcntl.O_NONBLOCK + P.fcntl.O_CLOEXEC)),
    pending = "",
    latest = {}, -- service name -> { pid, t } of its last report
    seen_pids = {}, -- every service pid reported, for the clean-up
    supervisors = {}, -- contender id -> { pid, out, config, reaped, how, code }
  }, Run)
end

function Run:service_argv(name) return { self.service_bin, self.fifo, name } end

-- The configuration of bench/supervisor_*.lua for these services.
function Run:lua_config(names)
  local lines = { "return { services = {" }
  for _, name in ipairs(names) do
    local a = self:service_argv(name)
    lines[#lines + 1] = ("  { name = %q, argv = { %q, %q, %q } },"):format(name, a[1], a[2], a[3])
  end
  lines[#lines + 1] = "} }"
  return table.concat(lines, "\n") .. "\n"
end

function Run:take_reports()
  while true do
    local data = P.unistd.read(self.report_fd, 4096)
    if not data or data == "" then break end
    self.pending = self.pending .. data
  end
  for line in self.pending:gmatch("([^\n]*)\n") do
    local name, pid, sec, nsec = line:match("^(%S+) (%d+) (%d+) (%d+)$")
    if name then
      self.latest[name] = { pid = tonumber(pid), t = tonumber(sec) + tonumber(nsec) * 1e-9 }
      self.seen_pids[tonumber(pid)] = true
    end
  end
  self.pending = self.pending:match("([^\n]*)$")
end

-- Whether c's supervisor has ended (reaped here, its status kept).
function Run:gone(c)
  local s = self.supervisors[c.id]
  if not s or s.reaped then return true end
  local pid, how, code = P.wait.wait(s.pid, P.wait.WNOHANG)
  if pid == s.pid then
    s.reaped, s.how, s.code = true, how, code
    return true
  end
  return false
end

function Run:failure(c, what)
  local s = self.supervisors[c.id]
  local out = s and B.read_all(s.out) or ""
  if self.output_tail and #out > self.output_tail then out = "..." .. out:sub(-self.output_tail) end
  error(("%s: %s%s"):format(c.id, what, out ~= "" and ("; its output:\n" .. out) or ""), 0)
end

-- Waits for a report of `name` from a process other than `old_pid`.
function Run:expect(c, name, old_pid, timeout)
  local deadline = B.now() + timeout
  local fds = { [self.report_fd] = { events = { IN = true } } }
  while true do
    self:take_reports()
    local r = self.latest[name]
    if r and r.pid ~= old_pid then return r end
    if self:gone(c) then self:failure(c, "the supervisor ended while " .. name .. " was awaited") end
    local left = deadline - B.now()
    if left <= 0 then self:failure(c, ("no report of %s within %g s"):format(name, timeout)) end
    P.poll.poll(fds, math.max(1, math.min(200, math.floor(left * 1000))))
  end
end

-- Starts c's supervisor as `argv` (LUA_CPATH set where `cpath` is given), its output in
-- its directory (made by the caller) beside `config`, and waits for the first report of
-- every one of `names`.
function Run:start(c, argv, config, names, cpath)
  local out = self.dir .. "/" .. c.id .. "/output"
  local pid = assert(P.unistd.fork())
  if pid == 0 then
    local fd = P.fcntl.open(out, P.fcntl.O_WRONLY + P.fcntl.O_CREAT + P.fcntl.O_APPEND, 420)
    local null = P.fcntl.open("/dev/null", P.fcntl.O_RDONLY)
    if fd then P.unistd.dup2(fd, 1) P.unistd.dup2(fd, 2) end
    if null then P.unistd.dup2(null, 0) end
    if cpath then P.stdlib.setenv("LUA_CPATH", cpath) end
    local words = { [0] = argv[1] }
    for i = 2, #argv do words[i - 1] = argv[i] end
    P.unistd.execp(argv[1], words)
    P.unistd._exit(127)
  end
  self.supervisors[c.id] = { pid = pid, out = out, config = config }
  for _, name in ipairs(names) do self:expect(c, name, nil, 10) end
  return self.supervisors[c.id]
end

-- SIGKILL of the service `name`: the seconds to its replacement's report.
function Run:restart(c, name)
  local old = self.latest[name].pid
  local t0 = B.now()
  assert(P.signal.kill(old, P.signal.SIGKILL))
  local r = self:expect(c, name, old, 10)
  return r.t - t0
end

-- One round: service (round - 1) % services + 1 of each of `list` restarted, in an order
-- drawn from the round's number, each `pause` seconds after the one before, so that its
-- last calls are over. Returns contender id -> seconds.
function Run:restart_round(list, round, services, pause)
  math.randomseed(round * 7919)
  local t = {}
  for _, c in ipairs(B.shuffled(list)) do
    B.sleep(pause)
    t[c.id] = self:restart(c, ("%s.s%d"):format(c.id, (round - 1) % services + 1))
  end
  return t
end

-- A pid that is one of ours: alive (not a zombie) and running a program under the run's
-- directory.
function Run:ours(pid)
  local stat = B.read_all("/proc/" .. pid .. "/stat")
  if not stat or stat:match("^%d+ %b() (%a)") == "Z" then return false end
  return (B.read_all("/proc/" .. pid .. "/cmdline") or ""):find(self.dir, 1, true) ~= nil
end

-- Those of `pids` still ours after `timeout` seconds, or none as soon as none is.
function Run:await_gone(pids, timeout)
  local deadline = B.now() + timeout
  while true do
    local left = {}
    for _, pid in ipairs(pids) do if self:ours(pid) then left[#left + 1] = pid end end
    if #left == 0 or B.now() > deadline then return left end
    B.sleep(0.02)
  end
end

-- SIGTERM to c's supervisor: it must exit 0 within 10 s, and none of the services
-- `pids` outlive it by more than a second. Returns the seconds to its exit.
function Run:stop(c, pids)
  local s = self.supervisors[c.id]
  local t0 = B.now()
  assert(P.signal.kill(s.pid, P.signal.SIGTERM))
  while not self:gone(c) do
    if B.now() - t0 > 10 then self:failure(c, "still running 10 s after SIGTERM") end
    B.sleep(0.001)
  end
  local took = B.now() - t0
  if s.how ~= "exited" or s.code ~= 0 then
    self:failure(c, ("ended with %s %s on SIGTERM"):format(s.how, tostring(s.code)))
  end
  local left = self:await_gone(pids, 1)
  if #left > 0 then self:failure(c, #left .. " services outlived the stop") end
  return took
end

-- Runs `main`, then the clean-up whatever happened; a failure is told on standard error as
-- `title` failed, and ends the harness with status 1.
function Run:main(main, title)
  local ok, err = xpcall(main, debug.traceback)
  self:cleanup()
  if not ok then
    io.stderr:write(title, " failed: ", tostring(err), "\n")
    os.exit(1)
  end
end

-- Every supervisor and service of the run killed, and its directory removed.
function Run:cleanup()
  for _, s in pairs(self.supervisors) do
    if not s.reaped then
      P.signal.kill(s.pid, P.signal.SIGKILL)
      P.wait.wait(s.pid)
      s.reaped = true
    end
  end
  for pid in pairs(self.seen_pids) do
    if self:ours(pid) then P.signal.kill(pid, P.signal.SIGKILL) end
  end
  os.execute("rm -rf " .. B.shell_quote(self.dir))
end

return M
