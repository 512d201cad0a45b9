// The harness of the control API's unit tests (see harness_test.hpp).
#include "api/harness_test.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "api/connection.hpp"
#include "plan/test_network.hpp"

namespace api_test {
namespace {

// Moves the whole binary into a new network namespace with lo up, before
// any test (or thread) starts. Root only; without it the tests that add
// forwards skip.
bool enter_private_netns()
{
    // As in the engine: a reply to a client that has gone fails with EPIPE.
    signal(SIGPIPE, SIG_IGN);
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

const bool in_private_netns = enter_private_netns();

struct test_timer {
    SlirpTimerCb cb;
    void *arg;
};

ssize_t send_packet(const void *buf, size_t len, void *opaque)
{
    return send(*static_cast<int *>(opaque), buf, len, MSG_DONTWAIT);
}
void guest_error(const char *, void *) {}
int64_t clock_ns(void *)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}
void *timer_new(SlirpTimerCb cb, void *arg, void *)
{
    return new test_timer{cb, arg};
}
void timer_free(void *timer, void *) { delete static_cast<test_timer *>(timer); }
void timer_mod(void *, int64_t, void *) {}
void register_fd(int, void *) {}
void unregister_fd(int, void *) {}
void notify(void *) {}

const SlirpCb callbacks = {
    .send_packet = send_packet,
    .guest_error = guest_error,
    .clock_get_ns = clock_ns,
    .timer_new = timer_new,
    .timer_free = timer_free,
    .timer_mod = timer_mod,
    .register_poll_fd = register_fd,
    .unregister_poll_fd = unregister_fd,
    .notify = notify,
    .init_completed = nullptr,
    .timer_new_opaque = nullptr,
};

}  // namespace

bool private_netns() { return in_private_netns; }

std::string make_dir()
{
    char tmpl[] = "/tmp/tw-api-XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d ? d : "";
}

void rm_dir(const std::string &dir)
{
    std::error_code ec;
    if (!dir.empty())
        std::filesystem::remove_all(dir, ec);
}

Harness::Harness()
{
    socketpair(AF_UNIX, SOCK_DGRAM, 0, tap);
    cfg = plan_test::default_network_config();
    SlirpConfig sc = plan_test::minimal_slirp_config(cfg);
    sc.if_mtu = 1500;
    sc.if_mru = 1500;
    slirp = slirp_new(&sc, &callbacks, &tap[0]);
    ctx = api_ctx_alloc(&cfg);
    dir = make_dir();
    path = dir + "/api.sock";
    listen_fd = api_bindlisten(path.c_str());
}

Harness::~Harness()
{
    if (slirp)
        slirp_cleanup(slirp);
    api_ctx_release(ctx);
    if (listen_fd >= 0)
        close(listen_fd);
    close(tap[0]);
    close(tap[1]);
    rm_dir(dir);
}

int Harness::client_connect()
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

Exchange Harness::request(const std::string &request)
{
    Exchange ex;
    int fd = client_connect();
    EXPECT_GE(fd, 0);
    if (fd < 0)
        return ex;
    // The backlog holds this one connection and the socket buffer holds the
    // whole request, so the handler can run after the client has written;
    // the reply is read on a thread, as a real client would, so a reply
    // larger than the socket buffer is not cut short.
    EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    shutdown(fd, SHUT_WR);
    std::thread reader([fd, &ex] {
        char buf[65536];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            ex.reply.append(buf, static_cast<size_t>(n));
        }
    });
    testing::internal::CaptureStderr();
    ex.rc = api_handler(slirp, listen_fd, ctx);
    ex.log = testing::internal::GetCapturedStderr();
    reader.join();
    close(fd);
    return ex;
}

}  // namespace api_test
