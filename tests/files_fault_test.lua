-- Failures the system seldom gives, made by the fault interposer in child interpreters.
local rw = require "runwright"
local H = require "helpers"

local lib = os.getenv("RUNWRIGHT_FAULTLIB")
local it_faults = lib and it or pending
-- memcheck replaces the allocator, so that allocations cannot be made to fail there
local it_malloc = (lib and os.getenv("RUNWRIGHT_CHECKER") ~= "memcheck") and it or pending

-- Runs code in a child interpreter with the interposer preloaded and its control module
-- as the global fault; returns what the child wrote. lowest_free() is the descriptor
-- number the next open gets, which shows whether a failing call closed what it opened.
local function with_faults(code)
  local rc, out, err = H.run_lua(
    'fault = assert(package.loadlib(os.getenv("RUNWRIGHT_FAULTLIB"), "luaopen_rwfault"))()\n'
    .. 'function lowest_free() local fd = rw.open("/"); rw.closefd(fd); return fd end\n'
    .. code, { prefix = "env LD_PRELOAD=" .. H.shell_quote(lib or "") })
  assert.are.equal(0, rc, err)
  return out
end

local function lock_pid(path)
  local pid, at = (H.read_file(path) or ""):match("^locked by: (%d+), at: (%d+)\n$")
  return tonumber(pid), tonumber(at)
end

describe("waitlock under faults", function()
  local dir
  before_each(function() dir = H.tmpdir("lockfault") end)
  after_each(function() H.rmtree(dir) end)

  it_faults("calls lockf again after EINTR and closes the descriptor after other failures", function()
    local out = with_faults(string.format([[
      local dir = %q
      fault.arm("lockf:1-3:EINTR")
      local fd = rw.waitlock(dir .. "/a")
      io.write(type(fd), " ", fault.fired(1), "|")
      rw.closefd(fd)
      fault.disarm()
      local free = lowest_free()
      fault.arm("lockf:1:ENOLCK")
      local a, b = rw.waitlock(dir .. "/a")
      fault.disarm()
      io.write(tostring(a), " ", b, " ", tostring(lowest_free() == free))
    ]], dir))
    assert.are.equal("number 3|nil failed to lock file " .. dir .. "/a: No locks available true", out)
  end)

  it_faults("pauses when fstat fails, and writes 0 seconds when the clock cannot be read", function()
    H.write_file(dir .. "/old", "0123456789")
    local out = with_faults(string.format([[
      local dir = %q
      local function now() local f = io.open("/proc/uptime"); local s = f:read("*n"); f:close(); return s end
      fault.arm("fstat:1:EIO")
      local t0 = now()
      local fd = rw.waitlock(dir .. "/old")
      io.write(type(fd), " ", tostring(now() - t0 >= 0.13), "|")
      rw.closefd(fd)
      fault.arm("clock_gettime/1:*:EINVAL")
      fd = rw.waitlock(dir .. "/new")
      fault.disarm()
      io.write(type(fd))
    ]], dir))
    assert.are.equal("number true|number", out)
    assert.are.equal("0123456789", H.read_file(dir .. "/old"))
    local pid, at = lock_pid(dir .. "/new")
    assert.is_number(pid)
    assert.are.equal(0, at)
  end)

  it_faults("waits out a creator that keeps winning the race, without a bound", function()
    local out = with_faults(string.format([[
      local function now() local f = io.open("/proc/uptime"); local s = f:read("*n"); f:close(); return s end
      local f = io.open("/proc/self/stat"); local pid = f:read("*l"):match("^%%d+"); f:close()
      -- the exclusive create (open with O_CREAT) reports EEXIST six times while the
      -- entry is still missing for the read-write open
      fault.arm("open/1:1-6:EEXIST")
      local t0 = now()
      local fd = rw.waitlock(%q)
      io.write(type(fd), " ", fault.fired(1), " ", tostring(now() - t0 >= 1.1), " ", pid)
    ]], dir .. "/lock"))
    local kind, fired, waited, pid = out:match("^(%S+) (%d+) (%S+) (%d+)$")
    assert.are.same({ "number", "6", "true" }, { kind, fired, waited })
    assert.are.equal(tonumber(pid), (lock_pid(dir .. "/lock")))
  end)

  it_faults("still locks when the creator's line cannot be written", function()
    local out = with_faults(string.format([[
      fault.arm("write:1:EIO")
      io.write(type(rw.waitlock(%q)), " ", fault.fired(1))
    ]], dir .. "/lock"))
    assert.are.equal("number 1", out)
    assert.are.equal("", H.read_file(dir .. "/lock"))
  end)

  it_faults("keeps waiting when a signal interrupts the wait", function()
    local p, mark = dir .. "/lock", dir .. "/mark"
    local held = assert(rw.waitlock(p))
    local h = H.lua_bg(string.format([[
      local fault = assert(package.loadlib(os.getenv("RUNWRIGHT_FAULTLIB"), "luaopen_rwfault"))()
      fault.catch(10)
      local f = io.open("/proc/self/stat"); local pid = f:read("*l"):match("^%%d+"); f:close()
      f = io.open(%q, "w"); f:write(pid); f:close()
      local fd = rw.waitlock(%q)
      io.write(type(fd), " ", fault.caught())
    ]], mark, p))
    local pid = H.wait_until(function() return H.read_file(mark) end, 10000)
    assert.is_truthy(pid)
    local function blocked()
      return (H.read_file("/proc/locks") or ""):match("%d+: %-> POSIX%s+ADVISORY%s+WRITE%s+" .. pid .. " ")
    end
    for _ = 1, 3 do
      assert.is_truthy(H.wait_until(blocked, 10000))
      assert.are.equal(0, (H.sh("kill -USR1 " .. pid)))
      H.sh("sleep 0.1")
    end
    assert.is_truthy(H.wait_until(blocked, 10000))
    assert.is_nil(H.read_file(h.rc))
    rw.closefd(held)
    local rc, out, err = H.lua_wait(h, 10000)
    assert.are.equal(0, rc, err)
    assert.are.equal("number 3", out)
  end)
end)

describe("descriptor I/O under faults", function()
  local dir
  before_each(function()
    dir = H.tmpdir("iofault")
    H.write_file(dir .. "/ten", "0123456789")
  end)
  after_each(function() H.rmtree(dir) end)

  it_malloc("reports a buffer that cannot be had", function()
    local out = with_faults(string.format([[
      local fd = rw.open(%q)
      fault.arm("malloc:1-2:ENOMEM")
      local _, a = rw.readfd(fd, 0)
      local _, b = rw.readfd(fd, 100)
      fault.disarm()
      io.write(a, "|", b, "|", (rw.readfd(fd, 100)))
    ]], dir .. "/ten"))
    assert.are.equal("Error, system out of memory: 16384|Error, system out of memory: 100|0123456789", out)
  end)

  it_faults("reads and writes only once, and reports what the system says", function()
    local out = with_faults(string.format([[
      local fd = rw.open(%q, 2)
      local r = {}
      local function add(...) r[#r + 1] = table.concat({ tostring((...)), tostring((select(2, ...))) }, ",") end
      fault.arm("read:1:=3")
      add(rw.readfd(fd, 10))
      fault.arm("lseek/1:1:ESPIPE")
      add(rw.readfd(fd, 2))
      fault.arm("write:1:=2")
      add(rw.writefd(fd, "abcdef", 0))
      fault.arm("write:1:=0")
      add(rw.writefd(fd, "abcdef"))
      fault.arm("close:1:EINTR")
      add(rw.closefd(fd))
      io.write(table.concat(r, "|"), "|", fault.attempts(1))
      fault.disarm()
      rw.closefd(fd)
    ]], dir .. "/ten"))
    local n = out:match("close%((%d+)%)")
    assert.are.equal("012,3|34,0"
      .. "|2,2|nil,Error, failed to write(" .. n .. "): Success"
      .. "|false,Error, failed to close(" .. n .. "): Interrupted system call|1", out)
    assert.are.equal("ab23456789", H.read_file(dir .. "/ten"))
  end)

  it_faults("reports sync failures with the errno number", function()
    local out = with_faults([[
      local fd = rw.open("/")
      fault.arm("syncfs:1:EIO")
      local a, b = rw.sync(fd)
      io.write(tostring(a), ",", tostring(b), "|", rw.sync(fd))
      fault.disarm()
      rw.closefd(fd)
    ]])
    assert.are.equal("nil,5|0", out)
  end)
end)

describe("file reading under faults", function()
  local dir
  before_each(function()
    dir = H.tmpdir("readfault")
    H.write_file(dir .. "/f", "0123456789")
  end)
  after_each(function() H.rmtree(dir) end)

  it_malloc("closes the file when no buffer can be had", function()
    local out = with_faults(string.format([[
      local free = lowest_free()
      fault.arm("malloc:1:ENOMEM")
      local a, b = rw.readfile(%q)
      fault.disarm()
      io.write(tostring(a), ",", b, "|", tostring(lowest_free() == free))
    ]], dir .. "/f"))
    assert.are.equal("nil,Error, system out of memory for readfile|true", out)
  end)

  it_faults("closes the file when the read fails, and reads once", function()
    local out = with_faults(string.format([[
      local dir = %q
      local free = lowest_free()
      local r = {}
      local function add(...) r[#r + 1] = tostring((...)) .. "," .. tostring((select(2, ...))) end
      fault.arm("read:1:EIO")
      add(rw.readfile(dir .. "/f"))
      fault.arm("read:1:=3")
      add(rw.readfile(dir .. "/f"))
      fault.disarm()
      io.write(table.concat(r, "|"), "|", tostring(lowest_free() == free))
    ]], dir))
    assert.are.equal("nil,Error, cannot read " .. dir
      .. "/f: Input/output error|012,nil|true", out)
  end)

  it_faults("keeps the error of a failing readlink, realpath and stat", function()
    H.sh("ln -s f " .. dir .. "/l")
    local out = with_faults(string.format([[
      local dir = %q
      local r = {}
      local function add(...) r[#r + 1] = tostring((...)) .. "," .. tostring((select(2, ...))) end
      fault.arm("readlink:1:EIO")
      add(rw.readlink(dir .. "/l"))
      fault.arm("realpath:1:ENOMEM")
      add(rw.realpath(dir .. "/l"))
      fault.arm("asprintf:1:ENOMEM")
      add(rw.mountpoint("/"))
      fault.arm("stat:1:EIO")
      add(rw.mountpoint("/"))
      fault.arm("stat:1:EIO")
      add(rw.readfile(dir .. "/f"))
      fault.disarm()
      add(rw.mountpoint("/"))
      io.write(table.concat(r, "|"))
    ]], dir))
    assert.are.equal("nil,Error, failed to find " .. dir .. "/l: Input/output error"
      .. "|nil,Error, failed to find " .. dir .. "/l: Cannot allocate memory"
      .. "|false,nil|false,nil|nil,Error, cannot read " .. dir .. "/f: Input/output error|true,nil", out)
  end)
end)

describe("file-system changes under faults", function()
  it_faults("return the system's numbers", function()
    local dir = H.tmpdir("fsfault")
    assert(rw.mkdir(dir .. "/empty") == 0)
    local out = with_faults(string.format([[
      local dir = %q
      local r = {}
      local function add(...) r[#r + 1] = tostring((...)) .. "," .. tostring((select(2, ...))) end
      fault.arm("glob:1:1")
      add(rw.glob(dir .. "/*"))
      fault.arm("glob:1:2")
      add(rw.glob(dir .. "/*"))
      fault.arm("rmdir:1:EBUSY")
      add(rw.unlink(dir .. "/empty"))
      fault.arm("setenv:1:ENOMEM")
      add(rw.setenv("RW_X", "y"))
      fault.arm("getcwd:1:ENOENT")
      add(rw.getcwd())
      fault.disarm()
      io.write(table.concat(r, "|"), "|", tostring(os.getenv("RW_X")))
    ]], dir))
    assert.are.equal("nil,1|nil,2|nil,16|nil,12|nil,2|nil", out)
    assert.is_not_nil(rw.statfile(dir .. "/empty"))
    H.rmtree(dir)
  end)
end)
