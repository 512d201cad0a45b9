// The address forms a forward accepts, how they read back, and the socket
// addresses they become.
#include "api/forward_addr.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plan/test_network.hpp"

namespace {

// Checks that the parsers for host and guest addresses accept and refuse the right texts, and that
// what they accept turns into the expected text and socket address. The two parsing tests are
// tables: each row goes through a parser, and an accepted result is written back as text and
// compared, so one row covers both directions. A null expected text marks a row that must be
// refused. The last two tests start from a parsed address and look at the socket address fields
// and at buffers of different sizes. Scoped rows depend on the loopback interface being there.
struct AddrRow {
    const char *text;   // as given in the request (nullptr: member absent)
    const char *shown;  // the text form read back, nullptr when refused
    int family;
};

// A failed conversion gives a marker that equals no expected text, so the comparison in the
// calling test fails and shows it.
std::string shown(const forward_addr &addr)
{
    char buf[FORWARD_ADDR_TEXT_SIZE];
    return forward_addr_to_text(&addr, buf, sizeof buf) == 0 ? buf : "<inet_ntop failed>";
}

TEST(ForwardAddr, HostAddressForms)
{
    // lo exists in every network namespace, with index 1.
    ASSERT_EQ(if_nametoindex("lo"), 1u);
    // Some rows reach one particular check. The index in "[fe80::1%1]" reads back as "lo" because
    // the text form prefers the interface's name. 99999999999 is above UINT32_MAX, so it counts as
    // no scope. The last row is 72 characters long, over the limit of 65, and is refused before
    // anything is copied into the fixed buffer.
    const std::vector<AddrRow> rows = {
        {nullptr, "0.0.0.0", AF_INET},
        {"", "0.0.0.0", AF_INET},
        {"127.0.0.1", "127.0.0.1", AF_INET},
        {"::1", "::1", AF_INET6},
        {"::", "::", AF_INET6},
        {"[::1]", "::1", AF_INET6},
        {"[::]", "::", AF_INET6},
        {"0:0:0:0:0:0:0:1", "::1", AF_INET6},
        {"2001:DB8:0::0:1", "2001:db8::1", AF_INET6},
        {"fe80::1%lo", "fe80::1%lo", AF_INET6},
        {"[fe80::1%1]", "fe80::1%lo", AF_INET6},
        {"fe80::1", "fe80::1", AF_INET6},  // accepted here; binding it fails without a scope
        {"::ffff:127.0.0.1", "127.0.0.1", AF_INET},
        {"[::ffff:10.1.2.3]", "10.1.2.3", AF_INET},
        // Refused: not an address of either family, or not written whole.
        {"1.2.3", nullptr, 0},
        {"1.2.3.4.5", nullptr, 0},
        {"localhost", nullptr, 0},
        {":::1", nullptr, 0},
        {"::1::2", nullptr, 0},
        {"1::2::3", nullptr, 0},
        {"::g", nullptr, 0},
        {"[::1", nullptr, 0},
        {"::1]", nullptr, 0},
        {"[]", nullptr, 0},
        {"[", nullptr, 0},
        {"[[::1]]", nullptr, 0},
        {"[127.0.0.1]", nullptr, 0},
        {"[::1]:80", nullptr, 0},
        {" ::1", nullptr, 0},
        {"::1 ", nullptr, 0},
        {"::1%lo", nullptr, 0},           // a scope only on a link-local address
        {"fe80::1%", nullptr, 0},
        {"fe80::1%no-such-if0", nullptr, 0},
        {"fe80::1%0", nullptr, 0},
        {"fe80::1%99999999999", nullptr, 0},
        {"127.0.0.1%lo", nullptr, 0},
        {"1:2:3:4:5:6:7:8:9", nullptr, 0},
        {"[0000:0000:0000:0000:0000:0000:0000:0000%lo-and-a-very-long-name-indeed]", nullptr, 0},
    };
    for (const AddrRow &row : rows) {
        const char *what = row.text ? row.text : "(absent)";
        forward_addr addr;
        int rc = forward_host_from_text(row.text, &addr);
        if (!row.shown) {
            EXPECT_EQ(rc, -1) << what;
            // A refused text may leave addr unset or partly used, so nothing is read from it.
            continue;
        }
        // Fatal on purpose: after a refusal the checks below would read an uninitialised addr.
        ASSERT_EQ(rc, 0) << what;
        EXPECT_EQ(addr.family, row.family) << what;
        EXPECT_EQ(shown(addr), row.shown) << what;
    }
}

TEST(ForwardAddr, GuestAddressFormsWithAndWithoutIpv6)
{
    network_config v4only = plan_test::default_network_config();
    // The two plans differ in enable_ipv6 alone, so a different outcome for the same text comes
    // from that switch.
    network_config v6 = v4only;
    v6.enable_ipv6 = true;
    struct Row {
        const char *text;
        const char *shown_v4only;  // nullptr: refused without IPv6
        const char *shown_v6;      // nullptr: refused with IPv6 on
    };
    // "fd00::1:3" ends like the DNS address but differs in the group before, which shows that
    // whole addresses are compared. A mapped address is not turned into IPv4 here as it is on the
    // host side; it falls outside the prefix and is refused.
    const std::vector<Row> rows = {
        {nullptr, "10.0.2.100", "10.0.2.100"},
        {"", "10.0.2.100", "10.0.2.100"},
        {"10.0.2.50", "10.0.2.50", "10.0.2.50"},
        {"fd00::100", nullptr, "fd00::100"},
        {"[fd00::100]", nullptr, "fd00::100"},
        {"fd00::c8b7:2aff:fe1a:9f01", nullptr, "fd00::c8b7:2aff:fe1a:9f01"},
        {"fd00:0:0:0:ffff:ffff:ffff:ffff", nullptr, "fd00::ffff:ffff:ffff:ffff"},
        {"fd00::1", nullptr, "fd00::1"},
        {"fd00::4", nullptr, "fd00::4"},
        {"fd00::", nullptr, nullptr},    // the prefix itself
        {"fd00::2", nullptr, nullptr},   // the gateway
        {"fd00::3", nullptr, nullptr},   // the DNS address
        {"fd00::1:3", nullptr, "fd00::1:3"},
        {"fd00:0:0:1::100", nullptr, nullptr},  // next /64
        {"fd01::100", nullptr, nullptr},
        {"fc00::100", nullptr, nullptr},
        {"::1", nullptr, nullptr},
        {"::", nullptr, nullptr},
        {"2001:db8::1", nullptr, nullptr},
        {"fe80::1%lo", nullptr, nullptr},
        {"fd00::100%lo", nullptr, nullptr},
        {"::ffff:10.0.2.100", nullptr, nullptr},
        {"fd00::100::1", nullptr, nullptr},
        {"10.0.2.300", nullptr, nullptr},
    };
    for (const Row &row : rows) {
        const char *what = row.text ? row.text : "(absent)";
        for (const network_config *cfg : {&v4only, &v6}) {
            // The plan is recognised by its address, which works because the loop runs over
            // pointers to the two locals.
            const char *want = cfg == &v6 ? row.shown_v6 : row.shown_v4only;
            forward_addr addr;
            int rc = forward_guest_from_text(row.text, cfg, &addr);
            if (!want) {
                EXPECT_EQ(rc, -1) << what << (cfg == &v6 ? " with IPv6" : " without IPv6");
                continue;
            }
            ASSERT_EQ(rc, 0) << what;
            EXPECT_EQ(shown(addr), want) << what;
        }
    }
}

TEST(ForwardAddr, SocketAddressesCarryFamilyPortAndScope)
{
    forward_addr addr;
    struct sockaddr_storage ss;
    ASSERT_EQ(forward_host_from_text("fe80::1%lo", &addr), 0);
    ASSERT_EQ(forward_sockaddr(&addr, 8080, &ss), sizeof(struct sockaddr_in6));
    const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(&ss);
    EXPECT_EQ(in6->sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(in6->sin6_port), 8080);
    EXPECT_EQ(in6->sin6_scope_id, 1u);
    // Nothing assigns the flow label; it is zero because forward_sockaddr clears the whole storage
    // first.
    EXPECT_EQ(in6->sin6_flowinfo, 0u);

    ASSERT_EQ(forward_host_from_text("127.0.0.1", &addr), 0);
    // Reuses the storage that held the IPv6 form, with the highest port that fits 16 bits.
    ASSERT_EQ(forward_sockaddr(&addr, 65535, &ss), sizeof(struct sockaddr_in));
    const auto *in = reinterpret_cast<const struct sockaddr_in *>(&ss);
    EXPECT_EQ(in->sin_family, AF_INET);
    EXPECT_EQ(ntohs(in->sin_port), 65535);
    EXPECT_EQ(in->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST(ForwardAddr, TextThatDoesNotFitIsAFailureNotATruncation)
{
    forward_addr addr;
    ASSERT_EQ(forward_host_from_text("fe80::1%lo", &addr), 0);
    // The address alone fits: "fe80::1" takes 7 characters and leaves 3 bytes. The scope "%lo"
    // needs 4 with its terminator, so the failure comes from the scope step, not from inet_ntop.
    char small[10];
    EXPECT_EQ(forward_addr_to_text(&addr, small, sizeof small), -1);
    // sizeof a literal counts the terminator, so this is 11 bytes, the smallest size that
    // succeeds.
    char exact[sizeof "fe80::1%lo"];
    EXPECT_EQ(forward_addr_to_text(&addr, exact, sizeof exact), 0);
    EXPECT_STREQ(exact, "fe80::1%lo");
    char one_short[sizeof "fe80::1%lo" - 1];
    EXPECT_EQ(forward_addr_to_text(&addr, one_short, sizeof one_short), -1);
}

}  // namespace
