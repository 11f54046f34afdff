-- Restart latency of the example supervisor (examples/supervisor.lua) against the least a
-- supervisor can do in C (bench/supervisor_c.c: vfork, pidfd, poll, signalfd), with the
-- benchmark's runwright supervisor (bench/supervisor_runwright.lua) as a third.
--
--   lua5.1 bench/restart.lua [--build DIR] [--smoke] [--rounds N] [--services N] [--pause MS]
--                            [--backoff MS]
--
-- Each supervisor keeps N services (bench/service.c, default 10) running, all at once. Per
-- round, in a shuffled order, the harness pauses (20 ms), takes the clock and SIGKILLs one
-- service of each, and waits for the replacement's report (the service writes its
-- CLOCK_MONOTONIC at the top of main to a FIFO): the time from the kill to the replacement's
-- first instruction. Ratios are taken round by round against the C supervisor's restart in
-- the same round. Then each supervisor is stopped with SIGTERM: it must exit 0 and leave no
-- service behind.
--
-- The example is driven through its command line and configuration alone, with a first
-- backoff of 0 (--backoff, 0: first = max = 0, reset = 1 ms): it restarts at once, as the C
-- supervisor does. With --backoff MS > 0 it sleeps in a timed wait of MS before each
-- restart; its figures are then given as measured, and less the length of such a wait
-- measured by the harness (a poll with that time-out) in the same round.
-- --smoke: 3 rounds; fails only when a step fails, never on a figure.

local P = {
  unistd = require "posix.unistd",
  wait = require "posix.sys.wait",
  signal = require "posix.signal",
  stat = require "posix.sys.stat",
  fcntl = require "posix.fcntl",
  poll = require "posix.poll",
  time = require "posix.time",
  stdlib = require "posix.stdlib",
}

local here = (arg[0]:match("^(.*)/[^/]*$") or ".")
local repo = here .. "/.."

local function parse_args(argv)
  local o = { build = repo .. "/build", rounds = 41, services = 10, pause = 20, backoff = 0 }
  local i = 1
  while argv[i] do
    local a = argv[i]
    local function value(what)
      i = i + 1
      return (assert(argv[i], a .. " " .. what))
    end
    if a == "--smoke" then
      o.rounds, o.smoke = 3, true
    elseif a == "--build" then
      o.build = value("DIR")
    elseif a == "--rounds" then
      o.rounds = assert(tonumber(value("N")), "--rounds N")
    elseif a == "--services" then
      o.services = assert(tonumber(value("N")), "--services N")
    elseif a == "--pause" then
      o.pause = assert(tonumber(value("MS")), "--pause MS")
    elseif a == "--backoff" then
      o.backoff = assert(tonumber(value("MS")), "--backoff MS")
    else
      error("unknown option " .. a .. " (see the head of bench/restart.lua)", 0)
    end
    i = i + 1
  end
  return o
end

local opt = parse_args(arg)
local interp = os.getenv("LUA") or "lua5.1"
local service_bin = opt.build .. "/bench/service"
local cpath = opt.build .. "/lua51/?.so;;"
-- the example's backoff in ms (the least it accepts): its restart waits this long
local BACKOFF_MS = opt.backoff

local function now()
  local t = P.time.clock_gettime(P.time.CLOCK_MONOTONIC)
  return t.tv_sec + t.tv_nsec * 1e-9
end

local function sleep(s)
  P.time.nanosleep({ tv_sec = math.floor(s), tv_nsec = math.floor((s % 1) * 1e9) })
end

local function read_all(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local s = f:read("*a")
  f:close()
  return s
end

local function write_file(path, text)
  local f = assert(io.open(path, "wb"))
  f:write(text)
  f:close()
end

local function shell_quote(s) return "'" .. s:gsub("'", "'\\''") .. "'" end

-- ---------------------------------------------------------------- the contenders

local dir = assert(P.stdlib.mkdtemp((os.getenv("TMPDIR") or "/tmp") .. "/rw-restart-XXXXXX"))
local fifo = dir .. "/report"

local function service_argv(name) return { service_bin, fifo, name } end

-- `config(names)`: the text of its configuration; `argv(path)`: its command line.
-- `peer`: the one the ratios are taken against. `probe`: code that fails where the
-- contender cannot run.
local CONTENDERS = {
  { id = "example", label = "examples/supervisor.lua", lua = true, backoff = BACKOFF_MS > 0 and BACKOFF_MS,
    probe = [[local S = require "runwright.supervise"
      for _, f in ipairs { "signals", "watch", "wait", "start", "lock" } do
        local _, e = S[f]()
        assert(not tostring(e):match("not available"), "runwright.supervise." .. f .. " is not built yet")
      end]],
    argv = function(path) return { interp, repo .. "/examples/supervisor.lua", path } end,
    config = function(names)
      -- reset: back to `first` after 1 ms up, which every service is by its next kill
      local b = ("backoff = { first = %d, max = %d, reset = 1 }"):format(BACKOFF_MS, BACKOFF_MS)
      local lines = { "services = {" }
      for _, name in ipairs(names) do
        local a = service_argv(name)
        lines[#lines + 1] = ("  [%q] = { command = { %q, %q, %q }, %s },"):format(name, a[1], a[2], a[3], b)
      end
      lines[#lines + 1] = "}"
      return table.concat(lines, "\n") .. "\n"
    end },
  { id = "c", label = "C limit (vfork, pidfd, poll, signalfd)", peer = true,
    argv = function(path) return { opt.build .. "/bench/supervisor_c", path } end,
    config = function(names)
      local lines = {}
      for _, name in ipairs(names) do lines[#lines + 1] = name .. "\t" .. table.concat(service_argv(name), "\t") end
      return table.concat(lines, "\n") .. "\n"
    end },
  { id = "runwright", label = "bench/supervisor_runwright.lua", lua = true,
    probe = [[local S = require "runwright.supervise"
      for _, f in ipairs { "signals", "watch", "wait", "start" } do
        local _, e = S[f]()
        assert(not tostring(e):match("not available"), "runwright.supervise." .. f .. " is not built yet")
      end]],
    argv = function(path) return { interp, here .. "/supervisor_runwright.lua", path } end,
    config = function(names)
      local lines = { "return { services = {" }
      for _, name in ipairs(names) do
        local a = service_argv(name)
        lines[#lines + 1] = ("  { name = %q, argv = { %q, %q, %q } },"):format(name, a[1], a[2], a[3])
      end
      lines[#lines + 1] = "} }"
      return table.concat(lines, "\n") .. "\n"
    end },
}

-- ---------------------------------------------------------------- figures

local function quantile(sorted, q)
  local n = #sorted
  if n == 1 then return sorted[1] end
  local pos = 1 + (n - 1) * q
  local lo = math.floor(pos)
  local hi = math.min(lo + 1, n)
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - lo)
end

local function summary(values)
  local s = {}
  for i, v in ipairs(values) do s[i] = v end
  table.sort(s)
  return { med = quantile(s, 0.5), q1 = quantile(s, 0.25), q3 = quantile(s, 0.75), n = #s }
end

local function fmt_ms(s) return ("%.3f ms"):format(s * 1000) end

-- ---------------------------------------------------------------- the run

assert(P.stat.mkfifo(fifo, 384))
-- read-write: never at end of file, and the services' non-blocking opens always find a reader
local report_fd = assert(P.fcntl.open(fifo, P.fcntl.O_RDWR + P.fcntl.O_NONBLOCK + P.fcntl.O_CLOEXEC))
local pending = ""
local latest = {} -- service name -> { pid, t } of its last report
local seen_pids = {} -- every service pid reported, for the clean-up

local function take_reports()
  while true do
    local data = P.unistd.read(report_fd, 4096)
    if not data or data == "" then break end
    pending = pending .. data
  end
  for line in pending:gmatch("([^\n]*)\n") do
    local name, pid, sec, nsec = line:match("^(%S+) (%d+) (%d+) (%d+)$")
    if name then
      latest[name] = { pid = tonumber(pid), t = tonumber(sec) + tonumber(nsec) * 1e-9 }
      seen_pids[tonumber(pid)] = true
    end
  end
  pending = pending:match("([^\n]*)$")
end

local supervisors = {} -- contender id -> { pid, out, config }

local function supervisor_gone(c)
  local s = supervisors[c.id]
  if not s or s.reaped then return true end
  local pid, how, code = P.wait.wait(s.pid, P.wait.WNOHANG)
  if pid == s.pid then
    s.reaped, s.how, s.code = true, how, code
    return true
  end
  return false
end

local function failure(c, what)
  local s = supervisors[c.id]
  local out = s and read_all(s.out) or ""
  if #out > 4000 then out = "..." .. out:sub(-4000) end
  error(("%s: %s%s"):format(c.id, what, out ~= "" and ("; its output:\n" .. out) or ""), 0)
end

-- Waits for a report of `name` from a process other than `old_pid`.
local function expect(c, name, old_pid, timeout)
  local deadline = now() + timeout
  local fds = { [report_fd] = { events = { IN = true } } }
  while true do
    take_reports()
    local r = latest[name]
    if r and r.pid ~= old_pid then return r end
    if supervisor_gone(c) then failure(c, "the supervisor ended while " .. name .. " was awaited") end
    local left = deadline - now()
    if left <= 0 then failure(c, ("no report of %s within %g s"):format(name, timeout)) end
    P.poll.poll(fds, math.max(1, math.min(200, math.floor(left * 1000))))
  end
end

local function service_names(c, n)
  local names = {}
  for i = 1, n do names[i] = ("%s.s%d"):format(c.id, i) end
  return names
end

local function start_supervisor(c, names)
  local cdir = dir .. "/" .. c.id
  assert(P.stat.mkdir(cdir, 448))
  local config = cdir .. "/services.conf"
  write_file(config, c.config(names))
  local out = cdir .. "/output"
  local argv = c.argv(config)
  local pid = assert(P.unistd.fork())
  if pid == 0 then
    local fd = P.fcntl.open(out, P.fcntl.O_WRONLY + P.fcntl.O_CREAT + P.fcntl.O_APPEND, 420)
    local null = P.fcntl.open("/dev/null", P.fcntl.O_RDONLY)
    if fd then P.unistd.dup2(fd, 1) P.unistd.dup2(fd, 2) end
    if null then P.unistd.dup2(null, 0) end
    if c.lua then P.stdlib.setenv("LUA_CPATH", cpath) end
    local words = { [0] = argv[1] }
    for i = 2, #argv do words[i - 1] = argv[i] end
    P.unistd.execp(argv[1], words)
    P.unistd._exit(127)
  end
  supervisors[c.id] = { pid = pid, out = out, config = config }
  for _, name in ipairs(names) do expect(c, name, nil, 10) end
  return supervisors[c.id]
end

-- A pid that is one of ours: alive (not a zombie) and running a program under dir.
local function ours(pid)
  local stat = read_all("/proc/" .. pid .. "/stat")
  if not stat or stat:match("^%d+ %b() (%a)") == "Z" then return false end
  return (read_all("/proc/" .. pid .. "/cmdline") or ""):find(dir, 1, true) ~= nil
end

local function await_gone(pids, timeout)
  local deadline = now() + timeout
  while true do
    local left = {}
    for _, pid in ipairs(pids) do if ours(pid) then left[#left + 1] = pid end end
    if #left == 0 or now() > deadline then return left end
    sleep(0.02)
  end
end

local function cleanup()
  for _, s in pairs(supervisors) do
    if not s.reaped then
      P.signal.kill(s.pid, P.signal.SIGKILL)
      P.wait.wait(s.pid)
      s.reaped = true
    end
  end
  for pid in pairs(seen_pids) do
    if ours(pid) then P.signal.kill(pid, P.signal.SIGKILL) end
  end
  os.execute("rm -rf " .. shell_quote(dir))
end

local function machine()
  local info = read_all("/proc/cpuinfo") or ""
  local model = info:match("model name%s*:%s*([^\n]+)") or "?"
  local cores = 0
  for _ in ("\n" .. info):gmatch("\nprocessor") do cores = cores + 1 end
  local kernel = io.popen("uname -r"):read("*l") or "?"
  return ("%s, %d cores, Linux %s"):format(model, cores, kernel)
end

local function loadavg() return ((read_all("/proc/loadavg") or "?"):match("^(%S+ %S+ %S+)") or "?") end

local function usable(c)
  if not c.probe then
    local bin = c.argv("")[1]
    if P.unistd.access(bin, "x") then return true end
    return false, bin .. " is missing: build the bench_supervisor_c target"
  end
  local probe = ("LUA_CPATH=%s %s -e %s 2>&1"):format(shell_quote(cpath), interp, shell_quote(c.probe))
  local p = io.popen(probe)
  local said = p:read("*a")
  local r = p:close()
  if said == "" and (r == nil or r == true or r == 0) then return true end
  return false, said:match("[^\n]*")
end

local function main()
  print(("restart benchmark (%s): %s"):format(opt.smoke and "smoke run" or "full run", machine()))
  local commit = io.popen("git -C " .. shell_quote(repo) .. " describe --always --dirty 2>/dev/null"):read("*l")
  print(("source %s, %s, load average %s"):format(commit or "not a git tree", os.date("!%Y-%m-%d %H:%M UTC"), loadavg()))
  print(("interpreter %s, %d services each, %d rounds, %g ms pause before each kill"):format(interp, opt.services,
    opt.rounds, opt.pause))
  assert(P.unistd.access(service_bin, "x"), service_bin .. " is missing: build the bench_service target")

  local list, notes, peer = {}, {}, nil
  for _, c in ipairs(CONTENDERS) do
    local ok, why = usable(c)
    if ok then
      list[#list + 1] = c
      if c.peer then peer = c end
    else
      notes[#notes + 1] = ("%s left out: %s"):format(c.label, why)
    end
  end
  assert(peer, "the C supervisor cannot run: " .. table.concat(notes, "; "))
  for _, c in ipairs(list) do start_supervisor(c, service_names(c, opt.services)) end
  print("")

  -- restart latency ------------------------------------------------------------------
  local latency, ratios, less, less_ratios, waits = {}, {}, {}, {}, {}
  for _, c in ipairs(list) do latency[c.id], ratios[c.id], less[c.id], less_ratios[c.id] = {}, {}, {}, {} end
  -- what the example's timed wait of its backoff lasts on this machine now
  local function timed_wait()
    local t0 = now()
    P.poll.poll({}, BACKOFF_MS)
    return now() - t0
  end
  local function restart(c, name)
    local old = latest[name].pid
    local t0 = now()
    assert(P.signal.kill(old, P.signal.SIGKILL))
    local r = expect(c, name, old, 10)
    return r.t - t0
  end
  for _, c in ipairs(list) do -- untimed: the first restart of each
    sleep(opt.pause / 1000)
    restart(c, c.id .. ".s1")
  end
  for round = 1, opt.rounds do
    math.randomseed(round * 7919)
    local order = {}
    for i, c in ipairs(list) do order[i] = c end
    for i = #order, 2, -1 do
      local j = math.random(i)
      order[i], order[j] = order[j], order[i]
    end
    local t = {}
    waits[round] = BACKOFF_MS > 0 and timed_wait() or 0
    for _, c in ipairs(order) do
      sleep(opt.pause / 1000) -- the previous restart's last calls are over
      t[c.id] = restart(c, ("%s.s%d"):format(c.id, (round - 1) % opt.services + 1))
      local l = latency[c.id]
      l[#l + 1] = t[c.id]
    end
    for _, c in ipairs(list) do
      local r = ratios[c.id]
      r[#r + 1] = t[c.id] / t[peer.id]
      if c.backoff then
        local d, dr = less[c.id], less_ratios[c.id]
        d[#d + 1] = t[c.id] - waits[round]
        dr[#dr + 1] = d[#d] / t[peer.id]
      end
    end
  end
  print("== restart latency: a service killed to its replacement's first instruction ==")
  print(("   %-42s %11s %7s %11s %11s  %s"):format("supervisor", "median", "IQR", "q1", "q3", "vs C, per round"))
  local goal
  for _, c in ipairs(list) do
    local s = summary(latency[c.id])
    local vs = "peer"
    if c ~= peer then
      local r = summary(ratios[c.id])
      vs = ("%.3f (%.3f-%.3f)"):format(r.med, r.q1, r.q3)
    end
    print(("   %-42s %11s %6.1f%% %11s %11s  %s"):format(c.label, fmt_ms(s.med), 100 * (s.q3 - s.q1) / s.med,
      fmt_ms(s.q1), fmt_ms(s.q3), vs))
    if c.id == "example" then goal = { raw = summary(ratios[c.id]).med } end
    if c.backoff then
      local sd, r = summary(less[c.id]), summary(less_ratios[c.id])
      print(("   %-42s %11s %7s %11s %11s  %.3f (%.3f-%.3f)"):format(
        ("  less a %d ms timed wait"):format(c.backoff), fmt_ms(sd.med), "", fmt_ms(sd.q1), fmt_ms(sd.q3),
        r.med, r.q1, r.q3))
      goal.less = r.med
    end
  end
  local w = summary(waits)
  if BACKOFF_MS > 0 then
    print(("   a %d ms timed wait (poll) here lasts %s (%s-%s)"):format(BACKOFF_MS, fmt_ms(w.med), fmt_ms(w.q1),
      fmt_ms(w.q3)))
  end
  print("")

  -- stop on SIGTERM ----------------------------------------------------------------------
  print("== stop on SIGTERM: every service ended, supervisor exited 0 ==")
  for _, c in ipairs(list) do
    local s = supervisors[c.id]
    local pids = {}
    for _, name in ipairs(service_names(c, opt.services)) do pids[#pids + 1] = latest[name].pid end
    local t0 = now()
    assert(P.signal.kill(s.pid, P.signal.SIGTERM))
    while not supervisor_gone(c) do
      if now() - t0 > 10 then failure(c, "still running 10 s after SIGTERM") end
      sleep(0.001)
    end
    local took = now() - t0
    if s.how ~= "exited" or s.code ~= 0 then failure(c, ("ended with %s %s on SIGTERM"):format(s.how, tostring(s.code))) end
    local left = await_gone(pids, 1)
    if #left > 0 then failure(c, #left .. " services outlived the stop") end
    print(("   %-42s %11s"):format(c.label, fmt_ms(took)))
  end
  print("")

  print("== goal (this run) ==")
  if goal then
    print(("   %-56s %7.3f  <= 1.25  %s"):format("example / C, median of the rounds' ratios", goal.raw,
      goal.raw <= 1.25 and "met" or "MISSED"))
    if goal.less then
      print(("   %-56s %7.3f  <= 1.25  %s"):format(("  the same, less its %d ms timed wait"):format(BACKOFF_MS),
        goal.less, goal.less <= 1.25 and "met" or "MISSED"))
    end
  else
    print("   example / C: not measured")
  end
  for _, n in ipairs(notes) do print("note: " .. n) end
  print("")
  print("load average at the end: " .. loadavg())
end

local ok, err = xpcall(main, debug.traceback)
cleanup()
if not ok then
  io.stderr:write("restart benchmark failed: ", tostring(err), "\n")
  os.exit(1)
end
