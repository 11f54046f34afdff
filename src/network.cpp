// TCP reachability probe and address checks.
#include "internal.h"
#include "sys.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

namespace runwright {

namespace {

constexpr int DEFAULT_TIMEOUT_MS = 3000;

// Frees a resolver list on scope exit.
struct addrinfo_owner {
    struct addrinfo *list = nullptr;
    addrinfo_owner() = default;
    addrinfo_owner(const addrinfo_owner &) = delete;
    addrinfo_owner &operator=(const addrinfo_owner &) = delete;
    ~addrinfo_owner() { reset(); }
    void reset() {
        if (list) freeaddrinfo(list);
        list = nullptr;
    }
};

// Closes what the slot holds and opens a fresh non-blocking TCP socket in it.
// Returns the descriptor, or minus errno (-1 when errno is 0).
int tcp_socket_renew(fd_owner &slot, bool ipv6) {
    slot.reset();
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      IPPROTO_TCP);
    if (fd < 0) {
        int err = errno;
        error_line("Error, failed to create ipv%d TCP socket: %s\n", ipv6 ? 6 : 4, strerror(err));
        return err ? -err : -1;
    }
    slot.reset(fd);
    return fd;
}

long long monotonic_ms() {
    sys::timespec64 ts;
    if (sys::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return -1;
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for a non-blocking connect to finish. 0 when connected, ETIMEDOUT when
// the wait ran out, else the errno of the failure.
int connect_wait(int sock, int timeout) {
    struct pollfd p;
    int n;
    // An interrupted wait goes on with what is left of the time-out: starting it
    // over would let a steady signal keep the probe waiting for ever.
    long long deadline = -1;
    if (timeout > 0) {
        long long now = monotonic_ms();
        if (now >= 0) deadline = now + timeout;
    }
    int wait = timeout;
    for (;;) {
        p.fd = sock;
        p.events = POLLPRI | POLLOUT | POLLERR;
        p.revents = 0;
        n = ::poll(&p, 1, wait);
        if (n >= 0) break;
        int err = errno;
        if (err == EINTR) {
            if (deadline >= 0) {
                long long left = deadline - monotonic_ms();
                wait = left > 0 ? static_cast<int>(left) : 0;
            }
            continue;
        }
        error_line("Error, failed to poll(%d): %s\n", sock, strerror(err));
        return err;
    }
    if (n == 0) return ETIMEDOUT;
    int pending = 0;
    socklen_t len = sizeof pending;
    if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) {
        int err = errno;
        error_line("Error, failed to get error flag for socket %d: %s\n", sock, strerror(err));
        return err;
    }
    return pending;
}

// One connect on a socket, finished by connect_wait when it is in progress.
int connect_once(int sock, const struct sockaddr *addr, socklen_t len, int timeout) {
    if (::connect(sock, addr, len) == 0) return 0;
    int err = errno;
    if (err == EINPROGRESS) return connect_wait(sock, timeout);
    return err;
}

// Tries host as an IPv4 or IPv6 literal. EADDRNOTAVAIL when it is neither.
int connect_literal(int ipv4_socket, int ipv6_socket, const char *host, uint16_t port,
                    int timeout) {
    struct sockaddr_in a4;
    memset(&a4, 0, sizeof a4);
    a4.sin_family = AF_INET;
    a4.sin_port = htons(port);
    if (inet_pton(AF_INET, host, &a4.sin_addr) == 1)
        return connect_once(ipv4_socket, reinterpret_cast<struct sockaddr *>(&a4), sizeof a4,
                            timeout);

    struct sockaddr_in6 a6;
    memset(&a6, 0, sizeof a6);
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    if (inet_pton(AF_INET6, host, &a6.sin6_addr) == 1)
        return connect_once(ipv6_socket, reinterpret_cast<struct sockaddr *>(&a6), sizeof a6,
                            timeout);

    return EADDRNOTAVAIL;
}

// Walks the resolved entries in order; sets the results at the first decisive one.
void connect_resolved(const struct addrinfo *list, fd_owner &s4, fd_owner &s6, uint16_t net_port,
                      int timeout, bool &connected, bool &refused) {
    for (const struct addrinfo *ai = list; ai; ai = ai->ai_next) {
        bool ipv6;
        if (ai->ai_addrlen == sizeof(struct sockaddr_in)) {
            ipv6 = false;
        } else if (ai->ai_addrlen == sizeof(struct sockaddr_in6)) {
            ipv6 = true;
        } else {
            error_line("Error, unknown host address length: %u\n",
                       static_cast<unsigned>(ai->ai_addrlen));
            continue;
        }
        if (!ai->ai_addr) continue;

        // Rebuilt from the raw bytes: the family is chosen by length, not by the field.
        const unsigned char *raw = reinterpret_cast<const unsigned char *>(ai->ai_addr);
        struct sockaddr_in a4;
        struct sockaddr_in6 a6;
        const struct sockaddr *addr;
        socklen_t len;
        if (ipv6) {
            memset(&a6, 0, sizeof a6);
            a6.sin6_family = AF_INET6;
            a6.sin6_port = net_port;
            memcpy(&a6.sin6_addr, raw + 8, 16);
            addr = reinterpret_cast<const struct sockaddr *>(&a6);
            len = sizeof a6;
        } else {
            memset(&a4, 0, sizeof a4);
            a4.sin_family = AF_INET;
            a4.sin_port = net_port;
            memcpy(&a4.sin_addr, raw + 4, 4);
            addr = reinterpret_cast<const struct sockaddr *>(&a4);
            len = sizeof a4;
        }

        fd_owner &slot = ipv6 ? s6 : s4;
        int outcome = connect_once(slot.fd, addr, len, timeout);
        if (outcome == 0) {
            connected = true;
            return;
        }
        if (outcome == ECONNREFUSED) {
            refused = true;
            return;
        }
        // A socket whose attempt failed is not reused.
        tcp_socket_renew(slot, ipv6);
    }
}

// Shared body of isipv4 and isipv6.
int inet_literal_check(lua_State *L, int family) {
    if (!lua_checkstack(L, 1)) return 0;
    const char *text = nullptr;
    if (lua_gettop(L) >= 1 && lua_type(L, 1) == LUA_TSTRING) text = lua_tolstring(L, 1, nullptr);
    if (!text || !text[0]) {
        lua_pushboolean(L, 0);
        return 1;
    }
    unsigned char scratch[32];
    memset(scratch, 0, sizeof scratch);
    lua_pushboolean(L, inet_pton(family, text, scratch) == 1);
    return 1;
}

}  // namespace

int tcpcheck(lua_State *L) {
    fd_owner s4, s6;
    addrinfo_owner resolved;
    int timeout = DEFAULT_TIMEOUT_MS;
    bool connected = false, refused = false;
    if (!lua_checkstack(L, 2)) return 0;

    int argc = lua_gettop(L);
    const char *host = nullptr;
    if (argc < 2 || !lua_isstring(L, 1) || !arg_is_integer(L, 2) ||
        !(host = lua_tolstring(L, 1, nullptr)) || !host[0]) {
        lua_pushnil(L);
        return 1;
    }
    uint16_t port = static_cast<uint16_t>(static_cast<uint32_t>(arg_to_int(L, 2)) & 0xffffu);
    if (argc > 2 && arg_is_integer(L, 3)) timeout = arg_to_int(L, 3);

    if (tcp_socket_renew(s4, false) < 0) {
        lua_pushnil(L);
        lua_pushboolean(L, 0);
        return 2;
    }
    tcp_socket_renew(s6, true);  // without it IPv6 attempts fail with EBADF

    int outcome = connect_literal(s4.fd, s6.fd, host, port, timeout);
    if (outcome != EADDRNOTAVAIL) {
        connected = outcome == 0;
        refused = outcome == ECONNREFUSED;
    } else if (getaddrinfo(host, nullptr, nullptr, &resolved.list) == 0) {
        connect_resolved(resolved.list, s4, s6, htons(port), timeout, connected, refused);
    }

    s4.reset();
    s6.reset();
    resolved.reset();
    lua_pushboolean(L, connected);
    lua_pushboolean(L, refused);
    return 2;
}

int isipv4(lua_State *L) { return inet_literal_check(L, AF_INET); }

int isipv6(lua_State *L) { return inet_literal_check(L, AF_INET6); }

int ismaskv4(lua_State *L) {
    if (!lua_checkstack(L, 1)) return 0;
    const char *text = nullptr;
    if (lua_gettop(L) >= 1 && lua_type(L, 1) == LUA_TSTRING) text = lua_tolstring(L, 1, nullptr);
    uint32_t word = 0;
    if (!text || !text[0] || inet_pton(AF_INET, text, &word) != 1) {
        lua_pushnil(L);
        return 1;
    }
    word = ntohl(word);
    int count = 0;
    for (int bit = 31; bit >= 0; --bit) {
        uint32_t m = 1u << bit;
        if (!(word & m)) break;
        ++count;
        word &= ~m;
    }
    if (word == 0)
        push_int(L, count);
    else
        lua_pushnil(L);
    return 1;
}

}  // namespace runwright
