// Random integers and strings from the kernel random device.
#include "internal.h"

namespace runwright {

int random(lua_State *) { return 0; }  // not built yet
int randstr(lua_State *) { return 0; }  // not built yet
int openrandev(lua_State *) { return 0; }  // not built yet

}  // namespace runwright
