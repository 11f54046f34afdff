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
