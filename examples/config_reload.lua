-- Recipe: react when a configuration file changes.
--   lua5.1 examples/config_reload.lua [CONFIG]
-- Without an argument it makes a config of its own and changes it twice in the background.
local rw = require "runwright"

local path = arg[1]
local demo = not path
local dir
if demo then
  dir = ("%s/runwright-example-%s"):format(os.getenv("TMPDIR") or "/tmp",
    rw.randstr(8, "abcdefghijklmnopqrstuvwxyz0123456789"))
  assert(rw.mkdir(dir, 448) == 0)
  path = dir .. "/app.conf"
  local f = assert(io.open(path, "w"))
  f:write("level=1\n")
  f:close()
end
local folder, name = path:match("^(.*)/([^/]+)$")
if not folder then folder, name = ".", path end

-- Editors and deploy tools often replace a file by renaming a new one over it, which a watch
-- on the file itself misses: watch its folder for files closed after writing or moved in,
-- and keep only events naming our file (a POSIX extended regular expression).
local mask = rw.IN_CLOSE_WRITE + rw.IN_MOVED_TO
local pattern = "^" .. name:gsub("[%^%$%.%[%]%(%)%*%+%?%{%}%|\\]", "\\%0") .. "$"

local function load()
  return rw.readfile(path, rw.TRIMEND)
end

local current = assert(load())
print("config: " .. current)

if demo then
  -- two changes: one written in place, one written aside and renamed over it
  local changer = ("sleep 0.3; echo level=2 > '%s'; sleep 0.3; echo level=3 > '%s.new'; mv '%s.new' '%s'")
    :format(path, path, path, path)
  assert(rw.invoke(rw.NOWAIT, "sh", "-c", changer))
end

-- Each watchfile call is one-shot and sees only what happens while it waits, so the file is
-- read again after every wait, time-outs included: a change between two waits is not lost.
local deadline = rw.uptimsec() + 30000
while rw.uptimsec() < deadline do
  local count, err = rw.watchfile(mask, 1000, pattern, folder)
  if count == nil or count == -1 then error(err) end
  local now = load()
  if now and now ~= current then
    current = now
    print("config changed: " .. current .. " (reloading)")
    if demo and current == "level=3" then break end
  end
end

if demo then
  rw.waitpid(-1, false)
  rw.unlink(path)
  rw.unlink(dir)
  assert(current == "level=3", "last config seen: " .. current)
end
