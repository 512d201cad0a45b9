// Throughput through the engine at small and large MTUs: a host-side reader
// slower than the link must not stall the guest's sender; 256 MiB each way
// over IPv4 and IPv6, to the host side and through a port forward, arrive
// intact; datagrams larger than the guest's MTU arrive whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api_helpers.hpp"
#include "engine_helpers.hpp"

namespace {

using namespace engine_e2e;
using e2e::FnResult;

constexpr int PORT = 5101;

// The SHA-256 of total bytes of the stream of seed, as sha256sum prints it
// (64 hexadecimal digits), or "" when sha256sum could not be run.
std::string stream_sha256(uint64_t seed, size_t total)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0)
        return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execlp("sha256sum", "sha256sum", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    Stream s(seed);
    std::vector<unsigned char> buf(256 * 1024);
    bool ok = pid > 0;
    for (size_t done = 0; ok && done < total;) {
        size_t chunk = std::min(buf.size(), total - done);
        s.fill(buf.data(), chunk);
        ok = e2e::write_all(in[1], buf.data(), chunk, 30s);
        done += chunk;
    }
    close(in[1]);
    std::string text = e2e::read_all(out[0], 30s, 64);
    close(out[0]);
    if (pid > 0 && e2e::wait_pid(pid, 30s) != 0)
        ok = false;
    return ok && text.size() == 64 ? text : "";
}

// Starts `socat | sha256sum` on the host side, listening on 127.0.0.1:port;
// the digest goes to file. A pipe into sha256sum is a reader slower than the
// link, as a real consumer of a stream is.
pid_t spawn_sha256_reader(Served &s, int port, const std::string &file)
{
    std::string cmd = "socat -u TCP-LISTEN:" + std::to_string(port) +
                      ",bind=127.0.0.1,reuseaddr STDOUT | sha256sum >" + file;
    return s.spawn_host([cmd](std::string &) {
        execlp("sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        return 127;
    });
}

std::string file_text(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string text = e2e::read_all(fd, 5s, 4096);
    close(fd);
    return text;
}

TEST(Throughput, SlowHostReaderDoesNotStallTheGuestAtALargeMtu)
{
    constexpr size_t TOTAL = 256u << 20;
    const uint64_t seed = 0x51e7;
    const std::string want = stream_sha256(seed, TOTAL);
    ASSERT_EQ(want.size(), 64u);
    const std::string file = "/tmp/tw-slow-reader-" + std::to_string(getpid());
    unlink(file.c_str());

    Served s({"-c", "--mtu=65520"});
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
    pid_t reader = spawn_sha256_reader(s, PORT, file);
    auto start = steady::now();
    FnResult up = s.guest.run_fn(
        [&](std::string &) {
            int fd = connect_retry("10.0.2.2", PORT);
            if (fd < 0)
                return 1;
            send_stream(fd, seed, TOTAL, 90s);
            close(fd);
            return 0;
        },
        120s);
    EXPECT_EQ(up.status, 0);
    EXPECT_EQ(e2e::wait_pid(reader, 60s), 0);
    double seconds = std::chrono::duration<double>(steady::now() - start).count();
    std::string got = file_text(file);
    unlink(file.c_str());
    EXPECT_EQ(got.substr(0, 64), want);
    // A stalled sender waits for 200 ms persist probes and needs seconds
    // per hundred MiB; a healthy one a fraction of that, even under a
    // sanitizer on a busy machine. The benchmark holds the tight figure.
    EXPECT_LT(seconds, 4.0) << "256 MiB took " << seconds << " s";
    RecordProperty("seconds", std::to_string(seconds));
    fprintf(stderr, "slow reader: 256 MiB in %.2f s\n", seconds);
}

struct Route {
    bool v6;
    bool forward;  // the host side connects through a port forward to a server in the guest
    const char *mtu;
};

std::string route_label(const Route &r)
{
    return std::string(r.v6 ? "IPv6" : "IPv4") + (r.forward ? ", port forward" : ", to the host side") +
           ", MTU " + r.mtu;
}

// 256 MiB from the guest to the host side and 256 MiB back, each on its own
// connection along route r, every byte compared with the sender's stream.
// The server (on the host side, or in the guest behind the forward) takes
// the client's stream on the first connection and sends its own on the
// second.
void quarter_gigabyte_each_way(const Route &r)
{
    constexpr size_t TOTAL = 256u << 20;
    constexpr uint64_t UP = 0xa11ce, DOWN = 0xb0b;
    SCOPED_TRACE(route_label(r));
    std::vector<std::string> args = {std::string("--mtu=") + r.mtu};
    if (r.v6)
        args.push_back("-6");
    api_e2e::ApiServed a(args, "xfer");
    Served &s = a.s;
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
    const std::string host_addr = r.v6 ? "::1" : "127.0.0.1";
    const std::string gateway = r.v6 ? "fd00::2" : "10.0.2.2";
    const std::string guest_addr = r.v6 ? e2e::guest_ipv6_address(s.guest) : "10.0.2.100";
    ASSERT_FALSE(guest_addr.empty());
    const std::string server_addr = r.forward ? guest_addr : host_addr;
    const int server_port = r.forward ? 8100 : PORT;
    const std::string client_to = r.forward ? host_addr : gateway;
    const int client_port = r.forward ? 18100 : PORT;
    const uint64_t first = r.forward ? DOWN : UP, second = r.forward ? UP : DOWN;
    e2e::ChildFn serve = [=](std::string &) {
        int l = e2e::tcp_listen(server_addr, server_port);
        int in = e2e::accept_one(l, 20s);
        if (in < 0 || receive_stream(in, first, TOTAL, 240s) == 0)
            return 1;
        close(in);
        int out = e2e::accept_one(l, 20s);
        if (out < 0 || send_stream(out, second, TOTAL, 240s) == 0)
            return 2;
        close(out);
        return 0;
    };
    e2e::ChildFn client = [=](std::string &) {
        int out = connect_retry(client_to, client_port);
        if (out < 0 || send_stream(out, first, TOTAL, 240s) == 0)
            return 1;
        close(out);
        int in = connect_retry(client_to, client_port);
        return in >= 0 && receive_stream(in, second, TOTAL, 240s) != 0 ? 0 : 2;
    };
    int status_host = -1, status_guest = -1;
    if (r.forward) {
        std::string fwd = R"({"proto":"tcp","host_addr":")" + host_addr + R"(","host_port":18100,)";
        if (r.v6)
            fwd += R"("guest_addr":")" + guest_addr + R"(",)";
        fwd += R"("guest_port":8100})";
        ASSERT_EQ(a.call(api_e2e::add_request(fwd)), api_e2e::added(1));
        pid_t server = s.guest.spawn_fn(serve);
        ASSERT_TRUE(e2e::wait_until([&] { return !s.guest.run({"ss", "-Hltn", "sport = :8100"}).out.empty(); },
                                    10s));
        status_host = s.host.run_fn(client, 300s).status;
        status_guest = e2e::wait_pid(server, 30s);
    } else {
        pid_t server = s.spawn_host(serve);
        status_guest = s.guest.run_fn(client, 300s).status;
        status_host = e2e::wait_pid(server, 30s);
    }
    EXPECT_EQ(status_host, 0) << "host side (1: its first connection, 2: its second)";
    EXPECT_EQ(status_guest, 0) << "guest (1: its first connection, 2: its second)";
    EXPECT_EQ(s.tw->stop(), 0);
}

TEST(Throughput, QuarterGigabyteEachWayOverIpv4)
{
    for (const Route &r : {Route{false, false, "1500"}, Route{false, false, "65520"}, Route{false, true, "1500"},
                           Route{false, true, "65520"}})
        quarter_gigabyte_each_way(r);
}

TEST(Throughput, QuarterGigabyteEachWayOverIpv6)
{
    for (const Route &r : {Route{true, false, "1500"}, Route{true, false, "65520"}, Route{true, true, "1500"},
                           Route{true, true, "65520"}})
        quarter_gigabyte_each_way(r);
}

// The guest asks the host side for datagrams of 1472, 1473, 8972 and 60000
// bytes (the largest that fit MTU 1500 and 9000 over IPv4, one more, and far
// more than either); each must arrive whole, whatever the guest's MTU. With
// don't-fragment set on the host side's socket they still arrive: the bit
// stays on the host's loopback, and what libslirp sends carries none.
TEST(Throughput, LargeDatagramsToTheGuestArriveWhole)
{
    const size_t SIZES[] = {1472, 1473, 8972, 60000};
    struct Case {
        bool v6;
        const char *mtu;
        bool dont_fragment;
    };
    const Case cases[] = {
        {false, "1500", false}, {false, "1500", true}, {false, "9000", false},
        {true, "1500", false},  {true, "1500", true},  {true, "9000", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.v6 ? "IPv6" : "IPv4") + ", MTU " + c.mtu + (c.dont_fragment ? ", DF" : ""));
        std::vector<std::string> args = {"-c", std::string("--mtu=") + c.mtu};
        if (c.v6)
            args.push_back("-6");
        Served s(args);
        ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
        if (c.v6) {
            ASSERT_FALSE(e2e::guest_ipv6_address(s.guest).empty());
        }
        const bool v6 = c.v6, df = c.dont_fragment;
        pid_t server = s.spawn_host([&SIZES, v6, df](std::string &) {
            int u = e2e::udp_socket(v6 ? "::1" : "127.0.0.1", PORT);
            int on = v6 ? 1 : IP_PMTUDISC_DO;
            if (u < 0 || (df && (v6 ? setsockopt(u, IPPROTO_IPV6, IPV6_DONTFRAG, &on, sizeof on)
                                    : setsockopt(u, IPPROTO_IP, IP_MTU_DISCOVER, &on, sizeof on)) < 0))
                return 1;
            pollfd p{u, POLLIN, 0};
            if (poll(&p, 1, 20000) != 1)
                return 2;
            char req[16];
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            if (recvfrom(u, req, sizeof req, 0, reinterpret_cast<sockaddr *>(&from), &len) < 0)
                return 3;
            for (size_t size : SIZES) {
                std::vector<unsigned char> d(size);
                Stream(size).fill(d.data(), size);
                if (sendto(u, d.data(), size, 0, reinterpret_cast<sockaddr *>(&from), len) !=
                    static_cast<ssize_t>(size))
                    return 4;
            }
            return 0;
        });
        FnResult guest = s.guest.run_fn([&SIZES, v6](std::string &out) {
            int u = e2e::udp_socket(v6 ? "::" : "0.0.0.0", 0);
            sockaddr_storage to{};
            socklen_t to_len;
            e2e::parse_addr(v6 ? "fd00::2" : "10.0.2.2", PORT, &to, &to_len);
            std::vector<unsigned char> buf(65536), want(65536);
            size_t next = 0;
            // The request is repeated until the first answer comes (the
            // server may not be bound yet); later ones are ignored.
            for (int tries = 0; tries < 100 && next < std::size(SIZES); tries++) {
                if (next == 0)
                    sendto(u, "go", 2, 0, reinterpret_cast<sockaddr *>(&to), to_len);
                pollfd p{u, POLLIN, 0};
                if (poll(&p, 1, 200) != 1)
                    continue;
                ssize_t n = recv(u, buf.data(), buf.size(), 0);
                Stream(SIZES[next]).fill(want.data(), SIZES[next]);
                if (n != static_cast<ssize_t>(SIZES[next]) || memcmp(buf.data(), want.data(), SIZES[next]) != 0) {
                    out = "datagram of " + std::to_string(SIZES[next]) + " came as " + std::to_string(n) + " bytes";
                    return 1;
                }
                next++;
            }
            out = std::to_string(next) + " whole";
            return next == std::size(SIZES) ? 0 : 2;
        });
        EXPECT_EQ(guest.status, 0) << guest.out;
        EXPECT_EQ(e2e::wait_pid(server, 10s), 0);
        EXPECT_EQ(s.tw->stop(), 0);
    }
}

// From the guest at MTU 65520, larger than libslirp's own MTU (16384): on
// the flow path every datagram goes to its host socket whole. With libslirp
// carrying UDP, an IPv4 datagram goes in whole (libslirp checks no MTU on
// IPv4 input); an IPv6 one is answered with Packet Too Big, which lowers
// the guest's path MTU to the gateway to libslirp's (libslirp refuses larger
// IPv6 packets and does not reassemble IPv6 fragments, so such a datagram
// cannot be carried).
TEST(Throughput, DatagramsFromTheGuestOverLibslirpsMtu)
{
    struct Case {
        bool v6;
        size_t size;
        bool arrives;        // on the flow path
        bool arrives_slirp;  // with --enable-slirp-udp
    };
    const Case cases[] = {{false, 40000, true, true}, {true, 16000, true, true}, {true, 40000, true, false}};
    for (bool slirp : {false, true}) {
        SCOPED_TRACE(slirp ? "libslirp's UDP" : "the flow path");
        std::vector<std::string> args = {"-c", "--mtu=65520", "-6"};
        if (slirp)
            args.push_back("--enable-slirp-udp");
        Served s(args);
        ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
        ASSERT_FALSE(e2e::guest_ipv6_address(s.guest).empty());
        for (const Case &case_ : cases) {
            Case c = case_;
            c.arrives = slirp ? c.arrives_slirp : c.arrives;
            SCOPED_TRACE(std::string(c.v6 ? "IPv6, " : "IPv4, ") + std::to_string(c.size) + " bytes");
            const bool v6 = c.v6;
            const size_t size = c.size;
            pid_t server = s.spawn_host([v6, size](std::string &) {
                int u = e2e::udp_socket(v6 ? "::1" : "127.0.0.1", PORT);
                std::vector<unsigned char> buf(65536), want(size);
                Stream(size).fill(want.data(), size);
                auto deadline = steady::now() + 3s;
                while (u >= 0 && wait_fd(u, POLLIN, deadline)) {
                    ssize_t n = recv(u, buf.data(), buf.size(), 0);
                    if (n == static_cast<ssize_t>(size) && memcmp(buf.data(), want.data(), size) == 0)
                        return 0;
                }
                return 1;
            });
            std::this_thread::sleep_for(200ms);
            const bool too_big = c.v6 && !c.arrives;
            FnResult sent = s.guest.run_fn([v6, size, too_big](std::string &route) {
                int u = e2e::udp_socket(v6 ? "::" : "0.0.0.0", 0);
                sockaddr_storage to{};
                socklen_t to_len;
                e2e::parse_addr(v6 ? "fd00::2" : "10.0.2.2", PORT, &to, &to_len);
                std::vector<unsigned char> d(size);
                Stream(size).fill(d.data(), size);
                if (sendto(u, d.data(), size, 0, reinterpret_cast<sockaddr *>(&to), to_len) !=
                    static_cast<ssize_t>(size))
                    return 1;
                // The kernel takes a Packet Too Big only while the socket of
                // the datagram it answers is open: this one stays open until
                // the path MTU shows.
                if (too_big)
                    e2e::wait_until(
                        [&] {
                            route = e2e::run({"ip", "-6", "route", "get", "fd00::2"}).out;
                            return route.find("mtu 16384") != std::string::npos;
                        },
                        5s);
                return 0;
            });
            EXPECT_EQ(sent.status, 0);
            EXPECT_EQ(e2e::wait_pid(server, 10s), c.arrives ? 0 : 1);
            if (too_big) {
                EXPECT_NE(sent.out.find("mtu 16384"), std::string::npos) << sent.out;
            }
        }
        EXPECT_EQ(s.tw->stop(), 0);
    }
}

}  // namespace
