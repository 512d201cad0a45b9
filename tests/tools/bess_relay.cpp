// bess_relay: a BESS peer for the end-to-end tests.
//
//   bess_relay SOCKET_PATH GUEST_PID TAPNAME
//
// Connects to the SOCK_SEQPACKET socket at SOCKET_PATH, then enters the user
// and network namespaces of GUEST_PID, creates the TAP device TAPNAME there
// (IFF_TAP | IFF_NO_PI) and bridges frames both ways: one message on the
// socket is one Ethernet frame on the device. The device is left down and
// unaddressed; the test configures it with ip commands.
//
// Nothing is dropped towards the socket: when the socket is full, the one
// pending frame waits for room and the device is not read meanwhile, while
// the socket keeps being read, so the two ends can never block each other.
// Exits 0 when the other end closes the connection, 1 on any failure.

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr size_t FRAME_MAX = 65536;

int connect_bess(const char *path) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(addr.sun_path)) {
        fprintf(stderr, "bess_relay: socket path too long\n");
        return -1;
    }
    memcpy(addr.sun_path, path, strlen(path));
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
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

int open_tap(const char *name) {
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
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
    for (;;) {
        struct pollfd pfd[2];
        pfd[0] = {conn, (short)(POLLIN | (pending > 0 ? POLLOUT : 0)), 0};
        pfd[1] = {tap, (short)(pending > 0 ? 0 : POLLIN), 0};
        if (poll(pfd, 2, -1) < 0) {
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

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s SOCKET_PATH GUEST_PID TAPNAME\n", argv[0]);
        return 1;
    }
    int conn = connect_bess(argv[1]);
    if (conn < 0) return 1;
    if (enter_guest(atoi(argv[2])) < 0) return 1;
    int tap = open_tap(argv[3]);
    if (tap < 0) return 1;
    int rc = relay(conn, tap);
    close(tap);
    close(conn);
    return rc == 0 ? 0 : 1;
}
