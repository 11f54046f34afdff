local rw = require "runwright"
local H = require "helpers"
local unpack = H.unpack

local is_int = H.is_int

describe("uptime and uptimsec", function()
  it("read the boot-time clock as /proc/uptime does, in seconds and milliseconds", function()
    local before = H.now()
    local s, ms = rw.uptime()
    local total = rw.uptimsec()
    local after = H.now()
    assert.is_true(is_int(s) and is_int(ms), "integers")
    assert.is_true(ms >= 0 and ms <= 999, "milliseconds " .. ms)
    assert.is_true(s + ms / 1000 >= before - 0.02 and s + ms / 1000 <= after + 0.02,
      string.format("%d.%03d outside %.2f..%.2f", s, ms, before, after))
    assert.is_true(is_int(total))
    assert.is_true(total >= before * 1000 - 20 and total <= after * 1000 + 20)
  end)

  it("agree with each other at the same instant", function()
    for _ = 1, 20 do
      local a = rw.uptimsec()
      local s, ms = rw.uptime()
      local b = rw.uptimsec()
      assert.is_true(a <= s * 1000 + ms and s * 1000 + ms <= b, a .. " " .. s .. " " .. ms .. " " .. b)
    end
  end)

  it("stay exact past 2^31 and 2^32 milliseconds of uptime", function()
    -- a time namespace moves the boot-time clock of the child by 10^8 s (about 3 years)
    local offset = 100000000
    -- forked: some kernels (Debian 12's 6.1) put forked children into the namespace
    -- but leave the program unshare executes outside; the probe shows the offset in
    -- effect, not only accepted
    local prefix
    for _, p in ipairs({ "unshare --fork --time --boottime " .. offset,
        "unshare -r --fork --time --boottime " .. offset }) do
      local rc, o = H.sh(p .. " cat /proc/uptime")
      if rc == 0 and (tonumber(o:match("^%S+")) or 0) >= offset then
        prefix = p
        break
      end
    end
    if not prefix then
      pending("time namespaces are not available here")
      return
    end
    local rc, out, err = H.run_lua([[
      local a = rw.uptimsec()
      local s, ms = rw.uptime()
      local b = rw.uptimsec()
      local f = io.open("/proc/uptime")
      local proc = tonumber(f:read("*l"):match("^%S+"))
      f:close()
      io.write(string.format("%.0f %d %d %.0f %s %.2f", a, s, ms, b, type(a), proc))
    ]], { prefix = prefix })
    assert.are.equal(0, rc, err)
    local a, s, ms, b, kind, proc = out:match("^(%d+) (%d+) (%d+) (%d+) (%a+) ([%d.]+)$")
    assert.is_not_nil(a, out)
    a, s, ms, b, proc = tonumber(a), tonumber(s), tonumber(ms), tonumber(b), tonumber(proc)
    assert.are.equal("number", kind)
    assert.is_true(s >= offset, out)
    assert.is_true(a >= offset * 1000 and a > 2 ^ 32, out)
    assert.is_true(a <= s * 1000 + ms and s * 1000 + ms <= b and b - a < 1000, out)
    assert.is_true(math.abs(a / 1000 - proc) < 1, out)
  end)

  it("read the clocks without a system call where the C library reads them without one", function()
    -- the kernel refuses every clock call (EDOM, which no clock read gives otherwise):
    -- only reads made in user space, through the vDSO, still answer
    local before = os.time()
    local rc, recs, err = H.fault_run([[
      local unpack = unpack or table.unpack
      local nrs = {}
      for _, c in ipairs({ "clock_gettime", "clock_gettime64" }) do nrs[#nrs + 1] = F.sysno(c) end
      if not F.refuse_syscalls(33, unpack(nrs)) then emit({ n = 1, "no filters" }) return end
      if not F.libc_clock(7) then emit({ n = 1, "no vdso" }) return end
      local f = io.open("/proc/uptime")
      local up = tonumber(f:read("*l"):match("^%S+"))
      f:close()
      local s, ms = rw.uptime()
      local total = rw.uptimsec()
      local wall, ns = rw.utctime()
      emit({ n = 6, "read", up, s, ms, total, wall })
    ]])
    local after = os.time()
    assert.are.equal(0, rc, err)
    local r = recs[1]
    if r[1] == "no filters" then
      pending("system call filters are refused here (an emulator)")
      return
    elseif r[1] == "no vdso" then
      pending("the C library makes the system call for the boot-time clock here (no vDSO)")
      return
    end
    assert.are.equal("", err)
    local _, up, s, ms, total, wall = H.unpack(r, 1, 6)
    assert.is_true(s >= math.floor(up) and s <= up + 1, s .. " s against /proc/uptime " .. up)
    assert.is_true(ms >= 0 and ms <= 999)
    assert.is_true(total >= s * 1000 + ms and total <= s * 1000 + ms + 1000)
    assert.is_true(wall >= before - 1 and wall <= after + 1, wall .. " against " .. before .. ".." .. after)
  end)

  it("ask for 2 stack slots and return nothing when refused", function()
    for name, want in pairs({ uptime = 2, uptimsec = 1 }) do
      local ok, err = pcall(H.assert_stack_room, 2, want, rw[name])
      assert(ok, name .. ": " .. tostring(err))
    end
  end)
end)

describe("utctime", function()
  it("reads the wall clock in whole seconds and nanoseconds", function()
    local before = os.time()
    local s0, ns0 = rw.utctime()
    local b0 = H.now()
    rw.msleep(300)
    local s1, ns1 = rw.utctime()
    local b1 = H.now()
    local after = os.time()
    for _, v in ipairs({ s0, ns0, s1, ns1 }) do assert.is_true(is_int(v)) end
    -- os.time() and the precise clock can disagree by a second at a boundary, or when the
    -- clock is stepped meanwhile: one second of slack either way
    assert.is_true(s0 >= before - 1 and s1 <= after + 1,
      string.format("seconds apart from os.time(): %d..%d against %d..%d", s0, s1, before, after))
    assert.is_true(ns0 >= 0 and ns0 <= 999999999 and ns1 >= 0 and ns1 <= 999999999)
    -- the same interval on the wall clock and on the boot-time clock of /proc/uptime:
    -- a count in other units than nanoseconds would put them far apart
    local wall = (s1 - s0) + (ns1 - ns0) / 1e9
    assert.is_true(math.abs(wall - (b1 - b0)) < 0.15,
      string.format("wall clock %.3f s, boot clock %.3f s", wall, b1 - b0))
  end)

  it("asks for no stack room", function()
    assert.are.equal(2, (H.room_count(1, rw.utctime)))
  end)
end)

describe("waitsec", function()
  it("refuses what is not a count of 1 to 2591999 seconds, without sleeping", function()
    local given = "Error, invalid argument given for waitsec"
    local cases = {
      { {}, given }, { { nil }, given }, { { 1.5 }, given }, { { "x" }, given },
      { { true }, given }, { { {} }, given }, { { "1.5" }, given }, { { 2147483648 }, given },
      { { 0 }, "Error, invalid argument 0 for waitsec" },
      { { -1 }, "Error, invalid argument -1 for waitsec" },
      { { "0" }, "Error, invalid argument 0 for waitsec" },
      { { 2592000 }, "Error, invalid argument 2592000 for waitsec" },
      { { 2147483647 }, "Error, invalid argument 2147483647 for waitsec" },
      { { -2147483648 }, "Error, invalid argument -2147483648 for waitsec" },
    }
    local t0 = H.now()
    for _, c in ipairs(cases) do
      local args = c[1]
      local r = { rw.waitsec(unpack(args, 1, H.maxn(args))) }
      assert.are.equal(2, H.maxn(r), c[2])
      assert.are.same({ nil, c[2] }, r)
    end
    assert.is_true(H.now() - t0 < 0.5)
  end)

  it("ends on the next whole second of the wall clock, not a full second later", function()
    -- start mid-second: a full-second sleep and the boundary are then far apart, and
    -- no boundary passes between this reading and the one waitsec makes
    local s0, ns0 = rw.utctime()
    if ns0 < 400000000 or ns0 > 900000000 then
      rw.msleep(math.floor(((1500000000 - ns0) % 1000000000) / 1000000))
      s0, ns0 = rw.utctime()
    end
    local r = { rw.waitsec(1) }
    local s1, ns1 = rw.utctime()
    assert.are.same({ true }, r)
    assert.are.equal(s0 + 1, s1, "woke in the wrong second")
    assert.is_true(ns1 < 350000000, string.format("woke %d ms into the second (started at %d ms)",
      math.floor(ns1 / 1000000), math.floor(ns0 / 1000000)))
  end)

  it("asks for 2 stack slots and returns nothing when refused", function()
    H.assert_stack_room(2, 2, rw.waitsec)
  end)
end)

describe("msleep", function()
  it("sleeps the count in milliseconds, truncating fractions toward zero", function()
    local cases = {
      -- argument, least and most seconds slept
      { 0, 0, 0.1 }, { -0.5, 0, 0.1 }, { 0.9, 0, 0.1 }, { "0", 0, 0.1 },
      { 2.9, 0, 0.1 }, { 150, 0.14, 1 }, { "100", 0.09, 1 }, { "120.7", 0.11, 1 },
    }
    for _, c in ipairs(cases) do
      local t0 = H.now()
      local r = { rw.msleep(c[1]) }
      local dt = H.now() - t0
      assert.are.same({ 0 }, r, tostring(c[1]))
      assert.is_true(dt >= c[2] and dt <= c[3], string.format("%s slept %.2f s", tostring(c[1]), dt))
    end
  end)

  it("refuses negative counts and non-numbers, naming the 64-bit count", function()
    local cases = {
      { {}, -1 }, { { nil }, -1 }, { { "abc" }, -1 }, { { true }, -1 }, { { {} }, -1 },
      { { -5 }, -5 }, { { "-5" }, -5 }, { { -1.5 }, -1 }, { { -2147483648 }, -2147483648 },
      { { -2147483649 }, "-2147483649" }, { { -3e12 }, "-3000000000000" },
      { { "-9e15" }, "-9000000000000000" }, { { -2 ^ 63 }, "-9223372036854775808" },
    }
    for _, c in ipairs(cases) do
      local args = c[1]
      local r = { rw.msleep(unpack(args, 1, H.maxn(args))) }
      assert.are.equal(2, H.maxn(r))
      assert.are.same({ nil, "invalid argument for msleep => " .. c[2] }, r)
    end
  end)

  it("refuses NaN, infinities and counts beyond 64 bits at once, as a count of -1", function()
    -- in a child, bounded: a wrong conversion must fail here, not sleep for ever
    local rc, out, err = H.run_lua([[
      local t0 = rw.uptimsec()
      for _, v in ipairs({ 0/0, 1/0, -1/0, 2^63, 1e300, -1e300, "nan", "inf", "1e400", "-1e19" }) do
        local a, b = rw.msleep(v)
        io.write(tostring(a), "|", tostring(b), "\n")
      end
      io.write(rw.uptimsec() - t0 < 500 and "quick" or "slow", "\n")
    ]], { prefix = "timeout 20" })
    assert.are.equal(0, rc, err)
    local want = string.rep("nil|invalid argument for msleep => -1\n", 10) .. "quick\n"
    assert.are.equal(want, out)
  end)

  it("asks for 2 stack slots and returns nothing when refused", function()
    H.assert_stack_room(2, 2, rw.msleep)
  end)
end)

describe("interrupted sleeps", function()
  -- each case in its own child, all at once; a signal arrives 0.3 s in
  local cases = {
    { "rw.msleep(2000)", "4" },
    -- beyond 32 bits: a count cut to 32 bits would be 50 ms or 0 and end before the signal
    { "rw.msleep(2^32 + 50)", "4" },
    { "rw.msleep('4294967346')", "4" },
    { "rw.msleep(2^62)", "4" },
    { "rw.waitsec(3)", "false|waitsec has been Interrupted" },
    { "rw.waitsec(2591999)", "false|waitsec has been Interrupted" },
  }

  it("end early: msleep returns 4, waitsec false and its message", function()
    local handles = {}
    for i, c in ipairs(cases) do
      handles[i] = H.lua_bg(H.interrupt_code .. [[
        local t0 = rw.uptimsec()
        local r = { n = 0 }
        local function keep(...) r = { n = select("#", ...), ... } end
        keep(interrupted(0.3, function() return ]] .. c[1] .. [[ end))
        local dt = rw.uptimsec() - t0
        local parts = {}
        for i = 1, r.n do parts[i] = tostring(r[i]) end
        io.write(table.concat(parts, "|"), "\n", dt, "\n")
      ]], 20)
    end
    for i, c in ipairs(cases) do
      local rc, out, err = H.lua_wait(handles[i], 20000)
      assert.are.equal(0, rc, c[1] .. ": " .. tostring(err))
      local got, dt = out:match("^(.-)\n(%d+)\n$")
      assert.are.equal(c[2], got, c[1] .. ": " .. out)
      dt = tonumber(dt)
      assert.is_true(dt >= 250 and dt < 1500, c[1] .. " slept " .. dt .. " ms")
    end
  end)
end)
