// Reading and writing TCP segments of the flow path; see tcp_segment.hpp.
#include "flow/tcp_segment.hpp"

#include <netinet/in.h>
#include <string.h>

#include "frame/checksum.hpp"
#include "frame/ip_packet.hpp"

namespace {

// Both directions leave the payload where it lies: parsing returns pointers into the guest's
// frame, and writing builds the headers backwards from a payload already in its buffer. The guest
// is the source of a parsed frame but the destination of a written one, so the endpoint pair is
// used in opposite orders. IPv4 addresses are kept as 16 bytes behind this ::ffff: prefix, which
// gives both families one endpoint type.
const uint8_t V4_MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Sets only what it finds, so the caller stores the absent values first. If an option is repeated,
// the last one wins.
void read_options(const uint8_t *opt, size_t n, tcp_seg *out)
{
    size_t i = 0;
    while (i < n) {
        uint8_t kind = opt[i];
        if (kind == 0)
            break;
        if (kind == 1) {
            i++;
            continue;
        }
        // A kind in the last byte has no length byte to read.
        if (i + 1 >= n)
            break;
        size_t len = opt[i + 1];
        // The length counts the kind and length bytes too; a 0 let through would keep i in place
        // forever.
        if (len < 2 || i + len > n)
            break;
        // An option of another kind or an unexpected length is stepped over by its own length.
        // Shifts above 14, the protocol's limit, are read as 14.
        if (kind == 2 && len == 4)
            out->mss = load16(opt + i + 2);
        else if (kind == 3 && len == 3)
            out->wscale = static_cast<int8_t>(opt[i + 2] > 14 ? 14 : opt[i + 2]);
        i += len;
    }
}

}  // namespace

bool tcp_seg_parse(const uint8_t *frame, size_t len, tcp_seg *out)
{
    ip_packet p;
    size_t thl = 0;
    if (!parse_ip_packet(frame, len, &p) || !tcp_header_length(frame, p, &thl))
        return false;
    const uint8_t *ip = frame + p.l3;
    const uint8_t *tcp = frame + p.l4;
    tcp_endpoints &e = out->ends;
    e.v6 = p.v6;
    if (p.v6) {
        memcpy(e.guest_addr, ip + 8, 16);
        memcpy(e.remote_addr, ip + 24, 16);
    } else {
        memcpy(e.guest_addr, V4_MAPPED, 12);
        memcpy(e.guest_addr + 12, ip + 12, 4);
        memcpy(e.remote_addr, V4_MAPPED, 12);
        memcpy(e.remote_addr + 12, ip + 16, 4);
    }
    e.guest_port = load16(tcp);
    e.remote_port = load16(tcp + 2);
    memcpy(out->guest_mac, frame + 6, 6);
    memcpy(out->remote_mac, frame, 6);
    out->seq = load32(tcp + 4);
    out->ack = load32(tcp + 8);
    out->flags = tcp[13];
    out->window = load16(tcp + 14);
    out->mss = 0;
    out->wscale = -1;
    if (out->flags & TCPF_SYN)
        read_options(tcp + 20, thl - 20, out);
    out->payload = tcp + thl;
    // Measured to the packet's end, not the frame's, so Ethernet padding is left out.
    out->payload_len = p.end - p.l4 - thl;
    return true;
}

uint8_t *tcp_seg_write(const tcp_endpoints &ends, const uint8_t guest_mac[6], const uint8_t remote_mac[6],
                       const tcp_seg_out &s, uint8_t *payload, size_t payload_len, size_t *frame_len)
{
    // A scale of 0 is still an option; its three bytes take four with the NOP in front.
    size_t optlen = (s.mss != 0 ? 4 : 0) + (s.wscale >= 0 ? 4 : 0);
    size_t thl = 20 + optlen;
    size_t iphl = ends.v6 ? 40 : 20;
    uint8_t *tcp = payload - thl;
    uint8_t *ip = tcp - iphl;
    uint8_t *frame = ip - ETH_HEADER;

    memcpy(frame, guest_mac, 6);
    memcpy(frame + 6, remote_mac, 6);
    store16(frame + 12, ends.v6 ? ETHERTYPE_IPV6 : ETHERTYPE_IPV4);

    size_t l4_len = thl + payload_len;
    if (ends.v6) {
        store32(ip, 0x60000000u);
        store16(ip + 4, static_cast<uint16_t>(l4_len));
        ip[6] = IPPROTO_TCP;
        ip[7] = 64;
        memcpy(ip + 8, ends.remote_addr, 16);
        memcpy(ip + 24, ends.guest_addr, 16);
    } else {
        ip[0] = 0x45;
        ip[1] = 0;
        store16(ip + 2, static_cast<uint16_t>(20 + l4_len));
        store16(ip + 4, s.ip_id);
        store16(ip + 6, IP_DF);
        ip[8] = 64;
        ip[9] = IPPROTO_TCP;
        store16(ip + 10, 0);
        memcpy(ip + 12, ends.remote_addr + 12, 4);
        memcpy(ip + 16, ends.guest_addr + 12, 4);
        csum_fill_ipv4(ip);
    }

    store16(tcp, ends.remote_port);
    store16(tcp + 2, ends.guest_port);
    store32(tcp + 4, s.seq);
    store32(tcp + 8, s.ack);
    // The header length in 32-bit words, in the upper four bits: 28 bytes give 7, stored as 0x70.
    tcp[12] = static_cast<uint8_t>((thl / 4) << 4);
    tcp[13] = s.flags;
    store16(tcp + 14, s.window);
    store16(tcp + 16, 0);
    store16(tcp + 18, 0);
    uint8_t *opt = tcp + 20;
    if (s.mss != 0) {
        opt[0] = 2;
        opt[1] = 4;
        store16(opt + 2, s.mss);
        opt += 4;
    }
    if (s.wscale >= 0) {
        opt[0] = 1;
        opt[1] = 3;
        opt[2] = 3;
        opt[3] = static_cast<uint8_t>(s.wscale);
    }
    *frame_len = ETH_HEADER + iphl + l4_len;
    return frame;
}
