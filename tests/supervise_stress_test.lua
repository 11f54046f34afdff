-- Stress of the companion: thousands of starts, stops and events (exits, signals,
-- watched files, pipes) through the one wait; descriptors, children and resident
-- memory stay flat from start to end.
local H = require "helpers"

local checker = os.getenv("RUNWRIGHT_CHECKER")
-- under memcheck every call is some thirty times slower
local scale = checker == "memcheck" and 0.1 or 1

local code = [==[
local sv = require "runwright.supervise"
local lfs = require "lfs"
local N = tonumber((...))
local dir = DIR
local function fds()
  local n = 0
  for e in lfs.dir("/proc/self/fd") do if tonumber(e) then n = n + 1 end end
  return n
end
local me = sv.pid()
local function kids()
  local n = 0
  for e in lfs.dir("/proc") do
    if tonumber(e) then
      local f = io.open("/proc/" .. e .. "/stat", "r")
      if f then
        if tonumber((f:read("*l") or ""):match("^%d+ %b() %S+ (%d+)")) == me then n = n + 1 end
        f:close()
      end
    end
  end
  return n
end
local function rss_kb()
  collectgarbage("collect")
  local f = io.open("/proc/self/status", "r")
  local kb = f:read("*a"):match("VmRSS:%s*(%d+)")
  f:close()
  return tonumber(kb)
end
local function figures()
  collectgarbage("collect")
  return { fds = fds(), kids = kids(), rss = rss_kb() }
end
local function check(cond, msg) if not cond then io.stderr:write(msg, "\n"); os.exit(1) end end

local set = assert(sv.signals("USR1", "USR2"))
local ws = assert(sv.watch(rw.IN_CLOSE_WRITE + rw.IN_MOVED_TO, "^cfg", dir))

-- one service's life: started with a pipe, its line read through the wait, a signal
-- and a watched save on the way, stopped (or ended) and reaped through the wait
local function life(i)
  local c = assert(sv.start{ "sh", "-c", "echo up; exec sleep 30", stdout = "pipe", stderr = "stdout",
    env = { RW_I = i }, pdeathsig = "KILL" })
  local out = c:fd("stdout")
  local seen = {}
  while not seen.fd do
    for _, e in ipairs(assert(sv.wait(10000, c, out))) do seen[e.kind] = e end
  end
  check(rw.readfd(out, 100) == "up\n", "output of " .. i)
  rw.kill(me, i % 2 == 0 and 10 or 12)
  local f = io.open(dir .. "/cfg.tmp", "w"); f:write(i); f:close()
  os.rename(dir .. "/cfg.tmp", dir .. "/cfg")
  local got = {}
  while not (got.signal and got.watch) do
    for _, e in ipairs(assert(sv.wait(10000, set, ws))) do got[e.kind] = e end
  end
  check(got.signal.signal == (i % 2 == 0 and "USR1" or "USR2"), "signal " .. i)
  check(got.watch.name == "cfg", "watch " .. i)
  local st
  if i % 3 == 0 then
    st = c:stop(5000)
    check(st == 15, "stop " .. i .. ": " .. tostring(st))
  else
    check(c:signal("KILL"), "kill " .. i)
    local ev = assert(sv.wait(10000, c))
    check(#ev == 1 and ev[1].status == 9, "exit " .. i)
  end
  check(c:close(), "close " .. i)
end

-- a burst of short children at once, reaped by one wait after another
local function burst(n)
  local list, left = {}, n
  for j = 1, n do list[j] = assert(sv.start{ "true" }) end
  while left > 0 do
    local ev = assert(sv.wait(10000, list))
    left = left - #ev
  end
  for j = 1, n do check(list[j]:close(), "burst close") end
end

local function round()
  for i = 1, N do life(i) end
  for _ = 1, math.max(1, math.floor(N / 20)) do burst(20) end
end
round()
local start = figures()
round()
local mid = figures()
round()
local finish = figures()
for _, k in ipairs({ "fds", "kids", "rss" }) do
  io.write(string.format("%s %d %d %d\n", k, start[k], mid[k], finish[k]))
end
]==]

describe("a stress run of the companion", function()
  it("keeps descriptors, children and resident memory flat", function()
    local dir = H.tmpdir("svstress")
    local script = H.tmpname("svstress") .. ".lua"
    H.write_file(script, 'rw = require "runwright"\n' .. string.format("DIR = %q\n", dir) .. code)
    local rc, out, err = H.sh(string.format("%s %s %d", H.lua, script, math.max(20, math.floor(400 * scale))))
    os.remove(script)
    H.rmtree(dir)
    assert.are.equal(0, rc, err)
    local f = {}
    for k, a, b, c in out:gmatch("(%a+) (%d+) (%d+) (%d+)") do
      f[k] = { tonumber(a), tonumber(b), tonumber(c) }
    end
    assert.is_not_nil(f.rss, out .. err)
    print(string.format("\nsupervise stress: descriptors %d, %d, %d; children %d, %d, %d; resident %d, %d, %d KiB",
      f.fds[1], f.fds[2], f.fds[3], f.kids[1], f.kids[2], f.kids[3], f.rss[1], f.rss[2], f.rss[3]))
    assert.are.same({ f.fds[1], f.fds[1] }, { f.fds[2], f.fds[3] }, "descriptors")
    assert.are.same({ 0, 0, 0 }, f.kids, "children")
    if not checker then
      -- a leak of a hundred bytes per start or event would add some 250 KiB a round
      assert.is_true(f.rss[3] - f.rss[2] < 512, "resident memory grew by " .. (f.rss[3] - f.rss[2]) ..
        " KiB in the last round")
      assert.is_true(f.rss[3] - f.rss[1] < 1024, "resident memory grew by " .. (f.rss[3] - f.rss[1]) .. " KiB")
    end
  end)
end)
