-- runwright.supervise watch sets: the bound on compiling their pattern, and what a
-- failing allocation leaves behind.
local rw = require "runwright"
local H = require "helpers"
local sv = require "runwright.supervise"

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
          local r = faulted(alloc_fails(k), c[1])
          local m = r[2]
          if r.err then out.raised = r.err
          elseif r[1] == nil and m == "Error, out of memory" then out.oom = out.oom + 1
          elseif r[1] ~= nil and not c[2] then out.ok = out.ok + 1
          elseif r[1] == nil and c[2] and type(m) == "string" and m:match(c[2]:sub(2)) then
            out.ok = out.ok + 1
          else out.other = tostring(r[1]) .. ", " .. tostring(m) end
          if r.fds ~= 0 then out.left = string.format("k=%d: %d fds", k, r.fds) end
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
