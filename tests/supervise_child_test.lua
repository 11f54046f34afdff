-- Children of runwright.supervise against a hostile host: reaped behind the
-- companion's back, their pid taken by another process, plans that change while they
-- are read, FIFOs without a peer, and signals the host ignores.
local H = require "helpers"

local dir
before_each(function() dir = H.tmpdir("svchild") end)
after_each(function() H.rmtree(dir) end)

-- The scenario runs in a child interpreter (so that a crash is a result), with the
-- interposer when pidfd_open is to be refused.
local reuse_code = [[
sv = require "runwright.supervise"
local function set_last(pid)
  local h = io.open("/proc/sys/kernel/ns_last_pid", "w")
  if not h then return false end
  h:write(tostring(pid))
  return h:close()
end
local function alive(pid)
  local f = io.open("/proc/" .. pid .. "/stat")
  if not f then return false end
  local st = f:read("*l"):match("^%d+ %b() (%S)")
  f:close()
  return st ~= "Z"
end
local function ms()
  local s, m = rw.uptime()
  return s * 1000 + m
end
-- a's process is reaped by someone else (the core's waitpid); then its pid is taken
-- by a process that is not ours ("stranger"), or by the companion's next child
-- ("sibling"). Tried until the pid is taken, as other processes race for it.
local function scenario(mode, group)
  for try = 1, 60 do
    local a = assert(sv.start{ "sleep", "30", group = group })
    local pid = a:pid()
    rw.kill(pid, 9)
    rw.waitpid(pid, false)
    local other, b
    if mode == "stranger" then
      set_last(pid - 2)
      local f = io.popen("sleep 30 & echo $!")
      other = tonumber(f:read("*l"))
      f:close()
    else
      set_last(pid - 1)
      b = assert(sv.start{ "sleep", "30", group = group })
      other = b:pid()
    end
    if other == pid then
      local r = { pid = pid }
      r.signal = { a:signal("TERM") }
      r.alive1 = alive(pid)
      local t0 = ms()
      r.wait = { sv.wait(3000, a) }
      r.wait_ms = ms() - t0
      r.again = #assert(sv.wait(0, a))
      r.status = { a:status() }
      r.stop = { a:stop(0) }
      a = nil
      collectgarbage()
      collectgarbage()
      r.alive2 = alive(pid)
      if b then
        r.b_running = b:status()
        b:stop(0)
        b:close()
      else
        rw.kill(pid, 9)
      end
      return r
    end
    if b then b:stop(0); b:close() elseif other then rw.kill(other, 9) end
    a:close()
  end
  return { raced = true }
end
for _, mode in ipairs({ "stranger", "sibling" }) do
  for _, group in ipairs({ "pgroup", "inherit" }) do
    local r = scenario(mode, group)
    r.mode, r.group = mode, group
    emit(r)
  end
end
]]

describe("a child reaped elsewhere whose pid another process took", function()
  if not H.is_root() then
    pending("steering the next pid (ns_last_pid) needs root")
    return
  end
  local lib = H.fault_lib()
  if not lib then
    pending("needs the interposer for the case without pidfd_open")
    return
  end
  for _, case in ipairs({ { "with pidfd_open", nil }, { "without pidfd_open", "syscall/434:*:ENOSYS" } }) do
    it("is never signalled again, and its loss is reported once, " .. case[1], function()
      local rc, recs, err = H.fault_run(reuse_code, { rules = case[2] })
      assert.are.equal(0, rc, err)
      assert.are.equal(4, #recs, err)
      for _, r in ipairs(recs) do
        local what = r.mode .. "/" .. r.group
        if r.raced then
          print("\n" .. what .. ": the pid went to other processes every time")
        else
          local lost = "Error, failed to waitpid(" .. r.pid .. "): No child processes"
          assert.are.same({ nil, "Error, child " .. r.pid .. " has ended" }, r.signal, what)
          assert.is_true(r.alive1, what .. ": the process that took the pid was killed")
          assert.are.same({ nil, lost }, r.wait, what)
          assert.is_true(r.wait_ms < 1500, what .. ": the wait took " .. r.wait_ms .. " ms")
          assert.are.equal(0, r.again, what)
          assert.are.same({ nil, lost }, r.status, what)
          assert.are.same({ nil, lost }, r.stop, what)
          assert.is_true(r.alive2, what .. ": collecting the old child killed the new process")
          if r.mode == "sibling" then assert.is_false(r.b_running, what) end
        end
      end
    end)
  end
end)

describe("a child reaped elsewhere", function()
  local lib = H.fault_lib()
  if not lib then
    pending("needs the interposer for the case without pidfd_open")
    return
  end
  -- The host's waitpid takes the exit first; with another event at that moment the
  -- events come first and the loss with the next wait, at once.
  local code = [[
    sv = require "runwright.supervise"
    local function ms() local s, m = rw.uptime(); return s * 1000 + m end
    local a = assert(sv.start{ "sh", "-c", "exit 3" })
    local pid = a:pid()
    rw.waitpid(pid, false)
    local t0 = ms()
    local r1 = { sv.wait(2000, a) }
    emit({ pid = pid, first = r1, first_ms = ms() - t0, later = #assert(sv.wait(0, a)) })
    local b = assert(sv.start{ "sh", "-c", "exit 4" })
    local p = assert(sv.start{ "sh", "-c", "echo x", stdout = "pipe" })
    local fd = p:fd("stdout")
    rw.waitpid(b:pid(), false)
    -- the line is there before the wait that has both (a slow guest may take a while)
    assert(#assert(sv.wait(10000, fd)) == 1)
    local ev = assert(sv.wait(2000, b, fd))
    local kinds = {}
    for i, e in ipairs(ev) do kinds[i] = e.kind end
    t0 = ms()
    emit({ pid = b:pid(), kinds = kinds, next = { sv.wait(2000, b) }, next_ms = ms() - t0 })
    p:stop(0)
    -- not woken for nothing: an unrelated child's end does not cut the wait short
    local c = assert(sv.start{ "sleep", "30" })
    local other = rw.invoke(rw.NOWAIT, "sh", "-c", "sleep 0.05")
    t0 = ms()
    local r = assert(sv.wait(400, c))
    emit({ n = #r, waited = ms() - t0 })
    rw.waitpid(other, false)
    c:stop(0)
  ]]
  for _, case in ipairs({ { "with pidfd_open", nil }, { "without pidfd_open", "syscall/434:*:ENOSYS" } }) do
    it("is reported once, never dropped, " .. case[1], function()
      local rc, recs, err = H.fault_run(code, { rules = case[2] })
      assert.are.equal(0, rc, err)
      assert.are.equal(3, #recs, err)
      local r = recs[1]
      assert.are.same({ nil, "Error, failed to waitpid(" .. r.pid .. "): No child processes" }, r.first)
      assert.is_true(r.first_ms < 1000, "the first wait took " .. r.first_ms .. " ms")
      assert.are.equal(0, r.later)
      r = recs[2]
      assert.are.same({ "fd" }, r.kinds)
      assert.are.same({ nil, "Error, failed to waitpid(" .. r.pid .. "): No child processes" }, r.next)
      assert.is_true(r.next_ms < 1000, "the next wait took " .. r.next_ms .. " ms")
      r = recs[3]
      assert.are.equal(0, r.n)
      assert.is_true(r.waited >= 350, "the wait returned after " .. r.waited .. " ms")
    end)
  end
end)

describe("lists read while a finalizer grows them", function()
  -- Finalizers that run at the allocations of the call and add to the table it
  -- reads: the fill must stay within what was counted (the sanitizer column sees it).
  local function run(body)
    local rc, out, err = H.run_lua([[
      sv = require "runwright.supervise"
      local gc = newproxy and function(f) local p = newproxy(true); getmetatable(p).__gc = f; return p end
        or function(f) return setmetatable({}, { __gc = f }) end
      collectgarbage("setpause", 0)
      collectgarbage("setstepmul", 1000)
    ]] .. body)
    return rc, out, err
  end

  it("keeps start's environment and wait's sources within their blocks", function()
    local rc, out, err = run([[
      for round = 1, 20 do
        local env = { A = "1" }
        local list = { 0 }
        for i = 1, 200 do
          gc(function()
            for j = 1, 50 do env["G" .. i .. "_" .. j] = "x"; list[#list + 1] = 0 end
            rw.setenv("GROW" .. i, "y")
          end)
        end
        local c, e = sv.start{ "true", env = env, stdout = "null" }
        if c then c:stop(2000); c:close() end
        local ev = sv.wait(0, list)
      end
      print("done")
    ]])
    assert.are.equal(0, rc, err)
    assert.are.equal("done\n", out)
  end)
end)

describe("a plan's file that is a FIFO with no peer", function()
  it("is opened without blocking", function()
    local fifo = dir .. "/fifo"
    assert.are.equal(0, (H.sh("mkfifo " .. fifo)))
    local sv = require "runwright.supervise"
    local r, secs = H.timed(sv.start, { "true", stdout = { path = fifo } })
    assert.are.same({ n = 2, nil, "Error, failed to open '" .. fifo .. "': No such device or address" }, r)
    assert.is_true(secs < 2)
    -- read from, it gives end of file at once
    local c = assert(sv.start{ "cat", stdin = { path = fifo }, stdout = "null" })
    local ev = assert(sv.wait(5000, c))
    assert.are.equal(1, #ev)
    assert.are.equal(0, ev[1].status)
  end)
end)

describe("start", function()
  local sv = require "runwright.supervise"

  it("refuses words, keys and names that are not exactly the plan's", function()
    local file = dir .. "/out"
    local cases = {
      { { "true", stdout = "pipe\0x" },
        "Error, bad field 'stdout' to 'start' (\"inherit\", \"null\", \"pipe\", descriptor or file expected)" },
      { { "true", group = "session\0x" }, "Error, bad field 'group' to 'start' (\"pgroup\", \"session\" or \"inherit\" expected)" },
      { { "true", [0] = "x" }, "Error, unknown field '0' to 'start'" },
      { { "true", [-1] = "x" }, "Error, unknown field '-1' to 'start'" },
      { { "true", [1.5] = "x" }, "Error, unknown field '1.5' to 'start'" },
      { { "true", [3] = "x" }, "Error, unknown field '3' to 'start'" },
      { { "true", stdout = { path = file, apend = true } }, "Error, unknown field 'apend' in 'stdout' to 'start'" },
      { { "true", stderr = { path = file, [1] = "x" } }, "Error, unknown field 'number' in 'stderr' to 'start'" },
    }
    for i, c in ipairs(cases) do
      assert.are.same({ n = 2, nil, c[2] }, H.pack(sv.start(c[1])), "case " .. i)
    end
    assert.is_nil(io.open(file))
  end)

  it("keeps the step and the error text of a long program name", function()
    local long = string.rep("p", 600)
    local c, e = sv.start{ long }
    assert.is_nil(c)
    assert.are.equal("Error, failed to start '..." .. string.rep("p", 197) .. "' (exec): No such file or directory", e)
    c, e = sv.start{ dir .. "/" .. long }
    assert.is_nil(c)
    assert.are.equal("Error, failed to start '..." .. string.rep("p", 197) .. "' (exec): File name too long", e)
  end)

  it("finds a program of a relative PATH entry in the child's directory, where it runs", function()
    local sub = dir .. "/sub"
    assert.are.equal(0, (H.sh("mkdir " .. sub .. " && printf '#!/bin/sh\\necho in-sub\\n' > " .. sub ..
      "/prog && chmod +x " .. sub .. "/prog")))
    local c = assert(sv.start{ "prog", cwd = sub, env = { PATH = ":/bin:/usr/bin" }, stdout = "pipe" })
    local ev = assert(sv.wait(5000, c))
    assert.are.equal(0, ev[1].status)
    assert.are.equal("in-sub\n", require("runwright").readfd(c:fd("stdout"), 0))
    c:close()
    -- not found from the caller's directory
    local cwd = require("runwright").getcwd()
    require("runwright").chdir(sub)
    local d, e = sv.start{ "prog", cwd = dir, env = { PATH = ":/bin" } }
    require("runwright").chdir(cwd)
    assert.is_nil(d)
    assert.are.equal("Error, failed to start 'prog' (exec): No such file or directory", e)
  end)

  it("runs a script without #! with /bin/sh, as invoke does", function()
    local script = dir .. "/script"
    H.write_file(script, "echo from-sh $1\n")
    assert.are.equal(0, (H.sh("chmod +x " .. script)))
    local c = assert(sv.start{ script, "arg", stdout = "pipe" })
    local ev = assert(sv.wait(5000, c))
    assert.are.equal(0, ev[1].status)
    assert.are.equal("from-sh arg\n", require("runwright").readfd(c:fd("stdout"), 0))
    c:close()
  end)

  it("refuses to start while SIGCHLD is ignored, which would discard the exit", function()
    local rc, out, err = H.run_lua([[
      local sv = require "runwright.supervise"
      local f = io.open("/proc/self/status")
      local ign = tonumber(f:read("*a"):match("SigIgn:%s*(%x+)"), 16)
      f:close()
      if math.floor(ign / 65536) % 2 == 0 then print("not ignored") return end
      print(select(2, sv.start{ "true" }))
    ]], { prefix = "perl -e '$SIG{CHLD} = \"IGNORE\"; exec @ARGV'" })
    assert.are.equal(0, rc, err)
    if out == "not ignored\n" then
      pending("the interpreter here does not keep an ignored SIGCHLD (an emulator or a runtime takes it)")
      return
    end
    assert.are.equal("Error, SIGCHLD is ignored: the system would discard the child's exit\n", out)
  end)
end)
