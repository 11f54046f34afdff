-- docs/platform.lua, the oldest C library and kernel each build needs, as Markdown (for
-- tools/gendocs.lua), and its check against built modules:
--   lua5.1 tools/platform.lua --check ARCH=runwright.so ...   exits 1 when a figure is wrong
local M = {}

function M.load(docs_dir)
  local chunk, err = loadfile(docs_dir .. "/platform.lua")
  if not chunk then return nil, err end
  return chunk()
end

local function cell(s) return (s:gsub("|", "\\|")) end

-- Markdown lines, without a heading; wrap(text) gives the lines of a paragraph.
function M.render(p, wrap)
  local out = {}
  local function put(s) out[#out + 1] = s or "" end
  put("| Build | Oldest C library | Oldest kernel |")
  put("|---|---|---|")
  for _, b in ipairs(p.builds) do
    put(("| %s | glibc %s | Linux %s |"):format(cell(b.name), b.glibc, b.kernel))
  end
  put()
  for _, n in ipairs(p.notes) do
    for _, l in ipairs(wrap(n)) do put(l) end
    put()
  end
  put("| Feature | Used by | Without it |")
  put("|---|---|---|")
  for _, f in ipairs(p.fallbacks) do put(("| %s | %s | %s |"):format(cell(f[1]), cell(f[2]), cell(f[3]))) end
  put()
  return out
end

-- true when version text a is newer than b ("2.34" > "2.4")
local function newer(a, b)
  local x, y = {}, {}
  for n in a:gmatch("%d+") do x[#x + 1] = tonumber(n) end
  for n in b:gmatch("%d+") do y[#y + 1] = tonumber(n) end
  for i = 1, math.max(#x, #y) do
    local p, q = x[i] or 0, y[i] or 0
    if p ~= q then return p > q end
  end
  return false
end

local function glibc_floor(so)
  local f = assert(io.popen("objdump -T '" .. so:gsub("'", "'\\''") .. "' 2>/dev/null"))
  local best
  for v in f:read("*a"):gmatch("GLIBC_([%d%.]+)") do
    if not best or newer(v, best) then best = v end
  end
  f:close()
  return best
end

if arg and arg[0] and arg[0]:match("platform%.lua$") and arg[1] == "--check" then
  local root = arg[0]:match("^(.*)/tools/[^/]*$") or "."
  local p = assert(M.load(root .. "/docs"))
  local want, bad = {}, 0
  for _, b in ipairs(p.builds) do want[b.arch] = b.glibc end
  for i = 2, #arg do
    local arch, so = arg[i]:match("^([^=]+)=(.+)$")
    local got = glibc_floor(so)
    if not want[arch] then
      print(arch .. ": not in docs/platform.lua"); bad = bad + 1
    elseif got ~= want[arch] then
      print(("%s: %s asks for glibc %s, docs/platform.lua says %s: update it and run "
        .. "lua5.1 tools/gendocs.lua"):format(arch, so, tostring(got), want[arch]))
      bad = bad + 1
    else
      print(("%s: glibc %s, as documented"):format(arch, got))
    end
  end
  os.exit(bad == 0 and 0 or 1)
end

return M
