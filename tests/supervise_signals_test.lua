-- runwright.supervise: the companion's table, signal sets, and signal names.
-- Signal sets change the whole process's mask and dispositions: those tests run in
-- a child interpreter each.
local H = require "helpers"
local sv = require "runwright.supervise"

-- Runs code in a child with rw, sv and the helpers below; its last line of output is
-- returned, with exit code and standard error.
local prelude = [[
sv = require "runwright.supervise"
function status_mask(field)
  local f = io.open("/proc/self/status")
  local hex = f:read("*a"):match(field .. ":%s*(%x+)")
  f:close()
  return hex
end
-- whether signal n is set in a /proc/self/status mask
function has(hex, n)
  local i = #hex - math.floor((n - 1) / 4)
  local digit = tonumber(hex:sub(i, i), 16)
  return math.floor(digit / 2 ^ ((n - 1) % 4)) % 2 == 1
end
function me()
  local f = io.open("/proc/self/stat")
  local pid = tonumber(f:read("*l"):match("^%d+"))
  f:close()
  return pid
end
]]

local function child(code, opts)
  local rc, out, err = H.run_lua(prelude .. code, opts)
  return rc, out, err
end

describe("the companion module", function()
  it("holds exactly its functions and leaves runwright's table as it was", function()
    local want = {}
    for _, name in ipairs{ "signals", "signame", "signum", "watch", "wait", "start", "lock",
      "pid", "ppid", "set", "pipe", "mkfifo", "chmod", "chown", "fsync", "fdatasync",
      "writeall", "read", "listen", "connect", "datagram", "log", "lines", "subreaper",
      "reaper", "process", "cgroup" } do
      want[name] = "function"
    end
    local got = {}
    for k, v in pairs(sv) do got[k] = type(v) end
    assert.are.same(want, got)
    local rc, out, err = child([[
      local m = require "runwright"
      local count = 0
      for _ in pairs(m) do count = count + 1 end
      io.write(count, " ", tostring(m.signals), " ", tostring(rawget(_G, "supervise")))
    ]])
    assert.are.same({ 0, "70 nil nil" }, { rc, out }, err)
  end)

  it("loads from runwright.so alone, through the all-in-one loader", function()
    local moddir = os.getenv("RUNWRIGHT_MODDIR") or "build/lua51"
    local rc, out, err = H.run_lua(string.format([[
      package.cpath = %q
      package.loaded["runwright.supervise"] = nil
      local s = require "runwright.supervise"
      io.write(type(s.wait), " ", tostring(package.loaded["runwright.supervise"] == s))
    ]], moddir .. "/?.so"))
    assert.are.same({ 0, "function true" }, { rc, out }, err)
  end)

  it("gives the process's own ids", function()
    assert.are.equal(H.pid(), sv.pid())
    local f = assert(io.open("/proc/self/stat"))
    local ppid = tonumber(f:read("*l"):match("^%d+ %b() %S+ (%d+)"))
    f:close()
    assert.are.equal(ppid, sv.ppid())
  end)
end)

describe("signal names", function()
  it("turns names and numbers into each other", function()
    local cases = {
      { 15, "TERM", 15 }, { "TERM", "TERM", 15 }, { "SIGTERM", "TERM", 15 }, { 1, "HUP", 1 },
      { "CHLD", "CHLD", 17 }, { "SIGWINCH", "WINCH", 28 }, { 31, "SYS", 31 },
      { "RTMIN", "RTMIN", 34 }, { "RTMIN+2", "RTMIN+2", 36 }, { "RTMAX", "RTMIN+30", 64 },
      { "RTMAX-1", "RTMIN+29", 63 }, { 40, "RTMIN+6", 40 }, { "15", nil }, { "term", nil },
      { 0, nil }, { 32, nil }, { 33, nil }, { 65, nil }, { -1, nil }, { "RTMIN+31", nil },
      { "RTMIN-1", nil }, { "RTMAX+1", nil }, { "", nil }, { "TERM\0", nil },
    }
    for _, c in ipairs(cases) do
      local name, nerr = sv.signame(c[1])
      local num, merr = sv.signum(c[1])
      if c[2] then
        assert.are.same({ c[2], c[3] }, { name, num }, tostring(c[1]))
      else
        -- a message shows a name up to its first zero byte
        local shown = type(c[1]) == "number" and string.format("%d", c[1]) or c[1]:match("^[^%z]*")
        assert.are.same({ nil, "Error, unknown signal '" .. shown .. "'" }, { name, nerr }, shown)
        assert.are.same({ nil, "Error, unknown signal '" .. shown .. "'" }, { num, merr }, shown)
      end
    end
  end)

  it("refuses what is no signal at all", function()
    for _, v in ipairs({ true, {}, 1.5, print }) do
      assert.are.same({ nil, "Error, bad argument #1 to 'signame' (signal expected)" }, { sv.signame(v) })
      assert.are.same({ nil, "Error, bad argument #1 to 'signum' (signal expected)" }, { sv.signum(v) })
    end
    assert.are.same({ nil, "Error, bad argument #1 to 'signum' (signal expected)" }, { sv.signum() })
  end)
end)

-- qemu-user keeps its guest's signal mask and actions to itself: /proc shows its own.
local emulated
local function proc_shows_signals()
  if emulated == nil then
    -- the status file is the emulator's own, and so is the name in it
    local _, out = child([[io.write(io.open("/proc/self/status"):read("*l"))]])
    emulated = out:match("qemu") ~= nil
  end
  return not emulated
end

describe("signal sets", function()
  it("block the signals, set their dispositions to the default and give both back", function()
    if not proc_shows_signals() then return pending("/proc does not show an emulated process's signals") end
    -- nohup starts the child with HUP ignored
    local rc, out, err = child([[
      local blk0, ign0 = status_mask("SigBlk"), status_mask("SigIgn")
      local set = assert(sv.signals("HUP", "TERM"))
      local blk1, ign1 = status_mask("SigBlk"), status_mask("SigIgn")
      assert(set:close() == true)
      local blk2, ign2 = status_mask("SigBlk"), status_mask("SigIgn")
      io.write(table.concat({ tostring(has(ign0, 1)), tostring(has(blk0, 15)),
        tostring(has(blk1, 1)), tostring(has(blk1, 15)), tostring(has(ign1, 1)),
        tostring(blk2 == blk0), tostring(ign2 == ign0) }, " "))
    ]], { prefix = "nohup" })
    assert.are.same({ 0, "true false true true false true true" }, { rc, out }, err)
  end)

  it("give back a signal that was blocked already still blocked, and restore it on collection", function()
    if not proc_shows_signals() then return pending("/proc does not show an emulated process's signals") end
    local rc, out, err = child([[
      local a = assert(sv.signals("USR1"))
      local b = assert(sv.signals{ "USR2", "SIGINT" })
      b = nil
      collectgarbage(); collectgarbage()
      local blk = status_mask("SigBlk")
      local again = assert(sv.signals("USR2"))
      again:close()
      io.write(tostring(has(blk, 10)), " ", tostring(has(blk, 12)), " ", tostring(has(blk, 2)))
      a:close()
      io.write(" ", tostring(has(status_mask("SigBlk"), 10)))
    ]])
    assert.are.same({ 0, "true false false false" }, { rc, out }, err)
  end)

  it("hand over the signals that arrived, with sender and uid, once each", function()
    local rc, out, err = child([[
      local set = assert(sv.signals("TERM", "USR1", "WINCH"))
      local _, id = rw.invoke(rw.OUTPUT + rw.TRIMEND, "id", "-u")
      local uid = tonumber(id)
      rw.kill(me(), 15); rw.kill(me(), 10); rw.kill(me(), 10)
      local ev = set:read()
      local parts = {}
      for _, e in ipairs(ev) do
        parts[#parts + 1] = string.format("%s:%s:%d:%s:%s", e.kind, e.signal, e.number,
          tostring(e.pid == me()), tostring(e.uid == uid))
      end
      io.write(#ev, " ", table.concat(parts, ","), " ", #set:read())
    ]])
    -- the kernel hands the lower number first; a repeated standard signal counts once
    assert.are.same({ 0, "2 signal:USR1:10:true:true,signal:TERM:15:true:true 0" }, { rc, out }, err)
  end)

  it("do not let a taken signal interrupt msleep, waitsec or watchfile; it waits to be read", function()
    local rc, out, err = child([[
      local set = assert(sv.signals("USR1"))
      local p = me()
      os.execute(string.format("(sleep 0.2; kill -USR1 %d) &", p))
      local r1 = { rw.msleep(700) }
      os.execute(string.format("(sleep 0.2; kill -USR1 %d) &", p))
      local r2 = { rw.waitsec(1) }
      os.execute(string.format("(sleep 0.2; kill -USR1 %d) &", p))
      local r3 = { rw.watchfile(rw.IN_ATTRIB, 700, nil, "/") }
      local ev = set:read()
      io.write(table.concat(r1, ","), " ", tostring(r2[1]), #r2, " ", table.concat(r3, ","),
        " ", #ev, " ", ev[1] and ev[1].signal or "-")
    ]])
    assert.are.same({ 0, "0 true1 0 1 USR1" }, { rc, out }, err)
  end)

  it("start programs of invoke and start with the taken signals unblocked", function()
    local rc, out, err = child([[
      local set = assert(sv.signals("TERM", "HUP"))
      local _, line = rw.invoke(rw.OUTPUT + rw.TRIMEND, "grep", "^SigBlk", "/proc/self/status")
      local c = assert(sv.start{ "grep", "^SigBlk", "/proc/self/status", stdout = "pipe" })
      local events = sv.wait(5000, c)
      local line2 = rw.readfd(c:fd("stdout"), 4096, rw.TRIMEND)
      local hex, hex2 = line:match("%x+$"), line2:match("%x+$")
      io.write(tostring(has(hex, 15)), " ", tostring(has(hex, 1)), " ", tostring(has(hex2, 15)),
        " ", tostring(has(hex2, 1)), " ", #events)
    ]])
    assert.are.same({ 0, "false false false false 1" }, { rc, out }, err)
  end)

  it("refuse what cannot be taken, with a message, and take nothing then", function()
    local rc, out, err = child([[
      local held = assert(sv.signals("ALRM"))
      local cases = {
        { n = 0 }, { n = 1, {} }, { n = 1, true }, { n = 2, "TERM", true }, { n = 1, "NOPE" },
        { n = 1, "SIGNOPE" }, { n = 1, 0 }, { n = 1, 99 }, { n = 1, 1.5 }, { n = 1, "KILL" },
        { n = 1, 9 }, { n = 1, "STOP" }, { n = 1, "SEGV" }, { n = 1, "BUS" }, { n = 1, "FPE" },
        { n = 1, "ILL" }, { n = 1, "TRAP" }, { n = 1, "ABRT" }, { n = 1, "SYS" },
        { n = 2, "TERM", "ALRM" }, { n = 1, { "HUP", {} } }, { n = 1, { "HUP", "KILL" } },
        { n = 2, "HUP", nil },
      }
      local blk = status_mask("SigBlk")
      for _, c in ipairs(cases) do
        local r = { n = select("#", sv.signals(unpack(c, 1, c.n))), sv.signals(unpack(c, 1, c.n)) }
        io.write(r.n, "|", tostring(r[1]), "|", tostring(r[2]), "\n")
      end
      io.write(tostring(status_mask("SigBlk") == blk))
    ]])
    assert.are.equal(0, rc, err)
    local lines = {}
    for l in out:gmatch("[^\n]+") do lines[#lines + 1] = l end
    local want = {
      "Error, no signal given to 'signals'", "Error, no signal given to 'signals'",
      "Error, bad argument #1 to 'signals' (signal expected)",
      "Error, bad argument #2 to 'signals' (signal expected)",
      "Error, unknown signal 'NOPE'", "Error, unknown signal 'SIGNOPE'",
      "Error, unknown signal '0'", "Error, unknown signal '99'",
      "Error, bad argument #1 to 'signals' (signal expected)",
      "Error, signal KILL cannot be taken", "Error, signal KILL cannot be taken",
      "Error, signal STOP cannot be taken", "Error, signal SEGV cannot be taken",
      "Error, signal BUS cannot be taken", "Error, signal FPE cannot be taken",
      "Error, signal ILL cannot be taken", "Error, signal TRAP cannot be taken",
      "Error, signal ABRT cannot be taken", "Error, signal SYS cannot be taken",
      "Error, signal ALRM is already taken",
      "Error, bad argument #2 to 'signals' (signal expected)",
      "Error, signal KILL cannot be taken",
      "Error, bad argument #2 to 'signals' (signal expected)",
    }
    for i, msg in ipairs(want) do assert.are.equal("2|nil|" .. msg, lines[i], "case " .. i) end
    assert.are.equal("true", lines[#want + 1])
  end)

  it("refuse every method once closed, and any other value as their object", function()
    local rc, out, err = child([[
      local set = assert(sv.signals("USR2"))
      io.write(tostring(set), "\n")
      assert(set:close())
      for _, m in ipairs({ "read", "fd", "close" }) do
        local r = { n = select("#", set[m](set)), set[m](set) }
        io.write(m, "|", r.n, "|", tostring(r[1]), "|", tostring(r[2]), "\n")
      end
      local lk = sv.watch(rw.IN_CREATE)
      for _, v in ipairs({ 5, "x", lk }) do
        io.write(tostring(select(2, set.read(v))), "\n")
      end
      io.write(tostring(set), "\n", tostring(getmetatable(set)))
    ]])
    assert.are.equal(0, rc, err)
    assert.is_truthy(out:match("^runwright%.supervise%.signals %(fd %d+%)\n"), out)
    assert.is_truthy(out:find([[
read|2|nil|Error, the signal set is closed
fd|2|nil|Error, the signal set is closed
close|2|nil|Error, the signal set is closed
Error, bad argument #1 to 'read' (signal set expected)
Error, bad argument #1 to 'read' (signal set expected)
Error, bad argument #1 to 'read' (signal set expected)
runwright.supervise.signals (closed)
locked]], 1, true), out)
  end)

  it("leave no descriptor behind", function()
    H.no_leaks(function()
      for _ = 1, 50 do
        local set = assert(sv.signals("USR2", "PIPE"))
        assert.are.equal("number", type(set:fd()))
        assert.is_true(set:close())
      end
    end)
  end)
end)
