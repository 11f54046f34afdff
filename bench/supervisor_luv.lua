-- The luv peer of the supervisor benchmark (bench/supervise.lua): the same minimal
-- supervisor as supervisor_posix.lua and supervisor_runwright.lua, on libuv's loop.
--
--   lua5.1 bench/supervisor_luv.lua CONFIG
--
-- CONFIG returns { services = { { name = "a", argv = { "/path", "arg" } }, ... } }. Every
-- service runs in its own session and is restarted at once when it ends; a save of CONFIG
-- (in place or by rename: the folder is watched) starts new services and stops removed or
-- changed ones; SIGTERM or SIGINT stops every service's group (SIGTERM, 2 s, SIGKILL) and
-- ends the supervisor. libuv has no parent-death signal: services outlive a SIGKILL.
local uv = require "luv"
local unpack = table.unpack or unpack

local config_path = assert(arg[1], "usage: supervisor_luv.lua CONFIG")
local dir, base = config_path:match("^(.*)/([^/]*)$")
if not dir then dir, base = ".", config_path end

local current = {} -- name -> { argv, handle, pid }: the service's running process
local alive = {} -- every process not yet seen to end, retired ones included
local stopping = false
local signals, watcher, grace

local function same_argv(a, b)
  if #a ~= #b then return false end
  for i = 1, #a do if a[i] ~= b[i] then return false end end
  return true
end

local function finish()
  for _, s in ipairs(signals) do s:close() end
  watcher:close()
  if grace then grace:close() end
end

local start

-- Only a service's current process is restarted; a retired one is left to end.
start = function(name, argv)
  local s = { argv = argv }
  local handle, pid = uv.spawn(argv[1], { args = { unpack(argv, 2) }, stdio = { 0, 1, 2 }, detached = true },
    function()
      s.handle:close()
      alive[s] = nil
      if stopping then
        if not next(alive) then finish() end
      elseif current[name] == s then
        start(name, argv)
      end
    end)
  if not handle then
    io.stderr:write("supervisor_luv: cannot start ", name, ": ", tostring(pid), "\n")
    return
  end
  s.handle, s.pid = handle, pid
  current[name], alive[s] = s, true
end

local function stop_group(s, signo) uv.kill(-s.pid, signo) end

local function read_config()
  local ok, conf = pcall(dofile, config_path)
  if ok and type(conf) == "table" and type(conf.services) == "table" then return conf end
  io.stderr:write("supervisor_luv: configuration refused: ", tostring(conf), "\n")
end

local function apply(conf)
  local wanted = {}
  for _, svc in ipairs(conf.services) do wanted[svc.name] = svc.argv end
  for name, s in pairs(current) do
    if not wanted[name] or not same_argv(wanted[name], s.argv) then
      current[name] = nil
      stop_group(s, "sigterm")
    end
  end
  for name, argv in pairs(wanted) do
    if not current[name] then start(name, argv) end
  end
end

local function stop_all()
  if stopping then return end
  stopping = true
  for s in pairs(alive) do stop_group(s, "sigterm") end
  if not next(alive) then return finish() end
  grace = uv.new_timer()
  grace:start(2000, 0, function()
    for s in pairs(alive) do stop_group(s, "sigkill") end
  end)
end

signals = {}
for _, name in ipairs { "sigterm", "sigint" } do
  local h = uv.new_signal()
  h:start(name, stop_all)
  signals[#signals + 1] = h
end
watcher = uv.new_fs_event()
watcher:start(dir, {}, function(err, fname)
  if not err and fname == base and not stopping then
    local conf = read_config()
    if conf then apply(conf) end
  end
end)

local conf = read_config()
if conf then apply(conf) end
uv.run()
