// Entries whose bodies are still to come: each refuses with a message.
#include "supervise.h"

namespace runwright {
namespace supervise {

namespace {
// Gives the methods generated below one shared body that refuses with a message, while the
// collectors, written out by hand, return no results and raise no complaint.
int pending(lua_State *L) {
    // Without room on the stack there is no message either: the call returns no results.
    if (!lua_checkstack(L, 2)) return 0;
    return fail(L, "Error, not available yet");
}
}  // namespace

// Each use defines one entry with the Lua C function signature.
#define PENDING(name) \
    int name(lua_State *L) { return pending(L); }
PENDING(signals)
PENDING(watch)
PENDING(wait)
PENDING(start)
PENDING(lock)
PENDING(signals_read)
PENDING(signals_fd)
PENDING(signals_close)
PENDING(watch_add)
PENDING(watch_read)
PENDING(watch_fd)
PENDING(watch_close)
PENDING(child_pid)
PENDING(child_status)
PENDING(child_signal)
PENDING(child_stop)
PENDING(child_fd)
PENDING(child_closefd)
PENDING(child_close)
PENDING(lock_fd)
PENDING(lock_close)
int signals_gc(lua_State *) { return 0; }
int watch_gc(lua_State *) { return 0; }
int child_gc(lua_State *) { return 0; }
int lock_gc(lua_State *) { return 0; }

}  // namespace supervise
}  // namespace runwright
