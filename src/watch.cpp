// One-shot inotify wait with name filtering.
#include "internal.h"

namespace runwright {

int watchfile(lua_State *) { return 0; }  // not built yet

}  // namespace runwright
