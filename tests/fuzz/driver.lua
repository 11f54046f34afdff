-- Argument fuzzer for runwright: calls every module function with random argument
-- lists in a child interpreter and fails on a raised error, a crash, a sanitizer
-- report, or descriptors or children left behind.
--
--   lua5.1 tests/fuzz/driver.lua [--seed N] [--calls M] [--only NAME,...] [--faults]
--                                [--moddir DIR] [--lua "COMMAND"] [--verbose]
--
-- The parent runs the child with the interpreter command given (default: the
-- RUNWRIGHT_LUA environment variable, else lua5.1) and the module from DIR (default:
-- RUNWRIGHT_MODDIR, else build/lua51 of this checkout). The same seed gives the same
-- calls; a failure prints the call that failed and the seed to repeat it. With
-- --faults the child has the fault interposer (RUNWRIGHT_FAULTLIB) preloaded and
-- every other call runs with one random system failure armed around it.
--
-- Harmless by construction: invoke never gets NOFORK and runs only true, echo, false
-- or missing programs; signals other than 0 go only to a child of the fuzzer;
-- setsid and pause are not called, nor setguid with an integer group and a valid
-- uid; waits and sleeps are bounded; paths of calls that change the file system
-- stay inside a private working directory; host names are loopback ones. The companion
-- runwright.supervise is called the same way ("supervise.start", ...), and its methods
-- ("child:stop", ...) on objects the fuzzer holds, or on any value: what a call makes is
-- closed at once, started programs are those of invoke, stopped and reaped at once.

local unpack = table.unpack or unpack

local function absolute(p)
  if p:sub(1, 1) == "/" then return p end
  return (os.getenv("PWD") or ".") .. "/" .. p
end
local script = absolute(arg and arg[0] or "tests/fuzz/driver.lua")

local function parse_args(argv)
  local o = { seed = 1, calls = 20000, verbose = false }
  local i = 1
  while argv[i] do
    local a = argv[i]
    if a == "--seed" then o.seed = tonumber(argv[i + 1]); i = i + 1
    elseif a == "--calls" then o.calls = tonumber(argv[i + 1]); i = i + 1
    elseif a == "--only" then o.only = argv[i + 1]; i = i + 1
    elseif a == "--moddir" then o.moddir = argv[i + 1]; i = i + 1
    elseif a == "--lua" then o.lua = argv[i + 1]; i = i + 1
    elseif a == "--dir" then o.dir = argv[i + 1]; i = i + 1
    elseif a == "--report" then o.report = argv[i + 1]; i = i + 1
    elseif a == "--child" then o.child = true
    elseif a == "--verbose" then o.verbose = true
    elseif a == "--faults" then o.faults = true
    else io.stderr:write("unknown argument ", a, "\n"); os.exit(2) end
    i = i + 1
  end
  return o
end

local function shq(s) return "'" .. tostring(s):gsub("'", "'\\''") .. "'" end

-- Park-Miller generator: the same numbers under every interpreter and platform.
local Rand = {}
Rand.__index = Rand
local function new_rand(seed)
  local s = math.floor(seed) % 2147483647
  if s <= 0 then s = s + 2147483646 end
  return setmetatable({ s = s }, Rand)
end
function Rand:next()
  self.s = (self.s * 48271) % 2147483647
  return self.s
end
function Rand:int(lo, hi) return lo + self:next() % (hi - lo + 1) end
function Rand:chance(n) return self:next() % n == 0 end
function Rand:pick(t) return t[self:int(1, #t)] end

-- ------------------------------------------------------------------ parent

local function run_parent(o)
  local root = script:match("^(.*)/tests/fuzz/[^/]*$") or "."
  local moddir = absolute(o.moddir or os.getenv("RUNWRIGHT_MODDIR") or (root .. "/build/lua51"))
  local lua = o.lua or os.getenv("RUNWRIGHT_LUA") or "lua5.1"
  if o.faults then
    local lib = os.getenv("RUNWRIGHT_FAULTLIB")
    if not lib then io.stderr:write("--faults needs RUNWRIGHT_FAULTLIB\n"); os.exit(2) end
    -- how the interposer reaches the interpreter (qemu-user takes QEMU_SET_ENV)
    lua = "env " .. (os.getenv("RUNWRIGHT_FAULT_ENV") or ("LD_PRELOAD=" .. shq(lib))) .. " " .. lua
  end
  local base = os.tmpname()
  os.remove(base)
  local dir, report, errs = base .. ".fuzz", base .. ".report", base .. ".stderr"
  os.execute("mkdir -p " .. shq(dir))
  local cmd = string.format(
    "cd %s && LUA_CPATH=%s %s %s --child --seed %d --calls %d --dir %s --report %s%s%s </dev/null >/dev/null 2>%s",
    shq(dir), shq(moddir .. "/?.so;;"), lua, shq(script), o.seed, o.calls, shq(dir), shq(report),
    (o.only and (" --only " .. shq(o.only)) or "") .. (o.faults and " --faults" or ""),
    o.verbose and " --verbose" or "", shq(errs))
  local t0 = os.time()
  local status = os.execute(cmd)
  local f = io.open(report, "r")
  local rep = f and f:read("*a") or ""
  if f then f:close() end
  f = io.open(errs, "r")
  local err = f and f:read("*a") or ""
  if f then f:close() end
  os.execute("chmod -R u+rwx " .. shq(dir) .. " 2>/dev/null; rm -rf " .. shq(dir))
  f = io.open(report .. ".current", "r")
  local current = f and f:read("*l") or ""
  if f then f:close() end
  os.remove(report)
  os.remove(report .. ".current")
  os.remove(errs)
  local problems = {}
  -- os.execute gives the shell's status: 256 times the exit code in Lua 5.1
  if status ~= 0 and status ~= true then problems[#problems + 1] = "child ended with status " .. tostring(status) end
  for line in err:gmatch("[^\n]+") do
    if line:find("Sanitizer", 1, true) or line:find("runtime error:", 1, true) or
      line:find("^==%d+==ERROR") or line:find("^lua") or line:find("^luajit") then
      problems[#problems + 1] = "stderr: " .. line
      if #problems > 20 then break end
    end
  end
  if not rep:find("\ndone\n", 1, true) then problems[#problems + 1] = "the child did not finish" end
  io.write(rep)
  if #problems > 0 then
    io.write("FUZZ FAILED (seed ", o.seed, ", calls ", o.calls, ")\n")
    io.write("  last call started: ", current, "\n")
    for _, p in ipairs(problems) do io.write("  ", p, "\n") end
    local tail = err:sub(-3000)
    io.write("---- last standard error of the child\n", tail, "\n")
    os.exit(1)
  end
  io.write(string.format("fuzz passed: seed %d, %d calls%s, %d s\n", o.seed, o.calls,
    o.faults and " with faults" or "", os.time() - t0))
end

-- ------------------------------------------------------------------- child

local function run_child(o)
  local rw = require "runwright"
  local sv = require "runwright.supervise"
  local lfs = require "lfs"
  local R = new_rand(o.seed)
  assert(lfs.chdir(o.dir))
  local root = lfs.currentdir()
  local report = assert(io.open(o.report, "w"))
  report:setvbuf("line")
  local function say(...) report:write(...); report:write("\n") end

  -- signal helpers of the fault library, when it loads (not preloaded: no faults)
  local F
  local faultlib = os.getenv("RUNWRIGHT_FAULTLIB")
  if faultlib then
    local open = package.loadlib(faultlib, "luaopen_rwfault")
    if open then F = open() end
  end

  local function own_pid()
    local f = io.open("/proc/self/stat", "r")
    local pid = tonumber(f:read("*l"):match("^%d+"))
    f:close()
    return pid
  end
  local me = own_pid()
  local function fd_set()
    local s = {}
    for e in lfs.dir("/proc/self/fd") do
      local n = tonumber(e)
      local target = n and lfs.symlinkattributes("/proc/self/fd/" .. e, "target")
      if n and not (target and target:match("^/proc/%d+/fd$")) then s[n] = true end
    end
    return s
  end
  local function kids()
    local k = {}
    for e in lfs.dir("/proc") do
      local p = tonumber(e)
      if p then
        local f = io.open("/proc/" .. e .. "/stat", "r")
        if f then
          local ppid = tonumber((f:read("*l") or ""):match("^%d+ %b() %S+ (%d+)"))
          f:close()
          if ppid == me then k[p] = true end
        end
      end
    end
    return k
  end

  -- Descriptors the fuzzer owns and hands out: a file and /dev/null (never pipes:
  -- a blocking read on one would wait for ever).
  local pool = {}
  -- a closed one is opened again; so is one whose number something else now has
  local function refill()
    for i = 1, 2 do
      local path = i == 1 and (root .. "/pool-file") or "/dev/null"
      local target = pool[i] and lfs.symlinkattributes("/proc/self/fd/" .. pool[i], "target")
      if target ~= path then
        -- a pool file removed by a call is still ours to close; a number taken since is not
        if target == path .. " (deleted)" then rw.closefd(pool[i]) end
        pool[i] = assert(rw.open(path, 66 + 524288, 420))
      end
    end
  end
  local unused = { -1, -2147483648, 700, 4096, 2147483647 }
  local random_fd -- the module's cached device, when it has one

  -- A child of our own for signals, in a session of its own when possible.
  local victim
  local function victim_alive()
    local f = victim and io.open("/proc/" .. victim .. "/stat", "r")
    if not f then return false end
    local st = f:read("*l") or ""
    f:close()
    return not st:match("^%d+ %b() Z")
  end
  local sleep = lfs.attributes("/bin/sleep") and "/bin/sleep" or "/usr/bin/sleep"
  local setsid = lfs.attributes("/usr/bin/setsid") and "/usr/bin/setsid"
  local function new_victim()
    if victim then
      rw.kill(victim, 9)
      rw.waitpid(victim, false)
    end
    if setsid then
      victim = rw.invoke(rw.NOWAIT + rw.NOSTDIO, setsid, sleep, "120")
    else
      victim = rw.invoke(rw.NOWAIT + rw.NOSTDIO, sleep, "120")
    end
  end

  -- Objects of the companion the fuzzer holds, for its methods and for wait: made
  -- again when a call closed or ended one. Their descriptors are the fuzzer's.
  local objects, owned_fds, object_pid = {}, {}, nil
  -- the abstract name of the fuzzer's own datagram socket, where its sends go
  local own_name, socket_generation = "@rw-fuzz-" .. sv.pid(), 0
  local log_generation = 0
  local function usable(obj)
    local s = tostring(obj)
    return obj ~= nil and not s:find("(closed)", 1, true) and
      not (s:find("child", 1, true) and obj:status() ~= false)
  end
  local function remake_objects()
    for _, obj in pairs(objects) do
      if tostring(obj):find("child", 1, true) and usable(obj) then obj:stop(0) end
      if usable(obj) or tostring(obj):find("child", 1, true) then obj:close() end
    end
    objects = {}
    collectgarbage()
    local before = fd_set()
    objects.signals = assert(sv.signals("USR2"))
    objects.watch = assert(sv.watch(rw.IN_CREATE + rw.IN_DELETE + rw.IN_MODIFY, nil, root))
    -- its own environment: the fuzzed setenv may have grown ours past what exec takes
    objects.child = assert(sv.start{ sleep, "120", stdout = "pipe", clearenv = true, notify = true })
    objects.notify = assert(objects.child:notify())
    -- a name of its own each time: a socket sent to itself stays bound, closed or not,
    -- until the kernel collects the cycle
    socket_generation = socket_generation + 1
    own_name = "@rw-fuzz-" .. sv.pid() .. "-" .. socket_generation
    objects.socket = assert(sv.datagram(own_name))
    objects.lock = assert(sv.lock(root .. "/object-lock"))
    objects.set = assert(sv.set())
    assert(objects.set:add(objects.signals, objects.watch, objects.child, objects.child:fd("stdout")))
    -- a directory of its own each time: an emulator's fork that has not executed yet
    -- may still hold the last one's lock
    log_generation = log_generation + 1
    objects.log = assert(sv.log(root .. "/object-log" .. log_generation, { size = 65536, keep = 2 }))
    objects.lines = assert(sv.lines(objects.child:fd("stdout")))
    -- the victim followed by its pidfd (where the kernel has one)
    objects.process = sv.process(victim)
    object_pid = objects.child:pid()
    owned_fds = {}
    for fd in pairs(fd_set()) do if not before[fd] then owned_fds[fd] = true end end
  end
  local function check_objects()
    if not objects.child then return end
    for _, obj in pairs(objects) do
      if not usable(obj) then return remake_objects() end
    end
  end

  refill()
  new_victim()
  rw.msleep(20)

  -- ------------------------------------------------------------- values
  local huge = string.rep("x", 1048576)
  local big = string.rep("ab\0", 30000)
  local ints = { -2147483649, -2147483648, -2147483647, -65536, -1000, -2, -1, 0, 1, 2, 3, 4, 7, 8, 9,
    15, 16, 17, 31, 32, 64, 128, 255, 256, 1023, 1024, 4095, 4096, 65535, 65536, 65616, 524287,
    524288, 2591999, 2592000, 8388608, 8388609, 33554432, 33554433, 2147483647, 2147483648,
    4294967295, 4294967296, 2 ^ 53, -2 ^ 53, 2 ^ 63, -2 ^ 63, 1e300, -1e300 }
  local odd_numbers = { 0.5, -0.5, 1.5, 2.9, -2.9, 1e-300, 0 / 0, 1 / 0, -1 / 0, 2147483647.5, -0.0 }
  local strings = { "", "a", "5", "-1", "0x10", " 12 ", "1e3", "nan", "inf", "2147483648",
    "a\0b", "\0", "\255\254", "%s%d%n", "(", "[[:alpha:]", ".*", "^a$", "\\", "x/y", "..", ".",
    "-", "--", "=", "A=B", "PATH", "RW_FUZZ", "127.0.0.1", "::1", "255.255.255.0", "1.2.3",
    "::ffff:127.0.0.1", "fe80::1%lo", "0.0.0.0", "localhost", "sub", "sub/f", "f", "pool-file",
    "lock", "/", "/dev/null", "/proc/self/stat", "/tmp", "/nonexistent/x", "/proc",
    "/proc/self/fd", "/dev/urandom", "*", "*/*", "[a-z]*", "~", "{a,b}" }
  -- patterns whose expansion or compilation nests deeply in the C library
  local deep = { ("*/"):rep(3000), ("{a}"):rep(2000), ("*"):rep(2) .. ("/a"):rep(64),
    ("("):rep(20000) .. (")"):rep(20000), ("()"):rep(5000), "(){32767}", "(a|){0,32767}",
    "((a{0,255}){0,255}){0,255}", ("(a"):rep(33) .. (")"):rep(33), ("a?"):rep(2000) }

  local function rand_string()
    local c = R:int(1, 20)
    if c <= 8 then return R:pick(strings) end
    if c == 9 then
      if R:chance(2) then return R:pick(deep) end
      return R:chance(4) and huge or big
    end
    local n = R:int(0, c == 10 and 300 or 12)
    local b = {}
    for i = 1, n do b[i] = string.char(R:int(c == 11 and 0 or 32, c == 11 and 255 or 126)) end
    return table.concat(b)
  end

  local value -- forward
  -- what a raising __index throws: the call must pass it on, having run nothing
  local raised_by_index = setmetatable({}, { __tostring = function() return "raised by __index" end })
  local function rand_table(depth)
    local c = R:int(1, 6)
    if c == 1 then return {} end
    local t = {}
    for i = 1, R:int(1, c == 5 and 60 or 6) do t[i] = value(depth + 1) end
    if c == 3 then
      -- elements come from __index
      local vals = t
      return setmetatable({}, { __index = function(_, k) return vals[k] end })
    elseif c == 4 then
      return setmetatable(t, { __index = function(_, k)
        if type(k) == "number" and k < 100 then return tostring(k) end
      end, __tostring = function() return "t" end })
    elseif c == 6 then
      -- the elements, then a read that raises
      local vals = t
      return setmetatable({}, { __index = function(_, k)
        if vals[k] ~= nil then return vals[k] end
        error(raised_by_index)
      end })
    end
    return t
  end

  local co = coroutine.create(function() end)
  local ud = newproxy and newproxy(true) or io.stdout
  function value(depth)
    depth = depth or 0
    local c = R:int(1, depth > 1 and 8 or 11)
    if c <= 3 then
      return R:pick(ints)
    elseif c == 4 then
      return R:chance(2) and R:pick(odd_numbers) or (R:next() - 1073741824) / R:int(1, 7)
    elseif c <= 6 then
      return rand_string()
    elseif c == 7 then
      return R:chance(3) and nil or R:chance(2)
    elseif c == 8 then
      return tostring(R:pick(ints))
    elseif c == 9 then
      return rand_table(depth)
    elseif c == 10 then
      return R:pick({ print, rw.invoke, co, ud, io.stdout })
    end
    if R:chance(3) then
      local list = {}
      for _, obj in pairs(objects) do list[#list + 1] = obj end
      if #list > 0 then return R:pick(list) end
    end
    return R:pick(pool)
  end

  local function rand_args(max)
    local n = R:int(0, max or 5)
    local a = { n = n }
    for i = 1, n do a[i] = value() end
    return a
  end

  -- ------------------------------------------------------ making it safe
  local function is_int(v)
    local x = tonumber(v)
    return x and x == math.floor(x) and x >= -2147483648 and x <= 2147483647
  end
  local function is_owned(v)
    local x = tonumber(v)
    return x == pool[1] or x == pool[2]
  end
  -- a descriptor argument: ours, or one that is surely not open
  local function safe_fd(a, i)
    -- the companion objects' descriptors are theirs (a number the random device had
    -- may have become one of them)
    if is_int(a[i]) and owned_fds[tonumber(a[i])] then a[i] = R:pick(pool) end
    if is_int(a[i]) and not is_owned(a[i]) and tonumber(a[i]) ~= random_fd then
      local x = tonumber(a[i])
      if x >= 0 and x < 100000 then a[i] = R:chance(3) and R:pick(unused) or R:pick(pool) end
    end
  end
  -- a path of a call that changes things: relative, without a way up
  -- Finalizers that grow t when the collector runs them, as one may in the middle of
  -- a call's allocations.
  local new_finalized = newproxy and function(f)
    local p = newproxy(true)
    getmetatable(p).__gc = f
    return p
  end or function(f) return setmetatable({}, { __gc = f }) end
  local reaped_elsewhere
  local function grower(t, grow)
    for _ = 1, 20 do new_finalized(function() for _ = 1, 30 do grow(t) end end) end
  end
  local fifo_path = root .. "/plan-fifo"
  os.execute("mkfifo " .. fifo_path .. " 2>/dev/null")
  local function local_path(v)
    if type(v) ~= "string" then return v end
    v = v:gsub("%.%.", "__"):gsub("^/+", "")
    return v
  end
  local function local_paths(a, from, to)
    for i = from, to do a[i] = local_path(a[i]) end
  end
  local commands = { "true", "echo", "false", "no-such-command-rw", "/nonexistent/rw", "" }
  -- socket addresses: paths in the private folder, the fuzzer's own abstract names,
  -- loopback hosts, or text that is neither
  local function socket_address(v)
    if type(v) ~= "string" then return v end
    local c = R:int(1, 5)
    if c == 1 then return "./" .. local_path(v) end
    if c == 2 then return own_name .. v end
    if c == 3 then return R:pick({ "127.0.0.1", "::1", "localhost", own_name }) end
    if v:find("/", 1, true) then return "./" .. local_path(v) end
    return v
  end
  local function socket_args(a, port)
    a[1] = socket_address(a[1])
    -- only ports where nothing of this machine's tests listens
    if is_int(a[2]) then a[2] = R:pick(port) end
  end
  local function clamp(a, i, lo, hi)
    if is_int(a[i]) then
      local x = tonumber(a[i])
      if x < lo or x > hi then a[i] = R:int(lo, hi) end
    end
  end

  local lock_counter, fifo_counter = 0, 0
  local attach_before = {} -- descriptors before a sink's attach, to tell its own
  local guard = {
    invoke = function(a)
      local function bit(x, b) return math.floor(x / b) % 2 == 1 end
      if not is_int(a[1]) and R:chance(2) then
        local f = 0
        for _, b in ipairs({ 1, 2, 4, 8, 16, 32, 128 }) do
          if R:chance(2) then f = f + b end
        end
        if bit(f, 4) then f = f + 65536 * R:int(0, 2047) end
        a[1] = f
      end
      if is_int(a[1]) and tonumber(a[1]) >= 0 then
        local x = tonumber(a[1])
        -- an idle-priority child may wait long for a busy processor
        if bit(x, 128) and not R:chance(10) then x = x - 128 end
        if bit(x, 64) then x = x - 64 end -- never NOFORK
        a[1] = x
      end
      if a.n < 2 and R:chance(2) then a.n = 2 end
      local c = a[2]
      if type(c) == "string" or type(c) == "number" then
        a[2] = R:pick(commands)
      elseif type(c) == "table" then
        local mt = getmetatable(c)
        if rawget(c, 1) ~= nil or not mt then
          rawset(c, 1, R:pick(commands))
        else
          local old = mt.__index
          mt.__index = function(t, k)
            if k == 1 then return R:pick(commands) end
            if type(old) == "function" then return old(t, k) end
          end
        end
      elseif R:chance(2) then
        a[2] = R:pick(commands)
      end
    end,
    waitpid = function(a)
      -- a blocking wait only for something that is surely not our child
      if a[2] == false and is_int(a[1]) then a[1] = 1 end
      if a[2] == false and me == 1 then a[2] = true end
    end,
    kill = function(a)
      if not (is_int(a[2]) and tonumber(a[2]) == 0) and is_int(a[1]) and is_int(a[2]) then
        a[1] = victim
      end
    end,
    killpg = function(a)
      if not (is_int(a[2]) and tonumber(a[2]) == 0) and is_int(a[1]) and is_int(a[2]) then
        a[1] = victim
      end
    end,
    setguid = function(a)
      -- an integer group goes only with a uid that is refused before anything changes
      if is_int(a[1]) and R:chance(2) then
        a[2] = R:pick({ "nobody", 65534.5, 4294967294, -1, -2147483648, true, {}, "1e3x" })
        if a.n < 2 then a.n = 2 end
      elseif is_int(a[1]) then
        a[1] = R:chance(2) and "g" or 0.5
      end
    end,
    readfd = function(a) safe_fd(a, 1) end,
    writefd = function(a) safe_fd(a, 1) end,
    closefd = function(a) safe_fd(a, 1) end,
    pipesize = function(a) safe_fd(a, 1) end,
    nonblock = function(a) safe_fd(a, 1) end,
    cloexec = function(a) safe_fd(a, 1) end,
    sync = function(a)
      safe_fd(a, 1)
      if not is_int(a[1]) or tonumber(a[1]) < 0 then
        if not R:chance(50) then a[1] = 700 end -- a whole sync only now and then
      end
    end,
    statfile = function(a) if type(a[1]) == "number" then safe_fd(a, 1) end end,
    waitsec = function(a)
      if is_int(a[1]) and tonumber(a[1]) >= 1 and tonumber(a[1]) <= 2591999 then
        a[1] = R:chance(100) and 1 or R:pick({ 0, -1, 2592000, "x", 1.5 })
      end
    end,
    msleep = function(a)
      local x = tonumber(a[1])
      if x and (x ~= x or x > 3 or x == 1 / 0) then
        if F and R:chance(3) then
          a.alarm = true -- a long sleep, ended by a caught signal after 20 ms
        else
          a[1] = R:int(0, 3)
        end
      end
    end,
    tcpcheck = function(a)
      if type(a[1]) == "string" or type(a[1]) == "number" then
        a[1] = R:pick({ "127.0.0.1", "::1", "localhost", "127.0.0.2", "", "::ffff:127.0.0.1" })
      end
      -- only ports where nothing of this machine's tests listens
      if is_int(a[2]) then a[2] = R:pick({ 0, 1, 9, 65535, -1, 65536, 65537 }) end
      clamp(a, 3, 0, 100)
    end,
    watchfile = function(a)
      clamp(a, 2, 0, 5)
    end,
    waitlock = function(a)
      if type(a[1]) == "string" then
        if R:chance(200) then
          a[1] = local_path(a[1])
        else
          lock_counter = lock_counter + 1
          a[1] = "lock" .. lock_counter
        end
      end
    end,
    open = function(a) local_paths(a, 1, 1) end,
    unlink = function(a) local_paths(a, 1, 1) end,
    mkdir = function(a) local_paths(a, 1, 1) end,
    link = function(a) local_paths(a, 1, 2) end,
    rename = function(a) local_paths(a, 1, 2) end,
    chdir = function(a) local_paths(a, 1, 1) end,
    openrandev = function(a) if type(a[1]) == "string" then a[1] = local_path(a[1]) end end,
    ["supervise.wait"] = function(a)
      clamp(a, 1, 0, 5)
      if R:chance(3) then
        -- past the stack room the last value gives way: no more values in all than the
        -- interpreter can pass
        if a.n < 7000 then a.n = a.n + 1 end
        a[a.n] = R:pick({ objects.child, objects.set,
          { objects.watch, objects.signals, pool[2], objects.socket, objects.notify } })
      end
      if R:chance(40) then
        -- a child the host reaps behind the companion's back
        local c = sv.start{ sleep, "5", clearenv = true }
        if c then
          rw.kill(c:pid(), 9)
          rw.waitpid(c:pid(), false)
          if a.n < 7000 then a.n = a.n + 1 end
          a[a.n] = c
          reaped_elsewhere = c
        end
      end
      if R:chance(40) then
        -- a list that a finalizer grows while the wait reads it
        local list = { pool[2] }
        grower(list, function(t) t[#t + 1] = pool[2] end)
        if a.n < 7000 then a.n = a.n + 1 end
        a[a.n] = list
      end
    end,
    ["supervise.start"] = function(a)
      local plan = a[1]
      if type(plan) ~= "table" then
        if not R:chance(4) then return end
        plan = {}
        a[1], a.n = plan, math.max(a.n, 1)
      end
      if rawget(plan, 1) ~= nil or R:chance(2) then rawset(plan, 1, R:pick(commands)) end
      local fields = { "env", "clearenv", "cwd", "stdin", "stdout", "stderr", "group", "pdeathsig",
        "uid", "gid", "lowpri", "keepfds", "limits", "umask", "nice", "sched", "oom_score_adj", "cpus",
        "user", "groups", "no_new_privs", "capabilities", "ambient", "chroot", "cgroup", "fds", "groupkill",
        "notify", "ready_fd" }
      -- values of the service options that read, most of the time
      local option_values = {
        limits = function()
          return { nofile = R:pick({ 64, { 32, 64 }, "unlimited", -1 }), core = 0, nproc = { 100, 200 },
            [R:pick({ "cpu", "stack", "bogus" })] = R:pick({ 5, { 1e6, 2e6 }, { 2, 1 } }) }
        end,
        umask = function() return R:pick({ "022", 18, "777", 511, "9" }) end,
        nice = function() return R:int(-20, 10) end,
        sched = function() return R:pick({ "other", "batch", "batch", "fifo" }) end,
        oom_score_adj = function() return R:int(-1000, 1000) end,
        cpus = function() return R:pick({ { 0 }, { 0, 1 }, {}, { 1023 } }) end,
        user = function() return R:pick({ "nobody", "root", 65534, 0, 7777777, "no-such-user-rw" }) end,
        groups = function() return R:pick({ {}, { "nogroup", 0 }, { 65534 }, { "no-such-group-rw" } }) end,
        capabilities = function() return R:pick({ { "chown", "net_bind_service" }, {}, { 99 }, { "kill" } }) end,
        ambient = function() return R:pick({ { "net_bind_service" }, {}, { "CAP_KILL" } }) end,
        fds = function() return { [R:int(3, 40)] = R:pick(pool), [R:int(2, 60)] = R:pick(unused) } end,
        groupkill = function() return R:pick({ "always", "never", "cgroup" }) end,
      }
      for _ = 1, R:int(0, 4) do
        local f = R:pick(fields)
        local v = value(1)
        if f == "stdin" or f == "stdout" or f == "stderr" then
          local c = R:int(1, 5)
          v = c == 1 and R:pick({ "inherit", "null", "pipe", "stdout", "file" }) or
            c == 2 and { path = local_path(rand_string()), append = R:chance(2) } or
            c == 3 and R:chance(3) and { path = fifo_path } or v
        elseif f == "env" and R:chance(2) then
          v = { RW_FUZZ = rand_string(), HOME = false, [rand_string()] = value(2) }
          -- grown by finalizers while start reads it
          if R:chance(3) then grower(v, function(t) t["G" .. R:int(1, 1e6)] = "x" end) end
        elseif f == "group" and R:chance(2) then
          v = R:pick({ "pgroup", "session", "inherit" })
        elseif f == "lowpri" and not R:chance(10) then
          v = false -- an idle-priority child may wait long for a busy processor
        elseif option_values[f] and not R:chance(4) then
          v = option_values[f]()
        end
        rawset(plan, f, v)
      end
      -- a new root or a cgroup only in the private folder, descriptors only ours
      for _, f in ipairs({ "chroot", "cgroup" }) do rawset(plan, f, local_path(rawget(plan, f))) end
      local fds = rawget(plan, "fds")
      if type(fds) == "table" then
        for k, v in pairs(fds) do
          if type(v) == "number" and is_int(v) and not is_owned(v) then rawset(fds, k, R:pick(pool)) end
        end
      end
      -- files of the plan stay in the private folder
      for _, f in ipairs({ "stdin", "stdout", "stderr" }) do
        local v = rawget(plan, f)
        -- (a FIFO with no peer stays where it is: the open must not wait for one)
        if type(v) == "table" and type(rawget(v, "path")) == "string" and rawget(v, "path") ~= fifo_path then
          rawset(v, "path", local_path(rawget(v, "path")))
        elseif type(v) == "number" and is_int(v) and not is_owned(v) then
          rawset(plan, f, R:pick(pool))
        end
      end
    end,
    ["supervise.lock"] = function(a)
      if type(a[1]) == "string" then
        lock_counter = lock_counter + 1
        a[1] = R:chance(200) and local_path(a[1]) or ("svlock" .. lock_counter)
      end
    end,
    ["supervise.signals"] = function(a)
      -- the caught SIGALRM of a long msleep, and the fuzzer's own USR2, stay free
      for i = 1, a.n do
        if a[i] == "ALRM" or a[i] == "SIGALRM" or a[i] == 14 or a[i] == "USR2" then a[i] = "HUP" end
      end
      if R:chance(3) then a[1], a.n = R:pick({ "TERM", "HUP", "WINCH", "CHLD", "RTMIN+1" }), math.max(a.n, 1) end
    end,
    ["child:stop"] = function(a) clamp(a, 2, 0, 5) end,
    ["child:terminate"] = function(a) clamp(a, 2, 0, 5) end,
    ["process:stop"] = function(a) clamp(a, 2, 0, 5) end,
    -- a subreaper would adopt every orphan the run makes: only the switch off
    ["supervise.subreaper"] = function(a) if a[1] == true then a[1] = false end end,
    -- no other process than the victim and the fuzzer itself
    ["supervise.process"] = function(a) if is_int(a[1]) then a[1] = R:chance(2) and victim or me end end,
    -- never a real cgroup: its kill would reach the machine's processes
    ["supervise.cgroup"] = function(a) if type(a[1]) == "string" then a[1] = local_path(a[1]) end end,
    -- members the set may take: the fuzzer's own objects as well as any value
    ["set:add"] = function(a)
      if R:chance(2) and a.n < 7000 then
        a.n = a.n + 1
        a[a.n] = R:pick({ objects.watch, objects.signals, objects.child, pool[2] })
      end
    end,
    -- a FIFO of its own name: another call's blocking open must not meet one
    ["supervise.mkfifo"] = function(a)
      if type(a[1]) == "string" then
        fifo_counter = fifo_counter + 1
        a[1] = "svfifo" .. fifo_counter
      end
    end,
    -- the owner keeps its way into what it changes, so the run can go on and clean up
    ["supervise.chmod"] = function(a)
      local_paths(a, 1, 1)
      local x = is_int(a[2]) and tonumber(a[2]) or
        (type(a[2]) == "string" and a[2]:match("^[0-7]+$") and #a[2] <= 6 and tonumber(a[2], 8))
      if x and x >= 0 and x <= 4095 then a[2] = x - x % 512 + 448 + x % 64 end
    end,
    ["supervise.chown"] = function(a) local_paths(a, 1, 1) end,
    ["supervise.fsync"] = function(a) safe_fd(a, 1) end,
    ["supervise.fdatasync"] = function(a) safe_fd(a, 1) end,
    ["supervise.writeall"] = function(a)
      safe_fd(a, 1)
      clamp(a, 3, -1, 5)
    end,
    ["supervise.read"] = function(a) safe_fd(a, 1) end,
    ["supervise.listen"] = function(a) socket_args(a, { 0 }) end,
    ["supervise.datagram"] = function(a) socket_args(a, { 0 }) end,
    ["supervise.connect"] = function(a)
      socket_args(a, { 0, 1, 9, 65535 })
      clamp(a, 3, 0, 100)
      if type(a[1]) == "string" and a[1]:find("[/@]") then clamp(a, 2, 0, 100) end
    end,
    ["socket:send"] = function(a) if type(a[4]) == "string" then a[4] = socket_address(a[4]) end end,
    ["log:attach"] = function() attach_before = fd_set() end,
    ["supervise.log"] = function(a)
      if type(a[1]) == "string" then
        lock_counter = lock_counter + 1
        a[1] = R:chance(200) and local_path(a[1]) or ("svlog" .. lock_counter)
      end
    end,
  }
  -- after a call: take back what the script would own
  local function dispose(v)
    local s = tostring(v)
    if type(v) ~= "userdata" or not s:find("^runwright%.supervise%.") or s:find("(closed)", 1, true) then return end
    if s:find("child", 1, true) then v:stop(0) end
    v:close()
  end
  local after = {
    ["supervise.signals"] = function(r) dispose(r[1]) end,
    ["supervise.watch"] = function(r) dispose(r[1]) end,
    ["supervise.start"] = function(r) dispose(r[1]) end,
    ["supervise.wait"] = function()
      if reaped_elsewhere then reaped_elsewhere:close() end
      reaped_elsewhere = nil
    end,
    ["supervise.lock"] = function(r) dispose(r[1]) end,
    ["supervise.set"] = function(r) dispose(r[1]) end,
    ["supervise.pipe"] = function(r)
      if type(r[1]) == "number" then
        rw.closefd(r[1])
        rw.closefd(r[2])
      end
    end,
    ["supervise.mkfifo"] = function(r, a) if r[1] == true then os.remove(a[1]) end end,
    ["supervise.listen"] = function(r) dispose(r[1]) end,
    ["supervise.datagram"] = function(r) dispose(r[1]) end,
    ["supervise.connect"] = function(r) dispose(r[1]) end,
    ["socket:accept"] = function(r) dispose(r[1]) end,
    ["child:notify"] = function(r) dispose(r[1]) end,
    ["socket:recv"] = function(r)
      if type(r[2]) == "table" then for _, fd in ipairs(r[2].fds) do rw.closefd(fd) end end
    end,
    ["supervise.log"] = function(r) dispose(r[1]) end,
    ["supervise.reaper"] = function(r) dispose(r[1]) end,
    ["supervise.process"] = function(r) dispose(r[1]) end,
    ["supervise.cgroup"] = function(r) dispose(r[1]) end,
    ["process:signal"] = function() if not victim_alive() then new_victim() end end,
    ["process:stop"] = function() if not victim_alive() then new_victim() end end,
    ["supervise.lines"] = function(r) dispose(r[1]) end,
    -- the sink's duplicate of what it took is the sink's, closed with it
    ["log:attach"] = function(r)
      if r[1] ~= true then return end
      for fd in pairs(fd_set()) do if not attach_before[fd] then owned_fds[fd] = true end end
    end,
    open = function(r) if type(r[1]) == "number" then rw.closefd(r[1]) end end,
    waitlock = function(r) if type(r[1]) == "number" then rw.closefd(r[1]) end end,
    invoke = function(r, a)
      if is_int(a[1]) and math.floor(tonumber(a[1]) / 2) % 2 == 1 and type(r[1]) == "number" then
        rw.waitpid(r[1], false)
        if type(r[2]) == "number" and r[2] >= 0 then rw.closefd(r[2]) end
      end
    end,
    openrandev = function(r) random_fd = type(r[1]) == "number" and r[1] or nil end,
    chdir = function()
      local cwd = lfs.currentdir()
      if not cwd or cwd:sub(1, #root) ~= root then lfs.chdir(root) end
    end,
    kill = function() if not victim_alive() then new_victim() end end,
    killpg = function() if not victim_alive() then new_victim() end end,
    waitpid = function() if not victim_alive() then new_victim() end end,
  }

  local names = {
    "invoke", "exited", "signaled", "pipesize", "readfd", "closefd", "waitpid", "readlink",
    "realpath", "uptime", "waitsec", "readfile", "tcpcheck", "kill", "setname", "random",
    "randstr", "openrandev", "mountpoint", "msleep", "uptimsec", "setsid", "killpg", "setguid",
    "watchfile", "pause", "isipv4", "isipv6", "ismaskv4", "waitlock", "open", "writefd",
    "utctime", "statfile", "sync", "setenv", "chdir", "getcwd", "glob", "unlink", "mkdir",
    "link", "rename", "nonblock", "cloexec" }
  -- setsid and pause: their arguments are ignored anyway; reaper: from the first one on,
  -- every launch keeps a pidfd until its child is reaped, which the run cannot tell from a leak
  local skipped = { setsid = true, pause = true, ["supervise.reaper"] = true }
  local fns = {}
  for _, n in ipairs(names) do fns[n] = rw[n] end
  for _, n in ipairs({ "signals", "signame", "signum", "watch", "wait", "start", "lock", "pid", "ppid",
    "pipe", "mkfifo", "chmod", "chown", "fsync", "fdatasync", "writeall", "read", "set",
    "listen", "connect", "datagram", "log", "lines", "subreaper", "reaper", "process", "cgroup" }) do
    names[#names + 1] = "supervise." .. n
    fns["supervise." .. n] = sv[n]
  end
  -- a method takes its object as the first argument: mostly one of the fuzzer's
  local methods = { signals = { "read", "fd", "close" }, watch = { "add", "read", "fd", "close" },
    child = { "pid", "status", "signal", "stop", "fd", "closefd", "close", "notify" }, lock = { "fd", "close" },
    set = { "add", "remove", "count", "fd", "close" },
    socket = { "accept", "send", "recv", "name", "fd", "close" }, notify = { "close" },
    log = { "attach", "write", "stats", "fd", "close" }, lines = { "read", "fd", "close" },
    reaper = { "close" }, process = { "pid", "signal", "stop", "fd", "close" },
    cgroup = { "path", "procs", "add", "kill", "populated", "fd", "close" } }
  table.insert(methods.child, "terminate")
  for _, cls in ipairs({ "signals", "watch", "child", "lock", "set", "socket", "notify", "log", "lines",
    "reaper", "process", "cgroup" }) do
    for _, m in ipairs(methods[cls]) do
      local name = cls .. ":" .. m
      names[#names + 1] = name
      fns[name] = debug.getregistry()["runwright.supervise." .. cls].__index[m]
      local prev = guard[name]
      guard[name] = function(a)
        if a.n > 7000 then a.n = a.n - 1 end -- as many values in all as for a function
        for i = a.n, 1, -1 do a[i + 1] = a[i] end
        a[1] = R:chance(10) and value() or objects[cls]
        a.n = a.n + 1
        if prev then prev(a) end
      end
    end
  end
  local chosen = {}
  if o.only then
    for n in o.only:gmatch("[^,]+") do chosen[#chosen + 1] = n end
  else
    for _, n in ipairs(names) do if not skipped[n] then chosen[#chosen + 1] = n end end
  end
  for _, n in ipairs(chosen) do assert(fns[n], "no function " .. n) end
  -- the objects only when the companion is fuzzed: a run with failures armed from the
  -- start (every close, say) need not be able to make them
  local with_objects = false
  for _, n in ipairs(chosen) do with_objects = with_objects or n:find("[.:]") ~= nil end
  if with_objects then remake_objects() end

  local function show(v)
    local t = type(v)
    if t == "string" then
      if #v > 40 then return string.format("<string of %d bytes>", #v) end
      return string.format("%q", v)
    elseif t == "number" then
      if v ~= v then return "0/0" end
      return string.format("%.17g", v)
    end
    return t == "nil" and "nil" or (t == "boolean" and tostring(v) or "<" .. t .. ">")
  end
  local function describe_call(name, a)
    local parts = {}
    for i = 1, math.min(a.n, 8) do parts[i] = show(a[i]) end
    if a.n > 8 then parts[#parts + 1] = string.format("... %d arguments in all", a.n) end
    return name .. "(" .. table.concat(parts, ", ") .. ")"
  end

  local current = assert(io.open(o.report .. ".current", "w"))
  local base_fds = fd_set()
  local failures, counts = 0, {}
  local function fail(msg)
    failures = failures + 1
    say("FAIL ", msg)
    if failures > 20 then
      say("too many failures")
      say("done")
      rw.kill(victim, 9)
      rw.waitpid(victim, false)
      os.exit(1)
    end
  end
  local function check_fds(i, last)
    local now = fd_set()
    for fd in pairs(now) do
      if not base_fds[fd] and fd ~= pool[1] and fd ~= pool[2] and fd ~= random_fd and not owned_fds[fd] then
        fail(string.format("descriptor %d (%s) left open by call %d: %s", fd,
          tostring(lfs.symlinkattributes("/proc/self/fd/" .. fd, "target")), i, last))
        rw.closefd(fd)
      end
    end
  end
  local function check_leaks(i, last)
    for p in pairs(kids()) do
      if p ~= victim and p ~= object_pid then
        fail(string.format("child %d left by call %d or before: %s", p, i, last))
        rw.kill(p, 9)
        rw.waitpid(p, false)
      end
    end
  end

  -- One system failure at a time; none that ends the process (every clock at once
  -- makes uptimsec abort), none that leaves what the script would not own (a
  -- close that fails keeps the descriptor, a failed wait keeps the child).
  local faults = { "malloc:%d:ENOMEM", "calloc:1:ENOMEM", "strdup:%d:ENOMEM",
    "posix_memalign:1:ENOMEM", "asprintf:1:ENOMEM", "mmap:1:ENOMEM", "pipe2:1:EMFILE",
    "clone:1:EAGAIN", "open:%d:EMFILE", "open:1:EACCES", "read:%d:EIO", "read:1:=2", "read:1:=0",
    "write:%d:ENOSPC", "write:1:=1", "poll:%d:EINTR", "poll:1:=0", "poll:1:EIO", "poll:1:=1",
    "socket:%d:EMFILE", "connect:1:ECONNREFUSED", "connect:1:EINPROGRESS", "getsockopt:1:EIO",
    "inotify_init1:1:EMFILE", "inotify_add_watch:%d:ENOSPC", "dup2:%d:EBADF", "dup3:1:EMFILE",
    "fcntl:%d:EIO", "fcntl/1030:1:=1500", "lseek:%d:EIO", "stat:1:EIO", "lstat:1:EIO",
    "fstat:%d:EIO", "lockf:1:EINTR", "lockf:1:ENOLCK", "fsync:1:EIO", "nanosleep:1:EINTR",
    "nanosleep:1:EFAULT", "clock_gettime:1:EINVAL", "regcomp:1:12", "glob:1:1", "glob:1:2",
    "waitpid:%d:EINTR", "getaddrinfo:1:-2", "syscall:%d:ENOSYS", "sysconf:1:=-1",
    "readlink:1:EIO", "realpath:1:EIO", "getcwd:1:ENOMEM", "setenv:1:ENOMEM",
    "unsetenv:1:EINVAL", "kill:1:EPERM", "killpg:1:ESRCH", "prctl:1:EINVAL", "nice:1:EPERM",
    "sched_setscheduler:1:EPERM", "syncfs:1:EIO", "unlink:1:EROFS", "rmdir:1:EBUSY",
    "mkdir:1:ENOSPC", "link:1:EMLINK", "symlink:1:ENOSPC", "rename:1:EBUSY", "chdir:1:EACCES",
    "time:1:=7", "realloc:%d:ENOMEM@main", "signalfd:1:EMFILE", "syscall/434:1:ENOSYS",
    "pipe2:2:EMFILE", "inotify_add_watch:1:EACCES", "setsid:1:EPERM", "prctl/1:1:EINVAL",
    "killpg:%d:EPERM" }
  if o.faults then
    assert(F and F.call, "--faults needs the fault library")
    local ok, none, err = F.call("getcwd:1:ENOMEM", rw.getcwd)
    assert(ok and none == nil and err == 12, "the fault interposer is not preloaded")
  end
  local pack = function(...) return { n = select("#", ...), ... } end
  local last = ""
  for i = 1, o.calls do
    local name = chosen[R:int(1, #chosen)]
    local a
    if R:chance(400) then
      -- past the stack room a native function is given
      a = { n = 7999 }
      for j = 1, 7999 do a[j] = 0 end
    else
      a = rand_args(name == "invoke" and (R:chance(10) and 60 or 6) or 5)
    end
    if guard[name] then guard[name](a) end
    last = describe_call(name, a)
    current:seek("set")
    current:write(i, " ", last, "\n")
    current:flush()
    if o.verbose then say(i, " ", last) end
    if a.alarm then F.alarm_after(20000) end
    local r
    local rule
    if o.faults and R:chance(2) then
      rule = string.format(R:pick(faults), R:int(1, 3))
      -- invoke's buffer and words are lost on an interpreter memory error: known
      if name == "invoke" and rule:find("@main", 1, true) then rule = "malloc:1:ENOMEM" end
      -- Lua 5.2 and later try a failed allocation once more after collecting garbage
      if _VERSION ~= "Lua 5.1" then
        rule = rule:gsub("^realloc:(%d+):", function(k) return "realloc:" .. k .. "-" .. (tonumber(k) + 1) .. ":" end)
      end
      last = last .. " with " .. rule
      current:seek("set")
      current:write(i, " ", last, "\n")
      current:flush()
    end
    local fn = fns[name]
    if rule and a.n > 7000 then
      r = pack(F.call(rule, fn, a[1], a[2], unpack(a, 3, a.n)))
    elseif rule then
      r = pack(F.call(rule, fn, unpack(a, 1, a.n)))
    elseif a.n > 7000 then
      r = pack(pcall(fn, a[1], a[2], unpack(a, 3, a.n)))
    else
      r = pack(pcall(fn, unpack(a, 1, a.n)))
    end
    if not r[1] and rule and rule:find("@main", 1, true) and
      tostring(r[2]):find("not enough memory", 1, true) then
      r = { n = 1, true } -- the interpreter's own memory error, raised as it should be
    end
    if not r[1] and r[2] == raised_by_index then
      r = { n = 1, true } -- the table's own error, passed on as a plain read would
    end
    if a.alarm then F.calm() end
    counts[name] = (counts[name] or 0) + 1
    if not r[1] then
      fail(string.format("call %d raised %s: %s", i, tostring(r[2]), last))
    else
      table.remove(r, 1)
      r.n = r.n - 1
      if after[name] then after[name](r, a) end
    end
    if lfs.currentdir() ~= root and name ~= "chdir" then after.chdir() end
    -- the pool first: an object made again must not take a number the pool still names
    refill()
    check_objects()
    check_fds(i, last)
    if i % 100 == 0 or i == o.calls then
      refill()
      check_leaks(i, last)
    end
    if i % 1000 == 0 then lfs.chdir(root) end
  end
  refill()
  check_objects()
  check_fds(o.calls, last)
  check_leaks(o.calls, last)
  if objects.child then objects.child:stop(0) end
  rw.kill(victim, 9)
  rw.waitpid(victim, false)
  local list = {}
  for _, n in ipairs(chosen) do list[#list + 1] = n .. "=" .. (counts[n] or 0) end
  say("calls: ", table.concat(list, " "))
  say(string.format("%d calls to %d functions, %d failures", o.calls, #chosen, failures))
  say("done")
  report:close()
  os.exit(failures == 0 and 0 or 1)
end

local o = parse_args(arg or {})
if o.child then run_child(o) else run_parent(o) end
