// IPv4 reassembly of the guest's fragments, so that the stack behind the
// frame path only ever sees whole datagrams.
//
// Everything a guest can make it hold is bounded and allocated once, when
// the reassembler is created: at most REASSEMBLY_DATAGRAMS datagrams at once,
// at most REASSEMBLY_BYTES payload bytes over all of them, each datagram
// given up REASSEMBLY_TIMEOUT_MS after its first fragment came (the time a
// Linux host waits). A new datagram that finds every slot taken, or no room
// left in the byte budget, pushes out the oldest one: a burst of junk is
// forgotten as soon as real traffic follows it.
//
// A fragment that cannot be placed is dropped, and with it the datagram it
// claims to belong to: one that overlaps data already held (even an exact
// duplicate, as a hardened stack does), one whose end lies beyond 65535 bytes
// of datagram, one that is not the last but does not end on an 8-byte
// boundary, one without payload, one that disagrees with the last fragment
// about where the datagram ends, one with a bad header or checksum.
//
// Pure: bytes in, bytes out, no system calls; the caller passes in the clock.
// Not thread-safe; the engine uses it from its one thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

// Datagrams in reassembly at once.
constexpr int REASSEMBLY_DATAGRAMS = 32;
// Payload bytes held over all datagrams in reassembly.
constexpr size_t REASSEMBLY_BYTES = 512 * 1024;
// A datagram not complete this long after its first fragment is dropped.
constexpr int64_t REASSEMBLY_TIMEOUT_MS = 30000;
// The largest IPv4 datagram, header included.
constexpr size_t IPV4_MAX_DATAGRAM = 65535;

// What ipv4_reassembler::add did with a fragment.
enum class reassembly_result {
    held,       // kept; the datagram is not complete yet
    complete,   // completed its datagram, which *out now holds
    dropped,    // could not be placed; dropped (with its datagram, if any)
};

struct reassembly_slot;

class ipv4_reassembler {
  public:
    // Returns a reassembler with its pools allocated, or null when the
    // memory for them cannot be had.
    static std::unique_ptr<ipv4_reassembler> create();
    ~ipv4_reassembler();
    ipv4_reassembler(const ipv4_reassembler &) = delete;
    ipv4_reassembler &operator=(const ipv4_reassembler &) = delete;

    // True when frame (Ethernet frame of len bytes, type IPv4) carries a
    // fragment: the more-fragments bit or a non-zero offset. Short frames
    // are not fragments.
    static bool is_fragment(const uint8_t *frame, size_t len);

    // Takes one fragment (a frame for which is_fragment is true) at time
    // now_ms. On complete, *out and *out_len describe the whole datagram as
    // an Ethernet frame: the first fragment's Ethernet and IP headers with
    // the total length, fragment field and checksum rewritten. That frame
    // lives in the reassembler and stays valid until the next call.
    reassembly_result add(const uint8_t *frame, size_t len, int64_t now_ms, const uint8_t **out,
                          size_t *out_len);

    // Datagrams in reassembly now, and the payload bytes they hold.
    int datagrams() const;
    size_t bytes_held() const { return held_; }

  private:
    ipv4_reassembler() = default;
    // The slot of the datagram with this key, or null.
    reassembly_slot *find(uint32_t src, uint32_t dst, uint16_t id, uint8_t proto);
    // A fresh slot for the key: a free one, or the oldest datagram's.
    reassembly_slot *claim(uint32_t src, uint32_t dst, uint16_t id, uint8_t proto, int64_t now_ms);
    // Frees the slot (null and free slots are left alone).
    void drop(reassembly_slot *slot);
    void expire(int64_t now_ms);
    bool make_room(size_t bytes, const reassembly_slot *keep);

    reassembly_slot *slots_ = nullptr;  // REASSEMBLY_DATAGRAMS records
    uint8_t *buffers_ = nullptr;        // one datagram buffer per record
    size_t held_ = 0;
    uint64_t next_serial_ = 1;
};
