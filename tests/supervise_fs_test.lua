-- runwright.supervise: pipes, FIFOs, modes and owners, syncs, whole writes and reads
-- that tell nothing yet from end of file.
local rw = require "runwright"
local H = require "helpers"
local sv = require "runwright.supervise"
local lfs = require "lfs"

local O_NONBLOCK, O_CLOEXEC = 2048, 524288

-- type, mode bits, uid and gid of the entry itself
local function entry(path)
  local r = H.pack(rw.statfile(path, true))
  return { r[1], r[3], r[9], r[10] }
end

local function id_of(flag, user)
  local rc, out = H.sh("id " .. flag .. " " .. (user or ""))
  assert.are.equal(0, rc)
  return (out:gsub("%s+$", ""))
end

local function closed_fd()
  local r, w = assert(sv.pipe())
  assert(rw.closefd(r))
  assert(rw.closefd(w))
  return r
end

describe("pipe", function()
  it("gives a read and a write end, close-on-exec, non-blocking as asked", function()
    for _, case in ipairs({ { H.pack(), false, false }, { H.pack(nil), false, false },
      { H.pack(false), false, false }, { H.pack(true), true, true },
      { H.pack("read"), true, false }, { H.pack("write"), false, true } }) do
      H.no_leaks(function()
        local res = H.pack(sv.pipe(H.unpack(case[1], 1, case[1].n)))
        assert.are.equal(2, res.n)
        local r, w = res[1], res[2]
        local rf, wf = H.fdinfo(r).flags, H.fdinfo(w).flags
        assert.are.same({ 0, 1, true, true, case[2], case[3] },
          { rf % 4, wf % 4, H.has_bit(rf, O_CLOEXEC), H.has_bit(wf, O_CLOEXEC),
            H.has_bit(rf, O_NONBLOCK), H.has_bit(wf, O_NONBLOCK) })
        assert.are.equal(5, sv.writeall(w, "hello"))
        assert.are.same({ "he", "llo" }, { sv.read(r, 2), sv.read(r) })
        assert(rw.closefd(r))
        assert(rw.closefd(w))
      end)
    end
  end)

  it("refuses another choice of ends", function()
    for _, v in ipairs({ "both", "", "READ", 1, {}, "read\0" }) do
      assert.are.same({ n = 2, nil, "Error, bad argument #1 to 'pipe' (boolean, 'read' or 'write' expected)" },
        H.pack(sv.pipe(v)))
    end
  end)
end)

describe("read", function()
  it("tells nothing yet, end of file and a failure apart by a word", function()
    local r, w = assert(sv.pipe("read"))
    assert.are.same({ n = 3, nil, "Error, failed to read(" .. r .. "): Resource temporarily unavailable",
      "again" }, H.pack(sv.read(r)))
    assert.are.equal(3, sv.writeall(w, "a\0b"))
    assert.are.same({ n = 1, "a\0b" }, H.pack(sv.read(r, 100)))
    assert(rw.closefd(w))
    assert.are.same({ n = 3, nil, "Error, end of file on " .. r, "eof" }, H.pack(sv.read(r)))
    assert(rw.closefd(r))
    local bad = closed_fd()
    assert.are.same({ n = 3, nil, "Error, failed to read(" .. bad .. "): Bad file descriptor", "error" },
      H.pack(sv.read(bad)))
    -- a directory: a failure, not end of file
    local fd = assert(rw.open("/", 0))
    assert.are.same({ n = 3, nil, "Error, failed to read(" .. fd .. "): Is a directory", "error" },
      H.pack(sv.read(fd)))
    assert(rw.closefd(fd))
  end)

  it("takes up to the size asked, 65536 bytes when none is given", function()
    local r, w = assert(sv.pipe())
    assert(rw.pipesize(w, 262144))
    local data = string.rep("0123456789abcdef", 8192) -- 131072 bytes
    assert.are.equal(#data, sv.writeall(w, data))
    assert.are.equal(data:sub(1, 65536), sv.read(r))
    assert.are.equal(data:sub(65537, 65537), sv.read(r, 1))
    assert.are.equal(data:sub(65538), sv.read(r, 33554432))
    assert(rw.closefd(r))
    assert(rw.closefd(w))
  end)

  it("refuses what is no descriptor or size", function()
    local want = function(pos, what)
      return { n = 2, nil, "Error, bad argument #" .. pos .. " to 'read' (" .. what .. " expected)" }
    end
    for _, c in ipairs({
      { H.pack(), want(1, "descriptor") }, { H.pack(-1), want(1, "descriptor") },
      { H.pack("x"), want(1, "descriptor") }, { H.pack(0.5), want(1, "descriptor") },
      { H.pack(0, 0), want(2, "size from 1 to 33554432") },
      { H.pack(0, 33554433), want(2, "size from 1 to 33554432") },
      { H.pack(0, "big"), want(2, "size from 1 to 33554432") },
      { H.pack(0, 1.5), want(2, "size from 1 to 33554432") },
    }) do
      assert.are.same(c[2], H.pack(sv.read(H.unpack(c[1], 1, c[1].n))))
    end
  end)
end)

describe("writeall", function()
  it("says how much went into a full pipe, at once or after its time-out", function()
    local r, w = assert(sv.pipe("write"))
    local cap = assert(rw.pipesize(w, 0))
    local msg = "Error, failed to write(" .. w .. "): Resource temporarily unavailable"
    assert.are.same({ n = 4, nil, msg, cap, "again" }, H.pack(sv.writeall(w, string.rep("x", cap + 1000))))
    assert.are.same({ n = 4, nil, msg, 0, "again" }, H.pack(sv.writeall(w, "y", 0)))
    assert.are.same({ n = 4, nil, "Error, timed out writing to " .. w, 0, "again" },
      H.pack(sv.writeall(w, "y", 30)))
    -- once there is room, a write goes on where the reader left it
    assert.are.equal(4096, #sv.read(r, 4096))
    assert.are.same({ n = 4, nil, msg, 4096, "again" }, H.pack(sv.writeall(w, string.rep("z", 5000))))
    assert.are.equal(0, sv.writeall(w, ""))
    local got = {}
    repeat
      local d = sv.read(r)
      got[#got + 1] = d
    until #table.concat(got) >= cap
    assert.are.equal(string.rep("x", cap - 4096) .. string.rep("z", 4096), table.concat(got))
    assert(rw.closefd(r))
    assert(rw.closefd(w))
  end)

  it("writes everything to a slow reader, waiting on a non-blocking end or blocking", function()
    local dir = H.tmpdir("svfs")
    local data = {}
    for i = 1, 40000 do data[i] = string.format("%07d\n", i) end
    data = table.concat(data) -- 320000 bytes, several pipes full
    for _, ends in ipairs({ "write", false }) do
      local out = dir .. "/out-" .. tostring(ends)
      local r, w = assert(sv.pipe(ends))
      local c = assert(sv.start{ "sh", "-c", "sleep 0.1; exec cat", stdin = r, stdout = { path = out } })
      assert(rw.closefd(r))
      assert.are.equal(#data, sv.writeall(w, data, ends and -1 or nil))
      assert(rw.closefd(w))
      local ev = assert(sv.wait(-1, c))
      assert.are.same({ "exit", 0 }, { ev[1].kind, ev[1].status })
      c:close()
      assert.are.equal(data, H.read_file(out))
    end
    H.rmtree(dir)
  end)

  it("reports a reader that went away, when SIGPIPE is taken, and a closed descriptor", function()
    local rc, out, err = H.run_lua([[
      local sv = require "runwright.supervise"
      local sigs = assert(sv.signals("PIPE"))
      local r, w = assert(sv.pipe())
      assert(rw.closefd(r))
      local a, b, c, d = sv.writeall(w, "data", 1000)
      local ev = sigs:read()
      io.write(tostring(a), "|", b, "|", c, "|", d, "|", #ev, "|", ev[1].signal, "|", w)
    ]])
    local w = out:match("(%d+)$")
    assert.are.same({ 0, "nil|Error, failed to write(" .. tostring(w) .. "): Broken pipe|0|error|1|PIPE|" .. tostring(w) },
      { rc, out }, err)
    local bad = closed_fd()
    assert.are.same({ n = 4, nil, "Error, failed to write(" .. bad .. "): Bad file descriptor", 0, "error" },
      H.pack(sv.writeall(bad, "x")))
  end)

  it("refuses what is no descriptor, string or time-out", function()
    local want = function(pos, what)
      return { n = 2, nil, "Error, bad argument #" .. pos .. " to 'writeall' (" .. what .. " expected)" }
    end
    for _, c in ipairs({
      { H.pack(), want(1, "descriptor") }, { H.pack(-1, "x"), want(1, "descriptor") },
      { H.pack({}, "x"), want(1, "descriptor") }, { H.pack(2.5, "x"), want(1, "descriptor") },
      { H.pack(1), want(2, "string") }, { H.pack(1, 5), want(2, "string") },
      { H.pack(1, {}), want(2, "string") },
      { H.pack(1, "x", -2), want(3, "time-out") }, { H.pack(1, "x", 0.5), want(3, "time-out") },
      { H.pack(1, "x", "soon"), want(3, "time-out") }, { H.pack(1, "x", true), want(3, "time-out") },
    }) do
      assert.are.same(c[2], H.pack(sv.writeall(H.unpack(c[1], 1, c[1].n))))
    end
  end)
end)

describe("fsync and fdatasync", function()
  it("sync a file, and fail on a pipe and a closed descriptor", function()
    local path = H.tmpname("sync")
    local fd = assert(rw.open(path, 66)) -- O_RDWR | O_CREAT
    assert.are.equal(4, sv.writeall(fd, "data"))
    local r, w = assert(sv.pipe())
    local bad = closed_fd()
    for _, name in ipairs({ "fsync", "fdatasync" }) do
      assert.are.same({ n = 1, true }, H.pack(sv[name](fd)))
      assert.are.same({ n = 2, nil, "Error, failed to " .. name .. "(" .. w .. "): Invalid argument" },
        H.pack(sv[name](w)))
      assert.are.same({ n = 2, nil, "Error, failed to " .. name .. "(" .. bad .. "): Bad file descriptor" },
        H.pack(sv[name](bad)))
      for _, v in ipairs({ H.pack(), H.pack(-1), H.pack("x"), H.pack(1.5), H.pack({}) }) do
        assert.are.same({ n = 2, nil, "Error, bad argument #1 to '" .. name .. "' (descriptor expected)" },
          H.pack(sv[name](H.unpack(v, 1, v.n))))
      end
    end
    assert(rw.closefd(fd))
    assert(rw.closefd(r))
    assert(rw.closefd(w))
    assert.are.equal("data", H.read_file(path))
    os.remove(path)
  end)
end)

describe("mkfifo, chmod and chown", function()
  local dir
  before_each(function() dir = H.tmpdir("svfs") end)
  after_each(function() H.rmtree(dir) end)

  it("make a FIFO with the mode asked, less the umask, 0600 when none is", function()
    local mask = H.umask()
    for i, m in ipairs({ { nil, 384 }, { 420, 420 }, { "0640", 416 }, { "777", 511 }, { "1777", 1023 } }) do
      local path = dir .. "/fifo" .. i
      assert.are.same({ n = 1, true }, H.pack(sv.mkfifo(path, m[1])))
      local e = entry(path)
      assert.are.same({ "pipe", m[2] - H.band(m[2], mask) }, { e[1], e[2] })
    end
    assert.are.same({ n = 2, nil, "Error, failed to mkfifo '" .. dir .. "/fifo1': File exists" },
      H.pack(sv.mkfifo(dir .. "/fifo1")))
    assert.are.same({ n = 2, nil, "Error, failed to mkfifo '" .. dir .. "/no/f': No such file or directory" },
      H.pack(sv.mkfifo(dir .. "/no/f", 384)))
  end)

  it("chmod sets exactly the mode given, through links on the way but not a last one", function()
    local file, sub = dir .. "/file", dir .. "/sub"
    H.write_file(file, "x")
    assert(lfs.mkdir(sub))
    for _, m in ipairs({ { 420, 420 }, { "0600", 384 }, { "4755", 2541 }, { 0, 0 }, { "7777", 4095 },
      { "0", 0 }, { "000644", 420 } }) do
      assert.are.same({ n = 1, true }, H.pack(sv.chmod(file, m[1])))
      assert.are.equal(m[2], entry(file)[2])
    end
    assert.is_true(sv.chmod(sub, "0700"))
    assert.are.equal(448, entry(sub)[2])
    -- a link in place of the entry is refused, and its target keeps its mode
    assert(lfs.link(file, dir .. "/link", true))
    assert(lfs.link(dir, sub .. "/up", true))
    assert.are.same({ n = 2, nil, "Error, failed to chmod '" .. dir .. "/link': Too many levels of symbolic links" },
      H.pack(sv.chmod(dir .. "/link", 511)))
    assert.are.same({ n = 2, nil, "Error, failed to chmod '" .. sub .. "/up': Too many levels of symbolic links" },
      H.pack(sv.chmod(sub .. "/up", 511)))
    assert.are.same({ 420, 448 }, { entry(file)[2], entry(dir .. "/sub")[2] })
    assert.is_true(sv.chmod(sub .. "/up/file", 416))
    assert.are.equal(416, entry(file)[2])
    assert.are.same({ n = 2, nil, "Error, failed to chmod '" .. dir .. "/none': No such file or directory" },
      H.pack(sv.chmod(dir .. "/none", 420)))
    -- a FIFO is changed without being opened: no peer needed
    assert.is_true(sv.mkfifo(dir .. "/fifo"))
    assert.is_true(sv.chmod(dir .. "/fifo", 432))
    assert.are.equal(432, entry(dir .. "/fifo")[2])
  end)

  it("chown keeps or sets the caller's own ids, by number or name, and refuses unknown names", function()
    local file = dir .. "/file"
    H.write_file(file, "x")
    local uid, gid = tonumber(id_of("-u")), tonumber(id_of("-g"))
    for _, c in ipairs({ { uid, gid }, { id_of("-un"), id_of("-gn") }, { nil, nil }, { uid }, { nil, gid },
      { id_of("-un"), gid } }) do
      assert.are.same({ n = 1, true }, H.pack(sv.chown(file, c[1], c[2])))
      assert.are.same({ uid, gid }, { entry(file)[3], entry(file)[4] })
    end
    assert.are.same({ n = 2, nil, "Error, unknown user 'rw-no-such-user'" },
      H.pack(sv.chown(file, "rw-no-such-user", gid)))
    assert.are.same({ n = 2, nil, "Error, unknown group 'rw-no-such-group'" },
      H.pack(sv.chown(file, uid, "rw-no-such-group")))
    -- digits are a name, not an id
    assert.are.same({ n = 2, nil, "Error, unknown user '" .. uid .. "'" }, H.pack(sv.chown(file, tostring(uid))))
    assert.are.same({ n = 2, nil, "Error, failed to chown '" .. dir .. "/none': No such file or directory" },
      H.pack(sv.chown(dir .. "/none", uid, gid)))
    assert(lfs.link(file, dir .. "/link", true))
    assert.are.same({ n = 2, nil, "Error, failed to chown '" .. dir .. "/link': Too many levels of symbolic links" },
      H.pack(sv.chown(dir .. "/link", uid, gid)))
    if uid ~= 0 then
      assert.are.same({ n = 2, nil, "Error, failed to chown '" .. file .. "': Operation not permitted" },
        H.pack(sv.chown(file, 0)))
    end
  end)

  it("chown gives an entry to another user and group, by name or number, as root", function()
    if not H.is_root() then return pending("giving a file away needs root") end
    local file, fifo = dir .. "/file", dir .. "/fifo"
    H.write_file(file, "x")
    assert.is_true(sv.mkfifo(fifo))
    local nuid, ngid = tonumber(id_of("-u", "nobody")), tonumber(id_of("-g", "nobody"))
    assert.are.same({ n = 1, true }, H.pack(sv.chown(file, "nobody", id_of("-gn", "nobody"))))
    assert.are.same({ nuid, ngid }, { entry(file)[3], entry(file)[4] })
    assert.is_true(sv.chown(file, nil, 0))
    assert.are.same({ nuid, 0 }, { entry(file)[3], entry(file)[4] })
    assert.is_true(sv.chown(file, 0))
    assert.are.same({ 0, 0 }, { entry(file)[3], entry(file)[4] })
    assert.is_true(sv.chown(fifo, 1234, "root"))
    assert.are.same({ 1234, 0 }, { entry(fifo)[3], entry(fifo)[4] })
    -- a link in place of the entry gives neither itself nor its target away
    assert(lfs.link(file, dir .. "/link", true))
    assert.is_nil((sv.chown(dir .. "/link", nuid, ngid)))
    assert.are.same({ "symlink", 0, 0, 0, 0 },
      { entry(dir .. "/link")[1], entry(dir .. "/link")[3], entry(dir .. "/link")[4], entry(file)[3], entry(file)[4] })
  end)

  it("refuse what is no path, mode, user or group", function()
    local function want(fname, pos, what)
      return { n = 2, nil, "Error, bad argument #" .. pos .. " to '" .. fname .. "' (" .. what .. " expected)" }
    end
    local p = dir .. "/p"
    H.write_file(p, "x")
    local cases = {
      mkfifo = { { H.pack(), 1, "path" }, { H.pack(""), 1, "path" }, { H.pack(5), 1, "path" },
        { H.pack("a\0b"), 1, "path" }, { H.pack(dir .. "/f", -1), 2, "mode" },
        { H.pack(dir .. "/f", 4096), 2, "mode" }, { H.pack(dir .. "/f", "0648"), 2, "mode" },
        { H.pack(dir .. "/f", "10000"), 2, "mode" }, { H.pack(dir .. "/f", ""), 2, "mode" },
        { H.pack(dir .. "/f", 1.5), 2, "mode" }, { H.pack(dir .. "/f", true), 2, "mode" },
        { H.pack(dir .. "/f", "0o644"), 2, "mode" }, { H.pack(dir .. "/f", "0000644"), 2, "mode" } },
      chmod = { { H.pack(), 1, "path" }, { H.pack({}, 420), 1, "path" }, { H.pack(p), 2, "mode" },
        { H.pack(p, nil), 2, "mode" }, { H.pack(p, "rw-r--r--"), 2, "mode" }, { H.pack(p, 65535), 2, "mode" },
        { H.pack(p, " 644"), 2, "mode" } },
      chown = { { H.pack(), 1, "path" }, { H.pack("", 0), 1, "path" }, { H.pack(p, -1), 2, "user" },
        { H.pack(p, 0.5), 2, "user" }, { H.pack(p, ""), 2, "user" }, { H.pack(p, "a\0b"), 2, "user" },
        { H.pack(p, true), 2, "user" }, { H.pack(p, {}), 2, "user" }, { H.pack(p, 0, -1), 3, "group" },
        { H.pack(p, "rw-no-such-user", ""), 3, "group" }, { H.pack(p, 0, false), 3, "group" },
        { H.pack(p, nil, 2 ^ 40), 3, "group" } },
    }
    for fname, list in pairs(cases) do
      for _, c in ipairs(list) do
        assert.are.same(want(fname, c[2], c[3]), H.pack(sv[fname](H.unpack(c[1], 1, c[1].n))))
      end
    end
    assert.is_nil(lfs.attributes(dir .. "/f"))
    assert.are.same({ "regular", 438 - H.band(438, H.umask()) }, { entry(p)[1], entry(p)[2] })
  end)
end)
