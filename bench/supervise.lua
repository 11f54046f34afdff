-- Supervisor benchmark: the same minimal supervisor on runwright.supervise, on luv
-- (libuv) and on luaposix, measured side by side in one run.
--
--   lua5.1 bench/supervise.lua [--build DIR] [--smoke] [--rounds N] [--services N] [--idle S]
--
-- Each supervisor (bench/supervisor_*.lua) keeps N services (bench/service.c, default 10)
-- running from a configuration file. All of them run at once; the harness
--   1. kills one service of each supervisor per round, in a shuffled order, and takes the
--      time from the kill to the replacement's first instruction (the service writes its
--      CLOCK_MONOTONIC to a FIFO the harness reads): the restart latency;
--   2. traces every supervisor with `strace -c -f` for S seconds (10) while nothing happens:
--      the system calls while idle, the blocking wait apart from all others;
--   3. reads each supervisor's VmRSS with its N services running;
--   4. saves the configuration by rename (one service removed, one added) and waits for the
--      new service and the end of the old one;
--   5. stops each supervisor with SIGTERM and checks that its services are gone;
--   6. starts each again with 3 services, kills it with SIGKILL and counts the services that
--      outlive it.
-- Ratios are taken round by round against the luv loop's restart in the same round.
-- --smoke: 3 rounds, 1 s of tracing; fails only when a step fails, never on a figure.
-- Needs luaposix for itself; a supervisor whose module is missing is left out with a note.

local P = {
  unistd = require "posix.unistd",
  wait = require "posix.sys.wait",
  signal = require "posix.signal",
  stat = require "posix.sys.stat",
  fcntl = require "posix.fcntl",
  poll = require "posix.poll",
  time = require "posix.time",
  stdlib = require "posix.stdlib",
  errno = require "posix.errno",
}

local here = (arg[0]:match("^(.*)/[^/]*$") or ".")
local repo = here .. "/.."

local function parse_args(argv)
  local o = { build = repo .. "/build", rounds = 41, services = 10, idle = 10 }
  local i = 1
  while argv[i] do
    local a = argv[i]
    local function value(what)
      i = i + 1
      return (assert(argv[i], a .. " " .. what))
    end
    if a == "--smoke" then
      o.rounds, o.idle, o.smoke = 3, 1, true
    elseif a == "--build" then
      o.build = value("DIR")
    elseif a == "--rounds" then
      o.rounds = assert(tonumber(value("N")), "--rounds N")
    elseif a == "--services" then
      o.services = assert(tonumber(value("N")), "--services N")
    elseif a == "--idle" then
      o.idle = assert(tonumber(value("SECONDS")), "--idle SECONDS")
    else
      error("unknown option " .. a .. " (see the head of bench/supervise.lua)", 0)
    end
    i = i + 1
  end
  return o
end

local opt = parse_args(arg)
local interp = os.getenv("LUA") or "lua5.1"
local service_bin = opt.build .. "/bench/service"

-- `peer`: what the ratios are taken against. `module`: what the supervisor needs; `probe`:
-- code that fails where it is not usable yet.
local CONTENDERS = {
  { id = "runwright", label = "runwright.supervise", module = "runwright.supervise",
    cpath = opt.build .. "/lua51/?.so;;",
    probe = [[local S = require "runwright.supervise"
      for _, f in ipairs { "signals", "watch", "wait", "start", "lock" } do
        local _, e = S[f]()
        assert(not tostring(e):match("not available"), "runwright.supervise." .. f .. " is not built yet")
      end]] },
  { id = "luv", label = "luv loop (uv.spawn, uv.new_signal, uv.new_fs_event)", module = "luv", peer = true },
  { id = "posix", label = "luaposix loop (fork, execp, signal, poll, stat tick)", module = "posix" },
}

-- The one blocking call each loop sleeps in; every other call while idle is a wake-up.
local BLOCKING = { epoll_wait = true, epoll_pwait = true, epoll_pwait2 = true, poll = true, ppoll = true,
                   pselect6 = true, select = true, restart_syscall = true }

-- ---------------------------------------------------------------- helpers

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

-- A pid that is one of ours: alive (not a zombie) and running a program under dir.
local function ours(pid, dir)
  local stat = read_all("/proc/" .. pid .. "/stat")
  if not stat or stat:match("^%d+ %b() (%a)") == "Z" then return false end
  local cmdline = read_all("/proc/" .. pid .. "/cmdline") or ""
  return cmdline:find(dir, 1, true) ~= nil
end

-- ---------------------------------------------------------------- the run

local dir = assert(P.stdlib.mkdtemp((os.getenv("TMPDIR") or "/tmp") .. "/rw-supervise-XXXXXX"))
local fifo = dir .. "/report"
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

local supervisors = {} -- contender id -> { pid, err, config }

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
  local err = s and read_all(s.err) or ""
  error(("%s: %s%s"):format(c.id, what, err ~= "" and ("; its output:\n" .. err) or ""), 0)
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

local function config_text(names)
  local lines = { "return { services = {" }
  for _, name in ipairs(names) do
    lines[#lines + 1] = ("  { name = %q, argv = { %q, %q, %q } },"):format(name, service_bin, fifo, name)
  end
  lines[#lines + 1] = "} }"
  return table.concat(lines, "\n") .. "\n"
end

-- Saved as editors do: a new file renamed over the old one.
local function save_config(path, names)
  write_file(path .. ".tmp", config_text(names))
  assert(os.rename(path .. ".tmp", path))
end

local function service_names(c, prefix, n)
  local names = {}
  for i = 1, n do names[i] = ("%s.%s%d"):format(c.id, prefix, i) end
  return names
end

local function start_supervisor(c, names)
  local cdir = dir .. "/" .. c.id
  P.stat.mkdir(cdir, 448)
  local config = cdir .. "/services.conf"
  save_config(config, names)
  local err = cdir .. "/output"
  local pid = assert(P.unistd.fork())
  if pid == 0 then
    local fd = P.fcntl.open(err, P.fcntl.O_WRONLY + P.fcntl.O_CREAT + P.fcntl.O_APPEND, 420)
    local null = P.fcntl.open("/dev/null", P.fcntl.O_RDONLY)
    if fd then P.unistd.dup2(fd, 1) P.unistd.dup2(fd, 2) end
    if null then P.unistd.dup2(null, 0) end
    if c.cpath then P.stdlib.setenv("LUA_CPATH", c.cpath) end
    P.unistd.execp(interp, { [0] = interp, here .. "/supervisor_" .. c.id .. ".lua", config })
    P.unistd._exit(127)
  end
  supervisors[c.id] = { pid = pid, err = err, config = config }
  for _, name in ipairs(names) do expect(c, name, nil, 10) end
  return supervisors[c.id]
end

local function rss_kb(pid)
  return tonumber((read_all("/proc/" .. pid .. "/status") or ""):match("VmRSS:%s*(%d+)"))
end

-- strace -c of every thread of each supervisor at once, for `seconds`.
local function trace_idle(list, seconds)
  local tracers = {}
  for _, c in ipairs(list) do
    local pid = supervisors[c.id].pid
    local out = dir .. "/" .. c.id .. ".strace"
    local argv = { [0] = "strace", "-q", "-c", "-f", "-o", out }
    for task in io.popen("ls /proc/" .. pid .. "/task"):lines() do
      argv[#argv + 1] = "-p"
      argv[#argv + 1] = task
    end
    local tpid = assert(P.unistd.fork())
    if tpid == 0 then
      local null = P.fcntl.open("/dev/null", P.fcntl.O_WRONLY)
      if null then P.unistd.dup2(null, 1) P.unistd.dup2(null, 2) end
      P.unistd.execp("strace", argv)
      P.unistd._exit(127)
    end
    tracers[#tracers + 1] = { c = c, pid = tpid, out = out }
  end
  sleep(seconds)
  local results, asleep = {}, {}
  for _, c in ipairs(list) do asleep[c.id] = read_all("/proc/" .. supervisors[c.id].pid .. "/wchan") or "?" end
  for _, t in ipairs(tracers) do P.signal.kill(t.pid, P.signal.SIGINT) end
  for _, t in ipairs(tracers) do
    local _, how, code = P.wait.wait(t.pid)
    local text = read_all(t.out) or ""
    -- strace ends by the SIGINT that stops it, after writing its table
    local r = { wait = 0, other = 0, calls = {}, wchan = asleep[t.c.id],
                ok = how == "exited" and code == 0 or how == "killed" and code == P.signal.SIGINT }
    for line in text:gmatch("[^\n]+") do
      local f = {}
      for w in line:gmatch("%S+") do f[#f + 1] = w end
      local calls = tonumber(f[4])
      if #f >= 5 and tonumber(f[1]) and calls and f[#f] ~= "total" then
        local name = f[#f]
        r.calls[#r.calls + 1] = ("%s %d"):format(name, calls)
        if BLOCKING[name] then r.wait = r.wait + calls else r.other = r.other + calls end
      end
    end
    if not r.ok then r.note = ("strace ended with %s %s: %s"):format(tostring(how), tostring(code), text:match("[^\n]*")) end
    results[t.c.id] = r
  end
  return results
end

local function await_gone(pids, timeout)
  local deadline = now() + timeout
  while true do
    local left = {}
    for _, pid in ipairs(pids) do if ours(pid, dir) then left[#left + 1] = pid end end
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
    if ours(pid, dir) then P.signal.kill(pid, P.signal.SIGKILL) end
  end
  os.execute("rm -rf " .. shell_quote(dir))
end

local function machine()
  local model = (read_all("/proc/cpuinfo") or ""):match("model name%s*:%s*([^\n]+)") or "?"
  local cores = 0
  for _ in (read_all("/proc/cpuinfo") or ""):gmatch("\nprocessor") do cores = cores + 1 end
  local kernel = io.popen("uname -r"):read("*l") or "?"
  return ("%s, %d cores, Linux %s"):format(model, cores + 1, kernel)
end

local function loadavg() return ((read_all("/proc/loadavg") or "?"):match("^(%S+ %S+ %S+)") or "?") end

local function main()
  print(("supervisor benchmark (%s): %s"):format(opt.smoke and "smoke run" or "full run", machine()))
  local commit = io.popen("git -C " .. shell_quote(repo) .. " describe --always --dirty 2>/dev/null"):read("*l")
  print(("source %s, %s, load average %s"):format(commit or "not a git tree", os.date("!%Y-%m-%d %H:%M UTC"), loadavg()))
  print(("interpreter %s, %d services each, %d rounds, %g s of tracing"):format(interp, opt.services, opt.rounds, opt.idle))
  assert(P.unistd.access(service_bin, "x"), service_bin .. " is missing: build the bench_service target")

  local list, notes, peer = {}, {}, nil
  for _, c in ipairs(CONTENDERS) do
    local env = c.cpath and ("LUA_CPATH=" .. shell_quote(c.cpath) .. " ") or ""
    local code = c.probe or ("require %q"):format(c.module)
    local probe = ("%s%s -e %s 2>&1"):format(env, interp, shell_quote(code))
    local p = io.popen(probe)
    local said = p:read("*a")
    local r = p:close()
    if said == "" and (r == nil or r == true or r == 0) then
      list[#list + 1] = c
      if c.peer then peer = c end
    else
      notes[#notes + 1] = ("%s left out: %s"):format(c.label, said:match("[^\n]*"))
    end
  end
  assert(#list > 0, "no supervisor can run here")
  for _, c in ipairs(list) do start_supervisor(c, service_names(c, "s", opt.services)) end
  print("")

  -- 1. restart latency -------------------------------------------------------
  local latency, ratios = {}, {}
  for _, c in ipairs(list) do latency[c.id], ratios[c.id] = {}, {} end
  local function restart(c, name)
    local old = latest[name].pid
    local t0 = now()
    P.signal.kill(old, P.signal.SIGKILL)
    local r = expect(c, name, old, 10)
    return r.t - t0
  end
  for _, c in ipairs(list) do restart(c, c.id .. ".s1") end -- untimed: the first fork of each
  for round = 1, opt.rounds do
    math.randomseed(round * 7919)
    local order = {}
    for i, c in ipairs(list) do order[i] = c end
    for i = #order, 2, -1 do
      local j = math.random(i)
      order[i], order[j] = order[j], order[i]
    end
    local t = {}
    for _, c in ipairs(order) do
      sleep(0.02) -- the previous restart's last calls are over
      t[c.id] = restart(c, ("%s.s%d"):format(c.id, (round - 1) % opt.services + 1))
      local l = latency[c.id]
      l[#l + 1] = t[c.id]
    end
    if peer then
      for _, c in ipairs(list) do
        local r = ratios[c.id]
        r[#r + 1] = t[c.id] / t[peer.id]
      end
    end
  end
  print("== restart latency: a service killed to its replacement's first instruction ==")
  print(("   %-56s %11s %7s  %s"):format("supervisor", "median", "IQR", "vs luv loop"))
  local goal_rows = {}
  for _, c in ipairs(list) do
    local s = summary(latency[c.id])
    local vs = "peer"
    if not peer then
      vs = "-"
    elseif c ~= peer then
      local r = summary(ratios[c.id])
      vs = ("%.3f (%.3f-%.3f)"):format(r.med, r.q1, r.q3)
      if c.id == "runwright" then goal_rows.latency = r.med end
    end
    print(("   %-56s %11s %6.1f%%  %s"):format(c.label, fmt_ms(s.med), 100 * (s.q3 - s.q1) / s.med, vs))
  end
  print("")

  -- 2. system calls while idle ---------------------------------------------------
  sleep(0.3)
  local have_strace = os.execute("strace -V >/dev/null 2>&1")
  print(("== system calls while idle: strace -c -f over %g s, all supervisors at once =="):format(opt.idle))
  if have_strace == 0 or have_strace == true then
    local traced = trace_idle(list, opt.idle)
    print(("   %-56s %9s %9s  %-16s %s"):format("supervisor", "wait", "others/s", "asleep in", "calls"))
    for _, c in ipairs(list) do
      local r = traced[c.id]
      print(("   %-56s %9d %9.1f  %-16s %s"):format(c.label, r.wait, r.other / opt.idle, r.wchan,
        table.concat(r.calls, ", ")))
      if r.note then print("   note: " .. r.note) end
      if c.id == "runwright" and r.ok then goal_rows.idle = r.other end
    end
  else
    print("   skipped: strace is not installed")
  end
  print("   wait: returns from the blocking wait (epoll_wait, poll, ppoll...; a wait that lasts past the trace is not"
    .. " counted; restart_syscall: one cut by the tracer's attach); others: every other call, per second")
  print("")

  -- 3. RSS ------------------------------------------------------------------------
  print(("== RSS of the supervisor with %d services running =="):format(opt.services))
  local rss = {}
  for _, c in ipairs(list) do rss[c.id] = rss_kb(supervisors[c.id].pid) end
  for _, c in ipairs(list) do
    local vs = peer and (c == peer and "peer" or ("%.3f"):format(rss[c.id] / rss[peer.id])) or "-"
    print(("   %-56s %7d KiB  %s"):format(c.label, rss[c.id], vs))
  end
  if peer and rss.runwright then goal_rows.rss = rss.runwright / rss[peer.id] end
  print("")

  -- 4. reload on a rename-style save ------------------------------------------------
  print("== reload: configuration saved by rename, one service removed and one added ==")
  for _, c in ipairs(list) do
    local names = service_names(c, "s", opt.services)
    local removed = table.remove(names)
    local old_pid = latest[removed].pid
    local added = c.id .. ".added"
    names[#names + 1] = added
    local t0 = now()
    save_config(supervisors[c.id].config, names)
    local r = expect(c, added, nil, 10)
    local left = await_gone({ old_pid }, 5)
    if #left > 0 then failure(c, "the removed service " .. removed .. " still runs after the reload") end
    print(("   %-56s %11s  to the added service, removed one gone"):format(c.label, fmt_ms(r.t - t0)))
  end
  print("")

  -- 5. stop on SIGTERM ----------------------------------------------------------------
  print("== stop on SIGTERM: every service's group stopped, supervisor ended ==")
  for _, c in ipairs(list) do
    local s = supervisors[c.id]
    local pids = {}
    for name, r in pairs(latest) do
      if name:sub(1, #c.id + 1) == c.id .. "." then pids[#pids + 1] = r.pid end
    end
    local t0 = now()
    P.signal.kill(s.pid, P.signal.SIGTERM)
    while not supervisor_gone(c) do
      if now() - t0 > 10 then failure(c, "still running 10 s after SIGTERM") end
      sleep(0.001)
    end
    local took = now() - t0
    if s.how ~= "exited" or s.code ~= 0 then failure(c, ("ended with %s %s on SIGTERM"):format(s.how, tostring(s.code))) end
    local left = await_gone(pids, 1)
    if #left > 0 then failure(c, #left .. " services outlived the stop") end
    print(("   %-56s %11s  exit status 0, no service left"):format(c.label, fmt_ms(took)))
  end
  print("")

  -- 6. SIGKILL of the supervisor ----------------------------------------------------------
  print("== SIGKILL of the supervisor: services that outlive it (of 3) ==")
  local survivors = {}
  for _, c in ipairs(list) do
    local names = service_names(c, "k", 3)
    local s = start_supervisor(c, names)
    P.signal.kill(s.pid, P.signal.SIGKILL)
    P.wait.wait(s.pid)
    s.reaped = true
    local pids = {}
    for _, name in ipairs(names) do pids[#pids + 1] = latest[name].pid end
    local left = await_gone(pids, 1)
    survivors[c.id] = #left
    print(("   %-56s %d"):format(c.label, #left))
    for _, pid in ipairs(left) do P.signal.kill(pid, P.signal.SIGKILL) end
  end
  print("")

  print("== goals (this run) ==")
  local function goal(text, value, limit, met)
    if value == nil then
      print(("   %-56s %9s  %-8s not measured"):format(text, "-", limit))
    else
      print(("   %-56s %9s  %-8s %s"):format(text, value, limit, met and "met" or "MISSED"))
    end
  end
  local l, i, r = goal_rows.latency, goal_rows.idle, goal_rows.rss
  goal("restart latency, runwright / luv loop", l and ("%.3f"):format(l), "<= 1.00", l and l <= 1.0)
  goal("idle calls besides the blocking wait, runwright", i, "0", i == 0)
  goal("RSS with " .. opt.services .. " services, runwright / luv loop", r and ("%.3f"):format(r), "< 1.00", r and r < 1.0)
  if survivors.runwright then
    goal("services outliving a SIGKILL of runwright's supervisor", survivors.runwright, "0", survivors.runwright == 0)
  end
  for _, n in ipairs(notes) do print("note: " .. n) end
  print("")
  print("load average at the end: " .. loadavg())
end

local ok, err = xpcall(main, debug.traceback)
cleanup()
if not ok then
  io.stderr:write("supervisor benchmark failed: ", tostring(err), "\n")
  os.exit(1)
end
