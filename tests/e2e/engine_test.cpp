// The engine end to end: what -c sets up in the guest, DHCP, DNS through the
// forwarder, IPv6 by router advertisement, the options that shape the
// virtual network (--cidr, --disable-host-loopback, --outbound-addr,
// --disable-dns), the exit and ready descriptors, and a frame descriptor
// that goes away under the running program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "engine_helpers.hpp"

namespace {

using namespace engine_e2e;
using e2e::FnResult;
using e2e::RunResult;

// Shared by spawn_peer_reporter and ask_peer_reporter. One number serves all cases because each
// Served brings its own host namespace, so listeners of different cases cannot collide.
constexpr int PORT = 5002;
// The order of the two lines matters: ExitDescriptorEndsOnHangUpOnly compares this text with the
// very last bytes of the program's stderr, while other checks only look for it somewhere in the
// output.
const std::string EXIT_TAIL = "exitfd event\ndo_slirp is exiting\n";

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// A host-side server on addr:PORT that tells each of `count` clients the
// address it sees them connect from.
pid_t spawn_peer_reporter(Served &s, const std::string &addr, int count = 1)
{
    // The lambda runs in the background after this function has returned, so it holds addr and
    // count by value.
    return s.spawn_host([addr, count](std::string &) {
        int l = e2e::tcp_listen(addr, PORT);
        for (int i = 0; i < count; i++) {
            int c = e2e::accept_one(l, 20s);
            // A client that does not come within 20 seconds makes the status 1, which tests see
            // when they wait for this pid.
            if (c < 0)
                return 1;
            std::string peer = peer_address(c);
            e2e::write_all(c, peer.data(), peer.size());
            // Closing gives the client an end of file. An address in text form is shorter than the
            // 64 bytes the client asks for, so the byte count alone would not end its read.
            close(c);
        }
        return 0;
    });
}

// From the guest: connects to addr:PORT (retrying for `patience`) and
// returns what the server sent, or "unreachable".
std::string ask_peer_reporter(const e2e::Guest &guest, const std::string &addr,
                              ms patience = 10s)
{
    FnResult r = guest.run_fn([&](std::string &out) {
        int fd = connect_retry(addr, PORT, patience);
        // "unreachable" stands only for a failed connect; once connected, the result is whatever
        // was read.
        out = fd < 0 ? "unreachable" : e2e::read_all(fd, 5s, 64);
        return 0;
    });
    return r.out;
}

TEST(Engine, ConfigureSetsUpTheGuestsInterfaces)
{
    struct Case {
        std::vector<std::string> args;
        std::string mtu;
        // When empty, the address check further down is skipped, since the kernel's choice cannot
        // be predicted.
        std::string mac;  // empty: the kernel's own address stays
    };
    const Case cases[] = {
        {{"-c"}, "1500", ""},
        {{"-c", "--mtu=65520", "--macaddress=de:ad:be:ef:00:01"}, "65520", "de:ad:be:ef:00:01"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        Served s(c.args);
        ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
        RunResult addr = s.guest.run({"ip", "-j", "addr", "show", "dev", "tap0"});
        // The trailing comma ends the number, so an expected 1500 does not match 15000.
        EXPECT_TRUE(has(addr.out, "\"mtu\":" + c.mtu + ",")) << addr.out;
        EXPECT_TRUE(has(addr.out, "\"UP\"")) << addr.out;
        EXPECT_TRUE(has(addr.out, "\"local\":\"10.0.2.100\",\"prefixlen\":24")) << addr.out;
        if (!c.mac.empty()) {
            EXPECT_TRUE(has(addr.out, "\"address\":\"" + c.mac + "\"")) << addr.out;
        }
        RunResult lo = s.guest.run({"ip", "-j", "link", "show", "dev", "lo"});
        EXPECT_TRUE(has(lo.out, "\"UP\"")) << lo.out;
        RunResult route = s.guest.run({"ip", "-j", "route", "show", "default"});
        EXPECT_TRUE(has(route.out, "\"gateway\":\"10.0.2.2\",\"dev\":\"tap0\"")) << route.out;
    }
}

TEST(Engine, DhcpClientGetsTheFirstAddressAndTheGateway)
{
    struct Case {
        std::vector<std::string> args;
        std::string ip, router;
    };
    const Case cases[] = {
        {{}, "10.0.2.15", "10.0.2.2"},
        {{"--cidr=192.168.0.128/25"}, "192.168.0.143", "192.168.0.130"},
    };
    // The lease script, removed again however the test ends.
    struct Script {
        // A writable array, because mkdtemp replaces the X characters in place.
        char dir[32] = "/tmp/tw-engine-dhcp-XXXXXX";
        std::string path;
        Script()
        {
            // On failure path stays empty, which the assertion after the object's construction
            // turns into a test failure.
            if (mkdtemp(dir) == nullptr)
                return;
            path = std::string(dir) + "/script";
            std::ofstream f(path);
            // Only the "bound" event prints the lease; the final exit 0 keeps the other events
            // from ending with the failed test's status.
            f << "#!/bin/sh\n[ \"$1\" = bound ] && echo \"lease ip=$ip router=$router\"\nexit 0\n";
        }
        ~Script()
        {
            // The script goes first, since rmdir only removes an empty directory.
            unlink(path.c_str());
            rmdir(dir);
        }
    } lease;
    ASSERT_FALSE(lease.path.empty());
    const std::string &script = lease.path;
    // The stream creates the file without execute permission, and udhcpc has to run it.
    chmod(script.c_str(), 0755);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ip);
        Served s(c.args);
        ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
        // These cases run without -c, so the test brings the link up itself before the client can
        // send on it.
        ASSERT_EQ(s.guest.run({"ip", "link", "set", "tap0", "up"}).status, 0);
        // The client stays in the foreground, quits once it has a lease and fails if it gets none
        // after 5 tries a second apart, well within the 30 second limit.
        RunResult r = s.guest.run(
            {"busybox", "udhcpc", "-i", "tap0", "-f", "-q", "-n", "-t", "5", "-T", "1", "-s", script},
            30s);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(r.out, "lease ip=" + c.ip + " router=" + c.router + "\n")) << r.out << r.err;
    }
}

TEST(Engine, OtherCidrWithConfigure)
{
    Served s({"-c", "--cidr=192.168.0.128/25"});
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
    RunResult addr = s.guest.run({"ip", "-j", "addr", "show", "dev", "tap0"});
    // The configured address is offset 100 in the network: 128 + 100 = 228.
    EXPECT_TRUE(has(addr.out, "\"local\":\"192.168.0.228\",\"prefixlen\":25")) << addr.out;
    RunResult route = s.guest.run({"ip", "-j", "route", "show", "default"});
    EXPECT_TRUE(has(route.out, "\"gateway\":\"192.168.0.130\"")) << route.out;
    pid_t server = spawn_peer_reporter(s, "127.0.0.1");
    EXPECT_EQ(ask_peer_reporter(s.guest, "192.168.0.130"), "127.0.0.1");
    EXPECT_EQ(e2e::wait_pid(server, 10s), 0);
}

TEST(Engine, DnsForwarderAnswersFromTheConfiguredResolverUnlessDisabled)
{
    struct Case {
        std::vector<std::string> args;
        std::string want;
    };
    const Case cases[] = {
        {{"-c"}, "192.0.2.77"},
        {{"-c", "--disable-dns"}, "no answer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        Served s(c.args, "nameserver 127.0.0.1\n");
        ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
        // The responder also runs in the --disable-dns case, so "no answer" there cannot be blamed
        // on a missing server. Its count of 3 matches the three tries of query_forwarder.
        spawn_dns_responder(s, 3);
        EXPECT_EQ(query_forwarder(s.guest), c.want);
        // With DNS disabled the responder is still waiting for a query here. Stopping works
        // because spawn_host made that child close its copy of the exit pipe.
        EXPECT_EQ(s.tw->stop(), 0);
    }
}

TEST(Engine, Ipv6AddressByRouterAdvertisementAndHostLoopbackThroughFd00_2)
{
    Served s({"-c", "-6"});
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
    ASSERT_FALSE(e2e::guest_ipv6_address(s.guest).empty())
        << s.guest.run({"ip", "-j", "-6", "addr", "show", "dev", "tap0"}).out;
    pid_t server = spawn_peer_reporter(s, "::1");
    EXPECT_EQ(ask_peer_reporter(s.guest, "fd00::2"), "::1");
    EXPECT_EQ(e2e::wait_pid(server, 10s), 0);
}

TEST(Engine, DisableHostLoopbackRefusesTheGateway)
{
    struct Case {
        std::vector<std::string> args;
        std::string want;
    };
    const Case cases[] = {
        {{"-c"}, "127.0.0.1"},
        {{"-c", "--disable-host-loopback"}, "unreachable"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        Served s(c.args);
        ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
        // The pid is not waited for: in the refused case no client arrives, and the server would
        // end with status 1 after 20 seconds.
        spawn_peer_reporter(s, "127.0.0.1");
        // The server starts at once; a refused gateway stays refused.
        std::this_thread::sleep_for(200ms);
        // In the refused case connect_retry uses up the whole patience before giving up, so 3
        // seconds replaces the default 10.
        EXPECT_EQ(ask_peer_reporter(s.guest, "10.0.2.2", 3s), c.want);
    }
}

TEST(Engine, OutboundAddressByAddressAndByInterfaceName)
{
    struct Case {
        std::string option;
        std::vector<std::vector<std::string>> host_setup;
        std::string want_peer;
    };
    const Case cases[] = {
        {"--outbound-addr=127.0.0.5", {{"ip", "addr", "add", "127.0.0.5/8", "dev", "lo"}}, "127.0.0.5"},
        {"--outbound-addr=twout0",
         {{"ip", "tuntap", "add", "dev", "twout0", "mode", "tap"},
          {"ip", "addr", "add", "10.255.0.5/32", "dev", "twout0"},
          {"ip", "link", "set", "twout0", "up"}},
         "10.255.0.5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option);
        // The setup runs before the program starts, so the address or interface named by the
        // option already exists when the program reads its arguments.
        Served s({"-c", c.option}, "", {}, [&](e2e::HostNetns &host) {
            for (const auto &cmd : c.host_setup)
                ASSERT_EQ(host.run(cmd).status, 0);
        });
        ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
        EXPECT_TRUE(s.tw->wait_out("* Outbound IPv4:    " + c.want_peer + "\n"));
        pid_t server = spawn_peer_reporter(s, "127.0.0.1");
        EXPECT_EQ(ask_peer_reporter(s.guest, "10.0.2.2"), c.want_peer);
        EXPECT_EQ(e2e::wait_pid(server, 10s), 0);
    }
}

TEST(Engine, ExitDescriptorEndsOnHangUpOnly)
{
    {
        SCOPED_TRACE("data, then hang-up");
        Served s({});
        ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
        EXPECT_EQ(s.tw->ready_bytes(), "1");
        // A byte makes the pipe readable without hanging it up; the program must still be running
        // half a second later.
        ASSERT_EQ(write(s.tw->exit_pipe(), "x", 1), 1);
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(s.tw->running());
        EXPECT_EQ(s.tw->stop(), 0);
        std::string err = s.tw->err();
        EXPECT_GE(err.size(), EXIT_TAIL.size());
        // The std::min keeps the start at 0 when the output is shorter than the tail. With 10
        // bytes of output, 10 - 33 would wrap around and substr would throw.
        EXPECT_EQ(err.substr(err.size() - std::min(err.size(), EXIT_TAIL.size())), EXIT_TAIL) << err;
    }
    {
        SCOPED_TRACE("descriptor that is not open");
        e2e::TapwardenSetup setup;
        setup.exit_fd = false;
        Served s({"--exit-fd=9"}, "", setup);
        // Nothing calls stop() here: the program has to end by itself, with status 0.
        EXPECT_EQ(s.tw->wait_exit(10s), 0);
        EXPECT_TRUE(has(s.tw->err(), EXIT_TAIL)) << s.tw->err();
        EXPECT_EQ(s.tw->ready_bytes(), "1");
    }
}

TEST(Engine, RemovedTapDeviceStopsBeingPolled)
{
    Served s({"-c"});
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
    ASSERT_EQ(s.guest.run({"ip", "link", "del", "tap0"}).status, 0);
    const std::string gone = "is gone; no longer polling it\n";
    // Waiting for the message first keeps the work of handling the removal out of the CPU
    // measurement.
    ASSERT_TRUE(s.tw->wait_err(gone, 5s)) << s.tw->err();
    double before = cpu_seconds(s.tw->pid());
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(3s);
    double used = cpu_seconds(s.tw->pid()) - before;
    // 0.15 of 3 seconds is 5 % of one CPU; a loop spinning on the dead descriptor would use far
    // more.
    EXPECT_LT(used, 0.15) << "CPU seconds in 3 s after the device went away";
    EXPECT_EQ(s.tw->stop(), 0);
    std::string err = s.tw->err();
    // Equal first and last positions mean the text occurs at most once. The wait above has already
    // seen this message, so here it means exactly once; for the read error below, no occurrence
    // passes too.
    EXPECT_EQ(err.find(gone), err.rfind(gone)) << err;
    EXPECT_EQ(err.find("do_slirp: read"), err.rfind("do_slirp: read")) << err;
    EXPECT_TRUE(has(err, EXIT_TAIL)) << err;
}

}  // namespace
