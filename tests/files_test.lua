local rw = require "runwright"
local H = require "helpers"
local unpack = H.unpack
local lfs = require "lfs"

local function sh_number(cmd)
  local rc, o = H.sh(cmd)
  assert.are.equal(0, rc, cmd)
  return tonumber(o:match("%S+"))
end

-- Facts of a path as the system's stat(1) shows them (following links).
local function stat_fields(path)
  local rc, o = H.sh("stat -L -c '%X %Y %Z %i %d %u %g %h %s %a' " .. H.shell_quote(path))
  assert.are.equal(0, rc)
  local t = {}
  for n in o:gmatch("%S+") do t[#t + 1] = tonumber(n) end
  t[10] = tonumber(o:match("(%S+)%s*$"), 8)
  return t
end

describe("readfile", function()
  local dir
  before_each(function() dir = H.tmpdir("readfile") end)
  after_each(function() H.rmtree(dir) end)

  it("reads a whole file, trimming trailing white space with flag 16", function()
    local p = dir .. "/line"
    H.write_file(p, "first line\n \t\r\n")
    assert.are.same({ "first line\n \t\r\n" }, { rw.readfile(p) })
    assert.are.same({ "first line" }, { rw.readfile(p, 16) })
    assert.are.same({ "first line" }, { rw.readfile(p, "16") })
    assert.are.same({ "first line" }, { rw.readfile(p, 48) })
    assert.are.same({ "first line\n \t\r\n" }, { rw.readfile(p, 1.5) })
    assert.are.same({ "first line\n \t\r\n" }, { rw.readfile(p, "x") })
    H.write_file(p, " \n\n")
    assert.are.same({ "" }, { rw.readfile(p, 16) })
    H.write_file(p, "a\0b\n")
    assert.are.same({ "a\0b\n" }, { rw.readfile(p) })
  end)

  it("reads empty files and files that report size 0 with 16384 bytes", function()
    H.write_file(dir .. "/empty", "")
    assert.are.same({ "" }, { rw.readfile(dir .. "/empty") })
    assert.are.same({ "" }, { rw.readfile(dir .. "/empty", 16) })
    local cmdline = H.read_file("/proc/self/cmdline")
    assert.is_true(#cmdline > 0)
    assert.are.same({ cmdline }, { rw.readfile("/proc/self/cmdline") })
  end)

  it("reads at most the size given, once, within 8 MiB", function()
    local p = dir .. "/big"
    H.write_file(p, ("y"):rep(8388609))
    assert.are.same({ "yyyy" }, { rw.readfile(p, 0, 4) })
    assert.are.same({ "yyyy" }, { rw.readfile(p, 0, "4") })
    assert.are.equal(8388608, #rw.readfile(p, 0, 8388608))
    assert.are.same({ nil, "Error, invalid read size for " .. p .. ": 8388609" }, { rw.readfile(p) })
    assert.are.same({ nil, "Error, invalid read size for " .. p .. ": 8388609" }, { rw.readfile(p, 0, 8388609) })
    assert.are.same({ nil, "Error, invalid read size for " .. p .. ": -1" }, { rw.readfile(p, 0, -1) })
    assert.are.same({ nil, "Error, invalid read size for " .. p .. ": -2147483648" },
      { rw.readfile(p, 0, -2147483648) })
    -- a size that is no integer is absent: the file's own size decides
    H.write_file(p, "short")
    assert.are.same({ "short" }, { rw.readfile(p, 0, 2.5) })
    assert.are.same({ "short" }, { rw.readfile(p, 0, 0) })
  end)

  it("reports missing files, directories and refused reads with the system's text", function()
    H.no_leaks(function()
      local m = dir .. "/missing"
      assert.are.same({ nil, "Error, cannot read " .. m .. ": No such file or directory" }, { rw.readfile(m) })
      assert.are.same({ nil, "Error, cannot read " .. m .. ": No such file or directory" }, { rw.readfile(m, 0, 10) })
      assert.are.same({ nil, "Error, cannot read " .. dir .. ": Is a directory" }, { rw.readfile(dir) })
      local p = dir .. "/secret"
      H.write_file(p, "hidden")
      assert.are.equal(0, (H.sh("chmod 000 " .. p)))
      if H.is_root() then
        assert.are.same({ "hidden" }, { rw.readfile(p) })
      else
        assert.are.same({ nil, "Error, cannot read " .. p .. ": Permission denied" }, { rw.readfile(p) })
      end
    end)
  end)

  it("refuses a missing, empty or non-text path", function()
    for _, args in ipairs({ { n = 0 }, { n = 1, "" }, { n = 1, nil }, { n = 1, true }, { n = 1, {} } }) do
      assert.are.same({ nil, "Error, invalid argument for readfile" }, { rw.readfile(unpack(args, 1, args.n)) })
    end
  end)
end)

describe("readlink", function()
  local dir
  before_each(function() dir = H.tmpdir("readlink") end)
  after_each(function() H.rmtree(dir) end)

  it("returns a link's target as stored, and any other path unchanged", function()
    H.write_file(dir .. "/file", "x")
    assert(lfs.link("sub/../file", dir .. "/rel", true))
    assert(lfs.link("/nowhere/at/all", dir .. "/dangling", true))
    assert.are.same({ "sub/../file" }, { rw.readlink(dir .. "/rel") })
    assert.are.same({ "/nowhere/at/all" }, { rw.readlink(dir .. "/dangling") })
    assert.are.same({ dir .. "/file" }, { rw.readlink(dir .. "/file", "more", 3) })
    assert.are.same({ dir .. "/" }, { rw.readlink(dir .. "/") })
  end)

  it("cuts targets of 1536 bytes and more to 1535", function()
    for _, len in ipairs({ 1534, 1535, 1536, 2000 }) do
      local target = ("t"):rep(len - 4) .. "/end"
      assert(lfs.link(target, dir .. "/l" .. len, true))
      local got = rw.readlink(dir .. "/l" .. len)
      assert.are.equal(target:sub(1, math.min(len, 1535)), got, "length " .. len)
    end
  end)

  it("reports a missing path and refuses bad arguments", function()
    local m = dir .. "/missing"
    assert.are.same({ nil, "Error, failed to check " .. m .. ": No such file or directory" }, { rw.readlink(m) })
    H.write_file(dir .. "/f", "")
    assert.are.same({ nil, "Error, failed to check " .. dir .. "/f/x: Not a directory" }, { rw.readlink(dir .. "/f/x") })
    for _, args in ipairs({ { n = 0 }, { n = 1, "" }, { n = 1, nil }, { n = 1, false } }) do
      assert.are.same({ nil, "Error, invalid argument for readlink" }, { rw.readlink(unpack(args, 1, args.n)) })
    end
  end)
end)

describe("realpath", function()
  it("resolves dot, dot-dot and links into an absolute path", function()
    local dir = H.tmpdir("realpath")
    local _, base = H.sh("cd " .. dir .. " && pwd -P")
    base = base:gsub("%s+$", "")
    assert(lfs.mkdir(dir .. "/a"))
    H.write_file(dir .. "/a/f", "")
    assert(lfs.link("a/f", dir .. "/l", true))
    assert(lfs.link("loop2", dir .. "/loop1", true))
    assert(lfs.link("loop1", dir .. "/loop2", true))
    assert.are.same({ base .. "/a/f" }, { rw.realpath(dir .. "/./a/.././l") })
    assert.are.same({ base .. "/a" }, { rw.realpath(dir .. "//a/") })
    local m = dir .. "/a/missing"
    assert.are.same({ nil, "Error, failed to find " .. m .. ": No such file or directory" }, { rw.realpath(m) })
    assert.are.same({ nil, "Error, failed to find " .. dir .. "/loop1: Too many levels of symbolic links" },
      { rw.realpath(dir .. "/loop1") })
    for _, args in ipairs({ { n = 0 }, { n = 1, "" }, { n = 1, nil }, { n = 1, {} } }) do
      assert.are.same({ nil, "Error, invalid argument for realpath" }, { rw.realpath(unpack(args, 1, args.n)) })
    end
    H.rmtree(dir)
  end)
end)

describe("number paths", function()
  it("are taken in their text form by readfile, readlink, realpath and mountpoint", function()
    local dir = H.tmpdir("numpath")
    H.write_file(dir .. "/5", "five\n")
    assert(lfs.link("5", dir .. "/7", true))
    local rc, out, err = H.run_lua(string.format([[
      assert(rw.chdir(%q))
      local l = rw.readlink(5)
      io.write(rw.readfile(5, 16), "|", type(l), ":", l, "|", rw.readlink(7), "|",
        rw.realpath(7):match("[^/]+$"), "|", tostring(rw.mountpoint(5)))
    ]], dir))
    assert.are.equal(0, rc, err)
    assert.are.equal("five|string:5|5|5|false", out)
    H.rmtree(dir)
  end)
end)

describe("statfile", function()
  local dir
  before_each(function() dir = H.tmpdir("statfile") end)
  after_each(function() H.rmtree(dir) end)

  it("returns the eleven facts of a file as the system shows them", function()
    local p = dir .. "/f"
    H.write_file(p, "0123456789abc")
    assert.are.equal(0, (H.sh("chmod 644 " .. p)))
    local r = { rw.statfile(p) }
    assert.are.equal(11, #r)
    local s = stat_fields(p)
    assert.are.same({ "regular", 13, 420, s[1], s[2], s[3], s[4], s[5], s[6], s[7], 1 }, r)
    assert.are.equal(sh_number("id -u"), r[9])
  end)

  it("keeps times after January 2038", function()
    local p = dir .. "/future"
    H.write_file(p, "")
    assert.are.equal(0, (H.sh("touch -d 2040-01-01T00:00:00Z " .. p)))
    assert.are.equal(2208988800, stat_fields(p)[2])
    local _, _, _, atime, mtime = rw.statfile(p)
    assert.are.equal(2208988800, atime)
    assert.are.equal(2208988800, mtime)
  end)

  it("names each file type and reports all twelve mode bits", function()
    assert(lfs.mkdir(dir .. "/d"))
    assert.are.equal(0, (H.sh("chmod 1777 " .. dir .. "/d && mkfifo " .. dir .. "/p")))
    H.write_file(dir .. "/s", "")
    assert.are.equal(0, (H.sh("chmod 4751 " .. dir .. "/s")))
    local cases = {
      { dir .. "/d", "directory", 1023 },
      { dir .. "/p", "pipe" },
      { dir .. "/s", "regular", 2537 },
      { "/dev/null", "character", 438 },
    }
    local _, b = H.sh("find /dev -maxdepth 1 -type b -print -quit")
    if b:match("%S") then cases[#cases + 1] = { b:gsub("%s+$", ""), "blockdev" } end
    local _, s = H.sh("find /dev /run -maxdepth 2 -type s -print -quit 2>/dev/null")
    if s:match("%S") then cases[#cases + 1] = { s:gsub("%s+$", ""), "socket" } end
    for _, c in ipairs(cases) do
      local kind, _, perm = rw.statfile(c[1])
      assert.are.equal(c[2], kind, c[1])
      if c[3] then assert.are.equal(c[3], perm, c[1]) end
    end
  end)

  it("follows symbolic links unless the second argument is true or a non-zero number", function()
    H.write_file(dir .. "/target", "twelve bytes")
    assert(lfs.link("target", dir .. "/link", true))
    local link = dir .. "/link"
    for _, v in ipairs({ true, 1, -1, 2.5 }) do
      local kind, size, perm, _, _, _, ino = rw.statfile(link, v)
      assert.are.equal("symlink", kind, tostring(v))
      assert.are.equal(6, size)
      assert.are.equal(511, perm)
      assert.are.equal(sh_number("stat -c %i " .. link), ino)
    end
    for _, v in ipairs({ false, 0, 0.5, -0.5, "1", "x", {} }) do
      local kind, size = rw.statfile(link, v)
      assert.are.same({ "regular", 12 }, { kind, size }, tostring(v))
    end
    assert.are.equal("regular", (rw.statfile(link)))
  end)

  it("describes an open descriptor, and takes a string of digits as a path", function()
    H.write_file(dir .. "/f", "abc")
    local fd = assert(rw.open(dir .. "/f"))
    local r = { rw.statfile(fd) }
    local s = stat_fields(dir .. "/f")
    assert.are.same({ "regular", 3 }, { r[1], r[2] })
    assert.are.same({ s[4], s[5] }, { r[7], r[8] })
    assert.are.same(r, { rw.statfile(tostring(fd) + 0) })
    rw.closefd(fd)
    -- tests run in the source tree, which holds no file named like the descriptor
    assert.are.same({ nil, 2 }, { rw.statfile(tostring(fd)) })
    assert.are.same({ nil, 9 }, { rw.statfile(fd) })
  end)

  it("reports 22 without a target and the errno number of a failing call", function()
    for _, args in ipairs({ { n = 0 }, { n = 1, -1 }, { n = 1, "" }, { n = 1, 1.5 }, { n = 1, nil }, { n = 1, {} },
      { n = 2, -1, true } }) do
      assert.are.same({ nil, 22 }, { rw.statfile(unpack(args, 1, args.n)) })
    end
    H.write_file(dir .. "/f", "")
    assert.are.same({ nil, 2 }, { rw.statfile(dir .. "/missing") })
    assert.are.same({ nil, 2 }, { rw.statfile(dir .. "/missing", true) })
    assert.are.same({ nil, 20 }, { rw.statfile(dir .. "/f/x") })
  end)

  it("counts hard links", function()
    H.write_file(dir .. "/a", "")
    assert.are.equal(0, (H.sh("ln " .. dir .. "/a " .. dir .. "/b && ln " .. dir .. "/a " .. dir .. "/c")))
    assert.are.equal(3, select(11, rw.statfile(dir .. "/b")))
    assert.are.equal(2, select(11, rw.statfile(dir)))
  end)
end)

describe("mountpoint", function()
  it("is true for the root and mounted file systems, false for the rest", function()
    local dir = H.tmpdir("mount")
    H.write_file(dir .. "/f", "")
    assert(lfs.link("/", dir .. "/rootlink", true))
    assert(lfs.mkdir(dir .. "/sub"))
    assert.are.same({ true }, { rw.mountpoint("/") })
    if lfs.attributes("/proc/self") then
      assert.are.same({ true }, { rw.mountpoint("/proc") })
      assert.are.same({ true }, { rw.mountpoint("/proc/") })
    end
    for _, p in ipairs({ dir .. "/sub", dir .. "/f", dir .. "/rootlink", dir .. "/missing", "/proc/self/fd" }) do
      assert.are.same({ false }, { rw.mountpoint(p) }, p)
    end
    for _, args in ipairs({ { n = 0 }, { n = 1, "" }, { n = 1, nil }, { n = 1, true } }) do
      assert.are.same({ nil, "invalid argument for mountpoint" }, { rw.mountpoint(unpack(args, 1, args.n)) })
    end
    H.rmtree(dir)
  end)
end)
