// Internet checksums over frame bytes, summed in the machine's byte order
// eight bytes at a time (the large segments of the offloads make this the
// hottest loop of the frame path).
#include "frame/checksum.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

uint64_t csum_add(uint64_t sum, const uint8_t *p, size_t n)
{
    // Each 64-bit word is added as two 32-bit halves, so the 64-bit
    // accumulator cannot overflow for any frame (2^32 words would be needed).
    while (n >= 16) {
        uint64_t a, b;
        memcpy(&a, p, 8);
        memcpy(&b, p + 8, 8);
        sum += (a & 0xffffffffu) + (a >> 32) + (b & 0xffffffffu) + (b >> 32);
        p += 16;
        n -= 16;
    }
    while (n >= 4) {
        uint32_t a;
        memcpy(&a, p, 4);
        sum += a;
        p += 4;
        n -= 4;
    }
    if (n >= 2) {
        uint16_t a;
        memcpy(&a, p, 2);
        sum += a;
        p += 2;
        n -= 2;
    }
    if (n == 1) {
        const uint8_t last[2] = {p[0], 0};
        uint16_t a;
        memcpy(&a, last, 2);
        sum += a;
    }
    return sum;
}

uint16_t csum_fold(uint64_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

uint64_t csum_pseudo(const uint8_t *ip, bool v6, uint32_t l4_len, uint8_t proto)
{
    // Source and destination addresses, then the length and the protocol as
    // network-order words.
    uint64_t sum = v6 ? csum_add(0, ip + 8, 32) : csum_add(0, ip + 12, 8);
    sum += htons(static_cast<uint16_t>(l4_len >> 16));
    sum += htons(static_cast<uint16_t>(l4_len & 0xffff));
    sum += htons(proto);
    return sum;
}

namespace {

// Offset of the checksum field in the transport header, and whether the
// pseudo-header is part of the sum.
int checksum_offset(uint8_t proto, bool *pseudo)
{
    *pseudo = true;
    switch (proto) {
    case IPPROTO_TCP:
        return 16;
    case IPPROTO_UDP:
        return 6;
    case IPPROTO_ICMPV6:
        return 2;
    default:
        *pseudo = false;  // ICMP: the message alone
        return 2;
    }
}

uint16_t l4_sum(const uint8_t *ip, bool v6, const uint8_t *l4, uint32_t l4_len, uint8_t proto)
{
    bool pseudo;
    checksum_offset(proto, &pseudo);
    uint64_t sum = pseudo ? csum_pseudo(ip, v6, l4_len, proto) : 0;
    return csum_fold(csum_add(sum, l4, l4_len));
}

}  // namespace

void csum_fill_l4(const uint8_t *ip, bool v6, uint8_t *l4, uint32_t l4_len, uint8_t proto)
{
    bool pseudo;
    int off = checksum_offset(proto, &pseudo);
    memset(l4 + off, 0, 2);
    uint16_t c = static_cast<uint16_t>(~l4_sum(ip, v6, l4, l4_len, proto));
    if (proto == IPPROTO_UDP && c == 0)
        c = 0xffff;
    memcpy(l4 + off, &c, 2);
}

bool csum_l4_valid(const uint8_t *ip, bool v6, const uint8_t *l4, uint32_t l4_len, uint8_t proto)
{
    // Summed with its checksum field, a correct packet folds to all ones.
    return l4_sum(ip, v6, l4, l4_len, proto) == 0xffff;
}

void csum_fill_ipv4(uint8_t *ip)
{
    size_t hl = static_cast<size_t>(ip[0] & 0x0f) * 4;
    memset(ip + 10, 0, 2);
    uint16_t c = static_cast<uint16_t>(~csum_fold(csum_add(0, ip, hl)));
    memcpy(ip + 10, &c, 2);
}
