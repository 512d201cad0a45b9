// The MSS that the namespace's side of each TCP connection announced in its
// SYN or SYN-ACK, so that a large segment to the namespace is cut (by the
// namespace's kernel) at the size that side asked for, including a clamp
// from its routes (advmss).
//
// Bounded: MSS_TABLE_SETS sets of MSS_TABLE_WAYS entries of 16 bytes,
// allocated once. An entry holds a 64-bit hash of its connection's key, not
// the key: two of a guest's own connections that share a hash share an MSS.
// A new connection whose set is full takes the place of the set's oldest
// entry; a connection that has lost its entry is cut at the size the
// namespace's MTU gives. A guest can only evict its own connections' entries.
// Not thread-safe; the engine uses it from its one thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "frame/ip_packet.hpp"

constexpr size_t MSS_TABLE_SETS = 256;
constexpr size_t MSS_TABLE_WAYS = 4;

// One connection as the namespace sees it: its own address and port, the
// peer's address and port, and the family. Addresses are 16 bytes (IPv4 in
// the first 4).
struct mss_key {
    uint8_t guest_addr[16] = {};
    uint8_t peer_addr[16] = {};
    uint16_t guest_port = 0;
    uint16_t peer_port = 0;
    bool v6 = false;
};

// The key of TCP packet p inside frame; from_guest says which side sent it.
mss_key mss_key_of(const uint8_t *frame, const ip_packet &p, bool from_guest);

// Returns the offset in frame of the 2-byte value of the MSS option of TCP
// packet p (header length thl), or 0 when it has none or its options are
// malformed.
size_t tcp_mss_option(const uint8_t *frame, const ip_packet &p, size_t thl);

class mss_table {
  public:
    // Returns a table with its entries allocated, or null without memory.
    static std::unique_ptr<mss_table> create();
    ~mss_table();
    mss_table(const mss_table &) = delete;
    mss_table &operator=(const mss_table &) = delete;

    // Records the MSS announced for key (replacing any older value).
    void record(const mss_key &key, uint16_t mss);
    // The MSS recorded for key, or 0 when none is.
    uint16_t lookup(const mss_key &key) const;

  private:
    struct entry;
    mss_table() = default;
    entry *entries_ = nullptr;
    uint32_t clock_ = 0;  // counts records; an entry's age is its stamp
};
