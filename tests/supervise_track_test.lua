-- What a service becomes: orphans adopted and reaped, processes followed by pid,
-- cgroups killed and watched until empty, and stops that leave the loop running.
local H = require "helpers"
local rw = require "runwright"
local sv = require "runwright.supervise"

-- A scenario runs in a child interpreter (a subreaper changes the process for good);
-- it hands back values with emit(v), read here as the list of what it emitted.
local prelude = H.emit_code .. [==[
sv = require "runwright.supervise"
function state(pid)
  local f = io.open("/proc/" .. pid .. "/stat")
  if not f then return "gone" end
  local s = f:read("*l"):match("%) (%S)")
  f:close()
  return s
end
function read_pid(path)
  for _ = 1, 500 do
    local f = io.open(path)
    local line = f and f:read("*l")
    if f then f:close() end
    if line and line:match("^%d+$") then return tonumber(line) end
    rw.msleep(10)
  end
end
-- Events of waits on the sources until pred(events so far) holds (at most 10 s).
function collect(pred, ...)
  local all = {}
  for _ = 1, 50 do
    local ev = assert(sv.wait(200, ...))
    for _, e in ipairs(ev) do all[#all + 1] = e end
    if pred(all) then break end
  end
  return all
end
]==]

-- With rules, under the fault interposer (nil and why when there is none here).
local function scenario(code, rules)
  if rules then
    local lib, why = H.fault_lib()
    if not lib then return nil, why end
    local rc, recs, err = H.fault_run(prelude .. code, { rules = rules })
    assert.are.equal(0, rc, err)
    return recs, err
  end
  local rc, out, err = H.run_lua(prelude .. code)
  assert.are.equal(0, rc, err)
  local recs = {}
  for line in out:gmatch("[^\n]+") do recs[#recs + 1] = assert(H.loadstring(line))() end
  return recs, err
end

local NO_PIDFD = "syscall/434:*:ENOSYS"

local function stat_state(pid)
  local s = H.read_file("/proc/" .. pid .. "/stat")
  return s and s:match("%) (%S)") or "gone"
end

local no_pidfd = "this kernel has no pidfd_open"
local function pidfd_missing()
  local p, err = sv.process(H.pid())
  if p then
    p:close()
    return false
  end
  return err:find(no_pidfd, 1, true) ~= nil
end

describe("subreaper and reaper", function()
  local dir
  before_each(function() dir = H.tmpdir("svtrack") end)
  after_each(function() H.rmtree(dir) end)

  it("reaps an orphan that comes to the subreaper, marked adopted, and no zombie stays", function()
    local recs, err = scenario(string.format([[
      local r = { set = { sv.subreaper(true) } }
      if not r.set[1] then emit(r) return end -- told at once, pending
      local reaper = sv.reaper()
      r.shown = tostring(reaper)
      local c = assert(sv.start{ "sh", "-c", "(sleep 0.3; exit 7) & echo $! >%s", group = "inherit" })
      r.leader = c:pid()
      r.events = collect(function(all) return #all == 2 end, c, reaper)
      r.orphan = read_pid(%q)
      r.state = state(r.orphan)
      r.again = #assert(sv.wait(0, reaper))
      r.closed = { reaper:close() }
      r.wait_closed = { sv.wait(0, reaper) }
      emit(r)
    ]], dir .. "/orphan", dir .. "/orphan"))
    local r = recs[1]
    if r.set[1] == nil then return pending("no subreaper here: " .. tostring(r.set[2]) .. err) end
    assert.are.same({ true }, r.set)
    assert.are.equal("runwright.supervise.reaper (fd -1)", r.shown)
    assert.are.same({ { kind = "exit", pid = r.leader, status = 0 },
      { kind = "exit", pid = r.orphan, status = 7 * 256, adopted = true } }, r.events)
    assert.are.equal("gone", r.state)
    assert.are.equal(0, r.again)
    assert.are.same({ true }, r.closed)
    assert.are.same({ nil, "Error, the reaper is closed" }, r.wait_closed)
  end)

  for _, case in ipairs({ { "", nil }, { ", without pidfd_open", NO_PIDFD } }) do
    it("leaves the script's own children to it: invoked, started, before and after it began" ..
       case[1], function()
      local recs, why = scenario(string.format([[
        local before = rw.invoke(rw.NOWAIT, "sh", "-c", "exit 2")
        local r = { set = { sv.subreaper(true) } }
        if not r.set[1] then emit(r) return end -- told at once, pending
        local reaper = sv.reaper()
        local after = rw.invoke(rw.NOWAIT, "sh", "-c", "exit 3")
        local c = assert(sv.start{ "sh", "-c", "exit 4" })
        local d = assert(sv.start{ "sh", "-c", "(sleep 0.3; exit 5) & echo $! >%s; exit 6",
          group = "inherit" })
        -- The script's zombies come first in the kernel's list, the orphan after them.
        r.events = collect(function(all) return #all == 2 end, reaper, d)
        r.orphan = read_pid(%q)
        r.d = d:pid()
        r.states = { state(before), state(after), state(c:pid()) }
        r.before = { rw.waitpid(before, false) }
        r.after = { rw.waitpid(after, false) }
        r.c = { c:status() }
        emit(r)
      ]], dir .. "/orphan", dir .. "/orphan"), case[2])
      if not recs then return pending(why) end
      local r = recs[1]
      if r.set[1] == nil then return pending("no subreaper here: " .. tostring(r.set[2])) end
      assert.are.same({ { kind = "exit", pid = r.d, status = 6 * 256 },
        { kind = "exit", pid = r.orphan, status = 5 * 256, adopted = true } }, r.events)
      assert.are.same({ "Z", "Z", "Z" }, r.states)
      assert.are.same({ true, 2 * 256 }, r.before)
      assert.are.same({ true, 3 * 256 }, r.after)
      assert.are.same({ 4 * 256 }, r.c)
    end)
  end

  it("finds an orphan that ended between waits behind a zombie of the script's", function()
    local recs = scenario(string.format([[
      local r = { set = { sv.subreaper(true) } }
      if not r.set[1] then emit(r) return end -- told at once, pending
      local reaper = sv.reaper()
      local z = assert(sv.start{ "true" }) -- never waited for: it stands first
      r.first = #assert(sv.wait(100, reaper))
      local c = assert(sv.start{ "sh", "-c", "sleep 0.2 & echo $! >%s", group = "inherit" })
      assert(sv.wait(10000, c))
      r.orphan = read_pid(%q)
      while state(r.orphan) ~= "Z" do rw.msleep(10) end
      r.events = assert(sv.wait(2000, reaper))
      z:close()
      emit(r)
    ]], dir .. "/orphan", dir .. "/orphan"))
    local r = recs[1]
    if r.set[1] == nil then return pending("no subreaper here: " .. tostring(r.set[2])) end
    assert.are.equal(0, r.first)
    assert.are.same({ { kind = "exit", pid = r.orphan, status = 0, adopted = true } }, r.events)
  end)

  it("reaps many orphans at once, 64 a wait, the rest in the next", function()
    -- The shell reaps any of its jobs that ends while its loop runs (slow in an emulated
    -- guest), so each waits on a pipe held here: all end once the shell is gone.
    local recs = scenario([[
      local r = { set = { sv.subreaper(true) } }
      if not r.set[1] then emit(r) return end -- told at once, pending
      local reaper = sv.reaper()
      local c = assert(sv.start{ "sh", "-c", "exec 3<&0; i=0; " ..
        "while [ $i -lt 70 ]; do (read x <&3; exit 3) & i=$((i+1)); done",
        group = "inherit", stdin = "pipe" })
      r.leader = { c:pid(), assert(sv.wait(60000, c)) }
      c:closefd("stdin")
      local lfs = require "lfs"
      local function zombies()
        local n, me = 0, tostring(sv.pid())
        for e in lfs.dir("/proc") do
          local f = tonumber(e) and io.open("/proc/" .. e .. "/stat")
          if f then
            local st, pp = (f:read("*l") or ""):match("%) (%S) (%d+)")
            f:close()
            if pp == me and st == "Z" then n = n + 1 end
          end
        end
        return n
      end
      for _ = 1, 600 do -- all of them ended, unreaped
        if zombies() == 70 then break end
        rw.msleep(100)
      end
      r.zombies = zombies()
      r.sizes, r.statuses, r.states = {}, {}, {}
      for _ = 1, 3 do
        local ev = assert(sv.wait(0, reaper))
        r.sizes[#r.sizes + 1] = #ev
        for _, e in ipairs(ev) do
          r.statuses[e.status] = (r.statuses[e.status] or 0) + 1
          r.states[state(e.pid)] = (r.states[state(e.pid)] or 0) + 1
        end
      end
      emit(r)
    ]])
    local r = recs[1]
    if r.set[1] == nil then return pending("no subreaper here: " .. tostring(r.set[2])) end
    assert.are.same({ { kind = "exit", pid = r.leader[1], status = 0 } }, r.leader[2])
    assert.are.equal(70, r.zombies)
    assert.are.same({ 64, 6, 0 }, r.sizes)
    assert.are.same({ [3 * 256] = 70 }, r.statuses)
    assert.are.same({ gone = 70 }, r.states)
  end)

  it("follows a forking daemon by its pid file: its end, then its adopted exit", function()
    local recs = scenario(string.format([[
      local r = { set = { sv.subreaper(true) } }
      if not r.set[1] then emit(r) return end -- told at once, pending
      local reaper = sv.reaper()
      local c = assert(sv.start{ "sh", "-c", "sleep 30 & echo $! >%s", group = "inherit" })
      assert(sv.wait(10000, c))
      r.daemon = read_pid(%q)
      local p, err = sv.process(r.daemon)
      if not p then r.skip = err; emit(r); return end
      r.term = { p:signal("TERM") }
      r.events = collect(function(all) return #all == 2 end, p, reaper)
      r.state = state(r.daemon)
      emit(r)
    ]], dir .. "/daemon.pid", dir .. "/daemon.pid"))
    local r = recs[1]
    if r.set[1] == nil then return pending("no subreaper here: " .. tostring(r.set[2])) end
    if r.skip then return pending(r.skip) end
    assert.are.same({ true }, r.term)
    table.sort(r.events, function(a, b) return a.kind < b.kind end)
    assert.are.same({ { kind = "end", pid = r.daemon },
      { kind = "exit", pid = r.daemon, status = 15, adopted = true } }, r.events)
    assert.are.equal("gone", r.state)
  end)

  it("refuses a switch that is not a boolean", function()
    for _, v in ipairs({ "yes", 1 }) do
      assert.are.same({ nil, "Error, bad argument #1 to 'subreaper' (boolean expected)" },
        { sv.subreaper(v) })
    end
    assert.are.same({ nil, "Error, bad argument #1 to 'subreaper' (boolean expected)" },
      { sv.subreaper() })
  end)
end)

describe("a process given by pid", function()
  local function stranger(cmd)
    local _, out = H.sh("(" .. cmd .. ") >/dev/null 2>&1 & echo $!")
    return tonumber(out:match("%d+"))
  end

  it("is signalled through its pidfd and its end is reported once", function()
    if pidfd_missing() then return pending("no pidfd_open here") end
    local pid = stranger("exec sleep 30")
    local p = assert(sv.process(pid))
    assert.are.equal(pid, p:pid())
    assert.are.equal("runwright.supervise.process (fd " .. p:fd() .. ")", tostring(p))
    assert.are.same({}, assert(sv.wait(0, p)))
    assert.are.same({ true }, { p:signal("TERM") })
    assert.are.same({ { kind = "end", pid = pid } }, assert(sv.wait(10000, p)))
    assert.are.same({}, assert(sv.wait(0, p)))
    assert.is_true(H.wait_until(function() return stat_state(pid) == "gone" end, 5000))
    assert.are.same({ nil, "Error, process " .. pid .. " has ended" }, { p:signal("TERM") })
    assert.are.same({ true }, { p:stop(0) })
    assert.are.same({ true }, { p:close() })
    assert.are.same({ nil, "Error, the process is closed" }, { p:pid() })
  end)

  it("is stopped with SIGKILL after the grace when it ignores the signal", function()
    if pidfd_missing() then return pending("no pidfd_open here") end
    local c = assert(sv.start{ "sh", "-c", "trap '' TERM; exec sleep 30" })
    -- the ignored TERM survives the exec, so the exec is the sign it is set
    assert.is_true(H.wait_until(function()
      return (H.read_file("/proc/" .. c:pid() .. "/comm") or ""):match("^sleep") ~= nil
    end, 10000))
    local p = assert(sv.process(c:pid()))
    assert.are.same({ true }, { p:stop(200) })
    local st = c:status()
    assert.are.same({ true, 9 }, { rw.signaled(st) })
    p:close()
    c:close()
  end)

  it("is refused, saying why, where the kernel has no pidfd", function()
    local recs, why = scenario("emit({ pid = sv.pid(), got = { sv.process(sv.pid()) } })", NO_PIDFD)
    if not recs then return pending(why) end
    local r = recs[1]
    assert.are.same({ nil, "Error, " .. no_pidfd .. ": process " .. r.pid .. " cannot be followed" },
      r.got)
  end)

  it("refuses what names no process", function()
    if pidfd_missing() then
      local _, err = sv.process(H.pid())
      assert.are.equal("Error, " .. no_pidfd .. ": process " .. H.pid() .. " cannot be followed", err)
      return
    end
    local max = tonumber(H.read_file("/proc/sys/kernel/pid_max"))
    assert.are.same({ nil, "Error, no process " .. max }, { sv.process(max) })
    for _, v in ipairs({ 0, -1, "x", 1.5 }) do
      assert.are.same({ nil, "Error, bad argument #1 to 'process' (pid expected)" },
        { sv.process(v) })
    end
  end)
end)

describe("a cgroup", function()
  local tmp
  before_each(function() tmp = H.tmpdir("svcg") end)
  after_each(function() H.rmtree(tmp) end)

  -- A fresh cgroup under the first writable cgroup2 mount, or nil and why not.
  local function fresh()
    local why = {}
    for _, base in ipairs({ "/sys/fs/cgroup/unified", "/sys/fs/cgroup" }) do
      local path = string.format("%s/rw-track-%d-%d", base, H.pid(), math.random(1e6))
      local g, err = sv.cgroup(path, true)
      if g then return g, path end
      why[#why + 1] = err
    end
    return nil, table.concat(why, "; ")
  end

  local function in_group(pid)
    return (H.read_file("/proc/" .. pid .. "/cgroup") or ""):match("0::(%S+)")
  end

  for _, each in ipairs({ false, true }) do
    it("holds what a child forks, is killed whole and reported empty" ..
       (each and ", member by member" or ""), function()
      local g, path = fresh()
      if not g then return pending("no writable cgroup2: " .. path) end
      assert.are.equal(path, g:path())
      assert.are.same({ false }, { g:populated() })
      assert.are.same({}, g:procs())
      local c = assert(sv.start{ "sh", "-c", "read x; sleep 30 & sleep 30 & wait", stdin = "pipe" })
      assert.are.same({ true }, { g:add(c) })
      assert.are.equal(path:match("/rw%-track%-.*$"), in_group(c:pid()))
      rw.writefd(c:fd("stdin"), "go\n")
      assert.is_true(H.wait_until(function() return #g:procs() == 3 end, 5000))
      assert.are.same({ { kind = "cgroup", path = path, populated = true } }, assert(sv.wait(0, g)))
      assert.are.same({ true }, { g:kill(each) })
      local ev = {}
      for _ = 1, 50 do
        for _, e in ipairs(assert(sv.wait(200, g))) do ev[#ev + 1] = e end
        if #ev > 0 then break end
      end
      assert.are.same({ { kind = "cgroup", path = path, populated = false } }, ev)
      assert.are.same({}, g:procs())
      assert.are.same({ false }, { g:populated() })
      assert.are.same({ true, 9 }, { rw.signaled(c:status()) })
      assert.are.same({ true }, { g:close() })
      assert.are.same({ nil, "Error, the cgroup is closed" }, { g:procs() })
      assert.is_true(os.remove(path))
    end)
  end

  it("refuses what is not a cgroup2 directory, or no pid or child to add", function()
    local inside = tmp .. "/sub"
    assert.are.same({ nil, "Error, '" .. tmp .. "' is not in a cgroup2 file system" },
      { sv.cgroup(tmp) })
    assert.are.same({ nil, "Error, '" .. inside .. "' is not in a cgroup2 file system" },
      { sv.cgroup(inside, true) })
    assert.is_nil(H.read_file(inside .. "/."))
    assert.are.equal(nil, require("lfs").attributes(inside))
    for _, v in ipairs({ 1, "", false }) do
      assert.are.same({ nil, "Error, bad argument #1 to 'cgroup' (path expected)" }, { sv.cgroup(v) })
    end
    assert.are.same({ nil, "Error, bad argument #2 to 'cgroup' (boolean expected)" },
      { sv.cgroup(tmp, "yes") })
    local g, path = fresh()
    if not g then return pending("no writable cgroup2: " .. path) end
    local missing = path .. "-none"
    assert.are.same({ nil, "Error, cannot open cgroup '" .. missing .. "': No such file or directory" },
      { sv.cgroup(missing) })
    assert.are.same({ nil, "Error, bad argument #2 to 'add' (pid or child expected)" }, { g:add("x") })
    local max = tonumber(H.read_file("/proc/sys/kernel/pid_max"))
    assert.are.same({ nil, "Error, failed to move " .. max .. " into '" .. path .. "': No such process" },
      { g:add(max) })
    local c = assert(sv.start{ "true" })
    c:stop()
    assert.are.same({ nil, "Error, child " .. c:pid() .. " has ended" }, { g:add(c) })
    g:close()
    assert.is_true(os.remove(path))
    -- A trailing slash names the same directory, made under the same parent.
    local slashed = assert(sv.cgroup(path .. "//", true))
    assert.are.equal(path .. "//", slashed:path())
    assert.are.same({ false }, { slashed:populated() })
    slashed:close()
    assert.is_true(os.remove(path))
  end)
end)

describe("child:terminate", function()
  it("signals now and leaves the SIGKILL at the deadline to the waits", function()
    local c = assert(sv.start{ "sh", "-c", "trap '' TERM; exec sleep 30" })
    -- the ignored TERM survives the exec, so the exec is the sign it is set
    assert.is_true(H.wait_until(function()
      return (H.read_file("/proc/" .. c:pid() .. "/comm") or ""):match("^sleep") ~= nil
    end, 10000))
    assert.are.same({ true }, { c:terminate(1500) })
    assert.are_not.equal("Z", stat_state(c:pid()))
    assert.are_not.equal("gone", stat_state(c:pid()))
    -- Another event of the moment ends the wait before the grace is over.
    local other = assert(sv.start{ "true" })
    local ev = assert(sv.wait(20000, c, other))
    assert.are.same({ { kind = "exit", pid = other:pid(), status = 0 } }, ev)
    assert.are.same({ false }, { c:status() })
    -- One wait given the child: it sends SIGKILL at the deadline and reports the exit.
    ev = assert(sv.wait(20000, c))
    assert.are.equal(1, #ev)
    assert.are.equal(c:pid(), ev[1].pid)
    assert.are.same({ true, 9 }, { rw.signaled(ev[1].status) })
    c:close()
    other:close()
  end)

  it("sends the SIGKILL at the deadline where the kernel has no pidfd", function()
    local recs, why = scenario([[
      local c = assert(sv.start{ "sh", "-c", "trap '' TERM; exec sleep 30" })
      -- the ignored TERM survives the exec, so the exec is the sign it is set
      for _ = 1, 1000 do
        local f = io.open("/proc/" .. c:pid() .. "/comm")
        local comm = f and f:read("*l")
        if f then f:close() end
        if comm == "sleep" then break end
        rw.msleep(10)
      end
      local r = { term = { c:terminate(300) }, pid = c:pid() }
      r.events = assert(sv.wait(20000, c))
      emit(r)
    ]], NO_PIDFD)
    if not recs then return pending(why) end
    local r = recs[1]
    assert.are.same({ true }, r.term)
    assert.are.same({ { kind = "exit", pid = r.pid, status = 9 } }, r.events)
  end)

  for _, case in ipairs({
    { "a child that honours the signal ends of it", { 5000 }, 15 },
    { "another signal", { 5000, "INT" }, 2 },
    { "no grace kills at once", { 0 }, 9 },
  }) do
    it(case[1], function()
      local c = assert(sv.start{ "sleep", "30" })
      assert.are.same({ true }, { c:terminate(H.unpack(case[2])) })
      local ev = assert(sv.wait(20000, c))
      assert.are.same({ true, case[3] }, { rw.signaled(ev[1].status) })
      assert.are.same({ nil, "Error, child " .. c:pid() .. " has ended" }, { c:terminate(10) })
      c:close()
    end)
  end

  it("refuses bad arguments", function()
    local c = assert(sv.start{ "sleep", "30" })
    for _, case in ipairs({
      { { "x" }, "Error, bad argument #2 to 'terminate' (integer expected)" },
      { { -1 }, "Error, bad argument #2 to 'terminate' (integer expected)" },
      { { 100, {} }, "Error, bad argument #3 to 'terminate' (signal expected)" },
      { { 100, "NOPE" }, "Error, unknown signal 'NOPE'" },
    }) do
      assert.are.same({ nil, case[2] }, { c:terminate(H.unpack(case[1])) })
    end
    assert.are.same({ false }, { c:status() })
    c:stop(0)
    c:close()
  end)
end)
