-- runwright.supervise: a child's readiness, by notification datagrams and by a line
-- on a descriptor the plan names.
local rw = require "runwright"
local H = require "helpers"
local sv = require "runwright.supervise"

local O_NONBLOCK, O_CLOEXEC = 2048, 524288

-- Sends each argument as one datagram to NOTIFY_SOCKET, from the interpreter's process.
local SENDER = [[
local sv = require "runwright.supervise"
local d = assert(sv.datagram())
for _, m in ipairs(arg) do assert(d:send((m:gsub("\\n", "\n")), nil, os.getenv("NOTIFY_SOCKET"))) end
]]

local dir, sender
local function sends(...)
  local words = {}
  for i, m in ipairs({ ... }) do words[i] = H.shell_quote(m) end
  return H.lua .. " " .. sender .. " " .. table.concat(words, " ")
end

-- Waits on the sources until n events came (at most 10 s); returns them.
local function events(n, ...)
  local got = {}
  for _ = 1, 100 do
    for _, e in ipairs(assert(sv.wait(100, ...))) do got[#got + 1] = e end
    if #got >= n then break end
  end
  return got
end

local function setup()
  before_each(function()
    dir = H.tmpdir("svnotify")
    sender = dir .. "/send.lua"
    H.write_file(sender, SENDER)
  end)
  after_each(function() H.rmtree(dir) end)
end

-- No descriptor or child left behind, counted from a collected heap: what an earlier
-- failure left to the collector must not close in the middle.
local function no_leaks(fn)
  collectgarbage()
  collectgarbage()
  return H.no_leaks(fn)
end

describe("notification", function()
  setup()

  it("names a socket in the child's environment and reports what the child sends", function()
    no_leaks(function()
      local c = assert(sv.start{ "sh", "-c", "exec " .. sends("READY=1\\nSTATUS=serving 3 clients\\nMAINPID=4242",
        "WATCHDOG=1", "STOPPING=1\\nRELOADING=1\\nERRNO=5\\nX-CUSTOM=a=b\\nno assignment\\n"),
        env = { NOTIFY_SOCKET = "/run/elsewhere" }, notify = true })
      local n = assert(c:notify())
      assert.is_truthy(tostring(n):match("^runwright%.supervise%.notify %(fd %d+%)$"))
      local got = events(3, n)
      local pid = c:pid()
      assert.are.same({
        { kind = "notify", pid = pid, message = "READY=1\nSTATUS=serving 3 clients\nMAINPID=4242",
          ready = true, status = "serving 3 clients", mainpid = 4242,
          fields = { READY = "1", STATUS = "serving 3 clients", MAINPID = "4242" } },
        { kind = "notify", pid = pid, message = "WATCHDOG=1", watchdog = true, fields = { WATCHDOG = "1" } },
        { kind = "notify", pid = pid, message = "STOPPING=1\nRELOADING=1\nERRNO=5\nX-CUSTOM=a=b\nno assignment\n",
          stopping = true, reloading = true,
          fields = { STOPPING = "1", RELOADING = "1", ERRNO = "5", ["X-CUSTOM"] = "a=b" } },
      }, got)
      assert.are.equal("exit", events(1, c)[1].kind)
      assert.is_true(n:close())
      c:close()
    end)
  end)

  it("gives the name as an abstract socket the child can reach under another uid", function()
    if not H.is_root() then return pending("starting a child as another uid needs root") end
    no_leaks(function()
      assert.are.equal(0, (H.sh("chmod 755 " .. dir)))
      local c = assert(sv.start{ "sh", "-c", 'echo "$NOTIFY_SOCKET"; exec ' .. sends("READY=1"),
        notify = true, uid = 65534, gid = 65534, stdout = "pipe" })
      local n = assert(c:notify())
      local got = events(1, n)
      assert.are.same({ { kind = "notify", pid = c:pid(), message = "READY=1", ready = true,
        fields = { READY = "1" } } }, got)
      assert.is_truthy(rw.readfd(c:fd("stdout"), 100):match("^@%x+\n$"))
      events(1, c)
      n:close(); c:close()
    end)
  end)

  it("refuses what another process sends, its own children included", function()
    no_leaks(function()
      -- The child names its socket, waits for a line, lets a child of its own send,
      -- then sends itself.
      local c = assert(sv.start{ "sh", "-c", 'echo "$NOTIFY_SOCKET"; read x; ' .. sends("STATUS=grandchild") ..
        "; exec " .. sends("STATUS=child"), notify = true, stdin = "pipe", stdout = "pipe" })
      local n = assert(c:notify())
      local name = rw.readfd(c:fd("stdout"), 100):match("^(@%x+)\n$")
      assert.is_not_nil(name)
      -- This process, and a stranger, claim the child's readiness.
      local d = assert(sv.datagram())
      assert.are.equal(7, d:send("READY=1", nil, name))
      assert.are.equal(0, (H.sh("NOTIFY_SOCKET=" .. name .. " " .. sends("READY=1\\nSTATUS=stranger"))))
      assert.are.same({}, sv.wait(200, n))
      rw.writefd(c:fd("stdin"), "go\n")
      local got = events(1, n)
      assert.are.same({ { kind = "notify", pid = c:pid(), message = "STATUS=child", status = "child",
        fields = { STATUS = "child" } } }, got)
      assert.are.same({}, sv.wait(100, n))
      d:close(); n:close()
      events(1, c)
      c:close()
    end)
  end)

  it("hears the processes of the child's cgroup while they are in it, naming the sender", function()
    local g, path
    local why = {}
    for _, base in ipairs({ "/sys/fs/cgroup/unified", "/sys/fs/cgroup" }) do
      path = string.format("%s/rw-notify-%d-%d", base, H.pid(), math.random(1e6))
      g = sv.cgroup(path, true)
      if g then break end
      why[#why + 1] = select(2, sv.cgroup(path, true))
    end
    if not g then return pending("no writable cgroup2: " .. table.concat(why, "; ")) end
    -- The child forks a member that says its pid and socket, sends, and stays until told.
    local member = dir .. "/member.lua"
    H.write_file(member, [[
local sv = require "runwright.supervise"
io.stdout:write(sv.pid(), " ", os.getenv("NOTIFY_SOCKET"), "\n")
io.stdout:flush()
assert(sv.datagram():send("STATUS=member", nil, os.getenv("NOTIFY_SOCKET")))
io.stdin:read("*l")
]])
    local c = assert(sv.start{ "sh", "-c", H.lua .. " " .. member .. "; exit 0", cgroup = path, notify = true,
      stdin = "pipe", stdout = "pipe" })
    local n = assert(c:notify())
    local pid, name = rw.readfd(c:fd("stdout"), 100):match("^(%d+) (@%x+)\n$")
    pid = tonumber(pid)
    assert.are_not.equal(c:pid(), pid)
    assert.are.same({ { kind = "notify", pid = c:pid(), sender = pid, message = "STATUS=member", status = "member",
      fields = { STATUS = "member" } } }, events(1, n))
    -- Outside the cgroup nobody is heard still.
    assert.are.equal(0, (H.sh("NOTIFY_SOCKET=" .. name .. " " .. sends("STATUS=stranger"))))
    assert.are.same({}, sv.wait(200, n))
    rw.writefd(c:fd("stdin"), "\n")
    events(1, c)
    n:close(); c:close(); g:close()
    assert.is_true(os.remove(path))
  end)

  it("closes descriptors a datagram brings, and tells a cut one", function()
    no_leaks(function()
      local c = assert(sv.start{ "sh", "-c", 'echo "$NOTIFY_SOCKET"; read x', notify = true,
        stdin = "pipe", stdout = "pipe" })
      local n = assert(c:notify())
      local name = rw.readfd(c:fd("stdout"), 100):match("^(@%x+)\n$")
      -- Only the child itself is heard: this process is not, and its descriptors go.
      local d = assert(sv.datagram())
      local before = H.fd_count()
      assert.are.equal(11, d:send("FDSTORE=1\nX", { d:fd(), d:fd() }, name))
      assert.are.same({}, sv.wait(100, n))
      assert.are.equal(before, H.fd_count())
      d:close()
      rw.writefd(c:fd("stdin"), "\n")
      events(1, c)
      n:close(); c:close()
    end)
  end)
end)

describe("readiness by descriptor", function()
  setup()
  it("tells ready once, when the child writes a line to the plan's descriptor", function()
    no_leaks(function()
      for _, fd in ipairs({ 3, 5, 9 }) do
        local c = assert(sv.start{ "sh", "-c", string.format(
          "grep -h ^flags /proc/$$/fdinfo/%d; printf rea >&%d; sleep 0.1; printf 'dy\\nmore\\n' >&%d; exec sleep 5",
          fd, fd, fd),
          ready_fd = fd, stdout = "pipe" })
        local n = assert(c:notify())
        local got = events(1, n)
        assert.are.same({ { kind = "ready", pid = c:pid(), ready = true } }, got)
        assert.are.same({}, sv.wait(50, n))
        -- The child's end is its own: blocking, kept across its exec.
        local flags = tonumber(rw.readfd(c:fd("stdout"), 100):match("^flags:%s*(%d+)"), 8)
        assert.is_false(H.has_bit(flags, O_NONBLOCK))
        assert.is_false(H.has_bit(flags, O_CLOEXEC))
        c:stop(0)
        n:close(); c:close()
      end
    end)
  end)

  it("tells not ready when the child closes it without a whole line", function()
    no_leaks(function()
      local c = assert(sv.start{ "sh", "-c", "printf half >&4", ready_fd = 4 })
      local n = assert(c:notify())
      assert.are.same({ { kind = "ready", pid = c:pid(), ready = false } }, events(1, n))
      events(1, c)
      assert.are.same({}, sv.wait(0, n))
      n:close(); c:close()
    end)
  end)

  it("gives notification and descriptor in one object", function()
    no_leaks(function()
      local c = assert(sv.start{ "sh", "-c", "echo >&3; exec " .. sends("READY=1"), ready_fd = 3, notify = true })
      local n = assert(c:notify())
      local got = events(2, n)
      table.sort(got, function(a, b) return a.kind < b.kind end)
      assert.are.same({
        { kind = "notify", pid = c:pid(), message = "READY=1", ready = true, fields = { READY = "1" } },
        { kind = "ready", pid = c:pid(), ready = true },
      }, got)
      events(1, c)
      n:close(); c:close()
    end)
  end)
end)

describe("readiness failures", function()
  it("gives every failure its message", function()
    no_leaks(function()
      local c = assert(sv.start{ "true" })
      local pid = c:pid()
      assert.are.same({ nil, "Error, child " .. pid .. " has no readiness to hand out" }, { c:notify() })
      events(1, c)
      c:close()
      assert.are.same({ nil, "Error, the child is closed" }, { c:notify() })
      local r = assert(sv.start{ "true", ready_fd = 3 })
      local n = assert(r:notify())
      assert.are.same({ nil, "Error, child " .. r:pid() .. " has no readiness to hand out" }, { r:notify() })
      events(1, r)
      r:close()
      assert.is_true(n:close())
      assert.are.same({ nil, "Error, the notification is closed" }, { n:close() })
      assert.are.same({ nil, "Error, the notification is closed" }, { sv.wait(0, n) })
      assert.are.equal("runwright.supervise.notify (closed)", tostring(n))
      assert.are.same({ nil, "Error, bad argument #1 to 'close' (notification expected)" }, { n.close(c) })
      local cases = {
        { { notify = 1 }, "Error, bad field 'notify' to 'start' (boolean expected)" },
        { { ready_fd = 2 }, "Error, bad field 'ready_fd' to 'start' (descriptor from 3 expected)" },
        { { ready_fd = "3" .. "x" }, "Error, bad field 'ready_fd' to 'start' (descriptor from 3 expected)" },
        { { ready_fd = 1e7 }, "Error, failed to start 'true' (ready_fd): Bad file descriptor" },
        { { ready_fd = 2 ^ 31 - 1 }, "Error, bad field 'ready_fd' to 'start' (descriptor from 3 expected)" },
        { { ready_fd = 5, fds = { [5] = 1 } }, "Error, fields 'ready_fd' and 'fds' to 'start' both give descriptor 5" },
        { { ready_fd = 3, cwd = "/nonexistent-dir" },
          "Error, failed to start 'true' (cwd): No such file or directory" },
      }
      for i, case in ipairs(cases) do
        case[1][1] = "true"
        assert.are.same({ nil, case[2] }, { sv.start(case[1]) }, "case " .. i)
      end
    end)
  end)
end)
