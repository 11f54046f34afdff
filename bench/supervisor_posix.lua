-- The luaposix peer of the supervisor benchmark (bench/supervise.lua): the same minimal
-- supervisor as supervisor_luv.lua and supervisor_runwright.lua, on fork, exec, signal
-- handlers and poll.
--
--   lua5.1 bench/supervisor_posix.lua CONFIG
--
-- Same configuration and behaviour as the other two. luaposix has no inotify, no signalfd
-- and no ppoll, so this loop wakes once a second: to look at CONFIG's status, and to catch a
-- signal that came between the handler's flag test and the poll. The handlers write to a
-- pipe the poll watches, so a signal seen before the poll still ends it at once. No
-- parent-death signal either: services outlive a SIGKILL.
local signal = require "posix.signal"
local unistd = require "posix.unistd"
local wait = require "posix.sys.wait"
local pstat = require "posix.sys.stat"
local fcntl = require "posix.fcntl"
local poll = require "posix.poll"
local unpack = table.unpack or unpack

local config_path = assert(arg[1], "usage: supervisor_posix.lua CONFIG")
local TICK_MS, GRACE_S = 1000, 2

local current = {} -- name -> { argv, pid }: the service's running process
local alive = {} -- pid -> process not yet reaped, retired ones included
local stop_requested, child_ended = false, false

local wake_r, wake_w = unistd.pipe()
for _, fd in ipairs { wake_r, wake_w } do
  fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.O_NONBLOCK)
  fcntl.fcntl(fd, fcntl.F_SETFD, fcntl.FD_CLOEXEC)
end
local function wake() unistd.write(wake_w, "x") end
signal.signal(signal.SIGCHLD, function() child_ended = true wake() end)
for _, signo in ipairs { signal.SIGTERM, signal.SIGINT } do
  signal.signal(signo, function() stop_requested = true wake() end)
end

local function same_argv(a, b)
  if #a ~= #b then return false end
  for i = 1, #a do if a[i] ~= b[i] then return false end end
  return true
end

local function start(name, argv)
  local pid, err = unistd.fork()
  if pid == 0 then
    unistd.setpid("s")
    -- the handlers of the parent must not run here
    for _, signo in ipairs { signal.SIGCHLD, signal.SIGTERM, signal.SIGINT } do signal.signal(signo, signal.SIG_DFL) end
    unistd.execp(argv[1], { unpack(argv, 2) })
    unistd._exit(127)
  end
  if not pid then
    io.stderr:write("supervisor_posix: cannot start ", name, ": ", tostring(err), "\n")
    return
  end
  local s = { name = name, argv = argv, pid = pid }
  current[name], alive[pid] = s, s
end

local function reap()
  while true do
    local pid = wait.wait(-1, wait.WNOHANG)
    if not pid or pid == 0 then return end
    local s = alive[pid]
    alive[pid] = nil
    if s and current[s.name] == s then
      current[s.name] = nil
      if not stop_requested then start(s.name, s.argv) end
    end
  end
end

local function read_config()
  local ok, conf = pcall(dofile, config_path)
  if ok and type(conf) == "table" and type(conf.services) == "table" then return conf end
  io.stderr:write("supervisor_posix: configuration refused: ", tostring(conf), "\n")
end

local function apply(conf)
  local wanted = {}
  for _, svc in ipairs(conf.services) do wanted[svc.name] = svc.argv end
  for name, s in pairs(current) do
    if not wanted[name] or not same_argv(wanted[name], s.argv) then
      current[name] = nil
      signal.kill(-s.pid, signal.SIGTERM)
    end
  end
  for name, argv in pairs(wanted) do
    if not current[name] then start(name, argv) end
  end
end

-- What identifies one version of the file: a rename changes the inode, a rewrite the rest.
local function version()
  local st = pstat.stat(config_path)
  if not st then return "missing" end
  return table.concat({ st.st_ino, st.st_size, st.st_mtime, st.st_ctime }, ":")
end

local seen = version()
local conf = read_config()
if conf then apply(conf) end
local fds = { [wake_r] = { events = { IN = true } } }
while not stop_requested do
  if child_ended then
    child_ended = false
    reap()
  end
  local v = version()
  if v ~= seen then
    seen = v
    conf = read_config()
    if conf then apply(conf) end
  end
  if not stop_requested and not child_ended and poll.poll(fds, TICK_MS) == 1 then
    while unistd.read(wake_r, 64) do end
  end
end

-- Stop every group: SIGTERM, a grace period, SIGKILL; everything reaped.
for pid in pairs(alive) do signal.kill(-pid, signal.SIGTERM) end
local deadline = os.time() + GRACE_S
while next(alive) do
  reap()
  if not next(alive) then break end
  if os.time() >= deadline then
    for pid in pairs(alive) do signal.kill(-pid, signal.SIGKILL) end
    deadline = math.huge
  end
  poll.poll(fds, 50)
  while unistd.read(wake_r, 64) do end
end
