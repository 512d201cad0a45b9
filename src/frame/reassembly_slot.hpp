// The record of one datagram in reassembly and the sizes around it, shared
// by the two families' halves of the reassembler (reassembly.cpp,
// reassembly_ipv6.cpp). Internal to the reassembler.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "frame/ip_packet.hpp"
#include "frame/reassembly.hpp"

namespace reassembly_detail {

constexpr size_t IPV4_MIN_HEADER = 20;
constexpr size_t IPV4_MAX_HEADER = 60;
// Payload starts here in a slot's buffer; the headers go just in front.
constexpr size_t HEADROOM = ETH_HEADER + IPV6_HEADER + IPV6_MAX_UNFRAGMENTABLE;
static_assert(HEADROOM >= ETH_HEADER + IPV4_MAX_HEADER);
constexpr size_t MAX_PAYLOAD = IPV6_MAX_PAYLOAD;
constexpr size_t SLOT_BUFFER = HEADROOM + MAX_PAYLOAD;
constexpr size_t UNITS = (MAX_PAYLOAD + 7) / 8;
constexpr size_t UNIT_WORDS = (UNITS + 63) / 64;
// A datagram's name: family (4 or 6), then for IPv4 source, destination,
// protocol and id, for IPv6 source, destination and id; zero-filled.
constexpr size_t KEY_BYTES = 1 + 16 + 16 + 4;

}  // namespace reassembly_detail

struct reassembly_slot {
    bool used;
    uint8_t key[reassembly_detail::KEY_BYTES];
    uint64_t serial;        // order of creation: the smallest is the oldest
    int64_t started_ms;
    int64_t timeout_ms;
    size_t held;            // payload bytes received
    long end;               // payload length, known from the last fragment; -1 before
    size_t head_len;        // headers of the first fragment; 0 before it came
    uint8_t head[reassembly_detail::HEADROOM];
    uint64_t units[reassembly_detail::UNIT_WORDS];
    uint8_t *buffer;        // SLOT_BUFFER bytes
};
