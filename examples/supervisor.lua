-- A small service supervisor built on runwright.
--
--   lua5.1 examples/supervisor.lua CONFIG [LOCKFILE]
--   lua5.1 examples/supervisor.lua --demo
--
-- One instance per lock file (waitlock). The service, a tiny TCP listener on a loopback port,
-- is started without waiting (invoke + NOWAIT) and counts as ready once its port answers
-- (tcpcheck). It is restarted when CONFIG changes (watchfile) and after it ends; every exit is
-- reaped and logged (waitpid, exited, signaled) with wall-clock stamps (utctime). SIGTERM,
-- SIGINT or SIGHUP stop the service and the supervisor cleanly.
--
-- CONFIG holds "key = value" lines: port (required) and greeting (what the service answers).
-- --demo runs the whole cycle by itself in a temporary folder and ends within seconds: start,
-- a configuration change, a crash, a stop by signal. It exits 0 when every step was seen.
local rw = require "runwright"

local SIGKILL, SIGTERM = 9, 15

local function log(fmt, ...)
  local s, ns = rw.utctime()
  io.stdout:write(os.date("!%Y-%m-%dT%H:%M:%S", s), string.format(".%03dZ ", math.floor(ns / 1e6)),
                  string.format(fmt, ...), "\n")
  io.stdout:flush()
end

local function now_ms() return rw.uptimsec() end

---------------------------------------------------------------------------------------------
-- Stop requests
---------------------------------------------------------------------------------------------

-- luaposix (installed with the project's packages) turns the usual stop signals into a flag.
-- Without it, the interpreter's own SIGINT handling raises "interrupted!", which the main
-- loop's pcall turns into the same clean stop. The handlers come once the lock is held: an
-- instance still waiting for it has nothing to clean up and simply ends.
local stop_signal
local have_handlers, psignal = pcall(require, "posix.signal")

local function catch_stop_signals()
  if not have_handlers then return end
  for _, name in ipairs({ "SIGTERM", "SIGINT", "SIGHUP" }) do
    psignal.signal(psignal[name], function(signo) stop_signal = signo end)
  end
end

---------------------------------------------------------------------------------------------
-- Configuration
---------------------------------------------------------------------------------------------

local function read_config(path)
  local text, err = rw.readfile(path, rw.TRIMEND)
  if not text then return nil, err end
  local conf = {}
  for line in (text .. "\n"):gmatch("([^\n]*)\n") do
    local k, v = line:match("^%s*([%w_]+)%s*=%s*(.-)%s*$")
    if k then conf[k] = v end
  end
  conf.port = tonumber(conf.port)
  if not conf.port or conf.port < 1 or conf.port > 65535 then
    return nil, path .. ": no valid port"
  end
  conf.greeting = conf.greeting or "hello"
  conf.text = text
  return conf
end

-- What identifies one version of the file: a replacement by rename changes the inode, a
-- rewrite in place the size or the times.
local function file_version(path)
  local kind, size, _, _, mtime, ctime, inode = rw.statfile(path)
  if not kind then return "missing" end
  return table.concat({ inode, size, mtime, ctime }, ":")
end

local function dirname(path) return path:match("^(.*)/[^/]*$") or "." end
local function basename(path) return path:match("([^/]*)$") end

-- The whole name, as a POSIX extended regular expression.
local function exact_name(name) return "^" .. name:gsub("[%^%$%.%[%]%(%)%*%+%?{}|\\]", "\\%0") .. "$" end

---------------------------------------------------------------------------------------------
-- The service
---------------------------------------------------------------------------------------------

-- A one-connection-at-a-time greeter; its interpreter is the supervisor's own.
local SERVICE = [[
local S, U = require "posix.sys.socket", require "posix.unistd"
local port, greeting = %d, %q
local fd = assert(S.socket(S.AF_INET, S.SOCK_STREAM, 0))
S.setsockopt(fd, S.SOL_SOCKET, S.SO_REUSEADDR, 1)
assert(S.bind(fd, { family = S.AF_INET, addr = "127.0.0.1", port = port }))
assert(S.listen(fd, 16))
io.stdout:write("service: listening on 127.0.0.1:", port, "\n") io.stdout:flush()
while true do
  local c = S.accept(fd)
  if c then S.send(c, greeting .. "\n") U.close(c) end
end
]]

-- The interpreter is the first word of the command line (options like -e come after it).
local function own_interpreter()
  local i = 0
  while arg[i - 1] do i = i - 1 end
  return i < 0 and arg[i] or "lua5.1"
end

local interpreter = own_interpreter()
local service -- { pid, port, started, ready }
local ended -- how the last service ended, until the loop has scheduled its restart

local function start_service(conf)
  local code = SERVICE:format(conf.port, conf.greeting)
  local pid, err = rw.invoke(rw.NOWAIT + rw.CLOSEFD, interpreter, "-e", code)
  if not pid then
    log("cannot start the service: %s", tostring(err))
    return false
  end
  service = { pid = pid, port = conf.port, started = now_ms(), ready = false }
  log("started service, pid %d, port %d", pid, conf.port)
  return true
end

local function describe(status)
  local normal, code = rw.exited(status)
  if normal then return "exited with status " .. code end
  local bysignal, signo = rw.signaled(status)
  if bysignal then return "killed by signal " .. signo end
  return "ended with wait status " .. status
end

-- Reaps the service if it has ended; returns the description of its end.
local function reap(block)
  if not service then return nil end
  local done, status = rw.waitpid(service.pid, not block)
  if done == false then return nil end
  local what = done and describe(status) or ("lost: " .. tostring(status))
  log("service pid %d %s after %.1f s", service.pid, what, (now_ms() - service.started) / 1000)
  service, ended = nil, what
  return what
end

local function stop_service()
  if not service then return end
  rw.kill(service.pid, SIGTERM)
  local deadline = now_ms() + 2000
  while service and now_ms() < deadline do
    if not reap(false) then rw.msleep(20) end
  end
  if service then
    rw.kill(service.pid, SIGKILL)
    reap(true)
  end
  ended = nil -- stopped on purpose: no back-off
end

-- Ready once the port accepts a connection; gives up when the service ends or stops.
local function await_ready(timeout_ms)
  local deadline = now_ms() + timeout_ms
  while service and not stop_signal and now_ms() < deadline do
    if rw.tcpcheck("127.0.0.1", service.port, 200) then
      service.ready = true
      log("service ready on port %d after %d ms", service.port, now_ms() - service.started)
      return true
    end
    if not reap(false) then rw.msleep(25) end
  end
  return false
end

---------------------------------------------------------------------------------------------
-- Supervision loop
---------------------------------------------------------------------------------------------

-- hooks.on_ready(service) and hooks.on_exit(what) let the demo drive the cycle.
local function supervise(config_path, lock_path, hooks)
  hooks = hooks or {}
  log("taking lock %s", lock_path)
  local lock, err = rw.waitlock(lock_path)
  if not lock then
    log("cannot lock %s: %s", lock_path, tostring(err))
    return 1
  end
  log("lock held")
  catch_stop_signals()

  local watch_dir, pattern = dirname(config_path), exact_name(basename(config_path))
  local version = file_version(config_path)
  local conf, cerr = read_config(config_path)
  if not conf then log("%s", cerr) end
  local backoff, restart_at = 250, now_ms()

  local ok, failure = pcall(function()
    while not stop_signal do
      if not service and conf and now_ms() >= restart_at then
        if start_service(conf) and await_ready(5000) and hooks.on_ready then
          hooks.on_ready(service)
        end
      end
      -- Wait for a change of the configuration; the time-out paces the reaping. A watch
      -- sees only what happens while it waits, so the file's version is compared as well.
      local n = rw.watchfile(rw.IN_CLOSE_WRITE + rw.IN_MOVED_TO, 200, pattern, watch_dir)
      if stop_signal then break end
      local current = file_version(config_path)
      if (type(n) == "number" and n > 0) or current ~= version then
        version = current
        local new, nerr = read_config(config_path)
        if not new then
          log("configuration rejected: %s", nerr)
        elseif not conf or new.text ~= conf.text then
          log("configuration changed: port %d", new.port)
          conf = new
          stop_service()
          restart_at, backoff = now_ms(), 250
        end
      end
      reap(false)
      if ended then
        restart_at = now_ms() + backoff
        log("restarting in %d ms", backoff)
        backoff = math.min(backoff * 2, 5000)
        if hooks.on_exit then hooks.on_exit(ended) end
        ended = nil
      elseif service and service.ready and now_ms() - service.started > 10000 then
        backoff = 250
      end
    end
  end)

  if ok then
    log("stopping on signal %d", stop_signal)
  elseif tostring(failure):match("interrupted!$") then
    log("stopping on interrupt")
  else
    log("stopping after an error: %s", tostring(failure))
  end
  stop_service()
  rw.closefd(lock)
  log("stopped")
  return ok and 0 or (tostring(failure):match("interrupted!$") and 0 or 1)
end

---------------------------------------------------------------------------------------------
-- Demo: the whole cycle in a temporary folder
---------------------------------------------------------------------------------------------

local function own_pid()
  local stat = rw.readfile("/proc/self/stat")
  return tonumber(stat and stat:match("^(%d+)"))
end

-- A loopback port where nothing listens yet (the connection is refused), below the range the
-- kernel hands out to outgoing connections, which could take it before the service binds.
local function free_port()
  for _ = 1, 50 do
    local port = 20000 + rw.random(12000)
    local connected, refused = rw.tcpcheck("127.0.0.1", port, 200)
    if not connected and refused then return port end
  end
  error("no free loopback port found")
end

local function write_config(path, port, greeting)
  local tmp = path .. ".new"
  local f = assert(io.open(tmp, "w"))
  f:write(("# demo service\nport = %d\ngreeting = %s\n"):format(port, greeting))
  f:close()
  assert(rw.rename(tmp, path) == 0) -- replaced in one step, as editors do
end

local function demo()
  local dir = (os.getenv("TMPDIR") or "/tmp") .. "/rw-supervisor-" .. rw.randstr(8, "abcdefghijklmnopqrstuvwxyz")
  assert(rw.mkdir(dir, 448) == 0, "cannot create " .. dir)
  local config, lock = dir .. "/service.conf", dir .. "/supervisor.lock"
  local first, second = free_port(), free_port()
  while second == first do second = free_port() end
  write_config(config, first, "hello")

  local seen, pid = {}, own_pid()
  local stop_with = have_handlers and SIGTERM or 2
  local deadline = now_ms() + 20000
  local hooks = {}
  function hooks.on_ready(s)
    if not seen.first and s.port == first then
      seen.first = true
      log("demo: changing the configuration to port %d", second)
      write_config(config, second, "hello again")
    elseif seen.first and not seen.second and s.port == second then
      seen.second = true
      log("demo: killing the service to show a crash")
      rw.kill(s.pid, SIGKILL)
    elseif seen.crash and not seen.restart then
      seen.restart = true
      log("demo: sending signal %d to the supervisor", stop_with)
      rw.kill(pid, stop_with)
    end
    if now_ms() > deadline then rw.kill(pid, stop_with) end
  end
  function hooks.on_exit(what)
    if seen.second and what == "killed by signal 9" then seen.crash = true end
    if now_ms() > deadline then rw.kill(pid, stop_with) end
  end

  local rc = supervise(config, lock, hooks)
  for _, name in ipairs({ "service.conf", "supervisor.lock" }) do rw.unlink(dir .. "/" .. name) end
  rw.unlink(dir)

  local missing = {}
  for _, step in ipairs({ "first", "second", "crash", "restart" }) do
    if not seen[step] then missing[#missing + 1] = step end
  end
  if rc == 0 and #missing == 0 then
    log("demo: ok (start, configuration change, crash and restart, stop by signal)")
    return 0
  end
  log("demo: failed (exit code %d, steps not seen: %s)", rc, table.concat(missing, ", "))
  return 1
end

---------------------------------------------------------------------------------------------

local rc
if arg[1] == "--demo" then
  rc = demo()
elseif arg[1] and arg[1]:sub(1, 1) ~= "-" then
  rc = supervise(arg[1], arg[2] or (arg[1] .. ".lock"))
else
  io.stderr:write("usage: supervisor.lua CONFIG [LOCKFILE] | --demo\n")
  rc = 2
end
os.exit(rc)
