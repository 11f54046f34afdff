// TCP reachability probe and address checks.
#include "internal.h"

namespace runwright {

int tcpcheck(lua_State *) { return 0; }  // not built yet
int isipv4(lua_State *) { return 0; }  // not built yet
int isipv6(lua_State *) { return 0; }  // not built yet
int ismaskv4(lua_State *) { return 0; }  // not built yet

}  // namespace runwright
