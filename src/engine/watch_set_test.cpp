// Unit tests of the watch set, with real pipes, sockets and files: what it
// reports is compared with what poll reports for the same descriptors, and
// the kernel's own list of registrations (/proc/self/fdinfo of the epoll
// descriptor) is checked against what the set says it watches.
#include "engine/watch_set.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/test_watch_set.hpp"

namespace {

using watch_test::Fds;
using watch_test::kernel_events;
using watch_test::kernel_watched;

int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

sockaddr_in loopback(int port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sin;
}

// A TCP connection over loopback; returns {client, accepted}, and the
// listening socket stays open in fds.
std::pair<int, int> tcp_pair(Fds &fds, int *listener = nullptr)
{
    int l = fds.keep(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in sin = loopback(0);
    socklen_t len = sizeof sin;
    EXPECT_EQ(bind(l, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    EXPECT_EQ(listen(l, 4), 0);
    EXPECT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&sin), &len), 0);
    int c = fds.keep(socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(connect(c, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    if (listener != nullptr) {
        *listener = l;
        return {c, -1};
    }
    int a = fds.keep(accept(l, nullptr, nullptr));
    return {c, a};
}

// One kind of descriptor in one state, and the events asked for on it.
struct Case {
    const char *name;
    std::function<int(Fds &)> make;  // returns the descriptor to watch
    short events;
};

std::vector<Case> readiness_cases(const std::string &file)
{
    return {
        {"empty pipe", [](Fds &f) { return f.pipe().first; }, POLLIN},
        {"pipe with data",
         [](Fds &f) {
             auto [r, w] = f.pipe();
             EXPECT_EQ(write(w, "x", 1), 1);
             return r;
         },
         POLLIN},
        {"pipe whose writer is gone",
         [](Fds &f) {
             auto [r, w] = f.pipe();
             f.close_now(w);
             return r;
         },
         POLLIN},
        {"pipe writer", [](Fds &f) { return f.pipe().second; }, POLLOUT},
        {"pipe writer whose reader is gone",
         [](Fds &f) {
             auto [r, w] = f.pipe();
             f.close_now(r);
             return w;
         },
         POLLOUT},
        {"pipe writer, hang-up only, reader gone",
         [](Fds &f) {
             auto [r, w] = f.pipe();
             f.close_now(r);
             return w;
         },
         POLLHUP},
        {"stream pair with data",
         [](Fds &f) {
             auto [a, b] = f.stream_pair();
             EXPECT_EQ(write(b, "x", 1), 1);
             return a;
         },
         POLLIN | POLLOUT},
        {"stream pair whose peer is gone",
         [](Fds &f) {
             auto [a, b] = f.stream_pair();
             f.close_now(b);
             return a;
         },
         POLLIN | POLLHUP | POLLERR},
        {"stream pair, output only, peer gone",
         [](Fds &f) {
             auto [a, b] = f.stream_pair();
             f.close_now(b);
             return a;
         },
         POLLOUT},
        {"udp socket with a datagram",
         [](Fds &f) {
             int s = f.keep(socket(AF_INET, SOCK_DGRAM, 0));
             sockaddr_in sin = loopback(0);
             socklen_t len = sizeof sin;
             EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
             EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&sin), &len), 0);
             EXPECT_EQ(sendto(s, "x", 1, 0, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 1);
             return s;
         },
         POLLIN | POLLHUP | POLLERR},
        {"listening socket with a connection waiting",
         [](Fds &f) {
             int l = -1;
             tcp_pair(f, &l);
             return l;
         },
         POLLIN | POLLHUP | POLLERR},
        {"tcp with urgent data",
         [](Fds &f) {
             auto [c, a] = tcp_pair(f);
             EXPECT_EQ(send(c, "u", 1, MSG_OOB), 1);
             return a;
         },
         POLLIN | POLLPRI | POLLHUP | POLLERR},
        {"tcp connected, asked for output",
         [](Fds &f) { return tcp_pair(f).first; },
         POLLOUT | POLLERR},
        {"regular file (epoll refuses it)",
         [file](Fds &f) { return f.keep(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)); },
         POLLIN | POLLOUT},
        {"regular file, hang-up only",
         [file](Fds &f) { return f.keep(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)); },
         POLLHUP},
        {"/dev/null", [](Fds &f) { return f.keep(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }, POLLIN},
        {"number that is not open",
         [](Fds &f) {
             int fd = f.pipe().first;
             f.close_now(fd);
             return fd;
         },
         POLLIN},
    };
}

class WatchSetTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(ws.open(), 0);
        char tmpl[] = "/tmp/tw-watch-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        file = dir + "/file";
    }
    void TearDown() override
    {
        unlink(file.c_str());
        rmdir(dir.c_str());
    }
    // One fill asking for each (fd, events); returns the indices.
    std::vector<int> fill(const std::vector<std::pair<int, short>> &asks) { return watch_test::fill(ws, asks); }

    watch_set ws;
    std::string dir, file;
    Fds fds;
};

// Every kind of descriptor at once, in one fill and one wait, answers as one
// poll over the same array does: each index, and the count.
TEST_F(WatchSetTest, AnswersAsPollDoesForEveryKindOfDescriptor)
{
    std::vector<Case> cases = readiness_cases(file);
    std::vector<pollfd> pfds;
    std::vector<std::pair<int, short>> asks;
    for (const Case &c : cases) {
        int fd = c.make(fds);
        pfds.push_back({fd, c.events, 0});
        asks.push_back({fd, c.events});
    }
    std::vector<int> idx = fill(asks);
    int ready = ws.wait(0);
    int polled = poll(pfds.data(), pfds.size(), 0);
    EXPECT_EQ(ready, polled);
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(ws.revents(idx[i]), pfds[i].revents) << cases[i].name;
    EXPECT_EQ(ws.revents(-1), 0);
    EXPECT_EQ(ws.revents(static_cast<int>(cases.size())), 0);
    // Only the ones that epoll takes are the kernel's; the rest are polled
    // on the side, and all are watched.
    EXPECT_EQ(ws.watched(), cases.size());
    EXPECT_EQ(kernel_watched(ws.epoll_fd()), static_cast<int>(cases.size()) - 4);
}

// The same cases as fixed descriptors, one set each.
TEST_F(WatchSetTest, FixedDescriptorsAnswerAsPollDoes)
{
    for (const Case &c : readiness_cases(file)) {
        watch_set set;
        ASSERT_EQ(set.open(), 0);
        int fd = c.make(fds);
        int h = set.add_fixed(fd, c.events);
        set.begin_fill();
        set.end_fill();
        pollfd p{fd, c.events, 0};
        int polled = poll(&p, 1, 0);
        EXPECT_EQ(set.wait(0), polled) << c.name;
        EXPECT_EQ(set.fixed_revents(h), p.revents) << c.name;
    }
}

// A fill that asks for the same descriptors with the same events makes no
// system call at all: a child whose epoll_ctl kills it survives such fills
// and the waits between them, and dies at the first change.
TEST_F(WatchSetTest, AnUnchangedFillMakesNoSystemCall)
{
    std::vector<std::pair<int, short>> asks;
    for (int i = 0; i < 50; i++) {
        auto [a, b] = fds.stream_pair();
        if (i % 5 == 0) {
            ASSERT_EQ(write(b, "x", 1), 1);
        }
        asks.push_back({a, static_cast<short>(POLLIN | POLLHUP)});
    }
    int tap = fds.pipe().first;
    ws.add_fixed(tap, POLLIN | POLLHUP);
    fill(asks);
    ASSERT_EQ(ws.wait(0), 10);

    auto in_child = [&](bool change) {
        pid_t pid = fork();
        if (pid == 0) {
            scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
            if (ctx == nullptr || seccomp_rule_add(ctx, SCMP_ACT_KILL_PROCESS, SCMP_SYS(epoll_ctl), 0) < 0 ||
                seccomp_load(ctx) < 0)
                _exit(2);
            for (int round = 0; round < 3; round++) {
                std::vector<int> idx = fill(asks);
                if (ws.wait(0) != 10 || ws.revents(idx[0]) != POLLIN)
                    _exit(3);
            }
            if (change) {
                asks[7].second = POLLIN | POLLOUT;
                fill(asks);
            }
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    };
    int same = in_child(false);
    EXPECT_TRUE(WIFEXITED(same) && WEXITSTATUS(same) == 0) << same;
    int changed = in_child(true);
    EXPECT_TRUE(WIFSIGNALED(changed) && WTERMSIG(changed) == SIGSYS) << changed;
}

// A descriptor asked for in one fill and not in the next is no longer
// watched: not reported even when it is ready or hung up (epoll reports a
// hang-up whatever the events), and gone from the kernel's list.
TEST_F(WatchSetTest, DescriptorsNotAskedForAreNoLongerWatched)
{
    auto [a, a_peer] = fds.stream_pair();
    auto [b, b_peer] = fds.stream_pair();
    auto [c, c_peer] = fds.stream_pair();
    ASSERT_EQ(write(a_peer, "x", 1), 1);
    ASSERT_EQ(write(b_peer, "x", 1), 1);
    fill({{a, POLLIN}, {b, POLLIN}, {c, POLLIN}});
    EXPECT_EQ(ws.wait(0), 2);
    EXPECT_EQ(kernel_watched(ws.epoll_fd()), 3);

    fds.close_now(b_peer);
    std::vector<int> idx = fill({{a, POLLIN}});
    EXPECT_EQ(ws.watched(), 1u);
    EXPECT_EQ(kernel_watched(ws.epoll_fd()), 1);
    EXPECT_EQ(ws.wait(0), 1);
    EXPECT_EQ(ws.revents(idx[0]), POLLIN);

    // Asked for again: watched again, with what it has now.
    idx = fill({{c, POLLIN}, {b, POLLIN}});
    EXPECT_EQ(ws.wait(0), 1);
    EXPECT_EQ(ws.revents(idx[0]), 0);
    EXPECT_EQ(ws.revents(idx[1]), POLLIN | POLLHUP);
    EXPECT_EQ(kernel_watched(ws.epoll_fd()), 2);

    // An empty fill empties the set, with a descriptor closed meanwhile.
    fds.close_now(c);
    fill({});
    EXPECT_EQ(ws.watched(), 0u);
    EXPECT_EQ(kernel_watched(ws.epoll_fd()), 0);
    EXPECT_EQ(ws.wait(0), 0);
}

// Other events on the same descriptor change its registration.
TEST_F(WatchSetTest, OtherEventsChangeTheRegistration)
{
    int w = fds.pipe().second;
    std::vector<int> idx = fill({{w, POLLIN}});
    EXPECT_EQ(ws.wait(0), 0);
    idx = fill({{w, POLLOUT}});
    EXPECT_EQ(ws.wait(0), 1);
    EXPECT_EQ(ws.revents(idx[0]), POLLOUT);
    idx = fill({{w, POLLIN}});
    EXPECT_EQ(ws.wait(0), 0);
    EXPECT_EQ(ws.revents(idx[0]), 0);
    // Asked for twice in one fill, each index answers for its own events.
    idx = fill({{w, POLLIN}, {w, POLLOUT}});
    EXPECT_EQ(ws.wait(0), 1);
    EXPECT_EQ(ws.revents(idx[0]), 0);
    EXPECT_EQ(ws.revents(idx[1]), POLLOUT);
}

// A descriptor closed and its number taken by a new one: with forget (what
// libslirp's register and unregister callbacks call), with other events
// (the failed change becomes an addition), when the kernel already has a
// registration the set does not know of (the failed addition becomes a
// change), and for descriptors asked for as checked (whose closing nobody
// reports), also when the number goes to one asked for plainly, the new
// descriptor is watched.
TEST_F(WatchSetTest, ANumberTakenByANewDescriptorIsWatchedAfresh)
{
    struct Reuse {
        const char *name;
        bool forget;
        short again;        // events asked for on the new descriptor
        bool kernel_has_it; // registered behind the set's back
        bool first_checked; // the old descriptor asked for as checked
        bool again_checked; // the new one too
    };
    const Reuse reuses[] = {
        {"forgotten", true, POLLIN, false, false, false},
        {"other events", false, POLLIN | POLLPRI, false, false, false},
        {"already in the kernel", true, POLLIN, true, false, false},
        {"checked", false, POLLIN, false, true, true},
        {"checked, then asked for plainly", false, POLLIN, false, true, false},
    };
    for (const Reuse &r : reuses) {
        auto [old_r, old_w] = fds.pipe();
        std::vector<int> idx;
        ws.begin_fill();
        idx.push_back(ws.add(old_r, POLLIN, r.first_checked));
        ws.end_fill();
        EXPECT_EQ(ws.wait(0), 0);
        // The new pipe's read end takes the old number.
        auto [new_r, new_w] = fds.pipe();
        if (r.forget)
            ws.forget(old_r);
        ASSERT_EQ(dup2(new_r, old_r), old_r);
        fds.close_now(new_r);
        if (r.kernel_has_it) {
            epoll_event ev{};
            ev.events = EPOLLOUT;
            ev.data.u64 = static_cast<uint32_t>(old_r);
            ASSERT_EQ(epoll_ctl(ws.epoll_fd(), EPOLL_CTL_ADD, old_r, &ev), 0);
        }
        ASSERT_EQ(write(new_w, "x", 1), 1);
        ws.begin_fill();
        idx = {ws.add(old_r, r.again, r.again_checked)};
        ws.end_fill();
        EXPECT_EQ(ws.wait(0), 1) << r.name;
        EXPECT_EQ(ws.revents(idx[0]), POLLIN) << r.name;
        EXPECT_EQ(kernel_watched(ws.epoll_fd()), 1) << r.name;
        EXPECT_EQ(kernel_events(ws.epoll_fd(), old_r), r.again | EPOLLERR | EPOLLHUP) << r.name;
        fill({});
    }
}

// Descriptors that epoll refuses are polled on the side without changing
// how the wait blocks: a file asked for hang-ups only never ends the wait,
// a pipe next to it still does, and a file no longer asked for is no longer
// polled.
TEST_F(WatchSetTest, RefusedDescriptorsArePolledOnTheSide)
{
    int f = fds.keep(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    auto [r, w] = fds.pipe();
    std::vector<int> idx = fill({{f, POLLHUP}, {r, POLLIN}});
    int64_t t0 = now_ms();
    EXPECT_EQ(ws.wait(100), 0);
    EXPECT_GE(now_ms() - t0, 90);
    ASSERT_EQ(write(w, "x", 1), 1);
    t0 = now_ms();
    EXPECT_EQ(ws.wait(5000), 1);
    EXPECT_LT(now_ms() - t0, 4000);
    EXPECT_EQ(ws.revents(idx[0]), 0);
    EXPECT_EQ(ws.revents(idx[1]), POLLIN);

    idx = fill({{f, POLLIN}});
    EXPECT_EQ(ws.wait(0), 1);
    EXPECT_EQ(ws.revents(idx[0]), POLLIN);
    fill({});
    EXPECT_EQ(ws.watched(), 0u);
    EXPECT_EQ(ws.wait(50), 0);
}

// Fixed descriptors stay through every fill until removed; one asked for
// hang-ups only ignores data; one whose number is not open (any number)
// reports POLLNVAL; two handles on one descriptor each answer for their own
// events (an exit descriptor that happens to be the frame descriptor).
TEST_F(WatchSetTest, FixedDescriptorsStayUntilRemoved)
{
    auto [tap, tap_w] = fds.pipe();
    auto [exit_r, exit_w] = fds.pipe();
    int tap_h = ws.add_fixed(tap, POLLIN | POLLHUP);
    int exit_h = ws.add_fixed(exit_r, POLLHUP);
    auto [s, s_w] = fds.pipe();
    fill({{s, POLLIN}});
    fill({});
    EXPECT_EQ(ws.watched(), 2u);
    ASSERT_EQ(write(exit_w, "data", 4), 4);
    EXPECT_EQ(ws.wait(0), 0);
    EXPECT_EQ(ws.fixed_revents(exit_h), 0);
    ASSERT_EQ(write(tap_w, "f", 1), 1);
    fds.close_now(exit_w);
    EXPECT_EQ(ws.wait(0), 2);
    EXPECT_EQ(ws.fixed_revents(tap_h), POLLIN);
    EXPECT_EQ(ws.fixed_revents(exit_h), POLLHUP);

    ws.remove_fixed(tap_h);
    EXPECT_EQ(ws.wait(0), 1);
    EXPECT_EQ(ws.fixed_revents(tap_h), 0);
    EXPECT_EQ(ws.watched(), 1u);
    EXPECT_EQ(kernel_watched(ws.epoll_fd()), 1);
    EXPECT_EQ(ws.fixed_revents(-1), 0);
    EXPECT_EQ(ws.fixed_revents(99), 0);

    watch_set other;
    ASSERT_EQ(other.open(), 0);
    int h = other.add_fixed(1 << 28, POLLHUP);
    EXPECT_EQ(other.wait(1000), 1);
    EXPECT_EQ(other.fixed_revents(h), POLLNVAL);

    watch_set shared;
    ASSERT_EQ(shared.open(), 0);
    auto [frame, peer] = fds.stream_pair();
    int frame_h = shared.add_fixed(frame, POLLIN | POLLHUP);
    int hup_h = shared.add_fixed(frame, POLLHUP);
    EXPECT_EQ(shared.watched(), 1u);
    ASSERT_EQ(write(peer, "f", 1), 1);
    EXPECT_EQ(shared.wait(0), 1);
    EXPECT_EQ(shared.fixed_revents(frame_h), POLLIN);
    EXPECT_EQ(shared.fixed_revents(hup_h), 0);
    fds.close_now(peer);
    EXPECT_EQ(shared.wait(0), 1);
    EXPECT_EQ(shared.fixed_revents(frame_h), POLLIN | POLLHUP);
    EXPECT_EQ(shared.fixed_revents(hup_h), POLLHUP);
    shared.remove_fixed(frame_h);
    EXPECT_EQ(shared.wait(0), 1);
    EXPECT_EQ(shared.fixed_revents(frame_h), 0);
    EXPECT_EQ(shared.fixed_revents(hup_h), POLLHUP);
    shared.remove_fixed(hup_h);
    EXPECT_EQ(shared.watched(), 0u);
    EXPECT_EQ(shared.wait(0), 0);
}

// A fixed handle's events change in place: room to write is reported only
// while it is asked for (the loop asks only while it holds frames back), and
// a removed handle stays removed.
TEST_F(WatchSetTest, FixedEventsChangeInPlace)
{
    auto [frame, peer] = fds.stream_pair();
    int h = ws.add_fixed(frame, POLLIN | POLLHUP);
    EXPECT_EQ(ws.wait(0), 0) << "room to write reported without being asked for";
    ws.set_fixed_events(h, POLLIN | POLLHUP | POLLOUT);
    EXPECT_EQ(ws.wait(0), 1);
    EXPECT_EQ(ws.fixed_revents(h), POLLOUT);
    ws.set_fixed_events(h, POLLIN | POLLHUP);
    EXPECT_EQ(ws.wait(0), 0);
    EXPECT_EQ(ws.fixed_revents(h), 0);
    EXPECT_EQ(ws.watched(), 1u);
    ws.remove_fixed(h);
    ws.set_fixed_events(h, POLLOUT);
    ws.set_fixed_events(99, POLLOUT);
    EXPECT_EQ(ws.watched(), 0u);
    EXPECT_EQ(ws.wait(0), 0);
    (void)peer;
}

// Readiness is level-triggered, as with poll: data left unread is reported
// by every wait until it is read.
TEST_F(WatchSetTest, DataLeftUnreadIsReportedAgain)
{
    auto [r, w] = fds.pipe();
    ASSERT_EQ(write(w, "xy", 2), 2);
    for (int round = 0; round < 3; round++) {
        std::vector<int> idx = fill({{r, POLLIN}});
        EXPECT_EQ(ws.wait(0), 1);
        EXPECT_EQ(ws.revents(idx[0]), POLLIN);
    }
    char buf[2];
    ASSERT_EQ(read(r, buf, 2), 2);
    std::vector<int> idx = fill({{r, POLLIN}});
    EXPECT_EQ(ws.wait(0), 0);
    EXPECT_EQ(ws.revents(idx[0]), 0);
}

// With thousands of descriptors, one ready one is the only one reported, and
// when all are ready one wait reports them all.
TEST_F(WatchSetTest, ThousandsOfDescriptors)
{
    constexpr int N = 3000;
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 2 * N + 64) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 2 * N + 64);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < 2 * N + 64)
        GTEST_SKIP() << "descriptor limit " << rl.rlim_cur;
    std::vector<std::pair<int, short>> asks;
    std::vector<int> peers;
    for (int i = 0; i < N; i++) {
        auto [a, b] = fds.stream_pair();
        asks.push_back({a, POLLIN});
        peers.push_back(b);
    }
    std::vector<int> idx = fill(asks);
    EXPECT_EQ(ws.wait(0), 0);
    ASSERT_EQ(write(peers[1234], "x", 1), 1);
    idx = fill(asks);
    EXPECT_EQ(ws.wait(0), 1);
    for (int i = 0; i < N; i++)
        ASSERT_EQ(ws.revents(idx[static_cast<size_t>(i)]), i == 1234 ? POLLIN : 0) << i;
    for (int p : peers)
        ASSERT_EQ(write(p, "x", 1), 1);
    idx = fill(asks);
    EXPECT_EQ(ws.wait(0), N);
    for (int i = 0; i < N; i++)
        ASSERT_EQ(ws.revents(idx[static_cast<size_t>(i)]), POLLIN) << i;
    EXPECT_EQ(kernel_watched(ws.epoll_fd()), N);
}

}  // namespace
