-- Signal storms: a caught SIGALRM every millisecond (no SA_RESTART) while the
-- module waits. Waits that resume give the results they give in calm; sleeps and
-- single reads end early the way they are meant to.
local H = require "helpers"

local lib, why = H.fault_lib()
if not lib then
  pending("signal storms need the control module of the interposer: " .. why)
  return
end

-- child-side: stormed(fn, ...) runs fn under the storm and returns its results
-- with caught (signals handled during the call) and secs (its duration)
local prelude = [[
  function now()
    local f = io.open("/proc/uptime", "r")
    local t = tonumber(f:read("*l"):match("^%S+"))
    f:close()
    return t
  end
  function stormed(fn, ...)
    local t0 = now()
    F.storm(1000)
    local r = (function(...) return { n = select("#", ...), ... } end)(fn(...))
    r.caught = F.calm()
    r.secs = now() - t0
    return r
  end
  function calm(fn, ...)
    return (function(...) return { n = select("#", ...), ... } end)(fn(...))
  end
]]

local function run(code)
  -- bounded: a wait that a storm keeps from ending fails the test instead of hanging it
  local rc, recs, err = H.fault_run(prelude .. code, { prefix = "timeout 60" })
  assert.are.equal(0, rc, err)
  return recs, err
end

local function values(r)
  local t = {}
  for i = 1, r.n do t[i] = r[i] end
  return t
end

describe("a signal storm", function()
  it("does not change what invoke and waitpid return", function()
    local recs, err = run([[
      emit(calm(rw.invoke, rw.OUTPUT + rw.TRIMEND, "sh", "-c", "sleep 0.3; echo done"))
      emit(stormed(rw.invoke, rw.OUTPUT + rw.TRIMEND, "sh", "-c", "sleep 0.3; echo done"))
      emit(stormed(rw.invoke, 0, "sh", "-c", "sleep 0.3; exit 3"))
      emit(stormed(rw.invoke, rw.OUTPUT, "sh", "-c", "head -c 100000 /dev/zero; sleep 0.2"))
      local pid = rw.invoke(rw.NOWAIT, "sh", "-c", "sleep 0.3; exit 7")
      emit(stormed(rw.waitpid, pid, false))
      emit({ n = 1, nkids() })
    ]])
    assert.are.equal("", err)
    assert.are.same({ 0, "done" }, values(recs[1]))
    assert.are.same({ 0, "done" }, values(recs[2]))
    assert.are.same({ 768 }, values(recs[3]))
    assert.are.equal(0, recs[4][1])
    assert.are.equal(16384, #recs[4][2])
    assert.are.same({ true, 7 * 256 }, values(recs[5]))
    for i = 2, 5 do
      assert.is_true(recs[i].caught >= 50, "storm " .. i .. " caught " .. recs[i].caught)
      assert.is_true(recs[i].secs >= 0.19, "the call waited: " .. recs[i].secs)
    end
    assert.are.equal(0, recs[6][1])
  end)

  it("never runs a handler of the host in a launched child, whatever reaches its group", function()
    -- A perl of the same group, which ignores it, sends SIGUSR1 to the whole group
    -- all the time; each child looks for "true" through 300 missing folders first,
    -- so many signals land between its clone and its exec.
    local code = [[
      local dirs = {}
      for i = 1, 300 do dirs[i] = "/nonexistent/" .. i end
      rw.setenv("PATH", table.concat(dirs, ":") .. ":/bin:/usr/bin")
      F.catch(10)
      local storm = rw.invoke(rw.NOWAIT, "/usr/bin/perl", "-e", [=[
        $SIG{USR1} = "IGNORE";
        my ($g, $parent, $end) = (getpgrp(), getppid(), time + 50);
        while (time < $end && kill(0, $parent)) { kill "USR1", -$g; select(undef, undef, undef, 0.0002) }
      ]=])
      while F.caught() == 0 do rw.msleep(10) end
      local r = { n = 0, ok = 0, killed = 0, other = 0 }
      for _ = 1, 300 do
        local st = rw.invoke(0, "true")
        if st == 0 then r.ok = r.ok + 1 elseif st == 10 then r.killed = r.killed + 1 else r.other = r.other + 1 end
      end
      rw.kill(storm, 9)
      rw.waitpid(storm, false)
      r.foreign, r.caught = F.foreign(), F.caught()
      emit(r)
    ]]
    for _, deny in ipairs({ "", "F.deny_clone3()\n" }) do
      -- its own session and group, so that the storm reaches nothing else
      local rc, recs, err = H.fault_run(deny .. code, { prefix = "timeout 60 setsid" })
      assert.are.equal(0, rc, err)
      local r = recs[1]
      assert.are.equal(0, r.foreign, "handlers run in children")
      assert.are.equal(0, r.other, "other statuses")
      assert.are.equal(300, r.ok + r.killed)
      assert.is_true(r.killed > 0, "no signal reached a child")
      assert.is_true(r.caught > 100, "caught " .. r.caught)
    end
  end)

  it("does not end waitlock's wait for a lock another process holds", function()
    local dir = H.tmpdir("storm")
    local recs, err = run(string.format([[
      local dir = %q
      local holder = dir .. "/holder.lua"
      local f = io.open(holder, "w")
      f:write("local rw = require 'runwright'\n",
        "local fd = assert(rw.waitlock(", string.format("%%q", dir .. "/lock"), "))\n",
        "io.open(", string.format("%%q", dir .. "/held"), ", 'w'):close()\n",
        "os.execute('sleep 0.5')\n")
      f:close()
      local pid = rw.invoke(rw.NOWAIT, "sh", "-c", os.getenv("RUNWRIGHT_LUA") .. " " .. holder)
      for _ = 1, 500 do
        if io.open(dir .. "/held") then break end
        rw.msleep(10)
      end
      local r = stormed(rw.waitlock, dir .. "/lock")
      r.is_fd = type(r[1]) == "number"
      if r.is_fd then rw.closefd(r[1]) end
      r[1] = nil
      emit(r)
      emit({ n = 2, rw.waitpid(pid, false) })
    ]], dir))
    H.rmtree(dir)
    assert.are.equal("", err)
    assert.is_true(recs[1].is_fd, "waitlock returned " .. tostring(recs[1][2]))
    assert.are.equal(1, recs[1].n)
    assert.is_true(recs[1].secs >= 0.2, "it waited for the holder: " .. recs[1].secs)
    assert.is_true(recs[1].caught >= 100, "caught " .. recs[1].caught)
    assert.are.same({ true, 0 }, values(recs[2]))
  end)

  it("does not change tcpcheck's answers", function()
    local recs = run([[
      local port, accepting = peer("accept")
      local closed, bound = peer("refuse")
      local function many(host, p)
        local seen = {}
        for _ = 1, 200 do
          local a, b = rw.tcpcheck(host, p, 1000)
          seen[tostring(a) .. "," .. tostring(b)] = true
        end
        local keys = {}
        for k in pairs(seen) do keys[#keys + 1] = k end
        table.sort(keys)
        return table.concat(keys, " ")
      end
      emit(stormed(many, "127.0.0.1", port))
      emit(stormed(many, "localhost", port))
      emit(stormed(many, "127.0.0.1", closed))
      end_peer(accepting)
      end_peer(bound)
    ]])
    assert.are.same({ "true,false" }, values(recs[1]))
    assert.are.same({ "true,false" }, values(recs[2]))
    assert.are.same({ "false,true" }, values(recs[3]))
  end)

  it("keeps tcpcheck's time-out when signals come faster than it", function()
    local recs, err = run([[
      local port, full = peer("full")
      local filled = false
      for _ = 1, 20 do -- the queue holds what backlog 0 allows, then connects go unanswered
        local a, b = rw.tcpcheck("127.0.0.1", port, 200)
        if a == false and b == false then filled = true break end
      end
      emit({ n = 1, filled })
      emit(stormed(rw.tcpcheck, "127.0.0.1", port, 300))
      end_peer(full)
    ]])
    assert.are.equal("", err)
    assert.is_true(recs[1][1], "the peer's queue filled")
    assert.are.same({ false, false }, values(recs[2]))
    assert.is_true(recs[2].caught >= 100, "caught " .. recs[2].caught)
    assert.is_true(recs[2].secs >= 0.25 and recs[2].secs < 2, "took " .. recs[2].secs)
  end)

  it("ends sleeps, a pipe read, a watch and pause early, as each says", function()
    local dir = H.tmpdir("storm")
    local recs, err = run(string.format([[
      emit(stormed(rw.waitsec, 2))
      emit(stormed(rw.msleep, 500))
      local pid, fd = rw.invoke(rw.NOWAIT + rw.OUTPUT, "sh", "-c", "sleep 0.5; echo late")
      local r = stormed(rw.readfd, fd, 100)
      r.fd = fd
      emit(r)
      emit({ n = 2, rw.readfd(fd, 100) })
      rw.closefd(fd)
      rw.waitpid(pid, false)
      emit(stormed(rw.watchfile, rw.IN_CREATE, 2000, nil, %q))
      emit(stormed(rw.pause))
    ]], dir))
    H.rmtree(dir)
    assert.are.same({ false, "waitsec has been Interrupted" }, values(recs[1]))
    assert.are.same({ 4 }, values(recs[2]))
    assert.are.same({ nil, "Error, failed to read " .. recs[3].fd .. ": Interrupted system call" },
      { recs[3][1], recs[3][2] })
    assert.are.equal(2, recs[3].n)
    assert.are.same({ "late\n", 0 }, values(recs[4]))
    assert.are.same({ -1, "Error, poll has failed: Interrupted system call" }, values(recs[5]))
    assert.are.same({ -1 }, values(recs[6]))
    for i = 1, 6 do
      if i ~= 4 then
        assert.is_true(recs[i].secs < 0.3, "ended early: " .. i .. " " .. recs[i].secs)
        assert.is_true(recs[i].caught >= 1, "caught: " .. i)
      end
    end
    -- an interrupted poll writes no line
    assert.are.equal("", err)
  end)
end)
