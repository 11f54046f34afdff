-- The core ratios: each of the module's everyday calls against its C limit
-- (bench/climit.c), in the same process and round. It loads nothing but runwright,
-- runwright.supervise and climit, so it runs where the full runner's peers are
-- missing: on the host and inside the ARM guests (tools/vm.sh TARGET --bench,
-- `make bench-vm`).
--
--   lua5.1 bench/core.lua [--rounds N] [--batch MS] [--only NAME,...] [--tag TEXT]
--                         [--steps LETTERS,...]
--
-- --only takes the start of each pair's name ("start" for the start pairs), since
-- the guest's command line is split at spaces.
--
-- A round runs each pair once, module and C back to back in a random order, each a
-- batch of calls calibrated to about MS milliseconds; a pair's ratio is the median of
-- its per-round ratios (quartiles beside it). Every call's result is checked.

local rw = require "runwright"
local sup = require "runwright.supervise"
local C = require "climit"

local opts = { rounds = 21, batch = 20, tag = "" }
do
  local i = 1
  while i <= #arg do
    local a, v = arg[i], arg[i + 1]
    if a == "--rounds" then opts.rounds = assert(tonumber(v), "--rounds N")
    elseif a == "--batch" then opts.batch = assert(tonumber(v), "--batch MS")
    elseif a == "--only" then opts.only = {}
      for n in v:gmatch("[^,]+") do opts.only[n] = true end
    elseif a == "--tag" then opts.tag = v
    elseif a == "--steps" then opts.steps = {}
      for n in v:gmatch("[^,]+") do opts.steps[#opts.steps + 1] = n end
    else error("unknown option " .. a) end
    i = i + 2
  end
end

local now = C.now
local dir = os.getenv("TMPDIR") or "/tmp"
local small = dir .. "/rw-core-bench." .. tostring(rw.randstr(8, true)):gsub("%W", "x")
do
  local f = assert(io.open(small, "wb"))
  f:write(string.rep("x", 100))
  f:close()
end
rw.openrandev()
C.rand_open()

-- name, goal against C, then the module's and C's loops: each runs n calls and
-- returns how many gave a wrong result
local function loop(fn)
  return function(n)
    local bad = 0
    for _ = 1, n do if not fn() then bad = bad + 1 end end
    return bad
  end
end
local uptime, uptimsec, utctime = rw.uptime, rw.uptimsec, rw.utctime
local c_uptime, c_uptimsec, c_utctime = C.uptime, C.uptimsec, C.utctime
local invoke, spawn, capture = rw.invoke, C.spawn, C.capture
local start_wait = loop(function()
  local c = sup.start({ "/bin/true" })
  local ev = c and sup.wait(-1, c)
  local ok = ev and #ev == 1 and c:status() == 0
  if c then c:close() end
  return ok
end)
local PAIRS = {
  { "uptime()", loop(function() local s, ms = uptime() return s > 0 and ms >= 0 end),
    loop(function() local s, ms = c_uptime() return s > 0 and ms >= 0 end) },
  { "uptimsec()", loop(function() return uptimsec() > 0 end),
    loop(function() return c_uptimsec() > 0 end) },
  { "utctime()", loop(function() local s, ns = utctime() return s > 0 and ns >= 0 end),
    loop(function() local s, ns = c_utctime() return s > 0 and ns >= 0 end) },
  { 'invoke(0, "/bin/true")', loop(function() return invoke(0, "/bin/true") == 0 end),
    loop(function() return spawn("vfork", "/bin/true") == 0 end) },
  { 'invoke(17, "/bin/echo", "hello")',
    loop(function() local st, out = invoke(17, "/bin/echo", "hello") return st == 0 and out == "hello" end),
    loop(function()
      local st, out = capture("vfork", 4096, 0, "/bin/echo", "hello")
      return st == 0 and out == "hello\n"
    end) },
  { 'start{"/bin/true"} + wait', start_wait,
    loop(function() return spawn("vfork", "/bin/true") == 0 end) },
  -- the same against C making the same system calls (climit.c's start_steps)
  { "start + wait, C with its calls", start_wait,
    loop(function() return C.start_steps("dmikgcowK", "/bin/true") == 0 end) },
  { "readfile(100 bytes)", loop(function() return #rw.readfile(small) == 100 end),
    loop(function() return #C.readfile(small) == 100 end) },
  { "randstr(16), device kept", loop(function() return #rw.randstr(16) == 16 end),
    loop(function() return #C.rand_read(16) == 16 end) },
  { "msleep(1)", loop(function() return rw.msleep(1) == 0 end),
    loop(function() return C.msleep(1) == 0 end) },
}

-- --steps LETTERS,...: C's start_steps with those steps against the same C limit,
-- a pair each, to tell what each system call of start, wait and close costs
for _, letters in ipairs(opts.steps or {}) do
  PAIRS[#PAIRS + 1] = { "steps " .. letters,
    loop(function() return C.start_steps(letters, "/bin/true") == 0 end),
    loop(function() return spawn("vfork", "/bin/true") == 0 end) }
end

local function timed(fn, n)
  collectgarbage("collect")
  fn(1)
  local t0 = now()
  local bad = fn(n)
  local dt = now() - t0
  if bad ~= 0 then error(bad .. " wrong results of " .. n) end
  return dt / n
end

local function calibrate(fn)
  local n = 1
  while true do
    local t0 = now()
    fn(n)
    local dt = now() - t0
    if dt >= opts.batch / 1000 or n >= 2 ^ 24 then
      return math.max(1, math.floor(n * opts.batch / 1000 / math.max(dt, 1e-9)))
    end
    n = n * 4
  end
end

local function quantile(t, q)
  local s = {}
  for i, v in ipairs(t) do s[i] = v end
  table.sort(s)
  local x = 1 + (#s - 1) * q
  local lo = math.floor(x)
  return s[lo] + (s[math.min(lo + 1, #s)] - s[lo]) * (x - lo)
end

local function fmt_time(s)
  if s >= 1e-3 then return string.format("%.3f ms", s * 1e3) end
  if s >= 1e-6 then return string.format("%.2f us", s * 1e6) end
  return string.format("%.0f ns", s * 1e9)
end

math.randomseed(os.time())
local chosen = {}
for _, p in ipairs(PAIRS) do
  local picked = not opts.only
  for n in pairs(opts.only or {}) do picked = picked or p[1]:sub(1, #n) == n end
  if picked then
    chosen[#chosen + 1] = { name = p[1], mod = p[2], c = p[3], ratios = {}, tm = {}, tc = {} }
  end
end
for _, p in ipairs(chosen) do
  p.nm, p.nc = calibrate(p.mod), calibrate(p.c)
end
for _ = 1, opts.rounds do
  for _, p in ipairs(chosen) do
    local tm, tc
    if math.random() < 0.5 then
      tm = timed(p.mod, p.nm)
      tc = timed(p.c, p.nc)
    else
      tc = timed(p.c, p.nc)
      tm = timed(p.mod, p.nm)
    end
    p.ratios[#p.ratios + 1] = tm / tc
    p.tm[#p.tm + 1], p.tc[#p.tc + 1] = tm, tc
  end
end
os.remove(small)

local f = io.open("/proc/sys/kernel/osrelease")
local kernel = f and f:read("*l") or "?"
if f then f:close() end
print(string.format("core ratios %s: kernel %s, %s, %d rounds, batches of about %d ms",
  opts.tag, kernel, _VERSION, opts.rounds, opts.batch))
print(string.format("  %-34s %12s %12s  %s", "call", "module", "C limit", "module / C (quartiles)"))
for _, p in ipairs(chosen) do
  print(string.format("  %-34s %12s %12s  %.3f (%.3f-%.3f)", p.name, fmt_time(quantile(p.tm, 0.5)),
    fmt_time(quantile(p.tc, 0.5)), quantile(p.ratios, 0.5), quantile(p.ratios, 0.25),
    quantile(p.ratios, 0.75)))
end
