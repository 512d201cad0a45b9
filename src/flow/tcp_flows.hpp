// The TCP flow path: every TCP connection the guest opens is carried on a
// host kernel socket of its own, with no TCP stack of the engine's in
// between, and no payload kept past a batch of frames.
//
// Theory of operation
//
// The engine hands every whole frame from the guest to from_guest before
// libslirp sees it. A SYN to an address the path serves becomes a
// non-blocking connect with libslirp's address mapping (the gateway reaches
// the host's loopback unless that is disabled, the outbound addresses are
// bound first); the guest's SYN-ACK follows the connect. A connect that
// fails at once is given back (from_guest returns false) and libslirp
// repeats it and answers as it always has; one that fails later is answered
// with a reset, as libslirp answers it. Segments of connections the path
// does not know (those libslirp carries: port forwards, TCP to the DNS
// address) go to libslirp untouched.
//
// Guest to host: the payload of an in-order segment is written to the host
// socket straight from the frame buffer, or, once a batch of frames carries
// data of more than one connection, held to the batch's end and written
// with the connection's other bytes of the batch in one call (so that the
// host side's reader is woken once a batch, not once a segment: see
// tcp_flow_deferred.cpp); the guest is acknowledged exactly
// the bytes the socket took (one acknowledgement per connection for a batch
// of frames, see flush), and offered as its window what the socket can
// still take (measured again only once a quarter of it is spent, see
// window_field). What the socket does not take
// is not acknowledged, and the guest sends it again. An out-of-order segment is answered at once with a
// duplicate acknowledgement, so the guest's fast retransmit works.
//
// Host to guest: data is read from the host socket without consuming it
// (MSG_PEEK with SO_PEEK_OFF, so each read starts behind what was read
// before) into segments within the guest's window: large ones that the
// guest's kernel cuts when the TAP offloads are on, segments of the guest's
// MSS otherwise. Data that arrives while bytes are in flight is read and
// sent as it arrives, within the window, never held for the guest's next
// acknowledgement (which the guest may delay by tens of milliseconds); only
// a window with room for less than a segment is left for that
// acknowledgement to open, while more is queued than fits (no slivers).
// Bytes the guest acknowledges are then dropped from the socket
// (MSG_TRUNC). What is in flight waits in the socket's receive buffer,
// which the path grows as that grows (grow_buffer). Three duplicate
// acknowledgements resend the first unacknowledged segment (and each
// partial acknowledgement after it the next); the retransmission timer
// rewinds the peek offset and sends again from the first unacknowledged
// byte.
//
// A full link: when the guest's side has no room for a segment (a BESS
// peer that does not read, the engine's sink says EAGAIN), the path holds
// back, as a full link means to TCP: the segment counts as not sent (the
// peek offset and snd_nxt go back to where it starts, so nothing is
// skipped or sent twice), and the connection goes on a hold list. Until
// the engine sees the frame descriptor writable again and calls resume,
// nothing more is written and nothing read: every connection that would
// send joins the list, the data stays in the host sockets, and their
// reads are not watched. A refused acknowledgement, SYN, SYN-ACK or FIN is
// sent when the connection goes on; a refused reset is dropped (the
// guest's next segment goes to libslirp, which resets it). resume lets the held connections go on in the order they
// were held, until the link refuses again: the one refused then goes to
// the back. The retransmission timer of a held connection stops, neither
// counting nor doubling (the peer's slowness is no loss), and starts again
// when it goes on.
//
// Port forwards: the path listens on the forward's host address itself;
// each accepted connection becomes a connection into the guest (a SYN from
// the host side's peer address, or from the gateway for a peer on the
// host's loopback or of the other family, as libslirp shows them), carried
// as above once the guest answers. The accept and the connection's start
// are two steps: with several queues (a multi-queue device, one table a
// queue), the table that accepts (the main thread's, which owns the
// listening sockets) may give the descriptor and its endpoints to another
// queue's table instead (hand_off), which adopts it as its own (adopt: its
// SYN, its timers, its part of the bound) and forgets it in the owners'
// registry (flow_common.hpp) when it ends. A connection whose key a table
// or the registry already holds is closed at once with a reset.
//
// Several queues, the guest's own SYNs: each table stores its count of
// connections where the other queues' tables read it (load), and asks
// place where a SYN of a connection it does not hold goes, once the SYN's
// address is one the path serves (tcp_flow_place.cpp). Another queue's:
// the SYN is given back (from_guest returns false), and the engine sends
// it on to that queue's table. Its own as recorded in the owners'
// registry (a SYN another queue placed here): it opens the connection as
// any, and removes the entry when the connection ends, or at once when
// the SYN opens nothing (a connect that fails at once, a SYN refused at
// the bound). Else it opens it as with one queue.
//
// The bound: the connections share the host descriptors with the UDP
// path (the budget, flow_common.hpp) and hold at most tcp_bound_of it. The
// guest's own SYNs open at most tcp_guest_bound_of that, so that the
// forwards keep a part of their own; a SYN beyond it is answered with a
// reset, as a closed port answers it, and a forward's connection beyond
// the bound is closed at once with a reset. Both are counted (refused).
// Below the bound a connection always has room: when the budget is spent,
// the UDP flow idle the longest gives way, and so it does when socket()
// or accept() finds the descriptor table full (with no UDP flow to give
// way, the guest's SYN is refused as at the bound).
//
// Ends: a FIN either way is passed on (shutdown(SHUT_WR) on the host socket;
// a FIN to the guest behind the last byte), a reset either way too (a host
// socket closed with a zero linger time sends one). A connection is
// forgotten once both FINs are acknowledged, on a reset, when the connect
// has not completed in CONNECT_TIMEOUT_MS, when the SYN-ACK was sent
// SYNACK_RETRIES times without an answer, and after RETRIES_MAX
// retransmissions without progress.
//
// The host sockets and the forwards' listening sockets live in one epoll
// set: the engine's own (shared_epoll), whose one wait reports them beside
// the engine's other descriptors and hands them to serve(now, events), or,
// standalone (the unit tests, the fuzzers), one of the path's own, which
// serve(now) waits on without blocking. Either way a wake-up costs what is
// ready, and each registration's tag (flow_common.hpp) says that it is
// this path's. In the shared set every socket the path creates is first
// told to created, before it is registered (flow_epoll). Timers are one
// deadline per connection in a heap. Single-threaded: the engine's loop.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <memory>

#include "flow/flow_common.hpp"

struct epoll_event;
struct network_config;
class tcp_flows_impl;

// How long a connect may take before the guest is answered with a reset.
constexpr int64_t CONNECT_TIMEOUT_MS = 75 * 1000;
// SYN-ACKs sent to a guest that does not complete the handshake, the first
// after one second and each after twice the wait before it.
constexpr int SYNACK_RETRIES = 5;
// Retransmissions (and window probes) without an answer before a connection
// is reset both ways.
constexpr int RETRIES_MAX = 12;
// The most connections held at once, whatever the descriptor budget.
constexpr size_t TCP_FLOWS_MAX = 65536;
// One part in this many of the bound (rounded up) is the forwards': the
// guest's own SYNs leave it to the connections accepted on them.
constexpr size_t TCP_FORWARD_SHARE = 16;

// The bound on connections within a descriptor budget (flow_common.hpp):
// all of it but the UDP flows' part, at most TCP_FLOWS_MAX.
constexpr size_t tcp_bound_of(size_t budget)
{
    size_t b = budget - budget / FLOW_UDP_SHARE;
    return b > TCP_FLOWS_MAX ? TCP_FLOWS_MAX : b;
}
// Of a bound, the connections the guest's own SYNs may open.
constexpr size_t tcp_guest_bound_of(size_t bound)
{
    return bound - (bound + TCP_FORWARD_SHARE - 1) / TCP_FORWARD_SHARE;
}

// Where a guest's SYN of a connection no table holds goes
// (tcp_flows_config::place).
enum tcp_syn_place : uint8_t {
    TCP_SYN_HERE,       // this table opens it, as with one queue
    TCP_SYN_OURS,       // this table opens it, recorded as its in owners
    TCP_SYN_ELSEWHERE,  // another queue's table holds it, or will: given back
};

struct tcp_flows_config {
    const network_config *net = nullptr;  // addresses and mapping; must outlive the path
    bool large_segments = false;          // the guest's device takes segments larger than its MSS
    uint32_t guest_mtu = 1500;
    // Sends one segment to the guest: a whole frame whose TCP checksum field
    // is 0, and the segment size the guest announced (for cutting a large
    // one). Returns what the write returned: -1 with errno EAGAIN when the
    // guest's side has no room for the frame now (see held).
    ssize_t (*to_guest)(uint8_t *frame, size_t len, uint32_t mss, void *opaque) = nullptr;
    // Connections were forgotten (memory was freed); may be null.
    void (*freed)(void *opaque) = nullptr;
    void *opaque = nullptr;
    // The descriptors shared with the UDP path; 0: flow_descriptor_budget()
    // (read again at each new connection).
    size_t budget = 0;
    // The flow tables that share that budget in equal parts (one pair a
    // queue of a multi-queue device); this path and its UDP path draw on
    // one part (flow_budget_part). 1: the whole budget.
    size_t budget_parts = 1;
    // The UDP path, whose flows share the budget and give way to new
    // connections; empty without it.
    flow_neighbour udp;
    // An epoll set to register the host sockets in instead of one of the
    // path's own (not owned; it must outlive the path): its waits report
    // them with this path's tags (flow_common.hpp), and the events go to
    // serve(now, events). -1: a set of the path's own (epoll_fd, serve(now)).
    int shared_epoll = -1;
    // Told every descriptor the path opens (socket, accept), with opaque,
    // right after it is opened and before it is registered; may be null.
    // With shared_epoll, the owner of the set forgets any record it keeps
    // of that number, so that it never removes the new registration.
    void (*created)(int fd, void *opaque) = nullptr;
    // Several queues: the connections of forwards handed between their
    // tables, by queue (not owned; it must outlive the path), and this
    // table's queue. A connection this table adopted is removed from it
    // when it ends; one the registry holds is not accepted again. Null:
    // one queue.
    flow_owners *owners = nullptr;
    uint32_t queue = 0;
    // Offered each connection accepted on a forward's listening socket:
    // its descriptor, its endpoints (the host side's peer as the guest
    // sees it) and the guest's link address (null while unknown), with
    // opaque. True when it took the descriptor (another queue's table
    // adopts it, recorded in owners); false: this table carries it. May be
    // null.
    bool (*hand_off)(int fd, const flow_endpoints &ends, const uint8_t *guest_mac, void *opaque) = nullptr;
    // Several queues: where to store this table's count of connections at
    // every change, for the other queues' tables to read (relaxed: a
    // hint; not owned, it must outlive the path). Null: none.
    std::atomic<uint32_t> *load = nullptr;
    // Several queues: asked, with opaque, where the guest's SYN of key
    // goes, once the SYN would open a connection here (its address is
    // one the path serves). TCP_SYN_ELSEWHERE: from_guest gives it back.
    // TCP_SYN_OURS: owners names this queue for key (another queue's
    // table gave it here), and the entry goes when the connection does,
    // or at once when the SYN is given back or refused. Null: here.
    tcp_syn_place (*place)(const flow_key &key, void *opaque) = nullptr;
};

class tcp_flows {
  public:
    // Opens the path's epoll set (none with shared_epoll). Returns null
    // (errno set) when it cannot. REQUIRES: net and to_guest set.
    static std::unique_ptr<tcp_flows> create(const tcp_flows_config &config);
    ~tcp_flows();
    tcp_flows(const tcp_flows &) = delete;
    tcp_flows &operator=(const tcp_flows &) = delete;

    // The epoll set the host sockets are registered in: the path's own,
    // readable when serve(now) has work (watch it for reading); with
    // shared_epoll, that one.
    int epoll_fd() const;

    // Takes one whole frame from the guest at now_ms. Returns true when the
    // path took it (a segment of one of its connections, or a SYN that
    // opened one), false when it is libslirp's.
    bool from_guest(const uint8_t *frame, size_t len, int64_t now_ms);

    // True when frame (whole, not a fragment) is a segment of a connection
    // the path holds, other than a SYN without ACK (which may still be
    // given back to libslirp): from_guest takes it without looking at its
    // checksum.
    bool holds(const uint8_t *frame, size_t len) const;

    // Writes the data held from the frames since the last call and sends
    // the acknowledgements they are owed. Called after every batch of
    // frames handed to from_guest.
    void flush(int64_t now_ms);

    // Serves the host sockets that are ready, as the path's own epoll set
    // reports them (at most FLOW_EVENTS_PER_SERVE a call).
    // REQUIRES: no shared_epoll.
    void serve(int64_t now_ms);

    // Serves the host sockets of count events that a wait on shared_epoll
    // reported with this path's tags (FLOW_TAG, and not FLOW_UDP_TAG). All
    // of them: those registered edge-triggered are not reported again.
    // Events of connections closed since are ignored.
    void serve(int64_t now_ms, const struct epoll_event *events, size_t count);

    // Lowers *timeout_ms (UINT32_MAX: none) to the nearest deadline.
    void lower_timeout(int64_t now_ms, uint32_t *timeout_ms) const;

    // Acts on the deadlines that are due at now_ms.
    void fire(int64_t now_ms);

    // True while the path holds back what it would send because the
    // guest's side refused a segment (to_guest said EAGAIN): watch the
    // frame descriptor for room to write, and call resume once it has some.
    bool held() const;

    // The frame descriptor has room again: the connections held back go on
    // in turn, until the guest's side refuses a segment again.
    void resume(int64_t now_ms);

    // Listens on host (any family) and carries every connection accepted
    // there into the guest, to guest (an address of the guest's network;
    // any family). Returns a handle >= 1, or -1 with errno set and nothing
    // left open.
    int listen(const struct sockaddr *host, socklen_t host_len, const struct sockaddr *guest, socklen_t guest_len);

    // Closes a listening socket of listen; its connections go on. Unknown
    // handles are ignored.
    void unlisten(int handle);

    // Carries a connection another table accepted on a forward's listening
    // socket and handed over (tcp_flows_config::hand_off) as one accepted
    // here: fd (owned from now on), ends as that table made them,
    // guest_mac that table's guest link address (null: unknown; this
    // table's own, once known, goes first). Its SYN goes to the guest
    // now. At the forwards' bound, or for a key held already, fd is closed
    // at once with a reset (the bound's counted in refused). The registry
    // entry (owners) goes when the connection does, or at once when it is
    // refused. Returns true when the connection is held.
    bool adopt(int fd, const flow_endpoints &ends, const uint8_t *guest_mac, int64_t now_ms);

    // The key of the connection whose segment frame is (a whole frame
    // from the guest); false when it is no TCP segment. Pure.
    static bool segment_key(const uint8_t *frame, size_t len, flow_key *key);

    // Connections held now, and the most that may be held now (the
    // guest's own SYNs open at most tcp_guest_bound_of it).
    size_t size() const;
    size_t limit() const;

    // Connections refused for want of room so far: the guest's SYNs
    // answered with a reset, and forwards' connections closed at once.
    uint64_t refused() const;

  private:
    explicit tcp_flows(std::unique_ptr<tcp_flows_impl> impl);
    std::unique_ptr<tcp_flows_impl> impl_;
};
