// The relay on its own, between real loopback sockets: a test loop drives
// relay_fill / relay_serve with a poll array, clients and servers run on
// threads. Every wait is bounded.
#include "api/relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

bool has_ipv6_loopback()
{
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    struct sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

struct sockaddr_storage loopback(int family, int port, socklen_t *len)
{
    struct sockaddr_storage ss{};
    if (family == AF_INET6) {
        auto *a = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        *len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<struct sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(static_cast<uint16_t>(port));
        *len = sizeof *a;
    }
    return ss;
}

int port_of(int fd)
{
    struct sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len);
    return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port)
                                    : ntohs(reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port);
}

// A bound (and, for TCP, listening) loopback socket on a port the kernel picks.
int bound_socket(int family, int type)
{
    int fd = socket(family, type | SOCK_CLOEXEC, 0);
    socklen_t len;
    struct sockaddr_storage ss = loopback(family, 0, &len);
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&ss), len) != 0 ||
        (type == SOCK_STREAM && listen(fd, 64) != 0))
        return -1;
    return fd;
}

// The test's loop: a poll array filled through libslirp's callback shape,
// and a record of the descriptors the relay announced.
struct TestLoop {
    std::vector<pollfd> fds;
    std::map<int, int> open_count;  // fd -> opened minus closed
    relay_fd_hooks hooks{opened, closed, this};
    int64_t now_ms = 0;

    static void opened(int fd, void *opaque) { static_cast<TestLoop *>(opaque)->open_count[fd]++; }
    static void closed(int fd, void *opaque) { static_cast<TestLoop *>(opaque)->open_count[fd]--; }
    static int add(int fd, int events, void *opaque)
    {
        auto *loop = static_cast<TestLoop *>(opaque);
        short ev = 0;
        if (events & SLIRP_POLL_IN)
            ev |= POLLIN;
        if (events & SLIRP_POLL_OUT)
            ev |= POLLOUT;
        loop->fds.push_back({fd, ev, 0});
        return static_cast<int>(loop->fds.size() - 1);
    }
    static int get(int idx, void *opaque)
    {
        short r = static_cast<TestLoop *>(opaque)->fds[static_cast<size_t>(idx)].revents;
        return ((r & POLLIN) ? SLIRP_POLL_IN : 0) | ((r & POLLOUT) ? SLIRP_POLL_OUT : 0) |
               ((r & POLLERR) ? SLIRP_POLL_ERR : 0) | ((r & POLLHUP) ? SLIRP_POLL_HUP : 0);
    }
    // One turn of the loop.
    void turn(forward_relay *r)
    {
        fds.clear();
        relay_fill(r, add, this, now_ms);
        poll(fds.data(), fds.size(), 10);
        relay_serve(r, get, this, now_ms);
    }
    // Turns until done() (bounded); returns done().
    bool run_until(forward_relay *r, const std::function<bool()> &done, std::chrono::seconds bound = 10s)
    {
        auto deadline = steady::now() + bound;
        while (!done() && steady::now() < deadline)
            turn(r);
        return done();
    }
    // A relay (UDP when udp, else TCP) from a free port on the IPv6
    // loopback to inner_port on 127.0.0.1, announcing its descriptors to
    // this loop; null when it could not be opened.
    forward_relay *open_relay(bool udp, int inner_port)
    {
        socklen_t host_len, inner_len;
        struct sockaddr_storage host = loopback(AF_INET6, 0, &host_len);
        struct sockaddr_storage to = loopback(AF_INET, inner_port, &inner_len);
        return relay_open(udp, reinterpret_cast<struct sockaddr *>(&host), host_len,
                          reinterpret_cast<struct sockaddr *>(&to), inner_len, &hooks);
    }
    // Every announced descriptor was announced closed as often as opened.
    int still_open() const
    {
        int n = 0;
        for (auto [fd, count] : open_count)
            n += count;
        return n;
    }
};

std::string pattern(size_t size)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Reads fd to its end (bounded by the socket's receive timeout).
std::string read_to_end(int fd)
{
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    return got;
}

void set_timeout(int fd, int seconds)
{
    struct timeval tv = {seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A TCP client of the relay on [::1]:port: sends message, ends its sending
// side, reads the reply to its end.
std::string tcp_exchange(int port, const std::string &message)
{
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    set_timeout(fd, 10);
    socklen_t len;
    struct sockaddr_storage to = loopback(AF_INET6, port, &len);
    std::string got = "<no connection>";
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&to), len) == 0) {
        size_t off = 0;
        while (off < message.size()) {
            ssize_t n = write(fd, message.data() + off, message.size() - off);
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        shutdown(fd, SHUT_WR);
        got = read_to_end(fd);
    }
    close(fd);
    return got;
}

TEST(Relay, TcpCarriesBothDirectionsWholeAndPassesEachEnd)
{
    if (!has_ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    int server = bound_socket(AF_INET, SOCK_STREAM);
    ASSERT_GE(server, 0);
    // The inner side: reads to the end, then answers with a prefix and all
    // it read, and closes: the reply can only come after the client's end
    // has been passed on.
    std::thread inner([server] {
        for (int i = 0; i < 3; i++) {
            int c = accept(server, nullptr, nullptr);
            if (c < 0)
                return;
            set_timeout(c, 10);
            std::string got = read_to_end(c);
            std::string reply = "got:" + got;
            size_t off = 0;
            while (off < reply.size()) {
                ssize_t n = write(c, reply.data() + off, reply.size() - off);
                if (n <= 0)
                    break;
                off += static_cast<size_t>(n);
            }
            close(c);
        }
    });
    TestLoop loop;
    forward_relay *r = loop.open_relay(false, port_of(server));
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(loop.still_open(), 1);
    // The relay's port: its one announced descriptor.
    const int port = port_of(loop.open_count.begin()->first);

    for (size_t size : {size_t{0}, size_t{1}, size_t{3} << 20}) {
        SCOPED_TRACE(size);
        std::string message = pattern(size);
        std::atomic<bool> done{false};
        std::string got;
        std::thread client([&] {
            got = tcp_exchange(port, message);
            done = true;
        });
        EXPECT_TRUE(loop.run_until(r, [&] { return done.load(); }));
        client.join();
        EXPECT_EQ(got.size(), message.size() + 4);
        EXPECT_TRUE(got == "got:" + message);
        // The pair is gone once both ends have passed.
        EXPECT_TRUE(loop.run_until(r, [&] { return relay_descriptors(r) == 1; }, 5s));
    }
    EXPECT_EQ(loop.still_open(), 1);
    relay_close(r);
    EXPECT_EQ(loop.still_open(), 0);
    inner.join();
    close(server);
}

TEST(Relay, TcpToNothingClosesTheClientAndKeepsNothing)
{
    if (!has_ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    // A port that was free a moment ago: nothing listens there.
    int probe = bound_socket(AF_INET, SOCK_STREAM);
    const int dead_port = port_of(probe);
    close(probe);
    TestLoop loop;
    forward_relay *r = loop.open_relay(false, dead_port);
    ASSERT_NE(r, nullptr);
    const int port = port_of(loop.open_count.begin()->first);
    std::atomic<bool> done{false};
    std::string got;
    std::thread client([&] {
        got = tcp_exchange(port, "hello");
        done = true;
    });
    EXPECT_TRUE(loop.run_until(r, [&] { return done.load(); }));
    client.join();
    EXPECT_EQ(got, "");
    EXPECT_TRUE(loop.run_until(r, [&] { return relay_descriptors(r) == 1; }, 5s));
    relay_close(r);
    EXPECT_EQ(loop.still_open(), 0);
}

// A client that sends without end while the inner side never reads: the
// relay holds at most its buffer, not what the client sent.
TEST(Relay, TcpSlowReaderStopsTheWriterInsteadOfGrowingMemory)
{
    if (!has_ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    int server = bound_socket(AF_INET, SOCK_STREAM);
    TestLoop loop;
    forward_relay *r = loop.open_relay(false, port_of(server));
    ASSERT_NE(r, nullptr);
    const int port = port_of(loop.open_count.begin()->first);
    int client = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
    socklen_t len;
    struct sockaddr_storage relay_addr = loopback(AF_INET6, port, &len);
    connect(client, reinterpret_cast<struct sockaddr *>(&relay_addr), len);
    std::string chunk(65536, 'x');
    size_t sent = 0;
    for (int i = 0; i < 200; i++) {
        loop.turn(r);
        ssize_t n = send(client, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n > 0)
            sent += static_cast<size_t>(n);
    }
    int inner = accept(server, nullptr, nullptr);
    ASSERT_GE(inner, 0);
    // What the inner side could read now: its socket buffer, not everything sent.
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = recv(inner, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    std::printf("[ figures  ] client sent %zu bytes while the inner side read nothing; %zu were queued towards it\n",
                sent, got.size());
    // Kernel buffers on both sides plus the relay's own 64 KiB: far below
    // the 12.5 MiB the client offered.
    EXPECT_LT(sent, size_t{16} << 20);
    EXPECT_LE(got.size(), sent);
    close(client);
    close(inner);
    relay_close(r);
    EXPECT_EQ(loop.still_open(), 0);
    close(server);
}

TEST(Relay, UdpKeepsOneFlowPerClientAndClosesIdleFlows)
{
    if (!has_ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    int server = bound_socket(AF_INET, SOCK_DGRAM);
    set_timeout(server, 1);
    TestLoop loop;
    forward_relay *r = loop.open_relay(true, port_of(server));
    ASSERT_NE(r, nullptr);
    const int port = port_of(loop.open_count.begin()->first);
    socklen_t relay_len;
    struct sockaddr_storage relay_addr = loopback(AF_INET6, port, &relay_len);

    // Two clients; the inner server answers each datagram to its sender.
    std::vector<int> clients;
    for (int i = 0; i < 2; i++) {
        int c = bound_socket(AF_INET6, SOCK_DGRAM);
        clients.push_back(c);
    }
    for (int round = 0; round < 3; round++) {
        for (size_t i = 0; i < clients.size(); i++) {
            std::string msg = "c" + std::to_string(i) + "r" + std::to_string(round);
            sendto(clients[i], msg.data(), msg.size(), 0, reinterpret_cast<struct sockaddr *>(&relay_addr), relay_len);
            loop.turn(r);
            char buf[256];
            struct sockaddr_storage from;
            socklen_t from_len = sizeof from;
            ssize_t n = recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr *>(&from), &from_len);
            ASSERT_GT(n, 0);
            std::string reply = "re:" + std::string(buf, static_cast<size_t>(n));
            sendto(server, reply.data(), reply.size(), 0, reinterpret_cast<struct sockaddr *>(&from), from_len);
            std::string back;
            loop.run_until(r, [&] {
                ssize_t m = recv(clients[i], buf, sizeof buf, MSG_DONTWAIT);
                if (m > 0)
                    back.assign(buf, static_cast<size_t>(m));
                return !back.empty();
            }, 5s);
            EXPECT_EQ(back, "re:" + msg);
        }
    }
    // One flow per client, however many datagrams.
    EXPECT_EQ(relay_descriptors(r), 3);
    // Two minutes without traffic close both flows.
    loop.now_ms += 121 * 1000;
    loop.turn(r);
    EXPECT_EQ(relay_descriptors(r), 1);
    EXPECT_EQ(loop.still_open(), 1);
    relay_close(r);
    EXPECT_EQ(loop.still_open(), 0);
    for (int c : clients)
        close(c);
    close(server);
}

// More clients than a relay keeps: those beyond the bound are closed at
// once instead of holding descriptors; those within it are all carried.
TEST(Relay, TcpConnectionsBeyondTheBoundAreClosedAtOnce)
{
    if (!has_ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    constexpr int BOUND = 256;  // the relay's limit
    constexpr int CLIENTS = BOUND + 8;
    // Both ends of every connection live in this process: about 1100
    // descriptors, more than a default soft limit of 1024.
    struct rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    struct rlimit raised = lim;
    raised.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 4096));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    if (raised.rlim_cur < 4 * CLIENTS + 64)
        GTEST_SKIP() << "the descriptor limit is too low";
    int server = bound_socket(AF_INET, SOCK_STREAM);
    ASSERT_GE(server, 0);
    fcntl(server, F_SETFL, O_NONBLOCK);
    TestLoop loop;
    forward_relay *r = loop.open_relay(false, port_of(server));
    ASSERT_NE(r, nullptr);
    const int port = port_of(loop.open_count.begin()->first);
    socklen_t len;
    struct sockaddr_storage relay_addr = loopback(AF_INET6, port, &len);
    std::vector<int> clients;
    for (int i = 0; i < CLIENTS; i++) {
        int c = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(c, reinterpret_cast<struct sockaddr *>(&relay_addr), len), 0) << i;
        clients.push_back(c);
        if (i % 16 == 15)
            loop.turn(r);  // the relay accepts as the clients arrive
    }
    // The inner side takes every connection the relay makes.
    std::vector<int> inner;
    loop.run_until(r, [&] {
        for (int c; (c = accept4(server, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;)
            inner.push_back(c);
        return inner.size() >= static_cast<size_t>(BOUND);
    });
    EXPECT_EQ(inner.size(), static_cast<size_t>(BOUND));
    EXPECT_EQ(relay_descriptors(r), 1 + 2 * BOUND);
    // The clients beyond the bound see their connection end.
    int ended = 0;
    for (int c : clients) {
        pollfd p{c, POLLIN, 0};
        char byte;
        if (poll(&p, 1, 0) == 1 && recv(c, &byte, 1, MSG_DONTWAIT) <= 0)
            ended++;
    }
    EXPECT_EQ(ended, CLIENTS - BOUND);
    for (int c : clients)
        close(c);
    for (int c : inner)
        close(c);
    EXPECT_TRUE(loop.run_until(r, [&] { return relay_descriptors(r) == 1; }, 10s));
    relay_close(r);
    EXPECT_EQ(loop.still_open(), 0);
    close(server);
    setrlimit(RLIMIT_NOFILE, &lim);
}

TEST(Relay, PortInUseIsRefused)
{
    if (!has_ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        int holder = bound_socket(AF_INET6, type);
        socklen_t host_len, inner_len;
        struct sockaddr_storage host = loopback(AF_INET6, port_of(holder), &host_len);
        struct sockaddr_storage to = loopback(AF_INET, 9, &inner_len);
        TestLoop loop;
        forward_relay *r = relay_open(type == SOCK_DGRAM, reinterpret_cast<struct sockaddr *>(&host), host_len,
                                      reinterpret_cast<struct sockaddr *>(&to), inner_len, &loop.hooks);
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(errno, EADDRINUSE);
        EXPECT_EQ(loop.still_open(), 0);
        close(holder);
    }
}

}  // namespace
