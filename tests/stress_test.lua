-- Stress: thousands of invokes with output, NOWAIT children reaped with waitpid,
-- lock contention among several processes, watches made and released in a loop;
-- descriptors, children and resident memory stay flat from start to end.
local H = require "helpers"

local checker = os.getenv("RUNWRIGHT_CHECKER")
-- under memcheck every call is some thirty times slower
local scale = checker == "memcheck" and 0.1 or 1

local code = [==[
local lfs = require "lfs"
local args = { ... }
local N_INVOKE, N_NOWAIT, N_WATCH, N_LOCKERS, N_LOCKS = tonumber(args[1]), tonumber(args[2]),
  tonumber(args[3]), tonumber(args[4]), tonumber(args[5])
local dir = DIR
local function fds()
  local n = 0
  for e in lfs.dir("/proc/self/fd") do if tonumber(e) then n = n + 1 end end
  return n
end
local statf = io.open("/proc/self/stat")
local me = statf:read("*l"):match("^%d+")
statf:close()
local function kids()
  local n = 0
  for e in lfs.dir("/proc") do
    if tonumber(e) then
      local f = io.open("/proc/" .. e .. "/stat", "r")
      if f then
        if (f:read("*l") or ""):match("^%d+ %b() %S+ (%d+)") == me then n = n + 1 end
        f:close()
      end
    end
  end
  return n
end
local function rss_kb()
  collectgarbage("collect")
  local f = io.open("/proc/self/statm", "r")
  local _, res = f:read("*l"):match("^(%d+) (%d+)")
  f:close()
  return tonumber(res) * 4
end
local function figures()
  collectgarbage("collect")
  return { fds = fds(), kids = kids(), rss = rss_kb() }
end
local function check(cond, msg) if not cond then io.stderr:write(msg, "\n"); os.exit(1) end end

local function invokes(n)
  for i = 1, n do
    local st, out = rw.invoke(rw.OUTPUT + rw.TRIMEND, "echo", "line", i)
    check(st == 0 and out == "line " .. i, "invoke " .. i .. ": " .. tostring(st) .. " " .. tostring(out))
  end
  -- a full 8 MiB buffer now and then
  for _ = 1, math.max(1, math.floor(n / 100)) do
    local st, out = rw.invoke(134152196 + rw.OUTPUT, "head", "-c", "300000", "/dev/zero")
    check(st == 0 and #out == 300000, "big output")
  end
end
local function nowaits(n)
  for i = 1, n do
    local pid, fd = rw.invoke(rw.NOWAIT + rw.OUTPUT, "echo", "bg", i)
    local got = {}
    while true do
      local data = rw.readfd(fd, 0)
      check(data, "readfd of a NOWAIT child")
      if data == "" then break end
      got[#got + 1] = data
    end
    check(table.concat(got) == "bg " .. i .. "\n", "NOWAIT output " .. i)
    check(rw.closefd(fd), "closefd")
    local ok, st = rw.waitpid(pid, false)
    check(ok == true and st == 0, "waitpid " .. i)
  end
  -- a batch running at once, reaped by any-child waits
  local pids = {}
  for i = 1, 20 do pids[i] = rw.invoke(rw.NOWAIT, "true") end
  for _ = 1, 20 do check(rw.waitpid(-1, false) == true, "waitpid -1") end
end
local made = 0
local function watches(n)
  for i = 1, n do
    check(rw.watchfile(rw.IN_CREATE, 0, nil, dir) == 0, "idle watch " .. i)
  end
  for _ = 1, math.max(1, math.floor(n / 50)) do
    made = made + 1
    local i = made
    local pid = rw.invoke(rw.NOWAIT, "sh", "-c", "sleep 0.01; touch " .. dir .. "/w" .. i)
    local count, name = rw.watchfile(rw.IN_CREATE, 2000, "^w", dir)
    check(count == 1 and name == "w" .. i, "watch event " .. i .. ": " .. tostring(count))
    rw.waitpid(pid, false)
  end
end
-- several processes add one to a counter file under the lock, each many times
local function contention(lockers, rounds)
  local counter, lock = dir .. "/counter", dir .. "/lock"
  local f = io.open(counter, "w"); f:write("0"); f:close()
  local script = dir .. "/locker.lua"
  f = io.open(script, "w")
  f:write(string.format([[
    local rw = require "runwright"
    for _ = 1, %d do
      local fd = assert(rw.waitlock(%q))
      local c = io.open(%q, "r"); local n = tonumber(c:read("*a")); c:close()
      rw.msleep(1)
      c = io.open(%q, "w"); c:write(tostring(n + 1)); c:close()
      assert(rw.closefd(fd))
    end
  ]], rounds, lock, counter, counter))
  f:close()
  local pids = {}
  for i = 1, lockers do pids[i] = rw.invoke(rw.NOWAIT, "sh", "-c", os.getenv("RUNWRIGHT_LUA") .. " " .. script) end
  for i = 1, lockers do
    local ok, st = rw.waitpid(pids[i], false)
    check(ok == true and st == 0, "locker " .. i .. " status " .. tostring(st))
  end
  f = io.open(counter, "r")
  local total = tonumber(f:read("*a"))
  f:close()
  check(total == lockers * rounds, "counter " .. tostring(total) .. " of " .. lockers * rounds)
end

-- warm up, so that first-use allocations of the interpreter and the C library
-- are in the starting figures; then two equal rounds: a leak grows with each
local function round()
  invokes(N_INVOKE)
  nowaits(N_NOWAIT)
  contention(N_LOCKERS, N_LOCKS)
  watches(N_WATCH)
end
invokes(50); nowaits(10); watches(20); contention(2, 2)
local start = figures()
round()
local mid = figures()
round()
local finish = figures()
for _, k in ipairs({ "fds", "kids", "rss" }) do
  io.write(string.format("%s %d %d %d\n", k, start[k], mid[k], finish[k]))
end
]==]

describe("a stress run", function()
  it("keeps descriptors, children and resident memory flat", function()
    local dir = H.tmpdir("stress")
    local n = function(x) return math.max(1, math.floor(x * scale)) end
    local script = H.tmpname("stress") .. ".lua"
    H.write_file(script, 'rw = require "runwright"\n' .. string.format("DIR = %q\n", dir) .. code)
    -- A fixed mmap threshold: glibc's own one rises with each large block freed, after
    -- which big outputs come from the heap and what fragmentation keeps there varies
    -- with the interpreter's allocation pattern (Lua 5.3's most), not with a leak.
    local rc, out, err = H.sh(string.format("MALLOC_MMAP_THRESHOLD_=131072 %s %s %d %d %d %d %d", H.lua, script,
      n(1500), n(300), n(1000), 4, n(20)))
    os.remove(script)
    H.rmtree(dir)
    assert.are.equal(0, rc, err)
    local f = {}
    for k, a, b, c in out:gmatch("(%a+) (%d+) (%d+) (%d+)") do
      f[k] = { tonumber(a), tonumber(b), tonumber(c) }
    end
    print(string.format("\nstress: descriptors %d, %d, %d; children %d, %d, %d; resident %d, %d, %d KiB",
      f.fds[1], f.fds[2], f.fds[3], f.kids[1], f.kids[2], f.kids[3], f.rss[1], f.rss[2], f.rss[3]))
    assert.are.same({ f.fds[1], f.fds[1] }, { f.fds[2], f.fds[3] }, "descriptors")
    assert.are.same({ 0, 0, 0 }, f.kids, "children")
    if not checker then
      -- The allocator keeps some of what a round used (up to some 700 KiB seen); a
      -- leak of a kilobyte per call would add 1.5 MiB a round. Exact leak checks
      -- are the checkers' business, and their own memory is not the module's.
      assert.is_true(f.rss[3] - f.rss[2] < 1024, "resident memory grew by " .. (f.rss[3] - f.rss[2]) ..
        " KiB in the second round")
      assert.is_true(f.rss[3] - f.rss[1] < 3072, "resident memory grew by " .. (f.rss[3] - f.rss[1]) .. " KiB")
    end
  end)
end)
