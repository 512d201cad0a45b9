// Frame builders and a recording offload path for the tests of the offload
// stages: IP packets with right (or deliberately wrong) checksums computed
// by a plain reference sum, a virtio-net header in front, and the frames
// each sink got.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "frame/offload.hpp"
#include "frame/vnet_header.hpp"

namespace offload_frames {

using Bytes = std::vector<uint8_t>;

// Stores v high byte first, the order of the wire, whatever the machine's own order is: 0x86dd
// becomes the bytes 86 dd.
inline void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline uint16_t get16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
// Joins two big-endian halves. The cast comes before the shift so that the high half is moved up
// in 32 unsigned bits.
inline uint32_t get32(const uint8_t *p)
{
    return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2);
}

// A plain, byte-at-a-time one's complement sum: the reference the fast
// one is checked against.
inline uint32_t ref_add(uint32_t sum, const uint8_t *p, size_t n)
{
    // Bytes at even positions are the high halves of 16-bit words, so a last odd byte counts as if
    // a zero followed it. The position starts at 0 in each call: when a sum is carried on from one
    // piece to the next, the earlier pieces must have an even length.
    for (size_t i = 0; i < n; i++)
        sum += (i % 2 == 0) ? static_cast<uint32_t>(p[i]) << 8 : p[i];
    return sum;
}
inline uint16_t ref_fold(uint32_t sum)
{
    // Adds the carries back in until 16 bits are left. One round may not do: 0x1ffff gives 0xffff
    // + 1 = 0x10000, which needs a second round to become 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// Sum over the pseudo-header and the transport packet of an IP frame.
inline uint16_t ref_l4_sum(const Bytes &f)
{
    bool v6 = get16(f.data() + 12) == 0x86dd;
    const uint8_t *ip = f.data() + 14;
    // Where the transport header starts. IPv6 is taken to have no extension headers (14 + 40 =
    // 54); for IPv4 the low four bits of the first byte count 32-bit words, so 0x45 gives 14 + 5 *
    // 4 = 34.
    size_t l4 = v6 ? 54 : 14 + static_cast<size_t>(ip[0] & 15) * 4;
    // The end comes from the IP length field, not from f.size(), so bytes after the packet are not
    // summed. The IPv6 field leaves out its own 40-byte header, while the IPv4 field includes the
    // header.
    size_t end = v6 ? 54 + get16(ip + 4) : 14 + get16(ip + 2);
    uint8_t proto = v6 ? ip[6] : ip[9];
    // Both addresses lie next to each other, 2 * 16 bytes in IPv6 and 2 * 4 in IPv4, so one run
    // covers them.
    uint32_t sum = v6 ? ref_add(0, ip + 8, 32) : ref_add(0, ip + 12, 8);
    sum += static_cast<uint32_t>(end - l4) + proto;
    return ref_fold(ref_add(sum, f.data() + l4, end - l4));
}
// The stored checksum is the complement of the sum over everything else, so summing with it in
// place must give all ones.
inline bool l4_ok(const Bytes &f)
{
    return ref_l4_sum(f) == 0xffff;
}
inline bool ipv4_ok(const Bytes &f)
{
    return ref_fold(ref_add(0, f.data() + 14, static_cast<size_t>(f[14] & 15) * 4)) == 0xffff;
}

// The term i / 253 keeps the pattern from repeating every 256 bytes: two positions 256 apart
// differ by 1 or 2, so a segment put in the wrong place shows up.
inline Bytes pattern(size_t n, uint8_t seed = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * 13 + seed + i / 253);
    return b;
}

// One IP packet as an Ethernet frame from the guest (10.0.2.100 / fd00::100)
// to the gateway side, or the other way round with to_guest.
struct Packet {
    bool v6 = false;
    // Any value other than TCP gets the 8-byte UDP header layout from build().
    uint8_t proto = IPPROTO_TCP;
    uint16_t sport = 40000, dport = 80;
    uint32_t seq = 1000;
    uint8_t flags = 0x18;        // PSH|ACK
    std::vector<uint8_t> options;  // TCP options (a multiple of 4 bytes)
    // Goes into the header as it is: flags in the top bits, the offset below in units of 8 bytes.
    // build() does not use it for IPv6.
    uint16_t ip_off = 0;         // IPv4 fragment field
    bool to_guest = false;
    bool checksum = true;        // a right transport checksum; false: a wrong one
};

// Builds from the inside out: transport header and payload, then the IP header, whose length field
// needs their size. The transport checksum comes last because ref_l4_sum() reads addresses,
// lengths and protocol from the finished frame.
inline Bytes build(const Packet &p, const Bytes &payload)
{
    Bytes f(14, 0);
    const uint8_t guest_mac[6] = {0x02, 0, 0, 0, 0, 0x64}, gw_mac[6] = {0x52, 0x55, 10, 0, 2, 2};
    memcpy(f.data(), p.to_guest ? guest_mac : gw_mac, 6);
    memcpy(f.data() + 6, p.to_guest ? gw_mac : guest_mac, 6);
    put16(f.data() + 12, p.v6 ? 0x86dd : 0x0800);
    Bytes l4;
    if (p.proto == IPPROTO_TCP) {
        l4.assign(20 + p.options.size(), 0);
        put16(l4.data(), p.sport);
        put16(l4.data() + 2, p.dport);
        put16(l4.data() + 4, static_cast<uint16_t>(p.seq >> 16));
        put16(l4.data() + 6, static_cast<uint16_t>(p.seq));
        // The header length in 32-bit words sits in the upper four bits. With a 4-byte option, 24
        // / 4 = 6 gives 0x60; a length that is no multiple of 4 would be rounded down here.
        l4[12] = static_cast<uint8_t>((20 + p.options.size()) / 4 << 4);
        l4[13] = p.flags;
        put16(l4.data() + 14, 65535);
        std::copy(p.options.begin(), p.options.end(), l4.begin() + 20);
    } else {
        l4.assign(8, 0);
        put16(l4.data(), p.sport);
        put16(l4.data() + 2, p.dport);
        // The UDP length counts its own 8 header bytes as well as the payload.
        put16(l4.data() + 4, static_cast<uint16_t>(8 + payload.size()));
    }
    l4.insert(l4.end(), payload.begin(), payload.end());
    Bytes ip(p.v6 ? 40 : 20, 0);
    const char *guest = p.v6 ? "fd00::100" : "10.0.2.100";
    const char *peer = p.v6 ? "fd00::2" : "10.0.2.2";
    int af = p.v6 ? AF_INET6 : AF_INET;
    if (p.v6) {
        ip[0] = 0x60;
        put16(ip.data() + 4, static_cast<uint16_t>(l4.size()));
        ip[6] = p.proto;
        ip[7] = 64;
        inet_pton(af, p.to_guest ? peer : guest, ip.data() + 8);
        inet_pton(af, p.to_guest ? guest : peer, ip.data() + 24);
    } else {
        ip[0] = 0x45;
        put16(ip.data() + 2, static_cast<uint16_t>(20 + l4.size()));
        put16(ip.data() + 4, 0x4242);
        put16(ip.data() + 6, p.ip_off);
        ip[8] = 64;
        ip[9] = p.proto;
        inet_pton(af, p.to_guest ? peer : guest, ip.data() + 12);
        inet_pton(af, p.to_guest ? guest : peer, ip.data() + 16);
        // Must follow every other header field, and its own two bytes must still be zero while the
        // sum is taken.
        put16(ip.data() + 10, static_cast<uint16_t>(~ref_fold(ref_add(0, ip.data(), 20))));
    }
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), l4.begin(), l4.end());
    // Offset of the transport checksum in the frame: TCP over IPv4 gives 14 + 20 + 16 = 50, UDP
    // over IPv6 gives 14 + 40 + 6 = 60.
    size_t field = 14 + ip.size() + (p.proto == IPPROTO_TCP ? 16 : 6);
    put16(f.data() + field, static_cast<uint16_t>(~ref_l4_sum(f)));
    if (!p.checksum)
        f[field] ^= 0x5a;
    return f;
}

// The frame with a virtio-net header in front; partial: the transport
// checksum field holds the pseudo-header sum only, as the kernel leaves it;
// verified: the header says the checksums were checked (DATA_VALID).
inline Bytes with_header(Bytes f, uint8_t gso_type = VNET_GSO_NONE, uint16_t gso_size = 0, bool partial = false,
                         bool verified = false)
{
    vnet_hdr h;
    h.gso_type = gso_type;
    h.gso_size = gso_size;
    if (verified)
        h.flags = VNET_F_DATA_VALID;
    if (partial) {
        bool v6 = get16(f.data() + 12) == 0x86dd;
        size_t l4 = v6 ? 54 : 34;
        uint8_t proto = v6 ? f[20] : f[23];
        size_t off = proto == IPPROTO_TCP ? 16 : 6;
        h.flags |= VNET_F_NEEDS_CSUM;
        h.csum_start = static_cast<uint16_t>(l4);
        h.csum_offset = static_cast<uint16_t>(off);
        memset(f.data() + l4 + off, 0, 2);
        const uint8_t *ip = f.data() + 14;
        uint32_t sum = v6 ? ref_add(0, ip + 8, 32) : ref_add(0, ip + 12, 8);
        sum += static_cast<uint32_t>(f.size() - l4) + proto;
        put16(f.data() + l4 + off, ref_fold(sum));
    }
    Bytes out(VNET_HDR_LEN);
    vnet_hdr_build(h, out.data());
    out.insert(out.end(), f.begin(), f.end());
    return out;
}

// An offload path whose sinks record what they get.
struct Rig {
    struct Out {
        vnet_hdr hdr;
        // Stays false in a Rig without vnet, where the guest frames carry no header.
        bool has_hdr = false;
        Bytes frame;
    };
    std::vector<Bytes> stack;
    std::vector<bool> unchecked;  // of each frame in stack: nothing vouched for its checksum
    std::vector<Out> guest;
    std::unique_ptr<offload_path> path;

    // takes_tcp: the stack takes every TCP frame whole (takes_whole).
    explicit Rig(bool vnet = true, uint32_t guest_mtu = 1500, uint32_t stack_mtu = 16384, bool fragment = true,
                 bool takes_tcp = false)
    {
        offload_config c;
        c.vnet_header = vnet;
        c.fragment = fragment;
        c.guest_mtu = guest_mtu;
        c.stack_mtu = stack_mtu;
        inet_pton(AF_INET, "10.0.2.2", &c.gateway);
        c.to_stack = [](uint8_t *f, size_t n, bool unchecked, void *o) {
            static_cast<Rig *>(o)->stack.emplace_back(f, f + n);
            static_cast<Rig *>(o)->unchecked.push_back(unchecked);
        };
        c.to_guest = [](const struct iovec *iov, int cnt, void *o) -> ssize_t {
            Rig *r = static_cast<Rig *>(o);
            Bytes all;
            for (int i = 0; i < cnt; i++) {
                auto *b = static_cast<const uint8_t *>(iov[i].iov_base);
                all.insert(all.end(), b, b + iov[i].iov_len);
            }
            Out out;
            if (r->vnet) {
                out.has_hdr = vnet_hdr_parse(all.data(), all.size(), &out.hdr);
                all.erase(all.begin(), all.begin() + VNET_HDR_LEN);
            }
            out.frame = all;
            r->guest.push_back(out);
            return static_cast<ssize_t>(all.size());
        };
        if (takes_tcp)
            c.takes_whole = [](const uint8_t *, size_t, void *) { return true; };
        c.opaque = this;
        this->vnet = vnet;
        path = offload_path::create(c);
    }
    offload_verdict in(Bytes b) { return path->from_guest(b.data(), b.size()); }
    ssize_t out(const Bytes &f) { return path->to_guest(f.data(), f.size()); }
    bool vnet = true;
};

// Option kind 2, length 4, then the value high byte first: 1460 gives 02 04 05 b4. Its four bytes
// fit Packet::options without padding.
inline Bytes mss_option(uint16_t mss)
{
    return {2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss)};
}

}  // namespace offload_frames
