local rw = require "runwright"
local H = require "helpers"
local lfs = require "lfs"

describe("invoke", function()
  it("captures output, trims with TRIMEND, and returns raw wait statuses", function()
    assert.are.same({ 0, "hello" }, { rw.invoke(rw.OUTPUT + rw.TRIMEND, "echo", "hello") })
    assert.are.same({ 0, "hello\n" }, { rw.invoke(rw.OUTPUT, "echo", "hello") })
    assert.are.same({ 768 }, { rw.invoke(0, "sh", "-c", "exit 3") })
    assert.are.same({ 0, "" }, { rw.invoke(rw.OUTPUT + rw.TRIMEND, "printf", "\r\n \t\n") })
    assert.are.same({ 0, "  a b\v" }, { rw.invoke(rw.OUTPUT + rw.TRIMEND, "printf", "  a b\v\t\n") })
    local st = rw.invoke(0, "sh", "-c", "kill -9 $$")
    assert.are.same({ true, 9 }, { rw.signaled(st) })
  end)

  it("reports a program that cannot run through exit status 91 and the child's line", function()
    local rc, out, err = H.run_lua([[
      io.write(table.concat({ rw.invoke(rw.OUTPUT, "/nonexistent/prog") }, ","), ";")
      io.write(table.concat({ rw.invoke(0, "no-such-program-rw") }, ","), ";")
      io.write(table.concat({ rw.invoke(rw.NOSTDIO, "no-such-program-rw") }, ","))
    ]])
    assert.are.equal(0, rc)
    assert.are.equal("23296,;23296;23296", out)
    assert.are.equal("Error, failed invoke /nonexistent/prog: No such file or directory\n" ..
      "Error, failed invoke no-such-program-rw: No such file or directory\n", err)
  end)

  it("passes words as text, ends them at the first non-string, and cuts at zero bytes", function()
    assert.are.same({ 0, "1 2.5" }, { rw.invoke(17, "echo", 1, 2.5) })
    assert.are.same({ 0, "a" }, { rw.invoke(17, "echo", "a", nil, "b") })
    assert.are.same({ 0, "ab" }, { rw.invoke(17, "echo", "ab\0cd") })
    assert.are.same({ 0, "x 7" }, { rw.invoke(17, { "echo", "x", 7, false, "y" }) })
  end)

  it("keeps at most 48 words in the string form and 47 in the table form", function()
    local words = { "echo" }
    for i = 2, 49 do words[i] = "w" .. i end
    local st, out = rw.invoke(17, (table.unpack or unpack)(words))
    assert.are.equal(0, st)
    assert.are.equal(47, select(2, out:gsub("w%d+", "")))
    assert.is_nil(out:find("w49", 1, true))
    local t = {}
    for i = 1, 48 do t[i] = words[i] end
    st, out = rw.invoke(17, t)
    assert.are.equal(0, st)
    assert.are.equal(46, select(2, out:gsub("w%d+", "")))
    assert.is_nil(out:find("w48", 1, true))
  end)

  it("reads table words through __index, and runs nothing when a read raises", function()
    local proxy = setmetatable({}, { __index = function(_, i)
      if i == 1 then return "echo" elseif i == 2 then return "via-index" end
    end })
    assert.are.same({ 0, "via-index" }, { rw.invoke(17, proxy) })
    local dir = H.tmpdir("index")
    local mark = dir .. "/ran"
    -- the words read before the raise would make a command that leaves the mark
    local function words(fail)
      return setmetatable({}, { __index = function(_, i)
        if i <= 3 then return ({ "sh", "-c", "touch " .. mark })[i] end
        return fail()
      end })
    end
    local value = { "not a string" }
    local cases = {
      { function() error(value) end, function(e) return e == value end },
      { function() error("no element") end, function(e) return e:match("no element$") end },
      { function() local t = nil; return t.x end, function(e) return e:match("index") end },
    }
    H.no_leaks(function()
      for i, c in ipairs(cases) do
        local ok, e = pcall(rw.invoke, 17, words(c[1]))
        assert.is_false(ok, "case " .. i)
        assert.is_truthy(c[2](e), "case " .. i .. ": " .. tostring(e))
      end
      -- a yield cannot cross the read: the error of the interpreter goes on
      local co = coroutine.create(function() return rw.invoke(17, words(coroutine.yield)) end)
      local ok, e = coroutine.resume(co)
      assert.is_false(ok)
      assert.is_truthy(tostring(e):match("yield"), tostring(e))
    end)
    assert.is_nil(lfs.attributes(mark))
    H.rmtree(dir)
  end)

  it("returns the argument errors as values", function()
    local cases = {
      { { 1 }, "Error, invalid number of argument: 1" },
      { {}, "Error, invalid number of argument: 0" },
      { { "x", "echo" }, "Error, invalid flags: -1" },
      { { 1.5, "echo" }, "Error, invalid flags: -1" },
      { { -2, "echo" }, "Error, invalid flags: -2" },
      { { 2147483648, "echo" }, "Error, invalid flags: -1" },
      { { 0, true }, "Error, invalid type for invoke: 1" },
      { { 0, print }, "Error, invalid type for invoke: 6" },
      { { 0, {} }, "Error, no argument given for invoke" },
      { { 0, { true } }, "Error, no argument given for invoke" },
    }
    for _, c in ipairs(cases) do
      local args = c[1]
      local r = { H.no_leaks(function() return rw.invoke((table.unpack or unpack)(args, 1, #args)) end) }
      assert.are.same({ false, c[2] }, r)
    end
    -- nil as argument 2 counts as an argument of type 0
    assert.are.same({ false, "Error, invalid type for invoke: 0" }, { rw.invoke(0, nil) })
  end)

  it("sizes the buffer from BUFSIZ and returns only its first bytes", function()
    local cmd = "head -c 70000 /dev/zero | tr '\\0' x"
    local cases = {
      { rw.OUTPUT, 16384 },
      { rw.OUTPUT + rw.BUFSIZ, 4096 },
      { 983045, 65536 },                     -- size field 15
      { rw.OUTPUT + rw.BUFSIZ + 16 * 65536, 69632 }, -- size field 16
    }
    for _, c in ipairs(cases) do
      local st, out = rw.invoke(c[1], "sh", "-c", cmd)
      assert.are.equal(0, st)
      assert.are.equal(c[2], #out, "flags " .. c[1])
    end
    local st, out = rw.invoke(134152196 + rw.OUTPUT, "sh", "-c", "head -c 9000000 /dev/zero")
    assert.are.equal(0, st)
    assert.are.equal(8388608, #out)
  end)

  it("does not block on a command that writes more than the pipe holds", function()
    local st, out = rw.invoke(rw.OUTPUT, "sh", "-c", "head -c 1048576 /dev/zero | tr '\\0' y; echo done")
    assert.are.equal(0, st)
    assert.are.equal(string.rep("y", 16384), out)
  end)

  it("returns when the command ends even if a background process holds its output", function()
    local t0 = os.time()
    local st, out = rw.invoke(rw.OUTPUT + rw.TRIMEND, "sh", "-c", "sleep 3 2>/dev/null & echo started")
    assert.are.equal(0, st)
    assert.are.equal("started", out)
    -- nothing written while a writer remains: the status alone
    assert.are.same({ 0 }, { rw.invoke(rw.OUTPUT, "sh", "-c", "sleep 3 2>/dev/null &") })
    assert.is_true(os.time() - t0 <= 2)
  end)

  it("with NOWAIT hands back the process id and a blocking close-on-exec read end", function()
    local pid, fd = rw.invoke(rw.NOWAIT, "true")
    assert.is_true(pid > 0)
    assert.are.equal(-1, fd)
    assert.are.same({ true, 0 }, { rw.waitpid(pid, false) })

    pid, fd = rw.invoke(rw.NOWAIT + rw.OUTPUT, "echo", "later")
    assert.is_true(fd > 2)
    local info = H.read_file("/proc/self/fdinfo/" .. fd)
    local flags = tonumber(info:match("flags:%s*(%d+)"), 8)
    assert.are.equal(0, flags % 4096 - flags % 2048, "O_NONBLOCK must be clear")
    assert.is_truthy(H.read_file("/proc/self/fdinfo/" .. fd):match("flags:%s*%d*[1-7]%d%d%d%d%d%d"),
      "close-on-exec")
    local f = assert(io.open("/proc/self/fd/" .. fd, "r"))
    assert.are.equal("later\n", f:read("*a"))
    f:close()
    assert.are.same({ true, 0 }, { rw.waitpid(pid, false) })
    assert.are.same({ true }, { rw.closefd(fd) })
  end)

  it("gives the command /dev/null with NOSTDIO, and keeps the pipe with OUTPUT", function()
    local st, out = rw.invoke(rw.OUTPUT + rw.NOSTDIO + rw.TRIMEND, "sh", "-c",
      "readlink /proc/self/fd/0 /proc/self/fd/2; cat; echo rc=$?")
    assert.are.equal(0, st)
    assert.are.equal("/dev/null\n/dev/null\nrc=0", out)
  end)

  it("keeps every flag's effect when the caller has 0, 1 or 2 closed", function()
    local dir = H.tmpdir("closed")
    -- run in a child that closes the set first and writes its findings to a file
    local code = [[
      local dir, closed = %q, { %s }
      local res = assert(io.open(dir .. "/res", "w"))
      for _, fd in ipairs(closed) do rw.closefd(fd) end
      local function put(v) res:write(tostring(v), "\0") end
      local st, out = rw.invoke(rw.OUTPUT + rw.NOSTDIO + rw.TRIMEND, "sh", "-c",
        "readlink /proc/$$/fd/0 /proc/$$/fd/2; echo out")
      put(st) put(out)
      st, out = rw.invoke(rw.OUTPUT + rw.TRIMEND, "echo", "out")
      put(st) put(out)
      st = rw.invoke(rw.NOSTDIO, "sh", "-c",
        "x=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$x\" >" .. dir .. "/nostdio")
      put(st)
      local pid, fd = rw.invoke(rw.NOWAIT + rw.OUTPUT, "echo", "later")
      put(fd > 2) put(rw.readfd(fd, 0)) rw.closefd(fd) rw.waitpid(pid, false)
      -- what is open below 3 afterwards
      local low = {}
      for fd = 0, 2 do
        local f = io.open("/proc/self/fdinfo/" .. fd)
        if f then f:close() low[#low + 1] = fd end
      end
      put(table.concat(low, " "))
      res:close()
    ]]
    local sets = { { 0 }, { 1 }, { 2 }, { 0, 1 }, { 0, 2 }, { 1, 2 }, { 0, 1, 2 } }
    for _, set in ipairs(sets) do
      local list = table.concat(set, ", ")
      local open = {}
      for fd = 0, 2 do
        local shut = false
        for _, c in ipairs(set) do shut = shut or c == fd end
        if not shut then open[#open + 1] = fd end
      end
      local rc, _, err = H.run_lua(code:format(dir, list))
      assert.are.equal(0, rc, err)
      local got = {}
      for v in H.read_file(dir .. "/res"):gmatch("([^%z]*)%z") do got[#got + 1] = v end
      assert.are.same({ "0", "/dev/null\n/dev/null\nout", "0", "out", "0", "true", "later\n",
        table.concat(open, " ") }, got, "closed: " .. list)
      assert.are.equal("/dev/null\n/dev/null\n/dev/null\n", H.read_file(dir .. "/nostdio"), "closed: " .. list)
      os.remove(dir .. "/nostdio")
    end
    H.rmtree(dir)
  end)

  it("closes descriptors 3 and up with CLOSEFD, and only then", function()
    local path = H.tmpname("inherit")
    local f = assert(io.open(path, "w")) -- an inheritable descriptor
    local fd
    for n in pairs(H.fds()) do
      if lfs.symlinkattributes("/proc/self/fd/" .. n, "target") == path then fd = n end
    end
    os.remove(path)
    -- the shell lists its own descriptors, 3 being its handle on the listing itself
    local list = 'for f in /proc/$$/fd/*; do printf "%s " ${f##*/}; done'
    local _, open_fds = rw.invoke(17, "sh", "-c", list)
    local _, closed_fds = rw.invoke(17 + rw.CLOSEFD, "sh", "-c", list)
    f:close()
    assert.are.equal("0 1 2 3", closed_fds)
    assert.is_truthy((" " .. open_fds .. " "):find(" " .. fd .. " ", 1, true), open_fds)
  end)

  it("runs the command at nice 19 under SCHED_IDLE with LOWPRI", function()
    local st, out = rw.invoke(17 + rw.LOWPRI, "sh", "-c", "cut -d' ' -f19,41 /proc/self/stat")
    assert.are.equal(0, st)
    assert.are.equal("19 5", out)
    st, out = rw.invoke(17, "sh", "-c", "cut -d' ' -f41 /proc/self/stat")
    assert.are.same({ 0, "0" }, { st, out })
  end)

  it("starts the command with the caller's signal mask", function()
    local st, out = rw.invoke(17, "grep", "-E", "^Sig(Blk|Cgt)", "/proc/self/status")
    assert.are.equal(0, st)
    local blk = H.read_file("/proc/self/status"):match("SigBlk:%s*(%x+)")
    assert.are.equal(blk, out:match("SigBlk:%s*(%x+)"))
  end)

  it("looks a bare name up in PATH but runs an absolute path as it stands", function()
    local dir = H.tmpdir("path")
    H.write_file(dir .. "/rwtool", "#!/bin/sh\necho found\n")
    H.sh("chmod +x " .. dir .. "/rwtool")
    local rc, out = H.run_lua(([[
      io.write(table.concat({ rw.invoke(17, "rwtool") }, ","), ";")
      io.write(table.concat({ rw.invoke(17, "%s/rwtool") }, ","))
    ]]):format(dir), { prefix = "PATH=" .. dir .. ":/usr/bin:/bin" })
    H.rmtree(dir)
    assert.are.equal(0, rc)
    assert.are.equal("0,found;0,found", out)
  end)

  it("names a true cause when the search of PATH could try no entry", function()
    -- glibc skips an entry longer than PATH_MAX without setting errno; LOWPRI's
    -- steps leave errno at 0 before the exec, the caller's failed calls leave theirs
    local rc, out, err = H.run_lua([[
      rw.setenv("PATH", "/" .. string.rep("a", 5000))
      io.open("/nonexistent/rw")
      io.write(table.concat({ rw.invoke(0, "true"), rw.invoke(rw.LOWPRI, "true"),
        rw.invoke(rw.OUTPUT, "true") }, ","))
      rw.setenv("PATH", "/nonexistent/rw:/" .. string.rep("a", 5000))
      io.write(",", rw.invoke(0, "true"))
      io.flush()
      rw.setenv("PATH", "/" .. string.rep("a", 5000))
      rw.invoke(rw.NOFORK + rw.LOWPRI, "true")
    ]])
    assert.are.equal(91, rc)
    assert.are.equal("23296,23296,23296,,23296", out)
    local long = "Error, failed invoke true: File name too long\n"
    assert.are.equal(long .. long .. long .. "Error, failed invoke true: No such file or directory\n" .. long, err)
  end)

  it("with NOFORK becomes the program, or exits 91 when it cannot", function()
    local rc, out = H.run_lua([[io.write("before "); io.flush(); rw.invoke(rw.NOFORK, "echo", "replaced")
      io.write("not reached")]])
    assert.are.equal(0, rc)
    assert.are.equal("before replaced\n", out)
    local rc2, out2, err2 = H.run_lua([[rw.invoke(rw.NOFORK + rw.OUTPUT, "/nonexistent/x") print("no")]])
    assert.are.equal(91, rc2)
    assert.are.equal("", out2)
    assert.are.equal("Error, failed invoke /nonexistent/x: No such file or directory\n", err2)
  end)

  it("leaves no descriptor or child behind", function()
    H.no_leaks(function()
      for _ = 1, 20 do
        rw.invoke(rw.OUTPUT, "echo", "x")
        rw.invoke(0, "true")
        rw.invoke(rw.OUTPUT + rw.NOSTDIO, "/nonexistent")
      end
    end)
  end)

  it("fails the wait with nil and a message when the child was reaped elsewhere", function()
    -- SIGCHLD ignored: the kernel reaps the child and waitpid answers ECHILD
    local rc, out, err = H.run_lua([[
      io.write(table.concat({ rw.invoke(0, "true") }, ","))
    ]], { prefix = "trap '' CHLD;" })
    assert.are.equal(0, rc)
    if out ~= "0" then -- the shell could set SIGCHLD to ignored for the interpreter
      assert.are.equal("nil,Error, failed to wait for 'true'", out:gsub("^nil", "nil"))
      assert.is_truthy(err:match("^Error, failed to waitpid%(%d+%): No child processes\n$"))
    end
  end)
end)

-- A host of its own children: the fault interposer's handler reaps whatever has
-- ended (waitpid(-1, WNOHANG) in a loop) as supervising C hosts do.
describe("invoke under a host that reaps in its SIGCHLD handler", function()
  local lib, why = H.fault_lib()
  if not lib then
    pending("needs the interposer preloaded: " .. why)
    return
  end

  -- pidfd_open refused as kernels before 5.3 do, or left alone
  local kernels = {
    { "with pidfd_open", "" },
    { "without pidfd_open", "syscall/434:*:ENOSYS" },
  }
  for _, k in ipairs(kernels) do
    it("returns every status and output, " .. k[1], function()
      local rc, recs, err = H.fault_run(([[
        F.reaper()
        if %q ~= "" then F.arm(%q) end
        local bad = {}
        for i = 1, 30 do
          local st, out = rw.invoke(rw.OUTPUT + rw.TRIMEND, "echo", "r" .. i)
          if st ~= 0 or out ~= "r" .. i then bad[#bad + 1] = tostring(st) .. "/" .. tostring(out) end
          st, out = rw.invoke(0, "sh", "-c", "exit 3")
          if st ~= 768 or out ~= nil then bad[#bad + 1] = tostring(st) .. "/" .. tostring(out) end
        end
        local runs, reaped = F.reaped()
        local f = io.open("/proc/self/status")
        local blk = f:read("*a"):match("SigBlk:%%s*(%%x+)")
        f:close()
        -- a child of the host's own ends while invoke waits: the handler still hears of it
        local pid = rw.invoke(rw.NOWAIT, "true")
        local st, out = rw.invoke(rw.OUTPUT, "sh", "-c", "sleep 0.3; echo late")
        local runs2, reaped2, last = F.reaped()
        F.disarm()
        emit({ bad = table.concat(bad, " "), runs = runs, reaped = reaped,
               st = st, out = out, reaped2 = reaped2 - reaped, mine = last == pid, blk = blk })
      ]]):format(k[2], k[2]))
      assert.are.equal(0, rc, err)
      local r = recs[1]
      assert.are.equal("", r.bad)
      -- the handler ran after each wait, and found none of invoke's children
      assert.is_true(r.runs >= 1)
      assert.are.equal(0, r.reaped)
      assert.are.same({ 0, "late\n", 1, true }, { r.st, r.out, r.reaped2, r.mine })
      assert.are.equal("0000000000000000", r.blk, "the caller's mask after the waits")
      assert.are.equal("", err)
    end)
  end
end)

describe("invoke's wait for a long command", function()
  it("costs a handful of calls without pidfd_open, counted by the interposer", function()
    local lib, why = H.fault_lib()
    if not lib then
      pending("needs the interposer preloaded: " .. why)
      return
    end
    -- rules 2 to 4 never fire: they count the module's calls
    local rc, recs, err = H.fault_run([[
      F.arm("syscall/434:*:ENOSYS,poll:1000000:EIO,waitpid:1000000:EIO,read:1000000:EIO")
      local st, out = rw.invoke(rw.OUTPUT, "sh", "-c", "echo start; sleep 2; echo end")
      F.disarm()
      emit({ st = st, out = out, pidfd = F.fired(1), poll = F.attempts(2),
             waitpid = F.attempts(3), read = F.attempts(4) })
    ]])
    assert.are.equal(0, rc, err)
    local r = recs[1]
    assert.are.same({ 0, "start\nend\n", 1 }, { r.st, r.out, r.pidfd })
    -- a wake every 10 ms would be some 200 polls and as many waits
    assert.is_true(r.poll <= 4, "polls: " .. r.poll)
    assert.is_true(r.waitpid <= 4, "waits: " .. r.waitpid)
    assert.is_true(r.read <= 12, "reads: " .. r.read)
  end)

  it("costs the same system calls for 2 s as for none, as strace counts them", function()
    if not H.can_strace() then
      pending("needs strace and a native interpreter")
      return
    end
    local script = H.tmpname("lua") .. ".lua"
    H.write_file(script, 'local rw = require "runwright"\n' ..
      'io.write(table.concat({ rw.invoke(rw.OUTPUT, "sleep", arg[1]) }, ","))\n')
    local totals = {}
    for _, secs in ipairs({ "0", "2" }) do
      local log = H.tmpname("strace")
      local rc, out, err = H.sh(string.format(
        "strace -f -qq -c -o %s -e inject=pidfd_open:error=ENOSYS %s %s %s",
        log, H.lua, script, secs))
      local summary = H.read_file(log) or ""
      os.remove(log)
      if rc ~= 0 and err:match("ptrace") then
        os.remove(script)
        pending("strace cannot trace here: " .. err)
        return
      end
      assert.are.same({ 0, "0," }, { rc, out }, err)
      assert.is_truthy(summary:match("pidfd_open"), summary)
      local fields = {}
      for w in (summary:match("[^\n]*total%s*\n?$") or ""):gmatch("%S+") do fields[#fields + 1] = w end
      totals[#totals + 1] = assert(tonumber(fields[4]), summary)
    end
    os.remove(script)
    -- a wake every 10 ms would add some 400 calls
    assert.is_true(math.abs(totals[2] - totals[1]) <= 20, totals[1] .. " / " .. totals[2])
  end)
end)
