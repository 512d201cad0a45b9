// IPv6 port forwards through the control socket of the real program: host
// addresses on the host side's IPv6 loopback and wildcard, guest servers on
// the guest's own IPv6 address, "::" beside "0.0.0.0" on one port, TCP and
// UDP, the list document and removal by id.
#include <gtest/gtest.h>

#include <thread>

#include "api_helpers.hpp"

namespace {

using namespace api_e2e;

// A payload whose every position differs from its neighbours, so that a
// lost or repeated segment shows.
std::string pattern(size_t size)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// With IPv6 on, a forward from the host side's IPv6 loopback to the
// guest's own IPv6 address reaches servers that listen there only.
TEST(ApiIpv6E2e, ForwardToTheGuestsIpv6AddressCarriesTcpAndUdp)
{
    ApiServed a({"-6"}, "v6");
    ASSERT_TRUE(a.s.tw->wait_ready()) << a.s.tw->err();
    const std::string guest6 = e2e::guest_ipv6_address(a.s.guest);
    ASSERT_FALSE(guest6.empty());
    guest_tcp_echo(a.s.guest, a.s.tw->exit_pipe(), guest6, 8000, "tcp6:");
    guest_udp_echo(a.s.guest, a.s.tw->exit_pipe(), guest6, 5300, "udp6:");

    EXPECT_EQ(a.call(add_request(R"({"proto":"tcp","host_addr":"::1","host_port":18080,"guest_addr":")" + guest6 +
                                 R"(","guest_port":8000})")),
              added(1));
    EXPECT_EQ(a.call(add_request(R"({"proto":"udp","host_addr":"[::1]","host_port":15300,"guest_addr":"[)" + guest6 +
                                 R"(]","guest_port":5300})")),
              added(2));
    const std::string big = pattern(1 << 20);
    const std::string echoed = host_tcp_exchange_at(a.s.host, "::1", 18080, big, 20s);
    EXPECT_EQ(echoed.size(), big.size() + 5);
    EXPECT_TRUE(echoed == "tcp6:" + big);
    EXPECT_EQ(host_udp_exchange_at(a.s.host, "::1", 15300, "ping"), "udp6:ping");
    EXPECT_EQ(host_udp_exchange_at(a.s.host, "::1", 15300, std::string(1200, 'u')), "udp6:" + std::string(1200, 'u'));
    // Nothing listens on the IPv4 side of those ports.
    EXPECT_TRUE(host_tcp_refused(a.s.host, 18080));
    EXPECT_EQ(a.call(LIST_REQUEST),
              R"({"entries":[{"id":1,"proto":"tcp","host_addr":"::1","host_port":18080,"guest_addr":")" + guest6 +
                  R"(","guest_port":8000},{"id":2,"proto":"udp","host_addr":"::1","host_port":15300,"guest_addr":")" +
                  guest6 + R"(","guest_port":5300}]})");

    EXPECT_EQ(a.call(remove_request("1")), REMOVED);
    EXPECT_TRUE(host_tcp_refused_at(a.s.host, "::1", 18080));
    EXPECT_EQ(host_udp_exchange_at(a.s.host, "::1", 15300, "still"), "udp6:still");
    EXPECT_EQ(a.call(remove_request("2")), REMOVED);
    EXPECT_EQ(host_udp_exchange_at(a.s.host, "::1", 15300, "gone", 10), "");
    // The ports are free at once: the same forward is taken again.
    EXPECT_EQ(a.call(add_request(R"({"proto":"tcp","host_addr":"::1","host_port":18080,"guest_addr":")" + guest6 +
                                 R"(","guest_port":8000})")),
              added(3));
    EXPECT_EQ(host_tcp_exchange_at(a.s.host, "::1", 18080, "again"), "tcp6:again");

    // From the host side's IPv4 loopback to the same IPv6-only servers.
    EXPECT_EQ(a.call(add_request(R"({"proto":"tcp","host_addr":"127.0.0.1","host_port":18090,"guest_addr":")" +
                                 guest6 + R"(","guest_port":8000})")),
              added(4));
    EXPECT_EQ(a.call(add_request(R"({"proto":"udp","host_addr":"127.0.0.1","host_port":15390,"guest_addr":")" +
                                 guest6 + R"(","guest_port":5300})")),
              added(5));
    const std::string via4 = host_tcp_exchange(a.s.host, 18090, big, 20s);
    EXPECT_EQ(via4.size(), big.size() + 5);
    EXPECT_TRUE(via4 == "tcp6:" + big);
    EXPECT_EQ(host_udp_exchange(a.s.host, 15390, "ping4"), "udp6:ping4");
    EXPECT_EQ(a.call(remove_request("4")), REMOVED);
    EXPECT_EQ(a.call(remove_request("5")), REMOVED);
    EXPECT_TRUE(host_tcp_refused(a.s.host, 18090));
    EXPECT_EQ(host_udp_exchange(a.s.host, 15390, "gone", 10), "");
    EXPECT_EQ(a.s.tw->stop(), 0);
}

// "::" and "0.0.0.0" on one port at once: each family reaches the server
// its forward names, and removing one leaves the other working.
TEST(ApiIpv6E2e, WildcardsOfBothFamiliesShareAPort)
{
    ApiServed a({"-6"}, "v6");
    ASSERT_TRUE(a.s.tw->wait_ready()) << a.s.tw->err();
    const std::string guest6 = e2e::guest_ipv6_address(a.s.guest);
    ASSERT_FALSE(guest6.empty());
    guest_tcp_echo(a.s.guest, a.s.tw->exit_pipe(), "10.0.2.100", 8000, "via4:");
    guest_tcp_echo(a.s.guest, a.s.tw->exit_pipe(), guest6, 8000, "via6:");

    struct Step {
        const char *what;
        std::string request;
        std::string reply;
        std::string on_v4;  // what a client on 127.0.0.1 gets ("" refused)
        std::string on_v6;  // the same on [::1]
    };
    const std::string v4 = add_request(R"({"proto":"tcp","host_addr":"0.0.0.0","host_port":18000,"guest_port":8000})");
    const std::string v6 = add_request(R"({"proto":"tcp","host_addr":"::","host_port":18000,"guest_addr":")" + guest6 +
                                       R"(","guest_port":8000})");
    const std::vector<Step> steps = {
        {"IPv4 wildcard", v4, added(1), "via4:", ""},
        {"IPv6 wildcard beside it", v6, added(2), "via4:", "via6:"},
        {"remove the IPv4 one", remove_request("1"), REMOVED, "", "via6:"},
        {"IPv4 again", v4, added(3), "via4:", "via6:"},
        {"remove the IPv6 one", remove_request("2"), REMOVED, "via4:", ""},
        {"IPv6 again", v6, added(4), "via4:", "via6:"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(a.call(step.request), step.reply);
        if (step.on_v4.empty())
            EXPECT_TRUE(host_tcp_refused(a.s.host, 18000));
        else
            EXPECT_EQ(host_tcp_exchange(a.s.host, 18000, "x"), step.on_v4 + "x");
        if (step.on_v6.empty())
            EXPECT_TRUE(host_tcp_refused_at(a.s.host, "::1", 18000));
        else
            EXPECT_EQ(host_tcp_exchange_at(a.s.host, "::1", 18000, "y"), step.on_v6 + "y");
    }
    EXPECT_EQ(a.call(LIST_REQUEST),
              R"({"entries":[{"id":3,"proto":"tcp","host_addr":"0.0.0.0","host_port":18000,"guest_addr":"10.0.2.100","guest_port":8000},)"
              R"({"id":4,"proto":"tcp","host_addr":"::","host_port":18000,"guest_addr":")" +
                  guest6 + R"(","guest_port":8000}]})");
    EXPECT_EQ(a.s.tw->stop(), 0);
}

// Without IPv6 in the namespace, a forward from the host side's IPv6
// loopback reaches the guest's recommended IPv4 address, its default; the
// bracketed and the bare form are the same address.
TEST(ApiIpv6E2e, Ipv6HostAddressToTheDefaultIpv4Guest)
{
    ApiServed a({}, "v6");
    ASSERT_TRUE(a.s.tw->wait_ready()) << a.s.tw->err();
    guest_tcp_echo(a.s.guest, a.s.tw->exit_pipe(), "0.0.0.0", 8000, "tcp:");
    guest_udp_echo(a.s.guest, a.s.tw->exit_pipe(), "0.0.0.0", 5300, "udp:");
    EXPECT_EQ(a.call(add_request(R"({"proto":"tcp","host_addr":"[::1]","host_port":18080,"guest_port":8000})")),
              added(1));
    EXPECT_EQ(a.call(add_request(R"({"proto":"udp","host_addr":"::1","host_port":15300,"guest_port":5300})")),
              added(2));
    const std::string big = pattern(1 << 20);
    const std::string echoed = host_tcp_exchange_at(a.s.host, "::1", 18080, big, 20s);
    EXPECT_EQ(echoed.size(), big.size() + 4);
    EXPECT_TRUE(echoed == "tcp:" + big);
    // Several connections at once, each whole: threads inside one child on
    // the host side (forking from several threads of the test could leave
    // a child stuck on a lock another thread held).
    e2e::FnResult together = a.s.host.run_fn(
        [](std::string &out) {
            std::vector<std::string> got(8);
            std::vector<std::thread> clients;
            for (size_t i = 0; i < got.size(); i++) {
                clients.emplace_back([&got, i] {
                    const std::string message = pattern(100000 + i);
                    for (int attempt = 0; attempt < 20 && got[i].empty(); attempt++) {
                        int fd = e2e::tcp_connect("::1", 18080, 2s);
                        if (fd < 0) {
                            std::this_thread::sleep_for(100ms);
                            continue;
                        }
                        e2e::write_all(fd, message.data(), message.size(), 10s);
                        shutdown(fd, SHUT_WR);
                        got[i] = e2e::read_all(fd, 10s);
                        close(fd);
                    }
                });
            }
            for (auto &t : clients)
                t.join();
            int whole = 0;
            for (size_t i = 0; i < got.size(); i++)
                whole += got[i] == "tcp:" + pattern(100000 + i) ? 1 : 0;
            out = std::to_string(whole);
            return 0;
        },
        60s);
    EXPECT_EQ(together.out, "8");
    EXPECT_EQ(host_udp_exchange_at(a.s.host, "::1", 15300, "ping"), "udp:ping");
    EXPECT_EQ(host_udp_exchange_at(a.s.host, "::1", 15300, std::string(1400, 'd')), "udp:" + std::string(1400, 'd'));
    EXPECT_EQ(a.call(LIST_REQUEST),
              R"({"entries":[{"id":1,"proto":"tcp","host_addr":"::1","host_port":18080,"guest_addr":"10.0.2.100","guest_port":8000},)"
              R"({"id":2,"proto":"udp","host_addr":"::1","host_port":15300,"guest_addr":"10.0.2.100","guest_port":5300}]})");
    const int fds_in_use = settled_fd_count(a.s.tw->pid());
    EXPECT_EQ(a.call(remove_request("1")), REMOVED);
    EXPECT_EQ(a.call(remove_request("2")), REMOVED);
    EXPECT_TRUE(host_tcp_refused_at(a.s.host, "::1", 18080));
    EXPECT_EQ(host_udp_exchange_at(a.s.host, "::1", 15300, "gone", 10), "");
    // Every socket of each forward is closed (on the flow path one each,
    // the path's listening socket; a relay's and libslirp's for a forward
    // that libslirp carries).
    EXPECT_TRUE(e2e::wait_until([&] { return settled_fd_count(a.s.tw->pid()) <= fds_in_use - 2; }, 5s))
        << fds_in_use << " -> " << e2e::fd_count(a.s.tw->pid());
    EXPECT_EQ(a.call(add_request(R"({"proto":"tcp","host_addr":"::1","host_port":18080,"guest_port":8000})")),
              added(3));
    EXPECT_EQ(host_tcp_exchange_at(a.s.host, "::1", 18080, "again"), "tcp:again");
    EXPECT_EQ(a.s.tw->stop(), 0);
}

// "::" and "0.0.0.0" on one port, both to the guest's IPv4 address: a
// client on 127.0.0.1 and one on [::1] both reach the guest, TCP and UDP,
// and removing either leaves the other working.
TEST(ApiIpv6E2e, WildcardsOfBothFamiliesToOneIpv4Guest)
{
    ApiServed a({}, "v6");
    ASSERT_TRUE(a.s.tw->wait_ready()) << a.s.tw->err();
    guest_tcp_echo(a.s.guest, a.s.tw->exit_pipe(), "0.0.0.0", 8000, "tcp:");
    guest_udp_echo(a.s.guest, a.s.tw->exit_pipe(), "0.0.0.0", 5300, "udp:");
    int next_id = 1;
    for (const char *proto : {"tcp", "udp"}) {
        SCOPED_TRACE(proto);
        const bool udp = std::string(proto) == "udp";
        const int port = udp ? 15300 : 18000;
        const std::string args = std::string(R"({"proto":")") + proto + R"(","host_port":)" + std::to_string(port) +
                                 R"(,"guest_port":)" + (udp ? "5300" : "8000");
        auto reaches = [&](const std::string &addr) {
            return udp ? host_udp_exchange_at(a.s.host, addr, port, "u", 15) == "udp:u"
                       : host_tcp_exchange_at(a.s.host, addr, port, "t", 3s) == "tcp:t";
        };
        const int v4 = next_id++;
        EXPECT_EQ(a.call(add_request(args + R"(,"host_addr":"0.0.0.0"})")), added(v4));
        const int v6 = next_id++;
        EXPECT_EQ(a.call(add_request(args + R"(,"host_addr":"::"})")), added(v6));
        EXPECT_TRUE(reaches("127.0.0.1"));
        EXPECT_TRUE(reaches("::1"));
        EXPECT_EQ(a.call(remove_request(std::to_string(v4))), REMOVED);
        EXPECT_FALSE(reaches("127.0.0.1"));
        EXPECT_TRUE(reaches("::1"));
        const int v4_again = next_id++;
        EXPECT_EQ(a.call(add_request(args + R"(,"host_addr":"0.0.0.0"})")), added(v4_again));
        EXPECT_EQ(a.call(remove_request(std::to_string(v6))), REMOVED);
        EXPECT_TRUE(reaches("127.0.0.1"));
        EXPECT_FALSE(reaches("::1"));
    }
    EXPECT_EQ(a.s.tw->stop(), 0);
}

// A relayed forward goes on working inside the sandbox and under the
// seccomp filter, which are in place before the first forward is added.
TEST(ApiIpv6E2e, RelayedForwardWorksConfined)
{
    ApiServed a({"--enable-sandbox", "--enable-seccomp"}, "v6");
    ASSERT_TRUE(a.s.tw->wait_ready()) << a.s.tw->err();
    guest_tcp_echo(a.s.guest, a.s.tw->exit_pipe(), "0.0.0.0", 8000, "tcp:");
    guest_udp_echo(a.s.guest, a.s.tw->exit_pipe(), "0.0.0.0", 5300, "udp:");
    EXPECT_EQ(a.call(add_request(R"({"proto":"tcp","host_addr":"::","host_port":18080,"guest_port":8000})")),
              added(1));
    EXPECT_EQ(a.call(add_request(R"({"proto":"udp","host_addr":"::","host_port":15300,"guest_port":5300})")),
              added(2));
    EXPECT_EQ(host_tcp_exchange_at(a.s.host, "::1", 18080, "confined"), "tcp:confined");
    EXPECT_EQ(host_udp_exchange_at(a.s.host, "::1", 15300, "confined"), "udp:confined");
    EXPECT_EQ(a.call(remove_request("1")), REMOVED);
    EXPECT_TRUE(host_tcp_refused_at(a.s.host, "::1", 18080));
    EXPECT_EQ(a.s.tw->stop(), 0);
}

}  // namespace
