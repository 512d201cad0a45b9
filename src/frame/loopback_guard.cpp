// See loopback_guard.hpp for why these frames are dropped.
#include "frame/loopback_guard.hpp"

#include <string.h>

#include "frame/ip_packet.hpp"

namespace {

// Counted from the start of the IP header; the destination lies in the fixed part, so IPv4 options
// do not move it.
constexpr size_t IPV4_DST_OFFSET = 16;
constexpr size_t IPV6_DST_OFFSET = 24;

// 0.0.0.0/8 ("this host") and 127.0.0.0/8 both end on the host itself.
bool ipv4_is_host_local(const uint8_t *addr)
{
    return addr[0] == 0 || addr[0] == 127;
}

bool ipv6_is_host_local(const uint8_t *addr)
{
    static const uint8_t zeros[12] = {};
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(addr, zeros, sizeof zeros) == 0)
        return true;  // ::, ::1 and the IPv4-compatible ::a.b.c.d
    return memcmp(addr, mapped, sizeof mapped) == 0 && ipv4_is_host_local(addr + 12);
}

}  // namespace

bool frame_targets_host_loopback(const uint8_t *frame, size_t len)
{
    // Must come first: with a shorter len, ip_len would wrap to a huge value and the type bytes
    // could be read past the end.
    if (len < ETH_HEADER)
        return false;
    uint16_t ethertype = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
    const uint8_t *ip = frame + ETH_HEADER;
    size_t ip_len = len - ETH_HEADER;
    if (ethertype == ETHERTYPE_IPV4 && ip_len >= IPV4_DST_OFFSET + 4)
        return ipv4_is_host_local(ip + IPV4_DST_OFFSET);
    if (ethertype == ETHERTYPE_IPV6 && ip_len >= IPV6_DST_OFFSET + 16)
        return ipv6_is_host_local(ip + IPV6_DST_OFFSET);
    return false;
}
