-- runwright.supervise: UNIX and TCP sockets, the peer's credentials, descriptor
-- passing, and connects whose outcome the wait tells.
local rw = require "runwright"
local H = require "helpers"
local sv = require "runwright.supervise"

local O_NONBLOCK, O_CLOEXEC = 2048, 524288

local function ids()
  local _, u = H.sh("id -u")
  local _, g = H.sh("id -g")
  return tonumber(u), tonumber(g)
end

local function flags(fd) return H.fdinfo(fd).flags end

-- What stat -c shows of path.
local function stat(format, path)
  local rc, out = H.sh("stat -c '" .. format .. "' " .. path)
  assert.are.equal(0, rc)
  return out
end

-- The file a descriptor of this process names, as /proc shows it.
local function target(fd) return rw.readlink("/proc/self/fd/" .. fd) end

-- No descriptor or child left behind, counted from a collected heap: what an earlier
-- failure left to the collector must not close in the middle.
local function no_leaks(fn)
  collectgarbage()
  collectgarbage()
  return H.no_leaks(fn)
end

-- A connected pair over a listener at addr: client, server side, and the listener.
local function pair(addr)
  local l = assert(sv.listen(addr))
  local c = assert(sv.connect(addr))
  local ev = assert(sv.wait(2000, c))
  assert.are.same({ { kind = "connect", fd = c:fd(), outcome = "connected" } }, ev)
  local s = assert(l:accept())
  return c, s, l
end

-- A child interpreter of the column under test running code, started by plan.
local function lua_child(dir, code, plan)
  local script = dir .. "/child.lua"
  H.write_file(script, 'local sv = require "runwright.supervise"\n' .. code)
  plan = plan or {}
  plan[1], plan[2], plan[3] = "sh", "-c", "exec " .. H.lua .. " " .. script
  return assert(sv.start(plan))
end

describe("UNIX stream sockets", function()
  local dir
  before_each(function() dir = H.tmpdir("svsock") end)
  after_each(function() H.rmtree(dir) end)

  it("listen on a path with its mode, accept with the peer's credentials, remove the path at close", function()
    no_leaks(function()
      local path = dir .. "/ctl"
      local l = assert(sv.listen(path, { mode = 416 })) -- 0640
      assert.are.equal("640 socket\n", stat("%a %F", path))
      assert.are.equal(path, l:name())
      assert.is_truthy(tostring(l):match("^runwright%.supervise%.socket %(fd %d+%)$"))
      assert.is_false(l:accept())
      local c = assert(sv.connect(path))
      local ev = assert(sv.wait(2000, l))
      assert.are.same({ { kind = "fd", fd = l:fd(), readable = true, hangup = false } }, ev)
      local uid, gid = ids()
      local s, pid, u, g = l:accept()
      assert.are.same({ H.pid(), uid, gid }, { pid, u, g })
      for _, o in ipairs({ l, s, c }) do
        local f = flags(o:fd())
        assert.is_true(H.has_bit(f, O_CLOEXEC) and H.has_bit(f, O_NONBLOCK))
      end
      assert.are.same({ { kind = "connect", fd = c:fd(), outcome = "connected" } }, sv.wait(1000, c))
      assert.is_false(s:recv())
      assert.are.equal(5, c:send("hello"))
      assert.are.same({ { kind = "fd", fd = s:fd(), readable = true, hangup = false } }, sv.wait(1000, s))
      local data, info = s:recv()
      assert.are.same({ "hello", { fds = {} } }, { data, info })
      assert.is_true(c:close())
      assert.are.same({ { kind = "fd", fd = s:fd(), readable = true, hangup = true } }, sv.wait(1000, s))
      assert.are.same({ "", { fds = {} } }, { s:recv() })
      s:close()
      assert.is_true(l:close())
      assert.is_nil(H.read_file(path))
      assert.are.same({ nil, "Error, the socket is closed" }, { l:accept() })
    end)
  end)

  it("leaves a path alone at close once another file took its name", function()
    local path = dir .. "/ctl"
    local l = assert(sv.listen(path))
    os.remove(path)
    H.write_file(path, "mine")
    l:close()
    assert.are.equal("mine", H.read_file(path))
  end)

  it("listens on an abstract name, which has no mode or owner", function()
    no_leaks(function()
      local name = "@rw-test-" .. H.pid()
      local c, s, l = pair(name)
      assert.are.equal(name, l:name())
      assert.are.equal(3, s:send("abc"))
      assert.are.same({ "abc", { fds = {} } }, { c:recv() })
      c:close(); s:close(); l:close()
      assert.are.same({ nil, "Error, only a socket path has a mode and an owner" },
        { sv.listen(name, { mode = 384 }) })
      assert.are.same({ nil, "Error, only a socket path has a mode and an owner" },
        { sv.listen("127.0.0.1", 0, { uid = 0 }) })
    end)
  end)

  it("gives the owner before anyone can connect; a child of another uid is seen as that uid", function()
    if not H.is_root() then return pending("setting another owner and uid needs root") end
    no_leaks(function()
      local path = dir .. "/ctl"
      assert(H.sh("chmod 755 " .. dir) == 0)
      local l = assert(sv.listen(path, { mode = 384, uid = 65534, gid = 65534 }))
      assert.are.equal("600 65534 65534\n", stat("%a %u %g", path))
      local child = lua_child(dir, string.format([[
        local c = assert(sv.connect(%q))
        local ev = assert(sv.wait(5000, c))
        assert(ev[1].outcome == "connected", ev[1].outcome)
        assert(c:send("x") == 1)
      ]], path), { uid = 65534, gid = 65534 })
      assert.is_truthy(#assert(sv.wait(10000, l)) == 1)
      local s, pid, u, g = l:accept()
      assert.are.same({ child:pid(), 65534, 65534 }, { pid, u, g })
      local ev = assert(sv.wait(10000, child))
      assert.are.same({ true, 0 }, { rw.exited(ev[1].status) })
      s:close(); l:close(); child:close()
    end)
  end)

  it("passes descriptors both ways, close-on-exec on arrival", function()
    no_leaks(function()
      local c, s, l = pair(dir .. "/ctl")
      local a = assert(rw.open(dir .. "/a", 577 + O_CLOEXEC)) -- O_WRONLY | O_CREAT | O_TRUNC
      local b = assert(rw.open(dir .. "/b", 577 + O_CLOEXEC))
      assert.are.equal(1, c:send("1", { a, b }))
      local data, info = s:recv()
      assert.are.equal("1", data)
      assert.are.equal(2, #info.fds)
      assert.are.same({ dir .. "/a", dir .. "/b" }, { target(info.fds[1]), target(info.fds[2]) })
      for _, fd in ipairs(info.fds) do
        assert.are_not.equal(a, fd)
        assert.are_not.equal(b, fd)
        assert.is_true(H.has_bit(flags(fd), O_CLOEXEC))
        rw.closefd(fd)
      end
      assert.are.equal(2, s:send("22", { a }))
      local back, back_info = c:recv()
      assert.are.equal("22", back)
      assert.are.same({ dir .. "/a" }, { target(back_info.fds[1]) })
      rw.closefd(back_info.fds[1])
      rw.closefd(a)
      rw.closefd(b)
      c:close(); s:close(); l:close()
    end)
  end)

  it("takes up to 64 descriptors a message", function()
    no_leaks(function()
      local sender = assert(sv.datagram())
      local name = "@rw-ctrunc-" .. H.pid()
      local r = assert(sv.datagram(name))
      local fds = {}
      for i = 1, 64 do fds[i] = r:fd() end
      assert.are.equal(1, sender:send("x", fds, name))
      local data, info = r:recv()
      assert.are.equal("x", data)
      assert.are.equal(64, #info.fds)
      assert.is_nil(info.ctrunc)
      for _, fd in ipairs(info.fds) do rw.closefd(fd) end
      assert.are.same({ nil, "Error, bad argument #3 to 'recv' (count from 0 to 64 expected)" },
        { r:recv(10, 65) })
      sender:close(); r:close()
    end)
  end)

  it("tells a list cut to the room asked for; the kernel closes the rest", function()
    -- qemu-user fits the list to its guest's room itself: it tells no cut and leaves
    -- the rest open in the process.
    if (H.read_file("/proc/self/status") or ""):match("^Name:%s*qemu") then
      return pending("qemu-user does not pass a cut list of descriptors on")
    end
    no_leaks(function()
      local sender = assert(sv.datagram())
      local name = "@rw-ctrunc-" .. H.pid()
      local r = assert(sv.datagram(name))
      for _, room in ipairs({ 0, 1, 2 }) do
        assert.are.equal(1, sender:send("y", { r:fd(), r:fd(), r:fd() }, name))
        local data, info = r:recv(10, room)
        assert.are.equal("y", data)
        assert.are.equal(room, #info.fds)
        assert.is_true(info.ctrunc)
        for _, fd in ipairs(info.fds) do rw.closefd(fd) end
      end
      sender:close(); r:close()
    end)
  end)
end)

describe("datagram sockets", function()
  it("receive with the sender's credentials, and tell a cut datagram", function()
    no_leaks(function()
      local name = "@rw-dgram-" .. H.pid()
      local r = assert(sv.datagram(name))
      local w = assert(sv.datagram())
      assert.is_false(r:recv())
      assert.are.equal(6, w:send("hello!", nil, name))
      assert.are.same({ { kind = "fd", fd = r:fd(), readable = true, hangup = false } }, sv.wait(1000, r))
      local uid, gid = ids()
      assert.are.same({ "hello!", { fds = {}, pid = H.pid(), uid = uid, gid = gid } }, { r:recv() })
      assert.are.equal(6, w:send("hello!", {}, name))
      assert.are.same({ "hel", { fds = {}, pid = H.pid(), uid = uid, gid = gid, truncated = true } },
        { r:recv(3) })
      local from = w:name()
      assert.is_truthy(from:match("^@"), from) -- bound by the kernel when it sent
      assert.are.equal(2, r:send("ok", nil, from))
      assert.are.equal("ok", (w:recv()))
      r:close(); w:close()
    end)
  end)

  it("binds a path with its mode", function()
    local dir = H.tmpdir("svdgram")
    local path = dir .. "/d"
    local r = assert(sv.datagram(path, { mode = 432 })) -- 0660
    assert.are.equal("660\n", stat("%a", path))
    local w = assert(sv.datagram())
    assert.are.equal(1, w:send("z", nil, path))
    assert.are.equal("z", (r:recv()))
    assert.are.same({ nil, "Error, failed to send on " .. w:fd() .. ": No such file or directory" },
      { w:send("z", nil, dir .. "/none") })
    r:close(); w:close()
    H.rmtree(dir)
  end)
end)

describe("connect", function()
  it("tells connected, refused and timed out as events of the wait", function()
    no_leaks(function()
      -- A listener whose queue is full drops a new attempt without an answer: the
      -- silent peer a time-out needs, offline too.
      local full = assert(sv.listen("127.0.0.1", 0, { backlog = 0 }))
      local _, port = full:name()
      local first = assert(sv.connect("127.0.0.1", port))
      assert.are.same({ { kind = "connect", fd = first:fd(), outcome = "connected" } }, sv.wait(5000, first))
      local closed = assert(sv.listen("127.0.0.1", 0))
      local _, closed_port = closed:name()
      closed:close()
      local silent = assert(sv.connect("127.0.0.1", port, 200))
      local refused = assert(sv.connect("127.0.0.1", closed_port, 5000))
      local got = {}
      for _ = 1, 3 do
        for _, e in ipairs(assert(sv.wait(5000, silent, refused))) do got[e.fd] = e.outcome end
        if got[silent:fd()] and got[refused:fd()] then break end
      end
      assert.are.same({ [silent:fd()] = "timeout", [refused:fd()] = "refused" }, got)
      -- Told once: the failed sockets give nothing more.
      assert.are.same({}, sv.wait(0, silent, refused))
      assert.are.same({ nil, "Error, socket " .. silent:fd() .. " is not connected" }, { silent:send("x") })
      for _, s in ipairs({ full, first, silent, refused }) do s:close() end
    end)
  end)

  it("connects over IPv6 too, where the host has it", function()
    local l = sv.listen("::1", 0)
    if not l then return pending("no IPv6 loopback here") end
    local host, port = l:name()
    assert.are.equal("::1", host)
    local c = assert(sv.connect("::1", port))
    assert.are.equal("connected", assert(sv.wait(5000, c))[1].outcome)
    c:close(); l:close()
  end)

  it("tells what stops a UNIX connect as its outcome", function()
    local dir = H.tmpdir("svconn")
    local d = assert(sv.datagram(dir .. "/dgram"))
    local cases = {
      { dir .. "/none", "failed", "No such file or directory" },
      { dir .. "/dgram", "failed", "Protocol wrong type for socket" },
      { "@rw-nobody-" .. H.pid(), "refused" },
    }
    for _, case in ipairs(cases) do
      local c = assert(sv.connect(case[1]))
      assert.are.same({ { kind = "connect", fd = c:fd(), outcome = case[2], error = case[3] } },
        sv.wait(1000, c))
      c:close()
    end
    d:close()
    H.rmtree(dir)
  end)

  it("refuses names: resolving one would block", function()
    assert.are.same({ nil, "Error, 'localhost' is not a numeric address" }, { sv.connect("localhost", 80) })
  end)
end)

describe("socket failures", function()
  local dir
  before_each(function() dir = H.tmpdir("svsockf") end)
  after_each(function() H.rmtree(dir) end)

  it("gives every bad argument its message", function()
    local long = "/" .. string.rep("x", 108)
    local cases = {
      { { sv.listen() }, "Error, bad argument #1 to 'listen' (address expected)" },
      { { sv.listen("") }, "Error, bad argument #1 to 'listen' (address expected)" },
      { { sv.listen("127.0.0.1") }, "Error, bad argument #2 to 'listen' (port expected)" },
      { { sv.listen("127.0.0.1", 65536) }, "Error, bad argument #2 to 'listen' (port expected)" },
      { { sv.listen("localhost", 80) }, "Error, 'localhost' is not a numeric address" },
      { { sv.listen(long) }, "Error, socket address '" .. long .. "' is too long" },
      { { sv.listen("@" .. string.rep("x", 108)) },
        "Error, socket address '@" .. string.rep("x", 108) .. "' is too long" },
      { { sv.listen(dir .. "/s", 1) }, "Error, bad argument #2 to 'listen' (table expected)" },
      { { sv.listen(dir .. "/s", { mode = "rw" }) }, "Error, bad field 'mode' to 'listen' (mode expected)" },
      { { sv.listen(dir .. "/s", { mode = 4096 }) }, "Error, bad field 'mode' to 'listen' (mode expected)" },
      { { sv.listen(dir .. "/s", { uid = -1 }) }, "Error, bad field 'uid' to 'listen' (integer expected)" },
      { { sv.listen(dir .. "/s", { gid = 1.5 }) }, "Error, bad field 'gid' to 'listen' (integer expected)" },
      { { sv.listen(dir .. "/s", { backlog = -1 }) },
        "Error, bad field 'backlog' to 'listen' (integer expected)" },
      { { sv.listen(dir .. "/s", { colour = 1 }) }, "Error, unknown field 'colour' to 'listen'" },
      { { sv.listen(dir .. "/s", { 1 }) }, "Error, unknown field 'number' to 'listen'" },
      { { sv.datagram(dir .. "/s", { backlog = 1 }) }, "Error, unknown field 'backlog' to 'datagram'" },
      { { sv.datagram("127.0.0.1", 5) }, "Error, bad argument #1 to 'datagram' (UNIX address expected)" },
      { { sv.datagram(nil, {}) }, "Error, bad argument #1 to 'datagram' (address expected)" },
      { { sv.listen(dir .. "/missing/s") },
        "Error, failed to bind '" .. dir .. "/missing/s': No such file or directory" },
      { { sv.connect() }, "Error, bad argument #1 to 'connect' (address expected)" },
      { { sv.connect("10.0.0.1", "x") }, "Error, bad argument #2 to 'connect' (port expected)" },
      { { sv.connect(dir .. "/s", "x") }, "Error, bad argument #2 to 'connect' (integer expected)" },
      { { sv.connect("10.0.0.1", 1, 1.5) }, "Error, bad argument #3 to 'connect' (integer expected)" },
    }
    for i, case in ipairs(cases) do
      assert.are.same({ nil, case[2] }, case[1], "case " .. i)
    end
  end)

  it("refuses a second listener on a path in use, and keeps the first one's file", function()
    local path = dir .. "/s"
    local l = assert(sv.listen(path))
    assert.are.same({ nil, "Error, failed to bind '" .. path .. "': Address already in use" },
      { sv.listen(path) })
    local c = assert(sv.connect(path))
    assert.are.equal("connected", assert(sv.wait(1000, c))[1].outcome)
    c:close(); l:close()
  end)

  it("removes the path when the owner cannot be set", function()
    if H.is_root() then return pending("root may give a socket to anyone") end
    local path = dir .. "/s"
    assert.are.same({ nil, "Error, failed to chown '" .. path .. "': Operation not permitted" },
      { sv.listen(path, { uid = 0 }) })
    assert.is_nil(H.read_file(path))
    assert.are.same({ 0, "", "" }, { H.sh("ls " .. dir) })
  end)

  it("gives every bad method call its message", function()
    no_leaks(function()
      local c, s, l = pair(dir .. "/s")
      local fd = s:fd()
      local many = {}
      for i = 1, 65 do many[i] = 0 end
      local cases = {
        { { s:accept() }, "Error, socket " .. fd .. " is not listening" },
        { { l:send("x") }, "Error, socket " .. l:fd() .. " is not connected" },
        { { l:recv() }, "Error, socket " .. l:fd() .. " is not connected" },
        { { s:send() }, "Error, bad argument #2 to 'send' (string expected)" },
        { { s:send("x", 1) }, "Error, bad argument #3 to 'send' (list of descriptors expected)" },
        { { s:send("x", { -1 }) }, "Error, bad argument #3 to 'send' (list of descriptors expected)" },
        { { s:send("x", many) }, "Error, more than 64 descriptors given to 'send'" },
        { { s:send("", { 0 }) }, "Error, descriptors need at least one byte of data" },
        { { s:send("x", nil, "host") }, "Error, bad argument #4 to 'send' (UNIX address expected)" },
        { { s:send("x", { 999 }) }, "Error, failed to send on " .. fd .. ": Bad file descriptor" },
        { { s:recv(0) }, "Error, bad argument #2 to 'recv' (size from 1 to 1048576 expected)" },
        { { s:recv(1048577) }, "Error, bad argument #2 to 'recv' (size from 1 to 1048576 expected)" },
        { { s.recv(1) }, "Error, bad argument #1 to 'recv' (socket expected)" },
      }
      for i, case in ipairs(cases) do
        assert.are.same({ nil, case[2] }, case[1], "case " .. i)
      end
      c:close()
      assert.are.same({ nil, "Error, failed to send on " .. fd .. ": Broken pipe" },
        { s:send("x") })
      s:close(); l:close()
      for _, m in ipairs({ "accept", "send", "recv", "name", "fd", "close" }) do
        assert.are.same({ nil, "Error, the socket is closed" }, { s[m](s) })
      end
      assert.are.same({ nil, "Error, the socket is closed" }, { sv.wait(0, s) })
      assert.are.equal("runwright.supervise.socket (closed)", tostring(s))
    end)
  end)
end)
