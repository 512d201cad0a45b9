// The control socket's connections on a poll set of the test's own: silent
// clients do not keep a served client waiting, the cap stops accepting
// until connections end, and every connection ends at its bound.
#include "api/server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/connection.hpp"
#include "api/harness_test.hpp"
#include "plan/test_network.hpp"

namespace {

// A complete request; while no forward is registered the reply is {"entries":[]}, which both tests
// compare against.
const std::string LIST = R"({"execute":"list_hostfwd"})";

// The index returned is the entry's position in the vector, and get_revents looks it up by that
// number, so the set must not change between a fill and the poll that uses it.
int add_poll(int fd, int events, void *opaque)
{
    auto *set = static_cast<std::vector<pollfd> *>(opaque);
    short ev = 0;
    if (events & SLIRP_POLL_IN)
        ev |= POLLIN;
    if (events & SLIRP_POLL_OUT)
        ev |= POLLOUT;
    set->push_back({fd, ev, 0});
    return static_cast<int>(set->size() - 1);
}

// POLLHUP and POLLERR are passed on although add_poll never asks for them: poll reports them
// anyway, and api_server_poll takes a nonzero result as ready, so a client that hung up gets its
// step too.
int get_revents(int idx, void *opaque)
{
    const pollfd &p = (*static_cast<std::vector<pollfd> *>(opaque))[static_cast<size_t>(idx)];
    int r = 0;
    if (p.revents & POLLIN)
        r |= SLIRP_POLL_IN;
    if (p.revents & POLLOUT)
        r |= SLIRP_POLL_OUT;
    if (p.revents & POLLHUP)
        r |= SLIRP_POLL_HUP;
    if (p.revents & POLLERR)
        r |= SLIRP_POLL_ERR;
    return r;
}

// The members are initialised in this order and depend on it: path needs dir, ctx points at cfg,
// and server needs listen_fd and ctx. If binding fails, listen_fd is -1, fcntl fails on it and
// server is null, which each test asserts against first.
struct Served {
    std::string dir = api_test::make_dir();
    std::string path = dir + "/api.sock";
    network_config cfg = plan_test::default_network_config();
    api_ctx *ctx = api_ctx_alloc(&cfg);
    int listen_fd = api_bindlisten(path.c_str());
    api_server *server = api_server_new(listen_fd, ctx);
    std::vector<pollfd> set;
    std::string log;
    bool listening = false;  // the last fill asked for the listening socket

    ~Served()
    {
        // The server goes first because it only borrows listen_fd and ctx; both must outlive it.
        api_server_free(server);
        close(listen_fd);
        api_ctx_release(ctx);
        api_test::rm_dir(dir);
    }
    // One iteration of a loop at now_ms; returns the timeout the fill asked for.
    uint32_t iterate(int64_t now_ms)
    {
        set.clear();
        // The fill only ever lowers the timeout, so this largest value comes back unchanged when
        // no connection is open.
        uint32_t timeout = 0xffffffffu;
        api_server_fill(server, &timeout, now_ms, add_poll, &set);
        listening = false;
        for (const pollfd &p : set)
            listening = listening || p.fd == listen_fd;
        // With a zero timeout poll only collects what is ready already. Time passes for the server
        // through now_ms alone, so the tests reach a deadline without sleeping.
        poll(set.data(), set.size(), 0);
        testing::internal::CaptureStderr();
        // forget is null because the set is rebuilt in every iteration and keeps no record of a
        // closed descriptor.
        api_server_poll(server, nullptr, now_ms, get_revents, nullptr, &set);
        log += testing::internal::GetCapturedStderr();
        return timeout;
    }
    // Returns a connected socket that the caller closes, or -1. The connection succeeds once it is
    // queued in the backlog, before the server accepts it. Being non-blocking, the socket cannot
    // hang the test in connect or in take.
    int connect_client()
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path.data(), path.size());
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
};

// Reads what is there, without waiting.
std::string take(int fd)
{
    std::string got;
    char buf[4096];
    // Ends on 0 (the server closed) as well as on -1 (nothing there yet), so an empty result does
    // not tell the two apart.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    return got;
}

TEST(ApiServer, SilentClientsDoNotDelayOthersAndEndAtTheirBound)
{
    Served s;
    ASSERT_NE(s.server, nullptr);
    std::vector<int> silent;
    for (int i = 0; i < 5; i++) {
        silent.push_back(s.connect_client());
        ASSERT_GE(silent.back(), 0);
        // A poll accepts at most one client, so each gets an iteration of its own. All five are
        // accepted at time 0 and share one deadline.
        s.iterate(0);
    }
    EXPECT_EQ(api_server_connections(s.server), 5);
    EXPECT_EQ(s.log, "apifd event\napifd event\napifd event\napifd event\napifd event\n");
    // The fill asks to be woken for the earliest bound.
    EXPECT_EQ(s.iterate(1000), static_cast<uint32_t>(API_CONNECTION_BOUND_MS - 1000));

    int client = s.connect_client();
    ASSERT_GE(client, 0);
    ASSERT_EQ(write(client, LIST.data(), LIST.size()), static_cast<ssize_t>(LIST.size()));
    s.log.clear();
    // The request is already waiting when the client is accepted, so accept_one answers it at once
    // and the connection never enters the table: the count stays at 5.
    s.iterate(1000);
    EXPECT_EQ(take(client), R"({"entries":[]})");
    EXPECT_EQ(s.log, "apifd event\napi_handler: got request: " + LIST + "\n");
    EXPECT_EQ(api_server_connections(s.server), 5);
    close(client);

    s.log.clear();
    // A deadline counts as passed at the exact millisecond. finish moves the last connection into
    // the freed slot and the loop looks at that slot again, so one pass ends all five.
    s.iterate(API_CONNECTION_BOUND_MS);
    EXPECT_EQ(api_server_connections(s.server), 0);
    std::string each = "api_handler: read: Resource temporarily unavailable\napi_handler: rc=-1\n";
    EXPECT_EQ(s.log, each + each + each + each + each);
    for (int fd : silent) {
        EXPECT_EQ(read(fd, nullptr, 0), 0) << "closed";
        close(fd);
    }
}

TEST(ApiServer, AtTheCapTheListeningSocketWaits)
{
    Served s;
    ASSERT_NE(s.server, nullptr);
    // The backlog is small: connect and accept in turns.
    std::vector<int> clients;
    for (int i = 0; i < API_MAX_CONNECTIONS; i++) {
        clients.push_back(s.connect_client());
        ASSERT_GE(clients.back(), 0) << i;
        // i also serves as the clock. It stays far below the bound, so no connection ends by its
        // deadline during this test.
        s.iterate(i);
    }
    EXPECT_EQ(api_server_connections(s.server), API_MAX_CONNECTIONS);
    int waiting = s.connect_client();
    ASSERT_GE(waiting, 0);
    ASSERT_EQ(write(waiting, LIST.data(), LIST.size()), static_cast<ssize_t>(LIST.size()));
    // With 64 connections open the fill leaves the listening socket out, so the request stays
    // unread in the waiting client's connection.
    s.iterate(API_MAX_CONNECTIONS);
    EXPECT_FALSE(s.listening);
    EXPECT_EQ(take(waiting), "");
    // One connection ends (its client's request is served), and the
    // waiting client gets its place.
    ASSERT_EQ(write(clients[0], LIST.data(), LIST.size()), static_cast<ssize_t>(LIST.size()));
    // The fill runs while all 64 are still open, so the listening socket is not watched in this
    // iteration even though its poll frees a slot. Only the next fill asks for it, which is why a
    // second iteration follows.
    s.iterate(API_MAX_CONNECTIONS);
    EXPECT_EQ(take(clients[0]), R"({"entries":[]})");
    s.iterate(API_MAX_CONNECTIONS);
    EXPECT_TRUE(s.listening);
    EXPECT_EQ(take(waiting), R"({"entries":[]})");
    for (int fd : clients)
        close(fd);
    close(waiting);
}

}  // namespace
