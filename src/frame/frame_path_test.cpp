// The frame path: which frames reach the stack, whole and unchanged, and
// which are kept or dropped; the reassembly's bounds and timeout.
#include "frame/frame_path.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <functional>

#include "frame/ip_packet.hpp"
#include "frame/reassembly.hpp"
#include "frame/test_frames.hpp"

namespace {

using namespace test_frames;
using V = frame_verdict;

// A frame path whose stack sink records every frame it gets.
struct Recorder {
    std::vector<Bytes> to_stack;
    std::vector<Bytes> to_guest;
    frame_path_ptr path;
    int refuse = 0;  // when set, the guest sink fails with this errno

    explicit Recorder(bool guard = false, uint32_t fragment_at = 0)
    {
        frame_path_config c;
        c.guard_loopback = guard;
        c.fit_guest_mtu = fragment_at != 0;
        if (fragment_at != 0)
            c.guest_mtu = fragment_at;
        c.to_stack = [](const uint8_t *f, size_t n, void *o) {
            static_cast<Recorder *>(o)->to_stack.emplace_back(f, f + n);
        };
        c.to_guest = [](const struct iovec *iov, int cnt, void *o) -> ssize_t {
            Bytes frame;
            for (int i = 0; i < cnt; i++) {
                auto *b = static_cast<const uint8_t *>(iov[i].iov_base);
                frame.insert(frame.end(), b, b + iov[i].iov_len);
            }
            Recorder *r = static_cast<Recorder *>(o);
            if (r->refuse != 0) {
                errno = r->refuse;
                return -1;
            }
            r->to_guest.push_back(frame);
            return static_cast<ssize_t>(frame.size());
        };
        c.opaque = this;
        path = frame_path_new(c);
    }
    V feed(Bytes f, int64_t now = 0) { return frame_path_from_guest(path.get(), f.data(), f.size(), now); }
};

// One fragment of the datagram whose payload is PAYLOAD: its byte offset,
// length and more-fragments bit.
struct Piece {
    size_t offset;
    size_t len;
    bool more;
    // What feeding this piece must return, given the pieces fed before it.
    V verdict;
};

// Long enough for the furthest slice in the tables, which starts at 65528 and takes 8 bytes.
const Bytes PAYLOAD = pattern(65536);

struct FragmentCase {
    const char *label;
    std::vector<Piece> pieces;
    size_t whole;  // payload length of the datagram the stack gets; 0: it gets nothing
};

// Offsets and lengths count payload bytes. The size limit includes the 20-byte header: 32760 +
// 32755 = 65515 bytes of payload make a total length of exactly 65535, the largest the 16-bit
// field can hold. Where a bad piece drops the datagram, a later piece is often expected to be
// held: nothing of the dropped one remains, so that piece starts a new datagram and cannot
// complete it.
const FragmentCase FRAGMENT_CASES[] = {
    {"lone last fragment at offset 8", {{8, 16, false, V::held}}, 0},
    {"lone last fragment at offset 800", {{800, 16, false, V::held}}, 0},
    {"lone last fragment at the largest offset", {{65512, 3, false, V::held}}, 0},
    {"first fragment alone", {{0, 1480, true, V::held}}, 0},
    {"two in order", {{0, 1480, true, V::held}, {1480, 100, false, V::reassembled}}, 1580},
    {"last one first", {{1480, 100, false, V::held}, {0, 1480, true, V::reassembled}}, 1580},
    {"middle one last",
     {{0, 8, true, V::held}, {16, 5, false, V::held}, {8, 8, true, V::reassembled}},
     21},
    {"tiny fragments of 8 bytes",
     {{0, 8, true, V::held},
      {8, 8, true, V::held},
      {16, 8, true, V::held},
      {24, 8, true, V::held},
      {32, 3, false, V::reassembled}},
     35},
    {"overlap into the next fragment drops the datagram",
     {{0, 16, true, V::held}, {8, 16, false, V::dropped_fragment}, {16, 8, false, V::held}},
     0},
    {"overlap from behind drops the datagram",
     {{16, 8, false, V::held}, {8, 16, true, V::dropped_fragment}, {0, 16, true, V::held}},
     0},
    {"an exact duplicate drops the datagram",
     {{0, 8, true, V::held}, {0, 8, true, V::dropped_fragment}, {8, 8, false, V::held}},
     0},
    {"ending beyond 65535 bytes", {{65528, 8, false, V::dropped_fragment}}, 0},
    {"ending beyond 65535 bytes drops what was held",
     {{0, 8, true, V::held}, {65520, 16, true, V::dropped_fragment}, {8, 8, false, V::held}},
     0},
    {"not the last and not a multiple of 8", {{0, 12, true, V::dropped_fragment}}, 0},
    {"no payload", {{0, 0, true, V::dropped_fragment}}, 0},
    {"two last fragments that disagree",
     {{16, 8, false, V::held}, {8, 8, false, V::dropped_fragment}, {0, 8, true, V::held}},
     0},
    {"a fragment beyond the known end",
     {{8, 8, false, V::held}, {16, 8, true, V::dropped_fragment}, {0, 8, true, V::held}},
     0},
    {"a last fragment before data already held",
     {{16, 8, true, V::held}, {8, 8, false, V::dropped_fragment}},
     0},
    {"the largest datagram",
     {{0, 32760, true, V::held}, {32760, 32755, false, V::reassembled}},
     65515},
};

TEST(FramePath, FragmentCases)
{
    for (const auto &c : FRAGMENT_CASES) {
        SCOPED_TRACE(c.label);
        // A fresh path for each case, so fragments left waiting by one case cannot meet those of
        // the next, which use the same header fields.
        Recorder r;
        V4 h;
        for (const auto &p : c.pieces)
            EXPECT_EQ(r.feed(ipv4(h, p.offset, p.more, slice(PAYLOAD, p.offset, p.len))), p.verdict)
                << "piece at " << p.offset;
        if (c.whole == 0) {
            EXPECT_TRUE(r.to_stack.empty());
            continue;
        }
        ASSERT_EQ(r.to_stack.size(), 1u);
        // The expected frame is built as if the datagram had never been cut, so this also checks
        // the rewritten total length, the cleared fragment field and the header checksum.
        EXPECT_EQ(r.to_stack[0], ipv4(h, 0, false, slice(PAYLOAD, 0, c.whole)));
    }
}

TEST(FramePath, ReassembledHeaderIsTheFirstFragmentsWithItsOptions)
{
    Recorder r;
    V4 first;
    // Four bytes of options, in the first fragment only. It arrives second, so the result must
    // take its header from the fragment at offset 0 and not from the one that came first.
    first.hlen = 24;
    V4 later;  // a later fragment may carry fewer options
    EXPECT_EQ(r.feed(ipv4(later, 8, false, slice(PAYLOAD, 8, 10))), V::held);
    EXPECT_EQ(r.feed(ipv4(first, 0, true, slice(PAYLOAD, 0, 8))), V::reassembled);
    ASSERT_EQ(r.to_stack.size(), 1u);
    EXPECT_EQ(r.to_stack[0], ipv4(first, 0, false, slice(PAYLOAD, 0, 18)));

    // With 40 bytes of options the same payload no longer fits.
    Recorder big;
    // The later fragment passes on its own, as 20 + 65515 = 65535. Only when the first fragment
    // arrives is the real header length known, and 60 + 65515 = 65575 is too large, so the drop
    // comes at that point.
    first.hlen = 60;
    EXPECT_EQ(big.feed(ipv4(later, 32760, false, slice(PAYLOAD, 32760, 32755))), V::held);
    EXPECT_EQ(big.feed(ipv4(first, 0, true, slice(PAYLOAD, 0, 32760))), V::dropped_fragment);
    EXPECT_TRUE(big.to_stack.empty());
}

TEST(FramePath, FragmentsOfDifferentDatagramsAreKeptApart)
{
    const V4 keys[] = {{}, {"10.0.2.101", "10.0.2.2", 17, 0x1234, 20}, {"10.0.2.100", "10.0.2.3", 17, 0x1234, 20},
                       {"10.0.2.100", "10.0.2.2", 1, 0x1234, 20}, {"10.0.2.100", "10.0.2.2", 17, 0x1235, 20}};
    Recorder r;
    for (const auto &k : keys)
        EXPECT_EQ(r.feed(ipv4(k, 0, true, slice(PAYLOAD, 0, 8))), V::held);
    // Completed in the order of keys, so to_stack[i] belongs to keys[i]; each datagram has 8 + 4 =
    // 12 bytes of payload.
    for (const auto &k : keys)
        EXPECT_EQ(r.feed(ipv4(k, 8, false, slice(PAYLOAD, 8, 4))), V::reassembled);
    ASSERT_EQ(r.to_stack.size(), std::size(keys));
    for (size_t i = 0; i < std::size(keys); i++)
        EXPECT_EQ(r.to_stack[i], ipv4(keys[i], 0, false, slice(PAYLOAD, 0, 12))) << i;
}

TEST(FramePath, MalformedFragmentsAreDropped)
{
    V4 h;
    Bytes good = ipv4(h, 0, true, slice(PAYLOAD, 0, 8));
    // Each entry overwrites one byte; the 14 in at skips the Ethernet header. In the first header
    // byte the low four bits count 4-byte words: 0x44 means 16 bytes, below the minimum of 20, and
    // 0x4f means 60, more than the 28 bytes of this packet.
    const struct {
        const char *label;
        size_t at;
        uint8_t value;
    } damage[] = {
        {"bad checksum", 14 + 10, 0x00},
        {"version 6", 14 + 0, 0x65},
        {"header shorter than 20", 14 + 0, 0x44},
        {"header longer than the frame", 14 + 0, 0x4f},
        {"total length beyond the frame", 14 + 2, 0xff},
    };
    for (const auto &d : damage) {
        Recorder r;
        Bytes f = good;
        f[d.at] = d.value;
        if (d.at != 14 + 10) {  // keep the checksum right where it is not the damage
            // The checksum covers its own field, which must be zero while the sum is computed.
            // With a correct checksum, the drop can only come from the damaged byte.
            put16(f.data() + 14 + 10, 0);
            put16(f.data() + 14 + 10, ipv4_checksum(f.data() + 14, 20));
        }
        EXPECT_EQ(r.feed(f), V::dropped_fragment) << d.label;
        EXPECT_TRUE(r.to_stack.empty()) << d.label;
    }
    // Cut inside the header, the frame is not taken for a fragment but still
    // never reaches the stack whole: it is handed on as it is, and the stack
    // refuses a header it cannot read.
    Recorder r;
    // 14 + 19 bytes is one short of an Ethernet header and a minimal IPv4 header.
    EXPECT_EQ(r.feed(Bytes(good.begin(), good.begin() + 14 + 19)), V::delivered);
}

TEST(FramePath, OtherFramesGoOnUnchanged)
{
    V4 h;
    const Bytes frames[] = {
        Bytes{},                                   // a zero-length message of a BESS peer
        Bytes(10, 0xab),                           // shorter than an Ethernet header
        ether(0x0806),                             // ARP
        ipv4(h, 0, false, slice(PAYLOAD, 0, 30)),  // a whole datagram
        ipv6(17, slice(PAYLOAD, 0, 30)),           // IPv6 UDP
    };
    Recorder r;
    for (const auto &f : frames)
        EXPECT_EQ(r.feed(f), V::delivered);
    // Checked before indexing: a frame that was kept or dropped would leave to_stack shorter than
    // frames.
    ASSERT_EQ(r.to_stack.size(), std::size(frames));
    for (size_t i = 0; i < std::size(frames); i++)
        EXPECT_EQ(r.to_stack[i], frames[i]) << i;
    // A datagram with only the don't-fragment bit is whole.
    Bytes df = ipv4(h, 0, false, slice(PAYLOAD, 0, 30));
    // Byte 6 of the header holds the flags and the top of the fragment offset. 0x40 leaves the
    // more-fragments bit and the offset at zero, so a test for a nonzero field alone would wrongly
    // take this for a fragment.
    df[14 + 6] = 0x40;
    put16(df.data() + 14 + 10, 0);
    put16(df.data() + 14 + 10, ipv4_checksum(df.data() + 14, 20));
    EXPECT_EQ(r.feed(df), V::delivered);
}

// An IPv6 fragment of the packet whose upper-layer bytes are data: the
// fragment header (next header, offset, more bit, id) behind the headers in
// before (whose last next-header byte names the fragment header).
Bytes v6_fragment(size_t offset, bool more, const Bytes &data, uint8_t next = 17, uint32_t id = 7,
                  const Bytes &before = {})
{
    // The offset, in units of 8 bytes, fills the upper 13 bits and the more bit is bit 0. Offset
    // 1232 with more set gives 154 << 3 | 1 = 0x04d1.
    uint16_t field = static_cast<uint16_t>((offset / 8) << 3 | (more ? 1 : 0));
    Bytes payload = before;
    Bytes fh = {next, 0, static_cast<uint8_t>(field >> 8), static_cast<uint8_t>(field),
                static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
                static_cast<uint8_t>(id)};
    payload.insert(payload.end(), fh.begin(), fh.end());
    payload.insert(payload.end(), data.begin(), data.end());
    // 44 is the next-header value of the fragment header and 0 that of a hop-by-hop header, so a
    // nonempty before has to start with a hop-by-hop header.
    return ipv6(before.empty() ? 44 : 0, payload);
}

// A hop-by-hop header of len bytes (a multiple of 8) naming next.
Bytes hop_by_hop(uint8_t next, size_t len)
{
    Bytes h(len, 0);
    h[0] = next;
    // The length field counts 8-byte units after the first: 0 for 8 bytes, 8 for 72 bytes.
    h[1] = static_cast<uint8_t>(len / 8 - 1);
    h[2] = 1;  // PadN over the rest
    // Two bytes of header and two of option type and length come before the padding, so an 8-byte
    // header has 4 bytes of it.
    h[3] = static_cast<uint8_t>(len - 4);
    return h;
}

TEST(FramePath, Ipv6FragmentCases)
{
    const Bytes hbh = hop_by_hop(44, 8);
    // next and before may be left out of an entry. An atomic fragment, with offset 0 and no more
    // bit, is complete by itself and needs no second piece. The TCP case (next 6) carries 8 bytes
    // where a TCP header needs at least 20, and the 72-byte hop-by-hop header exceeds the 64 bytes
    // allowed in front of the fragment header.
    const struct {
        const char *label;
        std::vector<Piece> pieces;
        size_t whole;        // upper-layer bytes of the packet the stack gets; 0: nothing
        uint8_t next = 17;   // in the first fragment's fragment header
        Bytes before = {};
    } cases[] = {
        {"two in order", {{0, 1232, true, V::held}, {1232, 800, false, V::reassembled}}, 2032},
        {"last one first", {{1232, 800, false, V::held}, {0, 1232, true, V::reassembled}}, 2032},
        {"an atomic fragment", {{0, 100, false, V::reassembled}}, 100},
        {"an atomic fragment without a header the stack takes", {{0, 100, false, V::dropped_ipv6_fragment}}, 0, 0},
        {"lone last fragment", {{800, 16, false, V::held}}, 0},
        {"overlap drops the packet",
         {{0, 16, true, V::held}, {8, 16, false, V::dropped_ipv6_fragment}, {16, 8, false, V::held}},
         0},
        {"an exact duplicate drops the packet",
         {{0, 8, true, V::held}, {0, 8, true, V::dropped_ipv6_fragment}},
         0},
        {"ending beyond 65535 bytes of payload", {{65528, 8, false, V::dropped_ipv6_fragment}}, 0},
        {"not the last and not a multiple of 8", {{8, 12, true, V::dropped_ipv6_fragment}}, 0},
        {"a first fragment without a header the stack takes",
         {{8, 8, false, V::held}, {0, 8, true, V::dropped_ipv6_fragment}},
         0,
         60},
        {"a first fragment too short for its TCP header", {{0, 8, true, V::dropped_ipv6_fragment}}, 0, 6},
        {"behind a hop-by-hop header", {{8, 8, false, V::held}, {0, 8, true, V::reassembled}}, 16, 17, hbh},
        {"behind headers longer than 64 bytes",
         {{0, 8, true, V::dropped_ipv6_fragment}},
         0,
         17,
         hop_by_hop(44, 72)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Recorder r;
        for (const auto &p : c.pieces) {
            // Later fragments name 17 whatever the case says, so a refused next header shows up
            // only when the fragment at offset 0 arrives.
            uint8_t next = p.offset == 0 ? c.next : 17;
            EXPECT_EQ(r.feed(v6_fragment(p.offset, p.more, slice(PAYLOAD, p.offset, p.len), next, 7, c.before)),
                      p.verdict)
                << "piece at " << p.offset;
        }
        if (c.whole == 0) {
            EXPECT_TRUE(r.to_stack.empty());
            continue;
        }
        ASSERT_EQ(r.to_stack.size(), 1u);
        Bytes upper = slice(PAYLOAD, 0, c.whole);
        if (c.before.empty()) {
            // The fragment header must be gone, and the IPv6 header must name the upper-layer
            // protocol in place of 44.
            EXPECT_EQ(r.to_stack[0], ipv6(17, upper));
        } else {
            // With headers in front, the last of them is the one to be relinked: its next-header
            // byte changes from 44 to 17, and the IPv6 header keeps naming hop-by-hop.
            Bytes chain = hop_by_hop(17, c.before.size());
            chain.insert(chain.end(), upper.begin(), upper.end());
            EXPECT_EQ(r.to_stack[0], ipv6(0, chain));
        }
    }
}

TEST(FramePath, Ipv6PacketsAreGivenUpAfterTheirTimeout)
{
    // Both sides of the limit: one millisecond before it the packet still completes. At the limit
    // the first fragment is gone, so the second is held as the start of a new packet.
    for (int64_t second_at : {IPV6_REASSEMBLY_TIMEOUT_MS - 1, IPV6_REASSEMBLY_TIMEOUT_MS}) {
        Recorder r;
        EXPECT_EQ(r.feed(v6_fragment(0, true, slice(PAYLOAD, 0, 8)), 0), V::held);
        EXPECT_EQ(r.feed(v6_fragment(8, false, slice(PAYLOAD, 8, 8)), second_at),
                  second_at < IPV6_REASSEMBLY_TIMEOUT_MS ? V::reassembled : V::held);
    }
}

TEST(FramePath, LoopbackGuardSeesTheReassembledDatagram)
{
    for (bool guard : {false, true}) {
        Recorder r(guard);
        V4 h;
        h.dst = "127.0.0.1";
        // Held even with the guard on, because a fragment is not checked for its target until its
        // datagram is whole.
        EXPECT_EQ(r.feed(ipv4(h, 0, true, slice(PAYLOAD, 0, 8))), V::held);
        EXPECT_EQ(r.feed(ipv4(h, 8, false, slice(PAYLOAD, 8, 8))), guard ? V::dropped_loopback : V::reassembled);
        EXPECT_EQ(r.feed(ipv4(h, 0, false, slice(PAYLOAD, 0, 8))), guard ? V::dropped_loopback : V::delivered);
        EXPECT_EQ(r.to_stack.size(), guard ? 0u : 2u);
        const uint64_t *counts = frame_path_counts(r.path.get());
        EXPECT_EQ(counts[static_cast<int>(V::held)], 1u);
        // Two drops with the guard on: the reassembled datagram and the one sent whole. The held
        // first fragment was counted under its own verdict.
        EXPECT_EQ(counts[static_cast<int>(V::dropped_loopback)], guard ? 2u : 0u);
    }
}

TEST(FramePath, FramesToTheGuestGoToTheGuestSink)
{
    Recorder r;
    Bytes f = ether(0x0806);
    EXPECT_EQ(frame_path_to_guest(r.path.get(), f.data(), f.size()), static_cast<ssize_t>(f.size()));
    ASSERT_EQ(r.to_guest.size(), 1u);
    EXPECT_EQ(r.to_guest[0], f);
    EXPECT_TRUE(r.to_stack.empty());
}

// A guest side with no room (EAGAIN) gets its frames counted as refused,
// whichever way to the guest they take, and the caller sees EAGAIN; a
// guest side that has gone (EPIPE) is no full one. A datagram cut into
// fragments stops at the first one refused.
TEST(FramePath, FramesTheGuestHasNoRoomForAreCounted)
{
    V4 tcp;
    tcp.proto = 6;
    Bytes segment = ipv4(tcp, 0, false, pattern(40));
    segment[ETH_HEADER + 20 + 12] = 0x50;  // a TCP header of 20 bytes
    const struct {
        const char *label;
        std::function<ssize_t(frame_path *, Bytes &)> send;
    } ways[] = {
        {"a frame of the stack's",
         [](frame_path *p, Bytes &f) { return frame_path_to_guest(p, f.data(), f.size()); }},
        {"a segment of the flow path's",
         [](frame_path *p, Bytes &f) { return frame_path_to_guest_tcp(p, f.data(), f.size(), 1460); }},
        {"a datagram of the flow path's",
         [](frame_path *p, Bytes &f) { return frame_path_to_guest_udp(p, f.data(), f.size(), 0); }},
        {"a datagram cut into 10 fragments",
         [](frame_path *p, Bytes &f) { return frame_path_to_guest(p, f.data(), f.size()); }},
    };
    for (const auto &w : ways) {
        SCOPED_TRACE(w.label);
        const bool cut = strstr(w.label, "fragments") != nullptr;
        Recorder r(false, cut ? 100 : 0);
        const bool tcp_way = strstr(w.label, "segment") != nullptr;
        Bytes f = tcp_way ? segment : ipv4(V4{}, 0, false, pattern(cut ? 790 : 40));
        if (!tcp_way)
            put16(f.data() + ETH_HEADER + 20 + 4, static_cast<uint16_t>(f.size() - ETH_HEADER - 20));  // the UDP length
        for (int err : {EAGAIN, EPIPE, EAGAIN}) {
            r.refuse = err;
            errno = 0;
            EXPECT_EQ(w.send(r.path.get(), f), -1);
            EXPECT_EQ(errno, err);
        }
        EXPECT_EQ(frame_path_refused(r.path.get()), 2u);
        EXPECT_TRUE(r.to_guest.empty());
        r.refuse = 0;
        EXPECT_EQ(w.send(r.path.get(), f), static_cast<ssize_t>(f.size()));
        EXPECT_EQ(r.to_guest.size(), cut ? 10u : 1u);
        EXPECT_EQ(frame_path_refused(r.path.get()), 2u);
    }
}

TEST(Reassembly, DatagramsAreGivenUpAfterTheirTimeout)
{
    // second_at is the time from the first fragment to the second, in milliseconds.
    const struct {
        int64_t second_at;
        V verdict;
    } cases[] = {
        {0, V::reassembled},
        {REASSEMBLY_TIMEOUT_MS - 1, V::reassembled},
        {REASSEMBLY_TIMEOUT_MS, V::held},  // the first fragment is gone; this one starts anew
        {-1, V::held},                     // a clock that went backwards
    };
    for (const auto &c : cases) {
        Recorder r;
        V4 h;
        // Far enough from zero that the case of -1 still gives a positive time, so it tests the
        // backward step and not a negative clock.
        int64_t start = 1000000;
        EXPECT_EQ(r.feed(ipv4(h, 0, true, slice(PAYLOAD, 0, 8)), start), V::held);
        EXPECT_EQ(r.feed(ipv4(h, 8, false, slice(PAYLOAD, 8, 8)), start + c.second_at), c.verdict) << c.second_at;
    }
}

TEST(Reassembly, HoldsAtMostItsLimitsAndTheNewestDatagramsWin)
{
    // Drives the reassembler directly, because its datagram and byte counters cannot be read
    // through a frame_path.
    std::unique_ptr<reassembler> r = reassembler::create();
    ASSERT_TRUE(r);
    const uint8_t *out = nullptr;
    size_t out_len = 0;
    // A thousand datagrams at once, each with a first fragment.
    for (int id = 0; id < 1000; id++) {
        V4 h;
        h.id = static_cast<uint16_t>(id);
        Bytes f = ipv4(h, 0, true, slice(PAYLOAD, 0, 1480));
        // The id doubles as the time in milliseconds, so a lower id is an older datagram and the
        // order of eviction is known.
        EXPECT_EQ(r->add(f.data(), f.size(), id, &out, &out_len), reassembly_result::held);
        ASSERT_LE(r->datagrams(), REASSEMBLY_DATAGRAMS);
        ASSERT_LE(r->bytes_held(), REASSEMBLY_BYTES);
    }
    EXPECT_EQ(r->datagrams(), REASSEMBLY_DATAGRAMS);
    // The newest ones are still there and complete; the oldest were pushed out.
    for (int id : {999, 999 - REASSEMBLY_DATAGRAMS + 2, 0}) {
        V4 h;
        h.id = static_cast<uint16_t>(id);
        Bytes f = ipv4(h, 1480, false, slice(PAYLOAD, 1480, 20));
        // The slots are full with the newest ids, so 999 and 999 - REASSEMBLY_DATAGRAMS + 2, near
        // the old end, find their first 1480 bytes and complete. Id 0 was pushed out, so its last
        // fragment waits alone.
        EXPECT_EQ(r->add(f.data(), f.size(), 1000, &out, &out_len),
                  id == 0 ? reassembly_result::held : reassembly_result::complete)
            << id;
    }

    // Large fragments: the byte budget bites before the slots run out.
    std::unique_ptr<reassembler> big = reassembler::create();
    for (int id = 0; id < REASSEMBLY_DATAGRAMS; id++) {
        V4 h;
        h.id = static_cast<uint16_t>(id);
        Bytes f = ipv4(h, 0, true, slice(PAYLOAD, 0, 60000));
        // All arrive at time 0, so none can time out; a datagram that disappears was evicted for
        // its bytes. The new fragment is still held each time.
        EXPECT_EQ(big->add(f.data(), f.size(), 0, &out, &out_len), reassembly_result::held);
        ASSERT_LE(big->bytes_held(), REASSEMBLY_BYTES);
    }
    // The division rounds down to the number of whole 60000-byte payloads that fit the budget.
    EXPECT_EQ(big->datagrams(), static_cast<int>(REASSEMBLY_BYTES / 60000));
    // Dropped and completed datagrams give their bytes back.
    std::unique_ptr<reassembler> one = reassembler::create();
    V4 h;
    Bytes a = ipv4(h, 0, true, slice(PAYLOAD, 0, 800));
    Bytes b = ipv4(h, 800, false, slice(PAYLOAD, 800, 8));
    EXPECT_EQ(one->add(a.data(), a.size(), 0, &out, &out_len), reassembly_result::held);
    // Only payload is counted, neither the IP header nor the Ethernet header.
    EXPECT_EQ(one->bytes_held(), 800u);
    EXPECT_EQ(one->add(b.data(), b.size(), 0, &out, &out_len), reassembly_result::complete);
    EXPECT_EQ(one->bytes_held(), 0u);
    EXPECT_EQ(one->add(a.data(), a.size(), 0, &out, &out_len), reassembly_result::held);
    // An exact duplicate counts as an overlap and drops the whole datagram, so the bytes of the
    // first copy are released too.
    EXPECT_EQ(one->add(a.data(), a.size(), 0, &out, &out_len), reassembly_result::dropped);
    EXPECT_EQ(one->bytes_held(), 0u);
    EXPECT_EQ(one->datagrams(), 0);
}

}  // namespace
