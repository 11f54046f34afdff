-- The cost of one wait against the number of its sources: N idle descriptors (read ends
-- of a FIFO with a writer, so none is ever ready) given to `wait` as a list each time,
-- and kept in a wait set, for N = 10, 100 and 1000; medians of rounds of batches.
--
--   lua5.1 bench/waitset.lua [--build DIR] [--rounds N] [--smoke]
--
-- Ratios are against the same call with 10 sources in the same round.

local here = (arg[0]:match("^(.*)/[^/]*$") or ".")
package.path = here .. "/?.lua;" .. package.path
local B = require "common"
local opt = B.parse_args(arg, { build = here .. "/../build", rounds = 21, smoke = false }, {
  ["--build"] = { "build", "DIR" },
  ["--rounds"] = { "rounds", "N", tonumber },
  ["--smoke"] = function(o) o.smoke, o.rounds = true, 3 end,
}, "bench/waitset.lua")
local rounds, smoke = opt.rounds, opt.smoke
package.cpath = opt.build .. "/lua51/?.so;" .. package.cpath
local rw = require "runwright"
local sup = require "runwright.supervise"

local O_RDONLY_NONBLOCK_CLOEXEC, O_WRONLY_NONBLOCK_CLOEXEC = 0x800 + 0x80000, 1 + 0x800 + 0x80000
local dir = os.tmpname()
os.remove(dir)
assert(rw.mkdir(dir))
local fifo = dir .. "/fifo"
assert(os.execute("mkfifo " .. fifo) == 0 or true)
local readers = {}
for i = 1, 1000 do readers[i] = assert(rw.open(fifo, O_RDONLY_NONBLOCK_CLOEXEC)) end
local writer = assert(rw.open(fifo, O_WRONLY_NONBLOCK_CLOEXEC))

local sizes = { 10, 100, 1000 }
local lists, sets = {}, {}
for _, n in ipairs(sizes) do
  local l = {}
  for i = 1, n do l[i] = readers[i] end
  lists[n] = l
  local s = assert(sup.set())
  assert(s:add(unpack(l)))
  sets[n] = s
end

local function per_call(f, arg1)
  local batch = smoke and 50 or 2000
  local t0 = rw.uptime and os.clock()
  for _ = 1, batch do f(0, arg1) end
  return (os.clock() - t0) / batch
end

local res = { list = {}, set = {} }
for _, n in ipairs(sizes) do res.list[n], res.set[n] = {}, {} end
for _ = 1, rounds do
  for _, n in ipairs(sizes) do
    local ev = assert(sup.wait(0, lists[n]))
    assert(#ev == 0)
    ev = assert(sup.wait(0, sets[n]))
    assert(#ev == 0)
    table.insert(res.list[n], per_call(sup.wait, lists[n]))
    table.insert(res.set[n], per_call(sup.wait, sets[n]))
  end
end
local function median(t)
  table.sort(t)
  return t[math.floor((#t + 1) / 2)]
end
print(("%-6s %14s %8s %14s %8s"):format("N", "list (us)", "x N=10", "set (us)", "x N=10"))
for _, n in ipairs(sizes) do
  local l, s = median(res.list[n]), median(res.set[n])
  print(("%-6d %14.2f %8.2f %14.2f %8.2f"):format(n, l * 1e6, l / median(res.list[10]),
    s * 1e6, s / median(res.set[10])))
end
for _, fd in ipairs(readers) do rw.closefd(fd) end
rw.closefd(writer)
os.remove(fifo)
os.remove(dir)
