-- Recipe: run a command, read its output and its exit status.
--   lua5.1 examples/run_command.lua
local rw = require "runwright"

-- OUTPUT captures standard output (up to 16 KiB by default), TRIMEND drops the final newline.
local status, out = rw.invoke(rw.OUTPUT + rw.TRIMEND, "uname", "-sm")
local ok, code = rw.exited(status)
print(("uname -sm -> output %q, exited normally: %s, exit code %d"):format(out, tostring(ok), code))
assert(ok and code == 0)

-- A command that fails: the exit code comes from exited, never from the raw status.
status = rw.invoke(0, "sh", "-c", "exit 3")
ok, code = rw.exited(status)
print(("sh -c 'exit 3' -> exited normally: %s, exit code %d"):format(tostring(ok), code))
assert(ok and code == 3)

-- A command ended by a signal: exited says no, signaled names the signal.
status = rw.invoke(0, "sh", "-c", "kill -TERM $$")
local bysignal, signal = rw.signaled(status)
print(("sh -c 'kill -TERM $$' -> ended by signal: %s, signal %d"):format(tostring(bysignal), signal))
assert(bysignal and signal == 15)

-- A program that cannot be started still gives a status: exit code 91 (and a line on stderr).
status = rw.invoke(rw.NOSTDIO, "/nonexistent/program")
ok, code = rw.exited(status)
print(("/nonexistent/program -> exit code %d (91: could not be executed)"):format(code))
assert(ok and code == 91)

-- Bad arguments come back as values, not errors.
local res, msg = rw.invoke(-1, "true")
print(("invoke(-1, ...) -> %s, %q"):format(tostring(res), msg))
assert(res == false)
