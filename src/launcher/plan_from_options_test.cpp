// Unit tests of the plans built from the command line and of the report
// text with every optional line present.
#include "launcher/plan_from_options.hpp"

#include <arpa/inet.h>
#include <getopt.h>
#include <string.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "launcher/options.hpp"
#include "launcher/report.hpp"
#include "plan/network_plan.hpp"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

std::string ntop(struct in_addr a)
{
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof(buf));
}

// The socket addresses of the plan carry nothing but family and address,
// whatever the record held before.
TEST(BuildNetworkConfig, OutboundAddresses)
{
    options opt;
    options_init(&opt);
    char v4[] = "192.0.2.7", v6[] = "2001:db8::7";
    opt.outbound_addr = v4;
    opt.outbound_addr6 = v6;
    network_config cfg;
    memset(&cfg, 0xa5, sizeof(cfg));
    ASSERT_EQ(build_network_config(&opt, &cfg), 0);

    struct sockaddr_in want4 = {};
    want4.sin_family = AF_INET;
    inet_pton(AF_INET, v4, &want4.sin_addr);
    struct sockaddr_in6 want6 = {};
    want6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, v6, &want6.sin6_addr);
    EXPECT_TRUE(cfg.has_outbound_addr);
    EXPECT_TRUE(cfg.has_outbound_addr6);
    EXPECT_EQ(memcmp(&cfg.outbound_addr, &want4, sizeof(want4)), 0);
    EXPECT_EQ(memcmp(&cfg.outbound_addr6, &want6, sizeof(want6)), 0);
    struct sockaddr zero = {};
    EXPECT_EQ(memcmp(&cfg.macaddress, &zero, sizeof(zero)), 0);
    EXPECT_EQ(cfg.macaddress_len, 0);
    EXPECT_EQ(cfg.mtu, 1500u);
    EXPECT_EQ(ntop(cfg.gateway), "10.0.2.2");
}

// The feature flags from the command line to the plan: each option sets its
// own flag and no other, also when abbreviated or given as its alias.
TEST(BuildNetworkConfig, FeatureFlags)
{
    using flag = bool network_config::*;
    const std::pair<const char *, flag> flags[] = {
        {"enable_ipv6", &network_config::enable_ipv6},
        {"disable_host_loopback", &network_config::disable_host_loopback},
        {"disable_dns", &network_config::disable_dns},
        {"enable_slirp_tcp", &network_config::enable_slirp_tcp},
        {"enable_slirp_udp", &network_config::enable_slirp_udp},
    };
    struct Case {
        const char *arg;  // null: no option
        flag set;         // the one flag it sets; null: none
    };
    const Case cases[] = {
        {nullptr, nullptr},
        {"-6", &network_config::enable_ipv6},
        {"--disable-host-loopback", &network_config::disable_host_loopback},
        {"--no-host-loopback", &network_config::disable_host_loopback},
        {"--disable-dns", &network_config::disable_dns},
        {"--enable-slirp-tcp", &network_config::enable_slirp_tcp},
        {"--enable-slirp-t", &network_config::enable_slirp_tcp},
        {"--enable-slirp-udp", &network_config::enable_slirp_udp},
        {"--enable-slirp-u", &network_config::enable_slirp_udp},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arg != nullptr ? c.arg : "(none)");
        std::vector<std::string> args = {"tapwarden", "1", "tap0"};
        if (c.arg != nullptr)
            args.insert(args.begin() + 1, c.arg);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        options opt;
        options_init(&opt);
        optind = 0;  // a fresh scan of a new vector
        CaptureStdout();  // the warnings of some options
        parse_options(static_cast<int>(args.size()), argv.data(), &opt);
        GetCapturedStdout();
        network_config cfg;
        ASSERT_EQ(build_network_config(&opt, &cfg), 0);
        options_release(&opt);
        for (const auto &[name, f] : flags)
            EXPECT_EQ(cfg.*f, f == c.set) << name;
    }
}

// Every optional line at once, in order; the MAC line shows six bytes
// whatever the count.
TEST(StartupReport, AllLines)
{
    options opt;
    options_init(&opt);
    char cidr[] = "10.10.0.0/16", v4[] = "127.0.0.1", v6[] = "::1", mac[] = "02:03";
    opt.cidr = cidr;
    opt.outbound_addr = v4;
    opt.outbound_addr6 = v6;
    opt.macaddress = mac;
    opt.mtu = 9000;
    network_config cfg;
    ASSERT_EQ(build_network_config(&opt, &cfg), 0);
    CaptureStdout();
    print_startup_report(&cfg, "/run/api.sock");
    EXPECT_EQ(GetCapturedStdout(),
              "Starting slirp\n"
              "* MTU:             9000\n"
              "* Network:         10.10.0.0\n"
              "* Netmask:         255.255.0.0\n"
              "* Gateway:         10.10.0.2\n"
              "* DNS:             10.10.0.3\n"
              "* DHCP begin:      10.10.0.15\n"
              "* DHCP end:        10.10.0.30\n"
              "* Recommended IP:  10.10.0.100\n"
              "* API Socket:      /run/api.sock\n"
              "* Outbound IPv4:    127.0.0.1\n"
              "* Outbound IPv6:    ::1\n"
              "* MAC address:     02:03:00:00:00:00\n"
              "WARNING: 127.0.0.1:* on the host is accessible as 10.10.0.2 (set --disable-host-loopback to "
              "prohibit connecting to 127.0.0.1:*)\n");
}

}  // namespace
