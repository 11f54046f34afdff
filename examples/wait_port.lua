-- Recipe: wait until a TCP port accepts connections, with a deadline.
--   lua5.1 examples/wait_port.lua HOST PORT [SECONDS]
-- Without arguments it starts a small listener of its own (needs luaposix) that binds a
-- port at once but only accepts connections a second later, and waits for that.
local rw = require "runwright"

-- Tries every 200 ms until the port connects or the deadline (uptimsec: milliseconds of the
-- boot-time clock, which wall-clock changes do not move) has passed.
local function wait_port(host, port, seconds)
  local deadline = rw.uptimsec() + seconds * 1000
  local refusals = 0
  repeat
    local connected, refused = rw.tcpcheck(host, port, 500)
    if connected then return true, refusals end
    if refused then refusals = refusals + 1 end  -- nothing listens yet
    rw.msleep(200)
  until rw.uptimsec() >= deadline
  return false, refusals
end

if arg[1] then
  local up, refusals = wait_port(arg[1], tonumber(arg[2]), tonumber(arg[3]) or 30)
  print(("%s:%s %s (%d refusals)"):format(arg[1], arg[2], up and "is up" or "did not come up", refusals))
  os.exit(up and 0 or 1)
end

-- The demo's listener: another interpreter, which prints its port, then listens a second later.
local listener = [[
local socket = require "posix.sys.socket"
local unistd = require "posix.unistd"
local time = require "posix.time"
local s = assert(socket.socket(socket.AF_INET, socket.SOCK_STREAM, 0))
assert(socket.bind(s, { family = socket.AF_INET, addr = "127.0.0.1", port = 0 }))
print(socket.getsockname(s).port)
io.stdout:flush()
time.nanosleep({ tv_sec = 1, tv_nsec = 0 })
assert(socket.listen(s, 4))
local c = socket.accept(s)
if c then unistd.close(c) end
]]
local pid, fd = rw.invoke(rw.NOWAIT + rw.OUTPUT, arg[-1], "-e", listener)
assert(pid, fd)
local line = assert(rw.readfd(fd, 64))
rw.closefd(fd)
local port = assert(tonumber(line:match("^(%d+)")), "the listener gave no port: " .. line)
print(("listener %d bound 127.0.0.1:%d; waiting for it to accept"):format(pid, port))
local up, refusals = wait_port("127.0.0.1", port, 30)
print(("127.0.0.1:%d %s after %d refusals"):format(port, up and "is up" or "did not come up", refusals))
local _, status = rw.waitpid(pid, false)
assert(up and select(2, rw.exited(status)) == 0)
