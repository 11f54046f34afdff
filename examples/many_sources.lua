-- Recipe: one wait for many sources, kept in a wait set between waits.
--   lua5.1 examples/many_sources.lua
-- It starts eight workers that each write a line after a delay of their own and end, and one
-- that ignores SIGTERM, which it stops without blocking once the workers are done. SIGINT or
-- SIGTERM stops them all the same way.
local rw = require "runwright"
local S = require "runwright.supervise"

-- The set holds its sources between waits: a wait costs the same whatever their number.
local all = assert(S.set())
local sigs = assert(S.signals("INT", "TERM"))
assert(all:add(sigs))

local children, readers = {}, {} -- pid -> { name, child }; pipe descriptor -> { name, reader }
local function launch(name, script)
  local child = assert(S.start { "sh", "-c", script, stdout = "pipe", stdin = "null" })
  local fd = child:fd("stdout")
  local reader = assert(S.lines(fd))
  children[child:pid()], readers[fd] = { name = name, child = child }, { name = name, reader = reader }
  assert(all:add(child, reader))
end
for i = 1, 8 do launch("worker" .. i, ("sleep 0.%d; echo 'worker%d done'"):format(i, i)) end
-- It says so once its trap is set: a TERM before that would end it.
launch("stubborn", "trap '' TERM; echo 'ignoring SIGTERM'; exec sleep 60")
print(("%d sources in the set"):format(all:count()))

-- SIGTERM now, SIGKILL from the waits 300 ms later if it is still there.
local function stop_all()
  for _, c in pairs(children) do
    local ok, err = c.child:terminate(300)
    print(c.name .. ": " .. (ok and "sent SIGTERM" or err))
  end
end

local workers, trapped, stopping = 8, false, false

-- Every whole line the reader has; the end of its pipe takes it out of the set.
local function drain(r)
  while true do
    local line, err = r.reader:read()
    if line == false then return end
    if line == nil then
      if err then error(err) end
      all:remove(r.reader)
      r.reader:close()
      return true
    end
    print(r.name .. " says: " .. line)
    if line == "ignoring SIGTERM" then trapped = true end
  end
end

local started = rw.uptimsec()
while all:count() > 1 do -- the signal set stays
  local events = assert(S.wait(5000, all))
  assert(#events > 0, "nothing happened within 5 s")
  for _, e in ipairs(events) do
    if e.kind == "lines" then
      local r = readers[e.fd]
      if drain(r) then readers[e.fd] = nil end
    elseif e.kind == "exit" then
      local c = children[e.pid]
      local normal, code = rw.exited(e.status)
      local _, signal = rw.signaled(e.status)
      print(("%s: ended after %d ms, %s"):format(c.name, rw.uptimsec() - started,
        normal and "exit code " .. code or "signal " .. signal))
      c.child:close()
      children[e.pid] = nil
      if c.name == "stubborn" then assert(signal == 9, "stubborn not killed") else workers = workers - 1 end
    elseif e.kind == "signal" then
      stopping = true
      stop_all()
    end
  end
  if workers == 0 and trapped and not stopping then
    stopping = true
    stop_all()
  end
end
assert(workers == 0 and next(children) == nil and next(readers) == nil)
print("every source done")
