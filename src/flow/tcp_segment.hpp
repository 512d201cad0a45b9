// TCP segments of the flow path, as bytes: reading the segment a guest frame
// carries (addresses, ports, sequence numbers, flags, window, the options of
// a SYN, the payload) and writing the headers of a segment to the guest in
// front of its payload. Only what the flow path uses is read; nothing is
// checked beyond the lengths: a segment whose checksum is wrong was dropped
// by the frame path before it got here (frame_path.hpp).
// Pure; thread-safe.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "flow/flow_common.hpp"

// Room for the Ethernet, IP and TCP headers (with the options of a SYN) of
// any segment the flow path writes.
constexpr size_t TCP_SEG_HEADROOM = 14 + 40 + 20 + 12;

// The flag bits a segment may carry.
constexpr uint8_t TCPF_FIN = 0x01;
constexpr uint8_t TCPF_SYN = 0x02;
constexpr uint8_t TCPF_RST = 0x04;
constexpr uint8_t TCPF_PSH = 0x08;
constexpr uint8_t TCPF_ACK = 0x10;

// One endpoint pair (flow_common.hpp).
using tcp_endpoints = flow_endpoints;

// What a guest segment says.
struct tcp_seg {
    tcp_endpoints ends;
    uint8_t guest_mac[6];   // the frame's source
    uint8_t remote_mac[6];  // the frame's destination (the gateway's, as the guest sees it)
    uint32_t seq;
    uint32_t ack;
    uint8_t flags;
    uint16_t window;        // as written (not scaled)
    // Options, read on a SYN only.
    uint16_t mss;           // 0 when absent
    int8_t wscale;          // -1 when absent
    const uint8_t *payload;
    size_t payload_len;
};

// Reads the TCP segment of an Ethernet frame (IPv4 without fragmentation,
// or IPv6 with TCP right behind the fixed header). Returns false for any
// other frame or for lengths that do not add up.
bool tcp_seg_parse(const uint8_t *frame, size_t len, tcp_seg *out);

// What tcp_seg_write puts in front of a payload.
struct tcp_seg_out {
    uint32_t seq;
    uint32_t ack;
    uint8_t flags;
    uint16_t window;        // as written
    uint16_t mss;           // a SYN's MSS option; 0: none
    int8_t wscale;          // a SYN's window-scale option; -1: none
    uint16_t ip_id;         // IPv4 identification
};

// Writes the Ethernet (from remote_mac to guest_mac), IP and TCP headers of
// a segment from the remote end to the guest into the bytes just in front
// of payload (which must have TCP_SEG_HEADROOM bytes before it in the same
// buffer) and returns where the frame starts; *frame_len is set to the
// frame's length. The TCP checksum field is left 0 for the frame path to
// fill (in full, or as the pseudo-header sum of a large segment); the IPv4
// header checksum is filled.
uint8_t *tcp_seg_write(const tcp_endpoints &ends, const uint8_t guest_mac[6], const uint8_t remote_mac[6],
                       const tcp_seg_out &s, uint8_t *payload, size_t payload_len, size_t *frame_len);

// Sequence-number comparisons modulo 2^32.
inline bool seq_lt(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b) < 0;
}
inline bool seq_le(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b) <= 0;
}
