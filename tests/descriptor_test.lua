local rw = require "runwright"
local H = require "helpers"
local unpack = H.unpack

-- Open flag bits whose values are the same on x86_64 and 32-bit ARM.
local O_WRONLY, O_RDWR, O_CREAT, O_EXCL, O_TRUNC = 1, 2, 64, 128, 512
local O_NONBLOCK, O_CLOEXEC = 2048, 524288

local function access_mode(fd) return H.fdinfo(fd).flags % 4 end
local function is_cloexec(fd) return H.has_bit(H.fdinfo(fd).flags, O_CLOEXEC) end
local function is_nonblock(fd) return H.has_bit(H.fdinfo(fd).flags, O_NONBLOCK) end

-- A descriptor number that is certainly not open.
local function closed_fd(dir)
  local fd = assert(rw.open(dir))
  assert(rw.closefd(fd))
  return fd
end

-- A descriptor holding both ends of a pipe: a FIFO opened for reading and writing.
local function fifo_fd(dir, extra)
  local path = dir .. "/fifo"
  assert.are.equal(0, (H.sh("mkfifo " .. path)))
  return assert(rw.open(path, O_RDWR + (extra or 0)))
end

local function page_size()
  local _, o = H.sh("getconf PAGESIZE")
  return tonumber(o:match("%d+"))
end

describe("open", function()
  local dir
  before_each(function() dir = H.tmpdir("open") end)
  after_each(function() H.rmtree(dir) end)

  it("opens read-only and close-on-exec by default, also for flags that are no integer", function()
    H.write_file(dir .. "/f", "data")
    for _, args in ipairs({ {}, { "x" }, { 1.5, "y" }, { true } }) do
      local fd = rw.open(dir .. "/f", args[1], args[2])
      assert.is_number(fd)
      assert.are.equal(0, access_mode(fd))
      assert.is_true(is_cloexec(fd))
      assert.is_false(is_nonblock(fd))
      assert.is_true(rw.closefd(fd))
    end
  end)

  it("passes explicit flags and mode unchanged: created after umask, not close-on-exec", function()
    local path = dir .. "/new"
    local fd = rw.open(path, O_WRONLY + O_CREAT + O_TRUNC, 384)
    assert.is_number(fd)
    assert.are.equal(O_WRONLY, access_mode(fd))
    assert.is_false(is_cloexec(fd))
    assert.are.same({ 4, 4 }, { rw.writefd(fd, "abcd") })
    rw.closefd(fd)
    local _, o = H.sh("stat -c %a " .. path)
    assert.are.equal(H.band(384, 4095 - H.umask()), tonumber(o, 8))
    -- the same flags as numeric strings empty the file again
    fd = rw.open(path, tostring(O_WRONLY + O_CREAT + O_TRUNC), "384")
    assert.are.equal(O_WRONLY, access_mode(fd))
    rw.closefd(fd)
    assert.are.equal("", H.read_file(path))
  end)

  it("reports errno numbers for bad paths and failing opens, without leaking", function()
    H.no_leaks(function()
      assert.are.same({ nil, 22 }, { rw.open() })
      assert.are.same({ nil, 22 }, { rw.open("") })
      assert.are.same({ nil, 22 }, { rw.open(5) })
      assert.are.same({ nil, 2 }, { rw.open(dir .. "/missing") })
      assert.are.same({ nil, 17 }, { rw.open(dir, O_CREAT + O_EXCL, 420) })
      assert.are.same({ nil, 21 }, { rw.open(dir, O_RDWR) })
      -- the path is zero-terminated text
      H.write_file(dir .. "/f", "")
      local fd = rw.open(dir .. "/f\0ignored")
      assert.is_number(fd)
      rw.closefd(fd)
    end)
  end)
end)

describe("readfd", function()
  local dir, fd
  before_each(function()
    dir = H.tmpdir("readfd")
    H.write_file(dir .. "/ten", "0123456789")
    fd = assert(rw.open(dir .. "/ten"))
  end)
  after_each(function()
    rw.closefd(fd)
    H.rmtree(dir)
  end)

  it("reads once and reports the position reached", function()
    assert.are.same({ "0123", 4 }, { rw.readfd(fd, 4) })
    assert.are.same({ "4567", 8 }, { rw.readfd(fd, 4) })
    assert.are.same({ "89", 10 }, { rw.readfd(fd, 4) })
    assert.are.same({ "", 10 }, { rw.readfd(fd, 4) })
    assert.are.same({ "01", 2 }, { rw.readfd("" .. fd, "2", 0, 0) })
  end)

  it("seeks to offsets that are numbers, truncated toward zero", function()
    local cases = {
      -- offset, size, data, position; each case starts at position 4
      { 0, 4, "0123", 4 },
      { -1, 4, "4567", 8 },
      { 2.9, 2, "23", 4 },
      { -0.5, 3, "012", 3 },
      { 0 / 0, 1, "0", 1 },
      { "0", 4, "4567", 8 },
      { -1e12, 4, "4567", 8 },
      { -1 / 0, 4, "4567", 8 },
      { 7, 10, "789", 10 },
    }
    for _, c in ipairs(cases) do
      assert(rw.readfd(fd, 4, 0, 0))
      assert.are.same({ c[3], c[4] }, { rw.readfd(fd, c[2], 0, c[1]) }, "offset " .. tostring(c[1]))
    end
  end)

  it("refuses offsets past 2147483647 as a failed seek, reading nothing", function()
    local too_far = "Error, cannot lseek(" .. fd .. "): Value too large for defined data type"
    for _, offset in ipairs({ 2147483648, 2147483648.5, 3e9, 1e12, 2 ^ 63, 1 / 0 }) do
      assert(rw.readfd(fd, 4, 0, 0))
      assert.are.same({ nil, too_far }, { rw.readfd(fd, 4, 0, offset) }, "offset " .. offset)
      assert.are.equal(4, H.fdinfo(fd).pos)
    end
  end)

  it("trims trailing white space with flag 16 only", function()
    H.write_file(dir .. "/t", "line \t\r\n\r\n")
    H.write_file(dir .. "/w", "  \r\n\t \n")
    local t, w = rw.open(dir .. "/t"), rw.open(dir .. "/w")
    assert.are.same({ "line", 10 }, { rw.readfd(t, 100, 16, 0) })
    assert.are.same({ "line", 10 }, { rw.readfd(t, 100, 17, 0) })
    assert.are.same({ "line", 10 }, { rw.readfd(t, 100, "16", 0) })
    assert.are.same({ "line \t\r\n\r\n", 10 }, { rw.readfd(t, 100, 1.5, 0) })
    assert.are.same({ "line \t\r\n\r\n", 10 }, { rw.readfd(t, 100, 0, 0) })
    assert.are.same({ "", 7 }, { rw.readfd(w, 100, 16, 0) })
    assert.are.same({ "", 7 }, { rw.readfd(w, 100, 16) })
    rw.closefd(t)
    rw.closefd(w)
  end)

  it("takes 16384 for sizes of 0 and below and refuses sizes above 32 MiB", function()
    H.write_file(dir .. "/big", ("x"):rep(20000))
    local big = rw.open(dir .. "/big")
    for _, size in ipairs({ 0, -5, -2147483648 }) do
      local data, pos = rw.readfd(big, size, 0, 0)
      assert.are.equal(16384, #data)
      assert.are.equal(16384, pos)
    end
    local data, pos = rw.readfd(big, 33554432, 0, 0)
    assert.are.equal(20000, #data)
    assert.are.equal(20000, pos)
    assert.are.same({ nil, "Error, invalid buffer size: 33554433" }, { rw.readfd(big, 33554433) })
    assert.are.same({ nil, "Error, invalid buffer size: 2147483647" }, { rw.readfd(big, 2147483647) })
    rw.closefd(big)
  end)

  it("refuses missing or non-integer descriptors and sizes", function()
    local bad = { { n = 0 }, { n = 1, fd }, { n = 2, "x", 4 }, { n = 2, fd, 1.5 }, { n = 2, fd, nil },
      { n = 2, nil, 4 }, { n = 2, fd, "abc" }, { n = 2, {}, 4 }, { n = 2, fd, 2147483648 } }
    for i, args in ipairs(bad) do
      assert.are.same({ nil, "Error, invalid argument for readfd" }, { rw.readfd(unpack(args, 1, args.n)) }, i)
    end
  end)

  it("reports failing seeks and reads with the system's text", function()
    local c = closed_fd(dir)
    H.no_leaks(function()
      assert.are.same({ nil, "Error, failed to read " .. c .. ": Bad file descriptor" }, { rw.readfd(c, 4) })
      assert.are.same({ nil, "Error, failed to read -1: Bad file descriptor" }, { rw.readfd(-1, 4) })
      assert.are.same({ nil, "Error, cannot lseek(" .. c .. "): Bad file descriptor" }, { rw.readfd(c, 4, 0, 0) })
      local d = rw.open(dir)
      assert.are.same({ nil, "Error, failed to read " .. d .. ": Is a directory" }, { rw.readfd(d, 4) })
      rw.closefd(d)
    end)
  end)

  it("reads pipes: position 0, no seeking, EAGAIN when empty and non-blocking", function()
    local p = fifo_fd(dir, O_NONBLOCK)
    assert.are.same({ nil, "Error, failed to read " .. p .. ": Resource temporarily unavailable" },
      { rw.readfd(p, 10) })
    assert.are.same({ 6, 0 }, { rw.writefd(p, "hello\n") })
    assert.are.same({ "hel", 0 }, { rw.readfd(p, 3) })
    assert.are.same({ nil, "Error, cannot lseek(" .. p .. "): Illegal seek" }, { rw.readfd(p, 10, 0, 0) })
    assert.are.same({ "lo", 0 }, { rw.readfd(p, 10, 16, -1) })
    rw.closefd(p)
  end)
end)

describe("writefd", function()
  local dir
  before_each(function() dir = H.tmpdir("writefd") end)
  after_each(function() H.rmtree(dir) end)

  it("refuses bad descriptors with 9 and bad data with 22", function()
    local fd = assert(rw.open(dir .. "/f", O_WRONLY + O_CREAT, 420))
    assert.are.same({ nil, 9 }, { rw.writefd() })
    assert.are.same({ nil, 9 }, { rw.writefd(-1, "x") })
    assert.are.same({ nil, 9 }, { rw.writefd("x", "x") })
    assert.are.same({ nil, 9 }, { rw.writefd(1.5, "x") })
    assert.are.same({ nil, 22 }, { rw.writefd(fd) })
    assert.are.same({ nil, 22 }, { rw.writefd(fd, "") })
    assert.are.same({ nil, 22 }, { rw.writefd(fd, 5) })
    rw.closefd(fd)
    assert.are.equal("", H.read_file(dir .. "/f"))
  end)

  it("writes the whole string once, seeking first for offsets that are numbers", function()
    local path = dir .. "/f"
    H.write_file(path, "abc")
    local fd = assert(rw.open(path, O_RDWR))
    assert.are.same({ 2, 2 }, { rw.writefd(fd, "XY", 0) })
    assert.are.same({ 2, 12 }, { rw.writefd(fd, "PQ", 10) })
    assert.are.same({ 3, 15 }, { rw.writefd(fd, "a\0b") })
    assert.are.same({ 1, 16 }, { rw.writefd(fd, "s", "3") })
    assert.are.same({ 1, 17 }, { rw.writefd(fd, "t", -1) })
    assert.are.same({ 1, 3 }, { rw.writefd(fd, "u", 2.9) })
    rw.closefd(fd)
    assert.are.equal("XYu" .. ("\0"):rep(7) .. "PQa\0bst", H.read_file(path))
  end)

  it("refuses offsets past 2147483647 as a failed seek, writing nothing", function()
    local path = dir .. "/f"
    H.write_file(path, "abc")
    local fd = assert(rw.open(path, O_RDWR))
    assert.are.same({ 1, 1 }, { rw.writefd(fd, "A", 0) })
    local too_far = "Error, cannot lseek(" .. fd .. "): Value too large for defined data type"
    for _, offset in ipairs({ 2147483648, 3e9, 4294967296 + 5, 1 / 0 }) do
      assert.are.same({ nil, too_far }, { rw.writefd(fd, "ZZZZ", offset) }, "offset " .. offset)
      assert.are.equal(1, H.fdinfo(fd).pos)
    end
    rw.closefd(fd)
    assert.are.equal("Abc", H.read_file(path))
  end)

  it("reports failing seeks and writes with the system's text", function()
    H.no_leaks(function()
      local c = closed_fd(dir)
      assert.are.same({ nil, "Error, failed to write(" .. c .. "): Bad file descriptor" }, { rw.writefd(c, "x") })
      assert.are.same({ nil, "Error, cannot lseek(" .. c .. "): Bad file descriptor" }, { rw.writefd(c, "x", 0) })
      H.write_file(dir .. "/ro", "abc")
      local ro = rw.open(dir .. "/ro")
      assert.are.same({ nil, "Error, failed to write(" .. ro .. "): Bad file descriptor" }, { rw.writefd(ro, "x") })
      rw.closefd(ro)
      local p = fifo_fd(dir)
      assert.are.same({ nil, "Error, cannot lseek(" .. p .. "): Illegal seek" }, { rw.writefd(p, "x", 0) })
      rw.closefd(p)
    end)
  end)
end)

describe("results past 2 GiB", function()
  it("give position 0 and EOVERFLOW, never wrapped numbers", function()
    local dir = H.tmpdir("big")
    local path = dir .. "/sparse"
    local fd = assert(rw.open(path, O_RDWR + O_CREAT, 420))
    -- the last offset a 32-bit seek reaches (a fraction truncated to it); the two
    -- bytes end past it
    assert.are.same({ 2, 0 }, { rw.writefd(fd, "ab", 2147483647.9) })
    assert.are.same({ "\0", 2147483647 }, { rw.readfd(fd, 1, 0, 2147483646) })
    assert.are.same({ "ab", 0 }, { rw.readfd(fd, 4, 0, 2147483647) })
    assert.are.same({ "", 0 }, { rw.readfd(fd, 4) })
    local _, size = H.sh("stat -c %s " .. path)
    assert.are.equal(2147483649, tonumber(size))
    assert.are.same({ nil, 75 }, { rw.statfile(fd) })
    assert.are.same({ nil, 75 }, { rw.statfile(path) })
    assert.are.same({ nil, "Error, cannot read " .. path .. ": Value too large for defined data type" },
      { rw.readfile(path) })
    assert.are.same({ "\0\0\0\0" }, { rw.readfile(path, 0, 4) })
    rw.closefd(fd)
    H.rmtree(dir)
  end)
end)

describe("closefd", function()
  it("closes once, then reports EBADF; refuses non-integers", function()
    local dir = H.tmpdir("close")
    local fd = assert(rw.open(dir))
    assert.is_not_nil(H.fdinfo(fd))
    assert.are.same({ true }, { rw.closefd(fd) })
    assert.is_nil(H.fdinfo(fd))
    assert.are.same({ false, "Error, failed to close(" .. fd .. "): Bad file descriptor" }, { rw.closefd(fd) })
    assert.are.same({ false, "Error, failed to close(-1): Bad file descriptor" }, { rw.closefd(-1) })
    fd = assert(rw.open(dir))
    assert.are.same({ true }, { rw.closefd(tostring(fd)) })
    for _, v in ipairs({ "abc", 1.5, true }) do
      assert.are.same({ nil, "Error, invalid argument for closefd" }, { rw.closefd(v) })
    end
    assert.are.same({ nil, "Error, invalid argument for closefd" }, { rw.closefd() })
    H.rmtree(dir)
  end)
end)

describe("sync", function()
  it("flushes one file system or all, and reports a closed descriptor", function()
    local dir = H.tmpdir("sync")
    local fd = assert(rw.open(dir))
    assert.are.same({ 0 }, { rw.sync() })
    assert.are.same({ 0 }, { rw.sync(fd) })
    assert.are.same({ 0 }, { rw.sync(-1) })
    assert.are.same({ 0 }, { rw.sync("x") })
    rw.closefd(fd)
    assert.are.same({ nil, 9 }, { rw.sync(fd) })
    H.rmtree(dir)
  end)
end)

describe("nonblock and cloexec", function()
  local dir, fd
  before_each(function()
    dir = H.tmpdir("modes")
    fd = assert(rw.open(dir))
  end)
  after_each(function()
    rw.closefd(fd)
    H.rmtree(dir)
  end)

  it("set the mode only for a second argument that is neither nil nor false", function()
    local cases = {
      -- arguments after fd, then the mode expected
      { { n = 1, true }, true }, { { n = 0 }, false }, { { n = 1, 0 }, true }, { { n = 1, false }, false },
      { { n = 1, "" }, true }, { { n = 1, nil }, false }, { { n = 1, true }, true }, { { n = 1, true }, true },
    }
    for i, c in ipairs(cases) do
      assert.are.same({ 0 }, { rw.nonblock(fd, unpack(c[1], 1, c[1].n)) }, "nonblock " .. i)
      assert.are.equal(c[2], is_nonblock(fd), "nonblock " .. i)
      assert.are.same({ 0 }, { rw.cloexec(fd, unpack(c[1], 1, c[1].n)) }, "cloexec " .. i)
      assert.are.equal(c[2], is_cloexec(fd), "cloexec " .. i)
    end
    -- each mode leaves the other alone
    rw.nonblock(fd, true)
    rw.cloexec(fd)
    assert.is_true(is_nonblock(fd))
    assert.is_false(is_cloexec(fd))
  end)

  it("refuse negative or non-integer descriptors", function()
    for _, v in ipairs({ -1, "x", 1.5 }) do
      assert.are.same({ nil, "invalid file descriptor for nonblock" }, { rw.nonblock(v, true) })
      assert.are.same({ nil, "invalid file descriptor for cloexec" }, { rw.cloexec(v, true) })
    end
    assert.are.same({ nil, "invalid file descriptor for nonblock" }, { rw.nonblock() })
    assert.are.same({ nil, "invalid file descriptor for cloexec" }, { rw.cloexec() })
  end)

  it("report a descriptor that is not open, with the routine's line on standard error", function()
    local rc, out, err = H.run_lua([[
      local d = rw.open("/")
      rw.closefd(d)
      io.write(d, "|", select(2, rw.nonblock(d, true)), "|", select(2, rw.nonblock(d)), "|",
        select(2, rw.cloexec(d, true)), "|", tostring((rw.cloexec(d))))
    ]])
    assert.are.equal(0, rc, err)
    local d = out:match("^(%d+)|")
    assert.are.equal(d .. "|failed to set blocking mode for " .. d .. "|failed to set blocking mode for " .. d
      .. "|failed to set CLOEXEC mode for " .. d .. "|nil", out)
    local status = "Error, failed to set/get status flags for " .. d .. ": Bad file descriptor\n"
    local fdline = "Error, failed to set/get fd flags for " .. d .. ": Bad file descriptor\n"
    assert.are.equal(status .. status .. fdline .. fdline, err)
  end)
end)

describe("pipesize", function()
  local dir, fd
  before_each(function()
    dir = H.tmpdir("pipesize")
    fd = fifo_fd(dir)
  end)
  after_each(function()
    rw.closefd(fd)
    H.rmtree(dir)
  end)

  it("reads the capacity and grows it, never shrinking", function()
    assert.are.same({ 16 * page_size() }, { rw.pipesize(fd, 0) })
    assert.are.same({ 100000 }, { rw.pipesize(fd, 100000) })
    local cap = rw.pipesize(fd, 0)
    assert.is_true(cap >= 100000)
    assert.are.same({ cap }, { rw.pipesize(fd, 4096) })
    assert.are.same({ cap }, { rw.pipesize(tostring(fd), "0") })
  end)

  it("refuses bad arguments and reports failures with the errno number", function()
    local bad = { { n = 0 }, { n = 1, fd }, { n = 2, fd, "x" }, { n = 2, "x", 0 }, { n = 2, fd, 1.5 },
      { n = 2, fd, nil } }
    for i, args in ipairs(bad) do
      assert.are.same({ nil, "Error, invalid argument for pipesize" }, { rw.pipesize(unpack(args, 1, args.n)) }, i)
    end
    local rc, out, err = H.run_lua(string.format([[
      local p = rw.open(%q, 2)
      local f = rw.open("/")
      io.write(f, "|", table.concat({ tostring(rw.pipesize(p, 8388609)), select(2, rw.pipesize(p, 8388609)),
        select(2, rw.pipesize(p, -1)), select(2, rw.pipesize(f, 0)), select(2, rw.pipesize(f, 8388609)) }, "|"))
    ]], dir .. "/fifo"))
    assert.are.equal(0, rc, err)
    local f = out:match("^(%d+)|")
    assert.are.equal(f .. "|false|Error, failed to set pipesize: 22|Error, failed to set pipesize: 22"
      .. "|Error, failed to set pipesize: 9|Error, failed to set pipesize: 9", out)
    local get = "Error, failed to get/set pipe size for " .. f .. ": Bad file descriptor\n"
    assert.are.equal("Error, invalid new pipe size: 8388609\nError, invalid new pipe size: 8388609\n"
      .. "Error, invalid new pipe size: -1\n" .. get .. get, err)
  end)

  it("asks the kernel for 8 MiB, above whose limit only CAP_SYS_RESOURCE may go", function()
    local _, max = H.sh("cat /proc/sys/fs/pipe-max-size")
    if H.has_capability(24) or tonumber(max) >= 8388608 then
      assert.are.same({ 8388608 }, { rw.pipesize(fd, 8388608) })
    else
      assert.are.same({ false, "Error, failed to set pipesize: 1" }, { rw.pipesize(fd, 8388608) })
    end
  end)
end)

describe("stack room", function()
  it("is asked for by the functions that take it, which return nothing when it is refused", function()
    local dir = H.tmpdir("room")
    H.write_file(dir .. "/f", "data")
    local fd = assert(rw.open(dir .. "/f"))
    local asking = {
      readfd = { rw.readfd, fd, 4 }, closefd = { rw.closefd, "x" }, pipesize = { rw.pipesize, "x", 0 },
      readfile = { rw.readfile, dir .. "/f" }, readlink = { rw.readlink, dir .. "/f" },
      realpath = { rw.realpath, dir }, mountpoint = { rw.mountpoint, dir },
    }
    for name, c in pairs(asking) do
      local ok, err = pcall(H.assert_stack_room, 2, nil, c[1], c[2], c[3])
      assert(ok, name .. ": " .. tostring(err))
    end
    local silent = {
      open = { rw.open, "" }, writefd = { rw.writefd, -1 }, statfile = { rw.statfile, dir },
      sync = { rw.sync, fd }, nonblock = { rw.nonblock, -1 }, cloexec = { rw.cloexec, -1 },
      glob = { rw.glob, dir .. "/*" }, unlink = { rw.unlink, "" }, mkdir = { rw.mkdir, "" },
      link = { rw.link, 5, 6 }, rename = { rw.rename, 5, 6 }, chdir = { rw.chdir, "" },
      getcwd = { rw.getcwd }, setenv = { rw.setenv, "" }, waitlock = { rw.waitlock, "" },
    }
    for name, c in pairs(silent) do
      assert.is_true(H.room_count(1, c[1], c[2], c[3]) > 0, name)
    end
    rw.closefd(fd)
    H.rmtree(dir)
  end)
end)
