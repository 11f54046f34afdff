-- Helpers of the bench harnesses (bench/run.lua, restart.lua, supervise.lua, logs.lua,
-- options.lua, waitset.lua): the clock, files, the shell, figures and the command line.
-- A harness finds it beside itself:
--
--   local here = (arg[0]:match("^(.*)/[^/]*$") or ".")
--   package.path = here .. "/?.lua;" .. package.path
--   local B = require "common"
--
-- bench/core.lua runs alone in the ARM guests and keeps its own.

local M = {}

-- luaposix's clock where it is installed: logs.lua and waitset.lua take no time through it
local have_ptime, ptime = pcall(require, "posix.time")

-- luaposix's modules by their last name: posix { "unistd", "sys.wait" } gives unistd and wait.
function M.posix(names)
  local P = {}
  for _, name in ipairs(names) do P[name:match("[^.]+$")] = require("posix." .. name) end
  return P
end

-- CLOCK_MONOTONIC, in seconds.
function M.now()
  if not have_ptime then error("posix.time (luaposix) is missing: " .. tostring(ptime), 2) end
  local t = ptime.clock_gettime(ptime.CLOCK_MONOTONIC)
  return t.tv_sec + t.tv_nsec * 1e-9
end

function M.sleep(s)
  if not have_ptime then error("posix.time (luaposix) is missing: " .. tostring(ptime), 2) end
  ptime.nanosleep({ tv_sec = math.floor(s), tv_nsec = math.floor((s % 1) * 1e9) })
end

-- The whole file, or nil where it cannot be opened.
function M.read_all(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local s = f:read("*a")
  f:close()
  return s
end

function M.write_file(path, text)
  local f = assert(io.open(path, "wb"))
  f:write(text)
  f:close()
end

function M.shell_quote(s) return "'" .. tostring(s):gsub("'", "'\\''") .. "'" end

-- os.execute as a success, under Lua 5.1 (a status) and 5.2+ (true, "exit", 0) alike.
function M.sh(cmd)
  local ok, how, code = os.execute(cmd)
  if type(ok) == "number" then return ok == 0 end
  return ok == true and how == "exit" and code == 0
end

-- The first line git says in `repo`, or nil outside a git tree.
function M.git(repo, args)
  local p = io.popen("git -C " .. M.shell_quote(repo) .. " " .. args .. " 2>/dev/null")
  local s = p:read("*l")
  p:close()
  return s
end

function M.loadavg() return ((M.read_all("/proc/loadavg") or "?"):match("^(%S+ %S+ %S+)") or "?") end

-- The second line of a report's head: what was measured, when, and how busy the machine was.
function M.source_line(revision)
  return ("source %s, %s, load average %s"):format(revision, os.date("!%Y-%m-%d %H:%M UTC"), M.loadavg())
end

function M.machine()
  local info = M.read_all("/proc/cpuinfo") or ""
  local model = info:match("model name%s*:%s*([^\n]+)") or "?"
  local cores = 0
  for _ in ("\n" .. info):gmatch("\nprocessor") do cores = cores + 1 end
  local p = io.popen("uname -r")
  local kernel = p:read("*l") or "?"
  p:close()
  return ("%s, %d cores, Linux %s"):format(model, cores, kernel)
end

-- ---------------------------------------------------------------- figures

-- The q-quantile of a sorted list, interpolated between its two nearest values.
function M.quantile(sorted, q)
  local n = #sorted
  if n == 1 then return sorted[1] end
  local pos = 1 + (n - 1) * q
  local lo = math.floor(pos)
  local hi = math.min(lo + 1, n)
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - lo)
end

-- Median and quartiles of a list left as it is.
function M.summary(values)
  local s = {}
  for i, v in ipairs(values) do s[i] = v end
  table.sort(s)
  return { med = M.quantile(s, 0.5), q1 = M.quantile(s, 0.25), q3 = M.quantile(s, 0.75), n = #s }
end

-- The middle value, or the mean of the two middle ones; 0 for an empty list.
function M.median(values)
  local s = {}
  for i, v in ipairs(values) do s[i] = v end
  table.sort(s)
  local n = #s
  if n == 0 then return 0 end
  if n % 2 == 1 then return s[(n + 1) / 2] end
  return (s[n / 2] + s[n / 2 + 1]) / 2
end

function M.fmt_ms(s) return ("%.3f ms"):format(s * 1000) end

-- A copy of the list in an order drawn from math.random: seeded by the caller, so that a
-- round's order is the same in every run.
function M.shuffled(list)
  local order = {}
  for i, v in ipairs(list) do order[i] = v end
  for i = #order, 2, -1 do
    local j = math.random(i)
    order[i], order[j] = order[j], order[i]
  end
  return order
end

-- ---------------------------------------------------------------- command line

-- Reads argv into `o` (the defaults) by `spec`: option -> function(o) for a flag, or
-- { field, WHAT, convert } for one that takes a value. WHAT names the value in the error
-- of a missing one; `convert` (tonumber...) returns nil for a bad one. `script` is where
-- the options are told.
function M.parse_args(argv, o, spec, script)
  local i = 1
  while argv[i] do
    local a = argv[i]
    local s = spec[a]
    if type(s) == "function" then
      s(o)
    elseif s then
      i = i + 1
      local what = a .. " " .. s[2]
      local v = assert(argv[i], what)
      if s[3] then v = assert(s[3](v), what) end
      o[s[1]] = v
    else
      error("unknown option " .. a .. " (see the head of " .. script .. ")", 0)
    end
    i = i + 1
  end
  return o
end

return M
