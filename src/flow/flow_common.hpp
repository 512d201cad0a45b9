// What the TCP and the UDP halves of the flow path share: the endpoint
// pair of a flow, the key its table is looked up by, a forward's guest
// address read from a socket address, a forward's host socket, the wait
// until a deadline, and the host descriptors both paths draw on.
// Single-threaded, like the paths.
//
// The descriptor budget
//
// Every TCP connection and every UDP flow of the paths holds a host socket
// (a forward's UDP flow shares its forward's, and counts as one all the
// same), and both paths draw on one budget: the soft descriptor limit less
// FLOW_DESCRIPTOR_MARGIN, which stays with everything else (libslirp's own
// sockets for its TCP to the DNS address and ICMP, the control socket and
// its connections, the relays and listening sockets of forwards, the
// engine's fixed descriptors and its reserve, engine/descriptors.hpp). So a
// guest that opens flows until the paths are full still has ping and the
// control socket. TCP connections may hold all of the budget but one part
// in FLOW_UDP_SHARE, which is left to the UDP flows (DNS queries among
// them; without the UDP path, to libslirp's); UDP flows may hold what the
// connections leave.
// A new TCP connection that finds the budget spent takes the place of the
// UDP flow idle the longest (a UDP flow is cheap to open again, and a
// kernel's NAT forgets one as readily); a new UDP flow that finds no room
// left to it takes the place of the UDP flow idle the longest as well. The
// two paths see each other through a flow_neighbour, which the engine
// fills: no lock, no global.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// Descriptors of the soft limit that the paths leave to everything else.
constexpr size_t FLOW_DESCRIPTOR_MARGIN = 256;
// One part in this many of the budget is the UDP flows': TCP connections
// never take it.
constexpr size_t FLOW_UDP_SHARE = 8;

// The budget at a soft limit of fds descriptors: the limit less
// FLOW_DESCRIPTOR_MARGIN, or half of it when that leaves less than the
// margin; at least 2.
constexpr size_t flow_budget_of(size_t fds)
{
    size_t b = fds > 2 * FLOW_DESCRIPTOR_MARGIN ? fds - FLOW_DESCRIPTOR_MARGIN : fds / 2;
    return b < 2 ? 2 : b;
}

// The budget at the soft limit in force now (read at each call, so that a
// limit changed while running counts); SIZE_MAX / 2 when the limit cannot
// be read or is unlimited (the paths' own maxima bound them then).
size_t flow_descriptor_budget();

// One of parts equal parts of a budget (flow tables that share the process's
// descriptors, one pair a frame queue); at least 2, as a budget is. With
// one part, the budget as it is.
constexpr size_t flow_budget_part(size_t budget, size_t parts)
{
    if (parts <= 1)
        return budget;
    size_t b = budget / parts;
    return b < 2 ? 2 : b;
}

// The other path as one path sees it in the budget; empty when there is no
// other path. Either call may be null.
struct flow_neighbour {
    // Flows it holds now.
    size_t (*held)(void *opaque) = nullptr;
    // Forgets its flow idle the longest, closing that flow's socket.
    // Returns false when it holds none.
    bool (*give_back)(void *opaque) = nullptr;
    void *opaque = nullptr;

    size_t count() const { return held != nullptr ? held(opaque) : 0; }
    bool reclaim() const { return give_back != nullptr && give_back(opaque); }
};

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

// The flows of forwards that one flow table holds, for the tables of the
// other queues to know (a multi-queue device steers a flow by its hash once
// it has forgotten which queue last carried it): such a table declines the
// guest's datagrams of them, which then reach the table that holds them,
// instead of opening a flow of its own. Locked, and only ever used on slow
// paths: a forward's flow opened or closed, a datagram that would open one.
class flow_registry {
  public:
    void add(const flow_key &k);
    void remove(const flow_key &k);
    bool contains(const flow_key &k) const;

  private:
    mutable std::mutex m_;
    std::unordered_set<flow_key, flow_key_hash> keys_;
};

// What no queue holds, for flow_owners.
constexpr uint32_t FLOW_OWNER_NONE = 0xffffffffu;

// The connections that one queue's table took and another queue's table
// holds, by the holder's number (0: the main thread's): the forwards'
// connections the main thread accepted and gave to a further queue, and
// the guest's own connections whose SYN one queue gave to a less loaded
// one. The main thread sends on the guest's segments of them that come to
// another queue. Locked, and only ever used on slow paths: a connection
// handed over or placed, and its end; a guest's SYN of a connection no
// table holds; the guest's TCP segments that no table takes.
class flow_owners {
  public:
    // key's connection is now queue's.
    void set(const flow_key &k, uint32_t queue);
    // key's connection becomes queue's unless a queue holds it already;
    // queue FLOW_OWNER_NONE only looks. Returns the queue that holds it
    // now (FLOW_OWNER_NONE: none does).
    uint32_t claim(const flow_key &k, uint32_t queue);
    // Forgets key when queue holds it (a key handed again since is
    // another queue's).
    void remove(const flow_key &k, uint32_t queue);
    // The queue that holds key's connection; FLOW_OWNER_NONE when none does.
    uint32_t owner_of(const flow_key &k) const;
    size_t size() const;

  private:
    mutable std::mutex m_;
    std::unordered_map<flow_key, uint32_t, flow_key_hash> owners_;
};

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

// The epoll tags of the paths' registrations (epoll_data.u64), one layout
// whether the set is a path's own or the engine's, which the paths share
// with the engine's own descriptors (engine/watch_set.hpp: those have
// neither FLOW_TAG nor anything above bit 32):
//   bit 63      FLOW_LISTENER_TAG: a forward's socket; its index in the
//               listeners is in the low 32 bits
//   bit 62      FLOW_TAG: a flow path's registration (the owner marker)
//   bit 61      the path: FLOW_UDP_TAG for the UDP path's, clear for TCP's
//   bits 32-60  a connection's or flow's generation, narrowed to
//               FLOW_GEN_BITS (always compared masked, flow_gen_of)
//   bits 0-31   its slot
constexpr uint64_t FLOW_LISTENER_TAG = 1ULL << 63;
constexpr uint64_t FLOW_TAG = 1ULL << 62;
constexpr uint64_t FLOW_UDP_TAG = 1ULL << 61;
constexpr unsigned FLOW_GEN_BITS = 29;
constexpr uint32_t FLOW_GEN_MASK = (1u << FLOW_GEN_BITS) - 1;
// The paths, as the engine's watch set sorts their events (flow_path_of).
enum flow_path_index : unsigned { FLOW_PATH_TCP = 0, FLOW_PATH_UDP = 1, FLOW_PATHS = 2 };
// Host sockets a path serves per call of serve on its own epoll set; the
// engine's wait has room for this many of each path's beside its own.
constexpr int FLOW_EVENTS_PER_SERVE = 256;

// The owner marker of path's registrations.
constexpr uint64_t flow_owner_tag(flow_path_index path)
{
    return FLOW_TAG | (path == FLOW_PATH_UDP ? FLOW_UDP_TAG : 0);
}
// Which path a tag with FLOW_TAG is of.
constexpr flow_path_index flow_path_of(uint64_t tag)
{
    return (tag & FLOW_UDP_TAG) != 0 ? FLOW_PATH_UDP : FLOW_PATH_TCP;
}
// The tag of a connection's or flow's registration, and its parts.
constexpr uint64_t flow_tag(flow_path_index path, uint32_t slot, uint32_t gen)
{
    return flow_owner_tag(path) | static_cast<uint64_t>(gen & FLOW_GEN_MASK) << 32 | slot;
}
constexpr uint32_t flow_slot_of(uint64_t tag) { return static_cast<uint32_t>(tag); }
constexpr uint32_t flow_gen_of(uint64_t tag) { return static_cast<uint32_t>(tag >> 32) & FLOW_GEN_MASK; }
// True when gen (a record's full generation) is the one tag carries.
constexpr bool flow_gen_matches(uint64_t tag, uint32_t gen) { return (gen & FLOW_GEN_MASK) == flow_gen_of(tag); }

// Where a path registers its host sockets: an epoll set of its own (its
// unit tests, the fuzzers), or the engine's (shared: the engine's one wait
// reports them and hands them to the path's serve). Every descriptor a
// path creates is told to created first, before it is registered: in the
// shared set, the engine forgets any record it still keeps of that number
// (a descriptor of libslirp's closed without being reported), so that the
// engine never removes the new socket's registration thinking it its own.
struct flow_epoll {
    int fd = -1;
    bool own = true;  // fd is the path's: closed with it
    flow_path_index path = FLOW_PATH_TCP;
    void (*created)(int fd, void *opaque) = nullptr;
    void *opaque = nullptr;

    // Tells created (when set) that fd has just been opened.
    void note_created(int new_fd) const
    {
        if (created != nullptr)
            created(new_fd, opaque);
    }
    // Opens a set of the path's own when shared is -1, else takes shared
    // (not owned). Returns 0, or -1 with errno set.
    int open(int shared, flow_path_index p, void (*hook)(int, void *), void *hook_opaque);
    // Closes the set when it is the path's own.
    void close();
};

// Opens a forward's host socket of type on host for guest (as
// flow_forward_socket and flow_guest_endpoint), tells ep it was created,
// registers it for reading in ep with its tag, and keeps it in the first
// closed slot of listeners (or a new one). Returns the handle, its index +
// 1, or -1 with errno set and nothing left open.
int flow_listen(std::vector<flow_listener> &listeners, const flow_epoll &ep, const struct sockaddr *host,
                socklen_t host_len, const struct sockaddr *guest, socklen_t guest_len, int type);

// Lowers *timeout_ms (UINT32_MAX: none) to the time from now_ms until
// deadline_ms (-1: none; 0 when it has passed).
void flow_lower_timeout(int64_t deadline_ms, int64_t now_ms, uint32_t *timeout_ms);
