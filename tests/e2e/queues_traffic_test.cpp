// Traffic over every queue of a multi-queue TAP device (--queues=4): the
// kernel steers each of the guest's flows to a queue by its hash, so many
// flows at once reach the main thread's queue and each worker's. Every byte
// and every datagram is compared: hundreds of TCP connections and UDP flows
// from the guest to the host side over IPv4 and IPv6, and the same through
// TCP and UDP forwards into the guest; a few downloads of several MiB into
// the guest; one connection alone; DNS through the DNS addresses and ping
// to the gateway. During the connections more than one queue's thread
// works, every worker carries some of a forward's connections, and some
// of a few long connections of the guest's, which go to the least loaded
// queues.
// With traffic running, the exit descriptor and SIGTERM end the program
// normally and leave no process. As root and as nobody where it costs
// little. Every wait is bounded.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <thread>

#include "api_helpers.hpp"
#include "engine_helpers.hpp"
#include "quality_helpers.hpp"

namespace {

using namespace engine_e2e;
using e2e::FnResult;
using e2e::NOBODY;

constexpr int HOST_TCP = 5401;     // TCP echoes on the host side's loopback
constexpr int HOST_UDP = 7401;     // UDP echoes there
constexpr int HOST_STREAM = 5402;  // the stream server there (downloads)
constexpr int HOST_BULK = 5403;    // a TCP echo there for the long connections
constexpr int GUEST_TCP4 = 8401, GUEST_TCP6 = 8402;  // echoes in the guest, behind the forwards
constexpr int GUEST_UDP4 = 8403, GUEST_UDP6 = 8404;
constexpr int GUEST_LATE = 8405;  // answers after a pause
constexpr int FWD_TCP4 = 18401, FWD_TCP6 = 18402, FWD_UDP4 = 18403, FWD_UDP6 = 18404, FWD_LATE = 18405;
constexpr int GUEST_LATE_UDP = 8406, FWD_LATE_UDP = 18406;  // a UDP forward answered after a pause

// The names of the further queues' threads begin so (engine/worker.hpp).
constexpr const char *QUEUE_NAME_PREFIX = "tw-queue-";

constexpr int FLOWS = 200;  // connections or UDP flows of one run

// Root, and nobody (the rootless case). TW_E2E_ROOT_ONLY=1 leaves nobody
// out: test.sh runs these tests against the ThreadSanitizer build of the
// program, whose child cannot enter a user namespace (the sanitizer starts
// its own thread again in every process forked from one that had threads).
std::vector<std::optional<uid_t>> users()
{
    const char *root_only = getenv("TW_E2E_ROOT_ONLY");
    if (root_only != nullptr && std::string(root_only) == "1")
        return {std::nullopt};
    return {std::nullopt, NOBODY};
}
const std::vector<std::optional<uid_t>> USERS = users();
const char *user_name(std::optional<uid_t> u) { return u ? "as nobody" : "as root"; }

struct Family {
    const char *name;
    const char *host;     // the host side's loopback
    const char *gateway;  // the same as the guest reaches it
    const char *any;      // the wildcard address
};
const Family V4 = {"IPv4", "127.0.0.1", "10.0.2.2", "0.0.0.0"};
const Family V6 = {"IPv6", "::1", "fd00::2", "::"};
const Family FAMILIES[] = {V4, V6};

// The private host side (its resolv.conf naming responders on its own
// loopback), the guest of user, and the program attached to it with four
// queues, -c, -6 and a control socket; the program goes first at the end.
struct Rig {
    e2e::HostNetns host;
    e2e::Guest guest;
    std::string api = api_e2e::socket_path("queues");
    std::unique_ptr<e2e::Tapwarden> tw;
    std::string guest6;

    explicit Rig(std::optional<uid_t> user) : guest(user)
    {
        host.set_resolv_conf("nameserver 127.0.0.1\nnameserver ::1\n");
        e2e::TapwardenSetup setup;
        setup.as_user = user;
        tw = std::make_unique<e2e::Tapwarden>(
            host,
            std::vector<std::string>{"--queues=4", "-c", "-6", "--api-socket=" + api, std::to_string(guest.pid()),
                                     "tap0"},
            setup);
    }
    ~Rig()
    {
        tw.reset();
        unlink(api.c_str());
    }
    void start()
    {
        ASSERT_TRUE(tw->wait_ready()) << tw->err();
        guest6 = e2e::guest_ipv6_address(guest);
        ASSERT_FALSE(guest6.empty()) << "the guest has no IPv6 address";
    }
    // Background work on either side. The child closes its copy of the
    // test's end of the exit pipe (which would hide the hang-up of stop())
    // and ends by itself after a bound.
    pid_t spawn_host(const e2e::ChildFn &fn) { return host.spawn_fn(detached(fn)); }
    pid_t spawn_guest(const e2e::ChildFn &fn) { return guest.spawn_fn(detached(fn)); }
    e2e::ChildFn detached(const e2e::ChildFn &fn) const
    {
        int exit_end = tw->exit_pipe();
        return [fn, exit_end](std::string &out) {
            if (exit_end >= 0)
                close(exit_end);
            alarm(300);
            return fn(out);
        };
    }
    // Adds a forward; the control socket's reply.
    std::string forward(const char *proto, const std::string &host_addr, int host_port, const std::string &guest_addr,
                        int guest_port)
    {
        return api_e2e::api_call(api, api_e2e::add_request(R"({"proto":")" + std::string(proto) +
                                                           R"(","host_addr":")" + host_addr + R"(","host_port":)" +
                                                           std::to_string(host_port) + R"(,"guest_addr":")" +
                                                           guest_addr + R"(","guest_port":)" +
                                                           std::to_string(guest_port) + "}"));
    }
};

// True once something listens on port (proto "t" or "u") where run runs ss.
template <typename Side>
bool listening(const Side &side, const char *proto, int port)
{
    return e2e::wait_until(
        [&] {
            return !side.run({"ss", std::string("-Hl") + proto + "n", "sport = :" + std::to_string(port)}).out.empty();
        },
        10s);
}

// A UDP echo on addr:port: every datagram back to its sender, until 120 s
// pass without one.
int udp_echo(const std::string &addr, int port)
{
    int u = e2e::udp_socket(addr, port);
    if (u < 0)
        return 1;
    int big = 4 << 20;
    setsockopt(u, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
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
}

// The bytes connection or flow i sends (the r-th datagram of a UDP flow).
std::string payload(uint64_t i, size_t len)
{
    std::string p(len, '\0');
    Stream(i * 7919 + 1).fill(reinterpret_cast<unsigned char *>(p.data()), p.size());
    return p;
}

// Opens n connections to addr:port (an echo), then carries on all of them
// at once connection i's own bytes, size(i) of them, reading the echo back
// as it comes and comparing every byte. out: how many came back whole.
// Status 1 when a connection could not be made.
int tcp_exchanges(const std::string &addr, int port, int n, const std::function<size_t(int)> &size, std::string &out)
{
    struct Conn {
        int fd;
        std::string data;
        size_t sent = 0, got = 0;
        bool open = true;
    };
    std::vector<Conn> conns;
    for (int i = 0; i < n; i++) {
        int fd = e2e::tcp_connect(addr, port, 5s);
        if (fd < 0)
            return 1;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        conns.push_back({fd, payload(static_cast<uint64_t>(i), size(i))});
    }
    int whole = 0, left = n;
    std::vector<char> buf(65536);
    for (auto deadline = steady::now() + 60s; left > 0 && steady::now() < deadline;) {
        std::vector<pollfd> p;
        std::vector<Conn *> of;
        for (Conn &c : conns) {
            if (c.open) {
                p.push_back({c.fd, static_cast<short>(POLLIN | (c.sent < c.data.size() ? POLLOUT : 0)), 0});
                of.push_back(&c);
            }
        }
        if (poll(p.data(), p.size(), 100) <= 0)
            continue;
        for (size_t k = 0; k < p.size(); k++) {
            Conn &c = *of[k];
            bool bad = false;
            if ((p[k].revents & POLLOUT) != 0) {
                ssize_t w = send(c.fd, c.data.data() + c.sent, c.data.size() - c.sent, MSG_NOSIGNAL);
                if (w > 0)
                    c.sent += static_cast<size_t>(w);
                else
                    bad = errno != EAGAIN;
            }
            if ((p[k].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ssize_t r = recv(c.fd, buf.data(), buf.size(), 0);
                if (r > 0 && c.got + static_cast<size_t>(r) <= c.data.size() &&
                    memcmp(buf.data(), c.data.data() + c.got, static_cast<size_t>(r)) == 0)
                    c.got += static_cast<size_t>(r);
                else if (!(r < 0 && errno == EAGAIN))
                    bad = true;
            }
            if (bad || c.got == c.data.size()) {
                whole += bad ? 0 : 1;
                close(c.fd);
                c.open = false;
                left--;
            }
        }
    }
    for (Conn &c : conns)
        if (c.open)
            close(c.fd);
    out = std::to_string(whole);
    return 0;
}

// n UDP flows, each from a port of its own, to addr:port (an echo): each
// sends rounds datagrams in turn (sizes up to 3000 bytes, so many go in
// fragments), the next once the echo of the last came back the same bytes;
// a datagram without its echo is sent again after 300 ms, at most ten
// times. out: how many flows had every datagram back whole.
int udp_exchanges(const std::string &addr, int port, int n, int rounds, std::string &out)
{
    sockaddr_storage to{};
    socklen_t to_len = 0;
    if (!e2e::parse_addr(addr, port, &to, &to_len))
        return 1;
    struct Flow {
        int fd = -1;
        int round = 0, sends = 0;
        steady::time_point last;
        std::string data;
        bool open = true;
    };
    auto datagram = [](int i, int r) {
        return payload(static_cast<uint64_t>(i) * 16 + static_cast<uint64_t>(r) + 100000,
                       1 + (static_cast<size_t>(i) * 97 + static_cast<size_t>(r) * 331) % 3000);
    };
    std::vector<Flow> flows;
    for (int i = 0; i < n; i++) {
        int fd = socket(to.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&to), to_len) < 0)
            return 2;
        Flow f;
        f.fd = fd;
        f.data = datagram(i, 0);
        flows.push_back(f);
    }
    auto send_one = [](Flow &f) {
        send(f.fd, f.data.data(), f.data.size(), 0);
        f.sends++;
        f.last = steady::now();
    };
    for (Flow &f : flows)
        send_one(f);
    int whole = 0, left = n;
    std::vector<char> buf(65536);
    for (auto deadline = steady::now() + 60s; left > 0 && steady::now() < deadline;) {
        std::vector<pollfd> p;
        std::vector<int> of;
        for (int i = 0; i < n; i++) {
            if (flows[i].open) {
                p.push_back({flows[i].fd, POLLIN, 0});
                of.push_back(i);
            }
        }
        poll(p.data(), p.size(), 50);
        for (size_t k = 0; k < p.size(); k++) {
            Flow &f = flows[of[k]];
            bool done = false, failed = false;
            ssize_t r;
            // A late echo of a datagram sent again is the same bytes as
            // the first, and one of an earlier round is not those of this
            // one: only the expected bytes move the flow on.
            while ((r = recv(f.fd, buf.data(), buf.size(), 0)) >= 0) {
                if (static_cast<size_t>(r) == f.data.size() && memcmp(buf.data(), f.data.data(), f.data.size()) == 0) {
                    if (++f.round == rounds) {
                        done = true;
                        break;
                    }
                    f.data = datagram(of[k], f.round);
                    f.sends = 0;
                    send_one(f);
                }
            }
            if (!done && steady::now() - f.last > 300ms) {
                if (f.sends >= 10)
                    failed = true;
                else
                    send_one(f);
            }
            if (done || failed) {
                whole += done ? 1 : 0;
                close(f.fd);
                f.open = false;
                left--;
            }
        }
    }
    for (Flow &f : flows)
        if (f.open)
            close(f.fd);
    out = std::to_string(whole);
    return 0;
}

// Serves on listen_fd: each connection sends 16 bytes (a seed and a length)
// and gets that many bytes of that Stream, then the end. Connections are
// served at once, each on a thread; ends 120 s after the last.
int stream_server(int listen_fd)
{
    if (listen_fd < 0)
        return 1;
    for (;;) {
        int c = e2e::accept_one(listen_fd, 120s);
        if (c < 0)
            return 0;
        std::thread([c] {
            std::string req = e2e::read_all(c, 10s, 16);
            uint64_t want[2] = {0, 0};
            if (req.size() == 16) {
                memcpy(want, req.data(), 16);
                send_stream(c, want[0], want[1], 120s);
            }
            close(c);
        }).detach();
    }
}

// Downloads len bytes of the stream of seed from addr:port (the stream
// server); true when exactly those bytes came.
bool download(const std::string &addr, int port, uint64_t seed, uint64_t len, ms timeout)
{
    int fd = connect_retry(addr, port);
    if (fd < 0)
        return false;
    uint64_t req[2] = {seed, len};
    bool ok = e2e::write_all(fd, req, sizeof req, 5s) &&
              receive_stream(fd, seed, len, timeout) == stream_checksum(seed, len);
    close(fd);
    return ok;
}

// The threads of pid by thread id: name, CPU ticks (utime + stime of its
// stat) and nanoseconds on a CPU (schedstat; -1 when not kept).
struct ThreadTime {
    std::string name;
    long long ticks = 0, ns = -1;
};

std::map<int, ThreadTime> thread_times(pid_t pid)
{
    std::map<int, ThreadTime> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string base = dir + "/" + e->d_name + "/";
        ThreadTime t;
        char text[1024] = {};
        if (FILE *f = fopen((base + "comm").c_str(), "r")) {
            if (fgets(text, sizeof text, f) != nullptr)
                t.name = std::string(text, strcspn(text, "\n"));
            fclose(f);
        }
        if (FILE *f = fopen((base + "stat").c_str(), "r")) {
            size_t n = fread(text, 1, sizeof text - 1, f);
            text[n] = 0;
            fclose(f);
            unsigned long long utime = 0, stime = 0;
            const char *p = strrchr(text, ')');
            if (p != nullptr &&
                sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) == 2)
                t.ticks = static_cast<long long>(utime + stime);
        }
        if (FILE *f = fopen((base + "schedstat").c_str(), "r")) {
            if (fscanf(f, "%lld", &t.ns) != 1)
                t.ns = -1;
            fclose(f);
        }
        out[atoi(e->d_name)] = t;
    }
    closedir(d);
    return out;
}

// The names of the threads that did work between two readings: a tick
// more, or (where the kernel keeps schedstat, whose nanoseconds a tick is
// too coarse for) a millisecond more on a CPU, more than the wake-ups of
// an idle thread come to.
std::vector<std::string> threads_that_worked(const std::map<int, ThreadTime> &before,
                                             const std::map<int, ThreadTime> &after)
{
    std::vector<std::string> names;
    for (const auto &[tid, t] : after) {
        auto b = before.find(tid);
        if (b == before.end())
            continue;
        bool by_ns = t.ns >= 0 && b->second.ns >= 0 && t.ns - b->second.ns >= 1000000;
        if (by_ns || t.ticks > b->second.ticks)
            names.push_back(t.name);
    }
    return names;
}

std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &x : v)
        s += (s.empty() ? "" : ", ") + x;
    return s;
}

// Connection i's size in the many-connection runs: 1 byte to 64 KiB.
size_t many_size(int i) { return 1 + static_cast<size_t>(i) * 7919 % 65536; }

// Each bulk connection's bytes, either way.
constexpr size_t BULK_BYTES = size_t(1) << 20;

TEST(QueuesTraffic, ManyTcpConnectionsToTheHostSideSpreadOverTheQueues)
{
    for (std::optional<uid_t> user : USERS) {
        SCOPED_TRACE(user_name(user));
        Rig rig(user);
        ASSERT_NO_FATAL_FAILURE(rig.start());
        const pid_t pid = rig.tw->pid();
        // One thread for each further queue, named for it.
        std::vector<std::string> names;
        for (const auto &[tid, t] : thread_times(pid))
            if (t.name.rfind(QUEUE_NAME_PREFIX, 0) == 0)
                names.push_back(t.name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(joined(names), "tw-queue-1, tw-queue-2, tw-queue-3");
        // Four long connections, opened one after the other while no queue
        // holds any: each goes to a queue that holds none yet (its SYN's
        // queue, or the least loaded one when that holds one already), so
        // every queue carries one and every worker works while they run,
        // wherever the hash sends their SYNs.
        rig.spawn_host([](std::string &) { return quality::echo_server(e2e::tcp_listen("127.0.0.1", HOST_BULK, 64)); });
        ASSERT_TRUE(listening(rig.host, "t", HOST_BULK));
        const auto before_bulk = thread_times(pid);
        FnResult bulk = rig.guest.run_fn(
            [&](std::string &out) { return tcp_exchanges(V4.gateway, HOST_BULK, 4, [](int) { return 2 * BULK_BYTES; }, out); },
            120s);
        const auto after_bulk = thread_times(pid);
        EXPECT_EQ(bulk.status, 0) << "a connection could not be made";
        EXPECT_EQ(bulk.out, "4") << "bulk connections whose every byte came back";
        const std::vector<std::string> bulk_worked = threads_that_worked(before_bulk, after_bulk);
        for (const char *name : {"tw-queue-1", "tw-queue-2", "tw-queue-3"})
            EXPECT_TRUE(std::find(bulk_worked.begin(), bulk_worked.end(), name) != bulk_worked.end())
                << name << " carried none of the four connections; threads that worked: " << joined(bulk_worked);
        for (const Family &f : FAMILIES) {
            SCOPED_TRACE(f.name);
            const std::string host = f.host, gateway = f.gateway;
            rig.spawn_host([host](std::string &) { return quality::echo_server(e2e::tcp_listen(host, HOST_TCP, 1024)); });
            ASSERT_TRUE(listening(rig.host, "t", HOST_TCP));
            const auto before = thread_times(pid);
            FnResult r = rig.guest.run_fn(
                [&](std::string &out) { return tcp_exchanges(gateway, HOST_TCP, FLOWS, many_size, out); }, 120s);
            const auto after = thread_times(pid);
            EXPECT_EQ(r.status, 0) << "a connection could not be made";
            EXPECT_EQ(r.out, std::to_string(FLOWS)) << "connections whose every byte came back";
            // Each flow goes to one of four queues by its hash: that all of
            // 200 go to the main thread's queue and one worker's (or fewer)
            // has a chance of about 3 / 2^200. So at least two workers work.
            std::vector<std::string> worked = threads_that_worked(before, after);
            EXPECT_GE(std::count_if(worked.begin(), worked.end(),
                                    [](const std::string &n) { return n.rfind(QUEUE_NAME_PREFIX, 0) == 0; }),
                      2)
                << "threads that worked: " << joined(worked);
            // One connection alone, a MiB each way.
            r = rig.guest.run_fn(
                [&](std::string &out) { return tcp_exchanges(gateway, HOST_TCP, 1, [](int) { return size_t(1) << 20; }, out); },
                60s);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "1") << "the one connection's bytes came back whole";
        }
        EXPECT_EQ(rig.tw->stop(), 0) << rig.tw->err();
    }
}

TEST(QueuesTraffic, ManyUdpFlowsToTheHostSide)
{
    for (std::optional<uid_t> user : USERS) {
        SCOPED_TRACE(user_name(user));
        Rig rig(user);
        ASSERT_NO_FATAL_FAILURE(rig.start());
        for (const Family &f : FAMILIES) {
            SCOPED_TRACE(f.name);
            const std::string host = f.host, gateway = f.gateway;
            rig.spawn_host([host](std::string &) { return udp_echo(host, HOST_UDP); });
            ASSERT_TRUE(listening(rig.host, "u", HOST_UDP));
            FnResult r = rig.guest.run_fn(
                [&](std::string &out) { return udp_exchanges(gateway, HOST_UDP, FLOWS, 3, out); }, 120s);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, std::to_string(FLOWS)) << "flows whose every datagram came back whole";
        }
        EXPECT_EQ(rig.tw->stop(), 0) << rig.tw->err();
    }
}

TEST(QueuesTraffic, ManyConnectionsAndFlowsThroughForwardsIntoTheGuest)
{
    for (std::optional<uid_t> user : USERS) {
        SCOPED_TRACE(user_name(user));
        Rig rig(user);
        ASSERT_NO_FATAL_FAILURE(rig.start());
        const std::string guest6 = rig.guest6;
        rig.spawn_guest([](std::string &) { return quality::echo_server(e2e::tcp_listen("0.0.0.0", GUEST_TCP4, 1024)); });
        rig.spawn_guest([guest6](std::string &) { return quality::echo_server(e2e::tcp_listen(guest6, GUEST_TCP6, 1024)); });
        rig.spawn_guest([](std::string &) { return udp_echo("0.0.0.0", GUEST_UDP4); });
        rig.spawn_guest([guest6](std::string &) { return udp_echo(guest6, GUEST_UDP6); });
        ASSERT_TRUE(listening(rig.guest, "t", GUEST_TCP4) && listening(rig.guest, "t", GUEST_TCP6) &&
                    listening(rig.guest, "u", GUEST_UDP4) && listening(rig.guest, "u", GUEST_UDP6));
        struct Case {
            const char *name;
            const char *proto;
            const char *host;
            int host_port;
            std::string guest;
            int guest_port;
        };
        const Case cases[] = {
            {"TCP, IPv4", "tcp", "127.0.0.1", FWD_TCP4, "10.0.2.100", GUEST_TCP4},
            {"TCP, IPv6", "tcp", "::1", FWD_TCP6, guest6, GUEST_TCP6},
            {"UDP, IPv4", "udp", "127.0.0.1", FWD_UDP4, "10.0.2.100", GUEST_UDP4},
            {"UDP, IPv6", "udp", "::1", FWD_UDP6, guest6, GUEST_UDP6},
        };
        int id = 0;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_EQ(rig.forward(c.proto, c.host, c.host_port, c.guest, c.guest_port), api_e2e::added(++id));
            const std::string host = c.host;
            const bool tcp = std::string(c.proto) == "tcp";
            const int port = c.host_port;
            FnResult r = rig.host.run_fn(
                [&](std::string &out) {
                    return tcp ? tcp_exchanges(host, port, FLOWS, many_size, out) : udp_exchanges(host, port, FLOWS, 3, out);
                },
                120s);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, std::to_string(FLOWS)) << "connections or flows that came back whole";
            if (!tcp)
                continue;
            // A bulk transfer over several connections at once: the main
            // thread gives them to the queues in turn, so each worker
            // carries two of the eight, and works while they run.
            const auto before = thread_times(rig.tw->pid());
            FnResult bulk = rig.host.run_fn(
                [&](std::string &out) { return tcp_exchanges(host, port, 8, [](int) { return BULK_BYTES; }, out); },
                120s);
            const auto after = thread_times(rig.tw->pid());
            EXPECT_EQ(bulk.status, 0);
            EXPECT_EQ(bulk.out, "8") << "bulk connections whose every byte came back";
            const std::vector<std::string> worked = threads_that_worked(before, after);
            for (const char *name : {"tw-queue-1", "tw-queue-2", "tw-queue-3"})
                EXPECT_TRUE(std::find(worked.begin(), worked.end(), name) != worked.end())
                    << name << " carried none of the forward's connections; threads that worked: " << joined(worked);
        }
        // The device sends a flow's frames to the queue that last wrote
        // some of it for three seconds only, by its hash after that: a
        // guest that answers after a longer pause sends to a queue by the
        // hash, which for all of eight connections but one in 4^8 is not
        // the queue of the table that holds it (six of them a worker's,
        // two the main thread's), and still reaches the connection: a
        // worker's segments through the main thread, whose registry of the
        // connections it handed over sends them on to their worker (as it
        // sends on the guest's answer to each SYN above, which comes by the
        // hash too: the device learns the SYN's queue only after the guest
        // has answered it).
        rig.spawn_guest([](std::string &) {
            int l = e2e::tcp_listen("0.0.0.0", GUEST_LATE, 64);
            for (;;) {
                int c = e2e::accept_one(l, 60s);
                if (c < 0)
                    return 0;
                std::thread([c] {
                    std::string got = e2e::read_all(c, 10s, 64);
                    std::this_thread::sleep_for(4s);
                    e2e::write_all(c, got.data(), got.size(), 5s);
                    close(c);
                }).detach();
            }
        });
        ASSERT_TRUE(listening(rig.guest, "t", GUEST_LATE));
        ASSERT_EQ(rig.forward("tcp", "127.0.0.1", FWD_LATE, "10.0.2.100", GUEST_LATE), api_e2e::added(++id));
        FnResult late = rig.host.run_fn(
            [](std::string &out) {
                std::vector<int> fds;
                for (int i = 0; i < 8; i++) {
                    fds.push_back(e2e::tcp_connect("127.0.0.1", FWD_LATE, 5s));
                    std::string p = payload(static_cast<uint64_t>(i) + 500, 64);
                    if (fds.back() < 0 || !e2e::write_all(fds.back(), p.data(), p.size(), 5s))
                        return 1;
                }
                for (int i = 0; i < 8; i++) {
                    out += e2e::read_all(fds[i], 15s, 64) == payload(static_cast<uint64_t>(i) + 500, 64) ? '1' : '0';
                    close(fds[i]);
                }
                return 0;
            },
            60s);
        EXPECT_EQ(late.status, 0);
        EXPECT_EQ(late.out, "11111111") << "connections answered after a pause";
        // The same for a UDP forward's flows: the answers reach a worker's
        // queue, whose table declines them (they are the main thread's),
        // and they come to the peer from the forward's port, which is the
        // only one its connected socket takes datagrams from.
        rig.spawn_guest([](std::string &) {
            int u = e2e::udp_socket("0.0.0.0", GUEST_LATE_UDP);
            if (u < 0)
                return 1;
            struct Got {
                std::string bytes;
                sockaddr_storage from;
                socklen_t len;
            };
            std::vector<Got> got;
            auto first = std::chrono::steady_clock::now();
            while (got.size() < 8 && std::chrono::steady_clock::now() < first + 30s) {
                pollfd p{u, POLLIN, 0};
                if (poll(&p, 1, 1000) != 1)
                    continue;
                Got g{std::string(64, '\0'), {}, sizeof(sockaddr_storage)};
                ssize_t n = recvfrom(u, g.bytes.data(), g.bytes.size(), 0, reinterpret_cast<sockaddr *>(&g.from), &g.len);
                if (n < 0)
                    continue;
                g.bytes.resize(static_cast<size_t>(n));
                got.push_back(g);
            }
            std::this_thread::sleep_for(4s);
            for (const Got &g : got)
                sendto(u, g.bytes.data(), g.bytes.size(), 0, reinterpret_cast<const sockaddr *>(&g.from), g.len);
            return 0;
        });
        ASSERT_TRUE(listening(rig.guest, "u", GUEST_LATE_UDP));
        ASSERT_EQ(rig.forward("udp", "127.0.0.1", FWD_LATE_UDP, "10.0.2.100", GUEST_LATE_UDP), api_e2e::added(++id));
        FnResult late_udp = rig.host.run_fn(
            [](std::string &out) {
                std::vector<int> fds;
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(FWD_LATE_UDP);
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                for (int i = 0; i < 8; i++) {
                    int u = e2e::udp_socket("127.0.0.1", 0);
                    std::string p = payload(static_cast<uint64_t>(i) + 700, 64);
                    if (u < 0 || connect(u, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0 ||
                        send(u, p.data(), p.size(), 0) != static_cast<ssize_t>(p.size()))
                        return 1;
                    fds.push_back(u);
                }
                for (int i = 0; i < 8; i++) {
                    std::string b(64, '\0');
                    pollfd p{fds[i], POLLIN, 0};
                    ssize_t n = poll(&p, 1, 15000) == 1 ? recv(fds[i], b.data(), b.size(), 0) : -1;
                    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
                    out += b == payload(static_cast<uint64_t>(i) + 700, 64) ? '1' : '0';
                    close(fds[i]);
                }
                return 0;
            },
            60s);
        EXPECT_EQ(late_udp.status, 0);
        EXPECT_EQ(late_udp.out, "11111111") << "UDP forward flows answered after a pause, from the forward's port";
        EXPECT_EQ(rig.tw->stop(), 0) << rig.tw->err();
    }
}

TEST(QueuesTraffic, DownloadsIntoTheGuestArriveWhole)
{
    Rig rig(std::nullopt);
    ASSERT_NO_FATAL_FAILURE(rig.start());
    for (const Family &f : FAMILIES) {
        const std::string host = f.host;
        rig.spawn_host([host](std::string &) { return stream_server(e2e::tcp_listen(host, HOST_STREAM)); });
        ASSERT_TRUE(listening(rig.host, "t", HOST_STREAM));
    }
    // Three downloads over each family at once, each of its own bytes.
    constexpr uint64_t len = (ADDRESS_SANITIZER ? 2ull : 6ull) << 20;
    FnResult r = rig.guest.run_fn(
        [](std::string &out) {
            std::vector<std::thread> threads;
            std::vector<char> ok(6, 0);
            for (int i = 0; i < 6; i++)
                threads.emplace_back([&, i] {
                    ok[i] = download(FAMILIES[i % 2].gateway, HOST_STREAM, 1000 + i, len + i * 4099, 120s);
                });
            for (std::thread &t : threads)
                t.join();
            for (char c : ok)
                out += c ? '1' : '0';
            return 0;
        },
        180s);
    EXPECT_EQ(r.out, "111111") << "downloads that arrived whole";
    EXPECT_EQ(rig.tw->stop(), 0) << rig.tw->err();
}

TEST(QueuesTraffic, DnsAndPingWork)
{
    Rig rig(std::nullopt);
    ASSERT_NO_FATAL_FAILURE(rig.start());
    // The responders the program's resolv.conf names, on the host side's
    // own loopback: each query gets one A record 192.0.2.77.
    for (const Family &f : FAMILIES) {
        const std::string host = f.host;
        rig.spawn_host([host](std::string &) {
            int u = e2e::udp_socket(host, 53);
            if (u < 0)
                return 1;
            for (;;) {
                pollfd p{u, POLLIN, 0};
                if (poll(&p, 1, 60000) != 1)
                    return 0;
                unsigned char q[512];
                sockaddr_storage from{};
                socklen_t len = sizeof from;
                ssize_t n = recvfrom(u, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&from), &len);
                const unsigned char addr[4] = {192, 0, 2, 77};
                if (n >= 12) {
                    std::string a = dns_a_answer(q, static_cast<size_t>(n), addr);
                    sendto(u, a.data(), a.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
                }
            }
        });
        ASSERT_TRUE(listening(rig.host, "u", 53));
    }
    // Queries from a hundred ports each (so over every queue), every
    // answer compared byte for byte (tests/tools/udp_flows).
    for (const char *dns : {"10.0.2.3", "fd00::3"}) {
        SCOPED_TRACE(dns);
        e2e::RunResult q = rig.guest.run({e2e::tool_path("udp_flows"), "dns", dns, "53", "100", "21000"}, 60s);
        EXPECT_EQ(q.status, 0) << q.out << q.err;
    }
    // Echo requests of several identifiers to the gateway, each answered.
    for (const char *ping : {"ping", "ping6"}) {
        for (int i = 0; i < 4; i++) {
            SCOPED_TRACE(std::string(ping) + " " + std::to_string(i));
            e2e::RunResult p = rig.guest.run(
                {"busybox", ping, "-c", "3", "-i", "0.2", "-W", "2", std::string(ping) == "ping" ? "10.0.2.2" : "fd00::2"},
                30s);
            EXPECT_EQ(p.status, 0) << p.out << p.err;
            EXPECT_NE(p.out.find("3 packets received"), std::string::npos) << p.out;
        }
    }
    EXPECT_EQ(rig.tw->stop(), 0) << rig.tw->err();
}

TEST(QueuesTraffic, TheExitDescriptorAndSigtermEndTheProgramUnderTraffic)
{
    for (std::optional<uid_t> user : USERS) {
        for (int signal : {0, SIGTERM}) {
            SCOPED_TRACE(std::string(user_name(user)) + (signal ? ", SIGTERM" : ", the exit descriptor"));
            Rig rig(user);
            ASSERT_NO_FATAL_FAILURE(rig.start());
            for (const Family &f : FAMILIES) {
                const std::string host = f.host;
                rig.spawn_host([host](std::string &) { return stream_server(e2e::tcp_listen(host, HOST_STREAM)); });
                rig.spawn_host([host](std::string &) { return udp_echo(host, HOST_UDP); });
                ASSERT_TRUE(listening(rig.host, "t", HOST_STREAM));
                ASSERT_TRUE(listening(rig.host, "u", HOST_UDP));
            }
            // Downloads that go on longer than the test, and UDP flows
            // sent again and again, over both families and every queue.
            for (int i = 0; i < 8; i++) {
                const std::string gateway = FAMILIES[i % 2].gateway;
                rig.spawn_guest([gateway, i](std::string &) {
                    download(gateway, HOST_STREAM, 2000 + i, 1ull << 40, 200s);
                    return 0;
                });
                rig.spawn_guest([gateway](std::string &out) {
                    for (int round = 0; round < 1000; round++)
                        udp_exchanges(gateway, HOST_UDP, 16, 3, out);
                    return 0;
                });
            }
            const pid_t pid = rig.tw->pid();
            const double cpu0 = cpu_seconds(pid);
            ASSERT_TRUE(e2e::wait_until([&] { return cpu_seconds(pid) - cpu0 >= 0.2; }, 20s))
                << "the traffic does not reach the program";
            int status;
            if (signal == 0) {
                status = rig.tw->stop(10s);
            } else {
                ASSERT_EQ(kill(pid, signal), 0);
                status = rig.tw->wait_exit(10s);
            }
            EXPECT_EQ(status, 0) << rig.tw->err();
            const std::string err = rig.tw->err();
            const std::string end = "do_slirp is exiting\n";
            EXPECT_EQ(err.substr(err.size() >= end.size() ? err.size() - end.size() : 0), end) << err;
            EXPECT_NE(kill(-pid, 0), 0) << "a process of the program's group is left";
        }
    }
}

}  // namespace
