-- Recipe: read a child's output line by line in Lua without ever blocking the loop.
--   lua5.1 examples/filter_lines.lua
-- It starts a shell that writes five lines, one of them in two writes a moment apart, keeps
-- those that begin with "error:" and checks that each came whole.
local rw = require "runwright"
local S = require "runwright.supervise"

local child = assert(S.start { "sh", "-c", [[
echo "info: starting"
printf "error: disk "; sleep 0.2; echo "full"
echo "info: retrying"
echo "error: disk still full"
echo "info: done"]], stdout = "pipe", stdin = "null" })

-- The reader reads a duplicate of its own: the child's end of the pipe may go at once.
local reader = assert(S.lines(child:fd("stdout")))
child:closefd("stdout")
print(("started pid %d; reading its output line by line"):format(child:pid()))

local kept, seen = {}, 0

-- Takes every whole line there is; true once the writer is gone and all of it is read.
local function drain()
  while true do
    local line, err = reader:read()
    if line == false then return false end -- the rest of a line is still to come
    if line == nil then
      if err then error(err) end
      return true
    end
    seen = seen + 1
    if line:match("^error: ") then kept[#kept + 1] = line end
  end
end

local ended, status = false, nil
while not ended or status == nil do
  local events = assert(S.wait(5000, not ended and reader or nil, status == nil and child or nil))
  assert(#events > 0, "nothing happened within 5 s")
  for _, e in ipairs(events) do
    if e.kind == "lines" then ended = drain() end
    if e.kind == "exit" then status = e.status end
  end
end
reader:close()
child:close()

for _, line in ipairs(kept) do print("kept: " .. line) end
local normal, code = rw.exited(status)
print(("%d lines read, %d kept; the writer exited normally %s, code %d"):format(seen, #kept, tostring(normal), code))
assert(seen == 5 and #kept == 2 and kept[1] == "error: disk full" and kept[2] == "error: disk still full")
assert(normal and code == 0)
