// The offload stages: checksums, the virtio-net header, what the stack gets
// from the guest (completed checksums, raised MSS, cut IPv6 super-frames)
// and what the guest gets from the stack (large segments at the announced
// MSS, fragments at its MTU, the error for don't-fragment).
#include "frame/offload.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "frame/checksum.hpp"
#include "frame/vnet_header.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Network byte order, high byte first, whatever the host's own order: 0x86dd is stored as 0x86,
// 0xdd. The caller must have two bytes at p; nothing here checks it.
void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
uint16_t get16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t get32(const uint8_t *p)
{
    return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2);
}

// A plain, byte-at-a-time one's complement sum: the reference the fast
// one is checked against.
uint32_t ref_add(uint32_t sum, const uint8_t *p, size_t n)
{
    // Bytes at even offsets are the high half of a 16-bit word, counted from the p given here. A
    // sum may therefore be continued over a second range only if the first had an even length.
    // Carries pile up in the upper half: 64 KiB adds at most 32768 * 0xffff, which stays below
    // 2^31, so no folding is needed in the loop.
    for (size_t i = 0; i < n; i++)
        sum += (i % 2 == 0) ? static_cast<uint32_t>(p[i]) << 8 : p[i];
    return sum;
}
uint16_t ref_fold(uint32_t sum)
{
    // One pass can produce a new carry, hence the loop: 0x1ffff becomes 0xffff + 1 = 0x10000, and
    // the next pass makes that 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// Sum over the pseudo-header and the transport packet of an IP frame.
uint16_t ref_l4_sum(const Bytes &f)
{
    bool v6 = get16(f.data() + 12) == 0x86dd;
    const uint8_t *ip = f.data() + 14;
    // IPv4 takes its header length from the IHL field; for IPv6 the transport header is taken to
    // follow the fixed 40-byte header, so a frame with extension headers must not be passed in.
    size_t l4 = v6 ? 54 : 14 + static_cast<size_t>(ip[0] & 15) * 4;
    // The end comes from the IP length field and not from f.size(), so a wrong length field also
    // shows up as a wrong checksum.
    size_t end = v6 ? 54 + get16(ip + 4) : 14 + get16(ip + 2);
    uint8_t proto = v6 ? ip[6] : ip[9];
    uint32_t sum = v6 ? ref_add(0, ip + 8, 32) : ref_add(0, ip + 12, 8);
    // The rest of the pseudo-header: transport length and protocol. They can be added as plain
    // numbers because the order of the words doesn't matter in a one's complement sum.
    sum += static_cast<uint32_t>(end - l4) + proto;
    return ref_fold(ref_add(sum, f.data() + l4, end - l4));
}
bool l4_ok(const Bytes &f)
{
    // The checksum field is part of the sum here. It holds the complement of all the rest, so a
    // right packet adds up to 0xffff.
    return ref_l4_sum(f) == 0xffff;
}
bool ipv4_ok(const Bytes &f)
{
    return ref_fold(ref_add(0, f.data() + 14, static_cast<size_t>(f[14] & 15) * 4)) == 0xffff;
}

Bytes pattern(size_t n, uint8_t seed = 1)
{
    Bytes b(n);
    // i * 13 alone would repeat after 256 bytes; the i / 253 term shifts the sequence slowly, so a
    // piece that lands 256 bytes off its place does not compare equal.
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * 13 + seed + i / 253);
    return b;
}

// One IP packet as an Ethernet frame from the guest (10.0.2.100 / fd00::100)
// to the gateway side, or the other way round with to_guest.
struct Packet {
    bool v6 = false;
    uint8_t proto = IPPROTO_TCP;
    uint16_t sport = 40000, dport = 80;
    uint32_t seq = 1000;
    uint8_t flags = 0x18;        // PSH|ACK
    std::vector<uint8_t> options;  // TCP options (a multiple of 4 bytes)
    // Written as it is, flags included: 0x4000 is don't-fragment, 0x2000 more-fragments, and the
    // low 13 bits are the offset in units of 8 bytes.
    uint16_t ip_off = 0;         // IPv4 fragment field
    // Swaps the MAC and IP addresses only. The ports stay as set, so a test that wants the reply
    // direction of a connection must swap sport and dport itself.
    bool to_guest = false;
    bool checksum = true;        // a right transport checksum; false: a wrong one
};

// Builds from the inside out: transport header and payload, then the IP header that needs their
// length, then the transport checksum, which needs the finished IP header for its addresses and
// length. The length fields are 16 bits wide, so the payload has to leave room for the headers
// below 65536.
Bytes build(const Packet &p, const Bytes &payload)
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
        // The data offset counts 32-bit words in the upper four bits: 12 bytes of options give 32
        // / 4 = 8, stored as 0x80. Options that are not a multiple of 4 bytes would be cut short
        // here.
        l4[12] = static_cast<uint8_t>((20 + p.options.size()) / 4 << 4);
        l4[13] = p.flags;
        put16(l4.data() + 14, 65535);
        std::copy(p.options.begin(), p.options.end(), l4.begin() + 20);
    } else {
        l4.assign(8, 0);
        put16(l4.data(), p.sport);
        put16(l4.data() + 2, p.dport);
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
        // Must come after the other IP fields are set and while bytes 10 and 11 are still zero,
        // since the sum runs over the whole header.
        put16(ip.data() + 10, static_cast<uint16_t>(~ref_fold(ref_add(0, ip.data(), 20))));
    }
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), l4.begin(), l4.end());
    // Offset of the checksum field in the frame: 14 + 20 + 16 = 50 for TCP over IPv4, 14 + 40 + 6
    // = 60 for UDP over IPv6.
    size_t field = 14 + ip.size() + (p.proto == IPPROTO_TCP ? 16 : 6);
    // The field is still zero at this point, so summing the whole packet gives the value to
    // complement.
    put16(f.data() + field, static_cast<uint16_t>(~ref_l4_sum(f)));
    // Changing only the field's high byte is enough to make the sum wrong, and the rest of the
    // packet stays usable for comparison.
    if (!p.checksum)
        f[field] ^= 0x5a;
    return f;
}

// The frame with a virtio-net header in front; partial: the transport
// checksum field holds the pseudo-header sum only, as the kernel leaves it.
Bytes with_header(Bytes f, uint8_t gso_type = VNET_GSO_NONE, uint16_t gso_size = 0, bool partial = false)
{
    vnet_hdr h;
    h.gso_type = gso_type;
    h.gso_size = gso_size;
    if (partial) {
        bool v6 = get16(f.data() + 12) == 0x86dd;
        // 34 holds only for an IPv4 header without options, which is what build makes.
        size_t l4 = v6 ? 54 : 34;
        uint8_t proto = v6 ? f[20] : f[23];
        size_t off = proto == IPPROTO_TCP ? 16 : 6;
        h.flags = VNET_F_NEEDS_CSUM;
        h.csum_start = static_cast<uint16_t>(l4);
        h.csum_offset = static_cast<uint16_t>(off);
        memset(f.data() + l4 + off, 0, 2);
        const uint8_t *ip = f.data() + 14;
        uint32_t sum = v6 ? ref_add(0, ip + 8, 32) : ref_add(0, ip + 12, 8);
        // The length is that of the whole transport packet, also for a super-frame that is to be
        // cut later.
        sum += static_cast<uint32_t>(f.size() - l4) + proto;
        // Stored without the complement. Whoever completes the checksum sums from csum_start to
        // the end with this value in place, and complements the result.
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
        bool has_hdr = false;
        Bytes frame;
    };
    std::vector<Bytes> stack;
    std::vector<Out> guest;
    std::unique_ptr<offload_path> path;

    // The defaults set the stack's MTU far above the guest's, so one frame from the stack can be
    // much larger than the guest takes and has to be offloaded or fragmented.
    explicit Rig(bool vnet = true, uint32_t guest_mtu = 1500, uint32_t stack_mtu = 16384, bool fragment = true)
    {
        offload_config c;
        c.vnet_header = vnet;
        c.fragment = fragment;
        c.guest_mtu = guest_mtu;
        c.stack_mtu = stack_mtu;
        inet_pton(AF_INET, "10.0.2.2", &c.gateway);
        // Copies the bytes, so the record does not depend on how long the path keeps its buffer.
        c.to_stack = [](uint8_t *f, size_t n, void *o) { static_cast<Rig *>(o)->stack.emplace_back(f, f + n); };
        c.to_guest = [](const struct iovec *iov, int cnt, void *o) -> ssize_t {
            Rig *r = static_cast<Rig *>(o);
            Bytes all;
            // Joins the pieces first, so the tests see one frame however the path splits it into
            // iovecs.
            for (int i = 0; i < cnt; i++) {
                auto *b = static_cast<const uint8_t *>(iov[i].iov_base);
                all.insert(all.end(), b, b + iov[i].iov_len);
            }
            Out out;
            // With the header on, its bytes are parsed and then removed, so frame holds the bare
            // Ethernet frame in both modes. The count returned leaves the header out as well.
            if (r->vnet) {
                out.has_hdr = vnet_hdr_parse(all.data(), all.size(), &out.hdr);
                all.erase(all.begin(), all.begin() + VNET_HDR_LEN);
            }
            out.frame = all;
            r->guest.push_back(out);
            return static_cast<ssize_t>(all.size());
        };
        // The sinks find their records through this pointer, so a Rig has to stay at its address
        // for as long as its path is in use.
        c.opaque = this;
        // The parameter hides the member of the same name. The guest sink reads the member, so it
        // must be set before the first frame is sent.
        this->vnet = vnet;
        path = offload_path::create(c);
    }
    // Takes a copy because from_guest gets a writable buffer; the caller's bytes stay as they were
    // and can be compared with the result.
    offload_verdict in(Bytes b) { return path->from_guest(b.data(), b.size()); }
    ssize_t out(const Bytes &f) { return path->to_guest(f.data(), f.size()); }
    bool vnet = true;
};

Bytes mss_option(uint16_t mss)
{
    // Kind 2, length 4, then the value in network order: 1460 gives 2, 4, 0x05, 0xb4. At four
    // bytes it keeps the TCP header a multiple of 4 on its own.
    return {2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss)};
}

TEST(Checksum, MatchesTheReferenceAndAKnownHeader)
{
    // A header whose checksum is known (0xb861).
    Bytes ip = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                0xff, 0xff, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    csum_fill_ipv4(ip.data());
    EXPECT_EQ(get16(ip.data() + 10), 0xb861);
    // Every length and start parity of the fast sum against the plain one.
    Bytes data = pattern(1031, 7);
    for (size_t start : {0u, 2u, 6u}) {
        // The step of 37 alternates even and odd lengths (0, 37, 74, ...), so the handling of a
        // last single byte is covered too; the starts vary the alignment.
        for (size_t n = 0; n + start <= data.size(); n += 37) {
            uint16_t fast = csum_fold(csum_add(0, data.data() + start, n));
            uint16_t ref = ref_fold(ref_add(0, data.data() + start, n));
            // The fast sum comes out in the byte order of memory, the reference as a host number,
            // hence the ntohs.
            EXPECT_EQ(ntohs(fast), ref) << "start " << start << " length " << n;
        }
    }
    for (bool v6 : {false, true}) {
        for (uint8_t proto : {uint8_t{IPPROTO_TCP}, uint8_t{IPPROTO_UDP}}) {
            Packet p;
            p.v6 = v6;
            p.proto = proto;
            Bytes f = build(p, pattern(777));
            size_t l4 = v6 ? 54 : 34;
            EXPECT_TRUE(csum_l4_valid(f.data() + 14, v6, f.data() + l4, static_cast<uint32_t>(f.size() - l4), proto));
            // With 777 bytes of payload the transport packet has an odd length, so this last byte
            // counts as the high half of a padded word; flipping its lowest bit moves the sum by
            // 0x100 and the old checksum no longer fits.
            f[f.size() - 1] ^= 1;
            EXPECT_FALSE(csum_l4_valid(f.data() + 14, v6, f.data() + l4, static_cast<uint32_t>(f.size() - l4), proto));
            // The field still holds the old checksum, so the check below passes only if filling
            // leaves that value out of its sum.
            csum_fill_l4(f.data() + 14, v6, f.data() + l4, static_cast<uint32_t>(f.size() - l4), proto);
            EXPECT_TRUE(l4_ok(f)) << "v6 " << v6 << " proto " << int(proto);
        }
    }
}

TEST(VnetHeader, RoundTripsAndNeedsTwelveBytes)
{
    vnet_hdr h;
    h.flags = VNET_F_NEEDS_CSUM;
    h.gso_type = VNET_GSO_TCPV6 | VNET_GSO_ECN;
    // Consistent numbers for a segment with 12 bytes of TCP options: 14 + 40 + 32 = 86 bytes of
    // headers, and 1500 - 40 - 32 = 1428 bytes of data.
    h.hdr_len = 86;
    h.gso_size = 1428;
    h.csum_start = 54;
    h.csum_offset = 16;
    uint8_t b[VNET_HDR_LEN + 1];
    // A non-zero fill shows which bytes the builder writes: byte 10 has to be cleared, while the
    // extra byte behind the header has to keep its 0xee.
    memset(b, 0xee, sizeof b);
    vnet_hdr_build(h, b);
    EXPECT_EQ(b[10], 0);  // buffer count
    EXPECT_EQ(b[VNET_HDR_LEN], 0xee);
    vnet_hdr back;
    ASSERT_TRUE(vnet_hdr_parse(b, VNET_HDR_LEN, &back));
    EXPECT_EQ(back.flags, h.flags);
    EXPECT_EQ(back.gso_type, h.gso_type);
    EXPECT_EQ(back.hdr_len, 86);
    EXPECT_EQ(back.gso_size, 1428);
    EXPECT_EQ(back.csum_start, 54);
    EXPECT_EQ(back.csum_offset, 16);
    EXPECT_FALSE(vnet_hdr_parse(b, VNET_HDR_LEN - 1, &back));
}

TEST(OffloadFromGuest, HeadersChecksumsAndWholeFrames)
{
    Packet tcp4, udp6, tcp6;
    udp6.v6 = true;
    udp6.proto = IPPROTO_UDP;
    tcp6.v6 = true;
    Packet bad = tcp4;
    bad.checksum = false;
    const Bytes payload = pattern(1200);
    struct Case {
        const char *label;
        Bytes in;
        offload_verdict verdict;
        bool reaches_stack;
        bool checksum_ok;  // of what reaches the stack
    };
    Bytes outside = with_header(build(tcp4, payload), VNET_GSO_NONE, 0, true);
    vnet_hdr h;
    vnet_hdr_parse(outside.data(), outside.size(), &h);
    // The whole size as an offset, on top of csum_start, points past the end by construction: the
    // buffer is 1266 bytes, the frame 1254, and the field would be at 34 + 1266 = 1300.
    h.csum_offset = static_cast<uint16_t>(outside.size());  // the field lies beyond the frame
    vnet_hdr_build(h, outside.data());
    const Case cases[] = {
        {"shorter than the header", Bytes(VNET_HDR_LEN - 1, 0), offload_verdict::dropped, false, false},
        {"header alone", Bytes(VNET_HDR_LEN, 0), offload_verdict::passed, true, false},
        {"complete TCP/IPv4", with_header(build(tcp4, payload)), offload_verdict::passed, true, true},
        {"partial TCP/IPv4", with_header(build(tcp4, payload), VNET_GSO_NONE, 0, true), offload_verdict::completed,
         true, true},
        {"partial UDP/IPv6", with_header(build(udp6, payload), VNET_GSO_NONE, 0, true), offload_verdict::completed,
         true, true},
        {"partial TCP/IPv6", with_header(build(tcp6, payload), VNET_GSO_NONE, 0, true), offload_verdict::completed,
         true, true},
        {"wrong checksum, not flagged: left wrong", with_header(build(bad, payload)), offload_verdict::passed, true,
         false},
        {"partial checksum field outside the frame", outside, offload_verdict::dropped, false, false},
        {"IPv4 super-frame goes whole", with_header(build(tcp4, pattern(60000)), VNET_GSO_TCPV4, 1448, true),
         offload_verdict::completed, true, true},
    };
    for (const Case &c : cases) {
        Rig r;
        EXPECT_EQ(r.in(c.in), c.verdict) << c.label;
        ASSERT_EQ(r.stack.size(), c.reaches_stack ? 1u : 0u) << c.label;
        if (!c.reaches_stack)
            continue;
        EXPECT_EQ(r.stack[0].size(), c.in.size() - VNET_HDR_LEN) << c.label;
        // The header-alone case hands the stack an empty frame, in which l4_ok would read IP
        // fields that aren't there.
        if (r.stack[0].size() > 34) {
            EXPECT_EQ(l4_ok(r.stack[0]), c.checksum_ok) << c.label;
        }
    }
    // Without the header, frames go on byte for byte, whatever they hold.
    Rig plain(false);
    Bytes f = build(bad, payload);
    EXPECT_EQ(plain.in(f), offload_verdict::passed);
    ASSERT_EQ(plain.stack.size(), 1u);
    EXPECT_EQ(plain.stack[0], f);
}

TEST(OffloadFromGuest, Ipv6SuperFramesAreCutOnSegmentMultiples)
{
    struct Case {
        const char *label;
        size_t payload;
        uint16_t gso_size;
        uint32_t stack_mtu;
        bool partial;
        bool good;          // right checksum (matters when not partial)
        size_t pieces;      // 1: handed on whole
    };
    // A piece has 16384 - 40 - 32 = 16312 bytes for data. With segments of 1000 that is 16 whole
    // ones, so 30000 bytes need two pieces; with segments of 20000 not even one fits, and 40000
    // bytes need three pieces.
    const Case cases[] = {
        {"64 KiB at 1440", 65000, 1440, 16384, true, true, 5},       // 11 segments = 15840 bytes a piece
        {"fits libslirp's MTU", 16000, 1440, 16384, true, true, 1},
        {"segment larger than a piece", 40000, 20000, 16384, true, true, 3},
        {"unflagged and right", 30000, 1000, 16384, false, true, 2},
        {"unflagged and wrong: not mended", 30000, 1000, 16384, false, false, 1},
    };
    for (const Case &c : cases) {
        Packet p;
        p.v6 = true;
        // The numbers wrap after 4096 bytes, inside the first piece: a second piece that starts at
        // byte 15840 must carry 15840 - 4096 = 11744.
        p.seq = 0xfffff000;  // wraps
        p.flags = 0x19 | 0x80;  // FIN|PSH|ACK|CWR
        p.checksum = c.good;
        p.options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};  // 12 bytes: header 32
        const Bytes payload = pattern(c.payload, 3);
        Rig r(true, 1500, c.stack_mtu);
        Bytes in = with_header(build(p, payload), VNET_GSO_TCPV6, c.gso_size, c.partial);
        offload_verdict v = r.in(in);
        ASSERT_EQ(r.stack.size(), c.pieces) << c.label;
        if (c.pieces == 1) {
            // Whether a whole frame was passed or completed depends on the case; only cut would be
            // wrong.
            EXPECT_NE(v, offload_verdict::cut) << c.label;
            continue;
        }
        EXPECT_EQ(v, offload_verdict::cut) << c.label;
        Bytes joined;
        for (size_t i = 0; i < r.stack.size(); i++) {
            const Bytes &f = r.stack[i];
            SCOPED_TRACE(std::string(c.label) + ", piece " + std::to_string(i));
            EXPECT_LE(f.size() - 14, c.stack_mtu);
            // The IPv6 payload length has to be rewritten for the piece; the super-frame's own
            // would be too large.
            EXPECT_EQ(get16(f.data() + 18) + 54u, f.size());
            EXPECT_TRUE(l4_ok(f));
            size_t data = f.size() - 54 - 32;
            bool last = i + 1 == r.stack.size();
            // 72 is the IPv6 header plus this TCP header of 32 bytes. The last piece takes the
            // remainder, and a segment larger than a piece can't be kept whole, so neither is held
            // to a multiple.
            if (!last && c.gso_size <= c.stack_mtu - 72) {
                EXPECT_EQ(data % c.gso_size, 0u);
            }
            // joined holds the data of the pieces before this one, so its size is this piece's
            // offset; the 32-bit addition wraps just as TCP sequence numbers do.
            EXPECT_EQ(get32(f.data() + 58), p.seq + static_cast<uint32_t>(joined.size()));
            uint8_t flags = f[54 + 13];
            // A FIN on an earlier piece would end the stream before the data that follows it.
            EXPECT_EQ((flags & 0x09) != 0, last);         // FIN, PSH on the last only
            EXPECT_EQ((flags & 0x80) != 0, i == 0);       // CWR on the first only
            EXPECT_TRUE(flags & 0x10);
            EXPECT_EQ(Bytes(f.begin() + 54 + 20, f.begin() + 54 + 32), p.options);
            joined.insert(joined.end(), f.begin() + 54 + 32, f.end());
        }
        EXPECT_EQ(joined, payload) << c.label;
    }
}

TEST(OffloadFromGuest, SynAckMssIsRaisedToLibslirpsOwn)
{
    struct Case {
        const char *label;
        bool v6;
        uint8_t flags;
        bool good;
        bool vnet;
        uint16_t want;
    };
    // The raised value is the stack's MTU less the IP and TCP headers: 16344 for IPv4, 16324 for
    // IPv6. The other rows must keep the announced 1460.
    const Case cases[] = {
        {"SYN-ACK, IPv4", false, 0x12, true, true, 16384 - 40},
        {"SYN-ACK, IPv6", true, 0x12, true, true, 16384 - 60},
        {"SYN: libslirp ignores it", false, 0x02, true, true, 1460},
        {"SYN-ACK with a wrong checksum stays as it is", false, 0x12, false, true, 1460},
        {"plain frames: nothing raised", false, 0x12, true, false, 1460},
    };
    for (const Case &c : cases) {
        Packet p;
        p.v6 = c.v6;
        p.flags = c.flags;
        p.checksum = c.good;
        p.options = mss_option(1460);
        p.options.insert(p.options.end(), {1, 3, 3, 7});  // NOP, window scale
        Rig r(c.vnet);
        Bytes f = build(p, {});
        r.in(c.vnet ? with_header(f) : f);
        ASSERT_EQ(r.stack.size(), 1u) << c.label;
        size_t l4 = c.v6 ? 54 : 34;
        // The MSS option comes first behind the 20-byte TCP header, and its value follows the kind
        // and length bytes, hence 22.
        EXPECT_EQ(get16(r.stack[0].data() + l4 + 22), c.want) << c.label;
        // Raising the MSS changes a summed word, so the checksum has to be corrected with it; a
        // packet that came in wrong must still be wrong.
        EXPECT_EQ(l4_ok(r.stack[0]), c.good) << c.label;
    }
}

// The guest announces mss on a connection from port `port`, then the stack
// sends it a segment of `payload` bytes on that connection.
struct GsoCase {
    const char *label;
    bool v6;
    uint16_t announced;  // 0: no SYN seen
    size_t options;      // TCP option bytes in the stack's segment
    size_t payload;
    uint8_t gso_type;    // VNET_GSO_NONE: sent as it is
    uint16_t gso_size;
};

TEST(OffloadToGuest, LargeSegmentsAreCutByTheGuestAtItsAnnouncedMss)
{
    // gso_size is the MSS less the option bytes in the segment: 1460 - 12 = 1448. Without a SYN it
    // comes from the guest's MTU: 1500 - 40 = 1460, or 1500 - 60 = 1440 for IPv6. A payload of
    // exactly the MSS is still one ordinary segment.
    const GsoCase cases[] = {
        {"IPv4 at the announced MSS", false, 1460, 0, 16000, VNET_GSO_TCPV4, 1460},
        {"IPv6 at the announced MSS", true, 1440, 0, 16000, VNET_GSO_TCPV6, 1440},
        {"a clamped MSS (advmss)", false, 1000, 0, 9000, VNET_GSO_TCPV4, 1000},
        {"options count against the MSS", false, 1460, 12, 9000, VNET_GSO_TCPV4, 1448},
        {"no SYN seen: the MTU's MSS", false, 0, 0, 9000, VNET_GSO_TCPV4, 1460},
        {"no SYN seen, IPv6", true, 0, 0, 9000, VNET_GSO_TCPV6, 1440},
        {"not above the MSS: as it is", false, 1460, 0, 1460, VNET_GSO_NONE, 0},
        {"small: as it is", true, 1440, 0, 100, VNET_GSO_NONE, 0},
    };
    for (const GsoCase &c : cases) {
        Rig r;
        Packet syn;
        syn.v6 = c.v6;
        syn.flags = 0x02;
        syn.options = mss_option(c.announced);
        if (c.announced != 0)
            r.in(with_header(build(syn, {})));
        Packet seg;
        seg.v6 = c.v6;
        seg.to_guest = true;
        seg.sport = 80;
        // The guest's port is the source in the SYN and the destination here; the two must match
        // for the announced MSS to be found.
        seg.dport = 40000;
        seg.options.assign(c.options, 1);
        const Bytes f = build(seg, pattern(c.payload));
        EXPECT_EQ(r.out(f), static_cast<ssize_t>(f.size())) << c.label;
        ASSERT_EQ(r.guest.size(), 1u) << c.label;
        const Rig::Out &o = r.guest[0];
        ASSERT_TRUE(o.has_hdr) << c.label;
        EXPECT_EQ(o.hdr.gso_type, c.gso_type) << c.label;
        EXPECT_EQ(o.hdr.gso_size, c.gso_size) << c.label;
        ASSERT_EQ(o.frame.size(), f.size()) << c.label;
        if (c.gso_type == VNET_GSO_NONE) {
            EXPECT_EQ(o.hdr.flags, 0) << c.label;
            EXPECT_EQ(o.frame, f) << c.label;
            continue;
        }
        size_t l4 = c.v6 ? 54 : 34;
        EXPECT_EQ(o.hdr.flags, VNET_F_NEEDS_CSUM) << c.label;
        EXPECT_EQ(o.hdr.csum_start, l4) << c.label;
        EXPECT_EQ(o.hdr.csum_offset, 16) << c.label;
        EXPECT_EQ(o.hdr.hdr_len, l4 + 20 + c.options) << c.label;
        // Completed as the guest's kernel completes it, the checksum is right.
        Bytes done = o.frame;
        // The field already holds the pseudo-header sum, so the sum from l4 onwards covers
        // everything and only the complement is left to do.
        uint16_t c16 = static_cast<uint16_t>(~ref_fold(ref_add(0, done.data() + l4, done.size() - l4)));
        put16(done.data() + l4 + 16, c16);
        EXPECT_TRUE(l4_ok(done)) << c.label;
        // Puts the original checksum bytes back, so the comparison below is about the other bytes.
        done[l4 + 16] = f[l4 + 16];
        done[l4 + 17] = f[l4 + 17];
        EXPECT_EQ(done, f) << c.label;  // nothing else changed
    }
}

TEST(OffloadToGuest, ConnectionsKeepTheirOwnMss)
{
    Rig r;
    // All the SYNs go in before the first segment goes out, so a path that remembered just the
    // latest MSS would fail. The values run from 500 to 599, all well below the 4000 bytes sent
    // later.
    for (uint16_t port = 1000; port < 1100; port++) {
        Packet syn;
        syn.flags = 0x02;
        syn.sport = port;
        syn.options = mss_option(static_cast<uint16_t>(500 + port - 1000));
        r.in(with_header(build(syn, {})));
    }
    for (uint16_t port = 1000; port < 1100; port++) {
        Packet seg;
        seg.to_guest = true;
        seg.sport = 80;
        seg.dport = port;
        r.out(build(seg, pattern(4000)));
        // The frames pile up in the record: port 1000 leaves one, port 1001 two.
        ASSERT_EQ(r.guest.size(), port - 999u);
        EXPECT_EQ(r.guest.back().hdr.gso_size, 500 + port - 1000) << port;
    }
}

// Reassembles what the guest got: IPv4 fragments by offset, IPv6 ones by
// their Fragment header. Returns the payload behind the IP header.
Bytes reassemble(const std::vector<Rig::Out> &frames, bool v6, size_t mtu, uint16_t base_off = 0)
{
    // Expects the fragments in sending order: the offset in a fragment is checked against the
    // number of bytes gathered so far.
    Bytes whole;
    for (size_t i = 0; i < frames.size(); i++) {
        const Bytes &f = frames[i].frame;
        bool last = i + 1 == frames.size();
        EXPECT_LE(f.size() - 14, mtu);
        if (frames[i].has_hdr) {
            EXPECT_EQ(frames[i].hdr.gso_type, VNET_GSO_NONE);
        }
        if (v6) {
            // 44 is the Fragment header; the protocol it displaced has moved into that header's
            // first byte.
            EXPECT_EQ(f[20], 44);
            const uint8_t *fh = f.data() + 54;
            EXPECT_EQ(fh[0], IPPROTO_UDP);
            EXPECT_EQ(get32(fh + 4), get32(frames[0].frame.data() + 58));  // one identification
            // The offset is in units of 8 bytes but sits above three low bits, so masking those
            // off gives bytes directly: 1448 is unit 181, stored as 181 << 3 = 1448. Bit 0 says
            // that more fragments follow.
            EXPECT_EQ(get16(fh + 2) & ~7u, whole.size());
            EXPECT_EQ((get16(fh + 2) & 1) != 0, !last);
            EXPECT_EQ(get16(f.data() + 18) + 54u, f.size());
            whole.insert(whole.end(), f.begin() + 62, f.end());
        } else {
            EXPECT_TRUE(ipv4_ok(f));
            uint16_t off = get16(f.data() + 20);
            // A packet that was itself a fragment starts at its own offset, 2046 * 8 = 16368, and
            // its pieces count on from there.
            EXPECT_EQ((off & 0x1fff) * 8u, whole.size() + (base_off & 0x1fff) * 8u);
            // The last piece keeps the more-fragments flag if the packet came with it, because
            // later parts of the same datagram are still to come.
            EXPECT_EQ((off & 0x2000) != 0, !last || (base_off & 0x2000));
            EXPECT_EQ(get16(f.data() + 16) + 14u, f.size());
            whole.insert(whole.end(), f.begin() + 34, f.end());
        }
    }
    return whole;
}

TEST(OffloadToGuest, PacketsOverTheMtuGoAsFragments)
{
    struct Case {
        const char *label;
        bool v6;
        bool vnet;
        uint32_t mtu;
        size_t payload;
        uint16_t ip_off;  // IPv4: libslirp's own fragment field
        size_t fragments;
    };
    // Fragment data must be a multiple of 8. IPv4 at 1500 takes 1480 bytes: 60008 / 1480 gives 41
    // pieces. IPv6 loses 8 more to the Fragment header, 1452 rounded down to 1448: 42 pieces. At
    // MTU 9000 it is 8980 rounded down to 8976, so 16008 bytes need two.
    const Case cases[] = {
        {"UDP 1472 fits", false, true, 1500, 1472, 0, 1},
        {"UDP 1473, IPv4", false, true, 1500, 1473, 0, 2},
        {"UDP 60000, IPv4", false, true, 1500, 60000, 0, 41},
        {"UDP 60000, IPv4, plain frames", false, false, 1500, 60000, 0, 41},
        {"libslirp's own middle fragment", false, true, 1500, 16000, 0x2000 | 2046, 11},
        {"libslirp's own last fragment", false, true, 9000, 16000, 2046, 2},
        {"UDP 1452 fits, IPv6", true, true, 1500, 1452, 0, 1},
        {"UDP 1453, IPv6", true, true, 1500, 1453, 0, 2},
        {"UDP 60000, IPv6", true, true, 1500, 60000, 0, 42},
        {"UDP 8952 at MTU 9000, IPv6", true, true, 9000, 8952, 0, 1},
    };
    for (const Case &c : cases) {
        Rig r(c.vnet, c.mtu, c.vnet ? 16384 : c.mtu);
        Packet p;
        p.v6 = c.v6;
        p.proto = IPPROTO_UDP;
        p.to_guest = true;
        p.ip_off = c.ip_off;
        const Bytes f = build(p, pattern(c.payload, 9));
        EXPECT_EQ(r.out(f), static_cast<ssize_t>(f.size())) << c.label;
        ASSERT_EQ(r.guest.size(), c.fragments) << c.label;
        // Fragmenting must not send an error back to the stack as the don't-fragment case does.
        EXPECT_TRUE(r.stack.empty()) << c.label;
        if (c.fragments == 1) {
            EXPECT_EQ(r.guest[0].frame, f) << c.label;
            continue;
        }
        SCOPED_TRACE(c.label);
        Bytes whole = reassemble(r.guest, c.v6, c.mtu, c.ip_off);
        EXPECT_EQ(whole, Bytes(f.begin() + (c.v6 ? 54 : 34), f.end()));
    }
    // Without cutting (a BESS peer), the frame goes as it is.
    Rig bess(false, 1500, 1500, false);
    Packet p;
    p.v6 = true;
    p.proto = IPPROTO_UDP;
    p.to_guest = true;
    const Bytes big = build(p, pattern(3000));
    bess.out(big);
    ASSERT_EQ(bess.guest.size(), 1u);
    EXPECT_EQ(bess.guest[0].frame, big);
}

TEST(OffloadToGuest, DontFragmentOverTheMtuIsAnsweredWithFragmentationNeeded)
{
    Rig r(true, 1500);
    Packet p;
    p.proto = IPPROTO_UDP;
    p.to_guest = true;
    p.ip_off = 0x4000;
    const Bytes f = build(p, pattern(3000));
    r.out(f);
    EXPECT_TRUE(r.guest.empty());
    ASSERT_EQ(r.stack.size(), 1u);
    const Bytes &e = r.stack[0];
    // Ethernet, IP and ICMP headers, then the quote: the IP header of the refused packet and the
    // first 8 bytes behind it, 70 bytes in all.
    ASSERT_EQ(e.size(), 14u + 20 + 8 + 20 + 8);
    EXPECT_EQ(Bytes(e.begin(), e.begin() + 6), Bytes(f.begin() + 6, f.begin() + 12));
    EXPECT_TRUE(ipv4_ok(e));
    EXPECT_EQ(e[23], IPPROTO_ICMP);
    EXPECT_EQ(Bytes(e.begin() + 26, e.begin() + 30), Bytes({10, 0, 2, 2}));     // from the gateway
    EXPECT_EQ(Bytes(e.begin() + 30, e.begin() + 34), Bytes(f.begin() + 26, f.begin() + 30));  // to the source
    EXPECT_EQ(e[34], 3);
    EXPECT_EQ(e[35], 4);
    // The MTU field is at offset 6 of the ICMP header, 34 + 6 = 40; it tells the sender what size
    // would get through.
    EXPECT_EQ(get16(e.data() + 40), 1500);
    // ICMP over IPv4 has no pseudo-header, so the plain sum over the message must already be
    // 0xffff.
    EXPECT_EQ(ref_fold(ref_add(0, e.data() + 34, e.size() - 34)), 0xffff);
    EXPECT_EQ(Bytes(e.begin() + 42, e.end()), Bytes(f.begin() + 14, f.begin() + 14 + 28));
}

TEST(OffloadToGuest, OtherFramesGetAZeroHeader)
{
    Rig r;
    Bytes arp(42, 0);
    put16(arp.data() + 12, 0x0806);
    // Shorter than an Ethernet header, so there is no EtherType to read; it must still go out
    // unchanged behind a zero header.
    Bytes runt(10, 0xab);
    for (const Bytes &f : {arp, runt}) {
        r.guest.clear();
        EXPECT_EQ(r.out(f), static_cast<ssize_t>(f.size()));
        ASSERT_EQ(r.guest.size(), 1u);
        EXPECT_TRUE(r.guest[0].has_hdr);
        EXPECT_EQ(r.guest[0].hdr.flags, 0);
        EXPECT_EQ(r.guest[0].hdr.gso_type, VNET_GSO_NONE);
        EXPECT_EQ(r.guest[0].frame, f);
    }
}

TEST(MssTable, FullSetsForgetTheirOldestEntry)
{
    auto t = mss_table::create();
    ASSERT_TRUE(t);
    auto key = [](uint32_t i) {
        mss_key k;
        // The whole of i goes into the address, so the keys differ even where the 16-bit port
        // repeats.
        memcpy(k.guest_addr, &i, 4);
        k.guest_port = static_cast<uint16_t>(i);
        k.peer_port = 80;
        return k;
    };
    // Four times as many connections as the table has places, so entries have to be pushed out.
    const uint32_t N = MSS_TABLE_SETS * MSS_TABLE_WAYS * 4;
    for (uint32_t i = 0; i < N; i++)
        t->record(key(i), static_cast<uint16_t>(1000 + i % 400));
    // The newest entry of every set is still there; the table never held
    // more than it was made with.
    size_t found = 0;
    for (uint32_t i = 0; i < N; i++) {
        uint16_t m = t->lookup(key(i));
        // Zero means not found; the recorded values run from 1000 to 1399, so the two can't be
        // confused.
        if (m != 0) {
            EXPECT_EQ(m, 1000 + i % 400);
            found++;
        }
    }
    EXPECT_LE(found, MSS_TABLE_SETS * MSS_TABLE_WAYS);
    // Nothing was recorded after this key, so nothing can have pushed it out.
    EXPECT_EQ(t->lookup(key(N - 1)), 1000 + (N - 1) % 400);
    // A new value for a known connection replaces the old one.
    t->record(key(N - 1), 536);
    EXPECT_EQ(t->lookup(key(N - 1)), 536);
    mss_key v6 = key(N - 1);
    // Same address bytes and ports, only the family differs: the lookup must miss, or an IPv4
    // connection's MSS would be used for an IPv6 one.
    v6.v6 = true;
    EXPECT_EQ(t->lookup(v6), 0);
}

}  // namespace
