// DNS and the destinations libslirp used to hold a socket for, on the UDP
// flow path: queries to the DNS address over IPv4 and IPv6 are answered by
// the resolver of the program's resolv.conf (a responder of the test's own
// on the host side's loopback), from the DNS address, and by nothing with
// the DNS disabled; twenty thousand queries and a set of link-local flows
// stay on the bounded table, under 1 KiB of the engine's memory each, with
// every other service working; and a datagram to a destination the host
// side cannot reach gets the error a router sends, after one datagram.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api_helpers.hpp"
#include "engine_helpers.hpp"

namespace {

using namespace engine_e2e;
using namespace api_e2e;
using e2e::FnResult;
using e2e::RunResult;

const unsigned char ANSWER_ADDR[4] = {192, 0, 2, 77};

// Builds without the flow path have no --enable-slirp-udp to leave it.
bool flow_path_built()
{
    static const bool known = e2e::run_tapwarden({"--help"}).out.find("--enable-slirp-udp") != std::string::npos;
    return known;
}

// A DNS responder on the host side's 127.0.0.1:53 and, with v6, ::1:53:
// every query gets one A record 192.0.2.77 (dns_a_answer), until 120 s
// pass without one.
void spawn_dns_server(Served &s, bool v6)
{
    s.spawn_host([v6](std::string &) {
        std::vector<int> fds = {e2e::udp_socket("127.0.0.1", 53)};
        if (v6)
            fds.push_back(e2e::udp_socket("::1", 53));
        std::vector<pollfd> p;
        for (int fd : fds) {
            if (fd < 0)
                return 1;
            int big = 8 << 20;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
            p.push_back({fd, POLLIN, 0});
        }
        for (;;) {
            if (poll(p.data(), p.size(), 120000) <= 0)
                return 0;
            for (const pollfd &q : p) {
                if (!(q.revents & POLLIN))
                    continue;
                unsigned char query[512];
                sockaddr_storage from{};
                socklen_t len = sizeof from;
                ssize_t n = recvfrom(q.fd, query, sizeof query, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
                if (n < 12)
                    continue;
                std::string a = dns_a_answer(query, static_cast<size_t>(n), ANSWER_ADDR);
                sendto(q.fd, a.data(), a.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
            }
        }
    });
}

// From the guest: one A query to addr:53 on an unconnected socket, sent up
// to three times a second apart. Returns "FROM PORT whole" where FROM:PORT
// sent the responder's answer byte for byte, "FROM PORT other" for any
// other datagram, or "no answer".
std::string guest_dns(const Served &s, const std::string &addr)
{
    FnResult r = s.guest.run_fn(
        [&](std::string &out) {
            sockaddr_storage to{};
            socklen_t len = 0;
            if (!e2e::parse_addr(addr, 53, &to, &len))
                return 1;
            int u = socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const unsigned char q[] = {0x4a, 0x21, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 9, 't', 'a', 'p', 'w', 'a',
                                       'r', 'd', 'e', 'n', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
            const std::string want = dns_a_answer(q, sizeof q, ANSWER_ADDR);
            out = "no answer";
            for (int i = 0; i < 3; i++) {
                sendto(u, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&to), len);
                pollfd p{u, POLLIN, 0};
                if (poll(&p, 1, 1000) != 1)
                    continue;
                char a[512];
                sockaddr_storage from{};
                socklen_t flen = sizeof from;
                ssize_t n = recvfrom(u, a, sizeof a, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &flen);
                if (n < 0)
                    continue;
                char host[NI_MAXHOST] = {}, port[NI_MAXSERV] = {};
                getnameinfo(reinterpret_cast<sockaddr *>(&from), flen, host, sizeof host, port, sizeof port,
                            NI_NUMERICHOST | NI_NUMERICSERV);
                out = std::string(host) + " " + port + (std::string(a, static_cast<size_t>(n)) == want ? " whole" : " other");
                break;
            }
            return 0;
        },
        20s);
    return r.out;
}

TEST(UdpDns, QueriesToTheDnsAddressAreAnsweredFromItOverBothFamilies)
{
    if (!flow_path_built())
        GTEST_SKIP() << "this build has no UDP flow path";
    Served s({"-c", "-6"}, "nameserver 127.0.0.1\nnameserver ::1\n");
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
    ASSERT_FALSE(e2e::guest_ipv6_address(s.guest).empty());
    spawn_dns_server(s, true);
    EXPECT_EQ(guest_dns(s, "10.0.2.3"), "10.0.2.3 53 whole");
    EXPECT_EQ(guest_dns(s, "fd00::3"), "fd00::3 53 whole");
    EXPECT_EQ(s.tw->stop(), 0);
}

TEST(UdpDns, WithTheDnsDisabledNothingAnswers)
{
    if (!flow_path_built())
        GTEST_SKIP() << "this build has no UDP flow path";
    // The resolver is there and answers, but is not asked.
    Served s({"-c", "-6", "--disable-dns"}, "nameserver 127.0.0.1\n");
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
    ASSERT_FALSE(e2e::guest_ipv6_address(s.guest).empty());
    spawn_dns_server(s, false);
    EXPECT_EQ(guest_dns(s, "10.0.2.3"), "no answer");
    EXPECT_EQ(guest_dns(s, "fd00::3"), "no answer");
    EXPECT_EQ(s.tw->stop(), 0);
}

// From the guest: tests/tools/udp_flows in mode to addr:port, count flows
// from first_port on.
RunResult guest_flows(const Served &s, const char *mode, const std::string &addr, int port, int count,
                      int first_port)
{
    return s.guest.run({e2e::tool_path("udp_flows"), mode, addr, std::to_string(port), std::to_string(count),
                        std::to_string(first_port)},
                       120s);
}

TEST(UdpDns, TwentyThousandQueriesAndLinkLocalFlowsStayUnderAKibibyteEach)
{
    if (!flow_path_built())
        GTEST_SKIP() << "this build has no UDP flow path";
    descriptor_limit_at_least(20000 + 1024);
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    const int QUERIES = static_cast<int>(std::min<rlim_t>(20000, rl.rlim_cur > 1024 ? rl.rlim_cur - 1024 : 0));
    if (QUERIES < 1000)
        GTEST_SKIP() << "the descriptor limit is " << rl.rlim_cur;
    constexpr int LINK_LOCAL = 2000;
    std::string path = socket_path("udpdns");
    Served s({"-c", "-6", "--api-socket=" + path}, "nameserver 127.0.0.1\n");
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
    ASSERT_FALSE(e2e::guest_ipv6_address(s.guest).empty());
    const pid_t pid = s.tw->pid();
    spawn_dns_server(s, false);
    // The path's buffers are touched once before the count starts.
    RunResult warm = guest_flows(s, "dns", "10.0.2.3", 53, 200, 10000);
    ASSERT_EQ(warm.status, 0) << warm.out << warm.err;
    const int sockets0 = socket_count(pid);
    const long rss0 = vm_rss_kb(pid);

    // Every query from a port of its own, each answered byte for byte as
    // the responder answered it, from the DNS address (the tool's sockets
    // are connected to it).
    RunResult q = guest_flows(s, "dns", "10.0.2.3", 53, QUERIES, 20000);
    EXPECT_EQ(q.status, 0) << q.out << q.err;
    // UDP between link-local addresses, from ports of their own.
    RunResult ll = guest_flows(s, "send", "fe80::2%tap0", 9, LINK_LOCAL, 45000);
    EXPECT_EQ(ll.status, 0) << ll.out << ll.err;
    const int sockets = socket_count(pid);
    const long rss = vm_rss_kb(pid);
    // The queries are held on the table (they have not expired yet); the
    // link-local flows hold no socket (libslirp held one each).
    EXPECT_GE(sockets - sockets0, QUERIES * 99 / 100) << sockets0 << " sockets before, " << sockets << " after";
    EXPECT_LE(sockets - sockets0, QUERIES + 64) << sockets0 << " sockets before, " << sockets << " after";
    const double per_flow = static_cast<double>(rss - rss0) * 1024.0 / (QUERIES + LINK_LOCAL);
    printf("[ figures  ] %d DNS queries and %d link-local flows: %ld -> %ld kB resident, %.0f bytes per flow, "
           "%d sockets more\n",
           QUERIES, LINK_LOCAL, rss0, rss, per_flow, sockets - sockets0);
    EXPECT_LT(per_flow, 1024.0);

    // DNS goes on answering, and so does everything else: TCP through the
    // gateway, ping, the control socket.
    EXPECT_EQ(guest_dns(s, "10.0.2.3"), "10.0.2.3 53 whole");
    pid_t tcp_server = spawn_tcp_hello_server(s, 5001);
    EXPECT_EQ(tcp_hello_from_guest(s, 5001).out, "tcp:hello");
    EXPECT_EQ(e2e::wait_pid(tcp_server, 10s), 0);
    RunResult ping = s.guest.run({"busybox", "ping", "-c", "1", "-W", "5", "10.0.2.2"}, 20s);
    EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
    EXPECT_EQ(api_call(path, LIST_REQUEST), R"({"entries":[]})");
    EXPECT_EQ(s.tw->stop(), 0);
}

// ---------------------------------------------------------------------------
// A destination the host side cannot reach. The private host namespace has
// only its loopback: anything else has no route, and the test adds routes
// that make some addresses unreachable or prohibited, and a filter that
// refuses sends to others (routed to the loopback, where nothing leaves).

void add_refusals(e2e::HostNetns &host)
{
    const std::vector<std::vector<std::string>> cmds = {
        {"ip", "route", "add", "unreachable", "198.51.100.0/24"},
        {"ip", "route", "add", "prohibit", "203.0.113.0/24"},
        {"ip", "route", "add", "100.64.0.0/24", "dev", "lo"},
        {"ip", "-6", "route", "add", "unreachable", "2001:db8:1::/48"},
        {"ip", "-6", "route", "add", "prohibit", "2001:db8:2::/48"},
        {"ip", "-6", "route", "add", "2001:db8:ff::/48", "dev", "lo"},
        {"nft", "add table inet refuse; "
                "add chain inet refuse out { type filter hook output priority 0; }; "
                "add rule inet refuse out ip daddr 100.64.0.0/24 drop; "
                "add rule inet refuse out ip6 daddr 2001:db8:ff::/48 drop"},
    };
    for (const auto &cmd : cmds) {
        RunResult r = host.run(cmd);
        EXPECT_EQ(r.status, 0) << cmd[0] << " " << cmd[1] << ": " << r.err;
    }
}

// From the guest: one datagram to addr:port on a connected socket with
// IP_RECVERR (IPV6_RECVERR); the error its next call reports (waiting 5 s
// at most for one to come), 0 when none did.
int error_after_one(const Served &s, const std::string &addr, int port)
{
    FnResult r = s.guest.run_fn(
        [&](std::string &out) {
            addrinfo hints{}, *res = nullptr;
            hints.ai_flags = AI_NUMERICHOST;
            hints.ai_socktype = SOCK_DGRAM;
            if (getaddrinfo(addr.c_str(), std::to_string(port).c_str(), &hints, &res) != 0)
                return 1;
            int u = socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int one = 1;
            if (res->ai_family == AF_INET)
                setsockopt(u, IPPROTO_IP, IP_RECVERR, &one, sizeof one);
            else
                setsockopt(u, IPPROTO_IPV6, IPV6_RECVERR, &one, sizeof one);
            int err = 0;
            if (connect(u, res->ai_addr, res->ai_addrlen) < 0 || send(u, "probe", 5, 0) < 0) {
                err = errno;
            } else {
                pollfd p{u, POLLIN, 0};
                poll(&p, 1, 5000);
                char buf[64];
                if (recv(u, buf, sizeof buf, MSG_DONTWAIT) < 0 && errno != EAGAIN)
                    err = errno;
            }
            freeaddrinfo(res);
            out = std::to_string(err);
            return 0;
        },
        20s);
    return r.status == 0 ? atoi(r.out.c_str()) : -1;
}

TEST(UdpUnreachable, OneDatagramToWhatTheHostCannotReachGetsTheRoutersError)
{
    if (!flow_path_built())
        GTEST_SKIP() << "this build has no UDP flow path";
    Served s({"-c", "-6"}, "nameserver 127.0.0.1\n", {}, add_refusals);
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
    ASSERT_FALSE(e2e::guest_ipv6_address(s.guest).empty());
    struct Case {
        const char *label;
        const char *addr;
        int port;
        int err;  // what the guest's socket reports
    };
    // An IPv4 "communication administratively prohibited" reads as
    // EHOSTUNREACH in the guest; ICMPv6's as EACCES.
    const Case cases[] = {
        {"no route", "192.0.2.1", 7, ENETUNREACH},
        {"an unreachable route", "198.51.100.1", 7, EHOSTUNREACH},
        {"a prohibiting route", "203.0.113.1", 7, EHOSTUNREACH},
        {"a send the host's filter refuses", "100.64.0.1", 7, EHOSTUNREACH},
        {"the DNS address at another port", "10.0.2.3", 5353, ENETUNREACH},
        {"no IPv6 route", "2001:db8::1", 7, ENETUNREACH},
        {"an unreachable IPv6 route", "2001:db8:1::1", 7, EHOSTUNREACH},
        {"a prohibiting IPv6 route", "2001:db8:2::1", 7, EACCES},
        {"an IPv6 send the host's filter refuses", "2001:db8:ff::1", 7, EACCES},
        {"a link-local address", "fe80::2%tap0", 7, ENETUNREACH},
        {"the IPv6 DNS address at another port", "fd00::3", 5353, ENETUNREACH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(error_after_one(s, c.addr, c.port), c.err) << strerror(c.err);
    }
    // The engine goes on: DNS still answers.
    spawn_dns_server(s, false);
    EXPECT_EQ(guest_dns(s, "10.0.2.3"), "10.0.2.3 53 whole");
    EXPECT_EQ(s.tw->stop(), 0);
}

}  // namespace
