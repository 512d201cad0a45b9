// Reassembly of the guest's IPv4 and IPv6 fragments, so that the stack
// behind the frame path only ever sees whole datagrams.
//
// Everything a guest can make it hold is bounded and allocated once, when
// the reassembler is created, and shared by both families: at most
// REASSEMBLY_DATAGRAMS datagrams at once, at most REASSEMBLY_BYTES payload
// bytes over all of them, each datagram given up after its timeout (counted
// from its first fragment, as a Linux host does: 30 s for IPv4, 60 s for
// IPv6). A new datagram that finds every slot taken, or no room left in the
// byte budget, pushes out the oldest one: a burst of junk is forgotten as
// soon as real traffic follows it.
//
// A fragment that cannot be placed is dropped, and with it the datagram it
// claims to belong to: one that overlaps data already held (even an exact
// duplicate, as a hardened stack does), one whose end lies beyond the
// largest datagram (65535 bytes of IPv4 datagram, or of IPv6 payload), one
// that is not the last but does not end on an 8-byte boundary, one without
// payload, one that disagrees with the last fragment about where the
// datagram ends, one with a bad header (or, for IPv4, checksum). An IPv6
// first fragment must carry the TCP, UDP or ICMPv6 header right behind its
// fragment header (the only datagrams the stack takes), and the headers in
// front of the fragment header are limited to IPV6_MAX_UNFRAGMENTABLE bytes.
// An IPv6 atomic fragment (offset 0, no more fragments) is handed on at once
// without its fragment header.
//
// Pure: bytes in, bytes out, no system calls; the caller passes in the clock.
// Not thread-safe; the engine uses it from its one thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

// Datagrams in reassembly at once, both families together.
constexpr int REASSEMBLY_DATAGRAMS = 32;
// Payload bytes held over all datagrams in reassembly.
constexpr size_t REASSEMBLY_BYTES = 512 * 1024;
// An IPv4 datagram not complete this long after its first fragment is dropped.
constexpr int64_t REASSEMBLY_TIMEOUT_MS = 30000;
// The same for IPv6.
constexpr int64_t IPV6_REASSEMBLY_TIMEOUT_MS = 60000;
// The largest IPv4 datagram, header included; the largest IPv6 payload.
constexpr size_t IPV4_MAX_DATAGRAM = 65535;
constexpr size_t IPV6_MAX_PAYLOAD = 65535;
// Extension headers allowed in front of an IPv6 fragment header.
constexpr size_t IPV6_MAX_UNFRAGMENTABLE = 64;

// What reassembler::add did with a fragment.
enum class reassembly_result {
    held,       // kept; the datagram is not complete yet
    complete,   // completed its datagram, which *out now holds
    dropped,    // could not be placed; dropped (with its datagram, if any)
};

struct reassembly_slot;

class reassembler {
  public:
    // Returns a reassembler with its pools allocated, or null when the
    // memory for them cannot be had.
    static std::unique_ptr<reassembler> create();
    ~reassembler();
    reassembler(const reassembler &) = delete;
    reassembler &operator=(const reassembler &) = delete;

    // True when frame (Ethernet frame of len bytes, type IPv4) carries a
    // fragment: the more-fragments bit or a non-zero offset. Short frames
    // are not fragments.
    static bool is_fragment(const uint8_t *frame, size_t len);
    // True when frame (type IPv6) has a fragment header, directly or behind
    // hop-by-hop, routing or destination options headers that lie within it.
    static bool is_ipv6_fragment(const uint8_t *frame, size_t len);

    // Takes one fragment (a frame for which is_fragment is true) at time
    // now_ms. On complete, *out and *out_len describe the whole datagram as
    // an Ethernet frame: the first fragment's Ethernet and IP headers with
    // the total length, fragment field and checksum rewritten. That frame
    // lives in the reassembler and stays valid until the next call.
    reassembly_result add(const uint8_t *frame, size_t len, int64_t now_ms, const uint8_t **out,
                          size_t *out_len);
    // The same for an IPv6 fragment (is_ipv6_fragment true): the whole
    // packet carries the first fragment's headers without the fragment
    // header. An atomic fragment is rewritten in place in frame, so it is
    // not const.
    reassembly_result add_ipv6(uint8_t *frame, size_t len, int64_t now_ms, const uint8_t **out, size_t *out_len);

    // Datagrams in reassembly now, and the payload bytes they hold.
    int datagrams() const;
    size_t bytes_held() const { return held_; }

  private:
    reassembler() = default;
    // One fragment's place in its datagram, for store().
    struct piece {
        const uint8_t *key;       // KEY_BYTES bytes naming the datagram
        const uint8_t *payload;   // the fragment's payload
        size_t offset, len;       // where it goes, how long it is
        bool more;                // more fragments follow
        size_t max_end;           // the datagram's payload may not end beyond this
        int64_t timeout_ms;
        const uint8_t *head;      // with offset 0: the headers kept for the whole datagram
        size_t head_len;
    };
    // Places the fragment; on complete returns the slot (freed already, its
    // buffer valid until the next call) in *done.
    reassembly_result store(const piece &p, int64_t now_ms, reassembly_slot **done);
    // The slot of the datagram with this key, or null.
    reassembly_slot *find(const uint8_t *key);
    // A fresh slot for the key: a free one, or the oldest datagram's.
    reassembly_slot *claim(const uint8_t *key, int64_t now_ms, int64_t timeout_ms);
    // Frees the slot (null and free slots are left alone).
    void drop(reassembly_slot *slot);
    void expire(int64_t now_ms);
    bool make_room(size_t bytes, const reassembly_slot *keep);

    reassembly_slot *slots_ = nullptr;  // REASSEMBLY_DATAGRAMS records
    uint8_t *buffers_ = nullptr;        // one datagram buffer per record
    size_t held_ = 0;
    uint64_t next_serial_ = 1;
};
