-- Runs a few commands with runwright.invoke and shows what came back.
local rw = require "runwright"

local status, out = rw.invoke(rw.OUTPUT + rw.TRIMEND, "uname", "-sm")
print(("uname -sm -> status %d, output %q"):format(status, out))

status = rw.invoke(0, "sh", "-c", "exit 3")
print(("sh -c 'exit 3' -> status %d (exit code %d)"):format(status, math.floor(status / 256)))
