// The TCP flow path's own records, shared by its source files: the
// connection record, the table, the listening sockets of forwards and the
// deadline heap. Private to src/flow; see tcp_flows.hpp for the theory of
// operation. Single-threaded.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <deque>
#include <unordered_map>
#include <vector>

#include "flow/flow_common.hpp"
#include "flow/tcp_flows.hpp"
#include "flow/tcp_segment.hpp"


// The retransmission timeout: its first value and its ceiling.
constexpr uint32_t RTO_MIN_MS = 200;
constexpr uint32_t RTO_MAX_MS = 12000;
// The first SYN-ACK retransmission.
constexpr uint32_t SYNACK_RTO_MS = 1000;
// Our window scale, offered when the guest offers one: windows up to 8 MiB.
constexpr uint8_t OUR_WSCALE = 7;
// The largest payload of a segment that the guest's kernel cuts: its IPv4
// or IPv6 length field must still hold it with the headers.
constexpr size_t LARGE_PAYLOAD = 65535 - 40 - 20;
// Bytes a read of segments of the guest's MSS may fill at most.
constexpr size_t READ_BUDGET = 128 * 1024;
constexpr size_t MAX_SLOTS = 64;
// grow_buffer looks at a host socket from this much in flight on (its
// default buffer holds four times as much), up to the largest buffer it
// asks for.
constexpr size_t RCVBUF_GROW_FROM = 32 * 1024;
constexpr size_t RCVBUF_GROWN_MAX = 32 << 20;
// A flow's epoll events before its first registration.
constexpr uint32_t NOT_WATCHED = 0xffffffffu;
// Host sockets served per call of serve on the path's own epoll set.
constexpr int EVENTS_PER_SERVE = FLOW_EVENTS_PER_SERVE;

enum class tcp_state : uint8_t {
    SYN_SENT,     // a forward's connection: our SYN is sent to the guest
    CONNECTING,   // the host connect is in progress; the guest's SYN is held
    SYN_RCVD,     // the SYN-ACK is sent; waiting for the guest's ACK
    ESTABLISHED,  // data both ways (either side may have sent its FIN)
};

struct tcp_flow {
    tcp_endpoints ends;
    uint8_t guest_mac[6];
    uint8_t remote_mac[6];
    int fd = -1;
    uint32_t slot = 0;
    uint32_t gen = 0;
    tcp_state state = tcp_state::CONNECTING;
    bool guest_fin = false;    // the guest's FIN is taken: the host socket is shut for writing
    bool host_eof = false;     // the host socket has been read to its end
    bool fin_sent = false;     // our FIN is sent (it is the last sequence number below snd_nxt)
    bool ack_pending = false;  // on the flush list
    bool hup = false;          // the host socket hung up and is no longer watched
    bool more = false;         // the last read filled what it asked for: more may be queued
    bool want_room = false;    // the window offered was small: waiting for room on the host socket
    bool in_recovery = false;  // resending after duplicate acknowledgements
    bool held = false;         // on the hold list: waits for room on the link to the guest
    bool ack_owed = false;     // an acknowledgement the link refused: sent when it goes on
    bool drained = false;      // the last read found nothing queued behind what is in flight
    bool peer_fin = false;     // the host side's peer has shut its side (EPOLLRDHUP)
    bool space_known = false;  // space_seen holds a measurement (window_field)
    uint8_t dupacks = 0;
    uint8_t retries = 0;
    uint8_t rcv_wscale = 0;    // ours, applied to the windows we offer
    uint8_t snd_wscale = 0;    // the guest's
    uint32_t epoll_events = NOT_WATCHED;  // as registered
    uint32_t mss = 536;        // the guest's segment size
    uint32_t irs = 0;          // the guest's initial sequence number
    uint32_t rcv_nxt = 0;      // the next byte from the guest; all before it is acknowledged
    uint32_t iss = 0;
    uint32_t snd_una = 0;      // the oldest byte the guest has not acknowledged
    uint32_t snd_nxt = 0;
    uint32_t snd_wnd = 0;      // the guest's window, in bytes
    uint32_t recover = 0;      // snd_nxt when the recovery began
    size_t rcvbuf = 0;         // the host socket's receive buffer as last seen (grow_buffer)
    uint32_t rto_ms = RTO_MIN_MS;
    uint16_t ip_id = 0;
    uint16_t wnd_sent = 0;     // the window field of the last acknowledgement
    uint32_t space_seen = 0;   // what the host socket surely took when last measured
    uint32_t written_since = 0;  // bytes written to the host socket since
    uint32_t deferred = 0;     // bytes from rcv_nxt on held in the batch buffer (tcp_flow_deferred.cpp)
    int write_error = 0;       // a write of held bytes failed for good (errno): the connection is reset
    int64_t deadline = -1;     // -1: none
    int64_t queued = -1;       // the earliest deadline in the heap for this flow
    bool handed = false;       // adopted from another queue's table: in cfg.owners until it ends
    bool placed = false;       // opened from a SYN another queue's table gave here: in cfg.owners until it ends
};

// A forward's listening socket.
// A forward's listening socket (flow_common.hpp); guest holds guest_addr
// and guest_port, the rest is per connection.
using tcp_listener = flow_listener;
// Connections accepted per listening socket and call of serve.
constexpr int ACCEPTS_PER_TURN = 16;

// The batch buffer (tcp_flow_deferred.cpp): bytes of the guest's in-order
// segments held until the batch's end (a batch of large segments of several
// connections), and the pieces they came in.
constexpr size_t DEFER_BYTES = 4 << 20;
constexpr size_t DEFER_PIECES = 64;
// An unused batch buffer is given back after this long.
constexpr int64_t DEFER_KEEP_MS = 1000;

struct tcp_deferred_piece {
    uint32_t slot;
    uint32_t gen;
    uint32_t off;
    uint32_t len;  // 0 once written or dropped
};

struct tcp_timer_entry {
    int64_t when;
    uint32_t slot;
    uint32_t gen;
    bool operator>(const tcp_timer_entry &o) const { return when > o.when; }
};


class tcp_flows_impl {
  public:
    explicit tcp_flows_impl(const tcp_flows_config &c) : cfg(c) {}
    ~tcp_flows_impl();
    int open();

    bool from_guest(const uint8_t *frame, size_t len, int64_t now);
    void flush(int64_t now);
    void serve(int64_t now);
    void serve(int64_t now, const epoll_event *ev, size_t n);
    int64_t next_deadline() const;
    void fire(int64_t now);
    void resume(int64_t now);

    tcp_flows_config cfg;
    flow_epoll ep;                  // where the host sockets are registered
    std::unordered_map<flow_key, uint32_t, flow_key_hash> table;
    std::vector<tcp_flow *> slots;
    std::vector<uint32_t> free_slots;
    std::vector<uint32_t> gens;
    std::vector<uint32_t> pending;  // slots owed an acknowledgement
    std::vector<tcp_timer_entry> heap;  // a min-heap (std::greater)
    std::vector<uint8_t> buf;       // segments to the guest
    size_t slot_size = 0;           // of one segment in buf
    size_t nslots = 1;
    uint32_t iss_next = 0x3c6ef372;
    in6_addr prefix6 = {};
    in6_addr dns6 = {};
    in6_addr gateway6 = {};
    bool freed = false;
    // The guest's side refused a frame (the engine's sink said EAGAIN) and
    // resume has not been called since: nothing is written to it.
    bool link_full = false;
    std::deque<uint64_t> holds;     // held connections (gen << 32 | slot), in the order they were held
    std::vector<tcp_listener> listeners;  // by handle - 1; fd -1 once closed
    uint8_t guest_mac[6] = {};            // the source of the guest's latest frame
    bool guest_mac_known = false;
    uint64_t refused = 0;                 // connections refused for want of room
    uint8_t *deferred_buf = nullptr;      // DEFER_BYTES, mapped while in use
    size_t deferred_used = 0;             // bytes of it taken since it was last empty
    size_t deferred_total = 0;            // bytes of it still held (every connection's deferred)
    std::vector<tcp_deferred_piece> pieces;
    int64_t deferred_last = 0;            // when a segment was last held
    // The first connection with data in this batch, written straight from
    // the frames while no other has had data in it (tcp_flow_deferred.cpp).
    uint32_t batch_slot = 0;
    uint32_t batch_gen = 0;              // 0: no connection has had data in this batch
    bool batch_mixed = false;            // another has: its data is held

    size_t budget() const
    {
        return flow_budget_part(cfg.budget != 0 ? cfg.budget : flow_descriptor_budget(), cfg.budget_parts);
    }
    // Room for one more connection, the guest's own (guest) or a forward's:
    // false at the bound; else true, once the UDP flows idle the longest
    // gave way if the budget was spent.
    bool make_room(bool guest);

    int listen(const sockaddr *host, socklen_t host_len, const sockaddr *guest, socklen_t guest_len);
    void unlisten(int handle);
    // A forward's accepted connection fd on ends started here (its SYN);
    // handed: from another queue's table. False when it was refused (fd
    // closed with a reset).
    bool adopt(int fd, const tcp_endpoints &ends, const uint8_t *mac, int64_t now, bool handed);

  private:
    void accept_from(tcp_listener &l, int64_t now);
    tcp_flow *new_flow(const tcp_endpoints &ends, int fd);
    void our_mac(const tcp_endpoints &e, uint8_t mac[6]) const;
    // The guest's SYN s of a connection no table holds: placed
    // (cfg.place), then connected here (connect_flow, to ss), or given
    // back. As from_guest returns.
    bool open_flow(const tcp_seg &s, int64_t now);
    bool connect_flow(const tcp_seg &s, const sockaddr_storage &ss, socklen_t sslen, int64_t now);
    // Stores the table's count in cfg.load, when set.
    void tell_load() const
    {
        if (cfg.load != nullptr)
            cfg.load->store(static_cast<uint32_t>(table.size()), std::memory_order_relaxed);
    }
    void refuse(const tcp_seg &s);
    bool map_remote(const tcp_endpoints &e, sockaddr_storage *ss, socklen_t *len) const;
    void segment(tcp_flow *f, const tcp_seg &s, int64_t now);
    bool on_ack(tcp_flow *f, const tcp_seg &s, int64_t now);
    void on_data(tcp_flow *f, const tcp_seg &s, int64_t now);
    void connected(tcp_flow *f, int64_t now);
    bool deferrable(const tcp_flow *f, const tcp_seg &s) const;
    bool defer(tcp_flow *f, const tcp_seg &s, int64_t now);
    void drain(tcp_flow *f);
    void drain_all();
    void forget_deferred(tcp_flow *f);
    void release_deferred(int64_t now, bool always);
    int64_t deferred_deadline() const;
    void push(tcp_flow *f, int64_t now);
    void retransmit_first(tcp_flow *f);
    void rewind(tcp_flow *f);
    void grow_buffer(tcp_flow *f);
    void send_ack(tcp_flow *f);
    void send_dup_ack(tcp_flow *f);
    bool out(tcp_flow *f, uint8_t *frame, size_t len);
    void hold(tcp_flow *f);
    void go_on(tcp_flow *f, int64_t now);
    bool send_ctl(tcp_flow *f, uint32_t seq, uint8_t flags, bool syn_options, bool dup = false);
    void send_syn_ack(tcp_flow *f);
    void send_reset(tcp_flow *f);
    size_t send_data(tcp_flow *f, uint32_t seq, size_t n);
    size_t queued_beyond(tcp_flow *f) const;
    uint16_t window_field(tcp_flow *f);
    void watch(tcp_flow *f);
    void arm(tcp_flow *f, int64_t when);
    void arm_rto(tcp_flow *f, int64_t now);
    void expire(tcp_flow *f, int64_t now);
    void close_flow(tcp_flow *f, bool abort);
    void finish_if_done(tcp_flow *f);
    // True while the record f, which had slot and gen, is still held
    // (close_flow frees it: f itself must not be read after that).
    bool alive(const tcp_flow *f, uint32_t slot, uint32_t gen) const
    {
        return slot < slots.size() && slots[slot] == f && gens[slot] == gen;
    }
    size_t data_in_flight(const tcp_flow *f) const
    {
        return static_cast<size_t>(f->snd_nxt - f->snd_una) - (f->fin_sent ? 1 : 0);
    }
    uint8_t *slot_payload(size_t i) { return buf.data() + i * slot_size + TCP_SEG_HEADROOM; }
    size_t seg_payload_max(const tcp_flow *f) const
    {
        return cfg.large_segments ? LARGE_PAYLOAD : f->mss;
    }
};


