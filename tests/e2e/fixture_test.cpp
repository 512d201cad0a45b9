// The fixture's own guarantees: the host side has nothing but lo, the guest
// is isolated from it, code runs on the side it was sent to, and nothing
// outlives the objects.
#include <gtest/gtest.h>
#include <unistd.h>

#include "fixture.hpp"

using namespace e2e;

TEST(Fixture, HostHasOnlyLoopbackAndGuestIsSeparate) {
    std::string host_name;
    pid_t guest_pid;
    {
        HostNetns host;
        Guest guest;
        host_name = host.name();
        guest_pid = guest.pid();
        ASSERT_GT(guest_pid, 0);
        RunResult links = host.run({"ip", "-o", "link"});
        ASSERT_EQ(links.status, 0) << links.err;
        EXPECT_EQ(std::count(links.out.begin(), links.out.end(), '\n'), 1) << links.out;
        EXPECT_NE(links.out.find(": lo:"), std::string::npos);

        // A listener in the host namespace is unreachable from the guest.
        pid_t server = host.spawn_fn([](std::string &) {
            int fd = tcp_listen("127.0.0.1", 4555);
            int c = accept_one(fd, 10s);
            return c >= 0 ? 0 : 1;
        });
        ASSERT_TRUE(wait_until([&] { return host.run({"ss", "-Htln", "sport = :4555"}).out.size() > 0; }, 5s));
        FnResult from_guest = guest.run_fn([](std::string &) { return tcp_connect("127.0.0.1", 4555, 500ms) < 0 ? 0 : 1; });
        EXPECT_EQ(from_guest.status, 0);
        FnResult from_host = host.run_fn([](std::string &out) {
            int fd = tcp_connect("127.0.0.1", 4555);
            out = fd >= 0 ? "connected" : "refused";
            return 0;
        });
        EXPECT_EQ(from_host.out, "connected");
        EXPECT_EQ(wait_pid(server, 5s), 0);
    }
    EXPECT_NE(access(("/run/netns/" + host_name).c_str(), F_OK), 0);
    EXPECT_NE(kill(guest_pid, 0), 0);
}

TEST(Fixture, RunBoundsAndCapturesOutput) {
    RunResult r = run({"sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    RunResult slow = run({"sleep", "30"}, 200ms);
    EXPECT_EQ(slow.status, -1);
}

TEST(Fixture, RootlessGuestBelongsToNobody) {
    Guest guest(NOBODY);
    ASSERT_GT(guest.pid(), 0);
    RunResult owner = run({"sh", "-c", "grep '^Uid:' /proc/" + std::to_string(guest.pid()) + "/status"});
    EXPECT_NE(owner.out.find("65534"), std::string::npos) << owner.out;
}
