// The guest floods the engine with flows: 3000 UDP datagrams from distinct
// source ports and 1500 TCP connections at once, with the engine's hard
// limit lowered so that it fills quickly. On the flow paths the flows stop
// at their descriptor budget, short of the limit (the TCP connections at
// their bound, the rest refused); with libslirp's own TCP and UDP they fill
// the descriptor table. Either way, during the flood and after it, the
// control socket answers in full, a port forward added then carries
// traffic, a connection opened before the flood still works, and standard
// error has not grown with the flood.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "flow/tcp_flows.hpp"
#include "quality_helpers.hpp"

namespace {

using namespace std::chrono_literals;
using quality::Rig;

constexpr int SOFT_LIMIT = 128;
constexpr int HARD_LIMIT = 256;
constexpr int ECHO_PORT = 8080;  // TCP echo on the host side
constexpr int UDP_SINK_PORT = 7777;
constexpr int GUEST_PORT = 9090;  // TCP echo in the guest, reached through forwards
constexpr int UDP_FLOWS = 3000;
constexpr int TCP_FLOWS = 1500;
// A full table still has this many free now and then: the engine lets its
// reserve go around host-side work.
constexpr int DESCRIPTORS_SLACK = 32;
// The flow paths' budget at the hard limit, and the guest's own TCP
// connections within it.
constexpr int FLOW_BUDGET = static_cast<int>(flow_budget_of(HARD_LIMIT));
constexpr int GUEST_TCP_BOUND = static_cast<int>(tcp_guest_bound_of(tcp_bound_of(flow_budget_of(HARD_LIMIT))));

// Who carries the guest's flows.
struct FloodCase {
    const char *name;
    std::vector<std::string> args;
    bool flow_paths;  // the engine's flow paths (else libslirp's own TCP and UDP)
};

void PrintTo(const FloodCase &c, std::ostream *os) { *os << c.name; }

const FloodCase FLOOD_CASES[] = {
    {"flow_paths", {}, true},
    {"libslirp", {"--enable-slirp-tcp", "--enable-slirp-udp"}, false},
};

class DescriptorFloodTest : public testing::TestWithParam<FloodCase> {};

// A forward from host_addr:host_port to the guest's echo; "::1" makes one
// across address families, which the engine relays through sockets of its
// own.
std::string forward_request(const std::string &host_addr, int host_port)
{
    return R"({"execute":"add_hostfwd","arguments":{"proto":"tcp","host_addr":")" + host_addr + R"(","host_port":)" +
           std::to_string(host_port) + R"(,"guest_port":)" + std::to_string(GUEST_PORT) + "}}";
}

std::string forward_entry(int id, const std::string &host_addr, int host_port)
{
    return R"({"id":)" + std::to_string(id) + R"(,"proto":"tcp","host_addr":")" + host_addr + R"(","host_port":)" +
           std::to_string(host_port) + R"(,"guest_addr":"10.0.2.100","guest_port":)" + std::to_string(GUEST_PORT) +
           "}";
}

// "Max open files" of pid's limits: "<soft> <hard>".
std::string open_file_limits(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream fields(line.substr(14));
            std::string soft, hard;
            fields >> soft >> hard;
            return soft + " " + hard;
        }
    return "";
}

// Reads one line from fd within timeout; "" on timeout or end.
std::string read_line(int fd, e2e::ms timeout)
{
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char c;
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<e2e::ms>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1 || read(fd, &c, 1) != 1)
            return "";
        line += c;
    }
    return line;
}

// A guest process that holds one connection to the host's echo, opened
// before the flood, and makes a round trip on it for every byte on its
// command pipe, answering "ok\n" or "failed\n".
struct HeldConnection {
    int command = -1;
    int answer = -1;

    void start(Rig &rig)
    {
        int cmd[2], ans[2];
        ASSERT_EQ(pipe2(cmd, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(ans, O_CLOEXEC), 0);
        rig.spawn_guest([cmd, ans](std::string &) {
            close(cmd[1]);
            close(ans[0]);
            int fd = -1;
            for (int i = 0; i < 50 && fd < 0; i++) {
                fd = e2e::tcp_connect("10.0.2.2", ECHO_PORT, 2s);
                if (fd < 0)
                    usleep(100000);
            }
            const std::string ready = fd < 0 ? "failed\n" : "ok\n";
            if (write(ans[1], ready.data(), ready.size()) < 0)
                return 1;
            char c;
            while (read(cmd[0], &c, 1) == 1) {
                std::string data(1000, c);
                bool ok = e2e::write_all(fd, data.data(), data.size(), 5s) &&
                          e2e::read_all(fd, 5s, data.size()) == data;
                const std::string a = ok ? "ok\n" : "failed\n";
                if (write(ans[1], a.data(), a.size()) < 0)
                    return 1;
            }
            return 0;
        });
        close(cmd[0]);
        close(ans[1]);
        command = cmd[1];
        answer = ans[0];
        ASSERT_EQ(read_line(answer, 30s), "ok\n");
    }
    std::string roundtrip(char c)
    {
        if (write(command, &c, 1) != 1)
            return "no command pipe";
        return read_line(answer, 15s);
    }
    ~HeldConnection()
    {
        close(command);
        close(answer);
    }
};

// The host side connects to a forward at addr:port and gets its bytes back
// from the guest's echo.
int forward_roundtrip(Rig &rig, const std::string &addr, int port)
{
    return rig.host
        .run_fn(
            [addr, port](std::string &out) {
                return quality::echo_roundtrip_when_up(addr, port, 20000, 20, 250ms, out);
            },
            30s)
        .status;
}

TEST_P(DescriptorFloodTest, ControlForwardsAndOpenFlowsSurviveTheFlood)
{
    const FloodCase &c = GetParam();
    signal(SIGPIPE, SIG_IGN);
    e2e::TapwardenSetup setup;
    setup.wrapper = {"prlimit",
                     "--nofile=" + std::to_string(SOFT_LIMIT) + ":" + std::to_string(HARD_LIMIT), "--"};
    Rig rig(c.args, setup);
    ASSERT_TRUE(rig.tw->wait_ready()) << rig.tw->err();
    pid_t pid = rig.tw->pid();
    // The soft limit was raised to the hard one at start.
    EXPECT_EQ(open_file_limits(pid), std::to_string(HARD_LIMIT) + " " + std::to_string(HARD_LIMIT));

    rig.spawn_host([](std::string &) {
        int listen_fd = e2e::tcp_listen("127.0.0.1", ECHO_PORT, 1024);
        return listen_fd < 0 ? 2 : quality::echo_server(listen_fd);
    });
    rig.spawn_host([](std::string &) {
        int fd = e2e::udp_socket("127.0.0.1", UDP_SINK_PORT);
        char buf[2048];
        while (fd >= 0 && recv(fd, buf, sizeof buf, 0) >= 0) {
        }
        return 0;
    });
    rig.spawn_guest([](std::string &) {
        int listen_fd = e2e::tcp_listen("0.0.0.0", GUEST_PORT, 64);
        return listen_fd < 0 ? 2 : quality::echo_server(listen_fd);
    });
    HeldConnection held;
    ASSERT_NO_FATAL_FAILURE(held.start(rig));
    ASSERT_EQ(held.roundtrip('a'), "ok\n");
    size_t err_before = rig.tw->err().size();

    // The flood: every UDP datagram from a port of its own, then all TCP
    // connections at once; the guest holds the connections until told.
    int release[2], report[2];
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    rig.spawn_guest([release, report](std::string &) {
        close(release[1]);
        close(report[0]);
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, TCP_FLOWS + 100);
        setrlimit(RLIMIT_NOFILE, &lim);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(UDP_SINK_PORT);
        inet_pton(AF_INET, "10.0.2.2", &to.sin_addr);
        int sent = 0;
        for (int i = 0; i < UDP_FLOWS; i++) {
            int fd = e2e::udp_socket("10.0.2.100", 20000 + i);
            if (fd >= 0 && sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) == 1)
                sent++;
            close(fd);
        }
        std::vector<pollfd> conns;
        for (int i = 0; i < TCP_FLOWS; i++) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                break;
            sockaddr_in echo = to;
            echo.sin_port = htons(ECHO_PORT);
            bool started = connect(fd, reinterpret_cast<sockaddr *>(&echo), sizeof echo) == 0 || errno == EINPROGRESS;
            conns.push_back({fd, static_cast<short>(started ? POLLOUT : 0), 0});
        }
        // A bounded wait until every connect has an outcome (a SYN dropped
        // by the device's queue is sent again after a second).
        for (int round = 0; round < 200; round++) {
            poll(conns.data(), conns.size(), 100);
            size_t pending = 0;
            for (auto &p : conns) {
                if (p.revents != 0)
                    p.events = 0;
                pending += p.events != 0 ? 1 : 0;
            }
            if (pending == 0)
                break;
        }
        int connected = 0;
        for (auto &p : conns) {
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            connected += getpeername(p.fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0 ? 1 : 0;
        }
        std::string n = std::to_string(sent) + " " + std::to_string(conns.size()) + " " + std::to_string(connected) + "\n";
        if (write(report[1], n.data(), n.size()) < 0)
            return 1;
        pollfd p{release[0], POLLIN, 0};
        poll(&p, 1, 120000);
        for (auto &c : conns)
            close(c.fd);
        return 0;
    });
    close(release[0]);
    close(report[1]);
    std::string counts = read_line(report[0], 120s);
    close(report[0]);
    printf("[ figures  ] flood: UDP datagrams sent, TCP connections tried, connected: %s", counts.c_str());
    ASSERT_FALSE(counts.empty()) << "the flood did not report";
    int sent = 0, tried = 0, connected = 0;
    ASSERT_EQ(sscanf(counts.c_str(), "%d %d %d", &sent, &tried, &connected), 3);
    EXPECT_EQ(sent, UDP_FLOWS);
    EXPECT_EQ(tried, TCP_FLOWS);
    // Far fewer connections got through than were tried: on the flow
    // paths the guest's stop at their bound (the one held before among
    // them) and the flows fill their budget; with libslirp's the table was
    // full.
    EXPECT_LT(connected, HARD_LIMIT);
    if (c.flow_paths) {
        EXPECT_EQ(connected, GUEST_TCP_BOUND - 1);
        EXPECT_GE(e2e::fd_count(pid), FLOW_BUDGET) << "the flows never filled their budget";
    } else {
        EXPECT_GE(e2e::fd_count(pid), HARD_LIMIT - DESCRIPTORS_SLACK) << "the table never filled";
    }

    // During the flood (and then after it, with the UDP flows still held
    // until libslirp expires them).
    const struct {
        const char *when;
        int first_port;
    } phases[] = {{"during the flood", 9100}, {"after the flood", 9110}};
    std::string entries;
    int id = 0;
    for (size_t i = 0; i < std::size(phases); i++) {
        SCOPED_TRACE(phases[i].when);
        if (i == 1) {
            close(release[1]);
            release[1] = -1;
        }
        ASSERT_TRUE(rig.tw->running()) << rig.tw->err().substr(0, 4000);
        for (const std::string addr : {"127.0.0.1", "::1"}) {
            SCOPED_TRACE(addr);
            int port = phases[i].first_port + id % 2;
            id++;
            EXPECT_EQ(quality::api_call(rig.api, forward_request(addr, port)),
                      R"({"return":{"id":)" + std::to_string(id) + "}}");
            entries += (entries.empty() ? "" : ",") + forward_entry(id, addr, port);
            EXPECT_EQ(quality::api_call(rig.api, quality::LIST_REQUEST), R"({"entries":[)" + entries + "]}");
            EXPECT_EQ(forward_roundtrip(rig, addr, port), 0);
        }
        EXPECT_EQ(held.roundtrip(static_cast<char>('b' + i)), "ok\n");
    }
    // What the engine printed meanwhile: the control requests' lines, not
    // one line per refused flow.
    std::string grown = rig.tw->err().substr(err_before);
    EXPECT_LT(grown.size(), 2000u) << grown.substr(0, 2000);
    EXPECT_EQ(grown.find("Too many open files"), std::string::npos) << grown.substr(0, 2000);
    EXPECT_EQ(rig.tw->stop(), 0) << rig.tw->err().substr(0, 4000);
    if (release[1] >= 0)
        close(release[1]);
}

INSTANTIATE_TEST_SUITE_P(Carriers, DescriptorFloodTest, testing::ValuesIn(FLOOD_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
