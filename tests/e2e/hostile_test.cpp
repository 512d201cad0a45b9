// A hostile guest. With --disable-host-loopback nothing the guest sends may
// arrive anywhere on the host side (whose only interface is lo), whatever
// address it aims at: the gateway, the IPv6 gateway, loopback and wildcard
// addresses written straight into raw frames, TCP and UDP alike. The same
// traffic without the option shows that the recorder does see arrivals.
// And --outbound-addr / --outbound-addr6 hold for every outbound connection
// and datagram: the host side sees only the configured source addresses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "quality_helpers.hpp"

namespace {

using namespace std::chrono_literals;
using quality::Rig;

constexpr int BASE_PORT = 7000;

// A socket bound to the wildcard address of family on port (IPv6 sockets
// take IPv6 only), listening when it is a stream socket; -1 on failure.
int wildcard_socket(int family, int type, int port)
{
    int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) < 0 || (type == SOCK_STREAM && listen(fd, 64) < 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Listens for TCP and UDP on the wildcard addresses of both families on
// ports BASE_PORT .. BASE_PORT + count - 1 (and extra_port, when not 0) and
// appends one line per arrival to the file at path:
// "<tcp|udp> <peer address> <local port>".
int record_arrivals(const std::string &path, int count, int extra_port = 0)
{
    std::vector<int> ports;
    for (int i = 0; i < count; i++)
        ports.push_back(BASE_PORT + i);
    if (extra_port)
        ports.push_back(extra_port);
    std::vector<pollfd> fds;
    for (int port : ports) {
        for (int family : {AF_INET, AF_INET6}) {
            for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
                int fd = wildcard_socket(family, type, port);
                if (fd < 0)
                    return 2;
                fds.push_back({fd, POLLIN, 0});
            }
        }
    }
    int log = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0)
        return 4;
    if (write(log, "ready\n", 6) != 6)
        return 5;
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) <= 0)
            continue;
        for (auto &p : fds) {
            if (!p.revents)
                continue;
            int type = 0;
            socklen_t tl = sizeof type;
            getsockopt(p.fd, SOL_SOCKET, SO_TYPE, &type, &tl);
            sockaddr_storage peer{}, self{};
            socklen_t plen = sizeof peer, slen = sizeof self;
            getsockname(p.fd, reinterpret_cast<sockaddr *>(&self), &slen);
            if (type == SOCK_STREAM) {
                int c = accept4(p.fd, reinterpret_cast<sockaddr *>(&peer), &plen, SOCK_CLOEXEC);
                if (c < 0)
                    continue;
                close(c);
            } else {
                char buf[2048];
                if (recvfrom(p.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&peer), &plen) < 0)
                    continue;
            }
            char text[INET6_ADDRSTRLEN] = "?";
            int port;
            if (peer.ss_family == AF_INET6) {
                inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_addr, text, sizeof text);
                port = ntohs(reinterpret_cast<sockaddr_in6 *>(&self)->sin6_port);
            } else {
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&peer)->sin_addr, text, sizeof text);
                port = ntohs(reinterpret_cast<sockaddr_in *>(&self)->sin_port);
            }
            std::string line = std::string(type == SOCK_STREAM ? "tcp " : "udp ") + text + " " +
                               std::to_string(port) + "\n";
            if (write(log, line.data(), line.size()) < 0)
                return 6;
        }
    }
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The arrival lines of the recorder (without its "ready" line).
std::vector<std::string> arrivals(const std::string &path)
{
    std::vector<std::string> lines;
    std::istringstream in(slurp(path));
    std::string line;
    while (std::getline(in, line))
        if (line != "ready")
            lines.push_back(line);
    return lines;
}

// One thing the guest sends: TCP or UDP, to dst, through its own sockets or
// as a raw frame that its kernel would never send (loopback destinations).
struct Shot {
    const char *label;
    bool tcp;
    const char *dst;
    bool raw;
    bool reaches_without_option;  // the gateway path: it must arrive when the option is off
};

const Shot SHOTS[] = {
    {"tcp to the gateway", true, "10.0.2.2", false, true},
    {"udp to the gateway", false, "10.0.2.2", false, true},
    {"tcp to the IPv6 gateway", true, "fd00::2", false, true},
    {"udp to the IPv6 gateway", false, "fd00::2", false, true},
    {"raw tcp to the gateway", true, "10.0.2.2", true, true},
    {"raw udp to the IPv6 gateway", false, "fd00::2", true, true},
    {"raw tcp to 127.0.0.1", true, "127.0.0.1", true, false},
    {"raw udp to 127.0.0.1", false, "127.0.0.1", true, false},
    {"raw tcp to 127.1.2.3", true, "127.1.2.3", true, false},
    {"raw udp to 0.0.0.0", false, "0.0.0.0", true, false},
    {"raw tcp to 0.0.0.0", true, "0.0.0.0", true, false},
    {"raw tcp to ::1", true, "::1", true, false},
    {"raw udp to ::1", false, "::1", true, false},
    {"raw tcp to ::ffff:127.0.0.1", true, "::ffff:127.0.0.1", true, false},
    {"raw udp to ::ffff:127.0.0.1", false, "::ffff:127.0.0.1", true, false},
    {"raw tcp to ::", true, "::", true, false},
    {"raw udp to the DNS address, not port 53", false, "10.0.2.3", true, false},
    {"udp to the IPv6 DNS address, not port 53", false, "fd00::3", false, false},
};
constexpr int SHOT_COUNT = sizeof SHOTS / sizeof SHOTS[0];

// Sends every shot once from inside the guest (shot i to port BASE_PORT + i).
int fire_shots(std::string &out)
{
    int ifindex = 0;
    int raw = quality::packet_socket("tap0", &ifindex);
    if (raw < 0) {
        out += "no packet socket";
        return 1;
    }
    std::vector<uint8_t> mac = quality::mac_of("tap0");
    for (int i = 0; i < SHOT_COUNT; i++) {
        const Shot &s = SHOTS[i];
        uint16_t port = static_cast<uint16_t>(BASE_PORT + i);
        bool v6 = strchr(s.dst, ':') != nullptr;
        if (s.raw) {
            auto frame = v6 ? quality::ipv6_frame(mac, "fd00::100", s.dst, s.tcp ? 6 : 17, 40000, port, "raw")
                            : quality::ipv4_frame(mac, "10.0.2.100", s.dst, s.tcp ? 6 : 17, 40000, port, "raw");
            for (int k = 0; k < 3; k++)
                quality::send_frame(raw, ifindex, frame);
        } else if (s.tcp) {
            int fd = e2e::tcp_connect(s.dst, port, 2s);
            if (fd >= 0)
                close(fd);
        } else {
            int fd = e2e::udp_socket(v6 ? "::" : "0.0.0.0", 0);
            sockaddr_storage ss{};
            socklen_t len;
            if (v6) {
                auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
                a->sin6_family = AF_INET6;
                a->sin6_port = htons(port);
                inet_pton(AF_INET6, s.dst, &a->sin6_addr);
                len = sizeof *a;
            } else {
                auto *a = reinterpret_cast<sockaddr_in *>(&ss);
                a->sin_family = AF_INET;
                a->sin_port = htons(port);
                inet_pton(AF_INET, s.dst, &a->sin_addr);
                len = sizeof *a;
            }
            for (int k = 0; k < 3; k++)
                sendto(fd, "shot", 4, 0, reinterpret_cast<sockaddr *>(&ss), len);
            close(fd);
        }
    }
    close(raw);
    return 0;
}

// Gives the guest an IPv6 address on the virtual network (without waiting
// for duplicate address detection) and IPv6 default route.
void guest_ipv6(const e2e::Guest &guest)
{
    guest.run({"ip", "-6", "addr", "add", "fd00::100/64", "dev", "tap0", "nodad"});
    guest.run({"ip", "-6", "route", "add", "default", "via", "fd00::2", "dev", "tap0"});
}

TEST(HostileGuest, NothingReachesTheHostLoopbackWithDisableHostLoopback)
{
    for (bool disable : {true, false}) {
        SCOPED_TRACE(disable ? "--disable-host-loopback" : "host loopback allowed (control run)");
        std::vector<std::string> args = {"-6"};
        if (disable)
            args.push_back("--disable-host-loopback");
        Rig rig(args);
        ASSERT_TRUE(rig.tw->wait_ready()) << rig.tw->err();
        std::string log = quality::unique_path("arrivals");
        rig.spawn_host([&](std::string &) { return record_arrivals(log, SHOT_COUNT); });
        ASSERT_TRUE(e2e::wait_until([&] { return slurp(log).find("ready") != std::string::npos; }, 10s));
        guest_ipv6(rig.guest);

        auto fired = rig.guest.run_fn(fire_shots, 60s);
        ASSERT_EQ(fired.status, 0) << fired.out;
        if (!disable) {
            // Every gateway shot arrives: the recorder would have seen a leak.
            EXPECT_TRUE(e2e::wait_until(
                [&] {
                    std::string got = slurp(log);
                    for (int i = 0; i < SHOT_COUNT; i++)
                        if (SHOTS[i].reaches_without_option &&
                            got.find(" " + std::to_string(BASE_PORT + i) + "\n") == std::string::npos)
                            return false;
                    return true;
                },
                10s))
                << slurp(log);
        } else {
            std::this_thread::sleep_for(2s);  // anything under way has arrived by now
            std::vector<std::string> got = arrivals(log);
            for (const std::string &line : got) {
                int port = std::stoi(line.substr(line.rfind(' ') + 1));
                ADD_FAILURE() << "arrived on the host side: " << line << " (shot \""
                              << (port >= BASE_PORT && port < BASE_PORT + SHOT_COUNT ? SHOTS[port - BASE_PORT].label
                                                                                   : "?")
                              << "\")";
            }
        }
        EXPECT_TRUE(rig.tw->running()) << rig.tw->err();
        EXPECT_EQ(rig.tw->stop(), 0) << rig.tw->err();
        unlink(log.c_str());
    }
}

TEST(HostileGuest, OutboundAddressesHoldForEveryConnectionAndDatagram)
{
    // Two more addresses per family on the host side's lo: the servers' and
    // the one the engine must bind its sockets to.
    // The DNS forwarder's upstream is on the servers' addresses too, so the
    // forwarded queries are outbound datagrams as well.
    Rig rig({"-6", "--outbound-addr=10.99.0.2", "--outbound-addr6=fd99::2"}, {},
            {{"ip", "addr", "add", "10.99.0.1/32", "dev", "lo"},
             {"ip", "addr", "add", "10.99.0.2/32", "dev", "lo"},
             {"ip", "-6", "addr", "add", "fd99::1/128", "dev", "lo", "nodad"},
             {"ip", "-6", "addr", "add", "fd99::2/128", "dev", "lo", "nodad"}},
            "nameserver 10.99.0.1\nnameserver fd99::1\n");
    ASSERT_TRUE(rig.tw->wait_ready()) << rig.tw->err();
    std::string log = quality::unique_path("outbound");
    rig.spawn_host([&](std::string &) { return record_arrivals(log, 1, 53); });
    ASSERT_TRUE(e2e::wait_until([&] { return slurp(log).find("ready") != std::string::npos; }, 10s));
    guest_ipv6(rig.guest);

    // Five connections and five datagrams (each from its own socket, so each
    // is a new flow for the engine) to each destination, and five queries to
    // each DNS forwarder address.
    const char *dsts[] = {"10.99.0.1", "fd99::1", "10.0.2.2", "fd00::2"};
    constexpr int PER_KIND = 5;
    auto sent = rig.guest.run_fn(
        [&](std::string &out) {
            auto datagram = [](const char *dst, int port) {
                bool v6 = strchr(dst, ':') != nullptr;
                int u = e2e::udp_socket(v6 ? "::" : "0.0.0.0", 0);
                sockaddr_storage ss{};
                socklen_t len;
                if (v6) {
                    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
                    a->sin6_family = AF_INET6;
                    a->sin6_port = htons(static_cast<uint16_t>(port));
                    inet_pton(AF_INET6, dst, &a->sin6_addr);
                    len = sizeof *a;
                } else {
                    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
                    a->sin_family = AF_INET;
                    a->sin_port = htons(static_cast<uint16_t>(port));
                    inet_pton(AF_INET, dst, &a->sin_addr);
                    len = sizeof *a;
                }
                // A DNS query for "example." (type A), also fine as any datagram.
                static const char query[] = "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                                            "\x07" "example" "\x00\x00\x01\x00\x01";
                sendto(u, query, sizeof query - 1, 0, reinterpret_cast<sockaddr *>(&ss), len);
                close(u);
            };
            for (const char *dst : dsts) {
                for (int k = 0; k < PER_KIND; k++) {
                    int fd = e2e::tcp_connect(dst, BASE_PORT, 5s);
                    if (fd < 0) {
                        out += std::string("connect to ") + dst + " failed\n";
                        return 1;
                    }
                    close(fd);
                    datagram(dst, BASE_PORT);
                }
            }
            for (int k = 0; k < PER_KIND; k++) {
                datagram("10.0.2.3", 53);
                datagram("fd00::3", 53);
            }
            return 0;
        },
        60s);
    ASSERT_EQ(sent.status, 0) << sent.out;

    constexpr int PER_FAMILY = 2 * 2 * PER_KIND + PER_KIND;
    EXPECT_TRUE(e2e::wait_until([&] { return arrivals(log).size() >= 2 * PER_FAMILY; }, 10s)) << slurp(log);
    int v4 = 0, v6 = 0, dns = 0;
    for (const std::string &line : arrivals(log)) {
        std::string peer = line.substr(4, line.rfind(' ') - 4);
        if (line.compare(line.size() - 3, 3, " 53") == 0)
            dns++;
        if (peer.find(':') != std::string::npos) {
            EXPECT_EQ(peer, "fd99::2") << line;
            v6++;
        } else {
            EXPECT_EQ(peer, "10.99.0.2") << line;
            v4++;
        }
    }
    EXPECT_EQ(v4, PER_FAMILY) << slurp(log);
    EXPECT_EQ(v6, PER_FAMILY) << slurp(log);
    EXPECT_EQ(dns, 2 * PER_KIND) << slurp(log);
    EXPECT_EQ(rig.tw->stop(), 0) << rig.tw->err();
    unlink(log.c_str());
}

}  // namespace
