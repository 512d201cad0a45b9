// The offload stages for frames to the guest: large segments at the MSS it
// announced, fragments at its MTU, the error for don't-fragment, a zero
// header for the rest; the MSS table's bound.
#include "frame/offload.hpp"

#include <gtest/gtest.h>

#include "frame/checksum.hpp"
#include "frame/test_offload_frames.hpp"

namespace {

using namespace offload_frames;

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
        uint16_t c16 = static_cast<uint16_t>(~ref_fold(ref_add(0, done.data() + l4, done.size() - l4)));
        put16(done.data() + l4 + 16, c16);
        EXPECT_TRUE(l4_ok(done)) << c.label;
        done[l4 + 16] = f[l4 + 16];
        done[l4 + 17] = f[l4 + 17];
        EXPECT_EQ(done, f) << c.label;  // nothing else changed
    }
}

TEST(OffloadToGuest, ConnectionsKeepTheirOwnMss)
{
    Rig r;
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
        ASSERT_EQ(r.guest.size(), port - 999u);
        EXPECT_EQ(r.guest.back().hdr.gso_size, 500 + port - 1000) << port;
    }
}

// Reassembles what the guest got: IPv4 fragments by offset, IPv6 ones by
// their Fragment header. Returns the payload behind the IP header.
Bytes reassemble(const std::vector<Rig::Out> &frames, bool v6, size_t mtu, uint16_t base_off = 0)
{
    Bytes whole;
    for (size_t i = 0; i < frames.size(); i++) {
        const Bytes &f = frames[i].frame;
        bool last = i + 1 == frames.size();
        EXPECT_LE(f.size() - 14, mtu);
        if (frames[i].has_hdr) {
            EXPECT_EQ(frames[i].hdr.gso_type, VNET_GSO_NONE);
        }
        if (v6) {
            EXPECT_EQ(f[20], 44);
            const uint8_t *fh = f.data() + 54;
            EXPECT_EQ(fh[0], IPPROTO_UDP);
            EXPECT_EQ(get32(fh + 4), get32(frames[0].frame.data() + 58));  // one identification
            EXPECT_EQ(get16(fh + 2) & ~7u, whole.size());
            EXPECT_EQ((get16(fh + 2) & 1) != 0, !last);
            EXPECT_EQ(get16(f.data() + 18) + 54u, f.size());
            whole.insert(whole.end(), f.begin() + 62, f.end());
        } else {
            EXPECT_TRUE(ipv4_ok(f));
            uint16_t off = get16(f.data() + 20);
            EXPECT_EQ((off & 0x1fff) * 8u, whole.size() + (base_off & 0x1fff) * 8u);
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
    ASSERT_EQ(e.size(), 14u + 20 + 8 + 20 + 8);
    EXPECT_EQ(Bytes(e.begin(), e.begin() + 6), Bytes(f.begin() + 6, f.begin() + 12));
    EXPECT_TRUE(ipv4_ok(e));
    EXPECT_EQ(e[23], IPPROTO_ICMP);
    EXPECT_EQ(Bytes(e.begin() + 26, e.begin() + 30), Bytes({10, 0, 2, 2}));     // from the gateway
    EXPECT_EQ(Bytes(e.begin() + 30, e.begin() + 34), Bytes(f.begin() + 26, f.begin() + 30));  // to the source
    EXPECT_EQ(e[34], 3);
    EXPECT_EQ(e[35], 4);
    EXPECT_EQ(get16(e.data() + 40), 1500);
    EXPECT_EQ(ref_fold(ref_add(0, e.data() + 34, e.size() - 34)), 0xffff);
    EXPECT_EQ(Bytes(e.begin() + 42, e.end()), Bytes(f.begin() + 14, f.begin() + 14 + 28));
}

TEST(OffloadToGuest, OtherFramesGetAZeroHeader)
{
    Rig r;
    Bytes arp(42, 0);
    put16(arp.data() + 12, 0x0806);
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
        memcpy(k.guest_addr, &i, 4);
        k.guest_port = static_cast<uint16_t>(i);
        k.peer_port = 80;
        return k;
    };
    const uint32_t N = MSS_TABLE_SETS * MSS_TABLE_WAYS * 4;
    for (uint32_t i = 0; i < N; i++)
        t->record(key(i), static_cast<uint16_t>(1000 + i % 400));
    // The newest entry of every set is still there; the table never held
    // more than it was made with.
    size_t found = 0;
    for (uint32_t i = 0; i < N; i++) {
        uint16_t m = t->lookup(key(i));
        if (m != 0) {
            EXPECT_EQ(m, 1000 + i % 400);
            found++;
        }
    }
    EXPECT_LE(found, MSS_TABLE_SETS * MSS_TABLE_WAYS);
    EXPECT_EQ(t->lookup(key(N - 1)), 1000 + (N - 1) % 400);
    // A new value for a known connection replaces the old one.
    t->record(key(N - 1), 536);
    EXPECT_EQ(t->lookup(key(N - 1)), 536);
    mss_key v6 = key(N - 1);
    v6.v6 = true;
    EXPECT_EQ(t->lookup(v6), 0);
}

}  // namespace

// A datagram of the UDP flow path, its checksum field 0: with the header,
// its checksum is left partial (the pseudo-header sum, for the guest's
// kernel), and a run of datagrams goes as one super-frame at the given
// size; without the header, or when it must go as fragments, it gets its
// full checksum.
TEST(OffloadToGuest, UdpDatagramsLeaveTheirChecksumToTheGuest)
{
    struct Case {
        const char *label;
        bool vnet;
        bool v6;
        size_t payload;
        uint32_t gso_size;
        size_t frames;     // written to the guest
        uint8_t gso_type;  // of the first
    };
    const Case cases[] = {
        {"one datagram", true, false, 1000, 0, 1, VNET_GSO_NONE},
        {"a run", true, false, 56000, 1400, 1, VNET_GSO_UDP_L4},
        {"an IPv6 run", true, true, 65000, 1452, 1, VNET_GSO_UDP_L4},
        {"a run of one", true, false, 1400, 1400, 1, VNET_GSO_NONE},
        {"larger than the MTU: fragments", true, false, 8000, 0, 6, VNET_GSO_NONE},
        {"no header", false, false, 1000, 0, 1, VNET_GSO_NONE},
        {"no header, larger than the MTU", false, true, 3000, 0, 3, VNET_GSO_NONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Packet p;
        p.v6 = c.v6;
        p.proto = IPPROTO_UDP;
        p.to_guest = true;
        Bytes f = build(p, pattern(c.payload, 9));
        size_t l4 = c.v6 ? 54 : 34;
        const Bytes whole = f;  // with its full checksum
        f[l4 + 6] = f[l4 + 7] = 0;
        Rig r(c.vnet, 1500);
        EXPECT_EQ(r.path->to_guest_udp(f.data(), f.size(), c.gso_size), static_cast<ssize_t>(f.size()));
        ASSERT_EQ(r.guest.size(), c.frames);
        const Rig::Out &o = r.guest[0];
        if (c.frames > 1) {
            for (const Rig::Out &piece : r.guest)
                EXPECT_LE(piece.frame.size() - 14, 1500u);
            continue;  // fragments: the checksum is in the first, the rest is the fragment tests'
        }
        if (!c.vnet) {
            EXPECT_EQ(o.frame, whole);
            continue;
        }
        ASSERT_TRUE(o.has_hdr);
        EXPECT_EQ(o.hdr.gso_type, c.gso_type);
        EXPECT_EQ(o.hdr.flags, VNET_F_NEEDS_CSUM);
        EXPECT_EQ(o.hdr.csum_start, l4);
        EXPECT_EQ(o.hdr.csum_offset, 6);
        if (c.gso_type == VNET_GSO_UDP_L4) {
            EXPECT_EQ(o.hdr.gso_size, c.gso_size);
            EXPECT_EQ(o.hdr.hdr_len, l4 + 8);
        }
        // The field holds the pseudo-header sum: with the rest summed in, the
        // datagram's checksum comes out right.
        Bytes done = o.frame;
        uint16_t c16 = static_cast<uint16_t>(
            ~csum_fold(csum_add(0, done.data() + l4, done.size() - l4)));
        memcpy(done.data() + l4 + 6, &c16, 2);
        EXPECT_TRUE(l4_ok(done));
        EXPECT_EQ(Bytes(done.begin(), done.begin() + static_cast<long>(l4 + 6)),
                  Bytes(whole.begin(), whole.begin() + static_cast<long>(l4 + 6)));
    }
}
