local rw = require "runwright"
local H = require "helpers"
local unpack = H.unpack
local lfs = require "lfs"

-- POSIX record locks belong to the process: reading a lock file in this process
-- (io.open and close) would release a lock it holds, so files are read after closing.

local O_CLOEXEC = 524288
local O_RDONLY_NONBLOCK = 2048
local LINE = "^locked by: (%d+), at: (%d+)\n$"

-- The process id in a lock file's line.
local function line_pid(path)
  local pid = H.read_file(path):match(LINE)
  return tonumber(pid)
end

local function lock_lines(fd)
  return H.fdinfo(fd).locks
end

-- Seconds of CLOCK_MONOTONIC, where a tool on the machine can read them (without any
-- preloaded checker, which is there for the module, not for that tool).
local function monotonic()
  local rc, o = H.sh("LD_PRELOAD= perl -MTime::HiRes=clock_gettime,CLOCK_MONOTONIC -e 'print int clock_gettime(CLOCK_MONOTONIC)'")
  if rc == 0 then return tonumber(o) end
end

-- Child code that reports its own process id into the file at path.
local function pid_writer(path)
  return string.format([[
    local f = io.open("/proc/self/stat"); local pid = f:read("*l"):match("^%%d+"); f:close()
    local function mark(s) local m = io.open(%q, "a"); m:write(s, "\n"); m:close() end
  ]], path)
end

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

describe("waitlock", function()
  local dir
  before_each(function() dir = H.tmpdir("lock") end)
  after_each(function()
    H.sh("chmod -R u+rwx " .. dir)
    H.rmtree(dir)
  end)

  it("returns a single nil for a missing, empty or non-string path", function()
    for _, args in ipairs({ { n = 0 }, { n = 1, "" }, { n = 1, 5 }, { n = 1, nil }, { n = 1, {} } }) do
      local r = { n = select("#", rw.waitlock(unpack(args, 1, args.n))) }
      assert.are.equal(1, r.n)
      assert.is_nil((rw.waitlock(unpack(args, 1, args.n))))
    end
  end)

  it("reports a lock file that cannot be created", function()
    H.no_leaks(function()
      local p = dir .. "/missing/lock"
      assert.are.same({ nil, "cannot create '" .. p .. "': No such file or directory" }, { rw.waitlock(p) })
      H.write_file(dir .. "/file", "")
      p = dir .. "/file/lock"
      assert.are.same({ nil, "cannot create '" .. p .. "': Not a directory" }, { rw.waitlock(p) })
    end)
    assert(lfs.mkdir(dir .. "/ro"))
    assert.are.equal(0, (H.sh("chmod 555 " .. dir .. "/ro")))
    local p = dir .. "/ro/lock"
    if H.is_root() then
      local fd = rw.waitlock(p)
      assert.is_number(fd)
      rw.closefd(fd)
    else
      assert.are.same({ nil, "cannot create '" .. p .. "': Permission denied" }, { rw.waitlock(p) })
    end
  end)

  it("creates the file with the creator's line and locks ten bytes through a write-only descriptor", function()
    local p = dir .. "/lock"
    local before = monotonic()
    local fd = rw.waitlock(p)
    local after = monotonic()
    assert.is_number(fd)
    local info = H.fdinfo(fd)
    assert.are.equal(1, info.flags % 4)
    assert.is_true(H.has_bit(info.flags, O_CLOEXEC))
    assert.are.equal(0, info.pos)
    assert.are.equal(1, #info.locks)
    assert.matches("^1: POSIX%s+ADVISORY%s+WRITE%s+" .. H.pid() .. " %S+ 0 9$", info.locks[1])
    assert.are.same({ nil, "Error, failed to read " .. fd .. ": Bad file descriptor" }, { rw.readfd(fd, 100) })
    assert.is_true(rw.closefd(fd))
    local content = H.read_file(p)
    local pid, at = content:match(LINE)
    assert.are.equal(H.pid(), tonumber(pid), content)
    if before then
      assert.is_true(tonumber(at) >= before and tonumber(at) <= after, content)
    else
      assert.is_true(tonumber(at) <= H.now() + 1, content)
    end
    local _, mode = H.sh("stat -c %a " .. p)
    assert.are.equal(H.band(420, 4095 - H.umask()), tonumber(mode, 8))
  end)

  it("opens an existing file for reading and writing and never changes it", function()
    local p = dir .. "/lock"
    H.write_file(p, "locked by: 1, at: 2\nmore")
    local fd = rw.waitlock(p)
    assert.is_number(fd)
    assert.are.equal(2, H.fdinfo(fd).flags % 4)
    assert.is_true(H.has_bit(H.fdinfo(fd).flags, O_CLOEXEC))
    assert.are.equal(1, #lock_lines(fd))
    assert.are.same({ "locked by: 1, at: 2\nmore", 24 }, { rw.readfd(fd, 100) })
    rw.closefd(fd)
    assert.are.equal("locked by: 1, at: 2\nmore", H.read_file(p))
  end)

  it("pauses once for a file shorter than ten bytes, not for a longer one", function()
    for _, content in ipairs({ "", "123456789" }) do
      local p = dir .. "/short" .. #content
      H.write_file(p, content)
      local t0 = H.now()
      local fd = rw.waitlock(p)
      local waited = H.now() - t0
      assert.is_number(fd)
      rw.closefd(fd)
      assert.is_true(waited >= 0.13, "waited " .. waited)
      assert.are.equal(content, H.read_file(p))
    end
    -- ten calls that each paused would take 1.5 s
    local p = dir .. "/full"
    H.write_file(p, "0123456789")
    local t0 = H.now()
    for _ = 1, 10 do rw.closefd(assert(rw.waitlock(p))) end
    assert.is_true(H.now() - t0 < 0.75)
  end)

  it("gives one process a second descriptor at once; closing either releases the lock", function()
    local p, mark = dir .. "/lock", dir .. "/mark"
    local fd1 = assert(rw.waitlock(p))
    local fd2 = assert(rw.waitlock(p))
    assert.are_not.equal(fd1, fd2)
    local h = H.lua_bg(pid_writer(mark) .. string.format([[
      local fd = rw.waitlock(%q)
      mark("got " .. pid)
      rw.closefd(fd)
    ]], p))
    H.sh("sleep 0.3")
    assert.is_nil(H.read_file(mark))
    rw.closefd(fd2)
    local rc, _, err = H.lua_wait(h, 10000)
    assert.are.equal(0, rc, err)
    assert.matches("^got %d+\n$", H.read_file(mark))
    rw.closefd(fd1)
    assert.are.equal(H.pid(), line_pid(p))
  end)

  it("makes a second process wait until the holder ends, and keeps the creator's line", function()
    local p, mark = dir .. "/lock", dir .. "/mark"
    local h = H.lua_bg(pid_writer(mark) .. string.format([[
      local fd = rw.waitlock(%q)
      mark(pid)
      os.execute("sleep 1")
    ]], p))
    local holder = H.wait_pid(mark)
    assert.is_number(holder)
    local t0 = H.now()
    local fd = rw.waitlock(p)
    local waited = H.now() - t0
    assert.is_number(fd)
    assert.is_true(waited >= 0.2, "waited " .. waited)
    local rc, _, err = H.lua_wait(h, 10000)
    assert.are.equal(0, rc, err)
    rw.closefd(fd)
    assert.are.equal(holder, line_pid(p))
  end)

  it("never lets contending processes hold the lock at the same time", function()
    local p, log, pids = dir .. "/lock", dir .. "/log", dir .. "/pids"
    local script = dir .. "/worker.lua"
    H.write_file(script, 'rw = require "runwright"\n' .. pid_writer(pids) .. string.format([[
      mark(pid)
      for _ = 1, 20 do
        local fd = assert(rw.waitlock(%q))
        local f = io.open(%q, "a"); f:write("enter ", pid, "\n"); f:close()
        local t = os.clock() + 0.002
        while os.clock() < t do end
        f = io.open(%q, "a"); f:write("leave ", pid, "\n"); f:close()
        rw.closefd(fd)
      end
    ]], p, log, log))
    local cmd = {}
    for i = 1, 5 do cmd[i] = string.format("timeout 60 %s %s &", H.lua, script) end
    local rc, _, err = H.sh(table.concat(cmd, " ") .. " wait")
    assert.are.equal(0, rc, err)
    local workers = {}
    for pid in H.read_file(pids):gmatch("%d+") do workers[tonumber(pid)] = 0 end
    local lines = {}
    for l in H.read_file(log):gmatch("[^\n]+") do lines[#lines + 1] = l end
    assert.are.equal(200, #lines)
    for i = 1, #lines, 2 do
      local who = lines[i]:match("^enter (%d+)$")
      assert.is_truthy(who, lines[i])
      assert.are.equal("leave " .. who, lines[i + 1], "line " .. i + 1)
      workers[tonumber(who)] = workers[tonumber(who)] + 1
    end
    local n = 0
    for _, count in pairs(workers) do
      n = n + 1
      assert.are.equal(20, count)
    end
    assert.are.equal(5, n)
    assert.is_truthy(workers[line_pid(p)])
  end)

  it("ends soon with a message for an entry that is no regular file it may write", function()
    -- a pty of our own: perl opens /dev/ptmx, unlocks its slave and holds it open
    local pty_out = H.tmpname("pty")
    H.sh(string.format([[perl -e 'open(my $m, "+<", "/dev/ptmx") or die "ptmx: $!";
      my $z = pack("i", 0); ioctl($m, 0x40045431, $z) or die "unlock: $!";
      my $n = pack("I", 0); ioctl($m, 0x80045430, $n) or die "number: $!";
      $| = 1; print "$$ /dev/pts/", unpack("I", $n), "\n"; sleep 60' >%s 2>&1 </dev/null &]], pty_out))
    local line = H.wait_until(function() return (H.read_file(pty_out) or ""):match("^%d+ %S+\n") end, 10000)
    assert.is_truthy(line, H.read_file(pty_out))
    local perl, pty = line:match("^(%d+) (%S+)")
    finally(function()
      H.sh("kill " .. perl)
      os.remove(pty_out)
    end)
    local target = dir .. "/target"
    H.write_file(target, "0123456789")
    H.write_file(dir .. "/readonly", "0123456789")
    assert.are.equal(0, (H.sh("chmod 444 " .. dir .. "/readonly")))
    assert(lfs.mkdir(dir .. "/isdir"))
    assert(lfs.link("nowhere", dir .. "/dangling", true))
    assert(lfs.link(target, dir .. "/tofile", true))
    assert(lfs.link(pty, dir .. "/topty", true))
    assert.are.equal(0, (H.sh("mkfifo " .. dir .. "/fifo")))
    local ELOOP, EINVAL = "Too many levels of symbolic links", "Invalid argument"
    local cases = {
      { dir .. "/isdir", "Is a directory" },
      { dir .. "/dangling", ELOOP },
      { dir .. "/tofile", ELOOP },
      { dir .. "/topty", ELOOP },
      { dir .. "/fifo", EINVAL },
      { pty, EINVAL },
      { dir .. "/readonly", not H.is_root() and "Permission denied" },
    }
    local paths = {}
    for i, c in ipairs(cases) do paths[i] = c[1] end
    -- in a session of its own without a terminal, which opening a pty would give it
    local rc, out, err = H.run_lua(string.format([[
      local function tty()
        local f = io.open("/proc/self/stat") local s = f:read("*l") f:close()
        return s:match("^%%d+ %%b() %%S+ %%S+ %%S+ %%S+ (%%S+)")
      end
      io.write(tty(), "\n")
      for _, p in ipairs({ %s }) do
        local a, b = rw.waitlock(p)
        io.write(type(a), ":", tostring(b), "\n")
      end
      io.write(tty(), "\n")
    ]], table.concat((function()
      local q = {}
      for i, p in ipairs(paths) do q[i] = string.format("%q", p) end
      return q
    end)(), ", ")), { prefix = "timeout 30 setsid -w" })
    assert.are.equal(0, rc, err)
    local want = { "0" }
    for _, c in ipairs(cases) do
      want[#want + 1] = c[2] and ("nil:cannot open '" .. c[1] .. "': " .. c[2]) or "number:nil"
    end
    want[#want + 1] = "0"
    assert.are.equal(table.concat(want, "\n") .. "\n", out)
    -- the target of the link is as it was
    assert.are.equal("0123456789", H.read_file(target))
    assert.is_nil(lfs.symlinkattributes(dir .. "/nowhere"))
  end)

  it("looks before it opens: no second link, fifo or kernel file, each left as it was", function()
    local target, fifo, mark = dir .. "/target", dir .. "/fifo", dir .. "/mark"
    H.write_file(target, "0123456789")
    assert(lfs.link(target, dir .. "/second"))
    local release = waiting_writer(fifo, mark)
    local cases = {
      { dir .. "/second", "Too many links" },
      { fifo, "Invalid argument" },
      { "/proc/self/status", "Invalid argument" },
    }
    H.no_leaks(function()
      for _, c in ipairs(cases) do
        assert.are.same({ n = 2, nil, "cannot open '" .. c[1] .. "': " .. c[2] }, H.pack(rw.waitlock(c[1])))
      end
    end)
    assert.are.same({ "0123456789", 10 }, { H.read_file(target), lfs.attributes(target, "size") })
    assert.is_nil(H.read_file(mark), "the fifo was opened")
    assert.is_true(release())
  end)

  it("refuses another user's file in a sticky directory anyone may write, never the caller's own", function()
    local shared = dir .. "/shared"
    assert(lfs.mkdir(shared))
    assert.are.equal(0, (H.sh("chmod 1777 " .. shared)))
    local own = shared .. "/own"
    H.write_file(own, "mine")
    assert.is_true(rw.closefd(assert(rw.waitlock(own))))
    if not H.is_root() then return pending("a file of another user needs root to make") end
    local other = shared .. "/other"
    H.write_file(other, "theirs")
    assert.are.equal(0, (H.sh("chown 65534:65534 " .. other)))
    H.no_leaks(function()
      assert.are.same({ n = 2, nil, "cannot open '" .. other .. "': Permission denied" }, H.pack(rw.waitlock(other)))
    end)
    assert.are.same({ "theirs", 6 }, { H.read_file(other), lfs.attributes(other, "size") })
    -- where its owner may not remove it, it is taken
    assert.are.equal(0, (H.sh("chmod 755 " .. shared)))
    assert.is_true(rw.closefd(assert(rw.waitlock(other))))
  end)

  it("waits out an entry that another process replaces", function()
    local p = dir .. "/lock"
    assert(lfs.mkdir(p))
    H.sh(string.format("(sleep 0.3; rmdir %s) >/dev/null 2>&1 &", p))
    local rc, out, err = H.run_lua(pid_writer(dir .. "/pid") .. string.format([[
      mark(pid)
      io.write(type(rw.waitlock(%q)))
    ]], p), { prefix = "timeout 30" })
    assert.are.equal(0, rc, err)
    assert.are.equal("number", out)
    assert.are.equal(tonumber(H.read_file(dir .. "/pid")), line_pid(p))
  end)

  it("closes the descriptor and reports a lock the system refuses", function()
    -- a deadlock: the child holds l1 and waits for l2, which this process holds
    local l1, l2, mark = dir .. "/l1", dir .. "/l2", dir .. "/mark"
    local fd2 = assert(rw.waitlock(l2))
    local h = H.lua_bg(pid_writer(mark) .. string.format([[
      local a = assert(rw.waitlock(%q))
      mark(pid)
      local b = assert(rw.waitlock(%q))
    ]], l1, l2))
    local child = H.wait_pid(mark)
    assert.is_number(child)
    local blocked = H.wait_until(function()
      return (H.read_file("/proc/locks") or ""):match("%d+: %-> POSIX%s+ADVISORY%s+WRITE%s+" .. child .. " ")
    end, 10000)
    assert.is_truthy(blocked)
    H.no_leaks(function()
      assert.are.same({ nil, "failed to lock file " .. l1 .. ": Resource deadlock avoided" }, { rw.waitlock(l1) })
    end)
    rw.closefd(fd2)
    local rc, _, err = H.lua_wait(h, 10000)
    assert.are.equal(0, rc, err)
  end)
end)
