-- Lock-file and descriptor behaviour that only made failures show: a creator that keeps
-- winning, a clock or a write that fails at creation, a wait cut by signals, single
-- transfers. The plain failure results are in fault_test.lua.
local rw = require "runwright"
local H = require "helpers"

local lib, why = H.fault_lib()
if not lib then
  pending("fault injection needs the interposer preloaded: " .. why)
  return
end

local function lock_line(path)
  local pid, at = (H.read_file(path) or ""):match("^locked by: (%d+), at: (%d+)\n$")
  return tonumber(pid), tonumber(at)
end

-- Runs code in a child with the interposer; returns the values it emitted.
local function run(code)
  local rc, recs, err = H.fault_run(code)
  assert.are.equal(0, rc, err)
  return recs
end

describe("waitlock under faults", function()
  local dir
  before_each(function() dir = H.tmpdir("lockfault") end)
  after_each(function() H.rmtree(dir) end)

  it("waits out a creator that keeps winning the race, however often", function()
    -- the exclusive create (open with O_CREAT) reports EEXIST six times while the entry
    -- is still missing for the read-write open: more attempts than an entry that cannot
    -- be opened is given
    local recs = run(string.format([[
      local function now() local f = io.open("/proc/uptime"); local s = f:read("*n"); f:close(); return s end
      local f = io.open("/proc/self/stat"); local pid = f:read("*l"):match("^%%d+"); f:close()
      local t0 = now()
      local r = faulted("open/1:1-6:EEXIST", rw.waitlock, %q)
      emit({ kind = type(r[1]), n = r.n, fired = r.fired, waited = now() - t0, pid = tonumber(pid) })
    ]], dir .. "/lock"))
    local r = recs[1]
    assert.are.same({ "number", 1, 6 }, { r.kind, r.n, r.fired })
    assert.is_true(r.waited >= 1.1, "six pauses of 200 ms: " .. r.waited)
    assert.are.equal(r.pid, (lock_line(dir .. "/lock")))
  end)

  it("writes 0 seconds when the monotonic clock cannot be read", function()
    local recs = run(string.format([[
      local r = faulted("clock_gettime/1:*:EINVAL", rw.waitlock, %q)
      emit({ kind = type(r[1]), fired = r.fired })
    ]], dir .. "/lock"))
    assert.are.same({ kind = "number", fired = 1 }, recs[1])
    local pid, at = lock_line(dir .. "/lock")
    assert.is_number(pid)
    assert.are.equal(0, at)
  end)

  it("still locks when the creator's line cannot be written, leaving the file empty", function()
    local recs = run(string.format([[
      local r = faulted("write:1:EIO", rw.waitlock, %q)
      emit({ kind = type(r[1]), fired = r.fired, fds = r.fds })
    ]], dir .. "/lock"))
    -- the descriptor is the caller's: it stays open
    assert.are.same({ kind = "number", fired = 1, fds = 1 }, recs[1])
    assert.are.equal("", H.read_file(dir .. "/lock"))
  end)

  it("keeps waiting when signals interrupt the wait", function()
    local p, mark = dir .. "/lock", dir .. "/mark"
    local held = assert(rw.waitlock(p))
    -- a handler without SA_RESTART, so that each signal ends the wait in lockf with EINTR
    local h = H.lua_bg(string.format([[
      local fault = assert(package.loadlib(%q, "luaopen_rwfault"))()
      fault.catch(10)
      local f = io.open("/proc/self/stat"); local pid = f:read("*l"):match("^%%d+"); f:close()
      f = io.open(%q, "w"); f:write(pid, "\n"); f:close()
      local fd = rw.waitlock(%q)
      io.write(type(fd), " ", fault.caught())
    ]], lib, mark, p))
    local pid = H.wait_pid(mark)
    assert.is_number(pid)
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
  it("reads once, reports position 0 when it cannot be read, and closes once", function()
    local dir = H.tmpdir("iofault")
    H.write_file(dir .. "/ten", "0123456789")
    local recs = run(string.format([[
      local path = %q
      local fd = rw.open(path)
      emit(faulted("read:1:=3", rw.readfd, fd, 10))
      emit(faulted("lseek/1:1:ESPIPE", rw.readfd, fd, 2))
      emit(faulted("read:1:=3", rw.readfile, path))
      local r = faulted("close:1:EINTR", rw.closefd, fd)
      emit({ r[1], r[2], attempts = r.attempts, open = rw.closefd(fd) })
    ]], dir .. "/ten"))
    assert.are.same({ "012", 3 }, { recs[1][1], recs[1][2] })
    assert.are.same({ "34", 0 }, { recs[2][1], recs[2][2] })
    assert.are.same({ "012", 1 }, { recs[3][1], recs[3].n })
    local c = recs[4]
    assert.are.equal(false, c[1])
    assert.matches("^Error, failed to close%(%d+%): Interrupted system call$", c[2])
    -- no second close: the descriptor was still open afterwards
    assert.are.same({ 1, true }, { c.attempts, c.open })
    H.rmtree(dir)
  end)
end)
