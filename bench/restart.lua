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

local here = (arg[0]:match("^(.*)/[^/]*$") or ".")
local repo = here .. "/.."
package.path = here .. "/?.lua;" .. package.path
local B = require "common"
local H = require "harness"
local P = B.posix { "unistd", "sys.stat", "poll" }
local now, sleep, fmt_ms, summary = B.now, B.sleep, B.fmt_ms, B.summary

local opt = B.parse_args(arg, { build = repo .. "/build", rounds = 41, services = 10, pause = 20, backoff = 0 },
  H.options {
    ["--smoke"] = function(o) o.rounds, o.smoke = 3, true end,
    ["--pause"] = { "pause", "MS", tonumber },
    ["--backoff"] = { "backoff", "MS", tonumber },
  }, "bench/restart.lua")
local interp = os.getenv("LUA") or "lua5.1"
local service_bin = opt.build .. "/bench/service"
local cpath = opt.build .. "/lua51/?.so;;"
-- the example's backoff in ms (the least it accepts): its restart waits this long
local BACKOFF_MS = opt.backoff

-- ---------------------------------------------------------------- the contenders

local run = H.new("rw-restart", service_bin, 4000)
local latest = run.latest

-- `config(names)`: the text of its configuration; `argv(path)`: its command line.
-- `peer`: the one the ratios are taken against. `probe`: code that fails where the
-- contender cannot run.
local CONTENDERS = {
  { id = "example", label = "examples/supervisor.lua", lua = true, backoff = BACKOFF_MS > 0 and BACKOFF_MS,
    probe = H.supervise_probe { "signals", "watch", "wait", "start", "lock" },
    argv = function(path) return { interp, repo .. "/examples/supervisor.lua", path } end,
    config = function(names)
      -- reset: back to `first` after 1 ms up, which every service is by its next kill
      local b = ("backoff = { first = %d, max = %d, reset = 1 }"):format(BACKOFF_MS, BACKOFF_MS)
      local lines = { "services = {" }
      for _, name in ipairs(names) do
        local a = run:service_argv(name)
        lines[#lines + 1] = ("  [%q] = { command = { %q, %q, %q }, %s },"):format(name, a[1], a[2], a[3], b)
      end
      lines[#lines + 1] = "}"
      return table.concat(lines, "\n") .. "\n"
    end },
  { id = "c", label = "C limit (vfork, pidfd, poll, signalfd)", peer = true,
    argv = function(path) return { opt.build .. "/bench/supervisor_c", path } end,
    config = function(names)
      local lines = {}
      for _, name in ipairs(names) do lines[#lines + 1] = name .. "\t" .. table.concat(run:service_argv(name), "\t") end
      return table.concat(lines, "\n") .. "\n"
    end },
  { id = "runwright", label = "bench/supervisor_runwright.lua", lua = true,
    probe = H.supervise_probe { "signals", "watch", "wait", "start" },
    argv = function(path) return { interp, here .. "/supervisor_runwright.lua", path } end,
    config = function(names) return run:lua_config(names) end },
}

-- ---------------------------------------------------------------- the run

local function start_supervisor(c, names)
  local cdir = run.dir .. "/" .. c.id
  assert(P.stat.mkdir(cdir, 448))
  local config = cdir .. "/services.conf"
  B.write_file(config, c.config(names))
  return run:start(c, c.argv(config), config, names, c.lua and cpath)
end

local function usable(c)
  if not c.probe then
    local bin = c.argv("")[1]
    if P.unistd.access(bin, "x") then return true end
    return false, bin .. " is missing: build the bench_supervisor_c target"
  end
  return H.probe(interp, c.probe, cpath)
end

local function main()
  print(("restart benchmark (%s): %s"):format(opt.smoke and "smoke run" or "full run", B.machine()))
  print(B.source_line(B.git(repo, "describe --always --dirty") or "not a git tree"))
  print(("interpreter %s, %d services each, %d rounds, %g ms pause before each kill"):format(interp, opt.services,
    opt.rounds, opt.pause))
  assert(P.unistd.access(service_bin, "x"), service_bin .. " is missing: build the bench_service target")

  local list, notes, peer = H.usable(CONTENDERS, usable)
  assert(peer, "the C supervisor cannot run: " .. table.concat(notes, "; "))
  for _, c in ipairs(list) do start_supervisor(c, H.service_names(c, "s", opt.services)) end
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
  for _, c in ipairs(list) do -- untimed: the first restart of each
    sleep(opt.pause / 1000)
    run:restart(c, c.id .. ".s1")
  end
  for round = 1, opt.rounds do
    waits[round] = BACKOFF_MS > 0 and timed_wait() or 0
    local t = run:restart_round(list, round, opt.services, opt.pause / 1000)
    for _, c in ipairs(list) do
      local l = latency[c.id]
      l[#l + 1] = t[c.id]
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
    local pids = {}
    for _, name in ipairs(H.service_names(c, "s", opt.services)) do pids[#pids + 1] = latest[name].pid end
    print(("   %-42s %11s"):format(c.label, fmt_ms(run:stop(c, pids))))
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
  H.report_end(notes)
end

run:main(main, "restart benchmark")
