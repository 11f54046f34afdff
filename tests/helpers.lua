-- Shared test helpers: child interpreters, descriptor counts, temporary files.
local lfs = require "lfs"
local assert = require "luassert"

local H = {}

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
  H.write_file(script, 'rw = require "runwright"\n' .. code)
  local cmd = string.format("%s %s %s", opts.prefix or "", H.lua, script)
  if opts.stdin then cmd = cmd .. " <" .. opts.stdin end
  local rc, o, e = H.sh(cmd)
  os.remove(script)
  return rc, o, e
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
  return (table.unpack or unpack)(r)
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
  H.write_file(h.script, 'rw = require "runwright"\n' .. code)
  H.sh(string.format("(timeout %d %s %s >%s 2>%s; echo $? >%s.tmp; mv %s.tmp %s) </dev/null &",
    secs or 20, H.lua, h.script, h.out, h.err, h.rc, h.rc, h.rc))
  return h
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

return H
