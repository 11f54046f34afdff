// Descriptor I/O, file reading, file-system changes and lock files.
#include "internal.h"

namespace runwright {

int open(lua_State *) { return 0; }  // not built yet
int readfd(lua_State *) { return 0; }  // not built yet
int writefd(lua_State *) { return 0; }  // not built yet
int closefd(lua_State *) { return 0; }  // not built yet
int pipesize(lua_State *) { return 0; }  // not built yet
int nonblock(lua_State *) { return 0; }  // not built yet
int cloexec(lua_State *) { return 0; }  // not built yet
int sync(lua_State *) { return 0; }  // not built yet
int readfile(lua_State *) { return 0; }  // not built yet
int readlink(lua_State *) { return 0; }  // not built yet
int realpath(lua_State *) { return 0; }  // not built yet
int statfile(lua_State *) { return 0; }  // not built yet
int mountpoint(lua_State *) { return 0; }  // not built yet
int glob(lua_State *) { return 0; }  // not built yet
int unlink(lua_State *) { return 0; }  // not built yet
int mkdir(lua_State *) { return 0; }  // not built yet
int link(lua_State *) { return 0; }  // not built yet
int rename(lua_State *) { return 0; }  // not built yet
int chdir(lua_State *) { return 0; }  // not built yet
int getcwd(lua_State *) { return 0; }  // not built yet
int setenv(lua_State *) { return 0; }  // not built yet
int waitlock(lua_State *) { return 0; }  // not built yet

}  // namespace runwright
