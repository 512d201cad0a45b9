// The frame path's check of the flow path's TCP checksums: which segments
// are summed (those the flow path acts on, whose checksum nothing vouches
// for), which are dropped, and which go on untouched (libslirp's, and those
// whose virtio-net header vouches for them or leaves the sum to us).
#include <gtest/gtest.h>

#include "frame/frame_path.hpp"
#include "frame/test_frames.hpp"
#include "frame/test_offload_frames.hpp"

namespace {

using offload_frames::Bytes;
using offload_frames::Packet;
using V = frame_verdict;

// The port whose connections the flow path holds; segments to any other
// port (TCP to the DNS address, say) are libslirp's.
constexpr uint16_t FLOW_PORT = 80;
constexpr uint16_t SLIRP_PORT = 53;

// A frame path whose stack sink records what it gets, with the flow path
// behind it unless flow is off: takes_whole is true for segments to
// FLOW_PORT but a SYN without ACK (which the flow path may still give to
// libslirp), as the flow path's is.
struct FlowRecorder {
    std::vector<Bytes> stack;
    frame_path_ptr path;

    FlowRecorder(bool vnet, bool flow)
    {
        frame_path_config c;
        c.vnet_header = vnet;
        c.to_stack = [](const uint8_t *f, size_t n, void *o) {
            static_cast<FlowRecorder *>(o)->stack.emplace_back(f, f + n);
        };
        c.to_guest = [](const struct iovec *, int, void *) -> ssize_t { return 0; };
        if (flow)
            c.takes_whole = [](const uint8_t *f, size_t n, void *) {
                size_t l4 = offload_frames::get16(f + 12) == 0x86dd ? 54 : 14 + static_cast<size_t>(f[14] & 15) * 4;
                return n >= l4 + 14 && offload_frames::get16(f + l4 + 2) == FLOW_PORT && (f[l4 + 13] & 0x12) != 0x02;
            };
        c.opaque = this;
        path = frame_path_new(c);
    }
    V feed(Bytes f) { return frame_path_from_guest(path.get(), f.data(), f.size(), 0); }
    uint64_t count(V v) const { return frame_path_counts(path.get())[static_cast<int>(v)]; }
};

// A segment from the guest: IPv6 or IPv4, its checksum right or wrong.
Bytes segment(bool v6, bool good, uint16_t dport = FLOW_PORT, uint8_t flags = 0x18, size_t payload = 1000)
{
    Packet p;
    p.v6 = v6;
    p.dport = dport;
    p.flags = flags;
    p.checksum = good;
    return offload_frames::build(p, offload_frames::pattern(payload));
}

// The frame behind a virtio-net header that flags it partial, with garbage
// in its checksum field instead of the pseudo-header sum.
Bytes partial_with_garbage(Bytes f, uint8_t gso_type = VNET_GSO_NONE, uint16_t gso_size = 0)
{
    bool v6 = offload_frames::get16(f.data() + 12) == 0x86dd;
    Bytes b = offload_frames::with_header(std::move(f), gso_type, gso_size, true);
    offload_frames::put16(b.data() + VNET_HDR_LEN + (v6 ? 54 : 34) + 16, 0xdead);
    return b;
}

Bytes verified(Bytes f)
{
    return offload_frames::with_header(std::move(f), VNET_GSO_NONE, 0, false, true);
}

TEST(FramePathChecksum, FlowSegmentsWithWrongChecksumsAreDropped)
{
    using offload_frames::with_header;
    struct Case {
        const char *label;
        bool vnet;
        Bytes in;
        V verdict;
        bool flow = true;  // the flow path is on
    };
    const Case cases[] = {
        {"plain, IPv4, right", false, segment(false, true), V::delivered},
        {"plain, IPv4, wrong", false, segment(false, false), V::dropped_checksum},
        {"plain, IPv6, right", false, segment(true, true), V::delivered},
        {"plain, IPv6, wrong", false, segment(true, false), V::dropped_checksum},
        {"plain, no payload, wrong", false, segment(false, false, FLOW_PORT, 0x10, 0), V::dropped_checksum},
        {"plain, a reset, wrong", false, segment(true, false, FLOW_PORT, 0x14, 0), V::dropped_checksum},
        {"plain, a SYN, right", false, segment(false, true, FLOW_PORT, 0x02, 0), V::delivered},
        {"plain, a SYN, wrong", false, segment(false, false, FLOW_PORT, 0x02, 0), V::dropped_checksum},
        {"plain, a SYN to libslirp, wrong", false, segment(true, false, SLIRP_PORT, 0x02, 0), V::dropped_checksum},
        {"plain, libslirp's, wrong: its own check", false, segment(false, false, SLIRP_PORT), V::delivered},
        {"plain, wrong, no flow path", false, segment(false, false), V::delivered, false},
        {"partial, IPv4, garbage in the field", true, partial_with_garbage(segment(false, true)), V::delivered},
        {"partial, IPv6, garbage in the field", true, partial_with_garbage(segment(true, true)), V::delivered},
        {"partial IPv4 super-frame", true,
         partial_with_garbage(segment(false, true, FLOW_PORT, 0x18, 60000), VNET_GSO_TCPV4, 1448), V::delivered},
        {"verified, IPv4, wrong", true, verified(segment(false, false)), V::delivered},
        {"verified, IPv6, wrong", true, verified(segment(true, false)), V::delivered},
        {"no flag, IPv4, right", true, with_header(segment(false, true)), V::delivered},
        {"no flag, IPv4, wrong", true, with_header(segment(false, false)), V::dropped_checksum},
        {"no flag, IPv6, wrong", true, with_header(segment(true, false)), V::dropped_checksum},
        {"no flag, a SYN, wrong", true, with_header(segment(false, false, FLOW_PORT, 0x02, 0)), V::dropped_checksum},
        {"no flag, libslirp's, wrong", true, with_header(segment(true, false, SLIRP_PORT)), V::delivered},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        FlowRecorder r(c.vnet, c.flow);
        EXPECT_EQ(r.feed(c.in), c.verdict);
        bool dropped = c.verdict == V::dropped_checksum;
        ASSERT_EQ(r.stack.size(), dropped ? 0u : 1u);
        EXPECT_EQ(r.count(V::dropped_checksum), dropped ? 1u : 0u);
        if (!dropped) {
            // Handed on as it came: nothing is mended or summed into it.
            Bytes frame(c.in.begin() + (c.vnet ? VNET_HDR_LEN : 0), c.in.end());
            EXPECT_EQ(r.stack[0], frame);
        }
    }
}

// A flagged SYN that the flow path does not hold yet gets its checksum
// completed, as any frame for libslirp does: right when it gets there.
TEST(FramePathChecksum, APartialSynIsCompletedNotChecked)
{
    FlowRecorder r(true, true);
    EXPECT_EQ(r.feed(offload_frames::with_header(segment(false, true, FLOW_PORT, 0x02, 0), VNET_GSO_NONE, 0, true)),
              V::delivered);
    ASSERT_EQ(r.stack.size(), 1u);
    EXPECT_TRUE(offload_frames::l4_ok(r.stack[0]));
    EXPECT_EQ(r.count(V::dropped_checksum), 0u);
}

// A segment that came in fragments is checked whole once reassembled,
// whatever the fragments' headers said.
TEST(FramePathChecksum, ReassembledSegmentsAreCheckedWhole)
{
    struct Case {
        const char *label;
        bool v6;
        bool good;
        int hdr;  // 0: plain frames; 1: a header without flags; 2: a header that says verified
        V verdict;
    };
    const Case cases[] = {
        {"IPv4, right", false, true, 0, V::reassembled},
        {"IPv4, wrong", false, false, 0, V::dropped_checksum},
        {"IPv6, right", true, true, 0, V::reassembled},
        {"IPv6, wrong", true, false, 0, V::dropped_checksum},
        {"IPv4, wrong, behind headers", false, false, 1, V::dropped_checksum},
        {"IPv6, wrong, pieces said verified", true, false, 2, V::dropped_checksum},
        {"IPv4, right, pieces said verified", false, true, 2, V::reassembled},
    };
    constexpr size_t CUT = 1232;  // a multiple of 8
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Bytes whole = segment(c.v6, c.good, FLOW_PORT, 0x18, 2000);
        size_t l4 = c.v6 ? 54 : 34;
        Bytes tcp(whole.begin() + static_cast<long>(l4), whole.end());
        std::vector<Bytes> pieces;
        for (size_t off = 0; off < tcp.size(); off += CUT) {
            size_t n = std::min(CUT, tcp.size() - off);
            bool more = off + n < tcp.size();
            Bytes data = test_frames::slice(tcp, off, n);
            if (c.v6) {
                uint16_t field = static_cast<uint16_t>((off / 8) << 3 | (more ? 1 : 0));
                Bytes fh = {IPPROTO_TCP, 0, static_cast<uint8_t>(field >> 8), static_cast<uint8_t>(field), 0, 0, 0, 9};
                fh.insert(fh.end(), data.begin(), data.end());
                pieces.push_back(test_frames::ipv6(44, fh));
            } else {
                test_frames::V4 h;
                h.proto = IPPROTO_TCP;
                pieces.push_back(test_frames::ipv4(h, off, more, data));
            }
        }
        FlowRecorder r(c.hdr != 0, true);
        V last = V::held;
        for (Bytes &p : pieces)
            last = r.feed(c.hdr == 0 ? p
                                     : offload_frames::with_header(p, VNET_GSO_NONE, 0, false, c.hdr == 2));
        EXPECT_EQ(last, c.verdict);
        ASSERT_EQ(r.stack.size(), c.verdict == V::reassembled ? 1u : 0u);
        if (!r.stack.empty()) {
            Bytes got(r.stack[0].begin() + static_cast<long>(l4), r.stack[0].end());
            EXPECT_EQ(got, tcp);
        }
    }
}

}  // namespace
