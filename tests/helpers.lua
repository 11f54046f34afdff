-- Shared test helpers: child interpreters, descriptor counts, temporary files.
local lfs = require "lfs"
local assert = require "luassert"

local H = {}

-- The suite is written in Lua 5.1; these stand for the 5.1 names that later versions
-- dropped (table.maxn: the largest positive integer key, for lists with holes).
H.unpack = table.unpack or unpack
H.loadstring = loadstring or load
H.maxn = table.maxn or function(t)
  local n = 0
  for k in pairs(t) do
    if type(k) == "number" and k > n and k == math.floor(k) then n = k end
  end
  return n
end
-- The same names in the chunks that child interpreters run (H.run_lua, H.lua_bg), on
-- the first line so that line numbers stay as written.
local CHILD_COMPAT = "local unpack, loadstring = table.unpack or unpack, loadstring or load; "

-- Command prefix that runs a Lua script with the interpreter under test (may be a
-- qemu wrapper on the cross target); the module search path comes from LUA_CPATH.
H.lua = os.getenv("RUNWRIGHT_LUA") or "lua5.1"

function H.shell_quote(s)
  return "'" .. tostring(s):gsub("'", "'\\''") .. "'"
end

local tmp_counter = 0
function H.tmpname(tag)
  tmp_counter = tmp_counter + 1
  local dir = os.getenv("TMPDIR") or "/tmp"
  return string.format("%s/rw-%s-%d-%d-%d", dir, tag or "t", H.pid(), os.time(), tmp_counter)
end

-- A fresh empty directory; removed by H.rmtree.
function H.tmpdir(tag)
  local d = H.tmpname(tag or "d")
  assert(lfs.mkdir(d))
  return d
end

function H.rmtree(path)
  local attr = lfs.symlinkattributes(path)
  if not attr then return end
  if attr.mode == "directory" then
    for e in lfs.dir(path) do
      if e ~= "." and e ~= ".." then H.rmtree(path .. "/" .. e) end
    end
    os.remove(path)
  else
    os.remove(path)
  end
end

function H.write_file(path, data)
  local f = assert(io.open(path, "wb"))
  f:write(data)
  f:close()
end

function H.read_file(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local d = f:read("*a")
  f:close()
  return d
end

-- Process id of this interpreter (the reader of /proc/self is the interpreter itself).
function H.pid()
  local f = assert(io.open("/proc/self/stat", "r"))
  local s = f:read("*l")
  f:close()
  return tonumber(s:match("^(%d+)"))
end

-- Open descriptors of this process, as a set of numbers.
function H.fds()
  local set = {}
  for e in lfs.dir("/proc/self/fd") do
    local n = tonumber(e)
    if n then set[n] = true end
  end
  return set
end

function H.fd_count()
  local n = 0
  for _ in pairs(H.fds()) do n = n + 1 end
  return n - 1 -- the directory handle of the listing itself
end

-- Children of this process still present (zombies included).
function H.children()
  local pid = H.pid()
  local kids = {}
  for e in lfs.dir("/proc") do
    local p = tonumber(e)
    if p then
      local f = io.open("/proc/" .. e .. "/stat", "r")
      if f then
        local s = f:read("*l") or ""
        f:close()
        local ppid = tonumber(s:match("^%d+ %b() %S+ (%d+)"))
        if ppid == pid then kids[#kids + 1] = p end
      end
    end
  end
  return kids
end

-- Runs a shell command; returns exit code, standard output, standard error.
function H.sh(cmd)
  local out, err = H.tmpname("out"), H.tmpname("err")
  local f = assert(io.popen(string.format("(%s) >%s 2>%s; echo $?", cmd, out, err)))
  local rc = tonumber(f:read("*a"):match("(%d+)%s*$"))
  f:close()
  local o, e = H.read_file(out) or "", H.read_file(err) or ""
  os.remove(out)
  os.remove(err)
  return rc, o, e
end

-- Runs a Lua chunk in a child interpreter of the column under test, with the
-- module preloaded as global rw. Returns exit code, standard output, standard error.
-- opts.prefix is put before the interpreter (e.g. "setpriv ..."); opts.stdin a file.
function H.run_lua(code, opts)
  opts = opts or {}
  local script = H.tmpname("lua") .. ".lua"
  H.write_file(script, CHILD_COMPAT .. 'rw = require "runwright"\n' .. code)
  local cmd = string.format("%s %s %s", opts.prefix or "", H.lua, script)
  if opts.stdin then cmd = cmd .. " <" .. opts.stdin end
  local rc, o, e = H.sh(cmd)
  os.remove(script)
  return rc, o, e
end

-- Whether strace can follow the interpreter here: installed, the interpreter a native
-- program (not a qemu-user wrapper) and no checker preloaded.
function H.can_strace()
  if H.sh("command -v strace") ~= 0 or os.getenv("RUNWRIGHT_CHECKER") then return false end
  local _, interp = H.sh("command -v " .. H.lua)
  local f = io.open((interp:gsub("%s+$", "")), "rb")
  local native = f and f:read(4) == "\127ELF"
  if f then f:close() end
  return native == true
end

function H.is_root()
  local rc, o = H.sh("id -u")
  return rc == 0 and o:match("^0%s") ~= nil
end

-- Runs fn(), then asserts that no descriptor and no child was left behind.
function H.no_leaks(fn)
  local before = H.fd_count()
  local kids = #H.children()
  local r = { fn() }
  assert.are.equal(before, H.fd_count(), "descriptor count changed")
  assert.are.equal(kids, #H.children(), "child count changed")
  return H.unpack(r)
end

-- Polls pred() every 10 ms for at most ms milliseconds; returns its last answer.
function H.wait_until(pred, ms)
  for _ = 1, math.ceil((ms or 2000) / 10) do
    local v = pred()
    if v then return v end
    H.sh("sleep 0.01")
  end
  return pred()
end

-- Bit b (a power of two) of a non-negative integer v, as a boolean.
function H.has_bit(v, b)
  return math.floor(v / b) % 2 == 1
end

-- What /proc/self/fdinfo shows for descriptor fd of this process: pos, flags (the
-- octal field as a number) and the lock lines; nil when fd is not open.
function H.fdinfo(fd)
  local f = io.open("/proc/self/fdinfo/" .. fd, "r")
  if not f then return nil end
  local info = { locks = {} }
  for line in f:lines() do
    local k, v = line:match("^(%w+):%s*(.-)%s*$")
    if k == "pos" then info.pos = tonumber(v)
    elseif k == "flags" then info.flags = tonumber(v, 8)
    elseif k == "lock" then info.locks[#info.locks + 1] = v end
  end
  f:close()
  return info
end

-- The umask of this process (inherited by the shell), as a number.
function H.umask()
  local _, o = H.sh("umask")
  return tonumber(o:match("%d+"), 8)
end

-- Seconds since boot with 10 ms resolution: a wall clock for loose time bounds.
function H.now()
  local f = assert(io.open("/proc/uptime", "r"))
  local s = f:read("*l")
  f:close()
  return tonumber(s:match("^(%S+)"))
end

-- Starts a Lua chunk in a background child interpreter (module preloaded as rw),
-- ended by timeout after secs seconds (default 20). Returns a handle for H.lua_wait.
function H.lua_bg(code, secs)
  local h = { script = H.tmpname("bg") .. ".lua", out = H.tmpname("bgo"), err = H.tmpname("bge"),
    rc = H.tmpname("bgr") }
  H.write_file(h.script, CHILD_COMPAT .. 'rw = require "runwright"\n' .. code)
  H.sh(string.format("(timeout %d %s %s >%s 2>%s; echo $? >%s.tmp; mv %s.tmp %s) </dev/null &",
    secs or 20, H.lua, h.script, h.out, h.err, h.rc, h.rc, h.rc))
  return h
end

-- Waits at most ms milliseconds for a whole "<pid>\n" line in path (a writer may
-- have created the file and not written it yet); returns the pid as a number.
function H.wait_pid(path, ms)
  local line = H.wait_until(function() return (H.read_file(path) or ""):match("^(%d+)\n") end, ms or 10000)
  return tonumber(line)
end

-- Waits at most ms milliseconds for a background child; returns its exit code,
-- standard output and standard error, or nil when it has not ended yet.
function H.lua_wait(h, ms)
  local done = H.wait_until(function() return H.read_file(h.rc) ~= nil end, ms or 10000)
  if not done then return nil end
  local rc = tonumber(H.read_file(h.rc):match("%d+"))
  local o, e = H.read_file(h.out) or "", H.read_file(h.err) or ""
  for _, p in ipairs({ h.script, h.out, h.err, h.rc }) do os.remove(p) end
  return rc, o, e
end

-- Bitwise and of two non-negative integers below 2^32 (Lua 5.1 has no bit operators).
function H.band(a, b)
  local r, bit = 0, 1
  while a > 0 and b > 0 do
    if a % 2 == 1 and b % 2 == 1 then r = r + bit end
    a, b, bit = math.floor(a / 2), math.floor(b / 2), bit * 2
  end
  return r
end

-- Whether this process holds capability number n in its effective set.
function H.has_capability(n)
  local f = assert(io.open("/proc/self/status", "r"))
  local hex = f:read("*a"):match("CapEff:%s*(%x+)")
  f:close()
  local i = #hex - math.floor(n / 4)
  return i >= 1 and H.has_bit(tonumber(hex:sub(i, i), 16), 2 ^ (n % 4))
end

-- Lua code for a child interpreter (H.run_lua) that defines interrupted(secs, fn, ...):
-- calls fn(...) while a SIGINT that the interpreter catches arrives secs seconds later,
-- and returns fn's results. PUC Lua's standalone interpreter catches SIGINT itself and
-- raises an error from a hook set on its main thread only, so fn runs in a coroutine;
-- that handler is one-shot: one interruption per child. LuaJIT's is replaced through
-- its FFI by one that does nothing.
H.interrupt_code = [==[
function interrupted(secs, fn, ...)
  if jit then
    local ffi = require "ffi"
    ffi.cdef "typedef void (*rw_sighandler)(int); rw_sighandler signal(int, rw_sighandler); int getpid(void);"
    ffi.C.signal(2, ffi.cast("rw_sighandler", ffi.C.getpid))
  end
  local f = io.open("/proc/self/stat", "r")
  local pid = f:read("*l"):match("^%d+")
  f:close()
  os.execute(string.format("(sleep %s; kill -INT %s) &", secs, pid))
  local args, res = { n = select("#", ...), ... }, { n = 0 }
  local function keep(...) res = { n = select("#", ...), ... } end
  local co = coroutine.create(function() keep(fn(unpack(args, 1, args.n))) end)
  pcall(coroutine.resume, co)
  return unpack(res, 1, res.n)
end
]==]

-- The fault interposer (tests/fault/inject.c) for this column's interpreter, or nil
-- and the reason when it cannot be preloaded (another architecture, not built).
local function elf_kind(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local h = f:read(20)
  f:close()
  if not h or #h < 20 or h:sub(1, 4) ~= "\127ELF" then return nil end
  return h:byte(5) .. ":" .. h:byte(19) .. ":" .. h:byte(20)
end

-- The env(1) arguments that preload lib into the interpreter (and set the other
-- variables given) without touching the host programs in front of it: a library
-- of another architecture than the shell's goes to an emulated interpreter
-- through qemu-user's QEMU_SET_ENV.
function H.fault_env(lib, vars)
  local list = { "LD_PRELOAD=" .. lib }
  for k, v in pairs(vars or {}) do list[#list + 1] = k .. "=" .. v end
  table.sort(list)
  if elf_kind(lib) ~= elf_kind("/bin/sh") then
    return "QEMU_SET_ENV=" .. H.shell_quote(table.concat(list, ","))
  end
  for i, a in ipairs(list) do
    local k, v = a:match("^([^=]+)=(.*)$")
    list[i] = k .. "=" .. H.shell_quote(v)
  end
  return table.concat(list, " ")
end

local fault_lib_state
function H.fault_lib()
  if fault_lib_state == nil then
    local lib = os.getenv("RUNWRIGHT_FAULTLIB") or
      ((os.getenv("RUNWRIGHT_MODDIR") or "build/lua51") .. "/../fault/inject.so")
    fault_lib_state = { false, "no interposer at " .. lib }
    if lfs.attributes(lib, "mode") == "file" then
      local rc, out = H.run_lua(string.format(
        "io.write(tostring(package.loadlib(%q, 'luaopen_rwfault') ~= nil))", lib),
        { prefix = "env " .. H.fault_env(lib) })
      if rc == 0 and out == "true" then
        fault_lib_state = { lib }
      else
        fault_lib_state = { false, "interposer does not load into " .. H.lua }
      end
    end
  end
  if fault_lib_state[1] then return fault_lib_state[1] end
  return nil, fault_lib_state[2]
end

-- Child-side emit(value): writes one "return <value>" line that the parent loads.
H.emit_code = [==[
local function ser(v)
  local t = type(v)
  if t == "string" then return (string.format("%q", v):gsub("\\\n", "\\n"))
  elseif t == "number" then
    if v ~= v then return "0/0" end
    if v == math.floor(v) and math.abs(v) < 2^53 then return string.format("%d", v) end
    return string.format("%.17g", v)
  elseif t == "table" then
    local parts = {}
    for k, x in pairs(v) do parts[#parts + 1] = "[" .. ser(k) .. "]=" .. ser(x) end
    return "{" .. table.concat(parts, ",") .. "}"
  end
  return tostring(v)
end
function emit(v) io.write("return ", ser(v), "\n") end
]==]

-- Child-side helpers of H.fault_run: F (the control module), nfds(), nkids(),
-- faulted(rules, fn, ...) and emit(value).
H.fault_prelude = [==[
io.stdout:setvbuf("no")
F = assert(package.loadlib(RW_FAULT_LIB, "luaopen_rwfault"))()
local lfs = require "lfs"
function nfds()
  local n = 0
  for e in lfs.dir("/proc/self/fd") do if tonumber(e) then n = n + 1 end end
  return n
end
local function own_pid()
  local f = io.open("/proc/self/stat", "r")
  local pid = f:read("*l"):match("^%d+")
  f:close()
  return pid
end
function nkids()
  local pid, n = own_pid(), 0
  for e in lfs.dir("/proc") do
    if tonumber(e) then
      local f = io.open("/proc/" .. e .. "/stat", "r")
      if f then
        local ppid = (f:read("*l") or ""):match("^%d+ %b() %S+ (%d+)")
        f:close()
        if ppid == pid then n = n + 1 end
      end
    end
  end
  return n
end
local function pack(...) return { n = select("#", ...), ... } end
-- The rule that makes the interpreter's k-th allocation fail. Lua 5.2 and later
-- collect garbage and try a failed allocation once more: that attempt fails too.
function alloc_fails(k)
  if _VERSION == "Lua 5.1" then return "realloc:" .. k .. ":ENOMEM@main" end
  return string.format("realloc:%d-%d:ENOMEM@main", k, k + 1)
end
-- Results of fn(...) with the rules armed around the call alone, as a table with n,
-- fired (attempts that failed), attempts (of the first rule), fds and kids (what
-- the call left open or running), and err (a raised error, which is a failure).
function faulted(rules, fn, ...)
  local fd0, kid0 = nfds(), nkids()
  local r = pack(F.call(rules, fn, ...))
  local fired, attempts = F.disarm(), F.attempts(1)
  local out = { n = r.n - 1, fired = fired, attempts = attempts }
  if not r[1] then out.err = tostring(r[2]) end
  for i = 2, r.n do out[i - 1] = r[i] end
  out.fds, out.kids = nfds() - fd0, nkids() - kid0
  return out
end
]==] .. H.emit_code .. [==[
-- A loopback TCP port held by a perl helper (perl is on every machine, lua-posix
-- is not on every target): "accept" accepts and closes every connection,
-- "refuse" is bound without listening, "full" listens with backlog 0 and never
-- accepts (fill it, and further connects wait unanswered). Returns the port and the
-- helper's pid.
local peer_code = [[
  use Socket; alarm 300;
  socket(S, PF_INET, SOCK_STREAM, 0) or die "socket: $!";
  bind(S, pack_sockaddr_in(0, inet_aton("127.0.0.1"))) or die "bind: $!";
  if ($ARGV[0] eq "accept") { listen(S, 512) or die "listen: $!" }
  if ($ARGV[0] eq "full") { listen(S, 0) or die "listen: $!" }
  my ($port) = unpack_sockaddr_in(getsockname(S));
  $| = 1; print "$port\n"; close STDOUT;
  if ($ARGV[0] eq "accept") { while (accept(C, S)) { close C } } else { sleep 300 }
]]
function peer(mode)
  local pid, fd = rw.invoke(rw.NOWAIT + rw.OUTPUT, "perl", "-e", peer_code, mode)
  local got = ""
  repeat
    local d = rw.readfd(fd, 0)
    got = got .. (d or "")
  until not d or d == ""
  rw.closefd(fd)
  return assert(tonumber(got:match("%d+")), "no port from the perl peer"), pid
end
function end_peer(pid)
  rw.kill(pid, 9)
  rw.waitpid(pid, false)
end
]==]

-- Runs code in a child interpreter with the fault interposer preloaded and the
-- prelude above; returns exit code, the emitted values (a list), standard error and
-- standard output. Needs H.fault_lib().
function H.fault_run(code, opts)
  local lib = assert(H.fault_lib())
  opts = opts or {}
  local env = "env " .. H.fault_env(lib, opts.rules and { RW_FAULT = opts.rules })
  local rc, out, err = H.run_lua(string.format("RW_FAULT_LIB = %q\n", lib) ..
    H.fault_prelude .. code, { prefix = env .. " " .. (opts.prefix or "") })
  local recs = {}
  for line in out:gmatch("[^\n]+") do
    local chunk = line:match("^return ") and H.loadstring(line)
    if chunk then recs[#recs + 1] = chunk() end
  end
  return rc, recs, err, out
end

function H.pack(...) return { n = select("#", ...), ... } end

-- All a descriptor gives up to its end.
function H.drain(fd)
  local rw = require "runwright"
  local parts = {}
  repeat
    local d = assert(rw.readfd(fd, 65536))
    parts[#parts + 1] = d
  until d == ""
  return table.concat(parts)
end

-- Events of runwright.supervise as comparable text, one "kind:field=value,..." per event
-- with the fields in name order.
function H.shown(events)
  local out = {}
  for _, e in ipairs(events) do
    local keys = {}
    for k in pairs(e) do if k ~= "kind" then keys[#keys + 1] = k end end
    table.sort(keys)
    local parts = {}
    for _, k in ipairs(keys) do parts[#parts + 1] = k .. "=" .. tostring(e[k]) end
    out[#out + 1] = e.kind .. ":" .. table.concat(parts, ",")
  end
  return out
end

-- Results of fn(...), packed, and the seconds the call took.
function H.timed(fn, ...)
  local t0 = H.now()
  local r = H.pack(fn(...))
  return r, H.now() - t0
end

function H.is_int(v)
  return type(v) == "number" and v == math.floor(v)
end

-- What math.type says of a number from Lua 5.3 on ("integer" or "float"); before, a
-- number is of the one kind "number". H.INTEGER and H.FLOAT are the answers for the
-- module's integer and float results.
H.number_kind = math.type or function(v) return type(v) == "number" and "number" or nil end
H.INTEGER = math.type and "integer" or "number"
H.FLOAT = math.type and "float" or "number"

-- Stack room. Lua 5.1 and LuaJIT let one native call hold 8000 values, its arguments
-- included (LUAI_MAXCSTACK): a request for k slots is refused from 8001 - k arguments
-- on. Lua 5.2 and later limit a coroutine's stack as a whole (LUAI_MAXSTACK, 1000000
-- slots) and start every native call with 20 free slots (LUA_MINSTACK), or raise "stack
-- overflow" in the caller when they cannot: there a request of up to 20 slots is never
-- refused, a larger one when the stack is near its limit. The least room a call gets
-- here is 42: the protected pushes of some functions call a native function of their
-- own with 2 arguments, which again needs 20 free slots.
local CALL_SLOTS = _VERSION == "Lua 5.1" and 8000 or nil
local LEAST_ROOM = CALL_SLOTS and -math.huge or 42

local filler = {}
-- fn(a1, a2, a3, a4, false, ...) with n arguments in all, its results packed, run in a
-- coroutine of its own: its stack starts empty, so the room a call has depends on n
-- alone, whoever asks.
local function padded_call(fn, n, a1, a2, a3, a4)
  for i = #filler + 1, n - 4 do filler[i] = false end
  return H.pack(fn(a1, a2, a3, a4, H.unpack(filler, 1, n - 4)))
end
-- No collection during the call: a finalizer run there would want more room than the
-- call has.
local function padded(fn, n, ...)
  collectgarbage("stop")
  local r = H.pack(coroutine.resume(coroutine.create(padded_call), fn, n, ...))
  collectgarbage("restart")
  return H.unpack(r, 1, r.n)
end

-- The most arguments with which a native call still starts (Lua 5.2 and later).
local most_args
local function find_most_args()
  local lo, hi = 4, 1000000
  while lo < hi do
    local mid = math.ceil((lo + hi) / 2)
    if padded(select, mid, "#") then lo = mid else hi = mid - 1 end
  end
  return lo
end

-- Results of fn(...) (at most 4 arguments, followed by false ones) called with room
-- free stack slots left (fewer than none: refused even a request for 0), packed, and
-- the room it had: where no native call starts with so little, the least there is.
function H.with_room(room, fn, ...)
  assert(select("#", ...) <= 4, "at most 4 arguments before the filler")
  room = math.max(room, LEAST_ROOM)
  local n
  if CALL_SLOTS then
    n = CALL_SLOTS - room
  else
    most_args = most_args or find_most_args()
    n = most_args - (room - 20)
  end
  local ok, r = padded(fn, n, ...)
  if not ok then error(r, 0) end
  return r, room
end

-- Result count of fn(...) with room free stack slots left (see H.with_room).
function H.room_count(room, fn, ...)
  local r, had = H.with_room(room, fn, ...)
  return r.n, had
end

-- A function that asks for k stack slots first gives want results (some, when want is
-- nil) with k slots left and none with fewer; where every native call starts with k or
-- more, it cannot be refused and gives them with the least room there is.
function H.assert_stack_room(k, want, fn, ...)
  local args = H.pack(...)
  local function check(room)
    local n, had = H.room_count(room, fn, H.unpack(args, 1, args.n))
    local what = string.format("%d results with %d stack slots left", n, had)
    if had < k then
      assert.are.equal(0, n, what)
    elseif want then
      assert.are.equal(want, n, what)
    else
      assert.is_true(n > 0, what)
    end
  end
  check(k)
  check(k - 1)
end

return H
