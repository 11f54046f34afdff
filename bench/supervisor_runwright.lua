-- The runwright peer of the supervisor benchmark (bench/supervise.lua): the same minimal
-- supervisor as supervisor_luv.lua and supervisor_posix.lua, on runwright.supervise.
--
--   lua5.1 bench/supervisor_runwright.lua CONFIG
--
-- Same configuration and behaviour as the other two, plus what they cannot do: every
-- service gets a parent-death signal, so none outlives a SIGKILL of the supervisor. One
-- wait for signals, the configuration's folder and every child; no time-out while nothing
-- is due.
local S = require "runwright.supervise"
local rw = require "runwright"

local config_path = assert(arg[1], "usage: supervisor_runwright.lua CONFIG")
local dir, base = config_path:match("^(.*)/([^/]*)$")
if not dir then dir, base = ".", config_path end
local GRACE_MS = 2000

local current = {} -- name -> { argv, child }: the service's running process
local alive = {} -- pid -> { name, argv, child }: every process not yet reaped, retired ones included

local function same_argv(a, b)
  if #a ~= #b then return false end
  for i = 1, #a do if a[i] ~= b[i] then return false end end
  return true
end

local function start(name, argv)
  local plan = { group = "session", pdeathsig = "KILL" }
  for i, w in ipairs(argv) do plan[i] = w end
  local child, err = S.start(plan)
  if not child then
    io.stderr:write("supervisor_runwright: cannot start ", name, ": ", tostring(err), "\n")
    return
  end
  local s = { name = name, argv = argv, child = child }
  current[name], alive[child:pid()] = s, s
end

local function read_config()
  local ok, conf = pcall(dofile, config_path)
  if ok and type(conf) == "table" and type(conf.services) == "table" then return conf end
  io.stderr:write("supervisor_runwright: configuration refused: ", tostring(conf), "\n")
end

local function apply(conf)
  local wanted = {}
  for _, svc in ipairs(conf.services) do wanted[svc.name] = svc.argv end
  for name, s in pairs(current) do
    if not wanted[name] or not same_argv(wanted[name], s.argv) then
      current[name] = nil
      s.child:signal("TERM")
    end
  end
  for name, argv in pairs(wanted) do
    if not current[name] then start(name, argv) end
  end
end

local function children()
  local list = {}
  for _, s in pairs(alive) do list[#list + 1] = s.child end
  return list
end

-- A reaped child: restarted if it is still the service's current one.
local function ended(pid, restart)
  local s = alive[pid]
  if not s then return end
  alive[pid] = nil
  s.child:close()
  if current[s.name] == s then
    current[s.name] = nil
    if restart then start(s.name, s.argv) end
  end
end

local sigs = assert(S.signals("TERM", "INT"))
local watch = assert(S.watch(rw.IN_CLOSE_WRITE + rw.IN_MOVED_TO, nil, dir))
local conf = read_config()
if conf then apply(conf) end

local stopping = false
while not stopping do
  local events = assert(S.wait(-1, sigs, watch, children()))
  local reload = false
  for _, e in ipairs(events) do
    if e.kind == "exit" then
      ended(e.pid, true)
    elseif e.kind == "signal" then
      stopping = true
    elseif e.kind == "watch" and e.name == base then
      reload = true
    end
  end
  if reload and not stopping then
    conf = read_config()
    if conf then apply(conf) end
  end
end

-- Stop every group: SIGTERM, a grace period, SIGKILL; everything reaped.
for _, s in pairs(alive) do s.child:signal("TERM") end
local deadline = rw.uptimsec() + GRACE_MS
while next(alive) do
  local left = math.ceil(deadline - rw.uptimsec())
  local events = left > 0 and S.wait(left, children()) or {}
  if #events == 0 then break end
  for _, e in ipairs(events) do if e.kind == "exit" then ended(e.pid, false) end end
end
for pid, s in pairs(alive) do
  s.child:stop(0)
  ended(pid, false)
end
