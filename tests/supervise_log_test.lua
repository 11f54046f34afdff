-- runwright.supervise: log sinks and line readers.
local rw = require "runwright"
local H = require "helpers"
local sv = require "runwright.supervise"
local lfs = require "lfs"

local O_WRONLY, O_NONBLOCK = 1, 2048
local ROTATED = "^@4%x%x%x%x%x%x%x%x%x%x%x%x%x%x%x%x%x%x%x%x%x%x%x%.s$"

local shown = H.shown

-- Names in dir, sorted, without "." and "..".
local function entries(dir)
  local names = {}
  for e in lfs.dir(dir) do
    if e ~= "." and e ~= ".." then names[#names + 1] = e end
  end
  table.sort(names)
  return names
end

-- Waits on the sources until a log event with ended comes; returns every event seen.
local function until_ended(...)
  local seen = {}
  for _ = 1, 10000 do
    local events = assert(sv.wait(10000, ...))
    assert.is_true(#events > 0, "the wait timed out")
    for _, e in ipairs(events) do
      seen[#seen + 1] = e
      if e.kind == "log" and e.ended then return seen end
    end
  end
  error("no end of the stream")
end

-- A fifo opened at both ends: its read end (non-blocking) and its write end.
local function fifo(dir)
  local path = dir .. "/fifo"
  assert.are.equal(0, (H.sh("mkfifo " .. path)))
  local r = assert(rw.open(path, O_NONBLOCK))
  local w = assert(rw.open(path, O_WRONLY))
  return r, w
end

describe("log sink", function()
  local dir
  before_each(function() dir = H.tmpdir("svlog") end)
  after_each(function() H.rmtree(dir) end)

  it("writes lines from the script and from a child's pipe, named, to current", function()
    H.no_leaks(function()
      local log = dir .. "/log"
      local s = assert(sv.log(log, { stamp = "none" }))
      assert.is_truthy(tostring(s):match("^runwright%.supervise%.log %(fd %d+%)$"))
      assert.is_true(s:write("starting\nsecond line", "sup"))
      assert.is_true(s:write("plain\n"))
      local c = assert(sv.start{ "sh", "-c", "echo one; echo; printf 'two\\nlast'", stdout = "pipe" })
      local fd = c:fd("stdout")
      assert.is_true(s:attach(fd, "svc"))
      assert(c:closefd("stdout"))
      local seen = shown(until_ended(s))
      assert.are.same({ "log:dir=" .. log .. ",ended=true,fd=" .. fd .. ",name=svc" }, seen)
      assert.are.equal("sup: starting\nsup: second line\nplain\nsvc: one\nsvc: \nsvc: two\nsvc: last\n",
        H.read_file(log .. "/current"))
      assert.are.same({ written = 7, dropped = 0, cut = 0, rotated = 0, size = 71, streams = 0 },
        s:stats())
      assert.are.same({ "current", "lock" }, entries(log))
      assert.is_true(s:close())
      assert.are.equal("exit", assert(sv.wait(5000, c))[1].kind)
      assert.is_true(c:close())
    end)
  end)

  it("stamps lines in ISO 8601 UTC and TAI64N, read back against the clock", function()
    local cases = {
      { "iso", "^(%d%d%d%d)%-(%d%d)%-(%d%d)T(%d%d):(%d%d):(%d%d)%.(%d%d%d%d%d%d)Z x: hello\n$",
        function(y, mo, d, h, mi, sec)
          -- days from the civil date, as the proleptic calendar counts them
          y, mo = tonumber(y), tonumber(mo)
          if mo <= 2 then y = y - 1 end
          local era = math.floor(y / 400)
          local yoe = y - era * 400
          local mp = (mo + 9) % 12
          local doy = math.floor((153 * mp + 2) / 5) + tonumber(d) - 1
          local doe = yoe * 365 + math.floor(yoe / 4) - math.floor(yoe / 100) + doy
          local days = era * 146097 + doe - 719468
          return days * 86400 + tonumber(h) * 3600 + tonumber(mi) * 60 + tonumber(sec)
        end },
      { "tai64n", "^@(%x+) x: hello\n$", function(hex)
          assert.are.equal(24, #hex)
          assert.are.equal("4", hex:sub(1, 1))
          assert.is_true(tonumber(hex:sub(17), 16) < 1000000000)
          -- the label less 2^62: the leading 4 is the 2^62
          return tonumber(hex:sub(2, 16), 16) - 10
        end },
    }
    for i, case in ipairs(cases) do
      local log = dir .. "/" .. i
      local s = assert(sv.log(log, { stamp = case[1] }))
      local before = os.time()
      assert.is_true(s:write("hello", "x"))
      local after = os.time()
      assert.is_true(s:close())
      local text = H.read_file(log .. "/current")
      local caps = { text:match(case[2]) }
      assert.is_true(#caps > 0, text)
      local secs = case[3](H.unpack(caps))
      -- os.time may read the kernel's coarse clock, a tick behind the stamp's
      assert.is_true(secs >= before and secs <= after + 1, case[1] .. ": " .. text)
    end
  end)

  it("rotates whole lines at the size, names files by time and keeps the newest", function()
    local log = dir .. "/log"
    local s = assert(sv.log(log, { stamp = "none", size = 300, keep = 2 }))
    for i = 1, 100 do assert.is_true(s:write(string.format("line %04d", i))) end
    assert.are.same({ written = 100, dropped = 0, cut = 0, rotated = 3, size = 100, streams = 0 },
      s:stats())
    assert.is_true(s:close())
    local names = entries(log)
    assert.are.equal(4, #names)
    assert.are.same({ "current", "lock" }, { names[3], names[4] })
    local function lines(from, to)
      local t = {}
      for i = from, to do t[#t + 1] = string.format("line %04d\n", i) end
      return table.concat(t)
    end
    for k, name in ipairs({ names[1], names[2] }) do
      assert.is_truthy(name:match(ROTATED), name)
      assert.are.equal(lines(30 * k + 1, 30 * k + 30), H.read_file(log .. "/" .. name))
    end
    assert.is_true(names[1] < names[2])
    assert.are.equal(lines(91, 100), H.read_file(log .. "/current"))
  end)

  it("rotates at the age on its own, within the wait", function()
    local log = dir .. "/log"
    local s = assert(sv.log(log, { stamp = "none", age = 1 }))
    assert.is_true(s:write("old"))
    assert.are.same({}, sv.wait(2500, s))
    local names = entries(log)
    assert.are.equal(3, #names)
    assert.is_truthy(names[1]:match(ROTATED))
    assert.are.equal("old\n", H.read_file(log .. "/" .. names[1]))
    assert.are.equal("", H.read_file(log .. "/current"))
    assert.are.equal(1, s:stats().rotated)
    assert.is_true(s:close())
  end)

  it("cuts a line longer than the maximum into marked pieces", function()
    local log = dir .. "/log"
    local s = assert(sv.log(log, { stamp = "none", line = 16 }))
    local long = "abcdefghijklmnopqrstuvwxyz0123456789ABCD"
    assert.is_true(s:write(long, "w"))
    local c = assert(sv.start{ "printf", long .. "\n" .. string.rep("z", 16) .. "\n", stdout = "pipe" })
    assert.is_true(s:attach(c:fd("stdout"), "p"))
    assert(c:closefd("stdout"))
    until_ended(s)
    local want = {}
    for _, n in ipairs({ "w", "p" }) do
      want[#want + 1] = n .. ": abcdefghijklmnop [cut]\n" .. n .. ": qrstuvwxyz012345 [cut]\n" ..
        n .. ": 6789ABCD\n"
    end
    want[#want + 1] = "p: " .. string.rep("z", 16) .. "\n"
    assert.are.equal(table.concat(want), H.read_file(log .. "/current"))
    assert.are.equal(4, s:stats().cut)
    assert.is_true(s:close())
    assert(sv.wait(5000, c))
    c:close()
  end)

  it("loses no line of a child's burst, across rotations", function()
    local log = dir .. "/log"
    local n = 60000
    local s = assert(sv.log(log, { stamp = "tai64n", size = 65536, keep = 1000 }))
    local c = assert(sv.start{ "seq", "1", tostring(n), stdout = "pipe" })
    assert.is_true(s:attach(c:fd("stdout")))
    assert(c:closefd("stdout"))
    until_ended(s)
    local st = s:stats()
    assert.is_true(s:close())
    assert.are.equal(n, st.written)
    assert.are.equal(0, st.dropped)
    local names = entries(log)
    local expect, bad = 1, nil
    for _, name in ipairs(names) do
      if name ~= "lock" then
        for line in io.lines(log .. "/" .. name) do
          local v = tonumber(line:match("^@%x+ (%d+)$"))
          if v ~= expect then bad = bad or (name .. ": " .. line) end
          expect = expect + 1
        end
      end
    end
    assert.is_nil(bad)
    assert.are.equal(n + 1, expect)
    assert.are.equal(st.rotated + 2, #names)
    assert(sv.wait(5000, c))
    c:close()
  end)

  it("tells a full disk once, counts the dropped lines, and tells the recovery", function()
    if not H.is_root() then return pending("mounting a small tmpfs needs root") end
    local mnt = dir .. "/mnt"
    assert(lfs.mkdir(mnt))
    local rc, _, err = H.sh("mount -t tmpfs -o size=64k tmpfs " .. mnt)
    if rc ~= 0 then return pending("cannot mount a tmpfs here: " .. err) end
    local ok, failure = pcall(function()
      local log = mnt .. "/log"
      local s = assert(sv.log(log, { stamp = "none", line = 8192 }))
      -- a whole page of the file system: any more needs one it has not
      local before = string.rep("b", 4095)
      assert.is_true(s:write(before))
      H.sh("dd if=/dev/zero of=" .. mnt .. "/filler bs=4k 2>/dev/null")
      local line = string.rep("x", 5000)
      local msg = "Error, failed to write '" .. log .. "/current': No space left on device"
      local first = { s:write(line) }
      assert.are.same({ nil, msg }, first)
      assert.are.same({ nil, msg }, { s:write("again") })
      assert.are.same({ "log:dir=" .. log .. ",dropped=2,error=" .. msg }, shown(assert(sv.wait(0, s))))
      assert.are.same({ nil, msg }, { s:write("more") })
      assert.are.same({}, assert(sv.wait(0, s)))
      -- a child's lines meanwhile are dropped as well, and the loop goes on
      local c = assert(sv.start{ "sh", "-c", "echo a; echo b", stdout = "pipe" })
      local fd = c:fd("stdout")
      assert.is_true(s:attach(fd, "c"))
      assert(c:closefd("stdout"))
      assert.are.same({ "log:dir=" .. log .. ",ended=true,fd=" .. fd .. ",name=c" },
        shown(until_ended(s)))
      assert.are.equal(5, s:stats().dropped)
      -- whole lines only: what a short write left was cut off again
      assert.are.equal(before .. "\n", H.read_file(log .. "/current"))
      assert.is_true(os.remove(mnt .. "/filler"))
      assert.is_true(s:write("after"))
      assert.are.same({ "log:dir=" .. log .. ",dropped=5,recovered=true" }, shown(assert(sv.wait(0, s))))
      assert.are.same({}, assert(sv.wait(0, s)))
      assert.are.equal(before .. "\nafter\n", H.read_file(log .. "/current"))
      assert.are.same({ written = 2, dropped = 5, cut = 0, rotated = 0, size = 4102, streams = 0 },
        s:stats())
      -- failed, written again and failed once more between two waits: told in that order
      H.sh("dd if=/dev/zero of=" .. mnt .. "/filler bs=4k 2>/dev/null")
      assert.are.same({ nil, msg }, { s:write(line) })
      assert.is_true(os.remove(mnt .. "/filler"))
      assert.is_true(s:write("ok"))
      H.sh("dd if=/dev/zero of=" .. mnt .. "/filler bs=4k 2>/dev/null")
      assert.are.same({ nil, msg }, { s:write(line) })
      assert.are.same({ "log:dir=" .. log .. ",dropped=1,recovered=true",
        "log:dir=" .. log .. ",dropped=1,error=" .. msg }, shown(assert(sv.wait(0, s))))
      assert.is_true(os.remove(mnt .. "/filler"))
      assert.is_true(s:close())
      assert(sv.wait(5000, c))
      c:close()
    end)
    H.sh("umount " .. mnt)
    assert(ok, failure)
  end)

  it("makes the directory with the mode asked for, whatever the umask", function()
    local log = dir .. "/log"
    local s = assert(sv.log(log, { mode = 448 }))  -- 0700
    assert.are.equal("rwx------", lfs.attributes(log, "permissions"))
    assert.are.equal("rw-------", lfs.attributes(log .. "/current", "permissions"))
    assert.is_true(s:close())
    -- an existing directory is taken as it is
    local again = assert(sv.log(log, { mode = 511 }))
    assert.are.equal("rwx------", lfs.attributes(log, "permissions"))
    assert.is_true(again:close())
  end)

  it("appends to an existing current and counts its size toward rotation", function()
    local log = dir .. "/log"
    assert(lfs.mkdir(log))
    H.write_file(log .. "/current", string.rep("o", 250) .. "\n")
    local s = assert(sv.log(log, { stamp = "none", size = 256, sync = true }))
    assert.are.equal(251, s:stats().size)
    assert.is_true(s:write("new one"))
    assert.are.equal(1, s:stats().rotated)
    assert.is_true(s:close())
    assert.are.equal("new one\n", H.read_file(log .. "/current"))
  end)

  it("refuses a second sink on the same directory while the first holds it", function()
    local log = dir .. "/log"
    local s = assert(sv.log(log))
    assert.are.same({ nil, "Error, log directory '" .. log .. "' is locked by another sink" },
      { sv.log(log) })
    local rc, out = H.run_lua(string.format([[
      local sv = require "runwright.supervise"
      io.write(select(2, sv.log(%q)))
    ]], log))
    assert.are.equal(0, rc)
    assert.are.equal("Error, log directory '" .. log .. "' is locked by another sink", out)
    assert.is_true(s:close())
    assert.is_true(assert(sv.log(log)):close())
  end)

  it("syncs current before the rename and the directory after the new current", function()
    if not H.can_strace() then
      return pending("needs strace and a native interpreter")
    end
    local log, script, trace = dir .. "/log", H.tmpname("lua") .. ".lua", H.tmpname("strace")
    H.write_file(script, string.format([[
      local sv = require "runwright.supervise"
      local s = assert(sv.log(%q, { stamp = "none", size = 256, keep = 1 }))
      for i = 1, 2 do
        assert(s:write(string.rep("a", 200)))
        assert(s:write(string.rep("b", 200)))
      end
      io.write(s:fd(), " ")
      io.open("/nonexistent/rw-rotate-begin")
      assert(s:write(string.rep("c", 200)))
      io.open("/nonexistent/rw-rotate-end")
      io.write(s:fd())
    ]], log))
    local rc, out, err = H.sh(string.format("strace -qq -o %s %s %s", trace, H.lua, script))
    local text = H.read_file(trace) or ""
    os.remove(trace)
    os.remove(script)
    if rc ~= 0 and err:match("ptrace") then return pending("strace cannot trace here: " .. err) end
    assert.are.equal(0, rc, err)
    local old, new = out:match("^(%d+) (%d+)$")
    local between = assert(text:match("rw%-rotate%-begin[^\n]*\n(.-)[^\n]*rw%-rotate%-end"), text)
    local steps = {}
    for line in between:gmatch("[^\n]+") do
      local name, args = line:match("^([%w_]+)%((.*)$")
      if name == "fsync" then steps[#steps + 1] = "fsync " .. args:match("^(%d+)")
      elseif name and name:match("^rename") then
        steps[#steps + 1] = "rename " .. (args:match('"current", %d+, "(@[%x]+%.s)"') and "@.s" or args)
      elseif name == "openat" and args:match('"current"') then
        steps[#steps + 1] = "open current " .. line:match("= (%d+)$")
      elseif name == "unlinkat" then
        steps[#steps + 1] = "unlink " .. (args:match('"@[%x]+%.s"') and "@.s" or args)
      elseif name == "write" then steps[#steps + 1] = "write " .. args:match("^(%d+)")
      end
    end
    assert.are.equal(6, #steps, table.concat(steps, "; "))
    local dirfd = steps[5]:match("^fsync (%d+)$")
    assert.is_truthy(dirfd and dirfd ~= old and dirfd ~= new, table.concat(steps, "; "))
    assert.are.same({ "fsync " .. old, "rename @.s", "open current " .. new, "unlink @.s",
      "fsync " .. dirfd, "write " .. new }, steps)
    local names = entries(log)
    assert.are.equal(3, #names)
    assert.are.equal(string.rep("b", 200) .. "\n", H.read_file(log .. "/" .. names[1]))
  end)

  it("reads several streams of one child at once, each with its name, attached by stream", function()
    local log = dir .. "/log"
    local s = assert(sv.log(log, { stamp = "none" }))
    local c = assert(sv.start{ "sh", "-c", "for i in 1 2 3; do echo out $i; echo err $i >&2; done",
      stdout = "pipe", stderr = "pipe" })
    assert.is_true(s:attach(c, "stdout", "svc"))
    assert.is_true(s:attach(c, "stderr", "svc/err"))
    assert.are.equal(2, s:stats().streams)
    assert(c:closefd("stdout"))
    assert(c:closefd("stderr"))
    local ended = 0
    while ended < 2 do
      for _, e in ipairs(assert(sv.wait(10000, s))) do
        if e.ended then ended = ended + 1 end
      end
    end
    local outs, errs = {}, {}
    for line in io.lines(log .. "/current") do
      local name, rest = line:match("^(%S+): (.*)$")
      table.insert(name == "svc" and outs or errs, name .. " " .. rest)
    end
    assert.are.same({ "svc out 1", "svc out 2", "svc out 3" }, outs)
    assert.are.same({ "svc/err err 1", "svc/err err 2", "svc/err err 3" }, errs)
    assert.is_true(s:close())
    assert(sv.wait(5000, c))
    c:close()
  end)

  it("writes what a dropped sink holds and lets its directory go when collected", function()
    H.no_leaks(function()
      local log = dir .. "/log"
      local s = assert(sv.log(log, { stamp = "none" }))
      local c = assert(sv.start{ "printf", "no line feed", stdout = "pipe" })
      assert.is_true(s:attach(c:fd("stdout")))
      assert(c:closefd("stdout"))
      assert(sv.wait(5000, c))
      c:close()
      s = nil  -- luacheck: ignore 311
      collectgarbage()
      collectgarbage()
      assert.are.equal("no line feed\n", H.read_file(log .. "/current"))
      assert.is_true(assert(sv.log(log)):close())
    end)
  end)

  it("gives exact failures for bad arguments, options and states", function()
    local log = dir .. "/log"
    local cases = {
      { { nil }, "Error, bad argument #1 to 'log' (path expected)" },
      { { "" }, "Error, bad argument #1 to 'log' (path expected)" },
      { { log, 5 }, "Error, bad argument #2 to 'log' (table expected)" },
      { { log, { sise = 1 } }, "Error, unknown field 'sise' to 'log'" },
      { { log, { [1] = true } }, "Error, unknown field 'number' to 'log'" },
      { { log, { stamp = "utc" } },
        "Error, bad field 'stamp' to 'log' (\"tai64n\", \"iso\" or \"none\" expected)" },
      { { log, { size = 255 } }, "Error, bad field 'size' to 'log' (integer from 256 expected)" },
      { { log, { keep = -1 } }, "Error, bad field 'keep' to 'log' (integer from 0 to 100000 expected)" },
      { { log, { age = 1.5 } }, "Error, bad field 'age' to 'log' (seconds from 0 to 31622400 expected)" },
      { { log, { line = 15 } }, "Error, bad field 'line' to 'log' (integer from 16 to 65536 expected)" },
      { { log, { sync = 1 } }, "Error, bad field 'sync' to 'log' (boolean expected)" },
      { { log, { mode = 4096 } }, "Error, bad field 'mode' to 'log' (mode from 0 to 4095 expected)" },
      { { dir .. "/no/log" },
        "Error, failed to create log directory '" .. dir .. "/no/log': No such file or directory" },
    }
    for _, case in ipairs(cases) do
      assert.are.same({ nil, case[2] }, { sv.log(H.unpack(case[1], 1, 2)) })
    end
    H.write_file(dir .. "/file", "")
    assert.are.same({ nil, "Error, failed to open log directory '" .. dir .. "/file': Not a directory" },
      { sv.log(dir .. "/file") })
    assert.is_nil(lfs.attributes(log))

    local s = assert(sv.log(log, { sync = true }))
    local name63 = string.rep("n", 63)
    local method_cases = {
      { "attach", { -1 }, "Error, bad argument #2 to 'attach' (descriptor or child expected)" },
      { "attach", { s }, "Error, bad argument #2 to 'attach' (descriptor or child expected)" },
      { "attach", { 0, 7 }, "Error, bad argument #3 to 'attach' (name of at most 63 bytes expected)" },
      { "attach", { 0, name63 .. "x" },
        "Error, bad argument #3 to 'attach' (name of at most 63 bytes expected)" },
      { "attach", { 999 }, "Error, descriptor 999 is not open" },
      { "write", { {} }, "Error, bad argument #2 to 'write' (string expected)" },
      { "write", { "x", "a\0b" }, "Error, bad argument #3 to 'write' (name of at most 63 bytes expected)" },
    }
    for _, case in ipairs(method_cases) do
      assert.are.same({ nil, case[3] }, { s[case[1]](s, H.unpack(case[2], 1, 2)) })
    end
    local c = assert(sv.start{ "true", stdout = "pipe" })
    local child_cases = {
      { { c, "stdin" }, "Error, bad argument #3 to 'attach' (\"stdout\" or \"stderr\" expected)" },
      { { c, nil }, "Error, bad argument #3 to 'attach' (\"stdout\" or \"stderr\" expected)" },
      { { c, "stderr" }, "Error, no pipe for stderr" },
      { { c, "stdout", 5 }, "Error, bad argument #4 to 'attach' (name of at most 63 bytes expected)" },
    }
    for _, case in ipairs(child_cases) do
      assert.are.same({ nil, case[2] }, { s:attach(H.unpack(case[1], 1, 3)) })
    end
    assert(sv.wait(5000, c))
    assert.is_true(c:close())
    assert.are.same({ nil, "Error, the child is closed" }, { s:attach(c, "stdout") })
    for _ = 1, 4 do assert.is_true(s:attach(0, name63)) end
    assert.are.same({ nil, "Error, the log sink has 4 streams already" }, { s:attach(0) })
    assert.are.equal(4, s:stats().streams)
    assert.are.same({ nil, "Error, bad argument #1 to 'write' (log sink expected)" }, { s.write(5, "x") })
    assert.is_true(s:close())
    for _, m in ipairs({ "attach", "write", "stats", "fd", "close" }) do
      assert.are.same({ nil, "Error, the log sink is closed" }, { s[m](s, 0) })
    end
    assert.are.same({ nil, "Error, the log sink is closed" }, { sv.wait(0, s) })
  end)
end)

describe("line reader", function()
  local dir
  before_each(function() dir = H.tmpdir("svlines") end)
  after_each(function() H.rmtree(dir) end)

  it("hands out whole lines, says when there is none yet, cuts long ones, ends", function()
    H.no_leaks(function()
      local r, w = fifo(dir)
      local lr = assert(sv.lines(r, 8))
      assert.is_truthy(tostring(lr):match("^runwright%.supervise%.lines %(fd %d+%)$"))
      assert.are.same({ false }, { lr:read() })
      rw.writefd(w, "one\ntw")
      assert.are.same({ "one" }, { lr:read() })
      assert.are.same({ false }, { lr:read() })
      rw.writefd(w, "o\n\n0123456789abcdefghij\nlast")
      local got = {}
      for _ = 1, 6 do got[#got + 1] = { lr:read() } end
      assert.are.same({ { "two" }, { "" }, { "01234567", true }, { "89abcdef", true }, { "ghij" },
        { false } }, got)
      rw.closefd(w)
      assert.are.same({ "last" }, { lr:read() })
      assert.is_nil(lr:read())
      assert.are.same({ nil }, { lr:read() })
      assert.is_true(lr:close())
      rw.closefd(r)
      assert.are.same({ nil, "Error, the line reader is closed" }, { lr:read() })
    end)
  end)

  it("is a wait source that wakes for whole lines and the end only", function()
    local r, w = fifo(dir)
    local lr = assert(sv.lines(r))
    assert.are.same({}, sv.wait(0, lr))
    rw.writefd(w, "part")
    assert.are.same({}, sv.wait(50, lr))
    rw.writefd(w, "ial\nnext")
    local ev = { "lines:eof=false,fd=" .. r }
    assert.are.same(ev, shown(assert(sv.wait(5000, lr))))
    -- a line not yet read keeps it ready
    assert.are.same(ev, shown(assert(sv.wait(5000, lr))))
    assert.are.equal("partial", lr:read())
    assert.are.same({}, sv.wait(0, lr))
    rw.closefd(w)
    assert.are.same({ "lines:eof=true,fd=" .. r }, shown(assert(sv.wait(5000, lr))))
    assert.are.equal("next", lr:read())
    assert.is_nil(lr:read())
    assert.is_true(lr:close())
    rw.closefd(r)
  end)

  it("gives exact failures", function()
    local cases = {
      { { -1 }, "Error, bad argument #1 to 'lines' (descriptor expected)" },
      { { "x" }, "Error, bad argument #1 to 'lines' (descriptor expected)" },
      { { 0, 0 }, "Error, bad argument #2 to 'lines' (integer from 1 to 1048576 expected)" },
      { { 0, 1048577 }, "Error, bad argument #2 to 'lines' (integer from 1 to 1048576 expected)" },
      { { 999 }, "Error, descriptor 999 is not open" },
    }
    for _, case in ipairs(cases) do
      assert.are.same({ nil, case[2] }, { sv.lines(H.unpack(case[1], 1, 2)) })
    end
    local d = assert(rw.open(dir))
    local lr = assert(sv.lines(d))
    assert.are.same({ nil, "Error, failed to read descriptor " .. d .. ": Is a directory" }, { lr:read() })
    assert.is_true(lr:close())
    rw.closefd(d)
  end)
end)
