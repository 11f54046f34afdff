local rw = require "runwright"
local H = require "helpers"
local unpack = H.unpack

local function pack(...) return { n = select("#", ...), ... } end

-- Exactly one result, returned.
local function one(fn, ...)
  local r = pack(fn(...))
  assert.are.equal(1, r.n)
  return r[1]
end

-- Arguments that are no text: numbers are not converted.
local not_text = { { n = 0 }, { n = 1, nil }, { n = 1, 1 }, { n = 1, 127 }, { n = 1, true },
  { n = 1, {} }, { n = 1, "" } }

describe("isipv4 and isipv6", function()
  it("accept the literals of their own family only", function()
    local cases = {
      -- text, isipv4, isipv6
      { "192.168.1.1", true, false },
      { "127.0.0.1", true, false },
      { "0.0.0.0", true, false },
      { "255.255.255.255", true, false },
      { "256.1.1.1", false, false },
      { "1.2.3", false, false },
      { "1.2.3.4.5", false, false },
      { "1.2.3.4 ", false, false },
      { "localhost", false, false },
      { "::1", false, true },
      { "::", false, true },
      { "::ffff:192.168.1.1", false, true },
      { "2001:db8::8a2e:370:7334", false, true },
      { "2001:0db8:0000:0000:0000:0000:0000:0001", false, true },
      { "fe80::1%lo", false, false },
      { "1::2::3", false, false },
      { "12345::1", false, false },
      { "[::1]", false, false },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[2], one(rw.isipv4, c[1]), "isipv4 " .. c[1])
      assert.are.equal(c[3], one(rw.isipv6, c[1]), "isipv6 " .. c[1])
    end
  end)

  it("answer false for arguments that are no text, and look at the first argument only", function()
    for i, args in ipairs(not_text) do
      assert.is_false(one(rw.isipv4, unpack(args, 1, args.n)), "case " .. i)
      assert.is_false(one(rw.isipv6, unpack(args, 1, args.n)), "case " .. i)
    end
    assert.is_true(one(rw.isipv4, "10.0.0.1", "junk", {}))
    assert.is_false(one(rw.isipv4, 5, "10.0.0.1"))
    assert.is_true(one(rw.isipv6, "::1", false))
  end)
end)

describe("ismaskv4", function()
  local function mask_text(prefix)
    local parts = {}
    for i = 1, 4 do
      local bits = math.max(0, math.min(8, prefix - (i - 1) * 8))
      parts[i] = 256 - 2 ^ (8 - bits)
    end
    return string.format("%d.%d.%d.%d", unpack(parts))
  end

  it("gives the prefix length of every contiguous mask", function()
    for prefix = 0, 32 do
      assert.are.equal(prefix, one(rw.ismaskv4, mask_text(prefix)), mask_text(prefix))
    end
    assert.are.equal(24, one(rw.ismaskv4, "255.255.255.0"))
    assert.are.equal(31, one(rw.ismaskv4, "255.255.255.254"))
  end)

  it("gives nil for masks with a gap, other text and no text", function()
    for _, text in ipairs({ "255.0.255.0", "0.255.255.255", "255.255.255.253", "254.255.255.255",
      "0.0.0.1", "128.0.0.1", "255.255.0.255", "255.255.255", "256.0.0.0", "::", "::ffff:255.255.255.0",
      "netmask", "255.255.255.0/24" }) do
      assert.is_nil(one(rw.ismaskv4, text), text)
    end
    for i, args in ipairs(not_text) do
      assert.is_nil(one(rw.ismaskv4, unpack(args, 1, args.n)), "case " .. i)
    end
    assert.are.equal(8, one(rw.ismaskv4, "255.0.0.0", "255.255.255.255"))
  end)
end)
