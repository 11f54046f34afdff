local rw = require "runwright"

local names = {
  "invoke", "exited", "signaled", "pipesize", "readfd", "closefd", "waitpid", "readlink",
  "realpath", "uptime", "waitsec", "readfile", "tcpcheck", "kill", "setname", "random",
  "randstr", "openrandev", "mountpoint", "msleep", "uptimsec", "setsid", "killpg", "setguid",
  "watchfile", "pause", "isipv4", "isipv6", "ismaskv4", "waitlock", "open", "writefd",
  "utctime", "statfile", "sync", "setenv", "chdir", "getcwd", "glob", "unlink", "mkdir",
  "link", "rename", "nonblock", "cloexec",
}

local constants = {
  OUTPUT = 1, NOWAIT = 2, BUFSIZ = 4, NOSTDIO = 8, TRIMEND = 16, CLOSEFD = 32, NOFORK = 64,
  LOWPRI = 128, IN_ACCESS = 1, IN_ATTRIB = 4, IN_CLOSE_WRITE = 8, IN_CLOSE_NOWRITE = 16,
  IN_CREATE = 256, IN_DELETE = 512, IN_DELETE_SELF = 1024, IN_MODIFY = 2, IN_MOVE_SELF = 2048,
  IN_MOVED_FROM = 64, IN_MOVED_TO = 128, IN_OPEN = 32, IN_ALL_EVENTS = 4095,
  IN_DONT_FOLLOW = 33554432, IN_MASK_ADD = 536870912, IN_ONESHOT = -2147483648,
  IN_ONLYDIR = 16777216,
}

describe("module table", function()
  it("holds exactly the 45 functions and 25 constants", function()
    local is_name, count = {}, 0
    for _, n in ipairs(names) do is_name[n] = true end
    for k, v in pairs(rw) do
      count = count + 1
      if type(v) == "function" then
        assert.is_true(is_name[k], k)
      else
        assert.are.equal(constants[k], v, k)
      end
    end
    assert.are.equal(70, count)
    for _, n in ipairs(names) do assert.are.equal("function", type(rw[n]), n) end
  end)

  it("keeps 32-bit signed constants on every interpreter", function()
    assert.are.equal(-2147483648, rw.IN_ONESHOT)
    assert.are.equal(-2147483646, rw.IN_MODIFY + rw.IN_ONESHOT)
  end)

  it("registers the global and package.loaded entry, and a second require reuses it", function()
    assert.are.equal(rw, package.loaded.runwright)
    assert.are.equal(rw, require "runwright")
  end)

  -- as Lua 5.1's luaL_register does it, under every interpreter
  it("sets the global runwright, fills a global table already there and refuses any other value", function()
    local H = require "helpers"
    local function fresh(code)
      local script = H.tmpname("mod") .. ".lua"
      H.write_file(script, code)
      local rc, out, err = H.sh(H.lua .. " " .. script)
      os.remove(script)
      return rc, out, err
    end
    local rc, out, err = fresh([[
      local m = require "runwright"
      io.write(tostring(rawget(_G, "runwright") == m), " ", tostring(package.loaded.runwright == m))
    ]])
    assert.are.equal(0, rc, err)
    assert.are.equal("true true", out)
    rc, out, err = fresh([[
      local mine = { keep = 1 }
      runwright = mine
      local m = require "runwright"
      io.write(tostring(m == mine), " ", tostring(m.keep), " ", type(m.invoke), " ", m.IN_ONESHOT)
    ]])
    assert.are.equal(0, rc, err)
    assert.are.equal("true 1 function -2147483648", out)
    rc, out, err = fresh([[
      runwright = 5
      local ok, e = pcall(require, "runwright")
      io.write(tostring(ok), " ", tostring(e), " ", tostring(runwright))
    ]])
    assert.are.equal(0, rc, err)
    assert.are.equal("false name conflict for module 'runwright' 5", out)
  end)

  it("gives integer results as Lua integers and the others as floats where Lua tells them apart", function()
    local H = require "helpers"
    for name, v in pairs(rw) do
      if type(v) == "number" then assert.are.equal(H.INTEGER, H.number_kind(v), name) end
    end
    assert.are.equal(H.INTEGER, H.number_kind(rw.IN_MODIFY + rw.IN_ONESHOT))
    local kinds = {}
    for i, v in ipairs({ rw.statfile(".") }) do kinds[i] = H.number_kind(v) or type(v) end
    local I, F = H.INTEGER, H.FLOAT
    assert.are.same({ "string", I, I, F, F, F, F, F, I, I, I }, kinds)
    local s, ns = rw.utctime()
    assert.are.same({ F, I }, { H.number_kind(s), H.number_kind(ns) })
    local us, ums = rw.uptime()
    assert.are.same({ I, I, F }, { H.number_kind(us), H.number_kind(ums), H.number_kind(rw.uptimsec()) })
    assert.are.same({ I, I }, { H.number_kind(rw.random(9)), H.number_kind(select(2, rw.exited(0))) })
  end)
end)

describe("numbers and text", function()
  it("take a number as text in the interpreter's own form", function()
    local status, out = rw.invoke(rw.OUTPUT + rw.TRIMEND, "echo", 7, 5.0, 0.1, -0.0, 2 ^ 53)
    assert.is_true(rw.exited(status))
    assert.are.equal(table.concat({ tostring(7), tostring(5.0), tostring(0.1), tostring(-0.0),
      tostring(2 ^ 53) }, " "), out)
  end)

  it("take a string as an integer when the interpreter converts it to one within 32 bits", function()
    for _, s in ipairs({ "0xffffffffffffffff", "0xffffffff80000000", "0x7fffffff", "0x80000000",
      "1e3", " 7 ", "0x1p4", "5.", ".5e1", "0x", "1e", "inf", "nan", "2147483647.5" }) do
      local v = tonumber(s)
      local want = v ~= nil and v == math.floor(v) and v >= -2147483648 and v <= 2147483647
      assert.are.equal(want, rw.exited(s) ~= nil, s)
      if want then assert.are.same({ rw.exited(v) }, { rw.exited(s) }, s) end
    end
  end)
end)

describe("integer argument test", function()
  -- exited() takes one integer argument and fails with a message when the test refuses it
  local H = require "helpers"
  it("accepts integral numbers and numeric strings within 32 bits, refuses the rest", function()
    local rc, out, err = H.run_lua([[
      local ok = { 5, 5.0, "5", 2147483647, -2147483648, " 7 ", "0x10" }
      local bad = { 5.5, 2147483648, -2147483649, "abc", true, {}, 0/0, 1/0, -1/0, 1e300 }
      -- signaled/exited answer nil+message only when the test fails
      for i, v in ipairs(ok) do io.write(tostring(rw.exited(v) ~= nil), " ") end
      io.write("|")
      for i, v in ipairs(bad) do io.write(tostring(rw.exited(v) ~= nil), " ") end
      io.write("|", tostring(rw.exited() ~= nil), " ", tostring(rw.exited(nil) ~= nil))
    ]])
    assert.are.equal(0, rc, err)
    assert.are.equal("true true true true true true true |false false false false false false false false false false |false false", out)
  end)
end)

describe("calls from a coroutine", function()
  it("run as from the main thread", function()
    local co = coroutine.create(function()
      local status, out = rw.invoke(rw.OUTPUT + rw.TRIMEND, { "echo", "a" })
      return rw.exited(status), out, rw.isipv4("127.0.0.1")
    end)
    assert.are.same({ true, true, "a", true }, { coroutine.resume(co) })
    assert.are.equal("dead", coroutine.status(co))
  end)

  it("end with the interpreter's error when invoke's word table yields", function()
    local words = setmetatable({ "echo", "a" }, { __index = function(_, i)
      if i == 3 then coroutine.yield("yielded") end
      return nil
    end })
    local co = coroutine.create(function() return rw.invoke(rw.OUTPUT, words) end)
    local ok, err = coroutine.resume(co)
    assert.is_false(ok)
    assert.is_truthy(tostring(err):find("attempt to yield across", 1, true), tostring(err))
    assert.are.equal("dead", coroutine.status(co))
  end)
end)
