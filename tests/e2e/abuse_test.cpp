// Fault and abuse: what a guest or a control client can throw at the engine
// (and abuse_bess_test.cpp: what a BESS peer can).
// The guest floods malformed and oversized frames into the TAP device, the
// control socket gets storms of connections that close at once, send
// garbage or stall, and a guest opens connections until their bound bites,
// short of a low descriptor limit. Through all of it the engine keeps running and keeps
// serving other traffic and the API, and afterwards its descriptor count and
// resident memory are back at their baseline (within a small tolerance).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <thread>

#include "flow/tcp_flows.hpp"
#include "quality_helpers.hpp"

namespace {

using namespace std::chrono_literals;
using quality::Rig;

constexpr int ECHO_PORT = 8080;
constexpr const char FORWARD_REQUEST[] =
    R"({"execute":"add_hostfwd","arguments":{"proto":"tcp","host_addr":"127.0.0.1","host_port":9090,"guest_port":9090}})";
constexpr const char LIST_REPLY[] =
    R"({"entries":[{"id":1,"proto":"tcp","host_addr":"127.0.0.1","host_port":9090,"guest_addr":"10.0.2.100","guest_port":9090}]})";

// Resident memory may differ by this much from the baseline after the
// abuse; a leak per frame or per connection is far larger after these floods.
constexpr long RSS_TOLERANCE_KIB = 2 * 1024;

// The engine's figures after its warm-up: one echo through the gateway, one
// forward added and listed, and (where a test says so) one round of the
// abuse itself. Memory grows once to a working size: at MTU 65520 libslirp
// keeps up to 30 buffers of 64 KiB for reuse. The heap's free pages go back
// once the engine has been idle for half a second, so both figures are read
// after a quiet second: what is checked is that the abuse leaves nothing
// behind that a quiet engine still holds.
struct Baseline {
    int fds = -1;
    long rss_kib = -1;
};

// Starts the host's echo server, checks one echo and the API, and returns the
// baseline.
Baseline measure(Rig &rig)
{
    std::this_thread::sleep_for(1500ms);
    Baseline b;
    b.fds = e2e::fd_count(rig.tw->pid());
    b.rss_kib = quality::status_kib(rig.tw->pid(), "VmRSS");
    printf("[ figures  ] baseline: %d descriptors, VmRSS %ld KiB\n", b.fds, b.rss_kib);
    return b;
}

Baseline warm_up(Rig &rig)
{
    rig.spawn_host([](std::string &) {
        int listen_fd = e2e::tcp_listen("127.0.0.1", ECHO_PORT, 1024);
        return listen_fd < 0 ? 2 : quality::echo_server(listen_fd);
    });
    auto echo = rig.guest.run_fn(
        [](std::string &out) {
            return quality::echo_roundtrip_when_up("10.0.2.2", ECHO_PORT, 65536, 50, 100ms, out);
        },
        30s);
    EXPECT_EQ(echo.status, 0) << echo.out;
    EXPECT_EQ(quality::api_call(rig.api, FORWARD_REQUEST), R"({"return":{"id":1}})");
    EXPECT_EQ(quality::api_call(rig.api, quality::LIST_REQUEST), LIST_REPLY);
    return measure(rig);
}

// The engine still runs, serves an echo and the API, and its descriptors
// and memory come back to the baseline.
void expect_recovered(Rig &rig, const Baseline &b)
{
    ASSERT_TRUE(rig.tw->running()) << rig.tw->err().substr(0, 4000);
    // Descriptors first: closed connections give theirs back only once
    // their closing handshake is through, and at the limit a new
    // connection would be refused until then.
    pid_t pid = rig.tw->pid();
    EXPECT_TRUE(e2e::wait_until([&] { return e2e::fd_count(pid) <= b.fds; }, 30s))
        << "descriptors: baseline " << b.fds << ", now " << e2e::fd_count(pid);
    auto echo = rig.guest.run_fn(
        [](std::string &out) { return quality::echo_roundtrip("10.0.2.2", ECHO_PORT, 65536, out); }, 30s);
    EXPECT_EQ(echo.status, 0) << echo.out;
    EXPECT_EQ(quality::api_call(rig.api, quality::LIST_REQUEST), LIST_REPLY);
    std::this_thread::sleep_for(1500ms);
    long rss = quality::status_kib(pid, "VmRSS");
    printf("[ figures  ] descriptors %d -> %d, VmRSS %ld KiB -> %ld KiB\n", b.fds, e2e::fd_count(pid), b.rss_kib,
           rss);
#ifndef __SANITIZE_ADDRESS__
    // (AddressSanitizer keeps freed memory in quarantine, so resident memory
    // says nothing about leaks there; the valgrind test covers them.)
    EXPECT_LE(rss, b.rss_kib + RSS_TOLERANCE_KIB) << "VmRSS grew from " << b.rss_kib << " KiB";
#endif
}

// ---- malformed and oversized frames ----

using quality::Bytes;
using quality::pick;
using quality::random_bytes;
using quality::Rng;

// Overwrites the frame from offset at with random bytes (keeping its length).
Bytes scramble_from(Bytes f, size_t at, Rng &rng)
{
    for (size_t i = at; i < f.size(); i++)
        f[i] = static_cast<uint8_t>(rng());
    return f;
}

// One kind of bad frame: a generator given the random source and the guest's MAC.
struct FrameKind {
    const char *label;
    int count;
    std::function<Bytes(Rng &, const Bytes &)> make;
};

const FrameKind FRAME_KINDS[] = {
    {"random bytes of Ethernet sizes", 4000, [](Rng &r, const Bytes &) { return random_bytes(r, pick(r, 1, 1514)); }},
    {"Ethernet header alone", 600,
     [](Rng &r, const Bytes &mac) {
         static const uint16_t types[] = {0x0800, 0x0806, 0x86dd, 0x8100};
         return quality::ether(mac, types[r() % 4]);
     }},
    {"truncated IPv4 header", 1500,
     [](Rng &r, const Bytes &mac) {
         Bytes f = quality::ipv4_frame(mac, "10.0.2.100", "10.0.2.2", r() % 2 ? 6 : 17, 1234, 80);
         f.resize(pick(r, 15, 14 + 19));
         return f;
     }},
    {"IPv4 with lying header fields", 3000,
     [](Rng &r, const Bytes &mac) {
         Bytes f = quality::ipv4_frame(mac, "10.0.2.100", "10.0.2.2", r() % 2 ? 6 : 17, 1234,
                                       static_cast<uint16_t>(r()), std::string(pick(r, 0, 200), 'x'));
         f[14] = static_cast<uint8_t>(0x40 | (r() % 16));             // any header length
         quality::put16(f, 16, static_cast<uint16_t>(r()));           // any total length
         if (r() % 2)
             quality::put16(f, 20, static_cast<uint16_t>(r() % 0x4000 | 0x2000));  // a fragment
         f[23] = static_cast<uint8_t>(r() % 3 == 0 ? r() : f[23]);    // sometimes any protocol
         if (r() % 2) {  // half of them with a checksum that matches the lies
             f[24] = f[25] = 0;
             quality::put16(f, 24, quality::inet_sum(f, 14, 20));
         }
         return f;
     }},
    {"IPv4 fragments with random offsets", 1500,
     [](Rng &r, const Bytes &mac) {
         Bytes f = quality::ipv4_frame(mac, "10.0.2.100", "10.0.2.2", 17, 1234, 7, std::string(pick(r, 8, 1400), 'f'));
         quality::put16(f, 18, static_cast<uint16_t>(r()));  // many reassembly queues
         quality::put16(f, 20, static_cast<uint16_t>(0x2000 | (r() % 0x2000)));
         f[24] = f[25] = 0;
         quality::put16(f, 24, quality::inet_sum(f, 14, 20));
         return f;
     }},
    {"TCP with a garbage header to the gateway", 2000,
     [](Rng &r, const Bytes &mac) {
         Bytes f = quality::ipv4_frame(mac, "10.0.2.100", "10.0.2.2", 6, static_cast<uint16_t>(r()), ECHO_PORT,
                                       std::string(pick(r, 0, 100), 'd'));
         return scramble_from(f, 14 + 20 + 4, r);  // keep the ports, scramble the rest
     }},
    {"garbage to the DNS forwarder, DHCP and TFTP", 2400,
     [](Rng &r, const Bytes &mac) {
         static const char *dst[] = {"10.0.2.3", "10.0.2.2", "10.0.2.2", "255.255.255.255"};
         static const uint16_t port[] = {53, 67, 69, 67};
         int k = static_cast<int>(r() % 4);
         Bytes payload = random_bytes(r, pick(r, 0, 600));
         return quality::ipv4_frame(mac, "10.0.2.100", dst[k], 17, 68, port[k],
                                    std::string(payload.begin(), payload.end()));
     }},
    {"random ARP", 800,
     [](Rng &r, const Bytes &mac) {
         Bytes f = quality::ether(mac, 0x0806);
         Bytes body = random_bytes(r, pick(r, 0, 46));
         if (body.size() >= 8 && r() % 2) {  // a plausible ARP header, random addresses
             body[0] = 0, body[1] = 1, body[2] = 8, body[3] = 0, body[4] = 6, body[5] = 4, body[6] = 0;
             body[7] = static_cast<uint8_t>(1 + r() % 2);
         }
         f.insert(f.end(), body.begin(), body.end());
         return f;
     }},
    {"IPv6 garbage: truncated, any next header, ICMPv6 and DNS", 2400,
     [](Rng &r, const Bytes &mac) {
         uint8_t proto = r() % 2 ? 58 : 17;
         Bytes payload = random_bytes(r, pick(r, 0, 300));
         Bytes f = quality::ipv6_frame(mac, "fd00::100", r() % 2 ? "fd00::2" : "fd00::3", proto, 1234, 53,
                                       std::string(payload.begin(), payload.end()));
         switch (r() % 3) {
         case 0: f.resize(pick(r, 15, f.size())); break;  // cut anywhere
         case 1: f[20] = static_cast<uint8_t>(r()); break;   // any next header
         default: quality::put16(f, 18, static_cast<uint16_t>(r())); break;  // any payload length
         }
         return f;
     }},
    {"frames of 65536 bytes and more", 300,
     [](Rng &r, const Bytes &mac) {
         size_t len = pick(r, 65536 - 4, 65536 + 3);  // around the engine's frame buffer
         Bytes f = quality::ipv4_frame(mac, "10.0.2.100", "10.0.2.2", 17, 1234, 9, std::string(len - 42, 'z'));
         quality::put16(f, 16, 0xffff);  // the largest total length
         if (r() % 2)
             f = scramble_from(f, 12, r);
         if (len > 65535)
             quality::put16(f, 12, 0x8100);  // tagged, or the packet socket refuses it
         return f;
     }},
};

// Sets the MTU of ifname in the current network namespace.
bool set_mtu(const char *ifname, int mtu)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    ifr.ifr_mtu = mtu;
    bool ok = fd >= 0 && ioctl(fd, SIOCSIFMTU, &ifr) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

TEST(Abuse, MalformedAndOversizedFramesFromTheGuest)
{
    // MTU 65520, so the guest's packet socket may write frames of 65536 bytes.
    Rig rig({"--mtu=65520"});
    ASSERT_TRUE(rig.tw->wait_ready()) << rig.tw->err();
    Baseline idle = warm_up(rig);
    ASSERT_GT(idle.fds, 0);

    constexpr unsigned SEED = 20261222;
    auto flood = [](std::string &out) {
        int ifindex = 0;
        int fd = quality::packet_socket("tap0", &ifindex);
        if (fd < 0) {
            out += "no packet socket";
            return 1;
        }
        Bytes mac = quality::mac_of("tap0");
        // The largest MTU a TAP device takes (65521): the packet socket then
        // passes frames of up to 65535 bytes, and 4 more when they carry a
        // VLAN tag, which is how frames of 65536 bytes and more get through.
        if (!set_mtu("tap0", 65521)) {
            out += "cannot raise the MTU";
            return 1;
        }
        Rng rng(SEED);
        for (const FrameKind &kind : FRAME_KINDS) {
            int sent = 0;
            for (int i = 0; i < kind.count; i++) {
                if (quality::send_frame(fd, ifindex, kind.make(rng, mac)))
                    sent++;
                if (i % 64 == 0)  // the TAP queue is 500 frames: let the engine keep up
                    std::this_thread::sleep_for(1ms);
            }
            out += std::string(kind.label) + ": " + std::to_string(sent) + "/" + std::to_string(kind.count) + "\n";
        }
        close(fd);
        return set_mtu("tap0", 65520) ? 0 : 1;
    };
    auto priming = rig.guest.run_fn(flood, 120s);
    ASSERT_EQ(priming.status, 0) << priming.out;
    Baseline base = measure(rig);
    printf("[ figures  ] the first flood grew VmRSS from %ld KiB to %ld KiB\n", idle.rss_kib, base.rss_kib);

    // The flood runs in the guest while the test keeps using the engine.
    pid_t flooder = rig.spawn_guest(flood);
    for (int round = 0; round < 5; round++) {
        auto echo = rig.guest.run_fn(
            [](std::string &out) { return quality::echo_roundtrip("10.0.2.2", ECHO_PORT, 8192, out); }, 30s);
        EXPECT_EQ(echo.status, 0) << "during the flood: " << echo.out;
        EXPECT_EQ(quality::api_call(rig.api, quality::LIST_REQUEST), LIST_REPLY) << "during the flood";
    }
    EXPECT_EQ(e2e::wait_pid(flooder, 120s), 0);
    // The same flood once more with its report, so a frame kind the kernel
    // refused altogether shows up (each kind must mostly get through).
    auto again = rig.guest.run_fn(flood, 120s);
    ASSERT_EQ(again.status, 0) << again.out;
    printf("[ figures  ] frames sent per kind (second flood):\n%s", again.out.c_str());
    expect_recovered(rig, base);
    EXPECT_EQ(rig.tw->stop(), 0) << rig.tw->err().substr(0, 4000);
}

// ---- the control socket ----

// One kind of abusive control client, run count times in a row by each of
// several processes at once.
struct ClientKind {
    const char *label;
    std::function<void(int fd, Rng &)> act;  // given a connected socket; the caller closes it
};

void write_some(int fd, const void *p, size_t n)
{
    if (write(fd, p, n) < 0) {
        // the engine may have given up on this client already
    }
}

const ClientKind CLIENT_KINDS[] = {
    {"connects and closes at once", [](int, Rng &) {}},
    {"sends random bytes and leaves",
     [](int fd, Rng &r) {
         Bytes b = random_bytes(r, pick(r, 1, 4095));
         write_some(fd, b.data(), b.size());
     }},
    {"sends 8192 bytes (too large)",
     [](int fd, Rng &r) {
         Bytes b = random_bytes(r, 8192);
         write_some(fd, b.data(), b.size());
     }},
    {"sends a request and leaves before the reply",
     [](int fd, Rng &) { write_some(fd, quality::LIST_REQUEST, strlen(quality::LIST_REQUEST)); }},
    {"sends half a request",
     [](int fd, Rng &) { write_some(fd, R"({"execute":"add_hostf)", 21); }},
    {"shuts its sending side without a word", [](int fd, Rng &) { shutdown(fd, SHUT_WR); }},
    {"sends bad commands and reads the reply",
     [](int fd, Rng &r) {
         static const char *bad[] = {
             R"({"execute":"remove_hostfwd","arguments":{"id":1e300}})",
             R"({"execute":"add_hostfwd","arguments":{"proto":"tcp","host_port":-1e20,"guest_port":1}})",
             R"([[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]])",
             "{\"execute\":\"list_hostfwd\"\0garbage",
             R"({"execute":"add_hostfwd","arguments":{"proto":"udp","host_addr":"300.1.1.1","host_port":1,"guest_port":1}})",
         };
         const char *req = bad[r() % 5];
         write_some(fd, req, strlen(req));
         // Two of them end before their text does: the half-close says
         // that nothing more is coming, so they are answered at once too.
         shutdown(fd, SHUT_WR);
         char buf[256];
         while (read(fd, buf, sizeof buf) > 0) {
         }
     }},
};
constexpr int PROCS_PER_KIND = 3;
constexpr int CONNECTIONS_PER_PROC = 100;

int connect_unix(const std::string &path, bool nonblocking)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 && !nonblocking) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(Abuse, ControlSocketStormsGarbageAndStalls)
{
    Rig rig({});
    ASSERT_TRUE(rig.tw->wait_ready()) << rig.tw->err();
    Baseline base = warm_up(rig);
    ASSERT_GT(base.fds, 0);
    const std::string path = rig.api;

    // 1. Every kind of client, several processes each, all at once.
    std::vector<pid_t> clients;
    for (size_t k = 0; k < std::size(CLIENT_KINDS); k++) {
        for (int p = 0; p < PROCS_PER_KIND; p++) {
            clients.push_back(rig.spawn_host([&path, k, p](std::string &) {
                Rng rng(static_cast<unsigned>(k * 100 + p));
                int failed = 0;
                for (int i = 0; i < CONNECTIONS_PER_PROC; i++) {
                    int fd = connect_unix(path, false);
                    if (fd < 0) {
                        failed++;
                        continue;
                    }
                    CLIENT_KINDS[k].act(fd, rng);
                    close(fd);
                }
                return failed > CONNECTIONS_PER_PROC / 2 ? 1 : 0;  // most must get through
            }));
        }
    }
    // 2. Meanwhile a thousand sockets connect without waiting and all close
    // at once, three times over.
    auto burst = rig.host.run_fn(
        [&path](std::string &) {
            for (int round = 0; round < 3; round++) {
                std::vector<int> fds;
                for (int i = 0; i < 1000; i++)
                    fds.push_back(connect_unix(path, true));
                for (int fd : fds)
                    close(fd);
            }
            return 0;
        },
        60s);
    EXPECT_EQ(burst.status, 0);
    for (size_t i = 0; i < clients.size(); i++)
        EXPECT_EQ(e2e::wait_pid(clients[i], 180s), 0) << CLIENT_KINDS[i / PROCS_PER_KIND].label;

    // 3. Three clients connect and stall; traffic and other requests still
    // get through while they do.
    std::vector<int> stalled;
    for (int i = 0; i < 3; i++)
        stalled.push_back(connect_unix(path, false));
    auto echo = rig.guest.run_fn(
        [](std::string &out) { return quality::echo_roundtrip("10.0.2.2", ECHO_PORT, 65536, out); }, 30s);
    EXPECT_EQ(echo.status, 0) << "while clients stall: " << echo.out;
    EXPECT_EQ(quality::api_call(rig.api, quality::LIST_REQUEST, 20s), LIST_REPLY) << "while clients stall";
    for (int fd : stalled)
        close(fd);

    expect_recovered(rig, base);
    EXPECT_EQ(rig.tw->stop(), 0) << rig.tw->err().substr(0, 4000);
}

// ---- connections until the limit bites ----

constexpr int LIMIT = 256;     // the engine's descriptor limit in this test
constexpr int ATTEMPTS = 400;  // more connections than the limit allows

// The guest opens connections through the gateway until the engine runs out
// of descriptors (or ATTEMPTS), holds them while the test checks the engine,
// then closes them all. Returns how many it held (-1 on failure).
int connections_until_the_limit(Rig &rig)
{
    int hold[2], report[2];
    if (pipe2(hold, O_CLOEXEC) < 0 || pipe2(report, O_CLOEXEC) < 0)
        return -1;
    pid_t holder = rig.spawn_guest([&](std::string &) {
        close(hold[1]);
        close(report[0]);
        std::vector<int> open_fds;
        int refused = 0;
        for (int i = 0; i < ATTEMPTS && refused < 5; i++) {
            int fd = e2e::tcp_connect("10.0.2.2", ECHO_PORT, 2s);
            if (fd < 0) {
                refused++;
                continue;
            }
            open_fds.push_back(fd);
        }
        std::string n = std::to_string(open_fds.size()) + "\n";
        if (write(report[1], n.data(), n.size()) < 0)
            return 1;
        pollfd p{hold[0], POLLIN, 0};
        poll(&p, 1, 120000);
        for (int fd : open_fds)
            close(fd);
        return 0;
    });
    close(hold[0]);
    close(report[1]);
    std::string opened;
    pollfd p{report[0], POLLIN, 0};
    char c;
    while (opened.find('\n') == std::string::npos && poll(&p, 1, 120000) == 1 && read(report[0], &c, 1) == 1)
        opened += c;
    close(report[0]);
    int held = opened.empty() ? -1 : std::stoi(opened);
    EXPECT_TRUE(rig.tw->running()) << rig.tw->err().substr(0, 4000);
    // At the limit the engine may be unable to accept a control connection.
    // It must keep running and must not spin on the waiting connection: a
    // loop that retries the accept at every poll burns a CPU and writes its
    // failure to standard error thousands of times a second.
    size_t err_before = rig.tw->err().size();
    std::string at_limit = quality::api_call(rig.api, quality::LIST_REQUEST, 1s);
    EXPECT_TRUE(rig.tw->running());
    size_t diagnostics = rig.tw->err().size() - err_before;
    printf("[ figures  ] control request at the limit: \"%s\"; %zu bytes of diagnostics meanwhile\n",
           at_limit.c_str(), diagnostics);
    EXPECT_LT(diagnostics, 16384u) << "the engine spins on a connection it cannot accept:\n"
                                   << rig.tw->err().substr(err_before, 300);
    EXPECT_EQ(write(hold[1], "x", 1), 1);
    close(hold[1]);
    EXPECT_EQ(e2e::wait_pid(holder, 60s), 0);
    return held;
}

TEST(Abuse, GuestOpensConnectionsUntilTheDescriptorLimitBites)
{
    signal(SIGPIPE, SIG_IGN);  // a failure must not end the test process before its clean-up
    e2e::TapwardenSetup setup;
    setup.wrapper = {"prlimit", "--nofile=" + std::to_string(LIMIT) + ":" + std::to_string(LIMIT), "--"};
    Rig rig({}, setup);
    ASSERT_TRUE(rig.tw->wait_ready()) << rig.tw->err();
    Baseline idle = warm_up(rig);
    ASSERT_GT(idle.fds, 0);

    // The first round brings memory to its working size (socket buffers of
    // a few hundred connections); the second must come back to it.
    int first = connections_until_the_limit(rig);
    ASSERT_TRUE(e2e::wait_until([&] { return e2e::fd_count(rig.tw->pid()) <= idle.fds; }, 30s));
    Baseline base = measure(rig);
    int held = connections_until_the_limit(rig);
    printf("[ figures  ] the guest held %d and %d connections with the engine limited to %d descriptors\n", first,
           held, LIMIT);
    EXPECT_LT(held, ATTEMPTS) << "the limit never bit";
    // The guest's connections stop at their bound, short of the limit, so
    // that the rest keep their descriptors (flow/tcp_flows.hpp).
    EXPECT_EQ(held, static_cast<int>(tcp_guest_bound_of(tcp_bound_of(flow_budget_of(LIMIT)))))
        << "not the connections the bound allows";
    expect_recovered(rig, base);
    EXPECT_EQ(rig.tw->stop(), 0) << rig.tw->err().substr(0, 4000);
}

}  // namespace
