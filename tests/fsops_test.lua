local rw = require "runwright"
local H = require "helpers"
local unpack = H.unpack
local lfs = require "lfs"

local function perm_of(path)
  local rc, o = H.sh("stat -c %a " .. H.shell_quote(path))
  assert.are.equal(0, rc)
  return tonumber(o, 8)
end

local function sorted(t)
  local c = {}
  for i, v in ipairs(t) do c[i] = v end
  table.sort(c)
  return c
end

describe("glob", function()
  local dir
  before_each(function()
    dir = H.tmpdir("glob")
    for _, f in ipairs({ "b", "a", ".hidden", "c.txt" }) do H.write_file(dir .. "/" .. f, "") end
    assert(lfs.mkdir(dir .. "/d"))
    H.write_file(dir .. "/d/x", "")
  end)
  after_each(function()
    H.sh("chmod -R u+rwx " .. dir)
    H.rmtree(dir)
  end)

  it("lists matching paths in sorted order, with the system's flags", function()
    local all = { dir .. "/a", dir .. "/b", dir .. "/c.txt", dir .. "/d" }
    assert.are.same({ all }, { rw.glob(dir .. "/*") })
    assert.are.same({ all }, { rw.glob(dir .. "/*", 1.5) })
    assert.are.same({ { dir .. "/a", dir .. "/b", dir .. "/c.txt", dir .. "/d/" } }, { rw.glob(dir .. "/*", 2) })
    assert.are.same({ { dir .. "/d/" } }, { rw.glob(dir .. "/d*", "2") })
    assert.are.same(all, sorted(rw.glob(dir .. "/*", 4)))
    -- GLOB_DOOFFS (8) with no offsets: the same, and, for a pattern ending in "/", no
    -- vector left behind (the memcheck column finds one the C library would leak)
    assert.are.same({ { dir .. "/d/" } }, { rw.glob(dir .. "/d/", 8) })
    assert.are.same({ { dir .. "/c.txt", dir .. "/d/x" } }, { rw.glob(dir .. "/{c.*,d/?}", 1024) })
    assert.are.same({ { dir .. "/.hidden" } }, { rw.glob(dir .. "/.h*") })
  end)

  it("returns the system's code when nothing matches, or the pattern with GLOB_NOCHECK", function()
    H.no_leaks(function()
      assert.are.same({ nil, 3 }, { rw.glob(dir .. "/z*") })
      assert.are.same({ nil, 3 }, { rw.glob(dir .. "/missing/*") })
      assert.are.same({ { dir .. "/z*" } }, { rw.glob(dir .. "/z*", 16) })
      -- a flag bit the system does not know is refused by the system
      assert.are.same({ nil, -1 }, { rw.glob(dir .. "/*", 1048576) })
    end)
  end)

  it("reads directories itself when GLOB_ALTDIRFUNC is asked for", function()
    assert.are.same({ { dir .. "/d/x" } }, { rw.glob(dir .. "/d/*", 512) })
    assert.are.same({ { dir .. "/a", dir .. "/b", dir .. "/c.txt", dir .. "/d/" } }, { rw.glob(dir .. "/*", 514) })
    assert.are.same({ nil, 3 }, { rw.glob(dir .. "/z*", 512) })
  end)

  it("stops at an unreadable directory with GLOB_ERR unless privileged", function()
    assert.are.equal(0, (H.sh("chmod 000 " .. dir .. "/d")))
    if H.is_root() then
      assert.are.same({ { dir .. "/d/x" } }, { rw.glob(dir .. "/d/*", 1) })
    else
      assert.are.same({ nil, 2 }, { rw.glob(dir .. "/d/*", 1) })
      assert.are.same({ nil, 3 }, { rw.glob(dir .. "/d/*") })
    end
  end)

  it("refuses with GLOB_NOSPACE what passes 4096 bytes, 64 slashes or 32 brace groups", function()
    local name = ("a"):rep(32)
    H.write_file(dir .. "/" .. name, "")
    local _, slashes = dir:gsub("/", "")
    -- dir/./././.../a*: the slashes of the directory count too
    local function dots(total) return dir .. ("/."):rep(total - slashes - 1) .. "/a*" end
    local cases = {
      { dots(64), 0, { dots(64):sub(1, -3) .. "a", dots(64):sub(1, -3) .. name } },
      { dots(65), 0, nil, 1 },
      { dir .. "/" .. ("{a}"):rep(32), 1024, { dir .. "/" .. name } },
      { dir .. "/" .. ("{a}"):rep(33), 1024, nil, 1 },
      -- braces count only where they are braces
      { dir .. "/" .. ("{a}"):rep(33), 0, nil, 3 },
      { dir .. "/" .. ("{a}"):rep(33), 16, { dir .. "/" .. ("{a}"):rep(33) } },
      { dir .. "/" .. ("?"):rep(4095 - #dir), 0, nil, 3 },
      { dir .. "/" .. ("?"):rep(4096 - #dir), 0, nil, 1 },
      { dir .. "/" .. ("?"):rep(4096 - #dir), 16, nil, 1 },
    }
    H.no_leaks(function()
      for i, c in ipairs(cases) do
        assert.are.same({ c[3], c[4] }, { rw.glob(c[1], c[2]) }, "case " .. i)
      end
    end)
  end)

  it("never overflows the stack, at 8 MiB or at 1 MiB", function()
    assert(lfs.mkdir(dir .. "/d/e"))
    for _, kb in ipairs({ 8192, 1024 }) do
      local rc, out, err = H.run_lua(string.format([[
        local dir, r = %q, string.rep
        local function show(...) io.write(select("#", ...), ":", tostring((...)), ",", tostring(select(2, ...)), "|") end
        show(rw.glob(r("*/", 3000)))
        show(rw.glob(r("{a}", 2000), 1024))
        show(rw.glob(dir .. r("/*", 3000), 1024))
        -- the deepest patterns within the bounds
        show(rw.glob("*" .. r("/" .. r("a", 62), 64)))
        show(rw.glob(r("{" .. r("a", 125) .. "}", 32), 1024))
        show(rw.glob(r("{*}/", 32) .. r("*/", 32), 1024))
        io.write("end")
      ]], dir), { prefix = "ulimit -s " .. kb .. ";" })
      assert.are.equal(0, rc, kb .. " KiB: " .. err)
      assert.are.equal("2:nil,1|2:nil,1|2:nil,1|2:nil,3|2:nil,3|2:nil,3|end", out, kb .. " KiB")
    end
  end)

  it("takes \"*\" in the working directory for an empty, missing or non-string pattern", function()
    local rc, out, err = H.run_lua(string.format([[
      assert(rw.chdir(%q))
      for _, p in ipairs({ "", 5, false }) do io.write(table.concat(rw.glob(p), ","), "|") end
      io.write(table.concat(rw.glob(), ","), "|", table.concat(rw.glob(nil, 2), ","))
    ]], dir))
    assert.are.equal(0, rc, err)
    assert.are.equal("a,b,c.txt,d|a,b,c.txt,d|a,b,c.txt,d|a,b,c.txt,d|a,b,c.txt,d/", out)
  end)
end)

describe("unlink", function()
  local dir
  before_each(function() dir = H.tmpdir("unlink") end)
  after_each(function()
    H.sh("chmod -R u+rwx " .. dir)
    H.rmtree(dir)
  end)

  it("removes files, links and empty directories", function()
    H.write_file(dir .. "/f", "")
    assert(lfs.mkdir(dir .. "/empty"))
    assert(lfs.mkdir(dir .. "/target"))
    assert(lfs.link("target", dir .. "/link", true))
    for _, name in ipairs({ "f", "empty", "link" }) do
      assert.are.same({ 0 }, { rw.unlink(dir .. "/" .. name) }, name)
      assert.is_nil(lfs.symlinkattributes(dir .. "/" .. name), name)
    end
    assert.are.equal("directory", lfs.attributes(dir .. "/target", "mode"))
  end)

  it("reports errno numbers, that of rmdir for a directory", function()
    assert(lfs.mkdir(dir .. "/full"))
    H.write_file(dir .. "/full/x", "")
    assert.are.same({ nil, 39 }, { rw.unlink(dir .. "/full") })
    assert.are.same({ nil, 2 }, { rw.unlink(dir .. "/missing") })
    assert.are.same({ nil, 20 }, { rw.unlink(dir .. "/full/x/y") })
    for _, args in ipairs({ { n = 0 }, { n = 1, "" }, { n = 1, 5 }, { n = 1, nil } }) do
      assert.are.same({ nil, 22 }, { rw.unlink(unpack(args, 1, args.n)) })
    end
    assert.is_not_nil(lfs.attributes(dir .. "/full/x"))
    assert.are.equal(0, (H.sh("chmod 555 " .. dir .. "/full")))
    if H.is_root() then
      assert.are.same({ 0 }, { rw.unlink(dir .. "/full/x") })
    else
      assert.are.same({ nil, 13 }, { rw.unlink(dir .. "/full/x") })
    end
  end)
end)

describe("mkdir", function()
  local dir
  before_each(function() dir = H.tmpdir("mkdir") end)
  after_each(function() H.rmtree(dir) end)

  it("creates the last component with mode 0755 or the one given, less the umask", function()
    local mask = 4095 - H.umask()
    assert.are.same({ 0 }, { rw.mkdir(dir .. "/a") })
    assert.are.equal(H.band(493, mask), perm_of(dir .. "/a"))
    assert.are.same({ 0 }, { rw.mkdir(dir .. "/b", 448) })
    assert.are.equal(H.band(448, mask), perm_of(dir .. "/b"))
    assert.are.same({ 0 }, { rw.mkdir(dir .. "/c", "456") })
    assert.are.equal(H.band(456, mask), perm_of(dir .. "/c"))
    assert.are.same({ 0 }, { rw.mkdir(dir .. "/d", 1.5) })
    assert.are.equal(H.band(493, mask), perm_of(dir .. "/d"))
  end)

  it("reports errno numbers", function()
    assert(lfs.mkdir(dir .. "/x"))
    assert.are.same({ nil, 17 }, { rw.mkdir(dir .. "/x") })
    assert.are.same({ nil, 2 }, { rw.mkdir(dir .. "/missing/x") })
    for _, args in ipairs({ { n = 0 }, { n = 1, "" }, { n = 1, 5 }, { n = 2, nil, 493 } }) do
      assert.are.same({ nil, 22 }, { rw.mkdir(unpack(args, 1, args.n)) })
    end
    assert.are.equal(0, (H.sh("chmod 555 " .. dir .. "/x")))
    if H.is_root() then
      assert.are.same({ 0 }, { rw.mkdir(dir .. "/x/y") })
    else
      assert.are.same({ nil, 13 }, { rw.mkdir(dir .. "/x/y") })
    end
  end)
end)

describe("link", function()
  local dir
  before_each(function()
    dir = H.tmpdir("link")
    H.write_file(dir .. "/a", "shared")
  end)
  after_each(function() H.rmtree(dir) end)

  it("makes hard links unless the third argument is a non-zero integer", function()
    local a = dir .. "/a"
    assert.are.same({ 0 }, { rw.link(a, dir .. "/b") })
    assert.are.same({ 0 }, { rw.link(a, dir .. "/c", true) })
    assert.are.same({ 0 }, { rw.link(a, dir .. "/d", 1.5) })
    assert.are.same({ 0 }, { rw.link(a, dir .. "/e", 0) })
    local _, o = H.sh("stat -c %h " .. a)
    assert.are.equal(5, tonumber(o))
    assert.are.equal(5, select(11, rw.statfile(a)))
    assert.are.equal("shared", H.read_file(dir .. "/e"))
  end)

  it("makes symbolic links holding the text given, even when it names nothing", function()
    assert.are.same({ 0 }, { rw.link("nothing/here", dir .. "/s", 1) })
    assert.are.same({ 0 }, { rw.link("a", dir .. "/t", "1") })
    assert.are.same({ 0 }, { rw.link("a", dir .. "/u", -1) })
    assert.are.equal("nothing/here", lfs.symlinkattributes(dir .. "/s", "target"))
    assert.are.equal("link", lfs.symlinkattributes(dir .. "/t", "mode"))
    assert.are.equal("shared", H.read_file(dir .. "/u"))
    assert.are.equal(1, select(11, rw.statfile(dir .. "/a")))
  end)

  it("hands empty names to the system and refuses missing or non-string ones", function()
    assert.are.same({ nil, 2 }, { rw.link("", dir .. "/x") })
    assert.are.same({ nil, 2 }, { rw.link(dir .. "/a", "") })
    assert.are.same({ nil, 2 }, { rw.link("", dir .. "/x", 1) })
    assert.are.same({ nil, 2 }, { rw.link(dir .. "/missing", dir .. "/x") })
    assert.are.same({ nil, 17 }, { rw.link(dir .. "/a", dir .. "/a") })
    assert.are.same({ nil, 17 }, { rw.link("x", dir .. "/a", 1) })
    assert.are.same({ nil, 1 }, { rw.link(dir, dir .. "/dirlink") })
    for _, args in ipairs({ { n = 0 }, { n = 1, dir .. "/a" }, { n = 2, 5, dir .. "/x" }, { n = 2, dir .. "/a", 6 } }) do
      assert.are.same({ nil, 22 }, { rw.link(unpack(args, 1, args.n)) })
    end
    assert.is_nil(lfs.symlinkattributes(dir .. "/x"))
  end)
end)

describe("rename", function()
  local dir
  before_each(function() dir = H.tmpdir("rename") end)
  after_each(function() H.rmtree(dir) end)

  it("moves a file, replacing an existing one", function()
    H.write_file(dir .. "/a", "new")
    H.write_file(dir .. "/b", "old")
    assert.are.same({ 0 }, { rw.rename(dir .. "/a", dir .. "/b") })
    assert.is_nil(lfs.attributes(dir .. "/a"))
    assert.are.equal("new", H.read_file(dir .. "/b"))
  end)

  it("reports errno numbers and refuses missing or non-string names", function()
    H.write_file(dir .. "/f", "")
    assert(lfs.mkdir(dir .. "/full"))
    H.write_file(dir .. "/full/x", "")
    assert(lfs.mkdir(dir .. "/empty"))
    assert.are.same({ nil, 2 }, { rw.rename("", dir .. "/x") })
    assert.are.same({ nil, 2 }, { rw.rename(dir .. "/f", "") })
    assert.are.same({ nil, 2 }, { rw.rename(dir .. "/missing", dir .. "/x") })
    assert.are.same({ nil, 21 }, { rw.rename(dir .. "/f", dir .. "/empty") })
    assert.are.same({ nil, 39 }, { rw.rename(dir .. "/empty", dir .. "/full") })
    for _, args in ipairs({ { n = 0 }, { n = 1, dir .. "/f" }, { n = 2, 5, 6 }, { n = 2, dir .. "/f", true } }) do
      assert.are.same({ nil, 22 }, { rw.rename(unpack(args, 1, args.n)) })
    end
    assert.is_not_nil(lfs.attributes(dir .. "/f"))
  end)

  it("refuses to move across file systems with 18", function()
    H.write_file(dir .. "/f", "")
    local dev = select(8, rw.statfile(dir))
    local other
    for _, cand in ipairs({ "/dev/shm", "/tmp", "/var/tmp", "/run" }) do
      local d = cand .. "/rw-rename-" .. H.pid()
      if lfs.mkdir(d) then
        if select(8, rw.statfile(d)) ~= dev then other = d break end
        lfs.rmdir(d)
      end
    end
    if not other then return pending("no writable directory on another file system") end
    assert.are.same({ nil, 18 }, { rw.rename(dir .. "/f", other .. "/f") })
    assert.is_not_nil(lfs.attributes(dir .. "/f"))
    H.rmtree(other)
  end)
end)

-- The working directory and the environment belong to the whole process: these run
-- in child interpreters.
describe("chdir and getcwd", function()
  it("change the directory for relative paths and for programs started later", function()
    local dir = H.tmpdir("chdir")
    H.write_file(dir .. "/f", "here")
    local rc, out, err = H.run_lua(string.format([[
      local dir = %q
      local base = rw.realpath(dir)
      io.write(rw.chdir(dir), "|", tostring(rw.getcwd() == base), "|", rw.readfile("f"), "|")
      local _, o = rw.invoke(rw.OUTPUT + rw.TRIMEND, "pwd")
      io.write(tostring(o == base), "|", rw.chdir("/"), "|", rw.getcwd("ignored"), "|")
      io.write(rw.chdir(base .. "/.."), "|", tostring(rw.getcwd() == rw.realpath(dir .. "/..")))
    ]], dir))
    assert.are.equal(0, rc, err)
    assert.are.equal("0|true|here|true|0|/|0|true", out)
    H.rmtree(dir)
  end)

  it("report errno numbers and leave the directory unchanged", function()
    local dir = H.tmpdir("chdir")
    H.write_file(dir .. "/f", "")
    assert(lfs.mkdir(dir .. "/closed"))
    assert.are.equal(0, (H.sh("chmod 000 " .. dir .. "/closed")))
    local rc, out, err = H.run_lua(string.format([[
      local dir = %q
      assert(rw.chdir(dir))
      local r = {}
      for _, args in ipairs({ { n = 0 }, { n = 1, "" }, { n = 1, 5 }, { n = 1, dir .. "/missing" },
        { n = 1, dir .. "/f" }, { n = 1, dir .. "/closed" } }) do
        local a, b = rw.chdir(unpack(args, 1, args.n))
        r[#r + 1] = tostring(a) .. "," .. tostring(b)
        if a == 0 then assert(rw.chdir(dir)) end
      end
      io.write(table.concat(r, "|"), "|", tostring(rw.getcwd() == rw.realpath(dir)))
    ]], dir))
    assert.are.equal(0, rc, err)
    local closed = H.is_root() and "0,nil" or "nil,13"
    assert.are.equal("nil,22|nil,22|nil,22|nil,2|nil,20|" .. closed .. "|true", out)
    H.sh("chmod 755 " .. dir .. "/closed")
    H.rmtree(dir)
  end)

  it("return working directories of up to 766 bytes and ERANGE beyond", function()
    local dir = H.tmpdir("deep")
    local rc, out, err = H.run_lua(string.format([[
      local base = rw.realpath(%q)
      -- descends from base through new directories until the path is target bytes long
      local function descend(tag, target)
        assert(rw.chdir(base))
        local len = #base
        while len < target do
          local need = target - len - 1
          local n = need <= 200 and need or (need == 201 and 100 or 200)
          local name = tag:rep(n)
          assert(rw.mkdir(name) == 0 and rw.chdir(name) == 0)
          len = len + 1 + n
        end
      end
      descend("a", 766)
      local cwd = rw.getcwd()
      io.write(#cwd, "|", tostring(cwd:sub(1, #base) == base), "|")
      descend("b", 767)
      io.write(table.concat({ tostring(rw.getcwd()), select(2, rw.getcwd()) }, ","))
    ]], dir))
    assert.are.equal(0, rc, err)
    assert.are.equal("766|true|nil,34", out)
    H.rmtree(dir)
  end)
end)

describe("setenv", function()
  it("sets, replaces and removes variables seen by programs started later", function()
    local rc, out, err = H.run_lua([[
      local function seen()
        local _, o = rw.invoke(rw.OUTPUT, "sh", "-c", 'printf %s "${RW_T-unset}"')
        return o .. "/" .. tostring(os.getenv("RW_T"))
      end
      local r = {}
      local function step(...) r[#r + 1] = table.concat({ tostring((...)), seen() }, ":") end
      step(rw.setenv("RW_T", "hello world"))
      step(rw.setenv("RW_T", "again"))
      step(rw.setenv("RW_T"))
      step(rw.setenv("RW_T", ""))
      step(rw.setenv("RW_T", 5))
      rw.setenv("RW_T", "x")
      step(rw.setenv("RW_T", nil))
      step(rw.setenv("RW_NEVER_SET"))
      io.write(table.concat(r, "|"))
    ]])
    assert.are.equal(0, rc, err)
    assert.are.equal("0:hello world/hello world|0:again/again|0:unset/nil|0:/|0:unset/nil|0:unset/nil"
      .. "|0:unset/nil", out)
  end)

  it("refuses empty, non-string and malformed names", function()
    local rc, out, err = H.run_lua([[
      local r = {}
      for _, args in ipairs({ { n = 0 }, { n = 1, "" }, { n = 2, "", "x" }, { n = 2, 5, "x" },
        { n = 2, "A=B", "x" }, { n = 1, "A=B" } }) do
        local a, b = rw.setenv(unpack(args, 1, args.n))
        r[#r + 1] = tostring(a) .. "," .. tostring(b)
      end
      io.write(table.concat(r, "|"), "|", tostring(os.getenv("A")))
    ]])
    assert.are.equal(0, rc, err)
    assert.are.equal("nil,22|nil,22|nil,22|nil,22|nil,22|nil,22|nil", out)
  end)
end)
