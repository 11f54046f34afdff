local rw = require "runwright"
local H = require "helpers"
local unpack = H.unpack

local ALPHABET = "0123456789abcdefghijklmnopqrstvuwxyzABCDEFGHIJKLMNOPQRSTVUWXYZ_&"

local is_int = H.is_int

-- Results as one line of text that survives a child's standard output (strings in hex).
local ENCODE = [==[
local function enc(v)
  if type(v) == "string" then
    return "s:" .. (v:gsub(".", function(c) return string.format("%02x", c:byte()) end))
  end
  return type(v) .. ":" .. tostring(v)
end
local function encode(...)
  local t = {}
  for i = 1, select("#", ...) do t[i] = enc((select(i, ...))) end
  return table.concat(t, " ")
end
return encode
]==]
local encode = assert(H.loadstring(ENCODE))()

-- Runs code in a child where show(...) writes one encoded line; returns the lines.
local function child(code, opts)
  local prelude = "local encode = (function() " .. ENCODE .. " end)()\n" ..
    "local function show(...) io.write(encode(...), '\\n') end\n"
  local rc, out, err = H.run_lua(prelude .. code, opts)
  assert.are.equal(0, rc, err)
  local t = {}
  for l in out:gmatch("([^\n]*)\n") do t[#t + 1] = l end
  return t
end

local function bytes(from, to)
  local t = {}
  for b = from, to do t[#t + 1] = string.char(b) end
  return table.concat(t)
end

-- Shell prefix that starts the child with descriptors open on /dev/null, under a
-- descriptor limit when one is given (bash: sh has no two-digit descriptors).
local function with_fds(fds, limit)
  local s = limit and ("ulimit -n " .. limit .. " && ") or ""
  s = s .. "for i in " .. fds .. "; do eval \"exec $i</dev/null\" || exit 99; done; exec \"$@\""
  return "bash -c " .. H.shell_quote(s) .. " bash"
end

local function draws(n, ...)
  local t = {}
  for i = 1, n do t[i] = rw.random(...) end
  return t
end

describe("random", function()
  it("stays below the default bound 2^31 unless given an integer bound", function()
    -- 2147483648 does not fit 32 signed bits, so it is no bound either
    for _, args in ipairs({ {}, { 2.5 }, { "x" }, { true }, { {} }, { nil }, { 2147483648 } }) do
      local max = 0
      for _, v in ipairs(draws(200, unpack(args, 1, H.maxn(args)))) do
        assert.is_true(is_int(v) and v >= 0 and v <= 2147483647, tostring(v))
        if v > max then max = v end
      end
      assert.is_true(max >= 2 ^ 30, "largest of 200 draws: " .. max)
    end
  end)

  it("draws below a positive bound, every value appearing", function()
    for _, v in ipairs(draws(50, 1)) do assert.are.equal(0, v) end
    for _, bound in ipairs({ 10, "10", 10.0 }) do
      local seen = {}
      for _, v in ipairs(draws(1000, bound)) do
        assert.is_true(is_int(v) and v >= 0 and v <= 9, tostring(v))
        seen[v] = true
      end
      for v = 0, 9 do assert.is_true(seen[v], "never drew " .. v) end
    end
  end)

  it("gives the raw 32 bits for 0 and takes negative bounds as unsigned", function()
    for _, bound in ipairs({ 0, -1, -2 }) do
      local neg, pos = false, false
      for _, v in ipairs(draws(200, bound)) do
        assert.is_true(is_int(v) and v >= -2147483648 and v <= 2147483647, tostring(v))
        if v < 0 then neg = true else pos = true end
      end
      assert.is_true(neg and pos, "bound " .. bound .. " gave only one sign")
    end
  end)

  it("opens and closes the device for each draw when none is cached", function()
    H.no_leaks(function()
      for _ = 1, 100 do
        assert.is_true(is_int(rw.random()))
        assert.are.equal(8, #rw.randstr(8, true))
      end
    end)
  end)

  it("asks for 2 stack slots and returns nothing when refused", function()
    H.assert_stack_room(2, 1, rw.random)
  end)
end)

describe("randstr", function()
  it("refuses a length that is no integer, or not 1 to 524287", function()
    local cases = {
      { {}, "invalid argument for randstr" }, { { nil }, "invalid argument for randstr" },
      { { "x" }, "invalid argument for randstr" }, { { 2.5 }, "invalid argument for randstr" },
      { { true }, "invalid argument for randstr" }, { { 2147483648 }, "invalid argument for randstr" },
      { { 0 }, "invalid random length" }, { { -1 }, "invalid random length" },
      { { "0" }, "invalid random length" }, { { 524288 }, "invalid random length" },
      { { -2147483648 }, "invalid random length" }, { { 2147483647, true }, "invalid random length" },
    }
    for _, c in ipairs(cases) do
      local r = { rw.randstr(unpack(c[1], 1, H.maxn(c[1]))) }
      assert.are.equal(2, H.maxn(r))
      assert.are.same({ nil, c[2] }, r)
    end
  end)

  it("returns exactly the length asked for, from 1 to 524287", function()
    for _, c in ipairs({ { 1, 1 }, { "16", 16 }, { 16.0, 16 }, { 4096, 4096 }, { 524287, 524287 } }) do
      local s = rw.randstr(c[1])
      assert.are.equal("string", type(s))
      assert.are.equal(c[2], #s)
    end
    local s = rw.randstr(524287, true)
    assert.are.equal(524287, #s)
    assert.is_nil(s:find("[^0-9a-zA-Z_&]"))
  end)

  it("draws every character of the built-in alphabet and no other", function()
    local s = rw.randstr(4000, true)
    assert.are.equal(4000, #s)
    local seen = {}
    for c in s:gmatch(".") do
      assert.is_not_nil(ALPHABET:find(c, 1, true), "not in the alphabet: " .. c:byte())
      seen[c] = true
    end
    for c in ALPHABET:gmatch(".") do assert.is_true(seen[c], "never drew " .. c) end
  end)

  it("draws from a given alphabet, zero bytes included", function()
    local s = rw.randstr(400, "ab")
    assert.are.equal(400, #s)
    assert.is_nil(s:find("[^ab]"))
    assert.is_not_nil(s:find("a") and s:find("b"))
    s = rw.randstr(400, "x\0y")
    assert.is_nil(s:find("[^x%zy]"))
    assert.is_not_nil(s:find("%z"))
  end)

  it("asks for 2 stack slots and returns nothing when refused", function()
    H.assert_stack_room(2, 2, rw.randstr)
  end)
end)

describe("a cached device", function()
  local dir
  before_each(function() dir = H.tmpdir("rand") end)
  after_each(function() H.rmtree(dir) end)

  it("is read by random and randstr: unsigned bounds, byte-mod-length mapping", function()
    -- 4-byte groups read the same in either byte order
    local ff, mid, one = "\255\255\255\255", "\128\0\0\128", "\1\0\0\1"
    local seq = bytes(0, 255)
    local content = ff:rep(5) .. mid:rep(3) .. one:rep(2) .. seq:rep(3) .. bytes(0, 7):rep(7) ..
      bytes(0, 5) .. "zz"
    local path = dir .. "/device"
    H.write_file(path, content)
    local long = ALPHABET:rep(4):sub(1, 255) .. "!" .. ("-"):rep(44) -- 300 bytes
    local got = child(string.format([[
      local lfs = require "lfs"
      local path, long = %q, %q
      show(rw.openrandev(path))
      show(rw.random(0)) show(rw.random()) show(rw.random(10)) show(rw.random(-1)) show(rw.random(-2))
      show(rw.random(0)) show(rw.random()) show(rw.random(-2147483648))
      show(rw.random(1)) show(rw.random(16777218))
      show(rw.randstr(256)) show(rw.randstr(256, true)) show(rw.randstr(256, long))
      show(rw.randstr(8, "ab")) show(rw.randstr(8, false)) show(rw.randstr(8, ""))
      show(rw.randstr(8, 7)) show(rw.randstr(8, {})) show(rw.randstr(8, nil)) show(rw.randstr("8", true))
      show(rw.randstr(6, "a\0b"))
      show(rw.random())
      show(rw.randstr(3))
      show(lfs.symlinkattributes("/proc/self/fd/128", "target"))
    ]], path, long))
    local raw8 = bytes(0, 7)
    local want = {
      encode(128),
      encode(-1), encode(2147483647), encode(5), encode(0), encode(1),
      encode(-2147483520), encode(128), encode(128),
      encode(0), encode(16777217),
      encode(seq), encode(ALPHABET:rep(4)), encode(long:sub(1, 256)),
      encode("abababab"), encode(raw8), encode(raw8), encode(raw8), encode(raw8), encode(raw8),
      encode("01234567"),
      encode("a\0ba\0b"),
      encode(nil, "failed to read random device"), -- 2 bytes left: a short read fails
      encode(nil, "failed to read random device"), -- at the end
      encode(path),
    }
    assert.are.same(want, got)
  end)

  it("sits on the lowest free number from 128, read-write and close-on-exec", function()
    local got = child([[
      local lfs = require "lfs"
      local function is_open(fd) return lfs.symlinkattributes("/proc/self/fd/" .. fd) ~= nil end
      local function exec_sees(fd)
        local p = io.popen("ls /proc/self/fd")
        local seen = false
        for l in p:lines() do if tonumber(l) == fd then seen = true end end
        p:close()
        return seen
      end
      local function access_mode(fd)
        local f = io.open("/proc/self/fdinfo/" .. fd)
        local flags = tonumber(f:read("*a"):match("flags:%s*(%d+)"), 8)
        f:close()
        return flags % 4
      end
      local fd = rw.openrandev()
      show(fd)
      show(lfs.symlinkattributes("/proc/self/fd/" .. fd, "target"), access_mode(fd))
      show(exec_sees(131), exec_sees(fd))
      show(rw.openrandev())
      show(rw.openrandev(5), rw.openrandev(""))
      show(rw.openrandev("/nonexistent/device"))
      show(is_open(130))
      show(type(rw.random()), #rw.randstr(4))
    ]], { prefix = with_fds("128 129 131") })
    assert.are.same({
      encode(130),
      encode("/dev/urandom", 2), -- O_RDWR is 2 in every ABI
      encode(true, false),
      encode(130), -- the old one is closed before the new open
      encode(130, 130),
      encode(nil, "failed to open random device"),
      encode(false), -- a failed call leaves nothing cached
      encode("number", 4),
    }, got)
  end)

  it("fails as quoted when no number from 128 to 1023 can take it, leaking nothing", function()
    local full = "$(seq 128 1023)"
    local cases = {
      -- descriptors open first, limit, message, whether they fill up to the limit
      { full, nil, "cannot find unused file descriptor" },
      { full, 1024, "cannot find unused file descriptor", true },
      { full .. " 1024 1025", 2048, "cannot find unused file descriptor" },
      { "$(seq 128 199)", 200, "cannot duplicate file descriptor", true },
      { "", 100, "cannot duplicate file descriptor" },
    }
    -- valgrind keeps the numbers just below the limit for itself
    local valgrind = os.getenv("RUNWRIGHT_CHECKER") == "memcheck"
    for _, c in ipairs(cases) do
      if not (valgrind and c[4]) then
        local got = child([[
          local lfs = require "lfs"
          local function count()
            local n = 0
            for e in lfs.dir("/proc/self/fd") do if tonumber(e) then n = n + 1 end end
            return n
          end
          local before = count()
          show(rw.openrandev())
          show(count() - before, type(rw.random()))
        ]], { prefix = with_fds(c[1], c[2]) })
        assert.are.same({ encode(nil, c[3]), encode(0, "number") }, got, c[3] .. " " .. tostring(c[2]))
      end
    end
  end)

  it("stays cached after the script closes it, and then fails to read", function()
    local got = child([[
      local fd = rw.openrandev()
      show(rw.closefd(fd))
      show(rw.random())
      show(rw.randstr(4, true))
      show(rw.openrandev())
      show(type(rw.random()))
    ]])
    assert.are.same({
      encode(true),
      encode(nil, "failed to read random device"),
      encode(nil, "failed to read random device"),
      encode(128),
      encode("number"),
    }, got)
  end)

  it("is read once per draw: a short read fails and is not completed", function()
    local fifo = dir .. "/fifo"
    assert.are.equal(0, (H.sh("mkfifo " .. fifo)))
    -- the child holds the pipe open both ways, so a second read would wait for ever
    local got = child(string.format([[
      local fifo = %q
      local function put(s) local f = assert(io.open(fifo, "wb")) f:write(s) f:close() end
      show(rw.openrandev(fifo))
      put("ab")
      show(rw.random())
      put("abc")
      show(rw.randstr(5))
      put("\1\0\0\1")
      show(rw.random(0))
      put("0123")
      show(rw.randstr(4, "xyz"))
    ]], fifo), { prefix = "timeout 20" })
    assert.are.same({
      encode(128),
      encode(nil, "failed to read random device"),
      encode(nil, "failed to read random device"),
      encode(16777217),
      encode("xyzx"), -- bytes 48 to 51, mod 3
    }, got)
  end)

  it("asks for no stack room of its own (a count of 0)", function()
    local got = child([[
      local t = {}
      for i = 1, 7999 do t[i] = false end
      show(select("#", rw.openrandev(unpack(t))))
    ]])
    assert.are.same({ encode(1) }, got)
  end)
end)
