// Clocks and sleeping.
#include "internal.h"

namespace runwright {

int uptime(lua_State *) { return 0; }  // not built yet
int uptimsec(lua_State *) { return 0; }  // not built yet
int utctime(lua_State *) { return 0; }  // not built yet
int waitsec(lua_State *) { return 0; }  // not built yet
int msleep(lua_State *) { return 0; }  // not built yet

}  // namespace runwright
