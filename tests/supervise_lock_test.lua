-- runwright.supervise: the lock attempt that names the holder.
-- POSIX record locks belong to the process: this process never opens a lock file it
-- holds other than through the lock (closing any descriptor of it would release it).
local rw = require "runwright"
local H = require "helpers"
local sv = require "runwright.supervise"
local lfs = require "lfs"

local LINE = "^locked by: (%d+), at: (%d+)\n$"
local O_RDONLY_NONBLOCK = 2048

-- A fifo at path whose writer waits in its open for a reader: any open of the fifo
-- lets it go on to write mark. Returns a function that opens the fifo itself and
-- tells whether the writer then went on, as it must.
local function waiting_writer(path, mark)
  assert.are.equal(0, (H.sh("mkfifo " .. path)))
  H.sh(string.format("(timeout 20 sh -c 'echo $$ >%s.pid; exec 3>%s; echo opened >%s') >/dev/null 2>&1 &",
    path, path, mark))
  local pid = H.wait_pid(path .. ".pid")
  assert.is_truthy(H.wait_until(function()
    return H.read_file("/proc/" .. tostring(pid) .. "/wchan") == "wait_for_partner"
  end, 5000), "the writer never waited in its open")
  return function()
    assert(rw.closefd(assert(rw.open(path, O_RDONLY_NONBLOCK))))
    return H.wait_until(function() return H.read_file(mark) == "opened\n" end, 5000)
  end
end

-- A background interpreter that takes the lock with take ("sv" or "waitlock"), writes
-- its pid into pidfile and holds the lock until killed.
local function holder(path, pidfile, take)
  return H.lua_bg(string.format([[
    local sv = require "runwright.supervise"
    local got = %q == "sv" and assert(sv.lock(%q)) or assert(rw.waitlock(%q))
    local f = io.open(%q, "w"); f:write(sv.pid(), "\n"); f:close()
    rw.msleep(30000)
  ]], take, path, path, pidfile), 40)
end

describe("lock", function()
  local dir
  before_each(function() dir = H.tmpdir("svlock") end)
  after_each(function() H.rmtree(dir) end)

  it("takes the lock on the first ten bytes and writes the holder's line", function()
    local path = dir .. "/lock"
    local lk = assert(sv.lock(path))
    assert.is_truthy(tostring(lk):match("^runwright%.supervise%.lock %(fd %d+%)$"))
    local info = H.fdinfo(lk:fd())
    assert.are.equal(1, #info.locks)
    assert.is_truthy(info.locks[1]:match("POSIX%s+ADVISORY%s+WRITE%s+" .. H.pid() .. "%s+%S+%s+0%s+9$"),
      info.locks[1])
    assert.is_true(lk:close())
    local pid = H.read_file(path):match(LINE)
    assert.are.equal(H.pid(), tonumber(pid))
  end)

  it("tells who holds it, as the kernel's lock says, whichever call took it", function()
    for _, take in ipairs({ "sv", "waitlock" }) do
      local path, pidfile = dir .. "/" .. take, dir .. "/" .. take .. ".pid"
      H.write_file(path, "locked by: 1, at: 1\n") -- the text is not what names the holder
      local h = holder(path, pidfile, take)
      local pid = H.wait_pid(pidfile)
      assert.is_not_nil(pid)
      assert.are.same({ false, pid, "Error, '" .. path .. "' is locked by " .. pid }, { sv.lock(path) })
      rw.kill(pid, 9)
      H.lua_wait(h, 10000)
      local lk = assert(sv.lock(path))
      lk:close()
    end
  end)

  it("is the process's: a second attempt in the process succeeds", function()
    local path = dir .. "/lock"
    local a = assert(sv.lock(path))
    local b = assert(sv.lock(path))
    assert.is_true(a:close())
    assert.is_true(b:close())
  end)

  it("is not kept by a child the holder started", function()
    local path, pidfile = dir .. "/lock", dir .. "/child.pid"
    local h = H.lua_bg(string.format([[
      local sv = require "runwright.supervise"
      local lk = assert(sv.lock(%q))
      local c = assert(sv.start{ "sleep", "30", keepfds = true, group = "session" })
      local f = io.open(%q, "w"); f:write(c:pid(), "\n"); f:close()
      os.exit(0)
    ]], path, pidfile))
    local child = H.wait_pid(pidfile)
    local rc, _, err = H.lua_wait(h, 10000)
    assert.are.equal(0, rc, err)
    local lk = assert(sv.lock(path))
    lk:close()
    rw.kill(child, 9)
  end)

  it("is released when its object is collected", function()
    local path, out = dir .. "/lock", dir .. "/out"
    do
      assert(sv.lock(path)) -- dropped at once
    end
    collectgarbage()
    collectgarbage()
    local rc, o, err = H.run_lua(string.format([[
      local sv = require "runwright.supervise"
      io.write(tostring(sv.lock(%q) ~= false))
    ]], path))
    assert.are.same({ 0, "true" }, { rc, o }, err)
    os.remove(out)
  end)

  it("opens only a regular file, never through a link, never waiting on a FIFO", function()
    H.no_leaks(function()
      H.write_file(dir .. "/target", "")
      assert.are.equal(0, (H.sh("ln -s target " .. dir .. "/link && mkfifo " .. dir .. "/fifo")))
      local cases = {
        { dir .. "/link", "Error, cannot open '" .. dir .. "/link': Too many levels of symbolic links" },
        { dir, "Error, cannot open '" .. dir .. "': Is a directory" },
        { dir .. "/fifo", "Error, '" .. dir .. "/fifo' is not a regular file" },
        { "/dev/null", "Error, '/dev/null' is not a regular file" },
        { dir .. "/no/lock", "Error, cannot open '" .. dir .. "/no/lock': No such file or directory" },
      }
      for _, c in ipairs(cases) do
        assert.are.same({ n = 2, nil, c[2] }, H.pack(sv.lock(c[1])), c[1])
      end
      assert.are.equal("", H.read_file(dir .. "/target"))
    end)
  end)

  it("looks before it opens: no second link, fifo, device or kernel file, each left as it was", function()
    local target, fifo, mark = dir .. "/target", dir .. "/fifo", dir .. "/mark"
    H.write_file(target, "0123456789")
    assert(lfs.link(target, dir .. "/second"))
    assert(lfs.link("/dev/null", dir .. "/tonull", true))
    local release = waiting_writer(fifo, mark)
    local cases = {
      { dir .. "/second", "Error, '" .. dir .. "/second' has more than one link" },
      { dir .. "/tonull", "Error, cannot open '" .. dir .. "/tonull': Too many levels of symbolic links" },
      { fifo, "Error, '" .. fifo .. "' is not a regular file" },
      { "/proc/self/status", "Error, '/proc/self/status' is not a regular file" },
    }
    H.no_leaks(function()
      for _, c in ipairs(cases) do
        assert.are.same({ n = 2, nil, c[2] }, H.pack(sv.lock(c[1])), c[1])
      end
    end)
    assert.are.same({ "0123456789", 10 }, { H.read_file(target), lfs.attributes(target, "size") })
    H.sh("sleep 0.2")
    assert.is_nil(H.read_file(mark), "the fifo was opened")
    assert.is_true(release())
  end)

  it("refuses another user's file in a sticky directory anyone may write, never the caller's own", function()
    local shared = dir .. "/shared"
    assert(lfs.mkdir(shared))
    assert.are.equal(0, (H.sh("chmod 1777 " .. shared)))
    local own = shared .. "/own"
    H.write_file(own, "mine")
    assert.is_true(assert(sv.lock(own)):close())
    assert.are.equal(H.pid(), tonumber((H.read_file(own):match(LINE))))
    if not H.is_root() then return pending("a file of another user needs root to make") end
    local other = shared .. "/other"
    H.write_file(other, "theirs")
    assert.are.equal(0, (H.sh("chown 65534:65534 " .. other)))
    H.no_leaks(function()
      assert.are.same({ n = 2, nil, "Error, '" .. other .. "' belongs to another user in a sticky directory" },
        H.pack(sv.lock(other)))
    end)
    assert.are.same({ "theirs", 6 }, { H.read_file(other), lfs.attributes(other, "size") })
    -- where its owner may not remove it, it is taken
    assert.are.equal(0, (H.sh("chmod 755 " .. shared)))
    assert.is_true(assert(sv.lock(other)):close())
  end)

  it("refuses a path that is no non-empty string, and a closed lock", function()
    for _, v in ipairs({ H.pack(), H.pack(""), H.pack(5), H.pack({}), H.pack("a\0b") }) do
      assert.are.same({ n = 2, nil, "Error, bad argument #1 to 'lock' (path expected)" },
        H.pack(sv.lock(H.unpack(v, 1, v.n))))
    end
    local lk = assert(sv.lock(dir .. "/lock"))
    assert.is_true(lk:close())
    assert.are.same({ nil, "Error, the lock is closed" }, { lk:fd() })
    assert.are.same({ nil, "Error, the lock is closed" }, { lk:close() })
    assert.are.same({ nil, "Error, bad argument #1 to 'fd' (lock expected)" }, { lk.fd(3) })
  end)
end)
