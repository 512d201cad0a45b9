// Frame builders for the frame path's tests and fuzz seeds: IPv4 datagrams
// and their fragments with correct header checksums, IPv6 packets.
#pragma once

#include <arpa/inet.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace test_frames {

using Bytes = std::vector<uint8_t>;

inline void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline uint16_t ipv4_checksum(const uint8_t *ip, size_t hlen)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < hlen; i += 2)
        sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// A guest-to-gateway Ethernet header of the given type.
inline Bytes ether(uint16_t type)
{
    Bytes f = {0x52, 0x55, 0x0a, 0x00, 0x02, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0, 0};
    put16(f.data() + 12, type);
    return f;
}

// One IPv4 packet as an Ethernet frame: header of hlen bytes (options
// zero-filled), the fragment field given as byte offset and MF bit.
struct V4 {
    const char *src = "10.0.2.100";
    const char *dst = "10.0.2.2";
    uint8_t proto = 17;
    uint16_t id = 0x1234;
    size_t hlen = 20;
};

inline Bytes ipv4(const V4 &h, size_t offset, bool more, const Bytes &payload)
{
    Bytes f = ether(0x0800);
    Bytes ip(h.hlen, 0);
    ip[0] = static_cast<uint8_t>(0x40 | (h.hlen / 4));
    put16(ip.data() + 2, static_cast<uint16_t>(h.hlen + payload.size()));
    put16(ip.data() + 4, h.id);
    put16(ip.data() + 6, static_cast<uint16_t>((more ? 0x2000 : 0) | (offset / 8)));
    ip[8] = 64;
    ip[9] = h.proto;
    inet_pton(AF_INET, h.src, ip.data() + 12);
    inet_pton(AF_INET, h.dst, ip.data() + 16);
    put16(ip.data() + 10, ipv4_checksum(ip.data(), h.hlen));
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// n payload bytes that differ from one position to the next.
inline Bytes pattern(size_t n, uint8_t seed = 0)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * 7 + seed + i / 251);
    return b;
}

inline Bytes slice(const Bytes &b, size_t from, size_t len)
{
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + len));
}

// An IPv6 packet with the given next header and payload.
inline Bytes ipv6(uint8_t next_header, const Bytes &payload, const char *dst = "fd00::2")
{
    Bytes f = ether(0x86dd);
    Bytes ip(40, 0);
    ip[0] = 0x60;
    put16(ip.data() + 4, static_cast<uint16_t>(payload.size()));
    ip[6] = next_header;
    ip[7] = 64;
    inet_pton(AF_INET6, "fd00::100", ip.data() + 8);
    inet_pton(AF_INET6, dst, ip.data() + 24);
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

}  // namespace test_frames
