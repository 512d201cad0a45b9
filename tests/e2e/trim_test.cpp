// Memory that libslirp frees on its own comes back with nothing sent: the
// guest opens thousands of UDP flows to the DNS address, then goes silent;
// libslirp closes each answered DNS flow ten seconds after its answer, from
// the loop's timeout, with no descriptor event around, and the heap trim
// must still follow half a second later. Then the engine, with nothing to
// do, sleeps: no CPU to measure, and no wake-up but libslirp's own (the
// loop's timeout is never longer than a second while libslirp runs).
//
// The flows are opened with tests/tools/udp_flows against its echo on the
// host side's 127.0.0.1:53, which the engine's private resolv.conf names;
// the engine runs with libslirp's own UDP (--enable-slirp-udp), as the flow
// path carries DNS itself.
// The guest's device runs without IPv6: a guest with IPv6 repeats router
// solicitations as long as none is answered, and each would be a frame.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "engine_helpers.hpp"

namespace {

using namespace engine_e2e;
using e2e::RunResult;

constexpr int FLOWS = 3000;
// After the quiet spell the engine holds no more than this above its idle
// figure.
constexpr long RSS_TOLERANCE_KIB = 1024;

// A field of /proc/pid/status ("VmRSS" in KiB, "voluntary_ctxt_switches"),
// -1 when unreadable.
long status_field(pid_t pid, const std::string &field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Frames the guest has sent on tap0 (its /proc/net/dev), -1 when unreadable.
long guest_tx_packets(const e2e::Guest &guest)
{
    e2e::FnResult r = guest.run_fn([](std::string &out) {
        std::ifstream in("/proc/net/dev");
        out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return 0;
    });
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        // The name's colon may touch the first figure.
        std::replace(line.begin(), line.end(), ':', ' ');
        std::istringstream f(line);
        std::string name;
        f >> name;
        if (name != "tap0")
            continue;
        // Receive: bytes packets errs drop fifo frame compressed multicast,
        // then transmit: bytes packets.
        long v = -1;
        for (int i = 0; i < 10 && f >> v; i++) {
        }
        return f ? v : -1;
    }
    return -1;
}

TEST(Trim, MemoryOfFlowsLibslirpExpiresComesBackWithNothingSentAndTheIdleEngineSleeps)
{
#ifdef __SANITIZE_ADDRESS__
    // (AddressSanitizer keeps freed memory in quarantine: resident memory
    // says nothing about the trim there.)
    GTEST_SKIP() << "resident memory is not the heap's under AddressSanitizer";
#endif
    if (!descriptor_limit_at_least(FLOWS + 1024))
        GTEST_SKIP() << "the descriptor limit cannot be raised to " << FLOWS + 1024;
    Served s({"-c", "--enable-slirp-udp"}, "nameserver 127.0.0.1\n");
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
    pid_t pid = s.tw->pid();
    RunResult v6 = s.guest.run({"sysctl", "-q", "-w", "net.ipv6.conf.tap0.disable_ipv6=1"});
    ASSERT_EQ(v6.status, 0) << v6.out << v6.err;
    std::string tool = e2e::tool_path("udp_flows");
    s.spawn_host([tool](std::string &) {
        execl(tool.c_str(), "udp_flows", "echo", "127.0.0.1", "53", static_cast<char *>(nullptr));
        return 127;
    });

    // Idle after the start-up (whose own trim comes half a second after it).
    std::this_thread::sleep_for(1500ms);
    const long idle_kib = status_field(pid, "VmRSS");
    const int idle_fds = e2e::fd_count(pid);
    ASSERT_GT(idle_kib, 0);

    RunResult open = s.guest.run(
        {tool, "open", "10.0.2.3", "53", std::to_string(FLOWS), "20000"}, 120s);
    ASSERT_EQ(open.status, 0) << open.out << open.err;
    const long open_kib = status_field(pid, "VmRSS");
    const long tx0 = guest_tx_packets(s.guest);
    ASSERT_GE(tx0, 0);
    // Otherwise the figures below would say nothing about the trim.
    ASSERT_GT(open_kib, idle_kib + 4 * RSS_TOLERANCE_KIB) << "the flows took no memory to speak of";

    // Ten seconds after its answer, and at most a second more until
    // libslirp looks, each flow is closed.
    int fds = -1;
    EXPECT_TRUE(e2e::wait_until([&] { return (fds = e2e::fd_count(pid)) <= idle_fds; }, 30s))
        << "descriptors: " << idle_fds << " idle, " << fds << " now";
    long rss = -1;
    bool back = e2e::wait_until([&] { return (rss = status_field(pid, "VmRSS")) <= idle_kib + RSS_TOLERANCE_KIB; },
                                5s);
    const long tx1 = guest_tx_packets(s.guest);
    printf("[ figures  ] VmRSS idle %ld KiB, with %d flows %ld KiB, after their expiry %ld KiB; guest frames "
           "sent since: %ld\n",
           idle_kib, FLOWS, open_kib, rss, tx1 - tx0);
    EXPECT_EQ(tx1, tx0) << "the guest sent frames: the trim may have followed them";
    EXPECT_TRUE(back) << "VmRSS " << rss << " KiB, idle " << idle_kib << " KiB";

    // Nothing to do: no CPU to measure, and no more wake-ups than libslirp's
    // own timeout of a second asks for (a trim that re-armed itself, or one
    // of its own per wake-up, would double them).
    const double cpu0 = cpu_seconds(pid);
    const long woken0 = status_field(pid, "voluntary_ctxt_switches");
    std::this_thread::sleep_for(10s);
    const double cpu = cpu_seconds(pid) - cpu0;
    const long woken = status_field(pid, "voluntary_ctxt_switches") - woken0;
    const long rss_later = status_field(pid, "VmRSS");
    printf("[ figures  ] in 10 s idle: %.3f s of CPU, %ld wake-ups; VmRSS then %ld KiB\n", cpu, woken, rss_later);
    EXPECT_LT(cpu, 0.02);
    EXPECT_GE(woken0, 0);
    EXPECT_LE(woken, 13);
    EXPECT_LE(rss_later, idle_kib + RSS_TOLERANCE_KIB);
    EXPECT_EQ(guest_tx_packets(s.guest), tx0);
    EXPECT_EQ(s.tw->stop(), 0);
}

}  // namespace
