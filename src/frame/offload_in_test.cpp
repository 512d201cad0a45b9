// The offload stages for frames from the guest, and what they stand on:
// checksums, the virtio-net header; what the stack gets (completed
// checksums, raised MSS, cut IPv6 super-frames).
#include "frame/offload.hpp"

#include <gtest/gtest.h>

#include "frame/checksum.hpp"
#include "frame/test_offload_frames.hpp"

namespace {

using namespace offload_frames;

// Three checks back the checksum functions: a header with a known result, a reference sum from the
// test helpers, and whole packets that are validated, broken and refilled. The offload stages rest
// on them twice over, to write checksums and to decide whether a frame's own checksum is right
// before changing it.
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
        // The step of 37 is odd, so lengths alternate between even and odd (0, 37, 74, up to 999).
        // Odd lengths exercise the last byte that has no partner in a 16-bit sum.
        for (size_t n = 0; n + start <= data.size(); n += 37) {
            uint16_t fast = csum_fold(csum_add(0, data.data() + start, n));
            uint16_t ref = ref_fold(ref_add(0, data.data() + start, n));
            // The fast sum comes out in the byte order of the data, which is why from_guest can
            // copy it into a frame with memcpy. The reference is a host-order number, hence the
            // ntohs.
            EXPECT_EQ(ntohs(fast), ref) << "start " << start << " length " << n;
        }
    }
    for (bool v6 : {false, true}) {
        for (uint8_t proto : {uint8_t{IPPROTO_TCP}, uint8_t{IPPROTO_UDP}}) {
            Packet p;
            p.v6 = v6;
            p.proto = proto;
            Bytes f = build(p, pattern(777));
            // The transport header follows 14 bytes of Ethernet and 40 of IPv6 (54) or 20 of IPv4
            // (34).
            size_t l4 = v6 ? 54 : 34;
            EXPECT_TRUE(csum_l4_valid(f.data() + 14, v6, f.data() + l4, static_cast<uint32_t>(f.size() - l4), proto));
            // One flipped bit in the last payload byte must be noticed. The transport length is
            // odd here (20 or 8 bytes of header plus 777), so that byte is the unpaired one.
            f[f.size() - 1] ^= 1;
            EXPECT_FALSE(csum_l4_valid(f.data() + 14, v6, f.data() + l4, static_cast<uint32_t>(f.size() - l4), proto));
            // The field still holds the checksum of the unbroken packet. The fill must leave that
            // old value out of its sum, or the result would be wrong.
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
    h.hdr_len = 86;
    h.gso_size = 1428;
    h.csum_start = 54;
    h.csum_offset = 16;
    uint8_t b[VNET_HDR_LEN + 1];
    // The filler is neither zero nor a value expected below, so a header byte the builder skips,
    // or a write into the extra byte behind the header, shows up.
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
    // One byte short must be refused: from_guest relies on this before it subtracts VNET_HDR_LEN
    // from the length, which would otherwise wrap.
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
    // Starts as a good partial frame; only the checksum offset in its header is then spoiled, so
    // the drop can have no other cause.
    Bytes outside = with_header(build(tcp4, payload), VNET_GSO_NONE, 0, true);
    vnet_hdr h;
    vnet_hdr_parse(outside.data(), outside.size(), &h);
    // The size still counts the virtio-net header, so the offset alone exceeds the frame length
    // that from_guest compares with. Without that check the completed checksum would be written
    // past the buffer.
    h.csum_offset = static_cast<uint16_t>(outside.size());  // the field lies beyond the frame
    vnet_hdr_build(h, outside.data());
    // With the header alone the frame is empty: it does not parse as IP, yet goes on with zero
    // length. The 60000-byte IPv4 frame is completed in one piece because only IPv6 TCP
    // super-frames reach cut_ipv6.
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
        // Keeps l4_ok from reading the empty frame of the header-alone case.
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

// Whether a frame the stack gets still has a checksum nobody vouched for:
// only the header's flags (or a sum made here) vouch for one.
TEST(OffloadFromGuest, TheStackIsToldWhichChecksumsAreUnchecked)
{
    Packet tcp4, tcp6, udp4;
    tcp6.v6 = true;
    udp4.proto = IPPROTO_UDP;
    Packet bad4 = tcp4, bad6 = tcp6;
    bad4.checksum = bad6.checksum = false;
    const Bytes payload = pattern(900);
    struct Case {
        const char *label;
        bool vnet;
        bool takes_tcp;  // the stack takes TCP frames whole
        Bytes in;
        size_t frames;   // the stack gets
        bool unchecked;  // said of each
    };
    const Case cases[] = {
        {"plain frame", false, true, build(bad4, payload), 1, true},
        {"plain frame, not taken whole", false, false, build(tcp6, payload), 1, true},
        {"no flag", true, false, with_header(build(bad4, payload)), 1, true},
        {"no flag, taken whole", true, true, with_header(build(bad6, payload)), 1, true},
        {"verified", true, false, with_header(build(bad4, payload), VNET_GSO_NONE, 0, false, true), 1, false},
        {"verified, taken whole", true, true, with_header(build(bad6, payload), VNET_GSO_NONE, 0, false, true), 1,
         false},
        {"partial, completed", true, false, with_header(build(tcp4, payload), VNET_GSO_NONE, 0, true), 1, false},
        {"partial, taken whole as it is", true, true, with_header(build(tcp6, payload), VNET_GSO_NONE, 0, true), 1,
         false},
        {"UDP, no flag", true, true, with_header(build(udp4, payload)), 1, true},
        {"IPv6 super-frame cut", true, false,
         with_header(build(tcp6, pattern(40000)), VNET_GSO_TCPV6, 1440, true), 3, false},
        {"UDP super-frame cut", true, false, with_header(build(udp4, pattern(4000)), VNET_GSO_UDP_L4, 1400, true),
         3, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Rig r(c.vnet, 1500, 16384, true, c.takes_tcp);
        r.in(c.in);
        ASSERT_EQ(r.stack.size(), c.frames);
        for (bool u : r.unchecked)
            EXPECT_EQ(u, c.unchecked);
    }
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
    // With 12 bytes of options the TCP header is 32, so a piece has room for 16384 - 40 - 32 =
    // 16312 bytes. At 1440 that gives 11 segments, and 65000 bytes make four pieces of 15840 and
    // one of 1640. A segment size of 20000 exceeds the room, so pieces fill it: 16312, 16312 and
    // 7376. At 1000, 30000 bytes split into 16000 and 14000. A 16000-byte payload makes a packet
    // of 16072, under the MTU.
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
            // The verdict for a whole frame depends on the case: completed when it was partial,
            // passed when it was unflagged.
            EXPECT_NE(v, offload_verdict::cut) << c.label;
            continue;
        }
        EXPECT_EQ(v, offload_verdict::cut) << c.label;
        Bytes joined;
        for (size_t i = 0; i < r.stack.size(); i++) {
            const Bytes &f = r.stack[i];
            SCOPED_TRACE(std::string(c.label) + ", piece " + std::to_string(i));
            EXPECT_LE(f.size() - 14, c.stack_mtu);
            // Bytes 18 and 19 hold the IPv6 payload length, which leaves out the 14 bytes of
            // Ethernet and the 40 of the IPv6 header.
            EXPECT_EQ(get16(f.data() + 18) + 54u, f.size());
            EXPECT_TRUE(l4_ok(f));
            size_t data = f.size() - 54 - 32;
            bool last = i + 1 == r.stack.size();
            // The last piece takes the remainder, and a segment size above the room (MTU less 72
            // bytes of IPv6 and TCP headers) cannot divide a piece, so both are exempt.
            if (!last && c.gso_size <= c.stack_mtu - 72) {
                EXPECT_EQ(data % c.gso_size, 0u);
            }
            // The sum is modulo 2^32: a second piece at offset 15840 starts at 0xfffff000 + 15840,
            // which wraps to 11744.
            EXPECT_EQ(get32(f.data() + 58), p.seq + static_cast<uint32_t>(joined.size()));
            uint8_t flags = f[54 + 13];
            EXPECT_EQ((flags & 0x09) != 0, last);         // FIN, PSH on the last only
            EXPECT_EQ((flags & 0x80) != 0, i == 0);       // CWR on the first only
            EXPECT_TRUE(flags & 0x10);
            EXPECT_EQ(Bytes(f.begin() + 54 + 20, f.begin() + 54 + 32), p.options);
            joined.insert(joined.end(), f.begin() + 54 + 32, f.end());
        }
        // Pieces share one buffer, and each one's headers overwrite the tail of the piece before.
        // Equality shows that no payload byte was overwritten before it was handed on.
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
    // The raised value is the stack's MTU less the IP and TCP headers without options: 20 + 20 for
    // IPv4, 40 + 20 for IPv6. Flags 0x12 are SYN and ACK, 0x02 is SYN alone.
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
        // Four more bytes keep the TCP header a multiple of four, and the MSS option is then found
        // among others.
        p.options.insert(p.options.end(), {1, 3, 3, 7});  // NOP, window scale
        Rig r(c.vnet);
        Bytes f = build(p, {});
        r.in(c.vnet ? with_header(f) : f);
        ASSERT_EQ(r.stack.size(), 1u) << c.label;
        size_t l4 = c.v6 ? 54 : 34;
        // The MSS value lies behind the 20 fixed TCP bytes and the option's kind and length bytes,
        // hence 22.
        EXPECT_EQ(get16(r.stack[0].data() + l4 + 22), c.want) << c.label;
        // A raised MSS needs a new checksum, while a wrong one must not be repaired on the way.
        EXPECT_EQ(l4_ok(r.stack[0]), c.good) << c.label;
    }
}

}  // namespace

// A UDP super-frame (the device's UDP segmentation offload) is cut into
// the datagrams it stands for: gso_size bytes of payload each, the last
// shorter, each with its own lengths, IPv4 identification and checksums,
// the payload in order. One that is not partial, that gives no segment
// size or that is not UDP is dropped: neither stack could read it; so is
// one that claims more datagrams than a kernel makes of one.
TEST(OffloadFromGuest, UdpSuperFramesAreCutIntoTheirDatagrams)
{
    struct Case {
        const char *label;
        bool v6;
        size_t payload;
        uint16_t gso_size;
        bool partial;
        uint8_t proto;
        size_t datagrams;  // 0: dropped
    };
    // Headers take 42 bytes with IPv4 and 62 with IPv6; segment sizes below that go through
    // cut_udp's separate buffer, the others are cut in place. Counts round up: 14017 bytes at 1400
    // are ten full datagrams and one of 17, and 61 at 20 are three and one of 1. The 128 one-byte
    // datagrams are still accepted, 60000 are not.
    const Case cases[] = {
        {"IPv4, 40 of 1400", false, 56000, 1400, true, IPPROTO_UDP, 40},
        {"IPv4, a shorter last", false, 14017, 1400, true, IPPROTO_UDP, 11},
        {"IPv6, 1452 each", true, 65000, 1452, true, IPPROTO_UDP, 45},
        {"segments smaller than the headers", false, 300, 10, true, IPPROTO_UDP, 30},
        {"as many segments as a kernel makes", false, 128, 1, true, IPPROTO_UDP, 128},
        {"more segments than a kernel makes", false, 60000, 1, true, IPPROTO_UDP, 0},
        {"IPv6, segments smaller than the headers", true, 61, 20, true, IPPROTO_UDP, 4},
        {"one segment", false, 900, 1400, true, IPPROTO_UDP, 1},
        {"not partial", false, 5600, 1400, false, IPPROTO_UDP, 0},
        {"no segment size", false, 5600, 0, true, IPPROTO_UDP, 0},
        {"not UDP", false, 5600, 1400, true, IPPROTO_TCP, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Packet p;
        p.v6 = c.v6;
        p.proto = c.proto;
        p.sport = 40001;
        p.dport = 4433;
        const Bytes payload = pattern(c.payload, 5);
        Rig r(true, 1500, 16384);
        offload_verdict v = r.in(with_header(build(p, payload), VNET_GSO_UDP_L4, c.gso_size, c.partial));
        ASSERT_EQ(r.stack.size(), c.datagrams);
        if (c.datagrams == 0) {
            EXPECT_EQ(v, offload_verdict::dropped);
            continue;
        }
        EXPECT_EQ(v, offload_verdict::cut);
        size_t l4 = c.v6 ? 54 : 34;
        Bytes joined;
        for (size_t i = 0; i < r.stack.size(); i++) {
            const Bytes &f = r.stack[i];
            SCOPED_TRACE("datagram " + std::to_string(i));
            size_t data = f.size() - l4 - 8;
            // The last datagram carries what is left, as in the 900-byte case, where that is the
            // whole payload.
            EXPECT_EQ(data, std::min<size_t>(c.gso_size, c.payload - i * c.gso_size));
            EXPECT_EQ(get16(f.data() + l4), 40001);
            EXPECT_EQ(get16(f.data() + l4 + 2), 4433);
            EXPECT_EQ(get16(f.data() + l4 + 4), data + 8);
            if (c.v6) {
                EXPECT_EQ(get16(f.data() + 18), data + 8);
            } else {
                // Unlike the IPv6 length above, the IPv4 total length includes the IP header.
                EXPECT_EQ(get16(f.data() + 16), f.size() - 14);
                // The first datagram keeps the super-frame's identification and each later one
                // adds its index, so the IPv4 header checksum has to be refilled per datagram.
                EXPECT_EQ(get16(f.data() + 18), 0x4242 + i);
                EXPECT_TRUE(ipv4_ok(f));
            }
            EXPECT_TRUE(l4_ok(f));
            joined.insert(joined.end(), f.begin() + static_cast<long>(l4 + 8), f.end());
        }
        EXPECT_EQ(joined, payload);
    }
}
