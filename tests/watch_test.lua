local rw = require "runwright"
local H = require "helpers"
local unpack = H.unpack
local lfs = require "lfs"

-- Results and elapsed seconds of one call made here.
local function watch(...) return H.timed(rw.watchfile, ...) end

-- Starts cmd in the background from another process; returns at once.
local function later(cmd)
  H.sh("(" .. cmd .. ") >/dev/null 2>&1 </dev/null &")
end

-- inotify watches that process pid holds, from /proc.
local function inotify_watches(pid)
  local n = 0
  local ok, iter, state = pcall(lfs.dir, "/proc/" .. pid .. "/fdinfo")
  if not ok then return 0 end
  for e in iter, state do
    local f = tonumber(e) and io.open("/proc/" .. pid .. "/fdinfo/" .. e, "r")
    if f then
      -- the descriptor may close between the open and the read (ENOENT)
      local read, text = pcall(f.read, f, "*a")
      f:close()
      for _ in (read and text or ""):gmatch("\ninotify wd:") do n = n + 1 end
      if read and text and text:match("^inotify wd:") then n = n + 1 end
    end
  end
  return n
end

local function state_of(pid)
  local s = H.read_file("/proc/" .. pid .. "/stat") or ""
  return s:match("^%d+ %b() (%S)")
end

-- Calls watchfile(<call>) in a background interpreter, stops that process once
-- its watches are in place, runs the shell command events and lets it go on, so
-- that all the command did waits in one batch. setup is Lua code run before the
-- call; with room, the call has that many stack slots left (H.with_room). Returns the
-- results (n = their count) and the child's standard error.
local function batch(opts)
  local call = "pack(rw.watchfile(" .. opts.call .. "))"
  if opts.room then
    call = string.format("require('helpers').with_room(%d, rw.watchfile, %s)", opts.room, opts.call)
  end
  local h = H.lua_bg((opts.setup or "") .. [[
    local f = io.open("/proc/self/stat") local pid = f:read("*l"):match("^%d+") f:close()
    io.write("pid ", pid, "\n") io.flush()
    local function pack(...) return { n = select("#", ...), ... } end
    local r = ]] .. call .. "\n" .. [[
    io.write("n ", r.n, "\n")
    for i = 1, r.n do io.write(type(r[i]), " ", tostring(r[i]), "\n") end
  ]], 30)
  local pid = H.wait_until(function()
    return tonumber((H.read_file(h.out) or ""):match("^pid (%d+)\n"))
  end, 10000)
  assert(pid, "watcher did not start")
  finally(function() H.sh("kill -CONT " .. pid) end)
  assert.is_truthy(H.wait_until(function() return inotify_watches(pid) >= (opts.watches or 1) end,
    10000), "watches never in place")
  H.sh("kill -STOP " .. pid)
  assert.is_truthy(H.wait_until(function() return state_of(pid) == "T" end, 5000), "not stopped")
  assert.are.equal(0, (H.sh(opts.events)))
  H.sh("kill -CONT " .. pid)
  local rc, out, err = H.lua_wait(h, 20000)
  assert.are.equal(0, rc, err)
  local r = { n = tonumber(out:match("\nn (%d+)\n")) }
  assert(r.n, out)
  local i = 0
  for kind, v in out:match("\nn %d+\n(.*)$"):gmatch("(%a+) ([^\n]*)\n") do
    i = i + 1
    r[i] = kind == "number" and tonumber(v) or v
  end
  assert.are.equal(r.n, i)
  return r, err
end

-- The system's text for an errno, from a failing call of the standard library.
local function enoent_text(path)
  return select(2, io.open(path, "r")):match(": ([^:]*)$")
end
local function einval_text(dir)
  -- a directory cannot move into itself
  assert(lfs.mkdir(dir .. "/self"))
  local _, msg = os.rename(dir .. "/self", dir .. "/self/inside")
  return (msg:match("([^:]*)$"):gsub("^ ", ""))
end

describe("watchfile", function()
  local dir
  before_each(function() dir = H.tmpdir("watch") end)
  after_each(function() H.rmtree(dir) end)

  it("refuses bad arguments with nil and a message, holding nothing", function()
    local file = dir .. "/f"
    H.write_file(file, "")
    local missing = dir .. "/missing"
    local cases = {
      { { n = 0 }, "Error, invalid number of arguments: 0" },
      { { n = 3, rw.IN_MODIFY, 0, nil }, "Error, invalid number of arguments: 3" },
      { { n = 4, 1.5, 0, nil, file }, "Error, invalid type of watch mask" },
      { { n = 4, "modify", 0, nil, file }, "Error, invalid type of watch mask" },
      { { n = 4, rw.IN_MODIFY, 1.5, nil, file }, "Error, invalid type of watch mask" },
      { { n = 4, rw.IN_MODIFY, nil, nil, file }, "Error, invalid type of watch mask" },
      { { n = 4, rw.IN_MODIFY, 0, nil, 5 }, "No file to watch." },
      { { n = 7, rw.IN_MODIFY, 0, "x", "", false, {}, 42 }, "No file to watch." },
      { { n = 4, rw.IN_MODIFY, 0, nil, nil }, "No file to watch." },
      { { n = 4, 0, 0, nil, file }, "Error, failed to watch '" .. file .. "': " .. einval_text(dir) .. "\n" },
      { { n = 6, rw.IN_MODIFY, 0, nil, file, missing, file },
        "Error, failed to watch '" .. missing .. "': " .. enoent_text(missing) .. "\n" },
    }
    H.no_leaks(function()
      for i, c in ipairs(cases) do
        local r = watch(unpack(c[1], 1, c[1].n))
        assert.are.same({ n = 2, nil, c[2] }, r, "case " .. i)
      end
    end)
  end)

  it("refuses a pattern that does not compile, with regcomp's code", function()
    H.write_file(dir .. "/f", "")
    for _, pattern in ipairs({ "(", "a{2", "[z-a]" }) do
      local r = H.no_leaks(function() return watch(rw.IN_MODIFY, 0, pattern, dir .. "/f") end)
      assert.are.equal(2, r.n)
      assert.is_nil(r[1])
      local quoted = r[2]:match("^Error, failed to compile regex '(.*)': %d+$")
      assert.are.equal(pattern, quoted, r[2])
      assert.is_true(tonumber(r[2]:match("(%d+)$")) > 0)
    end
  end)

  it("refuses with code 15 a pattern nested past 32 groups or of more than 2048 nodes", function()
    local r = string.rep
    local cases = {
      -- pattern, accepted
      { r("(", 32) .. "a" .. r(")", 32), true },
      { r("(", 33) .. "a" .. r(")", 33), false },
      { r("a", 2048), true },
      { r("a", 2049), false },
      { r("()", 512), true },
      { r("()", 513), false },
      { "^[a-z0-9_]{1,255}\\.conf$", true },
      { "(a{0,100}){0,100}", false },
      { "(){32767}", false },
      { "(a|){0,32767}", false },
      { "x{0,9999999999}", false },
      -- brackets and escapes are one node each, whatever they hold
      { "[" .. r("(", 40) .. "]" .. r("\\(", 40), true },
    }
    H.write_file(dir .. "/f", "")
    H.no_leaks(function()
      for i, c in ipairs(cases) do
        local got = watch(rw.IN_MODIFY, 0, c[1], dir .. "/f")
        if c[2] then
          assert.are.same({ n = 1, 0 }, got, "case " .. i)
        else
          assert.are.same({ n = 2, nil, "Error, failed to compile regex '" .. c[1] .. "': 15" }, got, "case " .. i)
        end
      end
    end)
  end)

  it("never overflows the stack compiling a pattern, at 8 MiB or at 1 MiB", function()
    H.write_file(dir .. "/f", "")
    for _, kb in ipairs({ 8192, 1024 }) do
      local rc, out, err = H.run_lua(string.format([[
        local f, r = %q, string.rep
        for _, p in ipairs({ r("(", 20000) .. r(")", 20000), r("()", 5000), "(){32767}",
            "(a|){0,32767}", r("()", 512), "(a*){340}", r("(", 32) .. "a{0,1000}" .. r(")", 32) }) do
          local a, b = rw.watchfile(rw.IN_MODIFY, 0, p, f)
          io.write(tostring(a), ",", tostring(b):match("%%d+$") or tostring(b), "|")
        end
        io.write("end")
      ]], dir .. "/f"), { prefix = "ulimit -s " .. kb .. ";" })
      assert.are.equal(0, rc, kb .. " KiB: " .. err)
      assert.are.equal("nil,15|nil,15|nil,15|nil,15|0,nil|0,nil|0,nil|end", out, kb .. " KiB")
    end
  end)

  it("gives a single 0 when nothing happens within the time-out", function()
    H.write_file(dir .. "/f", "")
    H.no_leaks(function()
      assert.are.same({ n = 1, 0 }, (watch(rw.IN_ALL_EVENTS, 0, nil, dir .. "/f")))
      local r, dt = watch(rw.IN_MODIFY, 200, nil, dir .. "/f", dir)
      assert.are.same({ n = 1, 0 }, r)
      assert.is_true(dt >= 0.15 and dt < 2, "took " .. dt)
    end)
  end)

  it("reports a watched file by its path as spelled when another process changes it", function()
    H.write_file(dir .. "/f", "")
    local spelled = dir .. "//./f"
    -- half a second: starting the writer may take most of it on an emulated machine,
    -- and what is left must still show a wait
    later("sleep 0.5; echo x >>" .. dir .. "/f")
    local r, dt = H.no_leaks(function() return watch(rw.IN_MODIFY, 5000, nil, spelled) end)
    assert.are.same({ n = 2, 1, spelled }, r)
    assert.is_true(dt >= 0.1 and dt < 4, "took " .. dt)
  end)

  it("passes the top bit of the mask: a one-shot watch sees one change, then its removal", function()
    local f = dir .. "/f"
    H.write_file(f, "")
    local r = batch({
      call = string.format("rw.IN_MODIFY + rw.IN_ONESHOT, 10000, nil, %q", f),
      events = string.format("echo x >>%s && echo y >>%s", f, f),
    })
    -- the kernel's record of the removed watch carries no name either
    assert.are.same({ n = 3, 2, f, f }, r)
  end)

  it("waits without limit for a negative time-out", function()
    H.write_file(dir .. "/f", "")
    local rc, out, err = H.run_lua(string.format([[
      os.execute("(sleep 0.5; touch %s/f) >/dev/null 2>&1 &")
      print(rw.watchfile(rw.IN_ATTRIB, -1, nil, "%s/f"))
    ]], dir, dir), { prefix = "timeout 10" })
    assert.are.equal(0, rc, err)
    assert.are.equal("1\t" .. dir .. "/f\n", out)
  end)

  it("returns from an interrupted wait without retrying and without a line on standard error", function()
    -- The stand-alone interpreter catches SIGINT while a script runs, so poll sees
    -- EINTR; its hook then raises "interrupted!" as the call returns.
    H.write_file(dir .. "/f", "")
    local rc, out, err = H.run_lua(string.format([[
      local function now()
        local f = io.open("/proc/uptime") local s = f:read("*l") f:close()
        return tonumber(s:match("^%%S+"))
      end
      local f = io.open("/proc/self/stat") local pid = f:read("*l"):match("^%%d+") f:close()
      os.execute("(sleep 0.3; kill -INT " .. pid .. ") >/dev/null 2>&1 &")
      local t0 = now()
      local ok, e = pcall(function() rw.watchfile(rw.IN_MODIFY, 4000, nil, %q) end)
      io.write(tostring(e), " ", now() - t0, "\n")
    ]], dir .. "/f"))
    assert.are.equal(0, rc, err)
    local e, dt = out:match("^(.-) (%S+)\n$")
    assert.is_truthy(e and e:match("interrupted"), out)
    assert.is_true(tonumber(dt) >= 0.2 and tonumber(dt) < 2.5, "took " .. dt)
    assert.are.equal("", err)
  end)

  it("drops nameless events when more than one watch was added", function()
    -- the same path twice counts as two watches
    H.write_file(dir .. "/f", "")
    later("sleep 0.2; touch " .. dir .. "/f")
    local r, dt = H.no_leaks(function() return watch(rw.IN_ATTRIB, 5000, nil, dir .. "/f", dir .. "/f") end)
    assert.are.same({ n = 1, 0 }, r)
    assert.is_true(dt < 4, "an event came, no time-out: took " .. dt)
  end)

  it("filters the watched file's path with the pattern too", function()
    H.write_file(dir .. "/f.log", "")
    for _, c in ipairs({ { "nomatch", { n = 1, 0 } }, { "%.log$", { n = 2, 1, dir .. "/f.log" } },
      { "^/", { n = 2, 1, dir .. "/f.log" } } }) do
      later("sleep 0.2; touch " .. dir .. "/f.log")
      local r, dt = watch(rw.IN_ATTRIB, 5000, (c[1]:gsub("%%", "\\")), dir .. "/f.log")
      assert.are.same(c[2], r, c[1])
      assert.is_true(dt < 4, "took " .. dt)
    end
  end)

  it("reports entry names without the directory, and the directory's own events by its path", function()
    local d = dir .. "/d"
    assert(lfs.mkdir(d))
    local r, err = batch({
      call = string.format("rw.IN_CREATE + rw.IN_ATTRIB, 10000, nil, %q", d),
      events = string.format("cd %s && touch . && : >a && touch a && : >b", d),
    })
    assert.are.same({ n = 5, 4, d, "a", "a", "b" }, r)
    assert.are.equal("", err)
  end)

  it("reports only entry names when two directories are watched", function()
    local d1, d2 = dir .. "/one", dir .. "/two"
    assert(lfs.mkdir(d1))
    assert(lfs.mkdir(d2))
    local r = batch({
      call = string.format("rw.IN_CREATE + rw.IN_ATTRIB, 10000, nil, %q, 7, '', %q", d1, d2),
      watches = 2,
      events = string.format("touch %s && : >%s/x && touch %s && : >%s/y", d1, d2, d2, d1),
    })
    assert.are.same({ n = 3, 2, "x", "y" }, r)
  end)

  it("keeps the names the pattern finds anywhere in them", function()
    local names = { "a.conf", "b.txt", "c.conf.bak", "conf" }
    local events = "cd " .. dir .. " && : >" .. table.concat(names, " && : >")
    local all = { n = 5, 4, unpack(names) }
    local cases = {
      { "nil", all },
      { "''", all },
      { "5", all },
      { [["\\.conf$"]], { n = 2, 1, "a.conf" } },
      { [["conf"]], { n = 4, 3, "a.conf", "c.conf.bak", "conf" } },
      { [["\\.conf"]], { n = 3, 2, "a.conf", "c.conf.bak" } },
      { [["^(b|conf$)"]], { n = 3, 2, "b.txt", "conf" } },
      { [["t{2}"]], { n = 1, 0 } },
      { [["x+t$"]], { n = 2, 1, "b.txt" } },
    }
    for _, c in ipairs(cases) do
      H.rmtree(dir)
      assert(lfs.mkdir(dir))
      local r = batch({ call = string.format("rw.IN_CREATE, 10000, %s, %q", c[1], dir), events = events })
      assert.are.same(c[2], r, c[1])
    end
  end)

  it("reports hundreds of names of one batch in the kernel's order", function()
    local r = batch({
      call = string.format("rw.IN_CREATE, 10000, nil, %q", dir),
      events = "cd " .. dir .. " && i=1 && while [ $i -le 300 ]; do : >f$i; i=$((i+1)); done",
    })
    assert.are.equal(301, r.n)
    assert.are.equal(300, r[1])
    for i = 1, 300 do assert.are.equal("f" .. i, r[i + 1]) end
  end)

  describe("with a full batch of 4095 records", function()
    -- open, modify and close alternate, so the kernel merges none of them
    local appends = "i=0; while [ $i -lt 2000 ]; do echo x >>%s; i=$((i+1)); done"
    local mask = "rw.IN_OPEN + rw.IN_MODIFY + rw.IN_CLOSE_WRITE"

    it("returns 4095 and the path 4095 times, growing the stack as it goes", function()
      local f = dir .. "/f"
      H.write_file(f, "")
      -- 5000 slots left (3000 arguments past the path, in Lua 5.1) hold all 4096 results
      local r = batch({
        room = 5000,
        call = string.format("%s, 10000, nil, %q", mask, f),
        events = appends:format(f),
      })
      assert.are.equal(4096, r.n)
      assert.are.equal(4095, r[1])
      for i = 2, 4096 do
        if r[i] ~= f then assert.are.equal(f, r[i], "result " .. i) end
      end
    end)

    it("fails with -1 and a message when the interpreter refuses the stack room", function()
      local f = dir .. "/f"
      H.write_file(f, "")
      -- 1000 slots left do not
      local r, err = batch({
        room = 1000,
        call = string.format("%s, 10000, nil, %q", mask, f),
        events = appends:format(f),
      })
      assert.are.same({ n = 2, -1, "Error, no Lua stack room for 4095 names" }, r)
      assert.are.equal("", err)
    end)
  end)
end)

describe("watchfile under faults", function()
  local lib = os.getenv("RUNWRIGHT_FAULTLIB")
  local it_faults = lib and it or pending
  local dir
  before_each(function()
    dir = H.tmpdir("watchfault")
    H.write_file(dir .. "/f", "")
  end)
  after_each(function() H.rmtree(dir) end)

  -- Runs code in a child with the fault interposer preloaded (global fault),
  -- lowest_free() (the descriptor the next inotify instance gets) and show(...),
  -- which writes a call's results as "count|value|value" lines. F is the file.
  local function with_faults(code, ...)
    local rc, out, err = H.run_lua(
      'fault = assert(package.loadlib(os.getenv("RUNWRIGHT_FAULTLIB"), "luaopen_rwfault"))()\n'
      .. 'function lowest_free() local fd = rw.open("/"); rw.closefd(fd); return fd end\n'
      .. 'function show(...) local t = { select("#", ...) }\n'
      .. '  for i = 1, t[1] do t[i + 1] = tostring((select(i, ...))) end\n'
      .. '  io.write(table.concat(t, "|"), "\\n") end\n'
      .. string.format("F = %q\n", dir .. "/f") .. string.format(code, ...),
      { prefix = "env LD_PRELOAD=" .. H.shell_quote(lib or "") })
    assert.are.equal(0, rc, err)
    return out, err
  end

  it_faults("reports setup failures, tries no path after a failed one and holds nothing", function()
    local out, err = with_faults([[
      local free = lowest_free()
      assert(fault.arm("inotify_init1:1:EMFILE"))
      show(rw.watchfile(rw.IN_MODIFY, 0, "f$", F))
      assert(fault.arm("inotify_add_watch:2:ENOSPC"))
      show(rw.watchfile(rw.IN_MODIFY, 0, "f$", F, F .. ".2", F .. ".3"))
      io.write(fault.attempts(1), "\n")
      assert(fault.arm("regcomp:1:12"))
      show(rw.watchfile(rw.IN_MODIFY, 0, "ok", F))
      fault.disarm()
      io.write(tostring(lowest_free() == free), "\n")
    ]])
    local f = dir .. "/f"
    assert.are.equal("2|nil|Error, failed to init inotify: Too many open files\n" ..
      "2|nil|Error, failed to watch '" .. f .. ".2': No space left on device\n\n2\n" ..
      "2|nil|Error, failed to compile regex 'ok': 12\ntrue\n", out)
    assert.are.equal("", err)
  end)

  it_faults("gives -1 for a failed wait, retries no interrupted one and writes a line for the rest", function()
    local out, err = with_faults([[
      local function now() local f = io.open("/proc/uptime") local s = f:read("*n") f:close() return s end
      local free = lowest_free()
      assert(fault.arm("poll:1:EIO"))
      show(rw.watchfile(rw.IN_MODIFY, 1000, nil, F))
      assert(fault.arm("poll:*:EINTR"))
      show(rw.watchfile(rw.IN_MODIFY, 1000, nil, F))
      io.write(fault.disarm(), "\n")
      fault.alarm_after(200000)
      local t0 = now()
      show(rw.watchfile(rw.IN_MODIFY, 4000, nil, F))
      io.write(fault.caught(), " ", tostring(now() - t0 < 2), " ", tostring(lowest_free() == free), "\n")
    ]])
    assert.are.equal("2|-1|Error, poll has failed: Input/output error\n" ..
      "2|-1|Error, poll has failed: Interrupted system call\n1\n" ..
      "2|-1|Error, poll has failed: Interrupted system call\n1 true true\n", out)
    assert.are.equal("Error, failed to poll inotify: Input/output error\n", err)
  end)

  -- valgrind brings its own allocator, which the interposer cannot reach
  local it_alloc = (lib and os.getenv("RUNWRIGHT_CHECKER") ~= "memcheck") and it or pending

  it_alloc("reports a buffer it cannot have", function()
    local out, err = with_faults([[
      local free = lowest_free()
      -- a wait that reports an event at once, with nothing queued
      assert(fault.arm("poll:1:=1,posix_memalign:1:ENOMEM"))
      show(rw.watchfile(rw.IN_MODIFY, 1000, "f", F))
      io.write(fault.disarm(), " ", tostring(lowest_free() == free), "\n")
    ]])
    assert.are.equal("2|nil|System out of memory!\n2 true\n", out)
    assert.are.equal("Error, system out of memory for inotify!\n", err)
  end)

  it_faults("reports a read that fails or would block", function()
    local out, err = with_faults([[
      local free = lowest_free()
      assert(fault.arm("poll:1:=1"))
      show(rw.watchfile(rw.IN_MODIFY, 1000, nil, F))
      assert(fault.arm("poll:1:=1,read:1:EIO"))
      show(rw.watchfile(rw.IN_MODIFY, 1000, nil, F))
      assert(fault.arm("poll:1:=1,read:1:=0"))
      show(rw.watchfile(rw.IN_MODIFY, 1000, nil, F))
      fault.disarm()
      io.write(free, " ", tostring(lowest_free() == free), "\n")
    ]])
    local free = out:match("(%d+) true\n$")
    assert.is_truthy(free, out)
    assert.are.equal(
      "2|-1|Error, inotify read " .. free .. " has failed: Resource temporarily unavailable\n" ..
      "2|-1|Error, inotify read " .. free .. " has failed: Input/output error\n" ..
      "1|0\n" .. free .. " true\n", out)
    assert.are.equal("", err)
  end)

  it_faults("has no name for nameless events when the path could not be copied", function()
    local out, err = with_faults([[
      local function now() local f = io.open("/proc/uptime") local s = f:read("*n") f:close() return s end
      for _, rule in ipairs({ "strdup:1:ENOMEM", "strdup:2:ENOMEM" }) do
        os.execute("(sleep 0.2; touch " .. F .. ") >/dev/null 2>&1 &")
        assert(fault.arm(rule))
        local t0 = now()
        show(rw.watchfile(rw.IN_ATTRIB, 5000, nil, F))
        io.write(fault.disarm(), " ", tostring(now() - t0 < 4), "\n")
      end
    ]])
    assert.are.equal("1|0\n1 true\n2|1|" .. dir .. "/f\n0 true\n", out)
    assert.are.equal("", err)
  end)
end)
