-- runwright.supervise: watch sets and the one wait for children, descriptors,
-- watches and signals.
local rw = require "runwright"
local H = require "helpers"
local sv = require "runwright.supervise"
local lfs = require "lfs"

-- Whether process pid has ended and waits to be reaped.
local function zombie(pid)
  local f = io.open("/proc/" .. pid .. "/stat")
  if not f then return false end
  local st = f:read("*l") or ""
  f:close()
  return st:match("^%d+ %b() (%S)") == "Z"
end

local shown = H.shown

describe("wait for children", function()
  it("reaps a child that exits and reports it once, with a status exited decodes", function()
    H.no_leaks(function()
      local c = assert(sv.start{ "sh", "-c", "exit 3" })
      local events = assert(sv.wait(-1, c))
      assert.are.same({ "exit:pid=" .. c:pid() .. ",status=768" }, shown(events))
      assert.are.same({ true, 3 }, { rw.exited(events[1].status) })
      assert.are.equal(768, c:status())
      assert.are.same({}, sv.wait(0, c))
      assert.are.same({ nil, "Error, nothing to wait for" }, { sv.wait(-1, c) })
      assert.is_true(c:close())
    end)
  end)

  it("reports a child ended by a signal", function()
    local c = assert(sv.start{ "sh", "-c", "kill -9 $$" })
    local events = assert(sv.wait(-1, c))
    assert.are.equal(1, #events)
    assert.are.same({ true, 9 }, { rw.signaled(events[1].status) })
    assert.is_true(c:close())
  end)

  it("returns every exit of the moment in one batch, in the order of the sources", function()
    local a = assert(sv.start{ "true" })
    local b = assert(sv.start{ "false" })
    assert.is_truthy(H.wait_until(function() return zombie(a:pid()) and zombie(b:pid()) end, 10000))
    local events = assert(sv.wait(-1, { b, a }))
    assert.are.same({ "exit:pid=" .. b:pid() .. ",status=256", "exit:pid=" .. a:pid() .. ",status=0" },
      shown(events))
  end)

  it("waits for no child that is not in the set", function()
    local quick = assert(sv.start{ "true" })
    local slow = assert(sv.start{ "sleep", "30" })
    assert.is_truthy(H.wait_until(function() return zombie(quick:pid()) end, 10000))
    assert.are.same({}, sv.wait(50, slow))
    assert.are.same({ "exit:pid=" .. quick:pid() .. ",status=0" }, shown(sv.wait(-1, quick)))
    assert.are.equal(15, slow:stop(5000))
  end)
end)

describe("wait for descriptors", function()
  it("reports a readable pipe, and its hang-up once the writer is gone", function()
    local c = assert(sv.start{ "sh", "-c", "echo x; exec sleep 30", stdout = "pipe" })
    local fd = c:fd("stdout")
    local events = sv.wait(-1, fd)
    assert.are.same({ "fd:fd=" .. fd .. ",hangup=false,readable=true" }, shown(events))
    assert.are.equal("x\n", rw.readfd(fd, 100))
    assert.are.same({}, sv.wait(0, fd))
    assert.are.equal(9, c:stop(0, "KILL"))
    assert.are.same({ "fd:fd=" .. fd .. ",hangup=true,readable=false" }, shown(sv.wait(-1, fd)))
  end)

  it("refuses a descriptor that is not open", function()
    assert.are.same({ nil, "Error, descriptor 987 is not open" }, { sv.wait(0, 987) })
  end)
end)

describe("watch sets", function()
  local dir
  -- what earlier tests left to the collector is closed now, not during a count
  before_each(function() collectgarbage(); dir = H.tmpdir("svwatch") end)
  after_each(function() H.rmtree(dir) end)

  it("keep their watches between waits and report entry names as watchfile does", function()
    H.no_leaks(function()
      local ws = assert(sv.watch(rw.IN_CREATE, nil, dir))
      H.write_file(dir .. "/a.conf", "")
      H.write_file(dir .. "/b", "")
      assert.are.same({ "watch:mask=256,name=a.conf,path=" .. dir, "watch:mask=256,name=b,path=" .. dir },
        shown(sv.wait(-1, ws)))
      assert.are.same({}, sv.wait(0, ws))
      H.write_file(dir .. "/c", "")
      assert.are.same({ "watch:mask=256,name=c,path=" .. dir }, shown(ws:read()))
      assert.are.same({}, ws:read())
      assert.is_true(ws:close())
    end)
  end)

  it("report events on a watched file itself with its path as given", function()
    local file = dir .. "/f"
    H.write_file(file, "")
    local ws = assert(sv.watch(rw.IN_MODIFY, nil, file))
    H.write_file(file, "more")
    local events = sv.wait(-1, ws)
    assert.are.same({ "watch:mask=2,name=" .. file .. ",path=" .. file }, shown(events))
  end)

  it("filter names by the pattern and follow a save by rename", function()
    local ws = assert(sv.watch(rw.IN_CLOSE_WRITE + rw.IN_MOVED_TO, "^app\\.conf$", dir))
    H.write_file(dir .. "/app.conf.tmp", "x")
    H.write_file(dir .. "/other.conf", "x")
    assert.is_true(os.rename(dir .. "/app.conf.tmp", dir .. "/app.conf"))
    assert.are.same({ "watch:mask=128,name=app.conf,path=" .. dir }, shown(sv.wait(-1, ws)))
    H.write_file(dir .. "/app.conf", "y")
    assert.are.same({ "watch:mask=8,name=app.conf,path=" .. dir }, shown(sv.wait(-1, ws)))
  end)

  it("tell of a watch the kernel removed, forget it, and take new paths", function()
    local sub = dir .. "/sub"
    assert(lfs.mkdir(sub))
    local ws = assert(sv.watch(rw.IN_DELETE_SELF, nil, sub))
    H.rmtree(sub)
    local events = sv.wait(-1, ws)
    assert.are.same({ "watch:mask=1024,name=" .. sub .. ",path=" .. sub,
      "watch:mask=32768,name=" .. sub .. ",path=" .. sub }, shown(events))
    assert(lfs.mkdir(sub))
    assert.is_true(ws:add(sub))
    H.rmtree(sub)
    assert.are.equal(2, #sv.wait(-1, ws))
  end)

  it("keep what one wait could not take for the next", function()
    local ws = assert(sv.watch(rw.IN_CREATE, nil, dir))
    for i = 1, 300 do H.write_file(dir .. "/f" .. i, "") end
    local first = sv.wait(-1, ws)
    local second = sv.wait(0, ws)
    assert.are.equal(256, #first)
    assert.are.equal(44, #second)
    assert.are.equal("f1", first[1].name)
    assert.are.equal("f257", second[1].name)
  end)

  it("refuse bad arguments and paths that cannot be watched, holding nothing", function()
    H.no_leaks(function()
      local cases = {
        { { n = 0 }, "Error, bad argument #1 to 'watch' (integer expected)" },
        { { n = 1, 1.5 }, "Error, bad argument #1 to 'watch' (integer expected)" },
        { { n = 2, 2, 5 }, "Error, bad argument #2 to 'watch' (string expected)" },
        { { n = 2, 2, {} }, "Error, bad argument #2 to 'watch' (string expected)" },
        { { n = 3, 2, nil, "" }, "Error, bad argument #3 to 'watch' (path expected)" },
        { { n = 4, 2, nil, dir, 7 }, "Error, bad argument #4 to 'watch' (path expected)" },
        { { n = 3, 2, nil, "a\0b" }, "Error, bad argument #3 to 'watch' (path expected)" },
        { { n = 2, 2, "(" }, "~^Error, failed to compile regex '%(': %d+$" },
        { { n = 3, 2, nil, dir .. "/missing" },
          "Error, failed to watch '" .. dir .. "/missing': No such file or directory" },
        { { n = 3, 0, nil, dir }, "Error, failed to watch '" .. dir .. "': Invalid argument" },
      }
      for i, c in ipairs(cases) do
        local r = { n = select("#", sv.watch(H.unpack(c[1], 1, c[1].n))), sv.watch(H.unpack(c[1], 1, c[1].n)) }
        assert.are.equal(2, r.n, "case " .. i)
        assert.is_nil(r[1], "case " .. i)
        if c[2]:sub(1, 1) == "~" then
          assert.is_truthy(r[2]:match(c[2]:sub(2)), r[2])
        else
          assert.are.equal(c[2], r[2], "case " .. i)
        end
      end
      local ws = assert(sv.watch(2, ""))
      assert.are.same({ nil, "Error, bad argument #2 to 'add' (path expected)" }, { ws:add(5) })
      assert.are.same({ nil, "Error, failed to watch '/nonexistent/x': No such file or directory" },
        { ws:add("/nonexistent/x") })
      assert.is_true(ws:close())
      for _, m in ipairs({ "add", "read", "fd", "close" }) do
        assert.are.same({ nil, "Error, the watch set is closed" }, { ws[m](ws, dir) })
      end
    end)
  end)
end)

describe("wait for signals", function()
  it("hands over taken signals together with the other sources' events", function()
    local rc, out, err = H.run_lua([[
      local sv = require "runwright.supervise"
      local set = assert(sv.signals("USR1"))
      local c = assert(sv.start{ "sh", "-c", "kill -USR1 $PPID; exit 5" })
      local seen = {}
      repeat
        for _, e in ipairs(assert(sv.wait(-1, set, c))) do
          seen[#seen + 1] = e.kind .. ":" .. (e.signal or e.status)
          if e.kind == "signal" then set = nil end
        end
      until #seen == 2
      io.write(table.concat(seen, " "))
    ]])
    assert.are.same({ 0, "signal:USR1 exit:1280" }, { rc, out }, err)
  end)
end)

describe("wait", function()
  it("sleeps out its time-out with nothing to wait for, and refuses to wait for ever", function()
    assert.are.same({}, sv.wait(30))
    assert.are.same({}, sv.wait(0, nil, nil))
    assert.are.same({ nil, "Error, nothing to wait for" }, { sv.wait(-1) })
    assert.are.same({ nil, "Error, nothing to wait for" }, { sv.wait(-1, {}) })
  end)

  it("refuses bad arguments with a message", function()
    local lock = assert(sv.lock(H.tmpname("svlock")))
    local closed = assert(sv.watch(rw.IN_CREATE))
    closed:close()
    local cases = {
      { { n = 0 }, "Error, bad argument #1 to 'wait' (integer expected)" },
      { { n = 1, 1.5 }, "Error, bad argument #1 to 'wait' (integer expected)" },
      { { n = 1, "x" }, "Error, bad argument #1 to 'wait' (integer expected)" },
      { { n = 2, 0, true }, "Error, bad argument #2 to 'wait' (source expected)" },
      { { n = 2, 0, -1 }, "Error, bad argument #2 to 'wait' (source expected)" },
      { { n = 2, 0, 1.5 }, "Error, bad argument #2 to 'wait' (source expected)" },
      { { n = 2, 0, "3" }, "Error, bad argument #2 to 'wait' (source expected)" },
      { { n = 3, 0, nil, print }, "Error, bad argument #3 to 'wait' (source expected)" },
      { { n = 2, 0, { { 1 } } }, "Error, bad argument #2 to 'wait' (source expected)" },
      { { n = 3, 0, {}, { 0, false } }, "Error, bad argument #3 to 'wait' (source expected)" },
      { { n = 2, 0, lock }, "Error, bad argument #2 to 'wait' (source expected)" },
      { { n = 2, 0, closed }, "Error, the watch set is closed" },
      { { n = 2, 0, { closed } }, "Error, the watch set is closed" },
    }
    for i, c in ipairs(cases) do
      local r = { n = select("#", sv.wait(H.unpack(c[1], 1, c[1].n))), sv.wait(H.unpack(c[1], 1, c[1].n)) }
      assert.are.same({ n = 2, nil, c[2] }, r, "case " .. i)
    end
    lock:close()
  end)

  it("makes one blocking call and no other while nothing happens, pidfd or not", function()
    if not H.can_strace() then
      pending("needs strace and a native interpreter")
      return
    end
    local dir = H.tmpdir("svidle")
    local script = H.tmpname("lua") .. ".lua"
    -- the markers are opens of paths that do not exist, easy to find in the trace
    H.write_file(script, string.format([[
      local sv = require "runwright.supervise"
      local set = assert(sv.signals("USR1"))
      local ws = assert(sv.watch(256, nil, %q))
      local c = assert(sv.start{ "sleep", "30", stdout = "pipe" })
      io.open("/nonexistent/rw-idle-begin")
      local events = sv.wait(1500, set, ws, c, c:fd("stdout"))
      io.open("/nonexistent/rw-idle-end")
      c:stop(5000, "KILL")
      io.write(#events)
    ]], dir))
    for _, inject in ipairs({ "", "-e inject=pidfd_open:error=ENOSYS" }) do
      local log = H.tmpname("strace")
      local rc, out, err = H.sh(string.format("strace -qq -o %s %s %s %s", log, inject, H.lua, script))
      local trace = H.read_file(log) or ""
      os.remove(log)
      if rc ~= 0 and err:match("ptrace") then
        pending("strace cannot trace here: " .. err)
        break
      end
      assert.are.same({ 0, "0" }, { rc, out }, err)
      local between = trace:match("rw%-idle%-begin[^\n]*\n(.-)[^\n]*rw%-idle%-end")
      assert.is_not_nil(between, trace)
      local calls, blocking = {}, 0
      local memory_calls = { brk = true, mmap = true, munmap = true, mremap = true }
      for line in between:gmatch("[^\n]+") do
        local name = line:match("^([%w_]+)%(")
        -- the interpreter's allocator may grow its heap at any point (Lua 5.2 and later
        -- do for the result table): memory calls are not the module's
        if name and not memory_calls[name] then
          calls[#calls + 1] = name
          if name == "poll" or name == "ppoll" then blocking = blocking + 1 end
        end
      end
      assert.are.equal(1, blocking, table.concat(calls, " "))
      if inject == "" then
        assert.are.same({ calls[1] }, calls)
        assert.is_truthy(calls[1] == "poll" or calls[1] == "ppoll")
      else
        -- the fallback's set-up before and its tidying after the one wait, nothing repeated
        assert.is_true(#calls <= 10, table.concat(calls, " "))
      end
    end
    os.remove(script)
    H.rmtree(dir)
  end)
end)

describe("wait sets", function()
  it("keep their sources between waits and tell what each would tell alone", function()
    H.no_leaks(function()
      local set = assert(sv.set())
      local sigs = assert(sv.signals("USR2"))
      local c = assert(sv.start{ "sh", "-c", "read x; exit 5", stdin = "pipe", stdout = "pipe" })
      local out = c:fd("stdout")
      assert.is_true(set:add(sigs, c, out))
      assert.is_true(set:add(c))  -- once only
      assert.are.equal(3, set:count())
      assert.are.same({}, sv.wait(0, set))
      assert.is_true(rw.kill(sv.pid(), 12))
      local got = assert(sv.wait(-1, set))
      assert.are.same({ "signal", 12, sv.pid() }, { got[1].kind, got[1].number, got[1].pid })
      assert.are.equal(1, #got)
      assert.are.equal(2, (rw.writefd(c:fd("stdin"), "x\n")))
      -- the hang-up is told at every wait, as a wait alone would, until removed
      local seen = {}
      while not seen.exit do
        for _, e in ipairs(shown(assert(sv.wait(5000, set)))) do seen[e:match("^%a+")] = e end
      end
      assert.are.same({ exit = "exit:pid=" .. c:pid() .. ",status=1280",
        fd = "fd:fd=" .. out .. ",hangup=true,readable=false" }, seen)
      -- a child leaves once its end was told; a descriptor stays until removed
      assert.are.same({}, sv.wait(0, sigs))
      assert.is_true(set:remove(out, sigs, 12345))
      assert.are.equal(0, set:count())
      assert.is_true(c:close())
      assert.is_true(sigs:close())
      assert.is_true(set:close())
      assert.are.same({ nil, "Error, the wait set is closed" }, { set:add(1) })
      assert.are.same({ nil, "Error, the wait set is closed" }, { sv.wait(0, set) })
    end)
  end)

  it("wait beside other sources, keep what their room could not take, and end with the time-out", function()
    local set = assert(sv.set())
    local sigs = {}
    for i = 1, 9 do
      sigs[i] = assert(sv.signals("RTMIN+" .. i))
      assert.is_true(set:add(sigs[i]))
    end
    -- nine sets of 64 signals each: more than one wait's room for a set
    for _ = 1, 64 do
      for i = 1, 9 do rw.kill(sv.pid(), sv.signum("RTMIN+" .. i)) end
    end
    local ws = assert(sv.watch(rw.IN_CREATE))
    local total, waits = 0, 0
    repeat
      local events = assert(sv.wait(0, ws, set))
      total, waits = total + #events, waits + 1
    until #events == 0
    assert.are.equal(9 * 64, total)
    assert.is_true(waits >= 3, "waits " .. waits)
    local t0 = H.now()
    assert.are.same({}, sv.wait(60, set))
    assert.is_true(H.now() - t0 >= 0.05)
    for i = 1, 9 do sigs[i]:close() end
    ws:close()
    set:close()
  end)

  it("let a child reaped elsewhere fail once, after the events of the moment", function()
    local set = assert(sv.set())
    local c = assert(sv.start{ "true" })
    assert.is_true(set:add(c))
    assert.is_truthy(H.wait_until(function() return zombie(c:pid()) end, 10000))
    assert.is_true((rw.waitpid(c:pid(), false)))
    local msg = "Error, failed to waitpid(" .. c:pid() .. "): No child processes"
    assert.are.same({ nil, msg }, { sv.wait(1000, set) })
    assert.are.same({}, sv.wait(0, set))
    assert.are.equal(0, set:count())
    set:close()
  end)

  it("let go of closed members, and keep the descriptor that took a closed one's number", function()
    local set = assert(sv.set())
    local weak = setmetatable({}, { __mode = "k" })
    -- made and closed in a function of their own: afterwards only the set may hold them
    local fd = (function()
      local d, sigs = assert(sv.datagram()), assert(sv.signals("USR2"))
      local n = d:fd()
      assert.is_true(set:add(d, sigs))
      weak[d], weak[sigs] = true, true
      assert.are.same({}, sv.wait(0, set))
      assert.is_true(d:close())
      assert.is_true(sigs:close())
      return n
    end)()
    local r, w = sv.pipe()
    assert.are.equal(fd, r)
    assert.is_true(set:add(r))
    assert.are.equal(2, (rw.writefd(w, "x\n")))
    assert.are.same({ "fd:fd=" .. r .. ",hangup=false,readable=true" }, shown(sv.wait(2000, set)))
    assert.are.equal(1, set:count())
    collectgarbage()
    collectgarbage()
    assert.is_nil(next(weak))
    set:close()
    rw.closefd(r)
    rw.closefd(w)
  end)

  it("refuse what is not a source, and themselves", function()
    local set = assert(sv.set())
    local lock = assert(sv.lock(H.tmpname("svlock")))
    local cases = {
      { { set, true }, "Error, bad argument #2 to 'add' (source expected)" },
      { { set, -1 }, "Error, bad argument #2 to 'add' (source expected)" },
      { { set, 1, lock }, "Error, bad argument #3 to 'add' (source expected)" },
      { { set, set }, "Error, bad argument #2 to 'add' (source expected)" },
      { { set, 987 }, "Error, descriptor 987 is not open" },
      { { 5 }, "Error, bad argument #1 to 'add' (wait set expected)" },
    }
    for i, c in ipairs(cases) do
      assert.are.same({ nil, c[2] }, { set.add(H.unpack(c[1])) }, "case " .. i)
    end
    assert.are.equal(1, set:count())
    assert.is_true(set:remove(1))
    -- a regular file: epoll takes none, poll calls it always ready, so the set too
    local f = H.tmpname("svset")
    H.write_file(f, "x")
    local fd = assert(rw.open(f))
    assert.is_true(set:add(fd))
    assert.are.same({ "fd:fd=" .. fd .. ",hangup=false,readable=true" }, shown(sv.wait(-1, set)))
    assert.is_true(set:remove(fd))
    rw.closefd(fd)
    os.remove(f)
    assert.are.equal(0, set:count())
    assert.is_truthy(tostring(set):match("^runwright%.supervise%.set %(fd %d+%)$"))
    lock:close()
    set:close()
  end)
end)
