// Child launcher, invoke, child status and process control.
#include "internal.h"

namespace runwright {

int invoke(lua_State *) { return 0; }  // not built yet
int exited(lua_State *) { return 0; }  // not built yet
int signaled(lua_State *) { return 0; }  // not built yet
int waitpid(lua_State *) { return 0; }  // not built yet
int kill(lua_State *) { return 0; }  // not built yet
int killpg(lua_State *) { return 0; }  // not built yet
int setsid(lua_State *) { return 0; }  // not built yet
int setguid(lua_State *) { return 0; }  // not built yet
int setname(lua_State *) { return 0; }  // not built yet
int pause(lua_State *) { return 0; }  // not built yet
int fd_set_cloexec(int, int) { return 0; }
int fd_set_nonblock(int, int) { return 0; }
int pipe_set_size(int, int) { return 0; }

}  // namespace runwright
