-- luacheck configuration for every Lua file of the project (`luacheck .`).
std = "lua51"
max_line_length = 140
include_files = { "**/*.lua", "*.rockspec", ".busted", ".luacheckrc" }
exclude_files = { "build*/**", ".deps/**" }

-- `table.unpack or unpack` keeps scripts portable to newer interpreters.
read_globals = { table = { fields = { "unpack" } } }

files["tests/"] = { std = "+busted" }

-- The rockspec and this file are assignments to globals that their tools read.
files["*.rockspec"] = { allow_defined_top = true, ignore = { "131" } }
files[".luacheckrc"] = { allow_defined_top = true, globals = { "files" }, ignore = { "131" } }

-- The editor definition files declare signatures only: their parameters are never used.
files["docs/runwright.d.lua"] = { unused_args = false, max_line_length = false }
-- Its classes are tables that only receive methods.
files["docs/runwright.supervise.d.lua"] = { unused_args = false, max_line_length = false, ignore = { "241" } }
