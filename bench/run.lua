-- Benchmark of runwright against plain Lua, luaposix, LuaSocket and the C limits
-- of bench/climit.c, in one interleaved run.
--
--   lua5.1 bench/run.lua [--smoke] [--rounds N] [--batch MS] [--levels 10,200,1024]
--                        [--only GROUP,GROUP]   (group ids: GROUPS below)
--                        [--raw FILE]   every batch as a line: round, order, cell, seconds per call
--
--   lua5.1 bench/run.lua --loop CONTENDER N    one contender N times in this
--                        process, for strace -c, valgrind or perf (names: K.* below)
--
-- Needs runwright, climit, posix and socket on LUA_CPATH / the default paths
-- (bench/run.sh sets them up). Every contender runs in worker interpreters that
-- hold a live heap of the level's size; the coordinator sends them one batch at
-- a time, so only one process is measuring at any moment. A round runs every
-- cell of a group once, in a shuffled order; figures are per call, medians over
-- the rounds; ratios are taken round by round against a peer of the same round.

local here = (arg[0]:match("^(.*)/[^/]*$") or ".")
package.path = here .. "/?.lua;" .. package.path
local B = require "common"
local read_all, write_file, summary = B.read_all, B.write_file, B.summary
local P = B.posix { "unistd", "sys.wait", "sys.stat", "stdlib", "stdio", "fcntl", "poll", "time" }
local C = require "climit"

local MiB = 1048576
local SMALL_SIZE = 100

-- ---------------------------------------------------------------- contenders
-- Each contender: label, run(n) looping n calls and returning how many gave a
-- wrong result, check() raising on a wrong result (a stub's missing results
-- give the note returned instead), optional before() run untimed ahead of each
-- batch. `needs` names the module functions it calls.

local function contenders(cfg)
  local rw = require "runwright"
  local socket = require "socket"
  local K = {}

  -- A module function that returns nothing is still a stub.
  local function stub_note(names)
    for _, name in ipairs(names) do
      local probe = cfg.stub_probe[name]
      if probe and probe(rw) == 0 then return "runwright." .. name .. " not built yet" end
    end
  end

  -- spawn /bin/true -------------------------------------------------------
  K.inv_true = {
    label = 'invoke(0, "/bin/true")', needs = { "invoke" },
    run = function(n)
      local bad, invoke = 0, rw.invoke
      for _ = 1, n do if invoke(0, "/bin/true") ~= 0 then bad = bad + 1 end end
      return bad
    end,
  }
  K.inv_closefd_true = {
    label = 'invoke(CLOSEFD, "/bin/true")', needs = { "invoke" },
    run = function(n)
      local bad, invoke, f = 0, rw.invoke, rw.CLOSEFD
      for _ = 1, n do if invoke(f, "/bin/true") ~= 0 then bad = bad + 1 end end
      return bad
    end,
  }
  for _, mode in ipairs { "vfork", "fork" } do
    K["c_" .. mode .. "_true"] = {
      label = "C " .. mode .. "+execv+waitpid",
      run = function(n)
        local bad, spawn = 0, C.spawn
        for _ = 1, n do if spawn(mode, "/bin/true") ~= 0 then bad = bad + 1 end end
        return bad
      end,
    }
  end
  for _, steps in ipairs { "", "m", "mr", "l", "lmr", "lmp", "lmk" } do
    K["c_clone" .. steps .. "_true"] = {
      label = ({ [""] = "C clone(VM|VFORK), mmap'd stack", m = "  + all signals blocked around it",
                 mr = "  + caught signals reset",
                 l = "C clone(VM|VFORK), stack in the caller's frame",
                 lmr = "  + signals blocked, caught ones reset",
                 lmp = "  + the same, caught set read from /proc (the fallback)",
                 lmk = "C clone3(VM|VFORK|CLEAR_SIGHAND), frame stack, mask (= the module)" })[steps],
      info = true,
      run = function(n)
        local bad, spawn = 0, C.spawn_steps
        for _ = 1, n do if spawn(steps, "/bin/true") ~= 0 then bad = bad + 1 end end
        return bad
      end,
    }
  end
  for _, step in ipairs { "reset", "sigcgt", "stack", "mask" } do
    K["step_" .. step] = {
      label = ({ reset = "C: query the 64 signals, reset the caught ones",
                 sigcgt = "C: read the caught set from /proc/self/status",
                 stack = "C: mmap a stack, guard page, 2 pages touched, munmap",
                 mask = "C: block all signals, restore the mask" })[step], info = true,
      run = function(n)
        local s = C.step
        for _ = 1, n do s(step) end
        return 0
      end,
    }
  end
  K.c_closeall_true = {
    label = "C vfork, close(3..limit) one by one", info = true,
    run = function(n)
      local bad, spawn = 0, C.spawn_closeall
      for _ = 1, n do if spawn("/bin/true") ~= 0 then bad = bad + 1 end end
      return bad
    end,
  }
  K.os_true = {
    label = 'os.execute("/bin/true") (sh -c)',
    run = function(n)
      local bad, execute = 0, os.execute
      for _ = 1, n do
        local r = execute("/bin/true")
        if r ~= 0 and r ~= true then bad = bad + 1 end
      end
      return bad
    end,
  }
  K.popen_true = {
    label = 'io.popen("/bin/true") (sh -c)',
    run = function(n)
      local bad, popen = 0, io.popen
      for _ = 1, n do
        local f = popen("/bin/true")
        if f:read("*a") ~= "" then bad = bad + 1 end
        f:close()
      end
      return bad
    end,
  }
  K.px_true = {
    label = "luaposix fork+execp+wait",
    run = function(n)
      local bad, fork, execp, exit, wait = 0, P.unistd.fork, P.unistd.execp, P.unistd._exit, P.wait.wait
      for _ = 1, n do
        local pid = fork()
        if pid == 0 then
          execp("/bin/true", {})
          exit(127)
        end
        local _, how, code = wait(pid)
        if how ~= "exited" or code ~= 0 then bad = bad + 1 end
      end
      return bad
    end,
  }

  -- spawn /bin/echo hello, output captured ---------------------------------
  K.inv_echo = {
    label = 'invoke(17, "/bin/echo", "hello")', needs = { "invoke" },
    run = function(n)
      local bad, invoke = 0, rw.invoke
      for _ = 1, n do
        local st, out = invoke(17, "/bin/echo", "hello")
        if st ~= 0 or out ~= "hello" then bad = bad + 1 end
      end
      return bad
    end,
  }
  for _, mode in ipairs { "vfork", "fork" } do
    K["c_" .. mode .. "_echo"] = {
      label = "C " .. mode .. ", pipe, read loop",
      run = function(n)
        local bad, capture = 0, C.capture
        for _ = 1, n do
          local st, out = capture(mode, 16384, 0, "/bin/echo", "hello")
          if st ~= 0 or out ~= "hello\n" then bad = bad + 1 end
        end
        return bad
      end,
    }
  end
  K.os_echo = {
    label = 'os.execute("/bin/echo hello >/dev/null")', info = true,
    run = function(n)
      local bad, execute = 0, os.execute
      for _ = 1, n do
        local r = execute("/bin/echo hello >/dev/null")
        if r ~= 0 and r ~= true then bad = bad + 1 end
      end
      return bad
    end,
  }
  K.popen_echo = {
    label = 'io.popen("/bin/echo hello"):read"*a"',
    run = function(n)
      local bad, popen = 0, io.popen
      for _ = 1, n do
        local f = popen("/bin/echo hello")
        if f:read("*a") ~= "hello\n" then bad = bad + 1 end
        f:close()
      end
      return bad
    end,
  }
  K.px_echo = {
    label = "luaposix pipe+fork+execp+read+wait",
    run = function(n)
      local U, wait = P.unistd, P.wait.wait
      local bad = 0
      for _ = 1, n do
        local r, w = U.pipe()
        local pid = U.fork()
        if pid == 0 then
          U.close(r)
          U.dup2(w, 1)
          U.close(w)
          U.execp("/bin/echo", { "hello" })
          U._exit(127)
        end
        U.close(w)
        local parts = {}
        while true do
          local s = U.read(r, 4096)
          if not s or s == "" then break end
          parts[#parts + 1] = s
        end
        U.close(r)
        local _, how, code = wait(pid)
        if how ~= "exited" or code ~= 0 or table.concat(parts) ~= "hello\n" then bad = bad + 1 end
      end
      return bad
    end,
  }

  -- capture of 1 MiB and 8 MiB ---------------------------------------------
  for _, mib in ipairs { 1, 8 } do
    local size, path = mib * MiB, cfg.files["cap" .. mib]
    local flags = rw.OUTPUT + rw.BUFSIZ + (size / 4096 - 1) * 65536
    local tag = "cap" .. mib
    K["inv_" .. tag] = {
      label = ("invoke(OUTPUT+BUFSIZ %d MiB, cat)"):format(mib), needs = { "invoke" },
      run = function(n)
        local bad, invoke = 0, rw.invoke
        for _ = 1, n do
          local st, out = invoke(flags, "/bin/cat", path)
          if st ~= 0 or #out ~= size then bad = bad + 1 end
        end
        return bad
      end,
    }
    for _, grown in ipairs { true, false } do
      K["c_" .. tag .. (grown and "_grown" or "_plain")] = {
        label = grown and ("C read loop, pipe grown to %d MiB"):format(mib) or "C read loop, 64 KiB pipe",
        run = function(n)
          local bad, capture = 0, C.capture
          for _ = 1, n do
            local st, out = capture("vfork", size, grown and size or 0, "/bin/cat", path)
            if st ~= 0 or #out ~= size then bad = bad + 1 end
          end
          return bad
        end,
      }
    end
    K["popen_" .. tag] = {
      label = 'io.popen("cat ..."):read"*a"', info = true,
      run = function(n)
        local bad, popen = 0, io.popen
        for _ = 1, n do
          local f = popen("/bin/cat " .. path)
          if #f:read("*a") ~= size then bad = bad + 1 end
          f:close()
        end
        return bad
      end,
    }
  end

  -- readfile -----------------------------------------------------------------
  for _, tag in ipairs { "small", "1m" } do
    local path = cfg.files["rf_" .. tag]
    local size = tag == "small" and SMALL_SIZE or MiB
    K["rf_" .. tag] = {
      label = "readfile(path)", needs = { "readfile" },
      run = function(n)
        local bad, readfile = 0, rw.readfile
        for _ = 1, n do if #readfile(path) ~= size then bad = bad + 1 end end
        return bad
      end,
    }
    K["io_" .. tag] = {
      label = "io.open(path):read('*a')",
      run = function(n)
        local bad, open = 0, io.open
        for _ = 1, n do
          local f = open(path, "rb")
          if #f:read("*a") ~= size then bad = bad + 1 end
          f:close()
        end
        return bad
      end,
    }
    K["c_rf_" .. tag] = {
      label = "C stat+open+read+close",
      run = function(n)
        local bad, readfile = 0, C.readfile
        for _ = 1, n do if #readfile(path) ~= size then bad = bad + 1 end end
        return bad
      end,
    }
  end

  -- randstr(16) --------------------------------------------------------------
  local function randstr_loop(n)
    local bad, randstr = 0, rw.randstr
    for _ = 1, n do if #randstr(16) ~= 16 then bad = bad + 1 end end
    return bad
  end
  K.rs_plain = {
    label = "randstr(16), no cached device", needs = { "randstr" },
    -- a failed openrandev leaves no device cached
    before = function() rw.openrandev(cfg.dir .. "/no-such-device") end,
    run = randstr_loop,
  }
  K.rs_kept = {
    label = "randstr(16) after openrandev()", needs = { "randstr", "openrandev" },
    before = function()
      local fd = rw.openrandev()
      if type(fd) ~= "number" then error("openrandev failed") end
    end,
    run = randstr_loop,
  }
  K.io_rand_each = {
    label = 'io.open("/dev/urandom"):read(16) each',
    run = function(n)
      local bad, open = 0, io.open
      for _ = 1, n do
        local f = open("/dev/urandom", "rb")
        if #f:read(16) ~= 16 then bad = bad + 1 end
        f:close()
      end
      return bad
    end,
  }
  local kept_handle
  K.io_rand_kept = {
    label = "kept io handle:read(16) (buffered)", info = true,
    before = function() kept_handle = kept_handle or io.open("/dev/urandom", "rb") end,
    run = function(n)
      local bad, f = 0, kept_handle
      for _ = 1, n do if #f:read(16) ~= 16 then bad = bad + 1 end end
      return bad
    end,
  }
  local c_rand_open = false
  K.c_rand16_guarded = {
    label = "C kept descriptor, heap buffer, pcall push", info = true,
    before = function()
      if not c_rand_open then C.rand_open() c_rand_open = true end
    end,
    run = function(n)
      local bad, read = 0, C.rand_read_guarded
      for _ = 1, n do if #read(16) ~= 16 then bad = bad + 1 end end
      return bad
    end,
  }
  K.c_rand16_checked = {
    label = "C: the module's checks, stack buffer, plain push", info = true,
    before = function()
      if not c_rand_open then C.rand_open() c_rand_open = true end
    end,
    run = function(n)
      local bad, read = 0, C.rand_read_checked
      for _ = 1, n do if #read(16) ~= 16 then bad = bad + 1 end end
      return bad
    end,
  }
  K.c_rand16 = {
    label = "C kept descriptor, one read",
    before = function()
      if not c_rand_open then C.rand_open() c_rand_open = true end
    end,
    run = function(n)
      local bad, read = 0, C.rand_read
      for _ = 1, n do if #read(16) ~= 16 then bad = bad + 1 end end
      return bad
    end,
  }

  -- tcpcheck -------------------------------------------------------------------
  for _, tag in ipairs { "open", "closed" } do
    local port = tag == "open" and cfg.listen_port or cfg.closed_port
    local want_c, want_r = tag == "open", tag == "closed"
    K["tcp_" .. tag] = {
      label = 'tcpcheck("127.0.0.1", port, 3000)', needs = { "tcpcheck" },
      run = function(n)
        local bad, tcpcheck = 0, rw.tcpcheck
        for _ = 1, n do
          local c, r = tcpcheck("127.0.0.1", port, 3000)
          if c ~= want_c or r ~= want_r then bad = bad + 1 end
        end
        return bad
      end,
    }
    K["ls_" .. tag] = {
      label = "LuaSocket tcp():connect, timeout 3 s",
      run = function(n)
        local bad, tcp = 0, socket.tcp
        for _ = 1, n do
          local s = tcp()
          s:settimeout(3)
          local ok, err = s:connect("127.0.0.1", port)
          s:close()
          if want_c and ok ~= 1 or want_r and err ~= "connection refused" then bad = bad + 1 end
        end
        return bad
      end,
    }
    K["c_tcp_" .. tag] = {
      label = "C probe, same two sockets",
      run = function(n)
        local bad, probe = 0, C.tcpprobe
        for _ = 1, n do
          local c, r = probe("127.0.0.1", port, 3000)
          if c ~= want_c or r ~= want_r then bad = bad + 1 end
        end
        return bad
      end,
    }
  end

  for name, k in pairs(K) do
    k.name = name
    k.check = function()
      local note = stub_note(k.needs or {})
      if note then return note end
      if k.before then k.before() end
      local bad = k.run(1)
      if bad ~= 0 then error(k.label .. ": wrong result") end
    end
  end
  return K
end

-- Calls that tell a stub (no results) from a built function, without side effects
-- that matter.
local STUB_PROBES = {
  invoke = function(rw) return select("#", rw.invoke(0, "/bin/true")) end,
  readfile = function(rw) return select("#", rw.readfile("/proc/self/stat")) end,
  randstr = function(rw) return select("#", rw.randstr(1)) end,
  openrandev = function(rw) return select("#", rw.openrandev("/dev/urandom")) end,
  tcpcheck = function(rw) return select("#", rw.tcpcheck("", 0)) end,
}

-- ---------------------------------------------------------------- worker

local function rss_kb()
  local f = assert(io.open("/proc/self/status"))
  local s = f:read("*a")
  f:close()
  return tonumber(s:match("VmRSS:%s*(%d+)"))
end

local function set_cloexec(file)
  local fd = P.stdio.fileno(file)
  P.fcntl.fcntl(fd, P.fcntl.F_SETFD, P.fcntl.FD_CLOEXEC)
end

local held = {}

-- Grows the interpreter's heap to about mb MiB of resident memory with distinct
-- 1 MiB strings, held live until the worker ends.
local function grow_heap(mb)
  local base = string.rep("x", MiB - 32)
  local i = 0
  while true do
    collectgarbage("collect")
    if rss_kb() >= mb * 1024 then break end
    i = i + 1
    held[i] = base .. ("%032d"):format(i)
  end
end

local function worker(level, dir)
  local cfg = dofile(dir .. "/config.lua")
  cfg.stub_probe = STUB_PROBES
  grow_heap(tonumber(level))
  local cmd = assert(io.open(dir .. "/w" .. level .. ".cmd", "r"))
  local res = assert(io.open(dir .. "/w" .. level .. ".res", "w"))
  set_cloexec(cmd)
  set_cloexec(res)
  local K = contenders(cfg)
  local function reply(s)
    res:write(s, "\n")
    res:flush()
  end
  reply(("ready %d %d"):format(rss_kb(), #held))
  for line in cmd:lines() do
    local verb, name, num = line:match("^(%S+)%s*(%S*)%s*(%S*)")
    local k = K[name]
    if verb == "quit" then
      break
    elseif verb == "rss" then
      reply(tostring(rss_kb()))
    elseif not k then
      reply("error unknown contender " .. name)
    elseif verb == "check" then
      local ok, note = pcall(k.check)
      if not ok then
        reply("error " .. tostring(note))
      elseif note then
        reply("skip " .. note)
      else
        reply("ok")
      end
    elseif verb == "cal" then
      -- smallest doubling of n that lasts a quarter of the batch, scaled up
      local target = tonumber(num)
      if k.before then k.before() end
      local n = 1
      while true do
        local t0 = C.now()
        k.run(n)
        local dt = C.now() - t0
        if dt >= target / 4 or n >= 1048576 then
          reply(tostring(math.max(1, math.ceil(target * n / dt))))
          break
        end
        n = n * 2
      end
    elseif verb == "run" then
      local n = tonumber(num)
      if k.before then k.before() end
      collectgarbage("collect")
      -- one call untimed: the first after a collection faults in the memory it
      -- gave back, and n differs between contenders
      local bad = k.run(1)
      local t0 = C.now()
      bad = bad + k.run(n)
      local dt = C.now() - t0
      if bad ~= 0 then
        reply(("error %s: %d of %d calls gave a wrong result"):format(k.label, bad, n))
      else
        reply(("%.17g"):format(dt / n))
      end
    else
      reply("error unknown command " .. verb)
    end
  end
end

-- ---------------------------------------------------------------- coordinator

local function parse_args(argv)
  return B.parse_args(argv, { rounds = 21, batch = 0.025, levels = { 10, 200, 1024 } }, {
    ["--smoke"] = function(o) o.rounds, o.batch, o.levels, o.smoke = 3, 0.002, { 10, 40 }, true end,
    ["--rounds"] = { "rounds", "N", tonumber },
    ["--batch"] = { "batch", "MS", function(v) return tonumber(v) and tonumber(v) / 1000 end },
    ["--levels"] = { "levels", "A,B,C", function(v)
      local levels = {}
      for l in v:gmatch("[^,]+") do levels[#levels + 1] = assert(tonumber(l)) end
      return levels
    end },
    ["--raw"] = { "raw", "FILE" },
    ["--only"] = { "only", "ID,ID", function(v)
      local only = {}
      for id in v:gmatch("[^,]+") do only[id] = true end
      return only
    end },
  }, "bench/run.lua")
end

-- Groups in the order they run. `levels`: "all" runs the cells at every heap
-- level, else at the first one only. `peer`: the contender ratios are taken
-- against, in the same round and at the same level.
local GROUPS = {
  { id = "true", title = "spawn /bin/true", levels = "all", peer = "c_vfork_true",
    cells = { "inv_true", "c_vfork_true", "c_fork_true", "os_true", "popen_true", "px_true" } },
  { id = "echo", title = 'spawn /bin/echo hello, output captured', levels = "all", peer = "c_vfork_echo",
    cells = { "inv_echo", "c_vfork_echo", "c_fork_echo", "popen_echo", "px_echo", "os_echo" } },
  { id = "launcher", title = "spawn /bin/true: the launcher's steps, one by one in C", peer = "c_vfork_true",
    cells = { "inv_true", "c_vfork_true", "c_clone_true", "c_clonem_true", "c_clonemr_true",
              "c_clonel_true", "c_clonelmr_true", "c_clonelmp_true", "c_clonelmk_true" } },
  { id = "steps", title = "the launcher's extra steps alone (vs peer: share of one spawn)", peer = "c_vfork_true", c_only = true,
    cells = { "c_vfork_true", "step_reset", "step_sigcgt", "step_stack", "step_mask" } },
  { id = "closefd", title = "CLOSEFD under the descriptor limit", peer = "inv_true",
    cells = { "inv_true", "inv_closefd_true", "c_vfork_true", "c_closeall_true" } },
  { id = "cap1", title = "capture of 1 MiB", peer = "c_cap1_grown", pipe = MiB,
    cells = { "inv_cap1", "c_cap1_grown", "c_cap1_plain", "popen_cap1" } },
  { id = "cap8", title = "capture of 8 MiB", peer = "c_cap8_grown", pipe = 8 * MiB,
    cells = { "inv_cap8", "c_cap8_grown", "c_cap8_plain", "popen_cap8" } },
  { id = "rf_small", title = ("readfile, %d-byte file"):format(SMALL_SIZE), peer = "c_rf_small",
    cells = { "rf_small", "io_small", "c_rf_small" } },
  { id = "rf_1m", title = "readfile, 1 MiB file", peer = "c_rf_1m",
    cells = { "rf_1m", "io_1m", "c_rf_1m" } },
  { id = "randstr", title = "randstr(16)", peer = "c_rand16",
    cells = { "rs_plain", "rs_kept", "io_rand_each", "io_rand_kept", "c_rand16_guarded", "c_rand16_checked",
              "c_rand16" } },
  { id = "tcp_open", title = "tcpcheck, listening loopback port", peer = "c_tcp_open",
    cells = { "tcp_open", "ls_open", "c_tcp_open" } },
  { id = "tcp_closed", title = "tcpcheck, closed loopback port", peer = "c_tcp_closed",
    cells = { "tcp_closed", "ls_closed", "c_tcp_closed" } },
}

-- Goals: cell / peer ratio (median over rounds) within the limit. A cell is
-- "group:level:contender", level "base" or "top" for the first and last level.
local GOALS = {
  { 'invoke(0, "/bin/true") / C vfork, 10 MB', "true:base:inv_true", "true:base:c_vfork_true", 1.05 },
  { 'invoke(17, echo hello) / C vfork+pipe, 10 MB', "echo:base:inv_echo", "echo:base:c_vfork_echo", 1.05 },
  { 'invoke(0, "/bin/true") at 1 GB / at 10 MB', "true:top:inv_true", "true:base:inv_true", 1.10 },
  { 'invoke(17, echo hello) at 1 GB / at 10 MB', "echo:top:inv_echo", "echo:base:inv_echo", 1.10 },
  { "invoke(CLOSEFD) / invoke(0), limit 20000", "closefd:base:inv_closefd_true", "closefd:base:inv_true", 1.10, strict = true },
  { "capture 1 MiB / C read loop", "cap1:base:inv_cap1", "cap1:base:c_cap1_grown", 1.2 },
  { "readfile small / C limit", "rf_small:base:rf_small", "rf_small:base:c_rf_small", 1.05 },
  { "readfile 1 MiB / C limit", "rf_1m:base:rf_1m", "rf_1m:base:c_rf_1m", 1.05 },
  { "readfile small / io.open():read'*a'", "rf_small:base:rf_small", "rf_small:base:io_small", 1.0, strict = true },
  { "readfile 1 MiB / io.open():read'*a'", "rf_1m:base:rf_1m", "rf_1m:base:io_1m", 1.0, strict = true },
  { "randstr(16) after openrandev / C kept fd", "randstr:base:rs_kept", "randstr:base:c_rand16", 1.10 },
  { "tcpcheck listening / C probe", "tcp_open:base:tcp_open", "tcp_open:base:c_tcp_open", 1.05 },
  { "tcpcheck closed / C probe", "tcp_closed:base:tcp_closed", "tcp_closed:base:c_tcp_closed", 1.05 },
}

local function fmt_time(t)
  if t >= 1e-3 then return ("%.3f ms"):format(t * 1e3) end
  if t >= 1e-6 then return ("%.2f us"):format(t * 1e6) end
  return ("%.0f ns"):format(t * 1e9)
end

local function machine()
  local cpu = (read_all("/proc/cpuinfo") or ""):match("model name%s*:%s*([^\n]-)%s*\n") or "?"
  local nproc = io.popen("nproc"):read("*l")
  local kernel = io.popen("uname -sr"):read("*l")
  local mem = (read_all("/proc/meminfo") or ""):match("MemTotal:%s*(%d+)")
  return ("nproc %s, CPU %s, kernel %s, %.0f GiB memory"):format(nproc, cpu, kernel, (tonumber(mem) or 0) / 1048576)
end

-- Files, the loopback listener and a closed port, described in dir/config.lua
-- for the workers. Returns the configuration and the listener's pid.
local function make_fixtures(dir)
  local files = { rf_small = dir .. "/small", rf_1m = dir .. "/1m", cap1 = dir .. "/1m", cap8 = dir .. "/8m" }
  write_file(files.rf_small, ("0123456789abcdefghijklmnopqrstuvwxyz"):rep(3):sub(1, SMALL_SIZE - 1) .. "\n")
  local block = {}
  for i = 1, 256 do block[i] = string.char((i * 37) % 256) end
  block = table.concat(block)
  write_file(files.rf_1m, block:rep(MiB / 256))
  write_file(files.cap8, block:rep(8 * MiB / 256))
  local pid, port = C.listener()
  local cfg = { dir = dir, files = files, listen_port = port, closed_port = C.closed_port() }
  local parts = {}
  for k, v in pairs(files) do parts[#parts + 1] = ("%s = %q,"):format(k, v) end
  write_file(dir .. "/config.lua", ("return { dir = %q, files = { %s }, listen_port = %d, closed_port = %d }\n")
    :format(cfg.dir, table.concat(parts, " "), cfg.listen_port, cfg.closed_port))
  cfg.stub_probe = STUB_PROBES
  return cfg, pid
end

local function temp_dir()
  return assert(P.stdlib.mkdtemp((os.getenv("TMPDIR") or "/tmp") .. "/rwbench-XXXXXX"))
end

-- --loop NAME N: one contender in this process, for the profilers.
local function loop_main(name, count)
  local dir = temp_dir()
  local cfg, listener = make_fixtures(dir)
  local ok, err = pcall(function()
    local k = contenders(cfg)[name]
    if not k then error("no contender " .. tostring(name)) end
    local n = tonumber(count) or 1000
    if k.before then k.before() end
    local t0 = C.now()
    local bad = k.run(n)
    local dt = C.now() - t0
    print(("%s: %d calls, %s per call, %d wrong"):format(k.label, n, fmt_time(dt / n), bad))
  end)
  C.stop(listener)
  os.execute("rm -rf " .. B.shell_quote(dir))
  if not ok then error(err, 0) end
end

local function cell_key(group, level, name) return ("%s:%d:%s"):format(group, level, name) end

-- A goal's "group:base|top:name" as the cell key at those levels.
local function goal_key(k, base, top)
  local g, lv, name = k:match("^([^:]+):([^:]+):(.+)$")
  return cell_key(g, lv == "base" and base or top, name)
end

local REPLY_TIMEOUT = 120 -- seconds; a worker that takes longer is taken as hung

local function coordinator(opt)
  local interp = arg[-1] or "lua5.1"
  local script = arg[0]
  local dir = temp_dir()
  local workers, listener_pid = {}, nil

  local function cleanup()
    for _, w in ipairs(workers) do
      if w.cmdfd then pcall(P.unistd.write, w.cmdfd, "quit\n") P.unistd.close(w.cmdfd) end
      if w.resfd then P.unistd.close(w.resfd) end
    end
    for _, w in ipairs(workers) do
      if w.pid and not w.reaped then
        -- bounded: a worker that does not leave after quit is ended
        for _ = 1, 100 do
          if P.wait.wait(w.pid, P.wait.WNOHANG) ~= 0 then w.reaped = true break end
          P.time.nanosleep({ tv_sec = 0, tv_nsec = 20000000 })
        end
        if not w.reaped then
          require("posix.signal").kill(w.pid, 9)
          P.wait.wait(w.pid)
        end
      end
    end
    if listener_pid then C.stop(listener_pid) end
    os.execute("rm -rf " .. B.shell_quote(dir))
  end

  -- What the worker wrote on standard error since the last look.
  local function new_stderr(w)
    local s = read_all(w.base .. ".err") or ""
    local fresh = s:sub((w.err_seen or 0) + 1)
    w.err_seen = #s
    return fresh
  end

  local function answer(w)
    local deadline = C.now() + REPLY_TIMEOUT
    while true do
      local nl = w.buf:find("\n", 1, true)
      if nl then
        local r = w.buf:sub(1, nl - 1)
        w.buf = w.buf:sub(nl + 1)
        if r:match("^error ") then error(("worker at %d MB: %s"):format(w.level, r:sub(7)), 0) end
        return r
      end
      local data
      if P.poll.rpoll(w.resfd, 200) == 1 then data = P.unistd.read(w.resfd, 4096) end
      if data and #data > 0 then
        w.buf = w.buf .. data
      else
        local pid = P.wait.wait(w.pid, P.wait.WNOHANG)
        if pid ~= 0 then
          w.reaped = true
          error(("worker at %d MB ended; its standard error:\n%s"):format(w.level, new_stderr(w)), 0)
        end
        if C.now() > deadline then error(("worker at %d MB gave no answer in %d s"):format(w.level, REPLY_TIMEOUT), 0) end
        if data then P.time.nanosleep({ tv_sec = 0, tv_nsec = 20000000 }) end
      end
    end
  end

  local function ask(w, line)
    assert(P.unistd.write(w.cmdfd, line .. "\n"))
    return answer(w)
  end

  local ok, err = xpcall(function()
    local soft = C.nofile(20000)
    local cfg
    cfg, listener_pid = make_fixtures(dir)

    print(("runwright benchmark (%s): %s"):format(opt.smoke and "smoke run" or "full run", machine()))
    print(B.source_line(B.git(here .. "/..", "describe --always --dirty") or "not a git tree"))
    print(("interpreter %s (%s), %d rounds, batches of about %g ms, descriptor limit %d"):format(
      interp, _VERSION, opt.rounds, opt.batch * 1000, soft))

    local groups = {}
    local all_levels = false
    for _, g in ipairs(GROUPS) do
      if not opt.only or opt.only[g.id] then
        groups[#groups + 1] = g
        all_levels = all_levels or g.levels == "all"
      end
    end
    local levels = all_levels and opt.levels or { opt.levels[1] }

    -- workers, started together so that their heaps grow in parallel
    local F = P.fcntl
    for i, level in ipairs(levels) do
      local base = ("%s/w%d"):format(dir, level)
      assert(P.stat.mkfifo(base .. ".cmd", 384))
      assert(P.stat.mkfifo(base .. ".res", 384))
      local wpid = P.unistd.fork()
      if wpid == 0 then
        local e = F.open(base .. ".err", F.O_WRONLY + F.O_CREAT + F.O_TRUNC, 420)
        if e then P.unistd.dup2(e, 2) end
        P.unistd.execp(interp, { [0] = interp, script, "--worker", tostring(level), dir })
        P.unistd._exit(127)
      end
      -- read-write and non-blocking opens: neither waits for the worker
      workers[i] = {
        level = level, pid = wpid, base = base, buf = "",
        cmdfd = assert(F.open(base .. ".cmd", F.O_RDWR + F.O_CLOEXEC)),
        resfd = assert(F.open(base .. ".res", F.O_RDONLY + F.O_NONBLOCK + F.O_CLOEXEC)),
      }
    end
    local heap_line = {}
    for _, w in ipairs(workers) do
      w.rss = tonumber(answer(w):match("^ready (%d+) %d+$"))
      heap_line[#heap_line + 1] = ("%d MB (RSS %.1f MiB)"):format(w.level, w.rss / 1024)
    end
    print("heap levels: " .. table.concat(heap_line, ", "))
    print("")

    local labels = contenders(cfg)
    local results = {} -- "group:level:name" -> seconds per call, one per batch
    local ratio_samples = {} -- "cellA/cellB" -> ratios of back-to-back batches
    local raw = opt.raw and assert(io.open(opt.raw, "w"))
    local batch_no = 0
    local top_level = workers[#workers].level
    local notes = {}
    local function note(text)
      for _, n in ipairs(notes) do if n == text then return end end
      notes[#notes + 1] = text
    end

    for _, g in ipairs(groups) do
      local skip_group = false
      if g.pipe and not C.pipe_grows(g.pipe) then
        g.note = ("a pipe cannot grow to %d bytes here (fs.pipe-max-size %s, no CAP_SYS_RESOURCE): "
          .. "the pipes keep the size they have"):format(g.pipe, (read_all("/proc/sys/fs/pipe-max-size") or "?"):match("%d+") or "?")
      end
      g.run_levels = g.levels == "all" and workers or { workers[1] }
      local cells = {}
      if not skip_group then
        for _, w in ipairs(g.run_levels) do
          for _, name in ipairs(g.cells) do
            local r = ask(w, "check " .. name)
            if r:match("^skip ") then
              note(("%s: %s skipped: %s"):format(g.title, labels[name].label, r:sub(6)))
              if name == g.peer then skip_group = r:sub(6) end
              g.stub_note = g.stub_note or r:sub(6)
            else
              cells[#cells + 1] = { w = w, name = name, key = ("%s:%d:%s"):format(g.id, w.level, name) }
            end
          end
        end
        -- without any of its module functions the group says nothing
        local module_cells = 0
        for _, c in ipairs(cells) do if labels[c.name].needs then module_cells = module_cells + 1 end end
        if module_cells == 0 and not g.c_only then skip_group = skip_group or g.stub_note or "no module contender" end
      end
      g.skipped = skip_group or nil
      if not skip_group then
        local by_key = {}
        for _, c in ipairs(cells) do
          c.n = tonumber(ask(c.w, ("cal %s %g"):format(c.name, opt.batch)))
          results[c.key] = {}
          by_key[c.key] = c
        end
        -- Every ratio comes from two batches run back to back, so that the load
        -- of the machine at that moment weighs on both alike.
        local duos, seen = {}, {}
        local function duo(ka, kb)
          local id = ka .. "/" .. kb
          if by_key[ka] and by_key[kb] and ka ~= kb and not seen[id] then
            seen[id] = true
            duos[#duos + 1] = { a = by_key[ka], b = by_key[kb], id = id }
            ratio_samples[id] = {}
          end
        end
        local base = g.run_levels[1].level
        for _, w in ipairs(g.run_levels) do
          for _, name in ipairs(g.cells) do
            duo(cell_key(g.id, w.level, name), cell_key(g.id, w.level, g.peer))
            if w.level ~= base then duo(cell_key(g.id, w.level, name), cell_key(g.id, base, name)) end
          end
        end
        for _, goal in ipairs(GOALS) do duo(goal_key(goal[2], base, top_level), goal_key(goal[3], base, top_level)) end
        for round = 1, opt.rounds do
          -- a fresh order each round, the same in every run
          math.randomseed(round * 7919 + #g.id)
          for _, d in ipairs(B.shuffled(duos)) do
            local first, second = d.a, d.b
            if math.random(2) == 2 then first, second = d.b, d.a end
            local t = {}
            for _, c in ipairs { first, second } do
              t[c] = tonumber(ask(c.w, ("run %s %d"):format(c.name, c.n)))
              local r = results[c.key]
              r[#r + 1] = t[c]
              batch_no = batch_no + 1
              if raw then raw:write(("%d\t%d\t%s\t%d\t%.9g\n"):format(round, batch_no, c.key, c.n, t[c])) end
            end
            local rs = ratio_samples[d.id]
            rs[#rs + 1] = t[d.a] / t[d.b]
          end
        end
      end
      -- standard error of the group, line by line with counts
      local counts, order = {}, {}
      for _, w in ipairs(workers) do
        for line in new_stderr(w):gmatch("[^\n]+") do
          if not counts[line] then order[#order + 1] = line end
          counts[line] = (counts[line] or 0) + 1
        end
      end
      g.stderr = {}
      for _, line in ipairs(order) do g.stderr[#g.stderr + 1] = ("%q x %d"):format(line, counts[line]) end
    end

    if raw then raw:close() end

    -- ---------------------------------------------------------------- report
    local key = cell_key
    local function ratios(ka, kb)
      local r = ratio_samples[ka .. "/" .. kb]
      if not r or #r == 0 then return nil end
      return summary(r)
    end
    local function fmt_ratio(s)
      return ("%.3f (%.3f-%.3f)"):format(s.med, s.q1, s.q3)
    end
    local W = 50
    local base_level = workers[1].level
    for _, g in ipairs(groups) do
      print(("== %s =="):format(g.title))
      if g.skipped then
        print("   skipped: " .. g.skipped)
      else
        local multi = #g.run_levels > 1
        print(("   %-" .. W .. "s %11s %7s  %-24s%s"):format("per call", "median", "IQR",
          "vs peer", multi and ("vs " .. base_level .. " MB") or ""))
        for _, w in ipairs(g.run_levels) do
          print(("  heap %d MB (RSS %.1f MiB)"):format(w.level, w.rss / 1024))
          for _, name in ipairs(g.cells) do
            local r = results[key(g.id, w.level, name)]
            if r then
              local s = summary(r)
              local label = labels[name].label .. (labels[name].info and " *" or "")
              local vs_peer = name == g.peer and "peer" or fmt_ratio(ratios(key(g.id, w.level, name), key(g.id, w.level, g.peer)))
              local vs_base = ""
              if multi and w.level ~= base_level then
                local b = ratios(key(g.id, w.level, name), key(g.id, base_level, name))
                vs_base = b and fmt_ratio(b) or ""
              end
              print(("   %-" .. W .. "s %11s %6.1f%%  %-24s%s"):format(label, fmt_time(s.med),
                100 * (s.q3 - s.q1) / s.med, vs_peer, vs_base))
            end
          end
        end
      end
      if g.note then print("   note: " .. g.note) end
      for i, line in ipairs(g.stderr or {}) do
        if i > 5 then break end
        print("   standard error: " .. line)
      end
      print("")
    end
    print("* for information, no goal. Median and IQR (interquartile range, in % of the median) of the batches.")
    print("Ratios: median (and quartiles) over the rounds of the row's batch against the peer's batch run")
    print("right before or after it (vs peer: the group's peer at the same heap; vs 10 MB: the row at 10 MB).")
    for _, n in ipairs(notes) do print("note: " .. n) end
    print("")

    print("== goals (ratio in this run) ==")
    for _, goal in ipairs(GOALS) do
      local s = ratios(goal_key(goal[2], base_level, top_level), goal_key(goal[3], base_level, top_level))
      local text = goal[1]
      local left_out = opt.only and not opt.only[goal[2]:match("^[^:]+")]
      if top_level ~= 1024 then text = text:gsub("1 GB", top_level .. " MB") end
      local limit = (goal.strict and "< " or "<= ") .. ("%.2f"):format(goal[4])
      if s and not left_out then
        local met = goal.strict and s.med < goal[4] or not goal.strict and s.med <= goal[4]
        print(("   %-52s %7.3f  %-8s %s"):format(text, s.med, limit, met and "met" or "MISSED"))
      elseif not left_out then
        print(("   %-52s %7s  %-8s not measured"):format(text, "-", limit))
      end
    end
    print("")
    print("load average at the end: " .. B.loadavg())
    local ends = {}
    for _, w in ipairs(workers) do
      ends[#ends + 1] = ("%d MB: %.1f MiB"):format(w.level, tonumber(ask(w, "rss")) / 1024)
    end
    print("RSS at the end: " .. table.concat(ends, ", "))
  end, debug.traceback)
  cleanup()
  if not ok then
    io.stderr:write("benchmark failed: ", tostring(err), "\n")
    os.exit(1)
  end
end

if arg[1] == "--worker" then
  worker(arg[2], arg[3])
elseif arg[1] == "--loop" then
  loop_main(arg[2], arg[3])
else
  coordinator(parse_args(arg))
end
