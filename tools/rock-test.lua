-- `luarocks test`: loads the module installed by `luarocks make` and runs a command with it.
-- It needs nothing beyond the interpreter; the test matrix is `make check`.
local ok, rw = pcall(require, "runwright")
if not ok then
  -- the trees LuaRocks is set up with (a --tree needs `eval "$(luarocks path --tree T)"`)
  pcall(require, "luarocks.loader")
  ok, rw = pcall(require, "runwright")
end
if not ok then
  io.stderr:write("runwright is not installed in this tree: run `luarocks make` first\n", rw, "\n")
  os.exit(1)
end
local n = 0
for _ in pairs(rw) do n = n + 1 end
assert(n == 70, "the module table has " .. n .. " fields, not 70")
local status, out = rw.invoke(rw.OUTPUT + rw.TRIMEND, "echo", "hello")
local exited, code = rw.exited(status)
assert(exited == true and code == 0 and out == "hello",
  ("echo hello: %s %s %q"):format(tostring(exited), tostring(code), tostring(out)))
print("runwright loads and runs commands (70 fields)")
