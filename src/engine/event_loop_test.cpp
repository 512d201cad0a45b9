// Unit tests of do_slirp driven through a SOCK_SEQPACKET socket pair that
// stands in for the frame descriptor (as a BESS connection does), run in a
// forked child with its standard error captured. Nothing leaves the process:
// the frames exchanged are ARP frames for the virtual gateway.
#include "engine/event_loop.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/test_proc.hpp"
#include "plan/confinement.hpp"
#include "plan/network_plan.hpp"
#include "plan/test_network.hpp"

namespace {

// An ARP request from the guest (10.0.2.100) for the gateway 10.0.2.2.
std::string arp_request()
{
    const unsigned char frame[42] = {
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 0x08, 0x06,
        0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01,
        0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 10, 0, 2, 100,
        0, 0, 0, 0, 0, 0, 10, 0, 2, 2,
    };
    return std::string(reinterpret_cast<const char *>(frame), sizeof frame);
}

// True when a frame on fd within timeout_ms is an ARP reply from 10.0.2.2.
bool arp_reply_arrives(int fd, int timeout_ms)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int left = timeout_ms - static_cast<int>((now.tv_sec - start.tv_sec) * 1000 +
                                                 (now.tv_nsec - start.tv_nsec) / 1000000);
        if (left <= 0)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            continue;
        unsigned char buf[2048];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n >= 42 && buf[12] == 0x08 && buf[13] == 0x06 && buf[21] == 2 &&
            memcmp(buf + 28, "\x0a\x00\x02\x02", 4) == 0)
            return true;
    }
}

// Waits (at most 5 s) until process pid is stopped ("T" in /proc/PID/stat).
bool stopped(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    for (int i = 0; i < 500; i++) {
        FILE *f = fopen(path.c_str(), "r");
        char buf[512] = {};
        size_t n = f != nullptr ? fread(buf, 1, sizeof buf - 1, f) : 0;
        if (f != nullptr)
            fclose(f);
        buf[n] = 0;
        const char *p = strrchr(buf, ')');
        if (p != nullptr && p[1] == ' ' && p[2] == 'T')
            return true;
        usleep(10000);
    }
    return false;
}

// do_slirp in a forked child on one end of a SOCK_SEQPACKET pair.
struct Engine {
    pid_t pid = -1;
    int peer = -1;     // the test's end of the frame connection
    int exit_w = -1;   // the test's end of the exit pipe
    int ready_r = -1;  // the test's end of the ready pipe
    int err_fd = -1;   // memfd holding the child's standard error

    // exit_fd_override: pass this instead of a pipe (e.g. an invalid one).
    // queued: frames waiting on the connection before the engine starts;
    // in_child: run in the child before do_slirp (false ends it).
    explicit Engine(const char *api_socket = nullptr, int exit_fd_override = -2,
                    const std::vector<std::string> &queued = {},
                    const std::function<bool()> &in_child = nullptr)
    {
        int sp[2], ex[2], rd[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp) < 0 || pipe(ex) < 0 || pipe(rd) < 0)
            return;
        for (const std::string &f : queued)
            if (send(sp[0], f.data(), f.size(), 0) != static_cast<ssize_t>(f.size()))
                return;
        err_fd = memfd_create("engine-err", 0);
        pid = fork();
        if (pid == 0) {
            if (in_child && !in_child())
                _exit(3);
            dup2(err_fd, 2);
            close(sp[0]);
            close(ex[1]);
            close(rd[0]);
            network_config cfg = plan_test::default_network_config();
            confinement_plan conf = {};
            int exit_fd = exit_fd_override == -2 ? ex[0] : exit_fd_override;
            if (exit_fd_override != -2)
                close(ex[0]);
            alarm(60);  // a bound, whatever happens to the test
            _exit(do_slirp(sp[1], {false, false, false}, exit_fd, rd[1], api_socket, &cfg, &conf) == 0 ? 0 : 1);
        }
        close(sp[1]);
        close(ex[0]);
        close(rd[1]);
        peer = sp[0];
        exit_w = ex[1];
        ready_r = rd[0];
    }

    ~Engine()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int fd : {peer, exit_w, ready_r, err_fd})
            if (fd >= 0)
                close(fd);
    }

    std::string err() const
    {
        std::string text;
        char buf[4096];
        off_t off = 0;
        ssize_t n;
        while ((n = pread(err_fd, buf, sizeof buf, off)) > 0) {
            text.append(buf, n);
            off += n;
        }
        return text;
    }

    // Everything on the ready pipe up to end of file (bounded).
    std::string ready_bytes()
    {
        std::string got;
        for (int i = 0; i < 100; i++) {
            struct pollfd p = {ready_r, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char c[8];
            ssize_t n = read(ready_r, c, sizeof c);
            if (n <= 0)
                break;
            got.append(c, n);
        }
        return got;
    }

    // Exit status after at most timeout_ms, -1 when still running.
    int wait_exit(int timeout_ms) { return engine_test::wait_exit(&pid, timeout_ms); }

    // User plus system CPU time of the child, in seconds.
    double cpu_seconds() const { return engine_test::cpu_seconds(pid); }
};

const std::string kExitTail = "exitfd event\ndo_slirp is exiting\n";

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(FrameReadError, OnlyErrorsOfADescriptorThatIsGoneAreFinal)
{
    const int final_errors[] = {EBADF, EBADFD, EIO, ENXIO, ENODEV, ENOTCONN, ECONNRESET, EPIPE};
    // Transient, or no sign that the descriptor is gone: it stays polled.
    const int kept_errors[] = {EAGAIN, EWOULDBLOCK, EINTR, ENOBUFS, ENOMEM, EINVAL, EFAULT};
    for (int e : final_errors)
        EXPECT_TRUE(frame_read_error_is_final(e)) << strerror(e);
    for (int e : kept_errors)
        EXPECT_FALSE(frame_read_error_is_final(e)) << strerror(e);
}

TEST(DoSlirp, ServesFramesUntilTheExitDescriptorHangsUp)
{
    Engine e;
    ASSERT_GT(e.pid, 0);
    EXPECT_EQ(e.ready_bytes(), "1");
    // An empty message on a live connection is not its end.
    ASSERT_EQ(send(e.peer, "", 0, 0), 0);
    std::string arp = arp_request();
    ASSERT_EQ(send(e.peer, arp.data(), arp.size(), 0), static_cast<ssize_t>(arp.size()));
    EXPECT_TRUE(arp_reply_arrives(e.peer, 3000));
    // Data on the exit descriptor is no event: only a hang-up is.
    ASSERT_EQ(write(e.exit_w, "x", 1), 1);
    EXPECT_EQ(e.wait_exit(300), -1);
    ASSERT_EQ(send(e.peer, arp.data(), arp.size(), 0), static_cast<ssize_t>(arp.size()));
    EXPECT_TRUE(arp_reply_arrives(e.peer, 3000));
    close(e.exit_w);
    e.exit_w = -1;
    EXPECT_EQ(e.wait_exit(5000), 0);
    std::string err = e.err();
    EXPECT_EQ(err, kExitTail);
}

// Frames queued together with the exit hang-up are served first, in one
// batch of at most 64: the engine is stopped while they are queued, so its
// first wait after it goes on sees them all and the hang-up at once.
TEST(DoSlirp, QueuedFramesAreServedInOneBatchBeforeTheExitEvent)
{
    struct Case {
        int frames;
        int replies;
    };
    const Case cases[] = {{5, 5}, {64, 64}, {70, 64}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frames);
        Engine e;
        ASSERT_GT(e.pid, 0);
        ASSERT_EQ(e.ready_bytes(), "1");
        // Served once, so that the engine is waiting in its loop.
        std::string arp = arp_request();
        ASSERT_EQ(send(e.peer, arp.data(), arp.size(), 0), static_cast<ssize_t>(arp.size()));
        ASSERT_TRUE(arp_reply_arrives(e.peer, 3000));
        // The reply leaves before that iteration ends: give it time to end,
        // and queue nothing before the stop has taken effect.
        usleep(200000);
        ASSERT_EQ(kill(e.pid, SIGSTOP), 0);
        ASSERT_TRUE(stopped(e.pid));
        for (int i = 0; i < c.frames; i++)
            ASSERT_EQ(send(e.peer, arp.data(), arp.size(), 0), static_cast<ssize_t>(arp.size()));
        close(e.exit_w);
        e.exit_w = -1;
        ASSERT_EQ(kill(e.pid, SIGCONT), 0);
        EXPECT_EQ(e.wait_exit(5000), 0);
        int replies = 0;
        while (arp_reply_arrives(e.peer, 200))
            replies++;
        EXPECT_EQ(replies, c.replies);
        EXPECT_EQ(e.err(), kExitTail);
    }
}

// A peer that stops reading while it sends: libslirp's answers (ARP replies
// here) find no room and are dropped without a word, and the engine goes on
// reading, serving its exit descriptor, and answering once the peer reads
// again. An engine whose writes waited would be stuck in one for good.
TEST(DoSlirp, APeerThatDoesNotReadStopsNothing)
{
    Engine e;
    ASSERT_GT(e.pid, 0);
    ASSERT_EQ(e.ready_bytes(), "1");
    std::string arp = arp_request();
    // Far more requests than the peer's queue holds replies (a few hundred
    // small messages): each one is read, and its reply refused.
    int sent = 0;
    for (int i = 0; i < 3000 && sent < 2000; i++) {
        if (send(e.peer, arp.data(), arp.size(), MSG_DONTWAIT) == static_cast<ssize_t>(arp.size())) {
            sent++;
            continue;
        }
        ASSERT_EQ(errno, EAGAIN);
        struct pollfd p = {e.peer, POLLOUT, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1) << "the engine stopped reading after " << sent << " requests";
    }
    EXPECT_EQ(sent, 2000);
    // The peer reads again: what is queued, then a fresh answer.
    while (arp_reply_arrives(e.peer, 200)) {
    }
    ASSERT_EQ(send(e.peer, arp.data(), arp.size(), 0), static_cast<ssize_t>(arp.size()));
    EXPECT_TRUE(arp_reply_arrives(e.peer, 3000));
    close(e.exit_w);
    e.exit_w = -1;
    EXPECT_EQ(e.wait_exit(5000), 0);
    EXPECT_EQ(e.err(), kExitTail) << "a line for a dropped frame";
}

// An IPv4 UDP datagram from the guest (10.0.2.100:40000) to the gateway's
// port, with its IP header checksum (the UDP checksum is left out, 0).
std::string udp_to_gateway(uint16_t port, const std::string &payload)
{
    std::string f;
    const unsigned char eth[14] = {0x52, 0x55, 0x0a, 0x00, 0x02, 0x02, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 0x08, 0x00};
    f.append(reinterpret_cast<const char *>(eth), sizeof eth);
    size_t total = 20 + 8 + payload.size();
    unsigned char ip[20] = {0x45, 0, static_cast<unsigned char>(total >> 8), static_cast<unsigned char>(total), 0, 1,
                            0x40, 0, 64, 17, 0, 0, 10, 0, 2, 100, 10, 0, 2, 2};
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    ip[10] = static_cast<unsigned char>(~sum >> 8);
    ip[11] = static_cast<unsigned char>(~sum);
    f.append(reinterpret_cast<const char *>(ip), sizeof ip);
    size_t ulen = 8 + payload.size();
    const unsigned char udp[8] = {0x9c, 0x40, static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port),
                                  static_cast<unsigned char>(ulen >> 8), static_cast<unsigned char>(ulen), 0, 0};
    f.append(reinterpret_cast<const char *>(udp), sizeof udp);
    return f + payload;
}

// True when a UDP frame to the guest carrying payload arrives within timeout_ms.
bool udp_reply_arrives(int fd, const std::string &payload, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        unsigned char buf[2048];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n >= 42 && buf[12] == 0x08 && buf[13] == 0x00 && buf[23] == 17 &&
            std::string(reinterpret_cast<char *>(buf) + 42, static_cast<size_t>(n) - 42) == payload)
            return true;
    }
    return false;
}

// A datagram in the very first frames the engine reads (behind the ARP
// request, as a guest sends them) opens a flow that lives: libslirp reads
// its clock only when it polls its sockets, and a flow opened before that
// got an expiry time in the past and was closed before the answer came.
// The engine's child gets a network namespace of its own (only lo), with a
// one-shot UDP echo on 127.0.0.1, where the gateway's datagrams go.
TEST(DoSlirp, AFlowOpenedByTheFirstFramesLivesToCarryTheAnswer)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace of its own";
    constexpr uint16_t PORT = 5399;
    auto private_echo = [] {
        if (unshare(CLONE_NEWNET) < 0)
            return false;
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct ifreq ifr = {};
        strcpy(ifr.ifr_name, "lo");
        if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) < 0)
            return false;
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0)
            return false;
        close(s);
        int u = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(PORT);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (u < 0 || bind(u, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0)
            return false;
        if (fork() == 0) {
            alarm(10);
            struct pollfd p = {u, POLLIN, 0};
            char buf[64];
            struct sockaddr_storage from = {};
            socklen_t len = sizeof from;
            ssize_t n;
            if (poll(&p, 1, 5000) == 1 &&
                (n = recvfrom(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len)) > 0) {
                usleep(100000);  // the answer comes after the engine's next pass
                sendto(u, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), len);
            }
            _exit(0);
        }
        close(u);
        return true;
    };
    Engine e(nullptr, -2, {arp_request(), udp_to_gateway(PORT, "first")}, private_echo);
    ASSERT_GT(e.pid, 0);
    EXPECT_TRUE(udp_reply_arrives(e.peer, "first", 3000)) << e.err();
    close(e.exit_w);
    e.exit_w = -1;
    EXPECT_EQ(e.wait_exit(5000), 0);
}

TEST(DoSlirp, InvalidExitDescriptorEndsAtTheFirstIteration)
{
    Engine e(nullptr, 987);
    ASSERT_GT(e.pid, 0);
    EXPECT_EQ(e.wait_exit(5000), 0);
    EXPECT_EQ(e.err(), kExitTail);
    EXPECT_EQ(e.ready_bytes(), "1");
}

TEST(DoSlirp, GoneFrameDescriptorIsDroppedFromThePollSet)
{
    Engine e;
    ASSERT_GT(e.pid, 0);
    ASSERT_EQ(e.ready_bytes(), "1");
    close(e.peer);
    e.peer = -1;
    for (int i = 0; i < 300 && e.err().find("no longer polling") == std::string::npos; i++)
        usleep(10000);
    double before = e.cpu_seconds();
    ASSERT_GE(before, 0);
    sleep(2);
    double used = e.cpu_seconds() - before;
    EXPECT_LT(used, 0.1) << "the loop spins on a descriptor that is gone";
    // Still served: the exit descriptor ends it as before.
    close(e.exit_w);
    e.exit_w = -1;
    EXPECT_EQ(e.wait_exit(5000), 0);
    std::string err = e.err();
    std::string gone = "is gone; no longer polling it\n";
    ASSERT_NE(err.find(gone), std::string::npos) << err;
    EXPECT_EQ(err.find(gone), err.rfind(gone)) << "said more than once: " << err;
    EXPECT_TRUE(ends_with(err, kExitTail)) << err;
    EXPECT_EQ(err.find("do_slirp: read"), std::string::npos) << err;
}

TEST(DoSlirp, StartupFailureLeavesTheReadyDescriptorUnwritten)
{
    Engine e("/nonexistent-dir-for-tapwarden-test/api.sock");
    ASSERT_GT(e.pid, 0);
    EXPECT_EQ(e.wait_exit(5000), 1);
    EXPECT_EQ(e.ready_bytes(), "");
    EXPECT_TRUE(ends_with(e.err(), "do_slirp is exiting\n")) << e.err();
}

}  // namespace
