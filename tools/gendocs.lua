-- Renders the runwright reference (docs/reference.md) and the Lua language-server definition
-- files (docs/runwright.d.lua, and one per companion module, docs/runwright.supervise.d.lua)
-- from docs/reference.lua. Plain Lua 5.1.
--
--   lua5.1 tools/gendocs.lua              write both files into docs/
--   lua5.1 tools/gendocs.lua --out DIR    write them into DIR instead
--   lua5.1 tools/gendocs.lua --check DIR  render into DIR, compare with docs/, and compare the
--                                         reference with the loaded modules (LUA_CPATH must
--                                         find runwright.so); exits 1 on any difference

local root = (arg and arg[0] or ""):match("^(.*)/tools/[^/]*$") or "."
local docs_dir = root .. "/docs"
local MD_NAME = "reference.md"
-- One definition file per module: the language server maps a file to one require name.
local function def_name(m) return m.module .. ".d.lua" end
local WIDTH = 100

local problems = {}
local function problem(fmt, ...) problems[#problems + 1] = string.format(fmt, ...) end

local function die(msg)
  io.stderr:write("gendocs: ", msg, "\n")
  os.exit(1)
end

---------------------------------------------------------------------------------------------
-- Loading and validating the source
---------------------------------------------------------------------------------------------

local function load_reference()
  local chunk, err = loadfile(docs_dir .. "/reference.lua")
  if not chunk then die(err) end
  local ok, ref = pcall(chunk)
  if not ok or type(ref) ~= "table" then die("docs/reference.lua: " .. tostring(ref)) end
  return ref
end

local KNOWN_TYPES = {
  integer = true, number = true, string = true, boolean = true, table = true, any = true,
  ["nil"] = true, ["true"] = true, ["false"] = true, ["string[]"] = true,
  ["(string|number)[]"] = true,
}

-- "a|b?" -> { "a", "b" }, optional
local function split_type(t)
  local optional = t:sub(-1) == "?"
  if optional then t = t:sub(1, -2) end
  local parts = {}
  if KNOWN_TYPES[t] then
    parts[1] = t
  else
    for p in t:gmatch("[^|]+") do parts[#parts + 1] = p end
  end
  return parts, optional
end

-- A result shape: "" (nothing), or values separated by commas, each "name: type",
-- "name: type..." (any number of such values), or a literal nil, true, false or integer.
local function parse_shape(shape, where)
  local values = {}
  if shape == "" then return values end
  for item in (shape .. ","):gmatch("%s*(.-)%s*,") do
    local name, ty = item:match("^([%a_][%w_]*):%s*(.+)$")
    local v
    if name then
      local variadic = ty:sub(-3) == "..."
      if variadic then ty = ty:sub(1, -4) end
      v = { name = name, type = ty, variadic = variadic }
    elseif item == "nil" or item == "true" or item == "false" then
      v = { literal = item, type = item }
    elseif item:match("^%-?%d+$") then
      v = { literal = item, type = "integer" }
    else
      problem("%s: cannot read result value %q", where, item)
      v = { literal = item, type = "any" }
    end
    for _, p in ipairs(split_type(v.type)) do
      if not KNOWN_TYPES[p] then problem("%s: unknown type %q", where, p) end
    end
    values[#values + 1] = v
  end
  return values
end

local FIELDS = {
  name = "string", family = "string", summary = "string", signature = "string", class = "string",
  params = "table", forms = "table", stack = "number", results = "table", failures = "table",
  stderr = "table", blocks = "string", flags = "table", notes = "table",
}

-- The function's key in its module: "name", or "class:name" for a method.
local function key(f) return f.class and (f.class .. ":" .. f.name) or f.name end

local function validate(ref)
  local families = {}
  for _, f in ipairs(ref.families) do families[f.id] = f end
  local classes = {}
  for _, c in ipairs(ref.classes or {}) do
    classes[c.id] = c
    KNOWN_TYPES[c.id] = true
  end
  local seen = {}
  for i, f in ipairs(ref.functions) do
    local where = (ref.var or ref.module) .. " function " .. tostring(f.name and key(f) or i)
    for k, v in pairs(f) do
      if not FIELDS[k] then problem("%s: unknown field %q", where, tostring(k))
      elseif type(v) ~= FIELDS[k] then problem("%s: field %s should be a %s", where, k, FIELDS[k])
      end
    end
    for _, k in ipairs({ "name", "family", "summary", "params", "results" }) do
      if f[k] == nil then problem("%s: missing %s", where, k) end
    end
    if f.name then
      if seen[key(f)] then problem("%s: documented twice", where) end
      seen[key(f)] = true
    end
    if f.class and not classes[f.class] then problem("%s: unknown class %q", where, f.class) end
    if f.family and not families[f.family] then problem("%s: unknown family %q", where, f.family) end
    for _, p in ipairs(f.params or {}) do
      if type(p[1]) ~= "string" or type(p[2]) ~= "string" or type(p[3]) ~= "string" then
        problem("%s: a parameter needs a name, a type and a text", where)
      else
        for _, t in ipairs(split_type(p[2])) do
          if not KNOWN_TYPES[t] then problem("%s: parameter %s has unknown type %q", where, p[1], t) end
        end
      end
    end
    f.parsed = {}
    for j, r in ipairs(f.results or {}) do
      if type(r[1]) ~= "string" or type(r[2]) ~= "string" then
        problem("%s: result %d needs a shape and a text", where, j)
      else
        f.parsed[j] = parse_shape(r[1], where)
      end
    end
    for j, row in ipairs(f.failures or {}) do
      if type(row[1]) ~= "string" or type(row[2]) ~= "string" then
        problem("%s: failure %d needs a condition and results", where, j)
      end
    end
  end
  for _, c in ipairs(ref.constants) do
    if seen[c[1]] then problem("constant %s: name used twice", c[1]) end
    seen[c[1]] = true
    if type(c[2]) ~= "number" or type(c[3]) ~= "string" then
      problem("constant %s: needs a value and a text", tostring(c[1]))
    end
  end
  for _, comp in ipairs(ref.companions or {}) do validate(comp) end
end

---------------------------------------------------------------------------------------------
-- Text helpers
---------------------------------------------------------------------------------------------

-- Data holds messages as the module writes them; a line feed is shown as \n.
local function shown(s) return (s:gsub("\n", "\\n")) end

-- Words, keeping each code span whole so that no line break falls inside one.
local function words(text)
  local list, open = {}, false
  for word in text:gmatch("%S+") do
    if open then list[#list] = list[#list] .. " " .. word else list[#list + 1] = word end
    local _, ticks = word:gsub("`", "")
    if ticks % 2 == 1 then open = not open end
  end
  return list
end

local function wrap(text, width, prefix)
  prefix = prefix or ""
  local lines, line = {}, nil
  for _, word in ipairs(words(text)) do
    if not line then
      line = prefix .. word
    elseif #line + 1 + #word > width then
      lines[#lines + 1] = line
      line = prefix .. word
    else
      line = line .. " " .. word
    end
  end
  lines[#lines + 1] = line or prefix
  return lines
end

local function cell(s) return (s:gsub("|", "\\|")) end

local function signature(f)
  if f.signature then return f.signature end
  local names = {}
  for _, p in ipairs(f.params) do names[#names + 1] = p[1] end
  return f.name .. "(" .. table.concat(names, ", ") .. ")"
end

local function hex(v)
  if v < 0 then v = v + 4294967296 end
  return string.format("0x%x", v)
end

local TYPE_WORDS = {
  ["(string|number)[]"] = "table of strings or numbers",
  ["string[]"] = "table of strings",
  ["any"] = "any value",
}

local function type_words(t)
  local parts, optional = split_type(t)
  local out = {}
  for _, p in ipairs(parts) do
    if p == "nil" or p == "true" or p == "false" then
      out[#out + 1] = "`" .. p .. "`"
    else
      out[#out + 1] = TYPE_WORDS[p] or p
    end
  end
  local s = table.concat(out, " or ")
  if optional then s = s .. ", optional" end
  return s
end

local function shape_words(values)
  if #values == 0 then return "nothing" end
  local out = {}
  for _, v in ipairs(values) do
    if v.literal then
      out[#out + 1] = "`" .. v.literal .. "`"
    elseif v.variadic then
      out[#out + 1] = "`" .. v.name .. "...` (each " .. type_words(v.type) .. ")"
    else
      out[#out + 1] = "`" .. v.name .. "` (" .. type_words(v.type) .. ")"
    end
  end
  return table.concat(out, ", ")
end

local function message_words(row)
  if not row[3] then return "" end
  local s = "`" .. shown(row[3]) .. "`"
  if row[4] then s = s .. " (" .. row[4] .. ")" end
  return s
end

---------------------------------------------------------------------------------------------
-- Markdown
---------------------------------------------------------------------------------------------

-- Anchor of a function: its name, or for a companion module prefix-name and
-- prefix-class-name for a method.
local function anchor(ref, f)
  local p = ref.anchor and (ref.anchor .. "-") or ""
  return p .. (f.class and (f.class .. "-") or "") .. f.name
end

local function heading(ref, f)
  if f.signature then
    if ref.var and not f.class then return ref.var .. "." .. f.signature end
    return f.signature
  end
  return (ref.var and not f.class and (ref.var .. ".") or "") .. signature(f)
end

local function render_markdown(ref)
  local out = {}
  local function put(s) out[#out + 1] = s or "" end
  local function para(text) for _, l in ipairs(wrap(text, WIDTH)) do put(l) end put() end
  local function bullet(text)
    local lines = wrap(text, WIDTH - 2)
    for i, l in ipairs(lines) do put((i == 1 and "- " or "  ") .. l) end
  end

  local function label(m, f)
    return m.var and ((f.class and (f.class .. ":") or (m.var .. ".")) .. f.name) or f.name
  end

  local function contents(m)
    for _, fam in ipairs(m.families) do
      local names = {}
      for _, f in ipairs(m.functions) do
        if f.family == fam.id then
          names[#names + 1] = "[`" .. label(m, f) .. "`](#" .. anchor(m, f) .. ")"
        end
      end
      bullet("[" .. fam.title .. "](#" .. fam.id .. "): " .. table.concat(names, ", "))
    end
  end

  local function index(m)
    put("| Function | Summary |")
    put("|---|---|")
    for _, f in ipairs(m.functions) do
      put("| [`" .. cell(heading(m, f)) .. "`](#" .. anchor(m, f) .. ") | " .. cell(f.summary) .. " |")
    end
    put()
  end

  -- The families and their functions, headings at level h.
  local function body(m, h)
    local H = string.rep("#", h)
    for _, fam in ipairs(m.families) do
      put('<a id="' .. fam.id .. '"></a>')
      put()
      put(H .. " " .. fam.title)
      put()
      para(fam.text)
      for _, f in ipairs(m.functions) do
        if f.family == fam.id then
          put('<a id="' .. anchor(m, f) .. '"></a>')
          put()
          put(H .. "# " .. heading(m, f))
          put()
          para(f.summary)
          for _, form in ipairs(f.forms or {}) do
            para("Also `" .. form[1] .. "`: " .. form[3])
          end

          put("**Arguments**")
          put()
          local any = false
          local function params(list)
            for _, p in ipairs(list) do
              any = true
              bullet("`" .. p[1] .. "` (" .. type_words(p[2]) .. "): " .. p[3])
            end
          end
          params(f.params)
          for _, form in ipairs(f.forms or {}) do
            local extra = {}
            for _, p in ipairs(form[2]) do
              local known = false
              for _, q in ipairs(f.params) do if q[1] == p[1] then known = true end end
              if not known then extra[#extra + 1] = p end
            end
            params(extra)
          end
          if not any then put("None.") end
          put()

          put("**Results**")
          put()
          put("| Values | When |")
          put("|---|---|")
          for j, r in ipairs(f.results) do
            put("| " .. cell(shape_words(f.parsed[j])) .. " | " .. cell(r[2]) .. " |")
          end
          if f.stack then
            put("| nothing | the interpreter cannot grant " .. f.stack ..
                " stack slots (Lua is out of memory) |")
          end
          put()

          if f.failures and #f.failures > 0 then
            put("**Failures**")
            put()
            put("| When | Results | Message |")
            put("|---|---|---|")
            for _, row in ipairs(f.failures) do
              put("| " .. cell(row[1]) .. " | " .. cell(row[2]) .. " | " .. cell(message_words(row)) .. " |")
            end
            put()
          end

          if f.flags then
            put(m.var and "**Fields**" or "**Flags**")
            put()
            put(m.var and "| Field | Effect |" or "| Flag | Effect |")
            put("|---|---|")
            for _, fl in ipairs(f.flags) do
              local flag, value = fl[1]:match("^(%S+) (%(.*%))$")
              local text = flag and ("`" .. flag .. "` " .. value) or ("`" .. fl[1] .. "`")
              put("| " .. cell(text) .. " | " .. cell(fl[2]) .. " |")
            end
            put()
          end

          if f.stderr then
            put("**Standard error**")
            put()
            for _, s in ipairs(f.stderr) do bullet("`" .. shown(s[1]) .. "`: " .. s[2]) end
            put()
          end

          if f.blocks then para("**Blocking.** " .. f.blocks) end

          if f.notes then
            put("**Notes**")
            put()
            for _, n in ipairs(f.notes) do bullet(n) end
            put()
          end
        end
      end
    end
  end

  put("# " .. ref.module .. " reference")
  put()
  put("<!-- Generated by tools/gendocs.lua from docs/reference.lua: edit that file, not this one. -->")
  put()
  for _, p in ipairs(ref.intro) do para(p) end

  put("## Contents")
  put()
  contents(ref)
  bullet("[Constants](#constants)")
  bullet("[Conventions](#conventions)")
  for _, m in ipairs(ref.companions or {}) do
    bullet("[The companion module `" .. m.module .. "`](#" .. m.anchor .. ")")
  end
  put()

  put("## Function index")
  put()
  index(ref)

  put('<a id="conventions"></a>')
  put()
  put("## Conventions")
  put()
  for _, c in ipairs(ref.conventions) do para("**" .. c[1] .. ".** " .. c[2]) end

  put('<a id="constants"></a>')
  put()
  put("## Constants")
  put()
  put("Integer fields of the module table, in the order the module stores them.")
  put()
  put("| Name | Value | Hex | Meaning |")
  put("|---|---|---|---|")
  for _, c in ipairs(ref.constants) do
    put(string.format("| `%s` | %d | %s | %s |", c[1], c[2], hex(c[2]), cell(c[3])))
  end
  put()

  body(ref, 2)

  for _, m in ipairs(ref.companions or {}) do
    put('<a id="' .. m.anchor .. '"></a>')
    put()
    put("## The companion module `" .. m.module .. "`")
    put()
    for _, p in ipairs(m.intro) do para(p) end
    put("**Contents**")
    put()
    contents(m)
    put()
    index(m)
    put("### Conventions of `" .. m.module .. "`")
    put()
    for _, c in ipairs(m.conventions) do para("**" .. c[1] .. ".** " .. c[2]) end
    if m.classes and #m.classes > 0 then
      put("**Objects**")
      put()
      put("| Type | Class | Made by |")
      put("|---|---|---|")
      for _, c in ipairs(m.classes) do
        put("| `" .. c.id .. "` | " .. cell(c.title) .. " | " .. cell(c.text) .. " |")
      end
      put()
    end
    body(m, 3)
  end

  while out[#out] == "" do out[#out] = nil end
  return table.concat(out, "\n") .. "\n"
end

---------------------------------------------------------------------------------------------
-- Language-server definitions
---------------------------------------------------------------------------------------------

-- Union of the types at each result position, over every shape.
local function result_columns(shapes)
  local cols, width = {}, 0
  for _, s in ipairs(shapes) do if #s > width then width = #s end end
  for i = 1, width do
    local col = { types = {}, order = {}, names = {}, variadic = false }
    local function add(t)
      if not col.types[t] then col.types[t] = true; col.order[#col.order + 1] = t end
    end
    for _, s in ipairs(shapes) do
      local v = s[i]
      if not v then
        if #s > 0 and not (s[#s] and s[#s].variadic and #s < i) then add("nil") end
      else
        for _, p in ipairs(split_type(v.type)) do add(p) end
        if v.variadic then col.variadic = true end
        if v.name then
          local dup = false
          for _, n in ipairs(col.names) do if n == v.name then dup = true end end
          if not dup then col.names[#col.names + 1] = v.name end
        end
      end
    end
    cols[i] = col
    if col.variadic then break end
  end
  return cols
end

-- Class ids of the module being rendered, as the language server's class names.
local class_names = {}

local function union(col)
  local t = col.types
  local list, has_nil = {}, false
  local bool = t.boolean or (t["true"] and t["false"])
  for _, p in ipairs(col.order) do
    if p == "nil" then
      has_nil = true
    elseif (p == "true" or p == "false") and bool then
      if not t.boolean then
        t.boolean = true
        list[#list + 1] = "boolean"
      end
    else
      list[#list + 1] = class_names[p] or p
    end
  end
  local s = table.concat(list, "|")
  if s == "" then return "nil" end
  if has_nil then s = (#list == 1 and s:find("[%[|]") == nil) and s .. "?" or s .. "|nil" end
  return s
end

local function column_name(col, i)
  if #col.names == 0 then
    for t in pairs(col.types) do
      if t ~= "boolean" and t ~= "true" and t ~= "false" and t ~= "nil" then
        return i == 1 and "result" or "value" .. i
      end
    end
    return "ok"
  end
  local names = {}
  for j = 1, math.min(#col.names, 3) do names[j] = col.names[j] end
  return table.concat(names, "_or_")
end

local function ls_param_type(t)
  local parts = split_type(t)
  for i, p in ipairs(parts) do parts[i] = class_names[p] or p end
  return table.concat(parts, "|")
end

local function render_definitions(ref)
  local out = {}
  local function put(s) out[#out + 1] = s or "" end
  -- Bullets get a hanging indent; annotations stay on one line, as the language server
  -- reads them.
  local function doc(text, bullet)
    local lines = wrap(shown(text), WIDTH - (bullet and 6 or 3))
    for i, l in ipairs(lines) do
      put("---" .. (bullet and (i == 1 and " * " or "   ") or "") .. l)
    end
  end

  local var = ref.var or ref.module
  class_names = {}
  for _, c in ipairs(ref.classes or {}) do class_names[c.id] = ref.module .. "." .. c.id end

  put("---@meta " .. ref.module)
  put()
  put("-- Generated by tools/gendocs.lua from docs/reference.lua: edit that file, not this one.")
  put("-- Editor definitions for the native module: signatures, result shapes and messages.")
  put()
  doc(ref.intro[1])
  put("---@class " .. ref.module)
  put("local " .. var .. " = {}")
  put()

  for _, c in ipairs(ref.classes or {}) do
    doc("A " .. c.title .. ". " .. c.text)
    put("---@class " .. class_names[c.id])
    put("local " .. c.id .. " = {}")
    put()
  end

  for _, c in ipairs(ref.constants) do
    doc(c[3] .. " (" .. hex(c[2]) .. ")")
    put(string.format("%s.%s = %d", ref.module, c[1], c[2]))
    put()
  end

  for _, f in ipairs(ref.functions) do
    doc(f.summary)
    put("---")
    doc("Results:")
    for j, r in ipairs(f.results) do
      doc(shape_words(f.parsed[j]) .. ": " .. r[2], true)
    end
    if f.failures and #f.failures > 0 then
      put("---")
      doc("Failures:")
      for _, row in ipairs(f.failures) do
        local m = row[3] and (": " .. message_words(row)) or ""
        doc(row[1] .. " → " .. row[2] .. m, true)
      end
    end
    if f.flags then
      put("---")
      doc("Flags:")
      for _, fl in ipairs(f.flags) do doc("`" .. fl[1] .. "`: " .. fl[2], true) end
    end
    if f.blocks then
      put("---")
      doc("Blocking: " .. f.blocks)
    end
    if f.notes then
      put("---")
      for _, n in ipairs(f.notes) do doc(n, true) end
    end

    local args = {}
    for _, p in ipairs(f.params) do
      local _, optional = split_type(p[2])
      local name = p[1]
      if name ~= "..." and optional then name = name .. "?" end
      put("---@param " .. name .. " " .. ls_param_type(p[2]) .. " " .. shown(p[3]))
      args[#args + 1] = p[1]
    end
    local cols = result_columns(f.parsed)
    local rets = {}
    for i, col in ipairs(cols) do
      local u = union(col)
      rets[#rets + 1] = u
      if col.variadic then
        put("---@return " .. (u:gsub("%?$", ""):gsub("|nil$", "")) .. " ...")
      else
        put("---@return " .. u .. " " .. column_name(col, i))
      end
    end
    for _, form in ipairs(f.forms or {}) do
      local ps = {}
      for _, p in ipairs(form[2]) do
        local _, optional = split_type(p[2])
        ps[#ps + 1] = p[1] .. (optional and "?" or "") .. ": " .. ls_param_type(p[2])
      end
      local r = #rets > 0 and (": " .. table.concat(rets, ", ")) or ""
      put("---@overload fun(" .. table.concat(ps, ", ") .. ")" .. r)
    end
    local owner = f.class and (f.class .. ":") or (var .. ".")
    put("function " .. owner .. f.name .. "(" .. table.concat(args, ", ") .. ") end")
    put()
  end
  put("return " .. var)
  return table.concat(out, "\n") .. "\n"
end

---------------------------------------------------------------------------------------------
-- Files and checks
---------------------------------------------------------------------------------------------

local function write_file(path, data)
  local f, err = io.open(path, "wb")
  if not f then die(err) end
  f:write(data)
  f:close()
end

local function read_file(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local d = f:read("*a")
  f:close()
  return d
end

local function first_difference(a, b)
  local n = 1
  local ia, ib = a:gmatch("([^\n]*)\n?"), b:gmatch("([^\n]*)\n?")
  while true do
    local la, lb = ia(), ib()
    if la ~= lb then return n, la, lb end
    if la == nil then return nil end
    n = n + 1
  end
end

local function compare(fresh_path, committed_path, label)
  local fresh, committed = read_file(fresh_path), read_file(committed_path)
  if not committed then
    problem("%s is missing: run lua5.1 tools/gendocs.lua and commit it", label)
  elseif fresh ~= committed then
    local n, want, have = first_difference(fresh, committed)
    problem("%s is stale (line %s: generated %q, committed %q): run lua5.1 tools/gendocs.lua",
            label, tostring(n), tostring(want), tostring(have))
  end
end

-- The documented names against a module table (the real one, or the definition file's).
local function compare_table(ref, m, label)
  local fns, consts = {}, {}
  for _, f in ipairs(ref.functions) do if not f.class then fns[f.name] = true end end
  for _, c in ipairs(ref.constants) do consts[c[1]] = c[2] end
  local count = 0
  for k, v in pairs(m) do
    count = count + 1
    if type(v) == "function" then
      if not fns[k] then problem("%s: function %s is not in the reference", label, tostring(k)) end
    elseif type(v) == "number" then
      if consts[k] == nil then
        problem("%s: constant %s is not in the reference", label, tostring(k))
      elseif consts[k] ~= v then
        problem("%s: constant %s is %s, the reference says %s", label, k, tostring(v), tostring(consts[k]))
      end
    else
      problem("%s: field %s (%s) is not in the reference", label, tostring(k), type(v))
    end
  end
  for name in pairs(fns) do
    if type(m[name]) ~= "function" then problem("%s has no function %s", label, name) end
  end
  for name in pairs(consts) do
    if type(m[name]) ~= "number" then problem("%s has no constant %s", label, name) end
  end
  return count
end

-- The documented methods of each class against what methods(class id) lists.
local function compare_methods(ref, methods, label)
  for _, c in ipairs(ref.classes or {}) do
    local documented = {}
    for _, f in ipairs(ref.functions) do
      if f.class == c.id then documented[f.name] = true end
    end
    local have = methods(c.id)
    if not have then
      problem("%s has no class %s", label, c.id)
    else
      for name in pairs(have) do
        if not documented[name] then
          problem("%s: method %s:%s is not in the reference", label, c.id, name)
        end
      end
      for name in pairs(documented) do
        if not have[name] then problem("%s has no method %s:%s", label, c.id, name) end
      end
    end
  end
end

-- Methods of the loaded module: the __index tables of the metatables it registers
-- under the class names.
local function module_methods(ref)
  return function(id)
    local mt = debug.getregistry()[ref.module .. "." .. id]
    if type(mt) ~= "table" or type(mt.__index) ~= "table" then return nil end
    local names = {}
    for k, v in pairs(mt.__index) do if type(v) == "function" then names[k] = true end end
    return names
  end
end

-- Methods of a definition file, from its "function class:name(" lines.
local function text_methods(def)
  return function(id)
    local names, any = {}, false
    for cls, name in def:gmatch("\nfunction ([%w_]+):([%w_]+)%(") do
      if cls == id then names[name] = true; any = true end
    end
    return any and names or nil
  end
end

local function check(ref, dir, md, defs)
  write_file(dir .. "/" .. MD_NAME, md)
  compare(dir .. "/" .. MD_NAME, docs_dir .. "/" .. MD_NAME, "docs/" .. MD_NAME)
  local modules = { ref }
  for _, c in ipairs(ref.companions or {}) do modules[#modules + 1] = c end
  for i, mod in ipairs(modules) do
    local name, def = def_name(mod), defs[i]
    write_file(dir .. "/" .. name, def)
    compare(dir .. "/" .. name, docs_dir .. "/" .. name, "docs/" .. name)

    local ok, m = pcall(require, mod.module)
    if not ok or type(m) ~= "table" then
      problem("cannot load the module %s: %s", mod.module, tostring(m))
    else
      local label = mod == ref and "the module" or ("the module " .. mod.module)
      local count = compare_table(mod, m, label)
      local fields = #mod.constants
      for _, f in ipairs(mod.functions) do if not f.class then fields = fields + 1 end end
      if count ~= fields then
        problem("%s has %d fields, the reference documents %d", label, count, fields)
      end
      compare_methods(mod, module_methods(mod), label)
    end

    local chunk, err = loadstring(def, "=" .. name)
    if not chunk then
      problem("%s does not load: %s", name, err)
    else
      compare_table(mod, chunk(), name)
      compare_methods(mod, text_methods(def), name)
    end
  end
end

local function main(argv)
  local mode, dir = "write", docs_dir
  if argv[1] == "--out" or argv[1] == "--check" then
    mode = argv[1]:sub(3)
    dir = argv[2] or die("usage: gendocs.lua [--out DIR | --check DIR]")
  elseif argv[1] then
    die("usage: gendocs.lua [--out DIR | --check DIR]")
  end

  local ref = load_reference()
  validate(ref)
  if #problems == 0 then
    local md, defs = render_markdown(ref), { render_definitions(ref) }
    for _, c in ipairs(ref.companions or {}) do defs[#defs + 1] = render_definitions(c) end
    if mode == "check" then
      os.execute("mkdir -p '" .. dir:gsub("'", "'\\''") .. "'")
      check(ref, dir, md, defs)
    else
      write_file(dir .. "/" .. MD_NAME, md)
      write_file(dir .. "/" .. def_name(ref), defs[1])
      for i, c in ipairs(ref.companions or {}) do write_file(dir .. "/" .. def_name(c), defs[i + 1]) end
    end
  end
  if #problems > 0 then
    for _, p in ipairs(problems) do io.stderr:write("gendocs: ", p, "\n") end
    os.exit(1)
  end
  if mode == "check" then
    local n = 0
    for _, c in ipairs(ref.companions or {}) do n = n + #c.functions end
    print(string.format("reference: %d functions, %d constants, %d in companions, files up to date",
                        #ref.functions, #ref.constants, n))
  end
end

main(arg or {})
