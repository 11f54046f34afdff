-- The runwright contender of bench/logs.lua: a log sink fed from standard input until
-- its end.   lua5.1 bench/logs_sink.lua DIR [sync]
local sv = require "runwright.supervise"
local dir = assert(arg[1], "usage: logs_sink.lua DIR [sync]")
local sink = assert(sv.log(dir, { stamp = "tai64n", size = 1000000, keep = 100, sync = arg[2] == "sync" }))
assert(sink:attach(0))
local ended = false
while not ended do
  for _, e in ipairs(assert(sv.wait(-1, sink))) do
    assert(not e.error, e.error)
    ended = ended or e.ended
  end
end
assert(sink:close())
