-- Recipe: start a service in the background and read what it writes to its pipe.
--   lua5.1 examples/background.lua
local rw = require "runwright"

-- NOWAIT returns at once with the process id and, with OUTPUT, the read end of its stdout.
local pid, fd = rw.invoke(rw.NOWAIT + rw.OUTPUT, "sh", "-c",
  "for i in 1 2 3; do echo \"tick $i\"; sleep 0.2; done; echo done")
assert(pid, fd)
print(("started pid %d, reading descriptor %d"):format(pid, fd))

-- readfd blocks until the service writes; the empty string means it closed its output.
local lines = {}
while true do
  local data, err = rw.readfd(fd, 4096)
  assert(data, err)
  if data == "" then break end
  io.write("service says: ", data)
  for line in data:gmatch("[^\n]+") do lines[#lines + 1] = line end
end
rw.closefd(fd)

-- The script owns the child: reap it (false: wait) and decode its status.
local reaped, status = rw.waitpid(pid, false)
assert(reaped, status)
local ok, code = rw.exited(status)
print(("service ended: exited normally %s, code %d, %d lines"):format(tostring(ok), code, #lines))
assert(ok and code == 0 and #lines == 4 and lines[4] == "done")
