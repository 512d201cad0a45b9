// bess_relay: a BESS peer for the end-to-end tests.
//
//   bess_relay [--blocking] SOCKET_PATH GUEST_PID TAPNAME
//
// Connects to the SOCK_SEQPACKET socket at SOCKET_PATH, then enters the user
// and network namespaces of GUEST_PID, creates the TAP device TAPNAME there
// (IFF_TAP | IFF_NO_PI) and bridges frames both ways: one message on the
// socket is one Ethernet frame on the device. The device is left down and
// unaddressed; the test configures it with ip commands.
//
// By default nothing is dropped towards the socket: when the socket is
// full, the one pending frame waits for room and the device is not read
// meanwhile, while the socket keeps being read, so the two ends can never
// block each other. With --blocking it is the simplest relay there is: a
// frame read from the device is sent with a blocking send, and the socket
// is not read while that send waits. An engine that blocked on its own
// sends would then be stuck with it for good once both queues are full.
//
// SIGUSR1 makes the relay stop reading the socket for STALL_MS (it goes on
// reading the device and sending to the socket): a peer that stops reading
// for a while.
// Exits 0 when the other end closes the connection, 1 on any failure.

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr size_t FRAME_MAX = 65536;
constexpr int64_t STALL_MS = 3000;

volatile sig_atomic_t stall_asked = 0;

void ask_stall(int) { stall_asked = 1; }

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// How long the socket is not read from now on: the rest of a stall that
// SIGUSR1 asked for (0: none), for poll (-1: no stall, no limit).
int stall_left(int64_t *stall_end) {
    if (stall_asked) {
        stall_asked = 0;
        *stall_end = now_ms() + STALL_MS;
    }
    int64_t left = *stall_end - now_ms();
    return left > 0 ? (int)left : -1;
}

int connect_bess(const char *path, bool blocking) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(addr.sun_path)) {
        fprintf(stderr, "bess_relay: socket path too long\n");
        return -1;
    }
    memcpy(addr.sun_path, path, strlen(path));
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | (blocking ? 0 : SOCK_NONBLOCK) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("bess_relay: socket");
        return -1;
    }
    if (connect(fd, (const struct sockaddr *)&addr, sizeof(addr)) < 0) {
        perror("bess_relay: connect");
        close(fd);
        return -1;
    }
    return fd;
}

// Joins the user namespace (when it differs from ours) and the network
// namespace of pid.
int enter_guest(int pid) {
    char net_path[64], user_path[64];
    snprintf(net_path, sizeof(net_path), "/proc/%d/ns/net", pid);
    snprintf(user_path, sizeof(user_path), "/proc/%d/ns/user", pid);
    int net_fd = open(net_path, O_RDONLY | O_CLOEXEC);
    int user_fd = open(user_path, O_RDONLY | O_CLOEXEC);
    if (net_fd < 0 || user_fd < 0) {
        perror("bess_relay: open namespace");
        if (net_fd >= 0) close(net_fd);
        if (user_fd >= 0) close(user_fd);
        return -1;
    }
    // EINVAL: already a member of that user namespace.
    if (setns(user_fd, CLONE_NEWUSER) < 0 && errno != EINVAL) {
        perror("bess_relay: setns(CLONE_NEWUSER)");
        close(net_fd);
        close(user_fd);
        return -1;
    }
    close(user_fd);
    if (setns(net_fd, CLONE_NEWNET) < 0) {
        perror("bess_relay: setns(CLONE_NEWNET)");
        close(net_fd);
        return -1;
    }
    close(net_fd);
    return 0;
}

int open_tap(const char *name, bool blocking) {
    int fd = open("/dev/net/tun", O_RDWR | (blocking ? 0 : O_NONBLOCK) | O_CLOEXEC);
    if (fd < 0) {
        perror("bess_relay: open /dev/net/tun");
        return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        perror("bess_relay: ioctl(TUNSETIFF)");
        close(fd);
        return -1;
    }
    return fd;
}

// Relays until the socket's other end closes (0) or something fails (-1).
int relay(int conn, int tap) {
    static unsigned char up[FRAME_MAX];    // device -> socket
    static unsigned char down[FRAME_MAX];  // socket -> device
    ssize_t pending = 0;                   // bytes of up[] waiting for room on the socket
    int64_t stall_end = 0;
    for (;;) {
        int stall = stall_left(&stall_end);
        struct pollfd pfd[2];
        pfd[0] = {conn, (short)((stall < 0 ? POLLIN : 0) | (pending > 0 ? POLLOUT : 0)), 0};
        pfd[1] = {tap, (short)(pending > 0 ? 0 : POLLIN), 0};
        if (poll(pfd, 2, stall) < 0) {
            if (errno == EINTR) continue;
            perror("bess_relay: poll");
            return -1;
        }
        if (pfd[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(conn, down, sizeof(down), MSG_DONTWAIT);
            if (n == 0) return 0;
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                if (errno == ECONNRESET) return 0;
                perror("bess_relay: recv");
                return -1;
            }
            // The device drops what it cannot queue, like a wire would.
            if (n > 0 && write(tap, down, (size_t)n) < 0 && errno != EAGAIN && errno != EIO) {
                perror("bess_relay: write tap");
                return -1;
            }
        }
        if (pending == 0 && (pfd[1].revents & POLLIN)) {
            ssize_t n = read(tap, up, sizeof(up));
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                perror("bess_relay: read tap");
                return -1;
            }
            if (n > 0) pending = n;
        }
        if (pending > 0) {
            ssize_t n = send(conn, up, (size_t)pending, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0) {
                pending = 0;
            } else if (errno == EPIPE || errno == ECONNRESET) {
                return 0;
            } else if (errno != EAGAIN && errno != EINTR) {
                perror("bess_relay: send");
                return -1;
            }
        }
    }
}

// The simple relay of --blocking: a frame from the device is sent at once,
// waiting for room as long as it takes, and nothing is read meanwhile.
int relay_blocking(int conn, int tap) {
    static unsigned char buf[FRAME_MAX];
    int64_t stall_end = 0;
    for (;;) {
        int stall = stall_left(&stall_end);
        struct pollfd pfd[2];
        pfd[0] = {conn, (short)(stall < 0 ? POLLIN : 0), 0};
        pfd[1] = {tap, POLLIN, 0};
        if (poll(pfd, 2, stall) < 0) {
            if (errno == EINTR) continue;
            perror("bess_relay: poll");
            return -1;
        }
        if (pfd[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(conn, buf, sizeof(buf), 0);
            if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE))) return 0;
            if (n < 0 && errno != EINTR) {
                perror("bess_relay: recv");
                return -1;
            }
            if (n > 0 && write(tap, buf, (size_t)n) < 0 && errno != EAGAIN && errno != EIO) {
                perror("bess_relay: write tap");
                return -1;
            }
        }
        if (pfd[1].revents & POLLIN) {
            ssize_t n = read(tap, buf, sizeof(buf));
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                perror("bess_relay: read tap");
                return -1;
            }
            while (n > 0 && send(conn, buf, (size_t)n, MSG_NOSIGNAL) < 0) {
                if (errno == EPIPE || errno == ECONNRESET) return 0;
                if (errno != EINTR) {
                    perror("bess_relay: send");
                    return -1;
                }
            }
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    bool blocking = argc > 1 && strcmp(argv[1], "--blocking") == 0;
    if (blocking) {
        argc--;
        argv++;
    }
    if (argc != 4) {
        fprintf(stderr, "usage: bess_relay [--blocking] SOCKET_PATH GUEST_PID TAPNAME\n");
        return 1;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = ask_stall;  // no SA_RESTART: a blocking send sees EINTR and goes on
    sigaction(SIGUSR1, &sa, nullptr);
    int conn = connect_bess(argv[1], blocking);
    if (conn < 0) return 1;
    if (enter_guest(atoi(argv[2])) < 0) return 1;
    int tap = open_tap(argv[3], blocking);
    if (tap < 0) return 1;
    int rc = blocking ? relay_blocking(conn, tap) : relay(conn, tap);
    close(tap);
    close(conn);
    return rc == 0 ? 0 : 1;
}
