// Which guest frames the --disable-host-loopback guard drops.
#include "frame/loopback_guard.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds bare Ethernet and IP headers addressed to dst, taking a colon in the text as the sign of
// IPv6. Lengths, checksum and source stay zero, which is enough because the guard reads only the
// Ethernet type and the destination.
std::vector<uint8_t> frame_to(const std::string &dst)
{
    std::vector<uint8_t> f(14, 0);
    if (dst.find(':') == std::string::npos) {
        f[12] = 0x08;
        f[13] = 0x00;
        std::vector<uint8_t> ip(20, 0);
        ip[0] = 0x45;
        // A malformed address is reported here and the frame is still returned; the ASSERT form
        // would need a void function.
        EXPECT_EQ(inet_pton(AF_INET, dst.c_str(), ip.data() + 16), 1) << dst;
        f.insert(f.end(), ip.begin(), ip.end());
    } else {
        f[12] = 0x86;
        f[13] = 0xdd;
        std::vector<uint8_t> ip(40, 0);
        ip[0] = 0x60;
        EXPECT_EQ(inet_pton(AF_INET6, dst.c_str(), ip.data() + 24), 1) << dst;
        f.insert(f.end(), ip.begin(), ip.end());
    }
    return f;
}

TEST(LoopbackGuard, DropsOnlyFramesToTheHostItself)
{
    const struct {
        const char *dst;
        bool dropped;
    } cases[] = {
        {"127.0.0.1", true},        {"127.1.2.3", true},       {"0.0.0.0", true},
        {"0.1.2.3", true},          {"::1", true},             {"::", true},
        {"::127.0.0.1", true},      {"::ffff:127.0.0.1", true}, {"::ffff:0.0.0.0", true},
        {"10.0.2.2", false},        {"10.0.2.3", false},       {"192.0.2.1", false},
        {"128.0.0.1", false},       {"fd00::2", false},        {"fe80::1", false},
        {"::ffff:192.0.2.1", false}, {"2001:db8::1", false},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> f = frame_to(c.dst);
        EXPECT_EQ(frame_targets_host_loopback(f.data(), f.size()), c.dropped) << c.dst;
    }
}

TEST(LoopbackGuard, ShortAndOtherFramesAreLeftToLibslirp)
{
    std::vector<uint8_t> v4 = frame_to("127.0.0.1");
    std::vector<uint8_t> v6 = frame_to("::1");
    // Cut just before the last byte of the destination address.
    EXPECT_FALSE(frame_targets_host_loopback(v4.data(), 14 + 19));
    EXPECT_FALSE(frame_targets_host_loopback(v6.data(), 14 + 39));
    // 34 bytes end exactly with the destination, the shortest IPv4 frame that can match.
    EXPECT_TRUE(frame_targets_host_loopback(v4.data(), 14 + 20));
    EXPECT_FALSE(frame_targets_host_loopback(v4.data(), 0));
    // An ARP frame whose bytes at the IPv4 destination offset read 127.
    std::vector<uint8_t> arp = v4;
    // Only the type changes, so the 127 at frame offset 30 remains and the type check alone
    // decides.
    arp[12] = 0x08;
    arp[13] = 0x06;
    EXPECT_FALSE(frame_targets_host_loopback(arp.data(), arp.size()));
}

}  // namespace
