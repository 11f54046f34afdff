-- Service options: what a plan's options add to a start, against a plain start and
-- against the shell wrapper they replace; and the forking-daemon race of the group kill.
--
--   lua5.1 bench/options.lua [--build DIR] [--rounds N] [--batch N] [--daemons N] [--smoke]
--
-- 1. Start + wait + close of /bin/true, N times per batch, the contenders interleaved
--    in a shuffled order each round: a plain start; a start with ten options (limits,
--    umask, nice, sched, oom_score_adj, cpus, user, no_new_privs, ambient, pdeathsig; as
--    root, else the seven that need no privilege); the same behind
--    `sh -c '...; exec setpriv ... taskset ... /bin/true'`; and the ten with the bounding
--    set reduced as well (capabilities), which costs the kernel one credential change per
--    capability dropped. Medians of the per-round times, and of the per-round ratios.
-- 2. N daemons (200) that fork, exit, and call setsid in the forked child (through
--    setsid(1)), each reaped as soon as it exits: how many were killed by the reap with
--    groupkill "always" and with "never" (a survivor writes its pid after its setsid).
-- Needs luaposix (posix.time) for the clock; setpriv and taskset (util-linux) for the wrapper.

local here = (arg[0]:match("^(.*)/[^/]*$") or ".")
package.path = here .. "/?.lua;" .. package.path
local B = require "common"
local now, median = B.now, B.median
local o = B.parse_args(arg, { build = here .. "/../build", rounds = 21, batch = 50, daemons = 200 }, {
  ["--build"] = { "build", "DIR" },
  ["--rounds"] = { "rounds", "N", tonumber },
  ["--batch"] = { "batch", "N", tonumber },
  ["--daemons"] = { "daemons", "N", tonumber },
  ["--smoke"] = function(opt) opt.rounds, opt.batch, opt.daemons = 3, 5, 10 end,
}, "bench/options.lua")
package.cpath = o.build .. "/lua51/?.so;" .. package.cpath

local rw = require "runwright"
local sv = require "runwright.supervise"

local root = io.popen("id -u"):read("*l") == "0"
-- every processor the caller may use: one alone would make the program wait for it on a
-- busy machine
local cpu_list = io.open("/proc/self/status"):read("*a"):match("Cpus_allowed_list:%s*(%S+)")
local cpus = {}
for range in cpu_list:gmatch("[^,]+") do
  local a, b = range:match("^(%d+)%-?(%d*)$")
  for n = tonumber(a), tonumber(b ~= "" and b or a) do cpus[#cpus + 1] = n end
end

-- The class and nice value the caller has: a lower priority would make the program run
-- later on a busy machine, which is not what the start costs.
local options = { "/bin/true", limits = { nofile = { 100, 200 }, core = 0 }, umask = "027", nice = 0,
  sched = "other", oom_score_adj = 300, cpus = cpus, pdeathsig = "KILL" }
local wrapper_script = "ulimit -n 100; ulimit -c 0; umask 027; echo 300 >/proc/self/oom_score_adj; " ..
  "exec setpriv%s taskset -c " .. cpu_list .. " chrt -o 0 nice -n 0 /bin/true"
local setpriv_args = " --no-new-privs"
if root then
  options.user, options.no_new_privs = "nobody", true
  options.ambient = { "net_bind_service" }
  setpriv_args = " --reuid=nobody --regid=nogroup --init-groups --no-new-privs --pdeathsig=KILL" ..
    " --inh-caps=-all,+net_bind_service --ambient-caps=-all,+net_bind_service"
else
  options.no_new_privs = true
end
local wrapper = { "/bin/sh", "-c", wrapper_script:format(setpriv_args) }
local bounded = {}
for k, v in pairs(options) do bounded[k] = v end
bounded.capabilities = { "net_bind_service" }

local function start_wait_close(plan)
  local c = assert(sv.start(plan))
  local ev = sv.wait(-1, c)
  assert(ev[1] and ev[1].status == 0, "the program failed")
  c:close()
end

-- each contender once, untimed: a failure shows before any figure
local contenders = { { "plain", { "/bin/true" } }, { "options", options }, { "wrapper", wrapper },
  { "bounded", bounded } }
for _, k in ipairs(contenders) do start_wait_close(k[2]) end

local times = { plain = {}, options = {}, wrapper = {}, bounded = {} }
local ratio_plain, ratio_wrapper, ratio_bounded = {}, {}, {}
math.randomseed(os.time())
for _ = 1, o.rounds do
  local r = {}
  for _, i in ipairs(B.shuffled { 1, 2, 3, 4 }) do
    local name, plan = contenders[i][1], contenders[i][2]
    collectgarbage()
    local t = now()
    for _ = 1, o.batch do start_wait_close(plan) end
    r[name] = (now() - t) / o.batch
    table.insert(times[name], r[name])
  end
  table.insert(ratio_plain, r.options / r.plain)
  table.insert(ratio_wrapper, r.options / r.wrapper)
  table.insert(ratio_bounded, r.bounded / r.plain)
end
print(string.format("start + wait + close, medians of %d rounds of %d (%s):", o.rounds, o.batch,
  root and "as root, ten options" or "unprivileged, eight options"))
for _, k in ipairs(contenders) do
  print(string.format("  %-8s %8.1f us", k[1], median(times[k[1]]) * 1e6))
end
print(string.format("  options / plain   %.2fx", median(ratio_plain)))
print(string.format("  options / wrapper %.2fx", median(ratio_wrapper)))
print(string.format("  bounded / plain   %.2fx", median(ratio_bounded)))

-- the race ---------------------------------------------------------------------
local dir = os.tmpname()
os.remove(dir)
assert(rw.mkdir(dir, 448))
local function race(mode)
  local file = dir .. "/" .. mode
  local plan = { "/bin/sh", "-c", "setsid /bin/sh -c 'echo $$ >>" .. file .. "; exec sleep 30' & exit 0",
    groupkill = mode }
  for _ = 1, o.daemons do
    local c = assert(sv.start(plan))
    sv.wait(-1, c)
    c:close()
  end
  -- the survivors have all written within a second
  os.execute("sleep 1")
  local alive = 0
  local f = io.open(file)
  for line in (f and f:read("*a") or ""):gmatch("%d+") do
    alive = alive + 1
    rw.kill(tonumber(line), 9)
  end
  if f then f:close() end
  os.remove(file)
  return o.daemons - alive
end
local always, never = race("always"), race("never")
os.remove(dir)
print(string.format("forking daemons killed by the reap, of %d: groupkill \"always\" %d, \"never\" %d",
  o.daemons, always, never))
