// Unit tests of the network plan's parsers.
#include "plan/network_plan.hpp"

#include <arpa/inet.h>
#include <net/if_arp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Runs the CIDR and MAC parsers over tables of strings and compares return value, output and
// standard error. Standard error is captured around each call, because an accepted string must
// print nothing and a refused one must print its exact messages. This helper turns addresses back
// into text so that mismatches read as dotted quads.
std::string ntop(struct in_addr a)
{
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof(buf));
}

TEST(ParseCidr, Accepted)
{
    struct Case {
        const char *text, *network, *netmask;
    };
    const Case cases[] = {
        {"10.0.2.0/24", "10.0.2.0", "255.255.255.0"},
        {"0.0.0.0/1", "0.0.0.0", "128.0.0.0"},
        {"128.0.0.0/1", "128.0.0.0", "128.0.0.0"},
        {"192.168.0.128/25", "192.168.0.128", "255.255.255.128"},
        {"172.16.0.0/12", "172.16.0.0", "255.240.0.0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        struct in_addr net = {}, mask = {};
        CaptureStderr();
        int rc = parse_cidr(c.text, &net, &mask);
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(ntop(net), c.network);
        EXPECT_EQ(ntop(mask), c.netmask);
    }
}

TEST(ParseMacaddress, Bytes)
{
    struct Case {
        const char *text;
        std::vector<unsigned char> bytes;
    };
    const Case cases[] = {
        {"de:ad", {0xde, 0xad}},
        {"ff", {0xff}},
        {"0x1f: 2", {0x1f, 0x02}},         // %x takes a 0x prefix and leading blanks
        {"01x:02", {0x01, 0x02}},          // what follows the number is ignored
        {"1:2:3:4:5:6", {1, 2, 3, 4, 5, 6}},
        {"A0:b1:C2:d3:E4:f5", {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        struct sockaddr mac = {};
        // Starts at a value the parser cannot produce, so a success that forgot to store the
        // length would show.
        int32_t len = -1;
        CaptureStderr();
        EXPECT_EQ(parse_macaddress(c.text, &mac, &len), 0);
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(mac.sa_family, ARPHRD_ETHER);
        ASSERT_EQ(len, static_cast<int32_t>(c.bytes.size()));
        // Walks all of sa_data, not just the parsed bytes: the parser must leave the zeroes after
        // the last byte untouched.
        for (size_t i = 0; i < sizeof(mac.sa_data); i++)
            EXPECT_EQ(static_cast<unsigned char>(mac.sa_data[i]), i < c.bytes.size() ? c.bytes[i] : 0) << i;
    }
}

TEST(ParseMacaddress, Refused)
{
    const std::string hint =
        "macaddress has to be a valid MAC address (hex string, 6 bytes, each byte separated by a ':').";
    // "" and ":" hold no number, "g0" is not hexadecimal, "100" is 256, "-1" wraps to a huge
    // unsigned value, and "de:" fails only on its second turn, after one byte was stored. The
    // length must stay 0 even then.
    for (const char *text : {"", ":", "100", "-1", "de:", "g0"}) {
        SCOPED_TRACE(text);
        struct sockaddr mac = {};
        int32_t len = 0;
        CaptureStderr();
        EXPECT_EQ(parse_macaddress(text, &mac, &len), -1);
        EXPECT_EQ(GetCapturedStderr(), "\"" + std::string(text) + "\" is an invalid MAC address.\n" + hint);
        EXPECT_EQ(len, 0);
    }
    struct sockaddr mac = {};
    int32_t len = 0;
    CaptureStderr();
    // The sixth byte is valid, but the colon after it asks for a seventh, which takes the separate
    // "too long" branch before the common hint.
    EXPECT_EQ(parse_macaddress("1:2:3:4:5:6:", &mac, &len), -1);
    EXPECT_EQ(GetCapturedStderr(), "\"1:2:3:4:5:6:\" is an invalid MAC address.  Is it too long?\n" + hint);
}

}  // namespace
