local rw = require "runwright"
local H = require "helpers"

describe("exited and signaled", function()
  it("decode wait statuses", function()
    local cases = {
      -- status, exited, exit code, signaled, signal
      { 0, true, 0, false, 0 },
      { 768, true, 3, false, 0 },
      { "768", true, 3, false, 0 },
      { 9, false, 0, true, 9 },
      { 137, false, 0, true, 9 },
      { 4991, false, 19, false, 127 },
      { 65535, false, 255, false, 127 },
    }
    for _, c in ipairs(cases) do
      assert.are.same({ c[2], c[3] }, { rw.exited(c[1]) }, "exited " .. c[1])
      assert.are.same({ c[4], c[5] }, { rw.signaled(c[1]) }, "signaled " .. c[1])
    end
  end)

  it("refuse a missing or non-integer status, both naming exited", function()
    for _, fn in ipairs({ rw.exited, rw.signaled }) do
      assert.are.same({ nil, "Error, invalid argument for exited" }, { fn() })
      assert.are.same({ nil, "Error, invalid argument for exited" }, { fn("abc") })
      assert.are.same({ nil, "Error, invalid argument for exited" }, { fn(1.5) })
    end
  end)

  it("read real statuses: exit codes, signals and the core flag", function()
    local st = rw.invoke(0, "sh", "-c", "exit 42")
    assert.are.same({ true, 42 }, { rw.exited(st) })
    st = rw.invoke(0, "sh", "-c", "kill -TERM $$")
    assert.are.same({ false, 0 }, { rw.exited(st) })
    assert.are.same({ true, 15 }, { rw.signaled(st) })
    -- a core dump sets bit 7 when the system writes cores; the signal reads the same
    local dir = H.tmpdir("core")
    st = rw.invoke(0, "sh", "-c", "cd " .. dir .. " && ulimit -c unlimited 2>/dev/null; kill -QUIT $$")
    local dumped = H.sh("ls " .. dir .. " | grep -q core") == 0
    H.rmtree(dir)
    assert.are.same({ true, 3 }, { rw.signaled(st) })
    if dumped then assert.are.equal(128 + 3, st) end
  end)
end)

describe("waitpid", function()
  it("polls with nohang and reaps with the status", function()
    local pid = rw.invoke(rw.NOWAIT, "sh", "-c", "sleep 0.3; exit 7")
    assert.are.same({ false }, { rw.waitpid(pid, true) })
    local ok, st = rw.waitpid(pid, false)
    assert.is_true(ok)
    assert.are.same({ true, 7 }, { rw.exited(st) })
  end)

  it("waits for any child with -1", function()
    local pid = rw.invoke(rw.NOWAIT, "sh", "-c", "exit 5")
    local ok, st = rw.waitpid(-1, false)
    assert.is_true(ok)
    assert.are.equal(5 * 256, st)
    assert.are.equal("Error, failed to waitpid(" .. pid .. "): No child processes",
      select(2, rw.waitpid(pid, true)))
  end)

  it("refuses bad arguments and reports a process that is not a child", function()
    local bad = { {}, { 1 }, { 1, nil }, { 1, 0 }, { "x", true }, { 1.5, false } }
    for _, args in ipairs(bad) do
      assert.are.same({ nil, "Error, invalid argument for waitpid" },
        { rw.waitpid((table.unpack or unpack)(args, 1, 2)) })
    end
    assert.are.same({ nil, "Error, failed to waitpid(1): No child processes" }, { rw.waitpid(1, true) })
  end)
end)

describe("kill and killpg", function()
  it("signal processes and report errno numbers", function()
    local pid = rw.invoke(rw.NOWAIT, "sleep", "5")
    assert.are.same({ true }, { rw.kill(pid, 0) })
    assert.are.same({ true }, { rw.kill(pid, 15) })
    local _, st = rw.waitpid(pid, false)
    assert.are.same({ true, 15 }, { rw.signaled(st) })
    assert.are.same({ false, 3 }, { rw.kill(pid, 0) })
    assert.are.same({ false, 22 }, { rw.kill(H.pid(), 12345) })
    if not H.is_root() then assert.are.same({ false, 1 }, { rw.kill(1, 0) }) end
  end)

  it("refuse missing or non-integer arguments", function()
    for _, args in ipairs({ { 1 }, { "a", 0 }, { 1, 0.5 }, {} }) do
      assert.are.same({ nil, "invalid argument(s) for runwright.kill" },
        { rw.kill((table.unpack or unpack)(args, 1, 2)) })
      assert.are.same({ nil, "invalid argument(s) for runwright.killpg" },
        { rw.killpg((table.unpack or unpack)(args, 1, 2)) })
    end
  end)

  it("killpg signals a whole group", function()
    -- setsid(1) execs in place when not a group leader: the child leads its own group
    local leader = rw.invoke(rw.NOWAIT, "setsid", "sh", "-c", "sleep 5 & sleep 5; :")
    H.wait_until(function()
      local f = io.open("/proc/" .. leader .. "/stat")
      local s = f and f:read("*l") or ""
      if f then f:close() end
      return tonumber(s:match("^%d+ %b() %S+ %d+ (%d+)")) == leader
    end, 2000)
    assert.are.same({ true }, { rw.killpg(leader, 0) })
    assert.are.same({ true }, { rw.killpg(leader, 9) })
    local _, st = rw.waitpid(leader, false)
    assert.are.same({ true, 9 }, { rw.signaled(st) })
    assert.is_true(H.wait_until(function() return select(2, rw.killpg(leader, 0)) == 3 end, 2000))
  end)
end)

describe("setsid", function()
  it("gives the new session id once, then the session message", function()
    local rc, out = H.run_lua([[
      local sid = rw.setsid()
      local f = io.open("/proc/self/stat") local pid = f:read("*l"):match("^(%d+)") f:close()
      -- read through a host program: an emulator may fake our own stat file
      local p = io.popen("ps -o sid= -p " .. pid) local psid = p:read("*a"):match("%d+") p:close()
      io.write(sid == tonumber(pid) and "leader" or "other", " ", psid == pid and "same" or "diff", "|")
      io.write(table.concat({ tostring(select(1, rw.setsid())), select(2, rw.setsid()) }, ","))
    ]])
    assert.are.equal(0, rc)
    assert.are.equal("leader same|false,Error, failed to create new session: Operation not permitted", out)
  end)
end)

describe("setguid", function()
  -- Runs setguid(<args>) in a child interpreter (prefix: how it is started) and gives
  -- its results and then the Uid, Gid and Groups lines of /proc/self/status.
  -- Also gives the Uid line from before the call.
  local function ids_after(args, prefix)
    local rc, out, err = H.run_lua([[
      local function ids(k)
        local f = io.open("/proc/self/status") local s = f:read("*a") f:close()
        return (s:match(k .. ":([^\n]*)"):gsub("%s+", " "):gsub("^ ", ""):gsub(" $", ""))
      end
      local before = ids("Uid")
      local r = { n = select("#", rw.setguid(]] .. args .. [[)), rw.setguid(]] .. args .. [[) }
      local t = {}
      for i = 1, r.n do t[i] = tostring(r[i]) end
      io.write(table.concat(t, ","), "|", ids("Uid"), "|", ids("Gid"), "|", ids("Groups"), "\n", before)
    ]], { prefix = prefix })
    assert.are.equal(0, rc, err)
    return out:match("^([^\n]*)\n(.*)$")
  end

  it("refuses a missing or non-integer group", function()
    assert.are.same({ nil, "invalid number or type of argument: 0" }, { rw.setguid() })
    assert.are.same({ nil, "invalid number or type of argument: 2" }, { rw.setguid("x", 1) })
  end)

  -- refused before anything changes, whoever calls
  local refused = {
    { '65534, "nobody"', "nil,invalid uid for setguid: nobody" },
    { "65534, 65534.5", "nil,invalid uid for setguid: 65534.5" },
    { "65534, 4294967294", "nil,invalid uid for setguid: 4294967294" },
    { "65534, -1", "nil,invalid uid for setguid: -1" },
    { "65534, true", "nil,invalid uid for setguid: boolean" },
    { "65534, {}", "nil,invalid uid for setguid: table" },
    { "-1, 65534", "nil,setgid(-1) has failed: Invalid argument" },
    { "-1", "nil,setgid(-1) has failed: Invalid argument" },
  }

  if H.is_root() then
    local groups = "setpriv --groups=0,4 --"
    it("as root refuses a present but invalid id and changes nothing", function()
      for _, c in ipairs(refused) do
        assert.are.equal(c[2] .. "|0 0 0 0|0 0 0 0|0 4", ids_after(c[1], groups), c[1])
      end
    end)

    it("as root drops group, supplementary groups and user, or only the group", function()
      local cases = {
        { "65534, 65534", "true|65534 65534 65534 65534|65534 65534 65534 65534|65534" },
        { '"65534", "65534"', "true|65534 65534 65534 65534|65534 65534 65534 65534|65534" },
        { "65534, nil", "true|0 0 0 0|65534 65534 65534 65534|0 4" },
        { "65534", "true|0 0 0 0|65534 65534 65534 65534|0 4" },
      }
      for _, c in ipairs(cases) do assert.are.equal(c[2], ids_after(c[1], groups), c[1]) end
      -- after the drop, the way back is closed
      local rc, out = H.run_lua([[
        assert(rw.setguid(65534, 65534))
        io.write(table.concat({ tostring(select(1, rw.setguid(0))), select(2, rw.setguid(0)) }, ","))
      ]])
      assert.are.equal(0, rc)
      assert.are.equal("nil,setgid(0) has failed: Operation not permitted", out)
    end)

    it("leaves no real or saved root id behind an effective one already dropped", function()
      -- real ids 0, effective and saved 65534, no capabilities: a plain setuid and
      -- setgid would change nothing and keep the real root ids
      local prefix = "setpriv --euid=65534 --egid=65534 --clear-groups --"
      local out, before = ids_after("65534, 65534", prefix)
      if before ~= "0 65534 65534 65534" then
        -- a shell in front of the interpreter (qemu, sanitizer) took the root id back
        pending("the interpreter starts with the ids " .. before)
        return
      end
      assert.are.equal("true|65534 65534 65534 65534|65534 65534 65534 65534|", out)
    end)
  end

  it("unprivileged: refuses invalid ids, keeps its own, and setgid fails with the system's text", function()
    local prefix = H.is_root() and "setpriv --reuid=65534 --regid=65534 --clear-groups --" or ""
    local rc, id = H.sh((H.is_root() and prefix or "") .. " id -u")
    assert.are.equal(0, rc)
    id = tonumber(id)
    local _, gid = H.sh((H.is_root() and prefix or "") .. " id -g")
    gid = tonumber(gid)
    local own = string.format("%d %d %d %d|%d %d %d %d|", id, id, id, id, gid, gid, gid, gid)
    for _, c in ipairs(refused) do
      local out = ids_after(c[1], prefix)
      assert.are.equal(c[2] .. "|" .. own, out:sub(1, #c[2] + 1 + #own), c[1])
    end
    assert.are.equal("true|" .. own, ids_after(gid .. ", " .. id, prefix):sub(1, 5 + #own))
    assert.are.equal("nil,setgid(0) has failed: Operation not permitted|" .. own,
      ids_after("0, 0", prefix):sub(1, 50 + #own))
  end)
end)

describe("setname", function()
  it("names the interpreter thread, cut to 15 bytes", function()
    local rc, out = H.run_lua([[
      io.write(tostring(rw.setname("abcdefghijklmnopqrst")), " ")
      local f = io.open("/proc/self/comm") io.write(f:read("*l"), " ") f:close()
      rw.setname(42)
      f = io.open("/proc/self/comm") io.write(f:read("*l")) f:close()
    ]])
    assert.are.equal(0, rc)
    assert.are.equal("true abcdefghijklmno 42", out)
    assert.are.same({ nil, "invalid argument for setname" }, { rw.setname() })
    assert.are.same({ nil, "invalid argument for setname" }, { rw.setname({}) })
  end)
end)

describe("pause", function()
  it("returns -1 after a caught signal, and a default-action signal ends the process", function()
    local rc, out = H.run_lua([[
      local ok, psig = pcall(require, "posix.signal")
      if not ok then io.write("no handler support") return end
      psig.signal(psig.SIGUSR1, function() end)
      rw.invoke(rw.NOWAIT, "sh", "-c", "sleep 0.2; kill -USR1 $PPID")
      io.write(rw.pause())
    ]])
    assert.are.equal(0, rc)
    if out ~= "no handler support" then assert.are.equal("-1", out) end
    rc = H.run_lua([[
      rw.invoke(rw.NOWAIT, "sh", "-c", "sleep 0.2; kill -USR1 $PPID")
      rw.pause()
    ]])
    assert.are.equal(128 + 10, rc)
  end)
end)
