// The offload stages for frames to the namespace: large TCP segments sent
// as one GSO frame cut by the namespace's kernel at the MSS it announced,
// packets over the namespace's MTU sent as fragments (or, with
// don't-fragment, answered with the error a router would send), everything
// else as it is behind a zero header.
#include <netinet/in.h>
#include <string.h>

#include "frame/checksum.hpp"
#include "frame/offload.hpp"
#include "frame/vnet_header.hpp"

offload_path::offload_path(const offload_config &config) : cfg_(config)
{
    vnet_hdr_build(vnet_hdr{}, plain_hdr_);
}

ssize_t offload_path::to_guest(const uint8_t *frame, size_t len)
{
    if (!cfg_.vnet_header && !cfg_.fragment) {
        struct iovec iov = {const_cast<uint8_t *>(frame), len};
        return cfg_.to_guest(&iov, 1, cfg_.opaque);
    }
    ip_packet p;
    if (!parse_ip_packet(frame, len, &p))
        return send_plain(frame, len);
    size_t thl = 0;
    if (cfg_.vnet_header && tcp_header_length(frame, p, &thl)) {
        ssize_t sent = send_gso(frame, len, p, thl);
        if (sent != 0)
            return sent;
    }
    if (p.end - p.l3 > cfg_.guest_mtu && cfg_.fragment) {
        if (!p.v6)
            return fragment_ipv4(frame, len, p);
        return fragment_ipv6(frame, len, p);
    }
    return send_plain(frame, len);
}

ssize_t offload_path::to_guest_tcp(uint8_t *frame, size_t len, uint32_t mss)
{
    ip_packet p;
    size_t thl = 0;
    if (!parse_ip_packet(frame, len, &p) || !tcp_header_length(frame, p, &thl))
        return send_plain(frame, len);
    size_t payload = p.end - p.l4 - thl;
    uint32_t l4_len = static_cast<uint32_t>(p.end - p.l4);
    if (!cfg_.vnet_header || l4_len > 0xffff || p.l4 + thl > 0xffff) {
        csum_fill_l4(frame + p.l3, p.v6, frame + p.l4, l4_len, IPPROTO_TCP);
        return send_plain(frame, len);
    }
    // With the header, every segment leaves its checksum to the guest's
    // kernel (a partial checksum counts as verified there): the engine sums
    // nothing. One larger than the guest's segment size is cut there too.
    uint32_t gso_size = mss > thl - 20 ? static_cast<uint32_t>(mss - (thl - 20)) : 0;
    bool gso = gso_size > 0 && payload > gso_size;
    if (gso)
        counts_.gso_out++;
    return send_partial(frame, len, p, IPPROTO_TCP, thl, gso ? (p.v6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4) : VNET_GSO_NONE,
                        gso ? gso_size : 0);
}

ssize_t offload_path::to_guest_udp(uint8_t *frame, size_t len, uint32_t gso_size)
{
    ip_packet p;
    if (!parse_ip_packet(frame, len, &p) || p.proto != IPPROTO_UDP || p.fragment || p.end - p.l4 < 8)
        return send_plain(frame, len);
    uint32_t l4_len = static_cast<uint32_t>(p.end - p.l4);
    size_t payload = l4_len - 8;
    bool gso = cfg_.vnet_header && gso_size > 0 && payload > gso_size && gso_size <= 0xffff;
    if (!cfg_.vnet_header || l4_len > 0xffff || (!gso && p.end - p.l3 > cfg_.guest_mtu && cfg_.fragment)) {
        csum_fill_l4(frame + p.l3, p.v6, frame + p.l4, l4_len, IPPROTO_UDP);
        return to_guest(frame, len);
    }
    if (gso)
        counts_.udp_gso_out++;
    return send_partial(frame, len, p, IPPROTO_UDP, 8, gso ? VNET_GSO_UDP_L4 : VNET_GSO_NONE, gso ? gso_size : 0);
}

// A whole frame whose transport checksum the guest's kernel finishes: the
// field gets the pseudo-header sum over the whole length (which the kernel
// also adjusts for each piece when gso_type cuts it at gso_size), behind a
// header that says so. thl: the transport header's length.
ssize_t offload_path::send_partial(uint8_t *frame, size_t len, const ip_packet &p, uint8_t proto, size_t thl,
                                   uint8_t gso_type, uint32_t gso_size)
{
    size_t field = proto == IPPROTO_TCP ? 16 : 6;
    uint32_t l4_len = static_cast<uint32_t>(p.end - p.l4);
    vnet_hdr h;
    h.flags = VNET_F_NEEDS_CSUM;
    h.gso_type = gso_type;
    h.gso_size = static_cast<uint16_t>(gso_size);
    h.hdr_len = static_cast<uint16_t>(p.l4 + thl);
    h.csum_start = static_cast<uint16_t>(p.l4);
    h.csum_offset = static_cast<uint16_t>(field);
    uint8_t vh[VNET_HDR_LEN];
    vnet_hdr_build(h, vh);
    uint16_t pseudo = csum_fold(csum_pseudo(frame + p.l3, p.v6, l4_len, proto));
    memcpy(frame + p.l4 + field, &pseudo, 2);
    struct iovec iov[2] = {{vh, sizeof vh}, {frame, len}};
    ssize_t r = cfg_.to_guest(iov, 2, cfg_.opaque);
    return r < 0 ? r : static_cast<ssize_t>(len);
}

ssize_t offload_path::send_plain(const uint8_t *frame, size_t len)
{
    struct iovec iov[2];
    int n = 0;
    if (cfg_.vnet_header)
        iov[n++] = {plain_hdr_, sizeof plain_hdr_};
    iov[n++] = {const_cast<uint8_t *>(frame), len};
    return cfg_.to_guest(iov, n, cfg_.opaque);
}

// Returns 0 when the segment is not larger than the namespace's MSS (the
// caller sends it as it is), else what the write returned.
ssize_t offload_path::send_gso(const uint8_t *frame, size_t len, const ip_packet &p, size_t thl)
{
    size_t iphl = p.l4 - p.l3;
    size_t payload = p.end - p.l4 - thl;
    // A segment without data (an acknowledgement, most of what goes to a
    // namespace that sends) is never cut: no look-up for it.
    if (payload == 0)
        return 0;
    // The MSS the namespace's side announced for this connection, else the
    // one its MTU gives; segments carry libslirp's options on top of it.
    uint32_t mss = mss_->lookup(mss_key_of(frame, p, false));
    if (mss == 0)
        mss = cfg_.guest_mtu > iphl + 20 ? static_cast<uint32_t>(cfg_.guest_mtu - iphl - 20) : 0;
    if (mss <= thl - 20)
        return 0;
    uint32_t gso_size = static_cast<uint32_t>(mss - (thl - 20));
    if (payload <= gso_size || p.end - p.l4 > 0xffff || p.l4 + thl > MAX_HEADERS)
        return 0;

    vnet_hdr h;
    h.flags = VNET_F_NEEDS_CSUM;
    h.gso_type = p.v6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4;
    if (frame[p.l4 + 13] & TCP_CWR)
        h.gso_type |= VNET_GSO_ECN;
    h.gso_size = static_cast<uint16_t>(gso_size);
    h.hdr_len = static_cast<uint16_t>(p.l4 + thl);
    h.csum_start = static_cast<uint16_t>(p.l4);
    h.csum_offset = 16;
    uint8_t vh[VNET_HDR_LEN];
    vnet_hdr_build(h, vh);
    // The headers go out from a copy whose checksum field holds the
    // pseudo-header sum, as a partial checksum must; libslirp's buffer is
    // left alone.
    uint8_t hdrs[MAX_HEADERS];
    size_t hlen = p.l4 + thl;
    memcpy(hdrs, frame, hlen);
    uint16_t pseudo = csum_fold(csum_pseudo(hdrs + p.l3, p.v6, static_cast<uint32_t>(p.end - p.l4), IPPROTO_TCP));
    memcpy(hdrs + p.l4 + 16, &pseudo, 2);
    struct iovec iov[3] = {
        {vh, sizeof vh},
        {hdrs, hlen},
        {const_cast<uint8_t *>(frame + hlen), len - hlen},
    };
    counts_.gso_out++;
    ssize_t r = cfg_.to_guest(iov, 3, cfg_.opaque);
    return r < 0 ? r : static_cast<ssize_t>(len);
}

ssize_t offload_path::fragment_ipv4(const uint8_t *frame, size_t len, const ip_packet &p)
{
    const uint8_t *ip = frame + p.l3;
    size_t hl = p.l4 - p.l3;
    uint16_t off0 = load16(ip + 6);
    if (off0 & IP_DF) {
        send_too_big(frame, p);
        return static_cast<ssize_t>(len);
    }
    size_t per = (cfg_.guest_mtu - hl) & ~static_cast<size_t>(7);
    if (cfg_.guest_mtu <= hl || per < 8)
        return static_cast<ssize_t>(len);  // no fragment could carry data
    size_t data = p.end - p.l4;
    uint8_t hdrs[MAX_HEADERS];
    for (size_t o = 0; o < data; o += per) {
        size_t n = data - o < per ? data - o : per;
        memcpy(hdrs, frame, p.l4);
        uint8_t *fip = hdrs + p.l3;
        store16(fip + 2, static_cast<uint16_t>(hl + n));
        // libslirp may have fragmented the datagram itself: each piece
        // keeps its place in the whole and its more-fragments bit.
        uint16_t off = static_cast<uint16_t>((off0 & IP_OFFMASK) + o / 8);
        if (o + n < data || (off0 & IP_MF))
            off |= IP_MF;
        store16(fip + 6, off);
        csum_fill_ipv4(fip);
        ssize_t r = send_fragment(hdrs, p.l4, frame + p.l4 + o, n);
        if (r < 0)
            return r;
    }
    counts_.fragmented++;
    return static_cast<ssize_t>(len);
}

ssize_t offload_path::fragment_ipv6(const uint8_t *frame, size_t len, const ip_packet &p)
{
    // Everything behind the fixed header is fragmentable: libslirp sends no
    // extension headers.
    size_t per = (cfg_.guest_mtu - IPV6_HEADER - 8) & ~static_cast<size_t>(7);
    if (cfg_.guest_mtu <= IPV6_HEADER + 8 || per < 8)
        return static_cast<ssize_t>(len);
    size_t data = p.end - p.l4;
    uint32_t id = ++ipv6_frag_id_;
    uint8_t hdrs[MAX_HEADERS];
    for (size_t o = 0; o < data; o += per) {
        size_t n = data - o < per ? data - o : per;
        memcpy(hdrs, frame, p.l4);
        uint8_t *fip = hdrs + p.l3;
        store16(fip + 4, static_cast<uint16_t>(8 + n));
        fip[6] = 44;  // Fragment header
        uint8_t *fh = hdrs + p.l4;
        fh[0] = p.proto;
        fh[1] = 0;
        store16(fh + 2, static_cast<uint16_t>(o | (o + n < data ? 1 : 0)));
        store32(fh + 4, id);
        ssize_t r = send_fragment(hdrs, p.l4 + 8, frame + p.l4 + o, n);
        if (r < 0)
            return r;
    }
    counts_.fragmented++;
    return static_cast<ssize_t>(len);
}

ssize_t offload_path::send_fragment(uint8_t *headers, size_t hlen, const uint8_t *data, size_t n)
{
    struct iovec iov[3];
    int cnt = 0;
    if (cfg_.vnet_header)
        iov[cnt++] = {plain_hdr_, sizeof plain_hdr_};
    iov[cnt++] = {headers, hlen};
    iov[cnt++] = {const_cast<uint8_t *>(data), n};
    return cfg_.to_guest(iov, cnt, cfg_.opaque);
}

void offload_path::send_too_big(const uint8_t *frame, const ip_packet &p)
{
    // Destination unreachable, fragmentation needed, with the next-hop MTU:
    // from the gateway to the datagram's source, quoting its header and
    // the first 8 bytes of its data, in a frame from the namespace's side.
    const uint8_t *ip = frame + p.l3;
    size_t hl = p.l4 - p.l3;
    size_t quoted = hl + (p.end - p.l4 < 8 ? p.end - p.l4 : 8);
    uint8_t out[ETH_HEADER + 20 + 8 + 60 + 8] = {};
    memcpy(out, frame + 6, 6);      // to the sender's MAC
    memcpy(out + 6, frame, 6);      // from the namespace's
    store16(out + 12, ETHERTYPE_IPV4);
    uint8_t *rip = out + ETH_HEADER;
    rip[0] = 0x45;
    rip[1] = 0xc0;                  // internetwork control, as ICMP errors are
    store16(rip + 2, static_cast<uint16_t>(20 + 8 + quoted));
    rip[8] = 64;
    rip[9] = IPPROTO_ICMP;
    memcpy(rip + 12, &cfg_.gateway, 4);
    memcpy(rip + 16, ip + 12, 4);
    csum_fill_ipv4(rip);
    uint8_t *icmp = rip + 20;
    icmp[0] = 3;  // destination unreachable
    icmp[1] = 4;  // fragmentation needed and don't-fragment set
    store16(icmp + 6, static_cast<uint16_t>(cfg_.guest_mtu > 0xffff ? 0xffff : cfg_.guest_mtu));
    memcpy(icmp + 8, ip, quoted);
    csum_fill_l4(rip, false, icmp, static_cast<uint32_t>(8 + quoted), IPPROTO_ICMP);
    counts_.too_big++;
    cfg_.to_stack(out, ETH_HEADER + 20 + 8 + quoted, false, cfg_.opaque);
}
