// A view of the IP packet inside an Ethernet frame, for the offload stages:
// where its headers are, how long it claims to be and what it carries.
// Pure; thread-safe.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Length of an Ethernet header without VLAN tag.
constexpr size_t ETH_HEADER = 14;
// Ethernet types of IPv4 and IPv6.
constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr uint16_t ETHERTYPE_IPV6 = 0x86dd;
// Length of the fixed IPv6 header.
constexpr size_t IPV6_HEADER = 40;
// The largest Ethernet and IP headers with a TCP header (or an IPv6
// Fragment header) behind them: what the offload stages copy in front of a
// piece.
constexpr size_t MAX_HEADERS = ETH_HEADER + IPV6_HEADER + 60;

// Bits of the IPv4 flags and fragment offset field.
constexpr uint16_t IP_DF = 0x4000;
constexpr uint16_t IP_MF = 0x2000;
constexpr uint16_t IP_OFFMASK = 0x1fff;

// TCP header flag bits.
constexpr uint8_t TCP_FIN = 0x01;
constexpr uint8_t TCP_SYN = 0x02;
constexpr uint8_t TCP_PSH = 0x08;
constexpr uint8_t TCP_ACK = 0x10;
constexpr uint8_t TCP_CWR = 0x80;

struct ip_packet {
    bool v6 = false;
    bool fragment = false;  // IPv4: more-fragments bit or an offset
    uint8_t proto = 0;      // IPv4 protocol, IPv6 next header of the fixed header
    size_t l3 = 0;          // offset of the IP header in the frame
    size_t l4 = 0;          // offset of the transport header (behind the fixed IPv6 header)
    size_t end = 0;         // offset just behind the packet (l3 + its total length)
};

// Fills p for an IPv4 or IPv6 frame whose IP header is complete and whose
// claimed length fits in len bytes. Returns false for anything else (other
// Ethernet types, short or inconsistent headers).
bool parse_ip_packet(const uint8_t *frame, size_t len, ip_packet *p);

// Fills *thl with the TCP header length of a TCP packet p inside frame
// when the header fits in the packet. Returns false otherwise.
bool tcp_header_length(const uint8_t *frame, const ip_packet &p, size_t *thl);

// Reads and writes a network-order 16-bit or 32-bit value.
uint16_t load16(const uint8_t *p);
uint32_t load32(const uint8_t *p);
void store16(uint8_t *p, uint16_t v);
void store32(uint8_t *p, uint32_t v);
