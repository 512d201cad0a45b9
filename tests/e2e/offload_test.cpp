// The TAP offloads seen from the namespace: ethtool shows them on, and with
// the offload request made to fail the engine says so once and carries
// plain frames; partial checksums are completed and wrong ones not mended;
// a TCP segment with a wrong checksum in a live connection is dropped;
// large segments to the namespace are cut at the MSS it announced, a route's
// advmss clamp included.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api_helpers.hpp"
#include "engine_helpers.hpp"
#include "quality_helpers.hpp"
#include "segment_helpers.hpp"

namespace {

using namespace engine_e2e;
using e2e::FnResult;

constexpr int PORT = 5201;

// The virtio-net header a packet socket with PACKET_VNET_HDR reads and
// writes in front of each frame (the 10-byte layout, machine byte order).
struct virtio_net_hdr {
    uint8_t flags;
    uint8_t gso_type;
    uint16_t hdr_len;
    uint16_t gso_size;
    uint16_t csum_start;
    uint16_t csum_offset;
};
static_assert(sizeof(virtio_net_hdr) == 10);
constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV6 = 4;

// Starts the program as a TAP offload request that fails would: every
// TUNSETOFFLOAD is refused by a preloaded library (the sanitizer runtime is
// told not to insist on coming first).
e2e::TapwardenSetup offloads_refused()
{
    e2e::TapwardenSetup setup;
    setup.wrapper = {"sh", "-c",
                     "ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" LD_PRELOAD=" +
                         e2e::tool_path("libno_tap_offload.so") + " exec \"$0\" \"$@\""};
    return setup;
}

const char *const REFUSED_LINE =
    "tap offloads unavailable (ioctl(TUNSETOFFLOAD): Invalid argument); carrying plain frames\n";

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// A 16 MiB transfer each way between the guest and the host side, every
// byte checked; true when both arrived.
bool transfers_both_ways(e2e::HostNetns &host, e2e::Guest &guest_ns, int port)
{
    constexpr size_t TOTAL = 16u << 20;
    // The fixture's children close the test's pipe ends themselves.
    pid_t sink = host.spawn_fn([port](std::string &) {
        int l = e2e::tcp_listen("127.0.0.1", port);
        for (int i = 0; i < 2; i++) {
            int c = e2e::accept_one(l, 20s);
            if (c < 0)
                return 1;
            bool ok = i == 0 ? receive_stream(c, 1, TOTAL, 60s) != 0 : send_stream(c, 2, TOTAL, 60s) != 0;
            close(c);
            if (!ok)
                return 2 + i;
        }
        return 0;
    });
    FnResult guest = guest_ns.run_fn(
        [port](std::string &) {
            int up = connect_retry("10.0.2.2", port);
            if (up < 0 || send_stream(up, 1, TOTAL, 60s) == 0)
                return 1;
            close(up);
            int down = connect_retry("10.0.2.2", port);
            return down >= 0 && receive_stream(down, 2, TOTAL, 60s) != 0 ? 0 : 2;
        },
        90s);
    return guest.status == 0 && e2e::wait_pid(sink, 30s) == 0;
}

TEST(Offloads, EthtoolShowsThemOnAndARefusedRequestLeavesPlainFrames)
{
    struct Case {
        const char *label;
        bool refused;
        const char *state;  // of the offloads in `ethtool -k tap0`
    };
    const Case cases[] = {{"offloads", false, "on"}, {"offload request refused", true, "off"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Served s({"-c"}, "", c.refused ? offloads_refused() : e2e::TapwardenSetup{});
        ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
        e2e::RunResult k = s.guest.run({"ethtool", "-k", "tap0"});
        ASSERT_EQ(k.status, 0) << k.err;
        for (const char *feature : {"tx-checksumming: ", "tcp-segmentation-offload: "})
            EXPECT_NE(k.out.find(std::string(feature) + c.state), std::string::npos) << feature << "\n" << k.out;
        EXPECT_EQ(count_of(s.tw->err(), REFUSED_LINE), c.refused ? 1u : 0u) << s.tw->err();
        EXPECT_EQ(count_of(s.tw->err(), "offloads"), c.refused ? 1u : 0u) << s.tw->err();
        EXPECT_TRUE(transfers_both_ways(s.host, s.guest, PORT)) << s.tw->err();
        EXPECT_EQ(s.tw->stop(), 0);
    }
}

// Without privilege (nobody's guest, nobody's engine) the offloads are on
// all the same: a TAP device in one's own user namespace takes them.
TEST(Offloads, OnForAnUnprivilegedUser)
{
    e2e::HostNetns host;
    e2e::Guest guest(e2e::NOBODY);
    ASSERT_GT(guest.pid(), 0);
    e2e::TapwardenSetup setup;
    setup.as_user = e2e::NOBODY;
    e2e::Tapwarden tw(host, {"-c", std::to_string(guest.pid()), "tap0"}, setup);
    ASSERT_TRUE(tw.wait_ready()) << tw.err();
    e2e::RunResult k = guest.run({"ethtool", "-k", "tap0"});
    ASSERT_EQ(k.status, 0) << k.err;
    EXPECT_NE(k.out.find("tcp-segmentation-offload: on"), std::string::npos) << k.out;
    EXPECT_EQ(count_of(tw.err(), "offloads"), 0u) << tw.err();
    EXPECT_TRUE(transfers_both_ways(host, guest, PORT)) << tw.err();
    EXPECT_EQ(tw.stop(), 0);
}

// Writes UDP datagrams to 10.0.2.2:port from a packet socket on the guest's
// tap0 with a virtio-net header of its own: "good" with a right checksum,
// "partial" with only the pseudo-header sum and the partial flag (as the
// guest's kernel leaves it for the device to finish), "corrupt" with a wrong
// checksum and no flag; then "end" (right) a few times.
int send_checksum_cases(int port)
{
    int ifindex = 0;
    int fd = quality::packet_socket("tap0", &ifindex);
    int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) < 0)
        return 10;
    std::vector<uint8_t> mac = quality::mac_of("tap0");
    auto datagram = [&](const std::string &payload) {
        std::vector<uint8_t> f =
            quality::ipv4_frame(mac, "10.0.2.100", "10.0.2.2", 17, 40001, static_cast<uint16_t>(port), payload);
        const uint8_t gw[6] = {0x52, 0x55, 10, 0, 2, 2};
        std::copy(gw, gw + 6, f.begin());
        return f;
    };
    auto send = [&](const std::vector<uint8_t> &f, const virtio_net_hdr &h) {
        std::vector<uint8_t> b(sizeof h);
        memcpy(b.data(), &h, sizeof h);
        b.insert(b.end(), f.begin(), f.end());
        return quality::send_frame(fd, ifindex, b);
    };
    virtio_net_hdr none{};
    std::vector<uint8_t> corrupt = datagram("corrupt");
    corrupt[34 + 6] ^= 0x21;
    std::vector<uint8_t> partial = datagram("partial");
    // The pseudo-header sum alone, not complemented, in the checksum field.
    uint32_t pseudo = static_cast<uint32_t>(partial[26] << 8 | partial[27]) + (partial[28] << 8 | partial[29]) +
                      (partial[30] << 8 | partial[31]) + (partial[32] << 8 | partial[33]) + 17 + 8 + 7;
    while (pseudo >> 16)
        pseudo = (pseudo & 0xffff) + (pseudo >> 16);
    quality::put16(partial, 34 + 6, static_cast<uint16_t>(pseudo));
    virtio_net_hdr flagged{};
    flagged.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    flagged.csum_start = 34;
    flagged.csum_offset = 6;
    bool ok = send(corrupt, none) && send(partial, flagged) && send(datagram("good"), none);
    for (int i = 0; i < 5 && ok; i++) {
        std::this_thread::sleep_for(100ms);
        ok = send(datagram("end"), none);
    }
    close(fd);
    return ok ? 0 : 11;
}

TEST(Offloads, PartialChecksumsAreCompletedAndWrongOnesDropped)
{
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "plain frames" : "offloads");
        Served s({"-c"}, "", refused ? offloads_refused() : e2e::TapwardenSetup{});
        ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
        // The host side's exit status: bit 0 "good" came, bit 1 "partial",
        // bit 2 "corrupt"; 64 when "end" never came.
        pid_t server = s.spawn_host([](std::string &) {
            int u = e2e::udp_socket("127.0.0.1", PORT);
            int seen = 0;
            auto deadline = steady::now() + 10s;
            while (u >= 0 && wait_fd(u, POLLIN, deadline)) {
                char buf[64];
                ssize_t n = recv(u, buf, sizeof buf, 0);
                std::string got(buf, n > 0 ? static_cast<size_t>(n) : 0);
                if (got == "good")
                    seen |= 1;
                else if (got == "partial")
                    seen |= 2;
                else if (got == "corrupt")
                    seen |= 4;
                else if (got == "end")
                    return seen;
            }
            return 64;
        });
        std::this_thread::sleep_for(200ms);
        FnResult sent = s.guest.run_fn([](std::string &) { return send_checksum_cases(PORT); });
        EXPECT_EQ(sent.status, 0);
        EXPECT_EQ(e2e::wait_pid(server, 15s), 1 | 2) << "1: good, 2: partial, 4: corrupt arrived";
        EXPECT_EQ(s.tw->stop(), 0);
    }
}

// A segment written into tap0 by a packet socket reaches the engine
// without a checksum flag (virtio-net frames with neither the partial nor
// the verified flag, or plain frames), while the guest's own segments come
// with their checksum left partial where the offloads are on: the one with
// a wrong checksum is dropped and the stream stays exact; one with a right
// checksum is taken, which shows that it lands in sequence.
TEST(Offloads, ASegmentWithAWrongChecksumInALiveConnectionIsDropped)
{
    for (bool refused : {false, true}) {
        for (bool right_sum : {false, true}) {
            SCOPED_TRACE(std::string(refused ? "plain frames" : "offloads") +
                         (right_sum ? ", right checksum" : ", wrong checksum"));
            Served s({"-c"}, "", refused ? offloads_refused() : e2e::TapwardenSetup{});
            ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
            const std::string want = segment_e2e::expected_stream(right_sum);
            pid_t server =
                s.spawn_host([&want](std::string &out) { return segment_e2e::receive_exactly(PORT, want, out); });
            ASSERT_TRUE(
                e2e::wait_until([&] { return !s.host.run({"ss", "-Hltn", "sport = :5201"}).out.empty(); }, 10s));
            FnResult sent = s.guest.run_fn(
                [right_sum](std::string &out) { return segment_e2e::send_with_injection(PORT, right_sum, out); }, 60s);
            EXPECT_EQ(sent.status, 0) << sent.out;
            EXPECT_EQ(e2e::wait_pid(server, 30s), 0) << "the host side did not read the stream it should";
            EXPECT_EQ(s.tw->stop(), 0);
        }
    }
}

// Captures, in the guest, the TCP frames that arrive on tap0 with payload
// during a transfer, until `stop` is readable or a bound passes; writes "GSO
// frames, largest gso_size" to out.
int capture_gso(int stop, std::string &out)
{
    // Protocol ETH_P_ALL: a packet socket of protocol 0 only sends.
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) < 0)
        return 10;
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = static_cast<int>(if_nametoindex("tap0"));
    if (bind(fd, reinterpret_cast<sockaddr *>(&ll), sizeof ll) < 0)
        return 11;
    long gso_frames = 0, max_gso = 0;
    auto deadline = steady::now() + 60s;
    std::vector<uint8_t> buf(70000);
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        if (steady::now() > deadline || poll(p, 2, 1000) < 0 || (p[1].revents && !p[0].revents))
            break;
        if (!p[0].revents)
            continue;
        sockaddr_ll from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < static_cast<ssize_t>(sizeof(virtio_net_hdr)) || from.sll_pkttype == PACKET_OUTGOING)
            continue;
        virtio_net_hdr h;
        memcpy(&h, buf.data(), sizeof h);
        if (h.gso_type == VIRTIO_NET_HDR_GSO_TCPV4 || h.gso_type == VIRTIO_NET_HDR_GSO_TCPV6) {
            gso_frames++;
            max_gso = std::max<long>(max_gso, h.gso_size);
        }
    }
    close(fd);
    out = std::to_string(gso_frames) + " " + std::to_string(max_gso);
    return 0;
}

TEST(Offloads, LargeSegmentsFollowTheMssTheGuestAnnounced)
{
    struct Case {
        const char *label;
        const char *advmss;  // on the guest's route to the gateway; null: none
        bool forward;        // through a port forward (the guest answers the SYN)
        long gso_size;
    };
    const Case cases[] = {
        {"guest connects, MSS from the MTU", nullptr, false, 1460},
        {"guest connects, advmss 1000", "1000", false, 1000},
        {"port forward, MSS from the MTU", nullptr, true, 1460},
        {"port forward, advmss 700", "700", true, 700},
    };
    constexpr size_t TOTAL = 32u << 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        api_e2e::ApiServed a({}, "gso");
        Served &s = a.s;
        ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
        if (c.advmss != nullptr) {
            // A host route: the gateway is reached through the on-link
            // route of the network, not through the default route.
            e2e::RunResult r = s.guest.run({"ip", "route", "add", "10.0.2.2/32", "dev", "tap0", "advmss", c.advmss});
            ASSERT_EQ(r.status, 0) << r.err;
        }
        int stop[2];
        ASSERT_EQ(pipe(stop), 0);
        const std::string result = "/tmp/tw-gso-" + std::to_string(getpid());
        pid_t capture = s.guest.spawn_fn([&](std::string &out) {
            close(stop[1]);
            int rc = capture_gso(stop[0], out);
            FILE *f = fopen(result.c_str(), "w");
            if (f != nullptr) {
                fputs(out.c_str(), f);
                fclose(f);
            }
            return rc;
        });
        close(stop[0]);
        std::this_thread::sleep_for(200ms);
        bool ok = false;
        if (c.forward) {
            ASSERT_EQ(a.call(api_e2e::add_request(
                          R"({"proto":"tcp","host_addr":"127.0.0.1","host_port":18001,"guest_port":8001})")),
                      api_e2e::added(1));
            pid_t server = s.guest.spawn_fn([](std::string &) {
                int l = e2e::tcp_listen("0.0.0.0", 8001);
                int conn = e2e::accept_one(l, 20s);
                return conn >= 0 && receive_stream(conn, 7, TOTAL, 60s) != 0 ? 0 : 1;
            });
            ASSERT_TRUE(e2e::wait_until(
                [&] { return !s.guest.run({"ss", "-Hltn", "sport = :8001"}).out.empty(); }, 10s));
            FnResult client = s.host.run_fn(
                [](std::string &) {
                    int fd = e2e::tcp_connect("127.0.0.1", 18001);
                    if (fd < 0 || send_stream(fd, 7, TOTAL, 60s) == 0)
                        return 1;
                    close(fd);
                    return 0;
                },
                90s);
            ok = client.status == 0 && e2e::wait_pid(server, 30s) == 0;
        } else {
            pid_t source = s.spawn_host([](std::string &) {
                int l = e2e::tcp_listen("127.0.0.1", PORT);
                int conn = e2e::accept_one(l, 20s);
                if (conn < 0 || send_stream(conn, 7, TOTAL, 60s) == 0)
                    return 1;
                close(conn);
                return 0;
            });
            FnResult sink = s.guest.run_fn(
                [](std::string &) {
                    int fd = connect_retry("10.0.2.2", PORT);
                    return fd >= 0 && receive_stream(fd, 7, TOTAL, 60s) != 0 ? 0 : 1;
                },
                90s);
            ok = sink.status == 0 && e2e::wait_pid(source, 30s) == 0;
        }
        EXPECT_TRUE(ok) << "the data did not arrive intact";
        close(stop[1]);
        EXPECT_EQ(e2e::wait_pid(capture, 10s), 0);
        int rf = open(result.c_str(), O_RDONLY | O_CLOEXEC);
        std::string seen = rf >= 0 ? e2e::read_all(rf, 2s, 100) : "";
        if (rf >= 0)
            close(rf);
        unlink(result.c_str());
        long frames = 0, max_gso = 0;
        ASSERT_EQ(sscanf(seen.c_str(), "%ld %ld", &frames, &max_gso), 2) << seen;
        EXPECT_GT(frames, 0) << "no large segment reached the guest";
        EXPECT_EQ(max_gso, c.gso_size);
        EXPECT_EQ(s.tw->stop(), 0);
    }
}

}  // namespace
