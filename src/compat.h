// The few places where the Lua versions the module builds against differ (5.1 and
// LuaJIT, 5.2, 5.3, 5.4). Everything else in src/ uses calls common to all of them.
#pragma once

#include <lua.hpp>

#if !defined(LUA_VERSION_NUM) || LUA_VERSION_NUM < 501 || LUA_VERSION_NUM > 504
#error "runwright builds against the headers of Lua 5.1 (or LuaJIT) to 5.4"
#endif

namespace runwright {

// Lua 5.1's luaL_register under a name: the table already in package.loaded, else the
// global of that name (made when missing), recorded in package.loaded; the functions
// are set into it and it is left on the stack. 5.2 dropped the call; the same steps
// are made here with what remains.
inline void register_module(lua_State *L, const char *name, const luaL_Reg *fns) {
#if LUA_VERSION_NUM == 501
    luaL_register(L, name, fns);
#else
    int size = 0;
    for (const luaL_Reg *f = fns; f->name; ++f) ++size;
    luaL_getsubtable(L, LUA_REGISTRYINDEX, "_LOADED");
    lua_getfield(L, -1, name);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_pushglobaltable(L);
        lua_pushstring(L, name);
        lua_rawget(L, -2);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            lua_createtable(L, 0, size);
            lua_pushstring(L, name);
            lua_pushvalue(L, -2);
            lua_settable(L, -4);
        } else if (!lua_istable(L, -1)) {
            luaL_error(L, "name conflict for module '%s'", name);
        }
        lua_remove(L, -2);
        lua_pushvalue(L, -1);
        lua_setfield(L, -3, name);
    }
    lua_remove(L, -2);
    luaL_setfuncs(L, fns, 0);
#endif
}

// fn(L) under protection with ud as its only argument; 0 when it returned. Nothing here
// raises outside the protected call: 5.1's lua_cpcall makes its closure inside it, and
// from 5.2 on a C function without upvalues and a light userdata are pushed without
// allocating.
inline int call_protected(lua_State *L, lua_CFunction fn, void *ud) {
#if LUA_VERSION_NUM == 501
    return lua_cpcall(L, fn, ud);
#else
    lua_pushcfunction(L, fn);
    lua_pushlightuserdata(L, ud);
    return lua_pcall(L, 1, 0, 0);
#endif
}

// Size of the block of a full userdata, or the length of a string or table.
inline size_t raw_length(lua_State *L, int idx) {
#if LUA_VERSION_NUM == 501
    return lua_objlen(L, idx);
#else
    return lua_rawlen(L, idx);
#endif
}

}  // namespace runwright
