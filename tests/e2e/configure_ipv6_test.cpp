// IPv6 with -c -6: the guest's address and default route are in place, not
// tentative, when the ready byte arrives, so one connection attempt from
// the guest to the host side's ::1 through fd00::2 made right after it
// succeeds, as root and as nobody; the router advertisement that comes
// later leaves one address and one default route; a namespace that refuses
// IPv6 fails the child before the ready byte.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::FnResult;
using e2e::Guest;
using e2e::HostNetns;
using e2e::NOBODY;
using e2e::Tapwarden;

constexpr int PORT = 18606;
// IFA_F_NODAD and IFA_F_TENTATIVE of /proc/net/if_inet6; RTF_EXPIRES of
// /proc/net/ipv6_route, which a route has once an advertisement set its
// lifetime.
constexpr unsigned IFA_NODAD = 0x02, IFA_TENTATIVE = 0x40, ROUTE_EXPIRES = 0x00400000;

// What the guest's tap0 has of IPv6, read from inside its namespace: the
// addresses (32 hexadecimal digits) by scope with their flags, and the
// default routes (gateway and flags).
struct Ipv6State {
    std::vector<std::pair<std::string, unsigned>> global, link;
    std::vector<std::pair<std::string, unsigned>> default_routes;
};

// Reads the state of tap0 in the namespace of the calling process.
Ipv6State read_state()
{
    Ipv6State s;
    if (FILE *f = fopen("/proc/self/net/if_inet6", "r")) {
        char hex[33], name[32];
        unsigned index, prefix_len, scope, flags;
        while (fscanf(f, "%32s %x %x %x %x %31s", hex, &index, &prefix_len, &scope, &flags, name) == 6)
            if (strcmp(name, "tap0") == 0 && prefix_len == 64)
                (scope == 0 ? s.global : s.link).emplace_back(hex, flags);
        fclose(f);
    }
    if (FILE *f = fopen("/proc/self/net/ipv6_route", "r")) {
        char line[256];
        while (fgets(line, sizeof line, f) != nullptr) {
            char dst[33], src[33], gw[33], name[32];
            unsigned dst_len, src_len, metric, refs, use, flags;
            if (sscanf(line, "%32s %x %32s %x %32s %x %x %x %x %31s", dst, &dst_len, src, &src_len, gw, &metric,
                       &refs, &use, &flags, name) == 10 &&
                dst_len == 0 && strcmp(name, "tap0") == 0)
                s.default_routes.emplace_back(gw, flags);
        }
        fclose(f);
    }
    return s;
}

// The state as a child of the guest's namespace hands it back: one line
// per entry, "<kind> <hex> <flags>".
std::string encode(const Ipv6State &s)
{
    std::string text;
    auto add = [&](const char *kind, const std::vector<std::pair<std::string, unsigned>> &list) {
        for (const auto &[hex, flags] : list)
            text += std::string(kind) + " " + hex + " " + std::to_string(flags) + "\n";
    };
    add("global", s.global);
    add("link", s.link);
    add("route", s.default_routes);
    return text;
}

Ipv6State decode(const std::string &text)
{
    Ipv6State s;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            break;
        char kind[16], hex[33];
        unsigned flags;
        if (sscanf(text.substr(pos, end - pos).c_str(), "%15s %32s %u", kind, hex, &flags) == 3) {
            std::string k = kind;
            (k == "global" ? s.global : k == "link" ? s.link : s.default_routes).emplace_back(hex, flags);
        }
        pos = end + 1;
    }
    return s;
}

// The guest's state now, from a child that has joined its namespace.
Ipv6State guest_state(const Guest &guest)
{
    FnResult r = guest.run_fn([](std::string &out) {
        out = encode(read_state());
        return 0;
    });
    return decode(r.out);
}

// One connection attempt to [fd00::2]:PORT, bounded: the reply to "ping",
// or "" when it failed.
std::string ask_host(int timeout_ms = 5000)
{
    int fd = e2e::tcp_connect("fd00::2", PORT, e2e::ms(timeout_ms));
    if (fd < 0)
        return "";
    std::string reply;
    if (e2e::write_all(fd, "ping", 4, 5s)) {
        shutdown(fd, SHUT_WR);
        reply = e2e::read_all(fd, 5s, 64);
    }
    close(fd);
    return reply;
}

// A server on the host side's ::1 that answers each of count connections
// with "pong:" and what it read; listening when this returns.
pid_t spawn_server(HostNetns &host, int count)
{
    pid_t pid = host.spawn_fn([count](std::string &) {
        int l = e2e::tcp_listen("::1", PORT);
        if (l < 0)
            return 1;
        for (int i = 0; i < count; i++) {
            int c = e2e::accept_one(l, 30s);
            if (c < 0)
                return 2;
            std::string got = e2e::read_all(c, 5s, 64);
            std::string reply = "pong:" + got;
            e2e::write_all(c, reply.data(), reply.size());
            close(c);
        }
        return 0;
    });
    e2e::wait_until(
        [&] { return !host.run({"ss", "-Hltn", "sport = :" + std::to_string(PORT)}).out.empty(); }, 10s);
    return pid;
}

e2e::TapwardenSetup as(std::optional<uid_t> user)
{
    e2e::TapwardenSetup setup;
    setup.as_user = user;
    return setup;
}

const char *const ROUTER = "fe800000000000000000000000000002";

TEST(ConfigureIpv6, UsableAtTheReadyByteAndAfterTheRouterAdvertisement)
{
    struct Case {
        const char *name;
        std::optional<uid_t> user;
        std::vector<std::string> args;
        const char *want;  // the address; null: the kernel's link-local identifier in fd00::/64
    };
    const std::vector<Case> cases = {
        {"root", std::nullopt, {}, nullptr},
        {"root, given MAC", std::nullopt, {"--macaddress=de:ad:be:ef:00:01"}, "fd00000000000000dcadbefffeef0001"},
        {"nobody", NOBODY, {}, nullptr},
        {"nobody, given MAC", NOBODY, {"--macaddress=02:00:00:00:00:07"}, "fd00000000000000000000fffe000007"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HostNetns host;
        Guest guest(c.user);
        ASSERT_GT(guest.pid(), 0);
        pid_t server = spawn_server(host, 2);
        std::vector<std::string> args = {"-c", "-6"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(std::to_string(guest.pid()));
        args.push_back("tap0");
        Tapwarden tw(host, args, as(c.user));
        ASSERT_TRUE(tw.wait_ready()) << tw.err();

        // Right after the ready byte: the state, then one attempt.
        FnResult at_ready = guest.run_fn([](std::string &out) {
            out = encode(read_state());
            out += "reply " + ask_host() + "\n";
            return 0;
        });
        ASSERT_EQ(at_ready.status, 0);
        EXPECT_NE(at_ready.out.find("reply pong:ping\n"), std::string::npos) << at_ready.out;
        const Ipv6State s = decode(at_ready.out);
        ASSERT_EQ(s.global.size(), 1u) << at_ready.out;
        std::string want = c.want != nullptr ? c.want : "";
        if (c.want == nullptr && s.link.size() == 1)
            want = "fd00000000000000" + s.link[0].first.substr(16);
        EXPECT_EQ(s.global[0].first, want) << at_ready.out;
        EXPECT_NE(s.global[0].second & IFA_NODAD, 0u);
        EXPECT_EQ(s.global[0].second & IFA_TENTATIVE, 0u);
        ASSERT_EQ(s.default_routes.size(), 1u) << at_ready.out;
        EXPECT_EQ(s.default_routes[0].first, ROUTER);

        // The advertisement (solicited once the kernel's link-local address
        // has passed its check, a second or two on) takes the route over and
        // gives it a lifetime; it adds neither a route nor an address.
        Ipv6State later;
        EXPECT_TRUE(e2e::wait_until(
            [&] {
                later = guest_state(guest);
                return later.default_routes.size() == 1 && (later.default_routes[0].second & ROUTE_EXPIRES) != 0;
            },
            20s))
            << encode(later);
        // SLAAC, which ran on the same advertisement, formed no other address.
        ASSERT_EQ(later.global.size(), 1u) << encode(later);
        EXPECT_EQ(later.global[0].first, s.global[0].first);
        EXPECT_EQ(later.global[0].second & IFA_TENTATIVE, 0u);
        ASSERT_EQ(later.default_routes.size(), 1u) << encode(later);
        EXPECT_EQ(later.default_routes[0].first, ROUTER);
        FnResult again = guest.run_fn([](std::string &out) {
            out = ask_host();
            return 0;
        });
        EXPECT_EQ(again.out, "pong:ping");
        EXPECT_EQ(e2e::wait_pid(server, 10s), 0);
        EXPECT_EQ(tw.stop(), 0);
    }
}

// A namespace whose new devices have IPv6 disabled: the device gets no IPv6
// and the engine is served as it always was there, IPv4 included.
TEST(ConfigureIpv6, NamespaceWithoutIpv6IsServedWithoutIt)
{
    for (std::optional<uid_t> user : {std::optional<uid_t>(), std::optional<uid_t>(NOBODY)}) {
        SCOPED_TRACE(user ? "as nobody" : "as root");
        HostNetns host;
        Guest guest(user);
        ASSERT_EQ(guest.run({"sh", "-c", "echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6"}).status, 0);
        Tapwarden tw(host, {"-c", "-6", std::to_string(guest.pid()), "tap0"}, as(user));
        ASSERT_TRUE(tw.wait_ready()) << tw.err();
        EXPECT_EQ(guest.run({"ip", "-6", "addr", "show", "dev", "tap0"}).out, "");
        EXPECT_NE(guest.run({"ip", "-4", "addr", "show", "dev", "tap0"}).out.find("10.0.2.100/24"), std::string::npos);
        EXPECT_EQ(tw.stop(), 0);
        EXPECT_EQ(tw.err().find("cannot set device IPv6 address"), std::string::npos) << tw.err();
    }
}

}  // namespace
