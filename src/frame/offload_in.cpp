// The offload stages for frames from the namespace: the virtio-net header
// taken off, flagged partial checksums completed, the MSS of SYNs recorded
// (and raised in SYN-ACKs), IPv6 super-frames cut at libslirp's MTU.
#include <netinet/in.h>
#include <string.h>

#include <new>

#include "frame/checksum.hpp"
#include "frame/offload.hpp"
#include "frame/vnet_header.hpp"

std::unique_ptr<offload_path> offload_path::create(const offload_config &config)
{
    std::unique_ptr<offload_path> path(new (std::nothrow) offload_path(config));
    if (!path)
        return nullptr;
    // Only the header's stages use the table: plain frames pay nothing for it.
    if (config.vnet_header) {
        path->mss_ = mss_table::create();
        if (!path->mss_)
            return nullptr;
    }
    return path;
}

offload_verdict offload_path::from_guest(uint8_t *buf, size_t len)
{
    if (!cfg_.vnet_header) {
        cfg_.to_stack(buf, len, true, cfg_.opaque);
        return offload_verdict::passed;
    }
    vnet_hdr h;
    if (!vnet_hdr_parse(buf, len, &h))
        return offload_verdict::dropped;
    uint8_t *frame = buf + VNET_HDR_LEN;
    size_t flen = len - VNET_HDR_LEN;
    bool partial = (h.flags & VNET_F_NEEDS_CSUM) != 0;
    bool verified = (h.flags & VNET_F_DATA_VALID) != 0;
    if (partial && static_cast<size_t>(h.csum_start) + h.csum_offset + 2 > flen)
        return offload_verdict::dropped;
    ip_packet p;
    size_t thl = 0;
    bool ip = parse_ip_packet(frame, flen, &p);
    if ((h.gso_type & ~VNET_GSO_ECN) == VNET_GSO_UDP_L4) {
        if (ip && partial && p.proto == IPPROTO_UDP && !p.fragment && cut_udp(frame, p, h.gso_size))
            return offload_verdict::cut;
        return offload_verdict::dropped;
    }
    bool tcp = ip && tcp_header_length(frame, p, &thl);
    if (tcp && cfg_.takes_whole != nullptr && cfg_.takes_whole(frame, flen, cfg_.opaque)) {
        // Recorded for the large segments to the guest; the flow path sizes
        // its segments itself, so nothing is raised.
        if (frame[p.l4 + 13] & TCP_SYN)
            record_syn(frame, p, thl, false);
        cfg_.to_stack(frame, flen, !partial && !verified, cfg_.opaque);
        return offload_verdict::passed;
    }
    // A super-frame that is cut gets a full checksum per piece, so the
    // partial one is not completed first. An unflagged one is cut only when
    // its checksum is right: cutting must not mend a broken frame.
    if (tcp && p.v6 && (h.gso_type & ~VNET_GSO_ECN) != VNET_GSO_NONE && p.end - p.l3 > cfg_.stack_mtu &&
        (partial || csum_l4_valid(frame + p.l3, true, frame + p.l4, static_cast<uint32_t>(p.end - p.l4),
                                  IPPROTO_TCP)) &&
        cut_ipv6(frame, p, thl, h.gso_size))
        return offload_verdict::cut;
    offload_verdict verdict = offload_verdict::passed;
    if (partial) {
        // The kernel left the pseudo-header sum in the field; what is
        // summed runs from csum_start to the end of the frame.
        size_t start = h.csum_start;
        uint16_t c = static_cast<uint16_t>(~csum_fold(csum_add(0, frame + start, flen - start)));
        if (c == 0)
            c = 0xffff;
        memcpy(frame + start + h.csum_offset, &c, 2);
        counts_.checksums_completed++;
        verdict = offload_verdict::completed;
    }
    if (tcp && (frame[p.l4 + 13] & TCP_SYN))
        record_syn(frame, p, thl, true);
    cfg_.to_stack(frame, flen, !partial && !verified, cfg_.opaque);
    return verdict;
}

// The datagrams of a UDP super-frame, each handed on whole. The headers of
// a datagram are written in front of its payload, over the tail of the one
// before (handed on by then), as cut_ipv6 does; a segment size smaller than
// the headers builds each datagram in a buffer of its own instead.
bool offload_path::cut_udp(uint8_t *frame, const ip_packet &p, uint16_t gso_size)
{
    constexpr size_t UDP_HEADER = 8;
    size_t hdrs = p.l4 + UDP_HEADER;  // Ethernet + IP + UDP
    if (gso_size == 0 || hdrs > MAX_HEADERS || p.end < hdrs)
        return false;
    size_t payload = p.end - hdrs;
    // No kernel makes more of one (a frame injected with a header of its
    // own could ask for tens of thousands of one-byte datagrams).
    if ((payload + gso_size - 1) / gso_size > UDP_SEGMENTS_MAX)
        return false;
    uint8_t saved[MAX_HEADERS];
    memcpy(saved, frame, hdrs);
    uint16_t id = load16(saved + p.l3 + 4);
    uint8_t small[MAX_HEADERS + MAX_HEADERS];
    size_t k = 0;
    for (size_t off = 0; off < payload || off == 0; off += gso_size, k++) {
        size_t n = payload - off < gso_size ? payload - off : gso_size;
        uint8_t *piece = gso_size >= hdrs ? frame + off : small;
        if (piece == small)
            memcpy(small + hdrs, frame + hdrs + off, n);
        memcpy(piece, saved, hdrs);
        uint8_t *ip = piece + p.l3;
        uint32_t l4_len = static_cast<uint32_t>(UDP_HEADER + n);
        if (p.v6) {
            store16(ip + 4, static_cast<uint16_t>(l4_len));
        } else {
            store16(ip + 2, static_cast<uint16_t>(p.l4 - p.l3 + l4_len));
            store16(ip + 4, static_cast<uint16_t>(id + k));
            csum_fill_ipv4(ip);
        }
        store16(piece + p.l4 + 4, static_cast<uint16_t>(l4_len));
        csum_fill_l4(ip, p.v6, piece + p.l4, l4_len, IPPROTO_UDP);
        cfg_.to_stack(piece, hdrs + n, false, cfg_.opaque);
        if (payload == 0)
            break;
    }
    counts_.udp_cut++;
    return true;
}

void offload_path::record_syn(uint8_t *frame, const ip_packet &p, size_t thl, bool raise)
{
    size_t at = tcp_mss_option(frame, p, thl);
    if (at == 0)
        return;
    uint16_t announced = load16(frame + at);
    mss_->record(mss_key_of(frame, p, true), announced);
    // A SYN-ACK answers a SYN of libslirp's (a port forward): without a
    // larger MSS libslirp would cut what it sends at the namespace's MSS.
    // A SYN needs nothing: libslirp sizes its segments from its own MTU.
    if (!raise || !(frame[p.l4 + 13] & TCP_ACK))
        return;
    uint32_t own = cfg_.stack_mtu - (p.v6 ? 60 : 40);
    if (own > 0xffff || own <= announced)
        return;
    uint32_t l4_len = static_cast<uint32_t>(p.end - p.l4);
    const uint8_t *ip = frame + p.l3;
    // A frame whose checksum is wrong stays wrong: libslirp drops it.
    if (!csum_l4_valid(ip, p.v6, frame + p.l4, l4_len, IPPROTO_TCP))
        return;
    store16(frame + at, static_cast<uint16_t>(own));
    csum_fill_l4(ip, p.v6, frame + p.l4, l4_len, IPPROTO_TCP);
    counts_.mss_raised++;
}

bool offload_path::cut_ipv6(uint8_t *frame, const ip_packet &p, size_t thl, uint16_t gso_size)
{
    size_t hdrs = p.l4 + thl;  // Ethernet + IPv6 + TCP
    size_t payload = p.end - hdrs;
    size_t room = cfg_.stack_mtu - IPV6_HEADER - thl;  // payload libslirp takes per frame
    if (cfg_.stack_mtu <= IPV6_HEADER + thl || hdrs > MAX_HEADERS)
        return false;
    size_t chunk = gso_size != 0 && gso_size <= room ? room / gso_size * gso_size : room;
    // Each piece's headers are written just in front of its payload, over
    // the tail of the piece before, which the stack has consumed by then:
    // no copy of the payload. That needs a piece at least as long as the
    // headers, which any usable MTU gives.
    if (chunk < hdrs)
        return false;
    uint8_t saved[MAX_HEADERS];
    memcpy(saved, frame, hdrs);
    uint32_t seq = load32(saved + p.l4 + 4);
    uint8_t flags = saved[p.l4 + 13];
    for (size_t off = 0; off < payload; off += chunk) {
        size_t n = payload - off < chunk ? payload - off : chunk;
        uint8_t *piece = frame + off;  // its payload starts at frame + hdrs + off
        memcpy(piece, saved, hdrs);
        store16(piece + ETH_HEADER + 4, static_cast<uint16_t>(thl + n));
        store32(piece + p.l4 + 4, seq + static_cast<uint32_t>(off));
        uint8_t f = flags;
        if (off + n < payload)
            f &= static_cast<uint8_t>(~(TCP_FIN | TCP_PSH));  // only on the last piece
        if (off != 0)
            f &= static_cast<uint8_t>(~TCP_CWR);              // only on the first
        piece[p.l4 + 13] = f;
        csum_fill_l4(piece + ETH_HEADER, true, piece + p.l4, static_cast<uint32_t>(thl + n), IPPROTO_TCP);
        cfg_.to_stack(piece, hdrs + n, false, cfg_.opaque);
    }
    counts_.ipv6_cut++;
    return true;
}
