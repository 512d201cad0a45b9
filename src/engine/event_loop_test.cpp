// Unit tests of do_slirp driven through a SOCK_SEQPACKET socket pair that
// stands in for the frame descriptor (as a BESS connection does), run in a
// forked child with its standard error captured. Nothing leaves the process:
// the frames exchanged are ARP frames for the virtual gateway.
#include "engine/event_loop.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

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

// do_slirp in a forked child on one end of a SOCK_SEQPACKET pair.
struct Engine {
    pid_t pid = -1;
    int peer = -1;     // the test's end of the frame connection
    int exit_w = -1;   // the test's end of the exit pipe
    int ready_r = -1;  // the test's end of the ready pipe
    int err_fd = -1;   // memfd holding the child's standard error

    // exit_fd_override: pass this instead of a pipe (e.g. an invalid one).
    explicit Engine(const char *api_socket = nullptr, int exit_fd_override = -2)
    {
        int sp[2], ex[2], rd[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp) < 0 || pipe(ex) < 0 || pipe(rd) < 0)
            return;
        err_fd = memfd_create("engine-err", 0);
        pid = fork();
        if (pid == 0) {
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
            _exit(do_slirp(sp[1], {false, false}, exit_fd, rd[1], api_socket, &cfg, &conf) == 0 ? 0 : 1);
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
    int wait_exit(int timeout_ms)
    {
        for (int waited = 0; waited <= timeout_ms; waited += 10) {
            int ws;
            if (waitpid(pid, &ws, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
            }
            usleep(10000);
        }
        return -1;
    }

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
