-- runwright.supervise: what a service plan sets in its child, read back from /proc.
local rw = require "runwright"
local H = require "helpers"
local sv = require "runwright.supervise"
local lfs = require "lfs"

local drain = H.drain

-- The plan's output (on a pipe) and wait status; nil and the message when refused.
local function run(plan)
  plan.stdout = "pipe"
  local c, err = sv.start(plan)
  if not c then return nil, err end
  local out = drain(c:fd("stdout"))
  local events = assert(sv.wait(-1, c))
  assert.is_true(c:close())
  return out, events[1].status
end

-- What /proc shows of the program itself (cat reads its own files).
local function proc_of(plan)
  local words = { "cat", "/proc/self/status", "/proc/self/limits", "/proc/self/oom_score_adj",
    "/proc/self/stat" }
  for i, w in ipairs(words) do plan[i] = w end
  local out, st = run(plan)
  assert(out, st)
  assert.are.equal(0, st)
  local p = { limits = {} }
  for k, v in out:gmatch("\n?([%w_]+):[ \t]*([^\n]*)") do p[k] = p[k] or v end
  for name, soft, hard in out:gmatch("\n(Max [%a ]-)  +(%S+)%s+(%S+)") do p.limits[name] = { soft, hard } end
  p.oom = tonumber(out:match("\n(%-?%d+)\n%d+ %("))
  local f = {}
  for w in out:match("%d+ %b() (.*)$"):gmatch("%S+") do f[#f + 1] = w end
  -- after the command name: state is 1, nice 17, policy 39
  p.nice, p.policy = tonumber(f[17]), tonumber(f[39])
  return p
end

local own = H.read_file("/proc/self/status")
local emulated = own:match("^Name:%s*qemu") ~= nil
local root = H.is_root()

-- A field of the caller's own status.
local function own_field(k) return own:match("\n" .. k .. ":%s*([^\n]*)") end

describe("a service plan", function()
  it("sets every resource limit, soft and hard, by name", function()
    -- below any hard limit a test runner has, so that an ordinary user may set them too
    local cases = {
      { "cpu", { 100, 200 }, "Max cpu time", "100", "200" },
      { "fsize", { 1e9, 2e9 }, "Max file size", "1000000000", "2000000000" },
      { "data", { 3e9, 4e9 }, "Max data size", "3000000000", "4000000000", not emulated },
      { "stack", { 8388608, 16777216 }, "Max stack size", "8388608", "16777216", not emulated },
      { "core", 0, "Max core file size", "0", "0" },
      { "rss", { 1e6, 2e6 }, "Max resident set", "1000000", "2000000" },
      { "nproc", { 5000, 10000 }, "Max processes", "5000", "10000" },
      { "nofile", { 100, 200 }, "Max open files", "100", "200" },
      { "memlock", { 4096, 8192 }, "Max locked memory", "4096", "8192" },
      -- within 32 bits: a 32-bit kernel keeps no larger limit
      { "as", 3.5e9, "Max address space", "3500000000", "3500000000", not emulated },
      { "locks", { 10, 20 }, "Max file locks", "10", "20" },
      { "sigpending", { 100, 200 }, "Max pending signals", "100", "200" },
      { "msgqueue", { 1000, 2000 }, "Max msgqueue size", "1000", "2000" },
      { "nice", 0, "Max nice priority", "0", "0" },
      { "rtprio", 0, "Max realtime priority", "0", "0" },
      { "rttime", { 1000, 2000 }, "Max realtime timeout", "1000", "2000" },
    }
    local limits = {}
    for _, k in ipairs(cases) do limits[k[1]] = k[2] end
    local p = proc_of{ limits = limits }
    for _, k in ipairs(cases) do
      -- qemu-user keeps the address space, data and stack limits for itself
      if k[6] ~= false then assert.are.same({ k[4], k[5] }, p.limits[k[3]], k[1]) end
    end
    -- a hard limit raised takes the privilege to
    local hard = tonumber(H.read_file("/proc/self/limits"):match("Max processes%s+%S+%s+(%d+)"))
    if hard and H.has_capability(24) then
      p = proc_of{ limits = { nproc = { 50, hard + 10 } } }
      assert.are.same({ "50", tostring(hard + 10) }, p.limits["Max processes"])
    elseif hard then
      assert.are.same({ nil, "Error, failed to start 'true' (limits): Operation not permitted" },
        { sv.start{ "true", limits = { nproc = { 50, hard + 10 } } } })
    end
    p = proc_of{ limits = { core = { 0, "unlimited" }, cpu = "unlimited" } }
    assert.are.same({ "0", "unlimited" }, p.limits["Max core file size"])
    assert.are.same({ "unlimited", "unlimited" }, p.limits["Max cpu time"])
  end)

  it("sets the umask, nice value, scheduling class, OOM score and processors", function()
    local cpu = tonumber(own_field("Cpus_allowed_list"):match("^%d+"))
    local p = proc_of{ umask = "027", nice = 7, sched = "batch", oom_score_adj = 300, cpus = { cpu } }
    assert.are.same({ "0027", 7, 3, 300, tostring(cpu) },
      { p.Umask, p.nice, p.policy, p.oom, p.Cpus_allowed_list })
    p = proc_of{ umask = 18, sched = "idle", nice = 19 }
    assert.are.same({ "0022", 19, 5 }, { p.Umask, p.nice, p.policy })
    local _, own_nice = H.sh("cut -d' ' -f19 /proc/$$/stat")
    p = proc_of{ sched = "other" }
    assert.are.same({ own_field("Umask"), tonumber(own_nice), 0 }, { p.Umask, p.nice, p.policy })
    -- lower values take the privilege to
    if H.has_capability(23) then
      assert.are.equal(-5, proc_of{ nice = -5 }.nice)
    else
      assert.are.same({ nil, "Error, failed to start 'true' (nice): Permission denied" },
        { sv.start{ "true", nice = -5 } })
    end
    if H.has_capability(24) then
      assert.are.equal(-500, proc_of{ oom_score_adj = -500 }.oom)
    else
      assert.are.same({ nil, "Error, failed to start 'true' (oom_score_adj): Permission denied" },
        { sv.start{ "true", oom_score_adj = -500 } })
    end
    -- a processor the machine does not have
    assert.are.same({ nil, "Error, failed to start 'true' (cpus): Invalid argument" },
      { sv.start{ "true", cpus = { 1023 } } })
  end)

  it("sets no_new_privs", function()
    assert.are.equal("1", proc_of{ no_new_privs = true }.NoNewPrivs)
    assert.are.equal(own_field("NoNewPrivs"), proc_of{ no_new_privs = false }.NoNewPrivs)
  end)

  it("places the caller's descriptors at the plan's numbers, open across the exec", function()
    local dir = H.tmpdir("svfds")
    local a = assert(rw.open(dir .. "/a", 577 + 524288, 420))
    local b = assert(rw.open(dir .. "/b", 577 + 524288, 420))
    local list = 'for f in /proc/$$/fd/*; do printf "%s>%s " ${f##*/} $(readlink $f); done'
    local function listing(fds, keepfds)
      local out = assert(run{ "sh", "-c", list, fds = fds, keepfds = keepfds, stdin = "null", stderr = "null" })
      local m = {}
      for n, target in out:gmatch("(%d+)>(%S+) ") do m[tonumber(n)] = target end
      return m
    end
    -- swapped numbers, and a number above every other
    local m = listing({ [a] = b, [b] = a, [40] = a })
    assert.are.same({ dir .. "/b", dir .. "/a", dir .. "/a" }, { m[a], m[b], m[40] })
    local count = 0
    for _ in pairs(m) do count = count + 1 end
    -- 0, 1, 2, the three placed and the directory the shell lists
    assert.are.equal(7, count)
    -- the caller's own standard output, not the child's pipe
    m = listing({ [3] = 1 })
    assert.are.equal(rw.readlink("/proc/self/fd/1"), m[3])
    -- with keepfds the rest stays, close-on-exec ones aside
    -- (a and b, close-on-exec, are not there: their numbers may serve the shell)
    m = listing({ [50] = a }, true)
    assert.are.equal(dir .. "/a", m[50])
    assert.are_not.equal(dir .. "/a", m[a])
    assert.are_not.equal(dir .. "/b", m[b])
    rw.closefd(a)
    rw.closefd(b)
    H.rmtree(dir)
  end)

  it("kills the group on reaping the leader, or leaves it as the plan chooses", function()
    local function ended(pid)
      local s = H.read_file("/proc/" .. pid .. "/stat")
      return not s or s:match("^%d+ %b() Z") ~= nil
    end
    for _, k in ipairs({ { "always", true }, { "never", false }, { nil, true } }) do
      local c = assert(sv.start{ "sh", "-c", "sleep 60 & echo $!", stdout = "pipe", groupkill = k[1] })
      local member = tonumber(rw.readfd(c:fd("stdout"), 100):match("%d+"))
      assert.are.equal(0, H.wait_until(function() return sv.wait(100, c)[1] end, 10000).status)
      if k[2] then
        assert.is_truthy(H.wait_until(function() return ended(member) end, 10000), k[1])
      else
        assert.is_false(ended(member), k[1])
        assert.is_true(rw.kill(member, 9))
      end
      assert.is_true(c:close())
    end
  end)

  it("refuses what it cannot read, with a message", function()
    H.no_leaks(function()
      local lim = "Error, bad field 'limits' to 'start' (limit names with a number, \"unlimited\" or {soft, hard} expected)"
      local cases = {
        { { limits = 5 }, lim },
        { { limits = { files = 5 } }, lim },
        { { limits = { nofile = -1 } }, lim },
        { { limits = { nofile = 1.5 } }, lim },
        { { limits = { nofile = "5" } }, lim },
        { { limits = { nofile = { 10, 5 } } }, lim },
        { { limits = { nofile = { 10 } } }, lim },
        { { limits = { nofile = { 1, 2, 3 } } }, lim },
        { { limits = { nofile = { "unlimited", 5 } } }, lim },
        { { limits = { 5 } }, lim },
        { { umask = "8" }, "Error, bad field 'umask' to 'start' (mode from 0 to 0777 (number or octal digits) expected)" },
        { { umask = 512 }, "Error, bad field 'umask' to 'start' (mode from 0 to 0777 (number or octal digits) expected)" },
        { { umask = "" }, "Error, bad field 'umask' to 'start' (mode from 0 to 0777 (number or octal digits) expected)" },
        { { nice = 20 }, "Error, bad field 'nice' to 'start' (integer from -20 to 19 expected)" },
        { { nice = "1" }, "Error, bad field 'nice' to 'start' (integer from -20 to 19 expected)" },
        { { sched = "fifo" }, "Error, bad field 'sched' to 'start' (\"other\", \"batch\" or \"idle\" expected)" },
        { { lowpri = true, nice = 3 }, "Error, fields 'lowpri' and 'nice' to 'start' exclude each other" },
        { { lowpri = true, sched = "idle" }, "Error, fields 'lowpri' and 'sched' to 'start' exclude each other" },
        { { oom_score_adj = 1001 }, "Error, bad field 'oom_score_adj' to 'start' (integer from -1000 to 1000 expected)" },
        { { cpus = {} }, "Error, bad field 'cpus' to 'start' (list of CPU numbers expected)" },
        { { cpus = { -1 } }, "Error, bad field 'cpus' to 'start' (list of CPU numbers expected)" },
        { { cpus = { 4096 } }, "Error, bad field 'cpus' to 'start' (list of CPU numbers expected)" },
        { { cpus = { x = 1 } }, "Error, bad field 'cpus' to 'start' (list of CPU numbers expected)" },
        { { user = true }, "Error, bad field 'user' to 'start' (user name or uid expected)" },
        { { user = -3 }, "Error, bad field 'user' to 'start' (user name or uid expected)" },
        { { user = "no-such-user-rw" }, "Error, unknown user 'no-such-user-rw'" },
        { { user = "root", uid = 0 }, "Error, fields 'user' and 'uid' to 'start' exclude each other" },
        { { uid = 7777777 }, "Error, no user with uid 7777777: 'start' needs 'gid' with it" },
        { { gid = "no-such-group-rw" }, "Error, unknown group 'no-such-group-rw'" },
        { { gid = true }, "Error, bad field 'gid' to 'start' (group name or gid expected)" },
        { { groups = "root" }, "Error, bad field 'groups' to 'start' (list of at most 64 group names or gids expected)" },
        { { groups = { "no-such-group-rw" } }, "Error, unknown group 'no-such-group-rw'" },
        { { groups = { x = 0 } }, "Error, bad field 'groups' to 'start' (list of at most 64 group names or gids expected)" },
        { { no_new_privs = 1 }, "Error, bad field 'no_new_privs' to 'start' (boolean expected)" },
        { { capabilities = "chown" }, "Error, bad field 'capabilities' to 'start' (list of capability names expected)" },
        { { capabilities = { true } }, "Error, bad field 'capabilities' to 'start' (list of capability names expected)" },
        { { capabilities = { 64 } }, "Error, bad field 'capabilities' to 'start' (list of capability names expected)" },
        { { capabilities = { "cap_flying" } }, "Error, unknown capability 'cap_flying' in 'capabilities' to 'start'" },
        { { ambient = { "bogus" } }, "Error, unknown capability 'bogus' in 'ambient' to 'start'" },
        { { capabilities = { "chown" }, ambient = { "kill" } },
          "Error, bad field 'ambient' to 'start' (capabilities within 'capabilities' expected)" },
        { { chroot = "" }, "Error, bad field 'chroot' to 'start' (path expected)" },
        { { cgroup = 5 }, "Error, bad field 'cgroup' to 'start' (path expected)" },
        { { cgroup = "/proc" }, "Error, '/proc' is not a cgroup v2 directory" },
        { { cgroup = "/nonexistent-rw" }, "Error, failed to open cgroup '/nonexistent-rw': No such file or directory" },
        { { fds = 3 }, "Error, bad field 'fds' to 'start' (descriptor numbers from 3 with open descriptors expected)" },
        { { fds = { [2] = 0 } }, "Error, bad field 'fds' to 'start' (descriptor numbers from 3 with open descriptors expected)" },
        { { fds = { 0 } }, "Error, bad field 'fds' to 'start' (descriptor numbers from 3 with open descriptors expected)" },
        { { fds = { [3] = "x" } }, "Error, bad field 'fds' to 'start' (descriptor numbers from 3 with open descriptors expected)" },
        { { fds = { [3] = 987 } }, "Error, descriptor 987 is not open" },

        { { groupkill = "sometimes" }, "Error, bad field 'groupkill' to 'start' (\"always\", \"never\" or \"cgroup\" expected)" },
        { { groupkill = "cgroup" }, "Error, groupkill \"cgroup\" to 'start' needs 'cgroup'" },
      }
      -- past the descriptor limit: refused, never a silent start
      local _, limit = H.sh("ulimit -n")
      if tonumber(limit) and tonumber(limit) <= 65535 then
        cases[#cases + 1] = { { fds = { [65535] = 1 } }, "Error, failed to start 'true' (fds): Bad file descriptor" }
      end
      for i, k in ipairs(cases) do
        k[1][1] = "true"
        assert.are.same({ n = 2, nil, k[2] }, H.pack(sv.start(k[1])), "case " .. i)
      end
    end)
  end)
end)

describe("a service plan's identity", function()
  local nobody_groups
  setup(function()
    local _, o = H.sh("id -G nobody")
    nobody_groups = o:gsub("%s+$", "")
  end)

  -- The uid, gid and groups lines of the program's status, as "uid gid groups...".
  local function ids(plan)
    local p = proc_of(plan)
    return p.Uid:match("^%d+") .. " " .. p.Gid:match("^%d+") .. " " .. p.Groups:gsub("%s+$", "")
  end

  it("takes a user by name or number, with that user's group and groups", function()
    if not root then
      -- the caller may not set groups: it goes on only with exactly the ones asked for
      assert.are.equal("65534 65534 ", ids{ user = "nobody", groups = {} })
      assert.are.same({ nil, "Error, failed to start 'true' (groups): Operation not permitted" },
        { sv.start{ "true", user = "nobody", groups = { 0 } } })
      assert.are.same({ nil, "Error, failed to start 'true' (groups): Operation not permitted" },
        { sv.start{ "true", user = "root" } })
      return
    end
    local _, gid = H.sh("id -g nobody")
    gid = gid:match("%d+")
    local want = "65534 " .. gid .. " " .. nobody_groups
    assert.are.equal(want, ids{ user = "nobody" })
    assert.are.equal(want, ids{ user = 65534 })
    assert.are.equal(want, ids{ uid = 65534 })
    assert.are.equal("65534 0 0 5", ids{ user = "nobody", gid = "root", groups = { "root", 5 } })
    -- the group named replaces the user's own, in the list of groups too
    assert.is_truthy(ids{ user = "nobody", gid = "root" }:match("^65534 0 0"))
    assert.are.equal("7777 65534 ", ids{ uid = 7777, gid = 65534 })
    assert.are.equal("0 65534 ", ids{ gid = 65534 })
    assert.are.equal("0 0 4 6", ids{ groups = { 6, 4 } })
  end)

  it("never leaves the caller's groups or group to a plan that names only a user", function()
    if not root then
      pending("needs root")
      return
    end
    -- root with other groups: the user's own replace them
    local rc, o, e = H.run_lua([[
      local sv = require "runwright.supervise"
      local c = assert(sv.start{ "grep", "-E", "^(Gid|Groups)", "/proc/self/status", user = "nobody",
        stdout = "pipe" })
      sv.wait(-1, c)
      io.write((rw.readfd(c:fd("stdout"), 1000)))
    ]], { prefix = "setpriv --groups=4,6 --" })
    assert.are.equal(0, rc, e)
    assert.are.equal(nobody_groups, o:match("Groups:%s*([^\n]-)%s*\n"))
    assert.is_nil(o:match("Gid:%s*0"))
    -- root that may not change its groups: the start fails rather than keep gid 0
    rc, o, e = H.run_lua([[
      local sv = require "runwright.supervise"
      io.write(select(2, sv.start{ "id", user = "nobody" }))
    ]], { prefix = "setpriv --bounding-set=-setgid --inh-caps=-setgid --" })
    assert.are.same({ 0, "Error, failed to start 'id' (groups): Operation not permitted" }, { rc, o }, e)
  end)

  it("reduces the bounding set and keeps ambient capabilities across the change of user", function()
    if not root or not H.has_capability(8) then
      assert.are.same({ nil, "Error, failed to start 'true' (capabilities): Operation not permitted" },
        { sv.start{ "true", capabilities = { "chown" } } })
      assert.are.same({ nil, "Error, failed to start 'true' (ambient): Operation not permitted" },
        { sv.start{ "true", ambient = { "net_bind_service" } } })
      return
    end
    local p = proc_of{ capabilities = { "chown", "CAP_NET_BIND_SERVICE", 13 } }
    assert.are.equal("0000000000002401", p.CapBnd)
    p = proc_of{ user = "nobody", capabilities = { "net_bind_service" }, ambient = { "net_bind_service" } }
    assert.are.same({ "65534", "0000000000000400", "0000000000000400", "0000000000000400",
      "0000000000000400", "0000000000000400" },
      { p.Uid:match("^%d+"), p.CapBnd, p.CapAmb, p.CapEff, p.CapPrm, p.CapInh })
    -- without the reduction the bounding set stays whole
    p = proc_of{ user = "nobody", ambient = { "kill", "net_raw" } }
    assert.are.same({ own_field("CapBnd"), "0000000000002020", "0000000000002020" },
      { p.CapBnd, p.CapAmb, p.CapEff })
    p = proc_of{ user = "nobody" }
    assert.are.same({ "0000000000000000", "0000000000000000" }, { p.CapAmb, p.CapEff })
  end)

  it("arms the parent-death signal after the change of user", function()
    if not root then
      pending("needs root")
      return
    end
    local pidfile = H.tmpname("pdeath")
    local h = H.lua_bg(string.format([[
      local sv = require "runwright.supervise"
      local c = assert(sv.start{ "sleep", "30", pdeathsig = "KILL", user = "nobody",
        ambient = { "net_bind_service" }, no_new_privs = true })
      local f = io.open(%q, "w"); f:write(c:pid(), "\n"); f:close()
      sv.wait(-1, c)
    ]], pidfile), 30)
    local pid = H.wait_pid(pidfile)
    assert.is_not_nil(pid)
    local s = H.read_file("/proc/" .. pid .. "/status")
    assert.are.equal("65534", s:match("\nUid:%s*(%d+)"))
    rw.kill(tonumber(H.read_file("/proc/" .. pid .. "/stat"):match("^%d+ %b() %S+ (%d+)")), 9)
    H.lua_wait(h, 10000)
    assert.is_truthy(H.wait_until(function()
      local t = H.read_file("/proc/" .. pid .. "/stat")
      return not t or t:match("%) Z") ~= nil
    end, 10000))
    os.remove(pidfile)
  end)
end)

describe("a service plan's confinement", function()
  it("runs the program in a new root, looked up there", function()
    if not root then
      assert.are.same({ nil, "Error, failed to start '/bin/sh' (chroot): Operation not permitted" },
        { sv.start{ "/bin/sh", chroot = "/" } })
      return
    end
    -- the shell and what it loads, at the same paths inside
    local rc, libs, lerr = H.sh("ldd /bin/sh")
    if rc ~= 0 and not (libs .. lerr):find("not a dynamic", 1, true) then
      return pending("needs ldd to copy the shell's libraries: " .. lerr)
    end
    local dir = H.tmpdir("svroot")
    local files = { "/bin/sh" }
    for p in libs:gmatch("(/%S+)") do files[#files + 1] = p end
    for _, f in ipairs(files) do
      assert.are.equal(0, (H.sh(string.format("mkdir -p %s$(dirname %s) && cp -L %s %s%s", dir, f, f, dir, f))))
    end
    assert(lfs.mkdir(dir .. "/srv"))
    H.write_file(dir .. "/srv/mark", "")
    local top = { srv = true }
    for _, f in ipairs(files) do top[f:match("^/([^/]+)")] = true end
    local entries = {}
    for k in pairs(top) do entries[#entries + 1] = k end
    table.sort(entries)
    local out, st = run{ "sh", "-c", 'echo "$PWD"; echo *; cd /; echo *', chroot = dir, cwd = "srv",
      env = { PATH = "/bin" } }
    assert.are.same({ "/srv\nmark\n" .. table.concat(entries, " ") .. "\n", 0 }, { out, st })
    out = run{ "/bin/sh", "-c", 'echo "$PWD"', chroot = dir }
    assert.are.equal("/\n", out)
    -- the name is looked up in the new root, not in the caller's
    assert.are.same({ nil, "Error, failed to start 'cat' (exec): No such file or directory" },
      { sv.start{ "cat", chroot = dir, env = { PATH = "/bin" } } })
    H.rmtree(dir)
  end)

  -- A writable cgroup v2 directory of this machine, or nil and why not.
  local function cgroup_base()
    if not root then return nil, "needs root" end
    local mounts = H.read_file("/proc/mounts") or ""
    for mnt in mounts:gmatch("%S+ (%S+) cgroup2 ") do
      local probe = mnt .. "/rw-probe-" .. H.pid()
      if lfs.mkdir(probe) then
        lfs.rmdir(probe)
        return mnt
      end
    end
    return nil, "no writable cgroup v2 mount"
  end

  it("starts the program in a cgroup and empties it when stopped or reaped", function()
    local base, why = cgroup_base()
    if not base then
      pending(why)
      return
    end
    local dir = base .. "/rw-test-" .. H.pid()
    assert(lfs.mkdir(dir))
    local function procs()
      local n = 0
      for _ in (H.read_file(dir .. "/cgroup.procs") or ""):gmatch("%d+") do n = n + 1 end
      return n
    end
    local ok, err = pcall(function()
      local rel = "0::" .. dir:sub(#base + 1)
      local c = assert(sv.start{ "sh", "-c", "grep ^0:: /proc/self/cgroup; setsid sleep 60 & sleep 60 & wait",
        stdout = "pipe", cgroup = dir })
      assert.are.equal(rel .. "\n", rw.readfd(c:fd("stdout"), 100))
      assert.is_truthy(H.wait_until(function() return procs() == 3 end, 10000))
      -- what left the group goes too
      assert.are.same({ true, 15 }, { rw.signaled(c:stop(5000)) })
      assert.is_truthy(H.wait_until(function() return procs() == 0 end, 10000))
      assert.is_true(c:close())
      -- a daemon that forks and leaves the group: reaping the leader ends it with "cgroup"
      for _, k in ipairs({ { "cgroup", 0 }, { "never", 1 } }) do
        c = assert(sv.start{ "sh", "-c", "setsid sleep 60 & exit 0", cgroup = dir, groupkill = k[1] })
        assert.are.equal(0, sv.wait(-1, c)[1].status)
        assert.is_truthy(H.wait_until(function() return procs() == k[2] end, 10000), k[1])
        assert.is_true(c:close())
      end
      assert.is_truthy(H.wait_until(function() return procs() == 1 end, 10000))
      H.sh("kill -9 $(cat " .. dir .. "/cgroup.procs)")
      assert.is_truthy(H.wait_until(function() return procs() == 0 end, 10000))
    end)
    H.wait_until(function() return lfs.rmdir(dir) end, 5000)
    assert(ok, err)
  end)
end)
