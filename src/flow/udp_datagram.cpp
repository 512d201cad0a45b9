// Reading and writing UDP datagrams and ICMP errors of the flow path; see
// udp_datagram.hpp.
#include "flow/udp_datagram.hpp"

#include <netinet/in.h>
#include <string.h>

#include "frame/checksum.hpp"
#include "frame/ip_packet.hpp"

namespace {

// Parsing checks a guest's UDP datagram and returns its fields with pointers into the frame,
// including the headers that an ICMP error about it would quote. The two writers share the
// Ethernet and IP helpers but build in opposite directions: a datagram's headers go backwards from
// a payload already in place, while an ICMP error is laid out forwards and copies its quote. IPv4
// addresses are held as 16 bytes behind this ::ffff: prefix.
const uint8_t V4_MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// libslirp's time to live for what it sends (IPDEFTTL).
constexpr uint8_t TTL_OUT = 64;

void write_eth(uint8_t *frame, bool v6, const uint8_t guest_mac[6], const uint8_t remote_mac[6])
{
    memcpy(frame, guest_mac, 6);
    memcpy(frame + 6, remote_mac, 6);
    store16(frame + 12, v6 ? ETHERTYPE_IPV6 : ETHERTYPE_IPV4);
}

// The IP header of a packet from src to dst with l4_len bytes behind it.
void write_ip(uint8_t *ip, bool v6, const uint8_t *src, const uint8_t *dst, uint8_t proto, uint8_t tos,
              uint16_t id, size_t l4_len)
{
    if (v6) {
        // The traffic class sits right below the version: a tos of 0xb8 gives 0x6b800000, with the
        // flow label 0.
        store32(ip, 0x60000000u | static_cast<uint32_t>(tos) << 20);
        store16(ip + 4, static_cast<uint16_t>(l4_len));
        ip[6] = proto;
        ip[7] = TTL_OUT;
        memcpy(ip + 8, src, 16);
        memcpy(ip + 24, dst, 16);
        return;
    }
    ip[0] = 0x45;
    ip[1] = tos;
    store16(ip + 2, static_cast<uint16_t>(20 + l4_len));
    store16(ip + 4, id);
    // No flags and no offset: DF stays clear, so the packet may be fragmented.
    store16(ip + 6, 0);
    ip[8] = TTL_OUT;
    ip[9] = proto;
    store16(ip + 10, 0);
    // The IPv4 address is the last four bytes of the mapped form.
    memcpy(ip + 12, src + 12, 4);
    memcpy(ip + 16, dst + 12, 4);
    csum_fill_ipv4(ip);
}

}  // namespace

bool udp_dgram_parse(const uint8_t *frame, size_t len, udp_dgram *out)
{
    ip_packet p;
    if (!parse_ip_packet(frame, len, &p) || p.proto != IPPROTO_UDP || p.fragment || p.end - p.l4 < 8)
        return false;
    const uint8_t *ip = frame + p.l3;
    const uint8_t *udp = frame + p.l4;
    size_t ulen = load16(udp + 4);
    // A shorter UDP length than the packet's is what counts (libslirp cuts
    // the rest); 0 (an IPv6 jumbogram's) and longer ones are not datagrams.
    if (ulen < 8 || ulen > p.end - p.l4)
        return false;
    uint16_t sum = load16(udp + 6);
    // A checksum of 0 means that none was computed, which IPv4 allows and IPv6 does not; any other
    // value has to match.
    if (sum == 0 ? p.v6 : !csum_l4_valid(ip, p.v6, udp, static_cast<uint32_t>(ulen), IPPROTO_UDP))
        return false;
    udp_endpoints &e = out->ends;
    e.v6 = p.v6;
    if (p.v6) {
        memcpy(e.guest_addr, ip + 8, 16);
        memcpy(e.remote_addr, ip + 24, 16);
        out->ttl = ip[7];
        // Undoes the shift of write_ip: 0x6b80 >> 4 is 0x6b8, and the cast drops the version,
        // leaving 0xb8.
        out->tos = static_cast<uint8_t>(load16(ip) >> 4);
    } else {
        memcpy(e.guest_addr, V4_MAPPED, 12);
        memcpy(e.guest_addr + 12, ip + 12, 4);
        memcpy(e.remote_addr, V4_MAPPED, 12);
        memcpy(e.remote_addr + 12, ip + 16, 4);
        out->ttl = ip[8];
        out->tos = ip[1];
    }
    e.guest_port = load16(udp);
    e.remote_port = load16(udp + 2);
    memcpy(out->guest_mac, frame + 6, 6);
    memcpy(out->remote_mac, frame, 6);
    out->quote = ip;
    // The IP header with its options plus the 8 bytes of the UDP header: 28 for a plain IPv4
    // packet.
    out->quote_len = p.l4 - p.l3 + 8;
    out->payload = udp + 8;
    out->payload_len = ulen - 8;
    return true;
}

// Needs room in front of payload in the same buffer: 42 bytes for IPv4, 62 for IPv6. Without
// checksum the field stays 0.
uint8_t *udp_dgram_write(const udp_endpoints &ends, const uint8_t guest_mac[6], const uint8_t remote_mac[6],
                         uint8_t tos, uint16_t ip_id, uint8_t *payload, size_t payload_len, size_t *frame_len,
                         bool checksum)
{
    size_t iphl = ends.v6 ? 40 : 20;
    uint8_t *udp = payload - 8;
    uint8_t *ip = udp - iphl;
    uint8_t *frame = ip - ETH_HEADER;
    size_t l4_len = 8 + payload_len;
    write_eth(frame, ends.v6, guest_mac, remote_mac);
    write_ip(ip, ends.v6, ends.remote_addr, ends.guest_addr, IPPROTO_UDP, tos, ip_id, l4_len);
    store16(udp, ends.remote_port);
    store16(udp + 2, ends.guest_port);
    store16(udp + 4, static_cast<uint16_t>(l4_len));
    store16(udp + 6, 0);
    if (checksum)
        csum_fill_l4(ip, ends.v6, udp, static_cast<uint32_t>(l4_len), IPPROTO_UDP);
    *frame_len = ETH_HEADER + iphl + l4_len;
    return frame;
}

// out must hold up to 62 bytes of headers plus UDP_QUOTE_MAX; a longer quote is cut to that.
size_t icmp_error_write(const icmp_error &e, const uint8_t guest_mac[6], const uint8_t remote_mac[6], uint8_t *out)
{
    size_t iphl = e.v6 ? 40 : 20;
    size_t quote_len = e.quote_len > UDP_QUOTE_MAX ? UDP_QUOTE_MAX : e.quote_len;
    size_t l4_len = 8 + quote_len;
    uint8_t *ip = out + ETH_HEADER;
    uint8_t *icmp = ip + iphl;
    const uint8_t proto = e.v6 ? static_cast<uint8_t>(IPPROTO_ICMPV6) : static_cast<uint8_t>(IPPROTO_ICMP);
    write_eth(out, e.v6, guest_mac, remote_mac);
    write_ip(ip, e.v6, e.src, e.dst, proto, 0, e.ip_id, l4_len);
    icmp[0] = e.type;
    icmp[1] = e.code;
    // The field has to be 0 while the sum over the message, quote included, is taken at the end.
    store16(icmp + 2, 0);
    // The word behind the checksum: the MTU where the type has one, else 0.
    store32(icmp + 4, e.v6 ? e.mtu : (e.mtu & 0xffff));
    memcpy(icmp + 8, e.quote, quote_len);
    csum_fill_l4(ip, e.v6, icmp, static_cast<uint32_t>(l4_len), proto);
    return ETH_HEADER + iphl + l4_len;
}
