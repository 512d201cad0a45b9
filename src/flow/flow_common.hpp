// What the TCP and the UDP halves of the flow path share: the endpoint
// pair of a flow, the key its table is looked up by, a forward's guest
// address read from a socket address, a forward's host socket, and the
// wait until a deadline. Single-threaded, like the paths.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include <vector>

// One endpoint pair. IPv4 addresses are held as IPv4-mapped IPv6 addresses
// (::ffff:a.b.c.d), so one layout serves both families.
struct flow_endpoints {
    uint8_t guest_addr[16];
    uint8_t remote_addr[16];
    uint16_t guest_port;   // host byte order
    uint16_t remote_port;  // host byte order
    bool v6;
};

// The bytes a flow table is keyed by: both addresses and ports.
struct flow_key {
    uint8_t guest_addr[16];
    uint8_t remote_addr[16];
    uint16_t guest_port;
    uint16_t remote_port;
    bool operator==(const flow_key &o) const { return memcmp(this, &o, sizeof *this) == 0; }
};
static_assert(sizeof(flow_key) == 36);

// FNV-1a over the key's bytes; the guest picks its ports, not the hash's
// seed, but a table of this size degrades only to a slower look-up.
struct flow_key_hash {
    size_t operator()(const flow_key &k) const
    {
        uint64_t h = 1469598103934665603ULL;
        const uint8_t *p = reinterpret_cast<const uint8_t *>(&k);
        for (size_t i = 0; i < sizeof k; i++) {
            h ^= p[i];
            h *= 1099511628211ULL;
        }
        return static_cast<size_t>(h);
    }
};

// The key of an endpoint pair.
flow_key flow_key_of(const flow_endpoints &e);

// True for an IPv4-mapped IPv6 address (16 bytes at a).
bool flow_is_v4_mapped(const uint8_t *a);

// Fills the guest side (guest_addr, guest_port, v6) of *out from a
// forward's guest address. Returns 0, or -1 with errno EAFNOSUPPORT for
// anything but a whole sockaddr_in or sockaddr_in6.
int flow_guest_endpoint(const struct sockaddr *guest, socklen_t guest_len, flow_endpoints *out);

// A forward's host socket of type (SOCK_STREAM: listening, with
// SO_REUSEADDR; SOCK_DGRAM), non-blocking, bound to host; an IPv6 one is
// IPv6-only, leaving the IPv4 side of its port to a forward of its own.
// Returns the descriptor, or -1 with errno set and nothing open.
int flow_forward_socket(const struct sockaddr *host, socklen_t host_len, int type);

// A forward's host socket: its descriptor (-1 once closed) and the guest
// side (guest_addr, guest_port, v6) its peers are carried to.
struct flow_listener {
    int fd = -1;
    flow_endpoints guest = {};
};

// The epoll tag of a forward's socket: its index in the listeners with this
// bit (a connection's or flow's tag never has it).
constexpr uint64_t FLOW_LISTENER_TAG = 1ULL << 63;

// Opens a forward's host socket of type on host for guest (as
// flow_forward_socket and flow_guest_endpoint), registers it for reading
// in epfd with its tag, and keeps it in the first closed slot of
// listeners (or a new one). Returns the handle, its index + 1, or -1 with
// errno set and nothing left open.
int flow_listen(std::vector<flow_listener> &listeners, int epfd, const struct sockaddr *host, socklen_t host_len,
                const struct sockaddr *guest, socklen_t guest_len, int type);

// Lowers *timeout_ms (UINT32_MAX: none) to the time from now_ms until
// deadline_ms (-1: none; 0 when it has passed).
void flow_lower_timeout(int64_t deadline_ms, int64_t now_ms, uint32_t *timeout_ms);
