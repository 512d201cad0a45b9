// The virtio-net header that a TAP device opened with IFF_VNET_HDR puts in
// front of every frame, both ways: whether the checksum is left partial and
// where, and whether the frame is a large segment to be cut (and at what
// size). Its 16-bit fields are in the machine's byte order (the legacy
// layout a TAP device uses unless told otherwise).
// Pure; thread-safe.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The header length the engine sets with TUNSETVNETHDRSZ: the 12-byte
// layout with the (unused) buffer count.
constexpr size_t VNET_HDR_LEN = 12;

// flags
constexpr uint8_t VNET_F_NEEDS_CSUM = 1;  // checksum at csum_start + csum_offset is partial
constexpr uint8_t VNET_F_DATA_VALID = 2;  // the checksums were verified by whoever wrote the frame
// gso_type
constexpr uint8_t VNET_GSO_NONE = 0;
constexpr uint8_t VNET_GSO_TCPV4 = 1;
constexpr uint8_t VNET_GSO_UDP = 3;
constexpr uint8_t VNET_GSO_TCPV6 = 4;
constexpr uint8_t VNET_GSO_UDP_L4 = 5;    // UDP datagrams of gso_size bytes each, one header
constexpr uint8_t VNET_GSO_ECN = 0x80;    // may be or-ed into gso_type

struct vnet_hdr {
    uint8_t flags = 0;
    uint8_t gso_type = VNET_GSO_NONE;
    uint16_t hdr_len = 0;      // bytes of headers in front of the payload
    uint16_t gso_size = 0;     // payload bytes per segment
    uint16_t csum_start = 0;   // offset in the frame where summing starts
    uint16_t csum_offset = 0;  // offset of the checksum field from csum_start
};

// Reads the header at the start of buf (len bytes). Returns false when buf
// is shorter than VNET_HDR_LEN.
bool vnet_hdr_parse(const uint8_t *buf, size_t len, vnet_hdr *out);

// Writes h as VNET_HDR_LEN bytes at out (the buffer count is 0).
void vnet_hdr_build(const vnet_hdr &h, uint8_t *out);
