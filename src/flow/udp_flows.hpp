// The UDP flow path: every UDP flow of the guest is carried on a host
// socket of its own, with no payload buffer of the engine's per flow.
//
// Theory of operation
//
// The engine hands every whole frame from the guest (reassembled, never a
// fragment) to from_guest before libslirp sees it. A flow is one guest
// (address, port) and one remote (address, port); its first datagram opens
// a connected, non-blocking host socket with libslirp's address mapping
// (the gateway and the limited broadcast, and for IPv6 any address of the
// guest's prefix and all-nodes, reach the host's loopback unless that is
// disabled; the outbound addresses are bound first) and IP_RECVERR
// (IPV6_RECVERR) on. Every other destination is taken as it is: loopback,
// link-local IPv4 and multicast ones too, as libslirp sends to them (a
// connected socket hears only from the address it sends to, so the
// members of a group do not answer through it).
//
// DNS: a query to the DNS address (IPv4 or IPv6, unless the DNS is
// disabled) at port 53 is a flow like any other whose socket is connected
// to the host's resolver of that family (udp_resolver.hpp: the first
// nameserver of resolv.conf, read before the sandbox and again when it
// changes), and its answers come to the guest from the DNS address and
// port the guest asked, as libslirp's forwarder sends them.
//
// What libslirp would refuse at once is answered here at once, from the
// gateway, and holds nothing: a time to live that runs out here (time
// exceeded), the DNS address at another port or with no resolver of the
// family, the host's loopback when it is disabled, and an IPv6 link-local
// destination (libslirp's send names no interface and fails) all get the
// no-route error. A datagram from an unspecified or multicast source is
// dropped, as nothing could answer it. So libslirp keeps only its own
// services, which hold no socket per flow: DHCP (to the gateway or the
// broadcast), DHCPv6 (to the gateway or ff02::1:2), TFTP (to the gateway),
// IPv6 without --enable-ipv6, and any frame that is not a whole UDP
// datagram with a right checksum (which libslirp drops).
//
// A connect that fails at once (no route, an unreachable route, a route
// or filter that prohibits it) is answered with the error a router sends
// (ICMP net or host unreachable or communication administratively
// prohibited; ICMPv6 no route, address unreachable or administratively
// prohibited), from the gateway, and no flow is kept; so is a send that
// the route or a filter refuses at once (once per batch of the flow). A
// socket() that fails drops the datagram, as libslirp does.
//
// Guest to host: the payloads of a flow's datagrams in a row are copied
// into one outbox and leave together when the batch of frames ends (flush),
// or sooner when another flow's datagram comes, the outbox is full or the
// hop limit changes: datagrams of one size (the last may be shorter) in
// one segmented send, which the kernel cuts (UDP_SEGMENT, where the kernel
// and the route take it), others in one sendmmsg. What the socket does not
// take is dropped, as a full queue drops a datagram. The guest's hop
// limit, less one, is the socket's.
// Host to guest: the ready sockets are read with recvmmsg into one shared
// buffer, each datagram in a slot with room for the headers in front, and
// handed to the guest (the frame path cuts it into fragments for a TAP
// device when it is larger than the guest's MTU), from the address and
// port the guest sent to. Where the guest's device takes UDP super-frames,
// the sockets coalesce a run of datagrams of one size (UDP_GRO) and the run
// goes to the guest as one frame, which the guest's kernel cuts; a run
// whose datagrams would not fit the guest's MTU is cut here.
//
// Errors: ICMP errors the host socket receives (its error queue) become
// the matching ICMP or ICMPv6 error to the guest, quoting the headers of
// the guest's last datagram, which the flow keeps: a port unreachable
// comes from the address the guest sent to, other errors from the router
// that reported them (the gateway for one on the host's loopback). The
// errors answered at once go the same way, from the gateway. A connected
// socket in the guest so gets ECONNREFUSED for a closed port and the
// unreachable error for an unroutable address, at its next call.
//
// Port forwards: the path binds the forward's host address itself; each
// host peer (address, port) becomes a flow toward the guest from the
// peer's address (the gateway for a peer on the host's loopback or of the
// other family, as libslirp shows it), and the guest's datagrams of that
// flow go back to the peer from the forward's socket.
//
// Lifetime, as a kernel's NAT keeps a UDP flow: a flow whose datagrams
// went one way only, or a one-shot exchange (answered, and nothing either
// way UDP_STREAM_AFTER_MS or later after the first answer), is forgotten
// after UDP_FRESH_TIMEOUT_MS without a datagram; one that goes on past
// that keeps UDP_ANSWERED_TIMEOUT_MS. A flow to port 53, DNS queries,
// keeps the short one. The flows share the host descriptors with the TCP
// connections (the budget, flow_common.hpp): the table holds at most what
// the connections leave of it, at least its UDP part, and never more than
// UDP_FLOWS_MAX. A new flow beyond that, or one whose socket() finds the
// descriptor table full, first forgets the flow idle the longest, and so
// does a new TCP connection that finds the budget spent (give_way).
// The flows are kept in two lists in the order of their last datagram, one
// per timeout, so a datagram, an expiry and an eviction each cost O(1) and
// the next deadline is the earlier of the two heads: nothing walks the
// table, and with no flow there is no deadline at all.
//
// The host sockets and the forwards' sockets live in one epoll set: the
// engine's own (shared_epoll), whose one wait reports them beside the
// engine's other descriptors and hands them to serve(now, events), or,
// standalone (the unit tests, the fuzzers), one of the path's own, which
// serve(now) waits on without blocking. Each registration's tag
// (flow_common.hpp) says that it is this path's; in the shared set every
// socket the path creates is first told to created, before it is
// registered (flow_epoll). Single-threaded: the engine's loop.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <memory>

#include "flow/flow_common.hpp"

struct epoll_event;
struct network_config;
class udp_flows_impl;

// Idle time before a flow is forgotten: one never answered or a one-shot
// exchange, and one that goes on after its first answer.
constexpr int64_t UDP_FRESH_TIMEOUT_MS = 30 * 1000;
constexpr int64_t UDP_ANSWERED_TIMEOUT_MS = 180 * 1000;
// A flow with a datagram this long or longer after its first answer goes
// on: it keeps UDP_ANSWERED_TIMEOUT_MS from then on.
constexpr int64_t UDP_STREAM_AFTER_MS = 2 * 1000;
// The most flows held at once.
constexpr size_t UDP_FLOWS_MAX = 32768;

struct udp_flows_config {
    const network_config *net = nullptr;  // addresses and mapping; must outlive the path
    // The most flows; 0: what the TCP connections leave of the budget (at
    // least its UDP part, at most UDP_FLOWS_MAX; read again as flows open).
    size_t max_flows = 0;
    // The descriptors shared with the TCP path; 0: flow_descriptor_budget().
    size_t budget = 0;
    // The flow tables that share that budget in equal parts, as in
    // tcp_flows_config (the same number). 1: the whole budget.
    size_t budget_parts = 1;
    // The TCP path, whose connections share the budget; empty without it
    // (only its count is asked for).
    flow_neighbour tcp;
    // Sends one whole frame to the guest (checksums filled); returns what
    // the write returned.
    ssize_t (*to_guest)(uint8_t *frame, size_t len, void *opaque) = nullptr;
    // When set, sends datagrams instead of to_guest, their UDP checksum
    // field still to be written (0): gso_size > 0 makes the frame stand for
    // datagrams of gso_size bytes each (only with gro). May be null.
    ssize_t (*to_guest_udp)(uint8_t *frame, size_t len, uint32_t gso_size, void *opaque) = nullptr;
    // The guest's device takes UDP super-frames: the host sockets coalesce
    // what they receive (UDP_GRO), and a run of datagrams goes to the guest
    // as one frame through to_guest_udp (which must then be set).
    bool gro = false;
    // Flows were forgotten (memory was freed); may be null.
    void (*freed)(void *opaque) = nullptr;
    // The resolver configuration the DNS address's queries follow (read by
    // create); null: RESOLV_CONF.
    const char *resolv_conf = nullptr;
    void *opaque = nullptr;
    // An epoll set to register the host sockets in instead of one of the
    // path's own (not owned; it must outlive the path): its waits report
    // them with this path's tags (flow_common.hpp), and the events go to
    // serve(now, events). -1: a set of the path's own (epoll_fd, serve(now)).
    int shared_epoll = -1;
    // Told every descriptor the path opens, with opaque, right after it is
    // opened and before it is registered; may be null. With shared_epoll,
    // the owner of the set forgets any record it keeps of that number, so
    // that it never removes the new registration.
    void (*created)(int fd, void *opaque) = nullptr;
    // The forwards' flows of a device of several queues (flow_common.hpp);
    // null with one. forwards_here: this path holds the forwards and
    // records its flows of them there; else it declines the guest's
    // datagrams of the flows recorded there (from_guest returns false).
    flow_registry *forwards = nullptr;
    bool forwards_here = false;
};

class udp_flows {
  public:
    // Opens the path's epoll set (none with shared_epoll) and its receive
    // buffer. Returns null (errno set) when it cannot. REQUIRES: net and
    // to_guest set.
    static std::unique_ptr<udp_flows> create(const udp_flows_config &config);
    ~udp_flows();
    udp_flows(const udp_flows &) = delete;
    udp_flows &operator=(const udp_flows &) = delete;

    // The epoll set the host sockets are registered in: the path's own,
    // readable when serve(now) has work (watch it for reading); with
    // shared_epoll, that one.
    int epoll_fd() const;

    // Takes one whole frame from the guest at now_ms. Returns true when the
    // path took it (a datagram of a flow it holds or opened; it may wait for
    // flush), false when it is libslirp's.
    bool from_guest(const uint8_t *frame, size_t len, int64_t now_ms);

    // Sends the guest's datagrams that from_guest took and holds. Call it
    // once a batch of frames is handled.
    void flush();

    // Serves the host sockets that are ready, as the path's own epoll set
    // reports them (at most FLOW_EVENTS_PER_SERVE a call).
    // REQUIRES: no shared_epoll.
    void serve(int64_t now_ms);

    // Serves the host sockets of count events that a wait on shared_epoll
    // reported with this path's tags (FLOW_TAG and FLOW_UDP_TAG). Events
    // of flows forgotten since are ignored.
    void serve(int64_t now_ms, const struct epoll_event *events, size_t count);

    // Lowers *timeout_ms (UINT32_MAX: none) to the nearest expiry.
    void lower_timeout(int64_t now_ms, uint32_t *timeout_ms) const;

    // Forgets the flows whose idle time is up at now_ms.
    void fire(int64_t now_ms);

    // Binds host (any family) and carries the datagrams of each peer there
    // to guest (an address of the guest's network; any family) and the
    // guest's answers back. Returns a handle >= 1, or -1 with errno set and
    // nothing left open.
    int listen(const struct sockaddr *host, socklen_t host_len, const struct sockaddr *guest, socklen_t guest_len);

    // Closes a socket of listen and forgets its flows. Unknown handles are
    // ignored.
    void unlisten(int handle);

    // Flows held now, and the most that may be held now.
    size_t size() const;
    size_t limit() const;

    // Forgets the flow idle the longest, so that a TCP connection can have
    // its descriptor. Returns false when there is none.
    bool give_way();

  private:
    explicit udp_flows(std::unique_ptr<udp_flows_impl> impl);
    std::unique_ptr<udp_flows_impl> impl_;
};
