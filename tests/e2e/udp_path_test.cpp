// UDP as the guest sees it, on the engine's UDP flow path and, where the
// program has the option, on libslirp's own UDP (--enable-slirp-udp):
// datagrams of every size arriving whole both ways over IPv4 and IPv6; the
// errors a connected socket in the guest gets for a closed port and for
// destinations a router on the host side cannot reach; port forwards whose
// host peers each get their own answers; DNS through the DNS address. And,
// on the flow path only: a guest that opens more flows than the table holds
// (the flows idle the longest go first), twenty thousand flows at once, and
// their expiry.
#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "api_helpers.hpp"
#include "engine_helpers.hpp"

namespace {

using namespace engine_e2e;
using namespace api_e2e;
using e2e::FnResult;
using e2e::RunResult;

constexpr int ECHO_PORT = 7301;     // the UDP echo on the host side's loopback
constexpr int CLOSED_PORT = 7302;   // nothing listens there
constexpr int PORT_ECHO = 7303;     // answers with the sender's port
constexpr int SILENT_PORT = 7304;   // takes datagrams, answers none
constexpr int FORWARD_PORT = 18302; // the host side of a port forward
constexpr int GUEST_PORT = 8302;    // the server in the guest behind it

bool slirp_udp_option_known()
{
    static const bool known = e2e::run_tapwarden({"--help"}).out.find("--enable-slirp-udp") != std::string::npos;
    return known;
}

struct UdpPath {
    const char *name;
    bool slirp_option;  // run with --enable-slirp-udp
};

void PrintTo(const UdpPath &p, std::ostream *os) { *os << p.name; }

const UdpPath PATHS[] = {{"FlowPath", false}, {"SlirpUdp", true}};

std::string path_name(const testing::TestParamInfo<UdpPath> &info) { return info.param.name; }

class UdpPathTest : public testing::TestWithParam<UdpPath> {
  protected:
    void SetUp() override
    {
        if (GetParam().slirp_option && !slirp_udp_option_known())
            GTEST_SKIP() << "this build has no --enable-slirp-udp";
    }
    // The options of the path, then extra.
    bool on_slirp() const { return GetParam().slirp_option; }
    std::vector<std::string> args(std::vector<std::string> extra = {}) const
    {
        if (GetParam().slirp_option)
            extra.insert(extra.begin(), "--enable-slirp-udp");
        return extra;
    }
};

// The bytes of a datagram of n bytes, different for every size.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 131 + n * 7 + (i >> 8)) & 0xff);
    return s;
}

// A UDP echo on the host side's addr:port: every datagram (up to 64 KiB)
// is answered with the same bytes, until the namespace goes.
void spawn_echo(Served &s, const std::string &addr, int port)
{
    s.spawn_host([addr, port](std::string &) {
        int u = e2e::udp_socket(addr, port);
        if (u < 0)
            return 1;
        std::vector<char> buf(65536);
        for (;;) {
            pollfd p{u, POLLIN, 0};
            if (poll(&p, 1, 120000) != 1)
                return 0;
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(u, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n >= 0)
                sendto(u, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    });
}

// From the guest: a datagram of n bytes to addr:port on a connected socket
// (sent again up to five times, a second apart); "whole" when the echo is
// the same bytes, else what came.
std::string guest_echo(const Served &s, const std::string &addr, int port, size_t n)
{
    FnResult r = s.guest.run_fn(
        [&](std::string &out) {
            sockaddr_storage to{};
            socklen_t len = 0;
            if (!e2e::parse_addr(addr, port, &to, &len))
                return 1;
            int u = socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (u < 0 || connect(u, reinterpret_cast<sockaddr *>(&to), len) < 0)
                return 2;
            const std::string sent = pattern(n);
            std::vector<char> buf(65536 + 1);
            out = "no answer";
            for (int i = 0; i < 5; i++) {
                if (send(u, sent.data(), sent.size(), 0) != static_cast<ssize_t>(sent.size())) {
                    out = "send: " + std::string(strerror(errno));
                    continue;
                }
                pollfd p{u, POLLIN, 0};
                if (poll(&p, 1, 1000) != 1)
                    continue;
                ssize_t got = recv(u, buf.data(), buf.size(), MSG_TRUNC);
                if (got == static_cast<ssize_t>(n) && memcmp(buf.data(), sent.data(), n) == 0) {
                    out = "whole";
                    break;
                }
                out = "got " + std::to_string(got) + " bytes";
            }
            return 0;
        },
        30s);
    return r.out;
}

TEST_P(UdpPathTest, DatagramsOfEverySizeArriveWholeBothWays)
{
    Served s(args({"-c", "-6"}));
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
    ASSERT_FALSE(e2e::guest_ipv6_address(s.guest).empty());
    spawn_echo(s, "127.0.0.1", ECHO_PORT);
    spawn_echo(s, "::1", ECHO_PORT);
    struct Case {
        const char *gateway;
        size_t n;
        bool slirp_too;  // libslirp carries it as well
    };
    // One byte, the most one 1500-byte frame holds, one the guest's kernel
    // cuts into fragments, and the largest datagram there is (libslirp
    // does not carry it over IPv6).
    const Case cases[] = {
        {"10.0.2.2", 1, true}, {"10.0.2.2", 1472, true}, {"10.0.2.2", 8000, true}, {"10.0.2.2", 65507, true},
        {"fd00::2", 1, true},  {"fd00::2", 1452, true},  {"fd00::2", 8000, true},  {"fd00::2", 65507, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.gateway) + " " + std::to_string(c.n) + " bytes");
        if (c.slirp_too || !on_slirp()) {
            EXPECT_EQ(guest_echo(s, c.gateway, ECHO_PORT, c.n), "whole");
        }
    }
    EXPECT_EQ(s.tw->stop(), 0);
}

// ---------------------------------------------------------------------------
// Runs of datagrams that a sender on either side hands its kernel as one
// (UDP_SEGMENT): with the TAP device's UDP segmentation offload, the
// guest's kernel hands the engine one super-frame per run and the engine
// hands the guest what the host socket coalesced as one; without it (a
// kernel before Linux 6.2, played by a preloaded library that refuses the
// request) everything goes datagram by datagram. Every datagram must
// arrive whole and once, along both paths. The sender pauses between runs
// so that no socket buffer overflows: loss is not what is tested.

// The program as it runs where the kernel has no UDP segmentation offload
// for TAP devices.
e2e::TapwardenSetup udp_offload_refused()
{
    e2e::TapwardenSetup setup;
    setup.wrapper = {"sh", "-c",
                     "ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" LD_PRELOAD=" +
                         e2e::tool_path("libno_udp_offload.so") + " exec \"$0\" \"$@\""};
    return setup;
}

// What the receiver of one segmented_run counted.
struct RunCount {
    unsigned long received = 0;
    unsigned long whole = 0;  // of the right size and bytes, each once
    std::string out;          // the receiver's output, for messages
};

// One run of tests/tools/udp_gso: count datagrams of size bytes in runs of
// segments, 2 ms apart, from the guest to the gateway's port (up), or from
// the host side's host:port to the guest (which asks for them first).
RunCount segmented_run(Served &s, bool up, const std::string &host, const std::string &gateway, int port, int size,
                       int count, int segments)
{
    const std::string tool = e2e::tool_path("udp_gso");
    std::string p = std::to_string(port), n = std::to_string(size), c = std::to_string(count),
                segs = std::to_string(segments);
    RunResult recv;
    if (up) {
        std::thread receiver([&] { recv = s.host.run({tool, "recv", host, p, n, c}, 60s); });
        std::this_thread::sleep_for(300ms);
        RunResult send = s.guest.run({tool, "send", gateway, p, n, c, segs, "2000"}, 60s);
        receiver.join();
        EXPECT_EQ(send.status, 0) << send.out << send.err;
    } else {
        pid_t server = s.spawn_host([tool, host, p, n, c, segs](std::string &) {
            execl(tool.c_str(), "udp_gso", "serve", host.c_str(), p.c_str(), n.c_str(), c.c_str(), segs.c_str(),
                  "2000", static_cast<char *>(nullptr));
            return 127;
        });
        recv = s.guest.run({tool, "fetch", gateway, p, n, c}, 60s);
        EXPECT_EQ(e2e::wait_pid(server, 30s), 0);
    }
    RunCount r;
    r.out = recv.out + recv.err;
    sscanf(recv.out.c_str(), "received=%lu whole=%lu", &r.received, &r.whole);
    return r;
}

TEST_P(UdpPathTest, SegmentedRunsArriveWholeBothWays)
{
    struct Case {
        const char *host;     // the receiver's or sender's address on the host side
        const char *gateway;  // the same as the guest sends to it
        int size, count, segments;
        bool up;              // the guest sends (else the host side does)
    };
    // Runs of one size, with a shorter last run, of small datagrams, and
    // (host to guest only: the guest's kernel takes no segment larger than
    // its MTU) of datagrams the engine must cut the run into and the frame
    // path then fragments.
    const Case cases[] = {
        {"127.0.0.1", "10.0.2.2", 1400, 400, 40, true}, {"127.0.0.1", "10.0.2.2", 1472, 95, 10, true},
        {"127.0.0.1", "10.0.2.2", 100, 640, 64, true},  {"::1", "fd00::2", 1400, 400, 40, true},
        {"::1", "fd00::2", 1452, 95, 10, true},         {"127.0.0.1", "10.0.2.2", 1400, 400, 40, false},
        {"127.0.0.1", "10.0.2.2", 1472, 95, 10, false}, {"127.0.0.1", "10.0.2.2", 100, 640, 64, false},
        {"::1", "fd00::2", 1400, 400, 40, false},       {"::1", "fd00::2", 1452, 95, 10, false},
        {"127.0.0.1", "10.0.2.2", 8000, 20, 5, false},  {"::1", "fd00::2", 8000, 20, 5, false},
    };
    for (bool offload : {true, false}) {
        SCOPED_TRACE(offload ? "UDP segmentation offload asked for" : "UDP segmentation offload refused");
        Served s(args({"-c", "-6"}), "", offload ? e2e::TapwardenSetup{} : udp_offload_refused());
        ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
        ASSERT_FALSE(e2e::guest_ipv6_address(s.guest).empty());
        // The device has the offload only where it was asked for, on the
        // flow path (and where the kernel has it: Linux 6.2 and later).
        RunResult k = s.guest.run({"ethtool", "-k", "tap0"});
        ASSERT_EQ(k.status, 0) << k.err;
        bool on = k.out.find("tx-udp-segmentation: on") != std::string::npos;
        if (!offload || on_slirp())
            EXPECT_FALSE(on) << k.out;
        else if (!on)
            printf("[ note     ] this kernel has no UDP segmentation offload for TAP devices\n");
        int port = 7400;
        for (const Case &c : cases) {
            port++;
            SCOPED_TRACE(std::string(c.up ? "guest -> " : "host -> guest from ") + c.host + ", " +
                         std::to_string(c.count) + " of " + std::to_string(c.size) + " bytes in runs of " +
                         std::to_string(c.segments));
            // A machine under load may overflow a socket buffer now and
            // then: a run short of datagrams is made again (twice at most),
            // but none may ever arrive broken or twice.
            RunCount r;
            for (int attempt = 0; attempt < 3 && r.whole != static_cast<unsigned long>(c.count); attempt++) {
                r = segmented_run(s, c.up, c.host, c.gateway, port + 100 * attempt, c.size, c.count, c.segments);
                EXPECT_EQ(r.received, r.whole) << r.out;
            }
            EXPECT_EQ(r.whole, static_cast<unsigned long>(c.count)) << r.out;
        }
        EXPECT_EQ(s.tw->stop(), 0);
    }
}

// Under 2 % loss on the guest's link each way (nft in the guest's
// namespace), runs of datagrams both ways: what arrives is whole and once,
// most of it arrives (a frame lost is a run of 40 lost with the offload),
// and the engine answers as before once the run is over. UDP has no
// retransmission: nothing more is owed.
TEST_P(UdpPathTest, SegmentedRunsUnderLossArriveWholeAndTheEngineGoesOn)
{
    // 500 runs each way: with 2 % of the frames dropped, some surely are.
    constexpr int COUNT = 20000;
    Served s(args({"-c"}));
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
    spawn_echo(s, "127.0.0.1", ECHO_PORT);
    RunResult nft = s.guest.run({"nft", LOSSY_LINK_NFT});
    ASSERT_EQ(nft.status, 0) << "nft: " << nft.err;
    for (bool up : {true, false}) {
        SCOPED_TRACE(up ? "guest -> host" : "host -> guest");
        RunCount r = segmented_run(s, up, "127.0.0.1", "10.0.2.2", up ? 7421 : 7422, 1400, COUNT, 40);
        EXPECT_EQ(r.received, r.whole) << r.out;
        EXPECT_GE(r.whole, COUNT * 8 / 10) << r.out;
        printf("[ figures  ] 2 %% loss, %s: %lu of %d datagrams arrived\n", up ? "guest -> host" : "host -> guest",
               r.whole, COUNT);
    }
    auto [in, out] = lossy_link_drops(s.guest);
    EXPECT_GT(in, 0);
    EXPECT_GT(out, 0);
    // The engine goes on: an exchange goes through (sent again while lost).
    EXPECT_EQ(guest_echo(s, "10.0.2.2", ECHO_PORT, 1000), "whole");
    EXPECT_EQ(s.tw->stop(), 0);
}

// ---------------------------------------------------------------------------
// Errors: a connected socket in the guest hears of a closed port as
// ECONNREFUSED, and, with IP_RECVERR, of a destination that cannot be
// reached as the unreachable error the host side's router reported. The
// router is a namespace of the test's own behind a veth pair: it forwards,
// has no route for 192.0.2.0/24 and 2001:db8:5::/48 (a net unreachable)
// and an unreachable route for 198.51.100.0/24 (a host unreachable).

// From the guest: datagrams to addr:port on a connected socket (IP_RECVERR
// or IPV6_RECVERR on when recverr) until the socket reports an error, at
// most five, a second apart. Returns that error, 0 when none came.
int guest_error(const Served &s, const std::string &addr, int port, bool recverr)
{
    FnResult r = s.guest.run_fn(
        [&](std::string &out) {
            sockaddr_storage to{};
            socklen_t len = 0;
            if (!e2e::parse_addr(addr, port, &to, &len))
                return 1;
            int u = socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int one = 1;
            if (recverr && to.ss_family == AF_INET)
                setsockopt(u, IPPROTO_IP, IP_RECVERR, &one, sizeof one);
            else if (recverr)
                setsockopt(u, IPPROTO_IPV6, IPV6_RECVERR, &one, sizeof one);
            int err = 0;
            if (u < 0 || connect(u, reinterpret_cast<sockaddr *>(&to), len) < 0)
                err = errno;
            for (int i = 0; i < 5 && err == 0; i++) {
                if (send(u, "probe", 5, 0) < 0) {
                    err = errno;
                    break;
                }
                pollfd p{u, POLLIN, 0};
                if (poll(&p, 1, 1000) != 1)
                    continue;
                char buf[64];
                if (recv(u, buf, sizeof buf, MSG_DONTWAIT) < 0 && errno != EAGAIN)
                    err = errno;
            }
            out = std::to_string(err);
            return 0;
        },
        30s);
    return r.status == 0 ? atoi(r.out.c_str()) : -1;
}

std::string errno_name(int err)
{
    switch (err) {
    case 0: return "no error";
    case ECONNREFUSED: return "ECONNREFUSED";
    case ENETUNREACH: return "ENETUNREACH";
    case EHOSTUNREACH: return "EHOSTUNREACH";
    case EMSGSIZE: return "EMSGSIZE";
    default: return "errno " + std::to_string(err);
    }
}

// The router namespace beside the host side and the routes to it.
void add_router(e2e::HostNetns &host, e2e::HostNetns &router)
{
    const std::vector<std::vector<std::string>> host_cmds = {
        {"ip", "link", "add", "rt0", "type", "veth", "peer", "name", "rt1", "netns", router.name()},
        {"ip", "addr", "add", "198.18.0.1/30", "dev", "rt0"},
        {"ip", "-6", "addr", "add", "fd77::1/64", "dev", "rt0", "nodad"},
        {"ip", "link", "set", "rt0", "up"},
        {"ip", "route", "add", "192.0.2.0/24", "via", "198.18.0.2"},
        {"ip", "route", "add", "198.51.100.0/24", "via", "198.18.0.2"},
        {"ip", "-6", "route", "add", "2001:db8:5::/48", "via", "fd77::2"},
    };
    const std::vector<std::vector<std::string>> router_cmds = {
        {"ip", "addr", "add", "198.18.0.2/30", "dev", "rt1"},
        {"ip", "-6", "addr", "add", "fd77::2/64", "dev", "rt1", "nodad"},
        {"ip", "link", "set", "rt1", "up"},
        {"sysctl", "-qw", "net.ipv4.ip_forward=1"},
        {"sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"},
        {"ip", "route", "add", "unreachable", "198.51.100.0/24"},
    };
    for (const auto &cmd : host_cmds) {
        RunResult r = host.run(cmd);
        EXPECT_EQ(r.status, 0) << cmd[0] << " " << cmd[1] << ": " << r.err;
    }
    for (const auto &cmd : router_cmds) {
        RunResult r = router.run(cmd);
        EXPECT_EQ(r.status, 0) << cmd[0] << " " << cmd[1] << ": " << r.err;
    }
}

TEST_P(UdpPathTest, ConnectedSocketsInTheGuestGetTheHostSidesErrors)
{
    e2e::HostNetns router;
    Served s(args({"-c", "-6"}), "", {}, [&](e2e::HostNetns &host) { add_router(host, router); });
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
    ASSERT_FALSE(e2e::guest_ipv6_address(s.guest).empty());
    struct Case {
        const char *label;
        const char *addr;
        bool recverr;
        int err;
        int slirp_err;  // what the guest gets from libslirp's UDP
    };
    const Case cases[] = {
        // libslirp does not pass the host side's port unreachable on.
        {"a closed port on the host side's loopback", "10.0.2.2", false, ECONNREFUSED, 0},
        {"a closed port on the host side's IPv6 loopback", "fd00::2", false, ECONNREFUSED, 0},
        // The host side has no route: its connect fails at once, and the
        // flow path (or libslirp) answers with the router's error.
        {"no route on the host side", "10.255.255.1", true, ENETUNREACH, ENETUNREACH},
        {"no IPv6 route on the host side", "2001:db8::1", true, ENETUNREACH, ENETUNREACH},
        // The router on the way answers.
        {"no route at the router", "192.0.2.9", true, ENETUNREACH, ENETUNREACH},
        {"an unreachable route at the router", "198.51.100.9", true, EHOSTUNREACH, EHOSTUNREACH},
        {"no IPv6 route at the router", "2001:db8:5::9", true, ENETUNREACH, ENETUNREACH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(errno_name(guest_error(s, c.addr, CLOSED_PORT, c.recverr)),
                  errno_name(on_slirp() ? c.slirp_err : c.err));
    }
    // The errors did not end the flows' service: an echo still comes back.
    spawn_echo(s, "127.0.0.1", ECHO_PORT);
    EXPECT_EQ(guest_echo(s, "10.0.2.2", ECHO_PORT, 100), "whole");
    EXPECT_TRUE(s.tw->running()) << s.tw->err();
    EXPECT_EQ(s.tw->stop(), 0);
}

// ---------------------------------------------------------------------------
// Port forwards: the control socket's replies are as they always were; each
// host peer of a forward gets the guest's answers to its own datagrams, and
// the guest sees the peer's address (the gateway for the host's loopback).

// A UDP server in the guest on port: answers each datagram with the
// sender's address and port as the guest sees them, then the datagram.
pid_t guest_who_echo(Served &s, int port)
{
    int exit_end = s.tw->exit_pipe();
    return s.guest.spawn_fn([exit_end, port](std::string &) {
        if (exit_end >= 0)
            close(exit_end);
        int u = e2e::udp_socket("0.0.0.0", port);
        if (u < 0)
            return 1;
        for (;;) {
            pollfd p{u, POLLIN, 0};
            if (poll(&p, 1, 60000) != 1)
                return 2;
            char buf[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 0)
                continue;
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            std::string reply = std::string(text) + ":" + std::to_string(ntohs(from.sin_port)) + " " +
                                std::string(buf, static_cast<size_t>(n));
            sendto(u, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    });
}

// On the host side: peers (each a socket bound to its address) send their
// datagrams to the forward's port on their own address in turns, rounds
// times; every reply must be the guest's answer to that peer's own
// datagram. Returns "" when all were, or the first that was not.
std::string host_peers_exchange(const Served &s, const std::vector<std::string> &peers, int port, int rounds)
{
    FnResult r = s.host.run_fn(
        [&](std::string &out) {
            std::vector<int> fds;
            std::vector<std::string> seen;
            for (const std::string &a : peers) {
                int u = e2e::udp_socket(a, 0);
                if (u < 0) {
                    out = "no socket on " + a;
                    return 1;
                }
                fds.push_back(u);
                seen.push_back((a == "127.0.0.1" ? std::string("10.0.2.2") : a) + ":" +
                               std::to_string(e2e::local_port(u)));
            }
            for (int round = 0; round < rounds; round++) {
                for (size_t i = 0; i < fds.size(); i++) {
                    std::string msg = "peer" + std::to_string(i) + "-" + std::to_string(round);
                    std::string want = seen[i] + " " + msg;
                    std::string got;
                    sockaddr_storage dst{};
                    socklen_t dlen = 0;
                    e2e::parse_addr(peers[i], port, &dst, &dlen);
                    for (int attempt = 0; attempt < 25 && got != want; attempt++) {
                        sendto(fds[i], msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&dst), dlen);
                        pollfd p{fds[i], POLLIN, 0};
                        if (poll(&p, 1, 200) != 1)
                            continue;
                        char buf[2048];
                        ssize_t n = recv(fds[i], buf, sizeof buf, 0);
                        got.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
                    }
                    if (got != want) {
                        out = "wanted \"" + want + "\", got \"" + got + "\"";
                        return 1;
                    }
                }
            }
            return 0;
        },
        60s);
    return r.status == 0 ? "" : r.out.empty() ? "status " + std::to_string(r.status) : r.out;
}

TEST_P(UdpPathTest, ForwardPeersEachGetTheirOwnAnswers)
{
    std::string path = socket_path("udpfwd");
    Served s(args({"-c", "--api-socket=" + path}), "", {}, [](e2e::HostNetns &host) {
        EXPECT_EQ(host.run({"ip", "addr", "add", "198.18.1.1/32", "dev", "lo"}).status, 0);
    });
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
    guest_who_echo(s, GUEST_PORT);
    const std::string fwd = R"({"proto":"udp","host_port":)" + std::to_string(FORWARD_PORT) +
                            R"(,"guest_port":)" + std::to_string(GUEST_PORT) + "}";
    EXPECT_EQ(api_call(path, add_request(fwd)), added(1));
    EXPECT_EQ(api_call(path, LIST_REQUEST),
              R"({"entries":[{"id":1,"proto":"udp","host_addr":"0.0.0.0","host_port":)" +
                  std::to_string(FORWARD_PORT) +
                  R"(,"guest_addr":"10.0.2.100","guest_port":)" + std::to_string(GUEST_PORT) + "}]}");
    // Two peers on the loopback (both the gateway to the guest, told apart
    // by their ports) and one with an address of its own. libslirp's
    // forward answers only one peer.
    const std::vector<std::string> peers = on_slirp() ? std::vector<std::string>{"127.0.0.1"}
                                                      : std::vector<std::string>{"127.0.0.1", "127.0.0.1", "198.18.1.1"};
    EXPECT_EQ(host_peers_exchange(s, peers, FORWARD_PORT, 5), "");
    // A second forward on the same port is refused as before.
    EXPECT_EQ(api_call(path, add_request(fwd)), R"({"error":{"desc":"bad request: add_hostfwd: slirp_add_hostfwd failed"}})");
    EXPECT_EQ(api_call(path, remove_request("1")), REMOVED);
    EXPECT_EQ(api_call(path, remove_request("1")), R"({"error":{"desc":"bad request: remove_hostfwd: bad arguments.id"}})");
    EXPECT_EQ(host_udp_exchange(s.host, FORWARD_PORT, "gone", 5), "");
    EXPECT_EQ(api_call(path, add_request(fwd)), added(2));
    EXPECT_EQ(host_peers_exchange(s, {"127.0.0.1"}, FORWARD_PORT, 1), "");
    EXPECT_EQ(s.tw->stop(), 0);
}

// DNS to the DNS address goes to the resolver of the program's resolv.conf
// (a responder on the host side's loopback here): on the flow path as a
// flow, with libslirp's UDP through its forwarder.
TEST_P(UdpPathTest, DnsGoesThroughTheForwarder)
{
    Served s(args({"-c"}), "nameserver 127.0.0.1\n");
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
    pid_t dns = spawn_dns_responder(s, 3);
    EXPECT_EQ(query_forwarder(s.guest), "192.0.2.77");
    EXPECT_EQ(query_forwarder(s.guest), "192.0.2.77");
    EXPECT_EQ(query_forwarder(s.guest), "192.0.2.77");
    EXPECT_EQ(e2e::wait_pid(dns, 10s), 0);
    EXPECT_EQ(s.tw->stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, UdpPathTest, testing::ValuesIn(PATHS), path_name);

// ---------------------------------------------------------------------------
// The flow table's bounds, on the flow path.

// From the guest: count flows to the gateway's port from first_port on,
// each waiting for its echo (open) or not (send).
RunResult guest_flows(const Served &s, const char *mode, int port, int count, int first_port)
{
    return s.guest.run({e2e::tool_path("udp_flows"), mode, "10.0.2.2", std::to_string(port), std::to_string(count),
                        std::to_string(first_port)},
                       180s);
}

// A UDP server on the host side's 127.0.0.1:port that answers each
// datagram with the sender's port as text: the host port of the engine's
// socket for that flow.
void spawn_port_echo(Served &s, int port)
{
    s.spawn_host([port](std::string &) {
        int u = e2e::udp_socket("127.0.0.1", port);
        if (u < 0)
            return 1;
        for (;;) {
            pollfd p{u, POLLIN, 0};
            if (poll(&p, 1, 120000) != 1)
                return 0;
            char buf[64];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            if (recvfrom(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len) < 0)
                continue;
            std::string reply = std::to_string(ntohs(from.sin_port));
            sendto(u, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    });
}

// From the guest's port guest_port to the gateway's port: the host port the
// engine's socket for that flow sends from ("" when no answer came).
std::string flow_host_port(const Served &s, int guest_port, int port)
{
    FnResult r = s.guest.run_fn([guest_port, port](std::string &out) {
        int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(u, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage local{}, to{};
        socklen_t llen = 0, tlen = 0;
        e2e::parse_addr("0.0.0.0", guest_port, &local, &llen);
        e2e::parse_addr("10.0.2.2", port, &to, &tlen);
        if (bind(u, reinterpret_cast<sockaddr *>(&local), llen) < 0 ||
            connect(u, reinterpret_cast<sockaddr *>(&to), tlen) < 0)
            return 1;
        for (int i = 0; i < 10 && out.empty(); i++) {
            send(u, "which", 5, 0);
            pollfd p{u, POLLIN, 0};
            if (poll(&p, 1, 500) == 1) {
                char buf[64];
                ssize_t n = recv(u, buf, sizeof buf, 0);
                out.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
            }
        }
        return 0;
    });
    return r.out;
}

// The control socket, a TCP connection to the host side, a UDP forward and
// DNS all work.
void expect_services(Served &s, const std::string &api_path)
{
    EXPECT_NE(api_call(api_path, LIST_REQUEST).find(std::to_string(FORWARD_PORT)), std::string::npos);
    EXPECT_EQ(host_udp_exchange(s.host, FORWARD_PORT, "hello"), "fwd:hello");
    pid_t tcp_server = spawn_tcp_hello_server(s, 5001);
    EXPECT_EQ(tcp_hello_from_guest(s, 5001).out, "tcp:hello");
    EXPECT_EQ(e2e::wait_pid(tcp_server, 10s), 0);
    spawn_dns_responder(s, 1);
    EXPECT_EQ(query_forwarder(s.guest), "192.0.2.77");
}

TEST(UdpFlowTable, MoreFlowsThanItHoldsGoOnWorkingAndTheIdleLongestGoFirst)
{
    if (!slirp_udp_option_known())
        GTEST_SKIP() << "this build has no UDP flow path";
    std::string path = socket_path("udplimit");
    Served s({"-c", "--api-socket=" + path}, "nameserver 127.0.0.1\n");
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
    pid_t pid = s.tw->pid();
    // 600 descriptors: a table of 600 - 256 flows.
    constexpr int LIMIT = 600, HELD = LIMIT - 256;
    RunResult pl = e2e::run({"prlimit", "--pid", std::to_string(pid), "--nofile=" + std::to_string(LIMIT)});
    ASSERT_EQ(pl.status, 0) << pl.err;
    spawn_udp_flows_echo(s, ECHO_PORT);
    spawn_port_echo(s, PORT_ECHO);
    guest_udp_echo(s.guest, s.tw->exit_pipe(), "0.0.0.0", GUEST_PORT, "fwd:");
    EXPECT_EQ(api_call(path, add_request(R"({"proto":"udp","host_port":)" + std::to_string(FORWARD_PORT) +
                                         R"(,"guest_port":)" + std::to_string(GUEST_PORT) + "}")),
              added(1));
    int sockets0 = socket_count(pid);

    // An idle flow, then one kept busy while the guest sprays flows from
    // three times as many ports as the table holds.
    const std::string idle = flow_host_port(s, 41001, PORT_ECHO);
    const std::string busy = flow_host_port(s, 41002, PORT_ECHO);
    ASSERT_FALSE(idle.empty());
    ASSERT_FALSE(busy.empty());
    for (int chunk = 0; chunk < 3 * HELD / 100; chunk++) {
        RunResult r = guest_flows(s, "open", ECHO_PORT, 100, 20000 + chunk * 100);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(flow_host_port(s, 41002, PORT_ECHO), busy) << "chunk " << chunk;
    }
    // The idle one went; asked again it has a socket of its own anew.
    std::string again = flow_host_port(s, 41001, PORT_ECHO);
    EXPECT_FALSE(again.empty());
    EXPECT_NE(again, idle);
    EXPECT_LE(socket_count(pid), sockets0 + HELD + 8);
    expect_services(s, path);
    EXPECT_EQ(s.tw->stop(), 0);
}

TEST(UdpFlowTable, TwentyThousandFlowsLeaveEveryServiceWorkingThenExpire)
{
    if (!slirp_udp_option_known())
        GTEST_SKIP() << "this build has no UDP flow path";
    // Twenty thousand, or what the descriptor limit leaves room for.
    descriptor_limit_at_least(20000 + 1024);
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    const int FLOWS = static_cast<int>(std::min<rlim_t>(20000, rl.rlim_cur > 1024 ? rl.rlim_cur - 1024 : 0));
    if (FLOWS < 1000)
        GTEST_SKIP() << "the descriptor limit is " << rl.rlim_cur;
    std::string path = socket_path("udp20k");
    Served s({"-c", "--api-socket=" + path}, "nameserver 127.0.0.1\n");
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
    pid_t pid = s.tw->pid();
    spawn_port_echo(s, PORT_ECHO);
    // A sink: takes the datagrams, answers none, so the flows expire after
    // the short timeout.
    s.spawn_host([](std::string &) {
        int u = e2e::udp_socket("127.0.0.1", SILENT_PORT);
        char buf[2048];
        for (;;) {
            pollfd p{u, POLLIN, 0};
            if (poll(&p, 1, 120000) != 1)
                return 0;
            if (recv(u, buf, sizeof buf, 0) < 0)
                return 1;
        }
    });
    guest_udp_echo(s.guest, s.tw->exit_pipe(), "0.0.0.0", GUEST_PORT, "fwd:");
    EXPECT_EQ(api_call(path, add_request(R"({"proto":"udp","host_port":)" + std::to_string(FORWARD_PORT) +
                                         R"(,"guest_port":)" + std::to_string(GUEST_PORT) + "}")),
              added(1));
    const int sockets0 = socket_count(pid);

    auto opened = steady::now();
    RunResult r = guest_flows(s, "send", SILENT_PORT, FLOWS, 20000);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_GE(socket_count(pid), sockets0 + FLOWS * 99 / 100) << r.out;
    expect_services(s, path);
    // A flow that goes on after its first answer stays; the others go
    // after 30 s idle.
    const std::string answered = flow_host_port(s, 41003, PORT_ECHO);
    EXPECT_FALSE(answered.empty());
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(flow_host_port(s, 41003, PORT_ECHO), answered);
    int now = -1;
    EXPECT_TRUE(e2e::wait_until([&] { return (now = socket_count(pid)) <= sockets0 + 4; }, 45s))
        << now << " sockets, " << sockets0 << " before";
    EXPECT_GE(steady::now() - opened, 29s);
    EXPECT_EQ(flow_host_port(s, 41003, PORT_ECHO), answered);
    expect_services(s, path);
    EXPECT_EQ(s.tw->stop(), 0);
}

}  // namespace
