// The flow paths' bound against a guest that opens flows until they are
// full, with the engine's descriptor limit set by prlimit. A guest that
// opens TCP connections until it is refused: the connections stop at their
// bound, every further SYN is refused at once with a reset (the guest's
// connect fails with ECONNREFUSED), and DNS through the forwarder (to the
// test's own responder), ping, UDP, a port forward added then and the
// control socket all keep working; closing connections makes room again. A
// guest that fills the UDP table with one-shot exchanges first: its TCP
// connections then take the places of those flows, and UDP still works.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "api_helpers.hpp"
#include "engine_helpers.hpp"
#include "flow/tcp_flows.hpp"

namespace {

using namespace engine_e2e;
using namespace api_e2e;
using e2e::RunResult;

constexpr int ECHO_PORT = 8080;      // TCP echo on the host side
constexpr int UDP_ECHO_PORT = 7000;  // the udp_flows echo on the host side
constexpr int FORWARD_PORT = 18080;
constexpr int GUEST_PORT = 8000;     // TCP echo in the guest, behind the forward
// Connects of the guest in flight at once.
constexpr size_t WINDOW = 64;
// Connects beyond the descriptor limit, so that the bound is what stops
// them: those beyond the bound must each be refused.
constexpr int BEYOND = 50;

// The guest's own TCP connections the engine carries at a descriptor
// limit of fds.
constexpr int guest_bound(size_t fds)
{
    return static_cast<int>(tcp_guest_bound_of(tcp_bound_of(flow_budget_of(fds))));
}

// Reads one line from fd within timeout; "" on timeout or end.
std::string read_line(int fd, ms timeout)
{
    std::string line;
    auto deadline = steady::now() + timeout;
    char c;
    while (line.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms_left(deadline)) != 1 || read(fd, &c, 1) != 1)
            return "";
        line += c;
    }
    return line;
}

// One byte to the echo and back on fd, within 5 s.
bool roundtrip(int fd)
{
    return e2e::write_all(fd, "x", 1, 5s) && e2e::read_all(fd, 5s, 1) == "x";
}

// The guest's side: opens tries connections to 10.0.2.2:port, WINDOW at a
// time, each with an outcome within 30 s, and reports "connected=C
// refused=R failed=F unanswered=U refused_ms=M" (M: the longest a refused
// connect took). Then, for each byte n on its command pipe, makes a round
// trip on the first and the last connection it holds, closes n of them,
// opens n anew (retrying a refused one while the closed ones go, at most
// 5 s) with a round trip on each, and reports "held=ok|failed reopened=N".
// At the end of the command pipe it closes everything.
int hold_connections(int port, int tries, int report_fd, int command_fd)
{
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    sockaddr_storage to{};
    socklen_t to_len = 0;
    e2e::parse_addr("10.0.2.2", port, &to, &to_len);
    struct Attempt {
        int fd;
        steady::time_point start;
    };
    std::vector<int> held;
    std::vector<Attempt> flight;
    int started = 0, refused = 0, failed = 0, unanswered = 0;
    long refused_ms = 0;
    while (started < tries || !flight.empty()) {
        while (started < tries && flight.size() < WINDOW) {
            started++;
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                failed++;
            } else if (connect(fd, reinterpret_cast<sockaddr *>(&to), to_len) == 0) {
                held.push_back(fd);
            } else if (errno == EINPROGRESS) {
                flight.push_back({fd, steady::now()});
            } else {
                (errno == ECONNREFUSED ? refused : failed)++;
                close(fd);
            }
        }
        std::vector<pollfd> p;
        for (const Attempt &a : flight)
            p.push_back({a.fd, POLLOUT, 0});
        poll(p.data(), p.size(), 100);
        for (size_t i = flight.size(); i-- > 0;) {
            const Attempt a = flight[i];
            auto took = std::chrono::duration_cast<ms>(steady::now() - a.start).count();
            if (p[i].revents != 0) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err == 0) {
                    held.push_back(a.fd);
                } else {
                    close(a.fd);
                    if (err == ECONNREFUSED) {
                        refused++;
                        refused_ms = std::max<long>(refused_ms, took);
                    } else {
                        failed++;
                    }
                }
            } else if (took > 30000) {
                unanswered++;
                close(a.fd);
            } else {
                continue;
            }
            flight.erase(flight.begin() + static_cast<long>(i));
        }
    }
    std::string line = "connected=" + std::to_string(held.size()) + " refused=" + std::to_string(refused) +
                       " failed=" + std::to_string(failed) + " unanswered=" + std::to_string(unanswered) +
                       " refused_ms=" + std::to_string(refused_ms) + "\n";
    if (write(report_fd, line.data(), line.size()) < 0)
        return 1;
    unsigned char n;
    while (read(command_fd, &n, 1) == 1) {
        bool ok = held.size() >= 2 && roundtrip(held.front()) && roundtrip(held.back());
        for (int i = 0; i < n && !held.empty(); i++) {
            close(held.back());
            held.pop_back();
        }
        int reopened = 0;
        for (int i = 0; i < n; i++) {
            int fd = -1;
            for (auto until = steady::now() + 5s; fd < 0 && steady::now() < until;) {
                fd = e2e::tcp_connect("10.0.2.2", port, 5s);
                if (fd < 0)
                    usleep(100000);
            }
            if (fd >= 0 && roundtrip(fd)) {
                reopened++;
                held.push_back(fd);
            } else if (fd >= 0) {
                close(fd);
            }
        }
        line = std::string("held=") + (ok ? "ok" : "failed") + " reopened=" + std::to_string(reopened) + "\n";
        if (write(report_fd, line.data(), line.size()) < 0)
            return 1;
    }
    for (int fd : held)
        close(fd);
    return 0;
}

// hold_connections in the guest of s, driven from the test.
class GuestConnections {
  public:
    GuestConnections(Served &s, int port, int tries)
    {
        int cmd[2], rep[2];
        if (pipe2(cmd, O_CLOEXEC) < 0)
            return;
        if (pipe2(rep, O_CLOEXEC) < 0) {
            close(cmd[0]);
            close(cmd[1]);
            return;
        }
        int exit_end = s.tw->exit_pipe();
        s.guest.spawn_fn([=](std::string &) {
            if (exit_end >= 0)
                close(exit_end);
            close(cmd[1]);
            close(rep[0]);
            alarm(300);  // forgotten, it ends on its own
            return hold_connections(port, tries, rep[1], cmd[0]);
        });
        close(cmd[0]);
        close(rep[1]);
        command_ = cmd[1];
        report_ = rep[0];
    }
    ~GuestConnections()
    {
        if (command_ >= 0)
            close(command_);
        if (report_ >= 0)
            close(report_);
    }
    GuestConnections(const GuestConnections &) = delete;
    GuestConnections &operator=(const GuestConnections &) = delete;

    // The first report: the outcomes of the connects.
    std::string outcomes() { return read_line(report_, 120s); }
    // Round trips on two connections held, then n closed and opened anew.
    std::string reopen(unsigned char n)
    {
        if (write(command_, &n, 1) != 1)
            return "no command pipe";
        return read_line(report_, 60s);
    }

  private:
    int command_ = -1;
    int report_ = -1;
};

struct Outcomes {
    int connected = -1, refused = -1, failed = -1, unanswered = -1;
    long refused_ms = -1;
};

Outcomes parse_outcomes(const std::string &line)
{
    Outcomes o;
    sscanf(line.c_str(), "connected=%d refused=%d failed=%d unanswered=%d refused_ms=%ld", &o.connected, &o.refused,
           &o.failed, &o.unanswered, &o.refused_ms);
    return o;
}

// The host side's TCP echo for any number of connections.
void spawn_tcp_echo(Served &s)
{
    s.spawn_host([](std::string &) {
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
        alarm(300);
        std::vector<pollfd> fds{{e2e::tcp_listen("127.0.0.1", ECHO_PORT, 4096), POLLIN, 0}};
        if (fds[0].fd < 0)
            return 2;
        fcntl(fds[0].fd, F_SETFL, O_NONBLOCK);
        char buf[4096];
        for (;;) {
            if (poll(fds.data(), fds.size(), -1) < 0)
                continue;
            for (size_t i = fds.size(); i-- > 1;) {
                if (!fds[i].revents)
                    continue;
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n <= 0 || write(fds[i].fd, buf, static_cast<size_t>(n)) != n) {
                    close(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<long>(i));
                }
            }
            if (fds[0].revents) {
                int c;
                while ((c = accept4(fds[0].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0)
                    fds.push_back({c, POLLIN, 0});
            }
        }
    });
}

// From the guest: count UDP flows to the host side's echo, from
// first_port on, each waiting for its echo.
RunResult guest_udp_flows(const Served &s, int count, int first_port)
{
    return s.guest.run({e2e::tool_path("udp_flows"), "open", "10.0.2.2", std::to_string(UDP_ECHO_PORT),
                        std::to_string(count), std::to_string(first_port)},
                       120s);
}

// The program under a descriptor limit of fds, soft and hard.
e2e::TapwardenSetup limited(size_t fds)
{
    e2e::TapwardenSetup setup;
    setup.wrapper = {"prlimit", "--nofile=" + std::to_string(fds) + ":" + std::to_string(fds), "--"};
    return setup;
}

// Waits (bounded) until the host side's TCP echo accepts.
bool echo_up(const Served &s)
{
    return s.host
               .run_fn([](std::string &) {
                   int fd = connect_retry("127.0.0.1", ECHO_PORT, 10s);
                   if (fd >= 0)
                       close(fd);
                   return fd >= 0 ? 0 : 1;
               })
               .status == 0;
}

struct LimitCase {
    const char *name;
    size_t fds;
};

void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

const LimitCase LIMITS[] = {{"limit_1024", 1024}, {"limit_4096", 4096}};

class FlowBoundTest : public testing::TestWithParam<LimitCase> {};

TEST_P(FlowBoundTest, TcpConnectionsStopAtTheBoundAndEveryServiceGoesOn)
{
    const LimitCase &c = GetParam();
    if (!descriptor_limit_at_least(2 * c.fds + 1024))
        GTEST_SKIP() << "the descriptor limit cannot be raised to " << 2 * c.fds + 1024;
    const int bound = guest_bound(c.fds);
    const std::string api = socket_path("bound");
    Served s({"-c", "--api-socket=" + api}, "nameserver 127.0.0.1\n", limited(c.fds));
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
    spawn_tcp_echo(s);
    spawn_udp_flows_echo(s, UDP_ECHO_PORT);
    guest_tcp_echo(s.guest, s.tw->exit_pipe(), "0.0.0.0", GUEST_PORT, "fwd:");
    ASSERT_TRUE(echo_up(s));
    const size_t err_before = s.tw->err().size();

    const int tries = static_cast<int>(c.fds) + BEYOND;
    GuestConnections conns(s, ECHO_PORT, tries);
    const std::string line = conns.outcomes();
    printf("[ figures  ] descriptor limit %zu: %s", c.fds, line.c_str());
    const Outcomes o = parse_outcomes(line);
    EXPECT_EQ(o.connected, bound) << line;
    EXPECT_EQ(o.refused, tries - bound) << line;
    EXPECT_EQ(o.failed, 0) << line;
    EXPECT_EQ(o.unanswered, 0) << line;

    // At the bound: the control socket and a forward added now, DNS, ping
    // and UDP.
    EXPECT_EQ(api_call(api, add_request(R"({"proto":"tcp","host_port":)" + std::to_string(FORWARD_PORT) +
                                        R"(,"guest_port":)" + std::to_string(GUEST_PORT) + "}")),
              added(1));
    EXPECT_EQ(host_tcp_exchange(s.host, FORWARD_PORT, "hello"), "fwd:hello");
    EXPECT_NE(api_call(api, LIST_REQUEST).find(std::to_string(FORWARD_PORT)), std::string::npos);
    spawn_dns_responder(s, 1);
    EXPECT_EQ(query_forwarder(s.guest), "192.0.2.77");
    RunResult ping = s.guest.run({"busybox", "ping", "-c", "2", "-W", "2", "10.0.2.2"}, 30s);
    EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
    RunResult udp = guest_udp_flows(s, 1, 45000);
    EXPECT_EQ(udp.status, 0) << udp.out << udp.err;

    // The connections held go on, and ten closed make room for ten new.
    EXPECT_EQ(conns.reopen(10), "held=ok reopened=10\n");

    // Nothing was printed for the refused connections.
    const std::string grown = s.tw->err().substr(err_before);
    EXPECT_LT(grown.size(), 2000u) << grown.substr(0, 2000);
    EXPECT_EQ(s.tw->stop(), 0) << s.tw->err().substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Limits, FlowBoundTest, testing::ValuesIn(LIMITS),
                         [](const auto &info) { return std::string(info.param.name); });

// One-shot UDP exchanges from a new port each, as a busy resolver client
// makes them, fill the UDP table; TCP connections then take their places
// (up to the guest's bound, none refused), and UDP keeps its part.
TEST(FlowBound, TcpConnectionsTakeThePlacesOfOneShotUdpFlows)
{
    constexpr size_t FDS = 1024;
    constexpr int BUDGET = static_cast<int>(flow_budget_of(FDS));
    constexpr int TCP = 600;
    static_assert(TCP <= guest_bound(FDS));
    if (!descriptor_limit_at_least(2 * FDS + 1024))
        GTEST_SKIP() << "the descriptor limit cannot be raised to " << 2 * FDS + 1024;
    const std::string api = socket_path("boundudp");
    Served s({"-c", "--api-socket=" + api}, "nameserver 127.0.0.1\n", limited(FDS));
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
    const pid_t pid = s.tw->pid();
    spawn_tcp_echo(s);
    spawn_udp_flows_echo(s, UDP_ECHO_PORT);
    ASSERT_TRUE(echo_up(s));
    const int sockets0 = socket_count(pid);

    // Three tables' worth of exchanges: the table is full.
    RunResult flood = guest_udp_flows(s, 3 * BUDGET, 20000);
    ASSERT_EQ(flood.status, 0) << flood.out << flood.err;
    const int flooded = socket_count(pid);
    EXPECT_GE(flooded, sockets0 + BUDGET) << flood.out;

    GuestConnections conns(s, ECHO_PORT, TCP);
    const std::string line = conns.outcomes();
    printf("[ figures  ] after %d one-shot UDP exchanges (%d sockets): %s", 3 * BUDGET, flooded, line.c_str());
    const Outcomes o = parse_outcomes(line);
    EXPECT_EQ(o.connected, TCP) << line;
    EXPECT_EQ(o.refused + o.failed + o.unanswered, 0) << line;
    // They took the UDP flows' places: the flows hold no more than before.
    EXPECT_LE(socket_count(pid), flooded + 4);

    // UDP still has its part, and the connections work.
    RunResult udp = guest_udp_flows(s, 1, 45000);
    EXPECT_EQ(udp.status, 0) << udp.out << udp.err;
    EXPECT_EQ(conns.reopen(1), "held=ok reopened=1\n");
    EXPECT_EQ(s.tw->stop(), 0) << s.tw->err().substr(0, 4000);
}

}  // namespace
