-- Log sink benchmark: runwright.supervise's log sink against s6-log and svlogd on the
-- same burst of lines, each logger fed through a pipe by cat.
--
--   lua5.1 bench/logs.lua [--build DIR] [--smoke] [--rounds N] [--mb N]
--
-- Every round runs each logger once, in a shuffled order, on a fresh directory: a burst
-- of N MB (20) of numbered 100-byte lines, TAI64N stamps, rotation at 1000000 bytes,
-- 100 files kept (so none is removed); runwright also with `sync` (fdatasync after every
-- batch). Measured: the logger process's CPU time, user and
-- system (wait4's rusage, through bench/cputime), its wall time, and the lines lost (the
-- numbers read back from every file in name order must be 1..n, in order). Medians over
-- the rounds (7); CPU ratios per round against s6-log's.
-- --smoke: 1 round of 2 MB; fails when a step fails or runwright loses a line, never on a
-- figure. A logger that is not installed is left out with a note.

local here = (arg[0]:match("^(.*)/[^/]*$") or ".")
local repo = here .. "/.."
package.path = here .. "/?.lua;" .. package.path
local B = require "common"
local q, sh = B.shell_quote, B.sh

local opt = B.parse_args(arg, { build = repo .. "/build", rounds = 7, mb = 20 }, {
  ["--smoke"] = function(o) o.rounds, o.mb, o.smoke = 1, 2, true end,
  ["--build"] = { "build", "DIR" },
  ["--rounds"] = { "rounds", "N", tonumber },
  ["--mb"] = { "mb", "N", tonumber },
}, "bench/logs.lua")
local interp = os.getenv("LUA") or "lua5.1"
local cputime = opt.build .. "/bench/cputime"
local LINE = 100

local function has(cmd) return sh("command -v " .. cmd .. " >/dev/null 2>&1") end

-- bench/logs_sink.lua writing to dir, its options after it
local function sink(dir, options)
  return string.format("env LUA_CPATH=%s %s %s %s%s", q(opt.build .. "/lua51/?.so;;"), interp,
    q(here .. "/logs_sink.lua"), q(dir), options)
end

local CONTENDERS = {
  { id = "runwright", label = "runwright.supervise log sink",
    usable = function() return true end,
    command = function(dir) return sink(dir, "") end },
  { id = "runwright-sync", label = "runwright, sync = true",
    usable = function() return true end,
    command = function(dir) return sink(dir, " sync") end },
  { id = "s6-log", label = "s6-log (t n100 s1000000)", peer = true,
    usable = function() return has("s6-log") end,
    command = function(dir) return "s6-log -- t n100 s1000000 " .. q(dir) end },
  { id = "svlogd", label = "svlogd -t (s1000000, n100)",
    usable = function() return has("svlogd") end,
    prepare = function(dir)
      assert(sh("mkdir -p " .. q(dir)))
      local f = assert(io.open(dir .. "/config", "w"))
      f:write("s1000000\nn100\n")
      f:close()
    end,
    command = function(dir) return "svlogd -t " .. q(dir) end },
}

local work = (os.getenv("TMPDIR") or "/tmp") .. "/rw-benchlogs-" .. tostring(os.time())
assert(sh("mkdir -p " .. q(work)))
local burst = work .. "/burst"
local nlines = math.floor(opt.mb * 1048576 / LINE)
do
  local f = assert(io.open(burst, "wb"))
  local pad = string.rep("x", LINE - 11)
  local chunk = {}
  for i = 1, nlines do
    chunk[#chunk + 1] = string.format("%09d %s\n", i, pad)
    if #chunk == 4096 then
      f:write(table.concat(chunk))
      chunk = {}
    end
  end
  f:write(table.concat(chunk))
  f:close()
end

-- Lines of every log file (current, and the rotated @*.s and @*.u) in name order:
-- how many numbers 1..n are missing, and whether what came is in order.
local function lost_lines(dir)
  local names = {}
  local p = assert(io.popen("ls " .. q(dir)))
  for name in p:lines() do
    if name == "current" or name:match("^@%x+%.[su]$") then names[#names + 1] = name end
  end
  p:close()
  table.sort(names)
  local expect, seen, ordered = 1, 0, true
  for _, name in ipairs(names) do
    for line in io.lines(dir .. "/" .. name) do
      local v = tonumber(line:match("^@%x+ (%d+) "))
      if v then
        seen = seen + 1
        if v ~= expect then ordered = false end
        expect = v + 1
      end
    end
  end
  return nlines - seen, ordered
end

local function run_one(c, round)
  local dir = string.format("%s/%s-%d", work, c.id, round)
  if c.prepare then c.prepare(dir) end
  local tfile = dir .. ".time"
  local cmd = string.format("cat %s | %s %s %s", q(burst), q(cputime), q(tfile), c.command(dir))
  assert(sh(cmd), c.id .. ": the run failed: " .. cmd)
  local u, s, w, st = (B.read_all(tfile) or ""):match("^(%d+) (%d+) (%d+) (%d+)")
  assert(u and tonumber(st) == 0, c.id .. ": the logger failed (status " .. tostring(st) .. ")")
  local lost, ordered = lost_lines(dir)
  sh("rm -rf " .. q(dir) .. " " .. q(tfile))
  return { cpu = (tonumber(u) + tonumber(s)) / 1000, user = tonumber(u) / 1000,
    sys = tonumber(s) / 1000, wall = tonumber(w) / 1000, lost = lost, ordered = ordered }
end

local used, notes = {}, {}
for _, c in ipairs(CONTENDERS) do
  if c.usable() then used[#used + 1] = c else notes[#notes + 1] = c.id .. " is not installed: left out" end
end

math.randomseed(os.time())
local results = {}
for _, c in ipairs(used) do results[c.id] = {} end
for round = 1, opt.rounds do
  for _, c in ipairs(B.shuffled(used)) do table.insert(results[c.id], run_one(c, round)) end
end
sh("rm -rf " .. q(work))

local function uname()
  local p = io.popen("uname -sr")
  local s = p:read("*l") or "?"
  p:close()
  return s
end
local function cpu_model()
  for line in io.lines("/proc/cpuinfo") do
    local m = line:match("^model name%s*:%s*(.-)%s*$")
    if m then return m end
  end
  return "?"
end

print(string.format("log sink benchmark (%s): %s, %s", opt.smoke and "smoke" or "full run",
  cpu_model(), uname()))
print(B.source_line(B.git(repo, "rev-parse --short HEAD") or "?"))
print(string.format("interpreter %s, %d MB burst of %d lines of %d bytes, %d rounds", interp, opt.mb,
  nlines, LINE, opt.rounds))
print("")
print("== CPU time of the logger (user + system) and lines lost, medians ==")
print(string.format("   %-36s %10s %9s %9s %10s %6s  %s", "logger", "cpu", "user", "sys", "wall", "lost",
  "cpu vs s6-log"))
local peer = results["s6-log"]
for _, c in ipairs(used) do
  local r = results[c.id]
  local col = function(k) local t = {} for i, x in ipairs(r) do t[i] = x[k] end return B.median(t) end
  local lost = 0
  local ordered = true
  for _, x in ipairs(r) do
    lost = math.max(lost, x.lost)
    ordered = ordered and x.ordered
  end
  local ratio = "peer"
  if not c.peer and peer then
    local t = {}
    for i, x in ipairs(r) do t[i] = x.cpu / math.max(peer[i].cpu, 0.001) end
    ratio = string.format("%.3f", B.median(t))
  elseif not peer then
    ratio = "-"
  end
  c.ratio, c.lost = tonumber(ratio), lost
  print(string.format("   %-36s %7.1f ms %6.1f ms %6.1f ms %7.1f ms %6d  %s%s", c.label, col("cpu"),
    col("user"), col("sys"), col("wall"), lost, ratio, ordered and "" or "  (out of order)"))
end
print("   lost: the most lines missing from one round's files")
for _, n in ipairs(notes) do print("   note: " .. n) end
print("")
print("== goals (this run) ==")
local rw = used[1]
print(string.format("   %-50s %8s  %-7s %s", "CPU time, runwright / s6-log", rw.ratio and string.format("%.3f", rw.ratio) or "-",
  "< 1.00", rw.ratio and (rw.ratio < 1 and "met" or "NOT met") or "no peer"))
print(string.format("   %-50s %8d  %-7s %s", "lines lost by runwright", rw.lost, "0", rw.lost == 0 and "met" or "NOT met"))
print(string.format("\nload average at the end: %s", B.loadavg()))
if rw.lost ~= 0 then os.exit(1) end
