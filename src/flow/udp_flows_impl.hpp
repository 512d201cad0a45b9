// The UDP flow path's own records, shared by its source files: the flow
// record, the outbox of the guest's datagrams, a forward's socket and the
// path itself (the table, its two lists, the shared receive slots). Private
// to src/flow; see udp_flows.hpp for the theory of operation.
// Single-threaded.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <memory>
#include <unordered_map>
#include <vector>

#include "flow/flow_common.hpp"
#include "flow/udp_datagram.hpp"
#include "flow/udp_flows.hpp"
#include "flow/udp_resolver.hpp"

struct sock_extended_err;

// No flow: the end of a list.
constexpr uint32_t NIL = 0xffffffffu;
// Datagrams one recvmmsg reads at most, each into a slot of the shared
// buffer with room for the headers in front and for the largest datagram.
constexpr unsigned RECV_SLOTS = 16;
constexpr size_t SLOT_HEADROOM = 64;
constexpr size_t SLOT_PAYLOAD = 65536;
constexpr size_t SLOT_SIZE = SLOT_HEADROOM + SLOT_PAYLOAD;
static_assert(SLOT_HEADROOM >= UDP_DGRAM_HEADROOM);
// The largest payload an IPv4 datagram to the guest can carry.
constexpr size_t IPV4_PAYLOAD_MAX = 65535 - 20 - 8;
// The guest's datagrams of one flow held for one send at the end of a
// batch of frames: at most this many (the fewest segments a kernel's
// segmentation offload takes), in a mapped buffer of this size.
constexpr unsigned OUTBOX_MAX = 64;
constexpr size_t OUTBOX_BYTES = 65536;
// The two lists, one per timeout: FRESH (UDP_FRESH_TIMEOUT_MS) for a flow
// not answered, a one-shot exchange and a DNS query, ANSWERED
// (UDP_ANSWERED_TIMEOUT_MS) for a flow that goes on after its first answer.
enum : uint8_t { FRESH = 0, ANSWERED = 1 };

// A flow's epoll tag is its generation (narrowed to FLOW_GEN_BITS) and
// slot with the UDP path's owner marker (flow_tag); a forward's socket has
// FLOW_LISTENER_TAG's.
struct udp_flow {
    udp_endpoints ends;
    uint8_t guest_mac[6];
    uint8_t remote_mac[6];
    int fd = -1;               // the flow's own socket; -1 for a forward's flow
    int listener = -1;         // a forward's flow: the index of its socket
    uint32_t slot = 0;
    uint32_t gen = 0;
    uint32_t prev = NIL;       // in its list, toward the least recently used
    uint32_t next = NIL;
    int64_t last = 0;          // the last datagram either way
    uint8_t list = FRESH;
    bool from_host = false;    // opened by a forward's peer
    int64_t answered_at = -1;  // the first datagram of the side that did not open it; -1: none yet
    uint8_t hops = 0;          // the hop limit set on the socket; 0: none yet
    bool unsegmented = false;  // a segmented send failed on its socket
    uint8_t tos = 0;           // of the datagrams to the guest
    uint8_t quote_len = 0;
    uint8_t quote[UDP_QUOTE_MAX] = {};  // the guest's last datagram's headers
    uint8_t peer_len = 0;
    sockaddr_in6 peer = {};    // a forward's flow: the host peer (an IPv4 one fits too)
};

// Datagrams of one flow, in order, waiting for flush.
struct udp_outbox {
    udp_flow *flow = nullptr;
    unsigned count = 0;
    size_t used = 0;
    uint8_t *buf = nullptr;  // OUTBOX_BYTES, mapped
    iovec iovs[OUTBOX_MAX] = {};
    mmsghdr msgs[OUTBOX_MAX] = {};
};

// A forward's socket (flow_common.hpp); guest holds guest_addr, guest_port
// and v6, the rest is per peer.
using udp_listener = flow_listener;

// Where a guest's datagram that opens no flow yet goes (route_of).
struct udp_route {
    enum kind_t : uint8_t {
        HOST,    // a flow of its own, its socket connected to `to`
        SLIRP,   // one of libslirp's own services, which holds no socket per flow
        ANSWER,  // no further: the ICMP or ICMPv6 error type, code from the gateway
        DROP,    // no further, and nothing can answer it
    } kind = DROP;
    uint8_t type = 0;
    uint8_t code = 0;
    socklen_t len = 0;
    sockaddr_storage to = {};
};

// The ICMP (v6 false) or ICMPv6 unreachable error (*type, *code) a router
// sends for a datagram whose connect or send failed at once with err.
void udp_unreachable_of(bool v6, int err, uint8_t *type, uint8_t *code);

class udp_flows_impl {
  public:
    explicit udp_flows_impl(const udp_flows_config &c) : cfg(c) {}
    ~udp_flows_impl();
    int open();

    bool from_guest(const uint8_t *frame, size_t len, int64_t now);
    void flush();
    void serve(int64_t now);
    void serve(int64_t now, const epoll_event *ev, size_t n);
    int64_t next_deadline() const;
    void fire(int64_t now);
    int listen(const sockaddr *host, socklen_t host_len, const sockaddr *guest, socklen_t guest_len);
    void unlisten(int handle);
    size_t limit() const;
    bool evict_oldest();

    udp_flows_config cfg;
    flow_epoll ep;  // where the host sockets are registered
    std::unordered_map<flow_key, uint32_t, flow_key_hash> table;
    std::vector<udp_flow *> slots;
    std::vector<uint32_t> free_slots;
    std::vector<uint32_t> gens;
    uint32_t head[2] = {NIL, NIL};
    uint32_t tail[2] = {NIL, NIL};
    std::vector<udp_listener> listeners;  // by handle - 1; fd -1 once closed
    uint8_t *buf = nullptr;               // RECV_SLOTS slots, mapped
    mmsghdr msgs[RECV_SLOTS] = {};
    iovec iovs[RECV_SLOTS] = {};
    sockaddr_storage names[RECV_SLOTS] = {};
    alignas(cmsghdr) uint8_t controls[RECV_SLOTS][CMSG_SPACE(sizeof(int))] = {};
    udp_outbox out;
    bool segmentation = false;  // the kernel takes UDP_SEGMENT
    in6_addr prefix6 = {};
    in6_addr dns6 = {};
    in6_addr gateway6 = {};
    in6_addr all_nodes6 = {};       // ff02::1, which libslirp takes for the host's loopback
    in6_addr dhcp6_multicast = {};  // ff02::1:2, libslirp's DHCPv6 server
    // The resolver the DNS address's queries go to; null with the DNS
    // disabled.
    std::unique_ptr<udp_resolver> resolver;
    uint16_t ip_id = 0;
    bool freed = false;
    uint8_t guest_mac[6] = {};  // the source of the guest's latest frame
    bool guest_mac_known = false;

  private:
    udp_route route_of(const udp_dgram &d, int64_t now);
    udp_flow *open_flow(const udp_dgram &d, const sockaddr_storage &ss, socklen_t sslen, int64_t now);
    udp_flow *new_flow(const udp_endpoints &ends);
    bool make_room();
    void close_flow(udp_flow *f);
    void unlink(udp_flow *f);
    void touch(udp_flow *f, int64_t now);
    // The side of f that did not open it has sent, at now.
    static void note_answer(udp_flow *f, int64_t now)
    {
        if (f->answered_at < 0)
            f->answered_at = now;
    }
    void send_to_host(udp_flow *f, const udp_dgram &d);
    bool send_segmented(udp_flow *f, int fd);
    void send_each(udp_flow *f, int fd, unsigned n);
    void deliver(udp_flow *f, uint8_t *payload, size_t n, size_t segment);
    void deliver_one(udp_flow *f, uint8_t *payload, size_t n, size_t segment);
    size_t segment_of(unsigned slot) const;
    int receive(int fd, bool names_wanted);
    void read_flow(udp_flow *f, int64_t now);
    void read_errors(udp_flow *f);
    void forward_error(udp_flow *f, const sock_extended_err *ee);
    void gateway_of(bool v6, uint8_t src[16]) const;
    void error_to_guest(icmp_error &e, const udp_endpoints &ends, const uint8_t guest[6], const uint8_t remote[6],
                        const uint8_t *quote, size_t quote_len);
    void answer(const udp_dgram &d, uint8_t type, uint8_t code);
    void answer_failure(udp_flow *f, int err);
    void read_listener(size_t index, int64_t now);
    void peer_as_seen(const udp_listener &l, const sockaddr_storage &peer, udp_endpoints *ends) const;
    void our_mac(const udp_endpoints &e, uint8_t mac[6]) const;
    int64_t timeout_of(uint8_t list) const
    {
        return list == FRESH ? UDP_FRESH_TIMEOUT_MS : UDP_ANSWERED_TIMEOUT_MS;
    }
};
