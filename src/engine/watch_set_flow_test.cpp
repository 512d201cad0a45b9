// Unit tests of the watch set's epoll set shared with the flow paths: the
// registrations a flow path makes in it (tags with FLOW_TAG) are reported
// by the one wait, sorted by path, and never taken for the set's own; a
// full array hides nothing for good and never the fixed descriptors; and
// the descriptor-number hazard: a number libslirp closed without saying so
// and a flow path took keeps the flow's registration once the path told
// the set of it (forget, the created hook), where without that the set
// removes it. The last tests run the real TCP flow path in the shared set.
#include "engine/watch_set.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/test_watch_set.hpp"
#include "flow/flow_common.hpp"
#include "flow/tcp_flows.hpp"
#include "plan/test_network.hpp"

namespace {

using watch_test::Fds;
using watch_test::kernel_events;
using watch_test::kernel_tag;
using watch_test::kernel_watched;

// Registers fd in the set's epoll descriptor as a flow path does.
void add_flow(const watch_set &ws, int fd, uint64_t tag, uint32_t events = EPOLLIN)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    ASSERT_EQ(epoll_ctl(ws.epoll_fd(), EPOLL_CTL_ADD, fd, &ev), 0);
}

// An eventfd that is readable (its counter is 1).
int ready_eventfd(Fds &fds)
{
    return fds.keep(eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK));
}

std::multiset<uint64_t> tags_of(const std::vector<epoll_event> &events)
{
    std::multiset<uint64_t> tags;
    for (const epoll_event &e : events)
        tags.insert(e.data.u64);
    return tags;
}

// A UDP socket on the loopback with a datagram of its own queued.
void make_readable_udp(int fd)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len), 0);
    ASSERT_EQ(sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 1);
}

bool raise_descriptor_limit(rlim_t want)
{
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < want) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, want);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    return rl.rlim_cur >= want;
}

// The flow paths' events of a wait go to their lists by path, with the
// events epoll gave and nothing else of them looked at; the set's own
// (fixed and filled) answer as before, and its count of watched
// descriptors is its own. The count of the wait holds them all. With a
// descriptor polled on the side, the paths' events come from the
// epoll_wait behind the poll all the same. A later wait starts the lists
// afresh.
TEST(WatchSetFlows, FlowEventsAreSortedByPath)
{
    watch_set ws;
    ASSERT_EQ(ws.open(), 0);
    Fds fds;
    auto [fixed_r, fixed_w] = fds.pipe();
    auto [filled_r, filled_w] = fds.pipe();
    ASSERT_EQ(write(fixed_w, "x", 1), 1);
    ASSERT_EQ(write(filled_w, "x", 1), 1);
    int h = ws.add_fixed(fixed_r, POLLIN);

    const uint64_t tcp_conn = flow_tag(FLOW_PATH_TCP, 7, 0x1fffffff);
    const uint64_t tcp_listener = flow_owner_tag(FLOW_PATH_TCP) | FLOW_LISTENER_TAG | 2;
    const uint64_t udp_flow = flow_tag(FLOW_PATH_UDP, 3, 5);
    const uint64_t udp_listener = flow_owner_tag(FLOW_PATH_UDP) | FLOW_LISTENER_TAG | 0;
    const uint64_t idle_flow = flow_tag(FLOW_PATH_UDP, 4, 1);
    const int ready[4] = {ready_eventfd(fds), ready_eventfd(fds), ready_eventfd(fds), ready_eventfd(fds)};
    add_flow(ws, ready[0], tcp_conn, EPOLLIN | EPOLLOUT | EPOLLET);
    add_flow(ws, ready[1], tcp_listener);
    add_flow(ws, ready[2], udp_flow);
    add_flow(ws, ready[3], udp_listener);
    int idle = fds.keep(eventfd(0, EFD_CLOEXEC));
    add_flow(ws, idle, idle_flow);

    ws.begin_fill();
    int idx = ws.add(filled_r, POLLIN);
    ws.end_fill();
    EXPECT_EQ(ws.watched(), 2u);
    EXPECT_EQ(kernel_watched(ws.epoll_fd()), 7);

    EXPECT_EQ(ws.wait(0), 2 + 4);
    EXPECT_EQ(ws.fixed_revents(h), POLLIN);
    EXPECT_EQ(ws.revents(idx), POLLIN);
    EXPECT_EQ(tags_of(ws.flow_events(FLOW_PATH_TCP)), (std::multiset<uint64_t>{tcp_conn, tcp_listener}));
    EXPECT_EQ(tags_of(ws.flow_events(FLOW_PATH_UDP)), (std::multiset<uint64_t>{udp_flow, udp_listener}));
    for (const epoll_event &e : ws.flow_events(FLOW_PATH_TCP))
        EXPECT_EQ(e.events, e.data.u64 == tcp_conn ? static_cast<uint32_t>(EPOLLIN | EPOLLOUT) : EPOLLIN);
    // The parts of a tag as the paths read them.
    EXPECT_EQ(flow_path_of(udp_flow), FLOW_PATH_UDP);
    EXPECT_EQ(flow_slot_of(tcp_conn), 7u);
    EXPECT_TRUE(flow_gen_matches(tcp_conn, 0xffffffffu));
    EXPECT_FALSE(flow_gen_matches(tcp_conn, 0x0fffffffu));

    // The edge-triggered one is not reported again; the others are, and
    // the set's own as well.
    EXPECT_EQ(ws.wait(0), 2 + 3);
    EXPECT_EQ(tags_of(ws.flow_events(FLOW_PATH_TCP)), (std::multiset<uint64_t>{tcp_listener}));

    // Polled on the side: a regular file in the fill.
    std::string dir = "/tmp/tw-watch-flow-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::string file = dir + "/file";
    int f = fds.keep(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    unlink(file.c_str());
    rmdir(dir.c_str());
    ws.begin_fill();
    idx = ws.add(filled_r, POLLIN);
    int file_idx = ws.add(f, POLLIN);
    ws.end_fill();
    EXPECT_EQ(ws.wait(0), 3 + 3);
    EXPECT_EQ(ws.revents(file_idx), POLLIN);
    EXPECT_EQ(ws.revents(idx), POLLIN);
    EXPECT_EQ(ws.fixed_revents(h), POLLIN);
    EXPECT_EQ(tags_of(ws.flow_events(FLOW_PATH_TCP)), (std::multiset<uint64_t>{tcp_listener}));
    EXPECT_EQ(tags_of(ws.flow_events(FLOW_PATH_UDP)), (std::multiset<uint64_t>{udp_flow, udp_listener}));

    // Only the idle one left, which wakes the wait alone when it is ready.
    ws.begin_fill();
    ws.end_fill();
    ws.remove_fixed(h);
    for (int fd : ready)
        ASSERT_EQ(epoll_ctl(ws.epoll_fd(), EPOLL_CTL_DEL, fd, nullptr), 0);
    EXPECT_EQ(ws.watched(), 0u);
    EXPECT_EQ(kernel_watched(ws.epoll_fd()), 1);
    EXPECT_EQ(ws.wait(0), 0);
    EXPECT_TRUE(ws.flow_events(FLOW_PATH_TCP).empty());
    EXPECT_TRUE(ws.flow_events(FLOW_PATH_UDP).empty());
    uint64_t one = 1;
    ASSERT_EQ(write(idle, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    EXPECT_EQ(ws.wait(5000), 1);
    EXPECT_EQ(tags_of(ws.flow_events(FLOW_PATH_UDP)), (std::multiset<uint64_t>{idle_flow}));
}

// More of the paths' sockets ready than one wait has room for: the wait
// reports what fits, the fixed descriptors all the same (an exit
// descriptor behind every flow event is still seen at once), and the rest
// at the next wait, edge-triggered ones too: nothing is lost.
TEST(WatchSetFlows, AFullWaitLosesNothingAndHidesNoFixedDescriptor)
{
    constexpr size_t N = watch_set::FLOW_EVENT_ROOM + 200;
    if (!raise_descriptor_limit(N + 64))
        GTEST_SKIP() << "the descriptor limit cannot be raised to " << N + 64;
    for (bool edge : {false, true}) {
        watch_set ws;
        ASSERT_EQ(ws.open(), 0);
        Fds fds;
        for (size_t i = 0; i < N; i++)
            add_flow(ws, ready_eventfd(fds), flow_tag(i % 2 ? FLOW_PATH_UDP : FLOW_PATH_TCP, static_cast<uint32_t>(i), 1),
                     EPOLLIN | (edge ? EPOLLET : 0u));
        // Ready after all of them: last on the kernel's ready list.
        auto [exit_r, exit_w] = fds.pipe();
        fds.close_now(exit_w);
        int h = ws.add_fixed(exit_r, POLLHUP);
        ws.begin_fill();
        ws.end_fill();

        std::set<uint64_t> seen;
        int first = ws.wait(0);
        size_t flow_first = ws.flow_events(FLOW_PATH_TCP).size() + ws.flow_events(FLOW_PATH_UDP).size();
        EXPECT_EQ(ws.fixed_revents(h), POLLHUP) << edge;
        EXPECT_EQ(first, static_cast<int>(flow_first) + 1) << edge;
        // Room for the set's one registration, one more, and the paths':
        // all of it taken by them, the exit descriptor being behind.
        EXPECT_EQ(flow_first, watch_set::FLOW_EVENT_ROOM + 2) << edge;
        for (flow_path_index p : {FLOW_PATH_TCP, FLOW_PATH_UDP})
            for (const epoll_event &e : ws.flow_events(p)) {
                EXPECT_EQ(flow_path_of(e.data.u64), flow_slot_of(e.data.u64) % 2 ? FLOW_PATH_UDP : FLOW_PATH_TCP);
                seen.insert(e.data.u64);
            }
        EXPECT_EQ(seen.size(), flow_first) << edge;
        ws.wait(0);
        EXPECT_EQ(ws.fixed_revents(h), POLLHUP) << edge;
        for (flow_path_index p : {FLOW_PATH_TCP, FLOW_PATH_UDP})
            for (const epoll_event &e : ws.flow_events(p))
                seen.insert(e.data.u64);
        EXPECT_EQ(seen.size(), N) << edge;
        if (edge) {
            // Each reported once, and no more.
            ws.wait(0);
            EXPECT_TRUE(ws.flow_events(FLOW_PATH_TCP).empty());
            EXPECT_TRUE(ws.flow_events(FLOW_PATH_UDP).empty());
        }
    }
}

// The hazard, with the set's part alone: libslirp's descriptor at a number
// is closed without being reported (its record says "registered"), a flow
// path's socket takes the number and registers it with its tag, and
// libslirp no longer asks for the number (end_fill), or asks for another
// descriptor as checked. Told of the new socket (forget, before its
// registration), the set leaves the flow's registration alone and the wait
// reports its events to the path; not told, the set removes it.
TEST(WatchSetFlows, ANumberAFlowSocketTookKeepsItsRegistrationOnceForgotten)
{
    struct Case {
        const char *name;
        bool checked;  // libslirp's descriptor was asked for as checked
        bool forget;   // the flow path's created hook was called
    };
    const Case cases[] = {
        {"plain, told", false, true},
        {"checked, told", true, true},
        {"plain, not told", false, false},
        {"checked, not told", true, false},
    };
    for (const Case &c : cases) {
        watch_set ws;
        ASSERT_EQ(ws.open(), 0);
        Fds fds;
        auto [old_r, old_w] = fds.pipe();
        auto [other, other_w] = fds.pipe();
        ws.begin_fill();
        ws.add(old_r, POLLIN, c.checked);
        ws.add(other, POLLIN);
        ws.end_fill();
        ASSERT_EQ(ws.wait(0), 0);

        // The flow's socket at the number, as socket() would give it.
        int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(sock, 0);
        ASSERT_EQ(dup2(sock, old_r), old_r);  // closes old_r silently
        close(sock);
        if (c.forget)
            ws.forget(old_r);
        const uint64_t tag = flow_tag(FLOW_PATH_UDP, 9, 2);
        add_flow(ws, old_r, tag);
        ASSERT_NO_FATAL_FAILURE(make_readable_udp(old_r));

        // libslirp asks for what it still has; once more with a check.
        for (int round = 0; round < 2; round++) {
            ws.begin_fill();
            ws.add(other, POLLIN, c.checked);
            ws.end_fill();
        }
        uint64_t got = 0;
        bool registered = kernel_tag(ws.epoll_fd(), old_r, &got);
        int n = ws.wait(0);
        if (c.forget) {
            EXPECT_TRUE(registered && got == tag) << c.name;
            EXPECT_EQ(kernel_events(ws.epoll_fd(), old_r), EPOLLIN | EPOLLERR | EPOLLHUP) << c.name;
            EXPECT_EQ(n, 1) << c.name;
            EXPECT_EQ(tags_of(ws.flow_events(FLOW_PATH_UDP)), (std::multiset<uint64_t>{tag})) << c.name;
        } else {
            // What the hook is for: the set took the number for its own.
            EXPECT_FALSE(registered) << c.name;
            EXPECT_EQ(n, 0) << c.name;
        }
        EXPECT_EQ(ws.watched(), 1u) << c.name;
    }
}

// The other way round: a flow's socket closed (the kernel drops its
// registration), and libslirp's new descriptor at its number, forgotten by
// libslirp's register callback, is the set's own again: registered with
// the set's tag, reported through revents and not to the path.
TEST(WatchSetFlows, ANumberAFlowClosedIsTheSetsOnceLibslirpTakesIt)
{
    watch_set ws;
    ASSERT_EQ(ws.open(), 0);
    Fds fds;
    int sock = fds.keep(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ws.forget(sock);
    add_flow(ws, sock, flow_tag(FLOW_PATH_TCP, 1, 1));
    ws.begin_fill();
    ws.end_fill();
    ASSERT_EQ(ws.wait(0), 0);

    auto [r, w] = fds.pipe();
    ASSERT_EQ(dup2(r, sock), sock);  // the flow's socket closed, the number taken
    ASSERT_EQ(write(w, "x", 1), 1);
    ws.forget(sock);                 // libslirp's register callback
    ws.begin_fill();
    int idx = ws.add(sock, POLLIN);
    ws.end_fill();
    uint64_t tag = 0;
    ASSERT_TRUE(kernel_tag(ws.epoll_fd(), sock, &tag));
    EXPECT_EQ(tag, static_cast<uint64_t>(sock));
    EXPECT_EQ(ws.wait(0), 1);
    EXPECT_EQ(ws.revents(idx), POLLIN);
    EXPECT_TRUE(ws.flow_events(FLOW_PATH_TCP).empty());
    EXPECT_TRUE(ws.flow_events(FLOW_PATH_UDP).empty());
}

// The real TCP flow path in the shared set, as the engine runs it: a
// forward's listening socket takes a number that libslirp closed without
// saying so, and libslirp's next fill leaves the number out. With the
// created hook mapped to forget (as the engine maps it), the one wait
// reports the host peer's connection to the path, whose serve accepts it
// (the accepted socket told to the hook as well) and sends the guest its
// SYN; without the hook the set removes the listener's registration and
// the connection is never reported.
TEST(WatchSetFlows, TheTcpPathInTheSharedSetKeepsItsListenerOnAReusedNumber)
{
    for (bool hook : {true, false}) {
        watch_set ws;
        ASSERT_EQ(ws.open(), 0);
        network_config net = plan_test::default_network_config();
        struct Seen {
            watch_set *ws;
            int created = 0;
            int frames = 0;
        } seen{&ws};
        tcp_flows_config c;
        c.net = &net;
        c.guest_mtu = net.mtu;
        c.to_guest = [](uint8_t *, size_t len, uint32_t, void *o) -> ssize_t {
            static_cast<Seen *>(o)->frames++;
            return static_cast<ssize_t>(len);
        };
        c.opaque = &seen;
        c.shared_epoll = ws.epoll_fd();
        if (hook)
            c.created = [](int fd, void *o) {
                static_cast<Seen *>(o)->created++;
                static_cast<Seen *>(o)->ws->forget(fd);
            };
        std::unique_ptr<tcp_flows> flows = tcp_flows::create(c);
        ASSERT_TRUE(flows);
        EXPECT_EQ(flows->epoll_fd(), ws.epoll_fd());

        // libslirp's descriptor at the lowest free number, watched, then
        // closed without a word.
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        int number = p[0];
        ws.begin_fill();
        ws.add(number, POLLIN);
        ws.end_fill();
        ASSERT_EQ(ws.wait(0), 0);
        close(p[0]);

        sockaddr_in host{};
        host.sin_family = AF_INET;
        host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in guest{};
        guest.sin_family = AF_INET;
        guest.sin_port = htons(8080);
        inet_pton(AF_INET, "10.0.2.100", &guest.sin_addr);
        ASSERT_GE(flows->listen(reinterpret_cast<sockaddr *>(&host), sizeof host,
                                reinterpret_cast<sockaddr *>(&guest), sizeof guest),
                  1);
        // The listening socket took the number.
        int accepting = 0;
        socklen_t alen = sizeof accepting;
        ASSERT_EQ(getsockopt(number, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &alen), 0);
        ASSERT_EQ(accepting, 1);
        socklen_t hl = sizeof host;
        ASSERT_EQ(getsockname(number, reinterpret_cast<sockaddr *>(&host), &hl), 0);
        EXPECT_EQ(seen.created, hook ? 1 : 0);

        // libslirp's next fill: the number is not among its descriptors.
        ws.begin_fill();
        ws.end_fill();

        int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(peer, 0);
        ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr *>(&host), sizeof host), 0);
        int n = ws.wait(hook ? 2000 : 200);
        const std::vector<epoll_event> &events = ws.flow_events(FLOW_PATH_TCP);
        if (hook) {
            EXPECT_EQ(n, 1);
            ASSERT_EQ(events.size(), 1u);
            EXPECT_NE(events[0].data.u64 & FLOW_LISTENER_TAG, 0u);
            flows->serve(0, events.data(), events.size());
            EXPECT_EQ(flows->size(), 1u);
            EXPECT_EQ(seen.created, 2);  // the listener and the accepted socket
            EXPECT_EQ(seen.frames, 1);   // the SYN to the guest
            // The path's own serve leaves the shared set's events alone.
            flows->serve(0);
        } else {
            EXPECT_EQ(n, 0);
            EXPECT_TRUE(events.empty());
            uint64_t tag = 0;
            EXPECT_FALSE(kernel_tag(ws.epoll_fd(), number, &tag));
        }
        EXPECT_TRUE(ws.flow_events(FLOW_PATH_UDP).empty());
        close(peer);
        close(p[1]);
        flows.reset();
    }
}

}  // namespace
