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

local here = (arg[0]:match("^(.*)/[^/]*$") or ".")
local repo = here .. "/.."
package.path = here .. "/?.lua;" .. package.path
local B = require "common"
local H = require "harness"
local P = B.posix { "unistd", "sys.wait", "signal", "sys.stat", "fcntl" }
local now, sleep, read_all, fmt_ms, summary = B.now, B.sleep, B.read_all, B.fmt_ms, B.summary

local opt = B.parse_args(arg, { build = repo .. "/build", rounds = 41, services = 10, idle = 10 }, H.options {
  ["--smoke"] = function(o) o.rounds, o.idle, o.smoke = 3, 1, true end,
  ["--idle"] = { "idle", "SECONDS", tonumber },
}, "bench/supervise.lua")
local interp = os.getenv("LUA") or "lua5.1"
local service_bin = opt.build .. "/bench/service"

-- `peer`: what the ratios are taken against. `module`: what the supervisor needs; `probe`:
-- code that fails where it is not usable yet.
local CONTENDERS = {
  { id = "runwright", label = "runwright.supervise", module = "runwright.supervise",
    cpath = opt.build .. "/lua51/?.so;;",
    probe = H.supervise_probe { "signals", "watch", "wait", "start", "lock" } },
  { id = "luv", label = "luv loop (uv.spawn, uv.new_signal, uv.new_fs_event)", module = "luv", peer = true },
  { id = "posix", label = "luaposix loop (fork, execp, signal, poll, stat tick)", module = "posix" },
}

-- The one blocking call each loop sleeps in; every other call while idle is a wake-up.
local BLOCKING = { epoll_wait = true, epoll_pwait = true, epoll_pwait2 = true, poll = true, ppoll = true,
                   pselect6 = true, select = true, restart_syscall = true }

-- ---------------------------------------------------------------- the run

local run = H.new("rw-supervise", service_bin)
local latest, supervisors, dir = run.latest, run.supervisors, run.dir

-- Saved as editors do: a new file renamed over the old one.
local function save_config(path, names)
  B.write_file(path .. ".tmp", run:lua_config(names))
  assert(os.rename(path .. ".tmp", path))
end

local function start_supervisor(c, names)
  local cdir = dir .. "/" .. c.id
  P.stat.mkdir(cdir, 448)
  local config = cdir .. "/services.conf"
  save_config(config, names)
  return run:start(c, { interp, here .. "/supervisor_" .. c.id .. ".lua", config }, config, names, c.cpath)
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

local function main()
  print(("supervisor benchmark (%s): %s"):format(opt.smoke and "smoke run" or "full run", B.machine()))
  print(B.source_line(B.git(repo, "describe --always --dirty") or "not a git tree"))
  print(("interpreter %s, %d services each, %d rounds, %g s of tracing"):format(interp, opt.services, opt.rounds, opt.idle))
  assert(P.unistd.access(service_bin, "x"), service_bin .. " is missing: build the bench_service target")

  local list, notes, peer = H.usable(CONTENDERS, function(c)
    return H.probe(interp, c.probe or ("require %q"):format(c.module), c.cpath)
  end)
  assert(#list > 0, "no supervisor can run here")
  for _, c in ipairs(list) do start_supervisor(c, H.service_names(c, "s", opt.services)) end
  print("")

  -- 1. restart latency -------------------------------------------------------
  local latency, ratios = {}, {}
  for _, c in ipairs(list) do latency[c.id], ratios[c.id] = {}, {} end
  for _, c in ipairs(list) do run:restart(c, c.id .. ".s1") end -- untimed: the first fork of each
  for round = 1, opt.rounds do
    local t = run:restart_round(list, round, opt.services, 0.02)
    for _, c in ipairs(list) do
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
  print(("== system calls while idle: strace -c -f over %g s, all supervisors at once =="):format(opt.idle))
  if B.sh("strace -V >/dev/null 2>&1") then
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
    local names = H.service_names(c, "s", opt.services)
    local removed = table.remove(names)
    local old_pid = latest[removed].pid
    local added = c.id .. ".added"
    names[#names + 1] = added
    local t0 = now()
    save_config(supervisors[c.id].config, names)
    local r = run:expect(c, added, nil, 10)
    local left = run:await_gone({ old_pid }, 5)
    if #left > 0 then run:failure(c, "the removed service " .. removed .. " still runs after the reload") end
    print(("   %-56s %11s  to the added service, removed one gone"):format(c.label, fmt_ms(r.t - t0)))
  end
  print("")

  -- 5. stop on SIGTERM ----------------------------------------------------------------
  print("== stop on SIGTERM: every service's group stopped, supervisor ended ==")
  for _, c in ipairs(list) do
    local pids = {}
    for name, r in pairs(latest) do
      if name:sub(1, #c.id + 1) == c.id .. "." then pids[#pids + 1] = r.pid end
    end
    print(("   %-56s %11s  exit status 0, no service left"):format(c.label, fmt_ms(run:stop(c, pids))))
  end
  print("")

  -- 6. SIGKILL of the supervisor ----------------------------------------------------------
  print("== SIGKILL of the supervisor: services that outlive it (of 3) ==")
  local survivors = {}
  for _, c in ipairs(list) do
    local names = H.service_names(c, "k", 3)
    local s = start_supervisor(c, names)
    P.signal.kill(s.pid, P.signal.SIGKILL)
    P.wait.wait(s.pid)
    s.reaped = true
    local pids = {}
    for _, name in ipairs(names) do pids[#pids + 1] = latest[name].pid end
    local left = run:await_gone(pids, 1)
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
  H.report_end(notes)
end

run:main(main, "supervisor benchmark")
