// Fuzz target for the flow path's segment reader: any frame, or one whose
// IPv4 or IPv6 header the target makes consistent so that mutations reach
// the TCP header and a SYN's options.
//
// Input: one byte of settings (bit 0: make it an IPv4 TCP packet of the
//   frame's length; bit 1: make it an IPv6 TCP packet of the frame's
//   length; bit 2: set the SYN flag), then the frame's bytes.
// What tcp_seg_parse accepts must lie inside the frame (the payload ends at
// the packet's end, options only on a SYN, a window scale of at most 14),
// and written again with tcp_seg_write (the roles swapped, as the flow path
// answers) it must read back the same, with a right IPv4 header checksum.
// The sanitizers catch reads beyond the frame: it sits at the end of its
// buffer.
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "flow/tcp_segment.hpp"
#include "frame/checksum.hpp"
#include "frame/ip_packet.hpp"

namespace {

constexpr size_t MAX_FRAME = ETH_HEADER + 65535;

void make_ipv4(uint8_t *f, size_t len, bool syn)
{
    if (len < ETH_HEADER + 40)
        return;
    store16(f + 12, ETHERTYPE_IPV4);
    uint8_t *ip = f + ETH_HEADER;
    size_t hl = static_cast<size_t>(ip[0] & 0x0f) * 4;
    if (hl < 20 || hl + 20 > len - ETH_HEADER)
        hl = 20;
    ip[0] = static_cast<uint8_t>(0x40 | hl / 4);
    size_t total = len - ETH_HEADER > 65535 ? 65535 : len - ETH_HEADER;
    store16(ip + 2, static_cast<uint16_t>(total));
    store16(ip + 6, load16(ip + 6) & IP_DF);
    ip[9] = IPPROTO_TCP;
    uint8_t *tcp = ip + hl;
    size_t room = total - hl;
    size_t thl = static_cast<size_t>(tcp[12] >> 4) * 4;
    if (thl < 20 || thl > room)
        tcp[12] = static_cast<uint8_t>((room >= 60 ? 15 : room / 4) << 4 | (tcp[12] & 0x0f));
    if (syn)
        tcp[13] |= TCPF_SYN;
}

void make_ipv6(uint8_t *f, size_t len, bool syn)
{
    if (len < ETH_HEADER + 60)
        return;
    store16(f + 12, ETHERTYPE_IPV6);
    uint8_t *ip = f + ETH_HEADER;
    ip[0] = static_cast<uint8_t>(0x60 | (ip[0] & 0x0f));
    size_t plen = len - ETH_HEADER - 40 > 65535 ? 65535 : len - ETH_HEADER - 40;
    store16(ip + 4, static_cast<uint16_t>(plen));
    ip[6] = IPPROTO_TCP;
    uint8_t *tcp = ip + 40;
    size_t thl = static_cast<size_t>(tcp[12] >> 4) * 4;
    if (thl < 20 || thl > plen)
        tcp[12] = static_cast<uint8_t>((plen >= 60 ? 15 : plen / 4) << 4 | (tcp[12] & 0x0f));
    if (syn)
        tcp[13] |= TCPF_SYN;
}

bool same(const tcp_seg &a, const tcp_seg &b)
{
    return memcmp(&a.ends.guest_addr, &b.ends.guest_addr, 16) == 0 &&
           memcmp(&a.ends.remote_addr, &b.ends.remote_addr, 16) == 0 && a.ends.guest_port == b.ends.guest_port &&
           a.ends.remote_port == b.ends.remote_port && a.ends.v6 == b.ends.v6 &&
           memcmp(a.guest_mac, b.guest_mac, 6) == 0 && memcmp(a.remote_mac, b.remote_mac, 6) == 0 &&
           a.seq == b.seq && a.ack == b.ack && a.flags == b.flags && a.window == b.window && a.mss == b.mss &&
           a.wscale == b.wscale && a.payload_len == b.payload_len &&
           (a.payload_len == 0 || memcmp(a.payload, b.payload, a.payload_len) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t settings = data[0];
    size_t len = size - 1;
    if (len > MAX_FRAME)
        len = MAX_FRAME;
    static uint8_t *buffer = static_cast<uint8_t *>(malloc(MAX_FRAME));
    static uint8_t *out = static_cast<uint8_t *>(malloc(TCP_SEG_HEADROOM + MAX_FRAME));
    if (!buffer || !out)
        abort();
    uint8_t *frame = buffer + MAX_FRAME - len;
    memcpy(frame, data + 1, len);
    if (settings & 1)
        make_ipv4(frame, len, settings & 4);
    else if (settings & 2)
        make_ipv6(frame, len, settings & 4);

    tcp_seg s;
    if (!tcp_seg_parse(frame, len, &s))
        return 0;
    size_t least = ETH_HEADER + (s.ends.v6 ? 40 : 20) + 20;
    if (len < least || s.payload < frame + least || s.payload + s.payload_len > frame + len)
        abort();
    if (s.wscale < -1 || s.wscale > 14)
        abort();
    if (!(s.flags & TCPF_SYN) && (s.mss != 0 || s.wscale != -1))
        abort();
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!s.ends.v6 && (memcmp(s.ends.guest_addr, mapped, 12) != 0 || memcmp(s.ends.remote_addr, mapped, 12) != 0))
        abort();

    // Written back from the other end: the reader's guest is the writer's
    // remote end.
    tcp_endpoints e = {};
    e.v6 = s.ends.v6;
    memcpy(e.guest_addr, s.ends.remote_addr, 16);
    memcpy(e.remote_addr, s.ends.guest_addr, 16);
    e.guest_port = s.ends.remote_port;
    e.remote_port = s.ends.guest_port;
    tcp_seg_out o = {};
    o.seq = s.seq;
    o.ack = s.ack;
    o.flags = s.flags;
    o.window = s.window;
    o.mss = s.mss;
    o.wscale = s.wscale;
    o.ip_id = static_cast<uint16_t>(s.seq);
    if (s.payload_len > 65535 - 60 - 20)
        return 0;  // more than an IPv4 header with options left room for
    uint8_t *payload = out + TCP_SEG_HEADROOM;
    memcpy(payload, s.payload, s.payload_len);
    size_t wlen = 0;
    uint8_t *w = tcp_seg_write(e, s.remote_mac, s.guest_mac, o, payload, s.payload_len, &wlen);
    if (w < out || w + wlen != payload + s.payload_len)
        abort();
    if (!e.v6 && csum_fold(csum_add(0, w + ETH_HEADER, 20)) != 0xffff)
        abort();
    // Exactly its bytes, at the end of a buffer of their own.
    std::vector<uint8_t> copy(w, w + wlen);
    tcp_seg back;
    if (!tcp_seg_parse(copy.data(), copy.size(), &back))
        abort();
    if (!same(back, s))
        abort();
    return 0;
}
