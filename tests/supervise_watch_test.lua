-- runwright.supervise watch sets: what passes their pattern, the bound on compiling
-- it, and what a failing allocation leaves behind.
local rw = require "runwright"
local H = require "helpers"
local sv = require "runwright.supervise"
local lfs = require "lfs"

local shown = H.shown

-- The watch event of the path itself, as shown.
local function itself(mask, path)
  return "watch:mask=" .. mask .. ",name=" .. path .. ",path=" .. path
end

-- Reads the set until want events came or 5 s passed; the kernel queues them as the
-- change happens, the loop only spares a slow machine a flaky count.
local function read_events(ws, want)
  local got = {}
  H.wait_until(function()
    for _, e in ipairs(assert(ws:read())) do got[#got + 1] = e end
    return #got >= want
  end, 5000)
  return got
end

describe("a watch set's pattern", function()
  local dir
  before_each(function() collectgarbage(); dir = H.tmpdir("svwatch") end)
  after_each(function() H.rmtree(dir) end)

  it("passes the removal of a watched directory it does not match, and the set goes on", function()
    local cases = {
      -- mask, how the events are taken, the masks expected
      { rw.IN_CREATE, "wait", { 32768 } },
      { rw.IN_CREATE, "read", { 32768 } },
      { rw.IN_CREATE + rw.IN_DELETE_SELF, "wait", { 1024, 32768 } },
      { rw.IN_CREATE + rw.IN_DELETE_SELF, "read", { 1024, 32768 } },
    }
    for i, c in ipairs(cases) do
      local sub = dir .. "/sub" .. i
      assert(lfs.mkdir(sub))
      H.no_leaks(function()
        local ws = assert(sv.watch(c[1], "^keep$", sub))
        -- an entry the pattern refuses stays filtered
        H.write_file(sub .. "/other", "")
        os.remove(sub .. "/other")
        assert(lfs.rmdir(sub))
        local want = {}
        for _, m in ipairs(c[3]) do want[#want + 1] = itself(m, sub) end
        local events = c[2] == "wait" and assert(sv.wait(5000, ws)) or read_events(ws, #want)
        assert.are.same(want, shown(events), "case " .. i)
        assert.are.same({}, sv.wait(0, ws), "case " .. i)
        assert.are.same({}, ws:read(), "case " .. i)
        -- the removed watch is forgotten: the path made again and added under another
        -- spelling reports that spelling, and its own removal once
        assert(lfs.mkdir(sub))
        local again = sub .. "/."
        assert.is_true(ws:add(again))
        H.write_file(sub .. "/keep", "")
        assert.are.same({ "watch:mask=256,name=keep,path=" .. again }, shown(sv.wait(5000, ws)), "case " .. i)
        os.remove(sub .. "/keep")
        assert(lfs.rmdir(sub))
        want = {}
        for _, m in ipairs(c[3]) do want[#want + 1] = itself(m, again) end
        assert.are.same(want, shown(sv.wait(5000, ws)), "case " .. i)
        assert.is_true(ws:close())
      end)
    end
  end)

  it("passes the move and the deletion of a watched file, and filters its other events", function()
    local file, moved = dir .. "/f", dir .. "/g"
    H.write_file(file, "")
    local ws = assert(sv.watch(rw.IN_MODIFY + rw.IN_MOVE_SELF + rw.IN_DELETE_SELF, "^nothing$", file))
    H.write_file(file, "more")
    assert.are.same({}, sv.wait(0, ws))
    assert.is_true(os.rename(file, moved))
    -- the watch follows the file; its events keep the path as given
    assert.are.same({ itself(2048, file) }, shown(sv.wait(5000, ws)))
    H.write_file(moved, "again")
    assert.is_true(os.remove(moved))
    assert.are.same({ itself(1024, file), itself(32768, file) }, shown(sv.wait(5000, ws)))
    assert.is_true(ws:close())
  end)

  it("passes an unmount of the watched file system", function()
    if H.sh("unshare -rm true") ~= 0 then
      pending("needs a user and mount namespace (unshare -rm)")
      return
    end
    local mnt = dir .. "/mnt"
    assert(lfs.mkdir(mnt))
    local rc, out, err = H.run_lua(string.format([[
      local sv = require "runwright.supervise"
      local ws = assert(sv.watch(rw.IN_CREATE, "^nothing$", %q))
      assert(io.open(%q, "w")):close()
      local st = os.execute("umount " .. %q)
      assert(st == 0 or st == true, "umount failed")
      for _, e in ipairs(assert(sv.wait(5000, ws))) do
        io.write(e.mask, " ", e.path, " ", e.name, "\n")
      end
      io.write(#assert(sv.wait(0, ws)))
    ]], mnt, mnt .. "/x", mnt), {
      prefix = string.format([[unshare -rm sh -c 'mount -t tmpfs none %s && exec "$@"' sh]], mnt) })
    assert.are.equal(0, rc, err)
    -- whether the kernel adds IN_ISDIR (2^30) to it differs between kernel versions
    local first, rest = out:match("^(%d+) (.*)$")
    assert.is_truthy(first == "8192" or first == "1073750016", out)
    assert.are.equal(mnt .. " " .. mnt .. "\n32768 " .. mnt .. " " .. mnt .. "\n0", rest)
  end)
end)

describe("a watch set's pattern compile", function()
  local file
  before_each(function()
    file = H.tmpname("svwatchf")
    H.write_file(file, "")
  end)
  after_each(function() os.remove(file) end)

  local r = string.rep
  local refused = { "(){32767}", "(a|){0,32767}", r("(", 20000) .. r(")", 20000), r("()", 5000),
    r("(", 33) .. "a" .. r(")", 33), r("a", 2049), "(a{0,100}){0,100}", "x{0,9999999999}" }
  local accepted = { r("(", 32) .. "a" .. r(")", 32), r("a", 2048), r("()", 512), "(a*){340}",
    r("(", 32) .. "a{0,1000}" .. r(")", 32), "^[a-z0-9_]{1,255}\\.conf$" }

  it("refuses with code 15 what watchfile refuses, and takes what it takes", function()
    H.no_leaks(function()
      for i, p in ipairs(refused) do
        local msg = "Error, failed to compile regex '" .. p .. "': 15"
        assert.are.same({ n = 2, nil, msg }, H.pack(sv.watch(rw.IN_MODIFY, p, file)), "refused " .. i)
        assert.are.same({ n = 2, nil, msg }, H.pack(rw.watchfile(rw.IN_MODIFY, 0, p, file)), "refused " .. i)
      end
      for i, p in ipairs(accepted) do
        local ws = sv.watch(rw.IN_MODIFY, p, file)
        assert.are.equal("userdata", type(ws), "accepted " .. i)
        assert.is_true(ws:close())
        assert.are.same({ n = 1, 0 }, H.pack(rw.watchfile(rw.IN_MODIFY, 0, p, file)), "accepted " .. i)
      end
      -- what regcomp itself refuses keeps its own code
      local a, b = sv.watch(rw.IN_MODIFY, "a{2", file)
      assert.is_nil(a)
      local code = tonumber(b:match("^Error, failed to compile regex 'a{2': (%d+)$"))
      assert.is_truthy(code and code > 0 and code ~= 15, b)
    end)
  end)

  it("gives whole messages however long the pattern or path", function()
    local long = file .. ".gone" .. string.rep("/" .. string.rep("y", 200), 3)
    local msg = "Error, failed to watch '" .. long .. "': No such file or directory"
    H.no_leaks(function()
      assert.are.same({ n = 2, nil, msg }, H.pack(sv.watch(rw.IN_MODIFY, nil, long)))
      local ws = assert(sv.watch(rw.IN_MODIFY))
      assert.are.same({ n = 2, nil, msg }, H.pack(ws:add(long)))
      assert.is_true(ws:close())
    end)
  end)

  it("never overflows the stack, at the default size or at 1 MiB", function()
    for _, prefix in ipairs({ "", "ulimit -s 1024;" }) do
      local rc, out, err = H.run_lua(string.format([[
        local sv = require "runwright.supervise"
        local r = string.rep
        for _, p in ipairs({ "(){32767}", "(a|){0,32767}", r("(", 20000) .. r(")", 20000), r("()", 5000),
            r("()", 512), "(a*){340}", r("(", 32) .. "a{0,1000}" .. r(")", 32) }) do
          local ws, e = sv.watch(rw.IN_MODIFY, p, %q)
          io.write(ws and "set" or e:match("%%d+$"), "|")
          if ws then ws:close() end
        end
        io.write("end")
      ]], file), { prefix = prefix })
      assert.are.equal(0, rc, prefix .. err)
      assert.are.equal("15|15|15|15|set|set|set|end", out, prefix)
    end
  end)
end)

describe("a watch set out of memory", function()
  if rawget(_G, "jit") then
    pending("LuaJIT's allocator cannot be made to fail from outside")
    return
  end
  local lib, why = H.fault_lib()
  if not lib then
    pending("fault injection needs the interposer preloaded: " .. why)
    return
  end
  local dir
  before_each(function() dir = H.tmpdir("svwatchoom") end)
  after_each(function() H.rmtree(dir) end)

  -- The first object the companion makes in a process also makes the registry slot
  -- through which it is handed over: a failure there comes after the object is armed
  -- for collection, still zero-filled. One fresh process for each k.
  it("closes no descriptor of the process when the first set of a process cannot be made", function()
    local seen = {}
    for k = 1, 20 do
      local rc, recs, err = H.fault_run([[
        sv = require "runwright.supervise"
        local before = nfds()
        local r = faulted(alloc_fails(]] .. k .. [[), function()
          local w, e = sv.watch(256)
          if w then w:close() end
          return w and true, e
        end)
        collectgarbage()
        collectgarbage()
        emit({ r[1], r[2], r.err, nfds() - before })
      ]])
      assert.are.equal(0, rc, err)
      local r = recs[1]
      assert.are.equal(0, r[4], "k=" .. k .. ": descriptors changed once collected")
      -- the interpreter's own call of the function may fail before it runs
      if not (r[3] and tostring(r[3]):find("not enough memory", 1, true)) then
        assert.is_nil(r[3], "k=" .. k .. " raised")
        if r[1] then break end
        assert.are.equal("Error, out of memory", r[2], "k=" .. k)
        seen[#seen + 1] = k
      end
    end
    assert.is_true(#seen >= 1, "no allocation failed")
  end)

  -- The k-th allocation of the interpreter fails, for k = 1, 2, ... until the call makes
  -- no more: each call completes, fails as it would anyway, or fails with "Error, out of
  -- memory"; it never raises and leaves no descriptor open (the sanitizer column also
  -- finds a heap block left behind).
  it("fails with a result, never an error, and holds nothing after", function()
    local rc, recs, err = H.fault_run(string.format("D = %q\n", dir) .. [[
      sv = require "runwright.supervise"
      local S = assert(sv.watch(256, "^x$", D))
      local missing, bad, dot = D .. "/missing", "(){32767}", D .. "/."
      local calls = {
        { function() local w, e = sv.watch(256, "^x$", D, dot); if w then w:close() end; return w and true, e end },
        -- the messages are matched, not compared: an equal string made here would be
        -- the interpreter's already, and its push would need no allocation
        { function() return sv.watch(256, "^x$", D, missing) end,
          "~^Error, failed to watch '.*/missing': No such file or directory$" },
        { function() return sv.watch(256, bad, D) end, "~^Error, failed to compile regex '%(%){32767}': 15$" },
        { function() return sv.watch(256, "(", D) end, "~^Error, failed to compile regex '%(': %d+$" },
        { function()
            local w, e = sv.watch(256)
            if not w then return w, e end
            local ok, e2 = w:add(D)
            w:close()
            return ok, e2
          end },
        { function() return S:add(missing) end, "~^Error, failed to watch '.*/missing': No such file or directory$" },
      }
      for i, c in ipairs(calls) do
        local out = { ok = 0, oom = 0, i = i }
        for k = 1, 80 do
          local before = nfds()
          local r = faulted(alloc_fails(k), c[1])
          local m = r[2]
          -- the interpreter's own call of the function may fail before it runs
          if r.err then
            if not r.err:find("not enough memory", 1, true) then out.raised = r.err end
          elseif r[1] == nil and m == "Error, out of memory" then out.oom = out.oom + 1
          elseif r[1] ~= nil and not c[2] then out.ok = out.ok + 1
          elseif r[1] == nil and c[2] and type(m) == "string" and m:match(c[2]:sub(2)) then
            out.ok = out.ok + 1
          else out.other = tostring(r[1]) .. ", " .. tostring(m) end
          -- and once what the call dropped is collected: a half-made set must not close
          -- a descriptor it never held
          collectgarbage()
          collectgarbage()
          local after = nfds() - before
          if r.fds ~= 0 or after ~= 0 then out.left = string.format("k=%d: %d fds, %d collected", k, r.fds, after) end
          if out.raised or out.left or out.other or r.fired == 0 then break end
        end
        emit(out)
      end
      S:close()
    ]])
    assert.are.equal(0, rc, err)
    assert.are.equal(6, #recs, err)
    for _, o in ipairs(recs) do
      assert.is_nil(o.raised, "call " .. o.i .. " raised " .. tostring(o.raised))
      assert.is_nil(o.left, "call " .. o.i .. " left " .. tostring(o.left))
      assert.is_nil(o.other, "call " .. o.i .. " gave " .. tostring(o.other))
      assert.is_true(o.ok >= 1, "call " .. o.i .. " never completed")
      assert.is_true(o.oom >= 1, "call " .. o.i .. " met no failing allocation")
    end
  end)
end)
