// IPv4 fragments from the guest: lone, overlapping, oversized, many, tiny,
// and whole trains, written into the TAP device from a packet socket inside
// the guest (what its root can always do), and real fragmented UDP and ICMP
// from the guest's own stack. After every case the engine is alive and still
// carries TCP to the host side; the whole trains arrive whole. And IPv6
// datagrams that the guest's stack fragments arrive whole too.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "quality_helpers.hpp"

namespace {

using namespace std::chrono_literals;
using quality::Bytes;
using quality::Rig;

constexpr int ECHO_PORT = 8080;      // TCP echo on the host side
constexpr int UDP_ECHO_PORT = 7777;  // UDP echo on the host side
constexpr size_t IP = 14;            // the IPv4 header's place in a frame

// One IPv4 fragment to the gateway: len bytes of payload (taken from
// payload at offset, 'x' beyond its end) at byte offset, with the
// more-fragments bit, datagram id and protocol given.
Bytes fragment(const Bytes &mac, uint8_t proto, uint16_t id, size_t offset, size_t len, bool more,
               const Bytes &payload = {})
{
    Bytes f = quality::ether(mac, 0x0800);
    f.resize(IP + 20, 0);
    f[IP] = 0x45;
    quality::put16(f, IP + 2, static_cast<uint16_t>(20 + len));
    quality::put16(f, IP + 4, id);
    quality::put16(f, IP + 6, static_cast<uint16_t>((more ? 0x2000 : 0) | (offset / 8)));
    f[IP + 8] = 64;
    f[IP + 9] = proto;
    inet_pton(AF_INET, "10.0.2.100", &f[IP + 12]);
    inet_pton(AF_INET, "10.0.2.2", &f[IP + 16]);
    quality::put16(f, IP + 10, quality::inet_sum(f, IP, 20));
    for (size_t i = 0; i < len; i++)
        f.push_back(offset + i < payload.size() ? payload[offset + i] : 'x');
    return f;
}

// The IP payload (UDP header and data) of a whole UDP datagram from
// 10.0.2.100:sport to the gateway's UDP echo, with a right checksum.
Bytes udp_payload(uint16_t sport, const std::string &data)
{
    Bytes whole = quality::ipv4_frame(Bytes(6, 0), "10.0.2.100", "10.0.2.2", 17, sport, UDP_ECHO_PORT, data);
    return Bytes(whole.begin() + IP + 20, whole.end());
}

std::string text_of(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>(seed + i * 13 % 61);
    return s;
}

// Inside the guest: what a case sends, and whether what it expects came.
struct Guest {
    int packet = -1;
    int ifindex = 0;
    Bytes mac;
    std::string &out;

    bool send(const Bytes &f)
    {
        if (quality::send_frame(packet, ifindex, f))
            return true;
        out += "packet socket refused a frame of " + std::to_string(f.size()) + " bytes\n";
        return false;
    }
    bool send_all(const std::vector<Bytes> &frames)
    {
        for (const auto &f : frames)
            if (!send(f))
                return false;
        return true;
    }
};

// A UDP socket in the guest bound to port; waits up to 5 s for one datagram
// and checks that it is data. Returns 0 when it is.
int expect_datagram(int fd, const std::string &data, std::string &out)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) {
        out += "no echo of the " + std::to_string(data.size()) + "-byte datagram\n";
        return 1;
    }
    std::string back(70000, '\0');
    ssize_t n = recv(fd, back.data(), back.size(), 0);
    back.resize(n < 0 ? 0 : static_cast<size_t>(n));
    if (back != data) {
        out += "echo of " + std::to_string(back.size()) + " bytes, sent " + std::to_string(data.size()) + "\n";
        return 1;
    }
    return 0;
}

// The guest's own stack sends size bytes to the host's UDP echo (it
// fragments them at the MTU both ways) and gets them back whole.
int real_udp_roundtrip(size_t size, std::string &out)
{
    int fd = e2e::udp_socket("10.0.2.100", 0);
    if (fd < 0)
        return 1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(UDP_ECHO_PORT);
    inet_pton(AF_INET, "10.0.2.2", &to.sin_addr);
    std::string data = text_of(size, 'a');
    int rc = 1;
    // The first datagram may be lost while the guest resolves the gateway.
    for (int attempt = 0; attempt < 3 && rc != 0; attempt++) {
        std::string ignored;
        if (sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
            break;
        rc = expect_datagram(fd, data, attempt == 2 ? out : ignored);
    }
    close(fd);
    return rc;
}

// A crafted whole datagram, its fragments sent in the given order, comes
// back from the host's echo.
int crafted_udp_train(Guest &g, const std::vector<std::pair<size_t, size_t>> &pieces, size_t size)
{
    int fd = e2e::udp_socket("10.0.2.100", 0);
    if (fd < 0)
        return 1;
    uint16_t port = static_cast<uint16_t>(e2e::local_port(fd));
    std::string data = text_of(size, 'A');
    Bytes payload = udp_payload(port, data);
    int rc = 0;
    for (const auto &[offset, len] : pieces)
        if (!g.send(fragment(g.mac, 17, port, offset, len, offset + len < payload.size(), payload)))
            rc = 1;
    if (rc == 0)
        rc = expect_datagram(fd, data, g.out);
    close(fd);
    return rc;
}

struct FragmentCase {
    const char *label;
    std::function<int(Guest &)> run;
};

const FragmentCase CASES[] = {
    {"lone last fragments at several offsets, UDP and ICMP",
     [](Guest &g) {
         for (uint8_t proto : {17, 1})
             for (size_t offset : {8, 800, 1480, 32768, 65496})
                 if (!g.send(fragment(g.mac, proto, static_cast<uint16_t>(offset), offset, 16, false)))
                     return 1;
         return 0;
     }},
    {"a first fragment alone",
     [](Guest &g) { return g.send(fragment(g.mac, 17, 1, 0, 1480, true, udp_payload(4000, text_of(3000, 'q')))) ? 0 : 1; }},
    {"overlapping fragments",
     [](Guest &g) {
         Bytes p = udp_payload(4001, text_of(100, 'o'));
         return g.send_all({fragment(g.mac, 17, 2, 0, 64, true, p), fragment(g.mac, 17, 2, 32, 76, false, p),
                            fragment(g.mac, 17, 3, 48, 60, false, p), fragment(g.mac, 17, 3, 0, 56, true, p),
                            fragment(g.mac, 17, 4, 0, 56, true, p), fragment(g.mac, 17, 4, 0, 56, true, p),
                            fragment(g.mac, 17, 4, 56, 52, false, p)})
                    ? 0
                    : 1;
     }},
    {"fragments ending beyond 65535 bytes",
     [](Guest &g) {
         return g.send_all({fragment(g.mac, 17, 5, 0, 1480, true), fragment(g.mac, 17, 5, 65528, 16, false),
                            fragment(g.mac, 1, 6, 65512, 1000, false)})
                    ? 0
                    : 1;
     }},
    {"a thousand datagram ids at once, then a real fragmented datagram",
     [](Guest &g) {
         for (int id = 0; id < 1000; id++)
             if (!g.send(fragment(g.mac, 17, static_cast<uint16_t>(id + 1000), 0, 1480, true)))
                 return 1;
         return real_udp_roundtrip(4000, g.out);
     }},
    {"tiny fragments",
     [](Guest &g) {
         // Eight bytes each, the first carrying only the UDP header.
         std::vector<std::pair<size_t, size_t>> pieces;
         for (size_t at = 0; at < 8 + 200; at += 8)
             pieces.push_back({at, std::min<size_t>(8, 208 - at)});
         return crafted_udp_train(g, pieces, 200);
     }},
    {"a complete datagram whose fragments come last first",
     [](Guest &g) { return crafted_udp_train(g, {{2960, 1048}, {1480, 1480}, {0, 1480}}, 4000); }},
    {"complete fragmented UDP datagrams from the guest's own stack",
     [](Guest &g) {
         for (size_t size : {2000, 9000, 65507})
             if (real_udp_roundtrip(size, g.out) != 0)
                 return 1;
         return 0;
     }},
};

TEST(Fragments, EveryCaseLeavesTheEngineCarryingTcp)
{
    signal(SIGPIPE, SIG_IGN);
    Rig rig({});
    ASSERT_TRUE(rig.tw->wait_ready()) << rig.tw->err();
    rig.spawn_host([](std::string &) {
        int listen_fd = e2e::tcp_listen("127.0.0.1", ECHO_PORT, 64);
        return listen_fd < 0 ? 2 : quality::echo_server(listen_fd);
    });
    rig.spawn_host([](std::string &) {
        int fd = e2e::udp_socket("127.0.0.1", UDP_ECHO_PORT);
        std::string buf(70000, '\0');
        for (;;) {
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n >= 0)
                sendto(fd, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), len);
        }
        return 0;
    });
    auto first = rig.guest.run_fn(
        [](std::string &out) { return quality::echo_roundtrip_when_up("10.0.2.2", ECHO_PORT, 1000, 50, 100ms, out); },
        30s);
    ASSERT_EQ(first.status, 0) << first.out;

    for (const auto &c : CASES) {
        SCOPED_TRACE(c.label);
        auto sent = rig.guest.run_fn(
            [&c](std::string &out) {
                Guest g{-1, 0, quality::mac_of("tap0"), out};
                g.packet = quality::packet_socket("tap0", &g.ifindex);
                if (g.packet < 0) {
                    out += "no packet socket";
                    return 1;
                }
                int rc = c.run(g);
                close(g.packet);
                return rc;
            },
            60s);
        EXPECT_EQ(sent.status, 0) << sent.out;
        ASSERT_TRUE(rig.tw->running()) << rig.tw->err().substr(0, 4000);
        auto echo = rig.guest.run_fn(
            [](std::string &out) { return quality::echo_roundtrip("10.0.2.2", ECHO_PORT, 100000, out); }, 30s);
        EXPECT_EQ(echo.status, 0) << echo.out;
    }

    // Fragmented ICMP echo from a real client: the reply is fragmented too.
    auto ping = rig.guest.run({"busybox", "ping", "-c", "1", "-s", "3000", "-W", "5", "10.0.2.2"}, 15s);
    EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
    EXPECT_NE(ping.out.find("3008 bytes from 10.0.2.2"), std::string::npos) << ping.out;
    ASSERT_TRUE(rig.tw->running());
    auto echo = rig.guest.run_fn(
        [](std::string &out) { return quality::echo_roundtrip("10.0.2.2", ECHO_PORT, 1000, out); }, 30s);
    EXPECT_EQ(echo.status, 0) << echo.out;

    // Nothing of this is worth a line on standard error.
    EXPECT_EQ(rig.tw->err().find("libslirp"), std::string::npos) << rig.tw->err().substr(0, 2000);
    EXPECT_EQ(rig.tw->stop(), 0) << rig.tw->err().substr(0, 4000);
}

TEST(Fragments, Ipv6DatagramsFragmentedByTheGuestArriveWhole)
{
    signal(SIGPIPE, SIG_IGN);
    Rig rig({"-6"});
    ASSERT_TRUE(rig.tw->wait_ready()) << rig.tw->err();
    // Without the TAP offloads libslirp's MTU is the device's, and it refuses
    // (packet too big) any packet larger: no reassembly could help then.
    if (rig.tw->err().find("tap offloads unavailable") != std::string::npos)
        GTEST_SKIP() << "the TAP device has no offloads here";
    ASSERT_NE(e2e::guest_ipv6_address(rig.guest), "");
    // The host side answers each datagram with its size.
    rig.spawn_host([](std::string &) {
        int fd = e2e::udp_socket("::1", UDP_ECHO_PORT);
        std::string buf(70000, '\0');
        for (;;) {
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
            std::string size = std::to_string(n);
            sendto(fd, size.data(), size.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
        }
        return 0;
    });
    auto sent = rig.guest.run_fn(
        [](std::string &out) {
            int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            to.sin6_port = htons(UDP_ECHO_PORT);
            inet_pton(AF_INET6, "fd00::2", &to.sin6_addr);
            int failed = 0;
            for (size_t size : {3000, 8000, 16000}) {
                std::string data = text_of(size, 's');
                std::string answer;
                for (int attempt = 0; attempt < 5 && answer != std::to_string(size); attempt++) {
                    if (sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
                        break;
                    pollfd p{fd, POLLIN, 0};
                    char buf[32] = {};
                    if (poll(&p, 1, 2000) == 1) {
                        ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
                        answer.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
                    }
                }
                if (answer != std::to_string(size)) {
                    out += "a " + std::to_string(size) + "-byte datagram arrived as \"" + answer + "\"\n";
                    failed = 1;
                }
            }
            close(fd);
            return failed;
        },
        60s);
    EXPECT_EQ(sent.status, 0) << sent.out;
    ASSERT_TRUE(rig.tw->running()) << rig.tw->err().substr(0, 4000);
    EXPECT_EQ(rig.tw->stop(), 0) << rig.tw->err().substr(0, 4000);
}

}  // namespace
