-- Recipe: take a lock so that only one instance runs at a time.
--   lua5.1 examples/single_instance.lua [LOCKFILE]
-- The script takes the lock, then starts a second copy of itself, which waits in waitlock
-- until the first lets go.
local rw = require "runwright"

local own = arg[1] == nil
local path = arg[1] or ("%s/runwright-example-%s.lock"):format(os.getenv("TMPDIR") or "/tmp",
  rw.randstr(8, "abcdefghijklmnopqrstuvwxyz0123456789"))
local second = arg[2] == "--second"

-- waitlock blocks until the lock is ours; it lasts while the descriptor stays open (or
-- until the process ends).
local fd, err = rw.waitlock(path)
assert(fd, err)

if second then
  print("second instance: got the lock")
  rw.closefd(fd)
  return
end

print("first instance: got the lock on " .. path)
-- arg[-1] is the interpreter running this script: start the second copy with it
local pid, out = rw.invoke(rw.NOWAIT + rw.OUTPUT, arg[-1], arg[0], path, "--second")
assert(pid, out)
rw.msleep(300)
assert(rw.waitpid(pid, true) == false, "the second instance ran while the lock was held")
print("first instance: the second one is waiting; releasing the lock")
rw.closefd(fd)

local said = rw.readfd(out, 4096)
rw.closefd(out)
local _, status = rw.waitpid(pid, false)
io.write("from the second instance: ", said)
assert(said == "second instance: got the lock\n" and select(2, rw.exited(status)) == 0)
if own then rw.unlink(path) end  -- a lock file is left on disk; this one was only ours
