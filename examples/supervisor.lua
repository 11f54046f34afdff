-- A service supervisor built on runwright and runwright.supervise alone.
--
--   lua5.1 examples/supervisor.lua CONFIG
--   lua5.1 examples/supervisor.lua --demo
--   lua5.1 examples/supervisor.lua --ctl SOCKET COMMAND...
--
-- CONFIG is Lua, run without access to anything (no functions, no globals); it returns a
-- table, or sets its fields as globals:
--
--   lock = "/run/services.lock"         -- default: CONFIG .. ".lock"
--   grace = 2000                        -- ms from SIGTERM to SIGKILL when a service stops
--   logdir = "/var/log/services"        -- optional: each service logs to logdir/NAME
--   control = "/run/services.ctl"       -- the control socket (or "@name", abstract, no file
--                                       --   mode: the uid check alone); default CONFIG .. ".ctl"
--   services = {
--     web = {
--       command = { "/usr/sbin/httpd", "-f", "/etc/httpd.conf" },   -- the program and its words
--       env = { LANG = "C" }, cwd = "/srv",                         -- optional
--       check = { port = 8080, host = "127.0.0.1",  -- a TCP health check (optional; a numeric
--                                                   --   host: the connect never blocks the loop):
--                 within = 3000,                    --   ready within this many ms of the start,
--                 every = 10000 },                  --   then checked again this often (optional)
--       backoff = { first = 250, max = 8000, reset = 10000 },       -- optional, in ms (first
--                                                   --   0: the first restart at once)
--       log = { dir = "/var/log/web",               -- stdout and stderr to dir/current, stamped
--               size = 1048576, keep = 10,          --   (default dir: logdir/NAME); rotated past
--               stamp = "tai64n" },                 --   size bytes, keep files kept (optional)
--       options = { umask = "027", limits = { nofile = 1024 },  -- optional, as the start plan
--                   user = "www-data", ambient = { "net_bind_service" } },  --   takes them: limits,
--                   -- umask, nice, sched, oom_score_adj, cpus, user, uid, gid, groups, lowpri,
--                   -- capabilities, ambient, no_new_privs, chroot, groupkill
--       ready = "notify", within = 3000,            -- optional: ready once the service sends
--                                                   --   READY=1 to $NOTIFY_SOCKET, or ("fd")
--                                                   --   writes a line to descriptor 3, within ms
--       pidfile = "/run/web.pid",                   -- optional: a classic daemon, whose command
--                                                   --   forks and exits: the process the file
--                                                   --   names (within ms) is the service
--       cgroup = "/sys/fs/cgroup/unified/web",      -- optional: a cgroup v2 directory (made if
--                                                   --   missing) the service starts in and is:
--                                                   --   up while it holds a process
--     },
--   }
--
-- Every service runs in its own process group with stdin on /dev/null and a parent-death
-- signal, so the program the supervisor started dies with it even when that is SIGKILLed.
-- The kernel sends that signal to the started process alone, and clears it when a program
-- changes its own user or group: its other processes, and a program that drops privileges
-- itself, outlive a SIGKILLed supervisor. A service that ends, or
-- fails its health check, is stopped (its whole group) and restarted after a delay that
-- doubles from `first` up to `max` and falls back to `first` once it has been up for `reset`.
-- The supervisor is its services' subreaper: what a daemon leaves when its parent exits comes
-- to it and is reaped. A daemon with a pid file is followed through a pidfd, so a pid taken
-- since by another process is never mistaken for it; it too outlives a SIGKILLed supervisor.
-- A service with a cgroup cannot leave it, whatever it forks: it is stopped by signalling
-- every process in it, and ends when the cgroup is empty. What a killed supervisor left in a
-- service's cgroup is killed before the next start.
-- The folder of CONFIG is watched, so a save in place and an editor's save by rename both
-- reload it: new services start, removed ones stop, changed ones (command, env, cwd, log,
-- ready, options, pidfile, cgroup) restart, the rest keep running with the new checks. A configuration that does not load is refused and
-- the running one kept. SIGHUP reloads as well; SIGTERM or SIGINT stop every service's group
-- and end the supervisor. One supervisor per lock file: a second one says who holds it.
-- A service's output goes to its log sink, whose lines the waits themselves stamp, write and
-- rotate: the supervisor never touches a line of it.
-- The control socket (mode 0600) answers root and the supervisor's own user alone, any other
-- connection gets "refused"; one command a line: `status` (a line per service: its name,
-- state (starting, ready, down, stopped) and pid or "-"), `restart NAME`, `stop NAME` (down until `start NAME`), `start NAME`,
-- `reload`; each reply ends with a line "ok" or "error: ...". --ctl sends one and prints it.
-- Between events the supervisor makes no system call but its one wait, whose time-out is the
-- next restart, check or readiness deadline that is due (none: it waits without limit).
--
-- --demo runs the whole cycle by itself in a temporary folder in a few seconds, the services
-- being small TCP greeters, a talker and a notifier in perl (part of every Debian system). It checks every step and
-- exits 0 only when all of them were seen.
local rw = require "runwright"
local S = require "runwright.supervise"
local unpack = table.unpack or unpack

local function log(fmt, ...)
  local s, ns = rw.utctime()
  io.stdout:write(os.date("!%H:%M:%S", s), string.format(".%03d ", math.floor(ns / 1e6)),
                  string.format(fmt, ...), "\n")
  io.stdout:flush()
end

local function now_ms() return rw.uptimsec() end

local function describe(status)
  local normal, code = rw.exited(status)
  if normal then return "exited with status " .. code end
  local bysignal, signo = rw.signaled(status)
  if bysignal then return "killed by signal " .. signo end
  return "ended with wait status " .. status
end

local function dirname(path) return path:match("^(.*)/[^/]*$") or "." end
local function basename(path) return path:match("([^/]*)$") end

-- The whole name, as a POSIX extended regular expression.
local function exact_name(name) return "^" .. name:gsub("[%^%$%.%[%]%(%)%*%+%?{}|\\]", "\\%0") .. "$" end

---------------------------------------------------------------------------------------------
-- Configuration
---------------------------------------------------------------------------------------------

local function is_int(v, lo, hi) return type(v) == "number" and v % 1 == 0 and v >= lo and v <= (hi or 2 ^ 31 - 1) end

local OPTIONS = {}
for _, k in ipairs { "limits", "umask", "nice", "sched", "oom_score_adj", "cpus", "user", "uid", "gid", "groups",
                     "lowpri", "capabilities", "ambient", "no_new_privs", "chroot", "groupkill" } do
  OPTIONS[k] = true
end

local function check_service(name, svc)
  local where = "services." .. tostring(name)
  if type(name) ~= "string" or not name:match("^[%w_.-]+$") then return where .. ": a name of letters, digits, _ . -" end
  if type(svc) ~= "table" then return where .. ": a table expected" end
  if type(svc.command) ~= "table" or #svc.command == 0 then return where .. ".command: a list of words expected" end
  for i, word in ipairs(svc.command) do
    if type(word) ~= "string" and type(word) ~= "number" then return ("%s.command[%d]: a string expected"):format(where, i) end
  end
  if svc.env ~= nil and type(svc.env) ~= "table" then return where .. ".env: a table expected" end
  for k, v in pairs(svc.env or {}) do
    if type(k) ~= "string" or (type(v) ~= "string" and type(v) ~= "number") then
      return where .. ".env: names and values expected"
    end
  end
  if svc.cwd ~= nil and type(svc.cwd) ~= "string" then return where .. ".cwd: a string expected" end
  local c = svc.check
  if c ~= nil then
    if type(c) ~= "table" or not is_int(c.port, 1, 65535) then return where .. ".check.port: a port expected" end
    if c.host ~= nil and (type(c.host) ~= "string" or not (c.host:match("^%d+%.%d+%.%d+%.%d+$") or c.host:find(":"))) then
      return where .. ".check.host: a numeric address expected"
    end
    for _, k in ipairs { "within", "every", "timeout" } do
      if c[k] ~= nil and not is_int(c[k], 1) then return ("%s.check.%s: milliseconds expected"):format(where, k) end
    end
  end
  if svc.ready ~= nil and svc.ready ~= "notify" and svc.ready ~= "fd" then
    return where .. '.ready: "notify" or "fd" expected'
  end
  if svc.within ~= nil and not is_int(svc.within, 1) then return where .. ".within: milliseconds expected" end
  for _, k in ipairs { "pidfile", "cgroup" } do
    if svc[k] ~= nil and (type(svc[k]) ~= "string" or svc[k]:sub(1, 1) ~= "/") then
      return ("%s.%s: an absolute path expected"):format(where, k)
    end
  end
  if svc.options ~= nil and type(svc.options) ~= "table" then return where .. ".options: a table expected" end
  for k in pairs(svc.options or {}) do
    if not OPTIONS[k] then return ("%s.options: unknown option %s"):format(where, tostring(k)) end
  end
  local l = svc.log
  if l ~= nil then
    if type(l) ~= "table" then return where .. ".log: a table expected" end
    if l.dir ~= nil and type(l.dir) ~= "string" then return where .. ".log.dir: a path expected" end
    if l.size ~= nil and not is_int(l.size, 256) then return where .. ".log.size: bytes from 256 expected" end
    if l.keep ~= nil and not is_int(l.keep, 0, 100000) then return where .. ".log.keep: a count expected" end
    if l.stamp ~= nil and l.stamp ~= "tai64n" and l.stamp ~= "iso" and l.stamp ~= "none" then
      return where .. '.log.stamp: "tai64n", "iso" or "none" expected'
    end
  end
  local b = svc.backoff
  if b ~= nil and type(b) ~= "table" then return where .. ".backoff: a table expected" end
  for _, k in ipairs { "first", "max", "reset" } do
    local least = k == "reset" and 1 or 0
    if b and b[k] ~= nil and not is_int(b[k], least) then return ("%s.backoff.%s: milliseconds expected"):format(where, k) end
  end
end

-- Loads CONFIG in an empty environment: a table or nil and the reason.
local function read_config(path)
  local text, err = rw.readfile(path)
  if not text then return nil, err end
  local env, chunk = {}
  if setfenv then
    chunk, err = loadstring(text, "=" .. path)
    if chunk then setfenv(chunk, env) end
  else
    chunk, err = load(text, "=" .. path, "t", env)
  end
  if not chunk then return nil, err end
  local ok, conf = pcall(chunk)
  if not ok then return nil, conf end
  if type(conf) ~= "table" then conf = env end
  if type(conf.services) ~= "table" then return nil, "no services table" end
  for name, svc in pairs(conf.services) do
    local bad = check_service(name, svc)
    if bad then return nil, bad end
  end
  if conf.grace ~= nil and not is_int(conf.grace, 0) then return nil, "grace: milliseconds expected" end
  if conf.lock ~= nil and type(conf.lock) ~= "string" then return nil, "lock: a path expected" end
  if conf.logdir ~= nil and type(conf.logdir) ~= "string" then return nil, "logdir: a path expected" end
  if conf.control ~= nil and type(conf.control) ~= "string" then return nil, "control: a path expected" end
  return conf
end

-- A value as text, table keys in order, so equal options give equal text.
local function serialize(v)
  if type(v) ~= "table" then return type(v) == "string" and ("%q"):format(v) or tostring(v) end
  local keys, out = {}, {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  for _, k in ipairs(keys) do out[#out + 1] = serialize(k) .. "=" .. serialize(v[k]) end
  return "{" .. table.concat(out, ",") .. "}"
end

-- What decides whether a running service must restart after a reload.
local function launch_key(svc)
  local parts = {}
  for _, w in ipairs(svc.command) do parts[#parts + 1] = ("%q"):format(tostring(w)) end
  local env = {}
  for k, v in pairs(svc.env or {}) do env[#env + 1] = ("%q=%q"):format(k, tostring(v)) end
  table.sort(env)
  return table.concat(parts, " ") .. "|" .. table.concat(env, " ") .. "|" .. tostring(svc.cwd) .. "|" .. tostring(svc.ready)
    .. "|" .. tostring(svc.pidfile) .. "|" .. tostring(svc.cgroup)
    .. "|" .. serialize(svc.options)
end

-- Where a service's output goes: nil, or the sink's directory and options.
local function log_target(conf, name, svc)
  local l = svc.log or {}
  local dir = l.dir or (conf.logdir and conf.logdir .. "/" .. name)
  if not dir then return nil end
  return dir, { size = l.size, keep = l.keep, stamp = l.stamp }
end

---------------------------------------------------------------------------------------------
-- Services
---------------------------------------------------------------------------------------------

local CHECK_RETRY, CHECK_TIMEOUT, READY_WITHIN, PIDFILE_RETRY = 100, 500, 3000, 50

local services = {} -- name -> service: { name, entry, key, run, state, ... }
-- Every run of a service that is not over: { svc, child, pid, proc, group, note, probe,
-- retired, kill_at, ... }. A run is over once its started process is reaped, the process
-- its pid file named has ended and its cgroup is empty, as far as it has each of them.
local runs = {}
local by_pid = {} -- pid -> run: its started process, and the one its pid file names
local probes = {} -- descriptor -> run, for each health check under way
local by_group = {} -- cgroup path -> the run in it, or the service whose leftovers are killed
local sinks = {} -- log sink -> its service, for as long as it may get lines
local grace = 2000

local function backoff(svc, k, default) return (svc.entry.backoff or {})[k] or default end

local start -- forward

-- A failure (an end, a failed check): the next start waits, twice as long each time; a
-- first wait of 0 restarts at once, then waits 1, 2, 4 ms...
local function schedule_restart(svc, now)
  if svc.ready_at and now - svc.ready_at >= backoff(svc, "reset", 10000) then svc.failures = 0 end
  svc.failures = svc.failures + 1
  local first = backoff(svc, "first", 250)
  local delay = first * 2 ^ (svc.failures - 1)
  if first == 0 and svc.failures > 1 then delay = 2 ^ (svc.failures - 2) end
  delay = math.min(delay, backoff(svc, "max", 8000))
  svc.state, svc.restart_at, svc.check_at, svc.ready_at, svc.ready_due = "down", now + delay, nil, nil, nil
  if delay == 0 and svc.failures == 1 and svc.retiring == 0 and not svc.draining then
    log("%s: restarting at once", svc.name)
    return start(svc, now)
  end
  log("%s: restarting in %d ms", svc.name, delay)
end

local function close_sink(svc)
  if not svc.sink then return end
  sinks[svc.sink] = nil
  svc.sink:close()
  svc.sink = nil
end

-- The service's sink, opened on its first start and again when its settings changed.
local function open_sink(svc)
  if svc.sink and svc.sink_key == svc.log_key then return svc.sink end
  close_sink(svc)
  if not svc.log_dir then return nil end
  rw.mkdir(dirname(svc.log_dir), 488)
  local sink, err = S.log(svc.log_dir, svc.log_options)
  if not sink then
    log("%s: no log, output kept: %s", svc.name, tostring(err))
    return nil
  end
  svc.sink, svc.sink_key, sinks[sink] = sink, svc.log_key, svc
  return sink
end

-- The service's cgroup, made if missing. Processes a killed supervisor left in it are
-- killed first: the start waits until the cgroup is empty.
local function claim_group(svc, now)
  local path = svc.entry.cgroup
  local cg, err = S.cgroup(path, true)
  if not cg then
    log("%s: cannot start: %s", svc.name, tostring(err))
    schedule_restart(svc, now)
    return false
  end
  local left = cg:procs() or {}
  if #left == 0 then
    cg:close()
    return true
  end
  log("%s: %d processes left in %s from before, killed", svc.name, #left, path)
  local killed, kerr = cg:kill()
  if not killed then log("%s: %s", svc.name, tostring(kerr)) end
  svc.draining, by_group[path] = cg, svc
  svc.state, svc.restart_at = "down", now
  return false
end

function start(svc, now)
  local entry = svc.entry
  if entry.cgroup and not claim_group(svc, now) then return end
  local plan = { stdin = "null", group = "pgroup", pdeathsig = "KILL", env = entry.env, cwd = entry.cwd,
                 cgroup = entry.cgroup }
  for i, w in ipairs(entry.command) do plan[i] = w end
  local sink = open_sink(svc)
  if sink then plan.stdout, plan.stderr = "pipe", "stdout" end
  if entry.ready == "notify" then plan.notify = true end
  if entry.ready == "fd" then plan.ready_fd = 3 end
  -- Its first process forks and exits: what it leaves is followed, not killed at the reap.
  if entry.pidfile or entry.cgroup then plan.groupkill = "never" end
  for k, v in pairs(entry.options or {}) do plan[k] = v end
  -- A pid file of an earlier run must not be taken for this one's.
  if entry.pidfile then rw.unlink(entry.pidfile) end
  local child, err = S.start(plan)
  if not child then
    log("%s: cannot start: %s", svc.name, tostring(err))
    return schedule_restart(svc, now)
  end
  if sink then
    -- The waits write its lines from now on; the child object need not hold the pipe.
    local ok, aerr = sink:attach(child, "stdout")
    if not ok then log("%s: output not logged: %s", svc.name, tostring(aerr)) end
    child:closefd("stdout")
  end
  local pid = child:pid()
  local r = { svc = svc, child = child, pid = pid, started_at = now, note = entry.ready and child:notify() or nil }
  if entry.cgroup then
    -- Opened once the child is in it: whatever empties it from now on is told.
    local gerr
    r.group, gerr = S.cgroup(entry.cgroup)
    if r.group then by_group[entry.cgroup] = r else log("%s: its cgroup not followed: %s", svc.name, tostring(gerr)) end
  end
  runs[r], by_pid[pid], svc.run = true, r, r
  svc.started_at = now
  if entry.ready then
    svc.state, svc.ready_due = "starting", now + (entry.within or READY_WITHIN)
  elseif entry.check then
    svc.state, svc.check_at = "starting", now + CHECK_RETRY
  elseif entry.pidfile then
    svc.state = "starting"
  else
    svc.state, svc.ready_at = "ready", now
  end
  log("%s: started, pid %d", svc.name, pid)
end

-- The members of a run's cgroup, each signalled through a pidfd opened while the cgroup
-- still listed it, so a pid taken since by another process is never hit.
local function signal_group(cg, sig)
  local held = {}
  for _, pid in ipairs(cg:procs() or {}) do held[pid] = S.process(pid) end
  for _, pid in ipairs(cg:procs() or {}) do
    if held[pid] then held[pid]:signal(sig) end
  end
  for _, p in pairs(held) do p:close() end
end

local function close_probe(r)
  if not r.probe then return end
  probes[r.probe:fd()] = nil
  r.probe:close()
  r.probe = nil
end

-- Asks what is left of a run to end: SIGTERM now, SIGKILL once `grace` is over.
local function retire(r, now)
  if r.retired then return end
  local svc = r.svc
  r.retired, r.kill_at, r.pid_due = true, now + grace, nil
  if svc.run == r then svc.run, svc.check_at, svc.ready_due = nil, nil, nil end
  close_probe(r)
  svc.retiring = svc.retiring + 1
  if r.child then r.child:signal("TERM") end
  if r.proc then r.proc:signal("TERM") end
  if r.group then signal_group(r.group, "TERM") end
end

local function retire_service(svc, now)
  if svc.run then retire(svc.run, now) end
end

-- A run none of whose processes is left.
local function finish(r)
  runs[r] = nil
  local svc = r.svc
  if r.note then r.note:close() end
  if r.child then r.child:close() end
  if r.proc then r.proc:close() end
  if r.group then
    by_group[r.group:path()] = nil
    r.group:close()
  end
  local what = r.main_pid and ("pid " .. r.main_pid .. " " .. (r.status and describe(r.status) or "ended"))
    or "its cgroup empty"
  if r.retired then
    svc.retiring = svc.retiring - 1
    if not r.failed then log("%s: stopped, %s", svc.name, what) end
    if svc.removed and svc.retiring == 0 then close_sink(svc) end
  end
end

-- Where a run stands after one of its parts ended: over, or, when what made it a running
-- service has ended, its service down while what is left of it is stopped first.
local function settle(r, now)
  if r.pid_due then return end
  local svc, entry = r.svc, r.svc.entry
  local populated = r.group and r.group:populated()
  local left = r.child or r.proc or populated
  local failed = false
  if not r.retired then
    local main
    if entry.pidfile then main = r.child or r.proc
    elseif entry.cgroup then main = left
    else main = r.child end
    if main then return end
    if r.main_pid then
      log("%s: pid %d %s after %.1f s", svc.name, r.main_pid, r.status and describe(r.status) or "ended",
          (now - r.started_at) / 1000)
    else
      log("%s: its cgroup is empty after %.1f s", svc.name, (now - r.started_at) / 1000)
    end
    r.failed, failed = true, true
    retire(r, now)
  end
  if not left then finish(r) end
  if failed then schedule_restart(svc, now) end
end

-- The pid file of a daemon whose first process has exited: followed once it names a
-- process, looked for again every PIDFILE_RETRY ms until `within` is over.
local function follow(r, now)
  local svc = r.svc
  local path = svc.entry.pidfile
  local pid = tonumber((rw.readfile(path) or ""):match("^%s*(%d+)%s*$"))
  if not pid then
    if now < r.pid_deadline then
      r.pid_due = now + PIDFILE_RETRY
      return
    end
    log("%s: no pid in %s within %d ms", svc.name, path, svc.entry.within or READY_WITHIN)
  else
    local proc, err = S.process(pid)
    if proc then
      r.proc, r.main_pid, r.status, by_pid[pid] = proc, pid, nil, r
      log("%s: follows pid %d from %s", svc.name, pid, path)
      if svc.state == "starting" and not svc.entry.check and not svc.entry.ready then
        svc.state, svc.ready_at = "ready", now
      end
    else
      log("%s: cannot follow pid %d from %s: %s", svc.name, pid, path, tostring(err))
    end
  end
  r.pid_due = nil
  settle(r, now)
end

-- The started process of a run was reaped.
local function ended(pid, status, now)
  local r = by_pid[pid]
  if not r or not r.child or r.pid ~= pid then return end
  by_pid[pid] = nil
  r.child:close()
  r.child, r.main_pid, r.status = nil, pid, status
  local svc, entry = r.svc, r.svc.entry
  local normal, code = rw.exited(status)
  if not r.retired and entry.pidfile and normal and code == 0 then
    r.pid_due, r.pid_deadline = now, now + (entry.within or READY_WITHIN)
    return follow(r, now)
  elseif entry.cgroup and r.group and r.group:populated() then
    -- what it forked goes on: the service is its cgroup now
    r.main_pid = nil
    if not r.retired then
      log("%s: pid %d %s, %d more in its cgroup", svc.name, pid, describe(status), #(r.group:procs() or {}))
    end
  end
  settle(r, now)
end

-- The process a pid file named has ended (its end, or its status when this supervisor,
-- its subreaper, reaped it).
local function followed_end(pid, status, now)
  local r = by_pid[pid]
  if not r or not r.proc or r.main_pid ~= pid then return false end
  by_pid[pid] = nil
  r.proc:close()
  r.proc, r.status = nil, status or r.status
  settle(r, now)
  return true
end

-- A cgroup became empty: the run in it may be over, or the leftovers of an earlier
-- supervisor are gone and the service starts.
local function group_event(e, now)
  local owner = by_group[e.path]
  if not owner or e.populated then return end
  if owner.draining then
    by_group[e.path] = nil
    owner.draining:close()
    owner.draining = nil
    return
  end
  settle(owner, now)
end

-- The outcome of a health check: ready, or a failure that counts as the service's.
local function check_outcome(r, up, why, now)
  local svc, c = r.svc, r.svc.entry.check
  if svc.state == "starting" then
    if up then
      svc.state, svc.ready_at = "ready", now
      svc.check_at = c.every and now + c.every or nil
      log("%s: ready on port %d after %d ms", svc.name, c.port, now - svc.started_at)
    elseif now - svc.started_at >= (c.within or READY_WITHIN) then
      log("%s: not ready on port %d within %d ms", svc.name, c.port, c.within or READY_WITHIN)
      retire(r, now)
      schedule_restart(svc, now)
    else
      svc.check_at = now + CHECK_RETRY
    end
  elseif up then
    svc.check_at = now + c.every
  else
    log("%s: health check failed on port %d: %s", svc.name, c.port, why)
    retire(r, now)
    schedule_restart(svc, now)
  end
end

local function check(svc)
  local r, c = svc.run, svc.entry.check
  svc.check_at = nil
  if not r then return end
  local probe, err = S.connect(c.host or "127.0.0.1", c.port, c.timeout or CHECK_TIMEOUT)
  if not probe then return check_outcome(r, false, tostring(err), now_ms()) end
  r.probe, probes[probe:fd()] = probe, r
end

-- The outcome of a health check's connect.
local function checked(e, now)
  local r = probes[e.fd]
  if not r then return end
  close_probe(r)
  check_outcome(r, e.outcome == "connected", e.error or e.outcome, now)
end

-- What is left of a run once its grace is over: SIGKILL, all of it.
local function kill_rest(r, now)
  r.kill_at = nil
  if r.child then ended(r.pid, r.child:stop(0) or 0, now) end
  if r.proc then r.proc:signal("KILL") end
  if r.group then r.group:kill() end
  if runs[r] then settle(r, now) end
end

-- Runs what is due and returns the time-out of the next wait: -1 when nothing is.
local function run_due()
  local now = now_ms()
  for r in pairs(runs) do
    if r.kill_at and now >= r.kill_at then kill_rest(r, now) end
    if r.pid_due and now >= r.pid_due then follow(r, now) end
  end
  for _, svc in pairs(services) do
    if svc.state == "down" and svc.retiring == 0 and not svc.draining and now >= svc.restart_at then
      start(svc, now)
    end
    if svc.check_at and now >= svc.check_at then check(svc) end
    if svc.ready_due and now >= svc.ready_due then
      log("%s: not ready by its word within %d ms", svc.name, svc.entry.within or READY_WITHIN)
      retire_service(svc, now)
      schedule_restart(svc, now)
    end
  end
  local due
  local function at(t) if t and (not due or t < due) then due = t end end
  for r in pairs(runs) do
    at(r.kill_at)
    at(r.pid_due)
  end
  for _, svc in pairs(services) do
    if svc.state == "down" and svc.retiring == 0 and not svc.draining then at(svc.restart_at) end
    at(svc.check_at)
    at(svc.ready_due)
  end
  if not due then return -1 end
  return math.max(0, math.ceil(due - now_ms()))
end

local function apply(conf, first)
  local now = now_ms()
  grace = conf.grace or 2000
  for name, svc in pairs(services) do
    if not conf.services[name] then
      log("%s: removed", name)
      retire_service(svc, now)
      if svc.draining then
        by_group[svc.entry.cgroup] = nil
        svc.draining = svc.draining:close() and nil
      end
      services[name] = nil
      svc.removed = true
      if svc.retiring == 0 then close_sink(svc) end
    end
  end
  local names = {}
  for name in pairs(conf.services) do names[#names + 1] = name end
  table.sort(names)
  for _, name in ipairs(names) do
    local entry, svc = conf.services[name], services[name]
    local dir, options = log_target(conf, name, entry)
    local log_key = tostring(dir) .. "|" .. tostring(options and
      (tostring(options.size) .. " " .. tostring(options.keep) .. " " .. tostring(options.stamp)))
    local key = launch_key(entry) .. "|" .. log_key
    if not svc then
      svc = { name = name, failures = 0, retiring = 0, state = "down", restart_at = now }
      services[name] = svc
      if not first then log("%s: added", name) end
    elseif key ~= svc.key then
      log("%s: changed, restarting", name)
      retire_service(svc, now)
      if svc.state ~= "stopped" then svc.state, svc.restart_at, svc.failures = "down", now, 0 end
    elseif entry.check and svc.state == "ready" then
      -- same process, new check: from now on
      svc.check_at = entry.check.every and now + entry.check.every or nil
    elseif not entry.check and not entry.ready and svc.state == "starting" then
      svc.state, svc.ready_at, svc.check_at = "ready", now, nil
    end
    svc.entry, svc.key = entry, key
    svc.log_dir, svc.log_options, svc.log_key = dir, options, log_key
  end
end

local function list_of(set)
  local list = {}
  for item in pairs(set) do list[#list + 1] = item end
  return list
end

-- A service's own word on its state: READY=1, or a line on its descriptor, makes a starting
-- one ready; a descriptor closed without one is a failed start.
local function notified(e, now)
  local r = by_pid[e.pid]
  if not r or r.retired or r.pid ~= e.pid then return end
  local svc = r.svc
  if e.status then log("%s: status: %s", svc.name, e.status) end
  if not (svc.state == "starting" and svc.ready_due) then return end
  local how = e.kind == "notify" and "notification" or "descriptor"
  if e.ready then
    local c = svc.entry.check
    svc.state, svc.ready_at, svc.ready_due = "ready", now, nil
    svc.check_at = c and c.every and now + c.every or nil
    log("%s: ready by %s after %d ms", svc.name, how, now - svc.started_at)
  elseif e.kind == "ready" then
    log("%s: closed its readiness descriptor without a line", svc.name)
    retire(r, now)
    schedule_restart(svc, now)
  end
end

local function log_event(e)
  if e.error then
    log("log %s failing, %d lines dropped: %s", e.dir, e.dropped, e.error)
  elseif e.recovered then
    log("log %s written again, %d lines lost", e.dir, e.dropped)
  end
end

-- The events of runs: ends, emptied cgroups, health checks; false for any other.
local function run_event(e, now)
  if e.kind == "exit" and e.adopted then
    if not followed_end(e.pid, e.status, now) then log("reaped pid %d, an orphan, %s", e.pid, describe(e.status)) end
  elseif e.kind == "exit" then
    ended(e.pid, e.status, now)
  elseif e.kind == "end" then
    followed_end(e.pid, nil, now)
  elseif e.kind == "cgroup" then
    group_event(e, now)
  elseif e.kind == "connect" then
    checked(e, now)
  else
    return false
  end
  return true
end

-- What the waits watch for the runs: started processes, followed ones, cgroups, readiness
-- and health checks.
local function run_sources()
  local list = {}
  local function add(o) if o then list[#list + 1] = o end end
  for r in pairs(runs) do
    add(r.child)
    add(r.proc)
    add(r.group)
    add(r.note)
    add(r.probe)
  end
  for _, svc in pairs(services) do add(svc.draining) end
  return list
end

-- SIGTERM to every run at once, then SIGKILL to what is still there after the grace period.
local function stop_all(sigs, orphans)
  local now = now_ms()
  for _, svc in pairs(services) do retire_service(svc, now) end
  local deadline = now + grace + 5000
  while next(runs) and now_ms() < deadline do
    local timeout = run_due()
    local left = math.ceil(deadline - now_ms())
    if timeout < 0 or timeout > left then timeout = math.max(0, left) end
    local events = S.wait(timeout, orphans, sigs, run_sources(), list_of(sinks))
    if not events then break end
    for _, e in ipairs(events) do run_event(e, now_ms()) end
  end
  for r in pairs(runs) do
    log("%s: still there after SIGKILL, given up", r.svc.name)
    finish(r)
  end
  -- What the last ones wrote before they ended is still in the pipes.
  S.wait(0, list_of(sinks))
  for sink, svc in pairs(sinks) do
    sinks[sink] = nil
    svc.sink = nil
    sink:close()
  end
end

---------------------------------------------------------------------------------------------
-- Control
---------------------------------------------------------------------------------------------

local control, conns = nil, {} -- the listener; descriptor -> { sock, buf } of each connection

local function effective_uid()
  local status = rw.readfile("/proc/self/status") or ""
  return tonumber(status:match("\nUid:%s+%d+%s+(%d+)"))
end
local own_uid = effective_uid()

-- The reply to one command line, and whether it asks for a reload.
local function command(line, now)
  local verb, name = line:match("^%s*(%S*)%s*(%S*)%s*$")
  if verb == "status" then
    local names, out = {}, {}
    for n in pairs(services) do names[#names + 1] = n end
    table.sort(names)
    for _, n in ipairs(names) do
      local svc = services[n]
      local r = svc.run
      local pid = r and (r.proc and r.main_pid or r.child and r.pid)
      out[#out + 1] = ("%s %s %s\n"):format(n, svc.state, pid or "-")
    end
    return table.concat(out) .. "ok\n"
  elseif verb == "reload" then
    return "ok\n", true
  elseif verb ~= "restart" and verb ~= "stop" and verb ~= "start" then
    return "error: unknown command\n"
  end
  local svc = services[name]
  if not svc then return ("error: no service %q\n"):format(name) end
  if verb == "start" and svc.state ~= "stopped" then return "error: " .. name .. " is not stopped\n" end
  log("%s: %s by control", name, verb)
  retire_service(svc, now)
  if verb == "stop" then
    svc.state, svc.restart_at = "stopped", nil
  else
    svc.state, svc.restart_at, svc.failures = "down", now, 0
  end
  return "ok\n"
end

local function drop(fd)
  conns[fd].sock:close()
  conns[fd] = nil
end

-- An "fd" event of the listener or of a connection; true when a command asked for a reload.
local function control_event(e, now)
  if e.fd == control:fd() then
    while true do
      local conn, pid, uid = control:accept()
      if not conn then
        if conn == nil then log("control: %s", tostring(pid)) end
        break
      end
      if uid ~= 0 and uid ~= own_uid then
        log("control: refused pid %d of uid %d", pid, uid)
        conn:send("refused\n")
        conn:close()
      else
        conns[conn:fd()] = { sock = conn, buf = "" }
      end
    end
    return false
  end
  local c = conns[e.fd]
  if not c then return false end
  local data = c.sock:recv(4096)
  if data == false then return false end
  if not data or data == "" then
    drop(e.fd)
    return false
  end
  c.buf = c.buf .. data
  local reload = false
  for line in c.buf:gmatch("([^\n]*)\n") do
    local reply, again = command(line, now)
    c.sock:send(reply)
    reload = reload or again
  end
  c.buf = c.buf:match("([^\n]*)$")
  if #c.buf > 4096 then drop(e.fd) end
  return reload
end

local function connections()
  local list = {}
  for _, c in pairs(conns) do list[#list + 1] = c.sock end
  return list
end

-- --ctl: one command, its reply printed; 0 when it ends with "ok".
local function client(path, words)
  local sock, err = S.connect(path)
  if not sock then
    io.stderr:write("cannot connect to ", path, ": ", tostring(err), "\n")
    return 1
  end
  local buf, deadline = "", now_ms() + 5000
  while now_ms() < deadline do
    local events = S.wait(math.ceil(deadline - now_ms()), sock) or {}
    for _, e in ipairs(events) do
      if e.kind == "connect" then
        if e.outcome ~= "connected" then
          io.stderr:write("cannot connect to ", path, ": ", e.error or e.outcome, "\n")
          return 1
        end
        sock:send(table.concat(words, " ") .. "\n")
      elseif e.kind == "fd" then
        local data = sock:recv(65536)
        if data then buf = buf .. data end
        local last = buf:match("([^\n]*)\n$")
        if data == "" or not data or last == "ok" or (last and last:match("^error")) or last == "refused" then
          io.stdout:write(buf)
          sock:close()
          return last == "ok" and 0 or 1
        end
      end
    end
  end
  io.stderr:write("no answer from ", path, "\n")
  return 1
end

local function supervise(config_path)
  local conf, err = read_config(config_path)
  if not conf then
    log("configuration refused: %s", tostring(err))
    return 1
  end
  local lock_path = conf.lock or (config_path .. ".lock")
  local lock, holder = S.lock(lock_path)
  if lock == false then
    log("another supervisor, pid %d, holds %s", holder, lock_path)
    return 1
  elseif not lock then
    log("cannot lock %s: %s", lock_path, tostring(holder))
    return 1
  end
  local sigs, serr = S.signals("TERM", "INT", "HUP")
  local watch, werr = S.watch(rw.IN_CLOSE_WRITE + rw.IN_MOVED_TO, exact_name(basename(config_path)), dirname(config_path))
  if not sigs or not watch then
    log("cannot set up: %s", tostring(serr or werr))
    return 1
  end
  local control_path = conf.control or (config_path .. ".ctl")
  rw.unlink(control_path) -- a stale one: the lock says no supervisor listens on it
  local cerr
  control, cerr = S.listen(control_path, control_path:sub(1, 1) ~= "@" and { mode = 384 } or nil)
  if not control then
    log("cannot set up: %s", tostring(cerr))
    return 1
  end
  -- What the services' daemons leave when their parents exit comes here and is reaped.
  local sub, suberr = S.subreaper(true)
  if not sub then log("orphans go to init: %s", tostring(suberr)) end
  local orphans = S.reaper()
  log("supervisor pid %d holds %s; configuration %s", S.pid(), lock_path, config_path)
  apply(conf, true)

  local stop_on
  while not stop_on do
    local timeout = run_due()
    -- The reaper first: a followed daemon's status comes before the end its pidfd tells.
    local events, werr2 = S.wait(timeout, orphans, sigs, watch, run_sources(), list_of(sinks), control, connections())
    if not events then
      log("wait failed: %s", tostring(werr2))
      stop_on = "error"
      break
    end
    local reload = false
    for _, e in ipairs(events) do
      if e.kind == "signal" then
        if e.signal == "HUP" then reload = true else stop_on = e.signal end
      elseif e.kind == "watch" then
        reload = true
      elseif e.kind == "log" then
        log_event(e)
      elseif e.kind == "notify" or e.kind == "ready" then
        notified(e, now_ms())
      elseif e.kind == "fd" then
        reload = control_event(e, now_ms()) or reload
      else
        run_event(e, now_ms())
      end
    end
    if reload and not stop_on then
      local new, nerr = read_config(config_path)
      if new then
        log("configuration reloaded")
        apply(new, false)
      else
        log("configuration refused, keeping the running one: %s", tostring(nerr))
      end
    end
  end
  log("stopping on %s", stop_on)
  stop_all(sigs, orphans)
  if orphans then orphans:close() end
  for fd in pairs(conns) do drop(fd) end
  control:close()
  watch:close()
  lock:close()
  log("stopped")
  return stop_on == "error" and 1 or 0
end

---------------------------------------------------------------------------------------------
-- Demo: the whole cycle, driven from outside as an operator would
---------------------------------------------------------------------------------------------

-- A one-connection-at-a-time greeter; the port is its argument.
local GREETER = [[
use IO::Socket::INET;
my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => $ARGV[0], Listen => 16, ReuseAddr => 1)
  or die "cannot listen on $ARGV[0]: $!\n";
while (my $c = $s->accept) { print $c ($ENV{GREETING} // "hello"), "\n"; close $c }
]]

-- The interpreter is the first word of the command line (options like -e come after it).
local function own_interpreter()
  local i = 0
  while arg[i - 1] do i = i - 1 end
  return i < 0 and arg[i] or "lua5.1"
end

-- A loopback port where nothing listens yet (the connection is refused), below the range the
-- kernel hands out to outgoing connections, which could take it before the service binds.
local function free_ports(n)
  local ports, taken = {}, {}
  for _ = 1, 200 do
    local port = 20000 + rw.random(12000)
    local connected, refused = rw.tcpcheck("127.0.0.1", port, 200)
    if not connected and refused and not taken[port] then
      ports[#ports + 1], taken[port] = port, true
      if #ports == n then return ports end
    end
  end
  error("no free loopback ports found")
end

-- Lines on both streams, enough to rotate a small log, then quiet.
local CHATTY = [[
$| = 1;
printf "line %03d of the chatty service\n", $_ for 1 .. 100;
print STDERR "and one on stderr\n";
sleep 600;
]]

-- Tells its supervisor it is ready, a little after its start, then stays.
local NOTIFIER = [[
use Socket;
socket(my $s, PF_UNIX, SOCK_DGRAM, 0) or die "socket: $!\n";
(my $to = $ENV{NOTIFY_SOCKET}) =~ s/^@/\0/;
select(undef, undef, undef, 0.2);
send($s, "STATUS=warmed up\nREADY=1", 0, pack_sockaddr_un($to)) or die "send: $!\n";
sleep 600;
]]

-- Writes its line of readiness on descriptor 3, a little after its start, then stays.
local READIER = [[
select(undef, undef, undef, 0.2);
open(my $ready, ">&=", 3) or die "descriptor 3: $!\n";
print $ready "\n";
close $ready;
sleep 600;
]]

-- A classic daemon: forks, the child makes a session and writes its pid file, the parent
-- exits at once.
local FORKER = [[
use POSIX ();
defined(my $pid = fork) or die "fork: $!\n";
exit 0 if $pid;
POSIX::setsid();
select(undef, undef, undef, 0.1);
open(my $f, ">", "$ARGV[0].new") or die "$ARGV[0].new: $!\n";
print $f "$$\n";
close $f;
rename("$ARGV[0].new", $ARGV[0]) or die "rename: $!\n";
sleep 600;
]]

-- Forks twice and exits, as a daemon that hides from its parent does; the daemon starts a
-- worker of its own.
local DOUBLE = [[
use POSIX ();
defined(my $pid = fork) or die "fork: $!\n";
exit 0 if $pid;
POSIX::setsid();
defined($pid = fork) or die "fork: $!\n";
exit 0 if $pid;
defined($pid = fork) or die "fork: $!\n";
sleep 600;
]]

-- 20 MB of numbered lines as fast as it can, then quiet.
local BURST_LINES = 333000
local BURST = [[
my $pad = "x" x 48;
printf "burst %07d %s\n", $_, $pad for 1 .. $ARGV[0];
close STDOUT;
sleep 600;
]]

local demo_logdir

local function config_text(svcs)
  local out = { ("-- demo services\ngrace = 1000\nlogdir = %q\nservices = {"):format(demo_logdir) }
  for _, s in ipairs(svcs) do
    local words = {}
    for _, w in ipairs(s.command) do words[#words + 1] = ("%q"):format(w) end
    out[#out + 1] = ("  [%q] = { command = { %s },"):format(s.name, table.concat(words, ", "))
    if s.greeting then out[#out + 1] = ("    env = { GREETING = %q },"):format(s.greeting) end
    if s.port then
      out[#out + 1] = ("    check = { port = %d, within = %d%s },"):format(s.port, s.within or 3000,
        s.every and (", every = " .. s.every) or "")
    end
    if s.ready then out[#out + 1] = ("    ready = %q, within = 2000,"):format(s.ready) end
    if s.pidfile then out[#out + 1] = ("    pidfile = %q, within = 2000,"):format(s.pidfile) end
    if s.cgroup then out[#out + 1] = ("    cgroup = %q,"):format(s.cgroup) end
    if s.options then out[#out + 1] = "    options = " .. s.options .. "," end
    if s.log then out[#out + 1] = ("    log = { size = %d, keep = %d },"):format(s.log.size, s.log.keep) end
    out[#out + 1] = "    backoff = { first = 100, max = 2000 } },"
  end
  out[#out + 1] = "}\n"
  return table.concat(out, "\n")
end

local function write_file(path, text)
  local f = assert(io.open(path, "w"))
  f:write(text)
  f:close()
end

local function save_by_rename(path, text)
  write_file(path .. ".new", text)
  assert(rw.rename(path .. ".new", path) == 0)
end

-- Whether a process still runs (a zombie does not count).
local function running(pid)
  local stat = rw.readfile("/proc/" .. pid .. "/stat")
  return stat ~= nil and stat:match("^%d+ %b() (%a)") ~= "Z"
end

-- Time a process has spent on a CPU (ns) and its time slices: both stand still while it
-- makes no system call at all.
local function cpu_use(pid)
  local s = rw.readfile("/proc/" .. pid .. "/schedstat")
  local run, _, slices = (s or ""):match("^(%d+) (%d+) (%d+)")
  if run then return run .. "/" .. slices, "schedstat" end
  s = rw.readfile("/proc/" .. pid .. "/status") or ""
  return (s:match("voluntary_ctxt_switches:%s*(%d+)") or "?") .. "/" ..
         (s:match("nonvoluntary_ctxt_switches:%s*(%d+)") or "?"), "context switches"
end

-- A supervisor started by the demo, its log read through a pipe.
local function launch(config)
  local child, err = S.start { own_interpreter(), arg[0], config, stdout = "pipe", stderr = "stdout",
                               stdin = "null", pdeathsig = "KILL" }
  assert(child, err)
  return { child = child, pid = child:pid(), fd = child:fd("stdout"), buf = "", lines = {}, used = {} }
end

-- One wait for the supervisor's log or its end; the lines read are shown as they come.
local function pump(sup, timeout)
  local events = S.wait(math.max(0, math.ceil(timeout)), sup.fd, sup.status == nil and sup.child or nil)
  for _, e in ipairs(events or {}) do
    if e.kind == "exit" then sup.status = e.status end
    if e.kind == "fd" then
      local data = rw.readfd(sup.fd, 16384)
      if not data or data == "" then
        sup.fd = nil
      else
        sup.buf = sup.buf .. data
        for line in sup.buf:gmatch("([^\n]*)\n") do
          sup.lines[#sup.lines + 1] = line
          io.stdout:write("  | ", line, "\n")
        end
        sup.buf = sup.buf:match("([^\n]*)$")
      end
    end
  end
  io.stdout:flush()
end

-- The captures of the first log line after line `after` that matches and that no earlier
-- expect took; nil when none comes within the time-out.
local function expect(sup, pattern, after, timeout)
  local deadline = now_ms() + (timeout or 5000)
  local i = after or 0
  while true do
    while i < #sup.lines do
      i = i + 1
      if not sup.used[i] then
        local caps = { sup.lines[i]:match(pattern) }
        if caps[1] then
          sup.used[i] = true
          return unpack(caps)
        end
      end
    end
    local left = deadline - now_ms()
    if left <= 0 or (sup.status ~= nil and not sup.fd) then return nil end
    pump(sup, left)
  end
end

-- Waits for the supervisor to end; its raw wait status, or nil after the time-out.
local function await_end(sup, timeout)
  local deadline = now_ms() + timeout
  while sup.status == nil and now_ms() < deadline do pump(sup, math.min(100, deadline - now_ms())) end
  return sup.status
end

-- Runs the client with a command; its output and raw wait status.
local function run_client(plan, request)
  plan = plan or {}
  local words = { own_interpreter(), arg[0], "--ctl", unpack(request) }
  for i, w in ipairs(words) do plan[i] = w end
  plan.stdout, plan.stderr, plan.stdin, plan.pdeathsig = "pipe", "stdout", "null", "KILL"
  local child, err = S.start(plan)
  assert(child, err)
  local fd, out, status = child:fd("stdout"), {}, nil
  local deadline = now_ms() + 10000
  while (fd or status == nil) and now_ms() < deadline do
    for _, e in ipairs(S.wait(math.ceil(deadline - now_ms()), fd, status == nil and child or nil) or {}) do
      if e.kind == "exit" then status = e.status end
      if e.kind == "fd" then
        local data = rw.readfd(fd, 16384)
        if not data or data == "" then fd = nil else out[#out + 1] = data end
      end
    end
  end
  if status == nil then status = child:stop(0) end
  child:close()
  return table.concat(out), status
end

-- A fresh cgroup for a service of the demo, where this user may make one; nil and why not.
local function demo_cgroup(name)
  local why = {}
  for _, base in ipairs { "/sys/fs/cgroup/unified", "/sys/fs/cgroup" } do
    local path = base .. "/" .. name
    local cg, err = S.cgroup(path, true)
    if cg then
      cg:close()
      return path
    end
    why[#why + 1] = err
  end
  return nil, table.concat(why, "; ")
end

-- The pids a cgroup lists.
local function members(path)
  local pids = {}
  for pid in (rw.readfile(path .. "/cgroup.procs") or ""):gmatch("%d+") do pids[#pids + 1] = tonumber(pid) end
  return pids
end

-- The values given, without the nils.
local function list(...)
  local t = {}
  for i = 1, select("#", ...) do
    local v = select(i, ...)
    if v then t[#t + 1] = v end
  end
  return t
end

local function demo()
  local dir = (os.getenv("TMPDIR") or "/tmp") .. "/rw-supervisor-" .. rw.randstr(8, "abcdefghijklmnopqrstuvwxyz")
  assert(rw.mkdir(dir, 448) == 0, "cannot create " .. dir)
  local config = dir .. "/services.conf"
  local ports = free_ports(4)
  local hello = { name = "hello", command = { "perl", "-e", GREETER, ports[1] }, port = ports[1], greeting = "hello" }
  local world = { name = "world", command = { "perl", "-e", GREETER, ports[2] }, port = ports[2], greeting = "world",
                  every = 60000 }
  local broken = { name = "broken", command = { "sleep", "60" }, port = ports[3], within = 300 }
  local extra = { name = "extra", command = { "perl", "-e", GREETER, ports[4] }, port = ports[4] }
  local chatty = { name = "chatty", command = { "perl", "-e", CHATTY }, log = { size = 1024, keep = 20 } }
  local notifier = { name = "notifier", command = { "perl", "-e", NOTIFIER }, ready = "notify",
                     options = '{ umask = "027", limits = { nofile = { 123, 456 } } }' }
  local readier = { name = "readier", command = { "perl", "-e", READIER }, ready = "fd" }
  -- Root alone can hand a service another user and a capability to keep.
  local keeper = own_uid == 0 and { name = "keeper", command = { "sleep", "600" },
                                    options = '{ user = "nobody", ambient = { "net_bind_service" } }' } or nil
  local burst = { name = "burst", command = { "perl", "-e", BURST, tostring(BURST_LINES) },
                  log = { size = 4194304, keep = 10 } }
  local forker = { name = "forker", command = { "perl", "-e", FORKER, dir .. "/forker.pid" }, pidfile = dir .. "/forker.pid" }
  local cgpath, nocg = demo_cgroup("rw-demo-" .. rw.randstr(8, "abcdefghijklmnopqrstuvwxyz"))
  local double = cgpath and { name = "double", command = { "perl", "-e", DOUBLE }, cgroup = cgpath } or nil
  demo_logdir = dir .. "/log"
  save_by_rename(config, config_text(list(hello, world, broken, chatty, notifier, readier, burst, forker, keeper,
                                          double)))

  local results, sups, failed = {}, {}, false
  local function step(name, fn)
    if failed then return end
    log("demo: %s", name)
    local ok, err = pcall(fn)
    results[#results + 1] = { name = name, ok = ok, err = err }
    if not ok then
      log("demo: FAILED: %s", tostring(err))
      failed = true
    end
  end
  local function sure(v, what)
    if not v then error(what, 0) end
    return v
  end
  local function start_supervisor()
    local s = launch(config)
    sups[#sups + 1] = s
    return s
  end

  local sup = start_supervisor()
  local pids = {}
  step("start: services from the configuration file, ready once their ports answer", function()
    for _, name in ipairs { "hello", "world" } do
      pids[name] = tonumber(sure(expect(sup, "^%S+ " .. name .. ": started, pid (%d+)"), name .. " not started"))
      sure(expect(sup, "^%S+ " .. name .. ": ready on port"), name .. " not ready")
    end
  end)

  step("logs: a service's output stamped in its own directory, rotated by size, no line lost", function()
    local logdir = demo_logdir .. "/chatty"
    local seen, files
    local deadline = now_ms() + 5000
    repeat
      files = rw.glob(logdir .. "/@*.s") or {}
      files[#files + 1] = logdir .. "/current"
      seen = {}
      for _, path in ipairs(files) do
        for line in (rw.readfile(path) or ""):gmatch("([^\n]*)\n") do
          sure(line:match("^@%x+ ") and #line:match("^(@%x+) ") == 25, "a line without its stamp: " .. line)
          local n = line:match("^%S+ line (%d+) of the chatty service$")
          if n then seen[tonumber(n)] = true end
          if line:match("^%S+ and one on stderr$") then seen.stderr = true end
        end
      end
      local count = 0
      for _ in pairs(seen) do count = count + 1 end
      if count == 101 then break end
      rw.msleep(50)
    until now_ms() > deadline
    for i = 1, 100 do sure(seen[i], "line " .. i .. " is missing") end
    sure(seen.stderr, "the line on stderr is missing")
    sure(#files >= 3, "no rotation: " .. #files .. " files")
    log("demo: 101 lines in %d files of %s", #files, logdir)
  end)

  step("burst: 20 MB of lines at once, every one in its log, in order, none lost", function()
    local logdir = demo_logdir .. "/burst"
    local last = ("burst %07d "):format(BURST_LINES)
    local function files()
      local list_ = rw.glob(logdir .. "/@*.s") or {}
      table.sort(list_)
      list_[#list_ + 1] = logdir .. "/current"
      return list_
    end
    local deadline = now_ms() + 30000
    while true do
      local all = files()
      local tail = (rw.readfile(all[#all]) or "") .. (all[#all - 1] and rw.readfile(all[#all - 1]) or "")
      if tail:find(last, 1, true) then break end
      sure(now_ms() < deadline, "the last line never came")
      rw.msleep(100)
    end
    local want, bytes, all = 1, 0, files()
    for _, path in ipairs(all) do
      local text = sure(rw.readfile(path), "cannot read " .. path)
      bytes = bytes + #text
      for line in text:gmatch("[^\n]+") do
        local n = tonumber(line:match("^@%x+ burst (%d+) x+$"))
        sure(n == want, ("line %d missing, found: %s"):format(want, line))
        want = want + 1
      end
    end
    sure(want == BURST_LINES + 1, ("%d lines of %d"):format(want - 1, BURST_LINES))
    log("demo: %d lines, %d bytes stamped, in %d files of %s", BURST_LINES, bytes, #all, logdir)
  end)

  step("notify: a service is ready when it says READY=1 or writes its line, not before", function()
    local pid = tonumber(sure(expect(sup, "^%S+ notifier: started, pid (%d+)"), "notifier not started"))
    sure(expect(sup, "^%S+ notifier: status: warmed up$"), "no status")
    local after = tonumber(sure(expect(sup, "^%S+ notifier: ready by notification after (%d+) ms"), "not ready"))
    sure(after >= 150, "ready after " .. after .. " ms, before it said so")
    pids.notifier = pid
    after = tonumber(sure(expect(sup, "^%S+ readier: ready by descriptor after (%d+) ms"), "readier not ready"))
    sure(after >= 150, "readier ready after " .. after .. " ms, before it wrote its line")
  end)

  step("options: the plan's limits, umask, user and kept capability reach the service", function()
    local status = sure(rw.readfile("/proc/" .. pids.notifier .. "/status"), "no notifier")
    sure(status:match("\nUmask:%s*(%d+)") == "0027", "umask " .. tostring(status:match("\nUmask:%s*(%d+)")))
    local limits = rw.readfile("/proc/" .. pids.notifier .. "/limits") or ""
    local soft, hard = limits:match("\nMax open files%s+(%d+)%s+(%d+)")
    sure(soft == "123" and hard == "456", ("nofile %s/%s"):format(tostring(soft), tostring(hard)))
    if not keeper then
      log("demo: not root, no user or capability to hand out")
      return
    end
    local pid = sure(expect(sup, "^%S+ keeper: started, pid (%d+)"), "keeper not started")
    status = sure(rw.readfile("/proc/" .. pid .. "/status"), "no keeper")
    local uid = status:match("\nUid:%s+(%d+)")
    sure(uid == "65534", "keeper runs as uid " .. tostring(uid))
    local amb = status:match("\nCapAmb:%s*(%x+)")
    sure(amb and tonumber(amb, 16) == 1024, "keeper's ambient capabilities " .. tostring(amb))
    log("demo: keeper runs as uid %s holding CapAmb %s", uid, amb)
  end)

  step("forking: a daemon that forks and exits is followed by its pid file, reaped, restarted", function()
    local leader = tonumber(sure(expect(sup, "^%S+ forker: started, pid (%d+)"), "forker not started"))
    local pid = tonumber(sure(expect(sup, "^%S+ forker: follows pid (%d+) from "), "no pid followed"))
    sure(pid ~= leader and tonumber(rw.readfile(forker.pidfile)) == pid, "not the pid of its pid file")
    -- Its parent exited: the supervisor, its subreaper, is its parent now.
    local ppid = (rw.readfile("/proc/" .. pid .. "/stat") or ""):match("^%d+ %b() %a (%d+)")
    sure(tonumber(ppid) == sup.pid, "the daemon's parent is " .. tostring(ppid))
    local mark = #sup.lines
    rw.kill(pid, 9)
    sure(expect(sup, "^%S+ forker: pid " .. pid .. " .- after", mark), "its end not seen")
    local deadline = now_ms() + 3000
    while rw.readfile("/proc/" .. pid .. "/stat") and now_ms() < deadline do rw.msleep(10) end
    sure(not rw.readfile("/proc/" .. pid .. "/stat"), "pid " .. pid .. " was not reaped")
    sure(expect(sup, "^%S+ forker: started, pid", mark), "not restarted")
    pids.forker = tonumber(sure(expect(sup, "^%S+ forker: follows pid (%d+) from ", mark), "the new one not followed"))
    log("demo: pid %d reaped, pid %d followed now", pid, pids.forker)
  end)

  step("cgroup: a daemon that forks twice stays in its cgroup, followed until that is empty", function()
    if not double then
      log("demo: no cgroup to make here: %s", tostring(nocg))
      return
    end
    local leader = tonumber(sure(expect(sup, "^%S+ double: started, pid (%d+)"), "double not started"))
    sure(expect(sup, "^%S+ double: pid " .. leader .. " exited with status 0, %d+ more in its cgroup"), "no exit")
    local left
    local deadline = now_ms() + 3000
    repeat
      left = members(cgpath)
      if #left == 2 then break end
      rw.msleep(10)
    until now_ms() > deadline
    sure(#left == 2, #left .. " processes in the cgroup, not the daemon and its worker")
    for _, pid in ipairs(left) do
      local where = (rw.readfile("/proc/" .. pid .. "/cgroup") or ""):match("0::(%S+)")
      sure(where and cgpath:sub(-#where) == where, "pid " .. pid .. " is in " .. tostring(where))
    end
    local mark = #sup.lines
    for _, pid in ipairs(left) do rw.kill(pid, 9) end
    sure(expect(sup, "^%S+ double: its cgroup is empty after", mark), "the empty cgroup not seen")
    sure(expect(sup, "^%S+ double: started, pid", mark), "not restarted")
    log("demo: pids %d and %d were the service; it started again", left[1], left[2])
  end)

  step("lock: a second supervisor on the same lock file says who holds it", function()
    local second = start_supervisor()
    local holder = sure(expect(second, "^%S+ another supervisor, pid (%d+), holds"), "no refusal")
    sure(tonumber(holder) == sup.pid, "the holder named is " .. holder .. ", not " .. sup.pid)
    local status = sure(await_end(second, 5000), "the second supervisor did not end")
    sure(select(2, rw.exited(status)) == 1, "the second supervisor " .. describe(status))
  end)

  step("health check: a service that never listens is restarted with back-off", function()
    sure(expect(sup, "^%S+ broken: not ready on port %d+ within 300 ms"), "no failed check")
    local first = tonumber(sure(expect(sup, "^%S+ broken: restarting in (%d+) ms"), "no restart"))
    sure(expect(sup, "^%S+ broken: not ready"), "no second failed check")
    local second = tonumber(sure(expect(sup, "^%S+ broken: restarting in (%d+) ms"), "no second restart"))
    sure(second == 2 * first, ("back-off of %d then %d ms"):format(first, second))
  end)

  step("crash: a killed service is restarted", function()
    local mark = #sup.lines
    rw.kill(pids.hello, 9)
    sure(expect(sup, "^%S+ hello: pid " .. pids.hello .. " killed by signal 9", mark), "no end seen")
    pids.hello = tonumber(sure(expect(sup, "^%S+ hello: started, pid (%d+)", mark), "no restart"))
    sure(expect(sup, "^%S+ hello: ready", mark), "not ready again")
  end)

  step("reload: a save by rename; one service removed, one changed, one kept", function()
    local mark = #sup.lines
    hello.greeting = "hello again"
    save_by_rename(config, config_text(list(hello, world, chatty, notifier, readier, burst, forker, keeper, double)))
    sure(expect(sup, "^%S+ configuration reloaded", mark), "no reload")
    sure(expect(sup, "^%S+ broken: removed", mark), "broken not removed")
    sure(expect(sup, "^%S+ hello: changed, restarting", mark), "hello not restarted")
    sure(expect(sup, "^%S+ hello: stopped, pid " .. pids.hello, mark), "the old hello not stopped")
    pids.hello = tonumber(sure(expect(sup, "^%S+ hello: started, pid (%d+)", mark), "hello not started"))
    sure(expect(sup, "^%S+ hello: ready", mark), "hello not ready")
    sure(running(pids.world), "world was restarted")
    for i = mark + 1, #sup.lines do sure(not sup.lines[i]:match(" world: "), "world was touched") end
  end)

  step("reload: a save in place adds a service; a broken save is refused", function()
    local mark = #sup.lines
    write_file(config, config_text(list(hello, world, extra, chatty, notifier, readier, burst, forker, keeper, double)))
    sure(expect(sup, "^%S+ extra: added", mark), "extra not added")
    sure(expect(sup, "^%S+ extra: ready", mark), "extra not ready")
    mark = #sup.lines
    write_file(config, "services = {")
    sure(expect(sup, "^%S+ configuration refused, keeping the running one", mark), "the broken save was taken")
    mark = #sup.lines
    save_by_rename(config, config_text(list(hello, world, extra, chatty, notifier, readier, burst, forker, keeper,
                                            double)))
    sure(expect(sup, "^%S+ configuration reloaded", mark), "no reload")
  end)

  step("control: status, restart, stop, start and reload over the socket; another user refused", function()
    local ctl = config .. ".ctl"
    local mark = #sup.lines
    local out, status = run_client(nil, { ctl, "status" })
    sure(status == 0, "status " .. describe(status) .. ": " .. out)
    local states = {}
    for name, state, pid in out:gmatch("([%w_.-]+) (%a+) (%S+)\n") do states[name] = { state, tonumber(pid) } end
    sure(out:match("\nok\n$"), "no ok at the end: " .. out)
    for name, pid in pairs { hello = pids.hello, world = pids.world, notifier = pids.notifier } do
      sure(states[name] and states[name][1] == "ready" and states[name][2] == pid,
           name .. " not ready with pid " .. pid .. ": " .. out)
    end
    local old = sure(states.extra and states.extra[2], "no pid for extra: " .. out)
    out, status = run_client(nil, { ctl, "restart", "extra" })
    sure(status == 0 and out == "ok\n", "restart: " .. out)
    sure(expect(sup, "^%S+ extra: stopped, pid " .. old, mark), "the old extra not stopped")
    local new = tonumber(sure(expect(sup, "^%S+ extra: started, pid (%d+)", mark), "extra not started"))
    sure(new ~= old, "the same pid")
    sure(expect(sup, "^%S+ extra: ready", mark), "extra not ready")
    out = run_client(nil, { ctl, "status" })
    sure(out:match("\nextra ready " .. new .. "\n"), "status after the restart: " .. out)
    out, status = run_client(nil, { ctl, "restart", "nothing" })
    sure(status ~= 0 and out == 'error: no service "nothing"\n', "a restart of nothing: " .. out)
    mark = #sup.lines
    sure(run_client(nil, { ctl, "stop", "extra" }) == "ok\n", "stop refused")
    sure(expect(sup, "^%S+ extra: stopped, pid " .. new, mark), "extra not stopped")
    sure(run_client(nil, { ctl, "status" }):match("\nextra stopped %-\n"), "extra not shown stopped")
    sure(run_client(nil, { ctl, "start", "hello" }) == "error: hello is not stopped\n", "a start of a running one")
    sure(run_client(nil, { ctl, "start", "extra" }) == "ok\n", "start refused")
    sure(expect(sup, "^%S+ extra: ready", mark), "extra not ready after its start")
    sure(run_client(nil, { ctl, "reload" }) == "ok\n", "reload refused")
    sure(expect(sup, "^%S+ configuration reloaded", mark), "no reload")
    if own_uid ~= 0 then
      log("demo: not root, no other user to refuse")
      return
    end
    -- Even where the modes let another user in, the peer's uid keeps it out.
    assert(S.chmod(dir, 457) and S.chmod(ctl, 438))
    out, status = run_client({ uid = 65534, gid = 65534 }, { ctl, "status" })
    assert(S.chmod(dir, 448))
    sure(out == "refused\n" and status ~= 0, "uid 65534 was answered: " .. out)
    sure(expect(sup, "^%S+ control: refused pid %d+ of uid 65534", mark), "no refusal logged")
  end)

  step("idle: no system call at all while nothing is due", function()
    -- Nothing is due but world's check in a minute: the supervisor sits in its one wait.
    -- A loaded machine may still be running its last loop when the first window opens.
    local mark = #sup.lines
    local quiet = false
    rw.msleep(200)
    for _ = 1, 3 do
      local before, how = cpu_use(sup.pid)
      rw.msleep(1000)
      local after = cpu_use(sup.pid)
      local wchan = rw.readfile("/proc/" .. sup.pid .. "/wchan") or "?"
      log("demo: the supervisor's %s over 1 s: %s, then %s; asleep in %s", how, before, after, wchan)
      if before == after then
        quiet = true
        break
      end
    end
    pump(sup, 0)
    sure(#sup.lines == mark, "the supervisor logged while idle")
    sure(quiet, "the supervisor ran while idle")
  end)

  step("stop: SIGTERM stops every service's group and ends the supervisor", function()
    local all = {}
    for _, line in ipairs(sup.lines) do
      local pid = line:match(": started, pid (%d+)") or line:match(": follows pid (%d+)")
      if pid then all[#all + 1] = tonumber(pid) end
    end
    if double then for _, pid in ipairs(members(cgpath)) do all[#all + 1] = pid end end
    rw.kill(sup.pid, 15)
    sure(expect(sup, "^%S+ stopped$"), "no stop")
    local status = sure(await_end(sup, 5000), "the supervisor did not end")
    sure(status == 0, "the supervisor " .. describe(status))
    for _, pid in ipairs(all) do sure(not running(pid), "service pid " .. pid .. " still runs") end
    sure(not double or #members(cgpath) == 0, "the cgroup still holds a process")
    for _, port in ipairs { hello.port, world.port, extra.port } do
      sure(select(2, rw.tcpcheck("127.0.0.1", port, 500)), "port " .. port .. " still answers")
    end
  end)

  step("SIGKILL: the services die with the supervisor, and the next one starts cleanly", function()
    save_by_rename(config, config_text(list(hello, double)))
    local doomed = start_supervisor()
    local pid = tonumber(sure(expect(doomed, "^%S+ hello: started, pid (%d+)"), "no start"))
    sure(expect(doomed, "^%S+ hello: ready"), "not ready")
    local deadline = now_ms() + 3000
    while double and #members(cgpath) < 2 and now_ms() < deadline do rw.msleep(10) end
    rw.kill(doomed.pid, 9)
    sure(await_end(doomed, 5000), "the supervisor did not end")
    deadline = now_ms() + 3000
    while running(pid) and now_ms() < deadline do rw.msleep(10) end
    sure(not running(pid), "the service outlived its supervisor")
    log("demo: pid %d ended with its supervisor", pid)
    -- Nothing kills what a daemon forked with its supervisor: its cgroup still holds it.
    local left = double and #members(cgpath) or 0
    sure(not double or left == 2, left .. " processes left in the cgroup, not 2")
    local next_one = start_supervisor()
    sure(expect(next_one, "^%S+ hello: ready"), "the next supervisor's service did not become ready")
    if double then
      sure(expect(next_one, "^%S+ double: 2 processes left in %S+ from before, killed"), "the leftovers not killed")
      sure(expect(next_one, "^%S+ double: started, pid"), "double not started after its leftovers")
    end
    rw.kill(next_one.pid, 15)
    sure(await_end(next_one, 5000) == 0, "the next supervisor did not stop cleanly")
    sure(not double or #members(cgpath) == 0, "the cgroup still holds a process")
  end)

  for _, s in ipairs(sups) do
    if s.status == nil then s.child:stop(0) end
    s.child:close()
  end
  if cgpath then rw.unlink(cgpath) end
  for _, name in ipairs { "services.conf", "services.conf.new", "services.conf.lock", "services.conf.ctl", "forker.pid" } do
    rw.unlink(dir .. "/" .. name)
  end
  for _, path in ipairs(rw.glob(demo_logdir .. "/*/*") or {}) do rw.unlink(path) end
  for _, path in ipairs(rw.glob(demo_logdir .. "/*") or {}) do rw.unlink(path) end
  rw.unlink(demo_logdir)
  rw.unlink(dir)

  local STEPS = 16
  if not failed and #results == STEPS then
    log("demo: ok, all %d steps seen", STEPS)
    return 0
  end
  log("demo: failed after %d of %d steps", #results - 1, STEPS)
  return 1
end

---------------------------------------------------------------------------------------------

local rc
if arg[1] == "--demo" then
  rc = demo()
elseif arg[1] == "--ctl" and arg[3] then
  rc = client(arg[2], { select(3, unpack(arg)) })
elseif arg[1] and arg[1]:sub(1, 1) ~= "-" then
  rc = supervise(arg[1])
else
  io.stderr:write("usage: supervisor.lua CONFIG | --demo | --ctl SOCKET COMMAND...\n")
  rc = 2
end
os.exit(rc)
