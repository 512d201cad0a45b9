// Traffic through the engine: a guest configured with -c reaches servers on
// the private host namespace's loopback through the gateway 10.0.2.2, over
// TCP and UDP, with large transfers in both directions at a small and a
// large MTU (every byte checked), and with many connections at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine_helpers.hpp"

namespace {

using namespace engine_e2e;
using e2e::FnResult;

// TCP and UDP keep separate port spaces, so the first test can bind both of its servers to this
// one number.
constexpr int PORT = 5001;

// Both servers are child processes, so they report through exit statuses that the test collects at
// the end. The guest's calls return an exit status and the text left in out.
TEST(EngineTraffic, TcpAndUdpFromTheGuestReachTheHostLoopback)
{
    Served s({"-c"});
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();

    pid_t tcp_server = spawn_tcp_hello_server(s, PORT);
    pid_t udp_server = s.spawn_host([](std::string &) {
        int u = e2e::udp_socket("127.0.0.1", PORT);
        pollfd p{u, POLLIN, 0};
        // A failed bind gives -1 and ends here with 1, as does a wait of 20 seconds without a
        // datagram.
        if (u < 0 || poll(&p, 1, 20000) != 1)
            return 1;
        char buf[64];
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        // A failed recvfrom returns -1; clamping it to 0 keeps it from becoming a huge string
        // length. For "ping" the reply is "udp:ping".
        std::string reply = "udp:" + std::string(buf, n > 0 ? n : 0);
        return sendto(u, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), len) > 0
                   ? 0
                   : 2;
    });

    FnResult tcp = tcp_hello_from_guest(s, PORT);
    EXPECT_EQ(tcp.status, 0);
    EXPECT_EQ(tcp.out, "tcp:hello");

    FnResult udp = s.guest.run_fn([](std::string &out) {
        int u = e2e::udp_socket("0.0.0.0", 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(PORT);
        inet_pton(AF_INET, "10.0.2.2", &to.sin_addr);
        // Datagrams may be sent before the server is bound: repeat.
        for (int i = 0; i < 50 && out.empty(); i++) {
            // Each round sends once and waits up to 200 ms, so 50 rounds give the server about 10
            // seconds to appear. It answers a single datagram and exits.
            sendto(u, "ping", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            pollfd p{u, POLLIN, 0};
            if (poll(&p, 1, 200) == 1) {
                char buf[64];
                ssize_t n = recv(u, buf, sizeof buf, 0);
                out.assign(buf, n > 0 ? n : 0);
            }
        }
        return out.empty() ? 1 : 0;
    });
    EXPECT_EQ(udp.status, 0);
    EXPECT_EQ(udp.out, "udp:ping");
    EXPECT_EQ(e2e::wait_pid(tcp_server, 10s), 0);
    EXPECT_EQ(e2e::wait_pid(udp_server, 10s), 0);
}

TEST(EngineTraffic, LargeTransfersArriveIntactBothWays)
{
    // 64 << 20 is 67,108,864 bytes, sent once in each direction for each MTU.
    constexpr size_t TOTAL = 64u << 20;
    for (const char *mtu : {"1500", "65520"}) {
        SCOPED_TRACE(std::string("MTU ") + mtu);
        Served s({"-c", std::string("--mtu=") + mtu});
        ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
        // The seeds differ, so the two directions carry different expected streams. The sums are
        // computed before the forks, and the children inherit them.
        const uint64_t up_seed = 0x1234, down_seed = 0x9876;
        const uint64_t up_sum = stream_checksum(up_seed, TOTAL);
        const uint64_t down_sum = stream_checksum(down_seed, TOTAL);

        // Guest -> host: the host side checks every byte and answers with
        // the checksum it computed.
        pid_t sink = s.spawn_host([&](std::string &) {
            // If listening fails, l is -1; poll ignores a negative descriptor, so accept_one times
            // out after 20 seconds and the child returns 1.
            int l = e2e::tcp_listen("127.0.0.1", PORT);
            int c = e2e::accept_one(l, 20s);
            if (c < 0)
                return 1;
            uint64_t h = receive_stream(c, up_seed, TOTAL, 90s);
            // The sum goes back even when it is wrong, so both ends can report the mismatch. It
            // travels as raw bytes, which works because both processes run on the same machine.
            if (!e2e::write_all(c, &h, sizeof h))
                return 2;
            return h == up_sum ? 0 : 3;
        });
        FnResult up = s.guest.run_fn(
            [&](std::string &) {
                int fd = connect_retry("10.0.2.2", PORT);
                if (fd < 0)
                    return 1;
                uint64_t h = send_stream(fd, up_seed, TOTAL, 90s);
                // Closes just the sending half; the socket must stay readable for the checksum
                // that comes back.
                shutdown(fd, SHUT_WR);
                std::string reply = e2e::read_all(fd, 30s, sizeof(uint64_t));
                uint64_t seen = 0;
                // A short or missing reply leaves seen at 0, which is then compared with up_sum.
                if (reply.size() == sizeof seen)
                    memcpy(&seen, reply.data(), sizeof seen);
                return h == up_sum && seen == up_sum ? 0 : 2;
            },
            120s);
        EXPECT_EQ(up.status, 0) << "guest -> host transfer";
        EXPECT_EQ(e2e::wait_pid(sink, 30s), 0) << "host side saw other bytes";

        // Host -> guest: the guest checks every byte.
        pid_t source = s.spawn_host([&](std::string &) {
            // Port 5002 keeps this connection apart from the upload's listener on 5001.
            int l = e2e::tcp_listen("127.0.0.1", PORT + 1);
            int c = e2e::accept_one(l, 20s);
            if (c < 0)
                return 1;
            uint64_t h = send_stream(c, down_seed, TOTAL, 90s);
            close(c);
            return h == down_sum ? 0 : 2;
        });
        FnResult down = s.guest.run_fn(
            [&](std::string &) {
                int fd = connect_retry("10.0.2.2", PORT + 1);
                if (fd < 0)
                    return 1;
                return receive_stream(fd, down_seed, TOTAL, 90s) == down_sum ? 0 : 2;
            },
            120s);
        EXPECT_EQ(down.status, 0) << "host -> guest transfer";
        EXPECT_EQ(e2e::wait_pid(source, 30s), 0);
        // Catches a program that delivered all the data but ended afterwards.
        EXPECT_TRUE(s.tw->running()) << s.tw->err();
    }
}

// Both sides work in phases: the guest opens all connections, then sends all requests, then reads
// the replies. Waiting for a reply inside the connect loop would deadlock, since the server reads
// nothing until it has accepted all 200.
TEST(EngineTraffic, TwoHundredConcurrentConnectionsAllComplete)
{
    constexpr int N = 200;
    Served s({"-c"});
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();

    // The host side accepts all N before it answers any, so all are open
    // at once; each request is answered with its own number doubled.
    pid_t server = s.spawn_host([](std::string &) {
        // The backlog of 512 exceeds N, leaving room for connections that arrive faster than the
        // loop accepts them.
        int l = e2e::tcp_listen("127.0.0.1", PORT, 512);
        std::vector<int> conns;
        for (int i = 0; i < N; i++) {
            int c = e2e::accept_one(l, 30s);
            if (c < 0)
                return 1;
            conns.push_back(c);
        }
        // Accept order need not match the guest's order, because each request carries its own
        // number.
        for (int c : conns) {
            std::string req = e2e::read_all(c, 10s, 4);
            if (req.size() != 4)
                return 2;
            uint32_t v;
            memcpy(&v, req.data(), 4);
            v *= 2;
            if (!e2e::write_all(c, &v, 4))
                return 3;
            close(c);
        }
        return 0;
    });
    FnResult clients = s.guest.run_fn(
        [](std::string &out) {
            std::vector<int> fds;
            for (int i = 0; i < N; i++) {
                int fd = connect_retry("10.0.2.2", PORT);
                if (fd < 0)
                    return 1;
                fds.push_back(fd);
            }
            for (int i = 0; i < N; i++) {
                // Requests run from 1000 to 1199, so the expected replies run from 2000 to 2398
                // and the 0 left by a short reply can't match.
                uint32_t v = 1000 + i;
                if (!e2e::write_all(fds[i], &v, 4))
                    return 2;
            }
            int done = 0;
            for (int i = 0; i < N; i++) {
                std::string reply = e2e::read_all(fds[i], 20s, 4);
                uint32_t v = 0;
                if (reply.size() == 4)
                    memcpy(&v, reply.data(), 4);
                // Comparing with this connection's own number also catches replies delivered to
                // the wrong connection.
                if (v == 2u * (1000 + i))
                    done++;
            }
            // Wrong replies don't change the exit status; the count returned as text exposes them
            // and shows how many connections succeeded.
            out = std::to_string(done);
            return 0;
        },
        120s);
    EXPECT_EQ(clients.status, 0);
    EXPECT_EQ(clients.out, std::to_string(N));
    EXPECT_EQ(e2e::wait_pid(server, 30s), 0);
}

}  // namespace
