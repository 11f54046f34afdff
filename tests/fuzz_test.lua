-- The argument fuzzer (tests/fuzz/driver.lua) with a fixed seed: every function (43
-- of runwright, every function of runwright.supervise and every method of its
-- classes), thousands of random argument lists, no raised error, crash, report or leak.
local H = require "helpers"
local sv = require "runwright.supervise"

-- What the fuzzer must reach: runwright's functions less setsid and pause, whose
-- arguments are ignored, and all of the companion's, methods included, less reaper (from
-- the first one on every launch keeps a pidfd until reaped, which a run cannot tell from a leak).
local function function_count()
  local n = 43 - 1
  for _, v in pairs(sv) do if type(v) == "function" then n = n + 1 end end
  for key, mt in pairs(debug.getregistry()) do
    if type(key) == "string" and key:find("^runwright%.supervise%.") and type(mt) == "table" then
      for _ in pairs(mt.__index) do n = n + 1 end
    end
  end
  return n
end

local driver = "tests/fuzz/driver.lua"
-- memcheck runs every call some thirty times slower
local calls = os.getenv("RUNWRIGHT_CHECKER") == "memcheck" and 1500 or 20000

local function fuzz(seed, n, lua, extra)
  local lib = H.fault_lib()
  local env = lib and string.format("RUNWRIGHT_FAULTLIB=%s RUNWRIGHT_FAULT_ENV=%s ", H.shell_quote(lib),
    H.shell_quote(H.fault_env(lib))) or ""
  return H.sh(string.format("%s%s %s --seed %d --calls %d --lua %s %s", env, H.lua, driver, seed, n,
    H.shell_quote(lua or H.lua), extra or ""))
end

describe("argument fuzzing", function()
  it("calls every function with random arguments and finds nothing", function()
    local rc, out, err = fuzz(20261222, calls)
    assert.are.equal(0, rc, out .. err)
    assert.is_truthy(out:find(calls .. " calls to " .. function_count() .. " functions, 0 failures", 1, true),
      out)
    assert.is_truthy(out:find("fuzz passed", 1, true), out)
    -- every function was reached
    for name, n in out:match("calls: ([^\n]*)"):gmatch("([%w.:]+)=(%d+)") do
      assert.is_true(tonumber(n) > 0, name)
    end
  end)

  it("finds nothing either when every other call meets a system failure", function()
    if not H.fault_lib() then
      pending("needs the fault interposer")
      return
    end
    local n = math.floor(calls / 2)
    local rc, out, err = fuzz(20261223, n, nil, "--faults")
    assert.are.equal(0, rc, out .. err)
    assert.is_truthy(out:find(n .. " calls to " .. function_count() .. " functions, 0 failures", 1, true), out)
    assert.is_truthy(out:find("calls with faults", 1, true), out)
  end)

  it("reports a descriptor that a call leaves open, naming the call", function()
    local lib = H.fault_lib()
    if not lib then return end
    -- every close of the module fails: the draws that open the device leak it
    local lua = string.format("env %s %s", H.fault_env(lib, { RW_FAULT = "close:*:EIO" }), H.lua)
    local rc, out = fuzz(7, 200, lua, "--only random,randstr")
    assert.are_not.equal(0, rc)
    assert.is_truthy(out:match("FAIL descriptor %d+ %(/dev/urandom%) left open by call %d+: rand"), out)
    assert.is_truthy(out:find("FUZZ FAILED (seed 7, calls 200)", 1, true), out)
  end)
end)
