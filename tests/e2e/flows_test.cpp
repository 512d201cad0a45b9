// Thousands of UDP flows through the engine: libslirp keeps one host socket
// per flow (four minutes for most, ten seconds for DNS), and the engine must
// go on serving everything else with them open, stay idle when nothing
// happens, and stop watching the sockets libslirp closes. The flows are
// opened with tests/tools/udp_flows, one datagram from each of many ports,
// each waiting for its echo. What the engine watches is read from the
// kernel's list of its epoll registrations (/proc/PID/fdinfo).
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "api_helpers.hpp"
#include "engine_helpers.hpp"

namespace {

using namespace engine_e2e;
using namespace api_e2e;
using e2e::RunResult;

constexpr int ECHO_PORT = 7000;

// Registrations of pid's epoll descriptors, as the kernel lists them.
int watched_count(pid_t pid)
{
    std::string base = "/proc/" + std::to_string(pid);
    DIR *d = opendir((base + "/fd").c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d)) {
        char link[64] = {};
        std::string fd = e->d_name;
        if (readlink((base + "/fd/" + fd).c_str(), link, sizeof link - 1) < 0 ||
            std::string(link) != "anon_inode:[eventpoll]")
            continue;
        FILE *f = fopen((base + "/fdinfo/" + fd).c_str(), "r");
        char line[256];
        while (f != nullptr && fgets(line, sizeof line, f) != nullptr)
            n += strncmp(line, "tfd:", 4) == 0;
        if (f != nullptr)
            fclose(f);
    }
    closedir(d);
    return n;
}

// Opens count flows from the guest to addr:port, from ports first_port on.
RunResult open_flows(const Served &s, const std::string &addr, int port, int count, int first_port)
{
    return s.guest.run({e2e::tool_path("udp_flows"), "open", addr, std::to_string(port), std::to_string(count),
                        std::to_string(first_port)},
                       120s);
}

TEST(Flows, ThousandsOfOpenFlowsLeaveEveryServiceWorkingAndTheEngineIdle)
{
    constexpr int FLOWS = 3000;
    if (!descriptor_limit_at_least(FLOWS + 1024))
        GTEST_SKIP() << "the descriptor limit cannot be raised to " << FLOWS + 1024;
    std::string path = socket_path("flows");
    Served s({"-c", "--api-socket=" + path}, "nameserver 127.0.0.1\n");
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
    pid_t pid = s.tw->pid();
    spawn_udp_flows_echo(s, ECHO_PORT);
    int fds_before = socket_count(pid);

    RunResult open = open_flows(s, "10.0.2.2", ECHO_PORT, FLOWS, 20000);
    ASSERT_EQ(open.status, 0) << open.out << open.err;
    EXPECT_GE(socket_count(pid), fds_before + FLOWS);
    EXPECT_GE(watched_count(pid), FLOWS);

    // Idle: nothing to do but libslirp's slow timer.
    double cpu0 = cpu_seconds(pid);
    std::this_thread::sleep_for(3s);
    EXPECT_LT(cpu_seconds(pid) - cpu0, 0.3);

    // TCP to the host side.
    pid_t tcp_server = spawn_tcp_hello_server(s, 5001);
    e2e::FnResult tcp = tcp_hello_from_guest(s, 5001);
    EXPECT_EQ(tcp.out, "tcp:hello");
    EXPECT_EQ(e2e::wait_pid(tcp_server, 10s), 0);

    // UDP to the host side, from a port of its own.
    RunResult udp = open_flows(s, "10.0.2.2", ECHO_PORT, 1, 45000);
    EXPECT_EQ(udp.status, 0) << udp.out << udp.err;

    // DNS through the forwarder.
    spawn_dns_responder(s, 3);
    EXPECT_EQ(query_forwarder(s.guest), "192.0.2.77");

    // The control socket and a port forward through it.
    EXPECT_EQ(api_call(path, add_request(R"({"proto":"tcp","host_port":18080,"guest_port":8000})")), added(1));
    guest_tcp_echo(s.guest, s.tw->exit_pipe(), "0.0.0.0", 8000, "fwd:");
    EXPECT_EQ(host_tcp_exchange(s.host, 18080, "hello"), "fwd:hello");
    EXPECT_NE(api_call(path, LIST_REQUEST).find("18080"), std::string::npos);

    EXPECT_GE(socket_count(pid), fds_before + FLOWS);
    EXPECT_EQ(s.tw->stop(), 0);
}

// DNS flows expire after about ten seconds: their descriptors are closed
// and no longer watched, and the numbers they free serve new flows again
// (a stale record of a closed descriptor would leave a new socket with its
// number unwatched, and its answers would never be read).
TEST(Flows, ExpiredDnsFlowsAreNoLongerWatchedAndTheirNumbersServeAgain)
{
    constexpr int FLOWS = 400;
    ASSERT_TRUE(descriptor_limit_at_least(FLOWS + 256));
    Served s({"-c"}, "nameserver 127.0.0.1\n");
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
    pid_t pid = s.tw->pid();
    spawn_udp_flows_echo(s, 53);
    int fds0 = socket_count(pid);
    int watched0 = watched_count(pid);
    ASSERT_GT(watched0, 0);

    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        RunResult open = open_flows(s, "10.0.2.3", 53, FLOWS, 20000 + round * FLOWS);
        ASSERT_EQ(open.status, 0) << open.out << open.err;
        EXPECT_GE(socket_count(pid), fds0 + FLOWS) << open.out;
        EXPECT_GE(watched_count(pid), watched0 + FLOWS) << open.out;
        int fds = -1, watched = -1;
        bool shrank = e2e::wait_until(
            [&] {
                fds = socket_count(pid);
                watched = watched_count(pid);
                return fds <= fds0 + 2 && watched <= watched0 + 2;
            },
            40s);
        EXPECT_TRUE(shrank) << "sockets " << fds << " (" << fds0 << " before), watched " << watched << " ("
                            << watched0 << " before)";
    }
    EXPECT_EQ(s.tw->stop(), 0);
}

}  // namespace
