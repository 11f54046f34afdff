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
  it("refuses a missing or non-integer group", function()
    assert.are.same({ nil, "invalid number or type of argument: 0" }, { rw.setguid() })
    assert.are.same({ nil, "invalid number or type of argument: 2" }, { rw.setguid("x", 1) })
  end)

  if H.is_root() then
    it("as root drops group, supplementary groups and user", function()
      local rc, out = H.run_lua([[
        io.write(tostring(rw.setguid(65534, 65534)), "|")
        local f = io.open("/proc/self/status") local s = f:read("*a") f:close()
        io.write(s:match("Uid:%s*(%d+)"), " ", s:match("Gid:%s*(%d+)"), " [", s:match("Groups:([^\n]*)"), "]|")
        io.write(table.concat({ tostring(select(1, rw.setguid(0))), select(2, rw.setguid(0)) }, ","))
      ]], { prefix = "setpriv --groups=0,4 --" })
      assert.are.equal(0, rc)
      assert.are.equal("true|65534 65534 [\t65534 ]|nil,setgid(0) has failed: Operation not permitted", out)
    end)

    it("keeps the group change when setuid fails, and ignores a non-integer uid", function()
      local rc, out = H.run_lua([[
        io.write(tostring(rw.setguid(65534, "abc")), " ")
        local f = io.open("/proc/self/status") local s = f:read("*a") f:close()
        io.write(s:match("Uid:%s*(%d+)"), " ", s:match("Gid:%s*(%d+)"), "|")
      ]])
      assert.are.equal(0, rc)
      assert.are.equal("true 0 65534|", out)
    end)
  end

  it("unprivileged: setgid fails with the system's text", function()
    local prefix = H.is_root() and "setpriv --reuid=65534 --regid=65534 --clear-groups --" or ""
    local rc, out = H.run_lua([[
      io.write(table.concat({ tostring(select(1, rw.setguid(0, 0))), select(2, rw.setguid(0, 0)) }, ","))
    ]], { prefix = prefix })
    assert.are.equal(0, rc)
    assert.are.equal("nil,setgid(0) has failed: Operation not permitted", out)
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
