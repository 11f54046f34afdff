-- Fails when a code block of docs/cookbook.md is not, word for word, in the example script
-- the text before it names ("From `examples/x.lua`"), or when a named script is missing.
-- Usage: lua5.1 tools/cookbook-check.lua   (from the project root)
local function read(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local s = f:read("*a")
  f:close()
  return s
end

local book = assert(read("docs/cookbook.md"), "docs/cookbook.md missing")
local script, blocks, bad = nil, 0, 0
local pos = 1
while true do
  local s, e, code = book:find("```lua\n(.-)```", pos)
  if not s then break end
  for name in book:sub(pos, s):gmatch("`(examples/[%w_]+%.lua)`") do script = name end
  if not script then
    print("a code block before any named script, at byte " .. s)
    bad = bad + 1
  else
    local text = read(script)
    if not text then
      print(script .. " missing")
      bad = bad + 1
    elseif not text:find(code, 1, true) then
      print("not in " .. script .. ":\n" .. code)
      bad = bad + 1
    end
  end
  blocks = blocks + 1
  pos = e + 1
end
if blocks == 0 then bad = bad + 1; print("no code blocks") end
print(("%d blocks, %d not in their scripts"):format(blocks, bad))
os.exit(bad == 0 and 0 or 1)
