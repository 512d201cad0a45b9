// The flow path's segment bytes: what tcp_seg_write puts in front of a
// payload reads back the same through tcp_seg_parse, both families, with
// and without a SYN's options; the options a guest's SYN may carry; the
// frames tcp_seg_parse refuses.
#include "flow/tcp_segment.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <vector>

#include "frame/checksum.hpp"
#include "frame/ip_packet.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// The two addresses differ, so a source and destination written in the wrong order fail the
// comparisons.
const uint8_t GUEST_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const uint8_t GATEWAY_MAC[6] = {0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};

// Guest and remote differ in address and port, so a swap of the two shows in either family. IPv4
// addresses get the mapped form that tcp_seg_parse produces, which lets the tests compare all 16
// bytes.
tcp_endpoints endpoints(bool v6)
{
    tcp_endpoints e = {};
    e.v6 = v6;
    if (v6) {
        inet_pton(AF_INET6, "fd00::100", e.guest_addr);
        inet_pton(AF_INET6, "2001:db8::7", e.remote_addr);
    } else {
        const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        memcpy(e.guest_addr, mapped, 12);
        memcpy(e.remote_addr, mapped, 12);
        inet_pton(AF_INET, "10.0.2.100", e.guest_addr + 12);
        inet_pton(AF_INET, "192.0.2.9", e.remote_addr + 12);
    }
    e.guest_port = 40123;
    e.remote_port = 443;
    return e;
}

// Bytes whose sequence does not simply repeat every 256: the i / 251 term shifts it, so index 0
// gives 3 and index 256 gives 4. A payload displaced by 256 bytes would therefore not compare
// equal.
Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * 7 + 3 + i / 251);
    return b;
}

// A buffer with the headroom tcp_seg_write needs in front of the payload.
struct Buffer {
    Bytes bytes;
    // The payload starts 86 bytes in, enough for the longest headers. With the one extra byte,
    // payload() points at an existing byte even for an empty payload.
    explicit Buffer(const Bytes &payload) : bytes(TCP_SEG_HEADROOM + payload.size() + 1)
    {
        // An empty vector's data() may be null, which memcpy must not be given even for zero
        // bytes.
        if (!payload.empty())
            memcpy(bytes.data() + TCP_SEG_HEADROOM, payload.data(), payload.size());
    }
    uint8_t *payload() { return bytes.data() + TCP_SEG_HEADROOM; }
};

// Written and read options are separate fields because they can differ: the writer stores a scale
// of 15 as it is and the parser returns 14, and options on a segment without SYN are written but
// read as absent.
struct WriteCase {
    const char *label;
    bool v6;
    uint8_t flags;
    uint16_t mss;     // written
    int8_t wscale;    // written
    size_t payload;   // bytes
    // Given by hand for each row rather than worked out from mss and wscale, so it checks the
    // writer's own sum.
    size_t optlen;    // bytes of options the header should carry
    uint16_t read_mss;
    int8_t read_wscale;
};

// The large segments carry 65475 bytes. With a 20-byte TCP header that makes an IPv6 payload
// length of 65495 and an IPv4 total length of 65515, both within the 16-bit fields.
const WriteCase WRITE_CASES[] = {
    {"v4 SYN-ACK, MSS and window scale", false, TCPF_SYN | TCPF_ACK, 1460, 7, 0, 8, 1460, 7},
    {"v4 SYN, MSS only", false, TCPF_SYN, 536, -1, 0, 4, 536, -1},
    {"v4 SYN, window scale only", false, TCPF_SYN | TCPF_ACK, 0, 0, 0, 4, 0, 0},
    {"v4 SYN, scale above 14 reads as 14", false, TCPF_SYN | TCPF_ACK, 1460, 15, 0, 8, 1460, 14},
    {"v4 bare ACK", false, TCPF_ACK, 0, -1, 0, 0, 0, -1},
    {"v4 one byte", false, TCPF_ACK | TCPF_PSH, 0, -1, 1, 0, 0, -1},
    {"v4 odd length", false, TCPF_ACK | TCPF_PSH, 0, -1, 1459, 0, 0, -1},
    {"v4 FIN with data", false, TCPF_ACK | TCPF_FIN, 0, -1, 333, 0, 0, -1},
    {"v4 options without SYN are not read", false, TCPF_ACK, 1200, 3, 17, 8, 0, -1},
    {"v4 RST", false, TCPF_RST | TCPF_ACK, 0, -1, 0, 0, 0, -1},
    {"v4 large segment", false, TCPF_ACK, 0, -1, 65535 - 40 - 20, 0, 0, -1},
    {"v6 SYN-ACK, MSS and window scale", true, TCPF_SYN | TCPF_ACK, 1440, 7, 0, 8, 1440, 7},
    {"v6 SYN, MSS only", true, TCPF_SYN, 1440, -1, 0, 4, 1440, -1},
    {"v6 bare ACK", true, TCPF_ACK, 0, -1, 0, 0, 0, -1},
    {"v6 one byte", true, TCPF_ACK | TCPF_PSH, 0, -1, 1, 0, 0, -1},
    {"v6 odd length", true, TCPF_ACK, 0, -1, 1439, 0, 0, -1},
    {"v6 FIN", true, TCPF_ACK | TCPF_FIN, 0, -1, 0, 0, 0, -1},
    {"v6 large segment", true, TCPF_ACK, 0, -1, 65535 - 40 - 20, 0, 0, -1},
};

// Checks the written bytes field by field first and parses them afterwards, so an error made alike
// by the writer and the parser cannot cancel out unnoticed.
TEST(TcpSegment, WrittenFramesReadBackTheSame)
{
    for (const WriteCase &c : WRITE_CASES) {
        SCOPED_TRACE(c.label);
        Bytes data = pattern(c.payload);
        Buffer buf(data);
        tcp_endpoints ends = endpoints(c.v6);
        tcp_seg_out o = {};
        o.seq = 0xfffffff0u;  // wraps within a large payload
        o.ack = 0x12345678u;
        o.flags = c.flags;
        // The bytes of the window, like those of the acknowledgement number and the IP id, differ
        // from each other, so a wrong byte order shows.
        o.window = 0xfedc;
        o.mss = c.mss;
        o.wscale = c.wscale;
        o.ip_id = 0xbeef;
        size_t len = 0;
        uint8_t *frame = tcp_seg_write(ends, GUEST_MAC, GATEWAY_MAC, o, buf.payload(), data.size(), &len);

        size_t iphl = c.v6 ? 40 : 20;
        size_t thl = 20 + c.optlen;
        // The pointers used below are derived from the frame's start and length, so a mismatch
        // here ends the test.
        ASSERT_EQ(frame, buf.payload() - thl - iphl - ETH_HEADER);
        ASSERT_EQ(len, ETH_HEADER + iphl + thl + data.size());
        EXPECT_EQ(memcmp(frame, GUEST_MAC, 6), 0);
        EXPECT_EQ(memcmp(frame + 6, GATEWAY_MAC, 6), 0);
        const uint8_t *ip = frame + ETH_HEADER;
        const uint8_t *tcp = ip + iphl;
        if (c.v6) {
            EXPECT_EQ(load16(frame + 12), ETHERTYPE_IPV6);
            EXPECT_EQ(ip[0] >> 4, 6);
            EXPECT_EQ(load16(ip + 4), thl + data.size());
            EXPECT_EQ(ip[6], IPPROTO_TCP);
            EXPECT_EQ(memcmp(ip + 8, ends.remote_addr, 16), 0);
            EXPECT_EQ(memcmp(ip + 24, ends.guest_addr, 16), 0);
        } else {
            EXPECT_EQ(load16(frame + 12), ETHERTYPE_IPV4);
            EXPECT_EQ(ip[0], 0x45);
            EXPECT_EQ(load16(ip + 2), iphl + thl + data.size());
            EXPECT_EQ(load16(ip + 4), 0xbeef);
            EXPECT_EQ(load16(ip + 6), IP_DF);
            EXPECT_EQ(ip[9], IPPROTO_TCP);
            // Summed together with its own checksum field, a correct header folds to 0xffff.
            EXPECT_EQ(csum_fold(csum_add(0, ip, 20)), 0xffff) << "IPv4 header checksum";
            EXPECT_EQ(memcmp(ip + 12, ends.remote_addr + 12, 4), 0);
            EXPECT_EQ(memcmp(ip + 16, ends.guest_addr + 12, 4), 0);
        }
        EXPECT_GT(ip[c.v6 ? 7 : 8], 0) << "hop limit";
        EXPECT_EQ(load16(tcp + 16), 0) << "the TCP checksum is left to the frame path";
        EXPECT_EQ(load16(tcp + 18), 0) << "urgent pointer";
        // The empty case is tested first because data.data() may then be null, which memcmp must
        // not be given.
        EXPECT_TRUE(data.empty() || memcmp(tcp + thl, data.data(), data.size()) == 0) << "payload untouched";

        // The frame path's fill makes it a valid segment.
        csum_fill_l4(ip, c.v6, frame + ETH_HEADER + iphl, static_cast<uint32_t>(thl + data.size()), IPPROTO_TCP);
        EXPECT_TRUE(csum_l4_valid(ip, c.v6, tcp, static_cast<uint32_t>(thl + data.size()), IPPROTO_TCP));

        // Read as a guest segment, the roles swap: the writer's remote end
        // is the reader's guest end.
        tcp_seg s;
        ASSERT_TRUE(tcp_seg_parse(frame, len, &s));
        EXPECT_EQ(s.ends.v6, c.v6);
        // All 16 bytes are compared, so for IPv4 this also covers the mapped prefix the parser
        // puts in front.
        EXPECT_EQ(memcmp(s.ends.guest_addr, ends.remote_addr, 16), 0);
        EXPECT_EQ(memcmp(s.ends.remote_addr, ends.guest_addr, 16), 0);
        EXPECT_EQ(s.ends.guest_port, ends.remote_port);
        EXPECT_EQ(s.ends.remote_port, ends.guest_port);
        EXPECT_EQ(memcmp(s.guest_mac, GATEWAY_MAC, 6), 0);
        EXPECT_EQ(memcmp(s.remote_mac, GUEST_MAC, 6), 0);
        EXPECT_EQ(s.seq, o.seq);
        EXPECT_EQ(s.ack, o.ack);
        EXPECT_EQ(s.flags, c.flags);
        EXPECT_EQ(s.window, o.window);
        EXPECT_EQ(s.mss, c.read_mss);
        EXPECT_EQ(s.wscale, c.read_wscale);
        // The same pointer, not just equal bytes: the parser returns a place in the frame.
        EXPECT_EQ(s.payload, tcp + thl);
        EXPECT_EQ(s.payload_len, data.size());
    }
}

// A guest frame written by hand: Ethernet, the IP header (IPv4 of ihl
// words, or IPv6 with ext as extension bytes behind next header ext_proto),
// a TCP header with options opts, payload.
struct Raw {
    bool v6 = false;
    // Counted in 32-bit words as in the header itself: 5 is the plain 20 bytes, 8 adds 12 bytes of
    // options.
    size_t ihl = 5;
    uint8_t proto = IPPROTO_TCP;
    // The whole 16-bit field of flags and fragment offset; the offset counts units of 8 bytes.
    uint16_t frag = IP_DF;
    // Used only when ext is not empty; otherwise proto goes into the IPv6 header.
    uint8_t ext_proto = 0;
    // Copied in as given, so its first byte must already name the protocol that follows.
    Bytes ext;
    Bytes opts;
    uint8_t flags = TCPF_SYN;
    Bytes payload;
};

// Puts the frame together without tcp_seg_write, so the parser is tested against bytes its
// counterpart did not make. The TCP checksum stays 0, which tcp_seg_parse does not look at.
Bytes raw_frame(const Raw &r)
{
    Bytes f(ETH_HEADER);
    memcpy(f.data(), GATEWAY_MAC, 6);
    memcpy(f.data() + 6, GUEST_MAC, 6);
    store16(f.data() + 12, r.v6 ? ETHERTYPE_IPV6 : ETHERTYPE_IPV4);
    // The data offset can only express multiples of 4, so options are rounded up: 9 bytes take 12
    // and give a 32-byte header. The added zeros read as end of options.
    size_t thl = 20 + ((r.opts.size() + 3) & ~size_t(3));
    Bytes tcp(thl, 0);
    store16(tcp.data(), 40000);
    store16(tcp.data() + 2, 80);
    store32(tcp.data() + 4, 1000);
    store32(tcp.data() + 8, 0);
    tcp[12] = static_cast<uint8_t>(thl / 4 << 4);
    tcp[13] = r.flags;
    store16(tcp.data() + 14, 29200);
    if (!r.opts.empty())
        memcpy(tcp.data() + 20, r.opts.data(), r.opts.size());
    tcp.insert(tcp.end(), r.payload.begin(), r.payload.end());
    if (r.v6) {
        Bytes ip(40, 0);
        ip[0] = 0x60;
        // The IPv6 length leaves out the fixed 40-byte header but counts extension headers,
        // whereas the IPv4 total length below includes its own header.
        store16(ip.data() + 4, static_cast<uint16_t>(r.ext.size() + tcp.size()));
        ip[6] = r.ext.empty() ? r.proto : r.ext_proto;
        ip[7] = 64;
        inet_pton(AF_INET6, "fd00::100", ip.data() + 8);
        inet_pton(AF_INET6, "fd00::2", ip.data() + 24);
        f.insert(f.end(), ip.begin(), ip.end());
        f.insert(f.end(), r.ext.begin(), r.ext.end());
    } else {
        // Words beyond the fifth stay zero, which reads as end of options.
        Bytes ip(r.ihl * 4, 0);
        ip[0] = static_cast<uint8_t>(0x40 | r.ihl);
        store16(ip.data() + 2, static_cast<uint16_t>(ip.size() + tcp.size()));
        store16(ip.data() + 6, r.frag);
        ip[8] = 64;
        ip[9] = r.proto;
        inet_pton(AF_INET, "10.0.2.100", ip.data() + 12);
        inet_pton(AF_INET, "10.0.2.2", ip.data() + 16);
        // Comes last because the checksum covers the fields set above.
        csum_fill_ipv4(ip.data());
        f.insert(f.end(), ip.begin(), ip.end());
    }
    f.insert(f.end(), tcp.begin(), tcp.end());
    return f;
}

// Must follow the layout of raw_frame: with the defaults the TCP header is at 34 for IPv4, and at
// 54 for IPv6 without extensions.
size_t tcp_at(const Raw &r)
{
    return ETH_HEADER + (r.v6 ? 40 + r.ext.size() : r.ihl * 4);
}

struct OptionCase {
    const char *label;
    Bytes opts;
    uint16_t mss;
    int8_t wscale;
};

// Some rows depend on exact sizes. The kind alone at the end completes 8 bytes, so no padding
// follows it and its length byte would lie outside the header. In the row with a length past the
// header, 9 bytes are padded to 12, and the option at 4 with length 10 would end at 14. The MSS of
// length 3 is skipped as three bytes, then comes a NOP, and the scale after it is still read.
const OptionCase OPTION_CASES[] = {
    {"none", {}, 0, -1},
    {"MSS", {2, 4, 0x05, 0xb4}, 1460, -1},
    {"window scale", {3, 3, 9}, 0, 9},
    {"Linux's SYN: MSS, SACK permitted, timestamps, NOP, window scale",
     {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7}, 1460, 7},
    {"NOPs in front", {1, 1, 1, 3, 3, 2, 2, 4, 0x02, 0x18}, 536, 2},
    {"end of options stops the reading", {0, 0, 0, 0, 2, 4, 0x05, 0xb4}, 0, -1},
    {"an MSS of the wrong length is not an MSS", {2, 3, 0x05, 1, 3, 3, 4}, 0, 4},
    {"a window scale of the wrong length is not one", {3, 4, 5, 0, 2, 4, 0x01, 0x00}, 0x100, -1},
    {"length 0 stops the reading", {8, 0, 2, 4, 0x05, 0xb4}, 0, -1},
    {"length 1 stops the reading", {8, 1, 2, 4, 0x05, 0xb4}, 0, -1},
    {"a length past the header stops the reading", {2, 4, 0x05, 0xb4, 8, 10, 3, 3, 6}, 1460, -1},
    {"a kind alone at the end", {2, 4, 0x04, 0x00, 1, 1, 1, 3}, 0x400, -1},
    {"scale above 14 reads as 14", {3, 3, 200}, 0, 14},
};

TEST(TcpSegment, SynOptions)
{
    // Both families, because the options start at a different place in each.
    for (bool v6 : {false, true}) {
        for (const OptionCase &c : OPTION_CASES) {
            SCOPED_TRACE(std::string(c.label) + (v6 ? " (v6)" : " (v4)"));
            Raw r;
            r.v6 = v6;
            r.opts = c.opts;
            Bytes f = raw_frame(r);
            tcp_seg s;
            ASSERT_TRUE(tcp_seg_parse(f.data(), f.size(), &s));
            EXPECT_EQ(s.mss, c.mss);
            EXPECT_EQ(s.wscale, c.wscale);
            EXPECT_EQ(s.payload_len, 0u);
            // With nothing behind the TCP header, the payload pointer is the frame's end and must
            // not be read through.
            EXPECT_EQ(s.payload, f.data() + f.size());
            // Without SYN the same options are not read.
            r.flags = TCPF_ACK;
            // s still holds what the SYN gave, so the checks below also show that the parser
            // resets both options on each call.
            f = raw_frame(r);
            ASSERT_TRUE(tcp_seg_parse(f.data(), f.size(), &s));
            EXPECT_EQ(s.mss, 0);
            EXPECT_EQ(s.wscale, -1);
        }
    }
}

TEST(TcpSegment, AcceptedShapes)
{
    // An IPv4 header with options: the TCP header is found behind them.
    Raw r;
    // A 32-byte IP header puts the TCP header at 46; taking 20 bytes for granted would read the IP
    // options as ports.
    r.ihl = 8;
    r.opts = {2, 4, 0x04, 0x00};
    r.payload = pattern(7);
    Bytes f = raw_frame(r);
    tcp_seg s;
    ASSERT_TRUE(tcp_seg_parse(f.data(), f.size(), &s));
    EXPECT_EQ(s.mss, 0x400);
    EXPECT_EQ(s.ends.guest_port, 40000);
    EXPECT_EQ(s.ends.remote_port, 80);
    EXPECT_EQ(s.payload_len, 7u);
    // 24 is the 20-byte TCP header plus the four bytes of its MSS option.
    EXPECT_EQ(s.payload, f.data() + tcp_at(r) + 24);

    // Ethernet padding behind a short packet is not payload, either family.
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "v6 padding" : "v4 padding");
        Raw p;
        p.v6 = v6;
        p.flags = TCPF_ACK;
        p.payload = {0xaa};
        Bytes g = raw_frame(p);
        // The IPv4 frame grows from 55 to 64 bytes while its length field stays. Measuring to the
        // frame's end would give a payload of 10 bytes instead of 1.
        g.resize(g.size() + 9, 0);
        ASSERT_TRUE(tcp_seg_parse(g.data(), g.size(), &s));
        EXPECT_EQ(s.payload_len, 1u);
        EXPECT_EQ(s.payload[0], 0xaa);
        EXPECT_EQ(s.seq, 1000u);
    }

    // IPv4 DF is no fragment.
    Raw df;
    df.frag = IP_DF;
    Bytes d = raw_frame(df);
    EXPECT_TRUE(tcp_seg_parse(d.data(), d.size(), &s));
}

// A frame to be refused, either because raw already describes a bad one or because spoil damages a
// good one after it is built.
struct BadCase {
    const char *label;
    Raw raw;
    // Gets the Raw as well, so that it can find the TCP header with tcp_at.
    std::function<void(Bytes &, const Raw &)> spoil;  // null: the frame as built
};

// Lets a table row change single fields of a default Raw. The default is IPv4, but set may turn on
// v6, and the IPv6 rows do.
Raw v4_with(std::function<void(Raw &)> set)
{
    Raw r;
    set(r);
    return r;
}

// The wrong header lengths are measured against the default packet of 20 bytes IP and 20 bytes
// TCP. An IPv4 first byte of 0x4f claims a 60-byte header in a 40-byte packet; a data offset of 6
// claims 24 TCP bytes where 20 are left, and 4 claims only 16, less than the fixed header.
const BadCase BAD_CASES[] = {
    {"empty", {}, [](Bytes &f, const Raw &) { f.clear(); }},
    {"Ethernet header only", {}, [](Bytes &f, const Raw &) { f.resize(ETH_HEADER); }},
    {"IPv4 header cut", {}, [](Bytes &f, const Raw &) { f.resize(ETH_HEADER + 19); }},
    {"TCP header cut (length fields agree)", {},
     [](Bytes &f, const Raw &) {
         // Leaves 19 TCP bytes, one too few. The total length is lowered to match, so the frame is
         // not refused merely for being shorter than its length field says.
         f.resize(ETH_HEADER + 20 + 19);
         store16(f.data() + ETH_HEADER + 2, 20 + 19);
         // The old checksum must not be counted in the new sum.
         f[ETH_HEADER + 10] = f[ETH_HEADER + 11] = 0;
         csum_fill_ipv4(f.data() + ETH_HEADER);
     }},
    {"frame shorter than the IPv4 total length", {}, [](Bytes &f, const Raw &) { f.pop_back(); }},
    {"IPv4 total length below its header", {},
     [](Bytes &f, const Raw &) { store16(f.data() + ETH_HEADER + 2, 19); }},
    {"IPv4 total length leaves no room for the TCP header", {},
     [](Bytes &f, const Raw &) { store16(f.data() + ETH_HEADER + 2, 20 + 19); }},
    {"IPv4 header length below 20", {}, [](Bytes &f, const Raw &) { f[ETH_HEADER] = 0x44; }},
    {"IPv4 header length past the packet", {}, [](Bytes &f, const Raw &) { f[ETH_HEADER] = 0x4f; }},
    {"version 6 in an IPv4 frame", {}, [](Bytes &f, const Raw &) { f[ETH_HEADER] = 0x65; }},
    {"TCP data offset below 5", {}, [](Bytes &f, const Raw &r) { f[tcp_at(r) + 12] = 4 << 4; }},
    {"TCP data offset past the packet", {}, [](Bytes &f, const Raw &r) { f[tcp_at(r) + 12] = 6 << 4; }},
    {"IPv4 first fragment (MF)", v4_with([](Raw &r) { r.frag = IP_MF; }), nullptr},
    {"IPv4 later fragment (offset)", v4_with([](Raw &r) { r.frag = 185; }), nullptr},
    {"IPv4 last fragment (offset, DF)", v4_with([](Raw &r) { r.frag = IP_DF | 1; }), nullptr},
    {"UDP", v4_with([](Raw &r) { r.proto = IPPROTO_UDP; }), nullptr},
    {"ICMP", v4_with([](Raw &r) { r.proto = IPPROTO_ICMP; }), nullptr},
    {"ARP type", {}, [](Bytes &f, const Raw &) { store16(f.data() + 12, 0x0806); }},
    {"VLAN tag", {}, [](Bytes &f, const Raw &) { store16(f.data() + 12, 0x8100); }},
    {"IPv6 header cut", v4_with([](Raw &r) { r.v6 = true; }),
     [](Bytes &f, const Raw &) { f.resize(ETH_HEADER + 39); }},
    {"IPv6 payload length past the frame", v4_with([](Raw &r) { r.v6 = true; }),
     [](Bytes &f, const Raw &) { f.pop_back(); }},
    {"IPv6 payload length leaves no room for the TCP header", v4_with([](Raw &r) { r.v6 = true; }),
     [](Bytes &f, const Raw &) { store16(f.data() + ETH_HEADER + 4, 19); }},
    {"version 4 in an IPv6 frame", v4_with([](Raw &r) { r.v6 = true; }),
     [](Bytes &f, const Raw &) { f[ETH_HEADER] = 0x40; }},
    {"IPv6 UDP", v4_with([](Raw &r) { r.v6 = true; r.proto = IPPROTO_UDP; }), nullptr},
    {"IPv6 hop-by-hop options before TCP", v4_with([](Raw &r) {
         r.v6 = true;
         r.ext_proto = 0;
         // A complete 8-byte header: TCP comes next, the length byte 0 means no further 8-byte
         // units, and a padding option fills the rest. The frame is well formed and refused only
         // because TCP is not right behind the fixed header.
         r.ext = {IPPROTO_TCP, 0, 1, 4, 0, 0, 0, 0};
     }), nullptr},
    {"IPv6 fragment header before TCP (atomic)", v4_with([](Raw &r) {
         r.v6 = true;
         r.ext_proto = 44;
         // Offset 0 with no more fragments to come: the packet is whole, yet the header in between
         // is enough to refuse it.
         r.ext = {IPPROTO_TCP, 0, 0, 0, 0, 0, 0, 1};
     }), nullptr},
    {"IPv6 routing header before TCP", v4_with([](Raw &r) {
         r.v6 = true;
         r.ext_proto = 43;
         r.ext = {IPPROTO_TCP, 0, 0, 0, 0, 0, 0, 0};
     }), nullptr},
    {"IPv6 destination options before TCP", v4_with([](Raw &r) {
         r.v6 = true;
         r.ext_proto = 60;
         // The same padding-only bytes as the hop-by-hop row, reached through another next-header
         // value.
         r.ext = {IPPROTO_TCP, 0, 1, 4, 0, 0, 0, 0};
     }), nullptr},
};

TEST(TcpSegment, RefusedFrames)
{
    for (const BadCase &c : BAD_CASES) {
        SCOPED_TRACE(c.label);
        Bytes f = raw_frame(c.raw);
        // Rows without a spoil skip the check of the good frame, since what raw builds is itself
        // the frame to refuse.
        if (c.spoil) {
            // Unspoiled, the frame is good: the case tests the one thing
            // it changes.
            tcp_seg ok;
            EXPECT_TRUE(tcp_seg_parse(f.data(), f.size(), &ok)) << "unspoiled";
            // A spoil that shrinks f leaves its old capacity allocated, so a read past the end
            // could land in memory f still owns; the fresh copy below avoids that.
            c.spoil(f, c.raw);
        }
        // Exactly the bytes of the frame: a read beyond shows under the
        // sanitizers.
        std::vector<uint8_t> exact(f);
        tcp_seg s;
        EXPECT_FALSE(tcp_seg_parse(exact.data(), exact.size(), &s));
    }
}

TEST(TcpSegment, SequenceComparisonsWrap)
{
    EXPECT_TRUE(seq_lt(1, 2));
    EXPECT_FALSE(seq_lt(2, 2));
    EXPECT_TRUE(seq_le(2, 2));
    // 0xfffffff0 - 0x10 is 0xffffffe0, which is -32 as a signed number: the first lies 32 before
    // the second across the wrap. A plain comparison would say the opposite.
    EXPECT_TRUE(seq_lt(0xfffffff0u, 0x10));
    EXPECT_FALSE(seq_lt(0x10, 0xfffffff0u));
    // The distance here is 0x7fffffff, the largest at which the order is still clear; the
    // difference 0x80000001 is negative as a signed number.
    EXPECT_TRUE(seq_le(0x7fffffffu, 0xfffffffeu));
    EXPECT_FALSE(seq_le(0x10, 0xfffffff0u));
}

}  // namespace
