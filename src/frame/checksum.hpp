// Internet checksums (one's complement sums) over frame bytes, for the
// offload stages: completing a checksum that the namespace's kernel left
// partial, filling one after a frame was cut, and the pseudo-header sum a
// large segment to the namespace carries.
//
// Sums are kept in the machine's own byte order: a one's complement sum of
// 16-bit words does not depend on the order, as long as the folded result is
// stored back with the same order (memcpy), so the words need no swapping.
// Pure; thread-safe.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Adds n bytes at p (n may be odd; an odd last byte is the high half of a
// network-order word) to sum and returns the new, unfolded sum. p must start
// at an even offset of the region being summed.
uint64_t csum_add(uint64_t sum, const uint8_t *p, size_t n);

// Folds sum to 16 bits, not complemented (machine byte order).
uint16_t csum_fold(uint64_t sum);

// The sum of the pseudo-header of a TCP or UDP packet: ip points at its
// IPv4 or IPv6 header (v6 says which), l4_len is the transport length and
// proto the transport protocol. Unfolded, machine byte order.
uint64_t csum_pseudo(const uint8_t *ip, bool v6, uint32_t l4_len, uint8_t proto);

// Writes the full checksum of the transport packet l4 (l4_len bytes,
// protocol proto, behind the IP header ip) into its checksum field (TCP at
// 16, UDP at 6, ICMPv6 at 2; ICMP at 2 without pseudo-header). A UDP
// checksum that comes out as 0 is sent as 0xffff.
void csum_fill_l4(const uint8_t *ip, bool v6, uint8_t *l4, uint32_t l4_len, uint8_t proto);

// True when the transport checksum of l4 is correct (same arguments).
bool csum_l4_valid(const uint8_t *ip, bool v6, const uint8_t *l4, uint32_t l4_len, uint8_t proto);

// Writes the header checksum of the IPv4 header at ip.
void csum_fill_ipv4(uint8_t *ip);
