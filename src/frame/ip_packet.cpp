// The IP packet inside an Ethernet frame: bounds-checked offsets only; no
// checksum is looked at here.
#include "frame/ip_packet.hpp"

#include <netinet/in.h>

// Reads and writes big-endian fields byte by byte, so neither alignment nor the machine's byte
// order matters, and turns a frame into checked offsets. parse_ip_packet must return true before
// its result goes to tcp_header_length, which relies on those bounds.
uint16_t load16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t load32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void store16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void store32(uint8_t *p, uint32_t v)
{
    store16(p, static_cast<uint16_t>(v >> 16));
    store16(p + 2, static_cast<uint16_t>(v));
}

bool parse_ip_packet(const uint8_t *frame, size_t len, ip_packet *p)
{
    *p = ip_packet{};
    if (len < ETH_HEADER + 20)
        return false;
    uint16_t type = load16(frame + 12);
    const uint8_t *ip = frame + ETH_HEADER;
    p->l3 = ETH_HEADER;
    if (type == ETHERTYPE_IPV4) {
        size_t hl = static_cast<size_t>(ip[0] & 0x0f) * 4;
        size_t total = load16(ip + 2);
        // Ensures l4 <= end <= len. Bytes after the total length, such as Ethernet padding, stay
        // outside end.
        if ((ip[0] >> 4) != 4 || hl < 20 || total < hl || total > len - ETH_HEADER)
            return false;
        uint16_t off = load16(ip + 6);
        // The don't-fragment bit is masked out, so it does not make a packet a fragment.
        p->fragment = (off & (IP_MF | IP_OFFMASK)) != 0;
        p->proto = ip[9];
        p->l4 = ETH_HEADER + hl;
        p->end = ETH_HEADER + total;
        return true;
    }
    if (type == ETHERTYPE_IPV6) {
        if (len < ETH_HEADER + IPV6_HEADER || (ip[0] >> 4) != 6)
            return false;
        size_t payload = load16(ip + 4);
        if (payload > len - ETH_HEADER - IPV6_HEADER)
            return false;
        p->v6 = true;
        // Extension headers are not walked: proto may name one, and fragment stays false.
        p->proto = ip[6];
        p->l4 = ETH_HEADER + IPV6_HEADER;
        p->end = p->l4 + payload;
        return true;
    }
    return false;
}

bool tcp_header_length(const uint8_t *frame, const ip_packet &p, size_t *thl)
{
    if (p.proto != IPPROTO_TCP || p.fragment || p.end - p.l4 < 20)
        return false;
    // The upper four bits count 4-byte words: 0x50 gives 20 bytes.
    size_t len = static_cast<size_t>(frame[p.l4 + 12] >> 4) * 4;
    if (len < 20 || len > p.end - p.l4)
        return false;
    *thl = len;
    return true;
}
