// UDP datagrams of the flow path, as bytes: reading the datagram a guest
// frame carries (addresses, ports, hop limit, the header to quote in an
// ICMP error, the payload), writing the headers of a datagram to the guest
// in front of its payload, and writing an ICMP or ICMPv6 error about a
// guest datagram. Pure; thread-safe.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "flow/flow_common.hpp"

// Room for the Ethernet, IPv6 and UDP headers in front of a payload that
// udp_dgram_write turns into a frame.
constexpr size_t UDP_DGRAM_HEADROOM = 14 + 40 + 8;
// The most of a guest datagram an ICMP error quotes: its IP header (IPv4
// with options) and the first 8 bytes behind it, the UDP header.
constexpr size_t UDP_QUOTE_MAX = 60 + 8;
// The largest frame icmp_error_write writes.
constexpr size_t ICMP_ERROR_FRAME_MAX = 14 + 40 + 8 + UDP_QUOTE_MAX;

// One endpoint pair (flow_common.hpp).
using udp_endpoints = flow_endpoints;

// What a guest datagram says.
struct udp_dgram {
    udp_endpoints ends;
    uint8_t guest_mac[6];   // the frame's source
    uint8_t remote_mac[6];  // the frame's destination (the gateway's, as the guest sees it)
    uint8_t ttl;            // IPv4 time to live, IPv6 hop limit
    uint8_t tos;            // IPv4 type of service, IPv6 traffic class
    const uint8_t *quote;   // the IP header and the UDP header, for an ICMP error
    size_t quote_len;       // at most UDP_QUOTE_MAX
    const uint8_t *payload;
    size_t payload_len;
};

// Reads the UDP datagram of an Ethernet frame: IPv4 that is not a
// fragment, or IPv6 with UDP right behind the fixed header, whose UDP
// length fits in the packet and whose checksum is right (an IPv4 datagram
// may carry none). Returns false for any other frame.
bool udp_dgram_parse(const uint8_t *frame, size_t len, udp_dgram *out);

// Writes the Ethernet (from remote_mac to guest_mac), IP and UDP headers of
// a datagram from the remote end to the guest into the bytes just in front
// of payload (which must have UDP_DGRAM_HEADROOM bytes before it in the
// same buffer) and returns where the frame starts; *frame_len is set to the
// frame's length. The IPv4 header checksum is filled, and the UDP checksum
// unless checksum is false (the field is then 0, for the frame path to
// fill); an IPv4 datagram may be fragmented on its way (no DF bit).
// REQUIRES: payload_len + 8 fits the IP length field (65507 bytes over
// IPv4, 65527 over IPv6).
uint8_t *udp_dgram_write(const udp_endpoints &ends, const uint8_t guest_mac[6], const uint8_t remote_mac[6],
                         uint8_t tos, uint16_t ip_id, uint8_t *payload, size_t payload_len, size_t *frame_len,
                         bool checksum = true);

// An ICMP (v6 false) or ICMPv6 error to the guest.
struct icmp_error {
    bool v6;
    const uint8_t *src;    // 16 bytes; IPv4 as IPv4-mapped
    const uint8_t *dst;    // the guest's address, the same way
    uint8_t type;
    uint8_t code;
    uint32_t mtu;          // IPv4 fragmentation needed (16 bits), ICMPv6 packet too big; else 0
    const uint8_t *quote;  // the guest datagram's headers
    size_t quote_len;      // at most UDP_QUOTE_MAX
    uint16_t ip_id;
};

// Writes the error as a whole frame (from remote_mac to guest_mac, every
// checksum filled) into out, which holds ICMP_ERROR_FRAME_MAX bytes, and
// returns its length.
size_t icmp_error_write(const icmp_error &e, const uint8_t guest_mac[6], const uint8_t remote_mac[6], uint8_t *out);
