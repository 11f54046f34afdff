-- runwright.supervise: children started from a plan, and stopping their groups.
local rw = require "runwright"
local H = require "helpers"
local sv = require "runwright.supervise"
local lfs = require "lfs"

local drain = H.drain

-- Starts the plan with its standard output on a pipe, and returns the output and
-- the wait status once the child has ended.
local function run(plan)
  if plan.stdout == nil then plan.stdout = "pipe" end
  local c = assert(sv.start(plan))
  local out = plan.stdout == "pipe" and drain(c:fd("stdout")) or nil
  local events = assert(sv.wait(-1, c))
  assert.are.equal(1, #events)
  assert.is_true(c:close())
  return out, events[1].status
end

-- Fields of /proc/<pid>/stat after the command name: state is field 1 here.
local function stat_fields(pid)
  local s = H.read_file("/proc/" .. pid .. "/stat")
  local rest = s:match("%) (.*)$")
  local f = {}
  for w in rest:gmatch("%S+") do f[#f + 1] = w end
  return f
end

describe("start", function()
  local dir
  before_each(function() dir = H.tmpdir("svstart") end)
  after_each(function() H.rmtree(dir) end)

  it("passes the whole argument list, with no limit on its length", function()
    local plan = { "sh", "-c", 'echo "$# $1 $200"', "sh" }
    for i = 1, 200 do plan[#plan + 1] = "w" .. i end
    assert.are.same({ "200 w1 w200\n", 0 }, { run(plan) })
    assert.are.same({ "5 a\n", 0 }, { run{ "sh", "-c", 'printf "%s %s\\n" 5 "$1"', "sh", "a" } })
  end)

  it("takes numbers as words and finds a bare name in PATH", function()
    assert.are.same({ "7 1.5\n", 0 }, { run{ "echo", 7, 1.5 } })
  end)

  it("extends, trims or replaces the environment", function()
    local out = run{ "sh", "-c", 'echo "${HOME-unset}|$RW_A|$RW_B"', env = { HOME = false, RW_A = "x y", RW_B = 3 } }
    assert.are.equal("unset|x y|3\n", out)
    out = run{ "sh", "-c", 'echo "$HOME"' }
    assert.are.equal((os.getenv("HOME") or "") .. "\n", out)
    -- no PATH in the child: the program is found through the caller's
    out = run{ "env", clearenv = true, env = { ONLY = "1" } }
    assert.are.equal("ONLY=1\n", out)
    out = run{ "env", clearenv = true }
    assert.are.equal("", out)
  end)

  it("looks the program up in the child's PATH when the plan sets one", function()
    H.write_file(dir .. "/rwprog", "#!/bin/sh\necho mine\n")
    assert.are.equal(0, (H.sh("chmod 755 " .. dir .. "/rwprog")))
    assert.are.same({ "mine\n", 0 }, { run{ "rwprog", env = { PATH = dir .. ":/bin:/usr/bin" } } })
    assert.are.same({ nil, "Error, failed to start 'rwprog' (exec): No such file or directory" },
      { sv.start{ "rwprog" } })
  end)

  it("tells a failing step at a process's first start and at the later ones, holding no descriptor", function()
    -- the first start of a process cannot yet know that the child shares its memory
    local rc, out, err = H.run_lua([[
      local sv = require "runwright.supervise"
      local low = rw.open("/dev/null", 0, 0)
      rw.closefd(low)
      for _ = 1, 3 do print(select(2, sv.start{ "true", cwd = "/nonexistent-dir" })) end
      local c = assert(sv.start{ "sh", "-c", "exit 3" })
      print(#sv.wait(-1, c), c:status(), c:close())
      print(select(2, sv.start{ "true", cwd = "/nonexistent-dir", ready_fd = 3 }))
      local again = rw.open("/dev/null", 0, 0)
      print(again == low)
    ]])
    assert.are.equal(0, rc, err)
    local failed = "Error, failed to start 'true' (cwd): No such file or directory\n"
    assert.are.equal(failed:rep(3) .. "1\t768\ttrue\n" .. failed .. "true\n", out)
  end)

  it("runs the child in the working directory of the plan", function()
    assert.are.equal(dir .. "\n", (run{ "pwd", cwd = dir }))
  end)

  it("connects each standard stream as the plan says", function()
    -- a file for input, one truncated and one appended for output
    H.write_file(dir .. "/in", "from file\n")
    H.write_file(dir .. "/out", "old content\n")
    H.write_file(dir .. "/log", "kept\n")
    local _, st = run{ "sh", "-c", "cat; echo err >&2", stdin = { path = dir .. "/in" },
      stdout = { path = dir .. "/out" }, stderr = { path = dir .. "/log", append = true } }
    assert.are.equal(0, st)
    assert.are.equal("from file\n", H.read_file(dir .. "/out"))
    assert.are.equal("kept\nerr\n", H.read_file(dir .. "/log"))
    -- "null" reads end of file at once and drops what is written
    assert.are.same({ "|\n", 0 }, { run{ "sh", "-c", 'x=$(cat); echo "$x|"; echo lost >&2',
      stdin = "null", stderr = "null" } })
    -- standard error merged into the output pipe, in order
    assert.are.same({ "out\nerr\n", 0 }, { run{ "sh", "-c", "echo out; echo err >&2", stderr = "stdout" } })
    -- a descriptor of the caller, duplicated
    local fd = assert(rw.open(dir .. "/byfd", 577 + 524288, 420))
    assert.are.same({ nil, 0 }, { run{ "echo", "via fd", stdout = fd } })
    rw.closefd(fd)
    assert.are.equal("via fd\n", H.read_file(dir .. "/byfd"))
    -- the caller's own standard output given as the child's input: copied before use
    local c = assert(sv.start{ "sh", "-c", "cat; echo done", stdin = "pipe", stdout = "pipe" })
    assert.are.equal(4, rw.writefd(c:fd("stdin"), "fed\n"))
    assert.is_true(c:closefd("stdin"))
    assert.are.equal("fed\ndone\n", drain(c:fd("stdout")))
    assert.are.same({ nil, "Error, no pipe for stdin" }, { c:fd("stdin") })
    assert.are.same({ nil, "Error, no pipe for stderr" }, { c:closefd("stderr") })
    assert.are.equal(1, #sv.wait(-1, c))
    assert.is_true(c:close())
  end)

  it("makes the child lead a group or a session, or leaves it in the caller's", function()
    -- ps reads our stat as the kernel has it (qemu-user shows its guests another)
    local _, o = H.sh("ps -o pgid= -p " .. H.pid())
    local own_pgrp = tonumber(o:match("%d+"))
    local cases = { { nil, "group" }, { "pgroup", "group" }, { "session", "session" }, { "inherit", "ours" } }
    for _, case in ipairs(cases) do
      local c = assert(sv.start{ "sleep", "30", group = case[1] })
      local f = stat_fields(c:pid())
      local pgrp, sid = tonumber(f[3]), tonumber(f[4])
      if case[2] == "group" then
        assert.are.equal(c:pid(), pgrp)
        assert.are_not.equal(c:pid(), sid)
      elseif case[2] == "session" then
        assert.are.same({ c:pid(), c:pid() }, { pgrp, sid })
      else
        assert.are.equal(own_pgrp, pgrp)
      end
      assert.are.equal(15, c:stop(5000))
    end
  end)

  it("starts the child at the lowest priority when asked", function()
    assert.are.equal("19 5\n", (run{ "sh", "-c", "cut -d' ' -f19,41 /proc/self/stat", lowpri = true }))
    assert.are.equal("0\n", (run{ "sh", "-c", "cut -d' ' -f41 /proc/self/stat" }))
  end)

  it("closes the caller's other descriptors unless kept", function()
    local path = dir .. "/inherit"
    local fd = assert(rw.open(path, 577, 420)) -- not close-on-exec
    local list = 'for f in /proc/$$/fd/*; do printf "%s " ${f##*/}; done'
    local closed = run{ "sh", "-c", list }
    local kept = run{ "sh", "-c", list, keepfds = true }
    rw.closefd(fd)
    assert.are.equal("0 1 2 3 ", closed)
    assert.is_truthy((" " .. kept):find(" " .. fd .. " ", 1, true), kept)
  end)

  it("starts the child with no signal blocked and none ignored", function()
    -- qemu-user gives its guest no way to the host's signal 32 and above that it keeps
    -- for itself: one ignored where the emulator was started stays so for a host program
    local none = "0000000000000000"
    local own = H.read_file("/proc/self/status")
    if own:match("^Name:%s*qemu") then
      local ign = own:match("SigIgn:%s*(%x+)")
      none = ign:sub(1, 8) .. (tonumber(ign:sub(9), 16) >= 0x80000000 and "80000000" or "00000000")
    end
    local out = run{ "grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status" }
    assert.are.equal("SigBlk:\t0000000000000000\nSigIgn:\t" .. none .. "\n", out)
    -- nohup ignores HUP for the interpreter; its child starts clean all the same
    local rc, o, err = H.run_lua([[
      local sv = require "runwright.supervise"
      local c = assert(sv.start{ "grep", "^SigIgn", "/proc/self/status", stdout = "pipe" })
      sv.wait(-1, c)
      io.write((rw.readfd(c:fd("stdout"), 100)))
    ]], { prefix = "nohup" })
    assert.are.same({ 0, "SigIgn:\t" .. none .. "\n" }, { rc, o }, err)
  end)

  it("drops to the plan's user and group with the supplementary groups cleared", function()
    if H.is_root() then
      assert.are.same({ "65534 65534 65534\n", 0 },
        { run{ "sh", "-c", 'echo "$(id -u) $(id -g) $(id -G)"', uid = 65534, gid = 65534 } })
    else
      local r = { sv.start{ "id", uid = 0, gid = 0 } }
      -- root's group list cannot be had: the start fails at the first step of the change
      assert.are.same({ nil, "Error, failed to start 'id' (groups): Operation not permitted" }, r)
    end
  end)

  it("reports a step that fails in the child, and reaps the child", function()
    H.no_leaks(function()
      assert.are.same({ nil, "Error, failed to start 'true' (cwd): No such file or directory" },
        { sv.start{ "true", cwd = dir .. "/missing" } })
      H.write_file(dir .. "/plain", "")
      assert.are.same({ nil, "Error, failed to start '" .. dir .. "/plain' (exec): Permission denied" },
        { sv.start{ dir .. "/plain" } })
      assert.are.same({ nil, "Error, failed to start '/nonexistent/x' (exec): No such file or directory" },
        { sv.start{ "/nonexistent/x", stdout = "pipe" } })
      assert.are.same({ nil, "Error, failed to open '" .. dir .. "/no/such': No such file or directory" },
        { sv.start{ "true", stdout = { path = dir .. "/no/such" } } })
    end)
  end)

  it("refuses a bad plan with a message", function()
    H.no_leaks(function()
      local any = "\"inherit\", \"null\", \"pipe\", descriptor or file expected)"
      local cases = {
        { nil, "Error, bad argument #1 to 'start' (table expected)" },
        { "true", "Error, bad argument #1 to 'start' (table expected)" },
        { {}, "Error, no program given to 'start'" },
        { { cwd = "/" }, "Error, no program given to 'start'" },
        -- a plan is read raw: what __index would give is not there
        { setmetatable({}, { __index = function(_, k) return k == 1 and "echo" or nil end }),
          "Error, no program given to 'start'" },
        { setmetatable({ "true" }, { __index = function() return "null" end }), nil },
        { { "echo", true }, "Error, bad word 2 to 'start' (string expected)" },
        { { "echo", "a\0b" }, "Error, bad word 2 to 'start' (string expected)" },
        { { "true", stdot = "null" }, "Error, unknown field 'stdot' to 'start'" },
        { { "true", [true] = 1 }, "Error, unknown field 'boolean' to 'start'" },
        { { "true", env = "x" }, "Error, bad field 'env' to 'start' (table expected)" },
        { { "true", env = { A = true } },
          "Error, bad field 'env' to 'start' (names with string, number or false values expected)" },
        { { "true", env = { ["A=B"] = "1" } },
          "Error, bad field 'env' to 'start' (names with string, number or false values expected)" },
        { { "true", env = { "x" } },
          "Error, bad field 'env' to 'start' (names with string, number or false values expected)" },
        { { "true", clearenv = 1 }, "Error, bad field 'clearenv' to 'start' (boolean expected)" },
        { { "true", lowpri = "yes" }, "Error, bad field 'lowpri' to 'start' (boolean expected)" },
        { { "true", keepfds = 0 }, "Error, bad field 'keepfds' to 'start' (boolean expected)" },
        { { "true", cwd = "" }, "Error, bad field 'cwd' to 'start' (path expected)" },
        { { "true", cwd = 5 }, "Error, bad field 'cwd' to 'start' (path expected)" },
        { { "true", stdin = "stdout" }, "Error, bad field 'stdin' to 'start' (" .. any },
        { { "true", stdout = "file" }, "Error, bad field 'stdout' to 'start' (" .. any },
        { { "true", stdout = -1 }, "Error, bad field 'stdout' to 'start' (" .. any },
        { { "true", stdout = { append = true } }, "Error, bad field 'stdout' to 'start' (" .. any },
        { { "true", stdout = { path = "x", append = 1 } }, "Error, bad field 'stdout' to 'start' (" .. any },
        { { "true", stderr = true },
          "Error, bad field 'stderr' to 'start' (\"inherit\", \"null\", \"pipe\", \"stdout\", descriptor or file expected)" },
        { { "true", stdout = 987 }, "Error, descriptor 987 is not open" },
        { { "true", group = "none" },
          "Error, bad field 'group' to 'start' (\"pgroup\", \"session\" or \"inherit\" expected)" },
        { { "true", pdeathsig = "NOPE" }, "Error, bad field 'pdeathsig' to 'start' (signal expected)" },
        { { "true", uid = -1 }, "Error, bad field 'uid' to 'start' (integer expected)" },
        { { "true", gid = 1.5 }, "Error, bad field 'gid' to 'start' (group name or gid expected)" },
        { { "no-such-program-rw" },
          "Error, failed to start 'no-such-program-rw' (exec): No such file or directory" },
      }
      for i, c in ipairs(cases) do
        local r = H.pack(sv.start(c[1]))
        if c[2] then
          assert.are.same({ n = 2, nil, c[2] }, r, "case " .. i)
        else
          -- started as if the plan had only its raw fields
          assert.are.equal("exit:0", (function(e) return e.kind .. ":" .. e.status end)(sv.wait(-1, r[1])[1]),
            "case " .. i)
          r[1]:close()
        end
      end
    end)
  end)
end)

describe("a child's methods", function()
  it("tell its pid and status, and refuse closing while it runs", function()
    local c = assert(sv.start{ "sleep", "30" })
    assert.is_truthy(tostring(c):match("^runwright%.supervise%.child %(pid " .. c:pid() .. "%)$"))
    assert.is_false(c:status())
    assert.are.same({ nil, "Error, child " .. c:pid() .. " is still running" }, { c:close() })
    assert.is_true(c:signal("TERM"))
    assert.is_truthy(H.wait_until(function() return c:status() end, 10000))
    assert.are.equal(15, c:status())
    assert.are.same({ nil, "Error, child " .. c:pid() .. " has ended" }, { c:signal(15) })
    assert.is_true(c:close())
    for _, m in ipairs({ "pid", "status", "signal", "stop", "fd", "closefd", "close" }) do
      assert.are.same({ nil, "Error, the child is closed" }, { c[m](c, "stdout") })
    end
    assert.are.equal("runwright.supervise.child (closed)", tostring(c))
  end)

  it("refuse bad arguments", function()
    local c = assert(sv.start{ "sleep", "30" })
    local cases = {
      { "signal", { n = 0 }, "Error, bad argument #2 to 'signal' (signal expected)" },
      { "signal", { n = 1, "NOPE" }, "Error, unknown signal 'NOPE'" },
      { "signal", { n = 1, 0 }, "Error, unknown signal '0'" },
      { "stop", { n = 1, -1 }, "Error, bad argument #2 to 'stop' (integer expected)" },
      { "stop", { n = 1, "x" }, "Error, bad argument #2 to 'stop' (integer expected)" },
      { "stop", { n = 2, 10, true }, "Error, bad argument #3 to 'stop' (signal expected)" },
      { "stop", { n = 2, 10, "NOPE" }, "Error, unknown signal 'NOPE'" },
      { "fd", { n = 1, "out" }, "Error, bad argument #2 to 'fd' (stream expected)" },
      { "closefd", { n = 0 }, "Error, bad argument #2 to 'closefd' (stream expected)" },
      { "fd", { n = 1, "stdout" }, "Error, no pipe for stdout" },
    }
    for i, k in ipairs(cases) do
      local r = { n = select("#", c[k[1]](c, H.unpack(k[2], 1, k[2].n))), c[k[1]](c, H.unpack(k[2], 1, k[2].n)) }
      assert.are.same({ n = 2, nil, k[3] }, r, "case " .. i)
    end
    for _, v in ipairs({ 5, {}, sv }) do
      assert.are.same({ nil, "Error, bad argument #1 to 'pid' (child expected)" }, { c.pid(v) })
    end
    assert.are.equal(15, c:stop(5000))
  end)

  it("stop the whole group: the signal, the grace, then SIGKILL for what is left", function()
    -- the leader ends at TERM; a member that ignores it is killed all the same
    local c = assert(sv.start{ "sh", "-c", "(trap '' TERM; exec sleep 30) & echo $!; wait",
      stdout = "pipe" })
    local member = tonumber(rw.readfd(c:fd("stdout"), 100):match("%d+"))
    assert.is_truthy(lfs.attributes("/proc/" .. member))
    local st = c:stop(5000)
    assert.are.same({ true, 15 }, { rw.signaled(st) })
    assert.is_truthy(H.wait_until(function()
      local s = H.read_file("/proc/" .. member .. "/stat")
      return not s or s:match("%) Z") ~= nil
    end, 10000))
    -- a leader that ignores TERM is killed after the grace
    local t = H.now()
    c = assert(sv.start{ "sh", "-c", "trap '' TERM; echo ready; sleep 30 & wait; wait", stdout = "pipe" })
    assert.are.equal("ready\n", rw.readfd(c:fd("stdout"), 100))
    assert.are.same({ true, 9 }, { rw.signaled(c:stop(300)) })
    assert.is_true(H.now() - t >= 0.25)
    -- once reaped, stop gives the status and sends nothing
    assert.are.same({ true, 9 }, { rw.signaled(c:stop()) })
    -- a stopped child acts on the signal too
    c = assert(sv.start{ "sleep", "30" })
    assert.is_true(c:signal("STOP"))
    assert.are.same({ true, 15 }, { rw.signaled(c:stop(5000)) })
  end)

  it("take the rest of a leader's group with it when they reap a leader that ended", function()
    -- gone, or a zombie its new parent has still to reap
    local function ended(pid)
      local s = H.read_file("/proc/" .. pid .. "/stat")
      return not s or s:match("^%d+ %b() Z") ~= nil
    end
    -- the exit status, taken by wait, status or stop; nil when the object is collected
    local function reap_by(how, c)
      if how == "wait" then
        return H.wait_until(function()
          local ev = sv.wait(100, c)
          return ev[1] and ev[1].status
        end, 10000)
      elseif how == "status" then
        return H.wait_until(function() return c:status() end, 10000)
      end
      -- stop finds the leader ended and not reaped
      assert.is_truthy(H.wait_until(function() return ended(c:pid()) end, 10000))
      return c:stop(5000)
    end
    local cases = {
      { "wait" }, { "status" }, { "stop" }, { "gc" },
      { "wait", group = "session" }, { "status", group = "session" },
      { "wait", group = "inherit", kept = true }, { "status", group = "inherit", kept = true },
    }
    for _, k in ipairs(cases) do
      local what = k[1] .. " " .. (k.group or "pgroup")
      local c = assert(sv.start{ "sh", "-c", "sleep 77 & echo $!; exec sleep 50", stdout = "pipe",
        group = k.group })
      local member = tonumber(rw.readfd(c:fd("stdout"), 100):match("%d+"))
      assert.is_false(ended(member), what)
      assert.is_true(rw.kill(c:pid(), 9), what)
      if k[1] == "gc" then
        assert.is_truthy(H.wait_until(function() return ended(c:pid()) end, 10000))
        c = nil -- luacheck: ignore 311
        collectgarbage()
        collectgarbage()
      else
        assert.are.same({ true, 9 }, { rw.signaled(reap_by(k[1], c)) }, what)
      end
      if k.kept then
        -- not in a group of its own: the module sends its group nothing
        assert.is_false(ended(member), what)
        assert.is_true(rw.kill(member, 9), what)
      end
      assert.is_truthy(H.wait_until(function() return ended(member) end, 10000), what)
      c = nil -- luacheck: ignore 311
      collectgarbage()
    end
  end)

  it("kill a child left running when its object is collected", function()
    local c = assert(sv.start{ "sleep", "30" })
    local pid = c:pid()
    c = nil -- luacheck: ignore 311
    collectgarbage()
    collectgarbage()
    assert.is_nil(lfs.attributes("/proc/" .. pid))
  end)

  it("die with the supervisor when it is killed, by the parent-death signal", function()
    local pidfile = H.tmpname("pdeath")
    local h = H.lua_bg(string.format([[
      local sv = require "runwright.supervise"
      local c = assert(sv.start{ "sleep", "30", pdeathsig = "KILL" })
      local f = io.open(%q, "w"); f:write(c:pid(), "\n"); f:close()
      sv.wait(-1, c)
    ]], pidfile), 30)
    local pid = H.wait_pid(pidfile)
    assert.is_not_nil(pid)
    -- the supervisor is the sleep's parent: end it the hard way
    local sup = tonumber(stat_fields(pid)[2])
    rw.kill(sup, 9)
    H.lua_wait(h, 10000)
    assert.is_truthy(H.wait_until(function()
      local s = H.read_file("/proc/" .. pid .. "/stat")
      return not s or s:match("%) Z") ~= nil
    end, 10000))
    os.remove(pidfile)
  end)
end)
