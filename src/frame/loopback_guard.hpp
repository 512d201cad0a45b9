// The guard behind --disable-host-loopback for frames that aim at the host's
// loopback directly.
//
// libslirp's disable_host_loopback only stops the gateway address (10.0.2.2,
// fd00::2) from being translated to the host's loopback. A guest that sends
// a packet whose destination is itself a loopback or unspecified address
// (its own root may write any frame to its TAP device) would otherwise make
// libslirp open a host socket to that address, which lands on the host's
// loopback all the same. The engine drops such frames before libslirp sees
// them.
#pragma once

#include <stddef.h>
#include <stdint.h>

// True when frame (an Ethernet frame of len bytes) is an IPv4 packet to
// 0.0.0.0/8 or 127.0.0.0/8, or an IPv6 packet to ::/96 (the unspecified and
// loopback addresses and the IPv4-compatible range) or to an IPv4-mapped
// address in those IPv4 ranges. Frames too short to hold the header are
// not matched (libslirp refuses them itself).
bool frame_targets_host_loopback(const uint8_t *frame, size_t len);
