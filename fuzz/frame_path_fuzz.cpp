// Fuzz target for the frame path: a run of guest frames, random or mutated,
// among them trains of IPv4 and IPv6 fragments with headers the target makes
// valid so that mutations reach the reassembly rather than die at the
// checksum or the length.
//
// Input: one byte of settings (bit 0: the loopback guard; bit 1: frames
//   carry a virtio-net header; bit 2: packets to the guest are cut at its
//   MTU; bits 3-4: the guest's MTU, 1500, 9000, 65520 or 576; bit 5: a flow
//   path behind the stack that takes every TCP segment whole), then records
//   of flags (1 byte; bit 0: make it a valid IPv4 header; bit 1: a frame
//   from the stack to the guest rather than from the guest; bit 2: make it
//   an IPv6 packet whose payload length fits the frame), clock step (1
//   byte, in 250 ms units), length (2 bytes, big-endian), the frame's bytes.
// Every frame the stack gets must be whole: never an IPv4 or IPv6 fragment,
// never longer than the largest datagram, a reassembled one with a right
// checksum and total length; with the flow path and plain frames, never a
// TCP segment whose checksum is wrong. Every frame to the guest must carry a header
// that points inside it, and without a large-segment mark fit the guest's
// MTU when it is an IP packet and cutting is on. The sanitizers catch the
// rest.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>

#include "frame/frame_path.hpp"
#include "frame/ip_packet.hpp"
#include "frame/reassembly.hpp"

namespace {

constexpr size_t ETHER = 14;
constexpr size_t BUFFER = 65536;  // the engine's frame buffer

uint16_t get16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint16_t sum16(const uint8_t *p, size_t n, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += get16(p + i);
    if (n & 1)
        sum += static_cast<uint32_t>(p[n - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// True when frame is a TCP segment (as the flow path reads one) whose
// checksum is wrong.
bool tcp_sum_wrong(const uint8_t *frame, size_t len)
{
    ip_packet p;
    size_t thl = 0;
    if (!parse_ip_packet(frame, len, &p) || !tcp_header_length(frame, p, &thl))
        return false;
    const uint8_t *ip = frame + p.l3;
    size_t l4_len = p.end - p.l4;
    uint32_t pseudo = p.v6 ? sum16(ip + 8, 32) : sum16(ip + 12, 8);
    pseudo += 6 + static_cast<uint32_t>(l4_len >> 16) + static_cast<uint32_t>(l4_len & 0xffff);
    return sum16(frame + p.l4, l4_len, pseudo) != 0xffff;
}

bool takes_tcp(const uint8_t *, size_t, void *)
{
    return true;
}

struct Check {
    const uint8_t *fed;
    size_t fed_len;
    bool called;
    bool vnet;       // a header in front of frames, both ways
    bool fit;        // packets to the guest cut at mtu
    size_t mtu;      // the guest's
    size_t stack_mtu;
    bool flow;       // a flow path takes every TCP segment
};

void check_whole(const uint8_t *frame, size_t len, void *opaque)
{
    Check *c = static_cast<Check *>(opaque);
    // Only the offload stages may hand on several frames for one: the
    // pieces of a super-frame, each within the frame that was fed.
    if ((c->called && !c->vnet) || len > ETHER + 65535)
        abort();
    c->called = true;
    if (c->vnet) {
        bool inside = frame >= c->fed && frame < c->fed + c->fed_len;
        if (inside && frame + len > c->fed + c->fed_len)
            abort();
        return;
    }
    if (len >= ETHER + 20 && get16(frame + 12) == 0x0800) {
        const uint8_t *ip = frame + ETHER;
        if (get16(ip + 6) & 0x3fff)
            abort();  // a fragment reached the stack
        if (frame != c->fed) {
            // Built by the reassembly: its header must be right.
            size_t hlen = static_cast<size_t>(ip[0] & 0x0f) * 4;
            if (get16(ip + 2) != len - ETHER || sum16(ip, hlen) != 0xffff)
                abort();
        }
    }
    if (len >= ETHER && get16(frame + 12) == 0x86dd && reassembler::is_ipv6_fragment(frame, len))
        abort();  // a fragment reached the stack
    if (len >= ETHER + 40 && get16(frame + 12) == 0x86dd && (frame < c->fed || frame >= c->fed + c->fed_len) &&
        40 + static_cast<size_t>(get16(frame + ETHER + 4)) != len - ETHER)
        abort();  // built by the reassembly with a wrong payload length
    if (frame == c->fed && len != c->fed_len)
        abort();
    if (c->flow && tcp_sum_wrong(frame, len))
        abort();  // a broken segment reached the flow path
}

ssize_t check_guest(const struct iovec *iov, int cnt, void *opaque)
{
    const Check *c = static_cast<const Check *>(opaque);
    static uint8_t out[2 * BUFFER];
    size_t len = 0;
    for (int i = 0; i < cnt; i++) {
        if (len + iov[i].iov_len > sizeof out)
            abort();
        memcpy(out + len, iov[i].iov_base, iov[i].iov_len);
        len += iov[i].iov_len;
    }
    size_t hdr = c->vnet ? 12 : 0;
    if (len < hdr)
        abort();
    const uint8_t *frame = out + hdr;
    size_t flen = len - hdr;
    bool gso = false;
    if (c->vnet) {
        uint16_t csum_start, csum_offset, gso_size, hdr_len;
        memcpy(&hdr_len, out + 2, 2);
        memcpy(&gso_size, out + 4, 2);
        memcpy(&csum_start, out + 6, 2);
        memcpy(&csum_offset, out + 8, 2);
        gso = out[1] != 0;
        if ((out[0] & 1) && static_cast<size_t>(csum_start) + csum_offset + 2 > flen)
            abort();
        if (gso && (gso_size == 0 || hdr_len > flen || !(out[0] & 1)))
            abort();
    }
    // A packet to the guest larger than its MTU goes out cut (or marked as
    // a large segment), unless it is not an IP packet the path can read.
    if (c->fit && !gso && flen > ETHER + c->mtu && flen >= ETHER + 40) {
        uint16_t type = get16(frame + 12);
        bool ip4 = type == 0x0800 && (frame[ETHER] >> 4) == 4 && (frame[ETHER] & 15) >= 5 &&
                   get16(frame + ETHER + 2) <= flen - ETHER &&
                   get16(frame + ETHER + 2) >= (frame[ETHER] & 15) * 4;
        bool ip6 = type == 0x86dd && (frame[ETHER] >> 4) == 6 && get16(frame + ETHER + 4) <= flen - ETHER - 40;
        size_t claimed = ip4 ? get16(frame + ETHER + 2) : ip6 ? 40 + get16(frame + ETHER + 4) : 0;
        // The few bytes an IPv4 header with options adds to a piece, and
        // a datagram whose header leaves no room for data, may stay over.
        if (claimed > c->mtu + 60 && !(ip4 && (frame[ETHER] & 15) * 4 + 8 > c->mtu))
            abort();
    }
    return static_cast<ssize_t>(len);
}

// Gives frame an IPv4 Ethernet type and a header that passes the checks:
// version 4, a header length that fits, the total length of the frame,
// the right checksum. The fragment field is left as the input has it.
void make_ipv4(uint8_t *frame, size_t len)
{
    if (len < ETHER + 20)
        return;
    frame[12] = 0x08;
    frame[13] = 0x00;
    uint8_t *ip = frame + ETHER;
    size_t hlen = static_cast<size_t>(ip[0] & 0x0f) * 4;
    if (hlen < 20 || hlen > len - ETHER)
        hlen = 20;
    ip[0] = static_cast<uint8_t>(0x40 | hlen / 4);
    size_t total = len - ETHER > 65535 ? 65535 : len - ETHER;
    ip[2] = static_cast<uint8_t>(total >> 8);
    ip[3] = static_cast<uint8_t>(total);
    ip[10] = ip[11] = 0;
    uint16_t sum = static_cast<uint16_t>(~sum16(ip, hlen));
    ip[10] = static_cast<uint8_t>(sum >> 8);
    ip[11] = static_cast<uint8_t>(sum);
}

// Gives frame an IPv6 Ethernet type, version 6 and the payload length of
// the frame.
void make_ipv6(uint8_t *frame, size_t len)
{
    if (len < ETHER + 40)
        return;
    frame[12] = 0x86;
    frame[13] = 0xdd;
    frame[ETHER] = static_cast<uint8_t>(0x60 | (frame[ETHER] & 0x0f));
    size_t plen = len - ETHER - 40 > 65535 ? 65535 : len - ETHER - 40;
    frame[ETHER + 4] = static_cast<uint8_t>(plen >> 8);
    frame[ETHER + 5] = static_cast<uint8_t>(plen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static uint8_t *buffer = static_cast<uint8_t *>(malloc(BUFFER));
    static const uint32_t MTUS[4] = {1500, 9000, 65520, 576};
    Check check = {};
    frame_path_config config;
    config.guard_loopback = data[0] & 1;
    config.vnet_header = data[0] & 2;
    config.fit_guest_mtu = data[0] & 4;
    config.guest_mtu = MTUS[(data[0] >> 3) & 3];
    config.stack_mtu = config.vnet_header ? 16384 : (config.guest_mtu < 16384 ? config.guest_mtu : 16384);
    config.to_stack = check_whole;
    config.to_guest = check_guest;
    if (data[0] & 32)
        config.takes_whole = takes_tcp;
    config.opaque = &check;
    const Check settings = {nullptr, 0, false, config.vnet_header, config.fit_guest_mtu, config.guest_mtu,
                            config.stack_mtu, config.takes_whole != nullptr};
    frame_path_ptr path = frame_path_new(config);
    if (!path || !buffer)
        abort();

    int64_t now = 1000;
    size_t at = 1;
    while (at + 4 <= size) {
        uint8_t flags = data[at];
        now += data[at + 1] * 250;
        size_t len = get16(data + at + 2);
        at += 4;
        if (len > size - at)
            len = size - at;
        // At the end of the engine's buffer, as a read of exactly len bytes
        // would leave it: the sanitizers see any read beyond.
        uint8_t *frame = buffer + BUFFER - len;
        memcpy(frame, data + at, len);
        at += len;
        if (flags & 1) {
            // Behind the virtio-net header, for a frame from the guest.
            size_t skip = config.vnet_header && !(flags & 2) && len >= 12 ? 12 : 0;
            make_ipv4(frame + skip, len - skip);
        } else if (flags & 4) {
            size_t skip = config.vnet_header && !(flags & 2) && len >= 12 ? 12 : 0;
            make_ipv6(frame + skip, len - skip);
        }
        check = settings;
        check.fed = frame;
        check.fed_len = len;
        if (flags & 2) {
            if (frame_path_to_guest(path.get(), frame, len) < 0)
                abort();
            continue;
        }
        frame_verdict v = frame_path_from_guest(path.get(), frame, len, now);
        bool passed = v == frame_verdict::delivered || v == frame_verdict::reassembled;
        if (v == frame_verdict::dropped_vnet_header ? check.called : (!config.vnet_header && passed != check.called))
            abort();
    }
    return 0;
}
